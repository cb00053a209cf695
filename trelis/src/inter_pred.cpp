#include "inter_pred.h"

#include <cstdio>

#include "mbuffer.h"
#include "motion.h"
#include "parset.h"

static inline int clip_to(int maximum, int v) { return v < 0 ? 0 : v > maximum ? maximum : v; }
static inline int clamp(int low, int high, int v) { return v < low ? low : v > high ? high : v; }

// State of the macroblock being predicted.
static int list_offset;
static int chroma_row_bound;
static DirectSpatialRefs spatial_refs;

static inline int field_mb(ImageState *img)
{
  return img->MbaffFrameFlag && img->mb_data[img->current_mb_nr].mb_field;
}

// The entry ref of a list as motion compensation needs it; an empty entry is a bitstream error.
static StorablePicture *reference_picture(StorablePicture **list, int list_size, int ref)
{
  if (ref < 0 || ref >= list_size || ref >= MAX_LIST_SIZE || list[ref] == nullptr) {
    snprintf(error_text, ERROR_TEXT_SIZE, "inter prediction: reference index %d has no reference picture", ref);
    report_error_and_exit(error_text, 500);
  }
  return list[ref];
}

// ---------------------------------------------------------------------------------------------
// Quarter-sample luma interpolation

static inline int six_tap(int a, int b, int c, int d, int e, int f)
{
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

static void predict_plane_block_qpel(imgpel **plane, int x_pos, int y_pos, ImageState *img, int block[4][4])
{
  const int dx = x_pos & 3, dy = y_pos & 3;
  const int x0 = x_pos >> 2, y0 = y_pos >> 2;
  const int max_x = dec_picture->size_x - 1;
  const int max_y = (field_mb(img) ? dec_picture->size_y / 2 : dec_picture->size_y) - 1;
  const int maxv = img->max_sample_value;

  // the 9x9 window of clamped reference samples around the block
  int w[9][9];
  int cols[9];
  for (int c = 0; c < 9; c++)
    cols[c] = clamp(0, max_x, x0 - 2 + c);
  for (int r = 0; r < 9; r++) {
    const imgpel *row = plane[clamp(0, max_y, y0 - 2 + r)];
    for (int c = 0; c < 9; c++)
      w[r][c] = row[cols[c]];
  }

  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      int v;
      if (dx == 0 && dy == 0) {
        v = w[y + 2][x + 2];
      } else if (dy == 0) {
        const int *r = w[y + 2];
        int b = clip_to(maxv, (six_tap(r[x], r[x + 1], r[x + 2], r[x + 3], r[x + 4], r[x + 5]) + 16) >> 5);
        v = dx == 2 ? b : (b + r[x + 2 + (dx == 3)] + 1) >> 1;
      } else if (dx == 0) {
        const int c = x + 2;
        int h = clip_to(maxv, (six_tap(w[y][c], w[y + 1][c], w[y + 2][c], w[y + 3][c], w[y + 4][c], w[y + 5][c]) + 16) >> 5);
        v = dy == 2 ? h : (h + w[y + 2 + (dy == 3)][c] + 1) >> 1;
      } else if (dx == 2) {
        int H[6];
        for (int k = 0; k < 6; k++) {
          const int *r = w[y + k];
          H[k] = six_tap(r[x], r[x + 1], r[x + 2], r[x + 3], r[x + 4], r[x + 5]);
        }
        int j = clip_to(maxv, (six_tap(H[0], H[1], H[2], H[3], H[4], H[5]) + 512) >> 10);
        if (dy == 2)
          v = j;
        else
          v = (j + clip_to(maxv, (H[2 + (dy == 3)] + 16) >> 5) + 1) >> 1;
      } else if (dy == 2) {
        int V[6];
        for (int k = 0; k < 6; k++) {
          const int c = x + k;
          V[k] = six_tap(w[y][c], w[y + 1][c], w[y + 2][c], w[y + 3][c], w[y + 4][c], w[y + 5][c]);
        }
        int j = clip_to(maxv, (six_tap(V[0], V[1], V[2], V[3], V[4], V[5]) + 512) >> 10);
        v = (j + clip_to(maxv, (V[2 + (dx == 3)] + 16) >> 5) + 1) >> 1;
      } else {
        const int *r = w[y + 2 + (dy == 3)];
        int b = clip_to(maxv, (six_tap(r[x], r[x + 1], r[x + 2], r[x + 3], r[x + 4], r[x + 5]) + 16) >> 5);
        const int c = x + 2 + (dx == 3);
        int h = clip_to(maxv, (six_tap(w[y][c], w[y + 1][c], w[y + 2][c], w[y + 3][c], w[y + 4][c], w[y + 5][c]) + 16) >> 5);
        v = (b + h + 1) >> 1;
      }
      block[x][y] = v;
    }
}

void predict_luma_block_qpel(int ref, StorablePicture **list, int x_pos, int y_pos, ImageState *img,
                             int block[4][4])
{
  predict_plane_block_qpel(list[ref]->imgY, x_pos, y_pos, img, block);
}

void predict_luma_add_block_qpel(int plane, int ref, StorablePicture **list, int x_pos, int y_pos,
                                 ImageState *img, int block[4][4])
{
  if (list[ref]->imgUV == nullptr)
    report_error_and_exit("inter prediction: reference picture without colour planes", 500);
  predict_plane_block_qpel(list[ref]->imgUV[plane], x_pos, y_pos, img, block);
}

// ---------------------------------------------------------------------------------------------
// Macroblock set-up

void prepare_inter_macroblock(ImageState *img)
{
  list_offset = current_list_offset(img);
  chroma_row_bound = (field_mb(img) ? dec_picture->size_y_cr / 2 : dec_picture->size_y_cr) - 1;
  // The vertical chroma offset between fields of opposite parity exists only for 4:2:0.
  const int chroma_420 = dec_picture->chroma_format_idc == YUV420;
  const int even = img->current_mb_nr % 2 == 0;
  for (int l = list_offset; l < list_offset + 2; l++)
    for (int n = 0; n < listXsize[l] && n < MAX_LIST_SIZE; n++) {
      StorablePicture *p = listX[l][n];
      if (p == nullptr)
        continue;
      int adj = 0;
      if (chroma_420) {
        if (!img->MbaffFrameFlag) {
          if (img->structure == TOP_FIELD && p->structure != TOP_FIELD)
            adj = -2;
          else if (img->structure == BOTTOM_FIELD && p->structure != BOTTOM_FIELD)
            adj = 2;
        } else if (field_mb(img)) {
          if (even && p->structure == BOTTOM_FIELD)
            adj = -2;
          else if (!even && p->structure == TOP_FIELD)
            adj = 2;
        }
      }
      p->chroma_vector_adjustment = adj;
    }
}

void predict_direct_spatial_refs(ImageState *img)
{
  derive_direct_spatial_refs(img, &spatial_refs);
}

// ---------------------------------------------------------------------------------------------
// Weighting

struct WeightChoice {
  int log_wd, round, maximum, comp;
};

static WeightChoice luma_weights(ImageState *img)
{
  return {img->luma_log2_weight_denom, img->wp_round_luma, img->max_sample_value, 0};
}

static WeightChoice chroma_weights(ImageState *img, int uv)
{
  return {img->chroma_log2_weight_denom, img->wp_round_chroma, img->max_sample_value_uv, uv + 1};
}

static int explicit_mode(ImageState *img)
{
  return (active_pps->weighted_pred_flag && (img->type == P_SLICE || img->type == SP_SLICE)) ||
         (active_pps->weighted_bipred_idc == 1 && img->type == B_SLICE);
}

// Offsets are coded for 8-bit samples and scale with the bit depth.
static inline int scaled_offset(ImageState *img, int comp, int o)
{
  int depth = comp == 0 ? img->bitdepth_luma : img->bitdepth_chroma;
  return o * (1 << (depth - 8));
}

static int index_for_weights(ImageState *img, int idx)
{
  if (field_mb(img) && explicit_mode(img))
    idx >>= 1;
  return idx < 0 ? 0 : idx >= MAX_REFERENCE_PICTURES ? MAX_REFERENCE_PICTURES - 1 : idx;
}

// One prediction sample from list `list` alone (use_both 0) or from both lists.
static inline int weighted_sample(ImageState *img, int v0, int v1, int use_both, int list, int w0idx, int w1idx,
                                  const WeightChoice &wc)
{
  if (!img->apply_weights)
    return use_both ? (v0 + v1 + 1) >> 1 : v0;
  const int c = wc.comp;
  if (!use_both) {
    int w = index_for_weights(img, w0idx);
    return clip_to(wc.maximum, ((v0 * img->wp_weights[list][w][c] + wc.round) >> wc.log_wd) +
                                   scaled_offset(img, c, img->wp_offsets[list][w][c]));
  }
  int w0 = index_for_weights(img, w0idx), w1 = index_for_weights(img, w1idx);
  int a = active_pps->weighted_bipred_idc == 2 ? list_offset : 0;
  int W0 = img->bipred_weights[a][w0][w1][c];
  int W1 = img->bipred_weights[a + 1][w0][w1][c];
  int offset = (scaled_offset(img, c, img->wp_offsets[a][w0][c]) +
                scaled_offset(img, c, img->wp_offsets[a + 1][w1][c]) + 1) >> 1;
  return clip_to(wc.maximum, ((W0 * v0 + W1 * v1 + (1 << wc.log_wd)) >> (wc.log_wd + 1)) + offset);
}

// ---------------------------------------------------------------------------------------------
// Luma (and extra-plane) blocks

void predict_inter_block_4x4(ImageState *img, int plane, int i, int j, int mode, int pred_dir)
{
  const int bx = img->block_x + i, by = img->block_y + j;
  const int direct = mode == 0 && img->type == B_SLICE;
  if (direct)
    derive_direct_motion_4x4(img, i, j, img->direct_spatial_mv_pred_flag ? &spatial_refs : nullptr);

  int use[2] = {pred_dir == 0 || pred_dir == 2, pred_dir == 1 || pred_dir == 2};
  int refs[2];
  for (int l = 0; l < 2; l++)
    refs[l] = dec_picture->ref_idx[l][by][bx];
  if (direct && img->direct_spatial_mv_pred_flag) {
    use[0] = refs[0] >= 0;
    use[1] = refs[1] >= 0;
  }

  int pred[2][4][4];
  const int fmb = field_mb(img);
  for (int l = 0; l < 2; l++) {
    if (!use[l])
      continue;
    int c = refs[l] < 0 ? 0 : refs[l];
    StorablePicture **list = listX[list_offset + l];
    reference_picture(list, listXsize[list_offset + l], c);
    int mvx = dec_picture->mv[l][by][bx][0], mvy = dec_picture->mv[l][by][bx][1];
    int x = 16 * bx + mvx;
    int y;
    if (fmb)
      y = 4 * ((img->current_mb_nr % 2 ? 2 * img->block_y - 8 : 2 * img->block_y) + 4 * j) + mvy;
    else
      y = 16 * by + mvy;
    if (plane == 0)
      predict_luma_block_qpel(c, list, x, y, img, pred[l]);
    else
      predict_luma_add_block_qpel(plane - 1, c, list, x, y, img, pred[l]);
  }

  WeightChoice wc = luma_weights(img);
  const int both = use[0] && use[1];
  const int l = use[0] ? 0 : 1;
  if (!use[0] && !use[1])
    return;
  const int w0 = both ? (refs[0] < 0 ? 0 : refs[0]) : (refs[l] < 0 ? 0 : refs[l]);
  const int w1 = refs[1] < 0 ? 0 : refs[1];
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      img->mb_pred[4 * i + x][4 * j + y] =
          (imgpel)weighted_sample(img, pred[both ? 0 : l][x][y], pred[1][x][y], both, l, w0, w1, wc);
}

// ---------------------------------------------------------------------------------------------
// Chroma blocks

void predict_inter_chroma_block(ImageState *img, int uv, int ioff, int joff, int mode, int pred_dir)
{
  const int fx1 = 64 / img->mb_cr_size_x, fy1 = 64 / img->mb_cr_size_y;
  // samples of one luma 4x4 block's motion
  const int bw = img->mb_cr_size_x / 4, bh = img->mb_cr_size_y / 4;
  const int max_x = dec_picture->size_x_cr - 1;
  const int direct_spatial = mode == 0 && img->type == B_SLICE && img->direct_spatial_mv_pred_flag;
  const int fmb = field_mb(img);
  const int odd = img->current_mb_nr % 2;
  // fx1 and fy1 are 2, 4 or 8: shifts give the floor divisions
  const int shift_x = fx1 == 8 ? 3 : fx1 == 4 ? 2 : 1, shift_y = fy1 == 8 ? 3 : fy1 == 4 ? 2 : 1;
  const int area_shift = shift_x + shift_y;
  const int row_base = fmb ? (odd ? (img->chroma_pix_y - img->mb_cr_size_y) / 2 : img->chroma_pix_y / 2)
                           : img->chroma_pix_y;
  WeightChoice wc = chroma_weights(img, uv);

  // The block is walked by the groups of samples that share one luma block's motion.
  for (int gy = 0; gy < 4; gy += bh < 4 ? bh : 4)
    for (int gx = 0; gx < 4; gx += bw < 4 ? bw : 4) {
      const int gw = bw < 4 ? bw : 4, gh = bh < 4 ? bh : 4;
      const int bx = (img->chroma_pix_x + ioff + gx) / bw;
      const int by = (img->chroma_pix_y + joff + gy) / bh;
      int use[2] = {pred_dir == 0 || pred_dir == 2, pred_dir == 1 || pred_dir == 2};
      int refs[2] = {dec_picture->ref_idx[0][by][bx], dec_picture->ref_idx[1][by][bx]};
      if (direct_spatial) {
        refs[0] = dec_picture->ref_idx[0][2 * (by / 2)][2 * (bx / 2)];
        refs[1] = dec_picture->ref_idx[1][2 * (by / 2)][2 * (bx / 2)];
        use[0] = refs[0] >= 0;
        use[1] = refs[1] >= 0;
      }
      if (!use[0] && !use[1])
        continue;
      int v[2][4][4];
      int w[2] = {0, 0};
      for (int l = 0; l < 2; l++) {
        if (!use[l])
          continue;
        int c = refs[l] < 0 ? 0 : refs[l];
        StorablePicture *ref = reference_picture(listX[list_offset + l], listXsize[list_offset + l], c);
        if (ref->imgUV == nullptr)
          report_error_and_exit("inter prediction: reference picture without chroma", 500);
        imgpel **p = ref->imgUV[uv];
        const int mvx = dec_picture->mv[l][by][bx][0];
        const int mvy = dec_picture->mv[l][by][bx][1] + ref->chroma_vector_adjustment;
        w[l] = c;
        for (int y = gy; y < gy + gh; y++) {
          int Y = (row_base + joff + y) * fy1 + mvy;
          int fy = Y & (fy1 - 1);
          int ya = Y >> shift_y;
          const imgpel *r0 = p[clamp(0, chroma_row_bound, ya)];
          const imgpel *r1 = p[clamp(0, chroma_row_bound, fy ? ya + 1 : ya)];
          for (int x = gx; x < gx + gw; x++) {
            int X = (img->chroma_pix_x + ioff + x) * fx1 + mvx;
            int fx = X & (fx1 - 1);
            int xa = X >> shift_x;
            int x0 = clamp(0, max_x, xa), x1 = clamp(0, max_x, fx ? xa + 1 : xa);
            v[l][x][y] = ((fx1 - fx) * (fy1 - fy) * r0[x0] + fx * (fy1 - fy) * r0[x1] + (fx1 - fx) * fy * r1[x0] +
                          fx * fy * r1[x1] + (1 << (area_shift - 1))) >> area_shift;
          }
        }
      }
      const int both = use[0] && use[1];
      const int l = use[0] ? 0 : 1;
      for (int y = gy; y < gy + gh; y++)
        for (int x = gx; x < gx + gw; x++)
          img->mb_pred[ioff + x][joff + y] =
              (imgpel)weighted_sample(img, v[both ? 0 : l][x][y], v[1][x][y], both, l, w[both ? 0 : l], w[1], wc);
    }
}
