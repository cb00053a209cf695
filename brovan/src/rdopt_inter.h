// Inter mode decision: the best reference per list and the prediction direction of a
// partition from the motion costs, the reliability of the samples a vector reads, and the
// services of the macroblock decision: partition motion into the picture, the transform size
// of P8x8 on equal costs, the macroblock's result for the MBAFF pair decision and the
// forced-intra marks of the reference restriction.
#pragma once

#include <cstdint>

#include "../../common/defines.h"
#include "luma_add_modes.h"

struct Macroblock;
struct ModeDecisionParams;

// The final result of one macroblock for the frame/field decision of an MBAFF pair.
struct MbResult {
  double rd_cost;  // 1e30 when not measured
  imgpel rec_y[16][16];
  imgpel rec_u[16][16];  // mb_cr_size_y rows of mb_cr_size_x samples
  imgpel rec_v[16][16];
  int ****cofAC;  // [4 + num_blk8x8_uv][4][2][65]
  int ***cofDC;   // [3][2][65], 18 used
  int mb_type;
  short bi_pred_me;
  int part8x8_mode[4];
  int part8x8_pred_dir[4];
  signed char **intra_pred_modes;  // picture-size map per 4x4 block
  signed char intra_mode_codes[16];
  int cbp;
  uint64_t coded_block_bits;
  int mode;
  short ******mv_predictors;   // shapes of the image state's arrays
  short ******motion_vectors;
  signed char ref_idx[2][4][4];
  int i16_type_offset;
  int chroma_intra_mode;
  int luma_transform_size_8x8_flag;
  int qp;
  int delta_qp;
  int prev_qp;
  int prev_delta_qp;
  int qp_delta_sent;
  // The pair of the 16x16 bi-predictive search (with BiPredMotionEstimation only).
  short ******bipred_mv_l0;
  short ******bipred_mv_l1;
  // The extra planes of profile 166: their coded block patterns and (build s1) intra modes.
  int luma_add_cbp[2];
  LumaAddModes luma_add_modes;
};

// The four records: top and bottom macroblock of a pair coded as frame and as field
// macroblocks; mb_result_copy designates the current macroblock's one.
extern MbResult mb_results[4];
extern MbResult *mb_result_copy;

// Per luma sample: the sample may be referenced through reference indices 0 .. value - 1.
extern byte **reliability_map;

// list 0 or 1: the cheapest reference; 2: both lists with the separately searched vectors;
// 3, 4: the bi-predictive pairs of bipred_mv_l0 and bipred_mv_l1.
void select_best_reference(int list, int block, int mode, const ModeDecisionParams *params,
                           int bmcost[5], signed char best_ref[2]);
void select_prediction_direction(int mode, int bmcost[5], signed char best_ref[2], short *best_pdir,
                                 int *cost, short *bipred);
int reference_is_reliable(int block, int list, int ref, int mode);

// Arrays of a result record (after init_img: they take the image state's shapes).
void alloc_mb_result(MbResult *r);
void free_mb_result(MbResult *r);

// 1 when the P8x8 candidate takes the 8x8 transform on equal trial costs.
int choose_p8x8_transform_size(void);
// References and vectors of partition `block` of mode 1..3 into the picture's motion arrays.
void set_block_motion(int mode, int dir, int block, int list_offset, int ref0, int ref1, int bslice);
void store_mb_for_pair_decision(void);
// The extra planes' coded block patterns and intra modes of the decided macroblock into r.
void store_luma_add_for_pair_decision(MbResult *r);
void update_refresh_map(int forced_intra, int second, Macroblock *mb);
