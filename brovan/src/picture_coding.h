// Coding one picture slice by slice: the slice loop of a picture, the macroblock loop of a
// slice, and the slice's beginning and end. One slice group, CAVLC, frame macroblocks.
#pragma once

struct Picture;

void encode_picture_slices(Picture *picture);
int code_one_slice(int slice_group, Picture *picture, int coded_before);
int begin_slice(void);
void finish_slice(int last_slice);
