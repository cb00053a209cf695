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

// Sets the prediction of mode into mb_pred and the residual into mb_residual[0..3][0..3].
static void prepare_block(int block_x, int block_y, int mode)
{
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int pred = intra4x4_candidates[mode][j][i];
      img->mb_pred[block_y + j][block_x + i] = (imgpel)pred;
      img->mb_residual[j][i] =
          source_luma[img->opix_y + block_y + j][img->opix_x + block_x + i] - pred;
    }
}

double rd_cost_intra4x4_block(int *nonzero, int b8, int b4, int mode, double lambda, double best,
                              int predicted)
{
  (void)best;
  Macroblock *mb = current_mb();
  const int block_x = 8 * (b8 & 1) + 4 * (b4 & 1);
  const int block_y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  int scratch = 0;
  *nonzero = transform_quant_luma4x4(block_x, block_y, &scratch, 1);

  int64 distortion = 0;
  if (!img->residue_transform_flag)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int d = source_luma[img->opix_y + block_y + j][img->opix_x + block_x + i] -
                      enc_picture->imgY[img->pix_y + block_y + j][img->pix_x + block_x + i];
        distortion += img->quad[d];
      }

  SyntaxElement *se = &img->syntax_elements[mb->syntax_element_count];
  se->kind = SE_INTRA_PRED_MODE;
  se->val1 = mode == predicted ? -1 : (mode > predicted ? mode - 1 : mode);
  se->val2 = 0;
  se->context = 4 * b8 + b4;
  DataPartition *dp = &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][SE_INTRA_PRED_MODE]];
  // The rate comes from the slice's own entropy coder; the caller's snapshot undoes the writes.
  int rate;
  if (input->SymbolMode == 1) {
    se->write_fn = cabac_write_intra_pred_mode;
    rate = dp->write_element(se, dp);
    mb->syntax_element_count++;
    rate += write_luma4x4_coeffs_cabac(b8, b4, 1);
  } else {
    uvlc_write_intra_pred_mode(se, dp);
    rate = se->length;
    mb->syntax_element_count++;
    rate += writeCoeff4x4_CAVLC(0, b8, b4, 0);
  }

  if (img->residue_transform_flag)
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

int decide_intra4x4_block_mode(int b8, int b4, double lambda, int *cost)
{
  Macroblock *mb = current_mb();
  const int block_x = 8 * (b8 & 1) + 4 * (b4 & 1);
  const int block_y = 8 * (b8 >> 1) + 4 * (b4 >> 1);
  const int pic_x = img->pix_x + block_x, pic_y = img->pix_y + block_y;
  const int rdopt = input->RDOptimization != 0;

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
  const int left_mode = left.available ? img->intra_pred_modes[left.pos_y][left.pos_x] : -1;
  const int up_mode = up.available ? img->intra_pred_modes[up.pos_y][up.pos_x] : -1;
  const int predicted = (left_mode < 0 || up_mode < 0) ? DC_PRED
                                                         : (left_mode < up_mode ? left_mode : up_mode);

  int left_ok, up_ok, all_ok;
  intra4x4_luma_predictors(pic_x, pic_y, &left_ok, &up_ok, &all_ok);

  *cost = 2147483647;
  double best_rd = 1e30;
  int best_mode = DC_PRED;
  int best_nonzero = 0;
  imgpel best_rec[4][4];
  int best_adjust[4][4];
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
          diff[4 * j + i] = source_luma[img->opix_y + block_y + j][img->opix_x + block_x + i] -
                            intra4x4_candidates[mode][j][i];
      int c = mode == predicted ? 0 : (int)floor(4 * lambda);
      c += compute_satd_4x4(diff, input->UseHadamard);
      if (c < *cost) {
        *cost = c;
        best_mode = mode;
      }
      continue;
    }

    prepare_block(block_x, block_y, mode);
    int nonzero;
    const double c = rd_cost_intra4x4_block(&nonzero, b8, b4, mode, lambda, best_rd, predicted);
    if (c < best_rd) {
      memcpy(i4x4_levels[0], img->cofAC[b8][b4][0], 18 * sizeof(int));
      memcpy(i4x4_levels[1], img->cofAC[b8][b4][1], 18 * sizeof(int));
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          best_rec[j][i] = enc_picture->imgY[pic_y + j][pic_x + i];
          best_adjust[j][i] = rounding_adjust_luma[1][block_y + j][block_x + i];
        }
      best_nonzero = nonzero;
      best_rd = c;
      best_mode = mode;
    }
    restore_coding_state(cs_candidate);
  }

  img->intra_pred_modes[pic_y >> 2][pic_x >> 2] = (signed char)best_mode;
  mb->intra_mode_codes[4 * b8 + b4] =
      (signed char)(best_mode == predicted ? -1 : (best_mode < predicted ? best_mode : best_mode - 1));

  if (rdopt) {
    // The cost outputs carry no meaning in the rate-distortion decision.
    *cost = 0;
    memcpy(img->cofAC[b8][b4][0], i4x4_levels[0], 18 * sizeof(int));
    memcpy(img->cofAC[b8][b4][1], i4x4_levels[1], 18 * sizeof(int));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        enc_picture->imgY[pic_y + j][pic_x + i] = best_rec[j][i];
        img->mb_pred[block_y + j][block_x + i] = intra4x4_candidates[best_mode][j][i];
        if (img->adaptive_rounding)
          rounding_adjust_luma[1][block_y + j][block_x + i] = best_adjust[j][i];
      }
    return best_nonzero;
  }

  prepare_block(block_x, block_y, best_mode);
  int scratch = 0;
  return transform_quant_luma4x4(block_x, block_y, &scratch, 1);
}

int decide_intra4x4_8x8_block(int b8, double lambda, int *cost)
{
  *cost = (int)floor(6 * lambda + 0.4999);
  int nonzero = 0;
  for (int b4 = 0; b4 < 4; b4++) {
    int c;
    if (decide_intra4x4_block_mode(b8, b4, lambda, &c))
      nonzero = 1;
    *cost += c;
  }
  return nonzero;
}

int decide_intra4x4_mb(double lambda, int *cost)
{
  luma_add_cbp[0] = luma_add_cbp[1] = 0;
  *cost = 0;
  int cbp = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    int c;
    if (decide_intra4x4_8x8_block(b8, lambda, &c))
      cbp |= 1 << b8;
    *cost += c;
  }
  return cbp;
}
