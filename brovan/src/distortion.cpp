#include "distortion.h"

#include <cstdlib>

int compute_satd_4x4(const int *diff, int use_hadamard)
{
  int s = 0;
  if (!use_hadamard) {
    for (int i = 0; i < 16; i++)
      s += abs(diff[i]);
    return s;
  }
  int m[16];
  for (int j = 0; j < 4; j++) {
    const int *d = diff + 4 * j;
    const int a = d[0] + d[3], b = d[1] + d[2], c = d[1] - d[2], e = d[0] - d[3];
    m[4 * j + 0] = a + b;
    m[4 * j + 1] = e + c;
    m[4 * j + 2] = a - b;
    m[4 * j + 3] = e - c;
  }
  for (int i = 0; i < 4; i++) {
    const int a = m[i] + m[12 + i], b = m[4 + i] + m[8 + i];
    const int c = m[4 + i] - m[8 + i], e = m[i] - m[12 + i];
    s += abs(a + b) + abs(e + c) + abs(a - b) + abs(e - c);
  }
  return (s + 1) >> 1;
}

// The 8x8 Hadamard transform as butterflies on the rows, then on the columns (all eight at
// once); the sum of the absolute coefficients does not depend on the order of the stages.
int compute_satd_8x8(const int *diff, int use_hadamard)
{
  int s = 0;
  if (!use_hadamard) {
    for (int i = 0; i < 64; i++)
      s += abs(diff[i]);
    return s;
  }
  int m[8][8];
  for (int y = 0; y < 8; y++) {
    const int *r = diff + 8 * y;
    const int a0 = r[0] + r[1], a1 = r[0] - r[1], a2 = r[2] + r[3], a3 = r[2] - r[3];
    const int a4 = r[4] + r[5], a5 = r[4] - r[5], a6 = r[6] + r[7], a7 = r[6] - r[7];
    const int b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const int b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    m[y][0] = b0 + b4;
    m[y][1] = b1 + b5;
    m[y][2] = b2 + b6;
    m[y][3] = b3 + b7;
    m[y][4] = b0 - b4;
    m[y][5] = b1 - b5;
    m[y][6] = b2 - b6;
    m[y][7] = b3 - b7;
  }
  int t[8][8];
  for (int x = 0; x < 8; x++) {
    t[0][x] = m[0][x] + m[1][x];
    t[1][x] = m[0][x] - m[1][x];
    t[2][x] = m[2][x] + m[3][x];
    t[3][x] = m[2][x] - m[3][x];
    t[4][x] = m[4][x] + m[5][x];
    t[5][x] = m[4][x] - m[5][x];
    t[6][x] = m[6][x] + m[7][x];
    t[7][x] = m[6][x] - m[7][x];
  }
  for (int x = 0; x < 8; x++) {
    const int b0 = t[0][x] + t[2][x], b1 = t[1][x] + t[3][x], b2 = t[0][x] - t[2][x], b3 = t[1][x] - t[3][x];
    const int b4 = t[4][x] + t[6][x], b5 = t[5][x] + t[7][x], b6 = t[4][x] - t[6][x], b7 = t[5][x] - t[7][x];
    s += abs(b0 + b4) + abs(b1 + b5) + abs(b2 + b6) + abs(b3 + b7) + abs(b0 - b4) + abs(b1 - b5) + abs(b2 - b6) +
         abs(b3 - b7);
  }
  return (s + 2) >> 2;
}
