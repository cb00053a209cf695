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
// The extra planes' predictions, where each build keeps them: build s1 (intra8x8_decision.cpp)
// in slots 0 to 8 at rows and columns 0 to 7, one plane at a time; the one-mode build
// (intra8x8_decision_one_mode.cpp) in slots 9 * plane + mode at the block's place in the
// macroblock (both planes of block b8 at once).
void intra8x8_luma_add_predictors(int plane, int x, int y, int *left_available,
                                  int *up_available, int *all_available);
void intra8x8_luma_add_predictors(int plane, int b8, int x, int y, int *left_available,
                                  int *up_available, int *all_available);
// The nine predictions of an extra plane's 8x8 block at picture position (x, y) into
// luma_add_candidates slots first_slot + mode, from (row0, column0) of each slot.
void predict_intra8x8_luma_add(int plane, int x, int y, int first_slot, int row0, int column0,
                               int *left_available, int *up_available, int *all_available);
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
// Build s1 (intra8x8_decision.cpp) decides luma alone; the one-mode build
// (intra8x8_decision_one_mode.cpp) codes the two extra planes of profile 166 with each chosen
// mode too and leaves their patterns in luma_add_cbp.
int decide_intra8x8_mb(double lambda, int *cost);
int decide_intra8x8_block_mode(int b8, double lambda, int *cost);
// One-mode build: one block, with the nonzero flags of the extra planes' blocks.
int decide_intra8x8_block_mode(int b8, double lambda, int *cost, int *nonzero_plane0, int *nonzero_plane1);
// The twins of the extra planes; the plane's pattern goes to luma_add_cbp[plane].
void decide_intra8x8_mb_luma_add(int plane, double lambda, int *cost);

struct IntraPlane;
// Steps of the intra 8x8 decision of one block, shared by the decisions of both builds.
struct Intra8x8Block {
  int b8;
  int block_x, block_y;  // sample offset in the macroblock
  int pic_x, pic_y;      // sample position in the picture
  int predicted;         // predicted mode, from the plane's own mode maps
  int left_ok, up_ok, all_ok;  // set by the caller from the predictors
};
// The best rate-distortion trial of a block so far and what its coding left behind.
struct Intra8x8Trial {
  double rd;
  int mode;
  int nonzero;
  int lists[4][2][65];
  imgpel rec[8][8];
  int adjust[8][8];
  int chroma_lists[2][4][2][18];
  imgpel chroma_rec[2][8][8];
  int chroma_nonzero[2][4];
  int dc[2][4];
};
// Positions and predicted mode of block b8 of plane p (the caller builds the predictions).
void begin_intra8x8_block(const IntraPlane &p, int b8, Intra8x8Block *blk);
// Whether the block's neighbours allow mode.
int intra8x8_mode_tried(const Intra8x8Block &blk, int mode);
// SATD of plane p's source minus its candidate of mode.
int intra8x8_candidate_satd(const IntraPlane &p, const Intra8x8Block &blk, int mode);
void start_intra8x8_trials(Intra8x8Trial *best);
// The block coded in mode and costed; kept in best when cheaper. The coding state is put back.
void intra8x8_rd_trial(const IntraPlane &p, const Intra8x8Block &blk, int mode, double lambda, Intra8x8Trial *best);
// The block's mode: by SATD, the cost of the mode symbol and the SATD of p and of the also_count
// planes also (the lowest total, the first of equal ones; into *cost), or, with RDOptimization,
// by rate-distortion trials of p (the best kept in best).
int choose_intra8x8_mode(const IntraPlane &p, const IntraPlane *also, int also_count, const Intra8x8Block &blk,
                         double lambda, int *cost, Intra8x8Trial *best);
// The mode into p's 8x8 map and its symbol into p's 8x8 codes of the macroblock.
void intra8x8_store_mode(const IntraPlane &p, const Intra8x8Block &blk, int mode);
// The kept trial put back as the block's coding; returns its nonzero flag.
int intra8x8_take_trial(const IntraPlane &p, const Intra8x8Block &blk, const Intra8x8Trial &best);
// The block of plane p predicted in mode and coded; returns its nonzero flag.
int intra8x8_code_block(const IntraPlane &p, const Intra8x8Block &blk, int mode, double lambda);
