// The encoder's main program: start-up, the statistics record and its reports.
#pragma once

#include "global.h"

// Family, version and build texts of the banner and the report files.
#define ENCODER_FAMILY "Orvel"
#define VERSION "9.5"
#define EXT_VERSION "(FRExt)"

int brovan_main(int argc, char *argv[]);

// 1 until the first line of a run is written to "stat_frame.dat" (which then gets its
// column header); set by start-up.
extern int stat_frame_first_line;

// Prints the start banner on standard output.
void print_start_banner(void);

// Appends the line of the frame just coded to "stat_frame.dat".
void append_frame_statistics(void);

// Closes the sequence when the source ends before all frames were read.
void close_sequence_on_input_end(void);
