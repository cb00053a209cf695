// Intra 8x8 decision of the one-mode build: one mode per 8x8 block serves luma and, with profile
// 166, both extra planes. The SATD decision chooses it on the summed costs of the three planes;
// the rate-distortion decision on luma's cost. The planes are coded with the chosen mode before
// luma is coded or put back, and their patterns gathered into luma_add_cbp. Both planes'
// predictions of a block are kept at once: slot 9 * plane + mode, at the block's place in the
// macroblock.
#include <cmath>

#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt_intra.h"
#include "transform8x8.h"

void intra8x8_luma_add_predictors(int plane, int b8, int x, int y, int *left_available,
                                  int *up_available, int *all_available)
{
  predict_intra8x8_luma_add(plane, x, y, 9 * plane, 8 * (b8 / 2), 8 * (b8 % 2), left_available,
                            up_available, all_available);
}

int decide_intra8x8_block_mode(int b8, double lambda, int *cost, int *nonzero_plane0, int *nonzero_plane1)
{
  const int rdopt = input->RDOptimization != 0;
  const int planes = input->ProfileIDC == 166;
  const IntraPlane luma = intra_plane(-1);
  // Outside profile 166 the extra planes are not coded (and 4:0:0 has none to reach).
  IntraPlane add[2] = {};
  if (planes)
    for (int plane = 0; plane < 2; plane++)
      add[plane] = intra_plane(plane);
  Intra8x8Block blk;
  begin_intra8x8_block(luma, b8, &blk);
  intra8x8_luma_predictors(blk.pic_x, blk.pic_y, &blk.left_ok, &blk.up_ok, &blk.all_ok);
  // The planes' neighbours are luma's: the flags come out the same.
  if (planes)
    for (int plane = 0; plane < 2; plane++)
      intra8x8_luma_add_predictors(plane, b8, blk.pic_x, blk.pic_y, &blk.left_ok, &blk.up_ok, &blk.all_ok);

  // The rate-distortion trials measure luma alone.
  Intra8x8Trial best;
  const int best_mode = choose_intra8x8_mode(luma, add, planes ? 2 : 0, blk, lambda, cost, &best);

  *nonzero_plane0 = *nonzero_plane1 = 0;
  if (planes) {
    if (intra8x8_code_block(add[0], blk, best_mode, lambda))
      *nonzero_plane0 = 1;
    if (intra8x8_code_block(add[1], blk, best_mode, lambda))
      *nonzero_plane1 = 1;
  }
  intra8x8_store_mode(luma, blk, best_mode);
  if (rdopt) {
    // The block costs carry no meaning in the rate-distortion decision.
    *cost = 0;
    return intra8x8_take_trial(luma, blk, best);
  }
  return intra8x8_code_block(luma, blk, best_mode, lambda);
}

int decide_joint_8x8_blocks(int (*decide)(int b8, double lambda, int *cost, int *nonzero_plane0, int *nonzero_plane1),
                            double lambda, int *cost)
{
  luma_add_cbp[0] = luma_add_cbp[1] = 0;
  int cbp = 0;
  int f0 = 0, f1 = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    int c;
    if (decide(b8, lambda, &c, &f0, &f1))
      cbp |= 1 << b8;
    *cost += c;
    if (f0)
      luma_add_cbp[0] |= 1 << b8;
    if (f1)
      luma_add_cbp[1] |= 1 << b8;
  }
  return cbp;
}

int decide_intra8x8_mb(double lambda, int *cost)
{
  *cost = (int)floor(6 * lambda + 0.4999);
  return decide_joint_8x8_blocks(decide_intra8x8_block_mode, lambda, cost);
}
