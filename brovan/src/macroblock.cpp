#include "macroblock.h"

#include <cstdio>
#include <cstring>

#include "../../common/fatal.h"
#include "cabac.h"
#include "luma_add_modes.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "parset.h"
#include "ratectl.h"
#include "slice.h"
#include "vlc.h"
#include "fast_full_search.h"
#include "fmo.h"

int pair_frame_delta_qp, pair_frame_qp, pair_field_delta_qp, pair_field_qp;

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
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
