/*
 * Turns a macroblock's prediction into coded residual and reconstruction: each block is predicted,
 * subtracted from the source and passed to a transform and quantiser, and blocks whose
 * coefficients are too cheap fall back to their prediction. With the residue colour transform, the
 * rct arrays carry state between the calls. Inter luma coding fills the chroma predictions and the
 * two colour differences, chroma coding then quantises those differences, and the inverse writes
 * all three planes. Luma must therefore run before chroma, which also adds its own part to the cbp
 * that luma has set.
 */
#include "residual_coding.h"

#include "block.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "sp_transform.h"
#include "transform8x8.h"

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// All rct arrays are indexed [row][column] from the macroblock's corner. These hold the
// transformed differences before quantisation, the _rec arrays hold them after reconstruction, and
// both stay valid only until the next block at the same position is tried.
int rct_y[16][16], rct_cg[16][16], rct_co[16][16];
int rct_y_rec[16][16], rct_cg_rec[16][16], rct_co_rec[16][16];
// Plane 0 is the luma prediction, planes 1 and 2 those of imgUV[0] and imgUV[1]. The inverse adds
// them back, so they must still belong to the same trial as the _rec arrays.
int rct_pred[3][16][16];

// The luma 8x8 block whose motion a chroma 4x4 block uses, [yuv_format][row][column].
static const byte chroma_block_b8[4][4][4] = {
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{0, 1, 0, 0}, {2, 3, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{0, 1, 0, 0}, {0, 1, 0, 0}, {2, 3, 0, 0}, {2, 3, 0, 0}},
    {{0, 0, 1, 1}, {0, 0, 1, 1}, {2, 2, 3, 3}, {2, 2, 3, 3}},
};

// The quantiser counts from -qp_bd_offset_luma, so with an offset of 12 only a qp of -12
// qualifies, and then only when the flag is set.
static int mb_is_lossless(const Macroblock *mb)
{
  return mb->qp + img->qp_bd_offset_luma == 0 && img->lossless_qpprime_y_zero_flag;
}

// Luma (plane -1) or an extra plane of the 4:4:4 mode: predicts and codes 8x8 block b8.
static int code_plane_residual_8x8(int plane, int *cbp, uint64_t *coded_block_bits, int b8, int dir,
                                   int l0_mode, int l1_mode, int l0_ref, int l1_ref)
{
  const Macroblock *mb = current_mb();
  const int mb_x = 8 * (b8 % 2), mb_y = 8 * (b8 / 2);
  const int cbp_mask = 1 << b8;
  // Luma codes every B block; an extra plane codes no block of a B direct macroblock whose luma
  // has no coefficients, which the macroblock layer then writes as skipped.
  const int skipped = l0_mode == 0 && l1_mode == 0 &&
                      (img->type != B_SLICE || (plane >= 0 && mb->cbp == 0 && mb->mb_type == 0));
  // When this is 0 the blocks are still predicted, but no transform runs, and the prediction
  // becomes the reconstruction further down.
  const int allowed = img->direct_without_residual != 1 && !skipped;
  const int lossless = mb_is_lossless(mb);
  const int rct = plane < 0 && img->residue_transform_flag;
  const int t8 = mb->luma_transform_size_8x8_flag;
  // 51 is binary 110011, a 2x2 square of 4x4 blocks in a map with four bits per row. The shifts
  // for b8 0 to 3 are 0, 2, 8 and 10, so b8 3 covers bits 10, 11, 14 and 15.
  const uint64_t bits8x8 = (uint64_t)51 << (4 * b8 - 2 * (b8 % 2));
  // The extra planes are refused with SP slices.
  const int sp = plane < 0 && img->type == SP_SLICE;
  imgpel **source = plane < 0 ? source_luma : source_chroma[plane];
  imgpel **recon = plane < 0 ? enc_picture->imgY : enc_picture->imgUV[plane];
  int cost = 0;

  for (int block_y = mb_y; block_y < mb_y + 8; block_y += 4)
    for (int block_x = mb_x; block_x < mb_x + 8; block_x += 4) {
      // Chroma is predicted first and copied out because every predictor writes to img->mb_pred.
      // Luma has to come last, since the code below reads mb_pred as the luma prediction.
      if (rct) {
        for (int uv = 0; uv < 2; uv++) {
          predict_inter_chroma4x4(uv, block_x, block_y, dir, l0_mode, l1_mode, l0_ref, l1_ref);
          for (int k = 0; k < 4; k++)
            for (int l = 0; l < 4; l++)
              rct_pred[uv + 1][block_y + k][block_x + l] = img->mb_pred[block_y + k][block_x + l];
        }
      }
      if (plane < 0)
        predict_inter_luma4x4(block_x, block_y, dir, l0_mode, l1_mode, l0_ref, l1_ref);
      else
        predict_inter_luma_add4x4(plane, block_x, block_y, dir, l0_mode, l1_mode, l0_ref, l1_ref);

      for (int k = 0; k < 4; k++)
        for (int l = 0; l < 4; l++) {
          const int y = block_y + k, x = block_x + l;
          const int sy = img->opix_y + y, sx = img->opix_x + x;
          int r;
          if (rct) {
            rct_pred[0][y][x] = img->mb_pred[y][x];
            const int ry = source_luma[sy][sx] - rct_pred[0][y][x];
            const int ru = source_chroma[0][sy][sx] - rct_pred[1][y][x];
            const int rv = source_chroma[1][sy][sx] - rct_pred[2][y][x];
            // A reversible lifting step in integers. Differences ry 10, ru 4, rv 7 give co 3, t 4
            // + 1 = 5, cg 5 and y 5 + 2 = 7; rct_inverse_block undoes exactly this, so the shifts
            // in both must stay in step.
            const int co = rv - ru;
            const int t = ru + (co >> 1);
            const int cg = ry - t;
            rct_co[y][x] = co;
            rct_cg[y][x] = cg;
            rct_y[y][x] = r = t + (cg >> 1);
          } else {
            r = source[sy][sx] - img->mb_pred[y][x];
          }
          // For the 8x8 transform the four passes gather one 8x8 residual, which is transformed
          // after the loop. Otherwise each 4x4 block sits at the array's corner and must be
          // transformed before the next pass overwrites it.
          if (t8)
            img->mb_residual[block_y - mb_y + k][block_x - mb_x + l] = r;
          else
            img->mb_residual[k][l] = r;
        }

      if (!t8 && allowed) {
        const int nonzero = sp ? transform_quant_luma4x4_sp(block_x, block_y, &cost)
                            : plane < 0 ? transform_quant_luma4x4(block_x, block_y, &cost, 0)
                                        : transform_quant_luma_add4x4(plane, block_x, block_y, &cost, 0);
        // The transform leaves the reconstructed residual in mb_residual, which the next block
        // reuses, so it is saved here for the inverse colour transform.
        if (rct)
          for (int k = 0; k < 4; k++)
            for (int l = 0; l < 4; l++)
              rct_y_rec[block_y + k][block_x + l] = img->mb_residual[k][l];
        if (nonzero) {
          *coded_block_bits |= (uint64_t)1 << (4 * (block_y / 4) + block_x / 4);
          *cbp |= cbp_mask;
        }
      }
    }

  // SP slices have no 8x8 transform (refused at start-up).
  if (t8 && allowed && !sp) {
    const int nonzero = plane < 0 ? transform_quant_luma8x8(b8, &cost, 0)
                                  : transform_quant_luma_add8x8(plane, b8, &cost, 0);
    if (rct)
      for (int k = 0; k < 8; k++)
        for (int l = 0; l < 8; l++)
          rct_y_rec[mb_y + k][mb_x + l] = img->mb_residual[k][l];
    if (nonzero) {
      *coded_block_bits |= bits8x8;
      *cbp |= cbp_mask;
    }
  }

  // Coefficients that cost more bits than they are worth are dropped; a block that is not
  // coded at all is its prediction (also when lossless, where no later rule writes it).
  const int drop = allowed && cost <= 4 && !lossless;
  // The sub-partition decision takes a cost of 0 for a block without coefficients. Lossless
  // blocks keep every coefficient, also those that cost nothing by the table (a lone level 1
  // after a long run): such a block still counts as coded.
  if (lossless && cost == 0 && (*cbp & cbp_mask))
    cost = 1;
  // The cost compared is the sum over the whole 8x8 block, not that of one 4x4 block. For b8 2 the
  // mask is 63 - 4 = 59, which clears that luma bit and keeps the chroma bits 4 and 5. Returning 0
  // keeps the dropped block out of the macroblock total.
  if (drop) {
    cost = 0;
    *cbp &= 63 - cbp_mask;
    *coded_block_bits &= ~bits8x8;
  }
  // With the colour transform only the residual is zeroed, because the picture samples are written
  // later by rct_inverse_block. Otherwise mb_pred still holds all four 4x4 predictions at their
  // macroblock positions and can be copied in one go.
  if (drop || !allowed) {
    for (int k = 0; k < 8; k++)
      for (int l = 0; l < 8; l++) {
        if (rct)
          rct_y_rec[mb_y + k][mb_x + l] = 0;
        else
          recon[img->pix_y + mb_y + k][img->pix_x + mb_x + l] = img->mb_pred[mb_y + k][mb_x + l];
      }
    // A decoder rebuilds an SP block without levels from its prediction through QS.
    if (sp)
      copy_block8x8_sp(mb_x, mb_y);
  }
  return cost;
}

// Bits are set or cleared in the caller's cbp and coded_block_bits for this block only as it is
// coded, so the caller must initialise both before the first block.
int code_luma_residual_8x8(int *cbp, uint64_t *coded_block_bits, int b8, int dir, int l0_mode,
                           int l1_mode, int l0_ref, int l1_ref)
{
  return code_plane_residual_8x8(-1, cbp, coded_block_bits, b8, dir, l0_mode, l1_mode, l0_ref, l1_ref);
}

// The inter residual of luma (plane -1) or of an extra plane, with the macroblock's cost rule.
static void code_plane_residual(int plane, int *cbp, uint64_t *coded_block_bits)
{
  Macroblock *mb = current_mb();
  *cbp = 0;
  *coded_block_bits = 0;
  // Outside lossless coding a block returns either 0 or at least 5, as smaller costs were dropped
  // already. A total of 5 or less thus means at most one block survived: 5 + 0 + 0 + 0 is dropped,
  // 5 + 5 + 0 + 0 is kept.
  int total = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    int dir, l0_mode, l1_mode, l0_ref, l1_ref;
    get_block8x8_modes_and_refs(b8, &dir, &l0_mode, &l1_mode, &l0_ref, &l1_ref);
    total += code_plane_residual_8x8(plane, cbp, coded_block_bits, b8, dir, l0_mode, l1_mode, l0_ref, l1_ref);
  }
  // A few cheap coefficients over the whole macroblock are not worth their bits either.
  if (total <= 5 && !mb_is_lossless(mb)) {
    *cbp &= 0xFFFFF0;
    *coded_block_bits &= 0xFF0000;
    imgpel **recon = plane < 0 ? enc_picture->imgY : enc_picture->imgUV[plane];
    // Blocks that were coded have already replaced their prediction in the reconstruction, so the
    // whole 16x16 area is put back, not just the blocks dropped earlier.
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        if (img->residue_transform_flag)
          rct_y_rec[j][i] = 0;
        else
          recon[img->pix_y + j][img->pix_x + i] = img->mb_pred[j][i];
      }
    if (plane < 0 && img->type == SP_SLICE)
      for (int b8 = 0; b8 < 4; b8++)
        copy_block8x8_sp(8 * (b8 % 2), 8 * (b8 / 2));
  }
}

void code_luma_residual(void)
{
  Macroblock *mb = current_mb();
  code_plane_residual(-1, &mb->cbp, &mb->coded_block_bits);
}

// The results go to the plane's own cbp and bit map. The skip test for B direct macroblocks reads
// mb->cbp, so luma must have been coded before this call.
void code_luma_add_residual(int plane)
{
  code_plane_residual(plane, &luma_add_cbp[plane], &luma_add_coded_block_bits[plane]);
}

void code_chroma_residual(int *chroma_cbp)
{
  Macroblock *mb = current_mb();
  const int intra = mb_is_intra_mode(mb->mb_type);
  const int skipped = mb->mb_type == 0 && (img->type == P_SLICE || img->type == SP_SLICE);
  const int allowed = img->direct_without_residual != 1 && !skipped;
  const int rct = img->residue_transform_flag;
  const int W = img->mb_cr_size_x, H = img->mb_cr_size_y;
  // Inter macroblocks of SP slices, skipped ones too, are requantised with QS.
  const int sp = img->type == SP_SLICE && !intra;
  *chroma_cbp = 0;
  for (int uv = 0; uv < 2; uv++) {
    for (int y = 0; y < H; y += 4)
      for (int x = 0; x < W; x += 4) {
        if (intra) {
          copy_intra_chroma4x4(uv, x, y);
          continue;
        }
        int dir, l0_mode, l1_mode, l0_ref, l1_ref;
        // The table gives the motion owner of each chroma block: for yuv_format 1, the block at x
        // 4, y 4 looks up [1][1][1] and uses luma block 3.
        get_block8x8_modes_and_refs(chroma_block_b8[img->yuv_format][y / 4][x / 4], &dir,
                                    &l0_mode, &l1_mode, &l0_ref, &l1_ref);
        predict_inter_chroma4x4(uv, x, y, dir, l0_mode, l1_mode, l0_ref, l1_ref);
      }
    int (*rec)[16] = uv == 0 ? rct_cg_rec : rct_co_rec;
    // A skipped SP macroblock has no residual to send, yet its prediction still goes through the
    // quantiser, so a zero residual is passed instead of copying the prediction.
    if (sp && skipped) {
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          img->mb_residual[y][x] = 0;
      *chroma_cbp = transform_quant_chroma_sp(uv, *chroma_cbp);
      continue;
    }
    // Both components must leave something behind even when nothing is coded: zeros for the
    // inverse colour transform, or the prediction as the final samples.
    if (!allowed) {
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          if (rct)
            rec[y][x] = 0;
          else
            enc_picture->imgUV[uv][img->pix_c_y + y][img->pix_c_x + x] = img->mb_pred[y][x];
        }
      continue;
    }
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        img->mb_residual[y][x] =
            rct ? (uv == 0 ? rct_cg[y][x] : rct_co[y][x])
                : source_chroma[uv][img->opix_c_y + y][img->opix_c_x + x] - img->mb_pred[y][x];
    *chroma_cbp = sp ? transform_quant_chroma_sp(uv, *chroma_cbp) : transform_quant_chroma(uv, *chroma_cbp);
    // The second component reuses mb_residual, so the first one's reconstruction has to be saved
    // before the loop goes on.
    if (rct)
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          rec[y][x] = img->mb_residual[y][x];
  }
  // The chroma value sits above the four luma bits: luma 15 with chroma 2 gives 47. This is an
  // addition, so calling twice without resetting mb->cbp would count chroma twice.
  mb->cbp += 16 * *chroma_cbp;

  // Back from the transformed components to the three colour planes.
  if (rct)
    rct_inverse_block(0, 0, 16);
}

void rct_forward_intra_block(int x0, int y0, int w, const imgpel *luma_pred, int pred_stride)
{
  // The chroma predictions come from the candidates of the mode now stored in the macroblock, so
  // that mode must be set before the call.
  const int c = current_mb()->chroma_intra_mode;
  for (int j = 0; j < w; j++)
    for (int i = 0; i < w; i++) {
      const int y = y0 + j, x = x0 + i;
      const int sy = img->opix_y + y, sx = img->opix_x + x;
      // luma_pred starts at the block's own corner, unlike the chroma candidates, which are
      // addressed from the macroblock's corner. With a stride of 16, row 2 and column 3 read entry
      // 35.
      rct_pred[0][y][x] = luma_pred[j * pred_stride + i];
      rct_pred[1][y][x] = chroma_intra_candidates[0][c][y][x];
      rct_pred[2][y][x] = chroma_intra_candidates[1][c][y][x];
      const int rg = source_luma[sy][sx] - rct_pred[0][y][x];
      const int rb = source_chroma[0][sy][sx] - rct_pred[1][y][x];
      const int rr = source_chroma[1][sy][sx] - rct_pred[2][y][x];
      const int co = rr - rb;
      const int t = rb + (co >> 1);
      const int cg = rg - t;
      rct_co[y][x] = co;
      rct_cg[y][x] = cg;
      rct_y[y][x] = t + (cg >> 1);
    }
}

void rct_inverse_block(int x0, int y0, int w)
{
  for (int j = y0; j < y0 + w; j++)
    for (int i = x0; i < x0 + w; i++) {
      // Runs the lifting steps backwards: y 7, cg 5 and co 3 give t 7 - 2 = 5, g 10, b 5 - 1 = 4
      // and r 7. Quantisation can move these values, so each sum with its prediction is clipped to
      // the sample range.
      const int t = rct_y_rec[j][i] - (rct_cg_rec[j][i] >> 1);
      const int g = rct_cg_rec[j][i] + t;
      const int b = t - (rct_co_rec[j][i] >> 1);
      const int r = b + rct_co_rec[j][i];
      const int y = img->pix_y + j, x = img->pix_x + i;
      enc_picture->imgUV[0][y][x] = (imgpel)clip_chroma_sample(b + rct_pred[1][j][i]);
      enc_picture->imgY[y][x] = (imgpel)clip_luma_sample(g + rct_pred[0][j][i]);
      enc_picture->imgUV[1][y][x] = (imgpel)clip_chroma_sample(r + rct_pred[2][j][i]);
    }
}

// Compares source and reconstruction over all three planes, so rct_inverse_block must have written
// this square first. The differences are signed, so img->quad must accept negative indices.
int64 rct_block_distortion(int x0, int y0, int w)
{
  int64 d = 0;
  for (int j = y0; j < y0 + w; j++)
    for (int i = x0; i < x0 + w; i++) {
      const int sy = img->opix_y + j, sx = img->opix_x + i, y = img->pix_y + j, x = img->pix_x + i;
      d += img->quad[source_luma[sy][sx] - enc_picture->imgY[y][x]];
      d += img->quad[source_chroma[0][sy][sx] - enc_picture->imgUV[0][y][x]];
      d += img->quad[source_chroma[1][sy][sx] - enc_picture->imgUV[1][y][x]];
    }
  return d;
}
