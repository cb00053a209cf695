// The reconstructed YUV writer: pictures leave the store in output order and are written as
// raw planar frames, cropped, 1 or 2 bytes a sample, least significant byte first.
#pragma once

#include <cstdio>

#include "../../common/defines.h"

struct StorablePicture;
struct FrameStore;

// Collects the fields of directly written pictures until a frame is complete.
extern FrameStore *out_buffer;

// Closes a report or parameter file the encoder has written; a failed write or close ends the
// run (code 500) with the file's name.
void close_written_file(FILE *f, const char *name);
// Closes the reconstruction file (when open) likewise.
void close_reconstruction_file(void);

void init_out_buffer(void);
void free_out_buffer(void);

// Copies the cropped plane into buf with symbol_size_in_bytes bytes a sample.
void write_plane(imgpel **plane, unsigned char *buf, int size_x, int size_y,
                 int symbol_size_in_bytes, int crop_left, int crop_right, int crop_top,
                 int crop_bottom);

void write_out_picture(StorablePicture *p, int p_out);
void write_picture(StorablePicture *p, int p_out, int structure);
void write_store(FrameStore *fs, int p_out);
void output_direct(StorablePicture *p, int p_out);
void fill_dummy_picture(StorablePicture *p);
// A slot holding one field is written as a frame with a constant partner field.
void write_lone_field(FrameStore *fs, int p_out);
// Writes the field waiting in out_buffer (if any) with a dummy partner and empties it.
void flush_pending_field(int p_out);
