#include "sp_transform.h"

#include <cmath>
#include <cstdlib>

#include "../../common/transform_tables.h"
#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "ref_access.h"
#include "vlc.h"

namespace {

inline int clip3(int low, int high, int v)
{
  return v < low ? low : (v > high ? high : v);
}

inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// One quantiser: QP / 6, QP % 6 and the shift of the level formula.
struct Quantiser {
  int per, rem, bits;
};

Quantiser quantiser_of(int q)
{
  return Quantiser{q / 6, q % 6, 15 + q / 6};
}

int chroma_qp_of(int q, int uv)
{
  return chroma_qp_table[clip3(0, 51, q + img->chroma_qp_offset[uv])];
}

int64 magnitude(int64 v)
{
  return v < 0 ? -v : v;
}

int64 with_sign(int64 a, int64 b)
{
  return b < 0 ? -a : a;
}

// What differs between the 4x4 coefficients (luma and chroma AC) and the chroma DC terms.
struct Position {
  int x, y;      // place in the quantiser tables
  int norm;      // transform norm of the position (16 for chroma DC)
  int dc;        // 1 for chroma DC: one more bit of quantiser shift, one less of dequantiser
};

// Level of value v with quantiser q and rounding offset.
int64 level_of(int64 v, const Quantiser &q, const Position &at, int64 offset)
{
  return (magnitude(v) * quant_coef_4x4[q.rem][at.x][at.y] + offset) >> (q.bits + at.dc);
}

// The decoder's dequantisation of a residual level.
int64 dequantise(int64 level, const Quantiser &q, const Position &at)
{
  return (level * dequant_coef_4x4[q.rem][at.x][at.y] * at.norm * ((int64)1 << q.per)) >> (6 - at.dc);
}

// The decoder's requantisation with QS and scaling back: the coefficient it transforms.
int64 requantise(int64 t, const Quantiser &qs, const Position &at)
{
  const int64 half = (int64)1 << (qs.bits + at.dc - 1);
  const int64 level = with_sign(level_of(t, qs, at, half), t);
  return level * dequant_coef_4x4[qs.rem][at.x][at.y] * ((int64)1 << qs.per);
}

struct Choice {
  int level;  // signed
  int64 reconstructed;
};

// The level of one coefficient c with predicted coefficient p. Two candidates: the residual
// against the QS-requantised prediction and against the plain prediction; when both are nonzero
// and differ, the cheaper in distortion plus rate wins.
Choice choose_level(int64 c, int64 p, int run, const Quantiser &q, const Quantiser &qs, const Position &at,
                    double lambda)
{
  // Rounding of the residual quantiser: a sixth, doubled with the doubled shift of chroma DC.
  const int64 r = (((int64)1 << q.bits) / 6) << at.dc;
  const int64 qs_half = (int64)1 << (qs.bits + at.dc - 1);
  const int64 scale_qs = quant_coef_4x4[qs.rem][at.x][at.y];
  const int64 p_requant = with_sign((level_of(p, qs, at, qs_half) << (qs.bits + at.dc)) / scale_qs, p);
  const int64 e[2] = {c - p_requant, c - p};
  int64 level[2];
  for (int n = 0; n < 2; n++)
    level[n] = level_of(e[n], q, at, r);

  int pick = 0;
  if (level[0] != level[1] && level[0] != 0 && level[1] != 0) {
    double cost[2];
    for (int n = 0; n < 2; n++) {
      const int signed_level = (int)with_sign(level[n], e[n] < 0 ? -1 : 1);
      int length, info;
      if (at.dc)
        level_run_chroma_dc_to_code(signed_level, run, &length, &info);
      else
        level_run_16_to_code(signed_level, run, &length, &info);
      const double d = (double)(c - dequantise(signed_level, q, at) - p);
      cost[n] = d * d + lambda * length;
    }
    if (cost[0] < cost[1])
      pick = 0;
    else if (cost[0] > cost[1])
      pick = 1;
    else
      pick = level[0] <= level[1] ? 0 : 1;
  } else if (level[0] != level[1]) {
    level[0] = 0;
  }
  int64 chosen = level[pick];
  if (at.dc && input->SymbolMode == 0 && img->qp < 4 && chosen > 2063)
    chosen = 2063;
  Choice out;
  out.level = (int)with_sign(chosen, e[pick] < 0 ? -1 : 1);
  out.reconstructed = requantise(dequantise(out.level, q, at) + p, qs, at);
  return out;
}

// Inverse transform of coefficients that hold the prediction: samples clipped to max.
void reconstruct_block(int m[4][4], int max, int out[4][4])
{
  inverse_transform_4x4(m);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      out[j][i] = clip3(0, max, (m[j][i] + 32) >> 6);
}

// Levels of scan positions first..15 of one 4x4 block; c holds the coefficients of the source
// and becomes the coefficients the decoder transforms. Returns 1 when a level is nonzero.
int code_block(int c[4][4], const int p[4][4], int first, const Quantiser &q, const Quantiser &qs,
               int *levels, int *runs, int *coeff_cost, const byte (*scan)[2])
{
  const double lambda = sp_level_lambda(current_mb()->qp);
  int nonzero = 0, run = -1, n = 0;
  for (int k = first; k < 16; k++) {
    const int x = scan[k][0], y = scan[k][1];
    run++;
    const Position at{x, y, transform_norm_4x4[x][y], 0};
    const Choice ch = choose_level(c[y][x], p[y][x], run, q, qs, at, lambda);
    if (ch.level) {
      nonzero = 1;
      if (coeff_cost)
        *coeff_cost += abs(ch.level) > 1 ? 999999 : coeff_cost_4x4[input->DisableThresholding][run];
      levels[n] = ch.level;
      runs[n] = run;
      n++;
      run = -1;
    }
    c[y][x] = (int)ch.reconstructed;
  }
  levels[n] = 0;
  return nonzero;
}

// The samples of a luma block's coefficients into mb_residual and the picture.
void put_luma_block(int m[4][4], int block_x, int block_y)
{
  int out[4][4];
  reconstruct_block(m, img->max_sample_value, out);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      img->mb_residual[j][i] = out[j][i];
      enc_picture->imgY[img->pix_y + block_y + j][img->pix_x + block_x + i] = (imgpel)out[j][i];
    }
}

} // namespace

double sp_level_lambda(int qp)
{
  return 0.85 * pow(2.0, (qp - 12) / 3.0) * 4;
}

int transform_quant_luma4x4_sp(int block_x, int block_y, int *coeff_cost)
{
  const Macroblock *mb = current_mb();
  const int b8 = 2 * (block_y / 8) + block_x / 8;
  const int b4 = 2 * ((block_y / 4) % 2) + (block_x / 4) % 2;
  int c[4][4], p[4][4];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      p[j][i] = img->mb_pred[block_y + j][block_x + i];
      c[j][i] = img->mb_residual[j][i] + p[j][i];
    }
  forward_transform_4x4(c);
  forward_transform_4x4(p);
  const int nonzero = code_block(c, p, 0, quantiser_of(mb->qp), quantiser_of(mb->qpsp), img->cofAC[b8][b4][0],
                                 img->cofAC[b8][b4][1], coeff_cost, current_scan(mb));
  put_luma_block(c, block_x, block_y);
  return nonzero;
}

void copy_block4x4_sp(int block_x, int block_y)
{
  const Quantiser qs = quantiser_of(current_mb()->qpsp);
  int m[4][4];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      m[j][i] = img->mb_pred[block_y + j][block_x + i];
  forward_transform_4x4(m);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      m[j][i] = (int)requantise(m[j][i], qs, Position{i, j, transform_norm_4x4[i][j], 0});
  put_luma_block(m, block_x, block_y);
}

int transform_quant_chroma_sp(int uv, int cr_cbp)
{
  Macroblock *mb = current_mb();
  const Quantiser q = quantiser_of(chroma_qp_of(mb->qp, uv));
  const Quantiser qs = quantiser_of(chroma_qp_of(mb->qpsp, uv));
  const byte (*scan)[2] = current_scan(mb);

  // [block][row][column], blocks in raster order.
  int c[4][4][4], p[4][4][4];
  for (int b = 0; b < 4; b++) {
    const int x0 = 4 * (b % 2), y0 = 4 * (b / 2);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        p[b][j][i] = img->mb_pred[y0 + j][x0 + i];
        c[b][j][i] = img->mb_residual[y0 + j][x0 + i] + p[b][j][i];
      }
    forward_transform_4x4(c[b]);
    forward_transform_4x4(p[b]);
  }

  // DC: 2x2 Hadamard of the four DC terms (TL, TR, BL, BR).
  auto hadamard = [](const int d[4], int64 m[4]) {
    m[0] = (int64)d[0] + d[1] + d[2] + d[3];
    m[1] = (int64)d[0] + d[2] - d[1] - d[3];
    m[2] = (int64)d[0] + d[1] - d[2] - d[3];
    m[3] = (int64)d[0] + d[3] - d[1] - d[2];
  };
  const int cd[4] = {c[0][0][0], c[1][0][0], c[2][0][0], c[3][0][0]};
  const int pd[4] = {p[0][0][0], p[1][0][0], p[2][0][0], p[3][0][0]};
  int64 ms[4], mp[4], mq[4];
  hadamard(cd, ms);
  hadamard(pd, mp);
  const double lambda = sp_level_lambda(mb->qp);
  int *dc_levels = img->cofDC[uv + 1][0];
  int *dc_runs = img->cofDC[uv + 1][1];
  int n = 0, run = -1;
  for (int k = 0; k < 4; k++) {
    run++;
    const Choice ch = choose_level(ms[k], mp[k], run, q, qs, Position{0, 0, 16, 1}, lambda);
    if (ch.level) {
      mb->coded_block_bits |= (uint64_t)0xF << (16 + 4 * uv);
      if (cr_cbp < 1)
        cr_cbp = 1;
      dc_levels[n] = ch.level;
      dc_runs[n] = run;
      n++;
      run = -1;
    }
    mq[k] = ch.reconstructed;
  }
  dc_levels[n] = 0;
  // Back to the DC positions with the decoder's arithmetic halving (the standard's (f x 16) >> 5).
  c[0][0][0] = (int)((mq[0] + mq[1] + mq[2] + mq[3]) >> 1);
  c[1][0][0] = (int)((mq[0] - mq[1] + mq[2] - mq[3]) >> 1);
  c[2][0][0] = (int)((mq[0] + mq[1] - mq[2] - mq[3]) >> 1);
  c[3][0][0] = (int)((mq[0] - mq[1] - mq[2] + mq[3]) >> 1);

  int ac_present = 0;
  for (int b = 0; b < 4; b++) {
    if (code_block(c[b], p[b], 1, q, qs, img->cofAC[4 + uv][b][0], img->cofAC[4 + uv][b][1], nullptr, scan)) {
      mb->coded_block_bits |= (uint64_t)1 << (16 + 4 * uv + b);
      ac_present = 1;
    }
    const int x0 = 4 * (b % 2), y0 = 4 * (b / 2);
    int out[4][4];
    reconstruct_block(c[b], img->max_sample_value_uv, out);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        img->mb_residual[y0 + j][x0 + i] = out[j][i];
        enc_picture->imgUV[uv][img->pix_c_y + y0 + j][img->pix_c_x + x0 + i] = (imgpel)out[j][i];
      }
  }
  return ac_present ? 2 : cr_cbp;
}

void copy_block8x8_sp(int mb_x, int mb_y)
{
  for (int block_y = mb_y; block_y < mb_y + 8; block_y += 4)
    for (int block_x = mb_x; block_x < mb_x + 8; block_x += 4)
      copy_block4x4_sp(block_x, block_y);
}
