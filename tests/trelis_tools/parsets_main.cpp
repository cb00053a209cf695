// Test tool: reads the parameter sets of an Annex B stream with trelis's readers and prints
// the fields that ffprobe reports, one "name=value" per line, for every SPS and PPS id seen.
#include <cstdio>
#include <cstdlib>

#include "annexb.h"
#include "parset.h"

// Works in two passes. The first reads the stream to its end and hands each SPS and PPS NAL unit
// to its parser, which leaves the result in sps_table or pps_table. The second walks both tables
// in id order and prints the valid entries, so an id appears once, with whatever its entry holds
// after the last NAL unit. Picture sizes are not stored in the SPS, so they are derived here from
// macroblock counts and cropping offsets.
int main(int argc, char *argv[])
{
  if (argc != 2) {
    fprintf(stderr, "usage: trelis_parsets stream.264\n");
    return 2;
  }
  // The file name goes straight to AnnexbOpenInputFile, so these records stay zeroed and no
  // command line is parsed into them.
  inp = (DecoderOptions *)calloc(1, sizeof(DecoderOptions));
  img = (ImageState *)calloc(1, sizeof(ImageState));
  snr = (SnrRecord *)calloc(1, sizeof(SnrRecord));
  AnnexbOpenInputFile(argv[1]);
  NalUnit *nalu = AllocNALU(MAX_CODED_FRAME_SIZE);
  int ret;
  // Zero ends the stream; a negative result skips that one unit and reading goes on.
  while ((ret = GetAnnexbNALU(nalu)) != 0) {
    if (ret < 0)
      continue;
    // Emulation prevention bytes must be gone before parsing, or they would shift the bit-packed
    // fields behind them.
    nalu_to_rbsp(nalu);
    if (nalu->nal_unit_type == NALU_TYPE_SPS)
      process_sps_nalu(nalu);
    else if (nalu->nal_unit_type == NALU_TYPE_PPS)
      process_pps_nalu(nalu);
  }
  free_nalu(nalu);
  AnnexbCloseInputFile();

  // Luma samples per chroma sample, indexed by chroma_format_idc: 4:0:0, 4:2:0, 4:2:2, 4:4:4.
  static const int SubWidthC[4] = {1, 2, 2, 1};
  static const int SubHeightC[4] = {1, 2, 1, 1};
  for (int id = 0; id < MAXSPS; id++) {
    const SequenceParameterSet *s = &sps_table[id];
    if (!s->Valid)
      continue;
    // The mask keeps the index inside the four-entry tables.
    int f = s->chroma_format_idc & 3;
    int coded_w = 16 * (s->pic_width_in_mbs_minus1 + 1);
    // A map unit covers two macroblock rows when frame_mbs_only_flag is 0: 34 units then give 16 *
    // 34 * 2 = 1088 lines.
    int coded_h = 16 * (s->pic_height_in_map_units_minus1 + 1) * (2 - s->frame_mbs_only_flag);
    int crop_w = 0, crop_h = 0;
    if (s->frame_cropping_flag) {
      crop_w = SubWidthC[f] * (s->frame_cropping_rect_left_offset + s->frame_cropping_rect_right_offset);
      // Vertical offsets count chroma rows, doubled for field-capable streams: in 4:2:0 with
      // frame_mbs_only_flag 0, a bottom offset of 2 crops 2 * 2 * 2 = 8 lines, turning 1088 into
      // 1080.
      crop_h = SubHeightC[f] * (2 - s->frame_mbs_only_flag) *
               (s->frame_cropping_rect_top_offset + s->frame_cropping_rect_bottom_offset);
    }
    // These fields are printed whether or not the VUI is present, so each SPS gives the same set
    // of lines.
    const VuiParameters *v = &s->vui_seq_parameters;
    printf("sps=%d\n", id);
    printf("profile_idc=%u\n", s->profile_idc);
    printf("constrained_set1_flag=%d\n", s->constrained_set1_flag);
    printf("level=%u\n", s->level_idc);
    printf("chroma_format_idc=%u\n", s->chroma_format_idc);
    printf("bits_per_raw_sample=%u\n", s->bit_depth_luma_minus8 + 8);
    printf("coded_width=%d\n", coded_w);
    printf("coded_height=%d\n", coded_h);
    printf("width=%d\n", coded_w - crop_w);
    printf("height=%d\n", coded_h - crop_h);
    printf("refs=%u\n", s->num_ref_frames);
    printf("frame_mbs_only_flag=%d\n", s->frame_mbs_only_flag);
    printf("mb_adaptive_frame_field_flag=%d\n", s->mb_adaptive_frame_field_flag);
    printf("pic_order_cnt_type=%u\n", s->pic_order_cnt_type);
    printf("vui_parameters_present_flag=%d\n", s->vui_parameters_present_flag);
    printf("timing_info_present_flag=%d\n", v->timing_info_present_flag);
    printf("num_units_in_tick=%u\n", v->num_units_in_tick);
    printf("time_scale=%u\n", v->time_scale);
    printf("bitstream_restriction_flag=%d\n", v->bitstream_restriction_flag);
    printf("num_reorder_frames=%u\n", v->num_reorder_frames);
    printf("max_dec_frame_buffering=%u\n", v->max_dec_frame_buffering);
    printf("video_full_range_flag=%d\n", v->video_full_range_flag);
    printf("matrix_coefficients=%u\n", v->matrix_coefficients);
  }
  for (int id = 0; id < MAXPPS; id++) {
    const PictureParameterSet *p = &pps_table[id];
    if (!p->Valid)
      continue;
    printf("pps=%d\n", id);
    printf("seq_parameter_set_id=%u\n", p->seq_parameter_set_id);
    printf("entropy_coding_mode_flag=%d\n", p->entropy_coding_mode_flag);
    printf("transform_8x8_mode_flag=%d\n", p->transform_8x8_mode_flag);
    printf("weighted_pred_flag=%d\n", p->weighted_pred_flag);
    printf("weighted_bipred_idc=%u\n", p->weighted_bipred_idc);
    printf("pic_init_qp=%d\n", 26 + p->pic_init_qp_minus26);
    printf("chroma_qp_index_offset=%d\n", p->chroma_qp_index_offset);
    printf("second_chroma_qp_index_offset=%d\n", p->second_chroma_qp_index_offset);
    printf("deblocking_filter_control_present_flag=%d\n", p->deblocking_filter_control_present_flag);
    printf("constrained_intra_pred_flag=%d\n", p->constrained_intra_pred_flag);
  }
  // Has to follow both loops, which read the tables.
  reset_parameter_sets();
  return 0;
}
