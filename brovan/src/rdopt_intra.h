// Intra 4x4 mode decision: each luma 4x4 block is predicted, its mode chosen by SATD or by
// rate-distortion cost, and coded at once so that the next block predicts from it.
#pragma once

int decide_intra4x4_mb(double lambda, int *cost);
int decide_intra4x4_8x8_block(int b8, double lambda, int *cost);
int decide_intra4x4_block_mode(int b8, int b4, double lambda, int *cost);
double rd_cost_intra4x4_block(int *nonzero, int b8, int b4, int mode, double lambda, double best,
                              int predicted);
int rd_rate_chroma4x4_block(int c, int b4, int plane);

// The same decisions for extra plane 0 or 1 of the 4:4:4 mode, each plane with modes of its own
// (build s1): the plane's pattern goes to luma_add_cbp[plane].
void decide_intra4x4_mb_luma_add(double lambda, int *cost, int plane);
int decide_intra4x4_8x8_block_luma_add(int b8, double lambda, int *cost, int plane);
int decide_intra4x4_block_mode_luma_add(int b8, int b4, double lambda, int *cost, int plane);
double rd_cost_intra4x4_block_luma_add(int plane, int *nonzero, int b8, int b4, int mode, double lambda,
                                       double best, int predicted);
struct Macroblock;
// The plane's Intra 16x16 predictions, its own mode and its coding with it; returns its pattern
// (0 or 15), also left in luma_add_cbp[plane].
int code_intra16x16_luma_add(Macroblock *mb, int plane);
#include "../../common/defines.h"

// The plane an intra decision codes: luma (plane -1) or extra plane 0 or 1 of profile 166, with
// its source and reconstruction, its mode maps (of the coded macroblocks, and the 8x8 modes of
// the current one), the macroblock's mode codes, its first coefficient list and its CAVLC block
// type.
struct IntraPlane {
  int plane;
  imgpel **source;
  imgpel **recon;
  signed char **modes;
  signed char **modes_8x8;
  signed char *codes;
  signed char *codes_8x8;
  int list_b8;
  int cavlc_block_type;
};
IntraPlane intra_plane(int plane);
// The mode symbol of a trial block (-1 for the predicted mode, else the remaining mode) written
// with the slice's entropy coder; returns its bits.
int write_trial_intra_mode(int mode, int predicted, int context);
// Residue colour transform: both transformed chroma components of 4x4 block b4 of 8x8 block b8,
// at (x0, y0) of the macroblock, coded (their bits measured and returned when measure is set)
// and their reconstructed residuals kept; their nonzero flags into nonzero.
int code_rct_chroma4x4(int b8, int b4, int x0, int y0, int measure, int nonzero[2]);
// mb_type of an Intra 16x16 macroblock (Table 7-11 without the I slice offset).
int intra16x16_mb_type(int cbp, int mode);

// Residue colour transform: nonzero flags of the chroma 4x4 blocks, of the last coded blocks
// and of the chosen modes, [plane][column][row].
extern int rct_chroma_nonzero[2][4][4];
extern int rct_chroma_nonzero_best[2][4][4];
