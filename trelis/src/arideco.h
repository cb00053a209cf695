// The binary arithmetic decoder of CABAC slices.
#pragma once

#include "../../common/cabac_tables.h"
#include "global.h"

void arideco_begin_decoding(DecodingEnvironment *dep, byte *code_buffer, int firstbyte, int *code_len,
                            int slice_type);
int arideco_decode_terminate_bin(DecodingEnvironment *dep);
int arideco_count_read_bits(const DecodingEnvironment *dep);
// A context's initial state for a given slice QP.
void arideco_init_context_qp(ContextModel *ctx, int m, int n, int slice_qp);

// The next byte of the slice data into current_byte (out of line: once per eight bits).
void arideco_load_byte(DecodingEnvironment *dep);

// The next n (0 to 8) bits of the slice data, taken a byte's remainder at a time: the same bytes
// are loaded at the same moments as when bits are shifted in one by one.
static inline uint32_t arideco_take_bits(DecodingEnvironment *dep, int n)
{
  // most takes find all their bits in the byte at hand
  if (n <= dep->bits_left) {
    dep->bits_left -= n;
    return (dep->current_byte >> dep->bits_left) & ((1u << n) - 1);
  }
  uint32_t bits = 0;
  while (n > 0) {
    if (dep->bits_left == 0)
      arideco_load_byte(dep);
    int k = n < dep->bits_left ? n : dep->bits_left;
    dep->bits_left -= k;
    bits = (bits << k) | ((dep->current_byte >> dep->bits_left) & ((1u << k) - 1));
    n -= k;
  }
  return bits;
}

// Doublings that bring a range of 4 to 511 to 256 or more (none from 256 on), by range / 4.
extern const uint8_t arideco_renorm_shift[128];

// Inline: the residual readers decode most of a slice's bins in tight loops. Whether a bin is
// the less probable symbol is close to a coin toss for many contexts, so the two outcomes are
// selected by masks rather than branched to, and the renormalisation runs for both (taking no
// bits while the range stays at 256 or more).
static inline int arideco_decode_regular_bin(DecodingEnvironment *dep, ContextModel *ctx)
{
  const uint32_t state = ctx->state, mps = ctx->mps;
  const uint32_t lps = cabac_range_lps[state][(dep->range >> 6) & 3];
  const uint32_t mps_range = dep->range - lps;
  const uint32_t is_lps = dep->value >= mps_range ? 1u : 0u;
  const uint32_t mask = 0u - is_lps;
  const uint32_t range = mps_range ^ ((mps_range ^ lps) & mask);
  const uint32_t next_mps = cabac_next_state_mps[state], next_lps = cabac_next_state_lps[state];
  ctx->state = (uint16_t)(next_mps ^ ((next_mps ^ next_lps) & mask));
  ctx->mps = (uint16_t)(mps ^ (is_lps & (state == 0 ? 1u : 0u)));
  const int shift = arideco_renorm_shift[range >> 2];
  dep->range = range << shift;
  dep->value = ((dep->value - (mps_range & mask)) << shift) | arideco_take_bits(dep, shift);
  return (int)(mps ^ is_lps);
}

static inline int arideco_decode_bypass_bin(DecodingEnvironment *dep)
{
  dep->value = (dep->value << 1) | arideco_take_bits(dep, 1);
  if (dep->value >= dep->range) {
    dep->value -= dep->range;
    return 1;
  }
  return 0;
}
