/*
 * Reads the variable-length and fixed-length codes of an H.264 stream at a position counted in
 * bits from the start of a byte buffer. The lowest readers, such as get_bits and
 * get_exp_golomb_code, leave the position alone and answer -1 when the data end; the functions
 * above them fill a SyntaxElement and move bit_offset of the Bitstream. Header readers go on after
 * a failure and note its name, which refuse_cut_header later turns into a fatal exit. The CAVLC
 * readers find codes through an index built at first use, with a plain search behind it, and take
 * the table number in val1, where they also leave a result.
 */
#include "vlc.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cavlc_tables.h"
#include "parset.h"
#include "slice_end.h"

// A running total over the header readers below; none of them resets it.
int header_bit_count = 0;

// Index into partArr by partition_mode and kind of element. The first row keeps everything in
// partition 0; the second spreads the elements over partitions 0, 1 and 2.
const int syntax_element_partition[2][SE_MAX_ELEMENTS] = {
  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 2, 2, 2, 2, 0, 0, 0, 0, 0},
};

// Bit 0 is the top bit of the first byte: pos 10 is byte 1, shifted right by 5.
static inline int bit_at(const byte *buffer, int pos)
{
  return (buffer[pos >> 3] >> (7 - (pos & 7))) & 1;
}

// Away from the end of the data the next 57 bits or more come from one load of eight bytes:
// whether they may, and the window with the bit at pos at its top.
static inline int window_fits(int pos, int bytecount)
{
  // The load must end inside the data: with 20 bytes the last start is byte 12. Fewer than eight
  // bytes make the bound negative, so short data always take the slow path.
  return pos >= 0 && (pos >> 3) <= bytecount - 8;
}

static inline uint64_t window_at(const byte *buffer, int pos)
{
  // Put together byte by byte, first byte on top, so the result does not depend on the byte order
  // of the machine.
  const byte *b = buffer + (pos >> 3);
  const uint64_t w = (uint64_t)b[0] << 56 | (uint64_t)b[1] << 48 | (uint64_t)b[2] << 40 | (uint64_t)b[3] << 32 |
                     (uint64_t)b[4] << 24 | (uint64_t)b[5] << 16 | (uint64_t)b[6] << 8 | (uint64_t)b[7];
  // The bits before pos fall out at the top and up to seven zeros come in at the bottom; callers
  // must not take those for data.
  return w << (pos & 7);
}

// Returns the length of the code and stores its suffix, the bits after the first 1, in info. The
// bits 00101 have two leading zeros and the suffix 01, so the length is 5 and info is 1;
// code_to_ue makes 4 of them. On -1 info is left as it was.
int get_exp_golomb_code(const byte *buffer, int totbitoffset, int *info, int bytecount)
{
  if (window_fits(totbitoffset, bytecount)) {
    const uint64_t w = window_at(buffer, totbitoffset);
    // The one-bit code is taken out first, also because with no leading zeros the shift below
    // would be by 64, which C++ does not define.
    if (w >> 63) {
      *info = 0;
      return 1;
    }
    // a code of up to 2 * 28 + 1 bits lies inside the window
    const int zeros = w == 0 ? 64 : __builtin_clzll(w);
    // Longer codes, and a window of zeros, which is counted as 64 because the builtin has no
    // result for 0, go on to the loop that reads bit by bit.
    if (zeros <= 28) {
      *info = (int)(uint32_t)((w << (zeros + 1)) >> (64 - zeros));
      return 2 * zeros + 1;
    }
  }
  int pos = totbitoffset;
  int zeros = 0;
  for (;;) {
    // Tested before each bit, so a run of zeros up to the end of the data gives -1 and no read
    // behind it.
    if ((pos >> 3) >= bytecount)
      return -1;
    if (bit_at(buffer, pos++))
      break;
    // Longer codes have no value that fits the decoder's integers.
    if (++zeros > 31)
      return -1;
  }
  // pos now stands behind the 1, so the last suffix bit is at pos + zeros - 1. One test of that
  // bit covers the loop below, which has none of its own.
  if (((pos + zeros - 1) >> 3) >= bytecount && zeros > 0)
    return -1;
  uint32_t value = 0;
  for (int i = 0; i < zeros; i++)
    value = (value << 1) | (uint32_t)bit_at(buffer, pos++);
  *info = (int)value;
  return 2 * zeros + 1;
}

// Stores the next numbits bits in info, first bit on top, and returns numbits. A value of 32 bits
// with its top bit set comes out negative.
int get_bits(const byte *buffer, int totbitoffset, int *info, int bytecount, int numbits)
{
  if (numbits < 0 || numbits > 32)
    return -1;
  // Reading nothing succeeds even at the end of the data; it is handled apart because the shift by
  // 64 - numbits would be undefined.
  if (numbits == 0) {
    *info = 0;
    return 0;
  }
  if (window_fits(totbitoffset, bytecount)) {
    *info = (int)(uint32_t)(window_at(buffer, totbitoffset) >> (64 - numbits));
    return numbits;
  }
  // The last bit wanted decides whether the data suffice; a value is read whole or not at all.
  const int last = totbitoffset + numbits - 1;
  if ((last >> 3) >= bytecount)
    return -1;
  // the bytes that hold the bits, at most five, then the bits cut out of them
  uint64_t bytes = 0;
  // With offset 6 and 4 bits the last bit is 9: bytes 0 and 1 are gathered, the six bits after bit
  // 9 are shifted out and the mask 15 keeps the four.
  for (int b = totbitoffset >> 3; b <= (last >> 3); b++)
    bytes = (bytes << 8) | buffer[b];
  *info = (int)(uint32_t)((bytes >> (7 - (last & 7))) & ((uint64_t(1) << numbits) - 1));
  return numbits;
}

// Returns the value itself, so -1 has to stay free for failure: 32 bits are refused because such a
// value could be negative.
int show_bits(const byte *buffer, int totbitoffset, int bytecount, int numbits)
{
  int value;
  if (numbits > 31 || get_bits(buffer, totbitoffset, &value, bytecount, numbits) < 0)
    return -1;
  return value;
}

// A single 1 is a whole code of length 1; a 0 is followed by three bits of value, four in all.
// uvlc_read_intra_pred_mode tells the two apart by the length.
int read_intra_mode_code(const byte *buffer, int totbitoffset, int *info, int bytecount)
{
  if ((totbitoffset >> 3) >= bytecount)
    return -1;
  if (bit_at(buffer, totbitoffset)) {
    *info = 0;
    return 1;
  }
  int value;
  if (get_bits(buffer, totbitoffset + 1, &value, bytecount, 3) < 0)
    return -1;
  *info = value;
  return 4;
}

void code_to_ue(int length, int info, int *value1, int *)
{
  // Computed unsigned: the longest codes reach 2^32 - 2.
  *value1 = (int)(((uint32_t)1 << (length >> 1)) + (uint32_t)info - 1u);
}

// Odd code numbers are positive and even ones negative: code number 3 gives 2, 4 gives -2 and 0
// stays 0.
void code_to_se(int length, int info, int *value1, int *)
{
  uint32_t code_num = ((uint32_t)1 << (length >> 1)) + (uint32_t)info - 1u;
  uint32_t magnitude = (code_num + 1) >> 1;
  *value1 = (code_num & 1) ? (int)magnitude : -(int)magnitude;
}

// coded_block_pattern by codeNum: with chroma, and for monochrome pictures.
static const int cbp_intra_chroma[48] = {
  47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
  16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
  8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
static const int cbp_inter_chroma[48] = {
  0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
  14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
  17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};
static const int cbp_intra_mono[16] = {15, 0, 7, 11, 13, 14, 3, 5, 10, 12, 1, 2, 4, 8, 6, 9};
static const int cbp_inter_mono[16] = {0, 1, 2, 4, 8, 3, 5, 10, 12, 15, 7, 11, 13, 14, 6, 9};

static void code_to_cbp(int length, int info, int *value1, const int *chroma, const int *mono)
{
  uint32_t code_num = ((uint32_t)1 << (length >> 1)) + (uint32_t)info - 1u;
  // 47 is the last entry of the tables with chroma. A map function returns nothing, so a larger
  // number has to end through the fatal exit. In monochrome the tables have 16 entries, and the
  // numbers from 16 to 47 give 0.
  if (code_num > 47)
    report_error_and_exit("Invalid coded_block_pattern code number", 600);
  int monochrome = active_sps != nullptr && active_sps->chroma_format_idc == YUV400;
  if (monochrome)
    *value1 = code_num < 16 ? mono[code_num] : 0;
  else
    *value1 = chroma[code_num];
}

void code_to_cbp_intra(int length, int info, int *value1, int *)
{
  code_to_cbp(length, info, value1, cbp_intra_chroma, cbp_intra_mono);
}

void code_to_cbp_inter(int length, int info, int *value1, int *)
{
  code_to_cbp(length, info, value1, cbp_inter_chroma, cbp_inter_mono);
}

// The caller sets map_fn first. On failure the position and val1 stay as they were and se->length
// is -1; on success the position moves behind the code before the value is mapped.
int read_uvlc_symbol(SyntaxElement *se, Bitstream *bitstream)
{
  int info = 0;
  int length = get_exp_golomb_code(bitstream->streamBuffer, bitstream->bit_offset, &info,
                                   bitstream->bitstream_length);
  se->length = length;
  if (length < 0)
    return -1;
  se->info = info;
  bitstream->bit_offset += length;
  se->map_fn(length, info, &se->val1, &se->val2);
  return 1;
}

void uvlc_read_syntax_element(SyntaxElement *se, ImageState *, DecoderOptions *, DataPartition *dp)
{
  // The result is not passed on; a negative se->length is what remains to show a failure.
  read_uvlc_symbol(se, dp->bitstream);
}

// The caller gives the number of bits in se->length. No map function is used: info and val1 both
// get the plain value, and a failure moves nothing.
int read_fixed_length(SyntaxElement *se, Bitstream *bitstream)
{
  int info = 0;
  if (get_bits(bitstream->streamBuffer, bitstream->bit_offset, &info,
               bitstream->bitstream_length, se->length) < 0)
    return -1;
  se->info = info;
  bitstream->bit_offset += se->length;
  se->val1 = info;
  return 1;
}

int uvlc_read_intra_pred_mode(SyntaxElement *se, ImageState *, DecoderOptions *, DataPartition *dp)
{
  Bitstream *bs = dp->bitstream;
  int info = 0;
  int length = read_intra_mode_code(bs->streamBuffer, bs->bit_offset, &info, bs->bitstream_length);
  se->length = length;
  if (length < 0)
    return -1;
  se->info = info;
  // The one-bit form carries no mode of its own and is marked by -1, which cannot be mistaken for
  // the explicit values 0 to 7.
  se->val1 = length == 1 ? -1 : info;
  bs->bit_offset += length;
  return 1;
}

// Answers 0 when what is left is just the stop bit, a 1 followed by zeros to the end of the last
// byte. With a last byte of 10110000, bit 3 is the stop bit and gives 0, while at bit 2 another 1
// follows and the answer is 1. This holds only if bytecount ends at the byte with the stop bit.
int more_rbsp_data(const byte *buffer, int totbitoffset, int bytecount)
{
  int byteoffset = totbitoffset >> 3;
  // Nothing is left to read at or past the end.
  if (byteoffset >= bytecount)
    return 0;
  if (byteoffset < bytecount - 1)
    return 1;
  int bit = 7 - (totbitoffset & 7);
  if (((buffer[byteoffset] >> bit) & 1) == 0)
    return 1;
  int later = buffer[byteoffset] & ((1 << bit) - 1);
  return later != 0;
}

// True when the partition that carries the macroblock types has nothing left but its stop bit, or
// nothing at all.
int uvlc_startcode_follows(ImageState *img, DecoderOptions *, int)
{
  Slice *slice = img->currentSlice;
  int part = syntax_element_partition[slice->partition_mode][SE_MBTYPE];
  Bitstream *bs = slice->partArr[part].bitstream;
  return !more_rbsp_data(bs->streamBuffer, bs->bit_offset, bs->bitstream_length);
}

// Name of the first header value that could not be read, null while none failed. The pointer is
// kept, not the text, so names passed to the readers must outlive the header.
const char *header_read_failure = nullptr;

static void check_header_read(int ok, const char *trace_name)
{
  // The first name is kept: once the data have run out, later reads tend to fail as a consequence.
  if (!ok && header_read_failure == nullptr)
    header_read_failure = trace_name;
}

// Called after header values have been read, since the readers themselves return 0 for a missing
// value and carry on.
void refuse_cut_header(void)
{
  if (header_read_failure == nullptr)
    return;
  snprintf(error_text, ERROR_TEXT_SIZE, "%s: the NAL unit ends before this value (it is cut or damaged)",
           header_read_failure);
  // Cleared after its text is made and before the exit, so that the same failure is not reported
  // again by steps the fatal exit may run.
  header_read_failure = nullptr;
  report_error_and_exit(error_text, 500);
}

int read_ue(const char *trace_name, Bitstream *bitstream)
{
  assert(bitstream->streamBuffer != NULL && "bitstream->streamBuffer != NULL");
  // Zeroed, so a failed read returns 0 to the caller and not a stray value.
  SyntaxElement se = {};
  se.kind = SE_HEADER;
  se.map_fn = code_to_ue;
  int ok = read_uvlc_symbol(&se, bitstream) > 0;
  header_bit_count += se.length;
  check_header_read(ok, trace_name);
  return se.val1;
}

int read_se(const char *trace_name, Bitstream *bitstream)
{
  assert(bitstream->streamBuffer != NULL && "bitstream->streamBuffer != NULL");
  SyntaxElement se = {};
  se.kind = SE_HEADER;
  se.map_fn = code_to_se;
  int ok = read_uvlc_symbol(&se, bitstream) > 0;
  header_bit_count += se.length;
  check_header_read(ok, trace_name);
  return se.val1;
}

int read_un(int n, const char *trace_name, Bitstream *bitstream)
{
  assert(bitstream->streamBuffer != NULL && "bitstream->streamBuffer != NULL");
  SyntaxElement se = {};
  se.kind = SE_HEADER;
  // The length goes in before the read, because read_fixed_length takes its number of bits from
  // there.
  se.length = n;
  int ok = read_fixed_length(&se, bitstream) > 0 || n == 0;
  header_bit_count += n;
  check_header_read(ok, trace_name);
  return se.info;
}

int read_u1(const char *trace_name, Bitstream *bitstream)
{
  return read_un(1, trace_name, bitstream);
}

// ---------------------------------------------------------------------------------------------
// CAVLC residual readers

int lookup_code_2d(SyntaxElement *se, DataPartition *dp, const int *lentab, const int *codtab,
                   int tabwidth, int tabheight, int *code)
{
  // Tries the entries row by row and takes the first whose code matches, leaving column and row in
  // val1 and val2. The position moves only on a match, so after -1 it still points to the unknown
  // code.
  Bitstream *bs = dp->bitstream;
  for (int row = 0; row < tabheight; row++)
    for (int col = 0; col < tabwidth; col++) {
      int len = lentab[row * tabwidth + col];
      // Length 0 marks a combination that has no code.
      if (len == 0)
        continue;
      // Near the end of the data show_bits answers -1 for codes that are too long, while shorter
      // ones can still match.
      if (show_bits(bs->streamBuffer, bs->bit_offset, bs->bitstream_length, len) ==
          codtab[row * tabwidth + col]) {
        se->val1 = col;
        se->val2 = row;
        se->length = len;
        bs->bit_offset += len;
        *code = codtab[row * tabwidth + col];
        return 0;
      }
    }
  return -1;
}

// A first-level table of a code table: the entry whose code the next FIRST_BITS bits begin with,
// for codes of at most that length. Only a prefix-free table gets one (there the code that
// matches is the only one, whatever order the search takes); other bits and tables are found by
// the search above.
enum { FIRST_BITS = 10 };
// One of these belongs to one code table. The readers keep them in static storage, where they
// start as zeros, so built is 0 until the first lookup.
struct CodeIndex {
  int built;
  int usable;
  uint8_t entry[1 << FIRST_BITS];   // 1 + the entry's position in the table, 0 none
};

static void build_code_index(CodeIndex *ix, const int *lentab, const int *codtab, int entries)
{
  ix->built = 1;
  // The position plus one has to fit the byte of an entry. The largest tables here, 17 by 4, have
  // 68.
  ix->usable = entries < 255;
  memset(ix->entry, 0, sizeof ix->entry);
  for (int a = 0; a < entries && ix->usable; a++) {
    const int la = lentab[a];
    if (la == 0)
      continue;
    // A code that needs more bits than its length, or has more than 31, cannot be compared as
    // below, so the whole table goes to the plain search.
    if (la > 31 || codtab[a] < 0 || (codtab[a] >> la) != 0)
      ix->usable = 0;
    for (int b = 0; b < entries && ix->usable; b++) {
      const int lb = lentab[b];
      // Entry a begins entry b when b without its last bits equals a. With 01 and 0110, 6 shifted
      // right by 2 is 1, so the bits 0110 would match both and the order of the search would
      // matter.
      if (b != a && lb != 0 && lb >= la && lb <= 31 && (codtab[b] >> (lb - la)) == codtab[a])
        ix->usable = 0;
    }
  }
  if (!ix->usable)
    return;
  for (int a = 0; a < entries; a++) {
    const int len = lentab[a];
    if (len == 0 || len > FIRST_BITS)
      continue;
    // A short code owns each window that begins with it. The 3-bit code 101 starts at 5 * 128 =
    // 640 and fills 128 entries, up to 767. As no code begins another, these ranges do not
    // overlap.
    const int first = codtab[a] << (FIRST_BITS - len);
    for (int k = 0; k < (1 << (FIRST_BITS - len)); k++)
      ix->entry[first + k] = (uint8_t)(a + 1);
  }
}

static int lookup_code_indexed(SyntaxElement *se, DataPartition *dp, CodeIndex *ix, const int *lentab,
                               const int *codtab, int tabwidth, int tabheight, int *code)
{
  // Built once and then kept, so an index must always be passed with the same tables and the same
  // size.
  if (!ix->built)
    build_code_index(ix, lentab, codtab, tabwidth * tabheight);
  Bitstream *bs = dp->bitstream;
  // Stays -1 when fewer than ten bits are left; the search then handles codes at the end of the
  // data.
  int window = -1;
  if (ix->usable) {
    // get_bits's answer, without the call and the trip of the bits through memory
    if (window_fits(bs->bit_offset, bs->bitstream_length))
      window = (int)(window_at(bs->streamBuffer, bs->bit_offset) >> (64 - FIRST_BITS));
    else if (get_bits(bs->streamBuffer, bs->bit_offset, &window, bs->bitstream_length, FIRST_BITS) <= 0)
      window = -1;
  }
  if (window >= 0 && ix->entry[window] != 0) {
    // The position counts along the rows: in a table 17 wide, position 20 is column 3 of row 1.
    // The fields are set just as lookup_code_2d sets them.
    const int a = ix->entry[window] - 1;
    se->val1 = a % tabwidth;
    se->val2 = a / tabwidth;
    se->length = lentab[a];
    bs->bit_offset += lentab[a];
    *code = codtab[a];
    return 0;
  }
  return lookup_code_2d(se, dp, lentab, codtab, tabwidth, tabheight, code);
}

// The code tables' own message on standard output, then the fatal exit with their status -1,
// so that the pictures before the damaged slice reach the output.
[[noreturn]] static void table_failure(const char *message)
{
  // No code of these tables is longer than 16 bits.
  abandon_macroblock_past_data_end(16);
  // Flushed at once, so the message is out before the steps of the fatal exit begin.
  printf("%s", message);
  fflush(stdout);
  char text[ERROR_TEXT_SIZE];
  // The prefix is skipped by its length alone, so each message has to begin with it.
  snprintf(text, sizeof text, "CAVLC slice data hold no valid code: %s", message + strlen("ERROR: "));
  size_t n = strlen(text);
  if (n > 0 && text[n - 1] == '\n')
    text[n - 1] = '\0';
  report_error_and_exit(text, -1);
}

// On entry val1 holds the number of the code table; on return it holds the number of coefficients
// and val2 the trailing ones.
int read_coeff_token(SyntaxElement *se, DataPartition *dp)
{
  static CodeIndex coeff_token_index[3];
  int code;
  int nc_class = se->val1;
  if (nc_class == 3) {
    Bitstream *bs = dp->bitstream;
    int c = 0;
    // Bits beyond the data read as zeros: there is no failure result for this code.
    if (get_bits(bs->streamBuffer, bs->bit_offset, &c, bs->bitstream_length, 6) < 0)
      c = 0;
    se->length = 6;
    bs->bit_offset += 6;
    // In this class the code is six plain bits: the upper four are the coefficient count less one,
    // the lower two the trailing ones. 5 means two coefficients and one trailing one. 3 would be
    // one coefficient with three trailing ones, which cannot be, so it stands for no coefficients.
    if (c == 3) {
      se->val1 = 0;
      se->val2 = 0;
    } else {
      se->val1 = c / 4 + 1;
      se->val2 = c % 4;
    }
    return 0;
  }
  // The range is tested first, as the class picks both the index and the tables.
  if (nc_class < 0 || nc_class > 3 ||
      lookup_code_indexed(se, dp, &coeff_token_index[nc_class], &coeff_token_len[nc_class][0][0],
                          &coeff_token_code[nc_class][0][0], 17, 4, &code) != 0)
    table_failure("ERROR: failed to find NumCoeff/TrailingOnes\n");
  return 0;
}

static int chroma_format_row(void)
{
  int f = active_sps != nullptr ? (int)active_sps->chroma_format_idc : 1;
  // The formats 1 to 3 use rows 0 to 2. Monochrome, or no active SPS, falls back to the row of
  // 4:2:0, so the result is a valid index in any case.
  return f >= 1 && f <= 3 ? f - 1 : 0;
}

int read_coeff_token_chroma_dc(SyntaxElement *se, DataPartition *dp)
{
  int code;
  int f = chroma_format_row();
  // One index for each chroma format, since each has a table of its own and the format may change
  // between sequences.
  static CodeIndex index[3];
  if (lookup_code_indexed(se, dp, &index[f], &coeff_token_chroma_dc_len[f][0][0],
                          &coeff_token_chroma_dc_code[f][0][0], 17, 4, &code) != 0)
    table_failure("ERROR: failed to find NumCoeff/TrailingOnes ChromaDC\n");
  return 0;
}

// Leading zero bits (level_prefix) at the position, without moving it; stops at the data end.
static int count_prefix(Bitstream *bs)
{
  // Both ways stop counting at 32, so check_prefix sees the same number wherever the code lies.
  // The 57 bits a window holds are enough for that.
  if (window_fits(bs->bit_offset, bs->bitstream_length)) {
    const uint64_t w = window_at(bs->streamBuffer, bs->bit_offset);
    const int z = w == 0 ? 64 : __builtin_clzll(w);
    return z < 32 ? z : 32;
  }
  int z = 0;
  for (;;) {
    int pos = bs->bit_offset + z;
    if ((pos >> 3) >= bs->bitstream_length)
      return z;
    if (bit_at(bs->streamBuffer, pos) || z > 31)
      return z;
    z++;
  }
}

// A suffix that runs past the end counts as 0 in whole, also when some of its bits are there.
static int read_bits_or_zero(Bitstream *bs, int pos, int n)
{
  int v = 0;
  if (get_bits(bs->streamBuffer, pos, &v, bs->bitstream_length, n) < 0)
    return 0;
  return v;
}

// Prefixes this long give levels beyond any that 16-bit samples need.
static void check_prefix(int z)
{
  // The limit also keeps the arithmetic of the level readers in range: at 31 the term 2048 << (z -
  // 15) is 2^27, and a suffix has at most 28 bits.
  if (z > 31) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Invalid level_prefix %d", z);
    report_error_and_exit(error_text, 600);
  }
}

// Reads a level for suffix length 0. The result goes to info, not to val1.
int read_level_vlc0(SyntaxElement *se, DataPartition *dp)
{
  Bitstream *bs = dp->bitstream;
  int z = count_prefix(bs);
  check_prefix(z);
  int pos = bs->bit_offset + z + 1;
  int level, len;
  // Without a suffix the prefix alone counts through the levels with alternating sign: 0, 1, 2, 3
  // give 1, -1, 2, -2.
  if (z < 14) {
    level = z / 2 + 1;
    if (z & 1)
      level = -level;
    len = z + 1;
  } else if (z == 14) {
    // Four suffix bits follow, the last of them the sign: 0 gives 8 and 15 gives -15. The length
    // is 14 zeros, the 1 and 4 bits.
    int s = read_bits_or_zero(bs, pos, 4);
    level = 8 + s / 2;
    if (s & 1)
      level = -level;
    len = 19;
  } else {
    int s = read_bits_or_zero(bs, pos, z - 3);
    // The escape goes on where the shorter codes stop: prefix 15 with suffix 0 gives 2048 - 2032 =
    // 16. Its 12 bits reach 2063, and prefix 16 starts at 4096 - 2032 = 2064.
    level = s / 2 + (2048 << (z - 15)) - 2032;
    if (s & 1)
      level = -level;
    len = 2 * z - 2;
  }
  se->info = level;
  se->length = len;
  bs->bit_offset += len;
  return 0;
}

// Here suffix_length has to be 1 or more, as it is used less one in shifts. Length 0 belongs to
// read_level_vlc0.
int read_level_vlcn(SyntaxElement *se, int suffix_length, DataPartition *dp)
{
  Bitstream *bs = dp->bitstream;
  int z = count_prefix(bs);
  check_prefix(z);
  int pos = bs->bit_offset + z + 1;
  int level, len, sign;
  if (z < 15) {
    int m = read_bits_or_zero(bs, pos, suffix_length - 1);
    sign = read_bits_or_zero(bs, pos + suffix_length - 1, 1);
    // The suffix is the low part of the magnitude followed by the sign bit. With suffix_length 2,
    // prefix 3 and low bit 1 the level is 3 * 2 + 1 + 1 = 8, in six bits.
    level = (z << (suffix_length - 1)) + m + 1;
    len = z + 1 + suffix_length;
  } else {
    int m = read_bits_or_zero(bs, pos, z - 4);
    sign = read_bits_or_zero(bs, pos + z - 4, 1);
    // Continues after the largest short code: with suffix_length 2 that is 14 * 2 + 1 + 1 = 30,
    // and prefix 15 with m = 0 gives 2048 + 30 - 2047 = 31.
    level = m + (2048 << (z - 15)) + (15 << (suffix_length - 1)) - 2047;
    len = 2 * z - 2;
  }
  se->info = sign ? -level : level;
  se->length = len;
  bs->bit_offset += len;
  return 0;
}

int read_total_zeros(SyntaxElement *se, DataPartition *dp)
{
  static CodeIndex index[15];
  int code;
  // val1 brings the table number and is overwritten with the value found. The tables are a single
  // row of 16, so val2 becomes 0.
  int row = se->val1;
  if (row < 0 || row > 14 ||
      lookup_code_indexed(se, dp, &index[row], total_zeros_len[row], total_zeros_code[row], 16, 1, &code) != 0)
    table_failure("ERROR: failed to find Total Zeros\n");
  return 0;
}

int read_total_zeros_chroma_dc(SyntaxElement *se, DataPartition *dp)
{
  // Indexed by chroma format and table, because an index stays tied to the codes it was built
  // from.
  static CodeIndex index[3][15];
  int code;
  int row = se->val1;
  int f = chroma_format_row();
  if (row < 0 || row > 14 ||
      lookup_code_indexed(se, dp, &index[f][row], total_zeros_chroma_dc_len[f][row],
                          total_zeros_chroma_dc_code[f][row], 16, 1, &code) != 0)
    table_failure("ERROR: failed to find Total Zeros\n");
  return 0;
}

int read_run_before(SyntaxElement *se, DataPartition *dp)
{
  int code;
  int row = se->val1;
  static CodeIndex index[7];
  // Seven tables; a row outside them ends in the same failure as bits that match no code.
  if (row < 0 || row > 6 ||
      lookup_code_indexed(se, dp, &index[row], run_before_len[row], run_before_code[row], 16, 1, &code) != 0)
    table_failure("ERROR: failed to find Run\n");
  return 0;
}
