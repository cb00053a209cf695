// Picture coding driver of the encoder, its NAL output and the reading of source frames.
#pragma once

#include "../../common/fatal.h"
#include "global.h"

// Source frame index of the picture about to be coded; also stored in frame_no.
int get_source_frame_number(void);

// Called when the source ends before all frames were read, ahead of the fatal exit, to close
// the sequence coded so far. NULL until the main program installs it: then nothing is closed.
extern void (*close_sequence_on_source_end)(void);

// Reads source frame frame_no (counted from StartFrame, behind the header) into
// source_frame_luma and source_frame_chroma.
void ReadOneFrame(int FrameNoInFile, int HeaderSize, int xs, int ys, int xs_cr, int ys_cr);

// Turns width x height raw little-endian samples of bytes_per_sample bytes into a plane.
void convert_source_samples(imgpel **plane, const unsigned char *buf, int width, int height,
                            int bytes_per_sample);

// Fills the columns and rows added to reach the coded size by repeating the last source
// column and row.
void pad_source_frame(int source_width, int source_height, int width, int height,
                      int source_width_cr, int source_height_cr, int width_cr, int height_cr);

// ---- Output sequence: parameter sets and the NAL units of coded pictures ----

struct NalUnit;
struct Picture;
struct Bitstream;

// The NAL-unit writer chosen by start_output_sequence; returns the bits it wrote.
extern int (*WriteNALU)(NalUnit *n);

int start_output_sequence(void);
int end_output_sequence(void);
int write_pps_nal_unit(int bits_so_far, int id);
int write_picture_nal_units(Picture *picture);
void write_partition_nal_unit(Bitstream *stream, int part);

// ---- Frame coding driver ----

struct StorablePicture;

// The Picture records of the frame, of the two further RD passes and of the field pair
// (none where the configuration makes no such coding).
extern Picture *frame_pic;
extern Picture *frame_pic_pass1;
extern Picture *frame_pic_pass2;
extern Picture *top_pic;
extern Picture *bottom_pic;
// Reconstructions of the second and third frame passes and of the two fields.
extern StorablePicture *enc_frame_picture2;
extern StorablePicture *enc_frame_picture3;
extern StorablePicture *enc_top_picture;
extern StorablePicture *enc_bottom_picture;
// Milliseconds of motion search in the picture being coded.
extern int me_time;

// Codes the source frame of the current anchor or inner picture, writes it, stores its
// reconstruction and prints its line; 1 unless it was the first picture of its intra GOP.
int encode_current_frame(void);
// Source frames between two inner pictures of the current gap (1.0 for an explicit GOP).
double gop_b_interval(void);
void prepare_frame_parameters(void);
// The picture starts at macroblock 0 of slice 0 with no bits counted.
void reset_picture_position(void);
// The QP of the picture by its kind and display number (frame units), without rate control.
void set_picture_qp(void);
// The display number, QP and intra-update row of an anchor picture.
void prepare_anchor_parameters(void);
// Order-count type 1: delta_pic_order_cnt[0] that makes a decoder derive toppoc.
void set_poc_type1_delta(void);
void select_frame_source_planes(void);
void set_picture_format_from_sps(void);
// Codes the frame as a frame picture into picture; pass 0, 1 or 2 of the RD picture decision.
void encode_as_frame(Picture *picture, int pass);
