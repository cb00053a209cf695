#include "transform8x8.h"

#include "transform.h"

// One 8-point inverse butterfly, in place.
static void inverse_8(int d[8])
{
  int a0 = d[0] + d[4];
  int a4 = d[0] - d[4];
  int a2 = (d[2] >> 1) - d[6];
  int a6 = d[2] + (d[6] >> 1);
  int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;

  int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  int b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;

  d[0] = b0 + b7;
  d[1] = b2 + b5;
  d[2] = b4 + b3;
  d[3] = b6 + b1;
  d[4] = b6 - b1;
  d[5] = b4 - b3;
  d[6] = b2 - b5;
  d[7] = b0 - b7;
}

static inline int clip_sample(int value, int max_value)
{
  return value < 0 ? 0 : (value > max_value ? max_value : value);
}

static void inverse_8x8(ImageState *img, int (*res)[16], int ioff, int joff)
{
  int bypass = img->qp + img->bitdepth_luma_qp_scale == 0 && img->lossless_qpprime_y_zero_flag;
  int m[8][8];   // [column][row]
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++)
      // damaged streams are held within the bound that keeps both passes inside an int
      m[x][y] = clamp_coeff(res[ioff + x][joff + y]);

  if (!bypass) {
    int d[8];
    for (int y = 0; y < 8; y++) {
      for (int x = 0; x < 8; x++)
        d[x] = m[x][y];
      inverse_8(d);
      for (int x = 0; x < 8; x++)
        m[x][y] = d[x];
    }
    for (int x = 0; x < 8; x++)
      inverse_8(m[x]);
  }

  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++) {
      int v = m[x][y];
      if (img->residue_transform_flag)
        res[ioff + x][joff + y] = bypass ? v : (v + 32) >> 6;
      else if (bypass)
        res[ioff + x][joff + y] = clip_sample(img->mb_pred[ioff + x][joff + y] + v, img->max_sample_value);
      else
        res[ioff + x][joff + y] =
            clip_sample((v + 64 * img->mb_pred[ioff + x][joff + y] + 32) >> 6, img->max_sample_value);
    }
}

void inverse_transform_8x8_luma(ImageState *img, int ioff, int joff)
{
  inverse_8x8(img, img->mb_residual, ioff, joff);
}

void inverse_transform_8x8_luma_add(ImageState *img, int ioff, int joff, int plane)
{
  inverse_8x8(img, img->luma_add_residual[plane], ioff, joff);
}
