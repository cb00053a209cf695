// SEI reading: the message list of an SEI unit and one reader per payload type. The readers
// keep no value; a buffering period activates the sequence parameter set it names.
#pragma once

#include "global.h"

// Reads every message of one SEI unit: rbsp holds the NAL header byte and the RBSP, size
// counts both.
void parse_sei_rbsp(byte *rbsp, int size, ImageState *img);

// Each reader takes the first payload byte and the payload size in bytes.
typedef void (*SeiPayloadReader)(byte *payload, int size, ImageState *img);

enum {
  SEI_READER_COUNT = 19,                   // payload types 0 to 18 have readers of their own
  SEI_RESERVED_READER = SEI_READER_COUNT   // the slot of every higher payload type
};

// The reader of each payload type, and in the last slot the one of the reserved types.
extern SeiPayloadReader sei_payload_readers[SEI_READER_COUNT + 1];

void read_sei_buffering_period(byte *payload, int size, ImageState *img);
void read_sei_pic_timing(byte *payload, int size, ImageState *img);
// Reads a timing message that came before any set was active, with the set now active; called
// when a slice has activated its sets.
void read_waiting_sei_pic_timing(void);
void read_sei_pan_scan_rect(byte *payload, int size, ImageState *img);
void read_sei_filler_payload(byte *payload, int size, ImageState *img);
void read_sei_user_data_registered(byte *payload, int size, ImageState *img);
void read_sei_user_data_unregistered(byte *payload, int size, ImageState *img);
void read_sei_recovery_point(byte *payload, int size, ImageState *img);
void read_sei_dec_ref_pic_marking_repetition(byte *payload, int size, ImageState *img);
void read_sei_spare_picture(byte *payload, int size, ImageState *img);
void read_sei_scene_information(byte *payload, int size, ImageState *img);
void read_sei_sub_seq_info(byte *payload, int size, ImageState *img);
void read_sei_sub_seq_layer_characteristics(byte *payload, int size, ImageState *img);
void read_sei_sub_seq_characteristics(byte *payload, int size, ImageState *img);
void read_sei_full_frame_freeze(byte *payload, int size, ImageState *img);
void read_sei_full_frame_freeze_release(byte *payload, int size, ImageState *img);
void read_sei_full_frame_snapshot(byte *payload, int size, ImageState *img);
void read_sei_refinement_segment_start(byte *payload, int size, ImageState *img);
void read_sei_refinement_segment_end(byte *payload, int size, ImageState *img);
void read_sei_motion_constrained_slice_group_set(byte *payload, int size, ImageState *img);
void read_sei_reserved(byte *payload, int size, ImageState *img);
