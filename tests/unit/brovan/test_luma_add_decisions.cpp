// The extra colour planes of profile 166 (build s1): each plane decides its own intra modes from
// its own source and its own neighbours' modes, and codes itself with them.
#include <gtest/gtest.h>

#include <vector>

#include "block.h"
#include "brovan.h"
#include "coding_fixture.h"
#include "macroblock.h"
#include "memalloc.h"
#include "rdopt_intra.h"
#include "transform8x8.h"

namespace {

class LumaAddDecision : public CodingFixture {
 protected:
  signed char **maps[6] = {};  // luma 4x4, luma 8x8, then 4x4 and 8x8 of each plane

  void prepare()
  {
    setup(3);
    input->ProfileIDC = 166;
    for (signed char **&m : maps) {
      get_mem2D((byte ***)&m, H / 4, W / 4);
      for (int y = 0; y < H / 4; y++)
        for (int x = 0; x < W / 4; x++)
          m[y][x] = -1;
    }
    img->intra_pred_modes = maps[0];
    img->intra8x8_pred_modes = maps[1];
    for (int p = 0; p < 2; p++) {
      img->intra_modes_luma_add[p] = maps[2 + 2 * p];
      img->intra8x8_modes_luma_add[p] = maps[3 + 2 * p];
    }
    get_mem3Dpel(&intra4x4_candidates_luma_add, 18, 4, 4);
    get_mem3Dpel(&luma_add_candidates, 9, 16, 16);
    input->RDOptimization = 0;
    input->UseHadamard = 1;
    input->IntraDisableInterOnly = 0;
    input->Intra4x4ParDisable = input->Intra4x4DiagDisable = input->Intra4x4DirDisable = 0;
    input->Intra16x16ParDisable = input->Intra16x16PlaneDisable = 0;
    // Three planes that differ: vertical stripes in luma, horizontal ones in plane 0, a flat
    // plane 1; the reconstruction around the macroblock equals the source.
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        src_y[y][x] = picture.imgY[y][x] = (imgpel)(40 + 30 * (x % 4));
        src_uv[0][y][x] = picture.imgUV[0][y][x] = (imgpel)(40 + 30 * (y % 4));
        src_uv[1][y][x] = picture.imgUV[1][y][x] = 90;
      }
  }

  void TearDown() override
  {
    for (signed char **m : maps)
      if (m)
        free_mem2D((byte **)m);
    if (intra4x4_candidates_luma_add)
      free_mem3Dpel(intra4x4_candidates_luma_add, 18);
    if (luma_add_candidates)
      free_mem3Dpel(luma_add_candidates, 9);
    intra4x4_candidates_luma_add = luma_add_candidates = nullptr;
    CodingFixture::TearDown();
  }
};

TEST_F(LumaAddDecision, EachPlaneTakesItsOwnIntra4x4Modes)
{
  prepare();
  start(4, 28, I4MB);
  int cost;
  decide_intra4x4_mb(10.0, &cost);
  for (int p = 0; p < 2; p++)
    decide_intra4x4_mb_luma_add(10.0, &cost, p);
  // The sixteen blocks of macroblock 4 (4x4 rows 4..7, columns 4..7).
  int differ0 = 0, differ1 = 0;
  for (int y = 4; y < 8; y++)
    for (int x = 4; x < 8; x++) {
      EXPECT_EQ(maps[0][y][x], VERT_PRED) << x << "," << y;
      EXPECT_EQ(maps[2][y][x], HOR_PRED) << x << "," << y;
      differ0 += maps[2][y][x] != maps[0][y][x];
      differ1 += maps[4][y][x] != maps[0][y][x];
    }
  EXPECT_EQ(differ0, 16);
  EXPECT_GT(differ1, 0);
  // The codes written for plane 0 are its own: vertical (0) is predicted for no block of it.
  EXPECT_NE(mbs[4].luma_add_intra_mode_codes[0][0], mbs[4].intra_mode_codes[0]);
  // Every plane predicts exactly, so none has coefficients; the plane reconstructions are the
  // planes' own sources, not luma's.
  EXPECT_EQ(luma_add_cbp[0], 0);
  EXPECT_EQ(luma_add_cbp[1], 0);
  for (int y = 16; y < 32; y++)
    for (int x = 16; x < 32; x++) {
      ASSERT_EQ(picture.imgUV[0][y][x], src_uv[0][y][x]);
      ASSERT_EQ(picture.imgUV[1][y][x], 90);
    }
}

TEST_F(LumaAddDecision, PredictedModeComesFromTheSamePlaneOnly)
{
  prepare();
  start(4, 28, I4MB);
  // Luma's neighbours say horizontal, plane 0's vertical, plane 1's diagonal down-left (3) and
  // vertical: each plane's predicted mode is the smaller of its own two.
  maps[0][4][3] = maps[0][3][4] = HOR_PRED;
  maps[2][4][3] = maps[2][3][4] = VERT_PRED;
  maps[4][4][3] = DIAG_DOWN_LEFT_PRED;
  maps[4][3][4] = VERT_PRED;
  // Plane 0 is made vertical-striped for this test: its own predicted mode (0) is then exact.
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src_uv[0][y][x] = picture.imgUV[0][y][x] = (imgpel)(40 + 30 * (x % 4));
  int cost;
  decide_intra4x4_block_mode_luma_add(0, 0, 10.0, &cost, 0);
  EXPECT_EQ(maps[2][4][4], VERT_PRED);
  EXPECT_EQ(mbs[4].luma_add_intra_mode_codes[0][0], -1);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(maps[0][4][4], -1);   // luma's map is untouched
  // Plane 1 (flat): its own neighbours predict vertical (0); vertical is exact and free.
  decide_intra4x4_block_mode_luma_add(0, 0, 10.0, &cost, 1);
  EXPECT_EQ(maps[4][4][4], VERT_PRED);
  EXPECT_EQ(mbs[4].luma_add_intra_mode_codes[1][0], -1);
}

TEST_F(LumaAddDecision, Intra16x16ModesPerPlane)
{
  prepare();
  start(4, 28, I16MB);
  intra16x16_luma_predictors();
  int mode;
  decide_intra16x16_luma_mode(&mode);
  EXPECT_EQ(mode, VERT_PRED_16);
  // Plane 0 has horizontal stripes, plane 1 is flat (every available mode exact: the first,
  // vertical, wins the tie).
  for (int p = 0; p < 2; p++)
    EXPECT_EQ(code_intra16x16_luma_add(&mbs[4], p), 0);
  EXPECT_EQ(mbs[4].luma_add_intra16x16_mode[0], HOR_PRED_16);
  EXPECT_EQ(mbs[4].luma_add_intra16x16_mode[1], VERT_PRED_16);
  for (int y = 16; y < 32; y++)
    for (int x = 16; x < 32; x++)
      ASSERT_EQ(picture.imgUV[0][y][x], src_uv[0][y][x]);

  // The first macroblock of the picture has no neighbour: DC in every plane. Flat 90 against
  // the prediction 128 is a DC-only residual (pattern 0, the DC list coded).
  start(0, 28, I16MB);
  EXPECT_EQ(code_intra16x16_luma_add(&mbs[0], 1), 0);
  EXPECT_EQ(mbs[0].luma_add_intra16x16_mode[1], DC_PRED_16);
  EXPECT_EQ(luma_add_cbp[1], 0);
  EXPECT_NE(img->cofDC[2][0][0], 0);
  EXPECT_NEAR(picture.imgUV[1][5][5], 90, 2);
  // Horizontal stripes that no prediction follows leave AC: the pattern is 15.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      src_uv[0][y][x] = (imgpel)(40 + 30 * (y % 4));
  EXPECT_EQ(code_intra16x16_luma_add(&mbs[0], 0), 15);
  EXPECT_EQ(luma_add_cbp[0], 15);
}

TEST_F(LumaAddDecision, EachPlaneTakesItsOwnIntra8x8Modes)
{
  prepare();
  start(4, 28, I8MB);
  mbs[4].luma_transform_size_8x8_flag = 1;
  int cost;
  decide_intra8x8_mb(10.0, &cost);
  for (int p = 0; p < 2; p++)
    decide_intra8x8_mb_luma_add(p, 10.0, &cost);
  for (int b8 = 0; b8 < 4; b8++) {
    const int y = 4 + 2 * (b8 / 2), x = 4 + 2 * (b8 % 2);
    EXPECT_EQ(maps[1][y][x], VERT_PRED) << b8;
    EXPECT_EQ(maps[3][y][x], HOR_PRED) << b8;
  }
  EXPECT_NE(mbs[4].luma_add_intra8x8_mode_codes[0][0], mbs[4].intra8x8_mode_codes[0]);
}

}  // namespace
