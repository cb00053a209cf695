// The writer of the decoded YUV file: frames in output order, fields completed with a
// mid-grey field when their pair never arrives, and pictures written without being stored.
#pragma once

#include "mbuffer.h"

// The spare store that collects the fields of non-reference field pairs written directly.
extern FrameStore *out_buffer;

void init_out_buffer(void);
void free_out_buffer(void);

// The sample size, bit depth, colour matrix and cropping switch that the writer uses are those
// of the sequence for which the picture store was last set up, so that pictures still waiting
// when another sequence parameter set is activated are written in their own format.
void set_output_format(void);

void write_picture_plane(imgpel **plane, byte *buf, int width, int height, int bytes_per_sample,
                         int crop_left, int crop_right, int crop_top, int crop_bottom);
void write_out_picture(StorablePicture *p, int fd);
void fill_missing_field(StorablePicture *p);
void write_lone_field(FrameStore *fs, int fd);
void flush_pending_fields(int fd);
void write_store(FrameStore *fs, int fd);
void output_directly(StorablePicture *p, int fd);

// A fatal error raised while a store was being written ends in the fatal exit, whose flush
// comes back to the buffer. This drops the output that was interrupted, so that the flush
// cannot fail on the same picture again and again.
void abandon_interrupted_output(void);
