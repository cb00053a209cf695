// Intra 4x4 decision of the one-mode build: one mode per 4x4 block serves luma and, with profile
// 166, both extra planes. The SATD decision chooses it on the summed costs of the three planes;
// the rate-distortion decision on luma's cost (the planes are coded with the chosen mode
// afterwards). The extra planes' patterns are gathered into luma_add_cbp.
#include <cmath>

#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt_intra.h"

// The block of each extra plane coded with the chosen mode; its nonzero flag into flags[plane].
static void code_luma_add_blocks(const IntraPlane add[2], const Intra4x4Block &blk, int mode, double lambda,
                                 int *flags[2])
{
  for (int plane = 0; plane < 2; plane++)
    *flags[plane] = intra4x4_code_block(add[plane], blk, mode, lambda);
}

int decide_intra4x4_block_mode(int b8, int b4, double lambda, int *cost, int *nonzero_plane0,
                               int *nonzero_plane1)
{
  const int rdopt = input->RDOptimization != 0;
  const int planes = input->ProfileIDC == 166;
  const IntraPlane luma = intra_plane(-1);
  // Outside profile 166 the extra planes are not coded (and 4:0:0 has none to reach).
  IntraPlane add[2] = {};
  if (planes)
    for (int plane = 0; plane < 2; plane++)
      add[plane] = intra_plane(plane);
  int *flags[2] = {nonzero_plane0, nonzero_plane1};
  Intra4x4Block blk;
  begin_intra4x4_block(luma, b8, b4, &blk);
  // The planes' neighbours are luma's: the flags come out the same.
  if (planes)
    for (int plane = 0; plane < 2; plane++)
      intra4x4_luma_add_predictors(plane, blk.pic_x, blk.pic_y, &blk.left_ok, &blk.up_ok, &blk.all_ok);

  // The rate-distortion trials measure luma alone.
  Intra4x4Trial best;
  const int best_mode = choose_intra4x4_mode(luma, add, planes ? 2 : 0, blk, lambda, cost, &best);
  intra4x4_store_mode(luma, blk, best_mode);
  if (rdopt) {
    if (planes)
      code_luma_add_blocks(add, blk, best_mode, lambda, flags);
    // The cost outputs carry no meaning in the rate-distortion decision.
    *cost = 0;
    return intra4x4_take_trial(luma, blk, best);
  }
  // Under the residue colour transform the colour planes go through it with luma. The planes
  // are coded before luma, so that the block's prediction left in mb_pred is luma's, which the
  // rate control's residual of an intra 4x4 winner is taken from.
  if (planes && !img->residue_transform_flag)
    code_luma_add_blocks(add, blk, best_mode, lambda, flags);
  return intra4x4_code_block(luma, blk, best_mode, lambda);
}

int decide_intra4x4_8x8_block(int b8, double lambda, int *cost, int *nonzero_plane0, int *nonzero_plane1)
{
  *cost = (int)floor(6 * lambda + 0.4999);
  *nonzero_plane0 = *nonzero_plane1 = 0;
  int nonzero = 0;
  int f0 = 0, f1 = 0;
  for (int b4 = 0; b4 < 4; b4++) {
    int c;
    if (decide_intra4x4_block_mode(b8, b4, lambda, &c, &f0, &f1))
      nonzero = 1;
    *cost += c;
    if (f0)
      *nonzero_plane0 = 1;
    if (f1)
      *nonzero_plane1 = 1;
  }
  return nonzero;
}

int decide_intra4x4_mb(double lambda, int *cost)
{
  *cost = 0;
  return decide_joint_8x8_blocks(decide_intra4x4_8x8_block, lambda, cost);
}
