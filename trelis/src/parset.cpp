/*
 * Reads the H.264 sequence and picture parameter sets out of their NAL units, keeps them in two
 * tables by id, and switches the decoder to the sets a slice names. An incoming unit is copied
 * into a shared partition, parsed into a shared zeroed record and checked; it then goes into the
 * table or, if it would change the set in use, into a waiting record. use_parameter_sets brings in
 * a waiting set when a picture or sequence boundary allows it, then activates the PPS and its SPS.
 * Activation detects a change by comparing pointers into the tables, so putting new content in an
 * active slot must go with clearing the active pointer. activate_sps sets the picture geometry at
 * once, while finish_sps_activation rebuilds the picture store after the rest of the slice header.
 */
#include "parset.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffers.h"
#include "image.h"
#include "mbuffer.h"
#include "nal.h"
#include "colocated.h"
#include "erc_api.h"
#include "cabac.h"
#include "sei.h"
#include "trelis.h"
#include "vlc.h"

// Indexed by seq_parameter_set_id. A slot counts as received when its Valid is 1, and active_sps
// points at a slot here, not at a copy.
SequenceParameterSet sps_table[MAXSPS];
// Indexed by pic_parameter_set_id. Each filled slot owns its slice_group_id array, which
// MakePPSavailable allocates and which is freed when the slot is replaced or the tables are reset.
PictureParameterSet pps_table[MAXPPS];

// An SPS has been activated and the picture store still belongs to the previous one.
static int store_setup_pending = 0;

// A set re-sent with the id of an active set and other content: it cannot take effect under
// the picture or the coded video sequence that uses the active set, so it waits here (the SPS
// for the next IDR picture, the PPS for the next picture). Valid 0 when none waits.
static SequenceParameterSet waiting_sps;
// Owns its slice_group_id array even while Valid is 0: the array is kept and resized for the next
// set that has to wait.
static PictureParameterSet waiting_pps;
// Limits the message about a delayed change to one per waiting set; it goes back to 0 when a new
// set starts to wait.
static int waiting_sps_warned = 0;
static int waiting_pps_warned = 0;

// Maps the position in the coded list to the raster position in the matrix. Entry 2 is 4, so the
// third coded value belongs to row 1, column 0 of the 4x4 block.
static const int zigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// The same mapping for 8x8 lists with eight entries to a row: entry 2 is 8, again row 1, column 0.
static const int zigzag8x8[64] = {
  0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Forgets all stored, waiting and active sets. The shared reading records and the waiting PPS's
// array stay allocated; release_parameter_set_readers frees those.
void reset_parameter_sets(void)
{
  // The arrays have to be freed before the memset below, which wipes the only pointers to them.
  for (int i = 0; i < MAXPPS; i++)
    if (pps_table[i].slice_group_id != nullptr)
      free(pps_table[i].slice_group_id);
  // A set-up left pending would make finish_sps_activation dereference active_sps, which becomes
  // null here.
  store_setup_pending = 0;
  waiting_sps.Valid = 0;
  waiting_pps.Valid = 0;
  memset(sps_table, 0, sizeof sps_table);
  memset(pps_table, 0, sizeof pps_table);
  // Both point into the tables just cleared. Null also makes the next activation run in full, even
  // when the same slot is filled again.
  active_sps = nullptr;
  active_pps = nullptr;
}

// Decodes one scaling list of 16 or 64 entries. Values are coded as differences in zigzag order
// and stored in raster order. A running value of 0 ends the coded part, and the last non-zero
// value fills the rest. If the very first value is 0, the default-matrix flag is set; the entries
// then all hold the starting value 8, so users of the list must look at the flag first.
void read_scaling_list(int *scalingList, int sizeOfScalingList, int *UseDefaultScalingMatrix,
                       Bitstream *s)
{
  int lastScale = 8, nextScale = 8;
  for (int j = 0; j < sizeOfScalingList; j++) {
    int p = sizeOfScalingList == 16 ? zigzag4x4[j] : zigzag8x8[j];
    // Once nextScale is 0 it stays 0, so no more differences are read from the stream for this
    // list.
    if (nextScale != 0) {
      int delta_scale = read_se("   : delta_sl   ", s);
      if (delta_scale < -128 || delta_scale > 127) {
        snprintf(error_text, ERROR_TEXT_SIZE, "Scaling list: delta_scale %d is outside the range -128 to 127",
                 delta_scale);
        report_error_and_exit(error_text, 600);
      }
      // Wraps to 0..255. lastScale is at least 1 and delta_scale at least -128, so adding 256
      // keeps the left side of % positive. From 8, a difference of 2 gives 266 % 256 = 10, and a
      // difference of -8 gives 256 % 256 = 0, the end mark.
      nextScale = (lastScale + delta_scale + 256) % 256;
      *UseDefaultScalingMatrix = (p == 0 && nextScale == 0);
    }
    // With the differences 2 and -10 the first entry is 10, the second computes to 0, and so the
    // second and all later entries repeat 10.
    scalingList[p] = nextScale == 0 ? lastScale : nextScale;
    lastScale = scalingList[p];
  }
}

// Reads one set of HRD parameters; read_vui_parameters calls it separately for the NAL and the VCL
// variant. The fields must be read in exactly this order, since nothing in the stream marks where
// one ends.
void read_hrd_parameters(DataPartition *p, HrdParameters *hrd)
{
  Bitstream *s = p->bitstream;
  hrd->cpb_cnt_minus1 = read_ue("VUI: cpb_cnt_minus1", s);
  // Tested before the loop because the count indexes the three arrays below. The value is one less
  // than the number of entries, so a value equal to the maximum is already one entry too many.
  if (hrd->cpb_cnt_minus1 >= MAXIMUMVALUEOFcpb_cnt) {
    snprintf(error_text, ERROR_TEXT_SIZE, "cpb_cnt_minus1 %u too large", hrd->cpb_cnt_minus1);
    report_error_and_exit(error_text, 600);
  }
  hrd->bit_rate_scale = read_un(4, "VUI: bit_rate_scale", s);
  hrd->cpb_size_scale = read_un(4, "VUI: cpb_size_scale", s);
  for (unsigned i = 0; i <= hrd->cpb_cnt_minus1; i++) {
    hrd->bit_rate_value_minus1[i] = read_ue("VUI: bit_rate_value_minus1", s);
    hrd->cpb_size_value_minus1[i] = read_ue("VUI: cpb_size_value_minus1", s);
    hrd->cbr_flag[i] = read_u1("VUI: cbr_flag", s);
  }
  hrd->initial_cpb_removal_delay_length_minus1 = read_un(5, "VUI: initial_cpb_removal_delay_length_minus1", s);
  hrd->cpb_removal_delay_length_minus1 = read_un(5, "VUI: cpb_removal_delay_length_minus1", s);
  hrd->dpb_output_delay_length_minus1 = read_un(5, "VUI: dpb_output_delay_length_minus1", s);
  hrd->time_offset_length = read_un(5, "VUI: time_offset_length", s);
}

// Has to run before read_vui_parameters: a set without VUI, or without a colour description, then
// carries 2 here instead of the 0 of the emptied record, while a value in the stream overwrites
// it.
void set_vui_defaults(SequenceParameterSet *sps)
{
  sps->vui_seq_parameters.matrix_coefficients = 2;
}

// Reads the optional VUI part of an SPS. Each presence flag decides whether the fields behind it
// are in the stream; absent ones keep what the record held, which is 0 from empty_sps_record or
// the default from set_vui_defaults. Range checks come later, in check_sps_ranges.
void read_vui_parameters(DataPartition *p, SequenceParameterSet *sps)
{
  Bitstream *s = p->bitstream;
  if (!sps->vui_parameters_present_flag)
    return;
  VuiParameters *v = &sps->vui_seq_parameters;
  v->aspect_ratio_info_present_flag = read_u1("VUI: aspect_ratio_info_present_flag", s);
  if (v->aspect_ratio_info_present_flag) {
    v->aspect_ratio_idc = read_un(8, "VUI: aspect_ratio_idc", s);
    // The value 255 alone is followed by an explicit width and height; for other values sar_width
    // and sar_height remain 0.
    if (v->aspect_ratio_idc == 255) {
      v->sar_width = read_un(16, "VUI: sar_width", s);
      v->sar_height = read_un(16, "VUI: sar_height", s);
    }
  }
  v->overscan_info_present_flag = read_u1("VUI: overscan_info_present_flag", s);
  if (v->overscan_info_present_flag)
    v->overscan_appropriate_flag = read_u1("VUI: overscan_appropriate_flag", s);
  v->video_signal_type_present_flag = read_u1("VUI: video_signal_type_present_flag", s);
  if (v->video_signal_type_present_flag) {
    v->video_format = read_un(3, "VUI: video_format", s);
    v->video_full_range_flag = read_u1("VUI: video_full_range_flag", s);
    v->color_description_present_flag = read_u1("VUI: color_description_present_flag", s);
    if (v->color_description_present_flag) {
      v->colour_primaries = read_un(8, "VUI: colour_primaries", s);
      v->transfer_characteristics = read_un(8, "VUI: transfer_characteristics", s);
      v->matrix_coefficients = read_un(8, "VUI: matrix_coefficients", s);
    }
  }
  v->chroma_loc_info_present_flag = read_u1("VUI: chroma_loc_info_present_flag", s);
  if (v->chroma_loc_info_present_flag) {
    v->chroma_sample_loc_type_top_field = read_ue("VUI: chroma_sample_loc_type_top_field", s);
    v->chroma_sample_loc_type_bottom_field = read_ue("VUI: chroma_sample_loc_type_bottom_field", s);
  }
  v->timing_info_present_flag = read_u1("VUI: timing_info_present_flag", s);
  if (v->timing_info_present_flag) {
    v->num_units_in_tick = read_un(32, "VUI: num_units_in_tick", s);
    v->time_scale = read_un(32, "VUI: time_scale", s);
    v->fixed_frame_rate_flag = read_u1("VUI: fixed_frame_rate_flag", s);
  }
  v->nal_hrd_parameters_present_flag = read_u1("VUI: nal_hrd_parameters_present_flag", s);
  if (v->nal_hrd_parameters_present_flag)
    read_hrd_parameters(p, &v->nal_hrd_parameters);
  v->vcl_hrd_parameters_present_flag = read_u1("VUI: vcl_hrd_parameters_present_flag", s);
  if (v->vcl_hrd_parameters_present_flag)
    read_hrd_parameters(p, &v->vcl_hrd_parameters);
  // One flag serves both HRD variants, so it is read once when either is present and not at all
  // when neither is.
  if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
    v->low_delay_hrd_flag = read_u1("VUI: low_delay_hrd_flag", s);
  v->pic_struct_present_flag = read_u1("VUI: pic_struct_present_flag   ", s);
  v->bitstream_restriction_flag = read_u1("VUI: bitstream_restriction_flag", s);
  if (v->bitstream_restriction_flag) {
    v->motion_vectors_over_pic_boundaries_flag = read_u1("VUI: motion_vectors_over_pic_boundaries_flag", s);
    v->max_bytes_per_pic_denom = read_ue("VUI: max_bytes_per_pic_denom", s);
    v->max_bits_per_mb_denom = read_ue("VUI: max_bits_per_mb_denom", s);
    v->log2_max_mv_length_horizontal = read_ue("VUI: log2_max_mv_length_horizontal", s);
    v->log2_max_mv_length_vertical = read_ue("VUI: log2_max_mv_length_vertical", s);
    v->num_reorder_frames = read_ue("VUI: num_reorder_frames", s);
    v->max_dec_frame_buffering = read_ue("VUI: max_dec_frame_buffering", s);
  }
}

// Parses an SPS into a record that the caller has zeroed: fields the stream leaves out are mostly
// not written here, so old content would show through. The id and most ranges are not tested here,
// which is why process_sps_nalu checks the result before storing it. Returns header_bit_count,
// which is restarted at 0 for this set.
int read_sps_rbsp(DataPartition *p, SequenceParameterSet *sps)
{
  assert(p != NULL && "p != NULL");
  assert(p->bitstream != NULL && "p->bitstream != NULL");
  assert(p->bitstream->streamBuffer != 0 && "p->bitstream->streamBuffer != 0");
  assert(sps != NULL && "sps != NULL");
  Bitstream *s = p->bitstream;
  // These globals are shared with read_pps_rbsp, so they are cleared to keep an earlier header
  // from affecting this one.
  header_bit_count = 0;
  header_read_failure = nullptr;

  sps->profile_idc = read_un(8, "SPS: profile_idc", s);
  sps->constrained_set0_flag = read_u1("SPS: constrained_set0_flag", s);
  sps->constrained_set1_flag = read_u1("SPS: constrained_set1_flag", s);
  sps->constrained_set2_flag = read_u1("SPS: constrained_set2_flag", s);
  sps->constrained_set3_flag = read_u1("SPS: constrained_set3_flag", s);
  // Decoders ignore these bits: later editions give them a meaning.
  (void)read_un(4, "SPS: reserved_zero_4bits", s);
  sps->level_idc = read_un(8, "SPS: level_idc", s);
  sps->seq_parameter_set_id = read_ue("SPS: seq_parameter_set_id", s);

  // Profiles 66, 77 and 88 do not send these fields, so they are given 4:2:0 and 8-bit samples.
  // The 1 matters: the zero of the emptied record would mean a picture without chroma.
  sps->chroma_format_idc = 1;
  sps->bit_depth_luma_minus8 = 0;
  sps->bit_depth_chroma_minus8 = 0;
  sps->residue_transform_flag = 0;
  sps->lossless_qpprime_y_zero_flag = 0;

  unsigned prof = sps->profile_idc;
  // The syntax after the id depends on the profile: any other profile would be misread.
  if (prof != 66 && prof != 77 && prof != 88 && prof != 100 && prof != 110 && prof != 122 && prof != 144 &&
      prof != 166) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             "Sequence parameter set %u: profile_idc %u is not supported (trelis reads the profiles 66, 77, "
             "88, 100, 110, 122, 144 and 166)",
             sps->seq_parameter_set_id, prof);
    report_error_and_exit(error_text, 500);
  }
  // Only these profiles carry the chroma format, bit depths and scaling matrices at this point in
  // the stream.
  if (prof == 100 || prof == 110 || prof == 122 || prof == 144 || prof == 166) {
    sps->chroma_format_idc = read_ue("SPS: chroma_format_idc", s);
    if (sps->chroma_format_idc == 3)
      sps->residue_transform_flag = read_u1("SPS: residue_transform_flag", s);
    sps->bit_depth_luma_minus8 = read_ue("SPS: bit_depth_luma_minus8", s);
    sps->bit_depth_chroma_minus8 = read_ue("SPS: bit_depth_chroma_minus8", s);
    sps->lossless_qpprime_y_zero_flag = read_u1("SPS: lossless_qpprime_y_zero_flag", s);
    sps->seq_scaling_matrix_present_flag = read_u1("SPS: seq_scaling_matrix_present_flag", s);
    if (sps->seq_scaling_matrix_present_flag) {
      // Lists 0 to 5 are 4x4 and lists 6 and 7 are 8x8, stored as ScalingList8x8[0] and [1]. A
      // list whose flag is 0 has no further bits and stays zero.
      for (int i = 0; i < 8; i++) {
        sps->seq_scaling_list_present_flag[i] = read_u1("SPS: seq_scaling_list_present_flag", s);
        if (sps->seq_scaling_list_present_flag[i]) {
          if (i < 6)
            read_scaling_list(sps->ScalingList4x4[i], 16, &sps->UseDefaultScalingMatrix4x4Flag[i], s);
          else
            read_scaling_list(sps->ScalingList8x8[i - 6], 64, &sps->UseDefaultScalingMatrix8x8Flag[i - 6], s);
        }
      }
    }
  }

  sps->log2_max_frame_num_minus4 = read_ue("SPS: log2_max_frame_num_minus4", s);
  sps->pic_order_cnt_type = read_ue("SPS: pic_order_cnt_type", s);
  // Type 2 has no fields of its own. A type above 2 also reads nothing here and is refused when a
  // slice uses the set.
  if (sps->pic_order_cnt_type == 0) {
    sps->log2_max_pic_order_cnt_lsb_minus4 = read_ue("SPS: log2_max_pic_order_cnt_lsb_minus4", s);
  } else if (sps->pic_order_cnt_type == 1) {
    sps->delta_pic_order_always_zero_flag = read_u1("SPS: delta_pic_order_always_zero_flag", s);
    sps->offset_for_non_ref_pic = read_se("SPS: offset_for_non_ref_pic", s);
    sps->offset_for_top_to_bottom_field = read_se("SPS: offset_for_top_to_bottom_field", s);
    sps->num_ref_frames_in_pic_order_cnt_cycle = read_ue("SPS: num_ref_frames_in_pic_order_cnt_cycle", s);
    // The record holds 256 offsets; activation refuses a cycle of that length as well.
    if (sps->num_ref_frames_in_pic_order_cnt_cycle > MAXnum_ref_frames_in_pic_order_cnt_cycle)
      report_error_and_exit("num_ref_frames_in_pic_order_cnt_cycle too large", -1011);
    for (unsigned i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; i++)
      sps->offset_for_ref_frame[i] = read_se("SPS: offset_for_ref_frame[i]", s);
  }
  sps->num_ref_frames = read_ue("SPS: num_ref_frames", s);
  sps->gaps_in_frame_num_value_allowed_flag = read_u1("SPS: gaps_in_frame_num_value_allowed_flag", s);
  sps->pic_width_in_mbs_minus1 = read_ue("SPS: pic_width_in_mbs_minus1", s);
  sps->pic_height_in_map_units_minus1 = read_ue("SPS: pic_height_in_map_units_minus1", s);
  sps->frame_mbs_only_flag = read_u1("SPS: frame_mbs_only_flag", s);
  // Pictures made of frame macroblocks only do not send the adaptive flag, so it keeps the 0 of
  // the emptied record.
  if (!sps->frame_mbs_only_flag)
    sps->mb_adaptive_frame_field_flag = read_u1("SPS: mb_adaptive_frame_field_flag", s);
  sps->direct_8x8_inference_flag = read_u1("SPS: direct_8x8_inference_flag", s);
  sps->frame_cropping_flag = read_u1("SPS: frame_cropping_flag", s);
  if (sps->frame_cropping_flag) {
    sps->frame_cropping_rect_left_offset = read_ue("SPS: frame_cropping_rect_left_offset", s);
    sps->frame_cropping_rect_right_offset = read_ue("SPS: frame_cropping_rect_right_offset", s);
    sps->frame_cropping_rect_top_offset = read_ue("SPS: frame_cropping_rect_top_offset", s);
    sps->frame_cropping_rect_bottom_offset = read_ue("SPS: frame_cropping_rect_bottom_offset", s);
  }
  sps->vui_parameters_present_flag = read_u1("SPS: vui_parameters_present_flag", s);

  set_vui_defaults(sps);
  read_vui_parameters(p, sps);
  // Marks the record as parsed, not as checked: process_sps_nalu still tests the id and the ranges
  // before the table sees it.
  sps->Valid = 1;
  return header_bit_count;
}

// Parses a PPS into a record from empty_pps_record, zeroed apart from its slice_group_id pointer,
// which must lead to an array large enough for map type 6. The SPS it names need not have arrived
// yet, as nothing here looks it up; use_parameter_sets resolves the reference when a slice needs
// it.
int read_pps_rbsp(DataPartition *p, PictureParameterSet *pps)
{
  assert(p != NULL && "p != NULL");
  assert(p->bitstream != NULL && "p->bitstream != NULL");
  assert(p->bitstream->streamBuffer != 0 && "p->bitstream->streamBuffer != 0");
  assert(pps != NULL && "pps != NULL");
  Bitstream *s = p->bitstream;
  header_bit_count = 0;
  header_read_failure = nullptr;

  pps->pic_parameter_set_id = read_ue("PPS: pic_parameter_set_id", s);
  pps->seq_parameter_set_id = read_ue("PPS: seq_parameter_set_id", s);
  pps->entropy_coding_mode_flag = read_u1("PPS: entropy_coding_mode_flag", s);
  pps->pic_order_present_flag = read_u1("PPS: pic_order_present_flag", s);
  pps->num_slice_groups_minus1 = read_ue("PPS: num_slice_groups_minus1", s);
  // Must come before the loops below, which use this count to index run_length_minus1, top_left
  // and bottom_right.
  if (pps->num_slice_groups_minus1 >= MAXnum_slice_groups_minus1) {
    snprintf(error_text, ERROR_TEXT_SIZE, "num_slice_groups_minus1 %u too large",
             pps->num_slice_groups_minus1);
    report_error_and_exit(error_text, 600);
  }
  if (pps->num_slice_groups_minus1 > 0) {
    pps->slice_group_map_type = read_ue("PPS: slice_group_map_type", s);
    if (pps->slice_group_map_type == 0) {
      for (unsigned i = 0; i <= pps->num_slice_groups_minus1; i++)
        pps->run_length_minus1[i] = read_ue("PPS: run_length_minus1 [i]", s);
    } else if (pps->slice_group_map_type == 2) {
      // One rectangle fewer than there are groups, hence < where type 0 has <=: the last group is
      // what the rectangles leave over.
      for (unsigned i = 0; i < pps->num_slice_groups_minus1; i++) {
        pps->top_left[i] = read_ue("PPS: top_left [i]", s);
        pps->bottom_right[i] = read_ue("PPS: bottom_right [i]", s);
      }
    } else if (pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
      pps->slice_group_change_direction_flag = read_u1("PPS: slice_group_change_direction_flag", s);
      pps->slice_group_change_rate_minus1 = read_ue("PPS: slice_group_change_rate_minus1", s);
    } else if (pps->slice_group_map_type == 6) {
      int groups = pps->num_slice_groups_minus1 + 1;
      // The number of bits needed to code a group number: 2 groups take 1 bit, 3 or 4 take 2, and
      // 5 to 8 take 3. groups is at least 2 here.
      int nbits = groups > 4 ? 3 : groups > 2 ? 2 : 1;
      pps->num_slice_group_map_units_minus1 = read_ue("PPS: num_slice_group_map_units_minus1", s);
      // Keeps the loop below within the id array. The field is one less than the number of ids, so
      // the largest accepted count is MAX_SLICE_GROUP_IDS.
      if (pps->num_slice_group_map_units_minus1 >= MAX_SLICE_GROUP_IDS) {
        snprintf(error_text, ERROR_TEXT_SIZE, "num_slice_group_map_units_minus1 %u too large",
                 pps->num_slice_group_map_units_minus1);
        report_error_and_exit(error_text, 600);
      }
      for (unsigned i = 0; i <= pps->num_slice_group_map_units_minus1; i++)
        pps->slice_group_id[i] = read_un(nbits, "slice_group_id[i]", s);
    }
  }
  pps->num_ref_idx_l0_active_minus1 = read_ue("PPS: num_ref_idx_l0_active_minus1", s);
  pps->num_ref_idx_l1_active_minus1 = read_ue("PPS: num_ref_idx_l1_active_minus1", s);
  pps->weighted_pred_flag = read_u1("PPS: weighted prediction flag", s);
  pps->weighted_bipred_idc = read_un(2, "PPS: weighted_bipred_idc", s);
  pps->pic_init_qp_minus26 = read_se("PPS: pic_init_qp_minus26", s);
  pps->pic_init_qs_minus26 = read_se("PPS: pic_init_qs_minus26", s);
  pps->chroma_qp_index_offset = read_se("PPS: chroma_qp_index_offset", s);
  pps->deblocking_filter_control_present_flag = read_u1("PPS: deblocking_filter_control_present_flag", s);
  pps->constrained_intra_pred_flag = read_u1("PPS: constrained_intra_pred_flag", s);
  pps->redundant_pic_cnt_present_flag = read_u1("PPS: redundant_pic_cnt_present_flag", s);

  // The fields from here on are an optional tail with no flag of their own; their presence shows
  // only in data being left before the end of the RBSP.
  if (more_rbsp_data(s->streamBuffer, s->bit_offset, s->bitstream_length)) {
    pps->transform_8x8_mode_flag = read_u1("PPS: transform_8x8_mode_flag", s);
    pps->pic_scaling_matrix_present_flag = read_u1("PPS: pic_scaling_matrix_present_flag", s);
    if (pps->pic_scaling_matrix_present_flag) {
      // Two 8x8 lists follow the six 4x4 lists only with the 8x8 transform switched on, so the
      // loop runs 6 or 8 times.
      for (int i = 0; i < 6 + 2 * pps->transform_8x8_mode_flag; i++) {
        pps->pic_scaling_list_present_flag[i] = read_u1("PPS: pic_scaling_list_present_flag", s);
        if (pps->pic_scaling_list_present_flag[i]) {
          if (i < 6)
            read_scaling_list(pps->ScalingList4x4[i], 16, &pps->UseDefaultScalingMatrix4x4Flag[i], s);
          else
            read_scaling_list(pps->ScalingList8x8[i - 6], 64, &pps->UseDefaultScalingMatrix8x8Flag[i - 6], s);
        }
      }
    }
    pps->second_chroma_qp_index_offset = read_se("PPS: second_chroma_qp_index_offset", s);
  } else {
    // Without the tail both chroma offsets are equal: a first offset of -2 gives a second of -2,
    // not the 0 of the emptied record.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  }
  pps->Valid = 1;
  return header_bit_count;
}

// Copies the whole record into its slot. The id must be below MAXSPS, which callers check first.
// If active_sps points at this slot the new content shows through it at once, so a changed active
// set goes to waiting_sps instead.
void StoreSPS(int id, SequenceParameterSet *sps)
{
  assert(sps->Valid == 1 && "sps->Valid == TRUE");
  memcpy(&sps_table[id], sps, sizeof(SequenceParameterSet));
}

// Stores a PPS with an array of its own, because the source record is reused for later units. The
// source must not be the slot itself, whose array is freed before the copy. The id must already be
// known to be below MAXPPS.
void MakePPSavailable(int id, PictureParameterSet *pps)
{
  assert(pps->Valid == 1 && "pps->Valid == TRUE");
  if (pps_table[id].Valid && pps_table[id].slice_group_id != nullptr)
    free(pps_table[id].slice_group_id);
  // This also copies the source's array pointer; the calloc below replaces it, so that the two
  // records never go on sharing one array.
  memcpy(&pps_table[id], pps, sizeof(PictureParameterSet));
  // Only map type 6 sends ids: a num_slice_group_map_units_minus1 of 98 gives 99 entries. Other
  // sets still get one entry, so every stored set has an array to copy, compare and free. This has
  // to agree with slice_group_id_count.
  int count = pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type == 6
                  ? (int)pps->num_slice_group_map_units_minus1 + 1
                  : 1;
  pps_table[id].slice_group_id = (int *)calloc(count, sizeof(int));
  if (pps_table[id].slice_group_id == nullptr)
    exit_out_of_memory("MakePPSavailable: Cannot calloc slice_group_id");
  memcpy(pps_table[id].slice_group_id, pps->slice_group_id, count * sizeof(int));
}

// One partition and one record of each kind read every parameter-set unit of the run, so that
// a unit costs no allocation (garbage holds many of them) and a fatal error while one is read
// leaves nothing behind.
static DataPartition *parset_partition = nullptr;
static SequenceParameterSet *sps_being_read = nullptr;
static PictureParameterSet *pps_being_read = nullptr;


// Frees the shared reading records and the waiting PPS's array, leaving the tables alone. Pointers
// are nulled after each release, so a second call finds nothing to free and the next unit
// allocates afresh.
void release_parameter_set_readers(void)
{
  if (parset_partition != nullptr)
    free_partitions(parset_partition, 1);
  parset_partition = nullptr;
  if (sps_being_read != nullptr)
    free_sps(sps_being_read);
  sps_being_read = nullptr;
  if (pps_being_read != nullptr)
    free_pps(pps_being_read);
  pps_being_read = nullptr;
  // Freed whatever Valid says, since the array outlives the set it was made for. The memset below
  // then removes the stale pointer.
  free(waiting_pps.slice_group_id);
  memset(&waiting_sps, 0, sizeof waiting_sps);
  memset(&waiting_pps, 0, sizeof waiting_pps);
}

// The partition holding the RBSP of a parameter-set unit, positioned at its start.
static DataPartition *partition_from_nalu(const NalUnit *nalu)
{
  if (parset_partition == nullptr)
    parset_partition = AllocPartition(1);
  DataPartition *dp = parset_partition;
  Bitstream *bs = dp->bitstream;
  // The first byte of the unit is the NAL header, so the payload starts at buf[1] and is one byte
  // shorter than len. A len of 0 would give -1 and is raised to 0 before it reaches memcpy.
  int rbsp_len = nalu->len - 1;
  if (rbsp_len < 0)
    rbsp_len = 0;
  memcpy(bs->streamBuffer, &nalu->buf[1], rbsp_len);
  // A length of 0 tells the callers that the unit holds no set, and they return without parsing.
  bs->code_len = bs->bitstream_length = find_rbsp_end(bs->streamBuffer, rbsp_len);
  // The partition is reused, so the position and error state left by the previous unit have to be
  // cleared.
  bs->bit_offset = 0;
  bs->read_pos = 0;
  bs->error_flag = 0;
  return dp;
}

// Returns the shared record with all bytes zero. This gives absent fields their value and also
// allows same_sps_content to compare whole records by their bytes.
static SequenceParameterSet *empty_sps_record(void)
{
  if (sps_being_read == nullptr)
    sps_being_read = AllocSPS();
  memset(sps_being_read, 0, sizeof *sps_being_read);
  return sps_being_read;
}

// As empty_sps_record, but the id array is kept across the memset. Otherwise its pointer would be
// lost and read_pps_rbsp would have nowhere to write the ids.
static PictureParameterSet *empty_pps_record(void)
{
  if (pps_being_read == nullptr)
    pps_being_read = AllocPPS();
  int *ids = pps_being_read->slice_group_id;
  memset(pps_being_read, 0, sizeof *pps_being_read);
  pps_being_read->slice_group_id = ids;
  return pps_being_read;
}

[[noreturn]] static void sps_value_out_of_range(const SequenceParameterSet *sps, const char *name, unsigned value,
                                                unsigned low, unsigned high)
{
  snprintf(error_text, ERROR_TEXT_SIZE, "Sequence parameter set %u: %s %u is outside the range %u to %u",
           sps->seq_parameter_set_id, name, value, low, high);
  report_error_and_exit(error_text, 600);
}

static void check_sps_range(const SequenceParameterSet *sps, const char *name, unsigned value, unsigned low,
                            unsigned high)
{
  if (value < low || value > high)
    sps_value_out_of_range(sps, name, value, low, high);
}

// Every value that sizes or indexes anything is tested against the standard's range when the
// set is read, before it is stored (also over an earlier set of the same id). pic_order_cnt_type
// and the length of the order-count cycle are tested at activation, with their own messages.
static void check_sps_ranges(const SequenceParameterSet *sps)
{
  // The limit of 6 on the bit depths below allows samples of up to 14 bits. The values are
  // unsigned, so a low bound of 0 leaves just the upper bound to test.
  check_sps_range(sps, "chroma_format_idc", sps->chroma_format_idc, 0, 3);
  check_sps_range(sps, "bit_depth_luma_minus8", sps->bit_depth_luma_minus8, 0, 6);
  check_sps_range(sps, "bit_depth_chroma_minus8", sps->bit_depth_chroma_minus8, 0, 6);
  // At the limit of 12, activate_sps computes MaxFrameNum as 1 << 16 = 65536.
  check_sps_range(sps, "log2_max_frame_num_minus4", sps->log2_max_frame_num_minus4, 0, 12);
  if (sps->pic_order_cnt_type == 0)
    check_sps_range(sps, "log2_max_pic_order_cnt_lsb_minus4", sps->log2_max_pic_order_cnt_lsb_minus4, 0, 12);
  check_sps_range(sps, "num_ref_frames", sps->num_ref_frames, 0, 16);
  if (sps->vui_parameters_present_flag) {
    const VuiParameters *v = &sps->vui_seq_parameters;
    if (v->chroma_loc_info_present_flag) {
      check_sps_range(sps, "chroma_sample_loc_type_top_field", v->chroma_sample_loc_type_top_field, 0, 5);
      check_sps_range(sps, "chroma_sample_loc_type_bottom_field", v->chroma_sample_loc_type_bottom_field, 0, 5);
    }
    if (v->bitstream_restriction_flag) {
      check_sps_range(sps, "max_bytes_per_pic_denom", v->max_bytes_per_pic_denom, 0, 16);
      check_sps_range(sps, "max_bits_per_mb_denom", v->max_bits_per_mb_denom, 0, 16);
      check_sps_range(sps, "log2_max_mv_length_horizontal", v->log2_max_mv_length_horizontal, 0, 16);
      check_sps_range(sps, "log2_max_mv_length_vertical", v->log2_max_mv_length_vertical, 0, 16);
      check_sps_range(sps, "max_dec_frame_buffering", v->max_dec_frame_buffering, 0, 16);
      // The upper bound is itself a value from the stream, tested on the line before. With
      // max_dec_frame_buffering 4, a num_reorder_frames of 5 is refused.
      check_sps_range(sps, "num_reorder_frames", v->num_reorder_frames, 0, v->max_dec_frame_buffering);
    }
  }

  // Sizes beyond every level, and cropping that leaves no picture.
  const char *what = nullptr;
  // The extra planes are luma-sized copies of the colour planes: profile 166 needs 4:4:4.
  if (sps->profile_idc == 166 && sps->chroma_format_idc != YUV444)
    what = "profile 166 with a chroma format other than 4:4:4";
  // With the extra planes the colour transform would combine residuals that no pass keeps.
  else if (sps->profile_idc == 166 && sps->residue_transform_flag)
    what = "residue colour transform in profile 166";
  else if (sps->pic_width_in_mbs_minus1 >= 1024 || sps->pic_height_in_map_units_minus1 >= 1024 ||
           (uint64_t)(sps->pic_width_in_mbs_minus1 + 1) * (sps->pic_height_in_map_units_minus1 + 1) *
                   (2 - sps->frame_mbs_only_flag) > 139264)
    what = "picture size";
  else if (sps->frame_cropping_flag) {
    // The cropping offsets count in units of sub_w by sub_h luma samples. For 4:2:0 with frame
    // macroblocks only this is 2 by 2, so a bottom offset of 4 removes 8 of 1088 rows and leaves
    // 1080. When field coding is allowed sub_h doubles to 4, and an offset of 2 removes the same 8
    // rows.
    uint64_t sub_w = (sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2) ? 2 : 1;
    uint64_t sub_h = (sps->chroma_format_idc == 1 ? 2 : 1) * (2 - sps->frame_mbs_only_flag);
    uint64_t w = 16 * (uint64_t)(sps->pic_width_in_mbs_minus1 + 1);
    uint64_t h = 16 * (uint64_t)(sps->pic_height_in_map_units_minus1 + 1) * (2 - sps->frame_mbs_only_flag);
    // The offsets are 32-bit and not limited before this point, so they are added and multiplied
    // in 64 bits, where the sum cannot wrap to a small number. With >= a crop that removes exactly
    // the whole width or height is refused too.
    if (sub_w * ((uint64_t)sps->frame_cropping_rect_left_offset + sps->frame_cropping_rect_right_offset) >= w ||
        sub_h * ((uint64_t)sps->frame_cropping_rect_top_offset + sps->frame_cropping_rect_bottom_offset) >= h)
      what = "frame cropping";
  }
  // The chain above stops at the first reason it finds, so the message names one reason even when
  // several apply.
  if (what != nullptr) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Sequence parameter set %u: unsupported %s",
             sps->seq_parameter_set_id, what);
    report_error_and_exit(error_text, 500);
  }
}

// The 64-bit arguments let one function test both unsigned counts and signed offsets: an unsigned
// 4294967295 stays large instead of turning into -1.
static void check_pps_range(const PictureParameterSet *pps, const char *name, long long value, long long low,
                            long long high)
{
  if (value >= low && value <= high)
    return;
  snprintf(error_text, ERROR_TEXT_SIZE, "Picture parameter set %u: %s %lld is outside the range %lld to %lld",
           pps->pic_parameter_set_id, name, value, low, high);
  report_error_and_exit(error_text, 600);
}

// The standard's ranges of the values the slices compute with (QPs, list sizes): tested when
// the set is read. The initial QP allows the lowest QP of 14-bit luma; each slice's QP is tested
// against its own bit depth.
static void check_pps_ranges(const PictureParameterSet *pps)
{
  // The type is read only when there is more than one slice group. read_pps_rbsp accepts a type
  // above 6 without reading any map data, and such a set is stopped here.
  if (pps->num_slice_groups_minus1 > 0)
    check_pps_range(pps, "slice_group_map_type", pps->slice_group_map_type, 0, 6);
  check_pps_range(pps, "num_ref_idx_l0_active_minus1", pps->num_ref_idx_l0_active_minus1, 0, 31);
  check_pps_range(pps, "num_ref_idx_l1_active_minus1", pps->num_ref_idx_l1_active_minus1, 0, 31);
  check_pps_range(pps, "weighted_bipred_idc", pps->weighted_bipred_idc, 0, 2);
  // The bounds are -62 and 25, that is an initial QP from -36 to 51. Each bit of depth above 8
  // lowers the smallest QP by 6, and 14 bits are 6 above 8.
  check_pps_range(pps, "pic_init_qp_minus26", pps->pic_init_qp_minus26, -(26 + 6 * 6), 25);
  check_pps_range(pps, "pic_init_qs_minus26", pps->pic_init_qs_minus26, -26, 25);
  check_pps_range(pps, "chroma_qp_index_offset", pps->chroma_qp_index_offset, -12, 12);
  check_pps_range(pps, "second_chroma_qp_index_offset", pps->second_chroma_qp_index_offset, -12, 12);
}

// The records hold nothing but 32-bit fields, zeroed before reading: equal content is equal bytes.
static int same_sps_content(const SequenceParameterSet *a, const SequenceParameterSet *b)
{
  return memcmp(a, b, sizeof *a) == 0;
}

// The number of ids a PPS record holds, by the same rule MakePPSavailable allocates by. If the two
// differed, the comparison in same_pps_content could read past the end of a stored array.
static int slice_group_id_count(const PictureParameterSet *pps)
{
  return pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type == 6
             ? (int)pps->num_slice_group_map_units_minus1 + 1
             : 1;
}

// Compares two sets by value. Each record has its own id array, so the pointers differ even for
// equal sets; they are nulled in local copies and the arrays are compared separately.
static int same_pps_content(const PictureParameterSet *a, const PictureParameterSet *b)
{
  PictureParameterSet x = *a, y = *b;
  x.slice_group_id = y.slice_group_id = nullptr;
  if (memcmp(&x, &y, sizeof x) != 0)
    return 0;
  // Taking the count from a alone is enough: the records matched above, so b has the same count.
  int n = slice_group_id_count(a);
  return memcmp(a->slice_group_id, b->slice_group_id, (size_t)n * sizeof(int)) == 0;
}

// Handles one SPS unit: parse, check the id, refuse a cut header, check the ranges, then store or
// hold back. The error exit does not return, so a set that fails a check replaces nothing in the
// table.
void process_sps_nalu(NalUnit *nalu)
{
  DataPartition *dp = partition_from_nalu(nalu);
  // An RBSP of zeros only holds no set; the panic message has been printed.
  if (dp->bitstream->bitstream_length == 0)
    return;
  SequenceParameterSet *sps = empty_sps_record();
  read_sps_rbsp(dp, sps);
  if (sps->seq_parameter_set_id >= MAXSPS) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Invalid seq_parameter_set_id %u",
             sps->seq_parameter_set_id);
    report_error_and_exit(error_text, 600);
  }
  refuse_cut_header();
  check_sps_ranges(sps);
  // The slot of the active set is in use through active_sps. A re-sent set 0 with another picture
  // size, for example, waits while pictures of the current sequence go on using the old slot. A
  // later change overwrites an earlier one still waiting.
  if (active_sps != nullptr && active_sps->seq_parameter_set_id == sps->seq_parameter_set_id) {
    if (!same_sps_content(sps, active_sps)) {
      waiting_sps = *sps;
      waiting_sps_warned = 0;
      return;
    }
    // The active content repeated: a change sent before it is withdrawn.
    waiting_sps.Valid = 0;
  }
  // Reached for an id that is not active, or for the active content repeated, where the copy
  // leaves the slot as it was.
  StoreSPS(sps->seq_parameter_set_id, sps);
}

// Handles one PPS unit in the same order as process_sps_nalu. A changed copy of the active set
// waits for the next picture, not for the next IDR picture.
void process_pps_nalu(NalUnit *nalu)
{
  DataPartition *dp = partition_from_nalu(nalu);
  if (dp->bitstream->bitstream_length == 0)
    return;
  PictureParameterSet *pps = empty_pps_record();
  read_pps_rbsp(dp, pps);
  if (pps->pic_parameter_set_id >= MAXPPS) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Invalid pic_parameter_set_id %u",
             pps->pic_parameter_set_id);
    report_error_and_exit(error_text, 600);
  }
  refuse_cut_header();
  check_pps_ranges(pps);
  if (active_pps != nullptr && active_pps->pic_parameter_set_id == pps->pic_parameter_set_id) {
    if (!same_pps_content(pps, active_pps)) {
      // Saved first because the struct assignment below overwrites waiting_pps.slice_group_id with
      // the reader's pointer. The old array is then resized, or newly allocated when ids is still
      // null, and filled with the ids, so the waiting set does not depend on the shared record.
      int *ids = waiting_pps.slice_group_id;
      int n = slice_group_id_count(pps);
      waiting_pps = *pps;
      waiting_pps.slice_group_id = (int *)realloc(ids, (size_t)n * sizeof(int));
      if (waiting_pps.slice_group_id == nullptr)
        exit_out_of_memory("process_pps_nalu: waiting slice_group_id");
      memcpy(waiting_pps.slice_group_id, pps->slice_group_id, (size_t)n * sizeof(int));
      waiting_pps_warned = 0;
      return;
    }
    // The active content has been sent again, which withdraws a different version still waiting,
    // as for the SPS.
    waiting_pps.Valid = 0;
  }
  MakePPSavailable(pps->pic_parameter_set_id, pps);
}

// A waiting set whose id is no longer the active one takes its place in the table.
static void store_waiting_sps(void)
{
  // Also used by use_parameter_sets for the id that is still active. The picture under way must be
  // finished before the slot is overwritten, and active_sps cleared afterwards.
  if (!waiting_sps.Valid)
    return;
  StoreSPS(waiting_sps.seq_parameter_set_id, &waiting_sps);
  waiting_sps.Valid = 0;
}

static void store_waiting_pps(void)
{
  if (!waiting_pps.Valid)
    return;
  // The slot gets a copy of the ids, so waiting_pps keeps its own array for the next set that has
  // to wait.
  MakePPSavailable(waiting_pps.pic_parameter_set_id, &waiting_pps);
  waiting_pps.Valid = 0;
}

// Makes the PPS named by a slice header, and the SPS that PPS names, the active ones.
// img->idr_flag and img->currentSlice must already describe this slice. Waiting sets are brought
// in first, then both table entries are checked, and only then does activation change the
// decoder's state.
void use_parameter_sets(int pic_parameter_set_id)
{
  if (pic_parameter_set_id < 0 || pic_parameter_set_id >= MAXPPS) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Invalid pic_parameter_set_id %d in slice header",
             pic_parameter_set_id);
    report_error_and_exit(error_text, 600);
  }
  // A slice of the picture under way is read with the sets that picture began with.
  const int continues = slice_continues_pending_picture(pic_parameter_set_id);
  if (!continues && waiting_pps.Valid && (int)waiting_pps.pic_parameter_set_id == pic_parameter_set_id) {
    // The pending picture still uses the old content through active_pps, so it is completed before
    // the slot is replaced.
    finish_picture();
    store_waiting_pps();
    // The new content sits at the same address as the old. Without the null, activate_pps would
    // see an unchanged pointer and skip the switch.
    active_pps = nullptr;
  } else if (continues && waiting_pps.Valid && !waiting_pps_warned) {
    printf("Picture parameter set %d was re-sent with other content inside a picture: it takes effect with "
           "the next picture\n", pic_parameter_set_id);
    waiting_pps_warned = 1;
  }

  PictureParameterSet *pps = &pps_table[pic_parameter_set_id];
  if (!pps->Valid) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             "A slice refers to picture parameter set %d, which has not been received", pic_parameter_set_id);
    report_error_and_exit(error_text, 500);
  }
  // The id was not tested when the PPS was read, so it has to be checked here before it indexes
  // sps_table.
  if (pps->seq_parameter_set_id >= MAXSPS) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Invalid seq_parameter_set_id %u in picture parameter set %d",
             pps->seq_parameter_set_id, pic_parameter_set_id);
    report_error_and_exit(error_text, 600);
  }
  // A changed SPS takes effect with an IDR picture only: a coded video sequence keeps its SPS.
  if (waiting_sps.Valid && waiting_sps.seq_parameter_set_id == pps->seq_parameter_set_id) {
    // Both conditions matter: a further slice of the same IDR picture must keep the SPS its first
    // slice began with. In the other cases the old set stays in force, with one message.
    if (!continues && img->idr_flag) {
      finish_picture();
      store_waiting_sps();
      // As for the PPS, the slot's address is unchanged, so clearing the pointer is what makes
      // activate_sps recompute the sizes and schedule a new picture store.
      active_sps = nullptr;
    } else if (!waiting_sps_warned) {
      printf("Sequence parameter set %u was re-sent with other content inside a coded video sequence: it "
             "takes effect at the next IDR picture\n", pps->seq_parameter_set_id);
      waiting_sps_warned = 1;
    }
  }
  SequenceParameterSet *sps = &sps_table[pps->seq_parameter_set_id];
  if (!sps->Valid) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             "Picture parameter set %d refers to sequence parameter set %u, which has not been received",
             pic_parameter_set_id, pps->seq_parameter_set_id);
    report_error_and_exit(error_text, 500);
  }
  // These refusals come before activate_sps, so a set that cannot be used leaves the active one
  // and img's dimensions untouched.
  if (sps->pic_order_cnt_type > 2) {
    printf("invalid sps->pic_order_cnt_type = %d\n", (int)sps->pic_order_cnt_type);
    report_error_and_exit("pic_order_cnt_type != 1", -1000);
  }
  if (sps->pic_order_cnt_type == 1 &&
      sps->num_ref_frames_in_pic_order_cnt_cycle >= MAXnum_ref_frames_in_pic_order_cnt_cycle)
    report_error_and_exit("num_ref_frames_in_pic_order_cnt_cycle too large", -1011);

  activate_sps(sps);
  activate_pps(pps);
  // The layout of an H.264 picture timing message depends on the VUI of the active SPS, so a
  // held-back message is read after the activation.
  read_waiting_sei_pic_timing();

  // Done on each call, because activate_pps returns early for an unchanged PPS while the reader
  // functions belong to the slice's own three partitions.
  Slice *slice = img->currentSlice;
  if (!pps->entropy_coding_mode_flag) {
    nal_startcode_follows = uvlc_startcode_follows;
    for (int i = 0; i < 3; i++)
      slice->partArr[i].read_element = uvlc_read_syntax_element;
  } else {
    nal_startcode_follows = cabac_startcode_follows;
    for (int i = 0; i < 3; i++)
      slice->partArr[i].read_element = cabac_read_syntax_element;
  }
}

// Switches to another SPS and derives the picture geometry from it. The test is on the address:
// the slot already active costs nothing, and whoever puts new content in it must clear active_sps
// first. The values must have passed check_sps_ranges, since the shifts and products below are not
// checked again.
void activate_sps(SequenceParameterSet *sps)
{
  if (sps == active_sps)
    return;
  // Must precede the assignments below: the picture under way is completed with the old SPS and
  // the old dimensions.
  if (dec_picture != nullptr)
    finish_picture();
  // If set 0 is active with a changed copy waiting and a slice moves on to set 1, slot 0 is about
  // to fall out of use and can take the new content. A waiting set with the id being activated is
  // left to use_parameter_sets, which requires an IDR picture.
  if (waiting_sps.Valid && waiting_sps.seq_parameter_set_id != sps->seq_parameter_set_id)
    store_waiting_sps();
  active_sps = sps;

  // The profile and the 4:4:4 flags are those of the active set, not of the last set read.
  img->profile_idc = sps->profile_idc;
  img->residue_transform_flag = sps->residue_transform_flag;
  img->lossless_qpprime_y_zero_flag = sps->lossless_qpprime_y_zero_flag;
  // Chroma depth and size start at 0 and stay so for a 4:0:0 sequence, which matches none of the
  // chroma cases below.
  img->bitdepth_chroma = 0;
  img->width_cr = 0;
  img->height_cr = 0;
  img->bitdepth_luma = sps->bit_depth_luma_minus8 + 8;
  if (sps->chroma_format_idc != YUV400)
    img->bitdepth_chroma = sps->bit_depth_chroma_minus8 + 8;

  // The stream gives the logarithm less 4: a coded 4 means 1 << 8, so frame numbers run from 0 to
  // 255.
  img->MaxFrameNum = 1 << (sps->log2_max_frame_num_minus4 + 4);
  img->PicWidthInMbs = sps->pic_width_in_mbs_minus1 + 1;
  img->PicHeightInMapUnits = sps->pic_height_in_map_units_minus1 + 1;
  // When field coding is allowed a map unit covers two macroblock rows of the frame: 34 map units
  // give 68 rows, or 1088 luma lines. With frame macroblocks only, the factor is 1.
  img->FrameHeightInMbs = (2 - sps->frame_mbs_only_flag) * img->PicHeightInMapUnits;
  img->FrameSizeInMbs = img->PicWidthInMbs * img->FrameHeightInMbs;
  img->yuv_format = sps->chroma_format_idc;

  img->width = img->PicWidthInMbs * 16;
  img->height = img->FrameHeightInMbs * 16;
  // A 1920x1088 picture gets 960x544 chroma in 4:2:0, 960x1088 in 4:2:2 and the full size in
  // 4:4:4.
  if (sps->chroma_format_idc == YUV420) {
    img->width_cr = img->width / 2;
    img->height_cr = img->height / 2;
  } else if (sps->chroma_format_idc == YUV422) {
    img->width_cr = img->width / 2;
    img->height_cr = img->height;
  } else if (sps->chroma_format_idc == YUV444) {
    img->width_cr = img->width;
    img->height_cr = img->height;
  }

  set_bit_depth_fields(img);
  prepare_weight_tables();
  // The picture-size state is made once the rest of the slice header has been read and found
  // sound (finish_sps_activation): a slice that fails there costs no picture memory, and only
  // then is the no_output_of_prior_pics_flag of the IDR picture that brings the new set known.
  store_setup_pending = 1;
}

// The second half of an SPS activation, doing nothing unless activate_sps has left work. It needs
// no_output_of_prior_pics_flag from the slice header, and must run before a picture of the new
// size is stored.
void finish_sps_activation(void)
{
  if (!store_setup_pending)
    return;
  store_setup_pending = 0;
  init_global_buffers();
  // Pictures still waiting from the previous sequence are written out before init_dpb sets the
  // store up again, while the output format is still theirs. They go unwritten here only if an IDR
  // picture asks for that with its flag; on a non-IDR picture the flag is ignored.
  if (!(img->idr_flag && img->no_output_of_prior_pics_flag))
    flush_dpb();
  init_dpb();
  // The co-located data is sized by the picture and depends on the adaptive frame/field flag, so
  // the old one is released and a new one made for each new SPS.
  if (Co_located != nullptr)
    free_colocated(Co_located);
  Co_located = alloc_colocated(img->width, img->height, active_sps->mb_adaptive_frame_field_flag);
  ercInit(img->width, img->height, 1);
}

// Switches to another PPS by the same address test as activate_sps. use_parameter_sets calls it
// second, when the SPS this set refers to is already in force.
void activate_pps(PictureParameterSet *pps)
{
  if (pps == active_pps)
    return;
  // The slices decoded so far belong to the old PPS, so their picture is finished before
  // active_pps changes.
  if (dec_picture != nullptr)
    finish_picture();
  // The set being left may have a changed copy waiting. Its slot is free to take it now, so a
  // later slice naming that id gets the new content.
  if (waiting_pps.Valid && waiting_pps.pic_parameter_set_id != pps->pic_parameter_set_id)
    store_waiting_pps();
  active_pps = pps;
  img->transform_8x8_mode_flag = pps->transform_8x8_mode_flag;
}
