#include "fast_full_search.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "../../common/fatal.h"
#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mv_prediction.h"
#include "mv_search.h"
#include "parset.h"
#include "ref_access.h"

int *****BlockSAD;
int **search_setup_done;
int **search_center_x;
int **search_center_y;
int **pos_00;
int **max_search_range;

static int refs_of_module;
static int window_positions;
// The code lengths of the vector differences of each window column and row, and the column
// lengths times the lambda factor, per search.
static int *column_bits;
static int *row_bits;
static int *column_prices;

// The reference samples a window reads, clamped at the picture's edges, in rows of area_stride
// (the window's columns rounded up to whole groups of eight, plus the block width): the
// compiler works on eight or more neighbouring positions at once.
enum { LANES = 8 };
static imgpel *area;
static int area_stride;
// The sums of the area's samples in four columns, and in 4x4 blocks, at each sample.
static uint16_t *box_rows;
static uint16_t *box_sums;
// The 4x4 sums of the last rectangle summed for two windows of one picture (positions from
// (x0, y0) on, w x h of them, in rows of w), for this macroblock when valid; rectangles up to
// shared_span a side.
static struct {
  int valid;
  StorablePicture *pic;
  const imgpel *plane;
  imgpel **source;
  int source_x, source_y;
  int x0, y0, w, h;
  int *sads[16];
} shared;
static int shared_span;
// The place in the spiral of each window offset (x, y), at (y + R) * (2R + 1) + x + R: the
// search takes, of the positions that cost least, the one the spiral reaches first.
static int *spiral_place;
static int place_range;

static void *alloc_or_die(size_t n, size_t size, const char *tag)
{
  void *p = malloc(n * size);
  if (p == NULL)
    exit_out_of_memory(tag);
  return p;
}

static int **alloc_per_list(const char *tag)
{
  int **a = (int **)alloc_or_die(2, sizeof(int *), tag);
  for (int l = 0; l < 2; l++)
    a[l] = (int *)alloc_or_die(refs_of_module, sizeof(int), tag);
  return a;
}

static void free_per_list(int **a)
{
  if (a == NULL)
    return;
  free(a[0]);
  free(a[1]);
  free(a);
}

void InitializeFastFullIntegerSearch(void)
{
  const int R = input->SearchRange;
  const char *tag = "InitializeFastFullIntegerSearch: BlockSAD";
  refs_of_module = img->max_reference_pictures > 0 ? img->max_reference_pictures : 1;
  window_positions = (2 * R + 1) * (2 * R + 1);

  BlockSAD = (int *****)alloc_or_die(2, sizeof(int ****), tag);
  for (int l = 0; l < 2; l++) {
    BlockSAD[l] = (int ****)alloc_or_die(refs_of_module, sizeof(int ***), tag);
    for (int r = 0; r < refs_of_module; r++) {
      BlockSAD[l][r] = (int ***)alloc_or_die(8, sizeof(int **), tag);
      BlockSAD[l][r][0] = NULL;
      for (int t = 1; t < 8; t++) {
        BlockSAD[l][r][t] = (int **)alloc_or_die(16, sizeof(int *), tag);
        for (int b = 0; b < 16; b++)
          BlockSAD[l][r][t][b] = (int *)alloc_or_die(window_positions + LANES, sizeof(int), tag);
      }
    }
  }
  shared_span = 2 * R + 1 + LANES;
  const int lanes = (shared_span + LANES - 1) / LANES * LANES;
  area_stride = lanes + 15;
  const size_t area_size = (size_t)(shared_span + 15) * area_stride;
  area = (imgpel *)alloc_or_die(area_size, sizeof(imgpel), tag);
  box_rows = (uint16_t *)alloc_or_die(area_size, sizeof(uint16_t), tag);
  box_sums = (uint16_t *)alloc_or_die(area_size, sizeof(uint16_t), tag);
  shared.sads[0] = (int *)alloc_or_die((size_t)16 * (shared_span * shared_span + LANES), sizeof(int), tag);
  for (int b = 1; b < 16; b++)
    shared.sads[b] = shared.sads[b - 1] + shared_span * shared_span + LANES;
  shared.valid = 0;
  spiral_place = (int *)alloc_or_die(window_positions, sizeof(int), tag);
  column_bits = (int *)alloc_or_die(2 * R + 1, sizeof(int), tag);
  row_bits = (int *)alloc_or_die(2 * R + 1, sizeof(int), tag);
  column_prices = (int *)alloc_or_die(2 * R + 1, sizeof(int), tag);
  place_range = R;
  if (spiral_search_x != NULL && spiral_search_positions >= window_positions)
    for (int p = 0; p < window_positions; p++)
      spiral_place[(spiral_search_y[p] + R) * (2 * R + 1) + spiral_search_x[p] + R] = p;
  search_setup_done = alloc_per_list("InitializeFastFullIntegerSearch: search_setup_done");
  search_center_x = alloc_per_list("InitializeFastFullIntegerSearch: search_center_x");
  search_center_y = alloc_per_list("InitializeFastFullIntegerSearch: search_center_y");
  pos_00 = alloc_per_list("InitializeFastFullIntegerSearch: pos_00");
  max_search_range = alloc_per_list("InitializeFastFullIntegerSearch: max_search_range");
  for (int l = 0; l < 2; l++)
    for (int r = 0; r < refs_of_module; r++) {
      max_search_range[l][r] = input->RestrictSearchRange == 2 ? R : (r == 0 ? R : R / 2);
      search_setup_done[l][r] = 0;
    }
}

void free_fast_full_search(void)
{
  if (BlockSAD != NULL) {
    for (int l = 0; l < 2; l++) {
      for (int r = 0; r < refs_of_module; r++) {
        for (int t = 1; t < 8; t++) {
          for (int b = 0; b < 16; b++)
            free(BlockSAD[l][r][t][b]);
          free(BlockSAD[l][r][t]);
        }
        free(BlockSAD[l][r]);
      }
      free(BlockSAD[l]);
    }
    free(BlockSAD);
    BlockSAD = NULL;
  }
  free(area);
  free(box_rows);
  free(box_sums);
  box_rows = box_sums = NULL;
  free(shared.sads[0]);
  for (int b = 0; b < 16; b++)
    shared.sads[b] = NULL;
  shared.valid = 0;
  free(spiral_place);
  free(column_bits);
  free(row_bits);
  free(column_prices);
  column_bits = row_bits = column_prices = NULL;
  area = NULL;
  spiral_place = NULL;
  free_per_list(search_setup_done);
  free_per_list(search_center_x);
  free_per_list(search_center_y);
  free_per_list(pos_00);
  free_per_list(max_search_range);
  search_setup_done = search_center_x = search_center_y = pos_00 = max_search_range = NULL;
  refs_of_module = 0;  // a macroblock start after shut-down has nothing to reset
}

void reset_fast_full_search(void)
{
  shared.valid = 0;
  for (int l = 0; l < 2; l++)
    for (int r = 0; r < refs_of_module; r++)
      search_setup_done[l][r] = 0;
}

static int weighting_applies(void)
{
  if (active_pps == NULL)
    return 0;
  if (img->type == B_SLICE)
    return active_pps->weighted_bipred_idc != 0;
  return active_pps->weighted_pred_flag && (img->type == P_SLICE || img->type == SP_SLICE);
}

static inline int clamp_int(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// From the four blocks a, b (to its right), c (below a) and d (below b), over all positions:
// the two horizontal pairs (a + b, c + d), the two vertical pairs (a + c, b + d) and the whole.
// One pass over the positions, each sum written once.
static void combine_four(const int *__restrict a, const int *__restrict b, const int *__restrict c,
                         const int *__restrict d, int *__restrict top, int *__restrict bottom, int *__restrict left,
                         int *__restrict right, int *__restrict whole, int n)
{
  for (int p = 0; p < n; p++) {
    const int l = a[p] + c[p], r = b[p] + d[p];
    top[p] = a[p] + b[p];
    bottom[p] = c[p] + d[p];
    left[p] = l;
    right[p] = r;
    whole[p] = l + r;
  }
}

// The planes of the larger blocks from the 4x4 ones; span is the window's width.
void combine_block_sads(int list, int ref, int span)
{
  int ***T = BlockSAD[list][ref];
  const int n = span * span;
  // within each 8x8 block: 8x4 (type 5), 4x8 (type 6) and 8x8 (type 4)
  for (int b : {0, 2, 8, 10})
    combine_four(T[7][b], T[7][b + 1], T[7][b + 4], T[7][b + 5], T[5][b], T[5][b + 4], T[6][b], T[6][b + 1],
                 T[4][b], n);
  // of the four 8x8 blocks: 16x8 (type 2), 8x16 (type 3) and 16x16 (type 1)
  combine_four(T[4][0], T[4][2], T[4][8], T[4][10], T[2][0], T[2][8], T[3][0], T[3][2], T[1][0], n);
}

// The larger of a reference and a source sample below 4096, in 16 bits.
static inline int16_t larger_sample(imgpel q, int16_t c)
{
  const int16_t v = (int16_t)q;
  return v > c ? v : c;
}

static inline int wide_difference(imgpel q, int c)
{
  const int d = (int)q - c;
  return d < 0 ? -d : d;
}

// The sums of absolute differences of one 4x4 block at `lanes` neighbouring positions of a
// window row (a whole number of groups of LANES): corner is the block's top-left sample in the
// area at the row's first position, src its top-left source sample (rows of 16). All sixteen
// differences of a position in one pass, the source samples held fixed: the compiler works on
// several positions at once and keeps the sums in registers. Samples below 4096 take
// |q - c| = 2 max(q, c) - q - c: with `box` the sums of the reference samples under the block at
// each position and source_sum those of the source, a 4x4 block costs sixteen maxima; the sum
// is below 2^16, so 16-bit arithmetic that wraps gives it exactly.
template <typename Sum>
static void block_row_sads(const imgpel *__restrict corner, const uint16_t *__restrict box, const imgpel *src,
                           int *__restrict out, int lanes)
{
  const imgpel *__restrict a = corner;
  const imgpel *__restrict b = corner + area_stride;
  const imgpel *__restrict c = corner + 2 * area_stride;
  const imgpel *__restrict d = corner + 3 * area_stride;
  if constexpr (sizeof(Sum) == 2) {
    const int16_t a0 = (int16_t)src[0], a1 = (int16_t)src[1], a2 = (int16_t)src[2], a3 = (int16_t)src[3];
    const int16_t b0 = (int16_t)src[16], b1 = (int16_t)src[17], b2 = (int16_t)src[18], b3 = (int16_t)src[19];
    const int16_t c0 = (int16_t)src[32], c1 = (int16_t)src[33], c2 = (int16_t)src[34], c3 = (int16_t)src[35];
    const int16_t d0 = (int16_t)src[48], d1 = (int16_t)src[49], d2 = (int16_t)src[50], d3 = (int16_t)src[51];
    const uint16_t source_sum = (uint16_t)(a0 + a1 + a2 + a3 + b0 + b1 + b2 + b3 + c0 + c1 + c2 + c3 + d0 + d1 + d2 + d3);
    for (int x = 0; x < lanes; x++) {
      const uint16_t m0 = (uint16_t)(larger_sample(a[x], a0) + larger_sample(a[x + 1], a1) +
                                     larger_sample(a[x + 2], a2) + larger_sample(a[x + 3], a3));
      const uint16_t m1 = (uint16_t)(larger_sample(b[x], b0) + larger_sample(b[x + 1], b1) +
                                     larger_sample(b[x + 2], b2) + larger_sample(b[x + 3], b3));
      const uint16_t m2 = (uint16_t)(larger_sample(c[x], c0) + larger_sample(c[x + 1], c1) +
                                     larger_sample(c[x + 2], c2) + larger_sample(c[x + 3], c3));
      const uint16_t m3 = (uint16_t)(larger_sample(d[x], d0) + larger_sample(d[x + 1], d1) +
                                     larger_sample(d[x + 2], d2) + larger_sample(d[x + 3], d3));
      const uint16_t m = (uint16_t)(m0 + m1 + m2 + m3);
      out[x] = (uint16_t)(2 * m - box[x] - source_sum);
    }
  } else {
    (void)box;
    const int a0 = src[0], a1 = src[1], a2 = src[2], a3 = src[3];
    const int b0 = src[16], b1 = src[17], b2 = src[18], b3 = src[19];
    const int c0 = src[32], c1 = src[33], c2 = src[34], c3 = src[35];
    const int d0 = src[48], d1 = src[49], d2 = src[50], d3 = src[51];
    for (int x = 0; x < lanes; x++)
      out[x] = wide_difference(a[x], a0) + wide_difference(a[x + 1], a1) + wide_difference(a[x + 2], a2) +
               wide_difference(a[x + 3], a3) + wide_difference(b[x], b0) + wide_difference(b[x + 1], b1) +
               wide_difference(b[x + 2], b2) + wide_difference(b[x + 3], b3) + wide_difference(c[x], c0) +
               wide_difference(c[x + 1], c1) + wide_difference(c[x + 2], c2) + wide_difference(c[x + 3], c3) +
               wide_difference(d[x], d0) + wide_difference(d[x + 1], d1) + wide_difference(d[x + 2], d2) +
               wide_difference(d[x + 3], d3);
  }
}

// box[y][x] = the sum of area[y + j][x + i] over 0 <= i, j < 4, in 16 bits (samples below 4096),
// for `rows` rows and `columns` columns (rows of area_stride both).
static void area_box_sums(int rows, int columns)
{
  uint16_t *__restrict h = box_rows;
  for (int y = 0; y < rows + 3; y++) {
    const imgpel *__restrict in = area + (size_t)y * area_stride;
    uint16_t *__restrict to = h + (size_t)y * area_stride;
    for (int x = 0; x < columns; x++)
      to[x] = (uint16_t)(in[x] + in[x + 1] + in[x + 2] + in[x + 3]);
  }
  for (int y = 0; y < rows; y++) {
    const uint16_t *__restrict in = h + (size_t)y * area_stride;
    uint16_t *__restrict to = box_sums + (size_t)y * area_stride;
    for (int x = 0; x < columns; x++)
      to[x] = (uint16_t)(in[x] + in[x + area_stride] + in[x + 2 * area_stride] + in[x + 3 * area_stride]);
  }
}

// The window centre (picture position) of a list and reference of the macroblock: the 16x16
// vector prediction in full samples, clamped.
static void window_centre(int list, int ref, int *ccx, int *ccy)
{
  const int r = max_search_range[list][ref];
  short pmv[2];
  predict_motion_vector(pmv, enc_picture->ref_idx[list], enc_picture->mv[list], (short)ref, list,
                        0, 0, 16, 16);
  int cx = pmv[0] / 4, cy = pmv[1] / 4;
  if (input->RDOptimization == 0) {
    cx = clamp_int(cx, -r, r);
    cy = clamp_int(cy, -r, r);
  }
  cx = clamp_int(cx, r - 2047, 2047 - r);
  cy = level_window_centre_y(cy, r);
  *ccx = img->opix_x + cx;
  *ccy = img->opix_y + cy;
}

// The 4x4 sums of absolute differences of the source macroblock (orig, rows of 16) at the w x h
// positions of the reference plane from (x0, y0) on, into out[b] in rows of `stride`. Each
// row's sums run on to the next group of LANES: the next row, or the planes' spare end, takes
// what lies beyond.
static void rectangle_sads(const imgpel *plane, int W, int H, const imgpel *orig, int x0, int y0, int w, int h,
                           int *const *out, int stride)
{
  // The reference samples, clamped.
  const int lanes = (w + LANES - 1) / LANES * LANES;
  const int columns = lanes + 15;
  imgpel largest = 0;
  for (int y = 0; y < h + 15; y++) {
    const imgpel *line = plane + (size_t)clamp_int(y0 + y, 0, H - 1) * W;
    imgpel *to = area + (size_t)y * area_stride;
    if (x0 >= 0 && x0 + columns <= W) {
      for (int x = 0; x < columns; x++)
        to[x] = line[x0 + x];
    } else {
      for (int x = 0; x < columns; x++)
        to[x] = line[clamp_int(x0 + x, 0, W - 1)];
    }
    for (int x = 0; x < columns; x++)
      largest = to[x] > largest ? to[x] : largest;
  }
  for (int i = 0; i < 256; i++)
    largest = orig[i] > largest ? orig[i] : largest;
  const int small_samples = largest < 4096;
  if (small_samples)
    area_box_sums(h + 12, lanes + 12);
  for (int b = 0; b < 16; b++) {
    const size_t at = (size_t)(4 * (b / 4)) * area_stride + 4 * (b % 4);
    const imgpel *src = orig + 64 * (b / 4) + 4 * (b % 4);
    for (int wy = 0; wy < h; wy++) {
      const size_t row = at + (size_t)wy * area_stride;
      if (small_samples)
        block_row_sads<uint16_t>(area + row, box_sums + row, src, out[b] + (size_t)wy * stride, lanes);
      else
        block_row_sads<int>(area + row, NULL, src, out[b] + (size_t)wy * stride, lanes);
    }
  }
}

// The instructions a rectangle of w x h positions costs, roughly.
static long rectangle_work(int w, int h)
{
  return (long)((w + LANES - 1) / LANES) * h;
}

// A picture that is in both lists (or twice in one) is searched from two windows that mostly
// overlap: the first of them to be set up sums the 4x4 blocks of both at once, over the
// rectangle that holds them, and the second takes its sums from there.
static void shared_window_sads(int list, int ref, StorablePicture *pic, const imgpel *plane, const imgpel *orig,
                               int ccx, int ccy)
{
  const int r = max_search_range[list][ref], span = 2 * r + 1;
  int *const *T7 = BlockSAD[list][ref][7];
  const int contained = shared.valid && shared.pic == pic && shared.plane == plane && shared.source == source_luma &&
                        shared.source_x == img->opix_x && shared.source_y == img->opix_y && ccx - r >= shared.x0 &&
                        ccy - r >= shared.y0 && ccx + r < shared.x0 + shared.w && ccy + r < shared.y0 + shared.h;
  if (!contained) {
    const int list_offset = img->mb_data[img->current_mb_nr].list_offset;
    const int lists = img->type == B_SLICE ? 2 : 1;
    int x0 = ccx - r, y0 = ccy - r, x1 = ccx + r, y1 = ccy + r;
    int partner = 0;
    for (int l = 0; l < lists && !partner; l++) {
      const int n = listXsize[l + list_offset] < refs_of_module ? listXsize[l + list_offset] : refs_of_module;
      for (int k = 0; k < n && !partner; k++) {
        if ((l == list && k == ref) || search_setup_done[l][k] || listX[l + list_offset][k] != pic)
          continue;
        int px, py;
        window_centre(l, k, &px, &py);
        const int q = max_search_range[l][k];
        const int ux0 = px - q < x0 ? px - q : x0, uy0 = py - q < y0 ? py - q : y0;
        const int ux1 = px + q > x1 ? px + q : x1, uy1 = py + q > y1 ? py + q : y1;
        const int uw = ux1 - ux0 + 1, uh = uy1 - uy0 + 1;
        if (uw <= shared_span && uh <= shared_span &&
            rectangle_work(uw, uh) < rectangle_work(span, span) + rectangle_work(2 * q + 1, 2 * q + 1)) {
          x0 = ux0, y0 = uy0, x1 = ux1, y1 = uy1;
          partner = 1;
        }
      }
    }
    if (!partner) {
      rectangle_sads(plane, pic->size_x, pic->size_y, orig, ccx - r, ccy - r, span, span, T7, span);
      return;
    }
    shared.pic = pic;
    shared.plane = plane;
    shared.source = source_luma;
    shared.source_x = img->opix_x;
    shared.source_y = img->opix_y;
    shared.x0 = x0, shared.y0 = y0, shared.w = x1 - x0 + 1, shared.h = y1 - y0 + 1;
    shared.valid = 1;
    rectangle_sads(plane, pic->size_x, pic->size_y, orig, x0, y0, shared.w, shared.h, shared.sads, shared.w);
  }
  const size_t from = (size_t)(ccy - r - shared.y0) * shared.w + (ccx - r - shared.x0);
  for (int b = 0; b < 16; b++)
    for (int wy = 0; wy < span; wy++)
      memcpy(T7[b] + (size_t)wy * span, shared.sads[b] + from + (size_t)wy * shared.w, (size_t)span * sizeof(int));
}

void setup_fast_full_search(int ref, int list)
{
  const int r = max_search_range[list][ref];
  const int P = (2 * r + 1) * (2 * r + 1);
  const int list_offset = img->mb_data[img->current_mb_nr].list_offset;
  StorablePicture *pic = listX[list + list_offset][ref];
  imgpel *plane = weighting_applies() && input->UseWeightedReferenceME ? pic->imgY_11_w : pic->imgY_11;

  int ccx, ccy;
  window_centre(list, ref, &ccx, &ccy);
  search_center_x[list][ref] = ccx;
  search_center_y[list][ref] = ccy;
  const int sx = img->opix_x, sy = img->opix_y;

  imgpel orig[256];
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      orig[16 * j + i] = source_luma[sy + j][sx + i];

  if (input->RDOptimization == 0) {
    for (int p = 0; p < P; p++)
      if (spiral_search_x[p] == sx - ccx && spiral_search_y[p] == sy - ccy) {
        pos_00[list][ref] = p;
        break;
      }
  }

  const int span = 2 * r + 1;
  shared_window_sads(list, ref, pic, plane, orig, ccx, ccy);
  combine_block_sads(list, ref, span);
  search_setup_done[list][ref] = 1;
}

int fast_full_integer_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                             int blocktype, int pred_mv_x, int pred_mv_y, short *mv_x, short *mv_y,
                             int search_range, int min_mcost, int lambda_factor)
{
  (void)orig;
  const int b = (pic_pix_y - img->opix_y) + ((pic_pix_x - img->opix_x) >> 2);
  if (!search_setup_done[list][ref])
    setup_fast_full_search(ref, list);
  const int r = max_search_range[list][ref], span = 2 * r + 1;
  const int s = search_range;
  const int *S = BlockSAD[list][ref][blocktype][b];
  const int cx = search_center_x[list][ref] - img->opix_x;
  const int cy = search_center_y[list][ref] - img->opix_y;

  // The spiral visits the positions in its order and takes one only when it costs less than the
  // best so far: the first of those that cost least wins, if it beats the bound it started with.
  // So every position is weighed by its cost and then its place in the spiral, in any order (a
  // tie never beats the bound).
  int start = 0;  // the spiral place that stands when no position beats the bound
  if (input->RDOptimization == 0) {
    // the position of the zero vector is weighed first and priced as such
    const int p0 = pos_00[list][ref];
    const int at = (spiral_search_y[p0] + r) * span + spiral_search_x[p0] + r;
    const int cost = S[at] + (((long long)lambda_factor * (mv_code_length(-pred_mv_x) + mv_code_length(-pred_mv_y))) >> 16);
    if (cost < min_mcost) {
      min_mcost = cost;
      start = p0;
    }
  }
  int fewest_column_bits = INT_MAX, most_column_bits = 0, most_row_bits = 0;
  for (int k = -s; k <= s; k++) {
    column_bits[s + k] = mv_code_length(4 * (cx + k) - pred_mv_x);
    row_bits[s + k] = mv_code_length(4 * (cy + k) - pred_mv_y);
    fewest_column_bits = column_bits[s + k] < fewest_column_bits ? column_bits[s + k] : fewest_column_bits;
    most_column_bits = column_bits[s + k] > most_column_bits ? column_bits[s + k] : most_column_bits;
    most_row_bits = row_bits[s + k] > most_row_bits ? row_bits[s + k] : most_row_bits;
  }
  // (lambda * (x bits + y bits)) >> 16 as a sum of the two products, in 32 bits where the
  // largest fits: each row's costs are then a plain loop
  const int narrow = (long long)lambda_factor * (most_column_bits + most_row_bits) <= INT_MAX;
  if (narrow)
    for (int k = 0; k <= 2 * s; k++)
      column_prices[k] = lambda_factor * column_bits[k];
  const int R = place_range;
  const int n = 2 * s + 1;
  // the rows the level's vertical vector range allows
  const int *limits = level_mv_limits[img->level_index];
  const int lowest_dy = limits[0] - cy > -s ? limits[0] - cy : -s;
  const int highest_dy = limits[1] - cy < s ? limits[1] - cy : s;
  int best_cost = min_mcost, best_place = -1;  // no tie beats the bound
  auto weigh_row = [&](int dy) {
    if (dy < lowest_dy || dy > highest_dy)
      return;
    const int ly = row_bits[s + dy];
    if ((((long long)lambda_factor * (ly + fewest_column_bits)) >> 16) > best_cost)
      return;
    const int *__restrict row = S + (size_t)(r + dy) * span + r - s;
    const int *__restrict place = spiral_place + (size_t)(dy + R) * (2 * R + 1) + R - s;
    const int row_price = narrow ? lambda_factor * ly : 0;  // fits where the prices do
    // Most rows cost more than the best so far everywhere: that is found without their least.
    int within = 0;
    if (narrow) {
      for (int x = 0; x < n; x++)
        within |= row[x] + ((column_prices[x] + row_price) >> 16) <= best_cost;
    } else {
      for (int x = 0; x < n; x++)
        within |= row[x] + (int)(((long long)lambda_factor * (column_bits[x] + ly)) >> 16) <= best_cost;
    }
    if (!within)
      return;
    int least = INT_MAX;
    if (narrow) {
      for (int x = 0; x < n; x++) {
        const int cost = row[x] + ((column_prices[x] + row_price) >> 16);
        least = cost < least ? cost : least;
      }
    } else {
      for (int x = 0; x < n; x++) {
        const int cost = row[x] + (int)(((long long)lambda_factor * (column_bits[x] + ly)) >> 16);
        least = cost < least ? cost : least;
      }
    }
    if (least == best_cost && best_place < 0)
      return;
    // the first place in the spiral among the row's least costs
    int first = INT_MAX;
    if (narrow) {
      for (int x = 0; x < n; x++) {
        const int cost = row[x] + ((column_prices[x] + row_price) >> 16);
        first = cost == least && place[x] < first ? place[x] : first;
      }
    } else {
      for (int x = 0; x < n; x++) {
        const int cost = row[x] + (int)(((long long)lambda_factor * (column_bits[x] + ly)) >> 16);
        first = cost == least && place[x] < first ? place[x] : first;
      }
    }
    if (least < best_cost || first < best_place) {
      best_cost = least;
      best_place = first;
    }
  };
  // From the centre row outwards, where the best positions usually are, so that the later
  // rows mostly lose on their vector bits alone, or on their least cost.
  weigh_row(0);
  for (int d = 1; d <= s; d++) {
    weigh_row(d);
    weigh_row(-d);
  }
  const int p = best_place >= 0 ? best_place : start;
  *mv_x = (short)(cx + spiral_search_x[p]);
  *mv_y = (short)(cy + spiral_search_y[p]);
  return best_cost;
}
