// The statistics of a run and their reports: the per-frame lines of "stat_frame.dat", the
// closing summary on the console and the summary files.
#pragma once

// Version text of the closing console message.
#define ENCODER_RELEASE "9 (FRExt)"

// 1 until the first line of a run is written to "stat_frame.dat" (which then gets its
// column header); set by start-up.
extern int stat_frame_first_line;

// Appends the line of the frame just coded to "stat_frame.dat".
void append_frame_statistics(void);

// Moves the bits of the first picture of an intra-GOP part (the first picture of the sequence
// or of the second intra GOP) from the running bit count into the I-picture total; the frame
// driver calls it once that picture is coded, before bit_ctr_n takes bit_ctr.
void move_first_picture_bits(void);

// Prints the closing summary and writes "stats.dat", "log.dat", "data.txt" and the closing
// line of "stat_frame.dat"; sets the bit rates in stats.
void print_final_report(void);
