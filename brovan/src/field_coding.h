// A source frame coded as a pair of field pictures, and the choice between that pair and the
// frame coding of the same frame.
#pragma once

#include "global.h"
#include "qoffsets.h"

struct Picture;

// Selects the even (top) or odd (bottom) source rows as the planes the coder reads.
void select_top_field_source_planes(void);
void select_bottom_field_source_planes(void);

// The picture-level values of one field; called with number doubled plus the parity and
// num_reference_frames doubled.
void prepare_field_parameters(void);

// Interleaves the two reconstructed fields into field_pair_luma and field_pair_chroma.
void combine_field_pair(void);

// 1 when the field pair's cost D + lambda R is not above the frame's (a tie takes the pair).
int field_coding_preferred(double frame_distortion, double field_distortion, double field_bits,
                           double frame_bits, double lambda);

// Codes the frame as its top then bottom field into top and bottom; the top field is stored
// before the bottom field is coded, so that the bottom field can refer to it.
void encode_as_field_pair(Picture *top, Picture *bottom);
// Brings the frame values back after the pair and measures the pair's distortion on the
// interleaved frame.
void finish_field_pair(float *distortion_y, float *distortion_u, float *distortion_v);
// 1 for the field pair, 0 for the frame.
int choose_frame_or_field(Picture *frame, Picture *top, Picture *bottom);

// What coding a frame one way leaves behind that the other way must not see: the statistics,
// the adaptive rounding offsets, the intra count and the picture-level values of img.
struct PictureDecisionState {
  Statistics stats;
  short qoffset_4x4[QOFFSET_LISTS_4x4][16];
  short qoffset_8x8[QOFFSET_LISTS_8x8][64];
  int intra_mb_count;
  int type;
  int qp;
  int num_ref_idx_active[2];
  int ThisPOC;
  int display_number;
  int intra_update_row;
  int previous_intra_update_row;
  int MbaffFrameFlag;
};
void save_picture_decision_state(PictureDecisionState *s);
void restore_picture_decision_state(const PictureDecisionState *s);
