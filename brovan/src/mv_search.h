// The motion search module: the shared search-order and cost tables, and the search of one
// block or partition (integer search, half- and quarter-sample refinement).
#pragma once

#include "../../common/defines.h"
#include "mv_costs.h"

// Search positions in spiral order (full samples; the hpel twins doubled).
extern short *spiral_search_x;
extern short *spiral_search_y;
extern short *spiral_hpel_search_x;
extern short *spiral_hpel_search_y;
// Number of entries of the spiral tables.
extern int spiral_search_positions;
// |d| for sample differences, centred.
extern int *byte_abs;
// [8 block types][2 lists][references][4 partitions]
extern int ****partition_motion_cost;
// Milliseconds of block searches in the current frame.
extern int me_time_frame;
// Source samples of the block being searched.
extern imgpel orig_block[16][16];

void Init_Motion_Search_Module(void);
void free_motion_search_module(void);

// Sum of compute_satd_8x8 over the 8x8 blocks of block type 1 to 4 (-1 for other types).
int compute_satd_8x8_blocks(const int *diff, int blocktype);

void partition_motion_search(int blocktype, int partition, int lambda_factor);
int block_motion_search(int ref, int list, int mb_x, int mb_y, int blocktype, int search_range,
                        int lambda_factor);
int subpel_block_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                        int blocktype, int pred_mv_x, int pred_mv_y, short *mv_x, short *mv_y,
                        int search_pos2, int search_pos4, int min_mcost, int lambda_factor);
