// The decision building blocks that the mode decision calls and that are built beside it: the
// 8x8 sub-partition results, the candidate set-up of inter modes, the decision services and
// the inter luma residual. Until their own modules land, rdopt_pending.cpp holds stand-ins
// that stop the program with a clear message; this header and that file go away with them.
#pragma once

#include <cstdint>

#include "../../common/defines.h"

struct Macroblock;
struct ModeDecisionParams;

// Result of one transform-size trial of the 8x8 sub-partition decision.
struct P8x8Result {
  int cost;
  int rct_rec_y[16][16];
  int rct_fwd_v[16][16];
  int rct_fwd_u[16][16];
  int rct_pred_y[16][16];
  int rct_pred_u[16][16];
  int rct_pred_v[16][16];
  short part8x8_mode[4];
  short part8x8_pred_dir[4];
  signed char l0_ref[4];
  signed char l1_ref[4];
  imgpel rec_y[16][16];
  imgpel pred_y[16][16];
};

extern P8x8Result p8x8_result_4x4;
extern P8x8Result p8x8_result_8x8;
// Counters of the trial under way, and those kept after the 8x8-transform trial.
extern int p8x8_coeff_cost;
extern int p8x8_cbp;
extern int p8x8_cbp_blk;
extern int p8x8_coeff_cost_8x8;
extern int p8x8_cbp_8x8;
extern int64 p8x8_cbp_blk_8x8;

void decide_8x8_partition(const ModeDecisionParams *params, P8x8Result *result, Macroblock *mb,
                          int ***coeffs, short bslice, int block, int *cost_direct, int *cost,
                          int *cost8x8_direct, int transform8x8);
void store_8x8_partition_motion(int block, int mode, int pdir, int l0_ref, int l1_ref);
void set_p8x8_result(Macroblock *mb);
void set_candidate_mvs(Macroblock *mb, int bframe);
void restore_all_8x8_mvs(int set);
void set_block_motion(int mode, int dir, int block, int list_offset, int ref0, int ref1, int bslice);
int choose_p8x8_transform_size(void);
void store_mb_for_pair_decision(void);
void update_refresh_map(int forced_intra, int second, Macroblock *mb);
void code_luma_residual(void);
