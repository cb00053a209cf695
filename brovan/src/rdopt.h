// Macroblock mode decision: the candidates of the current macroblock are rated by SATD costs
// (RDOptimization 0) or coded and measured by their rate-distortion cost (1, 2), and the best
// is left ready for the macroblock writer.
#pragma once

#include <cstdint>

#include "../../common/defines.h"

struct Macroblock;

struct ModeDecisionParams {
  double mode_lambda;
  double motion_lambda;
  int motion_lambda_fp;
  short valid[15];
  short list_offset[2];
  short field_mode;
};

// Mode of the best candidate so far.
extern short best_mode;
// Bi-predictive search pair (0 none, 1, 2) that the 16x16 partition's direction choice took.
extern short partition_bipred_me;
// Residual of the decided macroblock for rate control, and the luma prediction that the RD
// cost of a candidate leaves for it.
extern int rc_residual[16][16];
extern imgpel rc_mb_pred[16][16];

void decide_macroblock_mode(void);
void init_mode_decision_params(Macroblock *mb, ModeDecisionParams *params, int intra, int bslice);
void SetModesAndRefframeForBlocks(int mode);
void evaluate_mb_mode(int mode, Macroblock *mb, const ModeDecisionParams *params,
                      double *min_rdcost, double *min_rate, int i16mode, int bslice,
                      short *inter_skip);
void compute_residual_16x16(int x, int y, imgpel pred[16][16]);
void selective_intra_gate(short *intra_skip, double min_rate);
void update_mb_rate_control(Macroblock *mb, int best_mode);
int rd_cost_macroblock(double lambda, int mode, double *min_rdcost, double *min_rate, int i16mode);
int infer_mb_field_flag(void);
void code_intra16x16_mb(Macroblock *mb, int *i16mode);
// The chroma pattern of an intra 4x4 or 8x8 macroblock coded through the residue colour
// transform: AC from the chosen blocks' flags, DC from their levels.
int rct_intra_chroma_cbp(void);
void store_best_mode_data(int mode);
void restore_macroblock_parameters(void);
void update_adaptive_rounding(int mode, int transform_8x8);
