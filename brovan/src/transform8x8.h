// The 8x8 transform road of luma (and of the two extra planes of the 4:4:4 mode): the nine
// intra 8x8 predictions of a block, the choice of each block's intra 8x8 mode, and the forward
// 8x8 transform with quantisation, scanning, dequantisation and reconstruction.
#pragma once

#include "../../common/defines.h"

// Candidate predictions [mode][row][column]; [mode][0][0] is PRED_UNUSABLE for a mode that
// cannot be used for the block. The extra planes' candidates fill the top-left 8x8 samples of
// luma_add_candidates (brovan.h), which the main program makes.
extern imgpel intra8x8_candidates[9][8][8];

// Adaptive-rounding corrections of the last coded 8x8 blocks, [intra][row][column] of the
// macroblock.
extern int rounding_adjust_8x8[2][16][16];

// Cost of a level-1 coefficient by the zero run before it, row DisableThresholding.
extern const byte coeff_cost_8x8[2][64];

// Predictions of the 8x8 block whose top-left sample is at picture position (x, y).
void intra8x8_luma_predictors(int x, int y, int *left_available, int *up_available,
                              int *all_available);
void intra8x8_luma_add_predictors(int plane, int x, int y, int *left_available,
                                  int *up_available, int *all_available);
// The low-pass filter of the 25 reference samples: [0] the corner, [1..16] above (and above
// right), [17..24] left.
void filter_intra8x8_refs(int refs[25], int up_left_available, int up_available,
                          int left_available);

// The standard's 8x8 transform pair on [row][column], in place; the inverse leaves the
// unscaled result (callers apply (r + 32) >> 6).
void forward_transform_8x8(int m[8][8]);
void inverse_transform_8x8(int m[8][8]);

// Codes 8x8 block b8 from mb_residual[0..7][0..7] and mb_pred: levels into cofAC, the
// reconstruction into the picture and mb_residual. Returns 1 when a level is nonzero.
int transform_quant_luma8x8(int b8, int *coeff_cost, int intra);
int transform_quant_luma_add8x8(int plane, int b8, int *coeff_cost, int intra);

// Intra 8x8 mode decision of the current macroblock; returns the luma coded block pattern.
int decide_intra8x8_mb(double lambda, int *cost);
int decide_intra8x8_block_mode(int b8, double lambda, int *cost);
double rd_cost_intra8x8_block(int *nonzero, int b8, int mode, double lambda, double best,
                              int predicted);
// The twins of the extra planes; the plane's pattern goes to luma_add_cbp[plane].
void decide_intra8x8_mb_luma_add(int plane, double lambda, int *cost);
int decide_intra8x8_block_mode_luma_add(int plane, int b8, double lambda, int *cost);
double rd_cost_intra8x8_block_luma_add(int plane, int *nonzero, int b8, int mode, double lambda,
                                       double best, int predicted);
