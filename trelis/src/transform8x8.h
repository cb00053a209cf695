// The inverse 8x8 transform of luma and extra-plane blocks, with the lossless bypass and the
// bare residual of the residue colour transform.
#pragma once

#include "global.h"

// The 8x8 block at (ioff, joff) of mb_residual (luma) or luma_add_residual[plane], holding the
// dequantised coefficients [column = horizontal frequency][row = vertical frequency], is
// replaced in place by the reconstructed samples (prediction from mb_pred, clipped to the
// luma maximum) or, under the residue colour transform, by the residual.
void inverse_transform_8x8_luma(ImageState *img, int ioff, int joff);
void inverse_transform_8x8_luma_add(ImageState *img, int ioff, int joff, int plane);
