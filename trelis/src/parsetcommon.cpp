#include "parsetcommon.h"

#include <cassert>
#include <cstdlib>

SequenceParameterSet *AllocSPS(void)
{
  SequenceParameterSet *p = (SequenceParameterSet *)calloc(1, sizeof(SequenceParameterSet));
  if (p == nullptr)
    exit_out_of_memory("AllocSPS: SPS");
  return p;
}

PictureParameterSet *AllocPPS(void)
{
  PictureParameterSet *p = (PictureParameterSet *)calloc(1, sizeof(PictureParameterSet));
  if (p == nullptr)
    exit_out_of_memory("AllocPPS: PPS");
  p->slice_group_id = (int *)calloc(MAX_SLICE_GROUP_IDS, sizeof(int));
  if (p->slice_group_id == nullptr) {
    free(p);
    exit_out_of_memory("AllocPPS: slice_group_id");
  }
  return p;
}

void free_sps(SequenceParameterSet *sps)
{
  assert(sps != NULL && "sps != NULL");
  free(sps);
}

void free_pps(PictureParameterSet *pps)
{
  assert(pps != NULL && "pps != NULL");
  if (pps->slice_group_id != nullptr)
    free(pps->slice_group_id);
  free(pps);
}

int same_sps(const SequenceParameterSet *a, const SequenceParameterSet *b)
{
  if (!a->Valid || !b->Valid)
    return 0;
  if (a->profile_idc != b->profile_idc || a->constrained_set0_flag != b->constrained_set0_flag ||
      a->constrained_set1_flag != b->constrained_set1_flag ||
      a->constrained_set2_flag != b->constrained_set2_flag || a->level_idc != b->level_idc ||
      a->seq_parameter_set_id != b->seq_parameter_set_id ||
      a->log2_max_frame_num_minus4 != b->log2_max_frame_num_minus4 ||
      a->pic_order_cnt_type != b->pic_order_cnt_type)
    return 0;
  if (a->pic_order_cnt_type == 0) {
    if (a->log2_max_pic_order_cnt_lsb_minus4 != b->log2_max_pic_order_cnt_lsb_minus4)
      return 0;
  } else if (a->pic_order_cnt_type == 1) {
    if (a->delta_pic_order_always_zero_flag != b->delta_pic_order_always_zero_flag ||
        a->offset_for_non_ref_pic != b->offset_for_non_ref_pic ||
        a->offset_for_top_to_bottom_field != b->offset_for_top_to_bottom_field ||
        a->num_ref_frames_in_pic_order_cnt_cycle != b->num_ref_frames_in_pic_order_cnt_cycle)
      return 0;
    for (unsigned i = 0; i < a->num_ref_frames_in_pic_order_cnt_cycle &&
                         i < MAXnum_ref_frames_in_pic_order_cnt_cycle; i++)
      if (a->offset_for_ref_frame[i] != b->offset_for_ref_frame[i])
        return 0;
  }
  if (a->num_ref_frames != b->num_ref_frames ||
      a->gaps_in_frame_num_value_allowed_flag != b->gaps_in_frame_num_value_allowed_flag ||
      a->pic_width_in_mbs_minus1 != b->pic_width_in_mbs_minus1 ||
      a->pic_height_in_map_units_minus1 != b->pic_height_in_map_units_minus1 ||
      a->frame_mbs_only_flag != b->frame_mbs_only_flag)
    return 0;
  if (!a->frame_mbs_only_flag && a->mb_adaptive_frame_field_flag != b->mb_adaptive_frame_field_flag)
    return 0;
  if (a->direct_8x8_inference_flag != b->direct_8x8_inference_flag ||
      a->frame_cropping_flag != b->frame_cropping_flag)
    return 0;
  if (a->frame_cropping_flag &&
      (a->frame_cropping_rect_left_offset != b->frame_cropping_rect_left_offset ||
       a->frame_cropping_rect_right_offset != b->frame_cropping_rect_right_offset ||
       a->frame_cropping_rect_top_offset != b->frame_cropping_rect_top_offset ||
       a->frame_cropping_rect_bottom_offset != b->frame_cropping_rect_bottom_offset))
    return 0;
  return a->vui_parameters_present_flag == b->vui_parameters_present_flag;
}

int same_pps(const PictureParameterSet *a, const PictureParameterSet *b)
{
  if (!a->Valid || !b->Valid)
    return 0;
  if (a->pic_parameter_set_id != b->pic_parameter_set_id ||
      a->seq_parameter_set_id != b->seq_parameter_set_id ||
      a->entropy_coding_mode_flag != b->entropy_coding_mode_flag ||
      a->pic_order_present_flag != b->pic_order_present_flag ||
      a->num_slice_groups_minus1 != b->num_slice_groups_minus1)
    return 0;
  if (a->num_slice_groups_minus1 > 0) {
    if (a->slice_group_map_type != b->slice_group_map_type)
      return 0;
    unsigned groups = a->num_slice_groups_minus1;
    if (groups >= MAXnum_slice_groups_minus1)
      groups = MAXnum_slice_groups_minus1 - 1;
    switch (a->slice_group_map_type) {
    case 0:
      for (unsigned i = 0; i <= groups; i++)
        if (a->run_length_minus1[i] != b->run_length_minus1[i])
          return 0;
      break;
    case 2:
      for (unsigned i = 0; i < groups; i++)
        if (a->top_left[i] != b->top_left[i] || a->bottom_right[i] != b->bottom_right[i])
          return 0;
      break;
    case 3:
    case 4:
    case 5:
      if (a->slice_group_change_direction_flag != b->slice_group_change_direction_flag ||
          a->slice_group_change_rate_minus1 != b->slice_group_change_rate_minus1)
        return 0;
      break;
    case 6:
      if (a->num_slice_group_map_units_minus1 != b->num_slice_group_map_units_minus1)
        return 0;
      for (unsigned i = 0; i <= a->num_slice_group_map_units_minus1 && i < MAX_SLICE_GROUP_IDS; i++)
        if (a->slice_group_id[i] != b->slice_group_id[i])
          return 0;
      break;
    default:
      break;
    }
  }
  return a->num_ref_idx_l0_active_minus1 == b->num_ref_idx_l0_active_minus1 &&
         a->num_ref_idx_l1_active_minus1 == b->num_ref_idx_l1_active_minus1 &&
         a->weighted_pred_flag == b->weighted_pred_flag &&
         a->weighted_bipred_idc == b->weighted_bipred_idc &&
         a->pic_init_qp_minus26 == b->pic_init_qp_minus26 &&
         a->pic_init_qs_minus26 == b->pic_init_qs_minus26 &&
         a->chroma_qp_index_offset == b->chroma_qp_index_offset &&
         a->deblocking_filter_control_present_flag == b->deblocking_filter_control_present_flag &&
         a->constrained_intra_pred_flag == b->constrained_intra_pred_flag &&
         a->redundant_pic_cnt_present_flag == b->redundant_pic_cnt_present_flag;
}
