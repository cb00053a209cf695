#include "block.h"

#include <cstdint>
#include <cstdlib>

#include "../../common/transform_tables.h"
#include "brovan.h"
#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "qmatrix.h"
#include "qoffsets.h"
#include "ref_access.h"

const byte coeff_cost_4x4[2][16] = {
    {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
};

const byte chroma_block_offset[4][4][4][2] = {
    // 4:0:0 has no chroma blocks
    {{{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    // 4:2:0: one 8x8 block per component
    {{{0, 0}, {4, 0}, {0, 4}, {4, 4}},
     {{0, 8}, {4, 8}, {0, 12}, {4, 12}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    // 4:2:2: two, one above the other
    {{{0, 0}, {4, 0}, {0, 4}, {4, 4}},
     {{0, 8}, {4, 8}, {0, 12}, {4, 12}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    // 4:4:4: four, in raster order
    {{{0, 0}, {4, 0}, {0, 4}, {4, 4}},
     {{8, 0}, {12, 0}, {8, 4}, {12, 4}},
     {{0, 8}, {4, 8}, {0, 12}, {4, 12}},
     {{8, 8}, {12, 8}, {8, 12}, {12, 12}}},
};

static inline int clip3(int low, int high, int v)
{
  return v < low ? low : v > high ? high : v;
}

// Left shift of a possibly negative value, as the multiplication it stands for.
static inline int shift_left(int v, int n)
{
  return v * (1 << n);
}

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// Whether a neighbour may serve as an intra reference: available and, with constrained intra
// prediction, coded intra itself.
static int usable_neighbour(const NeighbourPosition &pos)
{
  if (!pos.available)
    return 0;
  if (input->UseConstrainedIntraPred)
    return img->intra_block[pos.mb_addr] != 0;
  return 1;
}

const byte (*current_scan(const Macroblock *mb))[2]
{
  if (img->field_picture || (img->MbaffFrameFlag && mb->mb_field))
    return scan_4x4_field;
  return scan_4x4_frame;
}

// ---------------------------------------------------------------------------------------------
// Intra prediction

// The nine 4x4 predictions of the block at (img_x, img_y) of the current macroblock, read from
// plane; usable[mode] tells which are valid.
static void predict_4x4(imgpel **plane, int img_x, int img_y, imgpel pred[9][4][4],
                        int usable[9], int *left_available, int *up_available,
                        int *all_available)
{
  const int ioff = img_x & 15;
  const int joff = img_y & 15;
  const int mb_nr = img->current_mb_nr;
  const int dc = img->dc_pred_value;

  NeighbourPosition left[4], up, up_right, up_left;
  for (int i = 0; i < 4; i++)
    getNeighbour(mb_nr, ioff - 1, joff + i, 1, &left[i]);
  getNeighbour(mb_nr, ioff, joff - 1, 1, &up);
  getNeighbour(mb_nr, ioff + 4, joff - 1, 1, &up_right);
  getNeighbour(mb_nr, ioff - 1, joff - 1, 1, &up_left);
  // Their upper-right samples belong to blocks coded later.
  if ((ioff == 4 || ioff == 12) && (joff == 4 || joff == 12))
    up_right.available = 0;

  int avail_left, avail_up, avail_up_right, avail_up_left;
  if (input->UseConstrainedIntraPred) {
    avail_left = 1;
    for (int i = 0; i < 4; i++)
      avail_left &= usable_neighbour(left[i]);
    avail_up = usable_neighbour(up);
    avail_up_right = usable_neighbour(up_right);
    avail_up_left = usable_neighbour(up_left);
  } else {
    avail_left = left[0].available;
    avail_up = up.available;
    avail_up_right = up_right.available;
    avail_up_left = up_left.available;
  }

  // top[0..7] = A..H, side[0..3] = I..L, corner = X
  int top[8], side[4], corner;
  for (int i = 0; i < 4; i++)
    top[i] = avail_up ? plane[up.pos_y][up.pos_x + i] : dc;
  for (int i = 0; i < 4; i++)
    top[4 + i] = avail_up_right ? plane[up_right.pos_y][up_right.pos_x + i] : top[3];
  for (int i = 0; i < 4; i++)
    side[i] = avail_left ? plane[left[i].pos_y][left[i].pos_x] : dc;
  corner = avail_up_left ? plane[up_left.pos_y][up_left.pos_x] : dc;

  // p(x, y) of the standard: x = -1 is the left column, y = -1 the row above.
  auto p = [&](int x, int y) -> int {
    if (y < 0)
      return x < 0 ? corner : top[x];
    return side[y];
  };

  *left_available = avail_left;
  *up_available = avail_up;
  *all_available = avail_up && avail_left && avail_up_left;

  for (int m = 0; m < 9; m++)
    usable[m] = 0;

  // DC
  int s;
  if (avail_up && avail_left)
    s = (top[0] + top[1] + top[2] + top[3] + side[0] + side[1] + side[2] + side[3] + 4) >> 3;
  else if (avail_left)
    s = (side[0] + side[1] + side[2] + side[3] + 2) >> 2;
  else if (avail_up)
    s = (top[0] + top[1] + top[2] + top[3] + 2) >> 2;
  else
    s = dc;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      pred[DC_PRED][y][x] = (imgpel)s;
      pred[VERT_PRED][y][x] = (imgpel)top[x];
      pred[HOR_PRED][y][x] = (imgpel)side[y];
    }
  usable[DC_PRED] = 1;
  usable[VERT_PRED] = avail_up;
  usable[HOR_PRED] = avail_left;

  if (avail_up) {
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        if (x == 3 && y == 3)
          pred[DIAG_DOWN_LEFT_PRED][y][x] = (imgpel)((p(6, -1) + 3 * p(7, -1) + 2) >> 2);
        else
          pred[DIAG_DOWN_LEFT_PRED][y][x] =
              (imgpel)((p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2);
        const int i = x + (y >> 1);
        if (y % 2 == 0)
          pred[VERT_LEFT_PRED][y][x] = (imgpel)((p(i, -1) + p(i + 1, -1) + 1) >> 1);
        else
          pred[VERT_LEFT_PRED][y][x] =
              (imgpel)((p(i, -1) + 2 * p(i + 1, -1) + p(i + 2, -1) + 2) >> 2);
      }
    usable[DIAG_DOWN_LEFT_PRED] = usable[VERT_LEFT_PRED] = 1;
  }

  if (avail_left) {
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        const int z = x + 2 * y;
        const int i = y + (x >> 1);
        int v;
        if (z > 5)
          v = p(-1, 3);
        else if (z == 5)
          v = (p(-1, 2) + 3 * p(-1, 3) + 2) >> 2;
        else if (z % 2 == 0)
          v = (p(-1, i) + p(-1, i + 1) + 1) >> 1;
        else
          v = (p(-1, i) + 2 * p(-1, i + 1) + p(-1, i + 2) + 2) >> 2;
        pred[HOR_UP_PRED][y][x] = (imgpel)v;
      }
    usable[HOR_UP_PRED] = 1;
  }

  if (avail_up && avail_left && avail_up_left) {
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        int v;
        // Diagonal_Down_Right
        if (x > y)
          v = (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        else if (x < y)
          v = (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        else
          v = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
        pred[DIAG_DOWN_RIGHT_PRED][y][x] = (imgpel)v;

        // Vertical_Right
        const int zvr = 2 * x - y;
        if (zvr >= 0 && zvr % 2 == 0)
          v = (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
        else if (zvr > 0)
          v = (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >>
              2;
        else if (zvr == -1)
          v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        else
          v = (p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2;
        pred[VERT_RIGHT_PRED][y][x] = (imgpel)v;

        // Horizontal_Down
        const int zhd = 2 * y - x;
        if (zhd >= 0 && zhd % 2 == 0)
          v = (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
        else if (zhd > 0)
          v = (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >>
              2;
        else if (zhd == -1)
          v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        else
          v = (p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2;
        pred[HOR_DOWN_PRED][y][x] = (imgpel)v;
      }
    usable[DIAG_DOWN_RIGHT_PRED] = usable[VERT_RIGHT_PRED] = usable[HOR_DOWN_PRED] = 1;
  }
}

int intra4x4_luma_predictors(int img_x, int img_y, int *left_available, int *up_available,
                             int *all_available)
{
  imgpel pred[9][4][4];
  int usable[9];
  predict_4x4(enc_picture->imgY, img_x, img_y, pred, usable, left_available, up_available,
              all_available);
  for (int m = 0; m < 9; m++) {
    // Vertical and horizontal are kept even when unusable; the others only when built.
    if (usable[m] || m == VERT_PRED || m == HOR_PRED)
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
          intra4x4_candidates[m][y][x] = pred[m][y][x];
    if (!usable[m])
      intra4x4_candidates[m][0][0] = PRED_UNUSABLE;
  }
  return 0;
}

void alloc_luma_add_candidate_slots(int slots_8x8)
{
  get_mem3Dpel(&intra4x4_candidates_luma_add, 18, 4, 4);
  get_mem3Dpel(&luma_add_candidates, slots_8x8, 16, 16);
}

void free_luma_add_candidate_slots(int slots_8x8)
{
  free_mem3Dpel(intra4x4_candidates_luma_add, 18);
  free_mem3Dpel(luma_add_candidates, slots_8x8);
  intra4x4_candidates_luma_add = luma_add_candidates = nullptr;
}

int intra4x4_luma_add_predictors(int plane, int img_x, int img_y, int *left_available,
                                 int *up_available, int *all_available)
{
  imgpel pred[9][4][4];
  int usable[9];
  predict_4x4(enc_picture->imgUV[plane], img_x, img_y, pred, usable, left_available,
              up_available, all_available);
  for (int m = 0; m < 9; m++) {
    imgpel **cand = intra4x4_candidates_luma_add[plane * 9 + m];
    if (usable[m] || m == VERT_PRED || m == HOR_PRED)
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
          cand[y][x] = pred[m][y][x];
    if (!usable[m])
      cand[0][0] = PRED_UNUSABLE;
  }
  return 0;
}

// The four 16x16 predictions of the current macroblock from plane into cand[mode][row][col].
static void predict_16x16(imgpel **plane, imgpel cand[][16][16])
{
  const int mb_nr = img->current_mb_nr;
  const int dc = img->dc_pred_value;
  NeighbourPosition left[17], up;
  for (int k = 0; k < 17; k++)
    getNeighbour(mb_nr, -1, k - 1, 1, &left[k]);
  getNeighbour(mb_nr, 0, -1, 1, &up);

  int avail_up, avail_left, avail_up_left;
  if (input->UseConstrainedIntraPred) {
    avail_up = usable_neighbour(up);
    avail_up_left = usable_neighbour(left[0]);
    avail_left = 1;
    for (int k = 1; k < 17; k++)
      avail_left &= usable_neighbour(left[k]);
  } else {
    avail_up = up.available;
    avail_left = left[1].available;
    avail_up_left = left[0].available;
  }

  // Samples of unusable neighbours are never read (their positions may lie outside the
  // picture); the default value stands in for them.
  int top[16], side[16], corner;
  for (int x = 0; x < 16; x++)
    top[x] = up.available ? plane[up.pos_y][up.pos_x + x] : dc;
  for (int y = 0; y < 16; y++)
    side[y] = left[y + 1].available ? plane[left[y + 1].pos_y][left[y + 1].pos_x] : dc;
  corner = left[0].available ? plane[left[0].pos_y][left[0].pos_x] : dc;

  int s1 = 0, s2 = 0;
  for (int i = 0; i < 16; i++) {
    s1 += top[i];
    s2 += side[i];
  }
  int s;
  if (avail_up && avail_left)
    s = (s1 + s2 + 16) >> 5;
  else if (avail_left)
    s = (s2 + 8) >> 4;
  else if (avail_up)
    s = (s1 + 8) >> 4;
  else
    s = dc;

  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      cand[DC_PRED_16][y][x] = (imgpel)s;
      cand[VERT_PRED_16][y][x] = (imgpel)top[x];
      cand[HOR_PRED_16][y][x] = (imgpel)side[y];
    }

  if (avail_up && avail_left && avail_up_left) {
    int H = 0, V = 0;
    for (int i = 1; i <= 8; i++) {
      H += i * (top[7 + i] - (i == 8 ? corner : top[7 - i]));
      V += i * (side[7 + i] - (i == 8 ? corner : side[7 - i]));
    }
    const int b = (5 * H + 32) >> 6;
    const int c = (5 * V + 32) >> 6;
    const int a = 16 * (side[15] + top[15]);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        cand[PLANE_16][y][x] =
            (imgpel)clip3(0, img->max_sample_value, (a + b * (x - 7) + c * (y - 7) + 16) >> 5);
  }
}

void intra16x16_luma_predictors(void)
{
  predict_16x16(enc_picture->imgY, intra16x16_candidates);
}

void intra16x16_luma_add_predictors(int plane)
{
  predict_16x16(enc_picture->imgUV[plane], chroma_intra_candidates[plane]);
}

// ---------------------------------------------------------------------------------------------
// Transforms and quantisation

void forward_transform_4x4(int m[4][4])
{
  for (int j = 0; j < 4; j++) {
    const int s0 = m[j][0] + m[j][3], s3 = m[j][0] - m[j][3];
    const int s1 = m[j][1] + m[j][2], s2 = m[j][1] - m[j][2];
    m[j][0] = s0 + s1;
    m[j][2] = s0 - s1;
    m[j][1] = 2 * s3 + s2;
    m[j][3] = s3 - 2 * s2;
  }
  for (int i = 0; i < 4; i++) {
    const int s0 = m[0][i] + m[3][i], s3 = m[0][i] - m[3][i];
    const int s1 = m[1][i] + m[2][i], s2 = m[1][i] - m[2][i];
    m[0][i] = s0 + s1;
    m[2][i] = s0 - s1;
    m[1][i] = 2 * s3 + s2;
    m[3][i] = s3 - 2 * s2;
  }
}

void inverse_transform_4x4(int m[4][4])
{
  for (int j = 0; j < 4; j++) {
    const int t0 = m[j][0] + m[j][2], t1 = m[j][0] - m[j][2];
    const int t2 = (m[j][1] >> 1) - m[j][3], t3 = m[j][1] + (m[j][3] >> 1);
    m[j][0] = t0 + t3;
    m[j][1] = t1 + t2;
    m[j][2] = t1 - t2;
    m[j][3] = t0 - t3;
  }
  for (int i = 0; i < 4; i++) {
    const int t0 = m[0][i] + m[2][i], t1 = m[0][i] - m[2][i];
    const int t2 = (m[1][i] >> 1) - m[3][i], t3 = m[1][i] + (m[3][i] >> 1);
    m[0][i] = t0 + t3;
    m[1][i] = t1 + t2;
    m[2][i] = t1 - t2;
    m[3][i] = t0 - t3;
  }
}

// The 4x4 Hadamard transform of d[x][y]; with shift the second pass is halved (forward DC).
static void hadamard_4x4(int d[4][4], int shift)
{
  for (int y = 0; y < 4; y++) {
    const int s0 = d[0][y] + d[3][y], s3 = d[0][y] - d[3][y];
    const int s1 = d[1][y] + d[2][y], s2 = d[1][y] - d[2][y];
    d[0][y] = s0 + s1;
    d[2][y] = s0 - s1;
    d[1][y] = s3 + s2;
    d[3][y] = s3 - s2;
  }
  for (int x = 0; x < 4; x++) {
    const int s0 = d[x][0] + d[x][3], s3 = d[x][0] - d[x][3];
    const int s1 = d[x][1] + d[x][2], s2 = d[x][1] - d[x][2];
    d[x][0] = (s0 + s1) >> shift;
    d[x][2] = (s0 - s1) >> shift;
    d[x][1] = (s3 + s2) >> shift;
    d[x][3] = (s3 - s2) >> shift;
  }
}

// Products of coefficients and scales exceed 32 bits at high bit depths, so levels are formed
// in 64 bits.
static inline int quantise(int c, int scale, int offset, int q_bits)
{
  return (int)(((int64)abs(c) * scale + offset) >> q_bits);
}

static inline int dequantise_4x4(int level, int inv, int qp_per)
{
  if (qp_per >= 4)
    return shift_left(level * inv, qp_per - 4);
  return (level * inv + (1 << (3 - qp_per))) >> (4 - qp_per);
}

static inline int rounding_correction(int c, int scale, int level, int q_bits)
{
  const int64 err = (int64)abs(c) * scale - ((int64)level << q_bits);
  return (int)((err * adaptive_rounding_weight + ((int64)1 << q_bits)) >> (q_bits + 1));
}

// What one quantisation pass over a 4x4 block needs.
struct QuantParams {
  int **scale;   // [x][y]
  int **inv;     // [x][y]
  int **offset;  // [x][y]
  int qp_per;
  int q_bits;
  int lossless;
  const byte (*scan)[2];
};

// Quantises scan positions first..15 of m ([row][column]: coefficients, or the residual when
// lossless) into the level and run lists. Unless lossless, each coefficient is replaced by its
// dequantised value. The cost of every nonzero level is added to *cost when cost is given, and
// the adaptive-rounding corrections go to adjust[y0 + y][x0 + x] when adjust is given. Returns
// 1 when a level is nonzero.
static int quantise_block(int m[4][4], int first, const QuantParams &q, int *levels, int *runs,
                          int *cost, int (*adjust)[16], int x0, int y0)
{
  // The levels in raster order first (no store can reach the tables meanwhile), then the lists
  // in scan order.
  const int lossless = q.lossless;
  int level_of[4][4];
  if (lossless) {
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        level_of[y][x] = abs(m[y][x]);
  } else {
    for (int x = 0; x < 4; x++) {
      const int *scale = q.scale[x], *offset = q.offset[x];
      for (int y = 0; y < 4; y++)
        level_of[y][x] = quantise(m[y][x], scale[y], offset[y], q.q_bits);
    }
  }
  if (!lossless && adjust == nullptr) {
    // Most trial blocks quantise to nothing: an empty list, and every coefficient but a kept
    // first one goes to 0.
    int any = 0;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        any |= level_of[y][x];
    if (!any) {
      levels[0] = 0;
      const int kept = m[0][0];
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
          m[y][x] = 0;
      if (first > 0)
        m[0][0] = kept;
      return 0;
    }
  }
  int nonzero = 0;
  int run = -1;
  int n = 0;
  const int thresholds = input->DisableThresholding;
  for (int k = first; k < 16; k++) {
    const int x = q.scan[k][0];
    const int y = q.scan[k][1];
    const int c = m[y][x];
    const int level = level_of[y][x];
    run++;
    if (adjust)
      adjust[y0 + y][x0 + x] =
          (level && !lossless) ? rounding_correction(c, q.scale[x][y], level, q.q_bits) : 0;
    if (level) {
      nonzero = 1;
      if (cost)
        *cost += (level > 1 || lossless) ? 999999 : coeff_cost_4x4[thresholds][run];
      levels[n] = copy_sign(level, c);
      runs[n] = run;
      n++;
      run = -1;
    }
  }
  levels[n] = 0;
  if (!lossless) {
    // Positions before `first` keep their values; the scans start at (0, 0).
    const int kept = m[0][0];
    for (int x = 0; x < 4; x++) {
      const int *inv = q.inv[x];
      for (int y = 0; y < 4; y++) {
        const int level = level_of[y][x];
        m[y][x] = level ? dequantise_4x4(copy_sign(level, m[y][x]), inv[y], q.qp_per) : 0;
      }
    }
    if (first > 0)
      m[0][0] = kept;
  }
  return nonzero;
}

static int luma_lossless(const Macroblock *mb)
{
  return mb->qp + img->qp_bd_offset_luma == 0 && img->lossless_qpprime_y_zero_flag;
}

static void luma_quant_params(QuantParams *q, const Macroblock *mb, int intra)
{
  const int qp = mb->qp + img->qp_bd_offset_luma;
  const int qp_per = qp / 6;
  const int qp_rem = qp % 6;
  q->scale = level_scale_4x4_luma[intra][qp_rem];
  q->inv = inv_level_scale_4x4_luma[intra][qp_rem];
  q->offset = level_offset_4x4_luma[intra][qp_per];
  q->qp_per = qp_per;
  q->q_bits = 15 + qp_per;
  q->lossless = luma_lossless(mb);
  q->scan = current_scan(mb);
}

// One 4x4 block of luma or of an extra plane: mb_residual[0..3][0..3] in, levels into
// cofAC[list_b8 + b8][b4], reconstruction into recon and mb_residual.
static int code_4x4(imgpel **recon, int list_b8, int block_x, int block_y, int *coeff_cost,
                    int intra)
{
  const Macroblock *mb = current_mb();
  QuantParams q;
  luma_quant_params(&q, mb, intra);
  const int b8 = 2 * (block_y / 8) + block_x / 8;
  const int b4 = 2 * ((block_y / 4) % 2) + (block_x / 4) % 2;

  int m[4][4];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      m[j][i] = img->mb_residual[j][i];
  if (!q.lossless)
    forward_transform_4x4(m);

  int nonzero = quantise_block(m, 0, q, img->cofAC[list_b8 + b8][b4][0],
                               img->cofAC[list_b8 + b8][b4][1], coeff_cost,
                               img->adaptive_rounding ? rounding_adjust_luma[intra] : nullptr,
                               block_x, block_y);

  if (!q.lossless) {
    // Without levels every coefficient went to 0, and so does the inverse transform.
    if (nonzero)
      inverse_transform_4x4(m);
    int (*residual)[16] = img->mb_residual;
    if (img->residue_transform_flag) {
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          residual[j][i] = (m[j][i] + 32) >> 6;
    } else {
      const int max_value = img->max_sample_value;
      const int pic_y = img->pix_y + block_y, pic_x = img->pix_x + block_x;
      const imgpel(*pred)[16] = img->mb_pred;
      for (int j = 0; j < 4; j++) {
        imgpel *row = recon[pic_y + j] + pic_x;
        for (int i = 0; i < 4; i++) {
          const int v = clip3(0, max_value, ((m[j][i] + 32) >> 6) + pred[block_y + j][block_x + i]);
          residual[j][i] = v;
          row[i] = (imgpel)v;
        }
      }
    }
  } else if (!img->residue_transform_flag) {
    // The residual is exact: prediction plus residual is the source sample.
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        recon[img->pix_y + block_y + j][img->pix_x + block_x + i] =
            (imgpel)(img->mb_pred[block_y + j][block_x + i] + img->mb_residual[j][i]);
  }
  return nonzero;
}

int transform_quant_luma4x4(int block_x, int block_y, int *coeff_cost, int intra)
{
  return code_4x4(enc_picture->imgY, 0, block_x, block_y, coeff_cost, intra);
}

int transform_quant_luma_add4x4(int plane, int block_x, int block_y, int *coeff_cost, int intra)
{
  return code_4x4(enc_picture->imgUV[plane], 4 + 4 * plane, block_x, block_y, coeff_cost, intra);
}

// How an Intra 16x16 coding of luma or an extra plane differs.
struct Code16x16 {
  imgpel **recon;
  imgpel (*pred)[16];
  imgpel **source;      // null: the residual is in mb_residual (residue colour transform)
  int dc_list;          // cofDC index
  int ac_list_b8;       // first cofAC index
  int (*adjust)[16];    // adaptive-rounding corrections
  int lossless;
  int hand_back;        // with the residue colour transform, return the residual in mb_residual
};

static int code_16x16(const Code16x16 &c)
{
  const Macroblock *mb = current_mb();
  QuantParams q;
  luma_quant_params(&q, mb, 1);
  q.lossless = c.lossless;
  const int rct = img->residue_transform_flag;

  int r[16][16];
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      r[y][x] = c.source ? c.source[img->opix_y + y][img->opix_x + x] - c.pred[y][x]
                         : img->mb_residual[y][x];

  int blocks[4][4][4][4];  // [block row][block column][row][column]
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          blocks[by][bx][j][i] = r[4 * by + j][4 * bx + i];
      if (!q.lossless)
        forward_transform_4x4(blocks[by][bx]);
    }

  // DC terms by block column and row.
  int d[4][4];
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++)
      d[bx][by] = blocks[by][bx][0][0];
  if (!q.lossless)
    hadamard_4x4(d, 1);

  int *dc_levels = img->cofDC[c.dc_list][0];
  int *dc_runs = img->cofDC[c.dc_list][1];
  int run = -1, n = 0;
  for (int k = 0; k < 16; k++) {
    const int x = q.scan[k][0], y = q.scan[k][1];
    run++;
    int level = q.lossless ? abs(d[x][y])
                           : (int)(((int64)abs(d[x][y]) * q.scale[0][0] + 2 * (int64)q.offset[0][0]) >>
                                   (q.q_bits + 1));
    // The low-QP limit keeps the level codable by CAVLC; a lossless residual must stay exact.
    if (!q.lossless && input->SymbolMode == 0 && img->qp < 10 && level > 2063)
      level = 2063;
    if (level) {
      dc_levels[n] = copy_sign(level, d[x][y]);
      dc_runs[n] = run;
      n++;
      run = -1;
    }
    if (!q.lossless)
      d[x][y] = copy_sign(level, d[x][y]);
  }
  dc_levels[n] = 0;

  if (!q.lossless) {
    hadamard_4x4(d, 0);
    const int inv = inv_level_scale_4x4_luma[1][(mb->qp + img->qp_bd_offset_luma) % 6][0][0];
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        const int f = d[x][y];
        d[x][y] = q.qp_per >= 6 ? shift_left(f * inv, q.qp_per - 6)
                                : (f * inv + (1 << (5 - q.qp_per))) >> (6 - q.qp_per);
      }
  }

  int ac = 0;
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      const int b8 = 2 * (by / 2) + bx / 2;
      const int b4 = 2 * (by % 2) + bx % 2;
      int (*m)[4] = blocks[by][bx];
      if (quantise_block(m, 1, q, img->cofAC[c.ac_list_b8 + b8][b4][0],
                         img->cofAC[c.ac_list_b8 + b8][b4][1], nullptr,
                         img->adaptive_rounding ? c.adjust : nullptr, 4 * bx, 4 * by))
        ac = 15;
      if (!q.lossless) {
        m[0][0] = d[bx][by];
        inverse_transform_4x4(m);
      }
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          r[4 * by + j][4 * bx + i] = q.lossless ? m[j][i] : (m[j][i] + 32) >> 6;
    }

  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      if (rct) {
        if (c.hand_back)
          img->mb_residual[y][x] = r[y][x];
      } else if (q.lossless) {
        c.recon[img->pix_y + y][img->pix_x + x] = (imgpel)(r[y][x] + c.pred[y][x]);
      } else {
        c.recon[img->pix_y + y][img->pix_x + x] =
            (imgpel)clip3(0, img->max_sample_value, r[y][x] + c.pred[y][x]);
      }
    }
  return ac;
}

int transform_quant_luma16x16(int mode)
{
  const Macroblock *mb = current_mb();
  Code16x16 c;
  c.recon = enc_picture->imgY;
  c.pred = intra16x16_candidates[mode];
  c.source = img->residue_transform_flag ? nullptr : source_luma;
  c.dc_list = 0;
  c.ac_list_b8 = 0;
  c.adjust = rounding_adjust_luma[2];
  c.lossless = luma_lossless(mb);
  c.hand_back = 1;
  return code_16x16(c);
}

int transform_quant_luma_add16x16(int plane, int mode)
{
  const Macroblock *mb = current_mb();
  Code16x16 c;
  c.recon = enc_picture->imgUV[plane];
  c.pred = chroma_intra_candidates[plane][mode];
  c.source = source_chroma[plane];
  c.dc_list = plane + 1;
  c.ac_list_b8 = 4 + plane * img->num_blk8x8_uv / 2;
  c.adjust = rounding_adjust_chroma[mb_is_intra_mode(mb->mb_type)][plane];
  // The extra planes are quantised as luma, and a decoder bypasses their transform by the luma
  // QP as well (the chroma offset would disagree with unequal bit depths).
  c.lossless = luma_lossless(mb);
  c.hand_back = 0;
  return code_16x16(c);
}

// ---------------------------------------------------------------------------------------------
// Chroma

// Baseline, Main and Extended streams stop CAVLC's level_prefix at 15, which reaches level 2063
// whatever the suffix length; the other profiles code every level. There a limited chroma DC
// level would ruin the block: with a luma deeper than chroma the DC substitute of a macroblock
// without neighbours lies far above the chroma range, and only the whole level brings it back.
static int cavlc_level_prefix_limited(void)
{
  return input->ProfileIDC == 66 || input->ProfileIDC == 77 || input->ProfileIDC == 88;
}

struct ChromaQuant {
  QuantParams q;
  int qp_rem;
  // 4:2:2 DC
  int qp_per_dc, qp_rem_dc, q_bits_dc;
};

static void chroma_quant_params(ChromaQuant *cq, const Macroblock *mb, int uv, int intra)
{
  const int qpi = clip3(-img->qp_bd_offset_chroma, 51, mb->qp + img->chroma_qp_offset[uv]);
  const int qpc = qpi < 0 ? qpi : chroma_qp_table[qpi];
  const int qp_per = (qpc + img->qp_bd_offset_chroma) / 6;
  const int qp_rem = (qpc + img->qp_bd_offset_chroma) % 6;
  cq->qp_rem = qp_rem;
  cq->q.scale = level_scale_4x4_chroma[uv][intra][qp_rem];
  cq->q.inv = inv_level_scale_4x4_chroma[uv][intra][qp_rem];
  cq->q.offset = level_offset_4x4_chroma[uv][intra][qp_per];
  cq->q.qp_per = qp_per;
  cq->q.q_bits = 15 + qp_per;
  cq->q.lossless = luma_lossless(mb);
  cq->q.scan = current_scan(mb);
  cq->qp_per_dc = (qpc + img->qp_bd_offset_chroma + 3) / 6;
  cq->qp_rem_dc = (qpc + img->qp_bd_offset_chroma + 3) % 6;
  cq->q_bits_dc = 15 + cq->qp_per_dc;
}

// The DC levels of one chroma component as they are listed: each nonzero level marks the
// component's DC blocks coded and raises the chroma pattern to at least 1.
struct ChromaDcList {
  Macroblock *mb;
  uint64_t mask;
  int *levels, *runs;
  int n, run;
  int has_dc;
  int cr_cbp;
};

// Appends a nonzero DC level; returns the signed level.
static int put_chroma_dc_level(ChromaDcList *dc, int level, int value)
{
  dc->run++;
  if (level) {
    dc->mb->coded_block_bits |= dc->mask;
    if (dc->cr_cbp < 1)
      dc->cr_cbp = 1;
    dc->has_dc = 1;
    dc->levels[dc->n] = copy_sign(level, value);
    dc->runs[dc->n] = dc->run;
    dc->n++;
    dc->run = -1;
  }
  return level ? copy_sign(level, value) : 0;
}

// The component's residual in coef, each 4x4 block forward transformed unless lossless.
static void transform_chroma_residual(int coef[16][16], int W, int H, int lossless)
{
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      coef[y][x] = img->mb_residual[y][x];
  if (!lossless)
    for (int y0 = 0; y0 < H; y0 += 4)
      for (int x0 = 0; x0 < W; x0 += 4) {
        int m[4][4];
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            m[j][i] = coef[y0 + j][x0 + i];
        forward_transform_4x4(m);
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            coef[y0 + j][x0 + i] = m[j][i];
      }
}

// 4:2:0: the 2x2 DC transform, quantisation and, unless lossless, the scaled DC back in coef.
static void code_chroma_dc_420(int coef[16][16], const QuantParams &q, int lossless, ChromaDcList *dc)
{
  const int a = coef[0][0], b = coef[0][4], c = coef[4][0], d = coef[4][4];
  int f[4];
  if (lossless) {
    f[0] = a, f[1] = b, f[2] = c, f[3] = d;
  } else {
    f[0] = a + b + c + d;
    f[1] = a - b + c - d;
    f[2] = a + b - c - d;
    f[3] = a - b - c + d;
  }
  for (int i = 0; i < 4; i++) {
    int level = lossless ? abs(f[i])
                         : (int)(((int64)abs(f[i]) * q.scale[0][0] + 2 * (int64)q.offset[0][0]) >>
                                 (q.q_bits + 1));
    if (!lossless && input->SymbolMode == 0 && img->qp < 4 && level > 2063 && cavlc_level_prefix_limited())
      level = 2063;
    const int s = put_chroma_dc_level(dc, level, f[i]);
    if (!lossless)
      f[i] = s;
  }
  if (!lossless) {
    const int inv = q.inv[0][0];
    int g[4] = {f[0] + f[1] + f[2] + f[3], f[0] - f[1] + f[2] - f[3], f[0] + f[1] - f[2] - f[3],
                f[0] - f[1] - f[2] + f[3]};
    for (int i = 0; i < 4; i++)
      g[i] = q.qp_per >= 5 ? shift_left(g[i] * inv, q.qp_per - 5) : (g[i] * inv) >> (5 - q.qp_per);
    coef[0][0] = g[0];
    coef[0][4] = g[1];
    coef[4][0] = g[2];
    coef[4][4] = g[3];
  }
}

// 4:2:2: the 2x4 DC transform with its own QP (3 above the component's), quantisation and,
// unless lossless, the scaled DC back in coef.
static void code_chroma_dc_422(int coef[16][16], const ChromaQuant &cq, int uv, int intra, int lossless,
                               ChromaDcList *dc)
{
  static const int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  int d[2][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 2; x++)
      d[x][y] = coef[4 * y][4 * x];
  if (!lossless) {
    int h[2][4];
    for (int y = 0; y < 4; y++) {
      h[0][y] = d[0][y] + d[1][y];
      h[1][y] = d[0][y] - d[1][y];
    }
    for (int x = 0; x < 2; x++)
      for (int v = 0; v < 4; v++) {
        int s = 0;
        for (int y = 0; y < 4; y++)
          s += A[v][y] * h[x][y];
        d[x][v] = s;
      }
  }
  int **scale_dc = level_scale_4x4_chroma[uv][intra][cq.qp_rem_dc];
  int **offset_dc = level_offset_4x4_chroma[uv][intra][cq.qp_per_dc];
  for (int k = 0; k < 8; k++) {
    const int x = chroma_dc_scan_422[k][0], y = chroma_dc_scan_422[k][1];
    const int level = lossless ? abs(d[x][y])
                               : (int)(((int64)abs(d[x][y]) * scale_dc[0][0] +
                                        2 * (int64)offset_dc[0][0]) >> (cq.q_bits_dc + 1));
    const int s = put_chroma_dc_level(dc, level, d[x][y]);
    if (!lossless)
      d[x][y] = s;
  }
  if (!lossless) {
    int h[2][4];
    for (int x = 0; x < 2; x++)
      for (int y = 0; y < 4; y++) {
        int s = 0;
        for (int v = 0; v < 4; v++)
          s += A[y][v] * d[x][v];
        h[x][y] = s;
      }
    const int inv = inv_level_scale_4x4_chroma[uv][intra][cq.qp_rem_dc][0][0];
    const int p = cq.qp_per_dc;
    for (int y = 0; y < 4; y++) {
      const int g[2] = {h[0][y] + h[1][y], h[0][y] - h[1][y]};
      for (int x = 0; x < 2; x++) {
        // The standard's rounding of the 2x4 chroma DC scaling.
        const int X = g[x] * inv;
        coef[4 * y][4 * x] = p >= 6 ? shift_left(X, p - 6) : (X + (1 << (5 - p))) >> (6 - p);
      }
    }
  }
}

// 4:4:4: the 4x4 Hadamard DC transform, quantisation and, unless lossless, the scaled DC back
// in coef.
static void code_chroma_dc_444(int coef[16][16], const QuantParams &q, int lossless, ChromaDcList *dc)
{
  int d[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      d[x][y] = coef[4 * y][4 * x];
  if (!lossless)
    hadamard_4x4(d, 1);
  for (int k = 0; k < 16; k++) {
    const int x = scan_4x4_frame[k][0], y = scan_4x4_frame[k][1];
    const int level = lossless ? abs(d[x][y])
                               : (int)(((int64)abs(d[x][y]) * q.scale[0][0] +
                                        2 * (int64)q.offset[0][0]) >> (q.q_bits + 1));
    const int s = put_chroma_dc_level(dc, level, d[x][y]);
    if (!lossless)
      d[x][y] = s;
  }
  if (!lossless) {
    hadamard_4x4(d, 0);
    const int inv = q.inv[0][0];
    const int p = q.qp_per;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        const int X = d[x][y] * inv;
        coef[4 * y][4 * x] = p >= 4 ? (shift_left(X, p - 4) + 2) >> 2
                                    : (((X + (1 << (3 - p))) >> (4 - p)) + 2) >> 2;
      }
  }
}

// Quantises the AC coefficients of the component's 4x4 blocks into img->cofAC, their scaled
// levels back into coef; marks the coded blocks and adds to cost. Returns whether any is coded.
static int quantise_chroma_ac(int coef[16][16], const QuantParams &q, Macroblock *mb, int uv, int intra,
                              int *cost)
{
  const int fmt = img->yuv_format;
  const int half = img->num_blk8x8_uv / 2;
  int ac_present = 0;
  for (int b8 = 0; b8 < half; b8++)
    for (int b4 = 0; b4 < 4; b4++) {
      const int x0 = chroma_block_offset[fmt][b8][b4][0];
      const int y0 = chroma_block_offset[fmt][b8][b4][1];
      const int list = 4 + uv * half + b8;
      int m[4][4];
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          m[j][i] = coef[y0 + j][x0 + i];
      if (quantise_block(m, 1, q, img->cofAC[list][b4][0], img->cofAC[list][b4][1], cost,
                         img->adaptive_rounding ? rounding_adjust_chroma[intra][uv] : nullptr,
                         x0, y0)) {
        mb->coded_block_bits |= (uint64_t)1 << (16 + 4 * (uv * half + b8) + b4);
        ac_present = 1;
      }
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          if (i || j)
            coef[y0 + j][x0 + i] = m[j][i];
    }
  return ac_present;
}

// Drops the component's AC levels, and its DC blocks' coded marks where no DC level is coded.
static void drop_chroma_ac(int coef[16][16], Macroblock *mb, int uv, const ChromaDcList &dc)
{
  const int fmt = img->yuv_format;
  const int half = img->num_blk8x8_uv / 2;
  if (!dc.has_dc)
    mb->coded_block_bits &= ~dc.mask;
  for (int b8 = 0; b8 < half; b8++)
    for (int b4 = 0; b4 < 4; b4++) {
      img->cofAC[4 + uv * half + b8][b4][0][0] = 0;
      const int x0 = chroma_block_offset[fmt][b8][b4][0];
      const int y0 = chroma_block_offset[fmt][b8][b4][1];
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          if (i || j)
            coef[y0 + j][x0 + i] = 0;
    }
}

// The component's reconstruction into the picture (with the residue colour transform only its
// residual, into img->mb_residual, for the inverse colour transform).
static void reconstruct_chroma(int coef[16][16], int uv, int lossless)
{
  const int W = img->mb_cr_size_x, H = img->mb_cr_size_y;
  imgpel **recon = enc_picture->imgUV[uv];
  if (!lossless) {
    for (int y0 = 0; y0 < H; y0 += 4)
      for (int x0 = 0; x0 < W; x0 += 4) {
        int m[4][4];
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            m[j][i] = coef[y0 + j][x0 + i];
        inverse_transform_4x4(m);
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++) {
            const int r = (m[j][i] + 32) >> 6;
            if (img->residue_transform_flag) {
              img->mb_residual[y0 + j][x0 + i] = r;
            } else {
              const int v =
                  clip3(0, img->max_sample_value_uv, r + img->mb_pred[y0 + j][x0 + i]);
              img->mb_residual[y0 + j][x0 + i] = v;
              recon[img->pix_c_y + y0 + j][img->pix_c_x + x0 + i] = (imgpel)v;
            }
          }
      }
  } else if (!img->residue_transform_flag) {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        recon[img->pix_c_y + y][img->pix_c_x + x] =
            (imgpel)(img->mb_pred[y][x] + img->mb_residual[y][x]);
  }
}

int transform_quant_chroma(int uv, int cr_cbp)
{
  Macroblock *mb = current_mb();
  const int intra = mb_is_intra_mode(mb->mb_type);
  ChromaQuant cq;
  chroma_quant_params(&cq, mb, uv, intra);
  const QuantParams &q = cq.q;
  const int lossless = q.lossless;
  const int fmt = img->yuv_format;

  int coef[16][16];
  transform_chroma_residual(coef, img->mb_cr_size_x, img->mb_cr_size_y, lossless);

  const int dc_bits = fmt == 1 ? 4 : fmt == 2 ? 8 : 16;
  ChromaDcList dc;
  dc.mb = mb;
  dc.mask = (((uint64_t)1 << dc_bits) - 1) << 16 << (uv << (fmt + 1));
  dc.levels = img->cofDC[uv + 1][0];
  dc.runs = img->cofDC[uv + 1][1];
  dc.n = 0;
  dc.run = -1;
  dc.has_dc = 0;
  dc.cr_cbp = cr_cbp;
  if (fmt == 1)
    code_chroma_dc_420(coef, q, lossless, &dc);
  else if (fmt == 2)
    code_chroma_dc_422(coef, cq, uv, intra, lossless, &dc);
  else
    code_chroma_dc_444(coef, q, lossless, &dc);
  dc.levels[dc.n] = 0;

  int cost = 0;
  int ac_present = quantise_chroma_ac(coef, q, mb, uv, intra, &cost);
  // Weak AC content costs more bits than it is worth.
  if (cost < 4 && !lossless) {
    ac_present = 0;
    drop_chroma_ac(coef, mb, uv, dc);
  }

  reconstruct_chroma(coef, uv, lossless);
  return ac_present ? 2 : dc.cr_cbp;
}

int transform_quant_chroma4x4(int uv, int b8, int b4)
{
  const Macroblock *mb = current_mb();
  const int intra = mb_is_intra_mode(mb->mb_type);
  ChromaQuant cq;
  chroma_quant_params(&cq, mb, uv, intra);
  QuantParams q = cq.q;
  // Field pictures and field macroblocks scan their AC levels in field order, as a decoder
  // reads them (only the DC list of this path keeps the frame order).
  q.scan = current_scan(mb);
  q.lossless = img->qp + img->qp_bd_offset_luma == 0 && img->lossless_qpprime_y_zero_flag;

  int m[4][4];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      m[j][i] = img->mb_residual[j][i];
  if (!q.lossless)
    forward_transform_4x4(m);

  const int c = m[0][0];
  const int level = q.lossless ? abs(c) : quantise(c, q.scale[0][0], q.offset[0][0], q.q_bits);
  const int b8r = b8 - 4 - 4 * uv;
  rct_dc_levels[uv][2 * (b8r % 2) + b4 % 2][2 * (b8r / 2) + b4 / 2] = copy_sign(level, c);
  if (!q.lossless)
    m[0][0] = level ? dequantise_4x4(copy_sign(level, c), q.inv[0][0], q.qp_per) : 0;

  const int nonzero =
      quantise_block(m, 1, q, img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], nullptr, nullptr, 0, 0);

  if (!q.lossless) {
    inverse_transform_4x4(m);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->mb_residual[j][i] = (m[j][i] + 32) >> 6;
  }
  return nonzero;
}

int scan_block4x4_levels(int uv, int cr_cbp)
{
  int *levels = img->cofDC[uv + 1][0];
  int *runs = img->cofDC[uv + 1][1];
  int run = -1, n = 0;
  for (int k = 0; k < 16; k++) {
    const int x = scan_4x4_frame[k][0], y = scan_4x4_frame[k][1];
    run++;
    const int v = rct_dc_levels_chosen[uv][x][y];
    if (v) {
      levels[n] = v;
      runs[n] = run;
      n++;
      run = -1;
      if (cr_cbp < 1)
        cr_cbp = 1;
    }
  }
  levels[n] = 0;
  return cr_cbp;
}
