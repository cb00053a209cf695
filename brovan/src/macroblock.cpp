#include "macroblock.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "cabac.h"
#include "luma_add_modes.h"
#include "macroblock_cabac.h"
#include "mb_access.h"
#include "sp_transform.h"
#include "mbuffer.h"
#include "parset.h"
#include "parsetcommon.h"
#include "ratectl.h"
#include "slice.h"
#include "vlc.h"
#include "fast_full_search.h"
#include "fmo.h"
#include "mc_prediction.h"
#include "transform8x8.h"

int pair_frame_delta_qp, pair_frame_qp, pair_field_delta_qp, pair_field_qp;

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// The header and texture bits of a written macroblock as rate control counts them.
static int rc_header_bits_of(const Macroblock *mb)
{
  const int *b = mb->bitcounter;
  return b[BITS_MB_MODE] + b[BITS_INTER_MB] + b[BITS_CBP_MB] + b[BITS_DELTA_QUANT_MB];
}

static int rc_texture_bits_of(const Macroblock *mb)
{
  const int *b = mb->bitcounter;
  return b[BITS_COEFF_Y_MB] + b[BITS_COEFF_UV_MB] + b[BITS_COEFF_ADD1_MB] + b[BITS_COEFF_ADD2_MB];
}

// ---------------------------------------------------------------------------------------------
// Macroblock start and end

void set_mb_position(int mb_addr)
{
  img->current_mb_nr = mb_addr;
  mb_address_to_position(mb_addr, &img->mb_x, &img->mb_y);
  img->block_x = 4 * img->mb_x;
  img->block_y = 4 * img->mb_y;
  img->pix_x = 4 * img->block_x;
  img->pix_y = 4 * img->block_y;
  img->opix_x = img->pix_x;
  Macroblock *mb = &img->mb_data[mb_addr];
  if (img->MbaffFrameFlag && mb->mb_field) {
    const int bottom = mb_addr % 2;
    source_luma = bottom ? imgY_org_bot : imgY_org_top;
    source_chroma = bottom ? imgUV_org_bot : imgUV_org_top;
    img->opix_y = 16 * (img->mb_y / 2);
    mb->list_offset = bottom ? 4 : 2;
  } else if (img->MbaffFrameFlag) {
    source_luma = source_frame_luma;
    source_chroma = source_frame_chroma;
    img->opix_y = img->pix_y;
    mb->list_offset = 0;
  } else {
    img->opix_y = img->pix_y;
    mb->list_offset = 0;
  }
  if (img->yuv_format != 0) {
    img->pix_c_x = (img->mb_cr_size_x * img->pix_x) >> 4;
    img->pix_c_y = (img->mb_cr_size_y * img->pix_y) >> 4;
    img->opix_c_x = (img->mb_cr_size_x * img->opix_x) >> 4;
    img->opix_c_y = (img->mb_cr_size_y * img->opix_y) >> 4;
  }
}

// Moves the QP of a macroblock that starts from its predicted QP towards the basic unit's,
// closing the unit first where the macroblocks coded so far fill whole units; mb_qp_delta
// spans only so much.
static void move_towards_unit_qp(Macroblock *mb, int mb_addr)
{
  const int max_delta = 25 + img->qp_bd_offset_luma / 2;
  const int min_delta = 26 + img->qp_bd_offset_luma / 2;
  rc_close_basic_unit_if_due();
  if (mb_addr == 0)
    img->rc_unit_qp = img->qp;
  int predicted = img->rc_unit_qp;
  if (predicted < mb->qp - min_delta)
    predicted = mb->qp - min_delta;
  if (predicted > mb->qp + max_delta)
    predicted = mb->qp + max_delta;
  mb->rc_predicted_qp = predicted;
  const int d = mb->delta_qp + predicted - mb->qp;
  int change;
  if (d < -min_delta) {
    change = -min_delta - mb->delta_qp;
    img->qp += change;
    mb->delta_qp = -min_delta;
  } else if (d > max_delta) {
    change = max_delta - mb->delta_qp;
    img->qp += change;
    mb->delta_qp = max_delta;
  } else {
    mb->delta_qp = d;
    change = predicted - mb->qp;
    img->qp = predicted;
  }
  mb->qp = img->qp;
  mb->rc_qp_change = change;
}

// The QP under rate control. At frame level, and in I and B slices, the picture QP. In P
// slices under basic-unit control the macroblock starts from the predicted QP (whether or not
// the previous macroblock sent its delta, the QP it left is the prediction) and moves towards
// the unit's QP. In an MBAFF frame only the top macroblock of a pair does so: the frame top
// macroblock, and the top field macroblock takes the QP that the frame top reached in the
// pair's frame trial; with MbInterlace 1, where no pair is tried as frame macroblocks, the top
// field macroblock itself (else no unit would ever close and the QP would stay the picture's
// first). The bottom macroblock keeps the top one's QP. The final coding of a pair puts the
// decided values back.
static void set_rate_controlled_qp(Macroblock *mb, int mb_addr)
{
  if (img->rc_basic_unit >= img->rc_mbs_per_frame || img->type != P_SLICE) {
    mb->delta_qp = 0;
    mb->qp = img->qp;
    return;
  }
  mb->qp = mb->prev_qp;
  mb->delta_qp = 0;
  img->qp = mb->qp;
  if (!img->MbaffFrameFlag) {
    move_towards_unit_qp(mb, mb_addr);
    return;
  }
  if (mb_addr & 1)
    return;
  if (!mb->mb_field || input->MbInterlace == 1) {
    move_towards_unit_qp(mb, mb_addr);
    pair_frame_delta_qp = pair_field_delta_qp = mb->delta_qp;
    pair_frame_qp = pair_field_qp = mb->qp;
  } else if (input->MbInterlace == 2) {
    mb->qp = img->qp = pair_field_qp;
    mb->delta_qp = mb->qp - mb->prev_qp;
  }
}

void begin_macroblock(int mb_addr, int mb_field)
{
  Macroblock *mb = &img->mb_data[mb_addr];
  Slice *slice = img->currentSlice;

  mb->mb_field = mb_field;
  if (enc_picture && enc_picture->mb_field)
    enc_picture->mb_field[mb_addr] = (byte)mb_field;
  set_mb_position(mb_addr);

  if ((input->SliceMode == 2 || input->SliceMode == 3) && img->skip_run == 0) {
    for (int i = 0; i < slice->max_part_nr; i++) {
      Bitstream *bs = slice->partArr[i].bitstream;
      bs->saved_bits_to_go = bs->bits_to_go;
      bs->saved_byte_count = bs->byte_count;
      bs->saved_pending_byte = bs->pending_byte;
      if (input->SymbolMode == 1)
        arienco_save_state(&slice->partArr[i].ee_cabac);
    }
  }

  mb->slice_nr = img->current_slice_nr;
  mb->qpsp = img->qpsp;

  // A decoder predicts the QP from the previous macroblock of the slice and the first one of a
  // slice from the slice QP (and its mb_qp_delta context from no neighbour), so a predecessor in
  // another slice does not count.
  const int p = fmo_prev_mb_in_group(mb_addr);
  if (p >= 0 && img->mb_data[p].slice_nr == mb->slice_nr) {
    mb->prev_qp = img->mb_data[p].qp;
    mb->prev_delta_qp = img->mb_data[p].delta_qp;
  } else {
    mb->prev_qp = slice->qp;
    mb->prev_delta_qp = 0;
  }
  if (!input->RateControlEnable) {
    mb->qp = slice->qp;
    mb->delta_qp = mb->qp - mb->prev_qp;
    pair_frame_delta_qp = pair_field_delta_qp = mb->delta_qp;
    pair_frame_qp = pair_field_qp = mb->qp;
  } else {
    set_rate_controlled_qp(mb, mb_addr);
  }

  mb->syntax_element_count = 0;
  if (active_pps && active_pps->deblocking_filter_control_present_flag) {
    mb->deblock_disable_idc = img->loop_filter_disable_idc;
    mb->deblock_alpha_offset = img->loop_filter_alpha_c0_offset;
    mb->deblock_beta_offset = img->loop_filter_beta_offset;
  } else {
    mb->deblock_disable_idc = mb->deblock_alpha_offset = mb->deblock_beta_offset = 0;
  }

  set_mb_neighbours();
  if (input->SymbolMode == 1)
    cabac_set_neighbour_mbs();

  if (enc_picture && enc_picture->ref_idx)
    for (int list = 0; list < 2; list++)
      for (int j = img->block_y; j < img->block_y + 4; j++)
        for (int i = img->block_x; i < img->block_x + 4; i++) {
          enc_picture->ref_idx[list][j][i] = -1;
          enc_picture->mv[list][j][i][0] = enc_picture->mv[list][j][i][1] = 0;
          enc_picture->ref_pic_id[list][j][i] = -1;
        }

  mb->mb_type = 0;
  mb->coded_block_bits = 0;
  mb->cbp = 0;
  luma_add_cbp[0] = luma_add_cbp[1] = 0;
  luma_add_coded_block_bits[0] = luma_add_coded_block_bits[1] = 0;
  mb->cbf_bits = 0;
  mb->chroma_intra_mode = 0;
  memset(mb->mvd, 0, sizeof(mb->mvd));
  memset(mb->intra_mode_codes, 2, sizeof(mb->intra_mode_codes));
  memset(mb->intra8x8_mode_codes, 2, sizeof(mb->intra8x8_mode_codes));
  reset_luma_add_mode_codes(mb);

  if (input->UseConstrainedIntraPred)
    img->intra_block[mb_addr] = 1;

  // The first macroblock of a slice keeps the slice header bits booked on it.
  if (mb_addr == 0 || img->mb_data[mb_addr - 1].slice_nr == mb->slice_nr)
    mb->bitcounter[BITS_HEADER] = 0;
  for (int k = BITS_MB_MODE; k < MAX_BITCOUNTER_MB; k++)
    mb->bitcounter[k] = 0;

  // The fast full search's block SADs belong to the previous macroblock.
  if (!input->UseFME)
    reset_fast_full_search();
}

// Writes a pending skip run as one mb_skip_run element; returns its bits.
static int write_skip_run_element(void)
{
  Macroblock *mb = current_mb();
  SyntaxElement *se = &img->syntax_elements[mb->syntax_element_count];
  se->kind = SE_MB_HEADER;
  se->val1 = img->skip_run;
  se->val2 = 0;
  se->map_fn = ue_to_code;
  DataPartition *dp =
      &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][SE_MB_HEADER]];
  dp->write_element(se, dp);
  return se->length;
}

int slice_too_big(int rlc_bits)
{
  const Slice *slice = img->currentSlice;
  if (input->SymbolMode == 1) {
    for (int i = 0; i < slice->max_part_nr; i++)
      if (arienco_count_written_bits(&slice->partArr[i].ee_cabac) > 8 * input->SliceArgument)
        return 1;
    return 0;
  }
  for (int i = 0; i < slice->max_part_nr; i++) {
    const Bitstream *bs = slice->partArr[i].bitstream;
    int bytes = bs->byte_count;
    if (bs->bits_to_go < 8)
      bytes++;
    if (bs->bits_to_go < rlc_bits)
      bytes++;
    if (bytes > input->SliceArgument)
      return 1;
  }
  return 0;
}

void take_back_rc_bits(int mb_addr)
{
  const Macroblock *mb = &img->mb_data[mb_addr];
  if (input->RateControlEnable)
    rc_take_back_macroblock(mb_addr, rc_header_bits_of(mb), rc_texture_bits_of(mb));
}

void end_macroblock(int *end_of_slice, int *recode_macroblock)
{
  Slice *slice = img->currentSlice;
  const int n = img->current_mb_nr;
  // A slice of an MBAFF frame holds whole pairs: both macroblocks of its first pair are first.
  const int pair_top = img->MbaffFrameFlag ? n & ~1 : n;
  const int prev = fmo_prev_mb_in_group(pair_top);
  const int first_in_slice =
      pair_top == 0 || prev < 0 || img->mb_data[prev].slice_nr != img->current_slice_nr;
  const int last_in_group = n == fmo_last_mb_in_group(fmo_slice_group_of_mb(n));
  *recode_macroblock = 0;

  switch (input->SliceMode) {
  case 0:
    slice->num_mb++;
    if (slice->num_mb == img->PicSizeInMbs || last_in_group)
      *end_of_slice = 1;
    break;
  case 1:
    slice->num_mb++;
    // A slice of an MBAFF frame holds whole pairs: it can only end after a bottom macroblock.
    if (last_in_group || (slice->num_mb >= input->SliceArgument && !(img->MbaffFrameFlag && n % 2 == 0)))
      *end_of_slice = 1;
    break;
  case 2: {
    int rlc_bits = 0;
    if (img->skip_run) {
      // Measure the pending run, then take it out again.
      Bitstream *bs =
          slice->partArr[syntax_element_partition[input->PartitionMode][SE_MB_HEADER]].bitstream;
      rlc_bits = write_skip_run_element();
      bs->skip_bits_to_go = bs->bits_to_go;
      bs->skip_byte_count = bs->byte_count;
      bs->skip_pending_byte = bs->pending_byte;
      bs->bits_to_go = bs->saved_bits_to_go;
      bs->byte_count = bs->saved_byte_count;
      bs->pending_byte = bs->saved_pending_byte;
      skip_run_undone = 1;
    }
    if (!first_in_slice) {
      if (slice_too_big(rlc_bits)) {
        *recode_macroblock = 1;
        *end_of_slice = 1;
      } else if (!img->skip_run) {
        skip_run_undone = 0;
      }
    }
    if (!*recode_macroblock && last_in_group) {
      *end_of_slice = 1;
      if (!img->skip_run)
        skip_run_undone = 0;
    }
    // A first pair that alone overflows ends the slice after its bottom macroblock.
    if (first_in_slice && !(img->MbaffFrameFlag && n % 2 == 0) && slice_too_big(rlc_bits)) {
      *end_of_slice = 1;
      if (!img->skip_run)
        skip_run_undone = 0;
    }
    if (!*recode_macroblock)
      slice->num_mb++;
    break;
  }
  case 3:
    if (n > 0 && !first_in_slice && slice->slice_too_big && slice->slice_too_big(0)) {
      *recode_macroblock = 1;
      *end_of_slice = 1;
    }
    if (!*recode_macroblock && last_in_group)
      *end_of_slice = 1;
    break;
  default:
    snprintf(error_text, ERROR_TEXT_SIZE, "Slice Mode %d not supported", input->SliceMode);
    report_error_and_exit(error_text, 600);
  }

  if (*recode_macroblock) {
    for (int i = 0; i < slice->max_part_nr; i++) {
      Bitstream *bs = slice->partArr[i].bitstream;
      bs->bits_to_go = bs->saved_bits_to_go;
      bs->byte_count = bs->saved_byte_count;
      bs->pending_byte = bs->saved_pending_byte;
      if (input->SymbolMode == 1)
        arienco_restore_state(&slice->partArr[i].ee_cabac);
    }
    // Its bits left the stream; they count again when it is coded in the next slice, and so
    // does an intra macroblock in the picture's intra count.
    take_back_rc_bits(n);
    if (mb_is_intra_mode(current_mb()->mb_type))
      intra_mb_count--;
  }

  Macroblock *mb = current_mb();
  if (*end_of_slice && skip_run_undone) {
    if (img->skip_run && *recode_macroblock) {
      // The run loses the macroblock that moves to the next slice.
      img->skip_run--;
      if (img->skip_run > 0)
        mb->bitcounter[BITS_MB_MODE] += write_skip_run_element();
    } else {
      Bitstream *bs =
          slice->partArr[syntax_element_partition[input->PartitionMode][SE_MB_HEADER]].bitstream;
      bs->bits_to_go = bs->skip_bits_to_go;
      bs->byte_count = bs->skip_byte_count;
      bs->pending_byte = bs->skip_pending_byte;
    }
    img->skip_run = 0;
    skip_run_undone = 0;
  }
  // Only the byte-limited slices take a pending run out and back; every other slice (the
  // callback mode too, whose callback never ends a slice early) writes it here.
  if (*end_of_slice && img->skip_run && input->SliceMode != 2) {
    mb->bitcounter[BITS_MB_MODE] += write_skip_run_element();
    mb->syntax_element_count++;
    img->skip_run = 0;
  }
}

void save_pair_start(PairStart *s)
{
  const Slice *slice = img->currentSlice;
  for (int i = 0; i < slice->max_part_nr && i < PAIR_START_PARTITIONS; i++) {
    const Bitstream *bs = slice->partArr[i].bitstream;
    s->byte_count[i] = bs->byte_count;
    s->bits_to_go[i] = bs->bits_to_go;
    s->pending_byte[i] = bs->pending_byte;
    s->has_data[i] = bs->has_data;
    s->ee[i] = slice->partArr[i].ee_cabac;
  }
  s->skip_run = img->skip_run;
  s->num_mb = slice->num_mb;
}

void take_back_pair(const PairStart *s)
{
  Slice *slice = img->currentSlice;
  for (int i = 0; i < slice->max_part_nr && i < PAIR_START_PARTITIONS; i++) {
    Bitstream *bs = slice->partArr[i].bitstream;
    bs->byte_count = s->byte_count[i];
    bs->bits_to_go = s->bits_to_go[i];
    bs->pending_byte = s->pending_byte[i];
    bs->has_data = s->has_data[i];
    slice->partArr[i].ee_cabac = s->ee[i];
  }
  img->skip_run = s->skip_run;
  if (img->skip_run > 0)
    current_mb()->bitcounter[BITS_MB_MODE] += write_skip_run_element();
  img->skip_run = 0;
  skip_run_undone = 0;
  slice->num_mb = s->num_mb;
}

void accumulate_mb_statistics(void)
{
  const Macroblock *mb = current_mb();
  const int t = img->type;
  const int m = mb->mb_type;
  stats->bit_use_mb_type[t] += mb->bitcounter[BITS_MB_MODE];
  stats->bit_use_coeff_y[t] += mb->bitcounter[BITS_COEFF_Y_MB];
  stats->bit_use_cb_pattern[t] += mb->bitcounter[BITS_CBP_MB];
  stats->bit_use_coeff_c[t] += mb->bitcounter[BITS_COEFF_UV_MB];
  stats->bit_use_coeff_add1[t] += mb->bitcounter[BITS_COEFF_ADD1_MB];
  stats->bit_use_coeff_add2[t] += mb->bitcounter[BITS_COEFF_ADD2_MB];
  stats->bit_use_delta_quant[t] += mb->bitcounter[BITS_DELTA_QUANT_MB];

  auto count_transform = [&](int mode) {
    if (mb->luma_transform_size_8x8_flag)
      stats->mode_use_transform_8x8[t][mode]++;
    else
      stats->mode_use_transform_4x4[t][mode]++;
  };
  if (mb_is_intra_mode(m)) {
    stats->intra_chroma_mode_use[mb->chroma_intra_mode]++;
    if (mb->cbp & 15)
      count_transform(m);
  }
  stats->mode_use[t][m]++;
  stats->bit_use_mode[t][m] += mb->bitcounter[BITS_INTER_MB];

  if (t != I_SLICE) {
    if (m == MB_P8x8) {
      for (int i = 0; i < 4; i++) {
        const int k = mb->part8x8_mode[i];
        if (k > 0)
          stats->mode_use[t][k]++;
        else
          stats->b8_direct_use[t][mb->luma_transform_size_8x8_flag]++;
        if (k == 4) {
          if ((mb->luma_transform_size_8x8_flag && (mb->cbp & 15)) || input->Transform8x8Mode == 2)
            stats->mode_use_transform_8x8[t][4]++;
          else
            stats->mode_use_transform_4x4[t][4]++;
        }
      }
    } else if (m >= 0 && m <= 3 && (mb->cbp & 15)) {
      count_transform(m);
    }
  }
  if (t == P_SLICE || t == SP_SLICE) {
    stats->quant0++;
    stats->quant1 += mb->qp;
  }
}

// ---------------------------------------------------------------------------------------------
// Macroblock layer writer

static const int b_16x16_type[3] = {1, 2, 3};
static const int b_partition_offset[3][3] = {{0, 4, 8}, {6, 2, 10}, {12, 14, 16}};
static const int b_sub_start[8] = {0, 0, 0, 0, 1, 4, 5, 10};
static const int b_sub_step[8] = {0, 0, 0, 0, 1, 2, 2, 1};

static inline SyntaxElement *next_element(void)
{
  return &img->syntax_elements[current_mb()->syntax_element_count];
}

static inline DataPartition *partition_of(int kind)
{
  return &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][kind]];
}

// Writes se through its partition's element writer, books its bits and moves to the next
// element; returns the bits.
static int put_element(SyntaxElement *se, int counter)
{
  DataPartition *dp = partition_of(se->kind);
  dp->write_element(se, dp);
  Macroblock *mb = current_mb();
  mb->bitcounter[counter] += se->length;
  mb->syntax_element_count++;
  return se->length;
}

// A fixed-length field of the given bits into the partition of kind.
static int put_fixed(int kind, unsigned value, int length, int counter, DataPartition *dp = nullptr)
{
  SyntaxElement *se = next_element();
  se->kind = kind;
  se->val1 = (int)value;
  se->val2 = 0;
  se->bit_pattern = value;
  se->length = length;
  if (dp == nullptr)
    dp = partition_of(kind);
  write_fixed_to_stream(se, dp->bitstream);
  if (kind != SE_HEADER)
    dp->bitstream->has_data = 1;
  Macroblock *mb = current_mb();
  mb->bitcounter[counter] += length;
  mb->syntax_element_count++;
  return length;
}

static int put_ue(int kind, int value, int counter)
{
  SyntaxElement *se = next_element();
  se->kind = kind;
  se->val1 = value;
  se->val2 = 0;
  se->map_fn = ue_to_code;
  return put_element(se, counter);
}

static int put_se(int kind, int value, int counter)
{
  SyntaxElement *se = next_element();
  se->kind = kind;
  se->val1 = value;
  se->val2 = 0;
  se->map_fn = se_to_code;
  return put_element(se, counter);
}

static int is_intra_type(int mb_type)
{
  return mb_is_intra_mode(mb_type);
}

int mb_qp_delta_is_sent(const Macroblock *mb)
{
  // The extra planes are dequantised at the macroblock's QP too: their coefficients alone need
  // the QP change (else rate control's QP would code what a decoder dequantises differently).
  const int extra_planes = input->ProfileIDC == 166 && (luma_add_cbp[0] != 0 || luma_add_cbp[1] != 0);
  return mb->cbp != 0 || mb->mb_type == I16MB || extra_planes;
}

int list0_refs_all_zero(const Macroblock *mb)
{
  (void)mb;
  for (int j = img->block_y; j < img->block_y + 4; j++)
    for (int i = img->block_x; i < img->block_x + 4; i++)
      if (enc_picture->ref_idx[0][j][i] != 0)
        return 0;
  return 1;
}

int mb_type_code(const Macroblock *mb)
{
  const int m = mb->mb_type;
  if (img->type == B_SLICE) {
    switch (m) {
    case 0:
      return 0;
    case 1:
      return b_16x16_type[mb->part8x8_pred_dir[0]];
    case 2:
      return 4 + b_partition_offset[mb->part8x8_pred_dir[0]][mb->part8x8_pred_dir[3]];
    case 3:
      return 5 + b_partition_offset[mb->part8x8_pred_dir[0]][mb->part8x8_pred_dir[3]];
    case 8:
      return 22;
    case I4MB:
    case I8MB:
      return 23;
    case I16MB:
      return 23 + img->i16_type_offset;
    case IPCM:
      return 48;
    default:
      return m;
    }
  }
  const int intra_base = img->type == I_SLICE ? 0 : 6;
  switch (m) {
  case I4MB:
  case I8MB:
    return intra_base;
  case I16MB:
    return intra_base + img->i16_type_offset;
  case IPCM:
    return img->type == I_SLICE ? 25 : 31;
  case MB_P8x8:
    return (input->SymbolMode == 0 && list0_refs_all_zero(mb)) ? 5 : 4;
  default:
    return m;
  }
}

int sub_mb_type_code(int mode, int dir)
{
  if (img->type == B_SLICE)
    return b_sub_start[mode] + b_sub_step[mode] * dir;
  return mode - 4;
}

// The intra 4x4 and 8x8 mode codes of luma or of an extra plane: codes4 for the 4x4 blocks,
// entry 4 b8 of codes8 for an 8x8 block.
static int write_intra_modes_cavlc(const signed char *codes4, const signed char *codes8, int only_block)
{
  Macroblock *mb = current_mb();
  int bits = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    if (only_block >= 0 && b8 != only_block)
      continue;
    const int pm = mb->part8x8_mode[b8];
    if (pm != PART_INTRA4x4 && pm != I8MB)
      continue;
    const int count = pm == PART_INTRA4x4 ? 4 : 1;
    for (int b4 = 0; b4 < count; b4++) {
      const int index = 4 * b8 + b4;
      SyntaxElement *se = next_element();
      se->kind = SE_INTRA_PRED_MODE;
      se->val1 = pm == PART_INTRA4x4 ? codes4[index] : codes8[index];
      se->val2 = 0;
      se->context = index;
      mb->is_intra = 1;
      DataPartition *dp = partition_of(SE_INTRA_PRED_MODE);
      uvlc_write_intra_pred_mode(se, dp);
      mb->bitcounter[BITS_MB_MODE] += se->length;
      mb->syntax_element_count++;
      bits += se->length;
    }
  }
  return bits;
}

int write_luma_intra_modes(int only_block)
{
  // An 8x8 block's code stands in entry 4 b8 of intra_mode_codes.
  const Macroblock *mb = current_mb();
  return write_intra_modes_cavlc(mb->intra_mode_codes, mb->intra_mode_codes, only_block);
}

int write_luma_add_intra_modes(int plane, int only_block)
{
  if (input->SymbolMode == 1)
    return write_luma_add_intra_modes_cabac(plane, only_block);
  // The 8x8 codes have a field of their own, so that the 4x4 codes of an earlier candidate of
  // the decision survive an intra 8x8 trial.
  const Macroblock *mb = current_mb();
  return write_intra_modes_cavlc(mb->luma_add_intra_mode_codes[plane], mb->luma_add_intra8x8_mode_codes[plane],
                                 only_block);
}

int write_luma_add_intra16x16_mode(int plane)
{
  const Macroblock *mb = current_mb();
  if (input->SymbolMode == 1)
    return write_luma_add_intra16x16_mode_cabac(plane);
  return put_ue(SE_INTRA_PRED_MODE, mb->luma_add_intra16x16_mode[plane], BITS_MB_MODE);
}

int write_chroma_intra_mode(void)
{
  return put_ue(SE_INTRA_PRED_MODE, current_mb()->chroma_intra_mode, BITS_COEFF_UV_MB);
}

int ref_idx_block_class(int mode)
{
  return mode > 3 ? 1 : 0;
}

int write_ref_idx(int mode, int block_x4, int block_y4, int is_list0, int ref)
{
  if (input->SymbolMode == 1)
    return write_ref_idx_cabac(mode, block_x4, block_y4, is_list0, ref);
  const Macroblock *mb = current_mb();
  const int list = mb->list_offset + (is_list0 ? 0 : 1);
  if (listXsize[list] == 1)
    return 0;
  if (listXsize[list] == 2)
    return put_fixed(SE_REF_IDX, (unsigned)(1 - ref), 1, BITS_INTER_MB);
  return put_ue(SE_REF_IDX, ref, BITS_INTER_MB);
}

static int put_mvd_cavlc(int d, int /*list*/, int /*component*/, int /*block_x*/, int /*block_y*/)
{
  return put_se(SE_MVD, d, BITS_INTER_MB);
}

int write_mvd_block(int x0, int y0, int x1, int y1, int ref, int list, int mode)
{
  if (input->SymbolMode == 1)
    return write_mvd_block_cabac(x0, y0, x1, y1, ref, list, mode);
  return write_mvd_block_with(x0, y0, x1, y1, ref, list, mode, put_mvd_cavlc);
}

int write_mvd_block_with(int x0, int y0, int x1, int y1, int ref, int list, int mode,
                         int (*put_mvd)(int d, int list, int component, int block_x, int block_y))
{
  Macroblock *mb = current_mb();
  const int step_x = input->block_size_4x4[mode][0];
  const int step_y = input->block_size_4x4[mode][1];
  short ******vectors = img->motion_vectors;
  if (mb->part8x8_pred_dir[0] == 2 && mode == 1 && ref == 0) {
    if (mb->bipred_me == 1)
      vectors = img->bipred_mv_l0;
    else if (mb->bipred_me == 2)
      vectors = img->bipred_mv_l1;
  }
  int bits = 0;
  for (int y = y0; y < y1; y += step_y)
    for (int x = x0; x < x1; x += step_x)
      for (int c = 0; c < 2; c++) {
        const int d = vectors[y][x][list][ref][mode][c] - img->mv_predictors[y][x][list][ref][mode][c];
        for (int j = y; j < y + step_y; j++)
          for (int i = x; i < x + step_x; i++)
            mb->mvd[list][j][i][c] = d;
        bits += put_mvd(d, list, c, x, y);
      }
  return bits;
}

int write_motion_info(void)
{
  Macroblock *mb = current_mb();
  if (is_intra_type(mb->mb_type) || mb->mb_type == 0)
    return 0;
  const int m = mb->mb_type == MB_P8x8 ? 4 : mb->mb_type;
  const int sx = input->block_size_pixels[m][0] / 4;
  const int sy = input->block_size_pixels[m][1] / 4;
  int bits = 0;

  const int skip_refs = mb->mb_type == MB_P8x8 && input->SymbolMode == 0 && img->type != B_SLICE &&
                        list0_refs_all_zero(mb);
  if (!skip_refs) {
    for (int list = 0; list < 2; list++)
      for (int y0 = 0; y0 < 4; y0 += sy)
        for (int x0 = 0; x0 < 4; x0 += sx) {
          const int k = y0 + x0 / 2;
          const int dir = mb->part8x8_pred_dir[k];
          const int uses = list == 0 ? (dir == 0 || dir == 2) : (dir == 1 || dir == 2);
          if (uses && mb->part8x8_mode[k] != 0)
            bits += write_ref_idx(mb->part8x8_mode[k], x0, y0, list == 0,
                                  enc_picture->ref_idx[list][img->block_y + y0][img->block_x + x0]);
        }
  }
  for (int list = 0; list < (img->type == B_SLICE ? 2 : 1); list++)
    for (int y0 = 0; y0 < 4; y0 += sy)
      for (int x0 = 0; x0 < 4; x0 += sx) {
        const int k = y0 + x0 / 2;
        const int dir = mb->part8x8_pred_dir[k];
        const int uses = list == 0 ? (dir == 0 || dir == 2) : (dir == 1 || dir == 2);
        if (uses && mb->part8x8_mode[k] != 0) {
          const int ref = enc_picture->ref_idx[list][img->block_y + y0][img->block_x + x0];
          bits += write_mvd_block(x0, y0, x0 + sx, y0 + sy, ref, list, mb->part8x8_mode[k]);
        }
      }
  return bits;
}

int predict_nnz_luma(int i, int j)
{
  const Macroblock *mb = current_mb();
  NeighbourPosition left, up;
  get_neighbour_4x4_luma(img->current_mb_nr, i, j, -1, 0, &left);
  get_neighbour_4x4_luma(img->current_mb_nr, i, j, 0, -1, &up);
  // With constrained intra prediction and partitioned slices an intra macroblock does not see
  // the counts of inter neighbours (their residual may be lost with its partition).
  if (active_pps && active_pps->constrained_intra_pred_flag && input->PartitionMode != 0 &&
      is_intra_type(mb->mb_type)) {
    if (left.available && !img->intra_block[left.mb_addr])
      left.available = 0;
    if (up.available && !img->intra_block[up.mb_addr])
      up.available = 0;
  }
  int n = 0, sum = 0;
  if (left.available) {
    sum += img->nonzero_counts[left.mb_addr][left.x][left.y];
    n++;
  }
  if (up.available) {
    sum += img->nonzero_counts[up.mb_addr][up.x][up.y];
    n++;
  }
  return n == 2 ? (sum + 1) / 2 : sum;
}

int predict_nnz_chroma(int i, int j)
{
  const Macroblock *mb = current_mb();
  NeighbourPosition left, up;
  int x_off, y_off;
  if (img->yuv_format == 3) {
    const int j_off = j >= 8 ? 8 : 4;
    get_neighbour_4x4_chroma(img->current_mb_nr, i, j - j_off, -1, 0, &left);
    get_neighbour_4x4_chroma(img->current_mb_nr, i, j - j_off, 0, -1, &up);
    x_off = 0;
    y_off = j_off;
  } else {
    get_neighbour_4x4_chroma(img->current_mb_nr, i % 2, j - 4, -1, 0, &left);
    get_neighbour_4x4_chroma(img->current_mb_nr, i % 2, j - 4, 0, -1, &up);
    x_off = 2 * (i / 2);
    y_off = 4;
  }
  if (active_pps && active_pps->constrained_intra_pred_flag && input->PartitionMode != 0 &&
      is_intra_type(mb->mb_type)) {
    if (left.available && !img->intra_block[left.mb_addr])
      left.available = 0;
    if (up.available && !img->intra_block[up.mb_addr])
      up.available = 0;
  }
  int n = 0, sum = 0;
  if (left.available) {
    sum += img->nonzero_counts[left.mb_addr][left.x + x_off][left.y + y_off];
    n++;
  }
  if (up.available) {
    sum += img->nonzero_counts[up.mb_addr][up.x + x_off][up.y + y_off];
    n++;
  }
  return n == 2 ? (sum + 1) / 2 : sum;
}

int writeCoeff4x4_CAVLC(int block_type, int b8, int b4, int param)
{
  Macroblock *mb = current_mb();
  const int intra = is_intra_type(mb->mb_type) || mb->mb_type == SI4MB;
  int *levels, *runs;
  int max_coeff, kind, counter;
  switch (block_type) {
  case 0:
    levels = img->cofAC[b8][b4][0], runs = img->cofAC[b8][b4][1];
    max_coeff = 16, kind = intra ? SE_LUMA_INTRA : SE_LUMA_INTER, counter = BITS_COEFF_Y_MB;
    break;
  case 1:
    levels = img->cofDC[0][0], runs = img->cofDC[0][1];
    max_coeff = 16, kind = SE_LUMA_DC_INTRA, counter = BITS_COEFF_Y_MB;
    break;
  case 2:
    levels = img->cofAC[b8][b4][0], runs = img->cofAC[b8][b4][1];
    max_coeff = 15, kind = SE_LUMA_INTRA, counter = BITS_COEFF_Y_MB;
    break;
  case 3:
    levels = img->cofAC[b8 + 4][b4][0], runs = img->cofAC[b8 + 4][b4][1];
    max_coeff = 16, kind = intra ? SE_LUMA_INTRA : SE_LUMA_INTER, counter = BITS_COEFF_ADD1_MB;
    break;
  case 4:
    levels = img->cofDC[1][0], runs = img->cofDC[1][1];
    max_coeff = 16, kind = SE_LUMA_DC_INTRA, counter = BITS_COEFF_ADD1_MB;
    break;
  case 5:
    levels = img->cofAC[b8 + 4][b4][0], runs = img->cofAC[b8 + 4][b4][1];
    max_coeff = 15, kind = SE_LUMA_INTRA, counter = BITS_COEFF_ADD1_MB;
    break;
  case 6:
    levels = img->cofDC[param + 1][0], runs = img->cofDC[param + 1][1];
    max_coeff = img->num_cdc_coeff, kind = intra ? SE_CHROMA_DC_INTRA : SE_CHROMA_DC_INTER;
    counter = BITS_COEFF_UV_MB;
    break;
  case 7:
    levels = img->cofAC[b8][b4][0], runs = img->cofAC[b8][b4][1];
    max_coeff = 15, kind = intra ? SE_CHROMA_AC_INTRA : SE_CHROMA_AC_INTER;
    counter = BITS_COEFF_UV_MB;
    break;
  case 8:
    levels = img->cofAC[b8 + 8][b4][0], runs = img->cofAC[b8 + 8][b4][1];
    max_coeff = 16, kind = intra ? SE_LUMA_INTRA : SE_LUMA_INTER, counter = BITS_COEFF_ADD2_MB;
    break;
  case 9:
    levels = img->cofDC[2][0], runs = img->cofDC[2][1];
    max_coeff = 16, kind = SE_LUMA_DC_INTRA, counter = BITS_COEFF_ADD2_MB;
    break;
  case 10:
    levels = img->cofAC[b8 + 8][b4][0], runs = img->cofAC[b8 + 8][b4][1];
    max_coeff = 15, kind = SE_LUMA_INTRA, counter = BITS_COEFF_ADD2_MB;
    break;
  default:
    report_error_and_exit("writeCoeff4x4_CAVLC: Invalid block type", 600);
  }

  // Coefficients of the block.
  const int walk_limit = block_type == 6 ? img->num_cdc_coeff : 16;
  int total_coeff = 0, trailing_ones = 0, total_zeros = 0, last = -1;
  for (int k = 0; k <= walk_limit && levels[k] != 0; k++) {
    total_zeros += runs[k];
    if (abs(levels[k]) == 1)
      trailing_ones = trailing_ones < 3 ? trailing_ones + 1 : 3;
    else
      trailing_ones = 0;
    total_coeff++;
    last = k;
  }

  int table = 0;
  if (block_type != 6) {
    int i, j, nc;
    if (block_type == 7) {
      i = param >> 4;
      j = param & 15;
      nc = predict_nnz_chroma(i, j);
    } else {
      i = 2 * (b8 % 2) + b4 % 2;
      j = 2 * (b8 / 2) + b4 / 2;
      nc = predict_nnz_luma(i, j);
    }
    img->nonzero_counts[img->current_mb_nr][i][j] = total_coeff;
    table = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  }

  int bits = 0;
  SyntaxElement *se = next_element();
  se->kind = kind;
  se->val1 = total_coeff;
  se->val2 = trailing_ones;
  se->length = table;
  DataPartition *dp = partition_of(kind);
  if (block_type == 6)
    write_coeff_token_chroma_dc(se, dp);
  else
    write_coeff_token(se, dp);
  dp->bitstream->has_data = 1;
  auto book = [&](SyntaxElement *e) {
    mb->bitcounter[counter] += e->length;
    bits += e->length;
    mb->syntax_element_count++;
  };
  book(se);
  if (total_coeff == 0)
    return bits;

  // Signs of the trailing ones, the last coefficient's first.
  if (trailing_ones) {
    int signs = 0;
    for (int k = last; k > last - trailing_ones; k--) {
      if (abs(levels[k]) > 1) {
        printf("ERROR: level > 1\n");
        exit(-1);
      }
      signs = (signs << 1) | (levels[k] < 0 ? 1 : 0);
    }
    se = next_element();
    se->kind = kind;
    se->val1 = signs;
    se->val2 = trailing_ones;
    write_vlc_element(se, dp);
    book(se);
  }

  // The other levels, highest frequency first.
  static const int level_threshold[7] = {0, 3, 6, 12, 24, 48, 32768};
  int suffix_length = (total_coeff > 10 && trailing_ones < 3) ? 1 : 0;
  int first = 1;
  for (int k = last - trailing_ones; k >= 0; k--) {
    const int level = levels[k];
    const int magnitude = abs(level);
    int coded = level;
    if (first && trailing_ones < 3)
      coded = level > 0 ? level - 1 : level + 1;
    se = next_element();
    se->kind = kind;
    se->val1 = coded;
    se->val2 = 0;
    if (suffix_length == 0)
      write_level_vlc0(se, dp);
    else
      write_level_vlcn(se, dp, suffix_length);
    book(se);
    if (magnitude > level_threshold[suffix_length])
      suffix_length++;
    if (first && magnitude > 3)
      suffix_length = 2;
    first = 0;
  }

  if (total_coeff < max_coeff) {
    se = next_element();
    se->kind = kind;
    se->val1 = total_zeros;
    se->val2 = 0;
    se->length = total_coeff - 1;
    if (block_type == 6)
      write_total_zeros_chroma_dc(se, dp);
    else
      write_total_zeros(se, dp);
    book(se);
  }

  int zeros_left = total_zeros;
  for (int k = last; k > 0 && zeros_left > 0; k--) {
    const int run = runs[k];
    se = next_element();
    se->kind = kind;
    se->val1 = run;
    se->val2 = 0;
    se->length = (zeros_left < 7 ? zeros_left : 7) - 1;
    write_run_before(se, dp);
    book(se);
    zeros_left -= run;
  }
  return bits;
}

// The coefficients of 8x8 block b8 of luma (plane -1) or of an extra plane.
static int write_plane8x8_coeffs(int plane, int b8, int block_mode, int transform_8x8)
{
  if (block_mode == I8MB)
    assert(transform_8x8 == 1 && "transform_size_flag == 1");
  if (input->SymbolMode == 1) {
    if (transform_8x8)
      return plane < 0 ? write_luma8x8_coeffs_cabac(b8, block_mode == I8MB)
                       : write_luma_add8x8_coeffs_cabac(plane, b8, block_mode == I8MB);
    int bits = 0;
    for (int b4 = 0; b4 < 4; b4++)
      bits += plane < 0 ? write_luma4x4_coeffs_cabac(b8, b4, block_mode == PART_INTRA4x4)
                        : write_luma_add4x4_coeffs_cabac(plane, b8, b4, block_mode == PART_INTRA4x4);
    return bits;
  }
  const int type = plane < 0 ? 0 : plane == 0 ? 3 : 8;
  int bits = 0;
  for (int b4 = 0; b4 < 4; b4++)
    bits += writeCoeff4x4_CAVLC(type, b8, b4, transform_8x8 ? I8MB : PART_INTRA4x4);
  return bits;
}

int write_luma8x8_coeffs(int b8, int block_mode, int transform_8x8)
{
  return write_plane8x8_coeffs(-1, b8, block_mode, transform_8x8);
}

int write_luma_add8x8_coeffs(int plane, int b8, int block_mode, int transform_8x8)
{
  return write_plane8x8_coeffs(plane, b8, block_mode, transform_8x8);
}

int write_luma_add_coeffs(int plane, int cbp0, int cbp1)
{
  if (input->SymbolMode == 1)
    return write_luma_add_coeffs_cabac(plane, cbp0, cbp1);
  Macroblock *mb = current_mb();
  const int pattern = plane == 0 ? cbp0 : cbp1;
  // Each plane starts from zero counts; later macroblocks see those of the last plane.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
      img->nonzero_counts[img->current_mb_nr][i][j] = 0;
  int bits = 0;
  if (mb->mb_type != I16MB) {
    for (int b8 = 0; b8 < 4; b8++)
      if (pattern & (1 << b8))
        bits += write_luma_add8x8_coeffs(plane, b8, mb->part8x8_mode[b8], mb->luma_transform_size_8x8_flag);
    return bits;
  }
  bits += writeCoeff4x4_CAVLC(plane == 0 ? 4 : 9, 0, 0, 0);
  if (pattern != 0)
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++)
        bits += writeCoeff4x4_CAVLC(plane == 0 ? 5 : 10, b8, b4, 0);
  return bits;
}

int write_cbp_and_luma_coeffs(void)
{
  Macroblock *mb = current_mb();
  const int m = mb->mb_type;
  int bits = 0;
  int last_kind = SE_MB_HEADER;

  if (m != I16MB) {
    SyntaxElement *se = next_element();
    const int intra_cbp = m == I4MB || m == SI4MB || m == I8MB;
    se->kind = intra_cbp ? SE_CBP_INTRA : SE_CBP_INTER;
    se->val1 = mb->cbp;
    se->val2 = 0;
    se->map_fn = intra_cbp ? cbp_intra_to_code : cbp_inter_to_code;
    bits += put_element(se, BITS_CBP_MB);
    last_kind = se->kind;
  }
  if (input->ProfileIDC == 166) {
    for (int plane = 0; plane < 2; plane++) {
      SyntaxElement *se = next_element();
      const int intra = is_intra_type(m);
      se->kind = intra ? SE_CBP_INTRA : SE_CBP_INTER;
      se->val1 = luma_add_cbp[plane];
      se->val2 = 0;
      se->map_fn = intra ? cbp_intra_to_code : cbp_inter_to_code;
      bits += put_element(se, BITS_CBP_MB);
      last_kind = se->kind;
    }
  }
  if (m != I16MB) {
    const int direct_inference = active_sps && active_sps->direct_8x8_inference_flag;
    const int shape_ok = (m >= 1 && m <= 3) || (m == 0 && img->type == B_SLICE && direct_inference) ||
                         mb->no_sub_8x8_partitions;
    const int luma_coded = (mb->cbp & 15) || (luma_add_cbp[0] & 15) || (luma_add_cbp[1] & 15);
    if (shape_ok && m != I4MB && m != I8MB && luma_coded && input->Transform8x8Mode) {
      // The flag goes with the element written before it.
      bits += put_fixed(SE_TRANSFORM_SIZE_FLAG, (unsigned)mb->luma_transform_size_8x8_flag, 1,
                        BITS_MB_MODE, partition_of(last_kind));
    }
  }

  if (mb_qp_delta_is_sent(mb)) {
    const int kind = (m == I4MB || m == I16MB || m == I8MB) ? SE_DELTA_QUANT_INTRA : SE_DELTA_QUANT_INTER;
    bits += put_se(kind, mb->delta_qp, BITS_DELTA_QUANT_MB);
    if (mb->delta_qp != 0)
      printf("error_delta_qp\n");
  }

  const int entries = 4 + img->num_blk8x8_uv;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < entries; j++)
      img->nonzero_counts[img->current_mb_nr][i][j] = 0;

  if (m != I16MB) {
    for (int b8 = 0; b8 < 4; b8++)
      if (mb->cbp & (1 << b8))
        bits += write_luma8x8_coeffs(b8, mb->part8x8_mode[b8], mb->luma_transform_size_8x8_flag);
  } else {
    bits += writeCoeff4x4_CAVLC(1, 0, 0, 0);
    if (mb->cbp & 15)
      for (int b8 = 0; b8 < 4; b8++)
        for (int b4 = 0; b4 < 4; b4++)
          bits += writeCoeff4x4_CAVLC(2, b8, b4, 0);
  }
  return bits;
}

void chroma_ac_block_position(int b8, int b4, int *x4, int *y4)
{
  const int c8 = (b8 - 4) % (img->num_blk8x8_uv / 2);
  if (img->yuv_format == 3) {
    *x4 = 2 * (c8 % 2) + b4 % 2;
    *y4 = 2 * (c8 / 2) + b4 / 2;
  } else {
    *x4 = b4 % 2;
    *y4 = 2 * c8 + b4 / 2;
  }
}

int write_chroma_coeffs(void)
{
  const Macroblock *mb = current_mb();
  int bits = 0;
  if (mb->cbp > 15)
    for (int uv = 0; uv < 2; uv++)
      bits += writeCoeff4x4_CAVLC(6, 0, 0, uv);
  if ((mb->cbp >> 4) == 2) {
    const int half = img->num_blk8x8_uv / 2;
    for (int b8 = 4; b8 < 4 + img->num_blk8x8_uv; b8++) {
      const int uv = (b8 - 4) / half;
      for (int b4 = 0; b4 < 4; b4++) {
        int x4, y4;
        chroma_ac_block_position(b8, b4, &x4, &y4);
        int col, row;
        if (img->yuv_format == 3) {
          col = x4;
          row = 4 + 4 * uv + y4;
        } else {
          col = x4 + 2 * uv;
          row = 4 + y4;
        }
        bits += writeCoeff4x4_CAVLC(7, b8, b4, col * 16 + row);
      }
    }
  }
  return bits;
}

int write_mb_layer(int rdopt, int *coeff_bits)
{
  (void)rdopt;
  Macroblock *mb = current_mb();
  const int n = img->current_mb_nr;
  const int m = mb->mb_type;
  int bits = 0;
  *coeff_bits = 0;

  if (input->SymbolMode != 0)
    return write_mb_layer_cabac(rdopt, coeff_bits);

  const int write_field =
      img->MbaffFrameFlag && ((n % 2) == 0 || img->mb_data[n - 1].skip_flag);
  mb->is_intra = is_intra_type(m);

  if (img->type == I_SLICE) {
    if (write_field)
      bits += put_fixed(SE_MB_HEADER, mb->mb_field != 0, 1, BITS_MB_MODE);
    bits += put_ue(SE_MB_HEADER, mb_type_code(mb), BITS_MB_MODE);
  } else {
    const int coded = m != 0 || (img->type == B_SLICE &&
                                 (mb->cbp != 0 || luma_add_cbp[0] != 0 || luma_add_cbp[1] != 0));
    if (coded) {
      bits += put_ue(SE_MB_HEADER, img->skip_run, BITS_MB_MODE);
      img->skip_run = 0;
      if (img->MbaffFrameFlag && write_field)
        bits += put_fixed(SE_MB_HEADER, mb->mb_field != 0, 1, BITS_MB_MODE);
      bits += put_ue(SE_MB_HEADER, mb_type_code(mb) - (img->type == B_SLICE ? 0 : 1), BITS_MB_MODE);
    } else {
      img->skip_run++;
      mb->skip_flag = 1;
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
          img->nonzero_counts[n][i][j] = 0;
      return bits;
    }
  }
  mb->skip_flag = 0;

  const int direct_inference = active_sps && active_sps->direct_8x8_inference_flag;
  mb->no_sub_8x8_partitions = (m == 0 && img->type == B_SLICE && !direct_inference) ? 0 : 1;

  if (m == IPCM) {
    // The standard counts 16 coefficients in every block of an I_PCM neighbour.
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
        img->nonzero_counts[n][i][j] = 16;
    DataPartition *dp = partition_of(SE_MB_HEADER);
    if (dp->bitstream->bits_to_go < 8)
      bits += put_fixed(SE_MB_HEADER, 0, dp->bitstream->bits_to_go, BITS_COEFF_Y_MB);
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++)
        bits += put_fixed(SE_MB_HEADER, enc_picture->imgY[img->pix_y + j][img->pix_x + i],
                          img->bitdepth_luma, BITS_COEFF_Y_MB, dp);
    if (img->yuv_format != 0)
      for (int uv = 0; uv < 2; uv++)
        for (int j = 0; j < img->mb_cr_size_y; j++)
          for (int i = 0; i < img->mb_cr_size_x; i++)
            bits += put_fixed(SE_MB_HEADER,
                              enc_picture->imgUV[uv][img->pix_c_y + j][img->pix_c_x + i],
                              img->bitdepth_chroma, BITS_COEFF_UV_MB, dp);
    return bits;
  }

  if (m == MB_P8x8) {
    for (int i = 0; i < 4; i++) {
      bits += put_ue(SE_MB_HEADER, sub_mb_type_code(mb->part8x8_mode[i], mb->part8x8_pred_dir[i]),
                     BITS_MB_MODE);
      mb->no_sub_8x8_partitions &= (mb->part8x8_mode[i] == 0 && direct_inference) ||
                                   mb->part8x8_mode[i] == 4;
    }
    bits += write_motion_info();
  }

  if ((m == I4MB || m == I8MB) && input->Transform8x8Mode)
    bits += put_fixed(SE_TRANSFORM_SIZE_FLAG, (unsigned)mb->luma_transform_size_8x8_flag, 1,
                      BITS_MB_MODE, partition_of(SE_MB_HEADER));

  bits += write_luma_add_intra16x16_modes();
  bits += write_luma_intra_modes(-1);
  bits += write_luma_add_block_modes();

  if (input->ProfileIDC != 166) {
    if (mb->is_intra && img->yuv_format != 0)
      bits += write_chroma_intra_mode();
  } else if (!rdopt) {
    mb->chroma_intra_mode = 0;
  }

  if (m != 0 && m != MB_P8x8)
    bits += write_motion_info();

  if (m != 0 || (img->type == B_SLICE && b_direct_carries_residual(mb))) {
    *coeff_bits = write_cbp_and_luma_coeffs();
    if (input->ProfileIDC == 166)
      for (int plane = 0; plane < 2; plane++)
        *coeff_bits += write_luma_add_coeffs(plane, luma_add_cbp[0], luma_add_cbp[1]);
    else if (img->yuv_format != 0)
      *coeff_bits += write_chroma_coeffs();
    bits += *coeff_bits;
  }
  return bits;
}

// Whether the macroblock layer carries transform_size_8x8_flag for a macroblock other than
// intra 4x4/8x8: an inter or direct macroblock with coded luma whose partitions allow the 8x8
// transform.
static int transform_size_flag_is_sent(const Macroblock *mb)
{
  const int m = mb->mb_type;
  if (m == I16MB || m == IPCM || !input->Transform8x8Mode)
    return 0;
  if (m == 0 && img->type != B_SLICE)
    return 0;
  if (!((mb->cbp & 15) || (luma_add_cbp[0] & 15) || (luma_add_cbp[1] & 15)))
    return 0;
  const int inference = active_sps && active_sps->direct_8x8_inference_flag;
  if (m == 0)
    return inference;
  if (m == MB_P8x8) {
    for (int k = 0; k < 4; k++)
      if (!(mb->part8x8_mode[k] == 4 || (mb->part8x8_mode[k] == 0 && inference)))
        return 0;
    return 1;
  }
  return m >= MB_16x16 && m <= MB_8x16;
}

void write_macroblock(int eos)
{
  Macroblock *mb = current_mb();
  if (input->SymbolMode == 1 && eos && img->current_mb_nr != img->currentSlice->start_mb_nr)
    write_slice_end_bit(0);
  if (img->current_mb_nr == 0)
    intra_mb_count = 0;
  if (is_intra_type(mb->mb_type))
    intra_mb_count++;
  reset_luma_add_intra16x16_modes(mb);

  int coeff_bits;
  context_bin_counting = 1;
  write_mb_layer(0, &coeff_bits);
  context_bin_counting = 0;

  // A decoder takes an absent transform_size_8x8_flag as 0; later macroblocks (CABAC contexts)
  // and the deblocking filter must see the same value. Without luma coefficients the transform
  // size changes nothing in the reconstruction.
  if (mb->mb_type != I4MB && mb->mb_type != I8MB && !transform_size_flag_is_sent(mb))
    mb->luma_transform_size_8x8_flag = 0;
  mb->written_luma_add_cbp[0] = luma_add_cbp[0];
  mb->written_luma_add_cbp[1] = luma_add_cbp[1];

  const int skipped = mb->mb_type == 0 && !(img->type == B_SLICE && mb->cbp != 0);
  if (skipped)
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
        img->nonzero_counts[img->current_mb_nr][i][j] = 0;

  // Inter macroblocks of SP slices are inter too: constrained intra prediction excludes them.
  if (input->UseConstrainedIntraPred &&
      (img->type == P_SLICE || img->type == SP_SLICE || img->type == B_SLICE) &&
      !is_intra_type(mb->mb_type))
    img->intra_block[img->current_mb_nr] = 0;

  const int *b = mb->bitcounter;
  if (input->ProfileIDC != 166)
    mb->bitcounter[BITS_TOTAL_MB] = b[2] + b[5] + b[3] + b[4] + b[9] + b[6];
  else
    mb->bitcounter[BITS_TOTAL_MB] = b[2] + b[5] + b[3] + b[4] + b[9] + b[7] + b[8];
  stats->bit_picture += mb->bitcounter[BITS_TOTAL_MB];
  if (input->RateControlEnable)
    rc_count_macroblock(rc_header_bits_of(mb), rc_texture_bits_of(mb));
}

// ---------------------------------------------------------------------------------------------
// Intra chroma and intra 16x16 mode decisions

#include "block.h"
#include "distortion.h"

static int intra_usable(const NeighbourPosition &p)
{
  if (!p.available)
    return 0;
  return input->UseConstrainedIntraPred ? img->intra_block[p.mb_addr] != 0 : 1;
}

void decide_intra_chroma_mode(int *up_available, int left_available[2], int *up_left_available)
{
  Macroblock *mb = current_mb();
  const int W = img->mb_cr_size_x, H = img->mb_cr_size_y;
  const int n = img->current_mb_nr;
  NeighbourPosition left[17], up;
  for (int y = -1; y < H; y++)
    getNeighbour(n, -1, y, 0, &left[y + 1]);
  getNeighbour(n, 0, -1, 0, &up);

  int avail_up, avail_up_left, avail_left[2];
  if (input->UseConstrainedIntraPred) {
    avail_up = intra_usable(up);
    avail_up_left = intra_usable(left[0]);
    avail_left[0] = avail_left[1] = 1;
    for (int y = 0; y < H; y++)
      avail_left[y < H / 2 ? 0 : 1] &= intra_usable(left[y + 1]);
  } else {
    avail_up = up.available;
    avail_up_left = left[0].available;
    avail_left[0] = avail_left[1] = left[1].available;
  }
  if (up_available)
    *up_available = avail_up;
  if (left_available) {
    left_available[0] = avail_left[0];
    left_available[1] = avail_left[1];
  }
  if (up_left_available)
    *up_left_available = avail_up_left;

  const int dc_default = img->dc_pred_value;
  for (int uv = 0; uv < 2; uv++) {
    imgpel **plane = enc_picture->imgUV[uv];
    int top[16], side[16], corner = 0;
    for (int x = 0; x < W; x++)
      top[x] = up.available ? plane[up.pos_y][up.pos_x + x] : dc_default;
    for (int y = 0; y < H; y++)
      side[y] = left[y + 1].available ? plane[left[y + 1].pos_y][left[y + 1].pos_x] : dc_default;
    if (left[0].available)
      corner = plane[left[0].pos_y][left[0].pos_x];

    imgpel (*cand)[16][16] = chroma_intra_candidates[uv];
    // DC per 4x4 block.
    for (int yO = 0; yO < H; yO += 4)
      for (int xO = 0; xO < W; xO += 4) {
        const int l_ok = avail_left[yO == 0 ? 0 : 1];
        int st = 0, sl = 0;
        for (int i = 0; i < 4; i++) {
          st += top[xO + i];
          sl += side[yO + i];
        }
        int v = dc_default;
        if ((xO == 0 && yO == 0) || (xO > 0 && yO > 0)) {
          if (avail_up && l_ok)
            v = (st + sl + 4) >> 3;
          else if (avail_up)
            v = (st + 2) >> 2;
          else if (l_ok)
            v = (sl + 2) >> 2;
        } else if (xO > 0) {
          if (avail_up)
            v = (st + 2) >> 2;
          else if (l_ok)
            v = (sl + 2) >> 2;
        } else {
          if (l_ok)
            v = (sl + 2) >> 2;
          else if (avail_up)
            v = (st + 2) >> 2;
        }
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            cand[DC_PRED_8][yO + j][xO + i] = (imgpel)v;
      }
    if (avail_up)
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          cand[VERT_PRED_8][y][x] = (imgpel)top[x];
    if (avail_left[0] && avail_left[1])
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          cand[HOR_PRED_8][y][x] = (imgpel)side[y];
    if (avail_up && avail_left[0] && avail_left[1] && avail_up_left) {
      int ih = (W / 2) * (top[W - 1] - corner);
      for (int i = 0; i < W / 2 - 1; i++)
        ih += (i + 1) * (top[W / 2 + i] - top[W / 2 - 2 - i]);
      int iv = (H / 2) * (side[H - 1] - corner);
      for (int i = 0; i < H / 2 - 1; i++)
        iv += (i + 1) * (side[H / 2 + i] - side[H / 2 - 2 - i]);
      const int b = W == 8 ? (17 * ih + 2 * W) >> 5 : (5 * ih + 2 * W) >> 6;
      const int c = H == 8 ? (17 * iv + 2 * H) >> 5 : (5 * iv + 2 * H) >> 6;
      const int a = 16 * (top[W - 1] + side[H - 1]);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          cand[PLANE_8][y][x] = (imgpel)clip_chroma_sample(
              (a + b * (x - W / 2 + 1) + c * (y - H / 2 + 1) + 16) >> 5);
    }
  }

  if (input->RDOptimization != 0)
    return;
  int best_mode = DC_PRED_8, best_cost = 2147483647;
  for (int mode = 0; mode < 4; mode++) {
    if (!(input->ChromaIntraDisable != 1 || mode == DC_PRED_8 ||
          (img->type == I_SLICE && input->IntraDisableInterOnly)))
      continue;
    if (mode == VERT_PRED_8 && !avail_up)
      continue;
    if (mode == HOR_PRED_8 && !(avail_left[0] && avail_left[1]))
      continue;
    if (mode == PLANE_8 && !(avail_up && avail_left[0] && avail_left[1] && avail_up_left))
      continue;
    int cost = 0;
    for (int uv = 0; uv < 2; uv++)
      for (int yO = 0; yO < H; yO += 4)
        for (int xO = 0; xO < W; xO += 4) {
          int diff[16];
          for (int j = 0; j < 4; j++) {
            NeighbourPosition row;
            getNeighbour(n, 0, yO + j, 0, &row);
            for (int i = 0; i < 4; i++)
              diff[4 * j + i] = source_chroma[uv][row.pos_y][row.pos_x + xO + i] -
                                chroma_intra_candidates[uv][mode][yO + j][xO + i];
          }
          cost += compute_satd_4x4(diff, input->UseHadamard);
        }
    if (cost < best_cost) {
      best_cost = cost;
      best_mode = mode;
    }
  }
  mb->chroma_intra_mode = best_mode;
}

// The Hadamard butterflies of a 4-sample line in place.
static void hadamard4_line(int *v, int step)
{
  const int a = v[0] + v[3 * step], b = v[step] + v[2 * step];
  const int c = v[step] - v[2 * step], d = v[0] - v[3 * step];
  v[0] = a + b;
  v[step] = d + c;
  v[2 * step] = a - b;
  v[3 * step] = d - c;
}

// The SATD of the 16x16 candidate of mode of luma (plane -1) or of an extra plane, not halved.
static int intra16x16_satd(int plane, int mode)
{
  imgpel **source = plane < 0 ? source_luma : source_chroma[plane];
  imgpel (*cand)[16] = plane < 0 ? intra16x16_candidates[mode] : chroma_intra_candidates[plane][mode];
  int dc[16];
  int cost = 0;
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      int m[16];
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          const int y = 4 * by + j, x = 4 * bx + i;
          m[4 * j + i] = source[img->opix_y + y][img->opix_x + x] - cand[y][x];
        }
      for (int j = 0; j < 4; j++)
        hadamard4_line(m + 4 * j, 1);
      for (int i = 0; i < 4; i++)
        hadamard4_line(m + i, 4);
      for (int i = 1; i < 16; i++)
        cost += abs(m[i]);
      dc[4 * by + bx] = m[0] / 4;
    }
  for (int j = 0; j < 4; j++)
    hadamard4_line(dc + 4 * j, 1);
  for (int i = 0; i < 4; i++)
    hadamard4_line(dc + i, 4);
  for (int i = 0; i < 16; i++)
    cost += abs(dc[i]);
  return cost;
}

int intra16x16_satd_cost_luma_add(int plane, int mode)
{
  return intra16x16_satd(plane, mode);
}

int decide_intra16x16_plane_mode(int plane, int *mode, int (*extra_cost)(int mode))
{
  const int n = img->current_mb_nr;
  NeighbourPosition left[17], up;
  for (int y = -1; y < 16; y++)
    getNeighbour(n, -1, y, 1, &left[y + 1]);
  getNeighbour(n, 0, -1, 1, &up);
  int avail_up, avail_left, avail_up_left;
  if (input->UseConstrainedIntraPred) {
    avail_up = intra_usable(up);
    avail_up_left = intra_usable(left[0]);
    avail_left = 1;
    for (int y = 0; y < 16; y++)
      avail_left &= intra_usable(left[y + 1]);
  } else {
    avail_up = up.available;
    avail_up_left = left[0].available;
    avail_left = left[1].available;
  }

  int best = 999999;
  *mode = DC_PRED_16;
  const int all_modes = img->type == I_SLICE && input->IntraDisableInterOnly;
  for (int k = 0; k < 4; k++) {
    if (!all_modes && ((input->Intra16x16ParDisable && k <= 1) ||
                       (input->Intra16x16PlaneDisable && k == 3)))
      continue;
    if ((k == VERT_PRED_16 && !avail_up) || (k == HOR_PRED_16 && !avail_left) ||
        (k == PLANE_16 && !(avail_up && avail_left && avail_up_left)))
      continue;
    int cost = intra16x16_satd(plane, k);
    if (extra_cost)
      cost += extra_cost(k);
    if (cost < best) {
      best = cost;
      *mode = k;
    }
  }
  return best / 2;
}

// ---------------------------------------------------------------------------------------------
// Macroblock residual coding

int rct_y[16][16], rct_cg[16][16], rct_co[16][16];
int rct_y_rec[16][16], rct_cg_rec[16][16], rct_co_rec[16][16];
int rct_pred[3][16][16];

// The luma 8x8 block whose motion a chroma 4x4 block uses, [yuv_format][row][column].
static const byte chroma_block_b8[4][4][4] = {
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{0, 1, 0, 0}, {2, 3, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{0, 1, 0, 0}, {0, 1, 0, 0}, {2, 3, 0, 0}, {2, 3, 0, 0}},
    {{0, 0, 1, 1}, {0, 0, 1, 1}, {2, 2, 3, 3}, {2, 2, 3, 3}},
};

static int mb_is_lossless(const Macroblock *mb)
{
  return mb->qp + img->qp_bd_offset_luma == 0 && img->lossless_qpprime_y_zero_flag;
}

void get_block8x8_modes_and_refs(int b8, int *dir, int *l0_mode, int *l1_mode, int *l0_ref,
                                 int *l1_ref)
{
  const Macroblock *mb = current_mb();
  const int x = img->block_x + 2 * (b8 % 2), y = img->block_y + 2 * (b8 / 2);
  const int ref0 = enc_picture->ref_idx[0][y][x];
  const int mode = mb->part8x8_mode[b8];
  *dir = mb->part8x8_pred_dir[b8];
  if (img->type != B_SLICE) {
    *l0_ref = ref0;
    *l1_ref = 0;
    *l0_mode = mode;
    *l1_mode = 0;
    return;
  }
  const int ref1 = enc_picture->ref_idx[1][y][x];
  switch (*dir) {
  case -1:
    *l0_ref = *l1_ref = -1;
    *l0_mode = *l1_mode = 0;
    break;
  case 0:
    *l0_ref = ref0;
    *l1_ref = 0;
    *l0_mode = mode;
    *l1_mode = 0;
    break;
  case 1:
    *l0_ref = 0;
    *l1_ref = ref1;
    *l0_mode = 0;
    *l1_mode = mode;
    break;
  default:
    *l0_ref = ref0;
    *l1_ref = ref1;
    *l0_mode = *l1_mode = mode;
    break;
  }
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
  const int allowed = img->direct_without_residual != 1 && !skipped;
  const int lossless = mb_is_lossless(mb);
  const int rct = plane < 0 && img->residue_transform_flag;
  const int t8 = mb->luma_transform_size_8x8_flag;
  const uint64_t bits8x8 = (uint64_t)51 << (4 * b8 - 2 * (b8 % 2));
  // The extra planes are refused with SP slices.
  const int sp = plane < 0 && img->type == SP_SLICE;
  imgpel **source = plane < 0 ? source_luma : source_chroma[plane];
  imgpel **recon = plane < 0 ? enc_picture->imgY : enc_picture->imgUV[plane];
  int cost = 0;

  for (int block_y = mb_y; block_y < mb_y + 8; block_y += 4)
    for (int block_x = mb_x; block_x < mb_x + 8; block_x += 4) {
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
            const int co = rv - ru;
            const int t = ru + (co >> 1);
            const int cg = ry - t;
            rct_co[y][x] = co;
            rct_cg[y][x] = cg;
            rct_y[y][x] = r = t + (cg >> 1);
          } else {
            r = source[sy][sx] - img->mb_pred[y][x];
          }
          if (t8)
            img->mb_residual[block_y - mb_y + k][block_x - mb_x + l] = r;
          else
            img->mb_residual[k][l] = r;
        }

      if (!t8 && allowed) {
        const int nonzero = sp ? transform_quant_luma4x4_sp(block_x, block_y, &cost)
                            : plane < 0 ? transform_quant_luma4x4(block_x, block_y, &cost, 0)
                                        : transform_quant_luma_add4x4(plane, block_x, block_y, &cost, 0);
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
  if (drop) {
    cost = 0;
    *cbp &= 63 - cbp_mask;
    *coded_block_bits &= ~bits8x8;
  }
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

void code_luma_add_residual(int plane)
{
  code_plane_residual(plane, &luma_add_cbp[plane], &luma_add_coded_block_bits[plane]);
}

void code_chroma_residual(int *chroma_cbp)
{
  Macroblock *mb = current_mb();
  const int intra = is_intra_type(mb->mb_type);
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
        get_block8x8_modes_and_refs(chroma_block_b8[img->yuv_format][y / 4][x / 4], &dir,
                                    &l0_mode, &l1_mode, &l0_ref, &l1_ref);
        predict_inter_chroma4x4(uv, x, y, dir, l0_mode, l1_mode, l0_ref, l1_ref);
      }
    int (*rec)[16] = uv == 0 ? rct_cg_rec : rct_co_rec;
    if (sp && skipped) {
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          img->mb_residual[y][x] = 0;
      *chroma_cbp = transform_quant_chroma_sp(uv, *chroma_cbp);
      continue;
    }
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
    if (rct)
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          rec[y][x] = img->mb_residual[y][x];
  }
  mb->cbp += 16 * *chroma_cbp;

  // Back from the transformed components to the three colour planes.
  if (rct)
    rct_inverse_block(0, 0, 16);
}

void rct_forward_intra_block(int x0, int y0, int w, const imgpel *luma_pred, int pred_stride)
{
  const int c = current_mb()->chroma_intra_mode;
  for (int j = 0; j < w; j++)
    for (int i = 0; i < w; i++) {
      const int y = y0 + j, x = x0 + i;
      const int sy = img->opix_y + y, sx = img->opix_x + x;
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
