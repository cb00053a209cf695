#include "rdopt_inter.h"

#include "bipred_search.h"
#include "global.h"
#include "mbuffer.h"
#include "mv_search.h"
#include "rdopt.h"

byte **reliability_map;

static int reference_cost(const ModeDecisionParams *params, int list_number, int r)
{
  if (input->RDOptimization == 0)
    return (int)(2 * params->motion_lambda * (r < 1 ? r : 1));
  const int bits = listXsize[list_number] <= 1 ? 0 : refbits[r];
  return (params->motion_lambda_fp * bits) >> 16;
}

void select_best_reference(int list, int block, int mode, const ModeDecisionParams *params,
                           int bmcost[5], signed char best_ref[2])
{
  const int L0 = params->list_offset[0];
  if (list < 2) {
    const int L = params->list_offset[list];
    for (int r = 0; r < listXsize[L]; r++) {
      if (img->restrict_ref_check && list == 0 && r > 0 && !reference_is_reliable(block, 0, r, mode))
        continue;
      const int mcost = reference_cost(params, L, r) + partition_motion_cost[mode][list][r][block];
      if (mcost < bmcost[list]) {
        bmcost[list] = mcost;
        best_ref[list] = (signed char)r;
      }
    }
  } else if (list == 2) {
    if (input->RDOptimization == 0) {
      const int r0 = best_ref[0] < 1 ? best_ref[0] : 1, r1 = best_ref[1] < 1 ? best_ref[1] : 1;
      bmcost[2] = (int)(2 * params->motion_lambda * (r0 + r1));
    } else {
      bmcost[2] = reference_cost(params, L0, best_ref[0]) + reference_cost(params, L0 + 1, best_ref[1]);
    }
    bmcost[2] += bidir_partition_cost(mode, block, best_ref[0], best_ref[1], params->motion_lambda_fp);
  } else {
    if (input->RDOptimization == 0)
      bmcost[list] = (int)(4 * params->motion_lambda);
    else
      bmcost[list] = reference_cost(params, L0, 0) + reference_cost(params, L0 + 1, 0);
    bmcost[list] += bipred_partition_cost(mode, block, 0, 0, params->motion_lambda_fp, list == 3 ? 0 : 1);
  }
}

void select_prediction_direction(int mode, int bmcost[5], signed char best_ref[2], short *best_pdir,
                                 int *cost, short *bipred)
{
  const int with_pairs = input->BiPredMotionEstimation && mode == 1;
  const int n = with_pairs ? 5 : 3;
  int best = 0;
  for (int k = 1; k < n; k++)
    if (bmcost[k] < bmcost[best])
      best = k;
  if (with_pairs) {
    img->bi_pred_me[1] = 0;
    *bipred = 0;
  }
  *best_pdir = (short)(best < 2 ? best : 2);
  *cost += bmcost[best];
  if (best >= 3) {
    *bipred = (short)(best - 2);
    img->bi_pred_me[1] = (short)(best - 2);
    best_ref[0] = best_ref[1] = 0;
  }
}

static inline int clampi(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

int reference_is_reliable(int block, int list, int ref, int mode)
{
  int r0, r1, c0, c1;
  if (mode >= 4) {
    r0 = 2 * (block >> 1);
    c0 = 2 * (block & 1);
    r1 = r0 + 2;
    c1 = c0 + 2;
  } else {
    const int w = input->block_size_4x4[mode][0], h = input->block_size_4x4[mode][1];
    r0 = mode == 2 ? 2 * block : 0;
    c0 = mode == 3 ? 2 * block : 0;
    r1 = r0 + h;
    c1 = c0 + w;
  }
  const int width = img->width, height = img->height;
  for (int r = r0; r < r1; r++)
    for (int c = c0; c < c1; c++) {
      const short *v = img->motion_vectors[r][c][list][ref][mode];
      const int qx = 16 * (img->block_x + c) + v[0], qy = 16 * (img->block_y + r) + v[1];
      const int x0 = qx >> 2, y0 = qy >> 2, xf = qx & 3, yf = qy & 3;
      for (int y = y0; y < y0 + 4; y++)
        for (int x = x0; x < x0 + 4; x++) {
          int wx0, wx1, wy0, wy1;  // the window of samples read
          int cross = 0;
          if (xf == 0 && yf == 0) {
            wx0 = wx1 = x;
            wy0 = wy1 = y;
          } else if (yf == 0) {
            wx0 = x - 2, wx1 = x + 3;
            wy0 = wy1 = y;
          } else if (xf == 0) {
            wx0 = wx1 = x;
            wy0 = y - 2, wy1 = y + 3;
          } else if (xf == 2 || yf == 2) {
            wx0 = x - 2, wx1 = x + 3;
            wy0 = y - 2, wy1 = y + 3;
          } else {
            cross = 1;
            wx0 = x - 2, wx1 = x + 3;
            wy0 = wy1 = yf == 3 ? y + 1 : y;
          }
          for (int yy = wy0; yy <= wy1; yy++)
            for (int xx = wx0; xx <= wx1; xx++)
              if (reliability_map[clampi(yy, 0, height - 1)][clampi(xx, 0, width - 1)] < ref + 1)
                return 0;
          if (cross) {
            const int xx = xf == 3 ? x + 1 : x;
            for (int yy = y - 2; yy <= y + 3; yy++)
              if (reliability_map[clampi(yy, 0, height - 1)][clampi(xx, 0, width - 1)] < ref + 1)
                return 0;
          }
        }
    }
  return 1;
}
