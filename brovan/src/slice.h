// Slices of the encoder: the Picture, Slice and DataPartition records, their making and freeing,
// and the preparation of a slice before its macroblocks are coded.
#pragma once

#include "../../common/defines.h"
#include "biaenc.h"

struct Bitstream;
struct SyntaxElement;
struct Picture;
struct StorablePicture;
struct MotionInfoContextSet;
struct TextureInfoContextSet;

// One data partition of a slice (A, B or C), or the only one of a plain slice.
struct DataPartition {
  Bitstream *bitstream;
  // The symbol writer: CAVLC or CABAC.
  int (*write_element)(SyntaxElement *se, DataPartition *dp);
  EncodingEnvironment ee_cabac;  // the arithmetic encoder of a CABAC slice
};

struct Slice {
  int picture_id;   // display_number modulo 256
  int qp;
  int start_mb_nr;
  int max_part_nr;  // 3 with data partitioning on a non-IDR picture, else 1
  int num_mb;
  DataPartition *partArr;
  MotionInfoContextSet *mot_ctx;
  TextureInfoContextSet *tex_ctx;
  int ref_pic_list_reordering_flag_l0;
  int *remapping_of_pic_nums_idc_l0;
  int *abs_diff_pic_num_minus1_l0;
  int *long_term_pic_idx_l0;
  int ref_pic_list_reordering_flag_l1;
  int *remapping_of_pic_nums_idc_l1;
  int *abs_diff_pic_num_minus1_l1;
  int *long_term_pic_idx_l1;
  // Asked by slice mode 3 whether the slice has grown too big.
  int (*slice_too_big)(int bits_slice);
};

// Bytes of one partition's stream buffer (also the NAL unit capacity of a slice partition).
int slice_stream_buffer_size(void);

void prepare_slice(int first_mb);
Slice *malloc_slice(void);
void free_slice(Slice *slice);
void free_picture_slices(Picture *picture);
Picture *malloc_picture(void);
void free_picture(Picture *picture);
// For a reference picture with PocMemoryManagement: unmark the short-term frame of smallest POC.
void poc_based_ref_management(int current_pic_num);
void reset_reordering_flags(void);
void poc_ref_pic_reorder(StorablePicture **list, unsigned count, int *remapping_of_pic_nums_idc,
                         int *abs_diff_pic_num_minus1, int *long_term_pic_idx, int list_no);
void set_ref_pic_num(void);

// Lambda tables of the mode decision: fills lambda_mode, lambda_motion and lambda_motion_fp of
// img for every QP, for the rows P, B, I, SP, SI and stored B, from the settings.
void compute_lambda_tables(void);
