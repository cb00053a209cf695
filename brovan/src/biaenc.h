// Binary arithmetic encoder of CABAC slices: the coder state of one data partition, the
// context model, and the regular, bypass and terminating bins.
#pragma once

#include <cstdint>

#include "../../common/defines.h"

struct EncodingEnvironment {
  unsigned int low;     // codILow, below 1024
  unsigned int range;   // codIRange, 256..510 between bins
  unsigned int buffer;  // bits being collected; the low 8 form the next byte
  int bits_to_go;       // free positions before the next byte is stored; 9 after start
  int bits_to_follow;   // outstanding bits waiting for a carry decision
  byte *code_buffer;    // the partition's stream buffer
  int *code_length;     // the partition's byte count
  int bin_count_low;
  int bin_count_high;
  // The same state at macroblock start, put back when a macroblock leaves the slice.
  unsigned int saved_low;
  unsigned int saved_range;
  unsigned int saved_buffer;
  int saved_bits_to_go;
  int saved_bits_to_follow;
  byte *saved_code_buffer;
  int *saved_code_length;
  int saved_bin_count_low;
  int saved_bin_count_high;
};

struct ContextModel {
  uint16_t state;  // pStateIdx
  uint8_t MPS;     // valMPS
  uint32_t count;  // regular bins coded while bin counting was on
};

// 1 only while a macroblock is written into the slice for good.
extern int context_bin_counting;

void arienco_begin_encoding(EncodingEnvironment *eep, byte *code_buffer, int *code_length);
void arienco_encode_bin(EncodingEnvironment *eep, int bin, ContextModel *ctx);
void arienco_encode_bypass_bin(EncodingEnvironment *eep, int bin);
void arienco_encode_terminate_bin(EncodingEnvironment *eep, int bin);
void arienco_finish_encoding(EncodingEnvironment *eep);
int arienco_count_written_bits(const EncodingEnvironment *eep);
void arienco_init_context(ContextModel *ctx, const int mn[2]);
// The pre-state arithmetic of the initialisation, shared with the adaptive model choice.
int arienco_pre_state(int m, int n, int qp);

void reset_picture_bin_count(void);
int get_picture_bin_count(void);

// Copies of the live coder state (macroblock start and removal).
void arienco_save_state(EncodingEnvironment *eep);
void arienco_restore_state(EncodingEnvironment *eep);

// The flush before the samples of an I_PCM macroblock: the coder's last bits, the final 1 and
// zero bits up to the byte boundary.
void arienco_flush_for_pcm(EncodingEnvironment *eep);
