/*
 * Searches block motion vectors in two stages: full samples from a few likely points outwards,
 * then quarter samples close to a given vector. get_mem_FME and fme_set_thresholds have to run
 * before any search. For a block, fme_setup_block leaves predicted vectors and a predicted cost in
 * shared globals, and fme_integer_search compares its best cost with the prediction to decide how
 * much of its pattern to skip. The predictions come from results already stored for larger block
 * types and nearer references, so those must be searched first. Intra macroblocks have no such
 * results: their costs are cleared, and an intra neighbour turns the early stops off.
 */
#include "fast_me.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "../../common/memalloc.h"
#include "distortion.h"
#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mv_search.h"
#include "parset.h"
#include "ref_access.h"

// Sizes the buffers were made with, for freeing and for clearing the visited map.
static int fme_search_range;
// Kept from allocation time because the freeing needs the same count; it also caps the references
// cleared in fme_record_intra_mb.
static int fme_refs;

// The next larger block type whose vector predicts a block type (type 1 has none).
static const int uplayer_type[8] = {0, 0, 1, 1, 2, 4, 4, 5};

// Hexagon grid of the wide search, one hexagon per radius step.
static const int grid_x[16] = {0, -2, -4, -4, -4, -4, -4, -2, 0, 2, 4, 4, 4, 4, 4, 2};
// Entry k pairs with grid_x[k]. The search multiplies both by m, so the first point of ring m = 2
// lies at (0, 8) from the centre.
static const int grid_y[16] = {4, 3, 2, 1, 0, -1, -2, -3, -4, -3, -2, -1, 0, 1, 2, 3};

// Derives the stop thresholds from the slice QP. Type 7 is the base, and each larger type is
// scaled by the square of its area ratio to a 4x4 block (16x16: 16 squared, 256), because the
// search divides the threshold by a squared cost.
void fme_set_mb_thresholds(void)
{
  static const int M[6] = {13107, 11916, 10082, 9362, 8192, 7282};
  // A negative QP (high bit depths) would shift and index the table with negative values; the
  // thresholds of QP 0 serve there.
  const int q = input->QPPSlice > 0 ? input->QPPSlice : 0;
  const int q_bits = 15 + q / 6;
  const int c = (1 << q_bits) / 6;
  // Up to about this value t, (value * M + c) >> q_bits still gives 0. For QP 28: q_bits = 19, c =
  // 87381, t = 436907 / 8192 = 53, so step is about 2.362, the type 7 threshold about 604.6 and
  // the type 1 threshold about 154786.
  const int t = ((1 << q_bits) - c) / M[q % 6];
  const float step = (float)t / 22.44f;
  fme_threshold[7] = 256.0f * step;
  fme_threshold[6] = fme_threshold[5] = 4.0f * fme_threshold[7];
  fme_threshold[4] = 16.0f * fme_threshold[7];
  fme_threshold[3] = fme_threshold[2] = 64.0f * fme_threshold[7];
  fme_threshold[1] = 256.0f * fme_threshold[7];
}

// The factors do not depend on the QP, so after a QP change fme_set_mb_thresholds alone is enough.
// For each block type the third factor is larger than the second, an order early_stop relies on.
void fme_set_thresholds(void)
{
  static const float second[8] = {0.0f, 0.01f, 0.01f, 0.01f, 0.02f, 0.03f, 0.03f, 0.04f};
  static const float third[8] = {0.0f, 0.06f, 0.07f, 0.07f, 0.08f, 0.12f, 0.11f, 0.15f};
  memcpy(fme_factor_second, second, sizeof second);
  memcpy(fme_factor_third, third, sizeof third);
  fme_set_mb_thresholds();
}

int get_mem_FME(void)
{
  fme_search_range = input->SearchRange;
  fme_refs = img->max_reference_pictures > 0 ? img->max_reference_pictures : 1;
  const int side = 2 * fme_search_range + 1;
  // One entry per macroblock column and one spare, which stays 0: the last column reads it as its
  // above-right neighbour.
  flag_intra = (byte *)calloc((img->width >> 4) + 1, 1);
  if (flag_intra == NULL)
    exit_out_of_memory("get_mem_FME: flag_intra");
  int bytes = (img->width >> 4) + 1;
  bytes += get_mem2D(&fme_visited, side, side);
  // Costs of one macroblock by reference, block type and 4x4 block; the two list costs below cover
  // the whole picture in 4x4 units.
  bytes += get_mem4Dint(&fme_ref_cost, fme_refs, 9, 4, 4);
  bytes += get_mem3Dint(&fme_l0_cost, 9, img->height / 4, img->width / 4);
  bytes += get_mem3Dint(&fme_l1_cost, 9, img->height / 4, img->width / 4);
  // Quarter-sample offsets run from -3 to 3 in each direction, hence 7x7.
  bytes += get_mem2D(&fme_subpel_visited, 7, 7);
  return bytes;
}

void free_mem_FME(void)
{
  free(flag_intra);
  flag_intra = NULL;
  free_mem2D(fme_visited);
  // The dimensions must be those of the allocation, so the saved fme_refs is used and not the
  // current picture's count.
  free_mem4Dint(fme_ref_cost, fme_refs, 9);
  free_mem3Dint(fme_l0_cost, 9);
  free_mem3Dint(fme_l1_cost, 9);
  free_mem2D(fme_subpel_visited);
  fme_visited = fme_subpel_visited = NULL;
  fme_ref_cost = NULL;
  fme_l0_cost = fme_l1_cost = NULL;
}

// flag_intra holds a single row that is overwritten as macroblocks are recorded. In raster order,
// entry col - 1 is therefore already the left neighbour, while col and col + 1 still describe the
// row above.
void fme_decide_intra_neighbour(void)
{
  if (img->type == I_SLICE)
    return;
  const int col = img->pix_x >> 4;
  if (img->pix_x == 0 && img->pix_y == 0)
    fme_intra_neighbour = 0;
  else if (img->pix_x == 0)
    fme_intra_neighbour = flag_intra[0];
  else if (img->pix_y == 0)
    fme_intra_neighbour = flag_intra[col - 1];
  else
    fme_intra_neighbour = flag_intra[col] || flag_intra[col - 1] || flag_intra[col + 1];
}

void fme_record_intra_mb(int best_mode, int ref_count)
{
  const int intra = best_mode == I4MB || best_mode == I16MB;
  if (img->number > 0)
    flag_intra[img->pix_x >> 4] = (byte)intra;
  if (img->type == I_SLICE || !intra)
    return;
  const int y0 = img->pix_y / 4, x0 = img->pix_x / 4;
  if (ref_count > fme_refs)
    ref_count = fme_refs;
  for (int t = 0; t < 9; t++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        fme_l0_cost[t][y0 + j][x0 + i] = 0;
        fme_l1_cost[t][y0 + j][x0 + i] = 0;
        for (int r = 0; r < ref_count; r++)
          fme_ref_cost[r][t][j][i] = 0;
      }
}

// (num x v) / den in floating point, truncated toward zero.
static int scaled(int num, int v, int den)
{
  // scaled(3, 5, 2) gives 7 and scaled(3, -5, 2) gives -7; the product is formed in double, so it
  // cannot overflow an int.
  return (int)((double)num * v / den);
}

// Prepares the predictors that the next fme_integer_search call reads. mvs must already hold this
// block's vectors for the next larger type and for the nearer reference.
void fme_setup_block(int ref, int list, int by, int bx, int blocktype, short ******mvs)
{
  // Nothing advances a count of coded B pictures here, so the B-slice reference prediction
  // below always scales by 0: the zero vector.
  const int d = 0;
  const int field_pair = img->field_picture;
  const int bslice = img->type == B_SLICE;
  const int up = uplayer_type[blocktype];

  if (blocktype > 1) {
    fme_pred_mv_uplayer[0] = mvs[by][bx][list][ref][up][0];
    fme_pred_mv_uplayer[1] = mvs[by][bx][list][ref][up][1];
  }

  if (field_pair) {
    if (list == 0 && ref >= 2) {
      // Field pictures predict from two entries back in the list, so distances count in pairs: for
      // ref 4, h = 2 and the vector of ref 2 is scaled by 3/2, turning 8 into 12.
      const int h = ref >> 1;
      for (int c = 0; c < 2; c++)
        fme_pred_mv_ref[c] = scaled(h + 1, mvs[by][bx][0][ref - 2][blocktype][c], h);
    } else if (bslice && list == 0 && ref < 2) {
      for (int c = 0; c < 2; c++)
        fme_pred_mv_ref[c] = scaled(-d, mvs[by][bx][1][0][blocktype][c], input->NumberBFrames - d + 1);
    }
  } else {
    if (list == 0 && ref >= 1) {
      // The vector is stretched as if references were evenly spaced: ref 2 takes the vector of ref
      // 1 times 3/2.
      for (int c = 0; c < 2; c++)
        fme_pred_mv_ref[c] = scaled(ref + 1, mvs[by][bx][0][ref - 1][blocktype][c], ref);
    } else if (bslice && list == 0 && ref == 0) {
      for (int c = 0; c < 2; c++)
        fme_pred_mv_ref[c] = scaled(-d, mvs[by][bx][1][0][blocktype][c], input->NumberBFrames - d + 1);
    }
  }

  if (list == 0 && ref >= 1) {
    const int r = field_pair ? (ref >= 2 ? ref - 2 : 0) : ref - 1;
    // A predicted cost of 0 makes both products in early_stop 0, so no non-negative best cost can
    // end the search early.
    fme_pred_sad_ref = fme_intra_neighbour ? 0 : fme_ref_cost[r][blocktype][by][bx];
  } else if (blocktype > 1) {
    int ***memory = list == 1 ? fme_l1_cost : fme_l0_cost;
    // The next larger type covers twice the area of this one, so half its cost is the estimate.
    const int half = memory[up][img->pix_y / 4 + by][img->pix_x / 4 + bx] / 2;
    fme_pred_sad_uplayer = fme_intra_neighbour ? 0 : half;
  }
  fme_block_type = blocktype;
}

static int weighting_applies(void)
{
  if (active_pps == NULL || !input->UseWeightedReferenceME)
    return 0;
  if (img->type == B_SLICE)
    return active_pps->weighted_bipred_idc != 0;
  return active_pps->weighted_pred_flag && (img->type == P_SLICE || img->type == SP_SLICE);
}

static StorablePicture *reference_picture(int list, int ref)
{
  const int list_offset = img->mb_data[img->current_mb_nr].list_offset;
  // list_offset selects the macroblock's own pair of lists, so list stays 0 or 1 for the callers.
  return listX[list + list_offset][ref];
}

// Sum of absolute differences of a candidate block, row by row, added to cost; it stops after
// the first row that brings the sum to the bound.
static int fme_partial_sad(imgpel *plane, imgpel orig[16][16], line_width_reader reader, int bsy,
                           int bsx, int cost, int bound, int x, int y, int height, int width)
{
  for (int row = 0; row < bsy; row++) {
    const imgpel *ref = reader(bsx, plane, y + row, x, height, width);
    const imgpel *o = orig[row];
    for (int i = 0; i < bsx; i++)
      cost += byte_abs[o[i] - ref[i]];
    // A result at or above the bound may be a partial sum: it is fit for rejecting the candidate,
    // not for use as a cost.
    if (cost >= bound)
      break;
  }
  return cost;
}

// The state of one integer search.
struct IntegerSearch {
  imgpel (*orig)[16];
  imgpel *plane;
  line_width_reader reader;
  int width, height;
  int bsx, bsy;
  // Window centre in picture samples (block position plus start vector) and its radius.
  int cx, cy, sr;
  int pic_y;  // the block's row: vectors beyond the level's vertical range are not searched
  int mv_base_x, mv_base_y;  // 4 x block position + predictor: the motion cost's origin
  int lambda_factor;
  // Best position in picture samples, not yet a vector; the block position is subtracted at the
  // end of the search.
  int best_x, best_y, best_cost;
};

static void check_position(IntegerSearch *s, int x, int y)
{
  // This test has to come before the map access: it keeps the index within the map as long as sr
  // does not exceed fme_search_range.
  if (abs(x - s->cx) > s->sr || abs(y - s->cy) > s->sr || !level_allows_vertical(y - s->pic_y))
    return;
  byte *mark = &fme_visited[y - s->cy + fme_search_range][x - s->cx + fme_search_range];
  if (*mark)
    return;
  *mark = 1;
  // Both arguments carry the block position, so it cancels out. For a block at 32, predictor 6 and
  // x = 34, 136 - 134 = 2, the same as 4 * 2 - 6.
  const int mcost = mv_cost(s->lambda_factor, 4 * x, 4 * y, s->mv_base_x, s->mv_base_y);
  // A motion cost at the best already cannot give a strictly lower total.
  if (mcost >= s->best_cost)
    return;
  const int cost = fme_partial_sad(s->plane, s->orig, s->reader, s->bsy, s->bsx, mcost,
                                   s->best_cost, x, y, s->height, s->width);
  // Strictly lower, so among equal costs the position checked first stays; the order of the
  // patterns decides ties.
  if (cost < s->best_cost) {
    s->best_cost = cost;
    s->best_x = x;
    s->best_y = y;
  }
}

static void small_diamond(IntegerSearch *s)
{
  // The centre is copied first because check_position may move the best between the four probes.
  const int x = s->best_x, y = s->best_y;
  check_position(s, x - 1, y);
  check_position(s, x, y + 1);
  check_position(s, x + 1, y);
  check_position(s, x, y - 1);
}

enum { FME_CONTINUE, FME_HEXAGON, FME_DIAMOND };

// The early-termination test against a predicted cost and its two scaled thresholds.
static int early_stop(int predicted, int best_cost, float beta2, float beta3)
{
  const float D = (float)(best_cost - predicted);
  // The beta3 limit is the tighter one, so it is tested first; after the beta2 test its case would
  // never be reached.
  if ((float)predicted * beta3 > D)
    return FME_DIAMOND;
  if ((float)predicted * beta2 > D)
    return FME_HEXAGON;
  return FME_CONTINUE;
}

// Takes the start vector in *mv_x and *mv_y in full samples and replaces it with the best one.
// Start points come first, then the cross and grids, then hexagon steps, then diamond steps, with
// early_stop jumping ahead. If nothing costs less than min_cost, the start vector and min_cost
// come back unchanged.
int fme_integer_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                       int blocktype, int pred_x, int pred_y, short *mv_x, short *mv_y, int sr,
                       int min_cost, int lambda_factor)
{
  const int field_mb = img->MbaffFrameFlag && img->mb_data[img->current_mb_nr].mb_field;
  const int bslice = img->type == B_SLICE;
  StorablePicture *p = reference_picture(list, ref);
  IntegerSearch s;
  s.orig = orig;
  s.plane = weighting_applies() ? p->imgY_11_w : p->imgY_11;
  s.width = img->width;
  s.height = field_mb ? img->height >> 1 : img->height;
  s.bsx = input->block_size_pixels[blocktype][0];
  s.bsy = input->block_size_pixels[blocktype][1];
  s.cx = pic_pix_x + *mv_x;
  s.cy = pic_pix_y + *mv_y;
  s.sr = sr;
  s.pic_y = pic_pix_y;
  s.mv_base_x = 4 * pic_pix_x + pred_x;
  s.mv_base_y = 4 * pic_pix_y + pred_y;
  s.lambda_factor = lambda_factor;
  // The window is fixed around the start, so one test settles the reader for the whole search: the
  // fast one is taken if a block at any window position lies inside the picture.
  s.reader = (sr < s.cx && s.cx < s.width - 1 - sr - s.bsx && sr < s.cy &&
              s.cy < s.height - 1 - sr - s.bsy)
                 ? get_line_width_fast
                 : get_line_width_clipped;
  const int side = 2 * fme_search_range + 1;
  // Cleared in one piece, which relies on the rows of the map lying one after another in memory.
  memset(fme_visited[0], 0, (size_t)side * side);

  int P;
  if (list == 0 && ref > 0)
    P = fme_pred_sad_ref;
  else
    P = blocktype == 1 ? fme_pred_sad_space : fme_pred_sad_uplayer;
  float beta2 = 0.0f, beta3 = 0.0f;
  if (P != 0) {
    // The square of a large cost does not fit an int.
    const float PP = (float)((long long)P * P);
    // With the type 1 threshold 154786 and P = 1000, beta2 is about 0.145 and beta3 about 0.095: a
    // best cost of 1050 goes straight to the diamond, 1120 to the hexagon, and 1200 searches on.
    // With P = 10000 both are negative, and the cost must fall below about 9415 for the diamond.
    beta2 = fme_threshold[blocktype] / PP - fme_factor_second[blocktype];
    beta3 = fme_threshold[blocktype] / PP - fme_factor_third[blocktype];
  }

  // The start point is measured against the caller's bound.
  s.best_cost = min_cost;
  s.best_x = s.cx;
  s.best_y = s.cy;
  fme_visited[fme_search_range][fme_search_range] = 1;
  {
    const int mcost = mv_cost(lambda_factor, 4 * s.cx, 4 * s.cy, s.mv_base_x, s.mv_base_y);
    const int cost = fme_partial_sad(s.plane, orig, s.reader, s.bsy, s.bsx, mcost, min_cost, s.cx,
                                     s.cy, s.height, s.width);
    if (cost < min_cost)
      s.best_cost = cost;
  }
  small_diamond(&s);

  int next = FME_CONTINUE;
  if (*mv_x != 0 || *mv_y != 0) {
    check_position(&s, pic_pix_x, pic_pix_y);
    small_diamond(&s);
  }

  if (blocktype > 1) {
    // Quarter samples to full samples, truncated toward zero: -7 becomes -1.
    check_position(&s, pic_pix_x + fme_pred_mv_uplayer[0] / 4, pic_pix_y + fme_pred_mv_uplayer[1] / 4);
    next = early_stop(fme_pred_sad_uplayer, s.best_cost, beta2, beta3);
  }

  if (next == FME_CONTINUE) {
    // The same cases in which fme_setup_block writes fme_pred_mv_ref; otherwise it still holds
    // another block's vector.
    const int use_ref = img->field_picture
                            ? (list == 0 && ref > 1) || (bslice && list == 0 && ref < 2)
                            : (list == 0 && ref > 0) || (bslice && list == 0 && ref == 0);
    if (use_ref)
      check_position(&s, pic_pix_x + fme_pred_mv_ref[0] / 4, pic_pix_y + fme_pred_mv_ref[1] / 4);
    small_diamond(&s);
    next = early_stop(P, s.best_cost, beta2, beta3);
  }

  // 4x4 blocks skip the cross and the grids.
  if (next == FME_CONTINUE && blocktype == 7)
    next = FME_HEXAGON;

  if (next == FME_CONTINUE) {
    // Unsymmetrical cross around the best so far, wider than tall.
    const int bx = s.best_x, by = s.best_y;
    // Odd offsets only: for sr = 16 the cross reaches 1, 3, ... 15 to each side, but 1, 3, 5, 7 up
    // and down.
    for (int l = 1; l <= sr / 2; l++) {
      check_position(&s, bx + 2 * l - 1, by);
      check_position(&s, bx - 2 * l + 1, by);
    }
    for (int m = 1; m <= sr / 4; m++) {
      check_position(&s, bx, by + 2 * m - 1);
      check_position(&s, bx, by - 2 * m + 1);
    }
    next = early_stop(P, s.best_cost, beta2, beta3);
    if (next == FME_CONTINUE) {
      const int sx = s.best_x, sy = s.best_y;
      // The spiral of a search range below 2 has no 5x5 ring; those positions would lie
      // outside the range anyway.
      const int square = spiral_search_positions < 25 ? spiral_search_positions : 25;
      for (int k = 1; k < square; k++)
        check_position(&s, sx + spiral_search_x[k], sy + spiral_search_y[k]);
      // For sr = 16, four rings that reach 4, 8, 12 and 16 samples from sx, sy. The centre stays
      // put even when a ring finds a better position.
      for (int m = 1; m <= sr / 4; m++)
        for (int k = 0; k < 16; k++)
          check_position(&s, sx + m * grid_x[k], sy + m * grid_y[k]);
      next = FME_HEXAGON;
    }
  }

  if (next == FME_HEXAGON) {
    // The hexagon moves to its best point until a round brings no gain. Points shared with the
    // previous round are marked as visited and cost nothing.
    for (int round = 0; round < sr; round++) {
      const int x = s.best_x, y = s.best_y, before = s.best_cost;
      check_position(&s, x + 2, y);
      check_position(&s, x + 1, y - 2);
      check_position(&s, x - 1, y - 2);
      check_position(&s, x - 2, y);
      check_position(&s, x - 1, y + 2);
      check_position(&s, x + 1, y + 2);
      if (s.best_cost == before)
        break;
    }
  }

  // Reached on every route, so even an early stop is refined to single full samples.
  for (int round = 0; round < sr; round++) {
    const int before = s.best_cost;
    small_diamond(&s);
    if (s.best_cost == before)
      break;
  }

  *mv_x = (short)(s.best_x - pic_pix_x);
  *mv_y = (short)(s.best_y - pic_pix_y);
  return s.best_cost;
}

// Sub-sample cost of the block at (X, Y) of the quarter-sample plane, added to cost; 4x4 sums
// stop once past the bound, the 8x8 measure is taken once at the end.
static int fme_subpel_cost(int bsx, int bsy, int X, int Y, StorablePicture *ref_picture,
                           imgpel orig[16][16], int cost, int bound, int use_8x8, int blocktype,
                           upsampled_line_reader_fn reader)
{
  imgpel **plane = weighting_applies() ? ref_picture->imgY_qpel_w : ref_picture->imgY_qpel;
  const int xmax = 4 * ref_picture->size_x + 28, ymax = 4 * ref_picture->size_y + 28;
  int diff[16];
  int diff8[64];
  for (int y0 = 0; y0 < bsy; y0 += 4)
    for (int x0 = 0; x0 < bsx; x0 += 4) {
      for (int j = 0; j < 4; j++) {
        // Neighbouring full samples lie four entries apart in the quarter-sample plane, hence the
        // steps of 4 here and in row[4 * i].
        const imgpel *row = reader(plane, Y + 4 * (y0 + j), X + 4 * x0, ymax, xmax);
        for (int i = 0; i < 4; i++) {
          const int d = orig[y0 + j][x0 + i] - row[4 * i];
          if (use_8x8)
            diff8[8 * (y0 + j) + x0 + i] = d;
          else
            diff[4 * j + i] = d;
        }
      }
      if (!use_8x8) {
        cost += compute_satd_4x4(diff, input->UseHadamard);
        if (cost > bound)
          return cost;
      }
    }
  if (use_8x8)
    cost += compute_satd_8x8_blocks(diff8, blocktype);
  return cost;
}

// Refines a quarter-sample vector by at most 3 in each direction. The start, the predictor's
// fractional position and then up to three small diamonds are tried; a candidate has to be
// strictly cheaper to replace the best.
int fme_subpel_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                      int blocktype, int pred_x, int pred_y, short *mv_x, short *mv_y,
                      int search_pos2, int search_pos4, int min_cost, int lambda_factor,
                      int use_8x8)
{
  (void)search_pos2;
  (void)search_pos4;
  StorablePicture *p = reference_picture(list, ref);
  const int bsx = input->block_size_pixels[blocktype][0];
  const int bsy = input->block_size_pixels[blocktype][1];
  const int mx = *mv_x, my = *mv_y;
  const int X4 = 4 * pic_pix_x + 16, Y4 = 4 * pic_pix_y + 16;
  const upsampled_line_reader_fn reader =
      (1 < X4 + mx && X4 + mx < 4 * (p->size_x - bsx) + 31 && 1 < Y4 + my &&
       Y4 + my < 4 * (p->size_y - bsy) + 31)
          ? get_upsampled_line16_fast
          : get_upsampled_line16_clipped;
  memset(fme_subpel_visited[0], 0, 49);

  int best_x = mx, best_y = my, best_cost = min_cost;
  auto measure = [&](int vx, int vy, int bound) {
    // The offset from the start must lie in -3..3. A candidate rejected on its motion cost is
    // marked too, which loses nothing because the bound only falls.
    fme_subpel_visited[vy - my + 3][vx - mx + 3] = 1;
    const int mcost = mv_cost(lambda_factor, vx, vy, pred_x, pred_y);
    if (mcost >= bound)
      return mcost;
    return fme_subpel_cost(bsx, bsy, X4 + vx, Y4 + vy, p, orig, mcost, bound, use_8x8, blocktype,
                           reader);
  };

  // Without the Hadamard measure the start is not measured again, and min_cost stands as its cost.
  if (input->UseHadamard != 0) {
    const int cost = measure(mx, my, min_cost);
    if (cost < best_cost)
      best_cost = cost;
  }
  fme_subpel_visited[3][3] = 1;

  // The predictor's fractional offset from the integer vector.
  const int fx = (pred_x - mx) % 4, fy = (pred_y - my) % 4;
  // C++ remainders keep the sign, so the offsets stay in -3..3. For pred_x = -6 and mx = 4, -10 %
  // 4 = -2 gives the candidate 2, a whole number of samples (8 quarters) from the predictor.
  if (fx != 0 || fy != 0) {
    const int cost = measure(mx + fx, my + fy, best_cost);
    if (cost < best_cost) {
      best_cost = cost;
      best_x = mx + fx;
      best_y = my + fy;
    }
  }

  static const int dx[4] = {-1, 0, 1, 0}, dy[4] = {0, 1, 0, -1};
  for (int round = 0; round < 3; round++) {
    const int cx = best_x, cy = best_y;
    int improved = 0;
    for (int k = 0; k < 4; k++) {
      const int vx = cx + dx[k], vy = cy + dy[k];
      // The range test comes first because it also guards the index; a best already shifted by the
      // predictor's offset could otherwise step past 3.
      if (abs(vx - mx) > 3 || abs(vy - my) > 3 || fme_subpel_visited[vy - my + 3][vx - mx + 3])
        continue;
      const int cost = measure(vx, vy, best_cost);
      if (cost < best_cost) {
        best_cost = cost;
        best_x = vx;
        best_y = vy;
        improved = 1;
      }
    }
    if (!improved)
      break;
  }

  *mv_x = (short)best_x;
  *mv_y = (short)best_y;
  return best_cost;
}
