// Intra 4x4 decision of build s1: luma decides its modes alone, and each extra plane of profile
// 166 afterwards decides modes of its own (which the macroblock layer then carries).
#include <cmath>

#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt_intra.h"

// One 4x4 block of luma (plane -1) or of an extra plane, decided and coded.
static int decide_block(const IntraPlane &p, int b8, int b4, double lambda, int *cost)
{
  const int rdopt = input->RDOptimization != 0;
  Intra4x4Block blk;
  begin_intra4x4_block(p, b8, b4, &blk);
  Intra4x4Trial best;
  const int best_mode = choose_intra4x4_mode(p, nullptr, 0, blk, lambda, cost, &best);
  intra4x4_store_mode(p, blk, best_mode);
  if (rdopt) {
    // The cost outputs carry no meaning in the rate-distortion decision.
    *cost = 0;
    return intra4x4_take_trial(p, blk, best);
  }
  return intra4x4_code_block(p, blk, best_mode, lambda);
}

int decide_intra4x4_block_mode(int b8, int b4, double lambda, int *cost)
{
  return decide_block(intra_plane(-1), b8, b4, lambda, cost);
}

int decide_intra4x4_block_mode_luma_add(int b8, int b4, double lambda, int *cost, int plane)
{
  return decide_block(intra_plane(plane), b8, b4, lambda, cost);
}

// The four 4x4 blocks of 8x8 block b8 of luma (plane -1) or of an extra plane.
static int decide_8x8_block(int plane, int b8, double lambda, int *cost)
{
  *cost = (int)floor(6 * lambda + 0.4999);
  int nonzero = 0;
  for (int b4 = 0; b4 < 4; b4++) {
    int c;
    const int coded = plane < 0 ? decide_intra4x4_block_mode(b8, b4, lambda, &c)
                                : decide_intra4x4_block_mode_luma_add(b8, b4, lambda, &c, plane);
    if (coded)
      nonzero = 1;
    *cost += c;
  }
  return nonzero;
}

// The luma pattern (plane -1) or the pattern of an extra plane, and the summed cost.
static int decide_4x4_mb(int plane, double lambda, int *cost)
{
  *cost = 0;
  int cbp = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    int c;
    if (decide_8x8_block(plane, b8, lambda, &c))
      cbp |= 1 << b8;
    *cost += c;
  }
  return cbp;
}

int decide_intra4x4_mb(double lambda, int *cost)
{
  luma_add_cbp[0] = luma_add_cbp[1] = 0;
  return decide_4x4_mb(-1, lambda, cost);
}

void decide_intra4x4_mb_luma_add(double lambda, int *cost, int plane)
{
  luma_add_cbp[plane] = 0;
  luma_add_cbp[plane] = decide_4x4_mb(plane, lambda, cost);
}
