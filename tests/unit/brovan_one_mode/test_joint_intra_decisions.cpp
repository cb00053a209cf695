// The one-mode build's intra decisions with the two extra planes of profile 166: one mode per
// block serves all three planes. The SATD decisions choose it on the summed costs of the three
// planes, so that the planes can overrule luma's own choice; the rate-distortion decisions on
// luma's cost; either way both planes are coded with the chosen mode and their patterns
// gathered, and no mode of their own is kept.
#include <gtest/gtest.h>

#include "block.h"
#include "brovan.h"
#include "cavlc_trial_slice.h"
#include "coding_fixture.h"
#include "intra_candidates.h"
#include "luma_add_modes.h"
#include "macroblock.h"
#include "memalloc.h"
#include "rdopt_intra.h"
#include "rdopt_state.h"
#include "transform8x8.h"

namespace {

class JointDecision : public CodingFixture {
 protected:
  signed char **modes = nullptr, **modes_8x8 = nullptr;
  // The macroblock decided: 1 of the 3 x 2 picture's second row, with both neighbours.
  enum { MB = 4, MB_X = 16, MB_Y = 16 };

  // Luma: faint vertical stripes, so that luma alone prefers vertical prediction (exact) to
  // horizontal; both extra planes: strong horizontal stripes, which only horizontal prediction
  // follows. The reconstruction around the macroblock equals the source.
  void prepare(int profile = 166)
  {
    setup(3);
    input->ProfileIDC = profile;
    input->RDOptimization = 0;
    input->UseHadamard = 1;
    input->IntraDisableInterOnly = 0;
    input->Intra4x4ParDisable = input->Intra4x4DiagDisable = input->Intra4x4DirDisable = 0;
    input->Intra16x16ParDisable = input->Intra16x16PlaneDisable = 0;
    input->Transform8x8Mode = 1;
    compute_level_scale_8x8();
    compute_level_offsets_8x8();
    get_mem2D((byte ***)&modes, H / 4, W / 4);
    get_mem2D((byte ***)&modes_8x8, H / 4, W / 4);
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++)
        modes[y][x] = modes_8x8[y][x] = -1;
    img->intra_pred_modes = modes;
    img->intra8x8_pred_modes = modes_8x8;
    alloc_luma_add_mode_maps();
    alloc_luma_add_candidates();
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        src_y[y][x] = picture.imgY[y][x] = (imgpel)(60 + 3 * (x % 4));
        src_uv[0][y][x] = picture.imgUV[0][y][x] = (imgpel)(40 + 30 * (y % 4));
        src_uv[1][y][x] = picture.imgUV[1][y][x] = (imgpel)(200 - 25 * (y % 4));
      }
  }

  // The 8x8 predictions filter their reference samples, which blurs stripes: linear ramps pass
  // the filter unchanged (slope 2 at most, for its last tap). Luma rises to the right (vertical
  // prediction exact), the extra planes rise downwards (horizontal prediction exact).
  void ramps()
  {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        src_y[y][x] = picture.imgY[y][x] = (imgpel)(60 + 2 * x);
        src_uv[0][y][x] = picture.imgUV[0][y][x] = (imgpel)(40 + 2 * y);
        src_uv[1][y][x] = picture.imgUV[1][y][x] = (imgpel)(120 + y);
      }
  }

  void TearDown() override
  {
    if (modes) {
      free_mem2D((byte **)modes);
      free_mem2D((byte **)modes_8x8);
      free_luma_add_mode_maps();
      free_luma_add_candidates();
    }
    CodingFixture::TearDown();
  }

  // The extra planes of the macroblock: equal to their sources (exact), or untouched (still the
  // marker value).
  bool planes_equal_source()
  {
    for (int p = 0; p < 2; p++)
      for (int y = MB_Y; y < MB_Y + 16; y++)
        for (int x = MB_X; x < MB_X + 16; x++)
          if (picture.imgUV[p][y][x] != src_uv[p][y][x])
            return false;
    return true;
  }
  void mark_planes(imgpel v)
  {
    for (int p = 0; p < 2; p++)
      for (int y = MB_Y; y < MB_Y + 16; y++)
        for (int x = MB_X; x < MB_X + 16; x++)
          picture.imgUV[p][y][x] = v;
  }
  bool planes_are(imgpel v)
  {
    for (int p = 0; p < 2; p++)
      for (int y = MB_Y; y < MB_Y + 16; y++)
        for (int x = MB_X; x < MB_X + 16; x++)
          if (picture.imgUV[p][y][x] != v)
            return false;
    return true;
  }
};

TEST_F(JointDecision, BuffersHaveRoomForBothPlanesAndNoModeMaps)
{
  prepare();
  EXPECT_EQ(img->intra_modes_luma_add[0], nullptr);
  EXPECT_EQ(img->intra8x8_modes_luma_add[1], nullptr);
  // Both planes' predictions of an 8x8 block live side by side in 18 slots.
  luma_add_candidates[17][15][15] = 7;
  EXPECT_EQ(luma_add_candidates[17][15][15], 7);
}

// The first block of the macroblock: luma alone prefers vertical, the three planes together
// horizontal; the joint decision takes horizontal for every block and codes both planes with
// it (exactly: no plane coefficients).
TEST_F(JointDecision, Intra4x4TakesTheLeastSummedCost)
{
  prepare();
  start(MB, 28, I4MB);
  Intra4x4Block blk;
  begin_intra4x4_block(intra_plane(-1), 0, 0, &blk);
  const int luma_vertical = intra4x4_candidate_satd(intra_plane(-1), blk, VERT_PRED);
  const int luma_horizontal = intra4x4_candidate_satd(intra_plane(-1), blk, HOR_PRED);
  ASSERT_EQ(luma_vertical, 0);
  ASSERT_GT(luma_horizontal, 0) << "luma's own choice would be vertical";

  luma_add_cbp[0] = luma_add_cbp[1] = 9;   // cleared by the decision
  int cost;
  decide_intra4x4_mb(10.0, &cost);
  for (int y = 4; y < 8; y++)
    for (int x = 4; x < 8; x++)
      EXPECT_EQ(modes[y][x], HOR_PRED) << x << "," << y;
  // Block 0 is predicted as DC (no mode of the neighbours): horizontal (1) is coded as 1; the
  // others predict horizontal from their neighbours in the macroblock.
  EXPECT_EQ(mbs[MB].intra_mode_codes[0], 1);
  EXPECT_EQ(mbs[MB].intra_mode_codes[15], -1);
  EXPECT_EQ(luma_add_cbp[0], 0);
  EXPECT_EQ(luma_add_cbp[1], 0);
  EXPECT_TRUE(planes_equal_source());
  // The prediction left for the rate control's residual is luma's (block 0: the left column of
  // luma, 69), not plane 1's (200 - 25 y).
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(img->mb_pred[j][i], 69) << i << "," << j;
  // Four start costs floor(6 lambda + 0.4999), block 0's mode symbol floor(4 lambda) and the
  // SATD of luma's horizontal prediction.
  EXPECT_GT(cost, 4 * 60 + 40);
}

// A flat plane 1 costs nothing in any mode: plane 0 alone overrules luma.
TEST_F(JointDecision, Intra4x4OnePlaneAloneCanOverruleLuma)
{
  prepare();
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src_uv[1][y][x] = picture.imgUV[1][y][x] = 90;
  start(MB, 28, I4MB);
  int cost;
  decide_intra4x4_mb(10.0, &cost);
  EXPECT_EQ(modes[4][4], HOR_PRED);
  EXPECT_TRUE(planes_equal_source());
}

// Outside profile 166 the decision is luma's own, and the colour planes are left alone.
TEST_F(JointDecision, Intra4x4WithoutExtraPlanesIsLumaAlone)
{
  prepare(144);
  mark_planes(17);
  start(MB, 28, I4MB);
  int cost;
  decide_intra4x4_mb(10.0, &cost);
  EXPECT_EQ(modes[4][4], VERT_PRED);
  EXPECT_EQ(luma_add_cbp[0], 0);
  EXPECT_EQ(luma_add_cbp[1], 0);
  EXPECT_TRUE(planes_are(17));
}

TEST_F(JointDecision, Intra8x8TakesTheLeastSummedCost)
{
  prepare();
  ramps();
  start(MB, 28, I8MB);
  mbs[MB].luma_transform_size_8x8_flag = 1;
  Intra8x8Block blk;
  begin_intra8x8_block(intra_plane(-1), 0, &blk);
  intra8x8_luma_predictors(blk.pic_x, blk.pic_y, &blk.left_ok, &blk.up_ok, &blk.all_ok);
  ASSERT_EQ(intra8x8_candidate_satd(intra_plane(-1), blk, VERT_PRED), 0);
  ASSERT_GT(intra8x8_candidate_satd(intra_plane(-1), blk, HOR_PRED), 0) << "luma's own choice would be vertical";

  luma_add_cbp[0] = luma_add_cbp[1] = 9;
  int cost;
  decide_intra8x8_mb(10.0, &cost);
  for (int b8 = 0; b8 < 4; b8++) {
    const int y = 4 + 2 * (b8 / 2), x = 4 + 2 * (b8 % 2);
    EXPECT_EQ(modes_8x8[y][x], HOR_PRED) << b8;
    EXPECT_EQ(modes_8x8[y + 1][x + 1], HOR_PRED) << b8;
  }
  EXPECT_EQ(mbs[MB].intra8x8_mode_codes[0], 1);
  EXPECT_EQ(luma_add_cbp[0], 0);
  EXPECT_EQ(luma_add_cbp[1], 0);
  EXPECT_TRUE(planes_equal_source());
}

// A plane with coefficients where luma has none: the plane's own pattern says so.
TEST_F(JointDecision, Intra8x8GathersThePlanesPatterns)
{
  prepare();
  ramps();
  // Plane 1: a checkerboard no mode predicts, in the right half of the macroblock only.
  for (int y = MB_Y; y < MB_Y + 16; y++)
    for (int x = MB_X + 8; x < MB_X + 16; x++)
      src_uv[1][y][x] = (imgpel)(((x + y) & 1) ? 250 : 5);
  start(MB, 28, I8MB);
  mbs[MB].luma_transform_size_8x8_flag = 1;
  int cost;
  decide_intra8x8_mb(10.0, &cost);
  // Blocks 0 and 2 are horizontal and exact in both planes; in blocks 1 and 3 plane 1 keeps
  // coefficients whatever the mode.
  EXPECT_EQ(modes_8x8[4][4], HOR_PRED);
  EXPECT_EQ(modes_8x8[6][4], HOR_PRED);
  EXPECT_EQ(luma_add_cbp[0] & 5, 0);
  EXPECT_EQ(luma_add_cbp[1], 2 | 8);
}

// Measures horizontal prediction only.
static int only_horizontal(int mode)
{
  return mode == HOR_PRED_16 ? 0 : 1000000;
}

TEST_F(JointDecision, Intra16x16TakesTheLeastSummedCost)
{
  prepare();
  start(MB, 28, I16MB);
  intra16x16_luma_predictors();
  int luma_mode;
  const int luma_cost = decide_intra16x16_plane_mode(-1, &luma_mode, nullptr);
  ASSERT_EQ(luma_mode, VERT_PRED_16) << "luma's own choice would be vertical";

  int mode;
  const int cost = decide_intra16x16_candidate(&mode);
  EXPECT_EQ(mode, HOR_PRED_16);
  EXPECT_GT(cost, luma_cost);
  // Both planes predict horizontally without residual: the cost is luma's horizontal SATD,
  // halved.
  EXPECT_EQ(intra16x16_satd(0, HOR_PRED_16), 0);
  EXPECT_EQ(intra16x16_satd(1, HOR_PRED_16), 0);
  EXPECT_GT(intra16x16_satd(0, VERT_PRED_16), 2 * cost);
  int m;
  EXPECT_EQ(cost, decide_intra16x16_plane_mode(-1, &m, only_horizontal));

  code_intra16x16_luma_add_planes(mode);
  EXPECT_EQ(luma_add_cbp[0], 0);
  EXPECT_EQ(luma_add_cbp[1], 0);
  EXPECT_TRUE(planes_equal_source());
}

// The extra planes' 8x8 predictions are the luma predictions of the same samples, kept at the
// block's place in slot 9 * plane + mode; predicting plane 1 leaves plane 0's slots alone.
TEST_F(JointDecision, ExtraPlaneIntra8x8PredictorsMatchLumaAtTheBlocksPlace)
{
  prepare();
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      picture.imgUV[0][y][x] = (imgpel)((x * 13 + y * 7) & 255);
      picture.imgUV[1][y][x] = (imgpel)((x * 5 + y * 11 + 40) & 255);
    }
  start(MB, 28, I8MB);
  for (int b8 = 0; b8 < 4; b8++) {
    const int bx = 8 * (b8 % 2), by = 8 * (b8 / 2);
    for (int plane = 0; plane < 2; plane++) {
      int l, u, a;
      intra8x8_luma_add_predictors(plane, b8, MB_X + bx, MB_Y + by, &l, &u, &a);
      // Luma with the plane's samples gives the reference predictions and flags.
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          picture.imgY[y][x] = picture.imgUV[plane][y][x];
      int ll, uu, aa;
      intra8x8_luma_predictors(MB_X + bx, MB_Y + by, &ll, &uu, &aa);
      EXPECT_EQ(l, ll);
      EXPECT_EQ(u, uu);
      EXPECT_EQ(a, aa);
      for (int m = 0; m < 9; m++) {
        if (intra8x8_candidates[m][0][0] == PRED_UNUSABLE) {
          EXPECT_EQ(luma_add_candidates[9 * plane + m][by][bx], PRED_UNUSABLE);
          continue;
        }
        for (int j = 0; j < 8; j++)
          for (int i = 0; i < 8; i++)
            ASSERT_EQ(luma_add_candidates[9 * plane + m][by + j][bx + i], intra8x8_candidates[m][j][i])
                << "plane " << plane << " block " << b8 << " mode " << m;
      }
    }
  }
  // Plane 1 of block 0 predicted again after a change of plane 1: plane 0's slots stay.
  const imgpel kept = luma_add_candidates[DC_PRED][3][3];
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      picture.imgUV[1][y][x] = 0;
  int l, u, a;
  intra8x8_luma_add_predictors(1, 0, MB_X, MB_Y, &l, &u, &a);
  EXPECT_EQ(luma_add_candidates[DC_PRED][3][3], kept);
  EXPECT_EQ(luma_add_candidates[9 + DC_PRED][3][3], 0);
}

// The rate-distortion decisions choose on luma's cost alone: luma takes vertical (exact), and
// both planes are coded with it, leaving their coefficients in their patterns.
class JointRdDecision : public JointDecision {
 protected:
  CavlcTrialSlice trial;
  int ***nonzero = nullptr;

  void prepare_rd()
  {
    prepare();
    input->RDOptimization = 1;
    input->SymbolMode = 0;
    input->PartitionMode = 0;
    trial.install(4096);
    get_mem3Dint(&nonzero, MBS_X * MBS_Y, 4, 4 + img->num_blk8x8_uv);
    img->nonzero_counts = nonzero;
    alloc_rd_buffers();
    store_coding_state(cs_candidate);
  }
  void TearDown() override
  {
    if (nonzero) {
      free_rd_buffers();
      free_mem3Dint(nonzero, MBS_X * MBS_Y);
    }
    JointDecision::TearDown();
  }
};

TEST_F(JointRdDecision, Intra4x4ChoosesOnLumaAndCodesThePlanesWithIt)
{
  prepare_rd();
  start(MB, 28, I4MB);
  int cost;
  const int cbp = decide_intra4x4_mb(10.0, &cost);
  EXPECT_EQ(modes[4][4], VERT_PRED);
  EXPECT_EQ(cbp, 0);   // luma is exact
  EXPECT_EQ(luma_add_cbp[0], 15);
  EXPECT_EQ(luma_add_cbp[1], 15);
  EXPECT_FALSE(planes_equal_source());
  // The planes' coding wrote no bits: the coding state is the snapshot's.
  EXPECT_EQ(trial.stream.bs.byte_count, 0);
}

TEST_F(JointRdDecision, Intra8x8ChoosesOnLumaAndCodesThePlanesWithIt)
{
  prepare_rd();
  ramps();
  start(MB, 28, I8MB);
  mbs[MB].luma_transform_size_8x8_flag = 1;
  int cost;
  const int cbp = decide_intra8x8_mb(10.0, &cost);
  EXPECT_EQ(modes_8x8[4][4], VERT_PRED);
  EXPECT_EQ(cbp, 0);
  EXPECT_EQ(luma_add_cbp[0], 15);
  EXPECT_EQ(luma_add_cbp[1], 15);
  EXPECT_EQ(trial.stream.bs.byte_count, 0);
}

// The macroblock layer of the one-mode build carries no extra-plane mode, and a B macroblock of
// mb_type 0 carries its residual when only an extra plane has coefficients.
TEST(OneModeSyntax, NoExtraPlaneModesAndPlanePatternsCount)
{
  EXPECT_EQ(write_luma_add_intra16x16_modes(), 0);
  EXPECT_EQ(write_luma_add_block_modes(), 0);
  Macroblock mb{};
  luma_add_cbp[0] = luma_add_cbp[1] = 0;
  EXPECT_FALSE(b_direct_carries_residual(&mb));
  luma_add_cbp[1] = 4;
  EXPECT_TRUE(b_direct_carries_residual(&mb));
  luma_add_cbp[1] = 0;
  mb.cbp = 1;
  EXPECT_TRUE(b_direct_carries_residual(&mb));
}

}  // namespace
