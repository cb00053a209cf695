/*
 * Turns the bins of CABAC slices into bytes by narrowing an interval held as low and range, or
 * only counts the bits when arienco_rate_only is set. arienco_begin_encoding comes first, the bins
 * follow, and arienco_finish_encoding or arienco_flush_for_pcm writes the last bits up to a byte
 * boundary. Settled bits pass through put_bit_plus_outstanding and put_one_bit into the caller's
 * buffer. The context journal and the picture's bin count are shared by all coder states.
 */
#include "biaenc.h"

#include <array>
#include <cassert>

#include "../../common/cabac_tables.h"
#include "global.h"

int context_bin_counting = 0;
int arienco_rate_only = 0;

// Finds the fewest doublings that bring r to 256: r = 6 gives 6, since 6 << 5 is 192 and 6 << 6 is
// 384. Entry 0 stays 0, as doubling 0 would never end the loop.
static constexpr std::array<uint8_t, 256> make_renorm_shifts()
{
  std::array<uint8_t, 256> of{};
  for (int r = 1; r < 256; r++) {
    int s = 0;
    while ((r << s) < 256)
      s++;
    of[r] = (uint8_t)s;
  }
  return of;
}
const std::array<uint8_t, 256> arienco_renorm_shifts = make_renorm_shifts();
ContextModel *context_journal[CONTEXT_JOURNAL_SIZE];
int context_journal_length = 0;
int context_journal_epoch = 0;
ContextModel context_journal_old[CONTEXT_JOURNAL_SIZE];
void (*context_journal_before_forget)(void) = nullptr;

void context_journal_forget(void)
{
  if (context_journal_before_forget != nullptr)
    context_journal_before_forget();
  context_journal_length = 0;
  context_journal_epoch++;
}
static int picture_bin_count = 0;

static inline void put_one_bit(EncodingEnvironment *eep, int b)
{
  eep->buffer = (eep->buffer << 1) | (unsigned)b;
  if (--eep->bits_to_go == 0) {
    // Stored bits linger in the upper part of buffer, so the mask cuts out the new byte. After a
    // start nine bits are collected, and the mask drops the first of them.
    eep->code_buffer[(*eep->code_length)++] = (byte)(eep->buffer & 0xff);
    eep->bits_to_go = 8;
    // The total stays bin_count_low + 8 * bin_count_high.
    eep->bin_count_high += eep->bin_count_low / 8;
    eep->bin_count_low %= 8;
  }
}

// Outstanding bits take the opposite value of the bit that settles them: with two waiting, a 1
// goes out as 1 0 0 and a 0 as 0 1 1.
static inline void put_bit_plus_outstanding(EncodingEnvironment *eep, int b)
{
  put_one_bit(eep, b);
  while (eep->bits_to_follow > 0) {
    eep->bits_to_follow--;
    put_one_bit(eep, !b);
  }
}

void arienco_begin_encoding(EncodingEnvironment *eep, byte *code_buffer, int *code_length)
{
  eep->low = 0;
  eep->range = 510;
  eep->buffer = 0;
  eep->bits_to_go = 9;
  eep->bits_to_follow = 0;
  eep->bin_count_low = eep->bin_count_high = 0;
  eep->rate_bits = 0;
  eep->code_buffer = code_buffer;
  eep->code_length = code_length;
}

void arienco_renormalise(EncodingEnvironment *eep)
{
  if (arienco_rate_only) {
    if (eep->range >= 256)
      return;
    const int s = arienco_renorm_shifts[eep->range];
    eep->range <<= s;
    eep->rate_bits += s;
    return;
  }
  while (eep->range < 256) {
    if (eep->low >= 512) {
      put_bit_plus_outstanding(eep, 1);
      eep->low -= 512;
    } else if (eep->low >= 256) {
      // The interval straddles 512, so the next bit is still open: low 300 and range 200 become
      // low 88 and range 400, with one more bit outstanding.
      eep->bits_to_follow++;
      eep->low -= 256;
    } else {
      put_bit_plus_outstanding(eep, 0);
    }
    eep->low <<= 1;
    eep->range <<= 1;
  }
}

void arienco_encode_bypass_bin(EncodingEnvironment *eep, int bin)
{
  if (arienco_rate_only) {
    eep->rate_bits++;
    eep->bin_count_low++;
    return;
  }
  // Doubling low stands for halving the range, so the thresholds are twice those of
  // arienco_renormalise.
  eep->low <<= 1;
  if (bin)
    eep->low += eep->range;
  if (eep->low >= 1024) {
    put_bit_plus_outstanding(eep, 1);
    eep->low -= 1024;
  } else if (eep->low >= 512) {
    eep->bits_to_follow++;
    eep->low -= 512;
  } else {
    put_bit_plus_outstanding(eep, 0);
  }
  eep->bin_count_low++;
}

void arienco_encode_terminate_bin(EncodingEnvironment *eep, int bin)
{
  eep->range -= 2;
  if (bin) {
    eep->low += eep->range;
    eep->range = 2;
  }
  arienco_renormalise(eep);
  eep->bin_count_low++;
}

void arienco_finish_encoding(EncodingEnvironment *eep)
{
  // Rate-only coding does not keep low up to date, so it has no final bits to write.
  assert(!arienco_rate_only);
  put_bit_plus_outstanding(eep, (eep->low >> 9) & 1);
  put_one_bit(eep, (eep->low >> 8) & 1);
  put_one_bit(eep, 1);  // rbsp_stop_one_bit
  if (stats != nullptr && img != nullptr && img->type >= 0 && img->type < 5)
    stats->bit_use_stuffing_bits[img->type] += 8 - eep->bits_to_go;
  while (eep->bits_to_go != 8)
    put_one_bit(eep, 0);
  picture_bin_count += eep->bin_count_low + 8 * eep->bin_count_high;
}

int arienco_count_written_bits(const EncodingEnvironment *eep)
{
  // Straight after a start with no bytes this gives -1, which makes up for the first bit that
  // never reaches the stream.
  return 8 * (*eep->code_length) + eep->bits_to_follow + 8 - eep->bits_to_go + eep->rate_bits;
}

int arienco_pre_state(int m, int n, int qp)
{
  if (qp < 0)
    qp = 0;
  return ((m * qp) >> 4) + n;
}

void arienco_init_context(ContextModel *ctx, const int mn[2])
{
  // With m = 20, n = -15 and QP 26 the pre-state is 32 - 15 = 17, which gives state 46 and MPS 0.
  int pre = arienco_pre_state(mn[0], mn[1], img->qp);
  if (pre < 1)
    pre = 1;
  if (pre > 126)
    pre = 126;
  if (pre <= 63) {
    ctx->state = (uint16_t)(63 - pre);
    ctx->MPS = 0;
  } else {
    ctx->state = (uint16_t)(pre - 64);
    ctx->MPS = 1;
  }
  ctx->count = 0;
}

void reset_picture_bin_count(void)
{
  picture_bin_count = 0;
}

int get_picture_bin_count(void)
{
  return picture_bin_count;
}

void arienco_save_state(EncodingEnvironment *eep)
{
  // There is one slot, so a second save replaces the first. Only the pointers are kept: the byte
  // count behind code_length is not part of the copy.
  eep->saved_low = eep->low;
  eep->saved_range = eep->range;
  eep->saved_buffer = eep->buffer;
  eep->saved_bits_to_go = eep->bits_to_go;
  eep->saved_bits_to_follow = eep->bits_to_follow;
  eep->saved_code_buffer = eep->code_buffer;
  eep->saved_code_length = eep->code_length;
  eep->saved_bin_count_low = eep->bin_count_low;
  eep->saved_bin_count_high = eep->bin_count_high;
  eep->saved_rate_bits = eep->rate_bits;
}

void arienco_restore_state(EncodingEnvironment *eep)
{
  eep->low = eep->saved_low;
  eep->range = eep->saved_range;
  eep->buffer = eep->saved_buffer;
  eep->bits_to_go = eep->saved_bits_to_go;
  eep->bits_to_follow = eep->saved_bits_to_follow;
  eep->code_buffer = eep->saved_code_buffer;
  eep->code_length = eep->saved_code_length;
  eep->bin_count_low = eep->saved_bin_count_low;
  eep->bin_count_high = eep->saved_bin_count_high;
  eep->rate_bits = eep->saved_rate_bits;
}

// The next bin needs arienco_begin_encoding first; that also clears the bin counts, which would
// otherwise enter the picture's total twice.
void arienco_flush_for_pcm(EncodingEnvironment *eep)
{
  assert(!arienco_rate_only);
  put_bit_plus_outstanding(eep, (eep->low >> 9) & 1);
  put_one_bit(eep, (eep->low >> 8) & 1);
  put_one_bit(eep, 1);
  while (eep->bits_to_go != 8)
    put_one_bit(eep, 0);
  picture_bin_count += eep->bin_count_low + 8 * eep->bin_count_high;
}
