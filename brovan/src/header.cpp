/*
 * Writes the slice header, and the short headers of the later data partitions, as a sequence of
 * coded elements, adding up their bits. write_slice_header draws on img, the current slice and the
 * active parameter sets, and calls the reordering, weight table and reference marking writers at
 * their place in the sequence. Those writers fetch the same header bitstream themselves, so their
 * output lands where they are called. A decoder finds elements purely by order and by conditions
 * it can evaluate itself, so the order of the writes and the tests around them must match its
 * parsing.
 */
#include "header.h"

#include <cassert>
#include <cstdlib>

#include "../../common/fatal.h"
#include "global.h"
#include "mbuffer.h"
#include "parset.h"
#include "slice.h"
#include "vlc.h"

// The bitstream that header elements go to (partition A).
static Bitstream *header_stream(void)
{
  Slice *slice = img->currentSlice;
  // Any nonzero PartitionMode selects the second row of the partition table.
  return slice->partArr[syntax_element_partition[input->PartitionMode != 0][SE_HEADER]].bitstream;
}

// The values 5 to 8 also tell the decoder that all slices of the picture have this type, so slice
// types must not be mixed within a picture. A type without a case, SI_SLICE included, ends in the
// error exit.
int get_coded_slice_type(void)
{
  switch (img->type) {
  case P_SLICE: return 5;
  case B_SLICE: return 6;
  case I_SLICE: return 7;
  case SP_SLICE: return 8;
  default: report_error_and_exit("Picture Type not supported!", 1);
  }
}

// Bits of slice_group_change_cycle: Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)),
// the division real-valued; 2^b >= P / R + 1 exactly when (2^b - 1) * R >= P.
static int slice_group_change_cycle_bits(void)
{
  long long map_units = (long long)img->PicWidthInMbs * img->PicHeightInMapUnits;
  long long rate = active_pps->slice_group_change_rate_minus1 + 1;
  int bits = 0;
  // Integer arithmetic avoids the rounding trap of a truncated division. With 99 map units and a
  // rate of 14, 3 bits reach only 7 * 14 = 98, so 4 are needed, whereas 99 / 14 + 1 truncated to 8
  // would suggest 3.
  while ((((long long)1 << bits) - 1) * rate < map_units)
    bits++;
  return bits;
}

int write_slice_header(void)
{
  Bitstream *bs = header_stream();
  Slice *slice = img->currentSlice;
  SequenceParameterSet *sps = active_sps;
  PictureParameterSet *pps = active_pps;
  int field = img->structure != FRAME;
  int len = 0;

  // In an MBAFF frame this element counts macroblock pairs, so macroblock 44 is sent as 22.
  len += write_ue("SH: first_mb_in_slice",
                  img->MbaffFrameFlag ? img->current_mb_nr >> 1 : img->current_mb_nr, bs);
  len += write_ue("SH: slice_type", get_coded_slice_type(), bs);
  len += write_ue("SH: pic_parameter_set_id", pps->pic_parameter_set_id, bs);
  // The width is fixed by the sequence parameter set, so frame_num must already be wrapped to that
  // range.
  len += write_un(sps->log2_max_frame_num_minus4 + 4, "SH: frame_num", img->frame_num, bs);

  if (!sps->frame_mbs_only_flag) {
    len += write_u1("SH: field_pic_flag", field, bs);
    if (field)
      len += write_u1("SH: bottom_field_flag", img->structure == BOTTOM_FIELD, bs);
  }

  // IDR pictures that directly follow one another need different ids; the parity of img->number
  // alternates between successive numbers.
  if (img->currentPicture->idr_flag)
    len += write_ue("SH: idr_pic_id", img->number % 2, bs);

  if (sps->pic_order_cnt_type == 0) {
    int lsb_bits = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
    int poc = img->structure == BOTTOM_FIELD ? img->bottompoc : img->toppoc;
    // The mask keeps the low bits and also maps negative order counts, which inner pictures coded
    // after an IDR anchor can have: with 4 bits, -4 is sent as 12.
    img->pic_order_cnt_lsb = poc & ((1 << lsb_bits) - 1);
    len += write_un(lsb_bits, "SH: pic_order_cnt_lsb", img->pic_order_cnt_lsb, bs);
    // A field carries its own order count, so the distance to the bottom field is sent just for
    // frames.
    if (pps->pic_order_present_flag && !field)
      len += write_se("SH: delta_pic_order_cnt_bottom", img->delta_pic_order_cnt_bottom, bs);
  }
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    len += write_se("SH: delta_pic_order_cnt[0]", img->delta_pic_order_cnt[0], bs);
    if (pps->pic_order_present_flag && !field)
      len += write_se("SH: delta_pic_order_cnt[1]", img->delta_pic_order_cnt[1], bs);
  }

  // Present exactly when the picture parameter set announces it, as decoders parse it.
  if (pps->redundant_pic_cnt_present_flag)
    len += write_ue("SH: redundant_pic_cnt", img->redundant_pic_cnt, bs);

  if (img->type == B_SLICE)
    len += write_u1("SH: direct_spatial_mv_pred_flag", img->direct_spatial_mv_pred_flag, bs);

  if (img->type == P_SLICE || img->type == SP_SLICE || img->type == B_SLICE) {
    // The parameter set holds default reference counts, and the flag is set when this slice
    // differs. The list 1 count matters for B slices alone. Once the flag is set, a B slice sends
    // both counts, even if one equals its default.
    int override = img->num_ref_idx_active[0] != pps->num_ref_idx_l0_active_minus1 + 1 ||
                   (img->type == B_SLICE &&
                    img->num_ref_idx_active[1] != pps->num_ref_idx_l1_active_minus1 + 1);
    len += write_u1("SH: num_ref_idx_active_override_flag", override, bs);
    if (override) {
      len += write_ue("SH: num_ref_idx_l0_active_minus1", img->num_ref_idx_active[0] - 1, bs);
      if (img->type == B_SLICE)
        len += write_ue("SH: num_ref_idx_l1_active_minus1", img->num_ref_idx_active[1] - 1, bs);
    }
  }

  len += write_ref_pic_list_reordering();

  // B slices send a table for weighted_bipred_idc 1 alone; with 2 the decoder derives the weights
  // from order count distances.
  if (((img->type == P_SLICE || img->type == SP_SLICE) && pps->weighted_pred_flag) ||
      (img->type == B_SLICE && pps->weighted_bipred_idc == 1))
    len += write_pred_weight_table();

  // write_partition_nal_unit derives the NAL unit's reference priority from the same flag, and a
  // decoder expects marking syntax when that priority is nonzero. It gives IDR pictures the
  // highest priority regardless, so the flag must be set for them.
  if (img->nal_reference_idc)
    len += write_dec_ref_pic_marking();

  if (input->SymbolMode == 1 && img->type != I_SLICE)
    len += write_ue("SH: cabac_init_idc", img->cabac_init_idc, bs);

  // The QP is sent relative to the picture parameter set: with pic_init_qp_minus26 at 0, a slice
  // QP of 28 is sent as 2.
  len += write_se("SH: slice_qp_delta", slice->qp - (pps->pic_init_qp_minus26 + 26), bs);

  if (img->type == SP_SLICE) {
    len += write_u1("SH: sp_for_switch_flag", 0, bs);
    len += write_se("SH: slice_qs_delta", img->qpsp - (pps->pic_init_qs_minus26 + 26), bs);
  }

  if (pps->deblocking_filter_control_present_flag) {
    len += write_ue("SH: disable_deblocking_filter_idc", img->loop_filter_disable_idc, bs);
    if (img->loop_filter_disable_idc != 1) {
      // The offsets are kept at twice their coded value, so 4 is sent as 2. Division drops an odd
      // remainder, so odd offsets would not survive. With the filter disabled (idc 1) there is
      // nothing to send.
      len += write_se("SH: slice_alpha_c0_offset_div2", img->loop_filter_alpha_c0_offset / 2, bs);
      len += write_se("SH: slice_beta_offset_div2", img->loop_filter_beta_offset / 2, bs);
    }
  }

  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 &&
      pps->slice_group_map_type <= 5)
    len += write_un(slice_group_change_cycle_bits(), "SH: slice_group_change_cycle",
                    img->slice_group_change_cycle, bs);

  // IDR pictures go out as IDR NAL units and not as partitions, so they carry no slice_id. For the
  // others this number matches the one write_partition_header puts in the later partitions, which
  // lets a decoder join them.
  if (input->PartitionMode && !img->currentPicture->idr_flag)
    len += write_ue("DPA: slice_id", img->current_slice_nr, bs);

  return len;
}

// One list's reordering commands, ending after idc 3.
static int write_reordering_commands(int *idc, int *abs_diff, int *long_term_idx,
                                     const char *abs_diff_name, const char *long_term_name,
                                     Bitstream *bs)
{
  int len = 0;
  // The loop has no count, so idc must contain a 3, which is itself written as the end mark. The
  // arrays run in parallel: idc 0, 2, 3 with abs_diff[0] = 4 and long_term_idx[1] = 1 writes 0, 4,
  // 2, 1, 3.
  for (int i = 0;; i++) {
    len += write_ue("SH: remapping_of_pic_num_idc", idc[i], bs);
    if (idc[i] == 0 || idc[i] == 1)
      len += write_ue(abs_diff_name, abs_diff[i], bs);
    else if (idc[i] == 2)
      len += write_ue(long_term_name, long_term_idx[i], bs);
    if (idc[i] == 3)
      break;
  }
  return len;
}

int write_ref_pic_list_reordering(void)
{
  Bitstream *bs = header_stream();
  Slice *slice = img->currentSlice;
  int len = 0;

  // A flag of 0 leaves the list in its initial order, and no commands follow.
  if (img->type != I_SLICE) {
    len += write_u1("SH: ref_pic_list_reordering_flag_l0", slice->ref_pic_list_reordering_flag_l0, bs);
    if (slice->ref_pic_list_reordering_flag_l0)
      len += write_reordering_commands(slice->remapping_of_pic_nums_idc_l0,
                                       slice->abs_diff_pic_num_minus1_l0, slice->long_term_pic_idx_l0,
                                       "SH: abs_diff_pic_num_minus1_l0", "SH: long_term_pic_idx_l0", bs);
  }
  if (img->type == B_SLICE) {
    len += write_u1("SH: ref_pic_list_reordering_flag_l1", slice->ref_pic_list_reordering_flag_l1, bs);
    if (slice->ref_pic_list_reordering_flag_l1)
      len += write_reordering_commands(slice->remapping_of_pic_nums_idc_l1,
                                       slice->abs_diff_pic_num_minus1_l1, slice->long_term_pic_idx_l1,
                                       "SH: abs_diff_pic_num_minus1_l1", "SH: long_term_pic_idx_l1", bs);
  }
  return len;
}

// The weights of one list; chroma weights only exist in streams with chroma.
static int write_weights_of_list(int list, int count, int chroma, const char *names[6], Bitstream *bs)
{
  int len = 0;
  for (int i = 0; i < count; i++) {
    // Without the flag a decoder assumes weight 2^denominator and offset 0. With a denominator of
    // 5, weight 32 and offset 0 cost one bit, while weight 40 sends the flag, the weight and the
    // offset.
    int luma_flag = wp_weight[list][i][0] != (1 << luma_log2_weight_denom) || wp_offset[list][i][0] != 0;
    len += write_u1(names[0], luma_flag, bs);
    if (luma_flag) {
      len += write_se(names[1], wp_weight[list][i][0], bs);
      len += write_se(names[2], wp_offset[list][i][0], bs);
    }
    if (!chroma)
      continue;
    // One flag covers both chroma components, so a deviation in either sends the weights and
    // offsets of both.
    int chroma_flag = 0;
    for (int j = 1; j < 3; j++)
      chroma_flag |= wp_weight[list][i][j] != (1 << chroma_log2_weight_denom) || wp_offset[list][i][j] != 0;
    len += write_u1(names[3], chroma_flag, bs);
    if (chroma_flag)
      for (int j = 1; j < 3; j++) {
        len += write_se(names[4], wp_weight[list][i][j], bs);
        len += write_se(names[5], wp_offset[list][i][j], bs);
      }
  }
  return len;
}

int write_pred_weight_table(void)
{
  Bitstream *bs = header_stream();
  // ChromaArrayType 0 (monochrome) has no chroma denominator and no chroma weights.
  int chroma = active_sps->chroma_format_idc != 0;
  int len = 0;

  len += write_ue("SH: luma_log_weight_denom", luma_log2_weight_denom, bs);
  if (chroma)
    len += write_ue("SH: chroma_log_weight_denom", chroma_log2_weight_denom, bs);

  static const char *names_l0[6] = {"SH: luma_weight_flag_l0", "SH: luma_weight_l0",
                                    "SH: luma_offset_l0",      "chroma_weight_flag_l0",
                                    "chroma_weight_l0",        "chroma_offset_l0"};
  static const char *names_l1[6] = {"SH: luma_weight_flag_l1", "SH: luma_weight_l1",
                                    "SH: luma_offset_l1",      "chroma_weight_flag_l1",
                                    "chroma_weight_l1",        "chroma_offset_l1"};
  // The entry counts must be those the header announced, since the decoder reads one entry for
  // each active reference.
  len += write_weights_of_list(0, img->num_ref_idx_active[0], chroma, names_l0, bs);
  if (img->type == B_SLICE)
    len += write_weights_of_list(1, img->num_ref_idx_active[1], chroma, names_l1, bs);
  return len;
}

int write_dec_ref_pic_marking(void)
{
  Bitstream *bs = header_stream();
  int len = 0;

  if (img->currentPicture->idr_flag) {
    len += write_u1("SH: no_output_of_prior_pics_flag", img->no_output_of_prior_pics_flag, bs);
    len += write_u1("SH: long_term_reference_flag", img->long_term_reference_flag, bs);
    return len;
  }

  // The flag follows from whether commands are queued. prepare_frame_parameters clears the queue,
  // so a picture without new commands sends 0 and the decoder uses its sliding window.
  img->adaptive_ref_pic_buffering_flag = img->dec_ref_pic_marking_buffer != NULL;
  len += write_u1("SH: adaptive_ref_pic_buffering_flag", img->adaptive_ref_pic_buffering_flag, bs);
  if (!img->adaptive_ref_pic_buffering_flag)
    return len;

  int op;
  MmcoCommand *cmd = img->dec_ref_pic_marking_buffer;
  // The queue must end with a command of operation 0, which is written too; running out of
  // commands before it is an error.
  do {
    if (cmd == NULL)
      report_error_and_exit("Error encoding MMCO commands", 500);
    op = cmd->memory_management_control_operation;
    len += write_ue("SH: memory_management_control_operation", op, bs);
    // Operation 3 takes two operands, the picture number difference and then the long-term index,
    // so the tests are separate ifs in writing order. Operation 5 takes none.
    if (op == 1 || op == 3)
      len += write_ue("SH: difference_of_pic_nums_minus1", cmd->difference_of_pic_nums_minus1, bs);
    if (op == 2)
      len += write_ue("SH: long_term_pic_num", cmd->long_term_pic_num, bs);
    if (op == 3 || op == 6)
      len += write_ue("SH: long_term_frame_idx", cmd->long_term_frame_idx, bs);
    if (op == 4)
      len += write_ue("SH: max_long_term_pic_idx_plus1", cmd->max_long_term_frame_idx_plus1, bs);
    cmd = cmd->next;
  } while (op != 0);
  return len;
}

int write_partition_header(int PartNo)
{
  // Partition 0 holds the full slice header, so it is not accepted here.
  assert(PartNo > 0 && PartNo < img->currentSlice->max_part_nr);
  DataPartition *dp = &img->currentSlice->partArr[PartNo];
  SyntaxElement se = {};
  int len = 0;

  se.kind = SE_HEADER;
  se.map_fn = ue_to_code;
  se.val1 = img->current_slice_nr;
  len += uvlc_write_syntax_element(&se, dp);  // slice_id
  // This condition must stay the same as in write_slice_header, because the decoder applies the
  // same parameter set flag to each partition.
  if (active_pps->redundant_pic_cnt_present_flag) {
    se.val1 = img->redundant_pic_cnt;
    len += uvlc_write_syntax_element(&se, dp);
  }
  return len;
}
