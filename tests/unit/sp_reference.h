// The standard's SP and SI decoding (8.6.1, 8.6.2) written out from its equations for the
// tests of both programs: flat scaling, 8-bit samples, blocks as [row][column].
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sp_reference {

// normAdjust (LevelScale without the weight) and LevelScale2 by QP % 6 and position class:
// 0 row and column even, 1 both odd, 2 otherwise.
const int norm_adjust[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                               {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
const int level_scale2[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
const int norm_of_class[3] = {16, 25, 20};
// The zig-zag scan as (column, row).
const int zigzag[16][2] = {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 0}, {3, 0}, {2, 1},
                           {1, 2}, {0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 2}, {2, 3}, {3, 3}};

inline int position_class(int i, int j)
{
  return (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
}
inline int sign(int64_t x)
{
  return x >= 0 ? 1 : -1;
}
// c = Cf p Cf^T with the core matrix of the forward transform.
inline void forward(const int p[4][4], int64_t c[4][4])
{
  static const int cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  int64_t t[4][4];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      t[i][j] = 0;
      for (int k = 0; k < 4; k++)
        t[i][j] += cf[i][k] * p[k][j];
    }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      c[i][j] = 0;
      for (int k = 0; k < 4; k++)
        c[i][j] += t[i][k] * cf[j][k];
    }
}
// Sign(v) ((Abs(v) LevelScale2 + 2^(shift - 1)) >> shift).
inline int64_t quantise(int64_t v, int qs, int cls, int extra_shift)
{
  const int shift = 15 + qs / 6 + extra_shift;
  return sign(v) * ((std::llabs(v) * level_scale2[qs % 6][cls] + ((int64_t)1 << (shift - 1))) >> shift);
}
// The level that QS scaling turns into the coefficient: non-switching (8.6.1) combines the
// residual level dequantised with QP and the prediction before requantising; switching (8.6.2)
// requantises the prediction and adds the level.
inline int64_t combine(int level, int64_t pred, int qp, int qs, int i, int j, bool switching)
{
  const int cls = position_class(i, j);
  if (switching)
    return level + quantise(pred, qs, cls, 0);
  const int64_t cs = pred + ((int64_t)level * norm_adjust[qp % 6][cls] * norm_of_class[cls] * (1 << (qp / 6)) >> 6);
  return quantise(cs, qs, cls, 0);
}
// Scaling of a 4x4 coefficient with flat weights (LevelScale4x4 = 16 normAdjust), 8.5.12.1.
inline int64_t scale(int64_t c, int qs, int cls)
{
  const int64_t ls = 16 * norm_adjust[qs % 6][cls];
  if (qs >= 24)
    return c * ls * (1 << (qs / 6 - 4));
  return (c * ls + (1 << (3 - qs / 6))) >> (4 - qs / 6);
}
// Inverse transform of d[row][column] (prediction inside), clipped samples.
inline void inverse(int64_t d[4][4], int out[4][4])
{
  int64_t f[4][4], h[4][4];
  for (int i = 0; i < 4; i++) {
    const int64_t e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
    const int64_t e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
    f[i][0] = e0 + e3, f[i][1] = e1 + e2, f[i][2] = e1 - e2, f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; j++) {
    const int64_t g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    const int64_t g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3, h[1][j] = g1 + g2, h[2][j] = g1 - g2, h[3][j] = g0 - g3;
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      const int64_t r = (h[i][j] + 32) >> 6;
      out[i][j] = (int)(r < 0 ? 0 : r > 255 ? 255 : r);
    }
}
// Levels of a level/run list into [row][column], scan positions from first on.
inline void place_levels(const int *levels, const int *runs, int first, int c[4][4])
{
  memset(c, 0, 16 * sizeof(int));
  int pos = first - 1;
  for (int k = 0; levels[k] != 0; k++) {
    pos += runs[k] + 1;
    c[zigzag[pos][1]][zigzag[pos][0]] = levels[k];
  }
}
// A luma block: prediction [row][column], residual levels [row][column] -> samples.
inline void luma_block(const int pred[4][4], const int levels[4][4], int qp, int qs, bool switching, int out[4][4])
{
  int64_t cp[4][4], d[4][4];
  forward(pred, cp);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      d[i][j] = scale(combine(levels[i][j], cp[i][j], qp, qs, i, j, switching), qs, position_class(i, j));
  inverse(d, out);
}
// A 4:2:0 chroma component: prediction [row][column] of 8x8, DC levels c0..c3 of
// [[c0, c1], [c2, c3]], AC levels per block in raster order -> samples, at chroma QPs qpc, qsc.
inline void chroma(const int pred[8][8], const int dc_levels[4], const int ac_levels[4][4][4], int qpc, int qsc,
                   bool switching, int out[8][8])
{
  int64_t cp[4][4][4];
  for (int b = 0; b < 4; b++) {
    int p[4][4];
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        p[i][j] = pred[4 * (b / 2) + i][4 * (b % 2) + j];
    forward(p, cp[b]);
  }
  // dcp = H [[TL, TR], [BL, BR]] H.
  const int64_t a = cp[0][0][0], b = cp[1][0][0], c = cp[2][0][0], d = cp[3][0][0];
  const int64_t dcp[4] = {a + b + c + d, a - b + c - d, a + b - c - d, a - b - c + d};
  int64_t dc[4];
  for (int n = 0; n < 4; n++) {
    if (switching) {
      dc[n] = dc_levels[n] + quantise(dcp[n], qsc, 0, 1);
    } else {
      const int64_t dcs = dcp[n] + ((int64_t)dc_levels[n] * norm_adjust[qpc % 6][0] * 16 * (1 << (qpc / 6)) >> 5);
      dc[n] = quantise(dcs, qsc, 0, 1);
    }
  }
  // The chroma DC transform and scaling of 4:2:0 (8.5.11): ((f LevelScale4x4) << (qP / 6)) >> 5.
  const int64_t f[4] = {dc[0] + dc[1] + dc[2] + dc[3], dc[0] - dc[1] + dc[2] - dc[3],
                        dc[0] + dc[1] - dc[2] - dc[3], dc[0] - dc[1] - dc[2] + dc[3]};
  for (int blk = 0; blk < 4; blk++) {
    int64_t dq[4][4];
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        dq[i][j] = (i || j) ? scale(combine(ac_levels[blk][i][j], cp[blk][i][j], qpc, qsc, i, j, switching), qsc,
                                    position_class(i, j))
                            : (f[blk] * 16 * norm_adjust[qsc % 6][0] * (1 << (qsc / 6))) >> 5;
    int o[4][4];
    inverse(dq, o);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        out[4 * (blk / 2) + i][4 * (blk % 2) + j] = o[i][j];
  }
}

}  // namespace sp_reference
