// The picture loop: NAL units to slices, picture begin and finish, slice decoding.
#pragma once

#include "global.h"

enum { EOS = 1, SOP = 2, SOS = 3 };   // results of read_new_slice

int decode_next_picture(ImageState *img, DecoderOptions *inp, SnrRecord *snr);
int read_new_slice(void);
int is_new_picture(void);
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
