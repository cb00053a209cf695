#include "inter_pred.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "colocated.h"
#include "mbuffer.h"
#include "motion.h"
#include "parset.h"

static inline int clip_to(int maximum, int v) { return v < 0 ? 0 : v > maximum ? maximum : v; }
static inline int clamp(int low, int high, int v) { return v < low ? low : v > high ? high : v; }

// Rows of samples stride apart: a block of samples of the picture or a local block.
struct PredRows {
  imgpel *base;
  ptrdiff_t stride;
  imgpel *operator[](int y) const { return base + y * stride; }
  PredRows from(int y) const { return {base + y * stride, stride}; }
};

// State of the macroblock being predicted.
static int list_offset;
static int mb_motion_valid;   // the record mb_motion below holds this macroblock's motion
static int chroma_row_bound;
// The vertical chroma offset (in vector units) of references that are top fields, bottom fields
// and anything else.
static int chroma_offset_of_top, chroma_offset_of_bottom, chroma_offset_of_frame;
static DirectSpatialRefs spatial_refs;
static PredRows prediction_rows;   // where the predictions go instead of mb_pred, or base null
static int rows_always_clipped;    // every sample is clipped to its maximum, as the picture takes it

void set_prediction_rows(imgpel (*rows)[16])
{
  prediction_rows = {rows == nullptr ? nullptr : &rows[0][0], 16};
  rows_always_clipped = 0;
}

void set_prediction_target(imgpel *base, ptrdiff_t stride)
{
  prediction_rows = {base, stride};
  rows_always_clipped = base != nullptr;
}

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
//
// A block of up to 16x16 samples is interpolated from a window of reference rows that starts
// two samples left of and above the block. Inside the picture the window is the reference
// itself; a block whose taps reach over an edge gets a copy with every coordinate clamped, so
// both read the same samples and the filters below serve both.

// Prediction samples of one block, row by row.
typedef imgpel BlockSamples[16][16];

static inline PredRows rows_of(BlockSamples s) { return {&s[0][0], 16}; }

static inline int six_tap(int a, int b, int c, int d, int e, int f)
{
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

// Rows r = 0 .. h + 4 of the window of a w x h block whose top-left full sample is (x0, y0).
struct LumaWindow {
  const imgpel *rows[21];
  imgpel copy[21][21];
};

static void luma_window(imgpel **plane, int x0, int y0, int w, int h, int max_x, int max_y, LumaWindow *win)
{
  const int columns_inside = x0 - 2 >= 0 && x0 + w + 2 <= max_x;
  if (columns_inside && y0 - 2 >= 0 && y0 + h + 2 <= max_y) {
    for (int r = 0; r < h + 5; r++)
      win->rows[r] = plane[y0 - 2 + r] + x0 - 2;
    return;
  }
  if (columns_inside) {
    // rows above or below the picture repeat its edge row: no copy needed
    for (int r = 0; r < h + 5; r++)
      win->rows[r] = plane[clamp(0, max_y, y0 - 2 + r)] + x0 - 2;
    return;
  }
  // Columns left of the picture repeat its first sample, those right of it its last: each row
  // of the copy is a run of the first sample, a run of the row itself and a run of the last.
  const int xs = x0 - 2, n = w + 5;
  const int left = clamp(0, n, -xs);                     // columns before column 0
  const int right = clamp(left, n, max_x + 1 - xs);      // the first column after max_x
  for (int r = 0; r < h + 5; r++) {
    const imgpel *row = plane[clamp(0, max_y, y0 - 2 + r)];
    imgpel *d = win->copy[r];
    const imgpel first = row[0], last = row[max_x];
    for (int c = 0; c < left; c++)
      d[c] = first;
    for (int c = left; c < right; c++)
      d[c] = row[xs + c];
    for (int c = right; c < n; c++)
      d[c] = last;
    win->rows[r] = d;
  }
}

// The standard's luma sample interpolation of a w x h block at fraction (dx, dy) from window R;
// a width fixed at compile time lets the compiler lay out the row loops for it.
// One row of computed samples into a block: a separate step from the arithmetic, which reads
// the reference rows that the compiler could otherwise not tell apart from the block's.
template <int w>
static inline void put_row(imgpel *out, const int *row)
{
  for (int x = 0; x < w; x++)
    out[x] = (imgpel)row[x];
}

// A whole-sample position of any plane: w samples from column x0 of each of h rows, clipped to
// maximum unless it is negative (samples have at most 14 bits and compare as signed 16-bit
// values).
template <int w>
static inline void copy_rows(const imgpel *const *rows, int x0, int h, PredRows out, int ox, int maximum)
{
  if (maximum < 0) {
    for (int y = 0; y < h; y++)
      memcpy(out[y] + ox, rows[y] + x0, w * sizeof(imgpel));
    return;
  }
  const int16_t m = (int16_t)maximum;
  for (int y = 0; y < h; y++) {
    int16_t t[w];
    memcpy(t, rows[y] + x0, sizeof t);
    for (int x = 0; x < w; x++)
      t[x] = t[x] > m ? m : t[x];
    memcpy(out[y] + ox, t, sizeof t);
  }
}

// The full-sample position of a window: its samples themselves, clipped to full_maximum unless
// it is negative.
template <int w>
static inline void copy_full_samples(const imgpel *const *R, int h, PredRows out, int ox, int full_maximum)
{
  copy_rows<w>(R + 2, 2, h, out, ox, full_maximum);
}

template <int w>
static void interpolate_luma_w(const imgpel *const *R, int dx, int dy, int h, int maxv, PredRows out,
                               int ox, int full_maximum)
{
  if (dx == 0 && dy == 0) {
    copy_full_samples<w>(R, h, out, ox, full_maximum);
  } else if (dy == 0) {
    // horizontal half samples b, averaged with the full sample left (dx 1) or right (dx 3)
    const int o = dx == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      const imgpel *r = R[y + 2];
      int row[w];
      for (int x = 0; x < w; x++) {
        int b = clip_to(maxv, (six_tap(r[x], r[x + 1], r[x + 2], r[x + 3], r[x + 4], r[x + 5]) + 16) >> 5);
        row[x] = dx == 2 ? b : (b + r[x + o] + 1) >> 1;
      }
      put_row<w>(out[y] + ox, row);
    }
  } else if (dx == 0) {
    // vertical half samples h, averaged with the full sample above (dy 1) or below (dy 3)
    const int o = dy == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      const imgpel *r0 = R[y], *r1 = R[y + 1], *r2 = R[y + 2], *r3 = R[y + 3], *r4 = R[y + 4], *r5 = R[y + 5];
      const imgpel *ro = R[y + o];
      int row[w];
      for (int x = 0; x < w; x++) {
        const int c = x + 2;
        int v = clip_to(maxv, (six_tap(r0[c], r1[c], r2[c], r3[c], r4[c], r5[c]) + 16) >> 5);
        row[x] = dy == 2 ? v : (v + ro[c] + 1) >> 1;
      }
      put_row<w>(out[y] + ox, row);
    }
  } else if (dx == 2) {
    // centre samples j from unrounded horizontal sums; dy 1 and 3 average j with b above or below
    int H[21][16];
    for (int r = 0; r < h + 5; r++) {
      const imgpel *s = R[r];
      for (int x = 0; x < w; x++)
        H[r][x] = six_tap(s[x], s[x + 1], s[x + 2], s[x + 3], s[x + 4], s[x + 5]);
    }
    const int o = dy == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      int row[w];
      for (int x = 0; x < w; x++) {
        int j = clip_to(maxv, (six_tap(H[y][x], H[y + 1][x], H[y + 2][x], H[y + 3][x], H[y + 4][x], H[y + 5][x]) + 512) >> 10);
        row[x] = dy == 2 ? j : (j + clip_to(maxv, (H[y + o][x] + 16) >> 5) + 1) >> 1;
      }
      put_row<w>(out[y] + ox, row);
    }
  } else if (dy == 2) {
    // centre samples j from unrounded vertical sums, averaged with h left or right
    int V[16][21];
    for (int y = 0; y < h; y++) {
      const imgpel *r0 = R[y], *r1 = R[y + 1], *r2 = R[y + 2], *r3 = R[y + 3], *r4 = R[y + 4], *r5 = R[y + 5];
      for (int c = 0; c < w + 5; c++)
        V[y][c] = six_tap(r0[c], r1[c], r2[c], r3[c], r4[c], r5[c]);
    }
    const int o = dx == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      const int *v = V[y];
      int row[w];
      for (int x = 0; x < w; x++) {
        int j = clip_to(maxv, (six_tap(v[x], v[x + 1], v[x + 2], v[x + 3], v[x + 4], v[x + 5]) + 512) >> 10);
        row[x] = (j + clip_to(maxv, (v[x + o] + 16) >> 5) + 1) >> 1;
      }
      put_row<w>(out[y] + ox, row);
    }
  } else {
    // both odd: the average of the nearest horizontal and vertical half samples
    const int ob = dy == 3 ? 3 : 2, oh = dx == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      const imgpel *r = R[y + ob];
      const imgpel *r0 = R[y], *r1 = R[y + 1], *r2 = R[y + 2], *r3 = R[y + 3], *r4 = R[y + 4], *r5 = R[y + 5];
      int row[w];
      for (int x = 0; x < w; x++) {
        int b = clip_to(maxv, (six_tap(r[x], r[x + 1], r[x + 2], r[x + 3], r[x + 4], r[x + 5]) + 16) >> 5);
        const int c = x + oh;
        int v = clip_to(maxv, (six_tap(r0[c], r1[c], r2[c], r3[c], r4[c], r5[c]) + 16) >> 5);
        row[x] = (b + v + 1) >> 1;
      }
      put_row<w>(out[y] + ox, row);
    }
  }
}

// The same samples for planes whose samples s satisfy 42 * s + 16 <= 32767 (up to 9 bits): a six-tap
// sum of them lies in -10 s .. 42 s and fits a signed 16-bit lane with its rounding folded in, so
// the compiler takes eight or more samples at once. Only the centre samples' second pass, whose
// sums reach 420 s, stays in 32 bits.
static inline int16_t tap16(int a, int b, int c, int d, int e, int f, int round)
{
  return (int16_t)(a + f - 5 * (b + e) + 20 * (c + d) + round);
}

static inline imgpel clip16(int16_t v, int16_t maxv)
{
  return (imgpel)(v < 0 ? 0 : v > maxv ? maxv : v);
}

// The rounded mean of two samples of at most 10 bits, whose sum cannot leave 16 bits.
static inline imgpel mean16(imgpel a, imgpel b)
{
  return (imgpel)((a + b + 1) >> 1);
}

template <int w>
static void interpolate_luma_narrow_w(const imgpel *const *R, int dx, int dy, int h, int maxv, PredRows out,
                                      int ox, int full_maximum)
{
  const int16_t m = (int16_t)maxv;
  if (dx == 0 && dy == 0) {
    copy_full_samples<w>(R, h, out, ox, full_maximum);
  } else if (dy == 0) {
    const int o = dx == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      const imgpel *r = R[y + 2];
      imgpel row[w];
      for (int x = 0; x < w; x++) {
        const imgpel b = clip16((int16_t)(tap16(r[x], r[x + 1], r[x + 2], r[x + 3], r[x + 4], r[x + 5], 16) >> 5), m);
        row[x] = dx == 2 ? b : mean16(b, r[x + o]);
      }
      memcpy(out[y] + ox, row, sizeof row);
    }
  } else if (dx == 0) {
    const int o = dy == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      const imgpel *r0 = R[y] + 2, *r1 = R[y + 1] + 2, *r2 = R[y + 2] + 2, *r3 = R[y + 3] + 2, *r4 = R[y + 4] + 2,
                   *r5 = R[y + 5] + 2;
      const imgpel *ro = R[y + o] + 2;
      imgpel row[w];
      for (int x = 0; x < w; x++) {
        const imgpel v = clip16((int16_t)(tap16(r0[x], r1[x], r2[x], r3[x], r4[x], r5[x], 16) >> 5), m);
        row[x] = dy == 2 ? v : mean16(v, ro[x]);
      }
      memcpy(out[y] + ox, row, sizeof row);
    }
  } else if (dx == 2) {
    int16_t H[21][16];
    for (int r = 0; r < h + 5; r++) {
      const imgpel *s = R[r];
      for (int x = 0; x < w; x++)
        H[r][x] = tap16(s[x], s[x + 1], s[x + 2], s[x + 3], s[x + 4], s[x + 5], 0);
    }
    const int o = dy == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      imgpel row[w];
      for (int x = 0; x < w; x++) {
        const imgpel j = (imgpel)clip_to(maxv, (six_tap(H[y][x], H[y + 1][x], H[y + 2][x], H[y + 3][x], H[y + 4][x],
                                                        H[y + 5][x]) + 512) >> 10);
        row[x] = dy == 2 ? j : mean16(j, clip16((int16_t)((int16_t)(H[y + o][x] + 16) >> 5), m));
      }
      memcpy(out[y] + ox, row, sizeof row);
    }
  } else if (dy == 2) {
    int16_t V[16][21];
    for (int y = 0; y < h; y++) {
      const imgpel *r0 = R[y], *r1 = R[y + 1], *r2 = R[y + 2], *r3 = R[y + 3], *r4 = R[y + 4], *r5 = R[y + 5];
      for (int c = 0; c < w + 5; c++)
        V[y][c] = tap16(r0[c], r1[c], r2[c], r3[c], r4[c], r5[c], 0);
    }
    const int o = dx == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      const int16_t *v = V[y];
      imgpel row[w];
      for (int x = 0; x < w; x++) {
        const imgpel j =
            (imgpel)clip_to(maxv, (six_tap(v[x], v[x + 1], v[x + 2], v[x + 3], v[x + 4], v[x + 5]) + 512) >> 10);
        row[x] = mean16(j, clip16((int16_t)((int16_t)(v[x + o] + 16) >> 5), m));
      }
      memcpy(out[y] + ox, row, sizeof row);
    }
  } else {
    const int ob = dy == 3 ? 3 : 2, oh = dx == 3 ? 3 : 2;
    for (int y = 0; y < h; y++) {
      const imgpel *r = R[y + ob];
      const imgpel *r0 = R[y] + oh, *r1 = R[y + 1] + oh, *r2 = R[y + 2] + oh, *r3 = R[y + 3] + oh,
                   *r4 = R[y + 4] + oh, *r5 = R[y + 5] + oh;
      imgpel row[w];
      for (int x = 0; x < w; x++) {
        const imgpel b = clip16((int16_t)(tap16(r[x], r[x + 1], r[x + 2], r[x + 3], r[x + 4], r[x + 5], 16) >> 5), m);
        const imgpel v = clip16((int16_t)(tap16(r0[x], r1[x], r2[x], r3[x], r4[x], r5[x], 16) >> 5), m);
        row[x] = mean16(b, v);
      }
      memcpy(out[y] + ox, row, sizeof row);
    }
  }
}

// bound: the largest sample the plane read holds; maxv: the largest prediction; full_maximum:
// where not negative, the largest sample of the full-sample position.
static void interpolate_luma(const imgpel *const *R, int dx, int dy, int w, int h, int maxv, int bound,
                             PredRows out, int ox, int full_maximum)
{
  if (42 * bound + 16 <= INT16_MAX) {
    if (w == 16)
      interpolate_luma_narrow_w<16>(R, dx, dy, h, maxv, out, ox, full_maximum);
    else if (w == 8)
      interpolate_luma_narrow_w<8>(R, dx, dy, h, maxv, out, ox, full_maximum);
    else
      interpolate_luma_narrow_w<4>(R, dx, dy, h, maxv, out, ox, full_maximum);
  } else if (w == 16) {
    interpolate_luma_w<16>(R, dx, dy, h, maxv, out, ox, full_maximum);
  } else if (w == 8) {
    interpolate_luma_w<8>(R, dx, dy, h, maxv, out, ox, full_maximum);
  } else {
    interpolate_luma_w<4>(R, dx, dy, h, maxv, out, ox, full_maximum);
  }
}

// A w x h luma-geometry block of plane at quarter-sample position (x_pos, y_pos), clamped to
// the bounds of the picture being decoded, into columns ox on of the rows out; full-sample
// positions clipped to full_maximum where it is not negative.
static void predict_plane_rect(imgpel **plane, int x_pos, int y_pos, int w, int h, ImageState *img,
                               PredRows out, int ox, int full_maximum = -1)
{
  const int max_x = dec_picture->size_x - 1;
  const int max_y = (field_mb(img) ? dec_picture->size_y / 2 : dec_picture->size_y) - 1;
  // Any plane may be read here (extra planes take the chroma depth), so the larger maximum bounds
  // the samples.
  const int x0 = x_pos >> 2, y0 = y_pos >> 2;
  if (((x_pos | y_pos) & 3) == 0 && x0 >= 0 && x0 + w - 1 <= max_x && y0 >= 0 && y0 + h - 1 <= max_y) {
    // whole samples inside the picture need no window of the six taps' reach
    switch (w) {
    case 16: copy_rows<16>(plane + y0, x0, h, out, ox, full_maximum); return;
    case 8: copy_rows<8>(plane + y0, x0, h, out, ox, full_maximum); return;
    case 4: copy_rows<4>(plane + y0, x0, h, out, ox, full_maximum); return;
    default: break;
    }
  }
  const int bound = img->max_sample_value > img->max_sample_value_uv ? img->max_sample_value : img->max_sample_value_uv;
  LumaWindow win;
  luma_window(plane, x0, y0, w, h, max_x, max_y, &win);
  interpolate_luma(win.rows, x_pos & 3, y_pos & 3, w, h, img->max_sample_value, bound, out, ox, full_maximum);
}

static void predict_plane_block_qpel(imgpel **plane, int x_pos, int y_pos, ImageState *img, int block[4][4])
{
  BlockSamples s;
  predict_plane_rect(plane, x_pos, y_pos, 4, 4, img, rows_of(s), 0);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      block[x][y] = s[y][x];
}

void predict_luma_block_qpel(int ref, StorablePicture **list, int x_pos, int y_pos, ImageState *img,
                             int block[4][4])
{
  predict_plane_block_qpel(list[ref]->imgY, x_pos, y_pos, img, block);
}

// ---------------------------------------------------------------------------------------------
// Macroblock set-up

void prepare_inter_macroblock(ImageState *img)
{
  mb_motion_valid = 0;
  list_offset = current_list_offset(img);
  chroma_row_bound = (field_mb(img) ? dec_picture->size_y_cr / 2 : dec_picture->size_y_cr) - 1;
  // The vertical chroma offset between fields of opposite parity exists only for 4:2:0; it
  // depends on nothing but the reference's structure, so it is settled here for each structure
  // rather than for every reference of the lists.
  chroma_offset_of_top = chroma_offset_of_bottom = chroma_offset_of_frame = 0;
  if (dec_picture->chroma_format_idc != YUV420)
    return;
  if (!img->MbaffFrameFlag) {
    if (img->structure == TOP_FIELD)
      chroma_offset_of_bottom = chroma_offset_of_frame = -2;
    else if (img->structure == BOTTOM_FIELD)
      chroma_offset_of_top = chroma_offset_of_frame = 2;
  } else if (field_mb(img)) {
    if (img->current_mb_nr % 2 == 0)
      chroma_offset_of_bottom = -2;
    else
      chroma_offset_of_top = 2;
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

// The weight and offset of a prediction from list `list` alone with weight index idx; 0 where
// they leave the samples unchanged.
static inline int single_list_weights(ImageState *img, int list, int idx, const WeightChoice &wc, int *weight, int *offset)
{
  const int wi = index_for_weights(img, idx);
  *weight = img->wp_weights[list][wi][wc.comp];
  *offset = scaled_offset(img, wc.comp, img->wp_offsets[list][wi][wc.comp]);
  return *weight != (1 << wc.log_wd) || *offset != 0 || (wc.round >> wc.log_wd) != 0;
}

// The weights and the offset of a prediction from both lists with weight indices w0idx and
// w1idx; 0 where they leave the rounded mean of the two unchanged.
static inline int pair_weights(ImageState *img, int w0idx, int w1idx, const WeightChoice &wc, int *W0, int *W1, int *offset)
{
  const int c = wc.comp;
  const int i0 = index_for_weights(img, w0idx), i1 = index_for_weights(img, w1idx);
  const int a = active_pps->weighted_bipred_idc == 2 ? list_offset : 0;
  *W0 = img->bipred_weights[a][i0][i1][c];
  *W1 = img->bipred_weights[a + 1][i0][i1][c];
  *offset =
      (scaled_offset(img, c, img->wp_offsets[a][i0][c]) + scaled_offset(img, c, img->wp_offsets[a + 1][i1][c]) + 1) >>
      1;
  const int unit = 1 << wc.log_wd;
  return *W0 != unit || *W1 != unit || *offset != 0;
}

// The predictions of one block from list `list` alone (use_both 0) or from both lists, with
// weight indices w0idx (list `list`, or list 0 of two) and w1idx, into mb_pred at (ox, oy).
// Weights that leave samples unchanged (those of implicit weighting for one list, and equal
// ones without offsets for two) give the unweighted samples exactly, which costs less.
// Unweighted samples of a block w samples wide into the rows target, row by row through local
// rows (the compiler then takes eight or more samples at once): the samples or the rounded mean
// of the two predictions, clipped to maximum when clipped is set. Samples have at most 14 bits,
// so they compare as signed 16-bit values.
// One row of it: s0 alone or the rounded mean of s0 and s1, clipped to m when clipped is set,
// into dst (which may be s0: the row is read whole before it is written).
template <int w, bool both, bool clipped>
static inline void mean_row(imgpel *dst, const imgpel *s0, const imgpel *s1, int16_t m)
{
  imgpel a[w], b[w];
  memcpy(a, s0, sizeof a);
  if (both) {
    memcpy(b, s1, sizeof b);
    for (int x = 0; x < w; x++)
      a[x] = (imgpel)((a[x] + b[x] + 1) >> 1);
  }
  if (clipped) {
    int16_t t[w];
    memcpy(t, a, sizeof t);
    for (int x = 0; x < w; x++)
      t[x] = t[x] > m ? m : t[x];
    memcpy(a, t, sizeof a);
  }
  memcpy(dst, a, sizeof a);
}

template <int w, bool both, bool clipped>
static void rows_unweighted(const BlockSamples p0, const BlockSamples p1, int maximum, int ox, int oy, int h)
{
  for (int y = 0; y < h; y++)
    mean_row<w, both, clipped>(&prediction_rows[oy + y][ox], p0[y], p1[y], (int16_t)maximum);
}

template <int w>
static void rows_unweighted_of(const BlockSamples p0, const BlockSamples p1, int both, int clipped, int maximum,
                               int ox, int oy, int h)
{
  if (both)
    (clipped ? rows_unweighted<w, true, true> : rows_unweighted<w, true, false>)(p0, p1, maximum, ox, oy, h);
  else
    (clipped ? rows_unweighted<w, false, true> : rows_unweighted<w, false, false>)(p0, p1, maximum, ox, oy, h);
}

// Weighted samples of a block w samples wide into the rows target where every term fits 16 bits
// (the caller checks the weights against the samples' maximum): one list or both. The shift is
// fixed at compile time, as the compiler shifts 16-bit lanes only by a known count.
template <int w, bool both, int shift>
static void rows_weighted_16(const BlockSamples p0, const BlockSamples p1, int W0, int W1, int round, int offset,
                             int maximum, int ox, int oy, int h)
{
  const int16_t w0 = (int16_t)W0, w1 = (int16_t)W1, r = (int16_t)round, o = (int16_t)offset, m = (int16_t)maximum;
  for (int y = 0; y < h; y++) {
    int16_t a[w], b[w];
    memcpy(a, p0[y], sizeof a);
    if (both)
      memcpy(b, p1[y], sizeof b);
    int16_t t[w];
    for (int x = 0; x < w; x++) {
      int16_t v = (int16_t)(w0 * a[x] + (both ? w1 * b[x] : 0) + r);
      v = (int16_t)((int16_t)(v >> shift) + o);
      v = v < 0 ? 0 : v;
      t[x] = v > m ? m : v;
    }
    memcpy(&prediction_rows[oy + y][ox], t, sizeof t);
  }
}

// Shifts up to 8 (log2 of the weight denominator, plus one for two lists).
template <int w, bool both, int shift = 0>
static int rows_weighted_16_of(const BlockSamples p0, const BlockSamples p1, int W0, int W1, int round, int s,
                               int offset, int maximum, int ox, int oy, int h)
{
  if constexpr (shift > 8) {
    return 0;
  } else {
    if (s != shift)
      return rows_weighted_16_of<w, both, shift + 1>(p0, p1, W0, W1, round, s, offset, maximum, ox, oy, h);
    rows_weighted_16<w, both, shift>(p0, p1, W0, W1, round, offset, maximum, ox, oy, h);
    return 1;
  }
}

template <int w>
static int rows_weighted_16_of(const BlockSamples p0, const BlockSamples p1, int both, int W0, int W1, int round,
                               int shift, int offset, int maximum, int ox, int oy, int h)
{
  return (both ? rows_weighted_16_of<w, true> : rows_weighted_16_of<w, false>)(p0, p1, W0, W1, round, shift, offset,
                                                                              maximum, ox, oy, h);
}

// Weighted samples in 16 bits where the largest sum, |W0| s + |W1| s + |round| + |offset| for the
// largest sample s, fits; returns 0 for the general path.
static int rows_weighted_narrow(ImageState *img, const BlockSamples p0, const BlockSamples p1, int both, int W0,
                                int W1, int round, int shift, int offset, int maximum, int ox, int oy, int w, int h)
{
  const int bound = img->max_sample_value > img->max_sample_value_uv ? img->max_sample_value : img->max_sample_value_uv;
  auto mag = [](int v) { return v < 0 ? -v : v; };
  if ((long long)(mag(W0) + (both ? mag(W1) : 0)) * bound + mag(round) + mag(offset) > INT16_MAX)
    return 0;
  switch (w) {
  case 16: return rows_weighted_16_of<16>(p0, p1, both, W0, W1, round, shift, offset, maximum, ox, oy, h);
  case 8: return rows_weighted_16_of<8>(p0, p1, both, W0, W1, round, shift, offset, maximum, ox, oy, h);
  case 4: return rows_weighted_16_of<4>(p0, p1, both, W0, W1, round, shift, offset, maximum, ox, oy, h);
  case 2: return rows_weighted_16_of<2>(p0, p1, both, W0, W1, round, shift, offset, maximum, ox, oy, h);
  default: return 0;
  }
}

template <bool in_rows>
static void combine_into(ImageState *img, const BlockSamples p0, const BlockSamples p1, int use_both, int list,
                         int w0idx, int w1idx, const WeightChoice &wc, int ox, int oy, int w, int h)
{
  // mb_pred is [column][row]; the rows target [row][column]
  auto at = [img, ox, oy](int x, int y) -> imgpel & {
    return in_rows ? prediction_rows[oy + y][ox + x] : img->mb_pred[ox + x][oy + y];
  };
  int weighted = img->apply_weights;
  const int unit = 1 << wc.log_wd;
  int weight = 0, offset = 0, W0 = 0, W1 = 0;
  if (weighted && !use_both)
    weighted = single_list_weights(img, list, w0idx, wc, &weight, &offset);
  else if (weighted)
    weighted = pair_weights(img, w0idx, w1idx, wc, &W0, &W1, &offset);
  if (in_rows && !weighted) {
    const int clipped = img->apply_weights || rows_always_clipped;
    switch (w) {
    case 16: rows_unweighted_of<16>(p0, p1, use_both, clipped, wc.maximum, ox, oy, h); return;
    case 8: rows_unweighted_of<8>(p0, p1, use_both, clipped, wc.maximum, ox, oy, h); return;
    case 4: rows_unweighted_of<4>(p0, p1, use_both, clipped, wc.maximum, ox, oy, h); return;
    default: break;
    }
  }
  if (!img->apply_weights && !(in_rows && rows_always_clipped)) {
    if (use_both) {
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          at(x, y) = (imgpel)((p0[y][x] + p1[y][x] + 1) >> 1);
    } else {
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          at(x, y) = (imgpel)p0[y][x];
    }
    return;
  }
  if (!weighted) {
    // still clipped: an extra plane's full samples may exceed the luma maximum
    if (use_both) {
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          at(x, y) = (imgpel)clip_to(wc.maximum, (p0[y][x] + p1[y][x] + 1) >> 1);
    } else {
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          at(x, y) = (imgpel)clip_to(wc.maximum, p0[y][x]);
    }
    return;
  }
  if (!use_both) {
    if (in_rows &&
        rows_weighted_narrow(img, p0, p1, 0, weight, 0, wc.round, wc.log_wd, offset, wc.maximum, ox, oy, w, h))
      return;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        at(x, y) = (imgpel)clip_to(wc.maximum, ((p0[y][x] * weight + wc.round) >> wc.log_wd) + offset);
    return;
  }
  if (in_rows && rows_weighted_narrow(img, p0, p1, 1, W0, W1, unit, wc.log_wd + 1, offset, wc.maximum, ox, oy, w, h))
    return;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      at(x, y) =
          (imgpel)clip_to(wc.maximum, ((W0 * p0[y][x] + W1 * p1[y][x] + unit) >> (wc.log_wd + 1)) + offset);
}

static void combine_into_mb_pred(ImageState *img, const BlockSamples p0, const BlockSamples p1, int use_both,
                                 int list, int w0idx, int w1idx, const WeightChoice &wc, int ox, int oy, int w,
                                 int h)
{
  if (prediction_rows.base != nullptr)
    combine_into<true>(img, p0, p1, use_both, list, w0idx, w1idx, wc, ox, oy, w, h);
  else
    combine_into<false>(img, p0, p1, use_both, list, w0idx, w1idx, wc, ox, oy, w, h);
}

template <int w>
static void clip_rows_w(int maximum, int ox, int oy, int h)
{
  const int16_t m = (int16_t)maximum;
  for (int y = 0; y < h; y++) {
    int16_t t[w];
    memcpy(t, &prediction_rows[oy + y][ox], sizeof t);
    for (int x = 0; x < w; x++)
      t[x] = t[x] > m ? m : t[x];
    memcpy(&prediction_rows[oy + y][ox], t, sizeof t);
  }
}

// Clips a block of the rows target to maximum, as combine_into does while weights apply.
static void clip_rows(int maximum, int ox, int oy, int w, int h)
{
  switch (w) {
  case 16: clip_rows_w<16>(maximum, ox, oy, h); return;
  case 8: clip_rows_w<8>(maximum, ox, oy, h); return;
  case 4: clip_rows_w<4>(maximum, ox, oy, h); return;
  case 2: clip_rows_w<2>(maximum, ox, oy, h); return;
  default:
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        prediction_rows[oy + y][ox + x] = (imgpel)clip_to(maximum, prediction_rows[oy + y][ox + x]);
  }
}

// A prediction from one list that combine_into would put into the rows unweighted may be
// interpolated into them directly (then clipped while weights apply), which spares a copy.
static int straight_into_rows(ImageState *img, int both, int list, int ref, const WeightChoice &wc)
{
  if (prediction_rows.base == nullptr || both)
    return 0;
  int weight, offset;
  return !img->apply_weights || !single_list_weights(img, list, ref, wc, &weight, &offset);
}

// The rounded mean of the list 0 samples already in the rows target and the list 1 samples p1,
// clipped to maximum when clipped is set: what rows_unweighted makes of the two, without a
// separate block for list 0.
template <int w, bool clipped>
static void mean_into_rows(const BlockSamples p1, int maximum, int ox, int oy, int h)
{
  for (int y = 0; y < h; y++) {
    imgpel *const row = &prediction_rows[oy + y][ox];
    mean_row<w, true, clipped>(row, row, p1[y], (int16_t)maximum);
  }
}

// Whether a prediction from both lists is their plain rounded mean into the rows target in a
// width mean_into_rows takes: then list 0 is predicted into the rows themselves.
static int mean_in_rows(ImageState *img, int w0idx, int w1idx, const WeightChoice &wc, int w)
{
  if (prediction_rows.base == nullptr || (w != 16 && w != 8 && w != 4))
    return 0;
  int W0, W1, offset;
  return !img->apply_weights || !pair_weights(img, w0idx, w1idx, wc, &W0, &W1, &offset);
}

static void mean_into_rows_of(ImageState *img, const BlockSamples p1, const WeightChoice &wc, int ox, int oy, int w,
                              int h)
{
  const int clipped = img->apply_weights || rows_always_clipped;
  switch (w) {
  case 16: (clipped ? mean_into_rows<16, true> : mean_into_rows<16, false>)(p1, wc.maximum, ox, oy, h); return;
  case 8: (clipped ? mean_into_rows<8, true> : mean_into_rows<8, false>)(p1, wc.maximum, ox, oy, h); return;
  default: (clipped ? mean_into_rows<4, true> : mean_into_rows<4, false>)(p1, wc.maximum, ox, oy, h); return;
  }
}

// ---------------------------------------------------------------------------------------------
// Motion of the 4x4 blocks of a macroblock, and their grouping into rectangles of one motion

struct BlockMotion {
  int use[2];     // the list predicts the block
  int ref[2];     // its reference index, -1 read as 0
  int mv[2][2];
};

// Lists, references and vectors of a block from the reference indices r and vectors v of its
// lists: list pred_dir, or both lists (pred_dir 2); spatial direct blocks use the lists whose r
// is not negative. A list left unused keeps reference 0 and vector 0, so that records of one
// motion are equal as a whole.
static BlockMotion motion_from(const int r[2], const short *const v[2], int pred_dir, int direct_spatial)
{
  BlockMotion m;
  for (int l = 0; l < 2; l++) {
    const int use = direct_spatial ? r[l] >= 0 : pred_dir == l || pred_dir == 2;
    m.use[l] = use;
    m.ref[l] = use && r[l] > 0 ? r[l] : 0;
    m.mv[l][0] = use ? v[l][0] : 0;
    m.mv[l][1] = use ? v[l][1] : 0;
  }
  return m;
}

// The motion of picture block (bx, by), the lists of a spatial direct block chosen by the
// reference indices at (ref_bx, ref_by).
static BlockMotion block_motion(int bx, int by, int ref_bx, int ref_by, int pred_dir, int direct_spatial)
{
  const int r[2] = {dec_picture->ref_idx[0][ref_by][ref_bx], dec_picture->ref_idx[1][ref_by][ref_bx]};
  const short *const v[2] = {block_mv(dec_picture->mv, 0, by, bx), block_mv(dec_picture->mv, 1, by, bx)};
  return motion_from(r, v, pred_dir, direct_spatial);
}

static int same_motion(const BlockMotion &a, const BlockMotion &b)
{
  return memcmp(&a, &b, sizeof(BlockMotion)) == 0;
}

// A rectangle of 4x4 blocks: column i, row j, w by h blocks.
struct BlockRect {
  int i, j, w, h;
};

static int uniform(const BlockMotion m[4][4], int i, int j, int w, int h)
{
  for (int y = j; y < j + h; y++)
    for (int x = i; x < i + w; x++)
      if (!same_motion(m[y][x], m[j][i]))
        return 0;
  return 1;
}

// Covers the macroblock by rectangles whose blocks share one motion (m is [row][column]); the
// larger the rectangles, the fewer reference samples are read twice. known[b8] tells that the
// four blocks of 8x8 block b8 are known to share one motion: then only the first of them is read,
// and it is the first block of every rectangle that covers them.
static int group_by_motion(const BlockMotion m[4][4], const int known[4], BlockRect rects[16])
{
  int q[4];
  for (int b8 = 0; b8 < 4; b8++)
    q[b8] = known[b8] || uniform(m, 2 * (b8 & 1), b8 & 2, 2, 2);
  auto same = [&m](int a, int b) { return same_motion(m[a & 2][2 * (a & 1)], m[b & 2][2 * (b & 1)]); };
  if (q[0] && q[1] && q[2] && q[3]) {
    if (same(0, 1) && same(0, 2) && same(0, 3)) {
      rects[0] = {0, 0, 4, 4};
      return 1;
    }
    if (same(0, 1) && same(2, 3)) {
      rects[0] = {0, 0, 4, 2};
      rects[1] = {0, 2, 4, 2};
      return 2;
    }
    if (same(0, 2) && same(1, 3)) {
      rects[0] = {0, 0, 2, 4};
      rects[1] = {2, 0, 2, 4};
      return 2;
    }
  }
  int n = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    const int i = 2 * (b8 & 1), j = b8 & 2;
    if (q[b8]) {
      rects[n++] = {i, j, 2, 2};
    } else if (uniform(m, i, j, 2, 1) && uniform(m, i, j + 1, 2, 1)) {
      rects[n++] = {i, j, 2, 1};
      rects[n++] = {i, j + 1, 2, 1};
    } else if (uniform(m, i, j, 1, 2) && uniform(m, i + 1, j, 1, 2)) {
      rects[n++] = {i, j, 1, 2};
      rects[n++] = {i + 1, j, 1, 2};
    } else {
      for (int k = 0; k < 4; k++)
        rects[n++] = {i + k % 2, j + k / 2, 1, 1};
    }
  }
  return n;
}

// The motion of the macroblock's blocks as its luma prediction found it, with their grouping;
// chroma shares them (a spatial direct block's lists are those of its whole macroblock). Valid
// from predict_inter_macroblock of luma to the next prepare_inter_macroblock. Only the first
// block of each rectangle is sure to be set.
static struct {
  BlockMotion m[4][4];
  BlockRect rects[16];
  int count;
} mb_motion;

// ---------------------------------------------------------------------------------------------
// Luma (and extra-plane) blocks

// The picture's motion rows of the current macroblock, looked up once for its blocks.
struct MotionRows {
  const signed char *ref[2][4];
  const short *mv[2][4];   // two components per block
};

static void motion_rows(ImageState *img, MotionRows *rows)
{
  for (int l = 0; l < 2; l++)
    for (int j = 0; j < 4; j++) {
      rows->ref[l][j] = dec_picture->ref_idx[l][img->block_y + j] + img->block_x;
      rows->mv[l][j] = block_mv(dec_picture->mv, l, img->block_y + j, img->block_x);
    }
}

// block_motion of block (i, j) of the macroblock, from its rows.
static BlockMotion motion_in_rows(const MotionRows &rows, int i, int j, int pred_dir, int direct_spatial)
{
  const int r[2] = {rows.ref[0][j][i], rows.ref[1][j][i]};
  const short *const v[2] = {rows.mv[0][j] + 2 * i, rows.mv[1][j] + 2 * i};
  return motion_from(r, v, pred_dir, direct_spatial);
}

// Whether the four blocks of the 8x8 block whose first block is (i, j) have equal reference
// indices and vectors in both lists of the picture's records.
static inline int same_records_2x2(const MotionRows &rows, int i, int j)
{
  uint32_t diff = 0;
  for (int l = 0; l < 2; l++) {
    uint16_t r0, r1;
    memcpy(&r0, rows.ref[l][j] + i, sizeof r0);
    memcpy(&r1, rows.ref[l][j + 1] + i, sizeof r1);
    uint32_t v00, v01, v10, v11;
    memcpy(&v00, rows.mv[l][j] + 2 * i, sizeof v00);
    memcpy(&v01, rows.mv[l][j] + 2 * i + 2, sizeof v01);
    memcpy(&v10, rows.mv[l][j + 1] + 2 * i, sizeof v10);
    memcpy(&v11, rows.mv[l][j + 1] + 2 * i + 2, sizeof v11);
    diff |= (uint32_t)(r0 ^ r1) | (uint32_t)((r0 ^ (r0 >> 8)) & 0xff) | (v00 ^ v01) | (v00 ^ v10) | (v00 ^ v11);
  }
  return diff == 0;
}

// The reference picture of list l at index ref must exist (with its colour planes for plane).
static void check_reference(int plane, int l, int ref)
{
  StorablePicture *p = reference_picture(listX[list_offset + l], listXsize[list_offset + l], ref);
  if (plane != 0 && p->imgUV == nullptr)
    report_error_and_exit("inter prediction: reference picture without colour planes", 500);
}

// The direct motion of block (i, j) when it is a direct block (mode 0 in a B slice), then the
// reference pictures it predicts from, which must exist. checked[l] is the last reference index
// of list l found to exist in this macroblock (-1 for none); the lists stay as they are meanwhile.
static inline BlockMotion prepare_luma_block(ImageState *img, int plane, const MotionRows &rows, int i, int j,
                                             int mode, int pred_dir, int checked[2])
{
  const int direct = mode == 0 && img->type == B_SLICE;
  if (direct)
    derive_direct_motion_4x4(img, i, j, img->direct_spatial_mv_pred_flag ? &spatial_refs : nullptr);
  BlockMotion m = motion_in_rows(rows, i, j, pred_dir, direct && img->direct_spatial_mv_pred_flag);
  for (int l = 0; l < 2; l++)
    if (m.use[l] && m.ref[l] != checked[l]) {
      checked[l] = m.ref[l];
      check_reference(plane, l, m.ref[l]);
    }
  return m;
}

// Whether the luma interpolation at fraction (dx, dy) hands on reference samples as they are,
// alone or in a mean: the whole-sample position and the quarter positions beside it on its row
// and column. Every other position is made of filtered samples clipped to the luma maximum.
static inline int passes_samples_through(int dx, int dy)
{
  return (dy == 0 && dx != 2) || (dx == 0 && dy != 2);
}

// Predicts the w x h blocks from block (i, j) on with motion m into mb_pred.
static void predict_luma_rect(ImageState *img, int plane, const BlockMotion &m, int i, int j, int w, int h)
{
  if (!m.use[0] && !m.use[1])
    return;
  const int bx = img->block_x + i, by = img->block_y + j;
  const int fmb = field_mb(img);
  auto predict = [&](int l, PredRows out, int ox, int full_maximum) {
    StorablePicture *ref = listX[list_offset + l][m.ref[l]];
    int x = 16 * bx + m.mv[l][0];
    int y;
    if (fmb)
      y = 4 * ((img->current_mb_nr % 2 ? 2 * img->block_y - 8 : 2 * img->block_y) + 4 * j) + m.mv[l][1];
    else
      y = 16 * by + m.mv[l][1];
    predict_plane_rect(plane == 0 ? ref->imgY : ref->imgUV[plane - 1], x, y, 4 * w, 4 * h, img, out, ox,
                       full_maximum);
  };
  const int both = m.use[0] && m.use[1];
  const int l = m.use[0] ? 0 : 1;
  const WeightChoice wc = luma_weights(img);
  if (straight_into_rows(img, both, l, m.ref[l], wc)) {
    // while weights apply, the samples are clipped: whole samples as they are copied
    const int dx = m.mv[l][0] & 3, dy = m.mv[l][1] & 3;
    const int clipped = img->apply_weights || rows_always_clipped;
    predict(l, prediction_rows.from(4 * j), 4 * i, clipped ? wc.maximum : -1);
    if (clipped && passes_samples_through(dx, dy) && (dx | dy) != 0)
      clip_rows(wc.maximum, 4 * i, 4 * j, 4 * w, 4 * h);
    return;
  }
  BlockSamples pred[2];
  if (both && mean_in_rows(img, m.ref[0], m.ref[1], wc, 4 * w)) {
    predict(0, prediction_rows.from(4 * j), 4 * i, -1);
    predict(1, rows_of(pred[1]), 0, -1);
    mean_into_rows_of(img, pred[1], wc, 4 * i, 4 * j, 4 * w, 4 * h);
    return;
  }
  for (int k = 0; k < 2; k++)
    if (m.use[k])
      predict(k, rows_of(pred[k]), 0, -1);
  combine_into_mb_pred(img, pred[l], pred[1], both, l, m.ref[l], m.ref[1], wc, 4 * i, 4 * j, 4 * w, 4 * h);
}

// A macroblock without direct blocks whose sixteen blocks have one prediction direction and
// the same reference indices and vectors in the picture's records (a 16x16 partition or a P_Skip
// macroblock, mostly).
static int one_motion(ImageState *img, const Macroblock *mb)
{
  const int mode = mb->part8x8_mode[0], dir = mb->part8x8_pred_dir[0];
  if (mode == 0 && img->type == B_SLICE)
    return 0;
  for (int b8 = 1; b8 < 4; b8++)
    if (mb->part8x8_mode[b8] != mode || mb->part8x8_pred_dir[b8] != dir)
      return 0;
  const int bx = img->block_x, by = img->block_y;
  // A row of four blocks is compared as a whole: its reference indices as four bytes, its
  // vectors as eight 16-bit components, against the first block's repeated.
  uint64_t diff = 0;
  for (int l = 0; l < 2; l++) {
    const signed char *first_ref = dec_picture->ref_idx[l][by] + bx;
    uint32_t ref = 0, vector;
    memcpy(&ref, first_ref, 1);
    ref *= 0x01010101u;
    memcpy(&vector, block_mv(dec_picture->mv, l, by, bx), sizeof vector);
    const uint64_t vectors = (uint64_t)vector << 32 | vector;
    for (int j = 0; j < 4; j++) {
      uint32_t refs;
      uint64_t mvs[2];
      memcpy(&refs, dec_picture->ref_idx[l][by + j] + bx, sizeof refs);
      memcpy(mvs, block_mv(dec_picture->mv, l, by + j, bx), sizeof mvs);
      diff |= (refs ^ ref) | (mvs[0] ^ vectors) | (mvs[1] ^ vectors);
    }
  }
  return diff == 0;
}

// The picture's motion records of the 8x8 block whose first 4x4 block is macroblock block
// (i, j) become those of that first block.
static void spread_first_block_motion(ImageState *img, int i, int j)
{
  const int bx = img->block_x + i, by = img->block_y + j;
  for (int l = 0; l < 2; l++) {
    short *top = block_mv(dec_picture->mv, l, by, bx), *bottom = block_mv(dec_picture->mv, l, by + 1, bx);
    const short v0 = top[0], v1 = top[1];
    top[2] = bottom[0] = bottom[2] = v0;
    top[3] = bottom[1] = bottom[3] = v1;
    signed char *r0 = dec_picture->ref_idx[l][by] + bx, *r1 = dec_picture->ref_idx[l][by + 1] + bx;
    r0[1] = r1[0] = r1[1] = r0[0];
    int64 *p0 = dec_picture->ref_pic_id[l][by] + bx, *p1 = dec_picture->ref_pic_id[l][by + 1] + bx;
    p0[1] = p1[0] = p1[1] = p0[0];
  }
}

void predict_inter_macroblock(ImageState *img, int plane)
{
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  // luma leaves its motion and grouping to chroma
  BlockMotion local[4][4];
  BlockRect local_rects[16];
  BlockMotion (*m)[4] = plane == 0 ? mb_motion.m : local;
  BlockRect *rects = plane == 0 ? mb_motion.rects : local_rects;
  MotionRows rows;
  motion_rows(img, &rows);
  int checked[2] = {-1, -1};
  int n;
  if (one_motion(img, mb)) {
    // every block would find the first one's motion and references
    // (the one rectangle's motion is all that is read of m: its first block's)
    m[0][0] = prepare_luma_block(img, plane, rows, 0, 0, mb->part8x8_mode[0], mb->part8x8_pred_dir[0], checked);
    rects[0] = {0, 0, 4, 4};
    n = 1;
  } else {
    // block by block in decoding order (8x8 block by 8x8 block), as a decoder meets their
    // direct motion and references
    const int spread = img->type == B_SLICE && Co_located != nullptr && Co_located->corners_spread;
    int known[4];
    for (int b8 = 0; b8 < 4; b8++) {
      const int i0 = 2 * (b8 & 1), j0 = b8 & 2;
      const int mode = mb->part8x8_mode[b8], dir = mb->part8x8_pred_dir[b8];
      const int direct = mode == 0 && img->type == B_SLICE;
      if ((spread && direct) || (!direct && same_records_2x2(rows, i0, j0))) {
        // The co-located motion is the same over the 8x8 block, and so is the direct motion
        // derived from it: the first block of the 8x8 has it, references checked. Blocks of
        // equal records find equal motion.
        const BlockMotion first = prepare_luma_block(img, plane, rows, i0, j0, mode, dir, checked);
        if (direct)
          spread_first_block_motion(img, i0, j0);
        // (of an 8x8 block known to be uniform only its first block is ever read)
        m[j0][i0] = first;
        known[b8] = 1;
        continue;
      }
      for (int k = 0; k < 4; k++) {
        const int i = i0 + (k & 1), j = j0 + (k >> 1);
        m[j][i] = prepare_luma_block(img, plane, rows, i, j, mode, dir, checked);
      }
      known[b8] = 0;
    }
    n = group_by_motion(m, known, rects);
  }
  for (int r = 0; r < n; r++)
    predict_luma_rect(img, plane, m[rects[r].j][rects[r].i], rects[r].i, rects[r].j, rects[r].w, rects[r].h);
  if (plane == 0) {
    mb_motion.count = n;
    mb_motion_valid = 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Chroma blocks

// The chroma geometry of the macroblock being predicted.
struct ChromaGeometry {
  int bw, bh;               // chroma samples of one luma 4x4 block
  int shift_x, shift_y;     // log2 of the vector units per chroma sample
  int row_base;             // chroma row of the macroblock's first row in the reference
  int max_x;
  int narrow_420;           // 4:2:0 of up to 10 bits, which interpolate_420 serves
};

static ChromaGeometry chroma_geometry(ImageState *img)
{
  ChromaGeometry g;
  g.bw = img->mb_cr_size_x / 4;
  g.bh = img->mb_cr_size_y / 4;
  // 64 / mb_cr_size is 2, 4 or 8 vector units per sample
  g.shift_x = img->mb_cr_size_x == 8 ? 3 : img->mb_cr_size_x == 16 ? 2 : 1;
  g.shift_y = img->mb_cr_size_y == 8 ? 3 : img->mb_cr_size_y == 16 ? 2 : 1;
  const int odd = img->current_mb_nr % 2;
  g.row_base = field_mb(img) ? (odd ? (img->chroma_pix_y - img->mb_cr_size_y) / 2 : img->chroma_pix_y / 2)
                             : img->chroma_pix_y;
  g.max_x = dec_picture->size_x_cr - 1;
  g.narrow_420 = g.shift_x == 3 && g.shift_y == 3 && img->max_sample_value_uv <= 1023;
  return g;
}

// The weights of one chroma block: both fractions, the horizontal or the vertical one only. A
// zero weight drops its term, which leaves the sum as it is.
enum ChromaTaps { CHROMA_TAPS_XY, CHROMA_TAPS_X, CHROMA_TAPS_Y };

// The reference rows of a chroma block: row r starts at rows[r] + x.
struct ChromaRows {
  const imgpel *const *rows;
  int x;
  const imgpel *at(int r) const { return rows[r] + x; }
};

// Where clipped, the samples are clipped to maximum (up to 10 bits as they are here, they
// compare as signed 16-bit values).
// The shift is fixed at compile time: a shift by a count known only at run time leaves the
// compiler widening the row to 32 bits for it.
template <int w, ChromaTaps taps, bool clipped, int shift>
static void chroma_rows_16(ChromaRows rows, int h, uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                           uint16_t r, int16_t maximum, PredRows out, int ox)
{
  for (int y = 0; y < h; y++) {
    const imgpel *r0 = rows.at(y), *r1 = rows.at(y + 1);
    uint16_t t[w];   // a local row: the compiler need not fear that out overlaps the reference
    for (int x = 0; x < w; x++) {
      if (taps == CHROMA_TAPS_X)
        t[x] = (uint16_t)(a * r0[x] + b * r0[x + 1] + r) >> shift;
      else if (taps == CHROMA_TAPS_Y)
        t[x] = (uint16_t)(a * r0[x] + c * r1[x] + r) >> shift;
      else
        t[x] = (uint16_t)(a * r0[x] + b * r0[x + 1] + c * r1[x] + d * r1[x + 1] + r) >> shift;
    }
    if (clipped) {
      int16_t s[w];
      memcpy(s, t, sizeof s);
      for (int x = 0; x < w; x++)
        s[x] = s[x] > maximum ? maximum : s[x];
      memcpy(t, s, sizeof t);
    }
    memcpy(out[y] + ox, t, sizeof t);
  }
}

template <int w, bool clipped, int shift>
static void chroma_rows_16_taps(ChromaRows rows, int h, int fx, int fy, uint16_t a, uint16_t b,
                                uint16_t c, uint16_t d, uint16_t r, int16_t maximum, PredRows out, int ox)
{
  if (fy == 0)
    chroma_rows_16<w, CHROMA_TAPS_X, clipped, shift>(rows, h, a, b, c, d, r, maximum, out, ox);
  else if (fx == 0)
    chroma_rows_16<w, CHROMA_TAPS_Y, clipped, shift>(rows, h, a, b, c, d, r, maximum, out, ox);
  else
    chroma_rows_16<w, CHROMA_TAPS_XY, clipped, shift>(rows, h, a, b, c, d, r, maximum, out, ox);
}

template <int w, int shift>
static void chroma_rows_16_shifted(ChromaRows rows, int h, int fx, int fy, uint16_t a, uint16_t b, uint16_t c,
                                   uint16_t d, uint16_t r, int maximum, PredRows out, int ox)
{
  if (maximum < 0)
    chroma_rows_16_taps<w, false, shift>(rows, h, fx, fy, a, b, c, d, r, 0, out, ox);
  else
    chroma_rows_16_taps<w, true, shift>(rows, h, fx, fy, a, b, c, d, r, (int16_t)maximum, out, ox);
}

// The area shifts chroma formats give: 6 for 4:2:0, 5 for 4:2:2, 4 for 4:4:4. Returns 0 for any
// other, which the general loop serves.
template <int w>
static int chroma_rows_16_of(ChromaRows rows, int h, int fx, int fy, uint16_t a, uint16_t b, uint16_t c,
                             uint16_t d, uint16_t r, int shift, int maximum, PredRows out, int ox)
{
  switch (shift) {
  case 6: chroma_rows_16_shifted<w, 6>(rows, h, fx, fy, a, b, c, d, r, maximum, out, ox); return 1;
  case 5: chroma_rows_16_shifted<w, 5>(rows, h, fx, fy, a, b, c, d, r, maximum, out, ox); return 1;
  case 4: chroma_rows_16_shifted<w, 4>(rows, h, fx, fy, a, b, c, d, r, maximum, out, ox); return 1;
  default: return 0;
  }
}

// A sample clipped to maximum as clip_rows clips it.
static inline imgpel clipped_as_rows(imgpel v, int maximum)
{
  return (int16_t)v > maximum ? (imgpel)maximum : v;
}

// Bilinear chroma interpolation of a w x h block whose first sample lies at (X, Y) in vector
// units of the chroma plane p; coordinates clamp to the plane. Where maximum is not negative
// the samples are clipped to it.
static void interpolate_chroma(imgpel **p, int X, int Y, int w, int h, const ChromaGeometry &g, int max_uv_for_16_bits,
                               PredRows out, int ox, int maximum)
{
  const int fx1 = 1 << g.shift_x, fy1 = 1 << g.shift_y;
  const int fx = X & (fx1 - 1), fy = Y & (fy1 - 1);
  const int xa = X >> g.shift_x, ya = Y >> g.shift_y;
  const int wa = (fx1 - fx) * (fy1 - fy), wb = fx * (fy1 - fy), wc = (fx1 - fx) * fy, wd = fx * fy;
  const int area_shift = g.shift_x + g.shift_y;
  const int round = 1 << (area_shift - 1);
  const imgpel *row_list[17];
  imgpel copy[17][17];
  ChromaRows rows = {row_list, 0};
  const int columns_inside = xa >= 0 && xa + w <= g.max_x;
  if (columns_inside && ya >= 0 && ya + h <= chroma_row_bound) {
    // inside the picture its own rows serve
    rows = {p + ya, xa};
  } else if (columns_inside) {
    // rows beyond the picture repeat its edge row
    for (int r = 0; r <= h; r++)
      row_list[r] = p[clamp(0, chroma_row_bound, ya + r)] + xa;
  } else {
    // a sample of weight 0 may lie beyond the edge; the clamped copy reads inside
    int cols[17];
    for (int c = 0; c <= w; c++)
      cols[c] = clamp(0, g.max_x, xa + c);
    for (int r = 0; r <= h; r++) {
      const imgpel *row = p[clamp(0, chroma_row_bound, ya + r)];
      for (int c = 0; c <= w; c++)
        copy[r][c] = row[cols[c]];
      row_list[r] = copy[r];
    }
  }
  if (fx == 0 && fy == 0) {
    // a whole-sample position: the one weight is the whole area, the sample comes out unchanged
    if (maximum >= 0) {
      switch (w) {
      case 2: copy_rows<2>(rows.rows, rows.x, h, out, ox, maximum); return;
      case 4: copy_rows<4>(rows.rows, rows.x, h, out, ox, maximum); return;
      case 8: copy_rows<8>(rows.rows, rows.x, h, out, ox, maximum); return;
      case 16: copy_rows<16>(rows.rows, rows.x, h, out, ox, maximum); return;
      default: break;
      }
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          out[y][ox + x] = clipped_as_rows(rows.at(y)[x], maximum);
      return;
    }
    switch (w) {
    case 2: copy_rows<2>(rows.rows, rows.x, h, out, ox, -1); return;
    case 4: copy_rows<4>(rows.rows, rows.x, h, out, ox, -1); return;
    case 8: copy_rows<8>(rows.rows, rows.x, h, out, ox, -1); return;
    case 16: copy_rows<16>(rows.rows, rows.x, h, out, ox, -1); return;
    default: break;
    }
    for (int y = 0; y < h; y++)
      memcpy(out[y] + ox, rows.at(y), (size_t)w * sizeof(imgpel));
    return;
  }
  if (max_uv_for_16_bits) {
    // the weights sum to at most 64: up to 10 bits the whole sum fits in 16 bits, which lets
    // the compiler work on eight or more samples at once
    const uint16_t a = (uint16_t)wa, b = (uint16_t)wb, c = (uint16_t)wc, d = (uint16_t)wd, r = (uint16_t)round;
    int done = 0;
    switch (w) {
    case 2: done = chroma_rows_16_of<2>(rows, h, fx, fy, a, b, c, d, r, area_shift, maximum, out, ox); break;
    case 4: done = chroma_rows_16_of<4>(rows, h, fx, fy, a, b, c, d, r, area_shift, maximum, out, ox); break;
    case 8: done = chroma_rows_16_of<8>(rows, h, fx, fy, a, b, c, d, r, area_shift, maximum, out, ox); break;
    case 16: done = chroma_rows_16_of<16>(rows, h, fx, fy, a, b, c, d, r, area_shift, maximum, out, ox); break;
    default: break;
    }
    if (done)
      return;
  }
  for (int y = 0; y < h; y++) {
    const imgpel *r0 = rows.at(y), *r1 = rows.at(y + 1);
    for (int x = 0; x < w; x++) {
      const imgpel v = (imgpel)((wa * r0[x] + wb * r0[x + 1] + wc * r1[x] + wd * r1[x + 1] + round) >> area_shift);
      out[y][ox + x] = maximum >= 0 ? clipped_as_rows(v, maximum) : v;
    }
  }
}

// The 4:2:0 blocks of 8 and 4 columns whose two-tap reach lies inside the picture, as
// interpolate_chroma makes them: the reference rows straight from the plane, each read once,
// and a loop per kind of fraction. With a fraction of 0 the terms of weight 0 add nothing, and
// the sums (at most 64 times a 10-bit sample, plus 32) fit 16 bits.
template <int w, ChromaTaps taps, bool clipped>
static void rows_420(imgpel *const *p, int xa, int h, uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                     int16_t maximum, PredRows out, int ox)
{
  const imgpel *r0 = p[0] + xa;
  for (int y = 0; y < h; y++) {
    const imgpel *r1 = p[y + 1] + xa;
    uint16_t t[w];
    for (int x = 0; x < w; x++) {
      if (taps == CHROMA_TAPS_X)
        t[x] = (uint16_t)(a * r0[x] + b * r0[x + 1] + 32) >> 6;
      else if (taps == CHROMA_TAPS_Y)
        t[x] = (uint16_t)(a * r0[x] + c * r1[x] + 32) >> 6;
      else
        t[x] = (uint16_t)(a * r0[x] + b * r0[x + 1] + c * r1[x] + d * r1[x + 1] + 32) >> 6;
    }
    if (clipped) {
      int16_t u[w];
      memcpy(u, t, sizeof u);
      for (int x = 0; x < w; x++)
        u[x] = u[x] > maximum ? maximum : u[x];
      memcpy(t, u, sizeof t);
    }
    memcpy(out[y] + ox, t, sizeof t);
    r0 = r1;
  }
}

template <int w, bool clipped>
static void interpolate_420_w(imgpel *const *p, int xa, int fx, int fy, int h, int16_t maximum, PredRows out,
                              int ox)
{
  if ((fx | fy) == 0) {
    copy_rows<w>(p, xa, h, out, ox, clipped ? maximum : -1);
    return;
  }
  const uint16_t a = (uint16_t)((8 - fx) * (8 - fy)), b = (uint16_t)(fx * (8 - fy)), c = (uint16_t)((8 - fx) * fy),
                 d = (uint16_t)(fx * fy);
  if (fy == 0)
    rows_420<w, CHROMA_TAPS_X, clipped>(p, xa, h, a, b, c, d, maximum, out, ox);
  else if (fx == 0)
    rows_420<w, CHROMA_TAPS_Y, clipped>(p, xa, h, a, b, c, d, maximum, out, ox);
  else
    rows_420<w, CHROMA_TAPS_XY, clipped>(p, xa, h, a, b, c, d, maximum, out, ox);
}

// Returns 0 for the blocks it leaves to interpolate_chroma (g.narrow_420 must be set).
static int interpolate_420(imgpel **p, int X, int Y, int w, int h, PredRows out, int ox, int maximum,
                           const ChromaGeometry &g)
{
  const int xa = X >> 3, ya = Y >> 3;
  if ((w != 8 && w != 4) || xa < 0 || xa + w > g.max_x || ya < 0 || ya + h > chroma_row_bound)
    return 0;
  const int fx = X & 7, fy = Y & 7;
  const int16_t m = (int16_t)maximum;
  if (w == 8)
    (maximum >= 0 ? interpolate_420_w<8, true> : interpolate_420_w<8, false>)(p + ya, xa, fx, fy, h, m, out, ox);
  else
    (maximum >= 0 ? interpolate_420_w<4, true> : interpolate_420_w<4, false>)(p + ya, xa, fx, fy, h, m, out, ox);
  return 1;
}

// Motion of the chroma samples that lie on luma block (i, j) of the macroblock: a spatial
// direct block takes its lists from the first 4x4 block of its 8x8 block.
static BlockMotion chroma_block_motion(ImageState *img, int i, int j, int mode, int pred_dir)
{
  const int bx = img->block_x + i, by = img->block_y + j;
  const int direct_spatial = mode == 0 && img->type == B_SLICE && img->direct_spatial_mv_pred_flag;
  if (direct_spatial)
    return block_motion(bx, by, 2 * (bx / 2), 2 * (by / 2), pred_dir, 1);
  return block_motion(bx, by, bx, by, pred_dir, 0);
}

static StorablePicture *chroma_reference(int list, int ref)
{
  StorablePicture *p = reference_picture(listX[list_offset + list], listXsize[list_offset + list], ref);
  if (p->imgUV == nullptr)
    report_error_and_exit("inter prediction: reference picture without chroma", 500);
  return p;
}

int chroma_reference_offset(const StorablePicture *p)
{
  return p->structure == TOP_FIELD      ? chroma_offset_of_top
         : p->structure == BOTTOM_FIELD ? chroma_offset_of_bottom
                                        : chroma_offset_of_frame;
}

// Predicts the chroma samples (cx, cy) .. (cx + w - 1, cy + h - 1) of component uv, all with motion m.
static void predict_chroma_rect(ImageState *img, int uv, const BlockMotion &m, const ChromaGeometry &g, int cx,
                                int cy, int w, int h)
{
  if (!m.use[0] && !m.use[1])
    return;
  auto predict = [&](int l, PredRows out, int ox, int maximum) {
    StorablePicture *ref = chroma_reference(l, m.ref[l]);
    const int X = ((img->chroma_pix_x + cx) << g.shift_x) + m.mv[l][0];
    const int Y = ((g.row_base + cy) << g.shift_y) + m.mv[l][1] + chroma_reference_offset(ref);
    if (!g.narrow_420 || !interpolate_420(ref->imgUV[uv], X, Y, w, h, out, ox, maximum, g))
      interpolate_chroma(ref->imgUV[uv], X, Y, w, h, g, img->max_sample_value_uv <= 1023, out, ox, maximum);
  };
  const int both = m.use[0] && m.use[1];
  const int l = m.use[0] ? 0 : 1;
  const WeightChoice wc = chroma_weights(img, uv);
  if (straight_into_rows(img, both, l, m.ref[l], wc)) {
    // while weights apply, clipped as they are made
    predict(l, prediction_rows.from(cy), cx, img->apply_weights || rows_always_clipped ? wc.maximum : -1);
    return;
  }
  BlockSamples v[2];
  if (both && mean_in_rows(img, m.ref[0], m.ref[1], wc, w)) {
    predict(0, prediction_rows.from(cy), cx, -1);
    predict(1, rows_of(v[1]), 0, -1);
    mean_into_rows_of(img, v[1], wc, cx, cy, w, h);
    return;
  }
  for (int k = 0; k < 2; k++)
    if (m.use[k])
      predict(k, rows_of(v[k]), 0, -1);
  combine_into_mb_pred(img, v[l], v[1], both, l, m.ref[l], m.ref[1], wc, cx, cy, w, h);
}

void predict_inter_chroma_macroblock(ImageState *img, int uv)
{
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  const ChromaGeometry g = chroma_geometry(img);
  if (!mb_motion_valid) {
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int b8 = i / 2 + 2 * (j / 2);
        mb_motion.m[j][i] = chroma_block_motion(img, i, j, mb->part8x8_mode[b8], mb->part8x8_pred_dir[b8]);
      }
    const int known[4] = {0, 0, 0, 0};
    mb_motion.count = group_by_motion(mb_motion.m, known, mb_motion.rects);
    mb_motion_valid = 1;
  }
  for (int r = 0; r < mb_motion.count; r++) {
    const BlockRect &b = mb_motion.rects[r];
    predict_chroma_rect(img, uv, mb_motion.m[b.j][b.i], g, b.i * g.bw, b.j * g.bh, b.w * g.bw, b.h * g.bh);
  }
}
