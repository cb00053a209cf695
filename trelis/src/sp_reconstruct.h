// Reconstruction of the macroblocks of SP and SI slices: the prediction is transformed,
// combined with the residual levels and requantised with QS, so that different predictions can
// rebuild identical pictures (switching pictures).
#pragma once

#include "global.h"

// One luma 4x4 block: prediction at (ioff, joff) of mb_pred, coefficients mb_coeffs[bx][by]
// (dequantised with the macroblock's QP on entry, with QS on exit); the reconstructed samples
// go to mb_residual[0..3][0..3].
void reconstruct_sp_block_4x4(ImageState *img, int ioff, int joff, int bx, int by);

// One 4:2:0 chroma component (first = 2 * uv): the component's prediction in mb_pred[0..7][0..7]
// is moved into its coefficients, leaving mb_pred zero for the inverse transforms that follow;
// the four DC levels arrive raw in mb_coeffs[first + i][4 + j][0][0].
void reconstruct_sp_chroma(ImageState *img, int first);
