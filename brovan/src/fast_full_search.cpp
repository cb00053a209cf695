#include "fast_full_search.h"

#include <cstdlib>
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
          BlockSAD[l][r][t][b] = (int *)alloc_or_die(window_positions, sizeof(int), tag);
      }
    }
  }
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

// sum[p] = a[p] + b[p] over all positions: one plane of larger blocks from two of smaller ones.
static void add_planes(int *sum, const int *a, const int *b, int n)
{
  for (int p = 0; p < n; p++)
    sum[p] = a[p] + b[p];
}

void combine_block_sads(int list, int ref, int max_pos)
{
  int ***T = BlockSAD[list][ref];
  for (int b : {0, 1, 2, 3, 8, 9, 10, 11})
    add_planes(T[6][b], T[7][b], T[7][b + 4], max_pos);
  for (int b : {0, 2, 4, 6, 8, 10, 12, 14})
    add_planes(T[5][b], T[7][b], T[7][b + 1], max_pos);
  for (int b : {0, 2, 8, 10})
    add_planes(T[4][b], T[6][b], T[6][b + 1], max_pos);
  for (int b : {0, 2})
    add_planes(T[3][b], T[4][b], T[4][b + 8], max_pos);
  for (int b : {0, 8})
    add_planes(T[2][b], T[4][b], T[4][b + 2], max_pos);
  add_planes(T[1][0], T[3][0], T[3][2], max_pos);
}

void setup_fast_full_search(int ref, int list)
{
  const int r = max_search_range[list][ref];
  const int P = (2 * r + 1) * (2 * r + 1);
  const int list_offset = img->mb_data[img->current_mb_nr].list_offset;
  StorablePicture *pic = listX[list + list_offset][ref];
  imgpel *plane = weighting_applies() && input->UseWeightedReferenceME ? pic->imgY_11_w : pic->imgY_11;
  const int W = pic->size_x, H = pic->size_y;

  short pmv[2];
  predict_motion_vector(pmv, enc_picture->ref_idx[list], enc_picture->mv[list], (short)ref, list,
                        0, 0, 16, 16);
  int cx = pmv[0] / 4, cy = pmv[1] / 4;
  if (input->RDOptimization == 0) {
    cx = clamp_int(cx, -r, r);
    cy = clamp_int(cy, -r, r);
  }
  cx = clamp_int(cx, r - 2047, 2047 - r);
  cy = clamp_int(cy, level_mv_limits[img->level_index][0] + r, level_mv_limits[img->level_index][1] - r);
  const int sx = img->opix_x, sy = img->opix_y;
  const int ccx = search_center_x[list][ref] = sx + cx;
  const int ccy = search_center_y[list][ref] = sy + cy;

  imgpel orig[256];
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      orig[16 * j + i] = source_luma[sy + j][sx + i];

  const int inside = ccx >= r && ccx <= W - 17 - r && ccy >= r && ccy <= H - 17 - r;

  if (input->RDOptimization == 0) {
    for (int p = 0; p < P; p++)
      if (spiral_search_x[p] == sx - ccx && spiral_search_y[p] == sy - ccy) {
        pos_00[list][ref] = p;
        break;
      }
  }

  int ***T = BlockSAD[list][ref];
  int *const *T7 = T[7];
  for (int p = 0; p < P; p++) {
    const int x = ccx + spiral_search_x[p], y = ccy + spiral_search_y[p];
    const int fast = inside || (x >= 0 && x <= W - 17 && y >= 0 && y <= H - 17);
    for (int band = 0; band < 4; band++) {
      // the column sums of one band of four rows, then the four 4x4 sums of the band
      const imgpel *r[4];
      imgpel clipped[4][16];
      for (int row = 0; row < 4; row++) {
        const int yy = y + 4 * band + row;
        if (fast) {
          r[row] = plane + yy * W + x;
        } else {
          // the clipped reader returns one shared line
          const imgpel *line = get_line16_clipped(plane, yy, x, H, W);
          for (int i = 0; i < 16; i++)
            clipped[row][i] = line[i];
          r[row] = clipped[row];
        }
      }
      const imgpel *src = orig + 64 * band;
      int acc[16];
      for (int i = 0; i < 16; i++)
        acc[i] = abs(r[0][i] - src[i]) + abs(r[1][i] - src[16 + i]) + abs(r[2][i] - src[32 + i]) +
                 abs(r[3][i] - src[48 + i]);
      for (int k = 0; k < 4; k++)
        T7[4 * band + k][p] = acc[4 * k] + acc[4 * k + 1] + acc[4 * k + 2] + acc[4 * k + 3];
    }
  }
  combine_block_sads(list, ref, P);
  search_setup_done[list][ref] = 1;
}

int fast_full_integer_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                             int blocktype, int pred_mv_x, int pred_mv_y, short *mv_x, short *mv_y,
                             int search_range, int min_mcost, int lambda_factor)
{
  (void)orig;
  const int P = (2 * search_range + 1) * (2 * search_range + 1);
  int best = 0;
  const int b = (pic_pix_y - img->opix_y) + ((pic_pix_x - img->opix_x) >> 2);
  if (!search_setup_done[list][ref])
    setup_fast_full_search(ref, list);
  const int *S = BlockSAD[list][ref][blocktype][b];
  const int cx = search_center_x[list][ref] - img->opix_x;
  const int cy = search_center_y[list][ref] - img->opix_y;

  if (input->RDOptimization == 0) {
    const int p0 = pos_00[list][ref];
    const int cost = S[p0] + (((long long)lambda_factor * (mv_code_length(-pred_mv_x) + mv_code_length(-pred_mv_y))) >> 16);
    if (cost < min_mcost) {
      min_mcost = cost;
      best = p0;
    }
  }
  for (int p = 0; p < P; p++) {
    if (S[p] >= min_mcost)
      continue;
    const int x = cx + spiral_search_x[p], y = cy + spiral_search_y[p];
    const int cost = S[p] + mv_cost(lambda_factor, 4 * x, 4 * y, pred_mv_x, pred_mv_y);
    if (cost < min_mcost) {
      min_mcost = cost;
      best = p;
    }
  }
  *mv_x = (short)(cx + spiral_search_x[best]);
  *mv_y = (short)(cy + spiral_search_y[best]);
  return min_mcost;
}
