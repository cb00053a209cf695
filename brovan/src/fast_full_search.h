// Fast full integer search: the 4x4 sums of absolute differences of a whole window, computed
// once per macroblock, list and reference (for a picture in two windows, once for both), summed
// into every block type.
#pragma once

#include "../../common/defines.h"

// [list][ref][block type 1..7][block position 0..15][search position]; the positions of a window
// of range r in raster order, (y + r) * (2r + 1) + x + r for the offset (x, y) from its centre
extern int *****BlockSAD;
extern int **search_setup_done;
extern int **search_center_x;
extern int **search_center_y;
extern int **pos_00;
extern int **max_search_range;

void InitializeFastFullIntegerSearch(void);
void free_fast_full_search(void);
void reset_fast_full_search(void);
void setup_fast_full_search(int ref, int list);
// The planes of the larger blocks from the 4x4 ones.
void combine_block_sads(int list, int ref, int span);
int fast_full_integer_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                             int blocktype, int pred_mv_x, int pred_mv_y, short *mv_x, short *mv_y,
                             int search_range, int min_mcost, int lambda_factor);
