// Reference lists of the current slice: picture numbers, initial lists, reordering and the
// field lists of MBAFF frames.
#pragma once

#include "global.h"

struct StorablePicture;
struct FrameStore;

void init_lists(int currSliceType, int currPicStructure);
void init_mbaff_field_lists(void);
void build_field_list(int currStructure, FrameStore **fs_list, int list_count, StorablePicture **list,
                      int *list_size, int long_term);
void reorder_ref_pic_list(StorablePicture **list, int *list_size, int num_ref_idx_lX_active_minus1,
                          int *remapping_of_pic_nums_idc, int *abs_diff_pic_num_minus1,
                          int *long_term_pic_idx);
StorablePicture *find_short_term_picture(long long picNum);
StorablePicture *find_long_term_picture(long long LongtermPicNum);
void alloc_ref_pic_list_reordering_buffer(Slice *currSlice);
void free_ref_pic_list_reordering_buffer(Slice *currSlice);
