// Motion information of inter macroblocks: reference indices and vector differences, the
// motion-vector predictor, P_Skip motion and the motion of direct blocks.
#pragma once

#include <cstdint>

#include "global.h"

void read_motion_info(ImageState *img, DecoderOptions *inp);

void predict_motion_vector(ImageState *img, short *pred_x, short *pred_y, signed char ref, int list,
                           signed char ***ref_idx, short ****mv, int block_x, int block_y, int width,
                           int height);

// P_Skip: writes the skip vector, reference 0 and its identifier to the macroblock's blocks.
void set_p_skip_motion(ImageState *img);

// 0, or 2 / 4 for the top / bottom macroblock of a field pair in an MBAFF frame.
int current_list_offset(ImageState *img);

// Reference indices and 16x16 predictors of spatial direct mode for the current macroblock.
struct DirectSpatialRefs {
  signed char ref[2];
  short pmv[2][2];
};
void derive_direct_spatial_refs(ImageState *img, DirectSpatialRefs *d);

// Direct motion of the 4x4 block in column i, row j of the current macroblock, written to
// dec_picture (vectors, reference indices, identifiers). spatial may be null in temporal mode.
void derive_direct_motion_4x4(ImageState *img, int i, int j, const DirectSpatialRefs *spatial);
