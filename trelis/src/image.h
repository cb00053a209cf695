// The picture loop: NAL units to slices, picture begin and finish, slice decoding.
#pragma once

#include "global.h"
#include "motion_records.h"

enum { EOS = 1, SOP = 2, SOS = 3 };   // results of read_new_slice

int decode_next_picture(ImageState *img, DecoderOptions *inp, SnrRecord *snr);
int read_new_slice(void);
int is_new_picture(void);
// Whether the slice whose header's first part was just read belongs to dec_picture: read ahead
// with the sets that picture was begun with (0 when no picture is under way).
int slice_continues_pending_picture(int pic_parameter_set_id);
// Frees the NAL unit that read_new_slice reads every unit of the run into.
void release_nal_unit_buffer(void);
// For the fatal exit: names the damaged slice when the error lies in slice data, and finishes
// the picture under way (its missing macroblocks concealed) when any of it was decoded, so that
// it reaches the output with the pictures before it.
void finish_interrupted_picture(void);
// Start of a run: no picture decoded yet, no slice under way.
void reset_picture_loop(void);
void save_previous_slice_fields(void);
void reset_previous_slice_fields(void);
void decode_slice_data(ImageState *img, DecoderOptions *inp, int header);
void decode_slice_macroblocks(ImageState *img, DecoderOptions *inp);
void reorder_reference_lists(int currSliceType, Slice *currSlice);
void record_slice_reference_ids(void);

void begin_picture(ImageState *img, DecoderOptions *inp);
void finish_picture(void);
// The part of finish_picture that classifies dec_picture's macroblocks into lost and received
// runs and conceals the lost ones (not for MBAFF frames).
void conceal_lost_macroblocks(void);
void ercRecordMbMotion(ImageState *img, DecoderOptions *inp);
void interleave_mbaff_field_pairs(void);
