// The decoder's main program: start-up, options and shut-down.
#pragma once

#include "global.h"
#include "fatal_exit.h"

int trelis_main(int argc, char *argv[]);
// The steps of the fatal exit (see fatal_exit.h) that are this decoder's.
void install_fatal_exit_steps(void);
// The run state of the fatal exit and the picture loop, at the start of every run; installs the
// fatal exit's steps.
void begin_decoder_run(void);
// Frees the state of a run but its Slice, NAL unit and parameter-set readers, and closes its
// files; any part may be missing (a process that decodes many streams, as the fuzz target does,
// calls it also after a run that ended through the fatal exit).
void release_decoder_state(void);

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
