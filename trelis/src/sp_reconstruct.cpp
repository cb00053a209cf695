#include "sp_reconstruct.h"

#include <cstdlib>

#include "../../common/transform_tables.h"
#include "mbuffer.h"
#include "transform.h"

namespace {

// Quantiser parameters of one QP value.
struct QuantParams {
  int div6, mod6;
};

QuantParams params_of(int q)
{
  return QuantParams{q / 6, q % 6};
}

int chroma_qp_of(int q, int uv)
{
  int offset = uv == 0 ? dec_picture->chroma_qp_index_offset : dec_picture->second_chroma_qp_index_offset;
  int index = q + offset;
  index = index < 0 ? 0 : (index > 51 ? 51 : index);
  return chroma_qp_table[index];
}

// The standard's forward core transform of a 4x4 block p[x][y], rows then columns.
void forward_core_4x4(const int p[4][4], int c[4][4])
{
  int t[4][4];
  for (int y = 0; y < 4; y++) {
    int s = p[0][y] + p[3][y], d = p[0][y] - p[3][y];
    int s2 = p[1][y] + p[2][y], d2 = p[1][y] - p[2][y];
    t[0][y] = s + s2;
    t[1][y] = 2 * d + d2;
    t[2][y] = s - s2;
    t[3][y] = d - 2 * d2;
  }
  for (int x = 0; x < 4; x++) {
    int s = t[x][0] + t[x][3], d = t[x][0] - t[x][3];
    int s2 = t[x][1] + t[x][2], d2 = t[x][1] - t[x][2];
    c[x][0] = s + s2;
    c[x][1] = 2 * d + d2;
    c[x][2] = s - s2;
    c[x][3] = d - 2 * d2;
  }
}

// Requantisation with QS: the level of value v, rounded to the nearest (shift 15 + QS/6, one
// more for chroma DC).
int quantise_qs(int64 v, int scale, int shift)
{
  int64 magnitude = ((v < 0 ? -v : v) * scale + ((int64)1 << (shift - 1))) >> shift;
  return clamp_coeff(v > 0 ? magnitude : -magnitude);
}

int switching_form(void)
{
  return img->type == SI_SLICE || img->sp_switch;
}

// One coefficient: level = the residual level (re-derived from its dequantised value with the
// QP that dequantised it), pred = the transformed prediction. Returns the requantised level.
int combine(int level, int64 pred, const QuantParams &qp, const QuantParams &qs, int x, int y, int dc_shift)
{
  const int scale2 = quant_coef_4x4[qs.mod6][x][y];
  const int shift = 15 + qs.div6 + dc_shift;
  if (switching_form())
    return clamp_coeff((int64)quantise_qs(pred, scale2, shift) + level);
  const int norm = dc_shift ? 16 : transform_norm_4x4[x][y];
  int64 dequantised = (int64)level * dequant_coef_4x4[qp.mod6][x][y] * norm * ((int64)1 << qp.div6);
  int64 sum = (dequantised >> (6 - dc_shift)) + pred;
  return quantise_qs(sum, scale2, shift);
}

int level_of(int coefficient, const QuantParams &qp, int x, int y)
{
  return (coefficient >> qp.div6) / dequant_coef_4x4[qp.mod6][x][y];
}

int rescale_qs(int level, const QuantParams &qs, int x, int y)
{
  return clamp_coeff((int64)level * dequant_coef_4x4[qs.mod6][x][y] * ((int64)1 << qs.div6));
}

// The AC (first 1) or all (first 0) coefficients of one 4x4 block.
void combine_block(int (*coef)[4], const int cpred[4][4], const QuantParams &qp, const QuantParams &qs, int first)
{
  for (int k = first; k < 16; k++) {
    int x = k % 4, y = k / 4;
    int level = level_of(coef[x][y], qp, x, y);
    coef[x][y] = rescale_qs(combine(level, cpred[x][y], qp, qs, x, y, 0), qs, x, y);
  }
}

} // namespace

void reconstruct_sp_block_4x4(ImageState *img, int ioff, int joff, int bx, int by)
{
  int p[4][4], cpred[4][4];
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      p[x][y] = img->mb_pred[ioff + x][joff + y];
  forward_core_4x4(p, cpred);

  // The residual was dequantised with the macroblock's QP, in SI slices too; only the
  // requantisation uses QS.
  mark_coeff_block(img, bx, by);
  combine_block(img->mb_coeffs[bx][by], cpred, params_of(img->qp), params_of(img->qpsp), 0);

  // The prediction is inside the coefficients now: transform them alone.
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      img->mb_pred[ioff + x][joff + y] = 0;
  inverse_transform_4x4(img, ioff, joff, bx, by, 0);
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      img->mb_pred[ioff + x][joff + y] = (imgpel)p[x][y];
}

void reconstruct_sp_chroma(ImageState *img, int first)
{
  const int uv = first / 2;
  const QuantParams qpc = params_of(chroma_qp_of(img->qp, uv));
  const QuantParams qsc = params_of(chroma_qp_of(img->qpsp, uv));

  int cpred[2][2][4][4];
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) {
      int p[4][4];
      for (int x = 0; x < 4; x++)
        for (int y = 0; y < 4; y++) {
          p[x][y] = img->mb_pred[4 * i + x][4 * j + y];
          img->mb_pred[4 * i + x][4 * j + y] = 0;
        }
      forward_core_4x4(p, cpred[i][j]);
    }

  // DC: 2x2 Hadamard of the predicted DC terms, m index n = i + 2j.
  const int d00 = cpred[0][0][0][0], d10 = cpred[1][0][0][0], d01 = cpred[0][1][0][0], d11 = cpred[1][1][0][0];
  int64 m[4] = {(int64)d00 + d10 + d01 + d11, (int64)d00 - d10 + d01 - d11, (int64)d00 + d10 - d01 - d11,
                (int64)d00 - d10 - d01 + d11};
  for (int n = 0; n < 4; n++) {
    mark_coeff_block(img, first + n % 2, 4 + n / 2);
    int &cell = img->mb_coeffs[first + n % 2][4 + n / 2][0][0];
    int c = combine(cell, m[n], qpc, qsc, 0, 0, 1);
    m[n] = rescale_qs(c, qsc, 0, 0);
  }

  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++)
      combine_block(img->mb_coeffs[first + i][4 + j], cpred[i][j], qpc, qsc, 1);

  // Back to the DC positions; the halving is the arithmetic shift of the standard's (x * 16) >> 5.
  img->mb_coeffs[first][4][0][0] = clamp_coeff((m[0] + m[1] + m[2] + m[3]) >> 1);
  img->mb_coeffs[first + 1][4][0][0] = clamp_coeff((m[0] - m[1] + m[2] - m[3]) >> 1);
  img->mb_coeffs[first][5][0][0] = clamp_coeff((m[0] + m[1] - m[2] - m[3]) >> 1);
  img->mb_coeffs[first + 1][5][0][0] = clamp_coeff((m[0] - m[1] - m[2] + m[3]) >> 1);
}
