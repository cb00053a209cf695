#include "rdopt_intra_keep.h"

#include <cstring>

#include "block.h"
#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "transform8x8.h"

namespace {

// Everything a luma trial writes outside the coding state its trials restore.
struct KeptTrial {
  int kept;
  int mb_nr;
  int qp;
  double lambda;
  int cbp;
  imgpel rec[16][16];
  imgpel pred[16][16];
  int residual[8][8];         // the last block's: 4x4 after intra 4x4, 8x8 after intra 8x8
  int levels[4][4][2][65];
  signed char modes[4][4];    // intra_pred_modes (4x4) or intra8x8_pred_modes (8x8)
  signed char codes[16];      // intra_mode_codes (4x4); entries 0, 4, 8, 12 of intra8x8_mode_codes
  int adjust[16][16];         // adaptive rounding's corrections
  int counts[4][4];           // CAVLC's nonzero counts of the luma blocks
};

KeptTrial kept_trials[2];

// The intra 16x16 luma trial: its mode, predictions, DC and AC lists and reconstruction.
struct Kept16x16 {
  int kept;
  int mb_nr;
  int qp;
  double lambda;
  int cbp;
  int mode;
  imgpel rec[16][16];
  imgpel candidates[5][16][16];
  int dc[2][18];
  int ac[4][4][2][18];
  int adjust[16][16];
};

Kept16x16 kept_16x16;

// The chroma coding of each chroma prediction mode by an intra candidate: what it leaves.
struct KeptChroma {
  int cbp;                  // -1: none yet
  imgpel rec[2][16][16];
  imgpel pred[16][16];      // the second component's prediction, left in mb_pred
  int residual[16][16];
  int ac[8][4][2][18];      // the AC lists of the chroma 4x4 blocks, up to their end marks
  int dc[2][2][18];         // the DC lists of both components
};

KeptChroma kept_chroma[4];

// Copies list [levels, runs] up to its end mark into (keep) or out of the kept copy.
void transfer_list(int *levels, int *runs, int kept[2][18], int length, int keep)
{
  const int *from = keep ? levels : kept[0];
  int n = 0;
  while (n < length - 1 && from[n] != 0)
    n++;
  if (keep) {
    memcpy(kept[0], levels, (n + 1) * sizeof(int));
    memcpy(kept[1], runs, n * sizeof(int));
  } else {
    memcpy(levels, kept[0], (n + 1) * sizeof(int));
    memcpy(runs, kept[1], n * sizeof(int));
  }
}

void transfer_chroma(KeptChroma *k, int keep)
{
  const int W = img->mb_cr_size_x, H = img->mb_cr_size_y;
  for (int uv = 0; uv < 2; uv++)
    for (int j = 0; j < H; j++) {
      imgpel *row = enc_picture->imgUV[uv][img->pix_c_y + j] + img->pix_c_x;
      if (keep)
        memcpy(k->rec[uv][j], row, W * sizeof(imgpel));
      else
        memcpy(row, k->rec[uv][j], W * sizeof(imgpel));
    }
  for (int j = 0; j < H; j++)
    if (keep) {
      memcpy(k->pred[j], img->mb_pred[j], W * sizeof(imgpel));
      memcpy(k->residual[j], img->mb_residual[j], W * sizeof(int));
    } else {
      memcpy(img->mb_pred[j], k->pred[j], W * sizeof(imgpel));
      memcpy(img->mb_residual[j], k->residual[j], W * sizeof(int));
    }
  for (int b8 = 0; b8 < img->num_blk8x8_uv; b8++)
    for (int b4 = 0; b4 < 4; b4++)
      transfer_list(img->cofAC[4 + b8][b4][0], img->cofAC[4 + b8][b4][1], k->ac[b8][b4], 18, keep);
  for (int uv = 0; uv < 2; uv++)
    transfer_list(img->cofDC[uv + 1][0], img->cofDC[uv + 1][1], k->dc[uv], 18, keep);
}

void transfer_16x16(Kept16x16 *k, int keep)
{
  for (int j = 0; j < 16; j++) {
    imgpel *row = enc_picture->imgY[img->pix_y + j] + img->pix_x;
    if (keep)
      memcpy(k->rec[j], row, sizeof(k->rec[j]));
    else
      memcpy(row, k->rec[j], sizeof(k->rec[j]));
  }
  if (keep)
    memcpy(k->candidates, intra16x16_candidates, sizeof(k->candidates));
  else
    memcpy(intra16x16_candidates, k->candidates, sizeof(k->candidates));
  transfer_list(img->cofDC[0][0], img->cofDC[0][1], k->dc, 18, keep);
  for (int b8 = 0; b8 < 4; b8++)
    for (int b4 = 0; b4 < 4; b4++)
      transfer_list(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], k->ac[b8][b4], 18, keep);
  if (img->adaptive_rounding) {
    if (keep)
      memcpy(k->adjust, rounding_adjust_luma[2], sizeof(k->adjust));
    else
      memcpy(rounding_adjust_luma[2], k->adjust, sizeof(k->adjust));
  }
}

// The chroma coding kept for the current chroma mode, or null.
KeptChroma *chroma_of_mode(void)
{
  const int c = img->mb_data[img->current_mb_nr].chroma_intra_mode;
  return c >= 0 && c < 4 && kept_chroma[c].cbp >= 0 ? &kept_chroma[c] : nullptr;
}

// The trials that may be kept: the extra planes of profile 166 and the colour planes of the
// residue colour transform are coded inside the luma trials, and are left out.
int keepable(void)
{
  return input->ProfileIDC != 166 && !img->residue_transform_flag;
}

KeptTrial *slot(int mode)
{
  return mode == I4MB ? &kept_trials[0] : mode == I8MB ? &kept_trials[1] : nullptr;
}

// The sizes of the last block's residual and of each level list a trial of mode writes.
int block_size(int mode)
{
  return mode == I4MB ? 4 : 8;
}

int list_length(int mode)
{
  return mode == I4MB ? 18 : 65;
}

signed char **mode_map(int mode)
{
  return mode == I4MB ? img->intra_pred_modes : img->intra8x8_pred_modes;
}

int (*adjust_map(int mode))[16]
{
  return mode == I4MB ? rounding_adjust_luma[1] : rounding_adjust_8x8[1];
}

// Copies between the picture state and the kept trial k of mode, in the direction `keep`.
void transfer(KeptTrial *k, int mode, int keep)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  imgpel **rec = enc_picture->imgY;
  for (int j = 0; j < 16; j++) {
    imgpel *row = rec[img->pix_y + j] + img->pix_x;
    if (keep) {
      memcpy(k->rec[j], row, sizeof(k->rec[j]));
      memcpy(k->pred[j], img->mb_pred[j], sizeof(k->pred[j]));
    } else {
      memcpy(row, k->rec[j], sizeof(k->rec[j]));
      memcpy(img->mb_pred[j], k->pred[j], sizeof(k->pred[j]));
    }
  }
  const int n = block_size(mode);
  for (int j = 0; j < n; j++)
    if (keep)
      memcpy(k->residual[j], img->mb_residual[j], n * sizeof(int));
    else
      memcpy(img->mb_residual[j], k->residual[j], n * sizeof(int));
  const int length = list_length(mode);
  for (int b8 = 0; b8 < 4; b8++)
    for (int b4 = 0; b4 < 4; b4++)
      for (int l = 0; l < 2; l++)
        if (keep)
          memcpy(k->levels[b8][b4][l], img->cofAC[b8][b4][l], length * sizeof(int));
        else
          memcpy(img->cofAC[b8][b4][l], k->levels[b8][b4][l], length * sizeof(int));
  signed char **modes = mode_map(mode);
  for (int j = 0; j < 4; j++)
    if (keep)
      memcpy(k->modes[j], modes[img->block_y + j] + img->block_x, 4);
    else
      memcpy(modes[img->block_y + j] + img->block_x, k->modes[j], 4);
  if (mode == I4MB) {
    if (keep)
      memcpy(k->codes, mb->intra_mode_codes, sizeof(k->codes));
    else
      memcpy(mb->intra_mode_codes, k->codes, sizeof(k->codes));
  } else {
    for (int b8 = 0; b8 < 4; b8++)
      if (keep)
        k->codes[4 * b8] = mb->intra8x8_mode_codes[4 * b8];
      else
        mb->intra8x8_mode_codes[4 * b8] = k->codes[4 * b8];
  }
  if (img->adaptive_rounding) {
    int (*adjust)[16] = adjust_map(mode);
    if (keep)
      memcpy(k->adjust, adjust, sizeof(k->adjust));
    else
      memcpy(adjust, k->adjust, sizeof(k->adjust));
  }
  if (input->SymbolMode == 0) {
    int **counts = img->nonzero_counts[img->current_mb_nr];
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        if (keep)
          k->counts[i][j] = counts[i][j];
        else
          counts[i][j] = k->counts[i][j];
  }
}

}  // namespace

void forget_intra_luma_trials(void)
{
  kept_trials[0].kept = kept_trials[1].kept = 0;
  kept_16x16.kept = 0;
  for (KeptChroma &k : kept_chroma)
    k.cbp = -1;
}

void keep_intra_chroma_trial(int chroma_cbp)
{
  const int c = img->mb_data[img->current_mb_nr].chroma_intra_mode;
  if (c < 0 || c >= 4 || !keepable())
    return;
  transfer_chroma(&kept_chroma[c], 1);
  kept_chroma[c].cbp = chroma_cbp;
}

int repeat_intra_chroma_trial(int mode, int *chroma_cbp)
{
  // Adaptive rounding's chroma corrections are not kept.
  if ((mode != I4MB && mode != I8MB) || !keepable() || img->adaptive_rounding || img->yuv_format == 0)
    return 0;
  KeptChroma *k = chroma_of_mode();
  if (k == nullptr)
    return 0;
  // The coded-block marks the coding sets and clears are as it left them: nothing between
  // touches them, and a coding repeated changes none.
  transfer_chroma(k, 0);
  *chroma_cbp = k->cbp;
  img->mb_data[img->current_mb_nr].cbp += 16 * k->cbp;
  return 1;
}

int intra_candidate_loses(double lambda, double best)
{
  // Rate control reads the prediction the chroma coding leaves, adaptive rounding its
  // corrections. In an MBAFF frame the other macroblock of the pair is decided before this one
  // is written, and sees what its last measurement wrote (the CAVLC coefficient counts, say).
  if (!keepable() || input->RateControlEnable || img->adaptive_rounding || img->MbaffFrameFlag ||
      !(lambda >= 0))
    return 0;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int chroma_cbp = 0;
  if (img->yuv_format != 0) {
    const KeptChroma *k = chroma_of_mode();
    if (k == nullptr)
      return 0;
    chroma_cbp = k->cbp;
  }
  // The cost is the whole distortion plus lambda times at least half a bit.
  int64 distortion = 0;
  for (int j = 0; j < 16; j++) {
    const imgpel *source = source_luma[img->opix_y + j] + img->opix_x;
    const imgpel *rec = enc_picture->imgY[img->pix_y + j] + img->pix_x;
    for (int i = 0; i < 16; i++)
      distortion += img->quad[source[i] - rec[i]];
  }
  if (!((double)distortion >= best))
    return 0;
  mb->cbp += 16 * chroma_cbp;
  return 1;
}

int reuse_intra_luma_trial(int mode, double lambda, int *cbp)
{
  KeptTrial *k = slot(mode);
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  if (k == nullptr || !k->kept || !keepable() || k->mb_nr != img->current_mb_nr || k->qp != mb->qp ||
      k->lambda != lambda)
    return 0;
  transfer(k, mode, 0);
  if (mode == I4MB)
    luma_add_cbp[0] = luma_add_cbp[1] = 0;
  *cbp = k->cbp;
  return 1;
}

void keep_intra_luma_trial(int mode, double lambda, int cbp)
{
  KeptTrial *k = slot(mode);
  if (k == nullptr || !keepable())
    return;
  transfer(k, mode, 1);
  k->kept = 1;
  k->mb_nr = img->current_mb_nr;
  k->qp = img->mb_data[img->current_mb_nr].qp;
  k->lambda = lambda;
  k->cbp = cbp;
}

int reuse_intra16x16_trial(double lambda, int *cbp, int *mode)
{
  const Kept16x16 *k = &kept_16x16;
  if (!k->kept || !keepable() || k->mb_nr != img->current_mb_nr || k->qp != img->mb_data[k->mb_nr].qp ||
      k->lambda != lambda)
    return 0;
  transfer_16x16(&kept_16x16, 0);
  *cbp = k->cbp;
  *mode = k->mode;
  return 1;
}

void keep_intra16x16_trial(double lambda, int cbp, int mode)
{
  if (!keepable())
    return;
  Kept16x16 *k = &kept_16x16;
  transfer_16x16(k, 1);
  k->kept = 1;
  k->mb_nr = img->current_mb_nr;
  k->qp = img->mb_data[k->mb_nr].qp;
  k->lambda = lambda;
  k->cbp = cbp;
  k->mode = mode;
}
