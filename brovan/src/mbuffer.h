// The encoder's decoded picture buffer: its records, their making and the store's set-up.
#pragma once

#include "../../common/defines.h"

enum { MAX_LIST_SIZE = 33 };

// One coded frame or field as reconstructed.
struct StorablePicture {
  int structure;  // 0 frame, 1 top field, 2 bottom field
  int poc;
  int top_poc;
  int bottom_poc;
  int frame_poc;
  // Ids of the references of the slice that coded this picture, per list and entry:
  // 2 x poc (+1 for a bottom field), 2 x frame_poc, 2 x top_poc, 2 x bottom_poc + 1.
  int64 ref_pic_num[6][MAX_LIST_SIZE];
  int64 frame_ref_pic_num[6][MAX_LIST_SIZE];
  int64 top_ref_pic_num[6][MAX_LIST_SIZE];
  int64 bottom_ref_pic_num[6][MAX_LIST_SIZE];
  int frame_num;
  int pic_num;
  int long_term_pic_num;
  int long_term_frame_idx;
  int is_long_term;
  int used_for_reference;
  int is_output;
  int non_existing;
  int size_x, size_y;
  int size_x_cr, size_y_cr;
  int chroma_vector_adjustment;
  int coded_frame;
  int MbaffFrameFlag;

  imgpel **imgY;
  imgpel *imgY_11;
  imgpel *imgY_11_w;
  imgpel **imgY_qpel;
  imgpel **imgY_qpel_w;
  imgpel ***imgUV;
  imgpel **imgAD1_qpel;
  imgpel *imgAD1_11;
  imgpel **imgAD2_qpel;
  imgpel *imgAD2_11;

  byte *mb_field;             // one byte per macroblock
  signed char ***ref_idx;     // [2][size_y/4][size_x/4], -1 = no reference
  int64 ***ref_pic_id;        // [6][size_y/4][size_x/4]
  int64 ***ref_id;            // [6][size_y/4][size_x/4]
  short ****mv;               // [2][size_y/4][size_x/4][2]
  byte **field_frame;         // [size_y/4][size_x/4]

  StorablePicture *top_field;
  StorablePicture *bottom_field;
  StorablePicture *frame;

  int chroma_format_idc;
  int frame_mbs_only_flag;
  int frame_cropping_flag;
  int frame_crop_left_offset;
  int frame_crop_right_offset;
  int frame_crop_top_offset;
  int frame_crop_bottom_offset;
};

// One slot of the store: a frame and/or its two fields.
struct FrameStore {
  int is_used;            // bit 0 top field, bit 1 bottom field; 3 = complete frame
  int is_reference;
  int is_long_term;
  int is_orig_reference;
  int frame_num;
  int frame_num_wrap;
  int long_term_frame_idx;
  int is_output;
  int poc;
  StorablePicture *frame;
  StorablePicture *top_field;
  StorablePicture *bottom_field;
};

struct DecodedPictureBuffer {
  FrameStore **fs;
  FrameStore **fs_ref;
  FrameStore **fs_ltref;
  unsigned size;
  unsigned used_size;
  unsigned ref_frames_in_buffer;
  unsigned ltref_frames_in_buffer;
  int last_output_poc;
  int max_long_term_pic_idx;
  int init_done;
  FrameStore *last_picture;
};

// One memory management control operation of a picture's marking list (slice-header order).
struct MmcoCommand {
  int memory_management_control_operation;
  int difference_of_pic_nums_minus1;
  int long_term_pic_num;
  int long_term_frame_idx;
  int max_long_term_frame_idx_plus1;
  MmcoCommand *next;
};

extern DecodedPictureBuffer dpb;
// Lists 0 and 1 of the current slice, then the MBAFF field lists (2, 4 from list 0 for top and
// bottom field macroblocks, 3, 5 from list 1).
extern StorablePicture **listX[6];
// What listX points at outside the life of the picture store.
extern StorablePicture *empty_lists[6][MAX_LIST_SIZE];
extern int listXsize[6];

StorablePicture *alloc_storable_picture(int structure, int size_x, int size_y, int size_x_cr,
                                        int size_y_cr);
void free_storable_picture(StorablePicture *p);
FrameStore *alloc_frame_store(void);
void free_frame_store(FrameStore *f);

void init_dpb(void);
void free_dpb(void);
int get_dpb_size(void);
void check_num_ref(void);
int is_short_term_reference(StorablePicture *s);
int is_long_term_reference(StorablePicture *s);

// ---- Reference marking: the IDR and sliding-window pieces ----

void rebuild_fs_ref(void);
void rebuild_fs_ltref(void);
// Takes the reference marks off a slot and frees what only references need.
void unmark_store(FrameStore *fs);
void idr_marking(StorablePicture *p);
void sliding_window_marking(StorablePicture *p);

// Field and frame views: a stored frame gets its two fields (samples, motion and the ids of
// the pictures its blocks refer to), a completed field pair its frame.
void dpb_split_field(FrameStore *fs);
void dpb_combine_field(FrameStore *fs);
// The frame of a slot's two fields, samples and bookkeeping only.
void combine_field_samples(FrameStore *fs);
void gen_field_ref_ids(StorablePicture *p);

// ---- Storing pictures, output order and flushing ----

// Stores a coded and deblocked picture as a decoder of the stream would: marking, a free
// slot (writing pictures in output order when the store is full), then the slot.
void store_picture_in_dpb(StorablePicture *p);
void replace_top_pic_with_frame(StorablePicture *p);
void insert_picture_in_dpb(FrameStore *fs, StorablePicture *p);
// The extra planes' quarter-sample planes of a reference picture stored by insert_picture_in_dpb:
// build s1 (luma_add_references.cpp) builds them with profile 166, the one-mode build
// (luma_add_references_one_mode.cpp) for every picture whose two extra planes have the luma size.
void build_inserted_luma_add_planes(StorablePicture *p);
// Writes every picture still waiting, in output order, and empties the store. Does nothing
// before the store is set up.
void flush_dpb(void);
int remove_idle_store(void);
void remove_store(unsigned i);
// The smallest order count among the slots not yet written, and its slot (-1: none).
void find_smallest_poc(int *poc, int *pos);
void output_one_store(void);
int is_short_term_store(FrameStore *fs);
int is_long_term_store(FrameStore *fs);
int is_store_used_for_reference(FrameStore *fs);
void dump_dpb(void);


// ---------------------------------------------------------------------------------------------
// Reference list construction

// Builds lists 0 and 1 for a slice of the given type and picture structure.
void init_lists(int slice_type, int structure);
// Appends the fields of the stores, alternating parity from the current field's, to list.
void field_list_from_stores(int structure, FrameStore **stores, int n, StorablePicture **list,
                            int *length, int long_term);
// Lists 2 to 5 (field lists of MBAFF frame macroblocks) from lists 0 and 1.
void init_mbaff_field_lists(void);

// ---------------------------------------------------------------------------------------------
// Reference list reordering

struct Slice;
void alloc_ref_pic_list_reordering_buffer(Slice *slice);
// Applies one list's commands (idc 3 ends them); the length becomes the active size.
void reorder_ref_pic_list(StorablePicture **list, int *length, int num_ref_idx_lX_active_minus1,
                          int *remapping_of_pic_nums_idc, int *abs_diff_pic_num_minus1,
                          int *long_term_pic_idx);
void reorder_short_term_entry(StorablePicture **list, int num_ref_idx_lX_active_minus1,
                              int picNumLX, int *refIdxLX);
void reorder_long_term_entry(StorablePicture **list, int num_ref_idx_lX_active_minus1,
                             int LongTermPicNum, int *refIdxLX);
StorablePicture *find_short_term_pic(int pic_num);
StorablePicture *find_long_term_pic(int long_term_pic_num);

// ---------------------------------------------------------------------------------------------
// Reference marking

void idr_marking(StorablePicture *p);
void adaptive_marking(StorablePicture *p);
void sliding_window_marking(StorablePicture *p);
void rebuild_fs_ref(void);
void rebuild_fs_ltref(void);
void unmark_store(FrameStore *fs);
void unmark_long_term_store(FrameStore *fs);
void mmco_unmark_short_term(StorablePicture *p, int difference_of_pic_nums_minus1);
void mmco_unmark_long_term(StorablePicture *p, int long_term_pic_num);
void mmco_assign_long_term(StorablePicture *p, int difference_of_pic_nums_minus1,
                           int long_term_frame_idx);
void set_max_long_term_frame_idx(int max_long_term_frame_idx_plus1);
void unmark_all_short_term(void);
void unmark_all_long_term(void);
void mark_current_long_term(StorablePicture *p, int long_term_frame_idx);
void unmark_long_term_frame_by_idx(int long_term_frame_idx);
void unmark_long_term_field_by_idx(int structure, int long_term_frame_idx, int mark_current,
                                   unsigned curr_frame_num, int curr_pic_num);
void mark_pic_long_term(StorablePicture *p, int long_term_frame_idx, int picNumX);

// ---------------------------------------------------------------------------------------------
// Co-located motion data for direct prediction

struct ColocatedParams {
  int mb_adaptive_frame_field_flag;
  int size_x, size_y;

  signed char ***ref_idx;  // [2][size_y/4][size_x/4]
  int64 ***ref_pic_id;
  short ****mv;
  byte **moving_block;

  signed char ***top_ref_idx;  // [2][size_y/8][size_x/4], MBAFF only
  int64 ***top_ref_pic_id;
  short ****top_mv;
  byte **top_moving_block;

  signed char ***bottom_ref_idx;
  int64 ***bottom_ref_pic_id;
  short ****bottom_mv;
  byte **bottom_moving_block;

  byte is_long_term;
  byte **field_frame;
};

extern ColocatedParams *colocated;

ColocatedParams *alloc_colocated(int size_x, int size_y, int mb_adaptive_frame_field_flag);
void free_colocated(ColocatedParams *p);
// Fills the record from the first picture of list 1 for the current B slice, and the temporal
// direct scale factors of img.
void compute_colocated(ColocatedParams *p, StorablePicture **list[6]);
