// Motion-vector prediction of a block of the current macroblock from its neighbours A, B, C
// (D in place of an absent C), with the single-reference and 16x8 / 8x16 directional rules and
// the frame/field conversions of MBAFF frames.
#pragma once

// ref_idx and mv are the planes of enc_picture for one list; block_x, block_y the block's
// top-left 4x4 block in the macroblock; blockshape in samples. pmv in quarter samples.
void predict_motion_vector(short pmv[2], signed char **ref_idx, short ***mv, short ref_frame,
                           int list, int block_x, int block_y, int blockshape_x,
                           int blockshape_y);
