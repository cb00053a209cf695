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

// The cost of a trial of mode; a trial that costs `bound` or more is of no use, and once its
// distortion alone reaches it (with CABAC, whose trial writes leave nothing behind the restore;
// CAVLC's note the blocks' coefficient counts) its rate is not counted.
static double rd_cost_intra4x4_block(const IntraPlane &p, int *nonzero, int b8, int b4, int mode, double lambda,
                                     int predicted, double bound = HUGE_VAL)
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

  if (input->SymbolMode == 1 && lambda >= 0 && !(p.plane < 0 && img->residue_transform_flag) &&
      (double)distortion >= bound)
    return (double)distortion;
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
    *rate = (int)rd_cost_intra4x4_block(p, &nonzero, b8, b4, mode, lambda, predicted);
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

int intra_mode_cost(int mode, int predicted, double lambda)
{
  return mode == predicted ? 0 : (int)floor(4 * lambda);
}

void begin_intra4x4_block(const IntraPlane &p, int b8, int b4, Intra4x4Block *blk)
{
  blk->b8 = b8;
  blk->b4 = b4;
  blk->block_x = 8 * (b8 & 1) + 4 * (b4 & 1);
  blk->block_y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  blk->pic_x = img->pix_x + blk->block_x;
  blk->pic_y = img->pix_y + blk->block_y;

  // Predicted mode from the left and upper neighbours.
  NeighbourPosition left, up;
  get_neighbour_4x4_luma(img->current_mb_nr, blk->block_x >> 2, blk->block_y >> 2, -1, 0, &left);
  get_neighbour_4x4_luma(img->current_mb_nr, blk->block_x >> 2, blk->block_y >> 2, 0, -1, &up);
  if (input->UseConstrainedIntraPred) {
    if (left.available && !img->intra_block[left.mb_addr])
      left.available = 0;
    if (up.available && !img->intra_block[up.mb_addr])
      up.available = 0;
  }
  const int left_mode = left.available ? p.modes[left.pos_y][left.pos_x] : -1;
  const int up_mode = up.available ? p.modes[up.pos_y][up.pos_x] : -1;
  blk->predicted = (left_mode < 0 || up_mode < 0) ? DC_PRED : (left_mode < up_mode ? left_mode : up_mode);

  if (p.plane < 0)
    intra4x4_luma_predictors(blk->pic_x, blk->pic_y, &blk->left_ok, &blk->up_ok, &blk->all_ok);
  else
    intra4x4_luma_add_predictors(p.plane, blk->pic_x, blk->pic_y, &blk->left_ok, &blk->up_ok, &blk->all_ok);
}

int intra4x4_mode_allowed(const Intra4x4Block &blk, int mode)
{
  const int available = mode == DC_PRED ||
                        ((mode == VERT_PRED || mode == DIAG_DOWN_LEFT_PRED || mode == VERT_LEFT_PRED) && blk.up_ok) ||
                        ((mode == HOR_PRED || mode == HOR_UP_PRED) && blk.left_ok) || blk.all_ok;
  if (!available)
    return 0;
  const int all_modes = input->IntraDisableInterOnly && img->type == I_SLICE;
  return all_modes ||
         !((input->Intra4x4ParDisable && (mode == VERT_PRED || mode == HOR_PRED)) ||
           (input->Intra4x4DiagDisable && (mode == DIAG_DOWN_LEFT_PRED || mode == DIAG_DOWN_RIGHT_PRED)) ||
           (input->Intra4x4DirDisable && mode >= VERT_RIGHT_PRED));
}

int intra4x4_candidate_satd(const IntraPlane &p, const Intra4x4Block &blk, int mode)
{
  int diff[16];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      diff[4 * j + i] = p.source[img->opix_y + blk.block_y + j][img->opix_x + blk.block_x + i] -
                        candidate4x4(p, mode, j, i);
  return compute_satd_4x4(diff, input->UseHadamard);
}

void start_intra4x4_trials(Intra4x4Trial *best)
{
  best->rd = 1e30;
  best->mode = DC_PRED;
  best->nonzero = 0;
  best->chroma_nonzero[0] = best->chroma_nonzero[1] = 0;
  best->dc[0] = best->dc[1] = 0;
}

void intra4x4_rd_trial(const IntraPlane &p, const Intra4x4Block &blk, int mode, double lambda, Intra4x4Trial *best)
{
  const int b8 = blk.b8, b4 = blk.b4;
  const int block_x = blk.block_x, block_y = blk.block_y;
  // The extra planes are never coded through the colour transform (refused with profile 166).
  const int rct = p.plane < 0 && img->residue_transform_flag;
  int nonzero;
  int chroma_nonzero[2] = {0, 0};
  double c;
  if (rct) {
    int rate = 0;
    nonzero = code_rct_block(p, b8, b4, mode, lambda, blk.predicted, 1, &rate, chroma_nonzero);
    c = (double)rct_block_distortion(block_x, block_y, 4) + lambda * rate;
  } else {
    prepare_block(p, block_x, block_y, mode);
    c = rd_cost_intra4x4_block(p, &nonzero, b8, b4, mode, lambda, blk.predicted, best->rd);
  }
  if (c < best->rd) {
    memcpy(i4x4_levels[0], img->cofAC[p.list_b8 + b8][b4][0], 18 * sizeof(int));
    memcpy(i4x4_levels[1], img->cofAC[p.list_b8 + b8][b4][1], 18 * sizeof(int));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        best->rec[0][j][i] = p.recon[blk.pic_y + j][blk.pic_x + i];
        best->adjust[j][i] = rounding_adjust_luma[1][block_y + j][block_x + i];
      }
    if (rct)
      for (int uv = 0; uv < 2; uv++) {
        for (int l = 0; l < 2; l++)
          memcpy(best->chroma_lists[uv][l], img->cofAC[b8 + 4 + 4 * uv][b4][l], 18 * sizeof(int));
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            best->rec[1 + uv][j][i] = enc_picture->imgUV[uv][blk.pic_y + j][blk.pic_x + i];
        best->chroma_nonzero[uv] = chroma_nonzero[uv];
        best->dc[uv] = rct_dc_levels[uv][block_x / 4][block_y / 4];
      }
    best->nonzero = nonzero;
    best->rd = c;
    best->mode = mode;
  }
  restore_coding_state(cs_candidate);
}

int choose_intra4x4_mode(const IntraPlane &p, const IntraPlane *also, int also_count, const Intra4x4Block &blk,
                         double lambda, int *cost, Intra4x4Trial *best)
{
  const int rdopt = input->RDOptimization != 0;
  *cost = 2147483647;
  int best_mode = DC_PRED;
  start_intra4x4_trials(best);
  for (int mode = 0; mode < 9; mode++) {
    if (!intra4x4_mode_allowed(blk, mode))
      continue;
    if (rdopt) {
      intra4x4_rd_trial(p, blk, mode, lambda, best);
      best_mode = best->mode;
      continue;
    }
    int c = intra_mode_cost(mode, blk.predicted, lambda) + intra4x4_candidate_satd(p, blk, mode);
    for (int k = 0; k < also_count; k++)
      c += intra4x4_candidate_satd(also[k], blk, mode);
    if (c < *cost) {
      *cost = c;
      best_mode = mode;
    }
  }
  return best_mode;
}

void intra4x4_store_mode(const IntraPlane &p, const Intra4x4Block &blk, int mode)
{
  p.modes[blk.pic_y >> 2][blk.pic_x >> 2] = (signed char)mode;
  p.codes[4 * blk.b8 + blk.b4] =
      (signed char)(mode == blk.predicted ? -1 : (mode < blk.predicted ? mode : mode - 1));
}

int intra4x4_take_trial(const IntraPlane &p, const Intra4x4Block &blk, const Intra4x4Trial &best)
{
  const int b8 = blk.b8, b4 = blk.b4;
  const int block_x = blk.block_x, block_y = blk.block_y;
  const int pic_x = blk.pic_x, pic_y = blk.pic_y;
  memcpy(img->cofAC[p.list_b8 + b8][b4][0], i4x4_levels[0], 18 * sizeof(int));
  memcpy(img->cofAC[p.list_b8 + b8][b4][1], i4x4_levels[1], 18 * sizeof(int));
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      p.recon[pic_y + j][pic_x + i] = best.rec[0][j][i];
      img->mb_pred[block_y + j][block_x + i] = candidate4x4(p, best.mode, j, i);
      if (img->adaptive_rounding)
        rounding_adjust_luma[1][block_y + j][block_x + i] = best.adjust[j][i];
    }
  if (p.plane < 0 && img->residue_transform_flag) {
    for (int uv = 0; uv < 2; uv++) {
      for (int l = 0; l < 2; l++)
        memcpy(img->cofAC[b8 + 4 + 4 * uv][b4][l], best.chroma_lists[uv][l], 18 * sizeof(int));
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          enc_picture->imgUV[uv][pic_y + j][pic_x + i] = best.rec[1 + uv][j][i];
      rct_dc_levels[uv][block_x / 4][block_y / 4] = best.dc[uv];
    }
    keep_rct_chroma(block_x, block_y, best.chroma_nonzero);
  }
  return best.nonzero;
}

int intra4x4_code_block(const IntraPlane &p, const Intra4x4Block &blk, int mode, double lambda)
{
  if (p.plane < 0 && img->residue_transform_flag) {
    int chroma_nonzero[2];
    const int nonzero = code_rct_block(p, blk.b8, blk.b4, mode, lambda, blk.predicted, 0, nullptr, chroma_nonzero);
    keep_rct_chroma(blk.block_x, blk.block_y, chroma_nonzero);
    return nonzero;
  }
  prepare_block(p, blk.block_x, blk.block_y, mode);
  int scratch = 0;
  return p.plane < 0 ? transform_quant_luma4x4(blk.block_x, blk.block_y, &scratch, 1)
                     : transform_quant_luma_add4x4(p.plane, blk.block_x, blk.block_y, &scratch, 1);
}
