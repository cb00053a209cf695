// Residual coding of the current macroblock: prediction, transform, quantisation and
// reconstruction of the inter luma, extra planes and chroma; the residue colour transform.
#pragma once

#include "../../common/defines.h"

// Predicts and codes luma 8x8 block b8 (4x4 or 8x8 transform by the macroblock's transform
// size), sets its bits in cbp and coded_block_bits and returns its coefficient cost; a block
// whose cost is 4 or less loses its coefficients (not when lossless).
int code_luma_residual_8x8(int *cbp, uint64_t *coded_block_bits, int b8, int dir, int l0_mode,
                           int l1_mode, int l0_ref, int l1_ref);
// Luma of the current inter macroblock: sets cbp and coded_block_bits of the record; a
// macroblock whose total cost is 5 or less keeps only the prediction (not when lossless).
void code_luma_residual(void);
// The same for extra plane 0 or 1 of the 4:4:4 mode (luma_add_cbp, luma_add_coded_block_bits);
// the plane codes nothing in a B direct macroblock whose luma has no coefficients.
void code_luma_add_residual(int plane);
// Chroma residual of the current macroblock: prediction, residual, transform and
// reconstruction of both components; adds 16 * chroma_cbp to the macroblock's cbp.
void code_chroma_residual(int *chroma_cbp);

// Residue colour transform work arrays of the current macroblock (4:4:4): the transformed
// residual components, their reconstructions and the predictions of the three planes.
extern int rct_y[16][16], rct_cg[16][16], rct_co[16][16];
extern int rct_y_rec[16][16], rct_cg_rec[16][16], rct_co_rec[16][16];
extern int rct_pred[3][16][16];
// The w x w samples at (x0, y0) of an intra macroblock: the predictions (luma_pred with its row
// stride, the chroma ones of the macroblock's chroma mode) into rct_pred and the forward
// transform of the three residuals into rct_y, rct_cg and rct_co.
void rct_forward_intra_block(int x0, int y0, int w, const imgpel *luma_pred, int pred_stride);
// The three planes of the picture at those samples from rct_y_rec, rct_cg_rec, rct_co_rec and
// rct_pred.
void rct_inverse_block(int x0, int y0, int w);
// Squared errors of the three planes there.
int64 rct_block_distortion(int x0, int y0, int w);
