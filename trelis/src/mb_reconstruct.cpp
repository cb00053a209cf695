#include "mb_reconstruct.h"
#include "macroblock.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/transform_tables.h"
#include "inter_pred.h"
#include "intra8x8_pred.h"
#include "intra_pred.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "motion.h"
#include "parset.h"
#include "erc_api.h"
#include "arideco.h"
#include "residue_transform.h"
#include "luma_add_modes.h"
#include "luma_add_reconstruct.h"
#include "sp_reconstruct.h"
#include "transform.h"
#include "transform8x8.h"
#include "vlc.h"
#include "fmo.h"
#include "cabac.h"

// The sixteen luma 4x4 blocks in decoding order, x + 4y.
static const byte block_decoding_order[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

void decode_ipcm_macroblock(ImageState *img)
{
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      dec_picture->imgY[img->pix_y + y][img->pix_x + x] = (imgpel)*pcm_cell(img, 0, x, y);
  if (dec_picture->chroma_format_idc != YUV400)
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < img->mb_cr_size_y; y++)
        for (int x = 0; x < img->mb_cr_size_x; x++)
          dec_picture->imgUV[uv][img->chroma_pix_y + y][img->chroma_pix_x + x] =
              (imgpel)*pcm_cell(img, 1 + uv, x, y);

  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  mb->qp = 0;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
      img->nonzero_counts[img->current_mb_nr][i][j] = 16;
  mb->skip_flag = 0;
  mb->coded_block_bits = 0xFFFF;
  cabac_reset_last_dquant();
}

// An 8x8 block reconstructed in place in res, into the plane; under the residue colour
// transform its residual (and, unless the block is intra 8x8, its prediction) into the stores.
static void put_block_8x8(ImageState *img, imgpel **plane, int (*res)[16], int ioff, int joff, int with_prediction)
{
  if (!img->residue_transform_flag) {
    for (int y = 0; y < 8; y++) {
      imgpel *row = plane[img->pix_y + joff + y] + img->pix_x + ioff;
      for (int x = 0; x < 8; x++)
        row[x] = (imgpel)res[ioff + x][joff + y];
    }
    return;
  }
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      rct_residual[0][ioff + x][joff + y] = res[ioff + x][joff + y];
      if (with_prediction)
        rct_prediction[0][ioff + x][joff + y] = img->mb_pred[ioff + x][joff + y];
    }
}

static inline int block_has_coefficients(const int (*coef)[4])
{
  int any = 0;
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++)
      any |= coef[x][y];
  return any != 0;
}

// The prediction of a w x h area, clipped, as the samples of every block without coefficients:
// the rows of the picture from the columns of mb_pred.
static void put_prediction(ImageState *img, imgpel **out, int x0, int y0, int w, int h, int bound)
{
  for (int y = 0; y < h; y++) {
    imgpel *row = out[y0 + y] + x0;
    for (int x = 0; x < w; x++) {
      const int v = img->mb_pred[x][y];
      row[x] = (imgpel)(v < 0 ? 0 : v > bound ? bound : v);
    }
  }
}

// The same from a prediction in rows, w samples wide. Samples have at most 14 bits, so they
// compare as signed 16-bit values, which the compiler can take eight at a time.
template <int w>
__attribute__((noinline)) static void put_rows_of(const imgpel (*rows)[16], imgpel **out, int x0, int y0, int h, int bound)
{
  // (through a local row: the compiler need not fear that the rows overlap)
  const int16_t b = (int16_t)bound;
  for (int y = 0; y < h; y++) {
    int16_t t[w];
    memcpy(t, rows[y], sizeof t);
    for (int x = 0; x < w; x++)
      t[x] = t[x] > b ? b : t[x];
    memcpy(out[y0 + y] + x0, t, sizeof t);
  }
}

static void put_prediction_rows(const imgpel (*rows)[16], imgpel **out, int x0, int y0, int w, int h, int bound)
{
  if (w == 16)
    put_rows_of<16>(rows, out, x0, y0, h, bound);
  else if (w == 8)
    put_rows_of<8>(rows, out, x0, y0, h, bound);
  else
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        out[y0 + y][x0 + x] = rows[y][x] > bound ? (imgpel)bound : rows[y][x];
}

// The inter predictions of whole macroblocks are made in the picture's order.
static imgpel prediction_in_rows[16][16];
// Stands for a prediction already in the picture (never read).
static const imgpel prediction_in_picture_mark[1][16] = {};
static const imgpel (*const prediction_in_picture)[16] = prediction_in_picture_mark;

// The stride of rows y0..y0+h-1 of out where they lie evenly apart, so that a whole prediction
// may go straight into them; 0 where they do not.
static ptrdiff_t even_row_stride(imgpel **out, int y0, int h)
{
  const ptrdiff_t stride = out[y0 + 1] - out[y0];
  for (int y = 2; y < h; y++)
    if (out[y0 + y] - out[y0] != y * stride)
      return 0;
  return stride;
}

// Sends the inter prediction of an area of h rows at (x0, y0) straight into the picture where
// allowed and the rows lie evenly apart, else into prediction_in_rows; returns the rows form
// that reconstruct_4x4_blocks takes.
static const imgpel (*predict_into(imgpel **out, int x0, int y0, int h, int allowed))[16]
{
  const ptrdiff_t stride = allowed ? even_row_stride(out, y0, h) : 0;
  if (stride <= 0) {
    set_prediction_rows(prediction_in_rows);
    return prediction_in_rows;
  }
  set_prediction_target(out[y0] + x0, stride);
  return prediction_in_picture;
}

// Blocks of 4x4 transforms whose prediction is whole before any of them is reconstructed
// (inter and Intra_16x16 macroblocks, chroma): the prediction goes into the picture at once and
// only the blocks with coefficients are transformed over it. The result is that of
// inverse_transform_4x4 block by block, which gives a block without coefficients its clipped
// prediction. The prediction is mb_pred, or rows when it is not null, or the picture's own samples
// when rows is prediction_in_picture.
static void reconstruct_4x4_blocks(ImageState *img, imgpel **out, int x0, int y0, int i, int j, int bx, int by,
                                   int chroma, const imgpel (*rows)[16])
{
  // a block that no writer marked holds only zeros
  if (!((img->coeff_blocks_written >> (4 * by + bx)) & 1) || !block_has_coefficients(img->mb_coeffs[bx][by]))
    return;
  // (never under the residue colour transform: its blocks are combined later)
  if (rows == prediction_in_picture)
    inverse_transform_4x4_in_place(img, bx, by, chroma, out, x0 + i, y0 + j);
  else if (rows != nullptr)
    inverse_transform_4x4_rows_into(img, &rows[j][i], bx, by, chroma, out, x0 + i, y0 + j);
  else
    inverse_transform_4x4_into(img, i, j, bx, by, chroma, out, x0 + i, y0 + j);
}

int reconstruct_plane_pass(ImageState *img, int plane, int sp)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  // Under the residue colour transform intra 4x4 and 8x8 blocks are predicted when the three
  // planes are combined (the transform never meets the extra planes: activation refuses it).
  const int rct = img->residue_transform_flag;
  imgpel **out = plane < 0 ? dec_picture->imgY : dec_picture->imgUV[plane];
  int (*res8)[16] = plane < 0 ? img->mb_residual : img->luma_add_residual[plane];
  const int coef_row = plane < 0 ? 0 : 4 + 4 * plane;

  int whole_prediction = !rct && !sp && !mb->luma_transform_size_8x8_flag;
  for (int b8 = 0; b8 < 4; b8++)
    if (mb->part8x8_mode[b8] == MBMODE_INTRA8x8 || mb->part8x8_mode[b8] == BLKMODE_INTRA4x4)
      whole_prediction = 0;
  const imgpel(*rows)[16] = nullptr;
  // The inter prediction of the whole plane first; the luma motion serves every plane.
  if (!mb_is_intra(mb)) {
    for (int b8 = 0; b8 < 4; b8++)
      assert(mb->part8x8_pred_dir[b8] <= 2 && "pred_dir<=2");
    if (whole_prediction)
      // (the extra planes keep the rows)
      rows = predict_into(out, img->pix_x, img->pix_y, 16, plane < 0);
    predict_inter_macroblock(img, plane + 1);
    set_prediction_rows(nullptr);
  }
  if (whole_prediction) {
    if (rows == prediction_in_picture) {
      // already there
    } else if (rows != nullptr)
      put_prediction_rows(rows, out, img->pix_x, img->pix_y, 16, 16, img->max_sample_value);
    else
      put_prediction(img, out, img->pix_x, img->pix_y, 16, 16, img->max_sample_value);
    // only the marked blocks can differ from their prediction
    for (uint64_t m = (img->coeff_blocks_written >> (4 * coef_row)) & 0xffff; m != 0; m &= m - 1) {
      const int b = __builtin_ctzll(m), i = b & 3, j = b >> 2;
      reconstruct_4x4_blocks(img, out, img->pix_x, img->pix_y, 4 * i, 4 * j, i, j + coef_row, 0, rows);
    }
    return 0;
  }
  for (int b8 = 0; b8 < 4; b8++) {
    int ioff8 = 8 * (b8 % 2), joff8 = 8 * (b8 / 2);
    if (mb->part8x8_mode[b8] == MBMODE_INTRA8x8) {
      // later blocks predict from this one, so it goes into the picture at once
      if (!rct) {
        if (plane < 0)
          intra8x8_pred_luma(img, b8);
        else
          intra8x8_pred_luma_add(img, b8, plane);
      }
      if (plane < 0)
        inverse_transform_8x8_luma(img, ioff8, joff8);
      else
        inverse_transform_8x8_luma_add(img, ioff8, joff8, plane);
      put_block_8x8(img, out, res8, ioff8, joff8, 0);
      continue;
    }
    for (int k = 4 * b8; k < 4 * b8 + 4; k++) {
      int i = block_decoding_order[k] & 3, j = block_decoding_order[k] >> 2;
      int ioff = 4 * i, joff = 4 * j;
      int b8i = i / 2 + 2 * (j / 2);
      if (mb->part8x8_mode[b8i] == BLKMODE_INTRA4x4 && !rct) {
        int bad = plane < 0 ? intra4x4_pred_luma(img, ioff, joff, img->block_x + i, img->block_y + j)
                            : intra4x4_pred_luma_add(img, ioff, joff, img->block_x + i, img->block_y + j, plane);
        if (bad)
          return 1;
      }
      if (mb->luma_transform_size_8x8_flag)
        continue;
      if (!sp && !rct) {
        inverse_transform_4x4_into(img, ioff, joff, i, j + coef_row, 0, out, 4 * (img->block_x + i),
                                   4 * (img->block_y + j));
        continue;
      }
      if (sp)
        reconstruct_sp_block_4x4(img, ioff, joff, i, j);
      else
        inverse_transform_4x4(img, ioff, joff, i, j + coef_row, 0);
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
          if (rct) {
            rct_prediction[0][ioff + x][joff + y] = img->mb_pred[ioff + x][joff + y];
            rct_residual[0][ioff + x][joff + y] = img->mb_residual[x][y];
          } else {
            out[4 * (img->block_y + j) + y][4 * (img->block_x + i) + x] = (imgpel)img->mb_residual[x][y];
          }
        }
    }
    if (mb->luma_transform_size_8x8_flag) {
      // one transform once all four predictions of the 8x8 block are made
      if (plane < 0)
        inverse_transform_8x8_luma(img, ioff8, joff8);
      else
        inverse_transform_8x8_luma_add(img, ioff8, joff8, plane);
      put_block_8x8(img, out, res8, ioff8, joff8, 1);
    }
  }
  return 0;
}

int decode_macroblock(ImageState *img, DecoderOptions *inp)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];

  if (mb->mb_type == MBMODE_IPCM) {
    decode_ipcm_macroblock(img);
    return 0;
  }
  // Inter macroblocks of SP slices and SI macroblocks are rebuilt through the QS quantiser.
  const int sp = (img->type == SP_SLICE && !mb_is_intra(mb)) || mb->mb_type == MBMODE_SI4x4;
  const int rct = img->residue_transform_flag;

  prepare_inter_macroblock(img);
  if (mb->mb_type == MBMODE_INTRA16x16)
    intra16x16_pred_luma(img, mb->ipred16x16_mode);
  if (img->type == B_SLICE && img->direct_spatial_mv_pred_flag &&
      (mb->mb_type == MBMODE_DIRECT_SKIP ||
       (mb->mb_type == MBMODE_8x8 && (mb->part8x8_mode[0] == 0 || mb->part8x8_mode[1] == 0 ||
                                      mb->part8x8_mode[2] == 0 || mb->part8x8_mode[3] == 0))))
    predict_direct_spatial_refs(img);

  if (reconstruct_plane_pass(img, -1, sp))
    return 1;
  // The extra planes of the 4:4:4 mode take the place of chroma.
  if (img->profile_idc == 166)
    return reconstruct_luma_add_planes(img);

  if (dec_picture->chroma_format_idc != YUV400) {
    int fmt = dec_picture->chroma_format_idc - 1;
    for (int uv = 0; uv < 2; uv++) {
      int intra = mb_is_intra(mb);
      const imgpel(*rows)[16] = nullptr;
      if (intra) {
        intra_pred_chroma(img, uv);
      } else {
        if (!rct && !sp)
          rows = predict_into(dec_picture->imgUV[uv], img->chroma_pix_x, img->chroma_pix_y, img->mb_cr_size_y, 1);
        predict_inter_chroma_macroblock(img, uv);
        set_prediction_rows(nullptr);
      }
      if (!rct && !sp) {
        imgpel **plane = dec_picture->imgUV[uv];
        if (rows == prediction_in_picture) {
          // already there
        } else if (rows != nullptr)
          put_prediction_rows(rows, plane, img->chroma_pix_x, img->chroma_pix_y, img->mb_cr_size_x,
                              img->mb_cr_size_y, img->max_sample_value_uv);
        else
          put_prediction(img, plane, img->chroma_pix_x, img->chroma_pix_y, img->mb_cr_size_x, img->mb_cr_size_y,
                         img->max_sample_value_uv);
        // chroma blocks sit in block rows 4 and on
        if ((img->coeff_blocks_written >> 16) == 0)
          continue;
        for (int b8 = 0; b8 < img->num_blk8x8_uv / 2; b8++)
          for (int b4 = 0; b4 < 4; b4++) {
            const int cb8 = b8 + uv * (img->num_blk8x8_uv / 2);
            reconstruct_4x4_blocks(img, plane, img->chroma_pix_x, img->chroma_pix_y, chroma_block_offset_x[fmt][b8][b4],
                                   chroma_block_offset_y[fmt][b8][b4], chroma_coef_col(fmt, cb8, b4),
                                   chroma_coef_row(fmt, cb8, b4), 1, rows);
          }
        continue;
      }
      for (int b8 = 0; b8 < img->num_blk8x8_uv / 2; b8++)
        for (int b4 = 0; b4 < 4; b4++) {
          int ioff = chroma_block_offset_x[fmt][b8][b4], joff = chroma_block_offset_y[fmt][b8][b4];
          if (sp)
            continue;
          int cb8 = b8 + uv * (img->num_blk8x8_uv / 2);
          inverse_transform_4x4(img, ioff, joff, chroma_coef_col(fmt, cb8, b4), chroma_coef_row(fmt, cb8, b4), 1);
          for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
              if (rct) {
                rct_prediction[uv + 1][ioff + x][joff + y] = img->mb_pred[ioff + x][joff + y];
                rct_residual[uv + 1][ioff + x][joff + y] = img->mb_residual[x][y];
              } else {
                dec_picture->imgUV[uv][img->chroma_pix_y + joff + y][img->chroma_pix_x + ioff + x] =
                    (imgpel)img->mb_residual[x][y];
              }
            }
        }
      if (sp) {
        // 4:2:0 only (the slice header refuses other formats): one 8x8 component.
        reconstruct_sp_chroma(img, 2 * uv);
        for (int r = 0; r < 2; r++)
          for (int c = 0; c < 2; c++) {
            inverse_transform_4x4(img, 4 * c, 4 * r, c + 2 * uv, 4 + r, 1);
            for (int y = 0; y < 4; y++)
              for (int x = 0; x < 4; x++)
                dec_picture->imgUV[uv][img->chroma_pix_y + 4 * r + y][img->chroma_pix_x + 4 * c + x] =
                    (imgpel)img->mb_residual[x][y];
          }
      }
    }
  }
  if (rct)
    return apply_residue_colour_transform(img);
  return 0;
}
