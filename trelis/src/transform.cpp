/*
 * Turns the active parameter sets into dequantisation tables, and coefficient blocks into
 * residuals or finished samples. select_scaling_lists picks the eight lists and rebuilds the
 * tables from them. The DC transforms then write dequantised values into the DC cells of
 * mb_coeffs, so they have to run before the 4x4 inverse transform reads those blocks. That
 * transform adds the prediction and leaves its result in mb_residual or directly in picture rows.
 * Each DC writer marks its blocks, which later clearing relies on.
 */
#include "transform.h"

#include <cstring>

#include "../../common/transform_tables.h"

int dequant_table4x4[6][6][4][4];
int dequant_table8x8[2][6][8][8];
const short *scaling_list_in_use[8];

static const short *default_list(int i)
{
  if (i < 3)
    return Default_4x4_Intra;
  if (i < 6)
    return Default_4x4_Inter;
  return i == 6 ? Default_8x8_Intra : Default_8x8_Inter;
}

// The parameter sets keep their lists as ints; the tables are built from these copies.
static short sps_lists[8][64];
// scaling_list_in_use points into these arrays, so they must outlive the call, and the next
// selection may overwrite them.
static short pps_lists[8][64];

static const short *copy_list(short dst[64], const int *src, int n)
{
  for (int k = 0; k < n; k++)
    dst[k] = (short)src[k];
  return dst;
}

// The sequence set's choice is made first and the picture set's is laid over it. The 8x8 tables
// are rebuilt only if the picture set enables the 8x8 transform; otherwise they keep their earlier
// contents.
void select_scaling_lists(PictureParameterSet *pps, SequenceParameterSet *sps)
{
  if (!pps->pic_scaling_matrix_present_flag && !sps->seq_scaling_matrix_present_flag) {
    for (int i = 0; i < 6; i++)
      scaling_list_in_use[i] = Flat_4x4_16;
    scaling_list_in_use[6] = scaling_list_in_use[7] = Flat_8x8_16;
  } else {
    if (sps->seq_scaling_matrix_present_flag) {
      for (int i = 0; i < 8; i++) {
        if (i < 6) {
          if (sps->seq_scaling_list_present_flag[i]) {
            scaling_list_in_use[i] = sps->UseDefaultScalingMatrix4x4Flag[i]
                                         ? default_list(i)
                                         : copy_list(sps_lists[i], sps->ScalingList4x4[i], 16);
          } else {
            // fall-back rule A
            scaling_list_in_use[i] = (i == 0 || i == 3) ? default_list(i) : scaling_list_in_use[i - 1];
          }
        } else {
          // An 8x8 list that was not sent gets its default, not its predecessor: list 7 never
          // copies list 6.
          if (sps->seq_scaling_list_present_flag[i] && !sps->UseDefaultScalingMatrix8x8Flag[i - 6])
            scaling_list_in_use[i] = copy_list(sps_lists[i], sps->ScalingList8x8[i - 6], 64);
          else
            scaling_list_in_use[i] = default_list(i);
        }
      }
    }
    if (pps->pic_scaling_matrix_present_flag) {
      for (int i = 0; i < 8; i++) {
        if (pps->pic_scaling_list_present_flag[i]) {
          if (i < 6)
            scaling_list_in_use[i] = pps->UseDefaultScalingMatrix4x4Flag[i]
                                         ? default_list(i)
                                         : copy_list(pps_lists[i], pps->ScalingList4x4[i], 16);
          else
            scaling_list_in_use[i] = pps->UseDefaultScalingMatrix8x8Flag[i - 6]
                                         ? default_list(i)
                                         : copy_list(pps_lists[i], pps->ScalingList8x8[i - 6], 64);
        } else if (i == 1 || i == 2 || i == 4 || i == 5) {
          // The loop must run upwards, because the predecessor has to be final here. If the
          // picture set sends list 0 but neither 1 nor 2, both end up with the picture's list 0,
          // even where the sequence set sent its own.
          scaling_list_in_use[i] = scaling_list_in_use[i - 1];
        } else if (!sps->seq_scaling_matrix_present_flag) {
          // Reached for lists 0, 3, 6 and 7. Without a sequence matrix these entries would still
          // hold the choice of an earlier call.
          scaling_list_in_use[i] = default_list(i);   // fall-back rule A
        }
        // else fall-back rule B: the sequence-level choice stays
      }
    }
  }
  // The tables read scaling_list_in_use, so they are built only after every list is settled.
  compute_dequant_tables_4x4();
  if (pps->transform_8x8_mode_flag)
    compute_dequant_tables_8x8();
}

void compute_dequant_tables_4x4(void)
{
  // The list is indexed by rows, the table by [x][y]. A weight of 16 is neutral, since
  // dequant_4x4_level shifts by 4 less qp_div6.
  for (int i = 0; i < 6; i++)
    for (int m = 0; m < 6; m++)
      for (int x = 0; x < 4; x++)
        for (int y = 0; y < 4; y++)
          dequant_table4x4[i][m][x][y] = dequant_coef_4x4[m][x][y] * scaling_list_in_use[i][x + 4 * y];
}

void compute_dequant_tables_8x8(void)
{
  for (int j = 0; j < 2; j++)
    for (int m = 0; m < 6; m++)
      for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++)
          dequant_table8x8[j][m][x][y] = dequant_coef_8x8[m][x][y] * scaling_list_in_use[6 + j][x + 8 * y];
}

static inline int clip_sample(int value, int max_value)
{
  return value < 0 ? 0 : (value > max_value ? max_value : value);
}

// The 4-point inverse butterfly of four independent lanes at once: d[k][lane] is input k of a
// lane, replaced by output k.
static inline void inverse_4_lanes(int d[4][4])
{
  for (int l = 0; l < 4; l++) {
    // All four inputs are saved first because the outputs overwrite them. With only d1 = 2, g is 1
    // and h is 2, and the outputs are 2, 1, -1, -2.
    const int d0 = d[0][l], d1 = d[1][l], d2 = d[2][l], d3 = d[3][l];
    const int e = d0 + d2, f = d0 - d2, g = (d1 >> 1) - d3, h = d1 + (d3 >> 1);
    d[0][l] = e + h;
    d[1][l] = f + g;
    d[2][l] = f - g;
    d[3][l] = e - h;
  }
}

static inline void transpose_4x4(const int in[4][4], int out[4][4])
{
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 4; k++)
      out[k][i] = in[i][k];
}

// The block's prediction sample (x, y) is pred[x * sx + y * sy].
template <int sx, int sy>
static void inverse_4x4_over(ImageState *img, const imgpel *pred, int bx, int by, int chroma)
{
  int (*coef)[4] = img->mb_coeffs[bx][by];
  int (*res)[16] = img->mb_residual;
  const int bound = chroma ? img->max_sample_value_uv : img->max_sample_value;
  const int bare = img->residue_transform_flag;
  auto P = [&](int x, int y) { return (int)pred[x * sx + y * sy]; };
  // The output fills columns and rows 0 to 3, all inside 8x8 block 0. Marking comes before the
  // early returns, so each path is covered.
  mark_residual_8x8(img, 0);

  // Most blocks of inter pictures carry no coefficients: the result is the prediction itself
  // (or no residual with the residue colour transform), whichever path below would run.
  int any = 0;
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      any |= coef[x][y];
  if (!any) {
    // The full path would give the same: for a prediction of 100, (0 + 32 + 6400) >> 6 is 100.
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++)
        res[x][y] = bare ? 0 : clip_sample(P(x, y), bound);
    return;
  }

  // In lossless mode the coefficients are the residual itself, with no transform and no rounding.
  // The luma QP decides this for chroma blocks as well.
  if (img->qp + img->bitdepth_luma_qp_scale == 0 && img->lossless_qpprime_y_zero_flag) {
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++)
        res[x][y] = bare ? coef[x][y] : clip_sample(coef[x][y] + P(x, y), bound);
    return;
  }

  // each row first, all rows at once (a lane per row), then each column the same way
  int m[4][4], t[4][4];   // [column][row], then [row][column]
  memcpy(m, coef, sizeof m);
  // m is indexed by column first, so each lane is a row and this pass is horizontal. The halvings
  // drop low bits, so swapping the two passes could change the samples.
  inverse_4_lanes(m);
  transpose_4x4(m, t);
  inverse_4_lanes(t);
  transpose_4x4(t, m);
  // Adding 64 times the prediction before the shift equals adding it afterwards. A block with only
  // a DC of 64 over a prediction of 100 gives (64 + 32 + 6400) >> 6 = 101.
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      res[x][y] = bare ? (m[x][y] + 32) >> 6 : clip_sample((m[x][y] + 32 + 64 * P(x, y)) >> 6, bound);
}

// The same samples written straight into the picture's rows (without the residue colour
// transform, which keeps a bare residual instead).
template <int sx, int sy>
static void inverse_4x4_into(ImageState *img, const imgpel *pred, int bx, int by, int chroma, imgpel **out, int x0,
                             int y0)
{
  // mb_residual is not touched on this path, so no residual mark is set.
  const int(*coef)[4] = img->mb_coeffs[bx][by];
  const int bound = chroma ? img->max_sample_value_uv : img->max_sample_value;
  auto P = [&](int x, int y) { return (int)pred[x * sx + y * sy]; };
  int t[4][4];   // [row][column]
  if (img->qp + img->bitdepth_luma_qp_scale == 0 && img->lossless_qpprime_y_zero_flag) {
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        t[y][x] = clip_sample(coef[x][y] + P(x, y), bound);
  } else {
    int m[4][4];   // [column][row]
    memcpy(m, coef, sizeof m);
    inverse_4_lanes(m);
    transpose_4x4(m, t);
    // The second pass leaves t in [row][column] order, which is how the picture is written, so no
    // transpose back is needed.
    inverse_4_lanes(t);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        t[y][x] = clip_sample((t[y][x] + 32 + 64 * P(x, y)) >> 6, bound);
  }
  for (int y = 0; y < 4; y++) {
    imgpel *row = out[y0 + y] + x0;
    for (int x = 0; x < 4; x++)
      row[x] = (imgpel)t[y][x];
  }
}

void inverse_transform_4x4_into(ImageState *img, int ioff, int joff, int bx, int by, int chroma, imgpel **out,
                                int x0, int y0)
{
  // The prediction is stored by columns: one step in x is 16 samples, one step in y is 1.
  inverse_4x4_into<16, 1>(img, &img->mb_pred[ioff][joff], bx, by, chroma, out, x0, y0);
}

void inverse_transform_4x4_rows_into(ImageState *img, const imgpel *pred, int bx, int by, int chroma, imgpel **out,
                                     int x0, int y0)
{
  inverse_4x4_into<1, 16>(img, pred, bx, by, chroma, out, x0, y0);
}

void inverse_transform_4x4_in_place(ImageState *img, int bx, int by, int chroma, imgpel **out, int x0, int y0)
{
  // Picture rows are reached through separate pointers, while the template needs one fixed stride.
  // The block is therefore gathered into an array with rows of 4.
  imgpel pred[4][4];   // [row][column]
  for (int y = 0; y < 4; y++)
    memcpy(pred[y], out[y0 + y] + x0, sizeof pred[y]);
  inverse_4x4_into<1, 4>(img, &pred[0][0], bx, by, chroma, out, x0, y0);
}

void inverse_transform_4x4(ImageState *img, int ioff, int joff, int bx, int by, int chroma)
{
  inverse_4x4_over<16, 1>(img, &img->mb_pred[ioff][joff], bx, by, chroma);
}

// Hadamard of the DC cells of block rows r0..r0+3, each output dequantised for Intra_16x16.
static void inverse_dc_16x16(ImageState *img, int r0)
{
  int qp = img->qp + img->bitdepth_luma_qp_scale;
  int qp_div6 = qp / 6;
  int s = dequant_table4x4[0][qp % 6][0][0];
  // The first pass reads all 16 cells into m before the second writes any, so the transform can
  // work in place.
  int m[4][4];
  for (int by = 0; by < 4; by++) {
    int c0 = img->mb_coeffs[0][r0 + by][0][0], c1 = img->mb_coeffs[1][r0 + by][0][0];
    int c2 = img->mb_coeffs[2][r0 + by][0][0], c3 = img->mb_coeffs[3][r0 + by][0][0];
    int m0 = c0 + c2, m1 = c0 - c2, m2 = c1 - c3, m3 = c1 + c3;
    // This butterfly turns 1, 2, 3, 4 into 10, -4, 0, -2.
    m[0][by] = m0 + m3;
    m[1][by] = m1 + m2;
    m[2][by] = m1 - m2;
    m[3][by] = m0 - m3;
  }
  for (int bx = 0; bx < 4; bx++) {
    int c0 = m[bx][0], c1 = m[bx][1], c2 = m[bx][2], c3 = m[bx][3];
    int m0 = c0 + c2, m1 = c0 - c2, m2 = c1 - c3, m3 = c1 + c3;
    int f[4] = {m0 + m3, m1 + m2, m1 - m2, m0 - m3};
    for (int by = 0; by < 4; by++) {
      int64 v = (int64)f[by] * s;
      // From qp 36 on the scaling is a left shift; below that it is a rounded right shift. With qp
      // 28 and s 256, an f of 10 gives (2560 + 2) >> 2 = 640.
      if (qp_div6 >= 6)
        v = v * ((int64)1 << (qp_div6 - 6));
      else
        v = (v + (1 << (5 - qp_div6))) >> (6 - qp_div6);
      mark_coeff_block(img, bx, r0 + by);
      img->mb_coeffs[bx][r0 + by][0][0] = clamp_coeff(v);
    }
  }
}

void inverse_dc_transform_16x16_luma(ImageState *img)
{
  inverse_dc_16x16(img, 0);
}

void inverse_dc_transform_16x16_luma_add(ImageState *img, int plane)
{
  // Plane 0 uses block rows 4 to 7, plane 1 rows 8 to 11.
  inverse_dc_16x16(img, 4 + 4 * plane);
}

void inverse_chroma_dc_420(ImageState *img, const int c[4], int uv, int qpc_div6, int scale)
{
  int64 f[4] = {(int64)c[0] + c[1] + c[2] + c[3], (int64)c[0] - c[1] + c[2] - c[3],
                (int64)c[0] + c[1] - c[2] - c[3], (int64)c[0] - c[1] - c[2] + c[3]};
  for (int k = 0; k < 4; k++) {
    int64 v = f[k] * scale;
    // There is no rounding term here, unlike the 4:2:2 and 4:4:4 rules. The shift rounds down: f
    // -3 with scale 176 and qpc_div6 0 gives -528 >> 5 = -17.
    if (qpc_div6 < 5)
      v >>= (5 - qpc_div6);
    else
      v *= (int64)1 << (qpc_div6 - 5);
    // Bit 0 of k picks the block column and bit 1 the row, so for uv 1 the value f[3] goes to
    // block (3, 5).
    mark_coeff_block(img, 2 * uv + (k & 1), 4 + (k >> 1));
    img->mb_coeffs[2 * uv + (k & 1)][4 + (k >> 1)][0][0] = clamp_coeff(v);
  }
}

// The 4:2:2 chroma DC rule of the standard: one rounding, at 2^(6 - qp/6).
static int dequant_chroma_dc_422(int64 v, int scale, int qp_div6)
{
  // With v 3, scale 160 and qp_div6 0 the result is (480 + 32) >> 6 = 8.
  v *= scale;
  if (qp_div6 >= 6)
    return clamp_coeff(v * ((int64)1 << (qp_div6 - 6)));
  return clamp_coeff((v + (1 << (5 - qp_div6))) >> (6 - qp_div6));
}

// The 4:4:4 chroma DC rule that encoder and decoder share: the AC rule, then a rounded
// division by 4. (It equals one rounding at 2^(6 - qp/6) for flat scaling lists.)
static int dequant_chroma_dc_444(int64 v, int scale, int qp_div6)
{
  // The two roundings cannot be merged for arbitrary lists. A product of 24 with qp_div6 0 becomes
  // 2 and then 1, while a single rounding would give (24 + 32) >> 6 = 0.
  v *= scale;
  if (qp_div6 < 4)
    v = (v + (1 << (3 - qp_div6))) >> (4 - qp_div6);
  else
    v *= (int64)1 << (qp_div6 - 4);
  return clamp_coeff((v + 2) >> 2);
}

void inverse_chroma_dc_422(ImageState *img, int m[2][4], int uv, int qpdc_div6, int scale)
{
  // Sums are kept in 64 bits, so neither pass can overflow; only the dequantised result is clamped
  // back to int.
  int64 t[2][4];
  for (int y = 0; y < 4; y++) {
    t[0][y] = (int64)m[0][y] + m[1][y];
    t[1][y] = (int64)m[0][y] - m[1][y];
  }
  // The two block columns were combined above; this pass runs down the four block rows of each.
  for (int x = 0; x < 2; x++) {
    int64 a0 = t[x][0] + t[x][2], a1 = t[x][0] - t[x][2];
    int64 a2 = t[x][1] - t[x][3], a3 = t[x][1] + t[x][3];
    int64 out[4] = {a0 + a3, a1 + a2, a1 - a2, a0 - a3};
    for (int y = 0; y < 4; y++) {
      mark_coeff_block(img, 2 * uv + x, 4 + y);
      img->mb_coeffs[2 * uv + x][4 + y][0][0] = dequant_chroma_dc_422(out[y], scale, qpdc_div6);
    }
  }
}

void inverse_chroma_dc_444(ImageState *img, int r0, int qpc_div6, int scale)
{
  // As in the Intra_16x16 case, d takes the whole first pass before any DC cell is overwritten.
  int64 d[4][4];
  for (int r = 0; r < 4; r++) {
    int64 d0 = img->mb_coeffs[0][r0 + r][0][0], d1 = img->mb_coeffs[1][r0 + r][0][0];
    int64 d2 = img->mb_coeffs[2][r0 + r][0][0], d3 = img->mb_coeffs[3][r0 + r][0][0];
    int64 a0 = d0 + d2, a1 = d0 - d2, a2 = d1 - d3, a3 = d1 + d3;
    d[0][r] = a0 + a3;
    d[1][r] = a1 + a2;
    d[2][r] = a1 - a2;
    d[3][r] = a0 - a3;
  }
  for (int i = 0; i < 4; i++) {
    int64 a0 = d[i][0] + d[i][2], a1 = d[i][0] - d[i][2];
    int64 a2 = d[i][1] - d[i][3], a3 = d[i][1] + d[i][3];
    int64 out[4] = {a0 + a3, a1 + a2, a1 - a2, a0 - a3};
    for (int r = 0; r < 4; r++) {
      mark_coeff_block(img, i, r0 + r);
      img->mb_coeffs[i][r0 + r][0][0] = dequant_chroma_dc_444(out[r], scale, qpc_div6);
    }
  }
}
