/*
 * Finds the motion vectors of the current macroblock's blocks and keeps the tables the searches
 * price them with. partition_motion_search walks the lists, references and sub-blocks of a
 * partition; for each, block_motion_search predicts a vector, runs the integer search, refines the
 * result to quarter samples and stores it in img->motion_vectors. The vector then goes into
 * enc_picture, where the prediction of the next block reads it. Costs pass from stage to stage as
 * min_mcost, the bound a candidate has to beat. Init_Motion_Search_Module must run before any
 * search, and free_motion_search_module releases its tables.
 */
#include "mv_search.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "../../common/fatal.h"
#include "bipred_search.h"
#include "direct_mv.h"
#include "distortion.h"
#include "fast_full_search.h"
#include "fast_me.h"
#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "mv_prediction.h"
#include "parset.h"
#include "ref_access.h"

// The true starts of the two centred tables. mvbits and byte_abs point into the middle of these
// blocks, so only these pointers may be passed to free.
static int *mvbits_alloc;
static int *byte_abs_alloc;
static int spiral_size;

// The zero fill is relied on: entry 0 of the spirals is never assigned and has to read as (0, 0).
static void *zeroed(size_t n, size_t size, const char *tag)
{
  void *p = calloc(n, size);
  if (p == NULL)
    exit_out_of_memory(tag);
  return p;
}

void Init_Motion_Search_Module(void)
{
  const int R = input->SearchRange;
  const int refs = img->max_reference_pictures;
  const int V = img->max_sample_value > img->max_sample_value_uv ? img->max_sample_value
                                                                   : img->max_sample_value_uv;
  // b is the longest vector code the table holds. For R = 16 the argument is 4 * 35 + 1 = 141,
  // whose log2 rounds up to 8, so b is 19 and the table spans -511 to 511. Longer differences go
  // through mv_code_length_beyond.
  const int b = 3 + 2 * (int)ceil(log(4.0 * (2 * R + 3) + 1) / log(2.0) + 1e-10);
  const int max_refs = refs + 1 > 16 ? refs + 1 : 16;
  // At least 16 references are covered: log2 is 4, c is 9 and refbits gets 31 entries. The small
  // addend keeps a quotient that lands just under a whole number from being floored one too low.
  const int c = 1 + 2 * (int)floor(log((double)max_refs) / log(2.0) + 1e-10);
  mvbits_half_width = (1 << (b / 2)) - 1;
  refbits_size = (1 << (c / 2 + 1)) - 1;
  spiral_size = (2 * R + 1) * (2 * R + 1);
  // One full ring around the centre is nine positions; the sub-sample stages need it even with a
  // search range of 0.
  if (spiral_size < 9)
    spiral_size = 9;
  spiral_search_positions = spiral_size;

  spiral_search_x = (short *)zeroed(spiral_size, sizeof(short), "Init_Motion_Search_Module: spiral_search_x");
  spiral_search_y = (short *)zeroed(spiral_size, sizeof(short), "Init_Motion_Search_Module: spiral_search_y");
  spiral_hpel_search_x =
      (short *)zeroed(spiral_size, sizeof(short), "Init_Motion_Search_Module: spiral_hpel_search_x");
  spiral_hpel_search_y =
      (short *)zeroed(spiral_size, sizeof(short), "Init_Motion_Search_Module: spiral_hpel_search_y");
  mvbits_alloc = (int *)zeroed(2 * mvbits_half_width + 1, sizeof(int), "Init_Motion_Search_Module: mvbits");
  refbits = (int *)zeroed(refbits_size, sizeof(int), "Init_Motion_Search_Module: refbits");
  byte_abs_alloc = (int *)zeroed(2 * V + 2, sizeof(int), "Init_Motion_Search_Module: byte_abs");
  get_mem4Dint(&partition_motion_cost, 8, 2, refs > 0 ? refs : 1, 4);

  mvbits = mvbits_alloc + mvbits_half_width;
  mvbits[0] = 1;
  // Each length covers the magnitudes from h / 2 to h - 1: 3 bits for 1, 5 bits for 2 and 3, 7
  // bits for 4 to 7. The last pass ends exactly at mvbits_half_width.
  for (int L = 3; L <= b; L += 2) {
    const int h = 1 << (L / 2);
    for (int i = h / 2; i < h; i++)
      mvbits[i] = mvbits[-i] = L;
  }
  refbits[0] = 1;
  // Reference indices use the unsigned code, so the groups differ from those of mvbits: 3 bits for
  // 1 and 2, 5 bits for 3 to 6, 7 bits for 7 to 14.
  for (int L = 3; L <= c; L += 2) {
    const int h = (1 << (L / 2 + 1)) - 1;
    for (int i = h / 2; i < h; i++)
      refbits[i] = L;
  }
  // V is the larger of the luma and chroma maxima, so a difference of two samples of either kind,
  // from -V to V, is a valid index.
  byte_abs = byte_abs_alloc + V + 1;
  byte_abs[0] = 0;
  for (int i = 1; i <= V; i++)
    byte_abs[i] = byte_abs[-i] = i;

  // Position 0 is the centre. Ring l adds 8 * l positions, the inner parts of its top and bottom
  // rows first, then both side columns with the corners. Rings 1 to R thus fill (2R + 1) squared
  // entries in all, and the first nine entries are the centre and its direct neighbours.
  int k = 1;
  const int rings = R > 1 ? R : 1;
  for (int l = 1; l <= rings; l++) {
    for (int i = -l + 1; i < l; i++) {
      spiral_search_x[k] = (short)i;
      spiral_search_y[k++] = (short)-l;
      spiral_search_x[k] = (short)i;
      spiral_search_y[k++] = (short)l;
    }
    for (int i = -l; i <= l; i++) {
      spiral_search_x[k] = (short)-l;
      spiral_search_y[k++] = (short)i;
      spiral_search_x[k] = (short)l;
      spiral_search_y[k++] = (short)i;
    }
  }
  // Sub-sample vectors are in quarter samples, so a half-sample step is 2.
  for (int i = 0; i < spiral_size; i++) {
    spiral_hpel_search_x[i] = (short)(2 * spiral_search_x[i]);
    spiral_hpel_search_y[i] = (short)(2 * spiral_search_y[i]);
  }

  if (input->UseFME == 0)
    InitializeFastFullIntegerSearch();
}

// input->UseFME must still have the value it had during initialisation, because it decides whether
// the fast full search is released. The pointers are cleared so that none is left dangling.
void free_motion_search_module(void)
{
  free(spiral_search_x);
  free(spiral_search_y);
  free(spiral_hpel_search_x);
  free(spiral_hpel_search_y);
  free(mvbits_alloc);
  free(refbits);
  free(byte_abs_alloc);
  spiral_search_x = spiral_search_y = spiral_hpel_search_x = spiral_hpel_search_y = NULL;
  mvbits = mvbits_alloc = refbits = byte_abs = byte_abs_alloc = NULL;
  free_mem4Dint(partition_motion_cost, 8, 2);
  partition_motion_cost = NULL;
  if (input->UseFME == 0)
    free_fast_full_search();
}

// diff holds the 8x8 blocks one after another, 64 entries each. Types 1 to 4 have 4, 2, 2 and 1
// such blocks; smaller types cannot hold an 8x8 transform and give -1, so callers ask for the 8x8
// variant only up to type 4.
int compute_satd_8x8_blocks(const int *diff, int blocktype)
{
  int n;
  switch (blocktype) {
  case 1: n = 4; break;
  case 2:
  case 3: n = 2; break;
  case 4: n = 1; break;
  default: return -1;
  }
  int sum = 0;
  for (int k = 0; k < n; k++)
    sum += compute_satd_8x8(diff + 64 * k, input->UseHadamard);
  return sum;
}

// Tells whether the active parameter set weights predictions for this slice type. B slices have a
// mode of their own, where any nonzero value counts; slices other than P, SP and B give 0.
static int weighting_applies(void)
{
  if (active_pps == NULL)
    return 0;
  if (img->type == B_SLICE)
    return active_pps->weighted_bipred_idc != 0;
  return active_pps->weighted_pred_flag && (img->type == P_SLICE || img->type == SP_SLICE);
}

// Where the first of four consecutive samples lies in a 64-bit word that holds them.
static_assert(sizeof(imgpel) == 2, "four samples fill a 64-bit word");
static constexpr int FIRST_OF_FOUR_SHIFT = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 48;

static inline uint64_t four_samples_at(const imgpel *p)
{
  // Copying bytes avoids an unaligned or wrongly typed load, since p can start at any sample.
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

// d[i] = o[i] - row[4 i] for i < N. The row is read as words of four samples and the first of
// each kept, which the compiler does in vector registers (sample by sample it gathers them one
// at a time); it reads the three samples after row[4 (N - 1)] too, which a row of the padded
// plane (and the clipped reader's buffer) holds.
template <int N>
static inline void differences_every_fourth(int *__restrict d, const imgpel *__restrict o, const imgpel *row)
{
  for (int i = 0; i < N; i++)
    d[i] = o[i] - (int)((four_samples_at(row + 4 * i) >> FIRST_OF_FOUR_SHIFT) & 0xFFFF);
}

// The distortion of a block whose row y is row_of(y) (every fourth entry): added to cost,
// abandoned once it passes min_mcost (not for the 8x8 variant). NX is the block's width in 4x4
// blocks: with it fixed, the compiler lays out each row's differences in straight code.
template <int NX, typename RowOf>
static int block_distortion_of_width(imgpel orig[16][16], RowOf row_of, int bsy, int cost, int min_mcost,
                                     int satd_flag, int use_8x8, int blocktype)
{
  if (use_8x8) {
    int diff8[256];
    constexpr int nx = NX / 2;
    for (int y = 0; y < bsy; y++) {
      const imgpel *row = row_of(y);
      // The blocks lie one after another, as compute_satd_8x8_blocks expects. In a 16x16 block,
      // row 10 belongs to the second pair: 64 * 2 + 8 * 2 = 144 for the left block and 208 for the
      // right one.
      int *d = diff8 + 64 * ((y >> 3) * nx) + 8 * (y & 7);
      for (int b = 0; b < nx; b++)
        differences_every_fourth<8>(d + 64 * b, &orig[y][8 * b], row + 32 * b);
    }
    return cost + compute_satd_8x8_blocks(diff8, blocktype);
  }
  for (int y0 = 0; y0 < bsy; y0 += 4) {
    int diff[NX][16];   // the 4x4 blocks of this band of rows
    for (int j = 0; j < 4; j++) {
      const imgpel *row = row_of(y0 + j);
      for (int b = 0; b < NX; b++)
        differences_every_fourth<4>(&diff[b][4 * j], &orig[y0 + j][4 * b], row + 16 * b);
    }
    for (int b = 0; b < NX; b++) {
      cost += compute_satd_4x4(diff[b], satd_flag);
      // The partial sum returned here is already above the bound, so the caller's comparison
      // rejects the candidate without needing its full cost.
      if (cost > min_mcost)
        return cost;
    }
  }
  return cost;
}

template <typename RowOf>
static int block_distortion(imgpel orig[16][16], RowOf row_of, int bsx, int bsy, int cost, int min_mcost,
                            int satd_flag, int use_8x8, int blocktype)
{
  // Turns the run-time width into a template argument; widths other than 16 and 8 are handled as
  // 4.
  switch (bsx) {
  case 16:
    return block_distortion_of_width<4>(orig, row_of, bsy, cost, min_mcost, satd_flag, use_8x8, blocktype);
  case 8:
    return block_distortion_of_width<2>(orig, row_of, bsy, cost, min_mcost, satd_flag, use_8x8, blocktype);
  default:
    return block_distortion_of_width<1>(orig, row_of, bsy, cost, min_mcost, satd_flag, use_8x8, blocktype);
  }
}

// Cost of one candidate vector (cx, cy) of a block at (X4, Y4) of the quarter-sample plane:
// distortion added to cost, abandoned once it passes min_mcost (not for the 8x8 variant). A
// reader call gives a whole row of the block (up to 16 samples, every fourth entry); the rows of
// a block inside the plane are read in place.
static int candidate_distortion(imgpel orig[16][16], imgpel **plane, upsampled_line_reader_fn reader,
                                int X4, int Y4, int cx, int cy, int bsx, int bsy, int ymax, int xmax,
                                int cost, int min_mcost, int satd_flag, int use_8x8, int blocktype)
{
  // Comparing the reader once per candidate replaces a call through a pointer for each row by
  // plain address arithmetic. Rows are 4 entries apart because the plane has quarter-sample
  // spacing.
  if (reader == get_upsampled_line16_fast)
    return block_distortion(orig, [=](int y) -> const imgpel * { return plane[Y4 + cy + 4 * y] + X4 + cx; },
                            bsx, bsy, cost, min_mcost, satd_flag, use_8x8, blocktype);
  return block_distortion(
      orig, [=](int y) -> const imgpel * { return reader(plane, Y4 + cy + 4 * y, X4 + cx, ymax, xmax); }, bsx,
      bsy, cost, min_mcost, satd_flag, use_8x8, blocktype);
}

// Refines the vector in *mv_x, *mv_y, given in quarter samples, first by half-sample steps around
// it and then by quarter-sample steps around the winner. min_mcost comes in as the cost to beat
// and the best cost is returned; if no candidate beats it, the vector stays as it was.
int subpel_block_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                        int blocktype, int pred_mv_x, int pred_mv_y, short *mv_x, short *mv_y,
                        int search_pos2, int search_pos4, int min_mcost, int lambda_factor)
{
  const int list_offset = img->mb_data[img->current_mb_nr].list_offset;
  StorablePicture *p = listX[list + list_offset][ref];
  // Searching the weighted copy of the reference makes the distortion reflect the weighted
  // prediction.
  imgpel **plane = weighting_applies() && input->UseWeightedReferenceME ? p->imgY_qpel_w : p->imgY_qpel;
  const int W = p->size_x, H = p->size_y;
  const int bsx = input->block_size_pixels[blocktype][0], bsy = input->block_size_pixels[blocktype][1];
  const int X4 = 4 * pic_pix_x + 16, Y4 = 4 * pic_pix_y + 16;
  const int xmax = 4 * W + 28, ymax = 4 * H + 28;
  const int Mx = 4 * (W - bsx) + 32, My = 4 * (H - bsy) + 32;
  // With UseHadamard 2 the transform is left out of the half-sample stage and used only in the
  // quarter-sample stage.
  const int hp_hadamard = input->UseHadamard == 2 ? 0 : input->UseHadamard;
  // Marks a zero starting vector of a 16x16 block on reference 0, which gets a discount worth 16
  // bits at position 0: a lambda_factor of 262144 takes 64 off its cost.
  const int check_zero = input->RDOptimization == 0 && img->type != B_SLICE && ref == 0 &&
                         blocktype == 1 && *mv_x == 0 && *mv_y == 0 && input->UseHadamard != 0;
  int mx = *mv_x, my = *mv_y;

  // Half-sample stage.
  upsampled_line_reader_fn reader =
      (X4 + mx >= 2 && X4 + mx <= Mx - 2 && Y4 + my >= 2 && Y4 + my <= My - 2)
          ? get_upsampled_line16_fast
          : get_upsampled_line16_clipped;
  // With UseHadamard 1 the centre is measured again, because its integer-search cost was taken by
  // another measure. In the other modes the loop starts at 1 and the centre is represented by the
  // incoming min_mcost.
  int p0 = input->UseHadamard == 1 ? 0 : 1;
  int P2 = search_pos2;
  if (P2 < 1 && input->UseHadamard != 0)
    P2 = 1;
  int use_8x8 = input->Transform8x8Mode != 0 && blocktype <= 4 && hp_hadamard != 0;
  int best = 0;
  for (int pos = p0; pos < P2; pos++) {
    const int cx = mx + spiral_hpel_search_x[pos], cy = my + spiral_hpel_search_y[pos];
    int cost = mv_cost(lambda_factor, cx, cy, pred_mv_x, pred_mv_y);
    if (pos == 0 && check_zero)
      cost -= ((long long)lambda_factor * 16) >> 16;
    // Distortion can only add to the vector's price, so a price that reaches the bound settles the
    // candidate before any sample is read.
    if (cost >= min_mcost)
      continue;
    cost = candidate_distortion(orig, plane, reader, X4, Y4, cx, cy, bsx, bsy, ymax, xmax, cost,
                                min_mcost, hp_hadamard, use_8x8, blocktype);
    if (cost < min_mcost) {
      min_mcost = cost;
      best = pos;
    }
  }
  mx += spiral_hpel_search_x[best];
  my += spiral_hpel_search_y[best];

  // Quarter-sample stage.
  if (input->UseHadamard == 2)
    min_mcost = INT_MAX;
  // The margin equals the step of the stage, 2 entries before and 1 here, so that the first ring
  // around the start stays between 0 and Mx, My. With W = 176 and a width of 16, Mx is 672 and the
  // start may reach 671. Otherwise the clipped reader takes over.
  reader = (X4 + mx >= 1 && X4 + mx <= Mx - 1 && Y4 + my >= 1 && Y4 + my <= My - 1)
               ? get_upsampled_line16_fast
               : get_upsampled_line16_clipped;
  use_8x8 = input->Transform8x8Mode != 0 && blocktype <= 4 && input->UseHadamard != 0;
  best = 0;
  // Under UseHadamard 2 the half-sample costs lack the transform and cannot be compared with
  // these, hence the reset bound and the centre measured again. Otherwise the centre's cost is
  // already in min_mcost.
  for (int pos = input->UseHadamard == 2 ? 0 : 1; pos < search_pos4; pos++) {
    const int cx = mx + spiral_search_x[pos], cy = my + spiral_search_y[pos];
    int cost = mv_cost(lambda_factor, cx, cy, pred_mv_x, pred_mv_y);
    if (cost >= min_mcost)
      continue;
    cost = candidate_distortion(orig, plane, reader, X4, Y4, cx, cy, bsx, bsy, ymax, xmax, cost,
                                min_mcost, input->UseHadamard, use_8x8, blocktype);
    if (cost < min_mcost) {
      min_mcost = cost;
      best = pos;
    }
  }
  *mv_x = (short)(mx + spiral_search_x[best]);
  *mv_y = (short)(my + spiral_search_y[best]);
  return min_mcost;
}

static long now_ms(void)
{
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static int clamp_int(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// The integer cost of a block, kept for the fast motion estimation's predictions of later
// blocks: per reference within the macroblock for list 0, picture-wide for list 0 reference 0
// and for list 1.
static void record_fme_cost(int ref, int list, int bx, int by, int blocktype, int cost)
{
  // Picture-wide positions in 4x4 units. The cost is repeated for every 4x4 block covered, so
  // predict_motion_vector finds it whichever of them is the neighbour.
  const int y0 = img->pix_y / 4 + by, x0 = img->pix_x / 4 + bx;
  for (int j = 0; j < input->block_size_4x4[blocktype][1]; j++)
    for (int i = 0; i < input->block_size_4x4[blocktype][0]; i++) {
      if (list == 0) {
        fme_ref_cost[ref][blocktype][by + j][bx + i] = cost;
        if (ref == 0)
          fme_l0_cost[blocktype][y0 + j][x0 + i] = cost;
      } else {
        fme_l1_cost[blocktype][y0 + j][x0 + i] = cost;
      }
    }
}

// Searches one block for one reference and returns its best cost. mb_x and mb_y are sample offsets
// within the macroblock; the vector is left in img->motion_vectors in quarter samples.
int block_motion_search(int ref, int list, int mb_x, int mb_y, int blocktype, int search_range,
                        int lambda_factor)
{
  int min_mcost = INT_MAX;
  const int bx = mb_x / 4, by = mb_y / 4;
  const int bsx = input->block_size_pixels[blocktype][0], bsy = input->block_size_pixels[blocktype][1];
  const int pic_pix_x = img->opix_x + mb_x, pic_pix_y = img->opix_y + mb_y;
  const long start = now_ms();

  for (int j = 0; j < bsy; j++)
    for (int i = 0; i < bsx; i++)
      orig_block[j][i] = source_luma[pic_pix_y + j][pic_pix_x + i];

  if (input->UseFME)
    fme_setup_block(ref, list, by, bx, blocktype, img->motion_vectors);

  // pred points into img->mv_predictors, so the prediction also stays on record there for this
  // block, reference and type.
  short *pred = img->mv_predictors[by][bx][list][ref][blocktype];
  predict_motion_vector(pred, enc_picture->ref_idx[list], enc_picture->mv[list], (short)ref, list,
                        bx, by, bsx, bsy);

  short mv_x = 0, mv_y = 0;
  if (input->UseFME) {
    mv_x = (short)(pred[0] / 4);
    mv_y = (short)(pred[1] / 4);
    // Holding the centre within the search range keeps the zero vector inside the window.
    if (input->RDOptimization == 0) {
      mv_x = (short)clamp_int(mv_x, -search_range, search_range);
      mv_y = (short)clamp_int(mv_y, -search_range, search_range);
    }
    // The whole window stays within -2047 to 2047: a range of 32 limits the centre to 2015 either
    // way. The vertical component then gets the level's narrower limits.
    mv_x = (short)clamp_int(mv_x, search_range - 2047, 2047 - search_range);
    mv_y = (short)level_window_centre_y(mv_y, search_range);
    min_mcost = fme_integer_search(orig_block, ref, list, pic_pix_x, pic_pix_y, blocktype, pred[0],
                                   pred[1], &mv_x, &mv_y, search_range, min_mcost, lambda_factor);
    // Recorded before refinement, so later blocks are predicted from integer-search costs.
    record_fme_cost(ref, list, bx, by, blocktype, min_mcost);
  } else {
    min_mcost = fast_full_integer_search(orig_block, ref, list, pic_pix_x, pic_pix_y, blocktype,
                                         pred[0], pred[1], &mv_x, &mv_y, search_range, min_mcost,
                                         lambda_factor);
  }
  mv_x = (short)(4 * mv_x);
  mv_y = (short)(4 * mv_y);

  // The integer stage's cost is dropped under UseHadamard 1, as the refinement measures with the
  // transform and a bound from another measure would reject good candidates.
  if (input->DisableSubpelME == 0) {
    if (input->UseHadamard == 1)
      min_mcost = INT_MAX;
    if (input->UseFME && blocktype >= 4) {
      const int use_8x8 = input->Transform8x8Mode != 0 && blocktype == 4 && input->UseHadamard != 0;
      min_mcost = fme_subpel_search(orig_block, ref, list, pic_pix_x, pic_pix_y, blocktype, pred[0],
                                    pred[1], &mv_x, &mv_y, 9, 9, min_mcost, lambda_factor, use_8x8);
    } else {
      min_mcost = subpel_block_search(orig_block, ref, list, pic_pix_x, pic_pix_y, blocktype,
                                      pred[0], pred[1], &mv_x, &mv_y, 9, 9, min_mcost, lambda_factor);
    }
  }

  // Without rate-distortion optimisation the skip vector competes here. It has to be derived
  // first, since its cost and the entry read below depend on it. The bonus is about 8 bits: a
  // lambda_factor of 65536 lowers the skip cost by 8.
  if (input->RDOptimization == 0 && blocktype == 1 && (img->type == P_SLICE || img->type == SP_SLICE)) {
    find_skip_mode_motion_vector();
    const int cost = get_skip_cost_mb(lambda_factor) - ((lambda_factor + 4096) >> 13);
    if (cost < min_mcost) {
      min_mcost = cost;
      mv_x = img->motion_vectors[0][0][0][0][0][0];
      mv_y = img->motion_vectors[0][0][0][0][0][1];
    }
  }

  // Every 4x4 block covered gets the vector, so it can be looked up from any position inside the
  // block.
  for (int j = 0; j < input->block_size_4x4[blocktype][1]; j++)
    for (int i = 0; i < input->block_size_4x4[blocktype][0]; i++) {
      img->motion_vectors[by + j][bx + i][list][ref][blocktype][0] = mv_x;
      img->motion_vectors[by + j][bx + i][list][ref][blocktype][1] = mv_y;
    }

  // Runs last because the bi-predictive search starts from the final vector of this list.
  if (img->type == B_SLICE && input->BiPredMotionEstimation == 1 && blocktype == 1 && ref == 0) {
    const short v[2] = {mv_x, mv_y};
    bipred_block_search(list, pic_pix_x, pic_pix_y, v, pred, lambda_factor);
  }

  const int elapsed = (int)(now_ms() - start);
  me_time_total += elapsed;
  me_time_frame += elapsed;
  return min_mcost;
}

// Searches one partition over all lists and references and sums the costs of its sub-blocks in
// partition_motion_cost. Offsets and steps are in 4x4 blocks.
void partition_motion_search(int blocktype, int partition, int lambda_factor)
{
  static const int start_x[5][4] = {{0}, {0}, {0, 0}, {0, 2}, {0, 2, 0, 2}};
  static const int start_y[5][4] = {{0}, {0}, {0, 2}, {0, 0}, {0, 0, 2, 2}};
  // Types above 4 subdivide an 8x8 block, so they share its four start positions and differ only
  // in their steps; partition 3 starts at (2, 2).
  const int cls = blocktype < 4 ? blocktype : 4;
  const int x0 = start_x[cls][partition], y0 = start_y[cls][partition];
  const int x1 = x0 + input->block_size_4x4[cls][0], y1 = y0 + input->block_size_4x4[cls][1];
  const int step_x = input->block_size_4x4[blocktype][0], step_y = input->block_size_4x4[blocktype][1];
  const int list_offset = img->mb_data[img->current_mb_nr].list_offset;
  const int lists = img->type == B_SLICE ? 2 : 1;

  for (int list = 0; list < lists; list++)
    for (int ref = 0; ref < listXsize[list + list_offset]; ref++) {
      // References after the first count alike. In the default mode, a SearchRange of 32 with
      // reference 2 and type 3 gives 32 / (2 * 2) = 8; mode 1 ignores the type and gives 16.
      const int r1 = ref < 1 ? ref : 1;
      const int b2 = blocktype < 2 ? blocktype : 2;
      int range;
      if (input->RestrictSearchRange == 2)
        range = input->SearchRange;
      else if (input->RestrictSearchRange == 1)
        range = input->SearchRange / (1 + r1);
      else
        range = input->SearchRange / ((1 + r1) * b2);
      partition_motion_cost[blocktype][list][ref][partition] = 0;
      for (int by = y0; by < y1; by += step_y)
        for (int bx = x0; bx < x1; bx += step_x) {
          partition_motion_cost[blocktype][list][ref][partition] +=
              block_motion_search(ref, list, 4 * bx, 4 * by, blocktype, range, lambda_factor);
          const short *v = img->motion_vectors[by][bx][list][ref][blocktype];
          // The next sub-block's predictor reads its neighbours from these planes, so the vector
          // must be there before the loop moves on. Each reference overwrites the previous one:
          // afterwards the planes hold the last reference tried, not the cheapest, and the caller
          // has to write its final choice.
          for (int j = 0; j < step_y; j++)
            for (int i = 0; i < step_x; i++) {
              enc_picture->ref_idx[list][img->block_y + by + j][img->block_x + bx + i] = (signed char)ref;
              enc_picture->mv[list][img->block_y + by + j][img->block_x + bx + i][0] = v[0];
              enc_picture->mv[list][img->block_y + by + j][img->block_x + bx + i][1] = v[1];
            }
        }
    }
}
