// The intra candidates of the mode decision with the two extra planes of profile 166: how each
// is coded (rate-distortion decision) or decided (SATD decision). Build s1
// (intra_candidates.cpp) decides each plane's own modes after luma's; the one-mode build
// (intra_candidates_one_mode.cpp) codes the planes inside the joint decisions with luma's mode.
#pragma once

struct Macroblock;

// The intra 4x4 and intra 8x8 candidates coded: the luma pattern; the int at cost receives the
// SATD cost (with the extra planes'). The extra planes' patterns go to luma_add_cbp.
int code_intra4x4_candidate(double lambda, int *cost);
int code_intra8x8_candidate(double lambda, int *cost);
// The intra 16x16 candidate of the rate-distortion decision coded in every plane; *i16mode is
// the mode chosen (given with the residue colour transform).
void code_intra16x16_candidate(Macroblock *mb, int *i16mode);
// The SATD decision's intra 16x16 candidate: the predictions built and the mode decided; returns
// the cost. Its winner's extra planes are then coded by code_intra16x16_luma_add_planes.
int decide_intra16x16_candidate(int *i16mode);
void code_intra16x16_luma_add_planes(int i16mode);
// With SkipIntraInInterSlices: whether the extra planes' patterns of the last coded candidate
// let the intra modes be tried as the luma pattern does.
int luma_add_residual_keeps_intra(void);
