#include "transform8x8.h"

#include <cstring>

#include "transform.h"

// The 8-point inverse butterfly of eight independent lanes at once: d[k][lane] is input k of a
// lane, replaced by output k. Lanes side by side let the compiler take four or more at a time.
static inline void inverse_8_lanes(int d[8][8])
{
  for (int l = 0; l < 8; l++) {
    const int d0 = d[0][l], d1 = d[1][l], d2 = d[2][l], d3 = d[3][l];
    const int d4 = d[4][l], d5 = d[5][l], d6 = d[6][l], d7 = d[7][l];
    const int a0 = d0 + d4;
    const int a4 = d0 - d4;
    const int a2 = (d2 >> 1) - d6;
    const int a6 = d2 + (d6 >> 1);
    const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;

    const int a1 = -d3 + d5 - d7 - (d7 >> 1);
    const int a3 = d1 + d7 - d3 - (d3 >> 1);
    const int a5 = -d1 + d7 + d5 + (d5 >> 1);
    const int a7 = d3 + d5 + d1 + (d1 >> 1);
    const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
    const int b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;

    d[0][l] = b0 + b7;
    d[1][l] = b2 + b5;
    d[2][l] = b4 + b3;
    d[3][l] = b6 + b1;
    d[4][l] = b6 - b1;
    d[5][l] = b4 - b3;
    d[6][l] = b2 - b5;
    d[7][l] = b0 - b7;
  }
}

static inline void transpose_8x8(const int in[8][8], int out[8][8])
{
  for (int i = 0; i < 8; i++)
    for (int k = 0; k < 8; k++)
      out[k][i] = in[i][k];
}

static inline int clip_sample(int value, int max_value)
{
  return value < 0 ? 0 : (value > max_value ? max_value : value);
}

static void inverse_8x8(ImageState *img, int (*res)[16], int ioff, int joff)
{
  const int maxv = img->max_sample_value;
  // Many 8x8 blocks of inter macroblocks carry no coefficients: every path below gives such a
  // block its clipped prediction (no residual under the residue colour transform).
  int any = 0;
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++)
      any |= res[ioff + x][joff + y];
  if (any == 0) {
    const int bare = img->residue_transform_flag;
    for (int x = 0; x < 8; x++) {
      int *out = res[ioff + x] + joff;
      const imgpel *pred = img->mb_pred[ioff + x] + joff;
      int column[8];
      for (int y = 0; y < 8; y++)
        column[y] = bare ? 0 : clip_sample(pred[y], maxv);
      memcpy(out, column, sizeof column);
    }
    return;
  }

  const int bypass = img->qp + img->bitdepth_luma_qp_scale == 0 && img->lossless_qpprime_y_zero_flag;
  int m[8][8];   // [column][row]
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++) {
      // damaged streams are held within the bound that keeps both passes inside an int
      const int v = res[ioff + x][joff + y];
      m[x][y] = v < -COEFF_LIMIT ? -COEFF_LIMIT : v > COEFF_LIMIT ? COEFF_LIMIT : v;
    }

  if (!bypass) {
    // each row first, all rows at once (a lane per row), then each column the same way
    inverse_8_lanes(m);
    int t[8][8];   // [row][column]
    transpose_8x8(m, t);
    inverse_8_lanes(t);
    transpose_8x8(t, m);
  }

  for (int x = 0; x < 8; x++) {
    int *out = res[ioff + x] + joff;
    const imgpel *pred = img->mb_pred[ioff + x] + joff;
    const int *v = m[x];
    if (img->residue_transform_flag) {
      for (int y = 0; y < 8; y++)
        out[y] = bypass ? v[y] : (v[y] + 32) >> 6;
    } else if (bypass) {
      for (int y = 0; y < 8; y++)
        out[y] = clip_sample(pred[y] + v[y], maxv);
    } else {
      for (int y = 0; y < 8; y++)
        out[y] = clip_sample((v[y] + 64 * pred[y] + 32) >> 6, maxv);
    }
  }
}

void inverse_transform_8x8_luma(ImageState *img, int ioff, int joff)
{
  mark_residual_8x8(img, ioff / 8 + 2 * (joff / 8));
  inverse_8x8(img, img->mb_residual, ioff, joff);
}

void inverse_transform_8x8_luma_add(ImageState *img, int ioff, int joff, int plane)
{
  inverse_8x8(img, img->luma_add_residual[plane], ioff, joff);
}
