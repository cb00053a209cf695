/*
 * Measures how well two-vector, skip and direct predictions match the source macroblock, and
 * refines a pair of vectors for 16x16 bi-prediction. The cost functions have each 4x4 block
 * predicted into img->mb_pred, take its differences from the source and sum their distortion over
 * 4x4 or 8x8 blocks. bipred_block_search holds one vector while bipred_integer_search moves the
 * other in full samples, swaps the roles, and then hands over to subpel_bipred_search. Its result
 * goes to the arrays that bipred_partition_cost reads, so the search has to run before that cost
 * is asked for.
 */
#include "bipred_search.h"

#include <climits>
#include <cstddef>

#include "distortion.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "mv_prediction.h"
#include "mv_search.h"
#include "parset.h"
#include "ref_access.h"

// Start of each partition in 4x4 block units, by class and partition number. In class 2 the
// partitions lie one above the other, in class 3 side by side, and class 4 holds the four 8x8
// quarters.
static const int part_start_x[5][4] = {{0}, {0}, {0, 0}, {0, 2}, {0, 2, 0, 2}};
static const int part_start_y[5][4] = {{0}, {0}, {0, 2}, {0, 0}, {0, 0, 2, 2}};

// Source minus the prediction in mb_pred for the 4x4 block at (x, y) of the macroblock.
static void block_differences(int x, int y, int diff[16])
{
  // Reads whatever prediction was made last, so it has to follow the prediction of the same block.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      diff[4 * j + i] = source_luma[img->opix_y + y + j][img->opix_x + x + i] - img->mb_pred[y + j][x + i];
}

// Returns the weighted bits of both lists' vectors plus the distortion of the joint prediction. A
// negative search_set takes the vectors of the ordinary search; 0 and 1 take those that
// bipred_block_search stored for that list.
static int two_list_partition_cost(int blocktype, int partition, int ref_l0, int ref_l1,
                                   int lambda_factor, int search_set)
{
  // Block types above 4 subdivide an 8x8 quarter: the class gives the area to cover, while the
  // steps below keep the size of the block type itself.
  const int cls = blocktype < 4 ? blocktype : 4;
  const int x0 = part_start_x[cls][partition], y0 = part_start_y[cls][partition];
  const int x1 = x0 + input->block_size_4x4[cls][0], y1 = y0 + input->block_size_4x4[cls][1];
  const int step_x = input->block_size_4x4[blocktype][0], step_y = input->block_size_4x4[blocktype][1];
  const int bw = input->block_size_pixels[blocktype][0], bh = input->block_size_pixels[blocktype][1];
  const int bsx8 = bw < 8 ? bw : 8, bsy8 = bh < 8 ? bh : 8;
  short ******vectors = search_set < 0 ? img->motion_vectors
                                       : (search_set == 0 ? img->bipred_mv_l0 : img->bipred_mv_l1);

  // Counts each sub-block's vectors once, at its top left 4x4 block. lambda_factor has 16
  // fractional bits: a factor of 131072 with 10 bits adds 20 to the cost.
  int bits = 0;
  for (int by = y0; by < y1; by += step_y)
    for (int bx = x0; bx < x1; bx += step_x) {
      const short *v0 = vectors[by][bx][0][ref_l0][blocktype];
      const short *v1 = vectors[by][bx][1][ref_l1][blocktype];
      const short *p0 = img->mv_predictors[by][bx][0][ref_l0][blocktype];
      const short *p1 = img->mv_predictors[by][bx][1][ref_l1][blocktype];
      bits += mv_code_length(v0[0] - p0[0]) + mv_code_length(v0[1] - p0[1]) +
              mv_code_length(v1[0] - p1[0]) + mv_code_length(v1[1] - p1[1]);
    }
  // The vectors of up to sixteen blocks: at high bit depths the product outgrows an int.
  int cost = (int)(((long long)lambda_factor * bits) >> 16);

  // Indexed by macroblock position; only the partition's own area is filled and read back.
  int diff64[16][16];
  // Blocks smaller than 8x8 cannot be measured with an 8x8 transform, so they are summed by 4x4
  // blocks whatever the transform mode.
  const int by_4x4 = input->Transform8x8Mode == 0 || blocktype > 4;
  for (int by = y0; by < y1; by++)
    for (int bx = x0; bx < x1; bx++) {
      // The last argument of the search variant is 1 for set 0 and 0 for set 1, the reverse of
      // search_set.
      if (search_set < 0)
        predict_inter_luma4x4(4 * bx, 4 * by, 2, blocktype, blocktype, ref_l0, ref_l1);
      else
        predict_inter_luma4x4_for_search(4 * bx, 4 * by, 2, blocktype, blocktype, ref_l0, ref_l1,
                                         search_set == 0 ? 1 : 0);
      int diff[16];
      block_differences(4 * bx, 4 * by, diff);
      for (int k = 0; k < 16; k++)
        diff64[4 * by + k / 4][4 * bx + k % 4] = diff[k];
      if (by_4x4)
        cost += compute_satd_4x4(diff, input->UseHadamard);
    }
  if (!by_4x4) {
    // Only block types up to 4 get here, so a 16x8 partition, for example, is measured as two 8x8
    // blocks.
    for (int y = 4 * y0; y < 4 * y1; y += bsy8)
      for (int x = 4 * x0; x < 4 * x1; x += bsx8) {
        int d[64];
        for (int j = 0; j < 8; j++)
          for (int i = 0; i < 8; i++)
            d[8 * j + i] = diff64[y + j][x + i];
        cost += compute_satd_8x8(d, input->UseHadamard);
      }
  }
  return cost;
}

int bidir_partition_cost(int blocktype, int partition, int ref_l0, int ref_l1, int lambda_factor)
{
  return two_list_partition_cost(blocktype, partition, ref_l0, ref_l1, lambda_factor, -1);
}

int bipred_partition_cost(int blocktype, int partition, int ref_l0, int ref_l1, int lambda_factor,
                          int list)
{
  return two_list_partition_cost(blocktype, partition, ref_l0, ref_l1, lambda_factor, list);
}

// The cost is distortion alone; no vector bits are added. It predicts from list 0, reference 0 and
// block type 0, so that vector has to be in place beforehand.
int get_skip_cost_mb(int lambda_factor)
{
  (void)lambda_factor;
  const int per_4x4 = input->RDOptimization != 0 || input->Transform8x8Mode == 0;
  int cost = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    const int x8 = 8 * (b8 & 1), y8 = 8 * (b8 >> 1);
    int d8[64];
    for (int k = 0; k < 4; k++) {
      const int x = x8 + 4 * (k & 1), y = y8 + 4 * (k >> 1);
      predict_inter_luma4x4(x, y, 0, 0, 0, 0, 0);
      int diff[16];
      block_differences(x, y, diff);
      if (per_4x4)
        cost += compute_satd_4x4(diff, input->UseHadamard);
      // Gathers the four 4x4 blocks into one 8x8 block: the first sample of the block at (12, 4)
      // in quarter 1 lands at 8 * 4 + 4 = 36.
      for (int n = 0; n < 16; n++)
        d8[8 * (y - y8 + n / 4) + (x - x8 + n % 4)] = diff[n];
    }
    if (!per_4x4)
      cost += compute_satd_8x8(d8, input->UseHadamard);
  }
  return cost;
}

// Returns the cost summed over 4x4 blocks and adds the 8x8 cost to *cost8x8, which the caller
// therefore has to initialise. Without a usable direct prediction both become INT_MAX.
int get_direct_cost_8x8(int block8x8, int *cost8x8)
{
  const int x8 = 8 * (block8x8 & 1), y8 = 8 * (block8x8 >> 1);
  signed char ***dref = (signed char ***)direct_ref_idx;
  int cost = 0;
  int d8[64];
  for (int y = y8; y < y8 + 8; y += 4)
    for (int x = x8; x < x8 + 8; x += 4) {
      // The direct references and directions are stored by 4x4 position in the picture, not in the
      // macroblock.
      const int py = img->block_y + y / 4, px = img->block_x + x / 4;
      const int dir = direct_pdir[py][px];
      if (dir < 0) {
        *cost8x8 = INT_MAX;
        return INT_MAX;
      }
      predict_inter_luma4x4(x, y, dir, 0, 0, dref[0][py][px], dref[1][py][px]);
      int diff[16];
      block_differences(x, y, diff);
      cost += compute_satd_4x4(diff, input->UseHadamard);
      for (int n = 0; n < 16; n++)
        d8[8 * (y - y8 + n / 4) + (x - x8 + n % 4)] = diff[n];
    }
  // In other configurations *cost8x8 is left as it came in.
  if (input->RDOptimization == 0 && input->Transform8x8Mode != 0)
    *cost8x8 += compute_satd_8x8(d8, input->UseHadamard);
  return cost;
}

int get_direct_cost_mb(int lambda_factor)
{
  (void)lambda_factor;
  int cost4 = 0, cost8 = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    const int c = get_direct_cost_8x8(b8, &cost8);
    // Leaving here also keeps INT_MAX out of the sum, which would overflow.
    if (c == INT_MAX || cost8 == INT_MAX)
      return INT_MAX;
    cost4 += c;
  }
  switch (input->Transform8x8Mode) {
  case 0: return cost4;
  case 2: return cost8;
  default:
    // With cost4 = 900 and cost8 = 1000 the result is 900 only if all three sub-8x8 searches are
    // on, and 1000 otherwise.
    if (cost8 < cost4)
      return cost8;
    if (input->InterSearch8x4 == 1 && input->InterSearch4x8 == 1 && input->InterSearch4x4 == 1)
      return cost4;
    return cost8;
  }
}

// Without an active picture parameter set the two predictions are simply averaged.
static int bipred_weighting(void)
{
  return active_pps != NULL && active_pps->weighted_bipred_idc != 0;
}

// Moves the vector of the other list around *mv_x, *mv_y while the block of the given list stays
// at fix_x, fix_y. These vectors are in full samples but the predictors in quarter samples, hence
// the factors of 4 in the bit counts. Returns the lowest cost found, or min_mcost unchanged when
// no position beats it.
int bipred_integer_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                          int blocktype, int pfix_x, int pfix_y, int psearch_x, int psearch_y,
                          short *mv_x, short *mv_y, int fix_x, int fix_y, int search_range,
                          int min_mcost, int lambda_factor)
{
  const int lo = img->mb_data[img->current_mb_nr].list_offset;
  const int other = 1 - list;
  StorablePicture *fix_pic = listX[list + lo][ref];
  StorablePicture *search_pic = listX[other + lo][0];
  const int W = fix_pic->size_x, H = fix_pic->size_y;
  const int bsx = input->block_size_pixels[blocktype][0], bsy = input->block_size_pixels[blocktype][1];
  const int R = search_range;
  const int cx = pic_pix_x + *mv_x, cy = pic_pix_y + *mv_y;
  const int fx = pic_pix_x + fix_x, fy = pic_pix_y + fix_y;
  // The fast reader is taken only if the block stays inside the picture over the whole search
  // range. With W = 176, R = 16 and a width of 16, x must lie in 17..142. One choice at the centre
  // then serves every position.
  auto choose = [&](int x, int y) -> line_width_reader {
    return (R < x && x < W - R - bsx - 1 && R < y && y < H - R - bsy - 1) ? get_line_width_fast
                                                                         : get_line_width_clipped;
  };
  const line_width_reader fix_reader = choose(fx, fy), search_reader = choose(cx, cy);
  const int weighted = bipred_weighting();
  // Weights and offsets are those of reference 0 in both lists; bipred_block_search passes ref 0
  // to match.
  const int w_fix = weighted ? wbp_weight[lo + list][0][0][0] : 0;
  const int w_search = weighted ? wbp_weight[lo + other][0][0][0] : 0;
  // The two offsets are averaged with rounding up: 3 and 4 give 4.
  const int o = weighted ? (wp_offset[lo + other][0][0] + wp_offset[lo + list][0][0] + 1) >> 1 : 0;
  // The held vector costs the same at every position, so its share is computed once.
  const int fix_bits = ((long long)lambda_factor * (mv_code_length(4 * (fx - pic_pix_x) - pfix_x) +
                                         mv_code_length(4 * (fy - pic_pix_y) - pfix_y))) >> 16;
  // A range of 16 asks for 33 * 33 = 1089 positions; the cap keeps p inside the spiral tables.
  int positions = (2 * R + 1) * (2 * R + 1);
  if (positions > spiral_search_positions)
    positions = spiral_search_positions;

  int best = 0;
  for (int p = 0; p < positions; p++) {
    const int x = cx + spiral_search_x[p], y = cy + spiral_search_y[p];
    int cost = fix_bits + (((long long)lambda_factor * (mv_code_length(4 * (x - pic_pix_x) - psearch_x) +
                                             mv_code_length(4 * (y - pic_pix_y) - psearch_y))) >> 16);
    // The vector bits alone already rule this position out. Later positions may still be cheaper,
    // so the loop goes on.
    if (cost >= min_mcost)
      continue;
    for (int j = 0; j < bsy && cost < min_mcost; j++) {
      // The held row is copied before the second reader runs, so it stays valid even if both
      // readers return the same line buffer.
      imgpel a[16];
      const imgpel *ra = fix_reader(bsx, fix_pic->imgY_11, fy + j, fx, H, W);
      for (int i = 0; i < bsx; i++)
        a[i] = ra[i];
      const imgpel *b = search_reader(bsx, search_pic->imgY_11, y + j, x, search_pic->size_y,
                                      search_pic->size_x);
      for (int i = 0; i < bsx; i++) {
        int pred;
        if (weighted) {
          // With weights of 32, a rounding term of 16 and a denominator of 5, samples 100 and 103
          // give (6496 + 32) >> 6 = 102 before the offset.
          const int sum = (short)(w_fix * a[i]) + (short)(w_search * b[i]);
          pred = ((sum + 2 * wp_luma_round) >> (luma_log2_weight_denom + 1)) + o;
          pred = pred < 0 ? 0 : (pred > img->max_sample_value ? img->max_sample_value : pred);
        } else {
          pred = (a[i] + b[i]) >> 1;
        }
        // The difference can be negative, so byte_abs has to point at the middle of its table.
        cost += byte_abs[orig[j][i] - pred];
      }
    }
    // A block abandoned part way fails this test, and on equal costs the earlier position stays.
    if (cost < min_mcost) {
      min_mcost = cost;
      best = p;
    }
  }
  *mv_x = (short)(*mv_x + spiral_search_x[best]);
  *mv_y = (short)(*mv_y + spiral_search_y[best]);
  return min_mcost;
}

// Refines the moving vector in half and then quarter samples; here both vectors are in quarter
// samples. Unlike the integer search, its cost holds only the moving vector's bits.
int subpel_bipred_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                         int blocktype, int psearch_x, int psearch_y, short *mv_x, short *mv_y,
                         int fix_x, int fix_y, int search_pos2, int search_pos4, int min_mcost,
                         int lambda_factor)
{
  const int lo = img->mb_data[img->current_mb_nr].list_offset;
  const int other = 1 - list;
  StorablePicture *fix_pic = listX[list + lo][ref];
  StorablePicture *search_pic = listX[other + lo][0];
  imgpel **fix_plane = fix_pic->imgY_qpel, **search_plane = search_pic->imgY_qpel;
  const int W = fix_pic->size_x, H = fix_pic->size_y;
  const int bsx = input->block_size_pixels[blocktype][0], bsy = input->block_size_pixels[blocktype][1];
  // Coordinates in the upsampled planes count quarter samples, and the 16 skips a border of four
  // full samples at the left and top.
  const int X4 = 4 * pic_pix_x + 16, Y4 = 4 * pic_pix_y + 16;
  const int xmax = 4 * W + 28, ymax = 4 * H + 28;
  // The last start at which the block still fits into the picture widened by eight samples in each
  // direction.
  const int Mx = 4 * (W - bsx) + 32, My = 4 * (H - bsy) + 32;
  const int weighted = bipred_weighting();
  const int w_fix = weighted ? wbp_weight[lo + list][0][0][0] : 0;
  const int w_search = weighted ? wbp_weight[lo + other][0][0][0] : 0;
  const int o = weighted ? (wp_offset[lo + other][0][0] + wp_offset[lo + list][0][0] + 1) >> 1 : 0;
  const int use_8x8 = input->Transform8x8Mode != 0 && blocktype <= 4 && input->UseHadamard != 0;
  int mx = *mv_x, my = *mv_y;

  // Tries the offsets first..last - 1 around (mx, my) and moves there. min_mcost carries over
  // between the stages, so the second has to beat the first. When nothing improves, best stays 0
  // and entry 0 is applied, which must therefore be the zero offset.
  auto stage = [&](const short *offx, const short *offy, int first, int last, int margin_lo,
                   int margin_hi) {
    auto choose = [&](int vx, int vy) -> upsampled_line_reader_fn {
      return (margin_lo <= X4 + vx && X4 + vx <= Mx - margin_hi && margin_lo <= Y4 + vy &&
              Y4 + vy <= My - margin_hi)
                 ? get_upsampled_line16_fast
                 : get_upsampled_line16_clipped;
    };
    const upsampled_line_reader_fn fix_reader = choose(fix_x, fix_y), search_reader = choose(mx, my);
    int best = 0;
    for (int p = first; p < last; p++) {
      const int cx = mx + offx[p], cy = my + offy[p];
      int cost = mv_cost(lambda_factor, cx, cy, psearch_x, psearch_y);
      if (cost >= min_mcost)
        continue;
      // Static storage shared by all calls, so two searches cannot run at the same time. In 8x8
      // mode cost does not change inside the block loops, so they never stop early and every
      // difference is filled in.
      static int diff8[256];
      int diff[16];
      for (int y0 = 0; y0 < bsy && cost <= min_mcost; y0 += 4)
        for (int x0 = 0; x0 < bsx && cost <= min_mcost; x0 += 4) {
          for (int j = 0; j < 4; j++) {
            imgpel a[4];
            const imgpel *ra = fix_reader(fix_plane, Y4 + fix_y + 4 * (y0 + j), X4 + fix_x + 4 * x0, ymax, xmax);
            // Neighbouring full samples lie four entries apart in the upsampled line.
            for (int i = 0; i < 4; i++)
              a[i] = ra[4 * i];
            const imgpel *rb = search_reader(search_plane, Y4 + cy + 4 * (y0 + j), X4 + cx + 4 * x0, ymax, xmax);
            for (int i = 0; i < 4; i++) {
              const int b = rb[4 * i];
              const int pred = weighted ? clip_luma_sample(((w_fix * a[i] + w_search * b + 2 * wp_luma_round) >>
                                                            (luma_log2_weight_denom + 1)) + o)
                                        : (a[i] + 1 + b) >> 1;
              const int d = orig[y0 + j][x0 + i] - pred;
              // Stores the 8x8 blocks one after another. For a width of 16, y0 = 8, x0 = 4, j = 1
              // and i = 2 the index is 128 + 8 + 6 = 142.
              if (use_8x8)
                diff8[64 * ((y0 / 8) * (bsx / 8) + x0 / 8) + ((y0 & 7) + j) * 8 + (x0 & 7) + i] = d;
              else
                diff[4 * j + i] = d;
            }
          }
          if (!use_8x8)
            cost += compute_satd_4x4(diff, input->UseHadamard);
        }
      if (use_8x8)
        cost += compute_satd_8x8_blocks(diff8, blocktype);
      if (cost < min_mcost) {
        min_mcost = cost;
        best = p;
      }
    }
    mx += offx[best];
    my += offy[best];
  };

  // With UseHadamard the centre has to be measured again in the new metric, so at least entry 0 is
  // tried; otherwise its cost is already in min_mcost and the stage starts at 1.
  int P2 = search_pos2;
  if (P2 < 1 && input->UseHadamard != 0)
    P2 = 1;
  stage(spiral_hpel_search_x, spiral_hpel_search_y, input->UseHadamard != 0 ? 0 : 1, P2, 3, 2);
  // The centre was covered by the stage before, so this one starts at entry 1; a search_pos4 of 9
  // tries eight neighbours.
  stage(spiral_search_x, spiral_search_y, 1, search_pos4, 1, 1);
  *mv_x = (short)mx;
  *mv_y = (short)my;
  return min_mcost;
}

void bipred_block_search(int list, int pic_pix_x, int pic_pix_y, const short mv[2],
                         const short pred[2], int lambda_factor)
{
  short ******dest = list == 0 ? img->bipred_mv_l0 : img->bipred_mv_l1;
  const int other = 1 - list;
  int best = INT_MAX;
  short pred_other[2];
  // The caller brings a vector only for its own list; the other list starts from its motion vector
  // predictor.
  predict_motion_vector(pred_other, enc_picture->ref_idx[other], enc_picture->mv[other], 0, other,
                        0, 0, 16, 16);
  // v[l] is the vector of list l, in full samples during the integer iterations.
  short v[2][2];
  // Rounds quarter samples to the nearest full sample: 7 becomes 2 and -7 becomes -2.
  v[list][0] = (short)((mv[0] + 2) >> 2);
  v[list][1] = (short)((mv[1] + 2) >> 2);
  v[other][0] = (short)((pred_other[0] + 2) >> 2);
  v[other][1] = (short)((pred_other[1] + 2) >> 2);
  const short *predictor[2];
  predictor[list] = pred;
  predictor[other] = pred_other;

  int fixed = list, searched = other;
  for (int i = 0; i <= input->BiPredMERefinements; i++) {
    // Even rounds hold the caller's list and move the other, odd rounds the reverse. The range
    // halves each time, such as 16, 8, 4, and best carries over, so a later round moves a vector
    // only for a lower cost.
    fixed = (i & 1) ? other : list;
    searched = 1 - fixed;
    best = bipred_integer_search(orig_block, 0, fixed, pic_pix_x, pic_pix_y, 1, predictor[fixed][0],
                                 predictor[fixed][1], predictor[searched][0], predictor[searched][1],
                                 &v[searched][0], &v[searched][1], v[fixed][0], v[fixed][1],
                                 input->BiPredMESearchRange >> i, best, lambda_factor);
  }
  // The sub-sample search and the stored result use quarter samples.
  for (int l = 0; l < 2; l++) {
    v[l][0] = (short)(4 * v[l][0]);
    v[l][1] = (short)(4 * v[l][1]);
  }
  if (input->BiPredMESubPel != 0 && input->DisableSubpelME == 0) {
    // The integer search summed absolute differences, which cannot be compared with Hadamard
    // costs, so the comparison starts afresh.
    if (input->UseHadamard != 0)
      best = INT_MAX;
    best = subpel_bipred_search(orig_block, 0, fixed, pic_pix_x, pic_pix_y, 1, predictor[searched][0],
                                predictor[searched][1], &v[searched][0], &v[searched][1],
                                v[fixed][0], v[fixed][1], 9, 9, best, lambda_factor);
  }
  // The second pass swaps the roles: the vector held so far moves against the one just refined.
  if (input->BiPredMESubPel == 2 && input->DisableSubpelME == 0) {
    if (input->UseHadamard != 0)
      best = INT_MAX;
    best = subpel_bipred_search(orig_block, 0, searched, pic_pix_x, pic_pix_y, 1, pred[0], pred[1],
                                &v[fixed][0], &v[fixed][1], v[searched][0], v[searched][1], 9, 9,
                                best, lambda_factor);
  }
  (void)best;
  // Every 4x4 position gets the same pair at reference 0 and block type 1, since the search covers
  // the whole 16x16 block.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      for (int l = 0; l < 2; l++) {
        dest[j][i][l][0][1][0] = v[l][0];
        dest[j][i][l][0][1][1] = v[l][1];
      }
}
