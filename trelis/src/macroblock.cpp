#include "macroblock.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/transform_tables.h"
#include "image.h"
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

// ---------------------------------------------------------------------------------------------
// Macroblock start and end

void begin_macroblock(ImageState *img, DecoderOptions *inp, int mb_addr)
{
  (void)inp;
  (void)mb_addr;
  int n = img->current_mb_nr;
  if (n < 0 || n >= img->PicSizeInMbs)
    report_error_and_exit("begin_macroblock: macroblock address outside the picture", 100);

  if (img->MbaffFrameFlag) {
    img->mb_x = (n / 2) % img->PicWidthInMbs;
    img->mb_y = 2 * ((n / 2) / img->PicWidthInMbs) + (n % 2);
  } else {
    img->mb_x = n % img->PicWidthInMbs;
    img->mb_y = n / img->PicWidthInMbs;
  }
  img->block_x = 4 * img->mb_x;
  img->block_y = 4 * img->mb_y;
  img->pix_x = 16 * img->mb_x;
  img->pix_y = 16 * img->mb_y;
  img->chroma_pix_x = img->mb_x * img->mb_cr_size_x;
  img->chroma_pix_y = img->mb_y * img->mb_cr_size_y;

  Macroblock *mb = &img->mb_data[n];
  mb->slice_nr = img->current_slice_nr;
  mb->switching_slice = img->type == SP_SLICE || img->type == SI_SLICE;
  dec_picture->slice_id[img->mb_y][img->mb_x] = img->current_slice_nr;
  if (img->current_slice_nr > dec_picture->max_slice_id)
    dec_picture->max_slice_id = img->current_slice_nr;

  set_mb_neighbours();

  mb->qp = img->qp;
  mb->mb_type = 0;
  mb->delta_qp = 0;
  mb->cbp = 0;
  mb->luma_add_cbp[0] = mb->luma_add_cbp[1] = 0;
  mb->coded_block_bits = 0;
  mb->luma_add_coded_block_bits[0] = mb->luma_add_coded_block_bits[1] = 0;
  mb->cbf_bits = 0;
  mb->chroma_intra_mode = 0;
  // Only CABAC reads the differences, and only of macroblocks of its own slice.
  if (active_pps->entropy_coding_mode_flag)
    memset(mb->abs_mvd, 0, sizeof(mb->abs_mvd));
  reset_luma_add_intra16x16_modes(mb);
  if (img->mb_residual_clean != 0xf)
    clear_written_residual(img);
  if (img->profile_idc == 166)   // nothing else reads the extra planes' residual
    memset(img->luma_add_residual, 0, sizeof(img->luma_add_residual));

  Slice *slice = img->currentSlice;
  mb->filter_disable_idc = slice->disable_deblocking_filter_idc;
  mb->filter_alpha_c0_offset = slice->alpha_c0_offset;
  mb->filter_beta_offset = slice->beta_offset;
}

int end_macroblock(ImageState *img, DecoderOptions *inp, int eos_bit)
{
  img->decoded_mb_count++;
  if (img->decoded_mb_count >= img->PicSizeInMbs) {
    // the slice data must end here; whatever follows is not part of this picture
    nal_startcode_follows(img, inp, eos_bit);
    return 1;
  }
  img->current_mb_nr = fmo_next_mb_in_group(img->current_mb_nr);
  if (img->current_mb_nr == -1) {
    nal_startcode_follows(img, inp, eos_bit);
    return 1;
  }
  if (!nal_startcode_follows(img, inp, eos_bit))
    return 0;
  if (img->type == I_SLICE || img->type == SI_SLICE)
    return 1;
  if (active_pps->entropy_coding_mode_flag)
    return 1;
  return img->skip_run <= 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Macroblock syntax

void clear_mb_motion_and_modes(ImageState *img)
{
  note_motion_records_written(img->current_mb_nr);
  // The four block columns of a macroblock lie side by side in each row of the motion maps and
  // each column of the mode map: one short run each, row pointers looked up once.
  // (the maps' pointers in locals: the stores of reference indices may alias anything else)
  StorablePicture *p = dec_picture;
  const int x = img->block_x, y = img->block_y;
  for (int l = 0; l < 2; l++) {
    short ****mv = p->mv;
    signed char **ref = p->ref_idx[l];
    int64 **ids = p->ref_pic_id[l];
    for (int j = y; j < y + 4; j++) {
      memset(block_mv(mv, l, j, x), 0, 4 * 2 * sizeof(short));
      memset(&ref[j][x], -1, 4);
      int64 *id = &ids[j][x];
      id[0] = id[1] = id[2] = id[3] = INT64_MIN;
    }
  }
  int **mode_columns = img->intra_pred_modes;
  for (int i = x; i < x + 4; i++) {
    int *modes = &mode_columns[i][y];
    modes[0] = modes[1] = modes[2] = modes[3] = DC_PRED;
  }
  if (img->profile_idc == 166)   // only the 4:4:4 mode keeps the extra planes' modes
    for (int i = x; i < x + 4; i++)
      for (int j = y; j < y + 4; j++)
        set_luma_add_modes_dc(img, i, j);
}

void clear_mb_coefficients(void)
{
  const int blocks = 4 + img->num_blk8x8_uv;
  clear_coeff_blocks(img, 0, blocks);
  // (the rows in locals: the stores of counts may alias img's fields as far as the compiler knows;
  // 4:2:0 by a loop of fixed length, which the compiler writes as a few stores, where a loop of
  // the variable length becomes a call to memset per row)
  int **counts = img->nonzero_counts[img->current_mb_nr];
  if (blocks == 6) {
    for (int i = 0; i < 4; i++) {
      int *row = counts[i];
      for (int j = 0; j < 6; j++)
        row[j] = 0;
    }
    return;
  }
  for (int i = 0; i < 4; i++) {
    int *row = counts[i];
    for (int j = 0; j < blocks; j++)
      row[j] = 0;
  }
}

void infer_mb_field_flag(void)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  if (mb->mbAvailA)
    mb->mb_field = img->mb_data[mb->mbAddrA].mb_field;
  else if (mb->mbAvailB)
    mb->mb_field = img->mb_data[mb->mbAddrB].mb_field;
  else
    mb->mb_field = 0;
}

// Cell of mb_coeffs that keeps I_PCM sample (x, y) of plane 0 (Y), 1 (Cb) or 2 (Cr). The
// first index carries the row here. Each chroma format gives Cr cells of its own.
int *pcm_cell(ImageState *img, int plane, int x, int y)
{
  int i = y / 4, j = x / 4;
  if (plane == 1)
    j += 4;
  else if (plane == 2 && img->mb_cr_size_y == 8)   // 4:2:0
    i += 2, j += 4;
  else if (plane == 2)
    j += 4 + img->mb_cr_size_x / 4;
  mark_coeff_block(img, i, j);
  return &img->mb_coeffs[i][j][y % 4][x % 4];
}

void restart_decoding_engines(ImageState *img)
{
  Slice *slice = img->currentSlice;
  if (slice->partition_mode != 0 && slice->partition_mode != 1) {
    printf("Partition Mode is not supported\n");
    exit(1);
  }
  int parts = slice->partition_mode == 0 ? 1 : 3;
  for (int i = 0; i < parts; i++) {
    DataPartition *dp = &slice->partArr[i];
    Bitstream *bs = dp->bitstream;
    arideco_begin_decoding(&dp->decoding_engine, bs->streamBuffer, bs->read_pos, &bs->read_pos, img->type);
    dp->decoding_engine.data_length = bs->code_len;
  }
}

void read_ipcm_samples(ImageState *img, DecoderOptions *inp, DataPartition *dp)
{
  (void)inp;
  Bitstream *bs = dp->bitstream;
  SyntaxElement se;
  memset(&se, 0, sizeof(se));
  se.kind = SE_MBTYPE;
  if (active_pps->entropy_coding_mode_flag) {
    // The samples start at the byte where the arithmetic decoder stopped; each has the bit
    // depth of its plane, and together they fill whole bytes.
    long bitpos = 8L * bs->read_pos;
    int planes = dec_picture->chroma_format_idc != YUV400 ? 3 : 1;
    for (int plane = 0; plane < planes; plane++) {
      int w = plane ? img->mb_cr_size_x : 16;
      int h = plane ? img->mb_cr_size_y : 16;
      int depth = plane ? img->bitdepth_chroma : img->bitdepth_luma;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          int v = 0;
          for (int b = 0; b < depth; b++, bitpos++) {
            long byte_pos = bitpos >> 3;
            int bit = byte_pos < bs->code_len ? (bs->streamBuffer[byte_pos] >> (7 - (bitpos & 7))) & 1 : 0;
            v = (v << 1) | bit;
          }
          *pcm_cell(img, plane, x, y) = v;
        }
    }
    bs->read_pos = (int)((bitpos + 7) >> 3);
    restart_decoding_engines(img);
    return;
  }
  if (bs->bit_offset % 8 != 0) {
    se.length = 8 - bs->bit_offset % 8;
    read_fixed_length(&se, bs);
  }
  int planes = dec_picture->chroma_format_idc != YUV400 ? 3 : 1;
  for (int plane = 0; plane < planes; plane++) {
    int w = plane ? img->mb_cr_size_x : 16;
    int h = plane ? img->mb_cr_size_y : 16;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        se.length = plane ? img->bitdepth_chroma : img->bitdepth_luma;
        se.val1 = 0;
        read_fixed_length(&se, bs);
        *pcm_cell(img, plane, x, y) = se.val1;
      }
  }
}

// CABAC P, SP and B slices: mb_skip_flag and, in MBAFF frames, the pair's field decoding flag
// (read after the skip flag, looked ahead from the bottom macroblock for a skipped top one).
static void read_cabac_skip_and_field(ImageState *img, Macroblock *mb, int odd, int top_skipped)
{
  SyntaxElement se;
  if (img->MbaffFrameFlag && (!odd || top_skipped))
    infer_mb_field_flag();
  cabac_set_neighbour_mbs();
  read_element_of_kind(&se, SE_MBTYPE, nullptr, cabac_read_skip_flag);
  mb->mb_type = se.val1;
  mb->skip_flag = se.val1 == 0;
  if (img->type == B_SLICE) {
    mb->cbp = se.val2;
    if (se.val1 == 0)
      img->skip_run = 0;
  }
  if (img->MbaffFrameFlag) {
    if (!odd && mb->mb_type == 0) {
      SyntaxElement peek;
      memset(&peek, 0, sizeof(peek));
      peek.kind = SE_MBTYPE;
      cabac_peek_bottom_mb_skip_and_field(&peek, img, inp, partition_of_kind(SE_MBTYPE));
    } else if ((!odd || top_skipped) && mb->mb_type != 0) {
      read_element_of_kind(&se, SE_MBTYPE, nullptr, cabac_read_field_flag);
      mb->mb_field = se.val1;
    }
    // the field flag just read or looked ahead moves the neighbours of a pair; elsewhere they stay
    cabac_set_neighbour_mbs();
  }
}

int read_macroblock(ImageState *img, DecoderOptions *inp)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int odd = img->current_mb_nr % 2;
  SyntaxElement se;

  int cabac = active_pps->entropy_coding_mode_flag;

  int top_skipped = 0;
  if (img->MbaffFrameFlag && odd) {
    Macroblock *top = &img->mb_data[img->current_mb_nr - 1];
    top_skipped = img->type == B_SLICE ? top->skip_flag : top->mb_type == 0;
  }
  mb->mb_field = (img->MbaffFrameFlag && odd) ? img->mb_data[img->current_mb_nr - 1].mb_field : 0;
  mb->qp = img->qp;

  if (img->type == I_SLICE || img->type == SI_SLICE) {
    if (img->MbaffFrameFlag && !odd) {
      if (cabac) {
        read_element_of_kind(&se, SE_MBTYPE, nullptr, cabac_read_field_flag);
        mb->mb_field = se.val1;
      } else {
        mb->mb_field = read_bits_of_kind(SE_MBTYPE, 1);
      }
    }
    if (cabac)
      cabac_set_neighbour_mbs();
    read_element_of_kind(&se, SE_MBTYPE, code_to_ue, cabac_read_mb_type);
    mb->mb_type = se.val1;
    mb->skip_flag = 0;
  } else if (cabac) {
    read_cabac_skip_and_field(img, mb, odd, top_skipped);
    if (mb->mb_type != 0) {
      read_element_of_kind(&se, SE_MBTYPE, nullptr, cabac_read_mb_type);
      mb->mb_type = se.val1;
    }
  } else {
    if (img->skip_run == -1) {
      read_element_of_kind(&se, SE_MBTYPE, code_to_ue);
      img->skip_run = se.val1;
    }
    if (img->skip_run == 0) {
      if (img->MbaffFrameFlag && (!odd || top_skipped))
        mb->mb_field = read_bits_of_kind(SE_MBTYPE, 1);
      read_element_of_kind(&se, SE_MBTYPE, code_to_ue);
      mb->mb_type = se.val1;
      if (img->type == P_SLICE || img->type == SP_SLICE) {
        // P mb_type 0 to 30; the numbering here starts at 1 (0 is P_Skip)
        if (mb->mb_type > 30)
          invalid_mb_type(mb->mb_type);
        mb->mb_type++;
      }
      img->skip_run = -1;
      mb->skip_flag = 0;
    } else {
      img->skip_run--;
      mb->mb_type = 0;
      mb->skip_flag = 1;
      if (img->MbaffFrameFlag && !odd) {
        if (img->skip_run == 0) {
          // the bottom macroblock is coded: its field flag, read ahead, holds for the pair
          DataPartition *dp = partition_of_kind(SE_MBTYPE);
          mb->mb_field = read_bits_of_kind(SE_MBTYPE, 1);
          dp->bitstream->bit_offset--;
        } else {
          // both skipped: inferred from the left pair, else the upper pair
          int n = img->current_mb_nr;
          int w2 = 2 * img->PicWidthInMbs;
          if (mb_available(n - 2, n) && n % w2 != 0)
            mb->mb_field = img->mb_data[n - 2].mb_field;
          else if (mb_available(n - w2, n))
            mb->mb_field = img->mb_data[n - w2].mb_field;
          else
            mb->mb_field = 0;
        }
      }
    }
  }
  mb->error_flag = 0;

  dec_picture->mb_field[img->current_mb_nr] = (byte)mb->mb_field;
  img->si_macroblock_marks[img->mb_x][img->mb_y] = 0;

  switch (img->type) {
  case I_SLICE:
    interpret_mb_type_i(img);
    break;
  case SI_SLICE:
    interpret_mb_type_si(img);
    break;
  case B_SLICE:
    interpret_mb_type_b(img);
    break;
  default:
    interpret_mb_type_p(img);
    break;
  }

  if (img->MbaffFrameFlag && mb->mb_field) {
    img->num_ref_idx_active[0] <<= 1;
    img->num_ref_idx_active[1] <<= 1;
  }
  mb->noSubMbPartSizeLessThan8x8Flag =
      !(mb->mb_type == MBMODE_DIRECT_SKIP && img->type == B_SLICE && !active_sps->direct_8x8_inference_flag);

  mb->luma_transform_size_8x8_flag = 0;
  if (mb->mb_type == MBMODE_INTRA4x4 && img->transform_8x8_mode_flag) {
    if (cabac) {
      read_element_of_kind(&se, SE_TRANSFORM_SIZE_FLAG, nullptr, cabac_read_transform8x8_flag);
      mb->luma_transform_size_8x8_flag = se.val1;
    } else {
      mb->luma_transform_size_8x8_flag = read_bits_of_kind(SE_TRANSFORM_SIZE_FLAG, 1);
    }
    if (mb->luma_transform_size_8x8_flag) {
      mb->mb_type = MBMODE_INTRA8x8;
      set_all_blocks(mb, MBMODE_INTRA8x8, -1);
    }
  }

  // Inter macroblocks of SP slices are inter too: constrained intra prediction excludes them.
  if (active_pps->constrained_intra_pred_flag &&
      (img->type == P_SLICE || img->type == SP_SLICE || img->type == B_SLICE) && !mb_is_intra(mb))
    img->intra_block[img->current_mb_nr] = 0;

  if (mb->mb_type == MBMODE_8x8) {
    for (int b8 = 0; b8 < 4; b8++) {
      read_element_of_kind(&se, SE_MBTYPE, code_to_ue, cabac_read_sub_mb_type);
      set_sub_mb_type(img, mb, se.val1, b8);
      int m = mb->part8x8_mode[b8];
      if (!(m == BLKMODE_8x8 || (m == 0 && active_sps->direct_8x8_inference_flag)))
        mb->noSubMbPartSizeLessThan8x8Flag = 0;
    }
    clear_mb_motion_and_modes(img);
    read_motion_info(img, inp);
  } else {
    clear_mb_motion_and_modes(img);
  }

  if (mb->mb_type == MBMODE_DIRECT_SKIP && img->type == B_SLICE && img->skip_run >= 0) {
    // B_Skip: no further syntax; its direct motion is derived in reconstruction
    mb->cbp = 0;
    mb->luma_add_cbp[0] = mb->luma_add_cbp[1] = 0;
    clear_mb_coefficients();
    if (cabac)
      img->skip_run = -1;
    return 1;
  }
  if (mb->mb_type == MBMODE_DIRECT_SKIP && img->type != B_SLICE) {
    // P_Skip
    mb->cbp = 0;
    mb->luma_add_cbp[0] = mb->luma_add_cbp[1] = 0;
    clear_mb_coefficients();
    set_p_skip_motion(img);
    return 1;
  }
  if (mb->mb_type == MBMODE_IPCM) {
    read_ipcm_samples(img, inp, partition_of_kind(SE_MBTYPE));
    return 1;
  }
  read_intra_pred_modes(img, inp);
  if (mb->mb_type != MBMODE_DIRECT_SKIP && mb->mb_type != MBMODE_8x8 && !mb_is_intra(mb))
    read_motion_info(img, inp);
  read_cbp_and_residual(img, inp);
  return 1;
}
