// The encoder's main program: start-up, the frame loop and the end of a run.
#pragma once

#include "global.h"

// Family, version and build texts of the banner and the report files.
#define ENCODER_FAMILY "Orvel"
#define VERSION "9.5"
#define EXT_VERSION "(FRExt)"

int brovan_main(int argc, char *argv[]);

// Prints the start banner on standard output.
void print_start_banner(void);

// Closes the sequence when the source ends before all frames were read: the stream, the
// reconstruction and the reports are completed as at a normal end (nothing before start-up
// has opened the sequence).
void close_sequence_on_input_end(void);

// ---- Per-frame decisions of the frame loop and start-up values ----

// Copy of NumberBFrames taken before the frame loop; 1 once the second intra GOP has begun.
extern int initial_number_b_frames;
extern int second_igop_started;
// 16x16 intra prediction candidates of the two extra colour planes (9 blocks).
extern imgpel ***luma_add_candidates;

// Picture order count parameters of the parameter sets and slice headers.
void set_poc_parameters(void);
// level_index of img from the active SPS's level.
void compute_level_index(void);
// Zeroes the per-type bit totals and the PSNR values before the frame loop.
void clear_statistics(void);
// type of img for the anchor at img->number.
void choose_picture_type(void);
// Starts the second intra GOP after the last anchor of the first part, once.
void begin_second_intra_gop(void);

// Reference flag, order counts, frame_num, type, last-gap rule and layer of the anchor about to
// be coded (the frame loop's steps before the anchor is coded).
void set_anchor_state(void);
