// Slice header reading.
#pragma once

#include "global.h"
#include "parsetcommon.h"

// The values of a slice header that tell the first slice of a picture (is_new_picture).
struct PictureIdentity {
  int pic_parameter_set_id;
  int frame_num;
  int field_pic_flag;
  int bottom_field_flag;
  int nal_ref_idc;
  int pic_order_cnt_lsb;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[2];
  int idr_flag;
  int idr_pic_id;
};

int read_slice_header_first_part(void);
// Reads frame_num up to the order-count deltas of a slice header with the given sets; idr_flag
// (of the NAL unit) must be set in id. Values that are not coded are 0.
void read_picture_identity(Bitstream *s, const SequenceParameterSet *sps, const PictureParameterSet *pps,
                           PictureIdentity *id);
int read_slice_header_rest(void);
// SP and SI slices belong to the Extended profile: 8-bit 4:2:0 video, 4x4 transforms and flat
// scaling. Their requantisation is not defined for anything else, so such a slice is refused
// (600) rather than decoded into wrong samples; other slices pass.
void refuse_unsupported_sp_si(const PictureParameterSet *pps);
void read_ref_pic_list_reordering(void);
void read_pred_weight_table(void);
void read_dec_ref_pic_marking(Bitstream *bitstream);
// ceil(log2(n)) for n of 1 and more.
int ceil_log2(int n);
// Default explicit weights of both lists for the current denominators.
void reset_explicit_weights(ImageState *img);
// Frees a marking list; the head pointer becomes null.
void free_mmco_list(MmcoCommand **head);
