// The inverse 8x8 transform: its basis functions, rounding, clipping, the lossless bypass,
// the bare residual of the residue colour transform, and the one block it may touch.
#include "transform8x8.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "test_macroblock_fixture.h"
#include "../test_rng.h"

namespace {

// The standard's 8x8 transform basis, eight times over: basis[u][x].
const int basis[8][8] = {
  {8, 8, 8, 8, 8, 8, 8, 8},       {12, 10, 6, 3, -3, -6, -10, -12}, {8, 4, -4, -8, -8, -4, 4, 8},
  {10, -3, -12, -6, 6, 12, 3, -10}, {8, -8, -8, 8, 8, -8, -8, 8},     {6, -12, 3, 10, -10, -3, 12, -6},
  {4, -8, 8, -4, -4, 8, -8, 4},   {3, -6, 10, -12, 12, -10, 6, -3}};

class Transform8x8Test : public PictureTest {
protected:
  void SetUp() override { prepare(8); }
  void prepare(int bits)
  {
    make_picture(1, 1, YUV420, bits, bits);
    img->qp = 28;
  }
  void set_pred(int (*f)(int x, int y))
  {
    for (int x = 0; x < 16; x++)
      for (int y = 0; y < 16; y++)
        img->mb_pred[x][y] = (imgpel)f(x, y);
  }
  void clear() { memset(img->mb_residual, 0, sizeof(img->mb_residual)); }
};

TEST_F(Transform8x8Test, EachFrequencyGivesItsBasisFunction)
{
  // 512 keeps every shift of both passes exact: the result is 8 * basis[u][x] * basis[v][y]
  set_pred([](int x, int y) { return 100 + x + 3 * y; });
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      clear();
      img->mb_residual[8 + u][8 + v] = 512;
      inverse_transform_8x8_luma(img, 8, 8);
      for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++) {
          int want = 100 + (8 + x) + 3 * (8 + y) + ((8 * basis[u][x] * basis[v][y] + 32) >> 6);
          ASSERT_EQ(img->mb_residual[8 + x][8 + y], want) << "frequency " << u << "," << v << " at " << x << "," << y;
        }
    }
}

TEST_F(Transform8x8Test, DcRoundsAndZeroKeepsThePrediction)
{
  set_pred([](int, int) { return 128; });
  for (int c : {100, -100, 0}) {
    clear();
    img->mb_residual[0][0] = c;
    inverse_transform_8x8_luma(img, 0, 0);
    for (int x = 0; x < 8; x++)
      for (int y = 0; y < 8; y++)
        ASSERT_EQ(img->mb_residual[x][y], 128 + (c == 0 ? 0 : (c > 0 ? 2 : -2))) << c;
  }
}

TEST_F(Transform8x8Test, OnlyTheAddressedBlockChanges)
{
  set_pred([](int x, int) { return 10 * x; });
  for (int x = 0; x < 16; x++)
    for (int y = 0; y < 16; y++)
      img->mb_residual[x][y] = 1000 + x + 16 * y;
  inverse_transform_8x8_luma(img, 8, 0);
  for (int x = 0; x < 16; x++)
    for (int y = 0; y < 16; y++) {
      if (x < 8 || y >= 8) {
        ASSERT_EQ(img->mb_residual[x][y], 1000 + x + 16 * y) << x << "," << y;
      }
    }
  EXPECT_NE(img->mb_residual[8][0], 1000 + 8);
}

TEST_F(Transform8x8Test, ResultsAreClippedToThePlaneRange)
{
  set_pred([](int, int) { return 200; });
  clear();
  img->mb_residual[0][0] = 64 * 100;
  img->mb_residual[0][8] = -64 * 250;
  inverse_transform_8x8_luma(img, 0, 0);
  inverse_transform_8x8_luma(img, 0, 8);
  EXPECT_EQ(img->mb_residual[3][3], 255);
  EXPECT_EQ(img->mb_residual[3][11], 0);

  TearDown();
  prepare(10);
  set_pred([](int, int) { return 1000; });
  img->luma_add_residual[0][8][8] = 64 * 100;   // extra planes clip to the luma maximum
  inverse_transform_8x8_luma_add(img, 8, 8, 0);
  EXPECT_EQ(img->luma_add_residual[0][15][15], 1023);
}

TEST_F(Transform8x8Test, LosslessBypassAddsTheCoefficients)
{
  set_pred([](int x, int y) { return 50 + x + y; });
  img->lossless_qpprime_y_zero_flag = 1;
  img->qp = 0;
  clear();
  img->mb_residual[1][2] = 7;
  img->mb_residual[3][3] = -60;
  img->mb_residual[4][4] = 250;
  inverse_transform_8x8_luma(img, 0, 0);
  EXPECT_EQ(img->mb_residual[1][2], 50 + 3 + 7);
  EXPECT_EQ(img->mb_residual[3][3], 0);
  EXPECT_EQ(img->mb_residual[4][4], 255);
  EXPECT_EQ(img->mb_residual[0][0], 50);

  // QP'Y 0 without the flag: transformed as usual
  img->lossless_qpprime_y_zero_flag = 0;
  clear();
  img->mb_residual[0][0] = 100;
  inverse_transform_8x8_luma(img, 0, 0);
  EXPECT_EQ(img->mb_residual[5][5], 50 + 10 + 2);

  // at 10 bits the bypass needs qp -12
  TearDown();
  prepare(10);
  set_pred([](int, int) { return 500; });
  img->lossless_qpprime_y_zero_flag = 1;
  img->qp = 0;
  clear();
  img->mb_residual[0][0] = 100;
  inverse_transform_8x8_luma(img, 0, 0);
  EXPECT_EQ(img->mb_residual[7][7], 502);
  img->qp = -12;
  clear();
  img->mb_residual[0][0] = 100;
  inverse_transform_8x8_luma(img, 0, 0);
  EXPECT_EQ(img->mb_residual[0][0], 600);
  EXPECT_EQ(img->mb_residual[7][7], 500);
}

TEST_F(Transform8x8Test, ResidueTransformLeavesTheBareResidual)
{
  img->residue_transform_flag = 1;
  set_pred([](int, int) { return 9999; });   // not read
  clear();
  img->luma_add_residual[1][0][0] = -64 * 300;
  inverse_transform_8x8_luma_add(img, 0, 0, 1);
  EXPECT_EQ(img->luma_add_residual[1][4][6], -300);
  EXPECT_EQ(img->mb_residual[4][6], 0);   // luma untouched

  img->lossless_qpprime_y_zero_flag = 1;
  img->qp = 0;
  img->mb_residual[2][2] = 400;
  inverse_transform_8x8_luma(img, 0, 0);
  EXPECT_EQ(img->mb_residual[2][2], 400);
  EXPECT_EQ(img->mb_residual[1][1], 0);
}

TEST_F(Transform8x8Test, DamagedCoefficientsStayInRange)
{
  set_pred([](int, int) { return 128; });
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++)
      img->mb_residual[x][y] = (x + y) % 2 ? INT_MIN : INT_MAX;
  inverse_transform_8x8_luma(img, 0, 0);
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++) {
      ASSERT_GE(img->mb_residual[x][y], 0);
      ASSERT_LE(img->mb_residual[x][y], 255);
    }
}

// The standard's process written out: each row through the 8-point butterfly, then each column,
// every shift on the way a floor. Random coefficients, small and large, make the shifts round,
// so the order of the passes and the placement of every sample count.
void standard_butterfly(const int d[8], int out[8])
{
  const int a0 = d[0] + d[4], a4 = d[0] - d[4], a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1), a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1), a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  const int r[8] = {b0 + b7, b2 + b5, b4 + b3, b6 + b1, b6 - b1, b4 - b3, b2 - b5, b0 - b7};
  memcpy(out, r, sizeof r);
}

// The whole process by the standard's rules for one 8x8 block c[x][y] over pred: the two
// passes (none under the lossless bypass), then the bare residual under the residue colour
// transform or the rounded sum with the prediction, clipped.
void reference_8x8(const int c[8][8], const int pred[8][8], int max_value, int bypass, int bare, int out[8][8])
{
  int f[8][8];   // [x][y]
  if (bypass) {
    memcpy(f, c, sizeof f);
  } else {
    int g[8][8];   // g[y][x] after the rows
    for (int y = 0; y < 8; y++) {
      int row[8];
      for (int x = 0; x < 8; x++)
        row[x] = c[x][y];
      standard_butterfly(row, g[y]);
    }
    for (int x = 0; x < 8; x++) {
      int col[8];
      for (int y = 0; y < 8; y++)
        col[y] = g[y][x];
      standard_butterfly(col, f[x]);
    }
  }
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++) {
      if (bare)
        out[x][y] = bypass ? f[x][y] : (f[x][y] + 32) >> 6;
      else
        out[x][y] = std::min(max_value, std::max(0, bypass ? f[x][y] + pred[x][y] : (f[x][y] + 32 + 64 * pred[x][y]) >> 6));
    }
}

TEST_F(Transform8x8Test, RandomCoefficientsFollowTheRowsThenColumns)
{
  for (int bits : {8, 10}) {
    TearDown();
    prepare(bits);
    Rng rng(80u + bits);
    for (int trial = 0; trial < 300; trial++) {
      const int range = trial % 3 == 0 ? 4000 : trial % 3 == 1 ? 60 : 1 << 15;
      int c[8][8], pred[8][8], want[8][8];   // [x][y]
      for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++) {
          c[x][y] = rng.range(0, 3) == 0 ? rng.range(-range, range) : 0;
          pred[x][y] = rng.range(0, img->max_sample_value);
          img->mb_pred[8 + x][y] = (imgpel)pred[x][y];
          img->mb_residual[8 + x][y] = c[x][y];
        }
      inverse_transform_8x8_luma(img, 8, 0);
      reference_8x8(c, pred, img->max_sample_value, 0, 0, want);
      for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++)
          ASSERT_EQ(img->mb_residual[8 + x][y], want[x][y]) << bits << " bits, trial " << trial << " at " << x << "," << y;
    }
  }
}

// Blocks without coefficients take a shortcut; it must give what the transform gives, in every
// mode and bit depth, and must not take blocks whose only coefficient is the last one, or a
// neighbour block's coefficients, for empty ones.
TEST_F(Transform8x8Test, EmptyBlocksMatchTheWholeProcess)
{
  enum { EMPTY, DC_ONLY, LAST_ONLY, NEIGHBOUR_ONLY, FULL };
  for (int bits : {8, 10, 12, 14})
    for (int mode = 0; mode < 4; mode++)   // bit 0: lossless bypass, bit 1: residue colour transform
      for (int content : {EMPTY, DC_ONLY, LAST_ONLY, NEIGHBOUR_ONLY, FULL}) {
        TearDown();
        prepare(bits);
        const int bypass = mode & 1, bare = mode >> 1;
        img->residue_transform_flag = bare;
        img->lossless_qpprime_y_zero_flag = bypass;
        if (bypass)
          img->qp = -img->bitdepth_luma_qp_scale;
        Rng rng(700u + 10u * bits + 2u * mode + content);
        clear();
        int c[8][8] = {}, pred[8][8];
        for (int x = 0; x < 8; x++)
          for (int y = 0; y < 8; y++) {
            // the extremes of the range among the predictions
            pred[x][y] = (x + y) % 5 == 0 ? img->max_sample_value * (x % 2) : rng.range(0, img->max_sample_value);
            img->mb_pred[8 + x][8 + y] = (imgpel)pred[x][y];
            if (content == FULL)
              c[x][y] = rng.range(-3000, 3000);
          }
        if (content == DC_ONLY)
          c[0][0] = -37;
        if (content == LAST_ONLY)
          c[7][7] = 5;
        for (int x = 0; x < 8; x++)
          for (int y = 0; y < 8; y++)
            img->mb_residual[8 + x][8 + y] = c[x][y];
        if (content == NEIGHBOUR_ONLY) {
          img->mb_residual[7][8] = 900;   // the block left of it
          img->mb_residual[8][7] = 900;   // the block above it
        }
        int want[8][8];
        reference_8x8(c, pred, img->max_sample_value, bypass, bare, want);
        inverse_transform_8x8_luma(img, 8, 8);
        for (int x = 0; x < 8; x++)
          for (int y = 0; y < 8; y++)
            ASSERT_EQ(img->mb_residual[8 + x][8 + y], want[x][y])
                << bits << " bits, mode " << mode << ", content " << content << " at " << x << "," << y;
      }
}

}  // namespace
