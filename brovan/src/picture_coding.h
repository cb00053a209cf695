// Coding one picture slice by slice: the slice loop of a picture, the macroblock loop of a
// slice, and the slice's beginning and end, slice group after slice group. Frame macroblocks.
#pragma once

struct Picture;

void encode_picture_slices(Picture *picture);
// The bits of a coding: all its slices with all their partitions.
int coded_picture_bits(const Picture *picture);
int code_one_slice(int slice_group, Picture *picture, int coded_before);
int begin_slice(void);
void finish_slice(int last_slice);
// Set while the third coding codes a P picture as an I picture: that picture keeps its
// frame_num and order count, so it is not an IDR picture.
extern int rd_intra_recoding;

// CABAC partitions: alignment and engine start after the header (returns the alignment bits),
// and the flush at slice end (returns the minimum RBSP size, cabac_zero_words included).
struct DataPartition;
int begin_cabac_partition(DataPartition *dp);
int finish_cabac_partition(DataPartition *dp, int last_of_picture);
