// Luma and chroma transform coding: the reconstruction the coder writes must be what a decoder
// makes of the level lists (the standard's scaling and inverse transforms, written out here
// independently), with known quantisation results and the lossless bypass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "../../../common/transform_tables.h"
#include "block.h"
#include "coding_fixture.h"

namespace {

// normAdjust4x4 of the standard by qP % 6 and position class.
int norm_adjust(int m, int x, int y)
{
  static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                              {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
  if (x % 2 == 0 && y % 2 == 0)
    return v[m][0];
  if (x % 2 == 1 && y % 2 == 1)
    return v[m][1];
  return v[m][2];
}
int level_scale(int m, int x, int y)
{
  return 16 * norm_adjust(m, x, y);  // flat weights
}

// The standard's 4x4 inverse transform on c[row][column], then (h + 32) >> 6.
void reference_inverse(int c[4][4], int r[4][4])
{
  int f[4][4], h[4][4];
  for (int i = 0; i < 4; i++) {
    int e0 = c[i][0] + c[i][2], e1 = c[i][0] - c[i][2];
    int e2 = (c[i][1] >> 1) - c[i][3], e3 = c[i][1] + (c[i][3] >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; j++) {
    int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3;
    h[1][j] = g1 + g2;
    h[2][j] = g1 - g2;
    h[3][j] = g0 - g3;
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      r[i][j] = (h[i][j] + 32) >> 6;
}

// Places a level list into c[row][column] along scan positions first..15.
void unscan(const int *levels, const int *runs, int first, const byte (*scan)[2], int c[4][4])
{
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      c[i][j] = 0;
  int pos = first - 1;
  for (int k = 0; levels[k] != 0; k++) {
    pos += runs[k] + 1;
    ASSERT_LT(pos, 16);
    c[scan[pos][1]][scan[pos][0]] = levels[k];
  }
}

// Scales the AC (and with dc, the DC) coefficients of c for qP.
void scale_4x4(int c[4][4], int qp, bool dc_too)
{
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      if (i == 0 && j == 0 && !dc_too)
        continue;
      const int ls = level_scale(qp % 6, j, i);
      c[i][j] = qp >= 24 ? (c[i][j] * ls) * (1 << (qp / 6 - 4))
                         : (c[i][j] * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
    }
}

int clip(int v, int max)
{
  return v < 0 ? 0 : v > max ? max : v;
}

class Transform : public CodingFixture {
 protected:
  std::mt19937 rng{12345};

  int random_residual(int amplitude)
  {
    return (int)(rng() % (2 * amplitude + 1)) - amplitude;
  }

  // Fills prediction and source of the current macroblock's luma; the residual is returned in
  // mb_residual layout (whole macroblock) through res.
  void luma_content(int res[16][16], int amplitude)
  {
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const int pred = 40 + (int)(rng() % 170);
        const int src = clip(pred + random_residual(amplitude), img->max_sample_value);
        img->mb_pred[y][x] = (imgpel)pred;
        src_y[img->opix_y + y][img->opix_x + x] = (imgpel)src;
        res[y][x] = src - pred;
      }
  }
};

TEST_F(Transform, ForwardTransformIsTheStandardsCoreMatrix)
{
  static const int Cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  std::mt19937 r(7);
  for (int trial = 0; trial < 100; trial++) {
    int m[4][4], x[4][4];
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        x[i][j] = m[i][j] = (int)(r() % 511) - 255;
    forward_transform_4x4(m);
    // Cf X Cf^T
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) {
        int s = 0;
        for (int k = 0; k < 4; k++)
          for (int l = 0; l < 4; l++)
            s += Cf[i][k] * x[k][l] * Cf[j][l];
        ASSERT_EQ(m[i][j], s);
      }
  }
}

TEST_F(Transform, Luma4x4ReconstructionMatchesADecoder)
{
  for (int qp : {0, 1, 5, 12, 23, 24, 28, 36, 45, 51})
  for (int depth : {8, 10}) {
    for (int field : {0, 1}) {
      setup(1, depth);
      const int qpp = qp + 6 * (depth - 8);
      img->field_picture = field;
      start(4, qp);
      int res[16][16];
      luma_content(res, qp < 20 ? 20 : 80);
      for (int by = 0; by < 16; by += 4)
        for (int bx = 0; bx < 16; bx += 4) {
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++)
              img->mb_residual[j][i] = res[by + j][bx + i];
          int cost = 0;
          const int nz = transform_quant_luma4x4(bx, by, &cost, 1);
          const int b8 = 2 * (by / 8) + bx / 8, b4 = 2 * ((by / 4) % 2) + (bx / 4) % 2;
          int c[4][4], r[4][4];
          unscan(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 0,
                 field ? scan_4x4_field : scan_4x4_frame, c);
          EXPECT_EQ(nz, img->cofAC[b8][b4][0][0] != 0);
          scale_4x4(c, qpp, true);
          reference_inverse(c, r);
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++) {
              const int expect = clip(img->mb_pred[by + j][bx + i] + r[j][i], img->max_sample_value);
              ASSERT_EQ(picture.imgY[16 + by + j][16 + bx + i], expect)
                  << "qp " << qp << " block " << bx << "," << by;
              ASSERT_EQ(img->mb_residual[j][i], expect);
              // Fine quantisation reconstructs closely.
              if (qpp <= 6) {
                EXPECT_LE(abs(expect - src_y[16 + by + j][16 + bx + i]), 2);
              }
            }
        }
    }
  }
}

TEST_F(Transform, KnownQuantisationResults)
{
  setup();
  // A flat residual of 10 at QP 28, intra: DC = 160, level (160 * 8192 + (682 << 8)) >> 19 = 2.
  start(4, 28);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      img->mb_residual[j][i] = 10;
      img->mb_pred[j][i] = 100;
    }
  int cost = 0;
  EXPECT_EQ(transform_quant_luma4x4(0, 0, &cost, 1), 1);
  EXPECT_EQ(img->cofAC[0][0][0][0], 2);
  EXPECT_EQ(img->cofAC[0][0][1][0], 0);
  EXPECT_EQ(img->cofAC[0][0][0][1], 0);
  EXPECT_EQ(cost, 999999);  // a level above 1 is never thresholded away
  // Dequantised 2 x 16 x 16 << 0 = 512, back to (512 + 32) >> 6 = 8 per sample.
  EXPECT_EQ(picture.imgY[16][16], 108);

  // The same block as inter at QP 33: (160 x 9362 + (342 << 9)) >> 20 = 1.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->mb_residual[j][i] = 10;
  start(4, 33);
  cost = 0;
  transform_quant_luma4x4(4, 0, &cost, 0);
  EXPECT_EQ(img->cofAC[0][1][0][0], 1);
  EXPECT_EQ(cost, 3);                    // one level 1 with no zeros before it
  input->DisableThresholding = 1;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->mb_residual[j][i] = 10;
  cost = 0;
  transform_quant_luma4x4(4, 0, &cost, 0);
  EXPECT_EQ(cost, 9);

  // A zero residual: empty list, reconstruction equals the prediction.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->mb_residual[j][i] = 0;
  EXPECT_EQ(transform_quant_luma4x4(8, 8, &cost, 1), 0);
  EXPECT_EQ(img->cofAC[3][0][0][0], 0);
  EXPECT_EQ(picture.imgY[24][24], img->mb_pred[8][8]);
}

TEST_F(Transform, LosslessReturnsTheResidualUnchanged)
{
  setup();
  img->lossless_qpprime_y_zero_flag = 1;
  start(4, 0);
  int res[16][16];
  luma_content(res, 100);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->mb_residual[j][i] = res[4 + j][8 + i];
  int cost = 0;
  transform_quant_luma4x4(8, 4, &cost, 1);
  // Levels are the residual samples in scan order (zeros skipped with their runs).
  int c[4][4];
  unscan(img->cofAC[1][2][0], img->cofAC[1][2][1], 0, scan_4x4_frame, c);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(c[j][i], res[4 + j][8 + i]);
      EXPECT_EQ(img->mb_residual[j][i], res[4 + j][8 + i]);
      EXPECT_EQ(picture.imgY[16 + 4 + j][16 + 8 + i], src_y[16 + 4 + j][16 + 8 + i]);
    }
  EXPECT_GE(cost, 999999);

  // Intra 16x16 lossless: DC list holds the top-left samples, reconstruction is the source.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      intra16x16_candidates[DC_PRED_16][y][x] = img->mb_pred[y][x];
  transform_quant_luma16x16(DC_PRED_16);
  int dc[4][4];
  unscan(img->cofDC[0][0], img->cofDC[0][1], 0, scan_4x4_frame, dc);
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++)
      EXPECT_EQ(dc[by][bx], res[4 * by][4 * bx]);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      EXPECT_EQ(picture.imgY[16 + y][16 + x], src_y[16 + y][16 + x]);

  // Not lossless without the flag or above QP 0.
  img->lossless_qpprime_y_zero_flag = 0;
  start(4, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->mb_residual[j][i] = 5 * (i - j);
  transform_quant_luma4x4(0, 0, &cost, 1);
  EXPECT_NE(img->cofAC[0][0][0][0], 5 * (1 - 0));
}

TEST_F(Transform, DequantisationRoundsBelowQpPer4)
{
  setup();
  // A lone level 1 at (0, 0) at QP 0: (1 x 160 + 8) >> 4 = 10, then (10 + 32) >> 6 = 0 in
  // every sample: choose a residual giving exactly that level.
  start(4, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      img->mb_residual[j][i] = 1;  // DC 16: (16 x 13107 + (682 << 4)) >> 15 = 6
      img->mb_pred[j][i] = 50;
    }
  int cost = 0;
  transform_quant_luma4x4(0, 0, &cost, 1);
  EXPECT_EQ(img->cofAC[0][0][0][0], 6);
  // 6 x 160 + 8 >> 4 = 60 in every DC-only sample: (60 + 32) >> 6 = 1.
  EXPECT_EQ(picture.imgY[16][16], 51);
}

// Intra 16x16 decoded the standard's way: DC Hadamard and its scaling, then the blocks.
void decode_16x16(const ImageState *im, int qp, const byte (*scan)[2], int out[16][16])
{
  int c[4][4];
  unscan(im->cofDC[0][0], im->cofDC[0][1], 0, scan, c);  // c[block row][block column]
  int f[4][4], t[4][4];
  static const int Hm[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      t[i][j] = 0;
      for (int k = 0; k < 4; k++)
        t[i][j] += Hm[i][k] * c[k][j];
    }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      f[i][j] = 0;
      for (int k = 0; k < 4; k++)
        f[i][j] += t[i][k] * Hm[k][j];
    }
  const int ls = level_scale(qp % 6, 0, 0);
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      const int dcy = qp >= 36 ? (f[by][bx] * ls) * (1 << (qp / 6 - 6))
                               : (f[by][bx] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
      const int b8 = 2 * (by / 2) + bx / 2, b4 = 2 * (by % 2) + bx % 2;
      int blk[4][4], r[4][4];
      unscan(im->cofAC[b8][b4][0], im->cofAC[b8][b4][1], 1, scan, blk);
      scale_4x4(blk, qp, false);
      blk[0][0] = dcy;
      reference_inverse(blk, r);
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          out[4 * by + j][4 * bx + i] = r[j][i];
    }
}

TEST_F(Transform, Intra16x16ReconstructionMatchesADecoder)
{
  for (int qp : {0, 3, 11, 20, 28, 35, 36, 44, 51}) {
    setup();
    start(4, qp, I16MB);
    int res[16][16];
    luma_content(res, 60);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        intra16x16_candidates[PLANE_16][y][x] = img->mb_pred[y][x];
    const int cbp = transform_quant_luma16x16(PLANE_16);
    int r[16][16];
    decode_16x16(img, qp, scan_4x4_frame, r);
    bool any_ac = false;
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++)
        any_ac |= img->cofAC[b8][b4][0][0] != 0;
    EXPECT_EQ(cbp, any_ac ? 15 : 0);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        ASSERT_EQ(picture.imgY[16 + y][16 + x], clip(img->mb_pred[y][x] + r[y][x], 255))
            << "qp " << qp << " at " << x << "," << y;
  }
}

TEST_F(Transform, Intra16x16DcLimitForCavlcAtLowQp)
{
  // A residual of 255 everywhere at QP 9 gives a DC level of 2331.
  for (int slice_qp : {9, 10}) {
    for (int symbol_mode : {0, 1}) {
      setup();
      input->SymbolMode = symbol_mode;
      start(4, 9, I16MB);
      img->qp = slice_qp;
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          intra16x16_candidates[DC_PRED_16][y][x] = 0;
          src_y[16 + y][16 + x] = 255;
        }
      transform_quant_luma16x16(DC_PRED_16);
      const int expected = (symbol_mode == 0 && slice_qp < 10) ? 2063 : 2331;
      EXPECT_EQ(img->cofDC[0][0][0], expected) << slice_qp << " " << symbol_mode;
    }
  }
}

// Chroma decoded the standard's way for 4:2:0 and 4:2:2.
void decode_chroma(const ImageState *im, int uv, int qpc, const byte (*scan)[2], int out[16][16])
{
  const int fmt = im->yuv_format;
  const int nblk_y = fmt == 1 ? 2 : 4;
  int dcc[4][2];  // [block row][block column]
  const int *lv = im->cofDC[uv + 1][0], *rn = im->cofDC[uv + 1][1];
  int c[8] = {0};
  int pos = -1;
  for (int k = 0; lv[k]; k++) {
    pos += rn[k] + 1;
    c[pos] = lv[k];
  }
  if (fmt == 1) {
    int cm[2][2] = {{c[0], c[1]}, {c[2], c[3]}};
    int f[2][2];
    f[0][0] = cm[0][0] + cm[0][1] + cm[1][0] + cm[1][1];
    f[0][1] = cm[0][0] - cm[0][1] + cm[1][0] - cm[1][1];
    f[1][0] = cm[0][0] + cm[0][1] - cm[1][0] - cm[1][1];
    f[1][1] = cm[0][0] - cm[0][1] - cm[1][0] + cm[1][1];
    const int ls = level_scale(qpc % 6, 0, 0);
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 2; j++)
        dcc[i][j] = ((f[i][j] * ls) * (1 << (qpc / 6))) >> 5;
  } else {
    // c as a 4x2 matrix in the 4:2:2 DC scan.
    int cm[4][2];
    for (int k = 0; k < 8; k++)
      cm[chroma_dc_scan_422[k][1]][chroma_dc_scan_422[k][0]] = c[k];
    static const int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    int t[4][2], f[4][2];
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 2; j++) {
        t[i][j] = 0;
        for (int k = 0; k < 4; k++)
          t[i][j] += A[i][k] * cm[k][j];
      }
    for (int i = 0; i < 4; i++) {
      f[i][0] = t[i][0] + t[i][1];
      f[i][1] = t[i][0] - t[i][1];
    }
    const int qpdc = qpc + 3;
    const int ls = level_scale(qpdc % 6, 0, 0);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 2; j++)
        dcc[i][j] = qpdc >= 36 ? (f[i][j] * ls) * (1 << (qpdc / 6 - 6))
                               : (f[i][j] * ls + (1 << (5 - qpdc / 6))) >> (6 - qpdc / 6);
  }
  for (int by = 0; by < nblk_y; by++)
    for (int bx = 0; bx < 2; bx++) {
      const int b8 = by / 2, b4 = 2 * (by % 2) + bx;
      const int list = 4 + uv * im->num_blk8x8_uv / 2 + b8;
      int blk[4][4], r[4][4];
      unscan(im->cofAC[list][b4][0], im->cofAC[list][b4][1], 1, scan, blk);
      scale_4x4(blk, qpc, false);
      blk[0][0] = dcc[by][bx];
      reference_inverse(blk, r);
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          out[4 * by + j][4 * bx + i] = r[j][i];
    }
}

TEST_F(Transform, ChromaReconstructionMatchesADecoder)
{
  for (int fmt : {1, 2}) {
    for (int qp : {0, 6, 14, 20, 29, 33, 40, 45, 51}) {
      for (int offset : {-12, 0, 5, 12}) {
        setup(fmt);
        img->chroma_qp_offset[0] = offset;
        img->chroma_qp_offset[1] = -offset / 2;
        start(4, qp, I16MB);
        for (int uv = 0; uv < 2; uv++) {
          for (int y = 0; y < img->mb_cr_size_y; y++)
            for (int x = 0; x < 8; x++) {
              const int pred = 60 + (int)(rng() % 120);
              img->mb_pred[y][x] = (imgpel)pred;
              img->mb_residual[y][x] = random_residual(40);
            }
          int pred_copy[16][16];
          for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
              pred_copy[y][x] = img->mb_pred[y][x];
          transform_quant_chroma(uv, 0);
          int qpi = qp + img->chroma_qp_offset[uv];
          qpi = qpi < 0 ? 0 : qpi > 51 ? 51 : qpi;
          const int qpc = chroma_qp_table[qpi];
          int r[16][16];
          decode_chroma(img, uv, qpc, scan_4x4_frame, r);
          for (int y = 0; y < img->mb_cr_size_y; y++)
            for (int x = 0; x < 8; x++)
              ASSERT_EQ(picture.imgUV[uv][img->pix_c_y + y][img->pix_c_x + x],
                        clip(pred_copy[y][x] + r[y][x], 255))
                  << "format " << fmt << " qp " << qp << " offset " << offset << " uv " << uv
                  << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(Transform, ChromaCostThresholdDropsWeakAc)
{
  // Residual ramps whose transforms hold level-1 coefficients at chroma QP 28.
  struct Case {
    int sx, sy;        // ramp steps along x and y in block 0
    int cbp;           // expected result
  } cases[] = {
      {2, 0, 0},  // one level 1 behind the DC: cost 3, dropped
      {2, 2, 2},  // levels 1 at scan positions 1 and 2: cost 6, kept
      {5, 0, 2},  // a level above 1: kept
  };
  for (const Case &c : cases) {
    setup(1);
    start(4, 28, I4MB);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        img->mb_pred[y][x] = 100;
        img->mb_residual[y][x] =
            (x < 4 && y < 4) ? c.sx * (2 * x - 3) + c.sy * (2 * y - 3) : 0;
      }
    EXPECT_EQ(transform_quant_chroma(0, 0), c.cbp) << c.sx << "," << c.sy;
    if (c.cbp == 0) {
      EXPECT_EQ(img->cofAC[4][0][0][0], 0);
      EXPECT_EQ(mbs[4].coded_block_bits, 0u);
      EXPECT_EQ(picture.imgUV[0][8][8], 100);  // the prediction
    } else {
      EXPECT_NE(img->cofAC[4][0][0][0], 0);
      EXPECT_EQ(mbs[4].coded_block_bits, (uint64_t)1 << 16);
    }
  }
  // A DC-only component keeps max(cr_cbp, 1) and the DC bits of all its blocks.
  setup(1);
  start(4, 28, I4MB);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      img->mb_pred[y][x] = 100;
      img->mb_residual[y][x] = 20;
    }
  EXPECT_EQ(transform_quant_chroma(1, 0), 1);
  EXPECT_EQ(mbs[4].coded_block_bits, (uint64_t)0xF << 20);
  EXPECT_NE(img->cofDC[2][0][0], 0);
}

TEST_F(Transform, ChromaDcLimitAndQpClipping)
{
  // CAVLC's level_prefix stops at 15 in the Main profile only: there a DC level is limited to
  // 2063 below slice QP 4; the High profile codes it whole.
  for (int profile : {77, 100})
    for (int slice_qp : {3, 4}) {
      setup(1);
      input->ProfileIDC = profile;
      start(4, 0, I16MB);
      img->qp = slice_qp;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          img->mb_pred[y][x] = 0;
          img->mb_residual[y][x] = 255;
        }
      transform_quant_chroma(0, 0);
      // f0 = 4 x 16 x 255 = 16320: (16320 x 13107 + (682 << 5)) >> 16 = 3264.
      EXPECT_EQ(img->cofDC[1][0][0], profile == 77 && slice_qp < 4 ? 2063 : 3264)
          << "profile " << profile << ", slice QP " << slice_qp;
    }
  // Offset +12 at QP 45 clips qPI to 51 (QPc 39); the same result as offset +6.
  int levels[2];
  for (int k = 0; k < 2; k++) {
    setup(1);
    img->chroma_qp_offset[0] = k ? 12 : 6;
    start(4, 45, I16MB);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        img->mb_pred[y][x] = 0;
        img->mb_residual[y][x] = 200;
      }
    transform_quant_chroma(0, 0);
    levels[k] = img->cofDC[1][0][0];
  }
  EXPECT_EQ(levels[0], levels[1]);
  EXPECT_GT(levels[0], 0);
}

TEST_F(Transform, ChromaLossless)
{
  for (int fmt : {1, 2, 3}) {
    setup(fmt);
    img->lossless_qpprime_y_zero_flag = 1;
    start(4, 0, I4MB);
    int res[16][16];
    for (int y = 0; y < img->mb_cr_size_y; y++)
      for (int x = 0; x < img->mb_cr_size_x; x++) {
        img->mb_pred[y][x] = 128;
        res[y][x] = img->mb_residual[y][x] = random_residual(100);
      }
    transform_quant_chroma(1, 0);
    for (int y = 0; y < img->mb_cr_size_y; y++)
      for (int x = 0; x < img->mb_cr_size_x; x++)
        ASSERT_EQ(picture.imgUV[1][img->pix_c_y + y][img->pix_c_x + x], 128 + res[y][x])
            << "format " << fmt;
    if (fmt == 3) {
      // DC list: the sixteen top-left residual samples in zig-zag order of the blocks.
      int c[4][4];
      unscan(img->cofDC[2][0], img->cofDC[2][1], 0, scan_4x4_frame, c);
      for (int by = 0; by < 4; by++)
        for (int bx = 0; bx < 4; bx++)
          EXPECT_EQ(c[by][bx], res[4 * by][4 * bx]);
    }
  }
}

TEST_F(Transform, ResidueTransformPathKeepsDcLevelsApart)
{
  setup(3);
  start(4, 28, I4MB);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->mb_residual[j][i] = 30;  // DC only
  // Cr (uv 1), 8x8 block 1 (cofAC 9), 4x4 block 2: block column 2, row 1.
  EXPECT_EQ(transform_quant_chroma4x4(1, 9, 2), 0);
  EXPECT_NE(rct_dc_levels[1][2][1], 0);
  EXPECT_EQ(img->cofAC[9][2][0][0], 0);
  // The reconstructed residual is handed back without prediction.
  EXPECT_NEAR(img->mb_residual[1][1], 30, 3);

  for (int uv = 0; uv < 2; uv++)
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++)
        rct_dc_levels_chosen[uv][x][y] = 0;
  rct_dc_levels_chosen[0][1][0] = 5;   // zig-zag position 1
  rct_dc_levels_chosen[0][0][2] = -2;  // zig-zag position 3
  EXPECT_EQ(scan_block4x4_levels(0, 0), 1);
  EXPECT_EQ(img->cofDC[1][0][0], 5);
  EXPECT_EQ(img->cofDC[1][1][0], 1);
  EXPECT_EQ(img->cofDC[1][0][1], -2);
  EXPECT_EQ(img->cofDC[1][1][1], 1);
  EXPECT_EQ(img->cofDC[1][0][2], 0);
  EXPECT_EQ(scan_block4x4_levels(1, 2), 2);
  EXPECT_EQ(img->cofDC[2][0][0], 0);
}

TEST_F(Transform, AdaptiveRoundingCorrections)
{
  setup();
  img->adaptive_rounding = 1;
  input->AdaptRndWFactor[1][I_SLICE] = 4;
  compute_level_offsets_4x4();
  EXPECT_EQ(adaptive_rounding_weight, 4);
  start(4, 28);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->mb_residual[j][i] = 10;
  int cost = 0;
  transform_quant_luma4x4(4, 8, &cost, 1);
  // DC 160, level 2: ((160 x 8192 - (2 << 19)) x 4 + (1 << 19)) >> 20 = 1.
  EXPECT_EQ(rounding_adjust_luma[1][8][4], ((160 * 8192 - (2 << 19)) * 4 + (1 << 19)) >> 20);
  EXPECT_EQ(rounding_adjust_luma[1][8][5], 0);
}

}  // namespace
