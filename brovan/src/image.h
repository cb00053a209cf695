// Picture coding driver of the encoder, its NAL output, its fatal exit and the reading of
// source frames.
#pragma once

#include "../../common/fatal.h"
#include "global.h"

// Source frame index of the picture about to be coded; also stored in frame_no.
int get_source_frame_number(void);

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
