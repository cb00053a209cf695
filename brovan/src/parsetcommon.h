// Sequence and picture parameter set records of the encoder.
#pragma once

#include "../../common/defines.h"

// Sizes pps_table, whose indices therefore run from 0 to 255.
enum { MAXPPS = 256 };

struct SequenceParameterSet {
  int profile_idc;
  int constrained_set0_flag;
  int constrained_set1_flag;
  int constrained_set2_flag;
  int constrained_set3_flag;
  int level_idc;
  int seq_parameter_set_id;

  // Must stay within 0 to 3, because finish_cabac_partition indexes its chroma size tables with
  // it.
  int chroma_format_idc;
  int seq_scaling_matrix_present_flag;
  int seq_scaling_list_present_flag[8];
  // Depths are stored less 8, as they are coded: 8-bit video has 0, 10-bit video 2.
  int bit_depth_luma_minus8;
  int bit_depth_chroma_minus8;

  // frame_num wraps at 2^(value + 4), so 0 gives 16 and 4 gives 256.
  int log2_max_frame_num_minus4;
  int pic_order_cnt_type;
  int log2_max_pic_order_cnt_lsb_minus4;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  int num_ref_frames_in_pic_order_cnt_cycle;
  // Only the first num_ref_frames_in_pic_order_cnt_cycle entries have a meaning.
  int offset_for_ref_frame[256];

  int num_ref_frames;
  int gaps_in_frame_num_value_allowed_flag;
  // A width of 1920 luma samples is 120 macroblocks, stored as 119.
  int pic_width_in_mbs_minus1;
  // A map unit is one macroblock row if frame_mbs_only_flag is 1, otherwise a row of pairs: 1088
  // lines give 67 or 33.
  int pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int mb_adaptive_frame_field_flag;
  int direct_8x8_inference_flag;
  int frame_cropping_flag;
  int frame_cropping_rect_left_offset;
  int frame_cropping_rect_right_offset;
  int frame_cropping_rect_top_offset;
  int frame_cropping_rect_bottom_offset;
  int vui_parameters_present_flag;
};

struct PictureParameterSet {
  int pic_parameter_set_id;
  int seq_parameter_set_id;
  int entropy_coding_mode_flag;
  int transform_8x8_mode_flag;
  int pic_scaling_matrix_present_flag;
  int pic_scaling_list_present_flag[8];

  int pic_order_present_flag;
  int num_slice_groups_minus1;
  int slice_group_map_type;
  int run_length_minus1[8];
  int top_left[8];
  int bottom_right[8];
  int slice_group_change_direction_flag;
  int slice_group_change_rate_minus1;
  int pic_size_in_map_units_minus1;
  byte *slice_group_id;  // one group per map unit (map type 6), owned by the set

  int num_ref_idx_l0_active_minus1;
  int num_ref_idx_l1_active_minus1;
  int weighted_pred_flag;
  int weighted_bipred_idc;
  // Relative to 26, so a starting QP of 28 is stored as 2.
  int pic_init_qp_minus26;
  int pic_init_qs_minus26;
  int chroma_qp_index_offset;
  int cb_qp_index_offset;
  int cr_qp_index_offset;
  int deblocking_filter_control_present_flag;
  int constrained_intra_pred_flag;
  int redundant_pic_cnt_present_flag;
};

SequenceParameterSet *AllocSPS(void);
PictureParameterSet *AllocPPS(void);
void free_sps(SequenceParameterSet *sps);
void free_pps(PictureParameterSet *pps);
