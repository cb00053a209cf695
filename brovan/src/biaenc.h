// Binary arithmetic encoder of CABAC slices: the coder state of one data partition, the
// context model, and the regular, bypass and terminating bins.
#pragma once

#include <array>
#include <cstdint>

#include "../../common/cabac_tables.h"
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
  int rate_bits;  // bits counted while only rates were measured (arienco_rate_only)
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
  int saved_rate_bits;
};

struct ContextModel {
  uint16_t state;  // pStateIdx
  uint8_t MPS;     // valMPS
  uint32_t count;  // regular bins coded while bin counting was on
};

// 1 only while a macroblock is written into the slice for good.
extern int context_bin_counting;

// 1 while the mode decision codes its trials, whose coder state is always put back afterwards:
// a bin then only moves the range and the contexts and counts the bits it would release, the
// same count as writing them (one bit for each doubling of the range, one for a bypass bin).
extern int arienco_rate_only;

// The contexts that regular bins changed, in order: a coding-state restore puts back only those
// (rdopt_state). The epoch changes whenever the journal is forgotten (it filled up, or the
// contexts were set afresh); notes of an older epoch are worthless.
// Each note keeps the context as it was before the bin, so that a restore can undo the notes
// from the last back; before the journal is forgotten, context_journal_before_forget (when set)
// may still read them.
enum { CONTEXT_JOURNAL_SIZE = 8192 };
extern ContextModel *context_journal[CONTEXT_JOURNAL_SIZE];
extern ContextModel context_journal_old[CONTEXT_JOURNAL_SIZE];
extern int context_journal_length;
extern int context_journal_epoch;
extern void (*context_journal_before_forget)(void);
void context_journal_forget(void);

void arienco_begin_encoding(EncodingEnvironment *eep, byte *code_buffer, int *code_length);

// The bits a range below 256 releases; out of line, a regular bin needs it now and then.
void arienco_renormalise(EncodingEnvironment *eep);
// The doublings that take a range r below 256 to 256 or more, at r.
extern const std::array<uint8_t, 256> arienco_renorm_shifts;

// A regular bin; inline, being the trial codings' most frequent operation.
inline void arienco_encode_bin(EncodingEnvironment *eep, int bin, ContextModel *ctx)
{
  context_journal[context_journal_length] = ctx;
  context_journal_old[context_journal_length] = *ctx;
  if (++context_journal_length == CONTEXT_JOURNAL_SIZE)
    context_journal_forget();
  const unsigned r_lps = cabac_range_lps[ctx->state][(eep->range >> 6) & 3];
  ctx->count += (uint32_t)context_bin_counting;
  eep->range -= r_lps;
  if ((bin != 0) != (ctx->MPS != 0)) {
    eep->low += eep->range;
    eep->range = r_lps;
    if (ctx->state == 0)
      ctx->MPS = (uint8_t)(1 - ctx->MPS);
    ctx->state = cabac_next_state_lps[ctx->state];
  } else {
    ctx->state = cabac_next_state_mps[ctx->state];
  }
  if (eep->range < 256) {
    if (arienco_rate_only) {
      const int s = arienco_renorm_shifts[eep->range];
      eep->range <<= s;
      eep->rate_bits += s;
    } else {
      arienco_renormalise(eep);
    }
  }
  eep->bin_count_low++;
}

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
