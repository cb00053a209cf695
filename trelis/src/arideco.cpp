// The binary arithmetic decoder of CABAC slices: 9-bit range and offset, bits shifted in from
// whole bytes.
#include "arideco.h"

// A damaged slice can drive the engine past its data; a few zero bytes are allowed (nothing
// of a conforming slice lies there), more end decoding.
enum { ARIDECO_OVERRUN_BYTES = 2 };

const uint8_t arideco_renorm_shift[128] = {
    0, 6, 5, 5, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

void arideco_load_byte(DecodingEnvironment *dep)
{
  int pos = *dep->code_length;
  if (pos < dep->data_length) {
    dep->current_byte = dep->code_buffer[pos];
  } else {
    if (pos >= dep->data_length + ARIDECO_OVERRUN_BYTES)
      report_error_and_exit("CABAC slice data end before the slice does", 500);
    dep->current_byte = 0;
  }
  *dep->code_length = pos + 1;
  dep->bits_left = 8;
}

static inline uint32_t next_bit(DecodingEnvironment *dep)
{
  return arideco_take_bits(dep, 1);
}

void arideco_begin_decoding(DecodingEnvironment *dep, byte *code_buffer, int firstbyte, int *code_len,
                            int slice_type)
{
  (void)slice_type;
  dep->code_buffer = code_buffer;
  dep->code_length = code_len;
  // the caller narrows this to the slice data; the buffer itself is this large
  dep->data_length = MAX_CODED_FRAME_SIZE;
  *code_len = firstbyte;
  dep->bits_left = 0;
  dep->low = 0;
  dep->value = 0;
  for (int i = 0; i < 9; i++)
    dep->value = (dep->value << 1) | next_bit(dep);
  dep->range = 510;
}

int arideco_decode_terminate_bin(DecodingEnvironment *dep)
{
  if (dep->value >= dep->range - 2)
    return 1;
  dep->range -= 2;
  while (dep->range < 256) {
    dep->range <<= 1;
    dep->value = (dep->value << 1) | next_bit(dep);
  }
  return 0;
}

int arideco_count_read_bits(const DecodingEnvironment *dep)
{
  return 8 * (*dep->code_length) - dep->bits_left - 16;
}

void arideco_init_context_qp(ContextModel *ctx, int m, int n, int slice_qp)
{
  int qp = slice_qp < 0 ? 0 : slice_qp;
  int pre = ((m * qp) >> 4) + n;   // arithmetic shift: rounds towards minus infinity
  if (pre < 1)
    pre = 1;
  if (pre > 126)
    pre = 126;
  if (pre <= 63) {
    ctx->state = (uint16_t)(63 - pre);
    ctx->mps = 0;
  } else {
    ctx->state = (uint16_t)(pre - 64);
    ctx->mps = 1;
  }
}
