// Intra 8x8 prediction of luma blocks and of the two extra planes of the 4:4:4 mode, into
// img->mb_pred, from the low-pass filtered neighbouring samples.
#pragma once

#include "global.h"

// Block b8 (0..3, raster order) of the current macroblock; the mode is the one stored for the
// block's top-left 4x4 block. Returns 0, or 1 for a mode above 8 (mb_pred untouched).
int intra8x8_pred_luma(ImageState *img, int b8);
int intra8x8_pred_luma_add(ImageState *img, int b8, int plane);

// The 25 reference samples: [0] the corner, [1..16] the row above (above, then above-right),
// [17..24] the column to the left, top down. Filtered in place; a flag of 0 leaves its part as is.
void filter_intra8x8_refs(int refs[25], int up_left, int up, int left);
