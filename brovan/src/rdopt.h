// Macroblock mode decision: the candidates of the current macroblock are rated by SATD costs
// (RDOptimization 0) or coded and measured by their rate-distortion cost (1, 2), and the best
// is left ready for the macroblock writer. Intra candidates only so far.
#pragma once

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

void decide_macroblock_mode(void);
void init_mode_decision_params(Macroblock *mb, ModeDecisionParams *params, int intra, int bslice);
void SetModesAndRefframeForBlocks(int mode);
void evaluate_mb_mode(int mode, Macroblock *mb, const ModeDecisionParams *params,
                      double *min_rdcost, double *min_rate, int i16mode, int bslice,
                      short *inter_skip);
int rd_cost_macroblock(double lambda, int mode, double *min_rdcost, double *min_rate, int i16mode);
void code_intra16x16_mb(Macroblock *mb, int *i16mode);
void store_best_mode_data(int mode);
void restore_macroblock_parameters(void);
void update_adaptive_rounding(int mode, int transform_8x8);
