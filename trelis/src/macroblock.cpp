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


// Intra16x16 coded block patterns by (mb_type offset) >> 2.
static const int ICBPTAB[6] = {0, 16, 32, 15, 31, 47};

// The sixteen luma 4x4 blocks in decoding order, x + 4y.
static const byte block_decoding_order[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

int mb_is_intra(const Macroblock *mb)
{
  return mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_INTRA16x16 ||
         mb->mb_type == MBMODE_SI4x4 || mb->mb_type == MBMODE_INTRA8x8 || mb->mb_type == MBMODE_IPCM;
}

// Intra in the sense of the residual: the four modes that carry intra residual syntax.
static int residual_intra(const Macroblock *mb)
{
  return mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_INTRA16x16 ||
         mb->mb_type == MBMODE_SI4x4 || mb->mb_type == MBMODE_INTRA8x8;
}

static DataPartition *partition_of_kind(int kind)
{
  Slice *slice = img->currentSlice;
  // the transform size flag travels with the macroblock header
  int part = kind < 20 ? syntax_element_partition[slice->partition_mode][kind] : 0;
  return &slice->partArr[part];
}

void read_element_of_kind(SyntaxElement *se, int kind, MapFunction map, CabacReadFunction cabac_fn)
{
  DataPartition *dp = partition_of_kind(kind);
  se->kind = kind;
  se->map_fn = map;
  se->read_fn = cabac_fn;
  se->val1 = 0;
  se->val2 = 0;
  se->info = 0;
  se->length = 0;
  dp->read_element(se, img, inp, dp);
}

static int read_bits_of_kind(int kind, int n)
{
  SyntaxElement se;
  memset(&se, 0, sizeof(se));
  se.kind = kind;
  se.length = n;
  DataPartition *dp = partition_of_kind(kind);
  if (read_fixed_length(&se, dp->bitstream) < 0)
    return 0;
  return se.val1;
}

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
  memset(mb->mvd, 0, sizeof(mb->mvd));
  reset_luma_add_intra16x16_modes(mb);
  memset(img->mb_residual, 0, sizeof(img->mb_residual));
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
// mb_type mapping

static void set_all_blocks(Macroblock *mb, int mode, int dir)
{
  for (int i = 0; i < 4; i++) {
    mb->part8x8_mode[i] = mode;
    mb->part8x8_pred_dir[i] = dir;
  }
}

static void set_intra16x16(Macroblock *mb, int v)
{
  mb->mb_type = MBMODE_INTRA16x16;
  set_all_blocks(mb, 0, -1);
  mb->cbp = ICBPTAB[v >> 2];
  mb->ipred16x16_mode = v & 3;
}

static void set_ipcm(Macroblock *mb)
{
  mb->mb_type = MBMODE_IPCM;
  set_all_blocks(mb, 0, -1);
  mb->cbp = -1;
  mb->ipred16x16_mode = 0;
}

static void invalid_mb_type(int v)
{
  snprintf(error_text, ERROR_TEXT_SIZE, "invalid mb_type %d for this slice type", v);
  report_error_and_exit(error_text, 600);
}

void interpret_mb_type_i(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int v = mb->mb_type;
  if (v == 0) {
    mb->mb_type = MBMODE_INTRA4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
  } else if (v >= 1 && v <= 24) {
    set_intra16x16(mb, v - 1);
  } else if (v == 25) {
    set_ipcm(mb);
  } else {
    invalid_mb_type(v);
  }
}

void interpret_mb_type_si(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int v = mb->mb_type;
  if (v == 0) {
    mb->mb_type = MBMODE_SI4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
    img->si_macroblock_marks[img->mb_x][img->mb_y] = 1;
  } else if (v == 1) {
    mb->mb_type = MBMODE_INTRA4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
  } else if (v >= 2 && v <= 25) {
    set_intra16x16(mb, v - 2);
  } else if (v == 26) {
    set_ipcm(mb);
  } else {
    invalid_mb_type(v);
  }
}

void interpret_mb_type_p(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int v = mb->mb_type;
  if (v >= 0 && v <= 3) {
    mb->mb_type = v;
    set_all_blocks(mb, v, 0);
  } else if (v == 4 || v == 5) {
    mb->mb_type = MBMODE_8x8;
    img->ref_idx_all_zero = v == 5;
  } else if (v == 6) {
    mb->mb_type = MBMODE_INTRA4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
  } else if (v >= 7 && v <= 30) {
    set_intra16x16(mb, v - 7);
  } else if (v == 31) {
    set_ipcm(mb);
  } else {
    invalid_mb_type(v);
  }
}

// Directions of the two partitions of B 16x8 and 8x16 macroblocks, by (v - 4) / 2.
static const signed char b_partition_dirs[9][2] = {
  {0, 0}, {1, 1}, {0, 1}, {1, 0}, {0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};

void interpret_mb_type_b(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int v = mb->mb_type;
  if (v == 0) {
    mb->mb_type = MBMODE_DIRECT_SKIP;
    set_all_blocks(mb, 0, 2);
  } else if (v >= 1 && v <= 3) {
    mb->mb_type = MBMODE_16x16;
    set_all_blocks(mb, MBMODE_16x16, v - 1);
  } else if (v >= 4 && v <= 21) {
    const signed char *d = b_partition_dirs[(v - 4) / 2];
    if (v % 2 == 0) {
      mb->mb_type = MBMODE_16x8;
      set_all_blocks(mb, MBMODE_16x8, 0);
      mb->part8x8_pred_dir[0] = mb->part8x8_pred_dir[1] = d[0];
      mb->part8x8_pred_dir[2] = mb->part8x8_pred_dir[3] = d[1];
    } else {
      mb->mb_type = MBMODE_8x16;
      set_all_blocks(mb, MBMODE_8x16, 0);
      mb->part8x8_pred_dir[0] = mb->part8x8_pred_dir[2] = d[0];
      mb->part8x8_pred_dir[1] = mb->part8x8_pred_dir[3] = d[1];
    }
  } else if (v == 22) {
    mb->mb_type = MBMODE_8x8;
  } else if (v == 23) {
    mb->mb_type = MBMODE_INTRA4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
  } else if (v >= 24 && v <= 47) {
    set_intra16x16(mb, v - 24);
  } else if (v == 48) {
    set_ipcm(mb);
  } else {
    invalid_mb_type(v);
  }
}

void set_sub_mb_type(ImageState *img, Macroblock *mb, int sub_mb_type, int b8)
{
  static const signed char p_modes[5][2] = {{4, 0}, {5, 0}, {6, 0}, {7, 0}, {11, -1}};
  static const signed char b_modes[14][2] = {
    {0, 2}, {4, 0}, {4, 1}, {4, 2}, {5, 0}, {6, 0}, {5, 1},
    {6, 1}, {5, 2}, {6, 2}, {7, 0}, {7, 1}, {7, 2}, {11, -1}};
  const signed char *m;
  if (img->type == B_SLICE) {
    if (sub_mb_type < 0 || sub_mb_type > 13)
      goto invalid;
    m = b_modes[sub_mb_type];
  } else {
    if (sub_mb_type < 0 || sub_mb_type > 4)
      goto invalid;
    m = p_modes[sub_mb_type];
  }
  mb->part8x8_mode[b8] = m[0];
  mb->part8x8_pred_dir[b8] = m[1];
  return;
invalid:
  snprintf(error_text, ERROR_TEXT_SIZE, "invalid sub_mb_type %d", sub_mb_type);
  report_error_and_exit(error_text, 600);
}

// ---------------------------------------------------------------------------------------------
// Macroblock syntax

void clear_mb_motion_and_modes(ImageState *img)
{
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
  clear_coeff_blocks(img, 0, 4 + img->num_blk8x8_uv);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
      img->nonzero_counts[img->current_mb_nr][i][j] = 0;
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
static int *pcm_cell(ImageState *img, int plane, int x, int y)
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
  }
  cabac_set_neighbour_mbs();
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

// ---------------------------------------------------------------------------------------------
// Intra prediction modes

static int neighbour_mode_usable(ImageState *img, const NeighbourPosition *pix, const Macroblock *mb)
{
  if (!pix->available)
    return 0;
  if (active_pps->constrained_intra_pred_flag && !img->intra_block[pix->mb_addr])
    return 0;
  if (img->type == SI_SLICE && mb->mb_type == MBMODE_INTRA4x4) {
    int mx, my;
    mb_address_to_position(pix->mb_addr, &mx, &my);
    if (img->si_macroblock_marks[mx][my])
      return 0;
  }
  return 1;
}

void read_intra_block_modes(ImageState *img, int **modes)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  for (int b8 = 0; b8 < 4; b8++) {
    int mode8 = mb->part8x8_mode[b8];
    if (mode8 != BLKMODE_INTRA4x4 && mode8 != MBMODE_INTRA8x8)
      continue;
    int step = mode8 == BLKMODE_INTRA4x4 ? 1 : 2;
    for (int j = 0; j < 2; j += step)
      for (int i = 0; i < 2; i += step) {
        SyntaxElement se;
        memset(&se, 0, sizeof(se));
        se.kind = SE_INTRAPREDMODE;
        DataPartition *dp = partition_of_kind(SE_INTRAPREDMODE);
        if (active_pps->entropy_coding_mode_flag) {
          se.context = 4 * b8 + 2 * j + i;
          se.read_fn = cabac_read_intra_pred_mode;
          dp->read_element(&se, img, inp, dp);
        } else if (uvlc_read_intra_pred_mode(&se, img, inp, dp) < 0) {
          se.val1 = -1;
        }
        int bx = 2 * (b8 % 2) + i, by = 2 * (b8 / 2) + j;
        NeighbourPosition left, up;
        get_neighbour_4x4_luma(img->current_mb_nr, bx, by, -1, 0, &left);
        get_neighbour_4x4_luma(img->current_mb_nr, bx, by, 0, -1, &up);
        int up_mode = neighbour_mode_usable(img, &up, mb) ? modes[up.pos_x][up.pos_y] : -1;
        int left_mode = neighbour_mode_usable(img, &left, mb) ? modes[left.pos_x][left.pos_y] : -1;
        int predicted = (up_mode < 0 || left_mode < 0) ? DC_PRED : (up_mode < left_mode ? up_mode : left_mode);
        int mode = se.val1 == -1 ? predicted : (se.val1 < predicted ? se.val1 : se.val1 + 1);
        for (int jj = 0; jj < step; jj++)
          for (int ii = 0; ii < step; ii++)
            modes[img->block_x + bx + ii][img->block_y + by + jj] = mode;
      }
  }
}

void read_intra_pred_modes(ImageState *img, DecoderOptions *inp)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  read_intra_block_modes(img, img->intra_pred_modes);

  int intra = mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_INTRA16x16 ||
              mb->mb_type == MBMODE_SI4x4 || mb->mb_type == MBMODE_INTRA8x8 || mb->mb_type == MBMODE_IPCM;
  for (int b8 = 0; b8 < 4; b8++)
    intra |= mb->part8x8_mode[b8] == BLKMODE_INTRA4x4 || mb->part8x8_mode[b8] == MBMODE_INTRA8x8;

  if (intra && dec_picture->chroma_format_idc != YUV400 && img->profile_idc != 166) {
    SyntaxElement se;
    read_element_of_kind(&se, SE_INTRAPREDMODE, code_to_ue, cabac_read_chroma_pred_mode);
    mb->chroma_intra_mode = se.val1;
    if (mb->chroma_intra_mode < 0 || mb->chroma_intra_mode > 3)
      report_error_and_exit("illegal chroma intra pred mode!\n", 600);
  }
  if (img->profile_idc == 166)
    read_luma_add_intra_modes(img);
}

// ---------------------------------------------------------------------------------------------
// CAVLC residual blocks

static int nnz_neighbour(ImageState *img, NeighbourPosition *pix)
{
  // Only an intra macroblock loses its inter neighbours' counts (their residual may be lost
  // with its partition); an inter macroblock sees them all.
  if (pix->available && active_pps->constrained_intra_pred_flag &&
      img->currentSlice->partition_mode == 1 && mb_is_intra(&img->mb_data[img->current_mb_nr]))
    pix->available = img->intra_block[pix->mb_addr];
  return pix->available;
}

static int combine_nnz(int count, int sum)
{
  if (count == 2)
    return (sum + 1) >> 1;
  return sum;
}

int predict_nnz_luma(ImageState *img, int i, int j)
{
  NeighbourPosition pix;
  int count = 0, sum = 0;
  get_neighbour_4x4_luma(img->current_mb_nr, i, j, -1, 0, &pix);
  if (nnz_neighbour(img, &pix)) {
    sum += img->nonzero_counts[pix.mb_addr][pix.x][pix.y];
    count++;
  }
  get_neighbour_4x4_luma(img->current_mb_nr, i, j, 0, -1, &pix);
  if (nnz_neighbour(img, &pix)) {
    sum += img->nonzero_counts[pix.mb_addr][pix.x][pix.y];
    count++;
  }
  return combine_nnz(count, sum);
}

int predict_nnz_chroma(ImageState *img, int i, int j)
{
  NeighbourPosition pix;
  int count = 0, sum = 0;
  int bx, by, col_base, row_off;
  if (dec_picture->chroma_format_idc == YUV444) {
    row_off = j < 8 ? 4 : 8;
    bx = i;
    by = j - row_off;
    col_base = 0;
  } else {
    row_off = 4;
    bx = i % 2;
    by = j - 4;
    col_base = (i / 2) * 2;
  }
  get_neighbour_4x4_chroma(img->current_mb_nr, bx, by, -1, 0, &pix);
  if (nnz_neighbour(img, &pix)) {
    sum += img->nonzero_counts[pix.mb_addr][col_base + pix.x][pix.y + row_off];
    count++;
  }
  get_neighbour_4x4_chroma(img->current_mb_nr, bx, by, 0, -1, &pix);
  if (nnz_neighbour(img, &pix)) {
    sum += img->nonzero_counts[pix.mb_addr][col_base + pix.x][pix.y + row_off];
    count++;
  }
  return combine_nnz(count, sum);
}

static void bad_residual(const char *what)
{
  snprintf(error_text, ERROR_TEXT_SIZE, "readCoeff4x4_CAVLC: %s at mb %d", what, img->current_mb_nr);
  report_error_and_exit(error_text, 600);
}

void readCoeff4x4_CAVLC(ImageState *img, DecoderOptions *inp, int block_type, int i, int j,
                        int levels[16], int runs[16], int *number_of_coefficients)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int intra = mb_is_intra(mb);
  int max_coeff, kind, nc = 0;

  switch (block_type) {
  case Luma:
    max_coeff = 16;
    kind = intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER;
    nc = predict_nnz_luma(img, i, j);
    break;
  case Lum16DC:
    max_coeff = 16;
    kind = SE_LUM_DC_INTRA;
    nc = predict_nnz_luma(img, i, j);
    break;
  case Lum16AC:
    max_coeff = 15;
    kind = SE_LUM_AC_INTRA;
    nc = predict_nnz_luma(img, i, j);
    break;
  case ChrDC:
    max_coeff = img->num_cdc_coeff;
    kind = intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER;
    break;
  case ChrAC:
    max_coeff = 15;
    kind = intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER;
    nc = predict_nnz_chroma(img, i, j);
    break;
  default:
    report_error_and_exit("readCoeff4x4_CAVLC: invalid block type", 600);
  }

  DataPartition *dp = partition_of_kind(kind);
  SyntaxElement se;
  memset(&se, 0, sizeof(se));
  se.kind = kind;

  if (block_type == ChrDC) {
    read_coeff_token_chroma_dc(&se, dp);
  } else {
    se.val1 = nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3));
    read_coeff_token(&se, dp);
  }
  int num_coeff = se.val1;
  int num_trailing = se.val2;
  // A coeff_token may announce more coefficients than the block holds.
  if (num_coeff < 0 || num_coeff > max_coeff || num_trailing < 0 || num_trailing > 3 || num_trailing > num_coeff)
    bad_residual("TotalCoeff exceeds the block");
  if (block_type != ChrDC)
    img->nonzero_counts[img->current_mb_nr][i][j] = num_coeff;

  for (int k = 0; k < max_coeff; k++) {
    levels[k] = 0;
    runs[k] = 0;
  }
  *number_of_coefficients = num_coeff;
  if (num_coeff == 0)
    return;

  if (num_trailing > 0) {
    se.length = num_trailing;
    se.info = 0;
    read_fixed_length(&se, dp->bitstream);
    int code = se.info;
    int ntr = num_trailing;
    for (int k = num_coeff - 1; k > num_coeff - 1 - num_trailing; k--) {
      ntr--;
      levels[k] = ((code >> ntr) & 1) ? -1 : 1;
    }
  }

  if (num_coeff > num_trailing) {
    int level_two_or_higher = !(num_coeff > 3 && num_trailing == 3);
    int suffix_length = (num_coeff > 10 && num_trailing < 3) ? 1 : 0;
    static const int inc_threshold[7] = {0, 3, 6, 12, 24, 48, 32768};
    for (int k = num_coeff - 1 - num_trailing; k >= 0; k--) {
      se.info = 0;
      if (suffix_length == 0)
        read_level_vlc0(&se, dp);
      else
        read_level_vlcn(&se, suffix_length, dp);
      int level = se.info;
      if (level_two_or_higher) {
        level += level > 0 ? 1 : -1;
        level_two_or_higher = 0;
      }
      levels[k] = level;
      int abs_level = level < 0 ? -level : level;
      if (suffix_length < 6 && abs_level > inc_threshold[suffix_length])
        suffix_length++;
      if (k == num_coeff - 1 - num_trailing && abs_level > 3)
        suffix_length = 2;
    }
  }

  int zeros_left = 0;
  if (num_coeff < max_coeff) {
    se.val1 = num_coeff - 1;
    if (block_type == ChrDC)
      read_total_zeros_chroma_dc(&se, dp);
    else
      read_total_zeros(&se, dp);
    zeros_left = se.val1;
    if (zeros_left < 0 || zeros_left > max_coeff - num_coeff)
      bad_residual("total_zeros exceeds the block");
  }

  int idx = num_coeff - 1;
  while (zeros_left > 0 && idx > 0) {
    se.val1 = (zeros_left < 7 ? zeros_left : 7) - 1;
    read_run_before(&se, dp);
    if (se.val1 < 0 || se.val1 > zeros_left)
      bad_residual("run_before exceeds the zeros left");
    runs[idx] = se.val1;
    zeros_left -= se.val1;
    idx--;
  }
  runs[idx] = zeros_left;
}

// ---------------------------------------------------------------------------------------------
// Coded block pattern, QP delta and residual

static inline const byte (*scan_4x4(const Macroblock *mb))[2]
{
  return (img->structure != FRAME || mb->mb_field) ? scan_4x4_field : scan_4x4_frame;
}

static inline const byte (*scan_8x8(const Macroblock *mb))[2]
{
  return (img->structure != FRAME || mb->mb_field) ? scan_8x8_field : scan_8x8_frame;
}

// Cells of the chroma AC blocks, by chroma_format_idc - 1, chroma 8x8 block and 4x4 block.
static int chroma_coef_col(int fmt, int b8, int b4)
{
  if (fmt == 0)
    return 2 * b8 + b4 % 2;
  if (fmt == 1)
    return 2 * (b8 / 2) + b4 % 2;
  return 2 * (b8 % 2) + b4 % 2;
}

static int chroma_coef_row(int fmt, int b8, int b4)
{
  if (fmt == 0)
    return 4 + b4 / 2;
  if (fmt == 1)
    return 4 + 2 * (b8 % 2) + b4 / 2;
  return 4 + 2 * (b8 / 2) + b4 / 2;
}

// One residual block as (level, run) lists in scan order, in either entropy mode: CAVLC through
// readCoeff4x4_CAVLC with its block type at 4x4 block (i, j), CABAC as pairs of CABAC block
// type `category` (the first pair of kind kind_first, the others of kind_later) until a level
// of 0. The CABAC context inputs element_block_x/y, residual_of_intra_mb and residual_of_cr
// are set by the caller.
static void read_block_coeffs(int cavlc_type, int i, int j, int category, int kind_first, int kind_later,
                              int *levels, int *runs, int capacity, int *number_of_coefficients)
{
  // The residual of a data partition that did not arrive, or of a kind lost with an element it
  // depends on, is taken as absent: the blocks keep their prediction, and other partitions'
  // data are not misread.
  if (partition_of_kind(kind_first)->bitstream->error_flag || lost_element_is_lost(kind_first)) {
    *number_of_coefficients = 0;
    if (!active_pps->entropy_coding_mode_flag && cavlc_type != ChrDC)
      img->nonzero_counts[img->current_mb_nr][i][j] = 0;
    return;
  }
  if (!active_pps->entropy_coding_mode_flag) {
    readCoeff4x4_CAVLC(img, inp, cavlc_type, i, j, levels, runs, number_of_coefficients);
    return;
  }
  DataPartition *dp = partition_of_kind(kind_first);
  if (dp == partition_of_kind(kind_later) && dp->read_element == cabac_read_syntax_element) {
    DecodingEnvironment *dep = &dp->decoding_engine;
    // data partitions B and C of a CABAC slice may never have arrived
    if (dep->code_buffer == nullptr)
      report_error_and_exit("CABAC element in a partition without data", 500);
    int n = cabac_read_residual_block(img, dep, category, levels, runs, capacity);
    if (n > capacity)
      bad_residual("too many coefficients");
    *number_of_coefficients = n;
    return;
  }
  int n = 0;
  for (;;) {
    SyntaxElement se;
    se.context = category;
    read_element_of_kind(&se, n == 0 ? kind_first : kind_later, nullptr, cabac_read_run_level);
    if (se.val1 == 0)
      break;
    if (n == capacity)   // the reader hands out no more pairs than the block holds
      bad_residual("too many coefficients");
    levels[n] = se.val1;
    runs[n] = se.val2;
    n++;
  }
  *number_of_coefficients = n;
}

// Steps a run-walked scan position on; positions past the block are damaged data.
static int next_position(int pos, int run, int limit)
{
  pos += run + 1;
  if (pos >= limit)
    bad_residual("coefficient beyond the block");
  return pos;
}

static int picture_chroma_qp_offset(int uv)
{
  return uv == 0 ? dec_picture->chroma_qp_index_offset : dec_picture->second_chroma_qp_index_offset;
}

static void read_chroma_residual(ImageState *img, DecoderOptions *inp, int intra, int bypass)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int fmt = dec_picture->chroma_format_idc - 1;
  int levels[16], runs[16], num;

  clear_coeff_blocks(img, 4, 4 + img->num_blk8x8_uv);

  int qpc[2], qpc_div6[2], qpc_mod6[2];
  for (int c = 0; c < 2; c++) {
    int index = img->qp + picture_chroma_qp_offset(c);
    if (index < -img->bitdepth_chroma_qp_scale)
      index = -img->bitdepth_chroma_qp_scale;
    if (index > 51)
      index = 51;
    qpc[c] = index < 0 ? index : chroma_qp_table[index];
    qpc_div6[c] = (qpc[c] + img->bitdepth_chroma_qp_scale) / 6;
    qpc_mod6[c] = (qpc[c] + img->bitdepth_chroma_qp_scale) % 6;
  }

  int sp_si = (img->type == SP_SLICE && mb->mb_type != MBMODE_INTRA4x4 && mb->mb_type != MBMODE_INTRA16x16 &&
               mb->mb_type != MBMODE_INTRA8x8 && mb->mb_type != MBMODE_IPCM) ||
              (img->type == SI_SLICE && mb->mb_type == MBMODE_SI4x4);
  int rct = img->residue_transform_flag && (mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_INTRA8x8);

  img->residual_of_intra_mb = intra;
  int dc_kind = intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER;
  int ac_kind = intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER;
  if (mb->cbp > 15) {
    for (int c = 0; c < 2; c++) {
      int list = (intra ? 1 : 4) + c;
      if (fmt == 0) {
        int dc[4] = {0, 0, 0, 0};
        img->residual_of_cr = c;
        read_block_coeffs(ChrDC, 0, 0, 6, dc_kind, dc_kind, levels, runs, 16, &num);
        int pos = -1;
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 4);
          dc[pos] = clamp_coeff(levels[k]);
        }
        if (num > 0)
          mb->coded_block_bits |= (int64)0xf << (16 + 4 * c);
        for (int k = 0; k < 4; k++)
          img->chroma_dc_levels[k] = dc[k];
        if (!sp_si && !bypass) {
          inverse_chroma_dc_420(img, dc, c, qpc_div6[c], dequant_table4x4[list][qpc_mod6[c]][0][0]);
        } else {
          for (int k = 0; k < 4; k++) {
            mark_coeff_block(img, 2 * c + (k & 1), 4 + (k >> 1));
            img->mb_coeffs[2 * c + (k & 1)][4 + (k >> 1)][0][0] = dc[k];
          }
        }
      } else if (fmt == 1) {
        int qpdc = qpc[c] + 3 + img->bitdepth_chroma_qp_scale;
        int m[2][4];
        memset(m, 0, sizeof(m));
        img->residual_of_cr = c;
        read_block_coeffs(ChrDC, 0, 0, 8, dc_kind, dc_kind, levels, runs, 16, &num);
        int pos = -1;
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 8);
          m[chroma_dc_scan_422[pos][0]][chroma_dc_scan_422[pos][1]] = clamp_coeff(levels[k]);
        }
        if (num > 0)
          mb->coded_block_bits |= (int64)0xff << (16 + 8 * c);
        if (!bypass) {
          inverse_chroma_dc_422(img, m, c, qpdc / 6, dequant_table4x4[list][qpdc % 6][0][0]);
        } else {
          for (int x = 0; x < 2; x++)
            for (int y = 0; y < 4; y++) {
              mark_coeff_block(img, 2 * c + x, 4 + y);
              img->mb_coeffs[2 * c + x][4 + y][0][0] = m[x][y];
            }
        }
      } else {
        int r0 = 4 + 4 * c;
        img->residual_of_cr = c;
        read_block_coeffs(ChrDC, 0, 0, 9, dc_kind, dc_kind, levels, runs, 16, &num);
        int pos = -1;
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 16);
          mark_coeff_block(img, scan_4x4_frame[pos][0], r0 + scan_4x4_frame[pos][1]);
          img->mb_coeffs[scan_4x4_frame[pos][0]][r0 + scan_4x4_frame[pos][1]][0][0] = clamp_coeff(levels[k]);
        }
        if (num > 0)
          mb->coded_block_bits |= (int64)0xffff << (16 + 16 * c);
        int scale = dequant_table4x4[list][qpc_mod6[c]][0][0];
        if (!bypass && !rct) {
          inverse_chroma_dc_444(img, r0, qpc_div6[c], scale);
        } else if (!bypass) {
          for (int x = 0; x < 4; x++)
            for (int y = 0; y < 4; y++) {
              int *cell = &img->mb_coeffs[x][r0 + y][0][0];
              mark_coeff_block(img, x, r0 + y);
              *cell = dequant_4x4_level(*cell, scale, qpc_div6[c]);
            }
        }
      }
    }
  }

  if (mb->cbp < 32)
    for (int i = 0; i < 4; i++)
      for (int j = 4; j < 4 + img->num_blk8x8_uv; j++)
        img->nonzero_counts[img->current_mb_nr][i][j] = 0;

  if (mb->cbp > 31) {
    const byte (*scan)[2] = scan_4x4(mb);
    for (int b8 = 0; b8 < img->num_blk8x8_uv; b8++) {
      int c = b8 >= img->num_blk8x8_uv / 2 ? 1 : 0;
      int list = (intra ? 1 : 4) + c;
      img->residual_of_cr = c;
      for (int b4 = 0; b4 < 4; b4++) {
        int i = chroma_coef_col(fmt, b8, b4), j = chroma_coef_row(fmt, b8, b4);
        // the block's place inside its own component
        if (fmt == 0) {
          img->element_block_x = b4 % 2;
          img->element_block_y = b4 / 2;
        } else if (fmt == 1) {
          img->element_block_x = b4 % 2;
          img->element_block_y = 2 * (b8 % 2) + b4 / 2;
        } else {
          img->element_block_x = 2 * (b8 % 2) + b4 % 2;
          img->element_block_y = 2 * ((b8 % 4) / 2) + b4 / 2;
        }
        read_block_coeffs(ChrAC, i, j, 7, ac_kind, ac_kind, levels, runs, 16, &num);
        int pos = 0;
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 16);
          int x = scan[pos][0], y = scan[pos][1];
          mark_coeff_block(img, i, j);
          img->mb_coeffs[i][j][x][y] =
              bypass ? clamp_coeff(levels[k])
                     : dequant_4x4_level(levels[k], dequant_table4x4[list][qpc_mod6[c]][x][y], qpc_div6[c]);
          mb->coded_block_bits |= (int64)1 << (16 + 4 * b8 + b4);
        }
      }
    }
  }
}

// CABAC block type of the luma DC block of luma (block rows from 0) or an extra plane (4, 8).
static int plane_category_base(int row0)
{
  return row0 == 0 ? 0 : 10 + 6 * ((row0 - 4) / 4);
}

// One 8x8 block of a CABAC macroblock with the 8x8 transform: up to 64 coefficients, coded
// with its own coded_block_flag, dequantised into the residual store.
static void read_8x8_coeffs_cabac(int b8, int cbp, int category, int64 *bits, int (*residual)[16], int intra,
                                  int bypass, int qp_div6, int qp_mod6)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  img->residual_of_intra_mb = intra;
  if (!(cbp & (1 << b8)))
    return;
  int bx = 2 * (b8 % 2), by = 2 * (b8 / 2);
  img->element_block_x = bx;
  img->element_block_y = by;
  int levels[64], runs[64], num;
  read_block_coeffs(Luma, bx, by, category, intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER,
                    intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER, levels, runs, 64, &num);
  const byte (*scan8)[2] = scan_8x8(mb);
  int pos = -1;
  for (int k = 0; k < num; k++) {
    pos = next_position(pos, runs[k], 64);
    int x = scan8[pos][0], y = scan8[pos][1];
    *bits |= (int64)0x33 << (bx + 4 * by);
    residual[4 * bx + x][4 * by + y] =
        bypass ? clamp_coeff(levels[k])
               : dequant_8x8_level(levels[k], dequant_table8x8[intra ? 0 : 1][qp_mod6][x][y], qp_div6);
  }
}

static void read_8x8_of_plane(ImageState *img, int b8, int plane)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int qp = img->qp + img->bitdepth_luma_qp_scale;
  int bypass = qp == 0 && img->lossless_qpprime_y_zero_flag;
  if (plane < 0)
    read_8x8_coeffs_cabac(b8, mb->cbp, 2, &mb->coded_block_bits, img->mb_residual, residual_intra(mb), bypass,
                          qp / 6, qp % 6);
  else
    read_8x8_coeffs_cabac(b8, mb->luma_add_cbp[plane], 12 + 6 * plane, &mb->luma_add_coded_block_bits[plane],
                          img->luma_add_residual[plane], residual_intra(mb), bypass, qp / 6, qp % 6);
}

void read_luma8x8_coeffs_cabac(ImageState *img, DecoderOptions *inp, int b8)
{
  (void)inp;
  read_8x8_of_plane(img, b8, -1);
}

// The luma (or extra-plane) residual of one macroblock, into block rows row0..row0+3 of mb_coeffs.
static void read_luma_residual(ImageState *img, DecoderOptions *inp, int cbp, int row0, int64 *bits,
                               int (*residual)[16], int intra, int bypass, int qp_div6, int qp_mod6)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int i16 = mb->mb_type == MBMODE_INTRA16x16;
  int start = i16 ? 1 : 0;
  int levels[16], runs[16], num;
  const byte (*scan)[2] = scan_4x4(mb);
  const byte (*scan8)[2] = scan_8x8(mb);
  int cabac = active_pps->entropy_coding_mode_flag;
  int category = plane_category_base(row0) + (i16 ? 1 : 5);
  int kind_first = i16 ? SE_LUM_AC_INTRA : intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER;
  int kind_later = intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER;

  if (cabac && mb->luma_transform_size_8x8_flag) {
    for (int b8 = 0; b8 < 4; b8++)
      read_8x8_coeffs_cabac(b8, cbp, plane_category_base(row0) + 2, bits, residual, intra, bypass, qp_div6,
                            qp_mod6);
    return;
  }
  img->residual_of_intra_mb = intra;

  for (int b8 = 0; b8 < 4; b8++) {
    int bx = 2 * (b8 % 2), by = 2 * (b8 / 2);
    for (int j = by; j < by + 2; j++)
      for (int i = bx; i < bx + 2; i++) {
        if (!(cbp & (1 << b8))) {
          img->nonzero_counts[img->current_mb_nr][i][j] = 0;
          continue;
        }
        img->element_block_x = i;
        img->element_block_y = j;
        read_block_coeffs(i16 ? Lum16AC : Luma, i, j, category, kind_first, kind_later, levels, runs, 16, &num);
        int pos = start - 1;
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 16);
          if (!mb->luma_transform_size_8x8_flag) {
            int x = scan[pos][0], y = scan[pos][1];
            *bits |= (int64)1 << (i + 4 * j);
            mark_coeff_block(img, i, row0 + j);
            img->mb_coeffs[i][row0 + j][x][y] =
                bypass ? clamp_coeff(levels[k])
                       : dequant_4x4_level(levels[k], dequant_table4x4[intra ? 0 : 3][qp_mod6][x][y], qp_div6);
          } else {
            int b4 = (i - bx) + 2 * (j - by);
            int x8 = scan8[4 * pos + b4][0], y8 = scan8[4 * pos + b4][1];
            *bits |= (int64)0x33 << (bx + 4 * by);
            residual[4 * bx + x8][4 * by + y8] =
                bypass ? clamp_coeff(levels[k])
                       : dequant_8x8_level(levels[k], dequant_table8x8[intra ? 0 : 1][qp_mod6][x8][y8], qp_div6);
          }
        }
      }
  }
}

// The Intra_16x16 DC block of luma (row0 0) or an extra plane, DC values as read.
static void read_intra16x16_dc(ImageState *img, DecoderOptions *inp, int row0)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  const byte (*scan)[2] = scan_4x4(mb);
  int levels[16], runs[16], num;
  img->element_block_x = img->element_block_y = 0;
  img->residual_of_intra_mb = 1;
  read_block_coeffs(Lum16DC, 0, 0, plane_category_base(row0), SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, levels, runs, 16,
                    &num);
  int pos = -1;
  for (int k = 0; k < num; k++) {
    pos = next_position(pos, runs[k], 16);
    mark_coeff_block(img, scan[pos][0], row0 + scan[pos][1]);
    img->mb_coeffs[scan[pos][0]][row0 + scan[pos][1]][0][0] = clamp_coeff(levels[k]);
  }
}

void read_cbp_and_residual(ImageState *img, DecoderOptions *inp)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  SyntaxElement se;
  int i16 = mb->mb_type == MBMODE_INTRA16x16;
  int intra4 = mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_SI4x4 || mb->mb_type == MBMODE_INTRA8x8;
  int luma_add_cbp[2] = {0, 0};
  const int cabac = active_pps->entropy_coding_mode_flag;
  // A coded_block_pattern of 0 clears the QP delta context; with the extra planes only the
  // absence of mb_qp_delta does (their patterns count too).
  const int last_dquant = cabac ? cabac_last_dquant() : 0;

  if (!i16) {
    read_element_of_kind(&se, intra4 ? SE_CBP_INTRA : SE_CBP_INTER, intra4 ? code_to_cbp_intra : code_to_cbp_inter,
                         cabac_read_cbp);
    mb->cbp = se.val1;
    if (se.val1 < 0 || se.val1 > 47)
      report_error_and_exit("read_cbp_and_residual: invalid coded_block_pattern", 600);
  }
  if (img->profile_idc == 166) {
    for (int p = 0; p < 2; p++) {
      int intra_set = intra4 || i16;
      read_element_of_kind(&se, intra_set ? SE_CBP_INTRA : SE_CBP_INTER,
                           intra_set ? code_to_cbp_intra : code_to_cbp_inter, cabac_read_cbp);
      if (se.val1 < 0 || se.val1 > 47)
        report_error_and_exit("read_cbp_and_residual: invalid coded_block_pattern", 600);
      luma_add_cbp[p] = mb->luma_add_cbp[p] = se.val1;
    }
  }

  // transform_size_8x8_flag of inter macroblocks
  int inter_8x8_allowed = mb->mb_type == MBMODE_16x16 || mb->mb_type == MBMODE_16x8 || mb->mb_type == MBMODE_8x16 ||
                          (mb->mb_type == MBMODE_DIRECT_SKIP && img->type == B_SLICE &&
                           active_sps->direct_8x8_inference_flag) ||
                          mb->noSubMbPartSizeLessThan8x8Flag;
  if (!i16 && inter_8x8_allowed && mb->mb_type != MBMODE_INTRA4x4 && mb->mb_type != MBMODE_INTRA8x8 &&
      mb->mb_type != MBMODE_SI4x4 && ((mb->cbp | luma_add_cbp[0] | luma_add_cbp[1]) & 15) &&
      img->transform_8x8_mode_flag) {
    if (active_pps->entropy_coding_mode_flag) {
      read_element_of_kind(&se, SE_MBTYPE, nullptr, cabac_read_transform8x8_flag);
      mb->luma_transform_size_8x8_flag = se.val1;
    } else {
      mb->luma_transform_size_8x8_flag = read_bits_of_kind(SE_MBTYPE, 1);
    }
  }

  // The extra planes are dequantised at the macroblock's QP too: coefficients in them alone
  // bring mb_qp_delta.
  const int extra_planes = img->profile_idc == 166 && (luma_add_cbp[0] != 0 || luma_add_cbp[1] != 0);
  if (cabac && img->profile_idc == 166)
    cabac_restore_last_dquant(mb->cbp != 0 || i16 || extra_planes ? last_dquant : 0);
  if (mb->cbp != 0 || i16 || extra_planes) {
    int kind = (mb->mb_type == MBMODE_INTRA4x4 || i16 || mb->mb_type == MBMODE_INTRA8x8) ? SE_DELTA_QUANT_INTRA
                                                                                          : SE_DELTA_QUANT_INTER;
    read_element_of_kind(&se, kind, code_to_se, cabac_read_dquant);
    mb->delta_qp = se.val1;
    int qp_scale = img->bitdepth_luma_qp_scale;
    // Values beyond the standard's range do not occur in conforming streams.
    if (mb->delta_qp < -(26 + qp_scale / 2) || mb->delta_qp > 25 + qp_scale / 2) {
      snprintf(error_text, ERROR_TEXT_SIZE, "mb_qp_delta %d out of range at mb %d", mb->delta_qp,
               img->current_mb_nr);
      report_error_and_exit(error_text, 600);
    }
    img->qp = ((img->qp + mb->delta_qp + 52 + 2 * qp_scale) % (52 + qp_scale)) - qp_scale;
  }

  int intra = residual_intra(mb);
  int qp = img->qp + img->bitdepth_luma_qp_scale;
  int bypass = qp == 0 && img->lossless_qpprime_y_zero_flag;

  clear_coeff_blocks(img, 0, 4);

  if (i16) {
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        img->intra_pred_modes[img->block_x + i][img->block_y + j] = DC_PRED;
        set_luma_add_modes_dc(img, img->block_x + i, img->block_y + j);
      }
    read_intra16x16_dc(img, inp, 0);
    if (!bypass)
      inverse_dc_transform_16x16_luma(img);
  }

  int qp_div6 = qp / 6, qp_mod6 = qp % 6;
  mb->qp = img->qp;
  read_luma_residual(img, inp, mb->cbp, 0, &mb->coded_block_bits, img->mb_residual, intra, bypass, qp_div6, qp_mod6);

  if (img->profile_idc == 166) {
    clear_coeff_blocks(img, 4, 4 + img->num_blk8x8_uv < 12 ? 4 + img->num_blk8x8_uv : 12);
    for (int p = 0; p < 2; p++) {
      if (i16) {
        read_intra16x16_dc(img, inp, 4 + 4 * p);
        if (!bypass)
          inverse_dc_transform_16x16_luma_add(img, p);
      }
      mb->qp = img->qp;
      read_luma_residual(img, inp, luma_add_cbp[p], 4 + 4 * p, &mb->luma_add_coded_block_bits[p],
                         img->luma_add_residual[p], intra, bypass, qp_div6, qp_mod6);
    }
    return;
  }

  if (dec_picture->chroma_format_idc != YUV400)
    read_chroma_residual(img, inp, intra, bypass);
}

// ---------------------------------------------------------------------------------------------
// Reconstruction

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
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      if (img->residue_transform_flag) {
        rct_residual[0][ioff + x][joff + y] = res[ioff + x][joff + y];
        if (with_prediction)
          rct_prediction[0][ioff + x][joff + y] = img->mb_pred[ioff + x][joff + y];
      } else {
        plane[img->pix_y + joff + y][img->pix_x + ioff + x] = (imgpel)res[ioff + x][joff + y];
      }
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
static void put_rows_of(const imgpel (*rows)[16], imgpel **out, int x0, int y0, int h, int bound)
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

// Blocks of 4x4 transforms whose prediction is whole before any of them is reconstructed
// (inter and Intra_16x16 macroblocks, chroma): the prediction goes into the picture at once and
// only the blocks with coefficients are transformed over it. The result is that of
// inverse_transform_4x4 block by block, which gives a block without coefficients its clipped
// prediction. The prediction is mb_pred, or rows when it is not null.
static void reconstruct_4x4_blocks(ImageState *img, imgpel **out, int x0, int y0, int i, int j, int bx, int by,
                                   int chroma, const imgpel (*rows)[16])
{
  if (!block_has_coefficients(img->mb_coeffs[bx][by]))
    return;
  if (rows != nullptr)
    inverse_transform_4x4_rows(img, &rows[j][i], bx, by, chroma);
  else
    inverse_transform_4x4(img, i, j, bx, by, chroma);
  for (int y = 0; y < 4; y++) {
    imgpel *row = out[y0 + j + y] + x0 + i;
    for (int x = 0; x < 4; x++)
      row[x] = (imgpel)img->mb_residual[x][y];
  }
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
    if (whole_prediction) {
      set_prediction_rows(prediction_in_rows);
      rows = prediction_in_rows;
    }
    predict_inter_macroblock(img, plane + 1);
    set_prediction_rows(nullptr);
  }
  if (whole_prediction) {
    if (rows != nullptr)
      put_prediction_rows(rows, out, img->pix_x, img->pix_y, 16, 16, img->max_sample_value);
    else
      put_prediction(img, out, img->pix_x, img->pix_y, 16, 16, img->max_sample_value);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        reconstruct_4x4_blocks(img, out, img->pix_x, img->pix_y, 4 * i, 4 * j, i, j + coef_row, 0, rows);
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
        if (!rct && !sp) {
          set_prediction_rows(prediction_in_rows);
          rows = prediction_in_rows;
        }
        predict_inter_chroma_macroblock(img, uv);
        set_prediction_rows(nullptr);
      }
      if (!rct && !sp) {
        imgpel **plane = dec_picture->imgUV[uv];
        if (rows != nullptr)
          put_prediction_rows(rows, plane, img->chroma_pix_x, img->chroma_pix_y, img->mb_cr_size_x,
                              img->mb_cr_size_y, img->max_sample_value_uv);
        else
          put_prediction(img, plane, img->chroma_pix_x, img->chroma_pix_y, img->mb_cr_size_x, img->mb_cr_size_y,
                         img->max_sample_value_uv);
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
