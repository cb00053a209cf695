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

// The next n (1 to 8) bits of the slice data, taken a byte's remainder at a time: the same bytes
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

// Doublings that bring a range of 4 to 255 back to 256 or more, by range / 4.
extern const uint8_t arideco_renorm_shift[64];

// Inline: the residual readers decode most of a slice's bins in tight loops.
static inline int arideco_decode_regular_bin(DecodingEnvironment *dep, ContextModel *ctx)
{
  uint32_t state = ctx->state;
  uint32_t lps = cabac_range_lps[state][(dep->range >> 6) & 3];
  uint32_t range = dep->range - lps;
  int bin;
  if (dep->value < range) {
    bin = ctx->mps;
    ctx->state = cabac_next_state_mps[state];
    if (range >= 256) {
      dep->range = range;
      return bin;
    }
  } else {
    dep->value -= range;
    range = lps;
    bin = 1 - ctx->mps;
    if (state == 0)
      ctx->mps = (uint16_t)(1 - ctx->mps);
    ctx->state = cabac_next_state_lps[state];
  }
  int shift = arideco_renorm_shift[range >> 2];
  dep->range = range << shift;
  dep->value = (dep->value << shift) | arideco_take_bits(dep, shift);
  return bin;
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
