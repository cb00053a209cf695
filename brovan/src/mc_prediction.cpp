#include "mc_prediction.h"

#include <cstddef>

#include "block.h"
#include "distortion.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "parset.h"

int wp_luma_round;
int wp_chroma_round;
upsampled_line_reader_fn upsampled_line_reader = get_upsampled_line16_fast;

// One list's prediction of a 4x4 block from the quarter-sample plane of luma (plane -1) or of
// an extra plane of reference ref.
static void get_plane_block4x4(int plane, imgpel pred[16], int pic_x, int pic_y, const short *mv,
                               int ref, int list)
{
  StorablePicture *p = listX[list][ref];
  imgpel **qpel = plane < 0 ? p->imgY_qpel : plane == 0 ? p->imgAD1_qpel : p->imgAD2_qpel;
  const int x = 4 * pic_x + mv[0] + 16;
  const int y = 4 * pic_y + mv[1] + 16;
  const int W = 4 * (p->size_x + 7);
  const int H = 4 * (p->size_y + 7);
  if (x > 0 && x < W - 17 && y > 0 && y < H - 17) {
    // inside the plane: the rows read in place
    upsampled_line_reader = get_upsampled_line16_fast;
    for (int j = 0; j < 4; j++) {
      const imgpel *row = qpel[y + 4 * j] + x;
      for (int i = 0; i < 4; i++)
        pred[4 * j + i] = row[4 * i];
    }
    return;
  }
  upsampled_line_reader = get_upsampled_line16_clipped;
  for (int j = 0; j < 4; j++) {
    const imgpel *row = upsampled_line_reader(qpel, y + 4 * j, x, H, W);
    for (int i = 0; i < 4; i++)
      pred[4 * j + i] = row[4 * i];
  }
}

static int weighting_applies(void)
{
  if (active_pps == NULL)
    return 0;
  if (img->type == B_SLICE)
    return active_pps->weighted_bipred_idc != 0;
  return active_pps->weighted_pred_flag && (img->type == P_SLICE || img->type == SP_SLICE);
}

// Explicit weights are sent per frame reference; a field macroblock of an MBAFF frame reaches
// the two fields of frame reference k with the indices 2k and 2k + 1. Implicit weights are
// indexed by the reference itself.
static int weight_index(int ref)
{
  const int explicit_weights = img->type != B_SLICE || active_pps->weighted_bipred_idc == 1;
  return (img->mb_data[img->current_mb_nr].list_offset != 0 && explicit_weights) ? ref >> 1 : ref;
}

// The standard's weighted sample prediction. Its rounding terms follow from the denominator
// alone (1 << (log2_denom - 1) for one list, 1 << log2_denom for two, which is still right at
// denominator 0), so the prediction does not depend on when the slice set-up fills
// wp_luma_round and wp_chroma_round.
static int weighted_single(int v, int weight, int offset, int log2_denom)
{
  if (log2_denom >= 1)
    return ((weight * v + (1 << (log2_denom - 1))) >> log2_denom) + offset;
  return weight * v + offset;
}

static int weighted_both(int f, int b, int w0, int w1, int o0, int o1, int log2_denom)
{
  return ((w0 * f + w1 * b + (1 << log2_denom)) >> (log2_denom + 1)) + ((o0 + o1 + 1) >> 1);
}

// Implicit weights follow the order counts of the pictures a block predicts from: a field
// macroblock of an MBAFF frame takes the pair tables of its own field lists. Explicit pairs are
// those of the frame references.
static int pair_tables(void)
{
  const int implicit = img->type == B_SLICE && active_pps->weighted_bipred_idc == 2;
  return implicit ? img->mb_data[img->current_mb_nr].list_offset : 0;
}

// Offsets are coded in units of 8-bit samples; at higher bit depths they scale with the
// sample range, as a decoder applies them.
static int scaled_offset(int offset, int bitdepth)
{
  return offset * (1 << (bitdepth - 8));
}

static short ******vector_set(int dir, int l0_mode, int l1_mode, int l0_ref, int l1_ref)
{
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  if (dir == 2 && l0_mode == 1 && l1_mode == 1 && l0_ref == 0 && l1_ref == 0) {
    if (mb->bipred_me == 1)
      return img->bipred_mv_l0;
    if (mb->bipred_me == 2)
      return img->bipred_mv_l1;
  }
  return img->motion_vectors;
}

// The extra planes (plane 0 or 1) are predicted as luma (plane -1): same vectors, luma weights.
static void luma4x4_from_set(int plane, short ******vectors, int block_x, int block_y, int dir,
                             int l0_mode, int l1_mode, int l0_ref, int l1_ref)
{
  const int list_offset = img->mb_data[img->current_mb_nr].list_offset;
  const int pic_x = img->opix_x + block_x, pic_y = img->opix_y + block_y;
  const int by = block_y >> 2, bx = block_x >> 2;
  imgpel f[16], b[16];
  if (dir == 0 || dir == 2)
    get_plane_block4x4(plane, f, pic_x, pic_y, vectors[by][bx][0][l0_ref][l0_mode], l0_ref, 0 + list_offset);
  if (dir == 1 || dir == 2)
    get_plane_block4x4(plane, b, pic_x, pic_y, vectors[by][bx][1][l1_ref][l1_mode], l1_ref, 1 + list_offset);

  const int weighted = weighting_applies();
  const int denom = luma_log2_weight_denom;
  const int w0 = weighted ? weight_index(l0_ref) : 0, w1 = weighted ? weight_index(l1_ref) : 0;
  // The reference index of a list the block does not use is -1.
  const int pt = weighted ? pair_tables() : 0;
  const int o0 = weighted && dir != 1 ? scaled_offset(wp_offset[0][w0][0], img->bitdepth_luma) : 0;
  const int o1 = weighted && dir != 0 ? scaled_offset(wp_offset[1][w1][0], img->bitdepth_luma) : 0;
  if (!weighted) {
    // The plain cases in loops of their own, which the compiler lays out row by row.
    const imgpel *one = dir == 0 ? f : b;
    for (int j = 0; j < 4; j++) {
      imgpel *out = &img->mb_pred[block_y + j][block_x];
      if (dir == 2)
        for (int i = 0; i < 4; i++)
          out[i] = (imgpel)((f[4 * j + i] + b[4 * j + i] + 1) >> 1);
      else
        for (int i = 0; i < 4; i++)
          out[i] = one[4 * j + i];
    }
    return;
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int k = 4 * j + i;
      int v;
      if (dir == 2)
        v = weighted_both(f[k], b[k], wbp_weight[pt][w0][w1][0], wbp_weight[pt + 1][w0][w1][0], o0, o1, denom);
      else if (dir == 0)
        v = weighted_single(f[k], wp_weight[0][w0][0], o0, denom);
      else
        v = weighted_single(b[k], wp_weight[1][w1][0], o1, denom);
      img->mb_pred[block_y + j][block_x + i] = (imgpel)clip_luma_sample(v);
    }
}

void predict_inter_luma4x4(int block_x, int block_y, int dir, int l0_mode, int l1_mode, int l0_ref,
                           int l1_ref)
{
  luma4x4_from_set(-1, vector_set(dir, l0_mode, l1_mode, l0_ref, l1_ref), block_x, block_y, dir,
                   l0_mode, l1_mode, l0_ref, l1_ref);
}

void predict_inter_luma_add4x4(int plane, int block_x, int block_y, int dir, int l0_mode, int l1_mode,
                               int l0_ref, int l1_ref)
{
  luma4x4_from_set(plane, vector_set(dir, l0_mode, l1_mode, l0_ref, l1_ref), block_x, block_y, dir,
                   l0_mode, l1_mode, l0_ref, l1_ref);
}

void predict_inter_luma4x4_for_search(int block_x, int block_y, int dir, int l0_mode, int l1_mode,
                                      int l0_ref, int l1_ref, int set)
{
  luma4x4_from_set(-1, set ? img->bipred_mv_l0 : img->bipred_mv_l1, block_x, block_y, dir, l0_mode,
                   l1_mode, l0_ref, l1_ref);
}

static inline int clamp_int(int lo, int hi, int v)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// The samples of a 4x4 chroma block that share a luma block's vector (step_x by step_y of them)
// have one fraction, so one set of weights; where each group's samples and their right and
// lower neighbours lie inside the plane, no coordinate needs a clamp and a sample reads its
// neighbours in place (the neighbour of weight 0 too, the same as reading the sample twice).
// 0 when a group reaches past an edge: then nothing is written.
template <int FX, int FY>
static int predict_chroma_groups_inside(imgpel pred[16], int block_c_x, int block_c_y, short ******vectors,
                                        int list, int ref, int mode, imgpel **plane, int xm, int ym, int adjustment)
{
  static_assert((FX == 4 || FX == 8) && (FY == 4 || FY == 8), "a chroma sample is 4 or 8 vector units");
  constexpr int SX = FX == 8 ? 3 : 2, SY = FY == 8 ? 3 : 2;
  constexpr int step_x = 16 / FX, step_y = 16 / FY;  // chroma samples a luma 4x4 block covers
  const int opix_c_x = img->opix_c_x, opix_c_y = img->opix_c_y;
  for (int gy = block_c_y; gy < block_c_y + 4; gy += step_y)
    for (int gx = block_c_x; gx < block_c_x + 4; gx += step_x) {
      const short *mv = vectors[gy / step_y][gx / step_x][list][ref][mode];
      const int x0 = opix_c_x + gx + (mv[0] >> SX), y0 = opix_c_y + gy + ((mv[1] + adjustment) >> SY);
      if (x0 < 0 || x0 + step_x > xm || y0 < 0 || y0 + step_y > ym)
        return 0;
    }
  for (int gy = block_c_y; gy < block_c_y + 4; gy += step_y)
    for (int gx = block_c_x; gx < block_c_x + 4; gx += step_x) {
      const short *mv = vectors[gy / step_y][gx / step_x][list][ref][mode];
      const int mvy = mv[1] + adjustment;
      const int x0 = opix_c_x + gx + (mv[0] >> SX), y0 = opix_c_y + gy + (mvy >> SY);
      const int ax = mv[0] & (FX - 1), ay = mvy & (FY - 1);
      const int w00 = (FX - ax) * (FY - ay), w01 = ax * (FY - ay), w10 = (FX - ax) * ay, w11 = ax * ay;
      for (int j = 0; j < step_y; j++) {
        const imgpel *r0 = plane[y0 + j] + x0, *r1 = plane[y0 + j + 1] + x0;
        imgpel *out = pred + 4 * (gy - block_c_y + j) + (gx - block_c_x);
        for (int i = 0; i < step_x; i++) {
          const int v = w00 * r0[i] + w01 * r0[i + 1] + w10 * r1[i] + w11 * r1[i + 1] + FX * FY / 2;
          out[i] = (imgpel)((unsigned)v / (FX * FY));
        }
      }
    }
  return 1;
}

// fx, fy: the vector units of one chroma sample (64 over the chroma macroblock size), given
// as constants for the three chroma formats so that the divisions by them become shifts (0:
// taken from the picture).
template <int FX, int FY>
static void predict_chroma_block4x4_in(imgpel pred[16], int block_c_x, int block_c_y, short ******vectors,
                                       int list, int ref, int mode, int uv)
{
  const int list_offset = img->mb_data[img->current_mb_nr].list_offset;
  StorablePicture *p = listX[list + list_offset][ref];
  imgpel **plane = p->imgUV[uv];
  const int fx = FX ? FX : 64 / img->mb_cr_size_x, fy = FY ? FY : 64 / img->mb_cr_size_y;
  const int xm = img->width_cr - 1;
  const int ym = list_offset ? img->height_cr / 2 - 1 : img->height_cr - 1;
  const int step_x = img->mb_cr_size_x / 4, step_y = img->mb_cr_size_y / 4;
  const int opix_c_x = img->opix_c_x, opix_c_y = img->opix_c_y;
  const int adjustment = p->chroma_vector_adjustment;
  if constexpr (FX != 0 && FY != 0) {
    if (predict_chroma_groups_inside<FX, FY>(pred, block_c_x, block_c_y, vectors, list, ref, mode, plane, xm, ym,
                                             adjustment))
      return;
  }
  for (int j = block_c_y; j < block_c_y + 4; j++)
    for (int i = block_c_x; i < block_c_x + 4; i++) {
      const short *mv = vectors[j / step_y][i / step_x][list][ref][mode];
      const int X = fx * (opix_c_x + i) + mv[0];
      const int Y = fy * (opix_c_y + j) + mv[1] + adjustment;
      const int x0 = clamp_int(0, xm, X / fx), x1 = clamp_int(0, xm, (X + fx - 1) / fx);
      const int y0 = clamp_int(0, ym, Y / fy), y1 = clamp_int(0, ym, (Y + fy - 1) / fy);
      const int ax = X & (fx - 1), ay = Y & (fy - 1);
      const int v = (fx - ax) * (fy - ay) * plane[y0][x0] + ax * (fy - ay) * plane[y0][x1] +
                    (fx - ax) * ay * plane[y1][x0] + ax * ay * plane[y1][x1] + fx * fy / 2;
      pred[4 * (j - block_c_y) + (i - block_c_x)] = (imgpel)(v / (fx * fy));
    }
}

void predict_chroma_block4x4(imgpel pred[16], int block_c_x, int block_c_y, short ******vectors,
                             int list, int ref, int mode, int uv)
{
  const int fx = 64 / img->mb_cr_size_x, fy = 64 / img->mb_cr_size_y;
  if (fx == 8 && fy == 8)
    predict_chroma_block4x4_in<8, 8>(pred, block_c_x, block_c_y, vectors, list, ref, mode, uv);
  else if (fx == 8 && fy == 4)
    predict_chroma_block4x4_in<8, 4>(pred, block_c_x, block_c_y, vectors, list, ref, mode, uv);
  else if (fx == 4 && fy == 4)
    predict_chroma_block4x4_in<4, 4>(pred, block_c_x, block_c_y, vectors, list, ref, mode, uv);
  else
    predict_chroma_block4x4_in<0, 0>(pred, block_c_x, block_c_y, vectors, list, ref, mode, uv);
}

void copy_intra_chroma4x4(int uv, int block_c_x, int block_c_y)
{
  const int mode = img->mb_data[img->current_mb_nr].chroma_intra_mode;
  for (int j = block_c_y; j < block_c_y + 4; j++)
    for (int i = block_c_x; i < block_c_x + 4; i++)
      img->mb_pred[j][i] = chroma_intra_candidates[uv][mode][j][i];
}

void predict_inter_chroma4x4(int uv, int block_c_x, int block_c_y, int dir, int l0_mode,
                             int l1_mode, int l0_ref, int l1_ref)
{
  if (dir == -1) {
    copy_intra_chroma4x4(uv, block_c_x, block_c_y);
    return;
  }
  short ******vectors = vector_set(dir, l0_mode, l1_mode, l0_ref, l1_ref);
  imgpel f[16], b[16];
  if (dir == 0 || dir == 2)
    predict_chroma_block4x4(f, block_c_x, block_c_y, vectors, 0, l0_ref, l0_mode, uv);
  if (dir == 1 || dir == 2)
    predict_chroma_block4x4(b, block_c_x, block_c_y, vectors, 1, l1_ref, l1_mode, uv);

  const int weighted = weighting_applies();
  const int denom = chroma_log2_weight_denom;
  const int w0 = weighted ? weight_index(l0_ref) : 0, w1 = weighted ? weight_index(l1_ref) : 0;
  const int c = uv + 1;
  // The reference index of a list the block does not use is -1.
  const int pt = weighted ? pair_tables() : 0;
  const int o0 = weighted && dir != 1 ? scaled_offset(wp_offset[0][w0][c], img->bitdepth_chroma) : 0;
  const int o1 = weighted && dir != 0 ? scaled_offset(wp_offset[1][w1][c], img->bitdepth_chroma) : 0;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int k = 4 * j + i;
      int v;
      if (weighted) {
        if (dir == 2)
          v = weighted_both(f[k], b[k], wbp_weight[pt][w0][w1][c], wbp_weight[pt + 1][w0][w1][c], o0, o1, denom);
        else if (dir == 0)
          v = weighted_single(f[k], wp_weight[0][w0][c], o0, denom);
        else
          v = weighted_single(b[k], wp_weight[1][w1][c], o1, denom);
        v = clip_chroma_sample(v);
      } else if (dir == 2) {
        v = (f[k] + b[k] + 1) >> 1;
      } else {
        v = dir == 0 ? f[k] : b[k];
      }
      img->mb_pred[block_c_y + j][block_c_x + i] = (imgpel)v;
    }
}

int predict_inter_luma8x8_blocks(int b8, int *cost)
{
  int cost4x4 = 0, cost8x8 = 0;
  const int first = b8 < 0 ? 0 : b8, last = b8 < 0 ? 3 : b8;
  for (int k = first; k <= last; k++) {
    int dir, l0_mode, l1_mode, l0_ref, l1_ref;
    get_block8x8_modes_and_refs(k, &dir, &l0_mode, &l1_mode, &l0_ref, &l1_ref);
    const int x8 = 8 * (k & 1), y8 = 8 * (k >> 1);
    int diff64[64];
    int n = 0;
    for (int y = y8; y < y8 + 8; y += 4)
      for (int x = x8; x < x8 + 8; x += 4) {
        predict_inter_luma4x4(x, y, dir, l0_mode, l1_mode, l0_ref, l1_ref);
        int diff[16];
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            diff[4 * j + i] = diff64[n++] =
                source_luma[img->opix_y + y + j][img->opix_x + x + i] - img->mb_pred[y + j][x + i];
        cost4x4 += compute_satd_4x4(diff, input->UseHadamard);
      }
    cost8x8 += compute_satd_8x8(diff64, input->UseHadamard);
  }
  if (input->Transform8x8Mode == 2 || cost8x8 < cost4x4)
    return 1;
  *cost += cost4x4 - cost8x8;
  return 0;
}

void get_block8x8_modes_and_refs(int b8, int *dir, int *l0_mode, int *l1_mode, int *l0_ref,
                                 int *l1_ref)
{
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  const int x = img->block_x + 2 * (b8 % 2), y = img->block_y + 2 * (b8 / 2);
  const int ref0 = enc_picture->ref_idx[0][y][x];
  const int mode = mb->part8x8_mode[b8];
  *dir = mb->part8x8_pred_dir[b8];
  if (img->type != B_SLICE) {
    *l0_ref = ref0;
    *l1_ref = 0;
    *l0_mode = mode;
    *l1_mode = 0;
    return;
  }
  const int ref1 = enc_picture->ref_idx[1][y][x];
  switch (*dir) {
  case -1:
    *l0_ref = *l1_ref = -1;
    *l0_mode = *l1_mode = 0;
    break;
  case 0:
    *l0_ref = ref0;
    *l1_ref = 0;
    *l0_mode = mode;
    *l1_mode = 0;
    break;
  case 1:
    *l0_ref = 0;
    *l1_ref = ref1;
    *l0_mode = 0;
    *l1_mode = mode;
    break;
  default:
    *l0_ref = ref0;
    *l1_ref = ref1;
    *l0_mode = *l1_mode = mode;
    break;
  }
}
