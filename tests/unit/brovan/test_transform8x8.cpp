// The 8x8 transform coder and the intra 8x8 predictions: scanning into the CAVLC (interleaved)
// and CABAC forms, coefficient costs, the lossless bypass, clipping, and the availability and
// reference-sample rules of the predictions.
#include <gtest/gtest.h>

#include <cstring>

#include "../../../common/transform_tables.h"
#include "block.h"
#include "coding_fixture.h"
#include "transform8x8.h"

namespace {

class Transform8x8Test : public CodingFixture {
 protected:
  void SetUp() override
  {
    CodingFixture::SetUp();
    saved_transform_mode = input->Transform8x8Mode;
    input->Transform8x8Mode = 1;
  }
  void TearDown() override
  {
    input->Transform8x8Mode = saved_transform_mode;
    CodingFixture::TearDown();
  }
  int saved_transform_mode = 0;

  void prepare(int qp, int symbol_mode, int yuv_format = 1)
  {
    setup(yuv_format, 8);
    input->SymbolMode = symbol_mode;
    compute_level_scale_8x8();
    compute_level_offsets_8x8();
    start(0, qp, I8MB);
    mbs[0].luma_transform_size_8x8_flag = 1;
  }
  void fill(int pred, int residual)
  {
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        img->mb_pred[y][x] = (imgpel)pred;
        img->mb_residual[y][x] = residual;
      }
  }
};

TEST_F(Transform8x8Test, ConstantResidualHasOnlyADcCoefficient)
{
  int m[8][8];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      m[y][x] = 3;
  forward_transform_8x8(m);
  EXPECT_EQ(m[0][0], 64 * 3);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      if (x || y) {
        EXPECT_EQ(m[y][x], 0) << x << "," << y;
      }
  // The inverse of a DC of 64 d is 64 d at every sample before the final rounding shift.
  int d[8][8] = {};
  d[0][0] = 64 * 5;
  inverse_transform_8x8(d);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      EXPECT_EQ(d[y][x], 64 * 5);
}

// The inverse transform as the standard writes it (each row, then each column, from the
// intermediate values a, b), and the forward transform as rows then columns of its butterfly,
// on random blocks with values up to what 12-bit residuals reach.
static void reference_inverse_8(int *v, int step)
{
  int d[8];
  for (int k = 0; k < 8; k++)
    d[k] = v[k * step];
  const int e0 = d[0] + d[4], e1 = -d[3] + d[5] - d[7] - (d[7] >> 1), e2 = d[0] - d[4];
  const int e3 = d[1] + d[7] - d[3] - (d[3] >> 1), e4 = (d[2] >> 1) - d[6];
  const int e5 = -d[1] + d[7] + d[5] + (d[5] >> 1), e6 = d[2] + (d[6] >> 1);
  const int e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
  const int f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
  const int g[8] = {f0 + f7, f2 + f5, f4 + f3, f6 + f1, f6 - f1, f4 - f3, f2 - f5, f0 - f7};
  for (int k = 0; k < 8; k++)
    v[k * step] = g[k];
}

static void reference_forward_8(int *v, int step)
{
  int p[8];
  for (int k = 0; k < 8; k++)
    p[k] = v[k * step];
  const int a0 = p[0] + p[7], a1 = p[1] + p[6], a2 = p[2] + p[5], a3 = p[3] + p[4];
  const int b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
  const int a4 = p[0] - p[7], a5 = p[1] - p[6], a6 = p[2] - p[5], a7 = p[3] - p[4];
  const int b4 = a5 + a6 + (a4 >> 1) + a4, b5 = a4 - a7 - (a6 >> 1) - a6;
  const int b6 = a4 + a7 - (a5 >> 1) - a5, b7 = a5 - a6 + (a7 >> 1) + a7;
  const int g[8] = {b0 + b1, b4 + (b7 >> 2), b2 + (b3 >> 1), b5 + (b6 >> 2),
                    b0 - b1, b6 - (b5 >> 2), (b2 >> 1) - b3, (b4 >> 2) - b7};
  for (int k = 0; k < 8; k++)
    v[k * step] = g[k];
}

TEST(Transform8x8Passes, RowsThenColumnsOnRandomBlocks)
{
  unsigned seed = 5;
  for (int trial = 0; trial < 200; trial++) {
    int a[8][8], ref[8][8];
    const int span = trial % 2 ? 4096 : 1 << 18;
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        seed = seed * 1103515245u + 12345u;
        a[y][x] = ref[y][x] = (int)((seed >> 8) % (2 * span)) - span;
      }
    const int forward = trial % 4 < 2;
    if (forward)
      forward_transform_8x8(a);
    else
      inverse_transform_8x8(a);
    for (int y = 0; y < 8; y++)
      (forward ? reference_forward_8 : reference_inverse_8)(ref[y], 1);
    for (int x = 0; x < 8; x++)
      (forward ? reference_forward_8 : reference_inverse_8)(&ref[0][x], 8);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++)
        ASSERT_EQ(a[y][x], ref[y][x]) << "trial " << trial << " at " << x << "," << y;
  }
}

TEST_F(Transform8x8Test, ZeroBlockCodesNothing)
{
  prepare(28, 0);
  fill(77, 0);
  int cost = 5;
  EXPECT_EQ(transform_quant_luma8x8(3, &cost, 1), 0);
  EXPECT_EQ(cost, 5);
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(img->cofAC[3][k][0][0], 0);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      EXPECT_EQ(picture.imgY[8 + y][8 + x], 77);
}

// In lossless coding the levels are the residual samples in scan order, so one sample at scan
// position 5 shows how the lists are formed.
TEST_F(Transform8x8Test, ListFormsAndCostsOfOneLevel)
{
  for (int symbol_mode = 0; symbol_mode < 2; symbol_mode++)
    for (int thresholding = 0; thresholding < 2; thresholding++) {
      prepare(0, symbol_mode);
      img->lossless_qpprime_y_zero_flag = 1;
      img->adaptive_rounding = 1;
      input->DisableThresholding = thresholding;
      fill(100, 0);
      const int x5 = scan_8x8_frame[5][0], y5 = scan_8x8_frame[5][1];
      img->mb_residual[y5][x5] = -1;
      int cost = 0;
      EXPECT_EQ(transform_quant_luma8x8(0, &cost, 1), 1);
      if (symbol_mode == 0) {
        // Scan positions 1 and 5 are the first two of list 1.
        EXPECT_EQ(img->cofAC[0][1][0][0], -1);
        EXPECT_EQ(img->cofAC[0][1][1][0], 1);
        EXPECT_EQ(img->cofAC[0][1][0][1], 0);
        EXPECT_EQ(img->cofAC[0][0][0][0], 0);
        EXPECT_EQ(img->cofAC[0][2][0][0], 0);
        EXPECT_EQ(cost, thresholding ? 9 : 3);
      } else {
        EXPECT_EQ(img->cofAC[0][0][0][0], -1);
        EXPECT_EQ(img->cofAC[0][0][1][0], 5);
        EXPECT_EQ(img->cofAC[0][0][0][1], 0);
        EXPECT_EQ(cost, thresholding ? 9 : 2);
      }
      // The reconstruction is exact and no rounding correction is collected.
      EXPECT_EQ(picture.imgY[y5][x5], 99);
      EXPECT_EQ(picture.imgY[0][0], 100);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          EXPECT_EQ(rounding_adjust_8x8[1][y][x], 0);
      release();
    }
}

TEST_F(Transform8x8Test, LevelAboveOneMakesTheBlockExpensive)
{
  prepare(0, 0, 3);  // the extra planes of the 4:4:4 mode
  img->lossless_qpprime_y_zero_flag = 1;
  fill(100, 0);
  img->mb_residual[7][7] = 2;
  int cost = 0;
  EXPECT_EQ(transform_quant_luma_add8x8(1, 2, &cost, 0), 1);
  EXPECT_EQ(cost, 999999);
  // The extra plane's lists and reconstruction.
  EXPECT_EQ(img->cofAC[4 + 4 + 2][3][0][0], 2);
  EXPECT_EQ(picture.imgUV[1][8 + 7][7], 102);
}

TEST_F(Transform8x8Test, ReconstructionIsClipped)
{
  prepare(20, 1);
  fill(250, 60);
  int cost = 0;
  EXPECT_EQ(transform_quant_luma8x8(1, &cost, 1), 1);
  EXPECT_EQ(picture.imgY[3][8 + 3], 255);
  EXPECT_EQ(img->mb_residual[3][3], 255);
  fill(10, -60);
  EXPECT_EQ(transform_quant_luma8x8(2, &cost, 1), 1);
  EXPECT_EQ(picture.imgY[8 + 3][3], 0);
}

TEST_F(Transform8x8Test, CavlcLevelsStayCodable)
{
  // At QP 0 a full-range DC gives a level of 3264, beyond what the CAVLC level codes reach.
  prepare(0, 0);
  fill(0, 255);
  int cost = 0;
  EXPECT_EQ(transform_quant_luma8x8(0, &cost, 1), 1);
  EXPECT_EQ(img->cofAC[0][0][0][0], 2063);
  // The reconstruction follows the limited level: (2063 * 16 * 20 + 32) >> 6 = 10315 per DC
  // unit, 10315 / 64 after the inverse transform, clipped to the sample range.
  EXPECT_EQ(picture.imgY[0][0], 161);
  prepare(0, 1);
  fill(0, 255);
  EXPECT_EQ(transform_quant_luma8x8(0, &cost, 1), 1);
  EXPECT_EQ(img->cofAC[0][0][0][0], 3264);
}

TEST_F(Transform8x8Test, TopLeftBlockHasOnlyDc)
{
  setup(1, 8);
  start(0, 28, I8MB);
  int left, up, all;
  intra8x8_luma_predictors(0, 0, &left, &up, &all);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(all, 0);
  for (int m = 0; m < 9; m++) {
    if (m == DC_PRED) {
      EXPECT_EQ(intra8x8_candidates[m][5][6], 128);
    } else {
      EXPECT_EQ(intra8x8_candidates[m][0][0], PRED_UNUSABLE) << m;
    }
  }
}

TEST_F(Transform8x8Test, UpperBlockWithoutUpperLeftNeighbour)
{
  setup(1, 8);
  start(0, 28, I8MB);
  // Block (0, 8) of the first macroblock: samples above from block (0, 0) and, above right,
  // from block (8, 0); nothing to the upper left.
  for (int x = 0; x < 16; x++)
    picture.imgY[7][x] = (imgpel)(10 * x);
  for (int y = 8; y < 16; y++)
    picture.imgY[y][0] = 0;
  int left, up, all;
  intra8x8_luma_predictors(0, 8, &left, &up, &all);
  EXPECT_EQ(up, 1);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(all, 0);
  // Vertical is the filtered row: its first sample has no corner tap.
  EXPECT_EQ(intra8x8_candidates[VERT_PRED][4][0], (3 * 0 + 10 + 2) >> 2);
  EXPECT_EQ(intra8x8_candidates[VERT_PRED][0][3], (20 + 60 + 40 + 2) >> 2);
  EXPECT_EQ(intra8x8_candidates[DIAG_DOWN_RIGHT_PRED][0][0], PRED_UNUSABLE);
  EXPECT_EQ(intra8x8_candidates[VERT_RIGHT_PRED][0][0], PRED_UNUSABLE);
  EXPECT_EQ(intra8x8_candidates[HOR_DOWN_PRED][0][0], PRED_UNUSABLE);
  EXPECT_EQ(intra8x8_candidates[HOR_PRED][0][0], PRED_UNUSABLE);
  // DC from the eight filtered samples above only.
  int s = (3 * 0 + 10 + 2) >> 2;
  for (int x = 1; x < 8; x++)
    s += (10 * (x - 1) + 20 * x + 10 * (x + 1) + 2) >> 2;
  EXPECT_EQ(intra8x8_candidates[DC_PRED][7][7], (s + 4) >> 3);
  // The last sample, from the filtered p'[14] and p'[15] above right.
  const int f14 = (130 + 2 * 140 + 150 + 2) >> 2, f15 = (140 + 3 * 150 + 2) >> 2;
  EXPECT_EQ(intra8x8_candidates[DIAG_DOWN_LEFT_PRED][7][7], (f14 + 3 * f15 + 2) >> 2);
}

TEST_F(Transform8x8Test, LastBlockRepeatsTheSampleAboveIntoTheUpperRight)
{
  setup(1, 8);
  start(4, 28, I8MB);  // middle macroblock of the second row
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 48; x++)
      picture.imgY[y][x] = (imgpel)((x * 7 + y * 3) & 255);
  int left, up, all;
  intra8x8_luma_predictors(16 + 8, 16 + 8, &left, &up, &all);
  EXPECT_EQ(all, 1);
  // With the eight samples above right replaced by p[7, -1], the filtered samples 8 to 15
  // above are all p[7, -1] but the first, which sees p[6, -1].
  const int p6 = picture.imgY[23][24 + 6], p7 = picture.imgY[23][24 + 7];
  const int f8 = (p7 + 2 * p7 + p7 + 2) >> 2;
  EXPECT_EQ(f8, p7);
  const int f7 = (p6 + 2 * p7 + p7 + 2) >> 2;
  // Diagonal_Down_Left at (7, 6): p'[13] + 2 p'[14] + p'[15], all p7.
  EXPECT_EQ(intra8x8_candidates[DIAG_DOWN_LEFT_PRED][6][7], p7);
  // Vertical_Left at (7, 0): (p'[7] + p'[8] + 1) >> 1.
  EXPECT_EQ(intra8x8_candidates[VERT_LEFT_PRED][0][7], (f7 + p7 + 1) >> 1);
}

TEST_F(Transform8x8Test, ConstrainedIntraIgnoresInterNeighbours)
{
  setup(1, 8);
  input->UseConstrainedIntraPred = 1;
  intra_block[3] = 0;  // the macroblock to the left is inter
  start(4, 28, I8MB);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 48; x++)
      picture.imgY[y][x] = (imgpel)(x + y);
  int left, up, all;
  intra8x8_luma_predictors(16, 16, &left, &up, &all);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(up, 1);
  EXPECT_EQ(all, 0);
  for (int m : {HOR_PRED, DIAG_DOWN_RIGHT_PRED, VERT_RIGHT_PRED, HOR_DOWN_PRED, HOR_UP_PRED})
    EXPECT_EQ(intra8x8_candidates[m][0][0], PRED_UNUSABLE) << m;
  EXPECT_NE(intra8x8_candidates[VERT_PRED][0][0], PRED_UNUSABLE);
  EXPECT_NE(intra8x8_candidates[DIAG_DOWN_LEFT_PRED][0][0], PRED_UNUSABLE);
}

TEST_F(Transform8x8Test, FilterOfTheReferenceSamples)
{
  int refs[25];
  for (int i = 0; i < 25; i++)
    refs[i] = 4 * i;
  int only_left[25];
  memcpy(only_left, refs, sizeof refs);
  filter_intra8x8_refs(only_left, 1, 0, 1);
  EXPECT_EQ(only_left[0], (3 * 0 + 68 + 2) >> 2);   // corner with the left sample only
  EXPECT_EQ(only_left[17], (0 + 2 * 68 + 72 + 2) >> 2);
  EXPECT_EQ(only_left[24], (92 + 3 * 96 + 2) >> 2);
  EXPECT_EQ(only_left[5], 20);  // the row above is left as it is
  filter_intra8x8_refs(refs, 0, 1, 1);
  EXPECT_EQ(refs[0], 0);  // no corner: unchanged
  EXPECT_EQ(refs[1], (3 * 4 + 8 + 2) >> 2);
  EXPECT_EQ(refs[17], (3 * 68 + 72 + 2) >> 2);
}

}  // namespace
