/*
 * Turns syntax elements into variable-length codes and appends them to a bit stream. The
 * Exp-Golomb road maps a value to a length and an info field, builds the bit pattern from these
 * and writes it. The CAVLC road looks up or computes a length and code, masks the code to that
 * length and writes it. Both roads end in the same bit writer, which keeps a partly filled byte in
 * the Bitstream between calls, so elements land in call order. The SyntaxElement is both input and
 * scratch space: its length, info and bit pattern are overwritten, and the element writers return
 * the number of bits written.
 */
#include "vlc.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "../../common/cavlc_tables.h"
#include "global.h"
#include "slice.h"

const int syntax_element_partition_plain[SE_KIND_COUNT] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Header and prediction data in A, intra residual in B, inter residual in C.
const int syntax_element_partition_split[SE_KIND_COUNT] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1,
                                                           1, 0, 2, 2, 2, 2, 0, 0, 0, 0};
// Both entries start on the map that puts every kind in partition 0; the split map takes effect
// only once an entry is pointed at it.
const int *syntax_element_partition[2] = {syntax_element_partition_plain,
                                          syntax_element_partition_plain};

// Inverse of the coded_block_pattern mapping of the standard (Table 9-4): code number by
// [chroma present][cbp][0 intra 4x4/8x8, 1 inter].
const byte cbp_to_code_table[2][48][2] = {
  // 4:0:0 (16 patterns)
  {
   { 1,  0}, {10,  1}, {11,  2}, { 6,  5}, {12,  3}, { 7,  6}, {14, 14}, { 2, 10},
   {13,  4}, {15, 15}, { 8,  7}, { 3, 11}, { 9,  8}, { 4, 12}, { 5, 13}, { 0,  9},
   { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0},
   { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0},
   { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0},
   { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}, { 0,  0}},
  // with chroma (48 patterns)
  {
   { 3,  0}, {29,  2}, {30,  3}, {17,  7}, {31,  4}, {18,  8}, {37, 17}, { 8, 13},
   {32,  5}, {38, 18}, {19,  9}, { 9, 14}, {20, 10}, {10, 15}, {11, 16}, { 2, 11},
   {16,  1}, {33, 32}, {34, 33}, {21, 36}, {35, 34}, {22, 37}, {39, 44}, { 4, 40},
   {36, 35}, {40, 45}, {23, 38}, { 5, 41}, {24, 39}, { 6, 42}, { 7, 43}, { 1, 19},
   {41,  6}, {42, 24}, {43, 25}, {25, 20}, {44, 26}, {26, 21}, {46, 46}, {12, 28},
   {45, 27}, {47, 47}, {27, 22}, {13, 29}, {28, 23}, {14, 30}, {15, 31}, { 0, 12}}};

// Level/run code numbers of the UVLC coefficient mappings: the largest level coded through the
// table at each run, and the table [level - 1][run].
static const int max_level_chroma_dc[4] = {2, 1, 0, 0};
// Entries are the odd code numbers of positive levels, and the negative level takes the next
// number up: level 1 at run 0 is 1, level -1 is 2. Zeros fill places that max_level_chroma_dc
// keeps from being read.
static const int level_run_table_chroma_dc[2][4] = {{1, 5, 0, 0}, {3, 0, 0, 0}};
static const int max_level_16[16] = {4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
static const int level_run_table_16[4][16] = {
    {1, 3, 5, 9, 11, 13, 21, 23, 25, 27, 0, 0, 0, 0, 0, 0},
    {7, 17, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// Number of times n can be halved before it reaches 0, at most 16.
static int halvings(int n)
{
  int i = 0;
  // The count is the bit length of n, so 5 gives 3. Callers pass half of their number, which makes
  // the result the position of that number's leading one bit.
  while (i < 16 && n != 0) {
    n /= 2;
    i++;
  }
  return i;
}

void ue_to_code(int val1, int /*val2*/, int *length, int *info)
{
  // For val1 = 3, halvings(2) is 2, so the length is 5 and info is 4 - 4 = 0: the code 00100.
  int i = halvings((val1 + 1) / 2);
  *length = 2 * i + 1;
  *info = val1 + 1 - (1 << i);
}

void se_to_code(int val1, int /*val2*/, int *length, int *info)
{
  // Positive values take code number 2a - 1 and the others 2a. For -2, i is 2, the length 5 and
  // info 4 - 4 + 1 = 1, giving 00101. Zero needs the added 1 as well: it brings info from -1 to 0
  // for the one-bit code.
  int a = abs(val1);
  int i = halvings(a);
  *length = 2 * i + 1;
  *info = 2 * a - (1 << i) + (val1 <= 0 ? 1 : 0);
}

void cbp_intra_to_code(int val1, int val2, int *length, int *info)
{
  // In 4:0:0 only patterns 0 to 15 have codes; the later rows are filler. With chroma, intra
  // pattern 15 maps to code number 2 and is sent as 011.
  ue_to_code(cbp_to_code_table[img->yuv_format != 0][val1][0], val2, length, info);
}

void cbp_inter_to_code(int val1, int val2, int *length, int *info)
{
  ue_to_code(cbp_to_code_table[img->yuv_format != 0][val1][1], val2, length, info);
}

// Shared tail of the two level/run mappings; n is the code number plus one, without the sign.
static void level_run_code(int n, int sign, int *length, int *info)
{
  // n is even on both the table and the formula path, so its low bit is free to take the sign
  // without a carry into the prefix.
  int i = halvings(n / 2);
  *length = 2 * i + 1;
  *info = n - (1 << i) + sign;
}

void level_run_chroma_dc_to_code(int level, int run, int *length, int *info)
{
  if (level == 0) {
    *length = 1;  // end of block
    // info stays unset here, which is harmless because symbol_to_uvlc keeps no info bits at length
    // 1 and produces the single bit 1.
    return;
  }
  int sign = level < 0 ? 1 : 0;
  int a = abs(level);
  int m = max_level_chroma_dc[run];
  // Levels above the table's limit for their run are numbered by formula, in steps of 8 per level
  // and 2 per run. Level 1 at run 2 gives n = 8 + 4 = 12, hence length 7 and info 4.
  int n = a <= m ? level_run_table_chroma_dc[a - 1][run] + 1 : (a - m) * 8 + 2 * run;
  level_run_code(n, sign, length, info);
}

void level_run_16_to_code(int level, int run, int *length, int *info)
{
  if (level == 0) {
    *length = 1;
    return;
  }
  int sign = level < 0 ? 1 : 0;
  int a = abs(level);
  int m = max_level_16[run];
  // Level -5 at run 2 exceeds the limit of 2, so n = 3 * 32 + 4 = 100; level_run_code then gives
  // length 13 and info 100 - 64 + 1 = 37. From run 10 on the limit is 0 and every level goes this
  // way. run must lie in 0 to 15.
  int n = a <= m ? level_run_table_16[a - 1][run] + 1 : (a - m) * 32 + 2 * run;
  level_run_code(n, sign, length, info);
}

void symbol_to_uvlc(SyntaxElement *se)
{
  // The length is odd, 2k + 1, with k suffix bits below a marker one. The k leading zeros need no
  // work, as the bits above the marker are already 0.
  int suffix_len = se->length / 2;
  se->bit_pattern = (1u << suffix_len) | ((unsigned)se->info & ((1u << suffix_len) - 1));
}

void symbol_to_vlc(SyntaxElement *se)
{
  // Shifting a 32-bit value by 32 is undefined in C++, so full-width codes skip the mask.
  se->bit_pattern = se->length >= 32 ? (unsigned)se->info
                                      : (unsigned)se->info & ((1u << se->length) - 1);
}

void write_bits_to_stream(SyntaxElement *se, Bitstream *bitstream)
{
  // Bits go out highest first. bits_to_go counts the free places in pending_byte and is 8 when
  // none is waiting; a byte reaches streamBuffer only when it is full.
  for (int bit = se->length - 1; bit >= 0; bit--) {
    bitstream->pending_byte = (byte)((bitstream->pending_byte << 1) | ((se->bit_pattern >> bit) & 1));
    if (--bitstream->bits_to_go == 0) {
      bitstream->streamBuffer[bitstream->byte_count++] = bitstream->pending_byte;
      bitstream->bits_to_go = 8;
      bitstream->pending_byte = 0;
    }
  }
}

int write_ue(const char * /*tracename*/, int value, Bitstream *bitstream)
{
  assert(bitstream->streamBuffer != NULL);
  SyntaxElement se = {};
  se.val1 = value;
  ue_to_code(se.val1, 0, &se.length, &se.info);
  symbol_to_uvlc(&se);
  write_bits_to_stream(&se, bitstream);
  return se.length;
}

int write_se(const char * /*tracename*/, int value, Bitstream *bitstream)
{
  assert(bitstream->streamBuffer != NULL);
  SyntaxElement se = {};
  se.val1 = value;
  se_to_code(se.val1, 0, &se.length, &se.info);
  symbol_to_uvlc(&se);
  write_bits_to_stream(&se, bitstream);
  return se.length;
}

int write_u1(const char * /*tracename*/, int value, Bitstream *bitstream)
{
  assert(bitstream->streamBuffer != NULL);
  SyntaxElement se = {};
  se.length = 1;
  se.bit_pattern = (unsigned)value & 1;
  write_bits_to_stream(&se, bitstream);
  return 1;
}

int write_un(int n, const char * /*tracename*/, int value, Bitstream *bitstream)
{
  assert(bitstream->streamBuffer != NULL);
  SyntaxElement se = {};
  se.length = n;
  se.info = value;
  // Only the low n bits of value are written, unless n is 32 or more.
  symbol_to_vlc(&se);
  write_bits_to_stream(&se, bitstream);
  return n;
}

int uvlc_write_syntax_element(SyntaxElement *se, DataPartition *dp)
{
  // map_fn must be set beforehand; it fills length and info, which symbol_to_uvlc needs next.
  // Header elements do not mark the partition as holding data.
  se->map_fn(se->val1, se->val2, &se->length, &se->info);
  symbol_to_uvlc(se);
  write_bits_to_stream(se, dp->bitstream);
  if (se->kind != SE_HEADER)
    dp->bitstream->has_data = 1;
  return se->length;
}

int uvlc_write_intra_pred_mode(SyntaxElement *se, DataPartition *dp)
{
  if (se->val1 == -1) {
    // prev_intra_pred_mode_flag 1: the predicted mode
    se->length = 1;
    se->info = 0;
    se->bit_pattern = 1;
  } else {
    // flag 0 and the 3-bit rem_intra_pred_mode
    se->length = 4;
    se->info = se->val1;
    // The mask leaves the fourth bit 0, and that bit is the flag: mode 5 is sent as 0101.
    se->bit_pattern = (unsigned)se->val1 & 7;
  }
  write_bits_to_stream(se, dp->bitstream);
  if (se->kind != SE_HEADER)
    dp->bitstream->has_data = 1;
  return se->length;
}

int write_fixed_to_stream(SyntaxElement *se, Bitstream *bitstream)
{
  // The caller supplies bit_pattern and length directly; info plays no part here.
  se->bit_pattern = se->length >= 32 ? se->bit_pattern : se->bit_pattern & ((1u << se->length) - 1);
  write_bits_to_stream(se, bitstream);
  return se->length;
}

void align_with_one_bits(Bitstream *bitstream)
{
  // An already aligned stream gets nothing. With 3 places free, the pending bits move up by 3 and
  // 0xFF >> 5 = 7 fills them with ones.
  if (bitstream->bits_to_go < 8) {
    int stuffing = bitstream->bits_to_go;
    bitstream->pending_byte =
        (byte)((bitstream->pending_byte << stuffing) | (0xFF >> (8 - stuffing)));
    bitstream->streamBuffer[bitstream->byte_count++] = bitstream->pending_byte;
    bitstream->bits_to_go = 8;
    bitstream->pending_byte = 0;
    stats->bit_use_stuffing_bits[img->type] += stuffing;
  }
}

// Appends the low `length` bits of info as the element's code.
static int write_vlc_code(SyntaxElement *se, DataPartition *dp)
{
  symbol_to_vlc(se);
  write_bits_to_stream(se, dp->bitstream);
  return se->length;
}

int write_vlc_element(SyntaxElement *se, DataPartition *dp)
{
  // The caller brings a finished code: its bits in val1 and its length in val2.
  se->info = se->val1;
  se->length = se->val2;
  return write_vlc_code(se, dp);
}

int write_coeff_token(SyntaxElement *se, DataPartition *dp)
{
  // On entry length holds the table number, not a bit count. It must be read before the code
  // length replaces it.
  int table = se->length;
  int total_coeff = se->val1;
  int trailing_ones = se->val2;
  if (table == 3) {
    // 8 <= nC: 6-bit fixed-length code
    se->length = 6;
    // Five coefficients with three trailing ones give (4 << 2) | 3 = 19, sent as 010011. No
    // coefficients takes the value 3, which would otherwise mean one coefficient with three
    // trailing ones, an impossible pair.
    se->info = total_coeff == 0 ? 3 : ((total_coeff - 1) << 2) | trailing_ones;
    if (total_coeff < 0 || total_coeff > 16 || trailing_ones < 0 || trailing_ones > 3 ||
        trailing_ones > total_coeff) {
      printf("ERROR: (numcoeff,trailingones) not valid: vlc=%d (%d, %d)\n", table, total_coeff,
             trailing_ones);
      exit(-1);
    }
    return write_vlc_code(se, dp);
  }
  // A table length of 0 marks a pair that has no code. The range tests come first so that the
  // lookup stays inside the table, and the program ends before any bit of a bad element is
  // written.
  if (table < 0 || table > 3 || total_coeff < 0 || total_coeff > 16 || trailing_ones < 0 ||
      trailing_ones > 3 || coeff_token_len[table][trailing_ones][total_coeff] == 0) {
    printf("ERROR: (numcoeff,trailingones) not valid: vlc=%d (%d, %d)\n", table, total_coeff,
           trailing_ones);
    exit(-1);
  }
  se->length = coeff_token_len[table][trailing_ones][total_coeff];
  se->info = coeff_token_code[table][trailing_ones][total_coeff];
  return write_vlc_code(se, dp);
}

int write_coeff_token_chroma_dc(SyntaxElement *se, DataPartition *dp)
{
  // Tables are chosen by chroma format, starting at yuv_format 1; format 0 gives -1 and is
  // rejected below.
  int format = img->yuv_format - 1;
  int total_coeff = se->val1;
  int trailing_ones = se->val2;
  if (format < 0 || format > 2 || total_coeff < 0 || total_coeff > 16 || trailing_ones < 0 ||
      trailing_ones > 3 || coeff_token_chroma_dc_len[format][trailing_ones][total_coeff] == 0) {
    printf("ERROR: (numcoeff,trailingones) not valid: (%d, %d)\n", total_coeff, trailing_ones);
    exit(-1);
  }
  se->length = coeff_token_chroma_dc_len[format][trailing_ones][total_coeff];
  se->info = coeff_token_chroma_dc_code[format][trailing_ones][total_coeff];
  return write_vlc_code(se, dp);
}

int write_total_zeros(SyntaxElement *se, DataPartition *dp)
{
  // As in write_coeff_token, length brings the table row in and carries the code length out.
  int row = se->length;
  int total_zeros = se->val1;
  if (row < 0 || row > 14 || total_zeros < 0 || total_zeros > 15 ||
      total_zeros_len[row][total_zeros] == 0) {
    printf("ERROR: (TotalZeros) not valid: (%d)\n", total_zeros);
    exit(-1);
  }
  se->length = total_zeros_len[row][total_zeros];
  se->info = total_zeros_code[row][total_zeros];
  return write_vlc_code(se, dp);
}

int write_total_zeros_chroma_dc(SyntaxElement *se, DataPartition *dp)
{
  int format = img->yuv_format - 1;
  int row = se->length;
  int total_zeros = se->val1;
  if (format < 0 || format > 2 || row < 0 || row > 14 || total_zeros < 0 || total_zeros > 15 ||
      total_zeros_chroma_dc_len[format][row][total_zeros] == 0) {
    printf("ERROR: (TotalZeros) not valid: (%d)\n", total_zeros);
    exit(-1);
  }
  se->length = total_zeros_chroma_dc_len[format][row][total_zeros];
  se->info = total_zeros_chroma_dc_code[format][row][total_zeros];
  return write_vlc_code(se, dp);
}

int write_run_before(SyntaxElement *se, DataPartition *dp)
{
  // length again selects the row on entry, and a zero table length rejects a run the row cannot
  // code.
  int row = se->length;
  int run = se->val1;
  if (row < 0 || row > 14 || run < 0 || run > 15 || run_before_len[row][run] == 0) {
    printf("ERROR: (run) not valid: (%d)\n", run);
    exit(-1);
  }
  se->length = run_before_len[row][run];
  se->info = run_before_code[row][run];
  return write_vlc_code(se, dp);
}

// The escape of both level codes: level_prefix 15 with a 12-bit suffix, and for larger levels
// (high bit depths, low QPs) the longer prefixes whose suffixes have level_prefix - 3 bits.
// rem is the level code past the escape's start.
static int write_level_escape(SyntaxElement *se, DataPartition *dp, int rem)
{
  int prefix = 15;
  // Each prefix covers the range following the previous one: 15 takes rem 0 to 4095, 16 takes 4096
  // to 12287. For rem 5000 the prefix is 16, the suffix 5000 - 4096 = 904 in 13 bits, and the
  // total 30 bits.
  while (prefix < 31 && rem >= (2 << (prefix - 3)) - 4096)
    prefix++;
  const int suffix_bits = prefix - 3;
  const int suffix = rem - ((1 << suffix_bits) - 4096);
  const int total = prefix + 1 + suffix_bits;
  if (total < 32) {
    se->length = total;
    se->info = (1 << suffix_bits) | suffix;
    return write_vlc_code(se, dp);
  }
  // Too long for one code word: the leading zeros first.
  se->length = prefix;
  se->info = 0;
  write_vlc_code(se, dp);
  se->length = suffix_bits + 1;
  se->info = (1 << suffix_bits) | suffix;
  write_vlc_code(se, dp);
  // Restores the whole code's length, since the two partial writes left only the second part's
  // length in the element.
  se->length = total;
  return total;
}

int write_level_vlc0(SyntaxElement *se, DataPartition *dp)
{
  // The level must be nonzero, as 0 would give a negative length. Level -3 has length 6, the code
  // 000001; level -10 has 14 zeros and then 10101.
  int level = se->val1;
  int a = abs(level);
  int sign = level < 0 ? 1 : 0;
  if (a < 8) {
    // level_prefix 2(a - 1) + sign, no suffix
    se->length = 2 * a - 1 + sign;
    se->info = 1;
  } else if (a < 16) {
    // level_prefix 14 with a 4-bit suffix
    se->length = 19;
    se->info = 16 | ((a - 8) << 1) | sign;
  } else {
    return write_level_escape(se, dp, ((a - 16) << 1) | sign);
  }
  return write_vlc_code(se, dp);
}

int write_level_vlcn(SyntaxElement *se, DataPartition *dp, int suffix_length)
{
  int level = se->val1;
  int a = abs(level);
  int sign = level < 0 ? 1 : 0;
  // suffix_length must be at least 1 and the level nonzero, or the shifts below go negative or act
  // on -1. One suffix bit is the sign, leaving shift bits for the magnitude.
  int shift = suffix_length - 1;
  // The first magnitude whose prefix would reach 15, the escape mark. With suffix_length 2 it is
  // 31. Level -6 stays below it: prefix 5 >> 1 = 2, length 5 and info 4 | 2 | 1 = 7, sent as
  // 00111.
  int escape = (15 << shift) + 1;
  if (a < escape) {
    se->length = ((a - 1) >> shift) + suffix_length + 1;
    se->info = (1 << suffix_length) | (((a - 1) & ((1 << shift) - 1)) << 1) | sign;
  } else {
    return write_level_escape(se, dp, ((a - escape) << 1) | sign);
  }
  return write_vlc_code(se, dp);
}
