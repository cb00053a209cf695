#include "refplanes.h"

#include <cstdlib>

#include "../../common/fatal.h"
#include "global.h"
#include "global_buffers.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "ref_access.h"

void copy_full_samples(imgpel **plane, imgpel *dest, int size_x, int size_y)
{
  for (int y = 0; y < size_y; y++)
    for (int x = 0; x < size_x; x++)
      put_sample_1d(dest, y * size_x + x, plane[4 * y + 16][4 * x + 16]);
}

static inline int clamp_int(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

static inline imgpel clip_sample(int v, int max)
{
  return (imgpel)(v < 0 ? 0 : (v > max ? max : v));
}

// Fills the quarter-sample plane from src. tmp has at least H+8 rows of 2W+16 columns:
// row r is picture row r-4, column 2c the full sample of column c-4 (x1024), column 2c+1 the
// unrounded horizontal half sample to its right (x32).
static void fill_quarter_plane(imgpel **src, int W, int H, imgpel **plane, int **tmp)
{
  const int max = img->max_sample_value;

  for (int r = -4; r < H + 4; r++) {
    const imgpel *row = src[clamp_int(r, 0, H - 1)];
    int *t = tmp[r + 4];
    for (int c = -4; c < W + 4; c++) {
      int p_m2, p_m1, p_0, p_1, p_2, p_3;
      if (c >= 2 && c <= W - 4) {
        p_m2 = row[c - 2], p_m1 = row[c - 1], p_0 = row[c], p_1 = row[c + 1], p_2 = row[c + 2], p_3 = row[c + 3];
      } else {
        p_m2 = row[clamp_int(c - 2, 0, W - 1)];
        p_m1 = row[clamp_int(c - 1, 0, W - 1)];
        p_0 = row[clamp_int(c, 0, W - 1)];
        p_1 = row[clamp_int(c + 1, 0, W - 1)];
        p_2 = row[clamp_int(c + 2, 0, W - 1)];
        p_3 = row[clamp_int(c + 3, 0, W - 1)];
      }
      t[2 * (c + 4)] = 1024 * p_0;
      t[2 * (c + 4) + 1] = 32 * (p_m2 - 5 * p_m1 + 20 * p_0 + 20 * p_1 - 5 * p_2 + p_3);
    }
  }

  // Row by row: each output sample depends on tmp alone, the six rows of a tap chosen once.
  const int last_t = H + 7;
  for (int t = 0; t <= last_t; t++) {
    const int *a = tmp[clamp_int(t - 2, 0, last_t)], *b = tmp[clamp_int(t - 1, 0, last_t)], *c = tmp[t];
    const int *d = tmp[clamp_int(t + 1, 0, last_t)], *e = tmp[clamp_int(t + 2, 0, last_t)];
    const int *f = tmp[clamp_int(t + 3, 0, last_t)];
    imgpel *full = plane[4 * t], *half = plane[4 * t + 2];
    for (int k = 0; k < 2 * W + 16; k++) {
      const int v = a[k] - 5 * b[k] + 20 * c[k] + 20 * d[k] - 5 * e[k] + f[k];
      const int vertical = v / 32;
      full[2 * k] = clip_sample((c[k] + 512) / 1024, max);
      half[2 * k] = clip_sample((vertical + 512) / 1024, max);
    }
  }

  const int last_x = 4 * W + 30;
  const int last_y = 4 * H + 30;
  for (int y = 0; y <= last_y; y += 2)
    for (int x = 0; x <= last_x; x += 2) {
      const int x2 = x + 2 < last_x ? x + 2 : last_x;
      plane[y][x + 1] = (imgpel)((plane[y][x] + plane[y][x2] + 1) >> 1);
    }

  // The odd rows from the even rows' full and half samples only (the odd columns that the loop
  // above fills are not read), so row by row as well.
  for (int y = 0; y <= last_y; y += 2) {
    const int y2 = y + 2 < last_y ? y + 2 : last_y;
    const imgpel *r = plane[y], *r2 = plane[y2];
    imgpel *out = plane[y + 1];
    // odd columns x with (x & 3) == anti pair r[x + 1] with r2[x - 1]; the others r[x - 1] with r2[x + 1]
    const int anti = (y & 3) == 0 ? 1 : 3;
    for (int x = 0; x <= 4 * W + 31; x++) {
      const int x2 = x + 1 < last_x ? x + 1 : last_x;
      int v;
      if ((x & 1) == 0)
        v = (r[x] + r2[x] + 1) >> 1;
      else if ((x & 3) == anti)
        v = (r[x2] + r2[x - 1] + 1) >> 1;
      else
        v = (r[x - 1] + r2[x2] + 1) >> 1;
      out[x] = (imgpel)(v > max ? max : v);
    }
  }
}

static imgpel *alloc_full_copy(int W, int H, const char *tag)
{
  imgpel *p = (imgpel *)calloc((size_t)W * H, sizeof(imgpel));
  if (p == NULL)
    exit_out_of_memory(tag);
  return p;
}

void build_quarter_pel_luma(StorablePicture *p)
{
  if (p->imgY_qpel != NULL || p->imgY_11 != NULL)
    return;
  const int W = p->size_x, H = p->size_y;
  p->imgY_11 = alloc_full_copy(W, H, "alloc_storable_picture: s->imgY_11");
  get_mem2Dpel(&p->imgY_qpel, 4 * H + 32, 4 * W + 32);
  if (input->WeightedPrediction || input->WeightedBiprediction || input->GenerateMultiplePPS) {
    p->imgY_11_w = alloc_full_copy(W, H, "alloc_storable_picture: s->imgY_11_w");
    get_mem2Dpel(&p->imgY_qpel_w, 4 * H + 32, 4 * W + 32);
  }
  fill_quarter_plane(p->imgY, W, H, p->imgY_qpel, interp_tmp_luma);
  copy_full_samples(p->imgY_qpel, p->imgY_11, W, H);
}

void build_quarter_pel_luma_add1(StorablePicture *p)
{
  if (p->imgAD1_qpel != NULL || p->imgAD1_11 != NULL)
    return;
  const int W = p->size_x, H = p->size_y;
  p->imgAD1_11 = alloc_full_copy(W, H, "alloc_storable_picture: s->imgAD1_11");
  get_mem2Dpel(&p->imgAD1_qpel, 4 * H + 32, 4 * W + 32);
  fill_quarter_plane(p->imgUV[0], W, H, p->imgAD1_qpel, interp_tmp_add1);
  copy_full_samples(p->imgAD1_qpel, p->imgAD1_11, W, H);
}

void build_quarter_pel_luma_add2(StorablePicture *p)
{
  if (p->imgAD2_qpel != NULL || p->imgAD2_11 != NULL)
    return;
  const int W = p->size_x, H = p->size_y;
  p->imgAD2_11 = alloc_full_copy(W, H, "alloc_storable_picture: s->imgAD2_11");
  get_mem2Dpel(&p->imgAD2_qpel, 4 * H + 32, 4 * W + 32);
  fill_quarter_plane(p->imgUV[1], W, H, p->imgAD2_qpel, interp_tmp_add2);
  copy_full_samples(p->imgAD2_qpel, p->imgAD2_11, W, H);
}
