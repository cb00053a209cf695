#include "rdopt_inter.h"

#include <cstring>

#include "memalloc.h"
#include "bipred_search.h"
#include "distortion.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mv_search.h"
#include "rdopt.h"
#include "rdopt_p8x8.h"
#include "rdopt_state.h"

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
  // Without a map no sample is known to be reliable.
  if (reliability_map == nullptr)
    return 0;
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

void alloc_mb_result(MbResult *r)
{
  get_mem_ACcoeff(&r->cofAC);
  get_mem_DCcoeff(&r->cofDC);
  get_mem_mv(&r->motion_vectors);
  get_mem_mv(&r->mv_predictors);
  get_mem2D((byte ***)&r->intra_pred_modes, img->height / 4, img->width / 4);
  if (input->BiPredMotionEstimation) {
    get_mem_mv(&r->bipred_mv_l0);
    get_mem_mv(&r->bipred_mv_l1);
  }
  r->rd_cost = 1e30;
}

void free_mb_result(MbResult *r)
{
  if (r->cofAC == nullptr)
    return;
  free_mem_ACcoeff(r->cofAC);
  free_mem_DCcoeff(r->cofDC);
  free_mem_mv(r->motion_vectors);
  free_mem_mv(r->mv_predictors);
  free_mem2D((byte **)r->intra_pred_modes);
  if (r->bipred_mv_l0 != nullptr) {
    free_mem_mv(r->bipred_mv_l0);
    free_mem_mv(r->bipred_mv_l1);
    r->bipred_mv_l0 = r->bipred_mv_l1 = nullptr;
  }
  r->cofAC = nullptr;
  r->cofDC = nullptr;
  r->motion_vectors = r->mv_predictors = nullptr;
  r->intra_pred_modes = nullptr;
}

int choose_p8x8_transform_size(void)
{
  if (input->Transform8x8Mode == 2)
    return 1;
  int cost4 = 0, cost8 = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    // The 64 differences of the 8x8 transform go to the SATD in the order they are formed:
    // one 4x4 block after the other, each in raster order.
    int d8[64];
    int n = 0;
    for (int b4 = 0; b4 < 4; b4++) {
      const int x0 = 8 * (b8 & 1) + 4 * (b4 & 1), y0 = 8 * (b8 >> 1) + 4 * (b4 >> 1);
      int d4[16];
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          const int s = source_luma[img->opix_y + y0 + j][img->opix_x + x0 + i];
          d4[4 * j + i] = s - p8x8_result_4x4.pred_y[y0 + j][x0 + i];
          d8[n++] = s - p8x8_result_8x8.pred_y[y0 + j][x0 + i];
        }
      cost4 += compute_satd_4x4(d4, input->UseHadamard);
    }
    cost8 += compute_satd_8x8(d8, input->UseHadamard);
  }
  return cost8 < cost4 ? 1 : 0;
}

void set_block_motion(int mode, int dir, int block, int list_offset, int ref0, int ref1, int bslice)
{
  const int r_lo = mode == 2 ? 2 * block : 0, r_hi = mode == 2 ? 2 * block + 2 : 4;
  const int c_lo = mode == 3 ? 2 * block : 0, c_hi = mode == 3 ? 2 * block + 2 : 4;
  const int pair = mode == 1 && (img->bi_pred_me[1] == 1 || img->bi_pred_me[1] == 2);
  short ******pair_mvs = img->bi_pred_me[1] == 1 ? img->bipred_mv_l0 : img->bipred_mv_l1;
  for (int r = r_lo; r < r_hi; r++)
    for (int c = c_lo; c < c_hi; c++) {
      const int y = img->block_y + r, x = img->block_x + c;
      for (int list = 0; list < (bslice ? 2 : 1); list++) {
        short *mv = enc_picture->mv[list][y][x];
        const int ref = list == 0 ? ref0 : ref1;
        if (dir == 1 - list) {
          enc_picture->ref_idx[list][y][x] = -1;
          enc_picture->ref_pic_id[list][y][x] = -1;
          mv[0] = mv[1] = 0;
        } else if (pair) {
          enc_picture->ref_idx[list][y][x] = 0;
          enc_picture->ref_pic_id[list][y][x] = enc_picture->ref_pic_num[list_offset + list][0];
          mv[0] = pair_mvs[r][c][list][0][1][0];
          mv[1] = pair_mvs[r][c][list][0][1][1];
        } else {
          enc_picture->ref_idx[list][y][x] = (signed char)ref;
          enc_picture->ref_pic_id[list][y][x] = enc_picture->ref_pic_num[list_offset + list][ref];
          mv[0] = img->motion_vectors[r][c][list][ref][mode][0];
          mv[1] = img->motion_vectors[r][c][list][ref][mode][1];
        }
      }
    }
}

void store_mb_for_pair_decision(void)
{
  MbResult *r = mb_result_copy;
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      r->rec_y[j][i] = enc_picture->imgY[img->pix_y + j][img->pix_x + i];
  if (img->yuv_format != 0)
    for (int j = 0; j < img->mb_cr_size_y; j++)
      for (int i = 0; i < img->mb_cr_size_x; i++) {
        r->rec_u[j][i] = enc_picture->imgUV[0][img->pix_c_y + j][img->pix_c_x + i];
        r->rec_v[j][i] = enc_picture->imgUV[1][img->pix_c_y + j][img->pix_c_x + i];
      }
  r->mode = best_mode;
  r->i16_type_offset = img->i16_type_offset;
  r->cbp = mb->cbp;
  r->coded_block_bits = mb->coded_block_bits;
  r->mb_type = mb->mb_type;
  r->luma_transform_size_8x8_flag = mb->luma_transform_size_8x8_flag;
  // A macroblock that ended as a skip is a skip whatever mode won the decision.
  if (r->mb_type == 0 && r->mode != 0)
    r->mode = 0;
  for (int b8 = 0; b8 < 4 + img->num_blk8x8_uv; b8++)
    for (int b4 = 0; b4 < 4; b4++)
      for (int k = 0; k < 2; k++)
        memcpy(r->cofAC[b8][b4][k], img->cofAC[b8][b4][k], 65 * sizeof(int));
  for (int c = 0; c < 3; c++)
    for (int k = 0; k < 2; k++)
      memcpy(r->cofDC[c][k], img->cofDC[c][k], 18 * sizeof(int));
  memcpy(r->part8x8_mode, mb->part8x8_mode, sizeof r->part8x8_mode);
  memcpy(r->part8x8_pred_dir, mb->part8x8_pred_dir, sizeof r->part8x8_pred_dir);
  const int bslice = img->type == B_SLICE;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      r->ref_idx[0][j][i] = enc_picture->ref_idx[0][img->block_y + j][img->block_x + i];
      if (bslice)
        r->ref_idx[1][j][i] = enc_picture->ref_idx[1][img->block_y + j][img->block_x + i];
    }
  if (bslice)
    r->bi_pred_me = mb->bipred_me;
  memcpy(r->intra_mode_codes, mb->intra_mode_codes, sizeof r->intra_mode_codes);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      r->intra_pred_modes[img->block_y + j][img->block_x + i] =
          img->intra_pred_modes[img->block_y + j][img->block_x + i];
  store_luma_add_for_pair_decision(r);
}

void store_luma_add_for_pair_decision(MbResult *r)
{
  memcpy(r->luma_add_cbp, luma_add_cbp, sizeof r->luma_add_cbp);
  keep_luma_add_modes(&r->luma_add_modes);
}

void update_refresh_map(int forced_intra, int second, Macroblock *mb)
{
  (void)second;
  (void)mb;
  if (input->RestrictRefFrames != 1 || input->RDOptimization == 2)
    return;
  for (int y = 2 * img->mb_y; y < 2 * img->mb_y + 2; y++)
    for (int x = 2 * img->mb_x; x < 2 * img->mb_x + 2; x++)
      refresh_map[y][x] = forced_intra != 0;
}
