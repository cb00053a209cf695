// Sequence and picture parameter set records, their allocation and their equality tests.
#pragma once

#include "global.h"

// Holds decoded sequence and picture parameter sets as plain records that zero-filled memory turns
// into a defined empty state. A picture set names its sequence set by seq_parameter_set_id, and a
// sequence set embeds its VUI, which in turn embeds two HRD records, so assigning one sequence set
// to another copies everything. A picture set is different: slice_group_id points to a separate
// array, so a plain struct copy shares it, and calling free_pps on both copies would free it
// twice. The enum gives the array capacities, which counts read from a stream must stay within.
enum {
  MAXnum_ref_frames_in_pic_order_cnt_cycle = 256,
  MAXIMUMVALUEOFcpb_cnt = 32,
  MAXnum_slice_groups_minus1 = 8,
  MAX_SLICE_GROUP_IDS = 60000,
};

struct HrdParameters {
  unsigned int cpb_cnt_minus1;
  unsigned int bit_rate_scale;
  unsigned int cpb_size_scale;
  // Entries 0 to cpb_cnt_minus1 are in use, so the largest count that fits is stored as 31.
  unsigned int bit_rate_value_minus1[MAXIMUMVALUEOFcpb_cnt];
  unsigned int cpb_size_value_minus1[MAXIMUMVALUEOFcpb_cnt];
  unsigned int cbr_flag[MAXIMUMVALUEOFcpb_cnt];
  unsigned int initial_cpb_removal_delay_length_minus1;
  unsigned int cpb_removal_delay_length_minus1;
  unsigned int dpb_output_delay_length_minus1;
  unsigned int time_offset_length;
};

// The present flags guard the fields that follow them; when a flag is 0, its fields hold defaults
// or zeros and not stream values.
struct VuiParameters {
  int aspect_ratio_info_present_flag;
  unsigned int aspect_ratio_idc;
  unsigned int sar_width;
  unsigned int sar_height;
  int overscan_info_present_flag;
  int overscan_appropriate_flag;
  int video_signal_type_present_flag;
  unsigned int video_format;
  int video_full_range_flag;
  int color_description_present_flag;
  unsigned int colour_primaries;
  unsigned int transfer_characteristics;
  // find_snr reads this value even when no VUI was sent, and 0 there changes the plane order it
  // expects in the reference file.
  unsigned int matrix_coefficients;
  int chroma_loc_info_present_flag;
  unsigned int chroma_sample_loc_type_top_field;
  unsigned int chroma_sample_loc_type_bottom_field;
  int timing_info_present_flag;
  unsigned int num_units_in_tick;
  unsigned int time_scale;
  int fixed_frame_rate_flag;
  int nal_hrd_parameters_present_flag;
  HrdParameters nal_hrd_parameters;
  int vcl_hrd_parameters_present_flag;
  HrdParameters vcl_hrd_parameters;
  int low_delay_hrd_flag;
  int pic_struct_present_flag;
  int bitstream_restriction_flag;
  int motion_vectors_over_pic_boundaries_flag;
  unsigned int max_bytes_per_pic_denom;
  unsigned int max_bits_per_mb_denom;
  unsigned int log2_max_mv_length_vertical;
  unsigned int log2_max_mv_length_horizontal;
  unsigned int num_reorder_frames;
  unsigned int max_dec_frame_buffering;
};

struct SequenceParameterSet {
  int Valid;
  unsigned int profile_idc;
  int constrained_set0_flag;
  int constrained_set1_flag;
  int constrained_set2_flag;
  int constrained_set3_flag;
  unsigned int level_idc;
  unsigned int seq_parameter_set_id;
  unsigned int chroma_format_idc;
  int seq_scaling_matrix_present_flag;
  // Entries 0 to 5 belong to the 4x4 lists, 6 and 7 to the 8x8 lists.
  int seq_scaling_list_present_flag[8];
  int ScalingList4x4[6][16];
  int ScalingList8x8[2][64];
  int UseDefaultScalingMatrix4x4Flag[6];
  int UseDefaultScalingMatrix8x8Flag[2];
  unsigned int bit_depth_luma_minus8;
  unsigned int bit_depth_chroma_minus8;
  unsigned int log2_max_frame_num_minus4;
  unsigned int pic_order_cnt_type;
  // Stored less 4: a value of 0 means 4 bits, so the low part of the order count wraps at 16.
  unsigned int log2_max_pic_order_cnt_lsb_minus4;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  unsigned int num_ref_frames_in_pic_order_cnt_cycle;
  // Used by order count type 1, which adds up the first num_ref_frames_in_pic_order_cnt_cycle
  // entries for one full cycle.
  int offset_for_ref_frame[MAXnum_ref_frames_in_pic_order_cnt_cycle];
  unsigned int num_ref_frames;
  int gaps_in_frame_num_value_allowed_flag;
  unsigned int pic_width_in_mbs_minus1;
  // A map unit is one macroblock row if frame_mbs_only_flag is 1 and two otherwise: 67 with the
  // flag set and 33 without it both mean 68 rows.
  unsigned int pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int mb_adaptive_frame_field_flag;
  int direct_8x8_inference_flag;
  int frame_cropping_flag;
  // The four offsets count chroma samples, and vertical ones double when frame_mbs_only_flag is 0;
  // find_snr scales them to luma samples.
  unsigned int frame_cropping_rect_left_offset;
  unsigned int frame_cropping_rect_right_offset;
  unsigned int frame_cropping_rect_top_offset;
  unsigned int frame_cropping_rect_bottom_offset;
  int vui_parameters_present_flag;
  VuiParameters vui_seq_parameters;
  // The 4:4:4 flags of the set; the image state takes them when the set is activated.
  int residue_transform_flag;
  int lossless_qpprime_y_zero_flag;
};

struct PictureParameterSet {
  int Valid;
  unsigned int pic_parameter_set_id;
  unsigned int seq_parameter_set_id;
  int entropy_coding_mode_flag;
  int transform_8x8_mode_flag;
  int pic_scaling_matrix_present_flag;
  int pic_scaling_list_present_flag[8];
  int ScalingList4x4[6][16];
  int ScalingList8x8[2][64];
  int UseDefaultScalingMatrix4x4Flag[6];
  int UseDefaultScalingMatrix8x8Flag[2];
  int pic_order_present_flag;
  unsigned int num_slice_groups_minus1;
  unsigned int slice_group_map_type;
  unsigned int run_length_minus1[MAXnum_slice_groups_minus1];
  unsigned int top_left[MAXnum_slice_groups_minus1];
  unsigned int bottom_right[MAXnum_slice_groups_minus1];
  int slice_group_change_direction_flag;
  unsigned int slice_group_change_rate_minus1;
  unsigned int num_slice_group_map_units_minus1;
  // Owned by the record: AllocPPS makes it with MAX_SLICE_GROUP_IDS entries and free_pps releases
  // it.
  int *slice_group_id;
  unsigned int num_ref_idx_l0_active_minus1;
  unsigned int num_ref_idx_l1_active_minus1;
  int weighted_pred_flag;
  unsigned int weighted_bipred_idc;
  int pic_init_qp_minus26;
  int pic_init_qs_minus26;
  int chroma_qp_index_offset;
  int second_chroma_qp_index_offset;
  int deblocking_filter_control_present_flag;
  int constrained_intra_pred_flag;
  int redundant_pic_cnt_present_flag;
};

SequenceParameterSet *AllocSPS(void);
PictureParameterSet *AllocPPS(void);
void free_sps(SequenceParameterSet *sps);
void free_pps(PictureParameterSet *pps);
