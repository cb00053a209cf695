// Build s1: each extra plane of profile 166 decides and codes intra modes of its own after luma.
#include "intra_candidates.h"

#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt.h"
#include "rdopt_intra.h"
#include "transform8x8.h"

int code_intra4x4_candidate(double lambda, int *cost)
{
  const int cbp = decide_intra4x4_mb(lambda, cost);
  if (input->ProfileIDC == 166)
    for (int plane = 0; plane < 2; plane++) {
      int c;
      decide_intra4x4_mb_luma_add(lambda, &c, plane);
      *cost += c;
    }
  return cbp;
}

int code_intra8x8_candidate(double lambda, int *cost)
{
  const int cbp = decide_intra8x8_mb(lambda, cost);
  if (input->ProfileIDC == 166)
    for (int plane = 0; plane < 2; plane++) {
      int c;
      // The callee overwrites c with a total that starts at floor(6 * lambda + 0.4999), so under
      // profile 166 the sum holds that base three times: with lambda 10, 60 for luma and 60 for
      // each extra plane.
      decide_intra8x8_mb_luma_add(plane, lambda, &c);
      *cost += c;
    }
  return cbp;
}

void code_intra16x16_candidate(Macroblock *mb, int *i16mode)
{
  code_intra16x16_mb(mb, i16mode);
  if (input->ProfileIDC == 166)
    for (int plane = 0; plane < 2; plane++)
      code_intra16x16_luma_add(mb, plane);
}

int decide_intra16x16_candidate(int *i16mode)
{
  intra16x16_luma_predictors();
  int cost = decide_intra16x16_luma_mode(i16mode);
  if (input->ProfileIDC == 166)
    for (int plane = 0; plane < 2; plane++) {
      // The predictors must be built first, because the decision on the next line only rates
      // candidates already in place.
      intra16x16_luma_add_predictors(plane);
      cost += decide_intra16x16_luma_add_mode(plane);
    }
  return cost;
}

// The argument goes unused because each plane is coded with the mode stored for it in the
// macroblock, so decide_intra16x16_candidate has to run first for the same macroblock.
void code_intra16x16_luma_add_planes(int i16mode)
{
  (void)i16mode;
  if (input->ProfileIDC != 166)
    return;
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  for (int plane = 0; plane < 2; plane++)
    luma_add_cbp[plane] = transform_quant_luma_add16x16(plane, mb->luma_add_intra16x16_mode[plane]);
}

int luma_add_residual_keeps_intra(void)
{
  // The extra planes' patterns have no say here, whatever luma_add_cbp holds.
  return 0;
}
