#include "sei.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "header.h"
#include "parset.h"
#include "trelis.h"
#include "vlc.h"

SeiPayloadReader sei_payload_readers[SEI_READER_COUNT + 1] = {
  read_sei_buffering_period,
  read_sei_pic_timing,
  read_sei_pan_scan_rect,
  read_sei_filler_payload,
  read_sei_user_data_registered,
  read_sei_user_data_unregistered,
  read_sei_recovery_point,
  read_sei_dec_ref_pic_marking_repetition,
  read_sei_spare_picture,
  read_sei_scene_information,
  read_sei_sub_seq_info,
  read_sei_sub_seq_layer_characteristics,
  read_sei_sub_seq_characteristics,
  read_sei_full_frame_freeze,
  read_sei_full_frame_freeze_release,
  read_sei_full_frame_snapshot,
  read_sei_refinement_segment_start,
  read_sei_refinement_segment_end,
  read_sei_motion_constrained_slice_group_set,
  read_sei_reserved,
};

// SEI units come between pictures: a broken one ends the stream after the pictures before it.
[[noreturn]] static void bad_sei(void)
{
  report_stream_damage_and_exit(error_text, 500);
}

// payloadType and payloadSize: 255 for every byte 0xFF, then the first other byte. The bytes
// are bounded by the unit, so the sum stays far below the int range.
static int read_sei_number(const byte *rbsp, int size, int *offset, const char *what, int message)
{
  int value = 0;
  while (*offset < size && rbsp[*offset] == 0xFF) {
    value += 255;
    (*offset)++;
  }
  if (*offset >= size) {
    snprintf(error_text, ERROR_TEXT_SIZE, "SEI unit ends inside the %s of message %d", what, message);
    bad_sei();
  }
  return value + rbsp[(*offset)++];
}

void parse_sei_rbsp(byte *rbsp, int size, ImageState *img)
{
  int offset = 1;
  int message = 0;
  // The list ends where only the rbsp_trailing_bits are left; a 0x80 byte with more after it
  // is the payloadType of a further message.
  do {
    int type = read_sei_number(rbsp, size, &offset, "payloadType", message);
    int payload_size = read_sei_number(rbsp, size, &offset, "payloadSize", message);
    if (payload_size > size - offset) {
      snprintf(error_text, ERROR_TEXT_SIZE,
               "SEI message %d of type %d: payloadSize %d runs past the end of the unit (%d bytes left)",
               message, type, payload_size, size - offset);
      bad_sei();
    }
    SeiPayloadReader reader = sei_payload_readers[type < SEI_READER_COUNT ? type : SEI_RESERVED_READER];
    reader(&rbsp[offset], payload_size, img);
    offset += payload_size;
    message++;
    if (offset >= size) {
      snprintf(error_text, ERROR_TEXT_SIZE,
               "SEI unit ends after message %d without its rbsp_trailing_bits", message - 1);
      bad_sei();
    }
  } while (!(rbsp[offset] == 0x80 && offset + 1 == size));
}

// ---- Payload readers ----

// A reader's view of its payload: bits beyond the payload read as zeros, never the bytes after.
static Bitstream payload_stream(byte *payload, int size)
{
  Bitstream bs{};
  bs.streamBuffer = payload;
  bs.bitstream_length = bs.code_len = size;
  header_bit_count = 0;
  return bs;
}

// Counts from the payload may name more entries than the payload holds: the entries end where
// the payload's bits run out or an entry no longer moves the read position.
static int more_entries(const Bitstream *bs, int *previous_offset)
{
  if (bs->bit_offset >= 8 * bs->bitstream_length || bs->bit_offset == *previous_offset)
    return 0;
  *previous_offset = bs->bit_offset;
  return 1;
}

static void read_initial_cpb_removal_delays(const HrdParameters *hrd, Bitstream *bs)
{
  const int length = (int)hrd->initial_cpb_removal_delay_length_minus1 + 1;
  for (unsigned k = 0; k <= hrd->cpb_cnt_minus1; k++) {
    (void)read_un(length, "SEI: initial_cpb_removal_delay", bs);
    (void)read_un(length, "SEI: initial_cpb_removal_delay_offset", bs);
  }
}

void read_sei_buffering_period(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  int info;
  if (get_exp_golomb_code(bs.streamBuffer, bs.bit_offset, &info, bs.bitstream_length) < 0) {
    printf("Warning: buffering period SEI without a readable seq_parameter_set_id, message ignored\n");
    return;
  }
  unsigned id = (unsigned)read_ue("SEI: seq_parameter_set_id", &bs);
  // Only a set that has been received can be activated; the message is then of no use.
  if (id >= MAXSPS) {
    printf("Warning: buffering period SEI names seq_parameter_set_id %u, out of range, message ignored\n", id);
    return;
  }
  SequenceParameterSet *sps = &sps_table[id];
  if (!sps->Valid) {
    printf("Warning: buffering period SEI names sequence parameter set %u, which was not received, "
           "message ignored\n", id);
    return;
  }
  activate_sps(sps);
  if (!sps->vui_parameters_present_flag)
    return;
  const VuiParameters *vui = &sps->vui_seq_parameters;
  if (vui->nal_hrd_parameters_present_flag)
    read_initial_cpb_removal_delays(&vui->nal_hrd_parameters, &bs);
  if (vui->vcl_hrd_parameters_present_flag)
    read_initial_cpb_removal_delays(&vui->vcl_hrd_parameters, &bs);
}

// A timing message ahead of the first slice of a stream (x264 sends one with every interlaced
// or pulldown stream) comes before any set is active. With one set received, that set is the
// one; with several, the message waits for the set that the next slice activates.
static std::vector<byte> waiting_pic_timing;
static bool pic_timing_waits = false;

static void read_pic_timing_with(const SequenceParameterSet *sps, byte *payload, int size);

void read_sei_pic_timing(byte *payload, int size, ImageState *)
{
  const SequenceParameterSet *sps = active_sps;
  if (sps == nullptr) {
    int received = 0;
    for (int i = 0; i < MAXSPS; i++)
      if (sps_table[i].Valid) {
        sps = &sps_table[i];
        received++;
      }
    if (received == 0) {
      fprintf(stderr, "Warning: no active SPS, timing SEI cannot be parsed\n");
      return;
    }
    if (received > 1) {
      waiting_pic_timing.assign(payload, payload + size);
      pic_timing_waits = true;
      return;
    }
  }
  read_pic_timing_with(sps, payload, size);
}

void read_waiting_sei_pic_timing(void)
{
  if (!pic_timing_waits || active_sps == nullptr)
    return;
  pic_timing_waits = false;
  std::vector<byte> payload;
  payload.swap(waiting_pic_timing);
  payload.push_back(0);   // a valid pointer also for an empty payload; not part of it
  // The slice header under way counts its bits in the same counter.
  const int slice_header_bits = header_bit_count;
  read_pic_timing_with(active_sps, payload.data(), (int)payload.size() - 1);
  header_bit_count = slice_header_bits;
}

static void read_pic_timing_with(const SequenceParameterSet *sps, byte *payload, int size)
{
  Bitstream bs = payload_stream(payload, size);
  const VuiParameters *vui = &sps->vui_seq_parameters;
  const int has_vui = sps->vui_parameters_present_flag;
  const HrdParameters *hrd = nullptr;
  if (has_vui && vui->nal_hrd_parameters_present_flag)
    hrd = &vui->nal_hrd_parameters;
  else if (has_vui && vui->vcl_hrd_parameters_present_flag)
    hrd = &vui->vcl_hrd_parameters;
  if (hrd != nullptr) {
    (void)read_un((int)hrd->cpb_removal_delay_length_minus1 + 1, "SEI: cpb_removal_delay", &bs);
    (void)read_un((int)hrd->dpb_output_delay_length_minus1 + 1, "SEI: dpb_output_delay", &bs);
  }
  if (!has_vui || !vui->pic_struct_present_flag)
    return;

  int pic_struct = read_un(4, "SEI: picture_structure", &bs);
  static const int clock_timestamps[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
  if (pic_struct > 8)
    report_stream_damage_and_exit("reserved picture_structure used (can't determine NumClockTs)", 500);
  // Without an HRD the time offsets are 24 bits long.
  const int time_offset_length = hrd != nullptr ? (int)hrd->time_offset_length : 24;
  for (int i = 0; i < clock_timestamps[pic_struct]; i++) {
    if (!read_u1("SEI: clock_time_stamp_flag", &bs))
      continue;
    (void)read_un(2, "SEI: ct_type", &bs);
    (void)read_u1("SEI: nuit_field_based_flag", &bs);
    (void)read_un(5, "SEI: counting_type", &bs);
    int full_timestamp_flag = read_u1("SEI: full_timestamp_flag", &bs);
    (void)read_u1("SEI: discontinuity_flag", &bs);
    (void)read_u1("SEI: cnt_dropped_flag", &bs);
    (void)read_un(8, "SEI: nframes", &bs);
    if (full_timestamp_flag) {
      (void)read_un(6, "SEI: seconds_value", &bs);
      (void)read_un(6, "SEI: minutes_value", &bs);
      (void)read_un(5, "SEI: hours_value", &bs);
    } else if (read_u1("SEI: seconds_flag", &bs)) {
      (void)read_un(6, "SEI: seconds_value", &bs);
      if (read_u1("SEI: minutes_flag", &bs)) {
        (void)read_un(6, "SEI: minutes_value", &bs);
        if (read_u1("SEI: hours_flag", &bs))
          (void)read_un(5, "SEI: hours_value", &bs);
      }
    }
    if (time_offset_length > 0)
      (void)read_un(time_offset_length, "SEI: time_offset", &bs);
  }
}

void read_sei_pan_scan_rect(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  (void)read_ue("SEI: pan_scan_rect_id", &bs);
  if (read_u1("SEI: pan_scan_rect_cancel_flag", &bs))
    return;
  unsigned count_minus1 = (unsigned)read_ue("SEI: pan_scan_cnt_minus1", &bs);
  int position = -1;
  for (uint64_t i = 0; i <= count_minus1 && more_entries(&bs, &position); i++) {
    (void)read_se("SEI: pan_scan_rect_left_offset", &bs);
    (void)read_se("SEI: pan_scan_rect_right_offset", &bs);
    (void)read_se("SEI: pan_scan_rect_top_offset", &bs);
    (void)read_se("SEI: pan_scan_rect_bottom_offset", &bs);
  }
  (void)read_ue("SEI: pan_scan_rect_repetition_period", &bs);
}

void read_sei_filler_payload(byte *, int, ImageState *)
{
  // The 0xFF filler bytes carry nothing.
}

void read_sei_user_data_registered(byte *payload, int size, ImageState *)
{
  if (size < 1 || (payload[0] == 0xFF && size < 2)) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             "SEI: user data registered by ITU-T T.35 of %d bytes, too short for its country code", size);
    bad_sei();
  }
  // The country code, its extension byte when it is 0xFF, then the user's bytes, which are
  // passed over.
}

void read_sei_user_data_unregistered(byte *, int size, ImageState *)
{
  if (size < 16) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             "SEI: user data unregistered of %d bytes, shorter than its 16-byte uuid_iso_iec_11578", size);
    bad_sei();
  }
  // The uuid and the user's bytes are passed over.
}

void read_sei_recovery_point(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  (void)read_ue("SEI: recovery_frame_cnt", &bs);
  (void)read_u1("SEI: exact_match_flag", &bs);
  (void)read_u1("SEI: broken_link_flag", &bs);
  (void)read_un(2, "SEI: changing_slice_group_idc", &bs);
}

void read_sei_dec_ref_pic_marking_repetition(byte *payload, int size, ImageState *img)
{
  Bitstream bs = payload_stream(payload, size);
  int original_idr_flag = read_u1("SEI: original_idr_flag", &bs);
  (void)read_ue("SEI: original_frame_num", &bs);
  if (active_sps != nullptr && !active_sps->frame_mbs_only_flag) {
    if (read_u1("SEI: original_field_pic_flag", &bs))
      (void)read_u1("SEI: original_bottom_field_flag", &bs);
  }

  // The repeated marking is read into fresh fields; the current slice's stay as they were.
  MmcoCommand *saved_buffer = img->dec_ref_pic_marking_buffer;
  const int saved_idr_flag = img->idr_flag;
  const int saved_no_output = img->no_output_of_prior_pics_flag;
  const int saved_long_term = img->long_term_reference_flag;
  const int saved_adaptive = img->adaptive_ref_pic_buffering_flag;
  img->idr_flag = original_idr_flag;
  img->dec_ref_pic_marking_buffer = nullptr;
  read_dec_ref_pic_marking(&bs);
  free_mmco_list(&img->dec_ref_pic_marking_buffer);
  img->dec_ref_pic_marking_buffer = saved_buffer;
  img->idr_flag = saved_idr_flag;
  img->no_output_of_prior_pics_flag = saved_no_output;
  img->long_term_reference_flag = saved_long_term;
  img->adaptive_ref_pic_buffering_flag = saved_adaptive;
}

void read_sei_spare_picture(byte *payload, int size, ImageState *img)
{
  Bitstream bs = payload_stream(payload, size);
  const int64 map_units = (int64)img->PicWidthInMbs * img->PicHeightInMapUnits;
  (void)read_ue("SEI: target_frame_num", &bs);
  int spare_field_flag = read_u1("SEI: spare_field_flag", &bs);
  if (spare_field_flag)
    (void)read_u1("SEI: target_bottom_field_flag", &bs);
  unsigned count_minus1 = (unsigned)read_ue("SEI: num_spare_pics_minus1", &bs);
  int position = -1;
  for (uint64_t i = 0; i <= count_minus1 && more_entries(&bs, &position); i++) {
    (void)read_ue("SEI: delta_spare_frame_num", &bs);
    if (spare_field_flag)
      (void)read_u1("SEI: spare_bottom_field_flag", &bs);
    int area = read_ue("SEI: ref_area_indicator", &bs);
    if (area == 1) {
      int unit_position = -1;
      for (int64 j = 0; j < map_units && more_entries(&bs, &unit_position); j++)
        (void)read_u1("SEI: ref_mb_indicator", &bs);
    } else if (area == 2) {
      int run_position = -1;
      for (int64 covered = 0; covered < map_units && more_entries(&bs, &run_position);)
        covered += (int64)(unsigned)read_ue("SEI: zero_run_length", &bs) + 1;
    } else if (area != 0) {
      // A value no decoder can interpret: the stream is broken, which is no success.
      snprintf(error_text, ERROR_TEXT_SIZE, "Wrong ref_area_indicator %d!", area);
      bad_sei();
    }
  }
}

void read_sei_scene_information(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  if (!read_u1("SEI: scene_info_present_flag", &bs))
    return;
  (void)read_ue("SEI: scene_id", &bs);
  unsigned transition = (unsigned)read_ue("SEI: scene_transition_type", &bs);
  if (transition > 3)
    (void)read_ue("SEI: scene_transition_type", &bs);
}

void read_sei_sub_seq_info(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  (void)read_ue("SEI: sub_seq_layer_num", &bs);
  (void)read_ue("SEI: sub_seq_id", &bs);
  (void)read_u1("SEI: first_ref_pic_flag", &bs);
  (void)read_u1("SEI: leading_non_ref_pic_flag", &bs);
  (void)read_u1("SEI: last_pic_flag", &bs);
  if (read_u1("SEI: sub_seq_frame_num_flag", &bs))
    (void)read_ue("SEI: sub_seq_frame_num", &bs);
}

void read_sei_sub_seq_layer_characteristics(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  unsigned layers_minus1 = (unsigned)read_ue("SEI: num_sub_layers_minus1", &bs);
  int position = -1;
  for (uint64_t i = 0; i <= layers_minus1 && more_entries(&bs, &position); i++) {
    (void)read_u1("SEI: accurate_statistics_flag", &bs);
    (void)read_un(16, "SEI: average_bit_rate", &bs);
    (void)read_un(16, "SEI: average_frame_rate", &bs);
  }
}

void read_sei_sub_seq_characteristics(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  (void)read_ue("SEI: sub_seq_layer_num", &bs);
  (void)read_ue("SEI: sub_seq_id", &bs);
  if (read_u1("SEI: duration_flag", &bs))
    (void)read_un(32, "SEI: duration_flag", &bs);
  if (read_u1("SEI: average_rate_flag", &bs)) {
    (void)read_u1("SEI: accurate_statistics_flag", &bs);
    (void)read_un(16, "SEI: average_bit_rate", &bs);
    (void)read_un(16, "SEI: average_frame_rate", &bs);
  }
  unsigned referenced = (unsigned)read_ue("SEI: num_referenced_subseqs", &bs);
  int position = -1;
  for (uint64_t i = 0; i < referenced && more_entries(&bs, &position); i++) {
    (void)read_ue("SEI: ref_sub_seq_layer_num", &bs);
    (void)read_ue("SEI: ref_sub_seq_id", &bs);
    (void)read_u1("SEI: ref_sub_seq_direction", &bs);
  }
}

void read_sei_full_frame_freeze(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  (void)read_ue("SEI: full_frame_freeze_repetition_period", &bs);
}

void read_sei_full_frame_freeze_release(byte *, int, ImageState *)
{
}

void read_sei_full_frame_snapshot(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  (void)read_ue("SEI: snapshot_id", &bs);
}

void read_sei_refinement_segment_start(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  (void)read_ue("SEI: progressive_refinement_id", &bs);
  (void)read_ue("SEI: num_refinement_steps_minus1", &bs);
}

void read_sei_refinement_segment_end(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  (void)read_ue("SEI: progressive_refinement_id", &bs);
}

void read_sei_motion_constrained_slice_group_set(byte *payload, int size, ImageState *)
{
  Bitstream bs = payload_stream(payload, size);
  unsigned groups_minus1 = (unsigned)read_ue("SEI: num_slice_groups_minus1", &bs);
  // Each slice_group_id has as many bits as the active PPS's slice groups need.
  const int id_bits =
      active_pps != nullptr ? ceil_log2((int)active_pps->num_slice_groups_minus1 + 1) : 0;
  int position = -1;
  for (uint64_t i = 0; i <= groups_minus1 && id_bits > 0 && more_entries(&bs, &position); i++)
    (void)read_un(id_bits, "SEI: slice_group_id", &bs);
  (void)read_u1("SEI: exact_match_flag", &bs);
  if (read_u1("SEI: pan_scan_rect_flag", &bs))
    (void)read_ue("SEI: pan_scan_rect_id", &bs);
}

void read_sei_reserved(byte *, int, ImageState *)
{
  // A payload type without a reader is passed over whatever its size, as the standard asks of
  // a decoder.
}
