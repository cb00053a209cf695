#include "distortion.h"

#include <cstdlib>

// The 4x4 Hadamard butterflies on the four columns side by side.
static inline void hadamard_columns_4(int m[4][4])
{
  for (int x = 0; x < 4; x++) {
    const int a = m[0][x] + m[3][x], b = m[1][x] + m[2][x];
    const int c = m[1][x] - m[2][x], e = m[0][x] - m[3][x];
    m[0][x] = a + b;
    m[1][x] = e + c;
    m[2][x] = a - b;
    m[3][x] = e - c;
  }
}

// Columns, then rows as columns of the transposed block: the same coefficients transposed,
// the same sum.
int compute_satd_4x4(const int *diff, int use_hadamard)
{
  int s = 0;
  if (!use_hadamard) {
    for (int i = 0; i < 16; i++)
      s += abs(diff[i]);
    return s;
  }
  int m[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      m[y][x] = diff[4 * y + x];
  hadamard_columns_4(m);
  int t[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      t[x][y] = m[y][x];
  hadamard_columns_4(t);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      s += abs(t[y][x]);
  return (s + 1) >> 1;
}

// The 8x8 Hadamard transform as butterflies on the columns (all eight side by side, which the
// compiler does at once), then on the rows as columns of the transposed block; the sum of the
// absolute coefficients does not depend on the order of the stages.
static inline void hadamard_columns_8(int m[8][8])
{
  for (int x = 0; x < 8; x++) {
    const int a0 = m[0][x] + m[1][x], a1 = m[0][x] - m[1][x], a2 = m[2][x] + m[3][x], a3 = m[2][x] - m[3][x];
    const int a4 = m[4][x] + m[5][x], a5 = m[4][x] - m[5][x], a6 = m[6][x] + m[7][x], a7 = m[6][x] - m[7][x];
    const int b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const int b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    m[0][x] = b0 + b4;
    m[1][x] = b1 + b5;
    m[2][x] = b2 + b6;
    m[3][x] = b3 + b7;
    m[4][x] = b0 - b4;
    m[5][x] = b1 - b5;
    m[6][x] = b2 - b6;
    m[7][x] = b3 - b7;
  }
}

int compute_satd_8x8(const int *diff, int use_hadamard)
{
  int s = 0;
  if (!use_hadamard) {
    for (int i = 0; i < 64; i++)
      s += abs(diff[i]);
    return s;
  }
  int m[8][8];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      m[y][x] = diff[8 * y + x];
  hadamard_columns_8(m);
  int t[8][8];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      t[x][y] = m[y][x];
  hadamard_columns_8(t);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      s += abs(t[y][x]);
  return (s + 2) >> 2;
}
