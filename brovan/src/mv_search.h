// The motion search module: the shared search-order and cost tables, and the search of one
// block or partition (integer search, half- and quarter-sample refinement).
#pragma once

#include "../../common/defines.h"

// Search positions in spiral order (full samples; the hpel twins doubled).
extern short *spiral_search_x;
extern short *spiral_search_y;
extern short *spiral_hpel_search_x;
extern short *spiral_hpel_search_y;
// Number of entries of the spiral tables.
extern int spiral_search_positions;
// Code lengths, centred: mvbits[d] for |d| <= mvbits_half_width, refbits[r] for r < refbits_size.
extern int *mvbits;
extern int mvbits_half_width;
extern int *refbits;
extern int refbits_size;
// |d| for sample differences, centred.
extern int *byte_abs;
// [8 block types][2 lists][references][4 partitions]
extern int ****partition_motion_cost;
// Per level index: vertical vector limits in full, half and quarter samples (min, max each).
extern const int level_mv_limits[17][6];
// The vertical centre (full samples) of a search window of radius r asked for at c: the whole
// window lies within the level's vertical vector range where it fits. A window taller than the
// range keeps its centre within it, and the searches leave out its rows beyond the range.
int level_window_centre_y(int c, int r);
// 1 when a vertical vector component of dy full samples is within the level's range.
int level_allows_vertical(int dy);
// Milliseconds of block searches in the current frame.
extern int me_time_frame;
// Source samples of the block being searched.
extern imgpel orig_block[16][16];

void Init_Motion_Search_Module(void);
void free_motion_search_module(void);

// The signed Exp-Golomb length of a difference beyond the table.
int mv_code_length_beyond(int d);
// Code length of a motion-vector difference in quarter samples, also beyond the table; inline,
// the searches price every position with it.
inline int mv_code_length(int d)
{
  if (d >= -mvbits_half_width && d <= mvbits_half_width)
    return mvbits[d];
  return mv_code_length_beyond(d);
}
// (lambda_factor x (bits of cx - px and cy - py)) >> 16.
int mv_cost(int lambda_factor, int cx, int cy, int px, int py);

// Sum of compute_satd_8x8 over the 8x8 blocks of block type 1 to 4 (-1 for other types).
int compute_satd_8x8_blocks(const int *diff, int blocktype);

void partition_motion_search(int blocktype, int partition, int lambda_factor);
int block_motion_search(int ref, int list, int mb_x, int mb_y, int blocktype, int search_range,
                        int lambda_factor);
int subpel_block_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                        int blocktype, int pred_mv_x, int pred_mv_y, short *mv_x, short *mv_y,
                        int search_pos2, int search_pos4, int min_mcost, int lambda_factor);
