/*
 * Chooses the coding mode of one macroblock and leaves the macroblock, its reconstruction and its
 * coefficients in the state of that mode. With RDOptimization 0 the candidates are compared by
 * SATD and motion cost, and the winner is then coded once. Otherwise each candidate is coded in
 * place by rd_cost_macroblock, a winner is saved at once into the kept_ statics by
 * store_best_mode_data, and restore_macroblock_parameters puts the last saved one back at the end.
 * Candidates overwrite the same picture area and coefficient buffers, so saving has to follow a
 * win directly. The statics hold a single macroblock, so two decisions cannot overlap.
 */
#include "rdopt.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "../../common/fatal.h"
#include "bipred_search.h"
#include "biaenc.h"
#include "block.h"
#include "direct_mv.h"
#include "fast_me.h"
#include "global.h"
#include "global_buffers.h"
#include "intra_candidates.h"
#include "intra_refresh.h"
#include "luma_add_modes.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "mv_search.h"
#include "parset.h"
#include "qoffsets.h"
#include "ratectl.h"
#include "rdopt_inter.h"
#include "rdopt_intra.h"
#include "rdopt_intra_keep.h"
#include "rdopt_p8x8.h"
#include "rdopt_setup.h"
#include "rdopt_state.h"
#include "transform8x8.h"
#include "vlc.h"

static short kept_bipred_me;

// The kept results of the best candidate (RD decision).
static int kept_chroma_intra_mode;
// Comes from intra16x16_mb_type for an Intra 16x16 candidate and is 0 for the other modes.
static int kept_i16_type_offset;
static int kept_part8x8_mode[4];
static int kept_part8x8_pred_dir[4];
// The 4x4 and 8x8 intra mode codes are kept side by side; the restore takes the set that belongs
// to the best mode.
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
// Only the reference indices are kept, not the vectors: the restore looks the vectors up again in
// img->motion_vectors by reference and partition mode.
static signed char kept_ref_idx[2][4][4];
// Rounding adjustments of the best candidate. A win fills just the luma array of its own family
// (intra or inter, 4x4 or 8x8), so the others may hold values of earlier candidates; reading them
// needs the same mode and transform size they were stored with.
static int kept_adj_intra_luma4x4[16][16];
static int kept_adj_inter_luma4x4[16][16];
static int kept_adj_intra_luma8x8[16][16];
static int kept_adj_inter_luma8x8[16][16];
// For chroma the first 8 rows and columns of each plane are filled and read.
static int kept_adj_intra_chroma[2][16][16];
static int kept_adj_inter_chroma[2][16][16];

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// Sets up the decision for one macroblock: the lists it refers to, the modes it may try and its
// lambdas. It also has effects outside params: it clears the bi-predictive counters and rewrites
// chroma_vector_adjustment in the reference pictures. In an MBAFF frame that adjustment depends on
// the field mode and parity of the macroblock, so the call has to be made again for each one.
void init_mode_decision_params(Macroblock *mb, ModeDecisionParams *params, int intra, int bslice)
{
  params->list_offset[0] = (short)mb->list_offset;
  params->list_offset[1] = (short)(mb->list_offset + 1);
  params->field_mode = (short)(img->MbaffFrameFlag && mb->mb_field);

  // The index is the mode number, as used by the candidate tables in decide_mode. Entries 11 and
  // 12 get no value below and stay 0.
  short *v = params->valid;
  for (int i = 0; i < 15; i++)
    v[i] = 0;
  v[0] = !intra;
  v[1] = !intra && input->InterSearch16x16;
  v[2] = !intra && input->InterSearch16x8;
  v[3] = !intra && input->InterSearch8x16;
  v[4] = !intra && input->InterSearch8x8;
  // Partitions smaller than 8x8 cannot carry an 8x8 transform, so Transform8x8Mode 2, which allows
  // no other transform size, rules them out; intra 4x4 goes for the same reason.
  v[5] = !intra && input->InterSearch8x4 && input->Transform8x8Mode != 2;
  v[6] = !intra && input->InterSearch4x8 && input->Transform8x8Mode != 2;
  v[7] = !intra && input->InterSearch4x4 && input->Transform8x8Mode != 2;
  // P8x8 is worth trying as soon as one of its sub-partition sizes is allowed.
  v[8] = v[4] || v[5] || v[6] || v[7];
  v[9] = input->Transform8x8Mode != 2;
  // Intra 16x16 depends on no switch.
  v[10] = 1;
  v[13] = input->Transform8x8Mode != 0;
  v[14] = input->SymbolMode != 1 && input->EnableIPCM;

  // B pictures that serve as references have a lambda row of their own, 5; otherwise the slice
  // type is the row.
  const int row = (bslice && img->nal_reference_idc) ? 5 : img->type;
  // The tables cover QP 0 to 51; the negative QPs of high bit depths take the QP 0 column.
  const int column = img->qp < 0 ? 0 : img->qp;
  params->mode_lambda = img->lambda_mode[row][column];
  params->motion_lambda = img->lambda_motion[row][column];
  params->motion_lambda_fp = img->lambda_motion_fp[row][column];

  for (int m = 0; m < 15; m++)
    img->bi_pred_me[m] = 0;

  // Field references seen from a field of the other parity, or from a field macroblock, sit
  // half a chroma sample apart vertically; only 4:2:0 chroma has that offset (in 4:2:2 and
  // 4:4:4 the chroma rows are the luma rows).
  const int offsets = img->yuv_format == 1;
  if (!img->MbaffFrameFlag) {
    for (int list = 0; list < 2; list++)
      for (int k = 0; k < listXsize[list]; k++) {
        StorablePicture *ref = listX[list][k];
        ref->chroma_vector_adjustment = 0;
        if (!offsets)
          continue;
        // A top field referring to a bottom field gets -2 and the opposite case below gets 2.
        // References of the same parity keep the 0 set above, which also wipes what an earlier
        // call left there.
        if (img->structure == TOP_FIELD && ref->structure != TOP_FIELD)
          ref->chroma_vector_adjustment = -2;
        if (img->structure == BOTTOM_FIELD && ref->structure != BOTTOM_FIELD)
          ref->chroma_vector_adjustment = 2;
      }
  } else {
    const int field = params->field_mode;
    // In a field pair the even macroblock holds the top field lines and the odd one the bottom
    // field lines, so the lowest address bit gives the parity. For a frame macroblock neither test
    // holds and the adjustment stays 0.
    const int odd = img->current_mb_nr & 1;
    for (int list = params->list_offset[0]; list <= params->list_offset[1]; list++)
      for (int k = 0; k < listXsize[list]; k++) {
        StorablePicture *ref = listX[list][k];
        ref->chroma_vector_adjustment = 0;
        if (!offsets)
          continue;
        if (field && !odd && ref->structure == BOTTOM_FIELD)
          ref->chroma_vector_adjustment = -2;
        if (field && odd && ref->structure == TOP_FIELD)
          ref->chroma_vector_adjustment = 2;
      }
  }
}

// The luma prediction of the Intra 16x16 mode and, with the residue colour transform, the
// forward transform of the three planes' residuals into mb_residual and the component arrays.
static void prepare_intra16x16_residual(int i16mode)
{
  rct_forward_intra_block(0, 0, 16, &intra16x16_candidates[i16mode][0][0], 16);
  // Only the first component goes into mb_residual here. The other two wait in rct_cg and rct_co
  // until the luma transform is done, when code_intra16x16_rct_chroma picks them up.
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      img->mb_residual[j][i] = rct_y[j][i];
}

// With the residue colour transform: both chroma components of the Intra 16x16 macroblock
// coded, and the three planes reconstructed from the components; returns the chroma pattern.
static int code_intra16x16_rct_chroma(void)
{
  // mb_residual is the work buffer for the three components in turn: each result has to be copied
  // out before the next component's residual is copied in. On entry it still holds the
  // reconstructed luma residual, so this function must come directly after
  // transform_quant_luma16x16.
  memcpy(rct_y_rec, img->mb_residual, sizeof rct_y_rec);
  memcpy(img->mb_residual, rct_cg, sizeof rct_cg);
  int c = transform_quant_chroma(0, 0);
  memcpy(rct_cg_rec, img->mb_residual, sizeof rct_cg_rec);
  memcpy(img->mb_residual, rct_co, sizeof rct_co);
  // The pattern of the first component is passed in, so the returned value covers both.
  c = transform_quant_chroma(1, c);
  memcpy(rct_co_rec, img->mb_residual, sizeof rct_co_rec);
  // The inverse needs all three reconstructed components, hence its place at the end.
  rct_inverse_block(0, 0, 16);
  return c;
}

// Without the residue colour transform the mode is decided here and written to i16mode. With it,
// i16mode is an input: the caller tries the prediction modes one by one, and the
// colour-transformed residual must be in mb_residual before the luma transform runs.
void code_intra16x16_mb(Macroblock *mb, int *i16mode)
{
  intra16x16_luma_predictors();
  if (!img->residue_transform_flag)
    decide_intra16x16_luma_mode(i16mode);
  else
    prepare_intra16x16_residual(*i16mode);
  mb->cbp = transform_quant_luma16x16(*i16mode);
  // The luma pattern takes the low four bits of cbp and the chroma pattern the bits above: luma 15
  // with chroma 2 gives 15 + 16 * 2 = 47.
  if (img->residue_transform_flag)
    mb->cbp += 16 * code_intra16x16_rct_chroma();
}

// Chroma pattern of an intra 4x4 or 8x8 macroblock whose chroma was coded block by block with
// luma. One non-zero flag in either component starts it at 2; the value is then handed through the
// scans of both components, so that the second continues from the result of the first.
int rct_intra_chroma_cbp(void)
{
  int c = 0;
  for (int uv = 0; uv < 2; uv++)
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++)
        if (rct_chroma_nonzero_best[uv][x][y])
          c = 2;
  c = scan_block4x4_levels(0, c);
  return scan_block4x4_levels(1, c);
}

// Length of the ue(v) code of v.
static int ue_length(int v)
{
  // n becomes the position of the highest set bit of v + 1, and the code has n leading zeros, a
  // one and n more bits. For v = 0 that is 1 bit; for v = 3, v + 1 = 4 gives n = 2 and 5 bits.
  int n = 0;
  while ((v + 1) >> (n + 1))
    n++;
  return 2 * n + 1;
}

// The field flag a decoder assumes for a pair that carries none: that of the left neighbour, else
// that of the one above, else frame coding. The order is part of the standard and must not be
// swapped.
int infer_mb_field_flag(void)
{
  const Macroblock *mb = current_mb();
  if (mb->mbAvailA)
    return img->mb_data[mb->mbAddrA].mb_field;
  if (mb->mbAvailB)
    return img->mb_data[mb->mbAddrB].mb_field;
  return 0;
}

// A macroblock the writer codes as skipped: P skip, or B direct without residual.
static int is_skipped_mb(const Macroblock *m)
{
  return m->mb_type == 0 && (img->type != B_SLICE || m->cbp == 0);
}

// Codes the candidate completely in place, measures its squared error, counts its bits by a trial
// write and compares distortion + lambda * rate with *min_rdcost. Returns 1 and updates both
// minima when the candidate wins, else 0 with both unchanged. In either case the picture area and
// the coefficient buffers are left with this candidate's data, so after a 1 the caller must save
// them before the next trial. *min_rate receives lambda times the coefficient bits alone, not the
// whole rate.
int rd_cost_macroblock(double lambda, int mode, double *min_rdcost, double *min_rate, int i16mode)
{
  Macroblock *mb = current_mb();
  const int bframe = img->type == B_SLICE;
  // Skipped macroblocks are sent as a run length in front of the next coded one in this entropy
  // mode, so their cost depends on the pending run.
  const int counts_run = img->type != I_SLICE && input->SymbolMode != 1;

  SetModesAndRefframeForBlocks(mode);

  // A single 4x4 block with a negative direct_pdir is enough to refuse the direct mode for the
  // macroblock.
  if (bframe && mode == 0)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        if (direct_pdir[img->block_y + j][img->block_x + i] < 0)
          return 0;

  // A frame macroblock of an MBAFF frame may not skip with a vector its level forbids.
  if (img->MbaffFrameFlag && !mb->mb_field && img->type == P_SLICE && mode == 0) {
    // Vectors are in quarter samples, so the horizontal limits of -8192 and 8191 mean -2048 to
    // 2047.75 samples; the vertical limits depend on the level.
    const short *skip = img->motion_vectors[0][0][0][0][0];
    if (skip[0] < -8192 || skip[0] > 8191 || skip[1] < level_mv_limits[img->level_index][4] ||
        skip[1] > level_mv_limits[img->level_index][5])
      return 0;
  }

  // Index 0 of these arrays belongs to the inter candidates. Clearing it first keeps blocks this
  // candidate does not quantize from carrying the adjustments of the previous one into the kept
  // data.
  if (img->adaptive_rounding) {
    memset(rounding_adjust_luma[0], 0, sizeof(rounding_adjust_luma[0]));
    memset(rounding_adjust_8x8[0], 0, sizeof(rounding_adjust_8x8[0]));
    memset(rounding_adjust_chroma[0], 0, sizeof(rounding_adjust_chroma[0]));
  }

  switch (mode) {
  case 0:
  case MB_16x16:
  case MB_16x8:
  case MB_8x16:
    code_luma_residual();
    if (input->ProfileIDC == 166)
      for (int plane = 0; plane < 2; plane++)
        code_luma_add_residual(plane);
    // Without residual a skip or direct macroblock is measured with the 4x4 transform only.
    if (mode == 0 && mb->cbp == 0 && luma_add_cbp[0] == 0 && luma_add_cbp[1] == 0 &&
        mb->luma_transform_size_8x8_flag == 1)
      return 0;
    break;
  case MB_P8x8:
    // P8x8 is not searched again: the partitions found by decide_p8x8_mode are put in place, so
    // that stage must have run for this macroblock before.
    set_p8x8_result(mb);
    if (input->ProfileIDC == 166)
      for (int plane = 0; plane < 2; plane++)
        code_luma_add_residual(plane);
    break;
  case I4MB: {
    int cost;
    // The loop over chroma modes comes back to the same intra luma mode, whose luma coding would
    // not change, so the first trial is kept and reused. It is kept before the chroma pattern of
    // the colour transform is added; the addition below therefore has to happen on both paths.
    if (!reuse_intra_luma_trial(I4MB, lambda, &mb->cbp)) {
      mb->cbp = code_intra4x4_candidate(lambda, &cost);
      keep_intra_luma_trial(I4MB, lambda, mb->cbp);
    }
    if (img->residue_transform_flag)
      mb->cbp += 16 * rct_intra_chroma_cbp();
    break;
  }
  case I16MB:
    // Besides the pattern, the prediction mode is kept, because the macroblock type and the rate
    // control prediction below are derived from it.
    if (!reuse_intra16x16_trial(lambda, &mb->cbp, &i16mode)) {
      code_intra16x16_candidate(mb, &i16mode);
      keep_intra16x16_trial(lambda, mb->cbp, i16mode);
    }
    break;
  case I8MB: {
    int cost;
    if (!reuse_intra_luma_trial(I8MB, lambda, &mb->cbp)) {
      mb->cbp = code_intra8x8_candidate(lambda, &cost);
      keep_intra_luma_trial(I8MB, lambda, mb->cbp);
    }
    if (img->residue_transform_flag)
      mb->cbp += 16 * rct_intra_chroma_cbp();
    // The rate is measured with the codes just chosen.
    memcpy(mb->intra_mode_codes, mb->intra8x8_mode_codes, sizeof(mb->intra_mode_codes));
    break;
  }
  case IPCM:
    // I_PCM sends the samples themselves, so the reconstruction is the source: its distortion
    // comes out as 0 and its cost is rate alone.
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
    break;
  }

  // Drops an intra candidate before its chroma is coded and its bits are counted, the expensive
  // steps that follow.
  if ((mode == I4MB || mode == I8MB) && intra_candidate_loses(lambda, *min_rdcost))
    return 0;

  // Saves the luma prediction for keep_accepted_candidate, which forms the rate control residual
  // from it if the candidate wins. Intra 16x16 keeps its prediction in the candidate array instead
  // of mb_pred.
  if (input->RateControlEnable)
    memcpy(rc_mb_pred, mode == I16MB ? intra16x16_candidates[i16mode] : img->mb_pred,
           sizeof(rc_mb_pred));

  img->i16_type_offset = 0;
  // Chroma is coded separately here unless there is none, the planes are coded like luma
  // (ProfileIDC 166), or the colour transform has already coded them with the intra luma.
  if (input->ProfileIDC != 166 && img->yuv_format != 0 &&
      !(img->residue_transform_flag && (mode == I4MB || mode == I16MB || mode == I8MB))) {
    // The samples of an I_PCM candidate are its own reconstruction.
    if (mode != IPCM) {
      int chroma_cbp;
      // Intra chroma depends on the chroma mode and not on the luma mode beside it, so the chroma
      // coded for one intra candidate can serve the next. Inter candidates predict chroma from
      // their own motion and are therefore not kept.
      if (!repeat_intra_chroma_trial(mode, &chroma_cbp)) {
        code_chroma_residual(&chroma_cbp);
        if (mode == I16MB || mode == I4MB || mode == I8MB)
          keep_intra_chroma_trial(chroma_cbp);
      }
    }
  }
  // The Intra 16x16 macroblock type carries the coded block pattern as well as the prediction
  // mode, so it can be formed only after chroma is coded.
  if (mode == I16MB)
    img->i16_type_offset = intra16x16_mb_type(mb->cbp, i16mode);

  // The sum of squared differences over luma and chroma. quad is indexed with signed differences,
  // so the pointer has to stand inside its table, with entries on both sides.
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

  // The trial write moves the entropy coder on; saving and restoring its state around the count
  // lets the next candidate start from the same point.
  store_coding_state(cs_candidate);
  int rate, coeff_bits = 0;
  // Three cases of rate. A coded macroblock pays for its layer without the pending run, which is
  // owed whatever mode wins. A skipped one pays for lengthening the run: from 2 to 3 the code
  // grows from 3 to 5 bits, so 2 bits, while from 3 to 4 it costs 0. Without runs, the written
  // bits count as they are.
  if (counts_run && (mb->mb_type != 0 || (bframe && mb->cbp != 0))) {
    // The pending run written in front of the macroblock is not the candidate's.
    const int run = img->skip_run;
    rate = write_mb_layer(1, &coeff_bits) - ue_length(run);
    img->skip_run = run;
  } else if (counts_run) {
    rate = ue_length(img->skip_run + 1) - ue_length(img->skip_run);
  } else {
    rate = write_mb_layer(1, &coeff_bits);
  }
  restore_coding_state(cs_candidate);

  // Half a bit is the least a candidate is charged, so a skip that lengthens no code still costs
  // something: with lambda 20 it pays 10 on top of its distortion.
  const double r = rate < 0.5 ? 0.5 : rate;
  const double J = (double)distortion + lambda * r;
  const int lossless = mb->qp + img->qp_bd_offset_luma == 0 && img->lossless_qpprime_y_zero_flag;
  // A tie normally goes to the candidate tried earlier; a P skip below profile 100 wins it
  // instead. Where the macroblock is to be lossless, a cheaper candidate is still refused if it
  // leaves distortion.
  if (J < *min_rdcost) {
    if (lossless && distortion != 0)
      return 0;
  } else if (!(img->type == P_SLICE && mode == 0 && J == *min_rdcost && input->ProfileIDC < 100)) {
    return 0;
  }

  // A pair of skipped macroblocks carries no field flag: the decoder infers it.
  if (img->MbaffFrameFlag && mode == 0 && is_skipped_mb(mb) && (img->current_mb_nr & 1) &&
      is_skipped_mb(&img->mb_data[img->current_mb_nr - 1]) && infer_mb_field_flag() != mb->mb_field)
    return 0;

  *min_rdcost = J;
  *min_rate = lambda * coeff_bits;
  return 1;
}

// Saves what later candidates will overwrite: modes, references, reconstruction, rounding
// adjustments and coefficients. It reads the live state, so it must be called right after the
// candidate was coded, before another is tried.
void store_best_mode_data(int mode)
{
  Macroblock *mb = current_mb();
  best_mode = (short)mode;
  kept_chroma_intra_mode = mb->chroma_intra_mode;
  kept_i16_type_offset = img->i16_type_offset;
  partition_bipred_me = mode == MB_16x16 ? mb->bipred_me : 0;
  // The partition loop clears partition_bipred_me for the 16x8 and 8x16 searches, which with
  // RDOptimization 2 run after the 16x16 candidate has been kept; the kept macroblock needs its
  // own copy, or it would be restored with the separately searched vectors while its
  // reconstruction came from the bi-predictive pair.
  kept_bipred_me = partition_bipred_me;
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

  // Picks the one adjustment array the candidate filled. P8x8 has arrays of its own per transform
  // size, because its blocks were coded in the sub-partition decision and not by the shared luma
  // coding.
  if (img->adaptive_rounding) {
    const int intra = mode == I4MB || mode == I16MB || mode == I8MB;
    const int t8 = mb->luma_transform_size_8x8_flag;
    if (mode == MB_P8x8 && t8)
      memcpy(kept_adj_inter_luma8x8, rounding_adjust_luma_p8x8[1], sizeof(kept_adj_inter_luma8x8));
    else if (mode == MB_P8x8)
      memcpy(kept_adj_inter_luma4x4, rounding_adjust_luma_p8x8[0], sizeof(kept_adj_inter_luma4x4));
    else if (mode == I4MB || mode == I16MB)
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
          else if (mode == MB_P8x8)
            kept_adj_inter_chroma[uv][j][i] = rounding_adjust_chroma_p8x8[t8][uv][j][i];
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

  // A P skip has no coefficients: its patterns are set to 0 and the buffers are not exchanged. For
  // the other candidates the swap parks the coefficients without copying and gives the previous
  // best's buffers to the next trial as work space.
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
  // For example 1000 + 40 is cut to 1024, and 3 - 5 becomes 0.
  int v = (short)(*e + (short)a);
  *e = (short)(v < 0 ? 0 : v > 1024 ? 1024 : v);
}

// Adds the winner's adjustments to the quantization offsets that later macroblocks use. Because of
// that lasting effect it must run once per decided macroblock and never for a losing candidate.
// The mode and transform size have to be those the kept arrays were stored with.
void update_adaptive_rounding(int mode, int transform_8x8)
{
  const int intra = mode == I4MB || mode == I16MB || mode == I8MB;
  const int cls = img->type == B_SLICE ? 2 : img->type == I_SLICE ? 0 : 1;
  // First list (luma) of the family; chroma follows as list + 1 and + 2.
  int list;
  // Each family takes three lists in a row: intra in a P slice uses 3 for luma and 4 and 5 for
  // chroma, inter in a B slice 12, 13 and 14. The number is worked out before the transform size
  // is looked at, because chroma uses these 4x4 lists even when luma has the 8x8 transform.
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
        // Samples at the same place in the four 8x8 blocks share an entry: y = 9, x = 10 gives 1 *
        // 8 + 2 = 10. The offset is clamped after each addition.
        adjust_offset(&qoffset_8x8[list8][(y % 8) * 8 + x % 8], a);
      }
  } else {
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const int a = intra ? kept_adj_intra_luma4x4[y][x] : kept_adj_inter_luma4x4[y][x];
        // Here sixteen 4x4 blocks share the entries: y = 6, x = 13 gives 2 * 4 + 1 = 9.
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

// Puts the kept candidate named by best_mode back into the picture, the macroblock and the
// coefficient buffers, and works out its references, vectors and intra modes for the neighbours to
// predict from. In an MBAFF frame the same data also goes into mb_result_copy. The order matters
// in places: several later steps read the fields of mb set earlier here.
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
  // The second half of the exchange begun in store_best_mode_data: the parked coefficients become
  // the live ones. Running this twice would bring the loser's buffers back.
  std::swap(img->cofAC, best_cofAC);
  std::swap(img->cofDC, best_cofDC);
  mb->cbp = kept_cbp;
  luma_add_cbp[0] = kept_luma_add_cbp[0];
  luma_add_cbp[1] = kept_luma_add_cbp[1];
  mb->coded_block_bits = kept_coded_block_bits;
  mb->mb_type = mode;
  // The pair decision of an MBAFF frame keeps this coding of the macroblock.
  MbResult *copy = img->MbaffFrameFlag ? mb_result_copy : nullptr;
  if (copy) {
    memcpy(copy->rec_y, kept_rec_y, sizeof(kept_rec_y));
    memcpy(copy->rec_u, kept_rec_u, sizeof(kept_rec_u));
    memcpy(copy->rec_v, kept_rec_v, sizeof(kept_rec_v));
    copy->mb_type = mode;
    copy->mode = mode;
    copy->i16_type_offset = img->i16_type_offset;
    copy->cbp = kept_cbp;
    copy->coded_block_bits = kept_coded_block_bits;
    copy->qp = mb->qp;
    copy->delta_qp = mb->delta_qp;
    copy->prev_qp = mb->prev_qp;
    copy->prev_delta_qp = mb->prev_delta_qp;
    copy->qp_delta_sent = mb->qp_delta_sent;
    // Coefficients are copied value by value here, since the live buffers are used again when the
    // pair is coded the other way. Four luma 8x8 blocks are followed by as many chroma ones as the
    // format has.
    for (int b8 = 0; b8 < 4 + img->num_blk8x8_uv; b8++)
      for (int b4 = 0; b4 < 4; b4++)
        for (int k = 0; k < 2; k++)
          memcpy(copy->cofAC[b8][b4][k], img->cofAC[b8][b4][k], 65 * sizeof(int));
    for (int c = 0; c < 3; c++)
      for (int k = 0; k < 2; k++)
        memcpy(copy->cofDC[c][k], img->cofDC[c][k], 18 * sizeof(int));
  }
  memcpy(mb->part8x8_mode, kept_part8x8_mode, sizeof(kept_part8x8_mode));
  memcpy(mb->part8x8_pred_dir, kept_part8x8_pred_dir, sizeof(kept_part8x8_pred_dir));
  if (copy) {
    memcpy(copy->part8x8_mode, kept_part8x8_mode, sizeof(kept_part8x8_mode));
    memcpy(copy->part8x8_pred_dir, kept_part8x8_pred_dir, sizeof(kept_part8x8_pred_dir));
  }
  mb->bipred_me = mb->mb_type == MB_16x16 ? kept_bipred_me : 0;
  if (copy) {
    copy->bi_pred_me = mb->bipred_me;
    if (mb->bipred_me != 0 && copy->bipred_mv_l0 != nullptr) {
      copy_mem_mv(copy->bipred_mv_l0, img->bipred_mv_l0);
      copy_mem_mv(copy->bipred_mv_l1, img->bipred_mv_l1);
    }
  }
  // Trying the 8x8-transform variant displaced the vectors of the 4x4-transform decision.
  if (mode == MB_P8x8 && kept_transform_8x8_flag == 0 && input->Transform8x8Mode != 0)
    restore_all_8x8_mvs(1);
  // With no residual in any plane no transform size is written and a decoder assumes the 4x4 one,
  // so the flag has to agree. Intra 4x4 and intra 8x8 are exempt, because there the flag tells the
  // two modes apart.
  if (mb->cbp == 0 && luma_add_cbp[0] == 0 && luma_add_cbp[1] == 0 && mode != I4MB && mode != I8MB)
    mb->luma_transform_size_8x8_flag = 0;
  else
    mb->luma_transform_size_8x8_flag = kept_transform_8x8_flag;
  if (mb_result_copy)
    mb_result_copy->luma_transform_size_8x8_flag = mb->luma_transform_size_8x8_flag;

  // Intra macroblocks refer to nothing; a bi-predicted 16x16 partition of the bi-predictive
  // search takes its vectors from the pair that search found, at reference 0.
  const int intra = mb_is_intra_mode(mb->mb_type);
  // bipred_me tells which of the two searches supplied the pair: 1 stands for the l0 vectors,
  // otherwise the l1 vectors are taken.
  short ******bipred_source = mb->bipred_me == 1 ? img->bipred_mv_l0 : img->bipred_mv_l1;
  for (int list = 0; list < 2; list++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int y = img->block_y + j, x = img->block_x + i;
        // Turns a 4x4 position into its 8x8 block: j = 3, i = 1 gives 2 * 1 + 0 = 2, the lower
        // left one.
        const int k = 2 * (j / 2) + i / 2;
        const int m = mb->part8x8_mode[k];
        const int d = mb->part8x8_pred_dir[k];
        const int bipred = mb->bipred_me != 0 && d == 2 && mb->mb_type == MB_16x16;
        // Direction 0 uses list 0, 1 uses list 1 and 2 uses both, so a list is idle when the
        // direction names the other one.
        const int unused = intra || (list == 0 ? d == 1 : d == 0);
        if (unused) {
          // Reference -1 with a zero vector marks the block as not using this list, which the
          // vector prediction of later macroblocks depends on.
          enc_picture->ref_idx[list][y][x] = -1;
          enc_picture->ref_pic_id[list][y][x] = -1;
          enc_picture->mv[list][y][x][0] = enc_picture->mv[list][y][x][1] = 0;
        } else if (list == 1 && img->type != B_SLICE) {
          // List 1 exists in B slices only; its entries stay as the set-up left them.
        } else if (bipred) {
          enc_picture->ref_idx[list][y][x] = 0;
          enc_picture->ref_pic_id[list][y][x] = enc_picture->ref_pic_num[mb->list_offset + list][0];
          enc_picture->mv[list][y][x][0] = bipred_source[j][i][list][0][m][0];
          enc_picture->mv[list][y][x][1] = bipred_source[j][i][list][0][m][1];
        } else {
          // The vector is found by the kept reference and the block's partition mode, so
          // motion_vectors must still hold the winner's vectors. For P8x8 that is why
          // restore_all_8x8_mvs has to come before this loop.
          const int r = kept_ref_idx[list][j][i];
          enc_picture->ref_idx[list][y][x] = (signed char)r;
          enc_picture->ref_pic_id[list][y][x] = enc_picture->ref_pic_num[mb->list_offset + list][r];
          enc_picture->mv[list][y][x][0] = img->motion_vectors[j][i][list][r][m][0];
          enc_picture->mv[list][y][x][1] = img->motion_vectors[j][i][list][r][m][1];
        }
        if (copy)
          copy->ref_idx[list][j][i] = enc_picture->ref_idx[list][y][x];
      }

  mb->chroma_intra_mode = kept_chroma_intra_mode;
  img->i16_type_offset = kept_i16_type_offset;
  if (mode == I8MB) {
    memcpy(mb->intra_mode_codes, kept_intra8x8_mode_codes, sizeof(kept_intra8x8_mode_codes));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] = kept_intra8x8_pred_modes[j][i];
    luma_add_modes_from_8x8(mb);
  } else if (mode == I4MB) {
    memcpy(mb->intra_mode_codes, kept_intra_mode_codes, sizeof(kept_intra_mode_codes));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] = kept_intra_pred_modes[j][i];
  } else {
    // Macroblocks without per-block intra modes count as DC when their neighbours predict a mode,
    // so DC is recorded for them too.
    memset(mb->intra_mode_codes, 2, sizeof(mb->intra_mode_codes));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] = DC_PRED;
    luma_add_modes_to_dc(mb);
  }
  if (copy) {
    copy->chroma_intra_mode = mb->chroma_intra_mode;
    // Taken after the restore above, so the copy receives the winner's value and not that of the
    // last candidate tried.
    copy->i16_type_offset = img->i16_type_offset;
    memcpy(copy->intra_mode_codes, mb->intra_mode_codes, sizeof(copy->intra_mode_codes));
    // Unlike ref_idx, this array in the copy is indexed by the position in the picture, not within
    // the macroblock.
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        copy->intra_pred_modes[img->block_y + j][img->block_x + i] =
            img->intra_pred_modes[img->block_y + j][img->block_x + i];
    store_luma_add_for_pair_decision(copy);
  }
  set_candidate_mvs(mb, img->type == B_SLICE);
}

// Whether the inter candidate mode may be coded with the 8x8 transform.
static int candidate_may_use_8x8_transform(int mode, const ModeDecisionParams *params, int bslice)
{
  // An 8x8 transform may not cross a motion boundary. Partitions of 16x16, 16x8 and 8x16 meet that
  // by their size; direct does only when the sequence infers its motion per 8x8 block, and P8x8
  // only through its 8x8 sub-partition. Without an active sequence parameter set direct is
  // refused.
  if (mode >= 1 && mode <= 3)
    return 1;
  if (mode == 0)
    return bslice && active_sps && active_sps->direct_8x8_inference_flag;
  if (mode == MB_P8x8)
    return params->valid[4];
  return 0;
}

// x and y are the position in the source picture. Each call overwrites the whole residual, so a
// candidate that takes the lead must write its own before the decision ends.
void compute_residual_16x16(int x, int y, imgpel pred[16][16])
{
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      rc_residual[j][i] = source_luma[y + j][x + i] - pred[j][i];
}

// The accepted candidate kept: its residual for rate control, its data, and the early end of
// the decision when direct leaves nothing to code.
static void keep_accepted_candidate(int mode, Macroblock *mb, short *inter_skip)
{
  // P8x8 has a separate prediction for each transform size, held in its result structures; for the
  // other modes rd_cost_macroblock has saved it in rc_mb_pred.
  if (input->RateControlEnable) {
    if (mode == MB_P8x8)
      compute_residual_16x16(img->opix_x, img->opix_y,
                             mb->luma_transform_size_8x8_flag ? p8x8_result_8x8.pred_y
                                                              : p8x8_result_4x4.pred_y);
    else
      compute_residual_16x16(img->opix_x, img->opix_y, rc_mb_pred);
  }
  store_best_mode_data(mode);
  // When direct wins without residual before the partition search, this flag makes decide_mode
  // pass over the partitions, P8x8 and the RD loop and go straight to the restore.
  if (input->RDOptimization == 2 && mode == 0 && input->EarlySkipEnable && mb->cbp == 0)
    *inter_skip = 1;
}

// Runs one mode through rd_cost_macroblock with each transform size it may use and keeps it
// whenever it wins. The minima pass from trial to trial, so the variants compete with each other
// as well as with the earlier modes.
void evaluate_mb_mode(int mode, Macroblock *mb, const ModeDecisionParams *params,
                      double *min_rdcost, double *min_rate, int i16mode, int bslice,
                      short *inter_skip)
{
  const int may_use_8x8 = candidate_may_use_8x8_transform(mode, params, bslice);
  // Transform8x8Mode 2 starts with the 8x8 transform where it is allowed, the other settings with
  // 4x4.
  mb->luma_transform_size_8x8_flag = input->Transform8x8Mode == 2 && may_use_8x8;
  SetModesAndRefframeForBlocks(mode);
  img->direct_without_residual = 0;
  // The chroma mode means nothing to an inter candidate. Trying those for chroma mode 0 alone
  // saves coding the same thing again for each further chroma mode.
  if (mb->chroma_intra_mode == 0 || mb_is_intra_mode(mb->mb_type)) {
    for (;;) {
      if (rd_cost_macroblock(params->mode_lambda, mode, min_rdcost, min_rate, i16mode))
        keep_accepted_candidate(mode, mb, inter_skip);
      // Transform8x8Mode 1 tries such candidates with both transforms, the 4x4 one first.
      if (input->Transform8x8Mode == 1 && !mb->luma_transform_size_8x8_flag && may_use_8x8) {
        // The flag now being 1 also ends the loop after the second round.
        mb->luma_transform_size_8x8_flag = 1;
        continue;
      }
      if (input->Transform8x8Mode == 1)
        mb->luma_transform_size_8x8_flag = 0;
      break;
    }
  }

  // Direct with a partial residual is tried once more without any (the B skip).
  if (bslice && mode == 0 && *inter_skip == 0 && params->valid[0] && mb->cbp != 0 &&
      (mb->cbp & 15) != 15 && !input->DisableBSkipRDO) {
    // Applies when some but not all luma blocks have residual: a pattern of 5 is retried, 15 or 47
    // is not. The flag is cleared again at the start of the next evaluate_mb_mode call.
    img->direct_without_residual = 1;
    if (rd_cost_macroblock(params->mode_lambda, mode, min_rdcost, min_rate, i16mode))
      keep_accepted_candidate(mode, mb, inter_skip);
  }
}

// Decides whether the intra candidates can be left out after the inter ones. The coefficient rate
// of the best mode, spread over 384 samples, is compared with the mean step between the source
// edge and the reconstructed neighbours above and to the left. A rate of 384 gives 1.0 and a
// difference sum of 128 gives 2.0, so intra is skipped.
void selective_intra_gate(short *intra_skip, double min_rate)
{
  const double AR = min_rate * 0.0026041666666666665;
  NeighbourPosition left, up;
  getNeighbour(img->current_mb_nr, -1, 0, 1, &left);
  getNeighbour(img->current_mb_nr, 0, -1, 1, &up);
  double ABE = 0;
  // In the last row or column, or with a neighbour missing, the boundary measure stays 0, and
  // intra is then skipped only if the coefficient rate is 0.
  if (!(img->mb_y == img->FrameHeightInMbs - 1 || img->mb_x == img->PicWidthInMbs - 1 ||
        !left.available || !up.available)) {
    int SBE = 0;
    imgpel **rec = enc_picture->imgY;
    for (int i = 0; i < 16; i++) {
      SBE += abs(source_luma[img->opix_y][img->opix_x + i] - rec[img->pix_y - 1][img->pix_x + i]);
      SBE += abs(source_luma[img->opix_y + i][img->opix_x] - rec[img->pix_y + i][img->pix_x - 1]);
    }
    if (img->yuv_format != 0)
      for (int uv = 0; uv < 2; uv++) {
        imgpel **src = source_chroma[uv];
        imgpel **recc = enc_picture->imgUV[uv];
        // Eight steps cover the edge of an 8x8 chroma block; the caller uses the gate only for
        // ProfileIDC below 100.
        for (int i = 0; i < 8; i++) {
          SBE += abs(src[img->opix_c_y][img->opix_c_x + i] - recc[img->pix_c_y - 1][img->pix_c_x + i]);
          SBE += abs(src[img->opix_c_y + i][img->opix_c_x] - recc[img->pix_c_y + i][img->pix_c_x - 1]);
        }
      }
    // The sum has 2 * 16 luma and 2 * 2 * 8 chroma differences, 64 in all, hence the factor 1/64.
    ABE = SBE * 0.015625;
  }
  if (AR <= ABE)
    *intra_skip = 1;
}

// Records the prediction error of a P macroblock for rate control and settles its QP. With basic
// units smaller than the frame the QP can change inside the picture, so a QP change that is not
// sent has to be taken back. It needs the final pattern and type in mb and must therefore follow
// the restore or the decision by cost.
void update_mb_rate_control(Macroblock *mb, int best_mode)
{
  if (img->type != P_SLICE)
    return;
  const double mad = rc_mb_mad();
  img->MADofMB[img->current_mb_nr] = mad;
  if (input->BasicUnit < img->FrameSizeInMbs) {
    img->rc_unit_mad_sum += mad;
    // mb_qp_delta is written for coded residual and for I16MB, never for I_PCM; without it a
    // decoder keeps the predicted QP, so the macroblock must too.
    if (best_mode != IPCM && (mb_qp_delta_is_sent(mb) || best_mode == I16MB)) {
      mb->qp_delta_sent = 1;
    } else {
      mb->delta_qp = 0;
      mb->qp = mb->prev_qp;
      img->qp = mb->qp;
      mb->qp_delta_sent = 0;
    }
    if (input->MbInterlace) {
      // The two codings of a pair, frame and field, remember their last QP separately, so that
      // each can go on from its own.
      if (!mb->mb_field) {
        pair_frame_delta_qp = mb->delta_qp;
        pair_frame_qp = mb->qp;
      } else {
        pair_field_delta_qp = mb->delta_qp;
        pair_field_qp = mb->qp;
      }
    }
    // The pair decision writes the macroblock from its kept coding: it keeps the QP as it
    // stands now.
    if (img->MbaffFrameFlag && mb_result_copy) {
      mb_result_copy->qp = mb->qp;
      mb_result_copy->delta_qp = mb->delta_qp;
      mb_result_copy->qp_delta_sent = mb->qp_delta_sent;
    }
  }
}

// Intra 8x8 reconstruction of the candidate of the SATD decision.
static imgpel intra8x8_rec_y[16][16], intra8x8_rec_u[16][16], intra8x8_rec_v[16][16];

// The intra 8x8 candidate of the SATD decision; it wins ties.
static void decide_intra8x8_candidate(Macroblock *mb, const ModeDecisionParams *params,
                                      int *min_cost, int *saved_flag, int kept_luma_add_cbp[2])
{
  // Codes the macroblock as intra 8x8 and compares its cost. On a loss only the transform flag is
  // given back here; type and modes are set again once the decision is made. On a win saved_flag
  // becomes 1, so that a later losing candidate returns to the 8x8 transform.
  mb->luma_transform_size_8x8_flag = 1;
  mb->mb_type = I8MB;
  int cost;
  const int cbp = code_intra8x8_candidate(params->mode_lambda, &cost);
  if (cost > *min_cost) {
    mb->luma_transform_size_8x8_flag = *saved_flag;
    return;
  }
  mb->cbp = cbp;
  if (img->residue_transform_flag)
    mb->cbp += 16 * rct_intra_chroma_cbp();
  kept_luma_add_cbp[0] = luma_add_cbp[0];
  kept_luma_add_cbp[1] = luma_add_cbp[1];
  // The coefficients must survive the intra 4x4 trial.
  if (input->Transform8x8Mode != 2)
    std::swap(img->cofAC, best_cofAC);
  // The intra 4x4 trial writes to the same picture area, so the reconstruction is set aside for
  // finish_intra8x8_decision.
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) {
      intra8x8_rec_y[j][i] = enc_picture->imgY[img->pix_y + j][img->pix_x + i];
      // The extra planes, or the colour planes coded with luma through the colour transform.
      if (input->ProfileIDC == 166 || img->residue_transform_flag) {
        // These planes have the size of luma, which is why they are addressed with the luma
        // position.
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
  luma_add_modes_from_8x8(mb);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) {
      enc_picture->imgY[img->pix_y + j][img->pix_x + i] = intra8x8_rec_y[j][i];
      if (input->ProfileIDC == 166 || img->residue_transform_flag) {
        enc_picture->imgUV[0][img->pix_y + j][img->pix_x + i] = intra8x8_rec_u[j][i];
        enc_picture->imgUV[1][img->pix_y + j][img->pix_x + i] = intra8x8_rec_v[j][i];
      }
    }
}

// The motion of the partitions of modes 1, 2 and 3 searched, their references and directions
// chosen, and with RDOptimization 2 the 16x16 candidate coded at once. Leaves the best of the
// three by motion cost in best_mode, min_cost and best_transform_flag.
static void decide_partition_modes(Macroblock *mb, const ModeDecisionParams *params, int bslice,
                                   int pslice, int *min_cost, int *best_transform_flag,
                                   double *min_rdcost, double *min_rate, short *inter_skip,
                                   double *kept_min_rdcost, short *kept_best_mode)
{
  const double max_rdcost = 1e30;
  *min_cost = INT_MAX;
  // The smallest of the three motion costs is left for the later comparisons. An invalid mode is
  // passed over, and so are the modes after an early skip.
  for (int mode = 1; mode <= 3; mode++) {
    partition_bipred_me = 0;
    img->bi_pred_me[mode] = 0;
    if (!params->valid[mode] || *inter_skip)
      continue;
    int cost = 0;
    for (int block = 0; block < (mode == 1 ? 1 : 2); block++) {
      // Costs by kind: 0 for list 0, 1 for list 1, 2 for both, 3 and 4 for the pairs of the
      // bi-predictive search. INT_MAX keeps a kind that was not searched from being chosen.
      int bmcost[5] = {INT_MAX, 0, 0, 0, 0};
      signed char best_ref[2] = {0, -1};
      short best_pdir = 0;
      partition_motion_search(mode, block, params->motion_lambda_fp);
      bmcost[0] = INT_MAX;
      select_best_reference(0, block, mode, params, bmcost, best_ref);
      if (bslice) {
        bmcost[1] = INT_MAX;
        select_best_reference(1, block, mode, params, bmcost, best_ref);
        select_best_reference(2, block, mode, params, bmcost, best_ref);
        if (input->BiPredMotionEstimation && mode == 1) {
          select_best_reference(3, block, mode, params, bmcost, best_ref);
          select_best_reference(4, block, mode, params, bmcost, best_ref);
        } else {
          bmcost[3] = bmcost[4] = INT_MAX;
        }
        select_prediction_direction(mode, bmcost, best_ref, &best_pdir, &cost, &partition_bipred_me);
      } else {
        best_pdir = 0;
        cost += bmcost[0];
      }
      set_block_motion(mode, best_pdir, block, params->list_offset[0], best_ref[0], best_ref[1],
                       bslice);
      // The 8x8 blocks the partition covers.
      int first = 0, count = 4, step = 1;
      // Block 1 of a 16x8 macroblock covers 8x8 blocks 2 and 3; block 1 of an 8x16 one covers 1
      // and 3.
      if (mode == 2)
        first = 2 * block, count = 2, step = 1;
      else if (mode == 3)
        first = block, count = 2, step = 2;
      for (int n = 0, k = first; n < count; n++, k += step) {
        best_part8x8_pred_dir[mode][k] = best_pdir;
        best_part8x8_ref[0][mode][k] = best_ref[0];
        best_part8x8_ref[1][mode][k] = best_ref[1];
      }
      // The second partition predicts its vectors from the first.
      if ((mode == 2 || mode == 3) && block == 0)
        store_8x8_partition_motion(0, mode, best_pdir, best_ref[0], best_ref[1]);
    }

    if (input->RDOptimization == 0) {
      mb->luma_transform_size_8x8_flag = 0;
      // The choice by cost fixes the transform size here, and the call may change the cost that is
      // compared below.
      if (input->Transform8x8Mode != 0) {
        SetModesAndRefframeForBlocks(mode);
        mb->luma_transform_size_8x8_flag = predict_inter_luma8x8_blocks(-1, &cost);
      }
    }

    if (input->RDOptimization == 2 && mode == 1) {
      if (pslice)
        *min_rdcost = max_rdcost;
      if (pslice) {
        mb->chroma_intra_mode = DC_PRED_8;
        evaluate_mb_mode(1, mb, params, min_rdcost, min_rate, 0, bslice, inter_skip);
      } else {
        // A B macroblock tries list 0, list 1 and both in turn by overwriting the direction the
        // search chose; the RD cost picks among them.
        for (int dir = 0; dir < 3; dir++) {
          for (int k = 0; k < 4; k++)
            best_part8x8_pred_dir[1][k] = (short)dir;
          mb->chroma_intra_mode = DC_PRED_8;
          evaluate_mb_mode(1, mb, params, min_rdcost, min_rate, 0, bslice, inter_skip);
        }
      }
      // A 16x16 candidate without residual, at reference 0 and with the skip vector, predicts
      // exactly what a P skip would. It is then turned into one and the search ends. The skip
      // vector has to be derived first, since the comparison reads it.
      if (pslice) {
        find_skip_mode_motion_vector();
        const short *skip = img->motion_vectors[0][0][0][0][0];
        const short *mv = enc_picture->mv[0][img->block_y][img->block_x];
        if (input->EarlySkipEnable && mb->cbp == 0 &&
            enc_picture->ref_idx[0][img->block_y][img->block_x] == 0 && mv[0] == skip[0] &&
            mv[1] == skip[1]) {
          *inter_skip = 1;
          best_mode = 0;
        }
      }
      *kept_min_rdcost = *min_rdcost;
      *kept_best_mode = best_mode;
    }

    // best_mode now follows the motion cost and no longer the RD cost, which is why the 16x16
    // stage put its result into kept_best_mode before; decide_mode loads it back.
    if (*inter_skip == 0 && cost < *min_cost) {
      best_mode = (short)mode;
      *min_cost = cost;
      *best_transform_flag = mb->luma_transform_size_8x8_flag;
    }
  }
}

// The P8x8 candidate: the 8x8 sub-partition decision with each transform size it may use.
static void decide_p8x8_mode(Macroblock *mb, const ModeDecisionParams *params, int bslice,
                             int *min_cost, int *cost_direct, int *cost8x8_direct)
{
  // Chooses the sub-partitions of the four 8x8 blocks, once for each transform size allowed. A
  // cost left at INT_MAX means that size was not tried, so it loses the comparison at the end. The
  // coder state is saved around both passes.
  int cost = 0;
  p8x8_result_4x4.cost = INT_MAX;
  p8x8_result_8x8.cost = INT_MAX;
  store_coding_state(cs_partition);
  if (input->Transform8x8Mode != 0) {
    p8x8_result_8x8.cost = 0;
    p8x8_coeff_cost = p8x8_cbp = p8x8_cbp_blk = 0;
    *cost_direct = 0;
    for (int block = 0; block < 4; block++)
      decide_8x8_partition(params, &p8x8_result_8x8, mb, p8x8_coeffs_8x8[block], (short)bslice,
                           block, cost_direct, &cost, cost8x8_direct, 1);
    // Both passes add up in the same p8x8 counters, so the results of the 8x8 pass must be moved
    // away before the 4x4 pass clears them.
    p8x8_cbp_8x8 = p8x8_cbp;
    p8x8_cbp_blk_8x8 = (uint64_t)(unsigned)p8x8_cbp_blk;
    p8x8_coeff_cost_8x8 = p8x8_coeff_cost;
    mb->luma_transform_size_8x8_flag = 0;
  }
  if (input->Transform8x8Mode != 2) {
    p8x8_result_4x4.cost = 0;
    p8x8_coeff_cost = p8x8_cbp = p8x8_cbp_blk = 0;
    *cost_direct = 0;
    for (int block = 0; block < 4; block++) {
      decide_8x8_partition(params, &p8x8_result_4x4, mb, p8x8_coeffs_4x4[block], (short)bslice,
                           block, cost_direct, &cost, cost8x8_direct, 0);
      best_part8x8_mode[block] = p8x8_result_4x4.part8x8_mode[block];
      best_part8x8_pred_dir[MB_P8x8][block] = p8x8_result_4x4.part8x8_pred_dir[block];
      best_part8x8_ref[0][MB_P8x8][block] = p8x8_result_4x4.ref_idx[0][block];
      best_part8x8_ref[1][MB_P8x8][block] = p8x8_result_4x4.ref_idx[1][block];
    }
  }
  restore_coding_state(cs_partition);
  if (input->RateControlEnable)
    compute_residual_16x16(img->opix_x, img->opix_y, img->mb_pred);

  // With the RD decision this comparison is left to rd_cost_macroblock.
  if (input->RDOptimization == 0 &&
      (p8x8_result_4x4.cost < *min_cost || p8x8_result_8x8.cost < *min_cost)) {
    best_mode = MB_P8x8;
    // The cheaper size wins; when both cost the same, choose_p8x8_transform_size breaks the tie.
    const int c4 = p8x8_result_4x4.cost, c8 = p8x8_result_8x8.cost;
    if (input->Transform8x8Mode == 0) {
      *min_cost = c4;
      mb->luma_transform_size_8x8_flag = 0;
    } else if (c8 < c4) {
      *min_cost = c8;
      mb->luma_transform_size_8x8_flag = 1;
    } else if (c4 < c8) {
      *min_cost = c4;
      mb->luma_transform_size_8x8_flag = 0;
    } else {
      *min_cost = c8;
      mb->luma_transform_size_8x8_flag = 1;
      if (choose_p8x8_transform_size() == 0) {
        *min_cost = c4;
        mb->luma_transform_size_8x8_flag = 0;
      }
    }
  }
}

// The choice by SATD and motion costs (RDOptimization 0) among what step B left and the
// direct and intra candidates; then the decided mode coded once.
static void decide_by_cost(Macroblock *mb, const ModeDecisionParams *params, int bslice,
                           int pslice, int *min_cost, int best_transform_flag, int cost_direct,
                           int cost8x8_direct, int *i16mode)
{
  // Transform size and partition flag of the leader so far. The candidates below change them while
  // being tried, and a loser must give them back.
  int saved_flag = mb->luma_transform_size_8x8_flag;
  const int saved_part = mb->no_sub_8x8_partitions;
  if (input->ProfileIDC != 166 && img->yuv_format != 0)
    decide_intra_chroma_mode(nullptr, nullptr, nullptr);

  if (params->valid[0] && bslice) {
    // Direct gets a bonus of sixteen lambdas, rounded: a lambda of 4.0 takes floor(64.4999) = 64
    // off its cost. INT_MAX means that direct cannot be used and is left untouched, so that it
    // stays the largest value. An equal cost goes to direct.
    int cost = get_direct_cost_mb(params->motion_lambda_fp);
    if (cost != INT_MAX)
      cost -= (int)floor(16 * params->motion_lambda + 0.4999);
    if (cost <= *min_cost) {
      // Without the inference flag direct may have different vectors within an 8x8 block, so it
      // must use the 4x4 transform. With both sizes allowed, the cheaper direct cost decides.
      const int inference = active_sps && active_sps->direct_8x8_inference_flag;
      if (!inference || input->Transform8x8Mode == 0)
        mb->luma_transform_size_8x8_flag = 0;
      else if (input->Transform8x8Mode == 2)
        mb->luma_transform_size_8x8_flag = 1;
      else
        mb->luma_transform_size_8x8_flag = cost8x8_direct < cost_direct;
      // The intra candidates that lose give the winner's transform size back: direct's now.
      saved_flag = mb->luma_transform_size_8x8_flag;
      if (input->RateControlEnable)
        compute_residual_16x16(img->opix_x, img->opix_y, img->mb_pred);
      *min_cost = cost;
      best_mode = 0;
    } else {
      mb->luma_transform_size_8x8_flag = saved_flag;
      mb->no_sub_8x8_partitions = saved_part;
    }
  }

  int kept_luma_add_cbp_8x8[2] = {0, 0};
  if (params->valid[I8MB]) {
    decide_intra8x8_candidate(mb, params, min_cost, &saved_flag, kept_luma_add_cbp_8x8);
    if (best_mode == I8MB && input->RateControlEnable)
      compute_residual_16x16(img->opix_x, img->opix_y, img->mb_pred);
  }
  if (params->valid[I4MB]) {
    mb->luma_transform_size_8x8_flag = 0;
    mb->mb_type = I4MB;
    int cost;
    const int cbp = code_intra4x4_candidate(params->mode_lambda, &cost);
    // Intra 4x4 also wins a tie, whereas intra 16x16 below has to be strictly cheaper.
    if (cost <= *min_cost) {
      mb->cbp = cbp;
      if (img->residue_transform_flag)
        mb->cbp += 16 * rct_intra_chroma_cbp();
      if (input->RateControlEnable)
        compute_residual_16x16(img->opix_x, img->opix_y, img->mb_pred);
      *min_cost = cost;
      best_mode = I4MB;
      saved_flag = 0;
    } else {
      mb->luma_transform_size_8x8_flag = saved_flag;
      luma_add_cbp[0] = kept_luma_add_cbp_8x8[0];
      luma_add_cbp[1] = kept_luma_add_cbp_8x8[1];
      // The trial has overwritten the live coefficients; the swap returns those that a winning
      // intra 8x8 candidate parked in best_cofAC.
      std::swap(img->cofAC, best_cofAC);
    }
  }
  if (params->valid[I16MB]) {
    mb->luma_transform_size_8x8_flag = 0;
    const int cost = decide_intra16x16_candidate(i16mode);
    if (cost < *min_cost) {
      if (input->RateControlEnable)
        compute_residual_16x16(img->opix_x, img->opix_y, intra16x16_candidates[*i16mode]);
      // Has to come before the transform, which takes its input from mb_residual.
      if (img->residue_transform_flag)
        prepare_intra16x16_residual(*i16mode);
      best_mode = I16MB;
      mb->cbp = transform_quant_luma16x16(*i16mode);
      code_intra16x16_luma_add_planes(*i16mode);
      if (img->residue_transform_flag)
        mb->cbp += 16 * code_intra16x16_rct_chroma();
    } else {
      mb->luma_transform_size_8x8_flag = saved_flag;
      mb->no_sub_8x8_partitions = saved_part;
    }
  }

  // The decided mode made final.
  SetModesAndRefframeForBlocks(best_mode);
  if (best_mode == MB_P8x8) {
    // The 8x8 variant left no luma to code, so the flag goes back to 4x4 before the result is put
    // in place.
    if (mb->luma_transform_size_8x8_flag == 1 && p8x8_cbp_8x8 == 0 && input->Transform8x8Mode != 2)
      mb->luma_transform_size_8x8_flag = 0;
    set_p8x8_result(mb);
  }
  if (best_mode == I8MB)
    finish_intra8x8_decision(mb);
  if (best_mode != I4MB && best_mode != I8MB) {
    memset(mb->intra_mode_codes, 2, sizeof(mb->intra_mode_codes));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] = DC_PRED;
    luma_add_modes_to_dc(mb);
    // The intra trials have overwritten the prediction, picture and coefficients, so an inter
    // winner is coded again. Modes 1 to 3 first get back the transform size chosen during their
    // motion search.
    if (best_mode != I16MB) {
      if (best_mode >= 1 && best_mode <= 3)
        mb->luma_transform_size_8x8_flag = best_transform_flag;
      code_luma_residual();
      // The extra planes of an inter macroblock take its motion (the decision by cost left them
      // with the last intra candidate's coding).
      if (input->ProfileIDC == 166)
        for (int plane = 0; plane < 2; plane++)
          code_luma_add_residual(plane);
      if (mb->cbp == 0 && luma_add_cbp[0] == 0 && luma_add_cbp[1] == 0 && best_mode == 0)
        mb->luma_transform_size_8x8_flag = 0;
      if (input->RateControlEnable)
        compute_residual_16x16(img->opix_x, img->opix_y, img->mb_pred);
    }
  }
  // The extra planes' blocks are coded with the macroblock's transform size too.
  if ((mb->cbp & 15) == 0 && (luma_add_cbp[0] & 15) == 0 && (luma_add_cbp[1] & 15) == 0 &&
      mb->mb_type != I4MB && mb->mb_type != I8MB)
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
    img->i16_type_offset = intra16x16_mb_type(mb->cbp, *i16mode);
  set_candidate_mvs(mb, bslice);

  // A 16x16 winner with nothing to code, reference 0 and the skip vector is a P skip.
  if (pslice && best_mode == MB_16x16 && mb->cbp == 0 && luma_add_cbp[0] == 0 &&
      luma_add_cbp[1] == 0) {
    // Turning it into a skip clears the type and the four partition modes together, so that they
    // agree.
    const short *skip = img->motion_vectors[0][0][0][0][0];
    const short *mv = enc_picture->mv[0][img->block_y][img->block_x];
    if (enc_picture->ref_idx[0][img->block_y][img->block_x] == 0 && mv[0] == skip[0] &&
        mv[1] == skip[1]) {
      for (int k = 0; k < 4; k++)
        mb->part8x8_mode[k] = 0;
      mb->mb_type = 0;
      mb->luma_transform_size_8x8_flag = 0;
    }
  }
  if (img->MbaffFrameFlag)
    store_mb_for_pair_decision();
}

// One pass of the RD loop over the candidates table[first .. last - 1] for every chroma mode
// allowed; the B 16x16 entry is taken once per direction.
static void try_rd_candidates(Macroblock *mb, const ModeDecisionParams *params, const int *table,
                              int first, int last, int max_chroma, int up, const int left[2],
                              int up_left, int intra, int bslice, int islice, double *min_rdcost,
                              double *min_rate, int *i16mode, short *inter_skip)
{
  // Intra candidates are coded for each chroma mode permitted, inter ones for mode 0 alone. With
  // ChromaIntraDisable 1 just DC remains, except for a macroblock that must be intra when
  // IntraDisableInterOnly is set. Modes that predict from missing neighbours are passed over.
  for (int c = 0; c <= max_chroma; c++) {
    mb->chroma_intra_mode = c;
    if (img->yuv_format != 0) {
      if (!(intra && input->IntraDisableInterOnly) && input->ChromaIntraDisable == 1 && c != 0)
        continue;
      if ((c == VERT_PRED_8 && !up) || (c == HOR_PRED_8 && !(left[0] && left[1])) ||
          (c == PLANE_8 && !(up && left[0] && left[1] && up_left)))
        continue;
    }
    int k = 0;
    for (int index = first; index < last; index++) {
      const int mode = table[index];
      if (img->yuv_format != 0) {
        if (input->RDOptimization == 2) {
          *i16mode = 0;
          // Both were coded with the 16x16 stage.
          if ((mode == 0 && bslice) || (mode == MB_16x16 && !islice))
            continue;
        } else if (img->residue_transform_flag && mode == I16MB) {
          *i16mode = index - 5;
          // Entries 5 to 8 of the colour transform table stand for the four Intra 16x16 prediction
          // modes, so index 7 tries mode 2. A mode without the neighbours it predicts from is
          // passed over.
          if ((*i16mode == VERT_PRED_16 && !up) || (*i16mode == HOR_PRED_16 && !(left[0] && left[1])) ||
              (*i16mode == PLANE_16 && !(up && left[0] && left[1] && up_left)))
            continue;
        } else {
          *i16mode = 0;
        }
      }
      // k counts the directions 0, 1 and 2 while index stays on this entry. With the bi-predictive
      // search, direction 2 is repeated while bi_pred_me[1] goes through 0, 1 and 2, which makes
      // five trials: list 0, list 1, the plain pair and the two searched pairs.
      if (mode == MB_16x16 && bslice) {
        for (int b = 0; b < 4; b++)
          best_part8x8_pred_dir[1][b] = (short)k;
        if (input->BiPredMotionEstimation && k == 2 && img->bi_pred_me[1] < 2)
          k = 1;
        if (k < 2)
          index--;  // the same entry once more, with the next direction
        k++;
      }
      // With SkipIntraInInterSlices, modes from I16MB upwards are tried in an inter macroblock
      // only if the best mode so far lies above 3 or there is residual left to code.
      if (params->valid[mode] && (input->SkipIntraInInterSlices == 0 || intra || mode < I16MB ||
                                  best_mode > 3 || mb->cbp != 0 || luma_add_residual_keeps_intra()))
        evaluate_mb_mode(mode, mb, params, min_rdcost, min_rate, *i16mode, bslice, inter_skip);
      // Runs after the trial, so that direction 2 is first measured with the counter at 0. The
      // test on the direction is needed because k is already 2 during the list 1 trial.
      if (input->BiPredMotionEstimation && bslice && k == 2 && img->bi_pred_me[1] < 2 &&
          mode == MB_16x16 && best_part8x8_pred_dir[1][0] == 2)
        img->bi_pred_me[1]++;
    }
  }
  // One past the last mode, as a finished loop would leave it; the restore replaces it with the
  // kept chroma mode.
  mb->chroma_intra_mode = max_chroma + 1;
}

static void decide_mode(void);

// Entry point of the decision for the current macroblock. The count-only setting of the arithmetic
// coder must be off again on return, or the real write that follows would produce no output.
void decide_macroblock_mode(void)
{
  // Every trial coding is undone before the macroblock is written: with the RD decision the
  // arithmetic coder only counts bits meanwhile.
  arienco_rate_only = input->SymbolMode == 1 && input->RDOptimization != 0;
  decide_mode();
  arienco_rate_only = 0;
}

// Runs the stages in order: set-up, motion search for inter, then either the choice by cost or the
// RD loop with the restore, and last rate control and the bookkeeping for the pair decision. Both
// min_cost and min_rdcost exist because the first compares SATD and motion costs and the second
// full RD costs; the two are not comparable.
static void decide_mode(void)
{
  Macroblock *mb = current_mb();
  const int islice = img->type == I_SLICE;
  const int bslice = img->type == B_SLICE;
  const int pslice = img->type == P_SLICE || img->type == SP_SLICE;
  const int intra = islice ||
                    (pslice && img->mb_y == img->intra_update_row &&
                     img->intra_update_row != img->previous_intra_update_row) ||
                    random_intra_mb_selected(img->current_mb_nr);
  const double max_rdcost = 1e30;

  int min_cost = INT_MAX;
  double min_rdcost = max_rdcost, min_rate = 0;
  short inter_skip = 0, intra_skip = 0;
  int cost_direct = 0, cost8x8_direct = 0;
  double kept_min_rdcost = DBL_MAX;
  short kept_best_mode = 0;
  int best_transform_flag = 0;
  int i16mode = DC_PRED_16;

  if (input->UseFME)
    fme_decide_intra_neighbour();
  // The kept trials belong to the previous macroblock and would otherwise be reused for different
  // samples.
  forget_intra_luma_trials();

  ModeDecisionParams params;
  init_mode_decision_params(mb, &params, intra, bslice);
  mb->chroma_intra_mode = DC_PRED_8;
  store_coding_state(cs_candidate);

  if (!intra) {
    best_mode = MB_16x16;
    if (bslice) {
      // Must come before direct is tried: rd_cost_macroblock reads the directions found here.
      get_direct_motion_vectors();
      if (input->RDOptimization == 2 && params.valid[0]) {
        best_mode = 0;
        mb->chroma_intra_mode = DC_PRED_8;
        min_rdcost = max_rdcost;
        evaluate_mb_mode(0, mb, &params, &min_rdcost, &min_rate, 0, bslice, &inter_skip);
      }
    }
    decide_partition_modes(mb, &params, bslice, pslice, &min_cost, &best_transform_flag,
                           &min_rdcost, &min_rate, &inter_skip, &kept_min_rdcost, &kept_best_mode);
    if (inter_skip == 0 && params.valid[MB_P8x8])
      decide_p8x8_mode(mb, &params, bslice, &min_cost, &cost_direct, &cost8x8_direct);
    else
      p8x8_result_4x4.cost = INT_MAX;
    // RDOptimization 2 finds the skip vector in its 16x16 stage; without that stage the skip
    // candidate still needs its own.
    if (pslice && (input->RDOptimization != 2 || !params.valid[MB_16x16]))
      find_skip_mode_motion_vector();
  }

  int intra_was = 0;
  if (input->RDOptimization == 0) {
    decide_by_cost(mb, &params, bslice, pslice, &min_cost, best_transform_flag, cost_direct,
                   cost8x8_direct, &i16mode);
  } else {
    if (inter_skip == 0) {
      // The 16x16 stage has already coded candidates, so the loop continues from its best cost and
      // mode; otherwise it starts afresh.
      if (input->RDOptimization == 2 && !islice) {
        min_rdcost = kept_min_rdcost;
        best_mode = kept_best_mode;
      } else {
        min_rdcost = max_rdcost;
      }
      // Intra 16x16 before intra 4x4; with the residue colour transform one intra 16x16 entry
      // per prediction mode and no I_PCM.
      static const int table[9] = {0, 1, 2, 3, 8, 10, 9, 13, 14};
      static const int rct_table[11] = {0, 1, 2, 3, 8, 10, 10, 10, 10, 9, 13};
      const int *modes = img->residue_transform_flag ? rct_table : table;
      // Length of the table in use. A limit of 5 stops after P8x8, leaving the intra entries for
      // the selective gate to admit.
      int max_index = 9;
      if (img->residue_transform_flag)
        max_index = 11;
      else if (input->RDOptimization == 2 && !intra && input->SelectiveIntraEnable)
        max_index = 5;
      if (input->BiPredMotionEstimation)
        img->bi_pred_me[1] = 0;

      int up = 0, left[2] = {0, 0}, up_left = 0;
      int max_chroma = 0;
      // With no intra entry in this pass, or without separately coded chroma, a single round at
      // chroma mode 0 is enough.
      if (!(input->ProfileIDC == 166 || img->yuv_format == 0 || max_index == 5)) {
        decide_intra_chroma_mode(&up, left, &up_left);
        max_chroma = 3;
      }
      try_rd_candidates(mb, &params, modes, 0, max_index, max_chroma, up, left, up_left, intra,
                        bslice, islice, &min_rdcost, &min_rate, &i16mode, &inter_skip);

      if (!islice && input->RDOptimization == 2 && input->SelectiveIntraEnable &&
          input->ProfileIDC < 100) {
        // Needs the coefficient rate of the best inter mode, so it runs after the first pass. If
        // the gate lets intra through, entries 5 to 8 compete against the inter minimum.
        selective_intra_gate(&intra_skip, min_rate);
        if (intra_skip == 0) {
          max_chroma = 0;
          if (img->yuv_format != 0) {
            decide_intra_chroma_mode(&up, left, &up_left);
            max_chroma = 3;
          }
          try_rd_candidates(mb, &params, table, 5, 9, max_chroma, up, left, up_left, intra,
                            bslice, islice, &min_rdcost, &min_rate, &i16mode, &inter_skip);
        }
      }
      if (img->rd_pass == 0)
        intra_was = mb_is_intra_mode(mb->mb_type);
    }

    // A macroblock without residual in any plane sends no QP change.
    const int residual = kept_cbp != 0 || kept_luma_add_cbp[0] != 0 || kept_luma_add_cbp[1] != 0;
    // A decoder keeps the predicted QP when no change is sent, so the macroblock returns to it.
    // Intra 16x16 sends the change even without residual. With rate control the same correction is
    // made in update_mb_rate_control.
    if (!residual && best_mode != I16MB && !input->RateControlEnable) {
      mb->delta_qp = 0;
      mb->qp = mb->prev_qp;
      img->qp = mb->qp;
      mb->qp_delta_sent = 0;
    } else if (residual || best_mode == I16MB) {
      mb->qp_delta_sent = 1;
    }
    // Comes after the QP is settled, because it also copies the QP fields for the pair decision.
    restore_macroblock_parameters();
  }

  if (input->RateControlEnable)
    update_mb_rate_control(mb, best_mode);
  if (mb_result_copy) {
    // The pair decision compares these costs, so a pair that a decoder would read with the other
    // field mode gets 1e30 and cannot win against an ordinary cost.
    mb_result_copy->rd_cost = input->RDOptimization == 0 ? (double)min_cost : min_rdcost;
    // A pair of skipped macroblocks carries no field flag: the decoder infers it.
    if (img->MbaffFrameFlag && (img->current_mb_nr & 1) && is_skipped_mb(mb) &&
        is_skipped_mb(&img->mb_data[img->current_mb_nr - 1]) &&
        infer_mb_field_flag() != params.field_mode)
      mb_result_copy->rd_cost = 1e30;
  }
  if (input->RestrictRefFrames)
    update_refresh_map(intra, intra_was, mb);
  if (input->UseFME)
    fme_record_intra_mb(best_mode, listXsize[mb->list_offset]);
}
