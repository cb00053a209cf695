// RBSP trailing bits, emulation prevention and cabac_zero_words.
#pragma once

#include "../../common/defines.h"

struct Bitstream;

// Scratch buffer of the emulation-prevention pass, one for the whole run.
extern byte *NAL_Payload_buffer;
extern int NAL_Payload_buffer_size;

void alloc_nal_payload_buffer(void);
void free_nal_payload_buffer(void);

// Appends rbsp_stop_one_bit and the alignment zero bits.
void sodb_to_rbsp(Bitstream *bitstream);

// Rewrites buffer[begin..end) in place with emulation prevention bytes, then appends
// cabac_zero_words while the RBSP is shorter than min_num_bytes; returns the new end.
int rbsp_to_ebsp(byte *buffer, int begin, int end, int min_num_bytes);
