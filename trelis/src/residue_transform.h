// The residue colour transform of 4:4:4 streams (residue_transform_flag): the three planes'
// residuals, kept by the reconstruction, turned into the output planes' residuals.
#pragma once

#include "global.h"

// Residual and prediction of the current macroblock's blocks, [0 luma, 1 Cb, 2 Cr][x][y];
// written by the reconstruction while the transform is on.
extern int rct_residual[3][16][16];
extern int rct_prediction[3][16][16];

// Predicts the intra 4x4 and 8x8 luma blocks (each from the planes as the transform wrote the
// blocks before it) and writes all three planes; returns 1 on an illegal intra 4x4 mode.
int apply_residue_colour_transform(ImageState *img);
// The inverse lifting of one sample's residuals (rY, rU, rV) into the residuals of the luma
// and the two colour planes (s[0], s[1], s[2]).
void inverse_residue_lifting(int rY, int rU, int rV, int s[3]);
