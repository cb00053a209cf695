/*
 * Builds the sequence and picture parameter sets from the configuration and writes them as NAL
 * units. generate_parameter_sets runs first: it fills the SPS, derives one or three PPSs from it
 * and makes the active pointers valid. generate_sps_nalu and generate_pps_nalu then serialise a
 * set into an RBSP, close it with sodb_to_rbsp and wrap it with rbsp_to_nalu. Some values travel
 * through img instead of the sets, and writing scaling lists also fills the shared effective
 * matrices, so the writers are more than plain output.
 */
#include "parset.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/chroma_format.h"
#include "../../common/fatal.h"
#include "../../common/transform_tables.h"
#include "global.h"
#include "nal.h"
#include "nalu.h"
#include "vlc.h"

// Indexed by pic_parameter_set_id, with NULL for an unused entry. The table owns its sets.
PictureParameterSet *pps_table[MAXPPS];

// Decides both which fields are filled and which syntax elements are written. The two must agree,
// because a decoder makes the same choice from profile_idc when it parses the sets.
int is_frext_profile(int profile_idc)
{
  return profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 144 ||
         profile_idc == 166;
}

SequenceParameterSet *generate_parameter_sets(void)
{
  SequenceParameterSet *sps = AllocSPS();
  // Entries are cleared without being freed, so a repeated call must come after
  // free_parameter_sets.
  for (int i = 0; i < MAXPPS; i++)
    pps_table[i] = NULL;

  // Comes before the picture sets, which read the SPS id, picture size, reference count and
  // interlace flag from it.
  fill_sequence_parameter_set(sps);

  int cb_offset, cr_offset;
  // Below profile 100 there is a single chroma offset. The 0 for Cr is not used then:
  // GeneratePictureParameterSet gives both components the Cb value.
  if (input->ProfileIDC < 100) {
    cb_offset = input->ChromaQPOffset;
    cr_offset = 0;
  } else {
    cb_offset = input->CbQPOffset;
    cr_offset = input->CrQPOffset;
  }

  if (input->GenerateMultiplePPS) {
    // Pairs of weighted_pred_flag and weighted_bipred_idc: no weighting, explicit weighting for P
    // and B, and explicit for P with implicit for B. The index is also the PPS id, so a slice
    // picks its weighting by naming a set.
    const int weights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
    for (int i = 0; i < 3; i++) {
      pps_table[i] = AllocPPS();
      GeneratePictureParameterSet(pps_table[i], sps, i, weights[i][0], weights[i][1], cb_offset,
                                  cr_offset);
    }
  } else {
    pps_table[0] = AllocPPS();
    GeneratePictureParameterSet(pps_table[0], sps, 0, input->WeightedPrediction,
                                input->WeightedBiprediction, cb_offset, cr_offset);
  }

  // active_sps is the pointer through which the SPS is later freed, while active_pps only refers
  // to an entry of pps_table.
  active_sps = sps;
  active_pps = pps_table[0];
  return sps;
}

void free_parameter_sets(void)
{
  for (int i = 0; i < MAXPPS; i++) {
    if (pps_table[i] != NULL) {
      free_pps(pps_table[i]);
      pps_table[i] = NULL;
    }
  }
  // The active PPS has already been freed through the table, so its pointer is just cleared below.
  free_sps(active_sps);
  active_sps = NULL;
  active_pps = NULL;
}

// Besides sps this sets two flags in img, which SeqParameterSet reads from there. The auto_crop
// values of img must be known before the call, since the coded size and the cropping both depend
// on them.
void fill_sequence_parameter_set(SequenceParameterSet *sps)
{
  assert(sps != NULL);
  int frext = is_frext_profile(input->ProfileIDC);

  sps->profile_idc = input->ProfileIDC;
  sps->level_idc = input->LevelIDC;
  sps->constrained_set0_flag = 0;
  sps->constrained_set1_flag = 0;
  sps->constrained_set2_flag = 0;
  sps->constrained_set3_flag = 0;
  sps->seq_parameter_set_id = 0;

  sps->bit_depth_luma_minus8 = input->BitDepthLuma - 8;
  sps->bit_depth_chroma_minus8 = input->BitDepthChroma - 8;
  // The 4:4:4 profiles have the transform bypass; that of the extra colour planes (166) too,
  // whose plane coders bypass the transform like luma.
  img->lossless_qpprime_y_zero_flag =
      (input->ProfileIDC == 144 || input->ProfileIDC == 166) ? input->QPPrimeYZeroTransformBypassFlag : 0;
  img->residue_transform_flag = input->ResidueTransformFlag;

  sps->log2_max_frame_num_minus4 = log2_max_frame_num_minus4;
  sps->log2_max_pic_order_cnt_lsb_minus4 = log2_max_pic_order_cnt_lsb_minus4;
  sps->pic_order_cnt_type = input->PicOrderCntType;
  sps->delta_pic_order_always_zero_flag = img->delta_pic_order_always_zero_flag;
  sps->offset_for_non_ref_pic = img->offset_for_non_ref_pic;
  sps->offset_for_top_to_bottom_field = img->offset_for_top_to_bottom_field;
  sps->num_ref_frames_in_pic_order_cnt_cycle = img->num_ref_frames_in_pic_order_cnt_cycle;
  // The coding state keeps one cycle entry; a longer cycle repeats nothing it does not hold.
  const int cycle_entries = (int)(sizeof img->offset_for_ref_frame / sizeof img->offset_for_ref_frame[0]);
  for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle && i < cycle_entries; i++)
    sps->offset_for_ref_frame[i] = img->offset_for_ref_frame[i];

  sps->num_ref_frames = input->NumberReferenceFrames;
  sps->gaps_in_frame_num_value_allowed_flag = 0;
  // Either kind of interlace, by picture or by macroblock, allows field coding and so clears the
  // flag. The height, the cropping unit and the number of reference indices all follow from it.
  sps->frame_mbs_only_flag = !(input->PicInterlace || input->MbInterlace);
  sps->mb_adaptive_frame_field_flag = input->MbInterlace != 0;
  sps->direct_8x8_inference_flag = input->DirectInferenceFlag;
  sps->chroma_format_idc = input->YUVFormat;

  int width_ext = img->auto_crop_right;
  int height_ext = img->auto_crop_bottom;
  // Sizes include the padding that completes the last macroblocks. 1920x1080 with 8 rows of
  // padding gives 1920 / 16 - 1 = 119 and 1088 / 16 - 1 = 67. With interlace a map unit covers two
  // macroblock rows, so the height becomes 68 / 2 - 1 = 33.
  sps->pic_width_in_mbs_minus1 = (input->SourceWidth + width_ext) / 16 - 1;
  sps->pic_height_in_map_units_minus1 =
      (input->SourceHeight + height_ext) / 16 / (2 - sps->frame_mbs_only_flag) - 1;

  // Must stay the same condition as the one in write_vui, which ends the program when it does not
  // hold.
  sps->vui_parameters_present_flag = (input->RGBInput && input->YUVFormat == 3) ? 1 : 0;

  // The co-located motion record for direct prediction is created with the direct-mode data.

  if (frext) {
    // Bit 0 of the configured flags selects the SPS and bit 1 the PPS, for the matrix as a whole
    // and for each list. A value of 3 sends it in both, 2 in the PPS alone.
    sps->seq_scaling_matrix_present_flag = input->ScalingMatrixPresentFlag & 1;
    for (int i = 0; i < 8; i++) {
      // Entries 0 to 5 are the 4x4 lists, 6 and 7 the 8x8 lists, which have no use without the 8x8
      // transform.
      if (i < 6 || input->Transform8x8Mode)
        sps->seq_scaling_list_present_flag[i] = input->ScalingListPresentFlag[i] & 1;
      else
        sps->seq_scaling_list_present_flag[i] = 0;
    }
  } else {
    sps->seq_scaling_matrix_present_flag = 0;
    for (int i = 0; i < 8; i++)
      sps->seq_scaling_list_present_flag[i] = 0;
  }

  if (width_ext == 0 && height_ext == 0) {
    sps->frame_cropping_flag = 0;
    sps->frame_cropping_rect_left_offset = 0;
    sps->frame_cropping_rect_right_offset = 0;
    sps->frame_cropping_rect_top_offset = 0;
    sps->frame_cropping_rect_bottom_offset = 0;
  } else {
    // An unknown format falls back to 4:2:0 so that the table lookups stay in range.
    int format = sps->chroma_format_idc >= 0 && sps->chroma_format_idc <= 3 ? sps->chroma_format_idc : 1;
    int unit_x = SubWidthC[format];
    // Cropping is sent in units, not samples. For 4:2:0 a vertical unit is 2 rows, or 4 with
    // interlace, so 8 rows of padding are sent as 4 or as 2.
    int unit_y = SubHeightC[format] * (2 - sps->frame_mbs_only_flag);
    // Padding that is not a whole number of units cannot be expressed; the division below would
    // drop the remainder and the decoder would show some of the padding.
    if (width_ext % unit_x != 0)
      report_error_and_exit("automatic frame cropping (width) not possible", 500);
    if (height_ext % unit_y != 0)
      report_error_and_exit("automatic frame cropping (height) not possible", 500);
    sps->frame_cropping_flag = 1;
    // Padding is added at the right and bottom edges only, so the left and top offsets stay 0.
    sps->frame_cropping_rect_left_offset = 0;
    sps->frame_cropping_rect_right_offset = width_ext / unit_x;
    sps->frame_cropping_rect_top_offset = 0;
    sps->frame_cropping_rect_bottom_offset = height_ext / unit_y;
  }
}

// Needs an SPS already filled by fill_sequence_parameter_set. It can change the configuration as
// well as pps: outside the high profiles it turns the 8x8 transform off.
void GeneratePictureParameterSet(PictureParameterSet *pps, SequenceParameterSet *sps, int id,
                                 int weighted_pred_flag, int weighted_bipred_idc, int cb_offset,
                                 int cr_offset)
{
  int frext = is_frext_profile(input->ProfileIDC);

  pps->pic_parameter_set_id = id;
  pps->seq_parameter_set_id = sps->seq_parameter_set_id;
  pps->entropy_coding_mode_flag = input->SymbolMode != 0;

  if (frext) {
    pps->transform_8x8_mode_flag = input->Transform8x8Mode != 0;
    pps->pic_scaling_matrix_present_flag = (input->ScalingMatrixPresentFlag >> 1) & 1;
    for (int i = 0; i < 8; i++) {
      if (i < 6 || pps->transform_8x8_mode_flag)
        pps->pic_scaling_list_present_flag[i] = (input->ScalingListPresentFlag[i] >> 1) & 1;
      else
        pps->pic_scaling_list_present_flag[i] = 0;
    }
  } else {
    pps->transform_8x8_mode_flag = 0;
    pps->pic_scaling_matrix_present_flag = 0;
    for (int i = 0; i < 8; i++)
      pps->pic_scaling_list_present_flag[i] = 0;
    // Cleared in the configuration itself, so that code reading input later does not choose a
    // transform the stream cannot signal.
    input->Transform8x8Mode = 0;
  }

  pps->pic_order_present_flag = img->pic_order_present_flag;
  pps->num_slice_groups_minus1 = input->num_slice_groups_minus1;

  if (pps->num_slice_groups_minus1 > 0) {
    int map_units = (sps->pic_height_in_map_units_minus1 + 1) * (sps->pic_width_in_mbs_minus1 + 1);
    // Releases the map of an earlier call on the same set. The new map is zeroed, so every unit
    // belongs to group 0 until type 6 fills it in.
    free(pps->slice_group_id);
    pps->slice_group_id = (byte *)calloc(map_units, 1);
    if (pps->slice_group_id == NULL)
      exit_out_of_memory("GeneratePictureParameterSet: slice_group_id");

    pps->slice_group_map_type = input->slice_group_map_type;
    switch (pps->slice_group_map_type) {
    case 0:
      // One run for each group, the last included. Without configured lengths a run is 0 + 1 = 1
      // map unit.
      for (int i = 0; i <= pps->num_slice_groups_minus1; i++)
        pps->run_length_minus1[i] = input->run_length_minus1 ? input->run_length_minus1[i] : 0;
      break;
    case 1:
      break;
    case 2:
      // One rectangle fewer than there are groups: the last group takes whatever the rectangles
      // leave uncovered.
      for (int i = 0; i < pps->num_slice_groups_minus1; i++) {
        pps->top_left[i] = input->top_left ? input->top_left[i] : 0;
        pps->bottom_right[i] = input->bottom_right ? input->bottom_right[i] : 0;
      }
      break;
    case 3:
    case 4:
    case 5:
      pps->slice_group_change_direction_flag = input->slice_group_change_direction_flag;
      pps->slice_group_change_rate_minus1 = input->slice_group_change_rate_minus1;
      break;
    case 6: {
      int frame_height_in_map_units =
          (input->SourceHeight + img->auto_crop_bottom) / 16 / (2 - sps->frame_mbs_only_flag);
      int width_in_mbs = (input->SourceWidth + img->auto_crop_right) / 16;
      // Computed from the same sizes as the SPS, so it equals map_units - 1. The second bound in
      // the loop keeps the copy inside the allocation should the two ever differ.
      pps->pic_size_in_map_units_minus1 = frame_height_in_map_units * width_in_mbs - 1;
      if (input->slice_group_id != NULL)
        for (int i = 0; i <= pps->pic_size_in_map_units_minus1 && i < map_units; i++)
          pps->slice_group_id[i] = input->slice_group_id[i];
      break;
    }
    default:
      assert(0 == 1);
    }
  }

  // With field coding each reference frame can be addressed as two fields, so 4 frames give 8
  // indices, stored as 7.
  int frames = sps->frame_mbs_only_flag ? 1 : 2;
  pps->num_ref_idx_l0_active_minus1 = sps->num_ref_frames * frames - 1;
  pps->num_ref_idx_l1_active_minus1 = sps->num_ref_frames * frames - 1;

  pps->weighted_pred_flag = weighted_pred_flag;
  pps->weighted_bipred_idc = weighted_bipred_idc;
  // The initial QP is stored relative to 26, so 0 means 26.
  pps->pic_init_qp_minus26 = 0;
  pps->pic_init_qs_minus26 = 0;

  pps->chroma_qp_index_offset = cb_offset;
  if (frext) {
    pps->cb_qp_index_offset = cb_offset;
    pps->cr_qp_index_offset = cr_offset;
  } else {
    // Without the second offset in the syntax a decoder applies the first one to both components,
    // so the encoder has to do the same.
    pps->cb_qp_index_offset = cb_offset;
    pps->cr_qp_index_offset = cb_offset;
  }

  pps->deblocking_filter_control_present_flag = input->LoopFilterParametersFlag;
  pps->constrained_intra_pred_flag = input->UseConstrainedIntraPred;
  // Slice headers carry redundant_pic_cnt exactly when the set announces it.
  pps->redundant_pic_cnt_present_flag = input->UseRedundantSlice ? 1 : 0;
}

// Writes the list as differences along the scan, starting from 8, and returns the bits used.
// effective_list receives what a decoder rebuilds from them, which differs from input_list once a
// zero has ended the list early.
int write_scaling_list(const short *input_list, short *effective_list, int size,
                       short *use_default, Bitstream *bitstream)
{
  const byte(*scan)[2] = size == 16 ? scan_4x4_frame : scan_8x8_frame;
  const int width = size == 16 ? 4 : 8;
  int last_scale = 8;
  int next_scale = 8;
  int bits = 0;

  for (int j = 0; j < size; j++) {
    // The scan gives x and y, while the lists are stored row by row.
    int k = scan[j][0] + width * scan[j][1];
    if (next_scale != 0) {
      // The decoder adds modulo 256, so a large step is sent the short way round. From 200 to 10
      // the difference -190 becomes 66, and 200 + 66 = 266 wraps to 10.
      int delta = input_list[k] - last_scale;
      if (delta > 127)
        delta -= 256;
      else if (delta < -128)
        delta += 256;
      bits += write_se("   : delta_sl   ", delta, bitstream);
      next_scale = input_list[k];
      // A zero in the first position asks for the default matrix. effective_list then holds 8
      // throughout, so only this flag tells that case from a flat list. next_scale starts at 8,
      // which means the flag is set afresh on every call.
      if (j == 0)
        *use_default = next_scale == 0;
    }
    // After a zero nothing more is sent and the last value repeats: 6, 13, 0 in scan order gives
    // 6, 13, 13 and 13 for all the rest.
    effective_list[k] = (short)(next_scale == 0 ? last_scale : next_scale);
    last_scale = effective_list[k];
  }
  return bits;
}

// The VUI says only that RGB input is coded in the luma/chroma planes (G, B, R).
static int write_vui(SequenceParameterSet *sps, Bitstream *bs)
{
  if (!(input->RGBInput && sps->chroma_format_idc == 3)) {
    printf("Sequence Parameter VUI not yet implemented, this should never happen, exit\n");
    exit(-1);
  }
  printf("test: writing Sequence Parameter VUI to signal RGB format\n");
  int bits = 0;
  bits += write_u1("VUI: aspect_ratio_info_present_flag", 0, bs);
  bits += write_u1("VUI: overscan_info_present_flag", 0, bs);
  // Opens the next six elements, down to the matrix coefficients; with 0 here a decoder would not
  // expect them.
  bits += write_u1("VUI: video_signal_type_present_flag", 1, bs);
  bits += write_un(3, "VUI: video format", 2, bs);
  bits += write_u1("VUI: video_full_range_flag", 1, bs);
  bits += write_u1("VUI: color_description_present_flag", 1, bs);
  bits += write_un(8, "VUI: colour primaries", 2, bs);
  bits += write_un(8, "VUI: transfer characteristics", 2, bs);
  // Matrix coefficients 0 mean that the planes carry G, B and R directly, with no luma/chroma
  // conversion to undo.
  bits += write_un(8, "VUI: matrix coefficients", 0, bs);
  bits += write_u1("VUI: chroma_loc_info_present_flag", 0, bs);
  bits += write_u1("VUI: timing_info_present_flag", 0, bs);
  // With both HRD flags 0 the syntax has no low_delay_hrd_flag, so pic_struc_present_flag comes
  // right after them.
  bits += write_u1("VUI: nal_hrd_parameters_present_flag", 0, bs);
  bits += write_u1("VUI: vcl_hrd_parameters_present_flag", 0, bs);
  bits += write_u1("VUI: pic_struc_present_flag", 0, bs);
  bits += write_u1("VUI: bitstream_restriction_flag", 0, bs);
  return bits;
}

// The stream starts empty: calloc clears the byte count and the pending byte, and 8 free bits mark
// that byte as unused. It only borrows rbsp, so callers free the stream and keep the bytes.
static Bitstream *new_rbsp_stream(byte *rbsp, const char *tag)
{
  Bitstream *bs = (Bitstream *)calloc(1, sizeof(Bitstream));
  if (bs == NULL)
    exit_out_of_memory(tag);
  bs->streamBuffer = rbsp;
  bs->bits_to_go = 8;
  return bs;
}

// Returns the RBSP length in bytes, without emulation prevention, which rbsp_to_nalu adds. The
// order and conditions of the elements are those a decoder parses by; a change to one shifts
// everything after it.
int SeqParameterSet(SequenceParameterSet *sps, byte *rbsp)
{
  assert(rbsp != NULL);
  Bitstream *bs = new_rbsp_stream(rbsp, "SeqParameterSet:bitstream");

  write_un(8, "SPS: profile_idc", sps->profile_idc, bs);
  write_u1("SPS: constrained_set0_flag", sps->constrained_set0_flag, bs);
  write_u1("SPS: constrained_set1_flag", sps->constrained_set1_flag, bs);
  write_u1("SPS: constrained_set2_flag", sps->constrained_set2_flag, bs);
  write_u1("SPS: constrained_set3_flag", sps->constrained_set3_flag, bs);
  // Completes the byte begun by the four constraint flags, which keeps level_idc byte-aligned.
  write_un(4, "SPS: reserved_zero_4bits", 0, bs);
  write_un(8, "SPS: level_idc", sps->level_idc, bs);
  write_ue("SPS: seq_parameter_set_id", sps->seq_parameter_set_id, bs);

  if (is_frext_profile(sps->profile_idc)) {
    write_ue("SPS: chroma_format_idc", sps->chroma_format_idc, bs);
    if (img->yuv_format == 3)
      write_u1("SPS: residue_transform_flag", img->residue_transform_flag, bs);
    write_ue("SPS: bit_depth_luma_minus8", sps->bit_depth_luma_minus8, bs);
    write_ue("SPS: bit_depth_chroma_minus8", sps->bit_depth_chroma_minus8, bs);
    write_u1("SPS: lossless_qpprime_y_zero_flag", img->lossless_qpprime_y_zero_flag, bs);
    write_u1("SPS: seq_scaling_matrix_present_flag", sps->seq_scaling_matrix_present_flag, bs);
    if (sps->seq_scaling_matrix_present_flag) {
      // The SPS sends all eight presence flags even without the 8x8 transform;
      // fill_sequence_parameter_set has then set the last two to 0.
      for (int i = 0; i < 8; i++) {
        write_u1("SPS: seq_scaling_list_present_flag", sps->seq_scaling_list_present_flag[i], bs);
        if (sps->seq_scaling_list_present_flag[i]) {
          if (i < 6)
            write_scaling_list(qmatrix_input_4x4[i], scaling_list_4x4[i], 16,
                               &use_default_scaling_matrix[i], bs);
          else
            write_scaling_list(qmatrix_input_8x8[i - 6], scaling_list_8x8[i - 6], 64,
                               &use_default_scaling_matrix[i], bs);
        }
      }
    }
  }

  write_ue("SPS: log2_max_frame_num_minus4", sps->log2_max_frame_num_minus4, bs);
  write_ue("SPS: pic_order_cnt_type", sps->pic_order_cnt_type, bs);
  // Type 0 sends the size of the order count's low bits, type 1 the expected cycle. Type 2 needs
  // no further elements, as the order follows from frame_num.
  if (sps->pic_order_cnt_type == 0) {
    write_ue("SPS: log2_max_pic_order_cnt_lsb_minus4", sps->log2_max_pic_order_cnt_lsb_minus4, bs);
  } else if (sps->pic_order_cnt_type == 1) {
    write_u1("SPS: delta_pic_order_always_zero_flag", sps->delta_pic_order_always_zero_flag, bs);
    write_se("SPS: offset_for_non_ref_pic", sps->offset_for_non_ref_pic, bs);
    write_se("SPS: offset_for_top_to_bottom_field", sps->offset_for_top_to_bottom_field, bs);
    write_ue("SPS: num_ref_frames_in_pic_order_cnt_cycle",
             sps->num_ref_frames_in_pic_order_cnt_cycle, bs);
    for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; i++)
      write_se("SPS: offset_for_ref_frame", sps->offset_for_ref_frame[i], bs);
  }

  write_ue("SPS: num_ref_frames", sps->num_ref_frames, bs);
  write_u1("SPS: gaps_in_frame_num_value_allowed_flag", sps->gaps_in_frame_num_value_allowed_flag, bs);
  write_ue("SPS: pic_width_in_mbs_minus1", sps->pic_width_in_mbs_minus1, bs);
  write_ue("SPS: pic_height_in_map_units_minus1", sps->pic_height_in_map_units_minus1, bs);
  write_u1("SPS: frame_mbs_only_flag", sps->frame_mbs_only_flag, bs);
  if (!sps->frame_mbs_only_flag)
    write_u1("SPS: mb_adaptive_frame_field_flag", sps->mb_adaptive_frame_field_flag, bs);
  write_u1("SPS: direct_8x8_inference_flag", sps->direct_8x8_inference_flag, bs);
  write_u1("SPS: frame_cropping_flag", sps->frame_cropping_flag, bs);
  if (sps->frame_cropping_flag) {
    write_ue("SPS: frame_cropping_rect_left_offset", sps->frame_cropping_rect_left_offset, bs);
    write_ue("SPS: frame_cropping_rect_right_offset", sps->frame_cropping_rect_right_offset, bs);
    write_ue("SPS: frame_cropping_rect_top_offset", sps->frame_cropping_rect_top_offset, bs);
    write_ue("SPS: frame_cropping_rect_bottom_offset", sps->frame_cropping_rect_bottom_offset, bs);
  }
  write_u1("SPS: vui_parameters_present_flag", sps->vui_parameters_present_flag, bs);
  if (sps->vui_parameters_present_flag)
    write_vui(sps, bs);

  // Must come before byte_count is read, because it stores the last, partly filled byte.
  sodb_to_rbsp(bs);
  int len = bs->byte_count;
  free(bs);
  return len;
}

// Bits of slice_group_id: Ceil(Log2(num_slice_groups_minus1 + 1)).
static int slice_group_id_bits(int num_slice_groups_minus1)
{
  // 5 to 8 groups need 3 bits, 3 or 4 groups need 2, and 2 groups need 1. It is called only when
  // there are at least two groups.
  if (num_slice_groups_minus1 >= 4)
    return 3;
  if (num_slice_groups_minus1 >= 2)
    return 2;
  return 1;
}

int PicParameterSet(PictureParameterSet *pps, byte *rbsp)
{
  assert(rbsp != NULL);
  Bitstream *bs = new_rbsp_stream(rbsp, "PicParameterSet:bitstream");

  // Taken again from img at writing time, so the stored set and the stream both follow a change
  // made since the set was generated.
  pps->pic_order_present_flag = img->pic_order_present_flag;

  write_ue("PPS: pic_parameter_set_id", pps->pic_parameter_set_id, bs);
  write_ue("PPS: seq_parameter_set_id", pps->seq_parameter_set_id, bs);
  write_u1("PPS: entropy_coding_mode_flag", pps->entropy_coding_mode_flag, bs);
  write_u1("PPS: pic_order_present_flag", pps->pic_order_present_flag, bs);
  write_ue("PPS: num_slice_groups_minus1", pps->num_slice_groups_minus1, bs);

  if (pps->num_slice_groups_minus1 > 0) {
    write_ue("PPS: slice_group_map_type", pps->slice_group_map_type, bs);
    // Type 1, the dispersed map, has no parameters and goes through default.
    switch (pps->slice_group_map_type) {
    case 0:
      for (int i = 0; i <= pps->num_slice_groups_minus1; i++)
        write_ue("PPS: run_length_minus1[i]", pps->run_length_minus1[i], bs);
      break;
    case 2:
      for (int i = 0; i < pps->num_slice_groups_minus1; i++) {
        write_ue("PPS: top_left[i]", pps->top_left[i], bs);
        write_ue("PPS: bottom_right[i]", pps->bottom_right[i], bs);
      }
      break;
    case 3:
    case 4:
    case 5:
      write_u1("PPS: slice_group_change_direction_flag", pps->slice_group_change_direction_flag, bs);
      write_ue("PPS: slice_group_change_rate_minus1", pps->slice_group_change_rate_minus1, bs);
      break;
    case 6: {
      // The ids have a fixed width that is not sent; a decoder derives it from the number of
      // groups.
      int bits = slice_group_id_bits(pps->num_slice_groups_minus1);
      write_ue("PPS: pic_size_in_map_units_minus1", pps->pic_size_in_map_units_minus1, bs);
      for (int i = 0; i <= pps->pic_size_in_map_units_minus1; i++)
        write_un(bits, "PPS: >slice_group_id[i]", pps->slice_group_id[i], bs);
      break;
    }
    default:
      break;
    }
  }

  write_ue("PPS: num_ref_idx_l0_active_minus1", pps->num_ref_idx_l0_active_minus1, bs);
  write_ue("PPS: num_ref_idx_l1_active_minus1", pps->num_ref_idx_l1_active_minus1, bs);
  write_u1("PPS: weighted_pred_flag", pps->weighted_pred_flag, bs);
  write_un(2, "PPS: weighted_bipred_idc", pps->weighted_bipred_idc, bs);
  write_se("PPS: pic_init_qp_minus26", pps->pic_init_qp_minus26, bs);
  write_se("PPS: pic_init_qs_minus26", pps->pic_init_qs_minus26, bs);

  int frext = is_frext_profile(input->ProfileIDC);
  if (frext)
    write_se("PPS: chroma_qp_index_offset", pps->cb_qp_index_offset, bs);
  else
    write_se("PPS: chroma_qp_index_offset", pps->chroma_qp_index_offset, bs);
  write_u1("PPS: deblocking_filter_control_present_flag",
           pps->deblocking_filter_control_present_flag, bs);
  write_u1("PPS: constrained_intra_pred_flag", pps->constrained_intra_pred_flag, bs);
  write_u1("PPS: redundant_pic_cnt_present_flag", pps->redundant_pic_cnt_present_flag, bs);

  if (frext) {
    write_u1("PPS: transform_8x8_mode_flag", pps->transform_8x8_mode_flag, bs);
    write_u1("PPS: pic_scaling_matrix_present_flag", pps->pic_scaling_matrix_present_flag, bs);
    if (pps->pic_scaling_matrix_present_flag) {
      // Unlike in the SPS, the number of flags depends on the 8x8 transform: 6 without it, 8 with
      // it. The lists come from the same input tables as those of the SPS, so sending them in both
      // sets writes the same effective values twice.
      for (int i = 0; i < 6 + 2 * pps->transform_8x8_mode_flag; i++) {
        write_u1("PPS: pic_scaling_list_present_flag", pps->pic_scaling_list_present_flag[i], bs);
        if (pps->pic_scaling_list_present_flag[i]) {
          if (i < 6)
            write_scaling_list(qmatrix_input_4x4[i], scaling_list_4x4[i], 16,
                               &use_default_scaling_matrix[i], bs);
          else
            write_scaling_list(qmatrix_input_8x8[i - 6], scaling_list_8x8[i - 6], 64,
                               &use_default_scaling_matrix[i], bs);
        }
      }
    }
    // The offset of Cr. The element written earlier as chroma_qp_index_offset carries that of Cb.
    write_se("PPS: second_chroma_qp_index_offset", pps->cr_qp_index_offset, bs);
  }

  sodb_to_rbsp(bs);
  int len = bs->byte_count;
  free(bs);
  return len;
}

// Needs active_sps from generate_parameter_sets. The caller owns the returned unit and releases it
// with free_nalu.
NalUnit *generate_sps_nalu(void)
{
  NalUnit *n = AllocNALU(MAXRBSPSIZE);
  byte rbsp[MAXRBSPSIZE];
  int rbsp_size = SeqParameterSet(active_sps, rbsp);
  // A minimum of 0 bytes means no cabac_zero_words are appended.
  rbsp_to_nalu(rbsp, n, rbsp_size, NALU_TYPE_SPS, NALU_PRIORITY_HIGHEST, 0, 1);
  n->startcodeprefix_len = 4;
  return n;
}

// index must name a filled entry of pps_table: 0, or 0 to 2 with GenerateMultiplePPS. An unused
// entry is NULL and would be dereferenced by PicParameterSet.
NalUnit *generate_pps_nalu(int index)
{
  NalUnit *n = AllocNALU(MAXRBSPSIZE);
  byte rbsp[MAXRBSPSIZE];
  int rbsp_size = PicParameterSet(pps_table[index], rbsp);
  rbsp_to_nalu(rbsp, n, rbsp_size, NALU_TYPE_PPS, NALU_PRIORITY_HIGHEST, 0, 1);
  n->startcodeprefix_len = 4;
  return n;
}
