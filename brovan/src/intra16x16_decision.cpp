// Intra 16x16 decision of build s1: luma decides its mode alone, and each extra plane of profile
// 166 decides a mode of its own (which the macroblock layer then carries).
#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt_intra.h"

int decide_intra16x16_luma_mode(int *mode)
{
  return decide_intra16x16_plane_mode(-1, mode, nullptr);
}

int decide_intra16x16_luma_add_mode(int plane)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  mb->luma_add_intra16x16_mode[plane] = DC_PRED_16;
  int mode;
  const int cost = decide_intra16x16_plane_mode(plane, &mode, nullptr);
  mb->luma_add_intra16x16_mode[plane] = mode;
  return cost;
}

int code_intra16x16_luma_add(Macroblock *mb, int plane)
{
  (void)mb;
  intra16x16_luma_add_predictors(plane);
  decide_intra16x16_luma_add_mode(plane);
  const int cbp = transform_quant_luma_add16x16(plane, img->mb_data[img->current_mb_nr].luma_add_intra16x16_mode[plane]);
  luma_add_cbp[plane] = cbp;
  return cbp;
}
