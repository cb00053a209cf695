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
// mb_type of an Intra 16x16 macroblock (Table 7-11 without the I slice offset).
int intra16x16_mb_type(int cbp, int mode);

// Residue colour transform: nonzero flags of the chroma 4x4 blocks, of the last coded blocks
// and of the chosen modes, [plane][column][row].
extern int rct_chroma_nonzero[2][4][4];
extern int rct_chroma_nonzero_best[2][4][4];
