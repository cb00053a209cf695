// Intra mode decisions: the 4x4 block modes, the 16x16 and chroma modes, and the SATD measure.
#include <gtest/gtest.h>

#include <vector>

#include "block.h"
#include "coding_fixture.h"
#include "distortion.h"
#include "macroblock.h"
#include "memalloc.h"
#include "rdopt_intra.h"

namespace {

TEST(Satd, HadamardAndAbsoluteSums)
{
  int ones[16];
  for (int &d : ones)
    d = 1;
  EXPECT_EQ(compute_satd_4x4(ones, 0), 16);
  EXPECT_EQ(compute_satd_4x4(ones, 1), 8);  // only the DC coefficient, 16, halved
  int impulse[16] = {4};
  // An impulse spreads over all 16 coefficients: 16 x 4 = 64, halved.
  EXPECT_EQ(compute_satd_4x4(impulse, 1), 32);
  EXPECT_EQ(compute_satd_4x4(impulse, 0), 4);
  int d64[64] = {8};
  EXPECT_EQ(compute_satd_8x8(d64, 1), (64 * 8 + 2) >> 2);
  EXPECT_EQ(compute_satd_8x8(d64, 0), 8);
}

TEST(IntraModes, Intra16x16MbType)
{
  EXPECT_EQ(intra16x16_mb_type(0, 0), 1);
  EXPECT_EQ(intra16x16_mb_type(15, 3), 16);
  EXPECT_EQ(intra16x16_mb_type(0x2F, 2), 23);
}

class IntraDecision : public CodingFixture {
 protected:
  signed char **modes = nullptr;
  void prepare()
  {
    setup();
    get_mem2D((byte ***)&modes, H / 4, W / 4);
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++)
        modes[y][x] = -1;
    img->intra_pred_modes = modes;
    input->RDOptimization = 0;
    input->UseHadamard = 1;
    input->IntraDisableInterOnly = 0;
    input->Intra4x4ParDisable = input->Intra4x4DiagDisable = input->Intra4x4DirDisable = 0;
    input->Intra16x16ParDisable = input->Intra16x16PlaneDisable = 0;
    input->ChromaIntraDisable = 0;
  }
  void TearDown() override
  {
    if (modes)
      free_mem2D((byte **)modes);
    CodingFixture::TearDown();
  }
};

TEST_F(IntraDecision, FirstBlockTakesDcWithThePredictedCode)
{
  prepare();
  start(0, 28, I4MB);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      src_y[y][x] = (imgpel)(x * 9);
  int cost;
  decide_intra4x4_block_mode(0, 0, 10.0, &cost);
  EXPECT_EQ(modes[0][0], DC_PRED);
  EXPECT_EQ(mbs[0].intra_mode_codes[0], -1);
  // The block is coded at once: the reconstruction is near the source.
  EXPECT_NEAR(picture.imgY[0][3], src_y[0][3], 6);
}

TEST_F(IntraDecision, ModesFollowTheContentAndTheirCodes)
{
  prepare();
  start(4, 20, I4MB);
  // Neighbours and source with vertical stripes: the vertical mode predicts exactly.
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const imgpel v = (imgpel)(40 + 30 * (x % 4));
      src_y[y][x] = v;
      picture.imgY[y][x] = v;
    }
  // Neighbour modes: left 1, upper 0 -> predicted 0.
  modes[4][3] = 1;
  modes[3][4] = 0;
  int cost;
  decide_intra4x4_block_mode(0, 0, 10.0, &cost);
  EXPECT_EQ(modes[4][4], VERT_PRED);
  EXPECT_EQ(mbs[4].intra_mode_codes[0], -1);
  EXPECT_EQ(cost, 0);  // exact prediction and no mode penalty

  // A predicted mode of 8 (both neighbours 8): vertical is below it and coded as 0.
  modes[5][3] = 8;
  modes[4][4] = 8;  // the block above block (0, 1) is the one just coded
  for (int x = 0; x < 4; x++)
    for (int y = 16; y < 20; y++)
      picture.imgY[y][16 + x] = src_y[y][16 + x];
  decide_intra4x4_block_mode(0, 2, 10.0, &cost);
  EXPECT_EQ(modes[5][4], VERT_PRED);
  EXPECT_EQ(mbs[4].intra_mode_codes[2], 0);
  EXPECT_EQ(cost, (int)(4 * 10.0));
}

TEST_F(IntraDecision, ConstrainedIntraAndDisabledModes)
{
  prepare();
  input->UseConstrainedIntraPred = 1;
  intra_block[3] = 0;
  start(4, 28, I4MB);
  modes[4][3] = 0;
  modes[3][4] = 0;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src_y[y][x] = picture.imgY[y][x] = 100;
  int cost;
  decide_intra4x4_block_mode(0, 0, 5.0, &cost);
  // The inter left neighbour makes the predicted mode DC; DC is then the cheapest.
  EXPECT_EQ(modes[4][4], DC_PRED);
  EXPECT_EQ(mbs[4].intra_mode_codes[0], -1);

  // All groups disabled in a P slice: only DC; with IntraDisableInterOnly in an I slice all.
  input->UseConstrainedIntraPred = 0;
  input->Intra4x4ParDisable = input->Intra4x4DiagDisable = input->Intra4x4DirDisable = 1;
  img->type = P_SLICE;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src_y[y][x] = picture.imgY[y][x] = (imgpel)(40 + 30 * (x % 4));
  modes[4][3] = modes[3][4] = 0;
  decide_intra4x4_block_mode(0, 0, 5.0, &cost);
  EXPECT_EQ(modes[4][4], DC_PRED);
  img->type = I_SLICE;
  input->IntraDisableInterOnly = 1;
  decide_intra4x4_block_mode(0, 0, 5.0, &cost);
  EXPECT_EQ(modes[4][4], VERT_PRED);
}

TEST_F(IntraDecision, MacroblockCbpFromTheBlocks)
{
  prepare();
  start(0, 28, I4MB);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      src_y[y][x] = (imgpel)((x >= 8 && y >= 8) ? ((x * 37 + y * 91) % 200) : 128);
  int cost;
  const int cbp = decide_intra4x4_mb(10.0, &cost);
  EXPECT_EQ(cbp, 8);  // the flat blocks, coded first, are predicted exactly (128)
  EXPECT_EQ(picture.imgY[5][10], 128);
}

TEST_F(IntraDecision, Intra16x16AndChromaModes)
{
  prepare();
  start(0, 28, I16MB);
  intra16x16_luma_predictors();
  int mode;
  decide_intra16x16_luma_mode(&mode);
  EXPECT_EQ(mode, DC_PRED_16);
  int up, left[2], up_left;
  decide_intra_chroma_mode(&up, left, &up_left);
  EXPECT_FALSE(up || left[0] || left[1] || up_left);
  EXPECT_EQ(mbs[0].chroma_intra_mode, DC_PRED_8);
  EXPECT_EQ(chroma_intra_candidates[0][DC_PRED_8][7][7], 128);

  // Top row, left available: DC of the right-hand blocks uses the left samples.
  start(1, 28, I16MB);
  for (int y = 0; y < 8; y++) {
    picture.imgUV[0][y][7] = (imgpel)(y < 4 ? 40 : 80);
    picture.imgUV[1][y][7] = 60;
  }
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      src_uv[0][y][8 + x] = src_uv[1][y][8 + x] = 60;
  decide_intra_chroma_mode(&up, left, &up_left);
  EXPECT_FALSE(up);
  EXPECT_TRUE(left[0] && left[1]);
  EXPECT_EQ(chroma_intra_candidates[0][DC_PRED_8][0][4], 40);
  EXPECT_EQ(chroma_intra_candidates[0][DC_PRED_8][4][4], 80);
  EXPECT_EQ(chroma_intra_candidates[0][HOR_PRED_8][5][2], 80);

  // 16x16 vertical stripes: the vertical mode wins; an equal-cost tie keeps the lower mode.
  start(4, 28, I16MB);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src_y[y][x] = picture.imgY[y][x] = (imgpel)(50 + 7 * (x % 16));
  intra16x16_luma_predictors();
  EXPECT_EQ(decide_intra16x16_luma_mode(&mode), 0);
  EXPECT_EQ(mode, VERT_PRED_16);
  input->Intra16x16ParDisable = 1;
  decide_intra16x16_luma_mode(&mode);
  EXPECT_NE(mode, VERT_PRED_16);
}

}  // namespace
