#include "rdopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "../../common/fatal.h"
#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "parset.h"
#include "qoffsets.h"
#include "rdopt_intra.h"
#include "rdopt_state.h"
#include "transform8x8.h"
#include "vlc.h"

short best_mode;

// The kept results of the best candidate (RD decision).
static int kept_chroma_intra_mode;
static int kept_i16_type_offset;
static int kept_part8x8_mode[4];
static int kept_part8x8_pred_dir[4];
static signed char kept_intra_mode_codes[16];
static signed char kept_intra_pred_modes[4][4];
static signed char kept_intra8x8_mode_codes[16];
static signed char kept_intra8x8_pred_modes[4][4];
static imgpel kept_rec_y[16][16];
static imgpel kept_rec_u[16][16];
static imgpel kept_rec_v[16][16];
static int kept_cbp;
static uint64_t kept_coded_block_bits;
static int kept_luma_add_cbp[2];
static int kept_transform_8x8_flag;
static signed char kept_ref_idx[2][4][4];
static int kept_adj_intra_luma4x4[16][16];
static int kept_adj_inter_luma4x4[16][16];
static int kept_adj_intra_luma8x8[16][16];
static int kept_adj_inter_luma8x8[16][16];
static int kept_adj_intra_chroma[2][16][16];
static int kept_adj_inter_chroma[2][16][16];

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

void init_mode_decision_params(Macroblock *mb, ModeDecisionParams *params, int intra, int bslice)
{
  params->list_offset[0] = (short)mb->list_offset;
  params->list_offset[1] = (short)(mb->list_offset + 1);
  params->field_mode = (short)(img->MbaffFrameFlag && mb->mb_field);

  short *v = params->valid;
  for (int i = 0; i < 15; i++)
    v[i] = 0;
  v[0] = !intra;
  v[1] = !intra && input->InterSearch16x16;
  v[2] = !intra && input->InterSearch16x8;
  v[3] = !intra && input->InterSearch8x16;
  v[4] = !intra && input->InterSearch8x8;
  v[5] = !intra && input->InterSearch8x4 && input->Transform8x8Mode != 2;
  v[6] = !intra && input->InterSearch4x8 && input->Transform8x8Mode != 2;
  v[7] = !intra && input->InterSearch4x4 && input->Transform8x8Mode != 2;
  v[8] = v[4] || v[5] || v[6] || v[7];
  v[9] = input->Transform8x8Mode != 2;
  v[10] = 1;
  v[13] = input->Transform8x8Mode != 0;
  v[14] = input->SymbolMode != 1 && input->EnableIPCM;

  const int row = (bslice && img->nal_reference_idc) ? 5 : img->type;
  // The tables cover QP 0 to 51; the negative QPs of high bit depths take the QP 0 column.
  const int column = img->qp < 0 ? 0 : img->qp;
  params->mode_lambda = img->lambda_mode[row][column];
  params->motion_lambda = img->lambda_motion[row][column];
  params->motion_lambda_fp = img->lambda_motion_fp[row][column];
}

void code_intra16x16_mb(Macroblock *mb, int *i16mode)
{
  intra16x16_luma_predictors();
  if (!img->residue_transform_flag)
    decide_intra16x16_luma_mode(i16mode);
  mb->cbp = transform_quant_luma16x16(*i16mode);
}

// Length of the ue(v) code of v.
static int ue_length(int v)
{
  int n = 0;
  while ((v + 1) >> (n + 1))
    n++;
  return 2 * n + 1;
}

int rd_cost_macroblock(double lambda, int mode, double *min_rdcost, double *min_rate, int i16mode)
{
  Macroblock *mb = current_mb();
  const int bframe = img->type == B_SLICE;
  const int counts_run = img->type != I_SLICE && input->SymbolMode != 1;

  SetModesAndRefframeForBlocks(mode);

  if (img->adaptive_rounding) {
    memset(rounding_adjust_luma[0], 0, sizeof(rounding_adjust_luma[0]));
    memset(rounding_adjust_8x8[0], 0, sizeof(rounding_adjust_8x8[0]));
    memset(rounding_adjust_chroma[0], 0, sizeof(rounding_adjust_chroma[0]));
  }

  switch (mode) {
  case I4MB: {
    int cost;
    mb->cbp = decide_intra4x4_mb(lambda, &cost);
    break;
  }
  case I16MB:
    code_intra16x16_mb(mb, &i16mode);
    break;
  case I8MB: {
    int cost;
    mb->cbp = decide_intra8x8_mb(lambda, &cost);
    if (input->ProfileIDC == 166)
      for (int plane = 0; plane < 2; plane++)
        decide_intra8x8_mb_luma_add(plane, lambda, &cost);
    // The rate is measured with the codes just chosen.
    memcpy(mb->intra_mode_codes, mb->intra8x8_mode_codes, sizeof(mb->intra_mode_codes));
    break;
  }
  case IPCM:
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++)
        enc_picture->imgY[img->pix_y + j][img->pix_x + i] =
            source_luma[img->opix_y + j][img->opix_x + i];
    if (img->yuv_format != 0)
      for (int uv = 0; uv < 2; uv++)
        for (int j = 0; j < img->mb_cr_size_y; j++)
          for (int i = 0; i < img->mb_cr_size_x; i++)
            enc_picture->imgUV[uv][img->pix_c_y + j][img->pix_c_x + i] =
                source_chroma[uv][img->opix_c_y + j][img->opix_c_x + i];
    break;
  default:
    report_error_and_exit("rd_cost_macroblock: inter candidates are not built yet", 600);
  }

  img->i16_type_offset = 0;
  if (input->ProfileIDC != 166 && img->yuv_format != 0 &&
      !(img->residue_transform_flag && (mode == I4MB || mode == I16MB || mode == I8MB))) {
    // The samples of an I_PCM candidate are its own reconstruction.
    if (mode != IPCM) {
      int chroma_cbp;
      code_chroma_residual(&chroma_cbp);
    }
  }
  if (mode == I16MB)
    img->i16_type_offset = intra16x16_mb_type(mb->cbp, i16mode);

  int64 distortion = 0;
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      distortion += img->quad[source_luma[img->opix_y + j][img->opix_x + i] -
                              enc_picture->imgY[img->pix_y + j][img->pix_x + i]];
  if (img->yuv_format != 0)
    for (int uv = 0; uv < 2; uv++)
      for (int j = 0; j < img->mb_cr_size_y; j++)
        for (int i = 0; i < img->mb_cr_size_x; i++)
          distortion += img->quad[source_chroma[uv][img->opix_c_y + j][img->opix_c_x + i] -
                                  enc_picture->imgUV[uv][img->pix_c_y + j][img->pix_c_x + i]];

  store_coding_state(cs_candidate);
  int rate, coeff_bits = 0;
  if (counts_run && (mb->mb_type != 0 || (bframe && mb->cbp != 0))) {
    const int run = img->skip_run;
    rate = write_mb_layer(1, &coeff_bits) - ue_length(run);
    img->skip_run = run;
  } else if (counts_run) {
    rate = ue_length(img->skip_run + 1) - ue_length(img->skip_run);
  } else {
    rate = write_mb_layer(1, &coeff_bits);
  }
  restore_coding_state(cs_candidate);

  const double r = rate < 0.5 ? 0.5 : rate;
  const double J = (double)distortion + lambda * r;
  const int lossless = mb->qp + img->qp_bd_offset_luma == 0 && img->lossless_qpprime_y_zero_flag;
  if (J < *min_rdcost) {
    if (lossless && distortion != 0)
      return 0;
  } else if (!(img->type == P_SLICE && mode == 0 && J == *min_rdcost && input->ProfileIDC < 100)) {
    return 0;
  }
  *min_rdcost = J;
  *min_rate = lambda * coeff_bits;
  return 1;
}

void store_best_mode_data(int mode)
{
  Macroblock *mb = current_mb();
  best_mode = (short)mode;
  kept_chroma_intra_mode = mb->chroma_intra_mode;
  kept_i16_type_offset = img->i16_type_offset;
  memcpy(kept_part8x8_mode, mb->part8x8_mode, sizeof(kept_part8x8_mode));
  memcpy(kept_part8x8_pred_dir, mb->part8x8_pred_dir, sizeof(kept_part8x8_pred_dir));
  memcpy(kept_intra_mode_codes, mb->intra_mode_codes, sizeof(kept_intra_mode_codes));
  memcpy(kept_intra8x8_mode_codes, mb->intra8x8_mode_codes, sizeof(kept_intra8x8_mode_codes));
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      kept_intra_pred_modes[j][i] = img->intra_pred_modes[img->block_y + j][img->block_x + i];
      if (mode == I8MB)  // read back only for an intra 8x8 best mode
        kept_intra8x8_pred_modes[j][i] = img->intra8x8_pred_modes[img->block_y + j][img->block_x + i];
    }
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      kept_rec_y[j][i] = enc_picture->imgY[img->pix_y + j][img->pix_x + i];

  if (img->adaptive_rounding) {
    const int intra = mode == I4MB || mode == I16MB || mode == I8MB;
    if (mode == I4MB || mode == I16MB)
      memcpy(kept_adj_intra_luma4x4, rounding_adjust_luma[mode == I4MB ? 1 : 2],
             sizeof(kept_adj_intra_luma4x4));
    else if (mode == I8MB)
      memcpy(kept_adj_intra_luma8x8, rounding_adjust_8x8[1], sizeof(kept_adj_intra_luma8x8));
    else if (!intra && mb->luma_transform_size_8x8_flag)
      memcpy(kept_adj_inter_luma8x8, rounding_adjust_8x8[0], sizeof(kept_adj_inter_luma8x8));
    else if (!intra)
      memcpy(kept_adj_inter_luma4x4, rounding_adjust_luma[0], sizeof(kept_adj_inter_luma4x4));
    for (int uv = 0; uv < 2; uv++)
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) {
          if (intra)
            kept_adj_intra_chroma[uv][j][i] = rounding_adjust_chroma[1][uv][j][i];
          else
            kept_adj_inter_chroma[uv][j][i] = rounding_adjust_chroma[0][uv][j][i];
        }
  }

  if (img->yuv_format != 0)
    for (int j = 0; j < img->mb_cr_size_y; j++)
      for (int i = 0; i < img->mb_cr_size_x; i++) {
        kept_rec_u[j][i] = enc_picture->imgUV[0][img->pix_c_y + j][img->pix_c_x + i];
        kept_rec_v[j][i] = enc_picture->imgUV[1][img->pix_c_y + j][img->pix_c_x + i];
      }

  if (mode == 0 && img->type != B_SLICE) {
    kept_cbp = 0;
    kept_coded_block_bits = 0;
    kept_luma_add_cbp[0] = kept_luma_add_cbp[1] = 0;
  } else {
    std::swap(img->cofAC, best_cofAC);
    std::swap(img->cofDC, best_cofDC);
    kept_cbp = mb->cbp;
    kept_luma_add_cbp[0] = luma_add_cbp[0];
    kept_luma_add_cbp[1] = luma_add_cbp[1];
    kept_coded_block_bits = mb->coded_block_bits;
  }
  kept_transform_8x8_flag = mb->luma_transform_size_8x8_flag;
  for (int list = 0; list < 2; list++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        kept_ref_idx[list][j][i] = enc_picture->ref_idx[list][img->block_y + j][img->block_x + i];
}

// Adds a to the offset entry, keeping it within 0..1024.
static void adjust_offset(short *e, int a)
{
  int v = (short)(*e + (short)a);
  *e = (short)(v < 0 ? 0 : v > 1024 ? 1024 : v);
}

void update_adaptive_rounding(int mode, int transform_8x8)
{
  const int intra = mode == I4MB || mode == I16MB || mode == I8MB;
  const int cls = img->type == B_SLICE ? 2 : img->type == I_SLICE ? 0 : 1;
  // First list (luma) of the family; chroma follows as list + 1 and + 2.
  int list;
  if (intra)
    list = cls == 0 ? 0 : cls == 2 ? 6 : 3;
  else
    list = cls == 2 ? 12 : 9;
  if (mode == I8MB || (!intra && transform_8x8)) {
    // 8x8 lists: intra of I, P and B slices, then inter of P and B slices.
    const int list8 = mode == I8MB ? (cls == 0 ? 0 : cls == 2 ? 2 : 1) : (cls == 2 ? 4 : 3);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const int a = intra ? kept_adj_intra_luma8x8[y][x] : kept_adj_inter_luma8x8[y][x];
        adjust_offset(&qoffset_8x8[list8][(y % 8) * 8 + x % 8], a);
      }
  } else {
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const int a = intra ? kept_adj_intra_luma4x4[y][x] : kept_adj_inter_luma4x4[y][x];
        adjust_offset(&qoffset_4x4[list][(y % 4) * 4 + x % 4], a);
      }
  }
  if (input->AdaptRndChroma)
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          const int a = intra ? kept_adj_intra_chroma[uv][y][x] : kept_adj_inter_chroma[uv][y][x];
          adjust_offset(&qoffset_4x4[list + 1 + uv][(y % 4) * 4 + x % 4], a);
        }
}

void restore_macroblock_parameters(void)
{
  Macroblock *mb = current_mb();
  const int mode = best_mode;
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      enc_picture->imgY[img->pix_y + j][img->pix_x + i] = kept_rec_y[j][i];
  if (img->adaptive_rounding)
    update_adaptive_rounding(mode, kept_transform_8x8_flag);
  if (img->yuv_format != 0)
    for (int j = 0; j < img->mb_cr_size_y; j++)
      for (int i = 0; i < img->mb_cr_size_x; i++) {
        enc_picture->imgUV[0][img->pix_c_y + j][img->pix_c_x + i] = kept_rec_u[j][i];
        enc_picture->imgUV[1][img->pix_c_y + j][img->pix_c_x + i] = kept_rec_v[j][i];
      }
  std::swap(img->cofAC, best_cofAC);
  std::swap(img->cofDC, best_cofDC);
  mb->cbp = kept_cbp;
  luma_add_cbp[0] = kept_luma_add_cbp[0];
  luma_add_cbp[1] = kept_luma_add_cbp[1];
  mb->coded_block_bits = kept_coded_block_bits;
  mb->mb_type = mode;
  memcpy(mb->part8x8_mode, kept_part8x8_mode, sizeof(kept_part8x8_mode));
  memcpy(mb->part8x8_pred_dir, kept_part8x8_pred_dir, sizeof(kept_part8x8_pred_dir));
  mb->bipred_me = 0;
  if (mb->cbp == 0 && luma_add_cbp[0] == 0 && luma_add_cbp[1] == 0 && mode != I4MB && mode != I8MB)
    mb->luma_transform_size_8x8_flag = 0;
  else
    mb->luma_transform_size_8x8_flag = kept_transform_8x8_flag;

  // Intra macroblocks refer to nothing.
  const int intra = mb_is_intra_mode(mb->mb_type);
  for (int list = 0; list < 2; list++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int y = img->block_y + j, x = img->block_x + i;
        const int k = 2 * (j / 2) + i / 2;
        const int d = mb->part8x8_pred_dir[k];
        const int unused = intra || (list == 0 ? d == 1 : d == 0) || (list == 1 && img->type != B_SLICE);
        if (unused) {
          enc_picture->ref_idx[list][y][x] = -1;
          enc_picture->ref_pic_id[list][y][x] = -1;
          enc_picture->mv[list][y][x][0] = enc_picture->mv[list][y][x][1] = 0;
        } else {
          const int r = kept_ref_idx[list][j][i];
          enc_picture->ref_idx[list][y][x] = (signed char)r;
          enc_picture->ref_pic_id[list][y][x] = enc_picture->ref_pic_num[mb->list_offset + list][r];
          enc_picture->mv[list][y][x][0] = img->motion_vectors[j][i][list][r][mb->part8x8_mode[k]][0];
          enc_picture->mv[list][y][x][1] = img->motion_vectors[j][i][list][r][mb->part8x8_mode[k]][1];
        }
      }

  mb->chroma_intra_mode = kept_chroma_intra_mode;
  img->i16_type_offset = kept_i16_type_offset;
  if (mode == I8MB) {
    memcpy(mb->intra_mode_codes, kept_intra8x8_mode_codes, sizeof(kept_intra8x8_mode_codes));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] = kept_intra8x8_pred_modes[j][i];
    if (input->ProfileIDC == 166)
      for (int plane = 0; plane < 2; plane++) {
        memcpy(mb->luma_add_intra_mode_codes[plane], mb->luma_add_intra8x8_mode_codes[plane],
               sizeof(mb->luma_add_intra_mode_codes[plane]));
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            img->intra_modes_luma_add[plane][img->block_y + j][img->block_x + i] =
                img->intra8x8_modes_luma_add[plane][img->block_y + j][img->block_x + i];
      }
  } else if (mode == I4MB) {
    memcpy(mb->intra_mode_codes, kept_intra_mode_codes, sizeof(kept_intra_mode_codes));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] = kept_intra_pred_modes[j][i];
  } else {
    memset(mb->intra_mode_codes, 2, sizeof(mb->intra_mode_codes));
    memset(mb->luma_add_intra_mode_codes, 2, sizeof(mb->luma_add_intra_mode_codes));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] = DC_PRED;
  }
}

// Whether the inter candidate mode may be coded with the 8x8 transform.
static int candidate_may_use_8x8_transform(int mode, const ModeDecisionParams *params, int bslice)
{
  if (mode >= 1 && mode <= 3)
    return 1;
  if (mode == 0)
    return bslice && active_sps && active_sps->direct_8x8_inference_flag;
  if (mode == MB_P8x8)
    return params->valid[4];
  return 0;
}

void evaluate_mb_mode(int mode, Macroblock *mb, const ModeDecisionParams *params,
                      double *min_rdcost, double *min_rate, int i16mode, int bslice,
                      short *inter_skip)
{
  (void)inter_skip;
  const int may_use_8x8 = candidate_may_use_8x8_transform(mode, params, bslice);
  mb->luma_transform_size_8x8_flag = input->Transform8x8Mode == 2 && may_use_8x8;
  SetModesAndRefframeForBlocks(mode);
  img->direct_without_residual = 0;
  if (mb->chroma_intra_mode == 0 || mb_is_intra_mode(mb->mb_type)) {
    for (;;) {
      if (rd_cost_macroblock(params->mode_lambda, mode, min_rdcost, min_rate, i16mode))
        store_best_mode_data(mode);
      // Transform8x8Mode 1 tries such candidates with both transforms, the 4x4 one first.
      if (input->Transform8x8Mode == 1 && !mb->luma_transform_size_8x8_flag && may_use_8x8) {
        mb->luma_transform_size_8x8_flag = 1;
        continue;
      }
      if (input->Transform8x8Mode == 1)
        mb->luma_transform_size_8x8_flag = 0;
      break;
    }
  }
}

// Intra 8x8 reconstruction of the candidate of the SATD decision.
static imgpel intra8x8_rec_y[16][16], intra8x8_rec_u[16][16], intra8x8_rec_v[16][16];

// The intra 8x8 candidate of the SATD decision; it wins ties.
static void decide_intra8x8_candidate(Macroblock *mb, const ModeDecisionParams *params,
                                      int *min_cost, int *saved_flag, int kept_luma_add_cbp[2])
{
  mb->luma_transform_size_8x8_flag = 1;
  mb->mb_type = I8MB;
  int cost;
  const int cbp = decide_intra8x8_mb(params->mode_lambda, &cost);
  if (input->ProfileIDC == 166)
    for (int plane = 0; plane < 2; plane++) {
      int c;
      decide_intra8x8_mb_luma_add(plane, params->mode_lambda, &c);
      cost += c;
    }
  if (cost > *min_cost) {
    mb->luma_transform_size_8x8_flag = *saved_flag;
    return;
  }
  mb->cbp = cbp;
  kept_luma_add_cbp[0] = luma_add_cbp[0];
  kept_luma_add_cbp[1] = luma_add_cbp[1];
  // The coefficients must survive the intra 4x4 trial.
  if (input->Transform8x8Mode != 2)
    std::swap(img->cofAC, best_cofAC);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) {
      intra8x8_rec_y[j][i] = enc_picture->imgY[img->pix_y + j][img->pix_x + i];
      if (input->ProfileIDC == 166) {
        intra8x8_rec_u[j][i] = enc_picture->imgUV[0][img->pix_y + j][img->pix_x + i];
        intra8x8_rec_v[j][i] = enc_picture->imgUV[1][img->pix_y + j][img->pix_x + i];
      }
    }
  *min_cost = cost;
  best_mode = I8MB;
  *saved_flag = 1;
}

// The intra 8x8 winner of the SATD decision made final: its modes and reconstruction.
static void finish_intra8x8_decision(Macroblock *mb)
{
  memcpy(mb->intra_mode_codes, mb->intra8x8_mode_codes, sizeof(mb->intra_mode_codes));
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->intra_pred_modes[img->block_y + j][img->block_x + i] =
          img->intra8x8_pred_modes[img->block_y + j][img->block_x + i];
  if (input->ProfileIDC == 166)
    for (int plane = 0; plane < 2; plane++) {
      memcpy(mb->luma_add_intra_mode_codes[plane], mb->luma_add_intra8x8_mode_codes[plane],
             sizeof(mb->luma_add_intra_mode_codes[plane]));
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          img->intra_modes_luma_add[plane][img->block_y + j][img->block_x + i] =
              img->intra8x8_modes_luma_add[plane][img->block_y + j][img->block_x + i];
    }
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) {
      enc_picture->imgY[img->pix_y + j][img->pix_x + i] = intra8x8_rec_y[j][i];
      if (input->ProfileIDC == 166) {
        enc_picture->imgUV[0][img->pix_y + j][img->pix_x + i] = intra8x8_rec_u[j][i];
        enc_picture->imgUV[1][img->pix_y + j][img->pix_x + i] = intra8x8_rec_v[j][i];
      }
    }
}

void decide_macroblock_mode(void)
{
  Macroblock *mb = current_mb();
  const int islice = img->type == I_SLICE;
  const int bslice = img->type == B_SLICE;
  const int pslice = img->type == P_SLICE || img->type == SP_SLICE;
  int intra = islice || (pslice && img->mb_y == img->intra_update_row &&
                         img->intra_update_row != img->previous_intra_update_row);
  if (!intra)
    report_error_and_exit("decide_macroblock_mode: inter candidates are not built yet", 600);

  ModeDecisionParams params;
  init_mode_decision_params(mb, &params, intra, bslice);
  mb->chroma_intra_mode = DC_PRED_8;
  store_coding_state(cs_candidate);

  int i16mode = DC_PRED_16;
  if (input->RDOptimization == 0) {
    int min_cost = 2147483647;
    if (input->ProfileIDC != 166 && img->yuv_format != 0)
      decide_intra_chroma_mode(nullptr, nullptr, nullptr);
    int saved_flag = mb->luma_transform_size_8x8_flag;
    int kept_luma_add_cbp_8x8[2] = {0, 0};
    if (params.valid[I8MB])
      decide_intra8x8_candidate(mb, &params, &min_cost, &saved_flag, kept_luma_add_cbp_8x8);
    if (params.valid[I4MB]) {
      mb->luma_transform_size_8x8_flag = 0;
      mb->mb_type = I4MB;
      int cost;
      const int cbp = decide_intra4x4_mb(params.mode_lambda, &cost);
      if (cost <= min_cost) {
        mb->cbp = cbp;
        min_cost = cost;
        best_mode = I4MB;
        saved_flag = 0;
      } else {
        mb->luma_transform_size_8x8_flag = saved_flag;
        luma_add_cbp[0] = kept_luma_add_cbp_8x8[0];
        luma_add_cbp[1] = kept_luma_add_cbp_8x8[1];
        std::swap(img->cofAC, best_cofAC);
      }
    }
    if (params.valid[I16MB]) {
      mb->luma_transform_size_8x8_flag = 0;
      intra16x16_luma_predictors();
      const int cost = decide_intra16x16_luma_mode(&i16mode);
      if (cost < min_cost) {
        best_mode = I16MB;
        mb->cbp = transform_quant_luma16x16(i16mode);
      }
    }

    SetModesAndRefframeForBlocks(best_mode);
    if (best_mode == I8MB)
      finish_intra8x8_decision(mb);
    if (best_mode != I4MB && best_mode != I8MB) {
      memset(mb->intra_mode_codes, 2, sizeof(mb->intra_mode_codes));
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          img->intra_pred_modes[img->block_y + j][img->block_x + i] = DC_PRED;
    }
    if ((mb->cbp & 15) == 0 && mb->mb_type != I4MB && mb->mb_type != I8MB)
      mb->luma_transform_size_8x8_flag = 0;
    if (input->ProfileIDC != 166 && img->yuv_format != 0)
      decide_intra_chroma_mode(nullptr, nullptr, nullptr);
    img->i16_type_offset = 0;
    if (input->ProfileIDC != 166 && img->yuv_format != 0 &&
        !(img->residue_transform_flag && (best_mode == I4MB || best_mode == I16MB || best_mode == I8MB))) {
      int chroma_cbp;
      code_chroma_residual(&chroma_cbp);
    }
    if (best_mode == I16MB)
      img->i16_type_offset = intra16x16_mb_type(mb->cbp, i16mode);
    return;
  }

  // Rate-distortion decision over the intra candidates, each chroma mode in turn.
  static const int table[9] = {0, 1, 2, 3, 8, 10, 9, 13, 14};
  double min_rdcost = 1e30, min_rate = 0;
  short inter_skip = 0;
  int up = 0, left[2] = {0, 0}, up_left = 0;
  int max_chroma = 0;
  if (input->ProfileIDC != 166 && img->yuv_format != 0) {
    decide_intra_chroma_mode(&up, left, &up_left);
    max_chroma = 3;
  }
  for (int c = 0; c <= max_chroma; c++) {
    mb->chroma_intra_mode = c;
    if (img->yuv_format != 0) {
      if (!(intra && input->IntraDisableInterOnly) && input->ChromaIntraDisable == 1 && c != 0)
        continue;
      if ((c == VERT_PRED_8 && !up) || (c == HOR_PRED_8 && !(left[0] && left[1])) ||
          (c == PLANE_8 && !(up && left[0] && left[1] && up_left)))
        continue;
    }
    for (int index = 0; index < 9; index++) {
      const int mode = table[index];
      if (!params.valid[mode])
        continue;
      if (!(input->SkipIntraInInterSlices == 0 || intra || mode < 10 || best_mode > 3 || mb->cbp != 0))
        continue;
      evaluate_mb_mode(mode, mb, &params, &min_rdcost, &min_rate, 0, bslice, &inter_skip);
    }
  }

  if (kept_cbp == 0 && best_mode != I16MB && !input->RateControlEnable) {
    mb->delta_qp = 0;
    mb->qp = mb->prev_qp;
    img->qp = mb->qp;
    mb->qp_delta_sent = 0;
  } else if (kept_cbp != 0 || best_mode == I16MB) {
    mb->qp_delta_sent = 1;
  }
  restore_macroblock_parameters();
}
