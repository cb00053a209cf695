// Intra 8x8 decision of build s1: luma decides its modes alone, and each extra plane of profile
// 166 afterwards decides modes of its own (which the macroblock layer then carries); the
// planes' predictions of one block sit in slots 0 to 8.
#include <cmath>

#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt_intra.h"
#include "transform8x8.h"

void intra8x8_luma_add_predictors(int plane, int x, int y, int *left_available,
                                  int *up_available, int *all_available)
{
  predict_intra8x8_luma_add(plane, x, y, 0, 0, 0, left_available, up_available, all_available);
}

// One 8x8 block of luma (plane -1) or of an extra plane, decided and coded.
static int decide_block(const IntraPlane &p, int b8, double lambda, int *cost)
{
  const int rdopt = input->RDOptimization != 0;
  Intra8x8Block blk;
  begin_intra8x8_block(p, b8, &blk);
  if (p.plane < 0)
    intra8x8_luma_predictors(blk.pic_x, blk.pic_y, &blk.left_ok, &blk.up_ok, &blk.all_ok);
  else
    intra8x8_luma_add_predictors(p.plane, blk.pic_x, blk.pic_y, &blk.left_ok, &blk.up_ok, &blk.all_ok);

  Intra8x8Trial best;
  const int best_mode = choose_intra8x8_mode(p, nullptr, 0, blk, lambda, cost, &best);
  intra8x8_store_mode(p, blk, best_mode);
  if (rdopt) {
    // The block costs carry no meaning in the rate-distortion decision.
    *cost = 0;
    return intra8x8_take_trial(p, blk, best);
  }
  return intra8x8_code_block(p, blk, best_mode, lambda);
}

int decide_intra8x8_block_mode(int b8, double lambda, int *cost)
{
  return decide_block(intra_plane(-1), b8, lambda, cost);
}

static int decide_mb(int plane, double lambda, int *cost)
{
  *cost = (int)floor(6 * lambda + 0.4999);
  int cbp = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    int c;
    const int coded = plane < 0 ? decide_intra8x8_block_mode(b8, lambda, &c)
                                : decide_block(intra_plane(plane), b8, lambda, &c);
    if (coded)
      cbp |= 1 << b8;
    *cost += c;
  }
  return cbp;
}

int decide_intra8x8_mb(double lambda, int *cost)
{
  return decide_mb(-1, lambda, cost);
}

void decide_intra8x8_mb_luma_add(int plane, double lambda, int *cost)
{
  luma_add_cbp[plane] = 0;
  luma_add_cbp[plane] = decide_mb(plane, lambda, cost);
}
