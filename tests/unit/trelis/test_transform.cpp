// Scaling-list selection, dequantisation tables and the inverse transforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "../../../common/transform_tables.h"
#include "global.h"
#include "transform.h"
#include "../test_rng.h"

namespace {

class TransformTest : public ::testing::Test {
protected:
  ImageState state_{};
  SequenceParameterSet sps_{};
  PictureParameterSet pps_{};

  void SetUp() override
  {
    img = &state_;
    img->bitdepth_luma = img->bitdepth_chroma = 8;
    img->max_sample_value = img->max_sample_value_uv = 255;
    select_scaling_lists(&pps_, &sps_);
  }
  void TearDown() override { img = nullptr; }

  void set_pred(int value)
  {
    for (int x = 0; x < 16; x++)
      for (int y = 0; y < 16; y++)
        img->mb_pred[x][y] = (imgpel)value;
  }
};

TEST_F(TransformTest, FlatTablesAreSixteenTimesTheNormalisation)
{
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(dequant_table4x4[i][0][0][0], 160);
    EXPECT_EQ(dequant_table4x4[i][0][1][1], 256);
    EXPECT_EQ(dequant_table4x4[i][0][1][0], 208);
    EXPECT_EQ(dequant_table4x4[i][0][0][3], 208);
    EXPECT_EQ(dequant_table4x4[i][5][2][2], 16 * 18);
  }
}

TEST_F(TransformTest, SequenceMatrixWithoutListsGivesTheDefaults)
{
  sps_.seq_scaling_matrix_present_flag = 1;
  pps_.transform_8x8_mode_flag = 1;
  select_scaling_lists(&pps_, &sps_);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(scaling_list_in_use[i], Default_4x4_Intra);
  for (int i = 3; i < 6; i++)
    EXPECT_EQ(scaling_list_in_use[i], Default_4x4_Inter);
  EXPECT_EQ(scaling_list_in_use[6], Default_8x8_Intra);
  EXPECT_EQ(scaling_list_in_use[7], Default_8x8_Inter);
  // weight at raster position x + 4y, times normAdjust
  EXPECT_EQ(dequant_table4x4[0][0][1][0], 13 * Default_4x4_Intra[1]);
  EXPECT_EQ(dequant_table4x4[3][2][0][3], 16 * Default_4x4_Inter[12]);
  EXPECT_EQ(dequant_table8x8[1][0][7][7], dequant_coef_8x8[0][7][7] * Default_8x8_Inter[63]);
}

TEST_F(TransformTest, PictureFallBackRules)
{
  sps_.seq_scaling_matrix_present_flag = 1;
  sps_.seq_scaling_list_present_flag[0] = 1;
  for (int k = 0; k < 16; k++)
    sps_.ScalingList4x4[0][k] = 20 + k;
  pps_.pic_scaling_matrix_present_flag = 1;
  pps_.pic_scaling_list_present_flag[3] = 1;
  for (int k = 0; k < 16; k++)
    pps_.ScalingList4x4[3][k] = 40 + k;
  pps_.pic_scaling_list_present_flag[6] = 1;
  pps_.UseDefaultScalingMatrix8x8Flag[0] = 1;
  pps_.transform_8x8_mode_flag = 1;
  select_scaling_lists(&pps_, &sps_);

  // list 0 absent at picture level, sequence flag set: the sequence's list (rule B); list 1
  // absent: the list chosen for 0 in this pass
  EXPECT_EQ(scaling_list_in_use[0][5], 25);
  EXPECT_EQ(scaling_list_in_use[1][5], 25);
  EXPECT_EQ(scaling_list_in_use[3][15], 55);
  EXPECT_EQ(scaling_list_in_use[4][15], 55);
  EXPECT_EQ(scaling_list_in_use[6], Default_8x8_Intra);
  EXPECT_EQ(dequant_table4x4[1][0][1][1], 16 * 25);

  // the same picture set with the sequence flag clear: list 0 falls back to the default (rule A)
  sps_.seq_scaling_matrix_present_flag = 0;
  select_scaling_lists(&pps_, &sps_);
  EXPECT_EQ(scaling_list_in_use[0], Default_4x4_Intra);
  EXPECT_EQ(scaling_list_in_use[2], Default_4x4_Intra);
}

TEST_F(TransformTest, EightByEightTablesOnlyWithTheTransformFlag)
{
  pps_.transform_8x8_mode_flag = 1;
  select_scaling_lists(&pps_, &sps_);
  int flat = dequant_table8x8[0][0][0][0];
  EXPECT_EQ(flat, 16 * dequant_coef_8x8[0][0][0]);
  sps_.seq_scaling_matrix_present_flag = 1;
  pps_.transform_8x8_mode_flag = 0;
  select_scaling_lists(&pps_, &sps_);
  EXPECT_EQ(dequant_table8x8[0][0][0][0], flat);   // kept
  EXPECT_EQ(dequant_table4x4[0][0][0][0], 10 * Default_4x4_Intra[0]);
}

TEST_F(TransformTest, ZeroCoefficientsReproduceThePrediction)
{
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  for (int x = 0; x < 16; x++)
    for (int y = 0; y < 16; y++)
      img->mb_pred[x][y] = (imgpel)(x * 16 + y);
  inverse_transform_4x4(img, 8, 4, 2, 1, 0);
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      EXPECT_EQ(img->mb_residual[x][y], (8 + x) * 16 + 4 + y);
}

TEST_F(TransformTest, ZeroCoefficientsInEveryReconstructionMode)
{
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  set_pred(77);
  img->lossless_qpprime_y_zero_flag = 1;   // lossless macroblock: the prediction
  img->qp = 0;
  inverse_transform_4x4(img, 4, 4, 1, 1, 0);
  EXPECT_EQ(img->mb_residual[3][2], 77);
  img->lossless_qpprime_y_zero_flag = 0;
  img->residue_transform_flag = 1;   // the residual alone, which is zero
  img->mb_residual[3][2] = 5;
  inverse_transform_4x4(img, 4, 4, 1, 1, 0);
  EXPECT_EQ(img->mb_residual[3][2], 0);
  img->residue_transform_flag = 0;
  img->mb_coeffs[1][1][3][3] = 1;   // one coefficient anywhere: transformed
  inverse_transform_4x4(img, 4, 4, 1, 1, 0);
  EXPECT_EQ(img->mb_residual[0][0], 77);
  EXPECT_EQ(img->mb_residual[3][3], 77);   // (64 * 77 + 1 + 32) >> 6
}

TEST_F(TransformTest, ResidualTransformKnownVectors)
{
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  set_pred(100);
  // a DC of 64 adds (64 + 32) >> 6 = 1 everywhere
  img->mb_coeffs[0][0][0][0] = 64;
  inverse_transform_4x4(img, 0, 0, 0, 0, 0);
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      EXPECT_EQ(img->mb_residual[x][y], 101);

  // the first horizontal basis function: columns 64, 32, -32, -64 before rounding
  img->mb_coeffs[0][0][0][0] = 0;
  img->mb_coeffs[0][0][1][0] = 64;
  inverse_transform_4x4(img, 0, 0, 0, 0, 0);
  const int expect[4] = {101, 101, 100, 99};   // (t + 32) >> 6 floors -32 to 0 and -64 to -1
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      EXPECT_EQ(img->mb_residual[x][y], expect[x]) << x << "," << y;
}

TEST_F(TransformTest, ClippingBoundFollowsThePlane)
{
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  img->max_sample_value_uv = 1023;
  set_pred(250);
  img->mb_coeffs[1][5][0][0] = 64 * 100;
  inverse_transform_4x4(img, 0, 0, 1, 5, 1);
  EXPECT_EQ(img->mb_residual[2][3], 350);
  inverse_transform_4x4(img, 0, 0, 1, 5, 0);
  EXPECT_EQ(img->mb_residual[2][3], 255);
  img->mb_coeffs[1][5][0][0] = -64 * 300;
  inverse_transform_4x4(img, 0, 0, 1, 5, 0);
  EXPECT_EQ(img->mb_residual[0][0], 0);
}

TEST_F(TransformTest, LosslessBypassAddsTheLevelsUnchanged)
{
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  img->lossless_qpprime_y_zero_flag = 1;
  img->qp = 0;
  set_pred(10);
  img->mb_coeffs[0][0][1][2] = 7;
  img->mb_coeffs[0][0][3][3] = -20;
  inverse_transform_4x4(img, 0, 0, 0, 0, 0);
  EXPECT_EQ(img->mb_residual[1][2], 17);
  EXPECT_EQ(img->mb_residual[3][3], 0);   // clipped
  EXPECT_EQ(img->mb_residual[0][0], 10);

  // qp' away from 0: transformed again
  img->qp = 1;
  inverse_transform_4x4(img, 0, 0, 0, 0, 0);
  EXPECT_NE(img->mb_residual[1][2], 17);
}

TEST_F(TransformTest, ResidueTransformLeavesTheBareResidual)
{
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  img->residue_transform_flag = 1;
  set_pred(200);
  img->mb_coeffs[0][0][0][0] = -64 * 5;
  inverse_transform_4x4(img, 0, 0, 0, 0, 0);
  EXPECT_EQ(img->mb_residual[0][0], -5);
  img->mb_coeffs[0][0][0][0] = 64 * 400;
  inverse_transform_4x4(img, 0, 0, 0, 0, 0);
  EXPECT_EQ(img->mb_residual[3][3], 400);   // no clipping
}

TEST_F(TransformTest, Intra16x16DcAtTheShiftBoundaries)
{
  struct Case {
    int qp, dc, expect;
  } cases[] = {
    {35, 1, (288 + 1) >> 1},   // m 5: 16 * 18; qp_div6 5 rounds by 1
    {35, -1, -144},            // arithmetic shift floors
    {36, 1, 160},              // qp_div6 6: no shift
    {51, 1, 224 << 2},
    {0, 3, (3 * 160 + 32) >> 6},
  };
  for (const Case &c : cases) {
    memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
    img->qp = c.qp;
    img->mb_coeffs[0][0][0][0] = c.dc;   // a delta: every Hadamard output equals it
    inverse_dc_transform_16x16_luma(img);
    for (int bx = 0; bx < 4; bx++)
      for (int by = 0; by < 4; by++)
        EXPECT_EQ(img->mb_coeffs[bx][by][0][0], c.expect) << "qp " << c.qp;
  }
}

TEST_F(TransformTest, Intra16x16DcHadamard)
{
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  img->qp = 36;   // scale 160, no shift
  img->mb_coeffs[1][0][0][0] = 1;   // second column of the first row
  inverse_dc_transform_16x16_luma(img);
  // horizontal basis 1: +1 +1 -1 -1 across the block columns, constant down the rows
  const int sign[4] = {1, 1, -1, -1};
  for (int bx = 0; bx < 4; bx++)
    for (int by = 0; by < 4; by++)
      EXPECT_EQ(img->mb_coeffs[bx][by][0][0], 160 * sign[bx]);
  // the extra-plane twin works on its own rows only
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  img->mb_coeffs[0][8][0][0] = 2;
  inverse_dc_transform_16x16_luma_add(img, 1);
  EXPECT_EQ(img->mb_coeffs[3][11][0][0], 320);
  EXPECT_EQ(img->mb_coeffs[0][4][0][0], 0);
}

TEST_F(TransformTest, ChromaDc420)
{
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  const int c[4] = {4, 2, 0, 0};
  // qpc_div6 4: (f * T) >> 1, no rounding
  inverse_chroma_dc_420(img, c, 1, 4, 160);
  EXPECT_EQ(img->mb_coeffs[2][4][0][0], (6 * 160) >> 1);
  EXPECT_EQ(img->mb_coeffs[3][4][0][0], (2 * 160) >> 1);
  EXPECT_EQ(img->mb_coeffs[2][5][0][0], (6 * 160) >> 1);
  EXPECT_EQ(img->mb_coeffs[3][5][0][0], (2 * 160) >> 1);
  inverse_chroma_dc_420(img, c, 0, 6, 160);
  EXPECT_EQ(img->mb_coeffs[0][4][0][0], 6 * 160 * 2);
}

TEST_F(TransformTest, ChromaDc422RoundsOnceAsTheStandard)
{
  // T 60 (weight 6 of a scaling list): the AC rule followed by a rounded division by 4 would
  // give 1 here, the standard's single rounding (30 + 32) >> 6 gives 0
  int m[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  m[0][0] = 1;
  m[1][0] = -1;   // t[0][0] = 0, t[1][0] = 2: column 1 carries 2 in every row ...
  inverse_chroma_dc_422(img, m, 0, 0, 15);   // ... times T 15: 30
  EXPECT_EQ(img->mb_coeffs[1][4][0][0], 0);
  for (int d = 0; d < 8; d++)
    for (int v = -40; v <= 40; v += 3)
      for (int scale : {176, 60, 15}) {
        memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
        int mm[2][4] = {{v, 0, 0, 0}, {0, 0, 0, 0}};
        inverse_chroma_dc_422(img, mm, 0, d, scale);
        long long f = (long long)v * scale;
        long long expect = d >= 6 ? f * (1LL << (d - 6)) : (f + (1 << (5 - d))) >> (6 - d);
        ASSERT_EQ(img->mb_coeffs[1][7][0][0], expect) << "d " << d << " v " << v << " T " << scale;
      }
}

TEST_F(TransformTest, ChromaDc444OfCrStaysInItsRows)
{
  for (int d = 0; d < 8; d++) {
    memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
    img->mb_coeffs[0][8][0][0] = -5;   // Cr rows 8..11
    img->mb_coeffs[0][4][0][0] = 99;   // Cb, untouched
    inverse_chroma_dc_444(img, 8, d, 208);
    long long f = -5LL * 208;   // a flat list: the two roundings agree with one
    long long expect = d >= 6 ? f * (1LL << (d - 6)) : (f + (1 << (5 - d))) >> (6 - d);
    for (int bx = 0; bx < 4; bx++)
      for (int r = 8; r < 12; r++)
        ASSERT_EQ(img->mb_coeffs[bx][r][0][0], expect) << "d " << d;
    EXPECT_EQ(img->mb_coeffs[0][4][0][0], 99);
  }
  // a weight of 1: the AC rule first, then the division by 4
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  img->mb_coeffs[0][4][0][0] = 3;
  inverse_chroma_dc_444(img, 4, 0, 10);
  EXPECT_EQ(img->mb_coeffs[2][6][0][0], (((30 + 8) >> 4) + 2) >> 2);
}

TEST_F(TransformTest, DamagedLevelsCannotOverflow)
{
  // levels far beyond any conforming stream stay bounded instead of wrapping
  EXPECT_EQ(dequant_4x4_level(2000000000, 6375, 14), COEFF_LIMIT);
  EXPECT_EQ(dequant_8x8_level(-2000000000, 6375, 14), -COEFF_LIMIT);
  EXPECT_EQ(dequant_4x4_level(3, 160, 0), (3 * 160 + 8) >> 4);
  EXPECT_EQ(dequant_4x4_level(-3, 160, 5), -3 * 160 * 2);
  EXPECT_EQ(dequant_8x8_level(-3, 160, 5), (-3 * 160 + 1) >> 1);
}

// Random coefficients against the standard's process written out (each row, then each column,
// the shifts flooring on the way), over a prediction in mb_pred and one kept in rows.
TEST_F(TransformTest, RandomCoefficientsFollowTheRowsThenColumns)
{
  auto butterfly = [](const int d[4], int out[4]) {
    const int e = d[0] + d[2], f = d[0] - d[2], g = (d[1] >> 1) - d[3], h = d[1] + (d[3] >> 1);
    out[0] = e + h;
    out[1] = f + g;
    out[2] = f - g;
    out[3] = e - h;
  };
  Rng rng(44u);
  for (int trial = 0; trial < 600; trial++) {
    const int range = trial % 2 ? 3000 : 40;
    const int bx = trial % 4, by = (trial / 4) % 4;
    int c[4][4];
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        c[x][y] = rng.range(0, 2) == 0 ? rng.range(-range, range) : 0;
        img->mb_coeffs[bx][by][x][y] = c[x][y];
        img->mb_pred[4 * bx + x][4 * by + y] = (imgpel)rng.range(0, 255);
      }
    inverse_transform_4x4(img, 4 * bx, 4 * by, bx, by, 0);
    int g[4][4], f[4][4];   // g[y][x] after the rows, f[x][y] after the columns
    for (int y = 0; y < 4; y++) {
      const int row[4] = {c[0][y], c[1][y], c[2][y], c[3][y]};
      butterfly(row, g[y]);
    }
    for (int x = 0; x < 4; x++) {
      const int col[4] = {g[0][x], g[1][x], g[2][x], g[3][x]};
      butterfly(col, f[x]);
    }
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        const int want = std::min(255, std::max(0, (f[x][y] + 32 + 64 * img->mb_pred[4 * bx + x][4 * by + y]) >> 6));
        ASSERT_EQ(img->mb_residual[x][y], want) << "trial " << trial << " at " << x << "," << y;
      }
  }
}

// Blocks of a prediction that is already in the picture are transformed straight into it: the
// samples are those of the transform into mb_residual, at every bit depth, luma and chroma
// bounds apart, under the lossless bypass too, with the prediction in columns, in rows or in the
// picture itself (transformed in place); the samples around the block stay.
TEST_F(TransformTest, TransformIntoThePictureGivesTheSameSamples)
{
  enum { EMPTY, DC_ONLY, FULL, CLIPPING, CONTENTS };
  imgpel picture[12][24];
  imgpel *out[12];
  for (int r = 0; r < 12; r++)
    out[r] = picture[r];
  imgpel rows[16][16];
  Rng rng(91u);
  for (int bits : {8, 10, 12, 14})
    for (int bypass = 0; bypass < 2; bypass++)
      for (int chroma = 0; chroma < 2; chroma++)
        for (int content = 0; content < CONTENTS; content++)
          for (int in_rows = 0; in_rows < 3; in_rows++) {
            img->bitdepth_luma = bits;
            img->bitdepth_chroma = bits > 8 ? bits - 2 : bits;
            img->bitdepth_luma_qp_scale = 6 * (bits - 8);
            img->max_sample_value = (1 << bits) - 1;
            img->max_sample_value_uv = (1 << img->bitdepth_chroma) - 1;
            img->lossless_qpprime_y_zero_flag = bypass;
            img->qp = bypass ? -img->bitdepth_luma_qp_scale : 20;
            const int bound = chroma ? img->max_sample_value_uv : img->max_sample_value;
            const int bx = rng.range(0, 3), by = rng.range(0, 3);
            const int range = content == CLIPPING ? 1 << 20 : 3000;
            for (int x = 0; x < 4; x++)
              for (int y = 0; y < 4; y++) {
                int v = content == EMPTY     ? 0
                        : content == DC_ONLY ? (x == 0 && y == 0 ? rng.range(-range, range) : 0)
                                             : rng.range(-range, range);
                img->mb_coeffs[bx][by][x][y] = v;
                img->mb_pred[4 * bx + x][4 * by + y] = (imgpel)rng.range(0, bound);
                rows[4 * by + y][4 * bx + x] = img->mb_pred[4 * bx + x][4 * by + y];
              }
            for (int r = 0; r < 12; r++)
              for (int c = 0; c < 24; c++)
                picture[r][c] = (imgpel)(7 * r + c);
            const int x0 = 3 + 4 * bx, y0 = 2 + by;
            memset(img->mb_residual, 0, sizeof img->mb_residual);
            // the reference: the transform into mb_residual over the same prediction in mb_pred
            if (in_rows == 2) {
              inverse_transform_4x4(img, 4 * bx, 4 * by, bx, by, chroma);
              for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                  picture[y0 + y][x0 + x] = rows[4 * by + y][4 * bx + x];
              inverse_transform_4x4_in_place(img, bx, by, chroma, out, x0, y0);
            } else if (in_rows) {
              inverse_transform_4x4(img, 4 * bx, 4 * by, bx, by, chroma);
              inverse_transform_4x4_rows_into(img, &rows[4 * by][4 * bx], bx, by, chroma, out, x0, y0);
            } else {
              inverse_transform_4x4(img, 4 * bx, 4 * by, bx, by, chroma);
              inverse_transform_4x4_into(img, 4 * bx, 4 * by, bx, by, chroma, out, x0, y0);
            }
            for (int r = 0; r < 12; r++)
              for (int c = 0; c < 24; c++) {
                const int inside = r >= y0 && r < y0 + 4 && c >= x0 && c < x0 + 4;
                const int want = inside ? img->mb_residual[c - x0][r - y0] : 7 * r + c;
                ASSERT_EQ(picture[r][c], want) << bits << " bits, bypass " << bypass << ", chroma " << chroma
                                               << ", content " << content << ", rows " << in_rows << " at " << c
                                               << "," << r;
              }
          }
}

}  // namespace
