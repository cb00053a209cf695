// Block coding: intra 4x4 and 16x16 prediction, the 4x4 forward and inverse transforms with
// quantisation and reconstruction of luma (4x4 blocks and Intra 16x16 macroblocks) and chroma
// (DC Hadamard of every chroma format), the lossless bypass and the residue-colour-transform
// hand-over; each luma function has a twin for the two extra planes of the 4:4:4 mode.
#pragma once

#include "../../common/defines.h"

// Value of [mode][0][0] of a candidate buffer whose mode cannot be used for the block.
enum { PRED_UNUSABLE = 0xFFFF };

// Intra 4x4 modes.
enum {
  VERT_PRED = 0,
  HOR_PRED = 1,
  DC_PRED = 2,
  DIAG_DOWN_LEFT_PRED = 3,
  DIAG_DOWN_RIGHT_PRED = 4,
  VERT_RIGHT_PRED = 5,
  HOR_DOWN_PRED = 6,
  VERT_LEFT_PRED = 7,
  HOR_UP_PRED = 8,
};
// Intra 16x16 modes.
enum { VERT_PRED_16 = 0, HOR_PRED_16 = 1, DC_PRED_16 = 2, PLANE_16 = 3 };
// Intra chroma modes.
enum { DC_PRED_8 = 0, HOR_PRED_8 = 1, VERT_PRED_8 = 2, PLANE_8 = 3 };

// Candidate predictions [mode][row][column].
extern imgpel intra4x4_candidates[9][16][16];
extern imgpel intra16x16_candidates[5][16][16];
extern imgpel chroma_intra_candidates[2][4][16][16];
// [plane * 9 + mode][row][column], 18 x 4 x 4, made by the main program.
extern imgpel ***intra4x4_candidates_luma_add;
// That buffer and luma_add_candidates (brovan.h) with slots_8x8 slots, zeroed; and freed.
void alloc_luma_add_candidate_slots(int slots_8x8);
void free_luma_add_candidate_slots(int slots_8x8);

// Adaptive-rounding corrections of the last coded blocks: luma [0 inter 4x4, 1 intra 4x4,
// 2 intra 16x16][row][column]; chroma and extra planes [inter/intra][component][row][column].
extern int rounding_adjust_luma[3][16][16];
extern int rounding_adjust_chroma[2][2][16][16];

// Chroma DC levels of the residue-colour-transform intra path, [component][block column][block
// row]: those of the last coded blocks and those of the chosen modes of the macroblock.
extern int rct_dc_levels[2][4][4];
extern int rct_dc_levels_chosen[2][4][4];

// Cost of a level-1 coefficient by the zero run before it, row DisableThresholding.
extern const byte coeff_cost_4x4[2][16];
// Position (x, y) of chroma 4x4 block b4 of chroma 8x8 block b8, [yuv_format][b8][b4].
extern const byte chroma_block_offset[4][4][4][2];

// Predictions.
int intra4x4_luma_predictors(int img_x, int img_y, int *left_available, int *up_available,
                             int *all_available);
int intra4x4_luma_add_predictors(int plane, int img_x, int img_y, int *left_available,
                                 int *up_available, int *all_available);
void intra16x16_luma_predictors(void);
void intra16x16_luma_add_predictors(int plane);

// The standard's 4x4 core transform and its inverse, in place on [row][column]; the inverse
// leaves the unscaled result (callers apply (r + 32) >> 6).
void forward_transform_4x4(int block[4][4]);
void inverse_transform_4x4(int block[4][4]);

struct Macroblock;
// The 4x4 scan of the macroblock: field scan in field pictures and field macroblocks.
const byte (*current_scan(const Macroblock *mb))[2];

// Coders: levels into img->cofAC / cofDC, reconstruction into enc_picture.
int transform_quant_luma4x4(int block_x, int block_y, int *coeff_cost, int intra);
int transform_quant_luma_add4x4(int plane, int block_x, int block_y, int *coeff_cost, int intra);
int transform_quant_luma16x16(int mode);
int transform_quant_luma_add16x16(int plane, int mode);
int transform_quant_chroma(int uv, int cr_cbp);
int transform_quant_chroma4x4(int uv, int b8, int b4);
int scan_block4x4_levels(int uv, int cr_cbp);
