// The 8x8 sub-partition decision of the P8x8 candidate: each 8x8 block chooses its
// sub-partition (8x8, 8x4, 4x8, 4x4, or direct in B slices), references and direction, once
// per transform size tried; the results are kept for installing and measuring the candidate.
#pragma once

#include <cstdint>

#include "../../common/defines.h"

struct Macroblock;
struct ModeDecisionParams;

struct P8x8Result {
  int cost;  // summed block costs with RDOptimization 0; INT_MAX when the trial is not made
  // Residue-colour-transform planes of the chosen sub-modes, per 8x8 block region.
  int rct_rec_y[16][16];
  int rct_fwd_v[16][16];
  int rct_fwd_u[16][16];
  int rct_pred_y[16][16];
  int rct_pred_u[16][16];
  int rct_pred_v[16][16];
  short part8x8_mode[4];
  short part8x8_pred_dir[4];  // -1 for a direct block without direct prediction
  signed char ref_idx[2][4];  // [list][8x8 block]
  imgpel rec_y[16][16];
  imgpel pred_y[16][16];
};

// The 4x4-transform and the 8x8-transform trial.
extern P8x8Result p8x8_result_4x4;
extern P8x8Result p8x8_result_8x8;

// Counters of the trial under way (reset by the mode decision before each trial): the summed
// luma coefficient cost, the 8x8 blocks with coefficients, the coded-block bits of the 4x4
// blocks; and the 8x8-transform trial's values kept after it.
extern int p8x8_coeff_cost;
extern int p8x8_cbp;
extern int p8x8_cbp_blk;
extern int p8x8_coeff_cost_8x8;
extern int p8x8_cbp_8x8;
extern uint64_t p8x8_cbp_blk_8x8;

// Adaptive-rounding adjustments of the chosen sub-modes, [0 4x4 transform, 1 8x8 transform]:
// luma per sample of the macroblock, chroma [plane][row][column].
extern int rounding_adjust_luma_p8x8[2][16][16];
extern int rounding_adjust_chroma_p8x8[2][2][16][16];

// Decides 8x8 block `block` (0..3) for one trial; coeffs is the block's part of
// p8x8_coeffs_4x4 or p8x8_coeffs_8x8. cost_direct and cost8x8_direct collect the direct costs
// of the macroblock (RDOptimization 0); cost is the caller's work cell.
void decide_8x8_partition(const ModeDecisionParams *params, P8x8Result *result, Macroblock *mb,
                          int ***coeffs, short bslice, int block, int *cost_direct, int *cost,
                          int *cost8x8_direct, int transform8x8);
// Codes the 8x8 block with the sub-mode in the real bitstream and returns D + lambda x R
// (1e20 for a direct block without direct prediction).
double rd_cost_8x8_submode(int *cnt_nonz, uint64_t *cbp_blk, double lambda, int block, int mode,
                           short pdir, short l0_ref, short l1_ref);
// Writes the references and vectors of a partition (modes 1..3: partition 0; otherwise the
// 8x8 block) into the motion arrays of the picture.
void store_8x8_partition_motion(int block, int mode, int pdir, int l0_ref, int l1_ref);
// Keeps the vectors of the 8x8-transform trial's block in a saved set.
void save_8x8_trial_vectors(int set, int block, int mode, int l0_ref, int l1_ref, int pdir, int bframe);
