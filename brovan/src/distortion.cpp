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

// One 8-point Hadamard butterfly pass over v[0], v[step], .., v[7 step].
static void hadamard8(int *v, int step)
{
  int t[8];
  for (int i = 0; i < 8; i++)
    t[i] = v[i * step];
  for (int len = 1; len < 8; len <<= 1)
    for (int i = 0; i < 8; i += 2 * len)
      for (int k = i; k < i + len; k++) {
        const int a = t[k], b = t[k + len];
        t[k] = a + b;
        t[k + len] = a - b;
      }
  for (int i = 0; i < 8; i++)
    v[i * step] = t[i];
}

int compute_satd_8x8(const int *diff, int use_hadamard)
{
  int s = 0;
  if (!use_hadamard) {
    for (int i = 0; i < 64; i++)
      s += abs(diff[i]);
    return s;
  }
  int m[64];
  for (int i = 0; i < 64; i++)
    m[i] = diff[i];
  for (int j = 0; j < 8; j++)
    hadamard8(m + 8 * j, 1);
  for (int i = 0; i < 8; i++)
    hadamard8(m + i, 8);
  for (int i = 0; i < 64; i++)
    s += abs(m[i]);
  return (s + 2) >> 2;
}
