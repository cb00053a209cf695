#include "rdopt_intra.h"

#include <cmath>
#include <cstring>

#include "block.h"
#include "cabac.h"
#include "distortion.h"
#include "global.h"
#include "macroblock.h"
#include "macroblock_cabac.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "rdopt_state.h"
#include "slice.h"
#include "vlc.h"

int rct_chroma_nonzero[2][4][4];
int rct_chroma_nonzero_best[2][4][4];

int intra16x16_mb_type(int cbp, int mode)
{
  return ((cbp & 15) == 0 ? 1 : 13) + mode + 4 * ((cbp >> 4) & 3);
}

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

IntraPlane intra_plane(int plane)
{
  Macroblock *mb = current_mb();
  IntraPlane p;
  p.plane = plane;
  if (plane < 0) {
    p.source = source_luma;
    p.recon = enc_picture->imgY;
    p.modes = img->intra_pred_modes;
    p.modes_8x8 = img->intra8x8_pred_modes;
    p.codes = mb->intra_mode_codes;
    p.codes_8x8 = mb->intra8x8_mode_codes;
    p.list_b8 = 0;
    p.cavlc_block_type = 0;
  } else {
    p.source = source_chroma[plane];
    p.recon = enc_picture->imgUV[plane];
    p.modes = img->intra_modes_luma_add[plane];
    p.modes_8x8 = img->intra8x8_modes_luma_add[plane];
    p.codes = mb->luma_add_intra_mode_codes[plane];
    p.codes_8x8 = mb->luma_add_intra8x8_mode_codes[plane];
    p.list_b8 = 4 + 4 * plane;
    p.cavlc_block_type = plane == 0 ? 3 : 8;
  }
  return p;
}

int write_trial_intra_mode(int mode, int predicted, int context)
{
  Macroblock *mb = current_mb();
  SyntaxElement *se = &img->syntax_elements[mb->syntax_element_count];
  se->kind = SE_INTRA_PRED_MODE;
  se->val1 = mode == predicted ? -1 : (mode > predicted ? mode - 1 : mode);
  se->val2 = 0;
  se->context = context;
  DataPartition *dp = &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][SE_INTRA_PRED_MODE]];
  int rate;
  if (input->SymbolMode == 1) {
    se->write_fn = cabac_write_intra_pred_mode;
    rate = dp->write_element(se, dp);
  } else {
    uvlc_write_intra_pred_mode(se, dp);
    rate = se->length;
  }
  mb->syntax_element_count++;
  return rate;
}

int code_rct_chroma4x4(int b8, int b4, int x0, int y0, int measure, int nonzero[2])
{
  int rate = 0;
  for (int uv = 0; uv < 2; uv++) {
    int (*fwd)[16] = uv == 0 ? rct_cg : rct_co;
    int (*rec)[16] = uv == 0 ? rct_cg_rec : rct_co_rec;
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->mb_residual[j][i] = fwd[y0 + j][x0 + i];
    const int c = b8 + 4 + 4 * uv;
    if (measure) {
      rate += rd_rate_chroma4x4_block(c, b4, uv);
      nonzero[uv] = rct_chroma_nonzero[uv][x0 / 4][y0 / 4];
    } else {
      nonzero[uv] = transform_quant_chroma4x4(uv, c, b4);
    }
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        rec[y0 + j][x0 + i] = img->mb_residual[j][i];
  }
  return rate;
}

// Sample (i, j) of the prediction of mode for the current block of the plane.
static imgpel candidate4x4(const IntraPlane &p, int mode, int j, int i)
{
  return p.plane < 0 ? intra4x4_candidates[mode][j][i] : intra4x4_candidates_luma_add[9 * p.plane + mode][j][i];
}

// Sets the prediction of mode into mb_pred and the residual into mb_residual[0..3][0..3].
static void prepare_block(const IntraPlane &p, int block_x, int block_y, int mode)
{
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int pred = candidate4x4(p, mode, j, i);
      img->mb_pred[block_y + j][block_x + i] = (imgpel)pred;
      img->mb_residual[j][i] = p.source[img->opix_y + block_y + j][img->opix_x + block_x + i] - pred;
    }
}

static double rd_cost_block(const IntraPlane &p, int *nonzero, int b8, int b4, int mode, double lambda,
                            int predicted)
{
  const int block_x = 8 * (b8 & 1) + 4 * (b4 & 1);
  const int block_y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  int scratch = 0;
  *nonzero = p.plane < 0 ? transform_quant_luma4x4(block_x, block_y, &scratch, 1)
                         : transform_quant_luma_add4x4(p.plane, block_x, block_y, &scratch, 1);

  int64 distortion = 0;
  if (!img->residue_transform_flag)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int d = p.source[img->opix_y + block_y + j][img->opix_x + block_x + i] -
                      p.recon[img->pix_y + block_y + j][img->pix_x + block_x + i];
        distortion += img->quad[d];
      }

  // The rate comes from the slice's own entropy coder; the caller's snapshot undoes the writes.
  int rate = write_trial_intra_mode(mode, predicted, 4 * b8 + b4);
  if (input->SymbolMode == 1)
    rate += p.plane < 0 ? write_luma4x4_coeffs_cabac(b8, b4, 1) : write_luma_add4x4_coeffs_cabac(p.plane, b8, b4, 1);
  else
    rate += writeCoeff4x4_CAVLC(p.cavlc_block_type, b8, b4, 0);

  if (p.plane < 0 && img->residue_transform_flag)
    return rate;
  return (double)distortion + lambda * rate;
}

double rd_cost_intra4x4_block(int *nonzero, int b8, int b4, int mode, double lambda, double best,
                              int predicted)
{
  (void)best;
  return rd_cost_block(intra_plane(-1), nonzero, b8, b4, mode, lambda, predicted);
}

double rd_cost_intra4x4_block_luma_add(int plane, int *nonzero, int b8, int b4, int mode, double lambda,
                                       double best, int predicted)
{
  (void)best;
  return rd_cost_block(intra_plane(plane), nonzero, b8, b4, mode, lambda, predicted);
}

int rd_rate_chroma4x4_block(int c, int b4, int plane)
{
  const int flag = transform_quant_chroma4x4(plane, c, b4);
  const int column = 2 * (c & 1) + (b4 & 1);
  const int row = 2 * ((c - 4 - 4 * plane) >> 1) + (b4 >> 1);
  rct_chroma_nonzero[plane][column][row] = flag;
  const int v = 2 * (c >> 1) + (b4 >> 1);
  int bits = 0;
  if (input->SymbolMode == 1) {
    Macroblock *mb = current_mb();
    img->cur_block_x = column;
    img->cur_block_y = row;
    img->cur_block_is_intra = mb_is_intra_mode(mb->mb_type);
    img->cur_chroma_plane = c > 7;
    DataPartition *dp =
        &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][SE_CHROMA_AC_INTRA]];
    for (int k = 0; k < 17; k++) {
      SyntaxElement *se = &img->syntax_elements[mb->syntax_element_count];
      se->kind = SE_CHROMA_AC_INTRA;
      se->val1 = img->cofAC[c][b4][0][k];
      se->val2 = img->cofAC[c][b4][1][k];
      se->context = 7;
      se->write_fn = cabac_write_run_level;
      dp->write_element(se, dp);
      mb->bitcounter[BITS_COEFF_UV_MB] += se->length;
      bits += se->length;
      mb->syntax_element_count++;
      if (se->val1 == 0)
        break;
    }
  } else {
    bits = writeCoeff4x4_CAVLC(7, c, b4, (column << 4) | v);
  }
  restore_coding_state(cs_candidate);
  return bits;
}

// The residue colour transform of the block at (block_x, block_y) for the luma prediction of
// mode: the three components coded (luma by transform_quant_luma4x4, rate in *rate when rates
// are measured, else the chroma blocks straight away) and the three planes reconstructed.
// Returns the luma nonzero flag; the chroma flags go to chroma_nonzero.
static int code_rct_block(const IntraPlane &p, int b8, int b4, int mode, double lambda, int predicted,
                          int measure, int *rate, int chroma_nonzero[2])
{
  const int block_x = 8 * (b8 & 1) + 4 * (b4 & 1);
  const int block_y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  imgpel pred[16];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      pred[4 * j + i] = candidate4x4(p, mode, j, i);
      img->mb_pred[block_y + j][block_x + i] = pred[4 * j + i];
    }
  rct_forward_intra_block(block_x, block_y, 4, pred, 4);

  int nonzero;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->mb_residual[j][i] = rct_y[block_y + j][block_x + i];
  if (measure) {
    *rate = (int)rd_cost_block(p, &nonzero, b8, b4, mode, lambda, predicted);
    restore_coding_state(cs_candidate);
  } else {
    int scratch = 0;
    nonzero = transform_quant_luma4x4(block_x, block_y, &scratch, 1);
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      rct_y_rec[block_y + j][block_x + i] = img->mb_residual[j][i];

  const int rate_c = code_rct_chroma4x4(b8, b4, block_x, block_y, measure, chroma_nonzero);
  if (measure)
    *rate += rate_c;
  rct_inverse_block(block_x, block_y, 4);
  return nonzero;
}

// The chroma results of the block's chosen mode, for the macroblock's chroma pattern and DC.
static void keep_rct_chroma(int block_x, int block_y, const int chroma_nonzero[2])
{
  for (int uv = 0; uv < 2; uv++) {
    rct_chroma_nonzero_best[uv][block_x / 4][block_y / 4] = chroma_nonzero[uv];
    rct_dc_levels_chosen[uv][block_x / 4][block_y / 4] = rct_dc_levels[uv][block_x / 4][block_y / 4];
  }
}

static int decide_block(const IntraPlane &p, int b8, int b4, double lambda, int *cost)
{
  const int block_x = 8 * (b8 & 1) + 4 * (b4 & 1);
  const int block_y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  const int pic_x = img->pix_x + block_x, pic_y = img->pix_y + block_y;
  const int rdopt = input->RDOptimization != 0;
  // The extra planes are never coded through the colour transform (refused with profile 166).
  const int rct = p.plane < 0 && img->residue_transform_flag;

  // Predicted mode from the left and upper neighbours.
  NeighbourPosition left, up;
  get_neighbour_4x4_luma(img->current_mb_nr, block_x >> 2, block_y >> 2, -1, 0, &left);
  get_neighbour_4x4_luma(img->current_mb_nr, block_x >> 2, block_y >> 2, 0, -1, &up);
  if (input->UseConstrainedIntraPred) {
    if (left.available && !img->intra_block[left.mb_addr])
      left.available = 0;
    if (up.available && !img->intra_block[up.mb_addr])
      up.available = 0;
  }
  const int left_mode = left.available ? p.modes[left.pos_y][left.pos_x] : -1;
  const int up_mode = up.available ? p.modes[up.pos_y][up.pos_x] : -1;
  const int predicted = (left_mode < 0 || up_mode < 0) ? DC_PRED
                                                         : (left_mode < up_mode ? left_mode : up_mode);

  int left_ok, up_ok, all_ok;
  if (p.plane < 0)
    intra4x4_luma_predictors(pic_x, pic_y, &left_ok, &up_ok, &all_ok);
  else
    intra4x4_luma_add_predictors(p.plane, pic_x, pic_y, &left_ok, &up_ok, &all_ok);

  *cost = 2147483647;
  double best_rd = 1e30;
  int best_mode = DC_PRED;
  int best_nonzero = 0;
  imgpel best_rec[3][4][4];
  int best_adjust[4][4];
  int best_chroma_lists[2][2][18];
  int best_chroma_nonzero[2] = {0, 0};
  int best_dc[2] = {0, 0};
  const int all_modes = input->IntraDisableInterOnly && img->type == I_SLICE;

  for (int mode = 0; mode < 9; mode++) {
    const int available = mode == DC_PRED ||
                          ((mode == VERT_PRED || mode == DIAG_DOWN_LEFT_PRED || mode == VERT_LEFT_PRED) && up_ok) ||
                          ((mode == HOR_PRED || mode == HOR_UP_PRED) && left_ok) || all_ok;
    if (!available)
      continue;
    if (!all_modes &&
        ((input->Intra4x4ParDisable && (mode == VERT_PRED || mode == HOR_PRED)) ||
         (input->Intra4x4DiagDisable && (mode == DIAG_DOWN_LEFT_PRED || mode == DIAG_DOWN_RIGHT_PRED)) ||
         (input->Intra4x4DirDisable && mode >= VERT_RIGHT_PRED)))
      continue;

    if (!rdopt) {
      int diff[16];
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          diff[4 * j + i] = p.source[img->opix_y + block_y + j][img->opix_x + block_x + i] -
                            candidate4x4(p, mode, j, i);
      int c = mode == predicted ? 0 : (int)floor(4 * lambda);
      c += compute_satd_4x4(diff, input->UseHadamard);
      if (c < *cost) {
        *cost = c;
        best_mode = mode;
      }
      continue;
    }

    int nonzero;
    int chroma_nonzero[2] = {0, 0};
    double c;
    if (rct) {
      int rate = 0;
      nonzero = code_rct_block(p, b8, b4, mode, lambda, predicted, 1, &rate, chroma_nonzero);
      c = (double)rct_block_distortion(block_x, block_y, 4) + lambda * rate;
    } else {
      prepare_block(p, block_x, block_y, mode);
      c = rd_cost_block(p, &nonzero, b8, b4, mode, lambda, predicted);
    }
    if (c < best_rd) {
      memcpy(i4x4_levels[0], img->cofAC[p.list_b8 + b8][b4][0], 18 * sizeof(int));
      memcpy(i4x4_levels[1], img->cofAC[p.list_b8 + b8][b4][1], 18 * sizeof(int));
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          best_rec[0][j][i] = p.recon[pic_y + j][pic_x + i];
          best_adjust[j][i] = rounding_adjust_luma[1][block_y + j][block_x + i];
        }
      if (rct)
        for (int uv = 0; uv < 2; uv++) {
          for (int l = 0; l < 2; l++)
            memcpy(best_chroma_lists[uv][l], img->cofAC[b8 + 4 + 4 * uv][b4][l], 18 * sizeof(int));
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++)
              best_rec[1 + uv][j][i] = enc_picture->imgUV[uv][pic_y + j][pic_x + i];
          best_chroma_nonzero[uv] = chroma_nonzero[uv];
          best_dc[uv] = rct_dc_levels[uv][block_x / 4][block_y / 4];
        }
      best_nonzero = nonzero;
      best_rd = c;
      best_mode = mode;
    }
    restore_coding_state(cs_candidate);
  }

  p.modes[pic_y >> 2][pic_x >> 2] = (signed char)best_mode;
  p.codes[4 * b8 + b4] =
      (signed char)(best_mode == predicted ? -1 : (best_mode < predicted ? best_mode : best_mode - 1));

  if (rdopt) {
    // The cost outputs carry no meaning in the rate-distortion decision.
    *cost = 0;
    memcpy(img->cofAC[p.list_b8 + b8][b4][0], i4x4_levels[0], 18 * sizeof(int));
    memcpy(img->cofAC[p.list_b8 + b8][b4][1], i4x4_levels[1], 18 * sizeof(int));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        p.recon[pic_y + j][pic_x + i] = best_rec[0][j][i];
        img->mb_pred[block_y + j][block_x + i] = candidate4x4(p, best_mode, j, i);
        if (img->adaptive_rounding)
          rounding_adjust_luma[1][block_y + j][block_x + i] = best_adjust[j][i];
      }
    if (rct) {
      for (int uv = 0; uv < 2; uv++) {
        for (int l = 0; l < 2; l++)
          memcpy(img->cofAC[b8 + 4 + 4 * uv][b4][l], best_chroma_lists[uv][l], 18 * sizeof(int));
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            enc_picture->imgUV[uv][pic_y + j][pic_x + i] = best_rec[1 + uv][j][i];
        rct_dc_levels[uv][block_x / 4][block_y / 4] = best_dc[uv];
      }
      keep_rct_chroma(block_x, block_y, best_chroma_nonzero);
    }
    return best_nonzero;
  }

  if (rct) {
    int chroma_nonzero[2];
    const int nonzero = code_rct_block(p, b8, b4, best_mode, lambda, predicted, 0, nullptr, chroma_nonzero);
    keep_rct_chroma(block_x, block_y, chroma_nonzero);
    return nonzero;
  }
  prepare_block(p, block_x, block_y, best_mode);
  int scratch = 0;
  return p.plane < 0 ? transform_quant_luma4x4(block_x, block_y, &scratch, 1)
                     : transform_quant_luma_add4x4(p.plane, block_x, block_y, &scratch, 1);
}

int decide_intra4x4_block_mode(int b8, int b4, double lambda, int *cost)
{
  return decide_block(intra_plane(-1), b8, b4, lambda, cost);
}

int decide_intra4x4_block_mode_luma_add(int b8, int b4, double lambda, int *cost, int plane)
{
  return decide_block(intra_plane(plane), b8, b4, lambda, cost);
}

// The four 4x4 blocks of 8x8 block b8 of luma (plane -1) or of an extra plane.
static int decide_8x8_block(int plane, int b8, double lambda, int *cost)
{
  *cost = (int)floor(6 * lambda + 0.4999);
  int nonzero = 0;
  for (int b4 = 0; b4 < 4; b4++) {
    int c;
    if (decide_block(intra_plane(plane), b8, b4, lambda, &c))
      nonzero = 1;
    *cost += c;
  }
  return nonzero;
}

int decide_intra4x4_8x8_block(int b8, double lambda, int *cost)
{
  return decide_8x8_block(-1, b8, lambda, cost);
}

int decide_intra4x4_8x8_block_luma_add(int b8, double lambda, int *cost, int plane)
{
  return decide_8x8_block(plane, b8, lambda, cost);
}

// The luma pattern (plane -1) or the pattern of an extra plane, and the summed cost.
static int decide_4x4_mb(int plane, double lambda, int *cost)
{
  *cost = 0;
  int cbp = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    int c;
    if (decide_8x8_block(plane, b8, lambda, &c))
      cbp |= 1 << b8;
    *cost += c;
  }
  return cbp;
}

int decide_intra4x4_mb(double lambda, int *cost)
{
  luma_add_cbp[0] = luma_add_cbp[1] = 0;
  return decide_4x4_mb(-1, lambda, cost);
}

void decide_intra4x4_mb_luma_add(double lambda, int *cost, int plane)
{
  luma_add_cbp[plane] = 0;
  luma_add_cbp[plane] = decide_4x4_mb(plane, lambda, cost);
}

int code_intra16x16_luma_add(Macroblock *mb, int plane)
{
  (void)mb;
  intra16x16_luma_add_predictors(plane);
  decide_intra16x16_luma_add_mode(plane);
  const int cbp = transform_quant_luma_add16x16(plane, current_mb()->luma_add_intra16x16_mode[plane]);
  luma_add_cbp[plane] = cbp;
  return cbp;
}
