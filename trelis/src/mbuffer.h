// The decoder's decoded picture buffer: picture and frame-store records, reference marking,
// storing with field pairing and output bumping, frame_num gap filling, and the frame and
// field views of stored pictures.
#pragma once

#include <cstdint>

#include "global.h"
#include "parset.h"
#include "parsetcommon.h"

// One decoded picture: a frame or a single field.
struct StorablePicture {
  int structure;          // FRAME, TOP_FIELD, BOTTOM_FIELD
  int poc;
  int top_poc;
  int bottom_poc;
  int frame_poc;
  // Reference identifiers of each entry of each list of each slice of this picture
  // ([slice][list][entry]); room for ref_id_slices slices, grown as slices arrive (a picture
  // holds at most one slice per macroblock).
  int64 (*ref_pic_num)[6][MAX_LIST_SIZE];
  int64 (*frame_ref_pic_num)[6][MAX_LIST_SIZE];
  int64 (*top_ref_pic_num)[6][MAX_LIST_SIZE];
  int64 (*bottom_ref_pic_num)[6][MAX_LIST_SIZE];
  int ref_id_slices;
  int frame_num;
  int pic_num;
  int long_term_pic_num;
  int long_term_frame_idx;
  int is_long_term;
  int used_for_reference;
  int is_output;
  int non_existing;
  int max_slice_id;
  int size_x, size_y;
  int size_x_cr, size_y_cr;
  int coded_frame;
  int MbaffFrameFlag;
  int PicWidthInMbs;
  int PicSizeInMbs;
  imgpel **imgY;              // [size_y][size_x]
  imgpel ***imgUV;            // [2][size_y_cr][size_x_cr]; null for 4:0:0
  byte *mb_field;             // per macroblock address
  int **slice_id;             // [size_y/16][size_x/16]
  signed char ***ref_idx;     // [2][size_y/4][size_x/4]
  int64 ***ref_pic_id;        // [2][size_y/4][size_x/4]; released when no longer a reference
  int64 ***ref_id;            // [ref_id_lists][size_y/4][size_x/4]; likewise
  int ref_id_lists;           // 6 for a stored MBAFF frame (its field lists 2 to 5), else 2
  int ref_id_pending;         // a stored frame's ref_id still to be written (frame_reference_ids)
  short ****mv;               // [2][size_y/4][size_x/4][2]
  byte **field_frame;         // [size_y/4][size_x/4]
  StorablePicture *top_field;
  StorablePicture *bottom_field;
  StorablePicture *frame;
  int slice_type;
  int idr_flag;
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  int chroma_format_idc;
  int frame_mbs_only_flag;
  int frame_cropping_flag;
  int frame_cropping_rect_left_offset;
  int frame_cropping_rect_right_offset;
  int frame_cropping_rect_top_offset;
  int frame_cropping_rect_bottom_offset;
  int qp;
  int chroma_qp_index_offset;
  int second_chroma_qp_index_offset;
  int slice_qp_delta;
  MmcoCommand *dec_ref_pic_marking_buffer;
};

// One slot of the buffer: a frame, a single field or a complementary field pair. The bit masks
// use bit 0 for the top field and bit 1 for the bottom field.
struct FrameStore {
  int is_used;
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
  FrameStore **fs;            // size stores; the first used_size in filling order
  FrameStore **fs_ref;        // stores with a short-term reference picture
  FrameStore **fs_ltref;      // stores with a long-term reference picture
  unsigned size;
  unsigned used_size;
  unsigned ref_frames_in_buffer;
  unsigned ltref_frames_in_buffer;
  int last_output_poc;
  int max_long_term_pic_idx;  // -1: no long-term frame indices
  int init_done;
  int num_ref_frames;
  FrameStore *last_picture;   // a first field waiting for its second field
  int pictures_lost;          // reference pictures were lost since the last IDR picture
  int last_reference_poc;     // POC of the reference picture received last
  int pair_first_structure;   // TOP_FIELD or BOTTOM_FIELD: the first field of the last field pair
};

extern DecodedPictureBuffer dpb;
extern StorablePicture **listX[6];
extern int listXsize[6];

// Sizing, set-up and release.
int dpb_size_from_level(void);
void init_dpb(void);
void free_dpb(void);
FrameStore *alloc_frame_store(void);
void free_frame_store(FrameStore *f);
// Heights are those of the frame; a field gets half of them.
StorablePicture *alloc_storable_picture(int structure, int size_x, int size_y, int size_x_cr,
                                        int size_y_cr);
// The same with the chroma planes chosen by the caller: views of stored pictures and the
// completion of lone fields follow the picture they come from, which may belong to a sequence
// that is no longer active.
StorablePicture *alloc_picture_with_chroma(int structure, int size_x, int size_y, int size_x_cr, int size_y_cr,
                                          int with_chroma);
// The same for a picture whose caller writes every sample itself: they are left as a reused
// picture had them.
StorablePicture *alloc_picture_to_fill(int structure, int size_x, int size_y, int size_x_cr, int size_y_cr,
                                      int with_chroma);
// A picture to be decoded into: as alloc_storable_picture, but with zero_decoded 0 its samples
// and motion records (ref_idx, mv, ref_pic_id) are left as a reused picture had them. The
// decoder then zeroes those of every macroblock it does not decode (zero_macroblock_samples,
// zero_macroblock_motion) before anything reads them.
StorablePicture *alloc_picture_to_decode(int structure, int size_x, int size_y, int size_x_cr, int size_y_cr,
                                        int zero_decoded);
// Zeroes the samples of the macroblock at column mb_x and row mb_y (in macroblocks) of p.
void zero_macroblock_samples(StorablePicture *p, int mb_x, int mb_y);
// Zeroes the reference indices, motion vectors and reference identifiers of both lists of the
// macroblock at column mb_x and row mb_y of p.
void zero_macroblock_motion(StorablePicture *p, int mb_x, int mb_y);
// Makes room in p's reference-id tables for slices 0 .. slices-1 (new rows zeroed).
void reserve_slice_reference_ids(StorablePicture *p, int slices);
void free_storable_picture(StorablePicture *p);

// Predicates and the two store lists.
int is_short_term_reference_picture(const StorablePicture *p);
int is_long_term_reference_picture(const StorablePicture *p);
int store_has_short_term(const FrameStore *f);
int store_has_long_term(const FrameStore *f);
int store_is_referenced(const FrameStore *f);
void rebuild_short_term_list(void);
void rebuild_long_term_list(void);
void check_reference_frame_count(void);

// Reference marking.
void mark_for_idr(StorablePicture *p);
void sliding_window_marking(StorablePicture *p);
void apply_mmco_list(StorablePicture *p);
void unmark_store(FrameStore *f);
void unmark_long_term_store(FrameStore *f);

// Storing, output bumping and flushing.
void store_picture_in_dpb(StorablePicture *p);
// Frees a picture whose storing a fatal error broke off before it reached a frame store (a run
// ended early, in a process that decodes many).
void release_picture_being_stored(void);
void insert_picture_in_dpb(FrameStore *f, StorablePicture *p);
void find_smallest_poc(int *poc, int *pos);
int remove_unused_store(void);
void remove_store(int pos);
void output_smallest_poc(void);
// Writes every frame still waiting, in output order, and empties the store. Does nothing
// before the store is set up.
void flush_dpb(void);

// Stores a non-existing reference frame for every frame_num value skipped before the current
// picture.
void fill_frame_num_gap(ImageState *img);
// The same for frames lost from a stream that allows no gaps: each takes the samples of the
// reference picture decoded last.
void conceal_lost_frames(ImageState *img);
// The first picture after frames lost across frame_num 0: when its POC comes before that of
// the last reference picture received, the lost frames held the IDR picture of a new
// sequence, and the pictures of the old one are written first.
void restart_output_after_lost_idr(int poc);
// After lost reference pictures the order count of a later one may be derived from a
// reference too far back and wrap to below the pictures already written: the pictures
// waiting are written first, and output order starts again from that picture.
void restart_output_after_lost_order(int poc);
// A first field still waits for its second when a picture begins that is not that field, or
// a field begins a frame with the other parity than the last pair began with: a field may
// have been lost, and references to it are stood in for from here on.
void note_lost_second_field(const ImageState *img);

// Frame and field views.
void dpb_split_field(FrameStore *f);
// Writes the reference identifiers of a stored frame of frame macroblocks, which storing it
// leaves to its first use as a co-located picture of temporal direct prediction.
void frame_reference_ids(StorablePicture *p);
void combine_field_samples(FrameStore *f);
void dpb_combine_field(FrameStore *f);
void gen_field_ref_ids(StorablePicture *p);
