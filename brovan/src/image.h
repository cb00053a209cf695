// Picture coding driver of the encoder, its NAL output and its fatal exit.
#pragma once

#include "../../common/fatal.h"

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
