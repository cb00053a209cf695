// The one-mode build: the intra candidates code both extra planes of profile 166 with luma's
// mode of each block (inside the joint 4x4 and 8x8 decisions; the 16x16 mode decided on the
// three planes' costs).
#include "intra_candidates.h"

#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt.h"
#include "rdopt_intra.h"
#include "transform8x8.h"

int code_intra4x4_candidate(double lambda, int *cost)
{
  return decide_intra4x4_mb(lambda, cost);
}

int code_intra8x8_candidate(double lambda, int *cost)
{
  return decide_intra8x8_mb(lambda, cost);
}

// The extra planes' 16x16 candidates, which the decision measures with luma's.
static void predict_luma_add_planes(void)
{
  if (input->ProfileIDC == 166)
    for (int plane = 0; plane < 2; plane++)
      intra16x16_luma_add_predictors(plane);
}

void code_intra16x16_candidate(Macroblock *mb, int *i16mode)
{
  predict_luma_add_planes();
  code_intra16x16_mb(mb, i16mode);
  code_intra16x16_luma_add_planes(*i16mode);
}

int decide_intra16x16_candidate(int *i16mode)
{
  intra16x16_luma_predictors();
  predict_luma_add_planes();
  return decide_intra16x16_luma_mode(i16mode);
}

void code_intra16x16_luma_add_planes(int i16mode)
{
  if (input->ProfileIDC != 166)
    return;
  for (int plane = 0; plane < 2; plane++)
    luma_add_cbp[plane] = transform_quant_luma_add16x16(plane, i16mode);
}

int luma_add_residual_keeps_intra(void)
{
  return luma_add_cbp[0] != 0 || luma_add_cbp[1] != 0;
}
