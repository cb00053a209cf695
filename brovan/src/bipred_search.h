// Costs of predictions from two vectors and of the motion-free modes, and the bi-predictive
// motion search that refines a pair of vectors alternately.
#pragma once

#include "../../common/defines.h"

int bidir_partition_cost(int blocktype, int partition, int ref_l0, int ref_l1, int lambda_factor);
int bipred_partition_cost(int blocktype, int partition, int ref_l0, int ref_l1, int lambda_factor,
                          int list);
int get_skip_cost_mb(int lambda_factor);
int get_direct_cost_8x8(int block8x8, int *cost8x8);
int get_direct_cost_mb(int lambda_factor);

int bipred_integer_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                          int blocktype, int pfix_x, int pfix_y, int psearch_x, int psearch_y,
                          short *mv_x, short *mv_y, int fix_x, int fix_y, int search_range,
                          int min_mcost, int lambda_factor);
int subpel_bipred_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                         int blocktype, int psearch_x, int psearch_y, short *mv_x, short *mv_y,
                         int fix_x, int fix_y, int search_pos2, int search_pos4, int min_mcost,
                         int lambda_factor);
// The bi-predictive refinement of a 16x16 block at reference 0 after the list's block search:
// mv is the list's vector (quarter samples) and pred its predictor.
void bipred_block_search(int list, int pic_pix_x, int pic_pix_y, const short mv[2],
                         const short pred[2], int lambda_factor);
