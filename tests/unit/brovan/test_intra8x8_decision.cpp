// The intra 8x8 mode decision by SATD cost: which modes are tried, the penalty of a mode other
// than the most probable one, ties, the mode codes and the macroblock's starting cost.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "block.h"
#include "coding_fixture.h"
#include "distortion.h"
#include "transform8x8.h"

namespace {

class Intra8x8Decision : public CodingFixture {
 protected:
  signed char **modes = nullptr, **modes_8x8 = nullptr;
  int saved_rdopt = 0, saved_hadamard = 0, saved_transform = 0;

  void SetUp() override
  {
    CodingFixture::SetUp();
    saved_rdopt = input->RDOptimization;
    saved_hadamard = input->UseHadamard;
    saved_transform = input->Transform8x8Mode;
    input->RDOptimization = 0;
    input->UseHadamard = 1;
    input->Transform8x8Mode = 1;
    setup(1, 8);
    compute_level_scale_8x8();
    compute_level_offsets_8x8();
    get_mem2D((byte ***)&modes, H / 4, W / 4);
    get_mem2D((byte ***)&modes_8x8, H / 4, W / 4);
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++)
        modes[y][x] = modes_8x8[y][x] = -1;
    img->intra_pred_modes = modes;
    img->intra8x8_pred_modes = modes_8x8;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        src_y[y][x] = (imgpel)((x * 13 + y * 7 + (x * y) % 11) & 255);
    start(0, 28, I8MB);
    mbs[0].luma_transform_size_8x8_flag = 1;
  }
  void TearDown() override
  {
    free_mem2D((byte **)modes);
    free_mem2D((byte **)modes_8x8);
    input->RDOptimization = saved_rdopt;
    input->UseHadamard = saved_hadamard;
    input->Transform8x8Mode = saved_transform;
    CodingFixture::TearDown();
  }

  int satd_of(int mode, int bx, int by)
  {
    int diff[64];
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++)
        diff[8 * j + i] = src_y[by + j][bx + i] - intra8x8_candidates[mode][j][i];
    return compute_satd_8x8(diff, 1);
  }
};

TEST_F(Intra8x8Decision, FirstBlocksOfThePicture)
{
  const double lambda = 10.3;
  // Block 0 of the first macroblock: DC alone, which is also the most probable mode.
  int left, up, all;
  intra8x8_luma_predictors(0, 0, &left, &up, &all);
  const int dc_cost = satd_of(DC_PRED, 0, 0);
  int cost;
  decide_intra8x8_block_mode(0, lambda, &cost);
  EXPECT_EQ(cost, dc_cost);
  EXPECT_EQ(mbs[0].intra8x8_mode_codes[0], -1);
  EXPECT_EQ(modes_8x8[1][1], DC_PRED);
  EXPECT_EQ(modes[0][0], -1);  // the map of coded macroblocks is not touched

  // Block 1: DC, horizontal and horizontal-up (left from block 0); the most probable mode is
  // DC, the others pay floor(4 lambda) = 41, and the lower mode wins a tie.
  intra8x8_luma_predictors(8, 0, &left, &up, &all);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(up, 0);
  int best = INT_MAX, best_mode = -1;
  for (int m : {HOR_PRED, DC_PRED, HOR_UP_PRED}) {
    const int c = (m == DC_PRED ? 0 : 41) + satd_of(m, 8, 0);
    if (c < best)
      best = c, best_mode = m;
  }
  decide_intra8x8_block_mode(1, lambda, &cost);
  EXPECT_EQ(cost, best);
  EXPECT_EQ(modes_8x8[0][2], best_mode);
  EXPECT_EQ(mbs[0].intra8x8_mode_codes[4],
            best_mode == DC_PRED ? -1 : best_mode < DC_PRED ? best_mode : best_mode - 1);
}

TEST_F(Intra8x8Decision, MacroblockCostStartsAtSixLambda)
{
  int cost;
  const int cbp = decide_intra8x8_mb(10.3, &cost);
  // Rerun block by block on the same samples: the same choices, each block's cost on top of
  // floor(6 lambda + 0.4999) = 62.
  const int mb_cost = cost;
  int sum = 62, cbp2 = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      picture.imgY[y][x] = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    int c;
    if (decide_intra8x8_block_mode(b8, 10.3, &c))
      cbp2 |= 1 << b8;
    sum += c;
  }
  EXPECT_EQ(mb_cost, sum);
  EXPECT_EQ(cbp, cbp2);
  EXPECT_NE(cbp, 0);
}

TEST_F(Intra8x8Decision, ConstrainedIntraMakesAnInterNeighbourGiveNoMode)
{
  // Macroblock 4 has macroblock 3 to its left (mode 0 next to block 0) and macroblock 1 above
  // (mode 1); with constrained intra prediction and macroblock 1 inter, only the left mode is
  // known, so the most probable mode is DC and DC pays no penalty.
  modes[4][3] = VERT_PRED;
  modes[3][4] = HOR_PRED;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      picture.imgY[y][x] = (imgpel)((x * 5 + y * 9) & 255);
  input->UseConstrainedIntraPred = 1;
  intra_block[1] = 0;
  start(4, 28, I8MB);
  mbs[4].luma_transform_size_8x8_flag = 1;
  int left, up, all;
  intra8x8_luma_predictors(16, 16, &left, &up, &all);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(left, 1);
  int best = INT_MAX, best_mode = -1;
  for (int m : {HOR_PRED, DC_PRED, HOR_UP_PRED}) {
    const int c = (m == DC_PRED ? 0 : 41) + satd_of(m, 16, 16);
    if (c < best)
      best = c, best_mode = m;
  }
  int cost;
  decide_intra8x8_block_mode(0, 10.3, &cost);
  EXPECT_EQ(cost, best);
  EXPECT_EQ(modes_8x8[4][4], best_mode);
}

}  // namespace
