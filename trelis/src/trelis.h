// The decoder's main program: start-up, options and shut-down.
#pragma once

#include "global.h"

int trelis_main(int argc, char *argv[]);
// The run state of the fatal exit and the picture loop, at the start of every run.
void begin_decoder_run(void);
// Frees the state of a run but its Slice, NAL unit and parameter-set readers, and closes its
// files; any part may be missing (a process that decodes many streams, as the fuzz target does,
// calls it also after a run that ended through the fatal exit).
void release_decoder_state(void);

// The fatal exit for a damaged unit between pictures (a broken RTP record, a broken SEI unit).
// Every fatal exit now finishes the picture under way first, so that it reaches the output file
// with those before it: this is report_error_and_exit.
[[noreturn]] void report_stream_damage_and_exit(const char *text, int code);

// Writes the usage text to standard error and ends the process with status -1.
[[noreturn]] void print_usage(void);

// Fills inp from the command line, creates the output file, prints the banner and opens the
// reference file.
void parse_command_line(int argc, char *argv[]);
void read_config_file(DecoderOptions *inp, const char *config_filename);

DataPartition *AllocPartition(int n);
void free_partitions(DataPartition *partitions, int n);
void malloc_slice(DecoderOptions *inp, ImageState *img);
void release_slice(DecoderOptions *inp, ImageState *img);

// Fields of img that follow from the bit depths and the chroma format of the active SPS.
void set_bit_depth_fields(ImageState *img);
void init_reference_planes(ImageState *img);
