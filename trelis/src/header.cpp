/*
 * Parses the slice header into img and the current slice record, in two stages. The first stage
 * stops after the parameter set id, because the layout of the rest depends on the sets that the
 * caller must activate in between. The second stage then takes the elements in stream order, with
 * helpers for list reordering, prediction weights and reference marking. Whether an element is
 * present, and how long it is, depends on values read before it, so reads cannot be moved. Values
 * checked and found out of range end the run through the fatal exit. Both stages return the bit
 * count that the first one resets.
 */
#include "header.h"

#include <cstdio>
#include <cstdlib>

#include "parset.h"
#include "lists.h"
#include "vlc.h"

// Bounds the nodes allocated for one header when damaged data never deliver the closing operation
// 0. That closing node counts too, so 999 real operations fit.
enum { MAX_MMCO_COMMANDS = 1000 };

// The partition that carries header elements depends on the slice's partition mode, which must
// therefore be set before any header read.
static Bitstream *header_bitstream(void)
{
  Slice *slice = img->currentSlice;
  return slice->partArr[syntax_element_partition[slice->partition_mode][SE_HEADER]].bitstream;
}

// Counts the shifts that bring n - 1 to zero: 5 gives 4, 2, 1, 0 and so 3, 8 also gives 3, and 1
// gives 0. Zero and negative n give 0.
int ceil_log2(int n)
{
  unsigned tmp = (unsigned)n - 1;
  int result = 0;
  while (n > 0 && tmp != 0) {
    tmp >>= 1;
    result++;
  }
  return result;
}

// The successor is fetched before its node is freed. The head ends up null, so an empty or already
// freed list can be passed again.
void free_mmco_list(MmcoCommand **head)
{
  while (*head != nullptr) {
    MmcoCommand *next = (*head)->next;
    free(*head);
    *head = next;
  }
}

[[noreturn]] static void bad_value(const char *name, int value)
{
  snprintf(error_text, ERROR_TEXT_SIZE, "Invalid %s %d in slice header", name, value);
  report_error_and_exit(error_text, 600);
}

// Relies on img->type from the first header stage and on the active sequence set. The first test
// that holds supplies the reason, so a 4:2:2 stream with 10-bit samples is refused for its chroma
// format.
void refuse_unsupported_sp_si(const PictureParameterSet *pps)
{
  if (img->type != SP_SLICE && img->type != SI_SLICE)
    return;
  const SequenceParameterSet *sps = active_sps;
  const char *what = nullptr;
  // An SP reconstruction of the extra planes is not defined.
  if (sps->profile_idc == 166)
    what = "the extra colour planes of profile 166";
  else if (sps->chroma_format_idc != 1)
    what = "chroma formats other than 4:2:0";
  else if (sps->bit_depth_luma_minus8 != 0 || sps->bit_depth_chroma_minus8 != 0)
    what = "bit depths other than 8";
  else if (pps->transform_8x8_mode_flag)
    what = "the 8x8 transform";
  else if (sps->seq_scaling_matrix_present_flag || pps->pic_scaling_matrix_present_flag)
    what = "scaling matrices";
  if (what == nullptr)
    return;
  snprintf(error_text, ERROR_TEXT_SIZE, "%s slices cannot be decoded with %s",
           img->type == SP_SLICE ? "SP" : "SI", what);
  report_error_and_exit(error_text, 600);
}

int read_slice_header_first_part(void)
{
  Slice *slice = img->currentSlice;
  Bitstream *s = header_bitstream();
  // Both are shared with the element readers. They are cleared here only, so the count returned by
  // read_slice_header_rest covers both stages.
  header_bit_count = 0;
  header_read_failure = nullptr;

  slice->start_mb_nr = read_ue("SH: first_mb_in_slice", s);
  int tmp = read_ue("SH: slice_type", s);
  if (tmp > 4)
    tmp -= 5;
  img->type = slice->slice_type = tmp;
  slice->pic_parameter_set_id = read_ue("SH: pic_parameter_set_id", s);
  refuse_cut_header();
  return header_bit_count;
}

// Stores into id alone and leaves img untouched, so a slice's picture can be identified without
// changing the decoder's picture state; the stream position does advance. The caller sets
// id->idr_flag beforehand, as it decides whether idr_pic_id is read. The stream must stand just
// after the parameter set id. Elements that are not coded become 0, which lets two identities be
// compared field by field.
void read_picture_identity(Bitstream *s, const SequenceParameterSet *sps, const PictureParameterSet *pps,
                           PictureIdentity *id)
{
  id->frame_num = read_un(sps->log2_max_frame_num_minus4 + 4, "SH: frame_num", s);
  id->field_pic_flag = 0;
  id->bottom_field_flag = 0;
  if (!sps->frame_mbs_only_flag) {
    id->field_pic_flag = read_u1("SH: field_pic_flag", s);
    if (id->field_pic_flag)
      id->bottom_field_flag = read_u1("SH: bottom_field_flag", s);
  }
  id->idr_pic_id = id->idr_flag ? read_ue("SH: idr_pic_id", s) : 0;
  id->pic_order_cnt_lsb = 0;
  id->delta_pic_order_cnt_bottom = 0;
  id->delta_pic_order_cnt[0] = id->delta_pic_order_cnt[1] = 0;
  if (sps->pic_order_cnt_type == 0) {
    id->pic_order_cnt_lsb = read_un(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, "SH: pic_order_cnt_lsb", s);
    // A field has one order count only, so the offset of the bottom field is coded just for
    // frames.
    if (pps->pic_order_present_flag && !id->field_pic_flag)
      id->delta_pic_order_cnt_bottom = read_se("SH: delta_pic_order_cnt_bottom", s);
  }
  // Order count type 2 codes nothing here, since its counts follow from frame_num.
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    id->delta_pic_order_cnt[0] = read_se("SH: delta_pic_order_cnt[0]", s);
    if (pps->pic_order_present_flag && !id->field_pic_flag)
      id->delta_pic_order_cnt[1] = read_se("SH: delta_pic_order_cnt[1]", s);
  }
}

// Requires active_sps and active_pps to be the sets named by the first stage, and the stream to
// stand where that stage left it.
int read_slice_header_rest(void)
{
  Slice *slice = img->currentSlice;
  Bitstream *s = header_bitstream();
  SequenceParameterSet *sps = active_sps;
  PictureParameterSet *pps = active_pps;

  PictureIdentity id = {};
  id.idr_flag = img->idr_flag;
  read_picture_identity(s, sps, pps, &id);
  img->frame_num = id.frame_num;
  // Frame numbering restarts at an IDR picture, so its frame_num has to be 0 and also becomes the
  // last one seen.
  if (img->idr_flag) {
    img->last_frame_num = img->frame_num;
    if (img->frame_num != 0)
      report_error_and_exit("frame_num != 0 in idr pix", -1020);
  }
  img->field_pic_flag = id.field_pic_flag;
  img->bottom_field_flag = id.bottom_field_flag;
  img->structure = img->field_pic_flag ? (img->bottom_field_flag ? BOTTOM_FIELD : TOP_FIELD) : FRAME;
  slice->structure = img->structure;
  // The sequence flag only permits macroblock pairs; a field picture of the same sequence has
  // none.
  img->MbaffFrameFlag = sps->mb_adaptive_frame_field_flag && !img->field_pic_flag;
  // Other pictures keep the id of the latest IDR picture, as id holds just a 0 for them.
  if (img->idr_flag)
    img->idr_pic_id = id.idr_pic_id;
  if (sps->pic_order_cnt_type == 0) {
    img->pic_order_cnt_lsb = id.pic_order_cnt_lsb;
    img->delta_pic_order_cnt_bottom = id.delta_pic_order_cnt_bottom;
  }
  if (sps->pic_order_cnt_type == 1) {
    img->delta_pic_order_cnt[0] = id.delta_pic_order_cnt[0];
    img->delta_pic_order_cnt[1] = id.delta_pic_order_cnt[1];
  }
  img->redundant_pic_cnt = pps->redundant_pic_cnt_present_flag ? read_ue("SH: redundant_pic_cnt", s) : 0;

  if (img->type == B_SLICE)
    img->direct_spatial_mv_pred_flag = read_u1("SH: direct_spatial_mv_pred_flag", s);

  // The picture parameter set gives defaults; an override below replaces them for this slice
  // alone.
  img->num_ref_idx_active[0] = pps->num_ref_idx_l0_active_minus1 + 1;
  img->num_ref_idx_active[1] = pps->num_ref_idx_l1_active_minus1 + 1;
  if (img->type == P_SLICE || img->type == SP_SLICE || img->type == B_SLICE) {
    int override = read_u1("SH: num_ref_idx_override_flag", s);
    if (override) {
      // Taken as unsigned, a negative result becomes huge, so one comparison refuses both ends
      // before 1 is added.
      unsigned l0 = (unsigned)read_ue("SH: num_ref_idx_l0_active_minus1", s);
      if (l0 >= MAX_REFERENCE_PICTURES)
        bad_value("num_ref_idx_l0_active_minus1", (int)l0);
      img->num_ref_idx_active[0] = 1 + (int)l0;
      if (img->type == B_SLICE) {
        unsigned l1 = (unsigned)read_ue("SH: num_ref_idx_l1_active_minus1", s);
        if (l1 >= MAX_REFERENCE_PICTURES)
          bad_value("num_ref_idx_l1_active_minus1", (int)l1);
        img->num_ref_idx_active[1] = 1 + (int)l1;
      }
    }
  }
  if (img->type != B_SLICE)
    img->num_ref_idx_active[1] = 0;
  // The lists and weight tables hold 32 references.
  if (img->num_ref_idx_active[0] < 1 || img->num_ref_idx_active[0] > MAX_REFERENCE_PICTURES)
    bad_value("num_ref_idx_l0_active_minus1", img->num_ref_idx_active[0] - 1);
  if (img->type == B_SLICE &&
      (img->num_ref_idx_active[1] < 1 || img->num_ref_idx_active[1] > MAX_REFERENCE_PICTURES))
    bad_value("num_ref_idx_l1_active_minus1", img->num_ref_idx_active[1] - 1);

  // Comes after the reference counts are final, because they limit the number of reordering
  // commands.
  read_ref_pic_list_reordering();

  // Broader than the test for reading the table: weighted_bipred_idc 2 weights B slices too, but
  // derives the weights from picture distances, so none are coded.
  img->apply_weights = ((pps->weighted_pred_flag && (img->type == P_SLICE || img->type == SP_SLICE)) ||
                        (pps->weighted_bipred_idc > 0 && img->type == B_SLICE));
  if ((pps->weighted_pred_flag && (img->type == P_SLICE || img->type == SP_SLICE)) ||
      (pps->weighted_bipred_idc == 1 && img->type == B_SLICE))
    read_pred_weight_table();

  // Marking commands are present only for reference pictures. Calling the reader for others would
  // consume bits of the next elements.
  if (img->nal_reference_idc)
    read_dec_ref_pic_marking(s);

  if (pps->entropy_coding_mode_flag && img->type != I_SLICE && img->type != SI_SLICE) {
    img->cabac_init_idc = read_ue("SH: cabac_init_idc", s);
    if (img->cabac_init_idc < 0 || img->cabac_init_idc > 2)
      bad_value("cabac_init_idc", img->cabac_init_idc);
  } else {
    img->cabac_init_idc = 0;
  }

  int slice_qp_delta = read_se("SH: slice_qp_delta", s);
  // The sum is 64 bits wide so that an extreme coded delta cannot overflow ahead of the range
  // check. Higher luma bit depths extend the range downwards: with a scale of 12, QP may run from
  // -12 to 51.
  int64 qp = 26 + (int64)pps->pic_init_qp_minus26 + slice_qp_delta;
  if (qp < -img->bitdepth_luma_qp_scale || qp > 51)
    bad_value("slice QP", (int)qp);
  slice->slice_qp_delta = slice_qp_delta;
  img->qp = slice->qp = (int)qp;

  // The switch flag is coded for SP slices only, the QS delta for both types. QS starts at 0
  // whatever the bit depth.
  if (img->type == SP_SLICE || img->type == SI_SLICE) {
    if (img->type == SP_SLICE)
      img->sp_switch = read_u1("SH: sp_for_switch_flag", s);
    int64 qs = 26 + (int64)pps->pic_init_qs_minus26 + read_se("SH: slice_qs_delta", s);
    if (qs < 0 || qs > 51)
      bad_value("slice QS", (int)qs);
    img->qpsp = (int)qs;
  }

  if (pps->deblocking_filter_control_present_flag) {
    slice->disable_deblocking_filter_idc = read_ue("SH: disable_deblocking_filter_idc", s);
    if (slice->disable_deblocking_filter_idc < 0 || slice->disable_deblocking_filter_idc > 2)
      bad_value("disable_deblocking_filter_idc", slice->disable_deblocking_filter_idc);
    // With idc 1 the filter is off and no offsets follow in the stream; zeros replace those of the
    // previous slice.
    if (slice->disable_deblocking_filter_idc != 1) {
      int alpha = read_se("SH: slice_alpha_c0_offset_div2", s);
      int beta = read_se("SH: slice_beta_offset_div2", s);
      if (alpha < -6 || alpha > 6)
        bad_value("slice_alpha_c0_offset_div2", alpha);
      if (beta < -6 || beta > 6)
        bad_value("slice_beta_offset_div2", beta);
      // The stream carries half the offset: a coded 3 is stored as 6, and the stored range is -12
      // to 12.
      slice->alpha_c0_offset = 2 * alpha;
      slice->beta_offset = 2 * beta;
    } else {
      slice->alpha_c0_offset = slice->beta_offset = 0;
    }
  } else {
    // Without control elements the filter runs with neutral offsets; the slice record is reused,
    // so they must be written.
    slice->disable_deblocking_filter_idc = 0;
    slice->alpha_c0_offset = slice->beta_offset = 0;
  }

  // Only map types 3 to 5 evolve from slice to slice and carry a cycle.
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
    unsigned map_units = (sps->pic_width_in_mbs_minus1 + 1) * (sps->pic_height_in_map_units_minus1 + 1);
    // The rate sizes the cycle's field; beyond the picture it is out of the standard's range.
    if (pps->slice_group_change_rate_minus1 >= map_units) {
      snprintf(error_text, ERROR_TEXT_SIZE, "slice_group_change_rate_minus1 %u is beyond the picture's %u map units",
               pps->slice_group_change_rate_minus1, map_units);
      report_error_and_exit(error_text, 600);
    }
    // The check above also keeps this sum from wrapping to 0, which would make the next line
    // divide by zero.
    unsigned rate = pps->slice_group_change_rate_minus1 + 1;
    // Rounded up, so that the last cycle covers the whole picture. With 99 map units and a rate of
    // 10 the maximum is 10, and ceil_log2(11) gives a field of 4 bits.
    unsigned max_cycle = (map_units + rate - 1) / rate;
    int len = ceil_log2((int)(max_cycle + 1));
    img->slice_group_change_cycle = read_un(len, "SH: slice_group_change_cycle", s);
    // The field can hold more than the maximum: 4 bits reach 15 where only 0 to 10 are valid.
    if ((unsigned)img->slice_group_change_cycle > max_cycle)
      bad_value("slice_group_change_cycle", img->slice_group_change_cycle);
  }

  // A field has half the macroblock rows of its frame, so 18 rows become 9. The test of
  // first_mb_in_slice below needs the size computed here.
  img->PicHeightInMbs = img->FrameHeightInMbs / (1 + img->field_pic_flag);
  img->PicSizeInMbs = img->PicWidthInMbs * img->PicHeightInMbs;
  img->FrameSizeInMbs = img->PicWidthInMbs * img->FrameHeightInMbs;

  // In an MBAFF frame the address counts macroblock pairs, hence the doubling: with 396
  // macroblocks, 197 is the last valid value.
  if (slice->start_mb_nr < 0 || slice->start_mb_nr * (1 + img->MbaffFrameFlag) >= img->PicSizeInMbs)
    bad_value("first_mb_in_slice", slice->start_mb_nr);
  refuse_cut_header();
  return header_bit_count;
}

// Reads the commands of one list; the arrays hold count entries.
static void read_reordering_commands(Bitstream *s, int count, int *idc, int *abs_diff, int *lt_idx,
                                     const char *idc_name, const char *diff_name, const char *lt_name)
{
  // The closing command 3 takes an entry as well, which is why callers pass the active count plus
  // one: two references allow two commands and the 3. The bound is tested before an entry is
  // written.
  for (int i = 0;; i++) {
    if (i >= count)
      report_error_and_exit("Too many ref_pic_list_reordering commands in slice header", 600);
    idc[i] = read_ue(idc_name, s);
    // The arrays run in parallel, and a command fills just the operand array that its code
    // selects: a picture number difference for 0 and 1, a long-term index for 2.
    if (idc[i] == 0 || idc[i] == 1)
      abs_diff[i] = read_ue(diff_name, s);
    else if (idc[i] == 2)
      lt_idx[i] = read_ue(lt_name, s);
    if (idc[i] == 3)
      break;
  }
}

// Uses the final num_ref_idx_active of both lists as limits. List 1 commands follow those of list
// 0 and exist for B slices only.
void read_ref_pic_list_reordering(void)
{
  Slice *slice = img->currentSlice;
  Bitstream *s = header_bitstream();
  alloc_ref_pic_list_reordering_buffer(slice);

  if (img->type != I_SLICE && img->type != SI_SLICE) {
    slice->ref_pic_list_reordering_flag_l0 = read_u1("SH: ref_pic_list_reordering_flag_l0", s);
    if (slice->ref_pic_list_reordering_flag_l0)
      read_reordering_commands(s, img->num_ref_idx_active[0] + 1, slice->remapping_of_pic_nums_idc_l0,
                               slice->abs_diff_pic_num_minus1_l0, slice->long_term_pic_idx_l0,
                               "SH: remapping_of_pic_nums_idc_l0", "SH: abs_diff_pic_num_minus1_l0",
                               "SH: long_term_pic_idx_l0");
  }
  if (img->type == B_SLICE) {
    slice->ref_pic_list_reordering_flag_l1 = read_u1("SH: ref_pic_list_reordering_flag_l1", s);
    if (slice->ref_pic_list_reordering_flag_l1)
      read_reordering_commands(s, img->num_ref_idx_active[1] + 1, slice->remapping_of_pic_nums_idc_l1,
                               slice->abs_diff_pic_num_minus1_l1, slice->long_term_pic_idx_l1,
                               "SH: remapping_of_pic_nums_idc_l1", "SH: abs_diff_pic_num_minus1_l1",
                               "SH: long_term_pic_idx_l1");
  }
}

// Gives each entry the weight that changes nothing: with a denominator exponent of 5 it is 32, and
// multiplying by 32 then shifting right by 5 returns the sample. Both exponents must be set first.
// Offsets are left as they are.
void reset_explicit_weights(ImageState *img)
{
  for (int list = 0; list < 2; list++)
    for (int i = 0; i < MAX_REFERENCE_PICTURES; i++) {
      img->wp_weights[list][i][0] = 1 << img->luma_log2_weight_denom;
      img->wp_weights[list][i][1] = 1 << img->chroma_log2_weight_denom;
      img->wp_weights[list][i][2] = 1 << img->chroma_log2_weight_denom;
    }
}

// Weights and offsets lie in -128 to 127; larger ones would overflow the weighted sums.
static int read_weight_value(const char *name, Bitstream *s)
{
  int v = read_se(name, s);
  // Adding 4 skips the "SH: " in front of the element name, so each name passed in has to begin
  // with those four characters.
  if (v < -128 || v > 127)
    bad_value(name + 4, v);
  return v;
}

// The names stand in reading order: flag, weight and offset for luma, then the same for chroma.
// Only the first count entries are written. A cleared flag yields the neutral weight and a zero
// offset, so nothing from an earlier slice survives in those entries.
static void read_weights_of_list(Bitstream *s, int list, int count, const char *const names[6])
{
  // Monochrome streams carry no chroma weights.
  int chroma = active_sps->chroma_format_idc != YUV400;
  for (int i = 0; i < count; i++) {
    if (read_u1(names[0], s)) {
      img->wp_weights[list][i][0] = read_weight_value(names[1], s);
      img->wp_offsets[list][i][0] = read_weight_value(names[2], s);
    } else {
      img->wp_weights[list][i][0] = 1 << img->luma_log2_weight_denom;
      img->wp_offsets[list][i][0] = 0;
    }
    if (!chroma)
      continue;
    // One flag covers both chroma components, but each has its own weight and offset, coded as a
    // pair.
    int flag = read_u1(names[3], s);
    for (int j = 1; j < 3; j++) {
      if (flag) {
        img->wp_weights[list][i][j] = read_weight_value(names[4], s);
        img->wp_offsets[list][i][j] = read_weight_value(names[5], s);
      } else {
        img->wp_weights[list][i][j] = 1 << img->chroma_log2_weight_denom;
        img->wp_offsets[list][i][j] = 0;
      }
    }
  }
}

void read_pred_weight_table(void)
{
  Bitstream *s = header_bitstream();
  img->luma_log2_weight_denom = read_ue("SH: luma_log2_weight_denom", s);
  // Checked before use because the exponent drives the shifts below and in reset_explicit_weights.
  if (img->luma_log2_weight_denom < 0 || img->luma_log2_weight_denom > 7)
    bad_value("luma_log2_weight_denom", img->luma_log2_weight_denom);
  // Half the divisor, for rounding: exponent 5 gives 16. Exponent 0 needs no rounding and must not
  // reach the shift by -1.
  img->wp_round_luma = img->luma_log2_weight_denom ? 1 << (img->luma_log2_weight_denom - 1) : 0;
  if (active_sps->chroma_format_idc != YUV400) {
    img->chroma_log2_weight_denom = read_ue("SH: chroma_log2_weight_denom", s);
    if (img->chroma_log2_weight_denom < 0 || img->chroma_log2_weight_denom > 7)
      bad_value("chroma_log2_weight_denom", img->chroma_log2_weight_denom);
  } else {
    // Nothing is coded for monochrome, yet reset_explicit_weights still shifts by this value, so
    // an old one must not remain.
    img->chroma_log2_weight_denom = 0;
  }
  img->wp_round_chroma = img->chroma_log2_weight_denom ? 1 << (img->chroma_log2_weight_denom - 1) : 0;

  // Has to follow both exponents. It also covers entries beyond the active count, which the list
  // readers below do not write.
  reset_explicit_weights(img);

  static const char *const l0[6] = {"SH: luma_weight_flag_l0", "SH: luma_weight_l0", "SH: luma_offset_l0",
                                    "SH: chroma_weight_flag_l0", "SH: chroma_weight_l0", "SH: chroma_offset_l0"};
  static const char *const l1[6] = {"SH: luma_weight_flag_l1", "SH: luma_weight_l1", "SH: luma_offset_l1",
                                    "SH: chroma_weight_flag_l1", "SH: chroma_weight_l1", "SH: chroma_offset_l1"};
  read_weights_of_list(s, 0, img->num_ref_idx_active[0], l0);
  if (img->type == B_SLICE && active_pps->weighted_bipred_idc == 1)
    read_weights_of_list(s, 1, img->num_ref_idx_active[1], l1);
}

// Replaces the list held by img, which owns its nodes, so operations of an earlier header are not
// applied again. The list stays empty for an IDR picture, which codes two flags instead, and when
// the adaptive flag is 0.
void read_dec_ref_pic_marking(Bitstream *bitstream)
{
  Bitstream *s = bitstream;
  free_mmco_list(&img->dec_ref_pic_marking_buffer);

  if (img->idr_flag) {
    img->no_output_of_prior_pics_flag = read_u1("SH: no_output_of_prior_pics_flag", s);
    img->long_term_reference_flag = read_u1("SH: long_term_reference_flag", s);
    return;
  }
  img->adaptive_ref_pic_buffering_flag = read_u1("SH: adaptive_ref_pic_buffering_flag", s);
  if (!img->adaptive_ref_pic_buffering_flag)
    return;
  MmcoCommand *tail = nullptr;
  int count = 0;
  int val;
  do {
    if (++count > MAX_MMCO_COMMANDS)
      report_error_and_exit("Too many memory_management_control_operations in slice header", 600);
    // Zeroed memory leaves next null, so the list is properly ended after each append, and
    // operands that an operation does not have read as 0.
    MmcoCommand *node = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
    if (node == nullptr)
      exit_out_of_memory("read_dec_ref_pic_marking: tmp_drpm");
    val = node->memory_management_control_operation = read_ue("SH: memory_management_control_operation", s);
    // Operation 3 has two operands, the picture number difference and then the frame index, so
    // these tests must stay in this order. Operations 0 and 5 have none.
    if (val == 1 || val == 3)
      node->difference_of_pic_nums_minus1 = read_ue("SH: difference_of_pic_nums_minus1", s);
    if (val == 2)
      node->long_term_pic_num = read_ue("SH: long_term_pic_num", s);
    if (val == 3 || val == 6)
      node->long_term_frame_idx = read_ue("SH: long_term_frame_idx", s);
    if (val == 4)
      node->max_long_term_frame_idx_plus1 = read_ue("SH: max_long_term_pic_idx_plus1", s);
    // Nodes are appended, not prepended, because the operations take effect in coded order. The
    // closing 0 is linked too, so a list with no real operation still has one node.
    if (tail == nullptr)
      img->dec_ref_pic_marking_buffer = node;
    else
      tail->next = node;
    tail = node;
  } while (val != 0);
}
