/*
 * Prepares the rounding offsets that the quantisers add before their shift. init_qoffsets clears
 * the input lists, optionally fills them from a file through the tokeniser of the quantisation
 * matrices, and then makes either those lists or the built-in constants active. The compute
 * functions pick the active lists for the slice type in img and scale them for each of the 13
 * qp_per values. They must therefore run again when the slice type, the reference status or the
 * active lists change.
 */
#include "qoffsets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "configfile.h"
#include "global.h"
#include "memalloc.h"
#include "qmatrix.h"

short qoffset_input_4x4[QOFFSET_LISTS_4x4][16];
short qoffset_input_8x8[QOFFSET_LISTS_8x8][64];
short qoffset_4x4[QOFFSET_LISTS_4x4][16];
short qoffset_8x8[QOFFSET_LISTS_8x8][64];
int ****level_offset_4x4_luma;
int *****level_offset_4x4_chroma;
int ****level_offset_8x8_luma;
int adaptive_rounding_weight;

// A file that names each list once has 15 * 18 + 5 * 66 = 600 tokens.
enum { MAX_OFFSET_TOKENS = 1000 };

// Lists come in groups of three, luma, Cb and Cr, and the groups in the order intra in I, P and B
// slices, then inter in P and B slices. compute_level_offsets_4x4 relies on these positions.
static const char *const offset_keywords_4x4[QOFFSET_LISTS_4x4] = {
    "INTRA4X4_LUMA_INTRA",    "INTRA4X4_CHROMAU_INTRA",  "INTRA4X4_CHROMAV_INTRA",
    "INTRA4X4_LUMA_INTERP",   "INTRA4X4_CHROMAU_INTERP", "INTRA4X4_CHROMAV_INTERP",
    "INTRA4X4_LUMA_INTERB",   "INTRA4X4_CHROMAU_INTERB", "INTRA4X4_CHROMAV_INTERB",
    "INTER4X4_LUMA_INTERP",   "INTER4X4_CHROMAU_INTERP", "INTER4X4_CHROMAV_INTERP",
    "INTER4X4_LUMA_INTERB",   "INTER4X4_CHROMAU_INTERB", "INTER4X4_CHROMAV_INTERB",
};
static const char *const offset_keywords_8x8[QOFFSET_LISTS_8x8] = {
    "INTRA8X8_LUMA_INTRA", "INTRA8X8_LUMA_INTERP", "INTRA8X8_LUMA_INTERB",
    "INTER8X8_LUMA_INTERP", "INTER8X8_LUMA_INTERB",
};

// About a third of a step for the intra blocks of I slices, a sixth for everything else.
static const short default_offset_4x4[QOFFSET_LISTS_4x4] = {682, 682, 682, 342, 342, 342, 342, 342,
                                                            342, 342, 342, 342, 342, 342, 342};
static const short default_offset_8x8[QOFFSET_LISTS_8x8] = {682, 342, 342, 342, 342};

// The level offsets are the list values shifted under the quantisation shift, up to 12 + 4
// bits (4x4) and 12 + 5 bits (8x8); values beyond these limits would overflow them.
enum {
  // The largest shifts are 16 and 17 bits: 32767 * 65536 = 2147418112 and 16383 * 131072 =
  // 2147352576 both just fit an int. The negative limits, one further from 0, reach exactly the
  // lowest int.
  OFFSET_LIMIT_4x4 = 32767,
  OFFSET_LIMIT_8x8 = 16383,
};

void alloc_level_offsets(void)
{
  get_mem4Dint(&level_offset_4x4_luma, 2, 13, 4, 4);
  get_mem5Dint(&level_offset_4x4_chroma, 2, 2, 13, 4, 4);
  get_mem4Dint(&level_offset_8x8_luma, 2, 13, 8, 8);
}

// The dimensions must match those in alloc_level_offsets.
void free_level_offsets(void)
{
  free_mem4Dint(level_offset_4x4_luma, 2, 13);
  free_mem5Dint(level_offset_4x4_chroma, 2, 2, 13);
  free_mem4Dint(level_offset_8x8_luma, 2, 13);
  level_offset_4x4_luma = nullptr;
  level_offset_4x4_chroma = nullptr;
  level_offset_8x8_luma = nullptr;
}

// Works like parse_qmatrix_file, but an offset out of range ends the program rather than being
// clamped or replaced. Lists that the file does not name keep what they held before the call.
void parse_qoffset_file(char *text)
{
  static char *tokens[MAX_OFFSET_TOKENS];
  const int n = tokenise_matrix_text(text, tokens, MAX_OFFSET_TOKENS);
  int i = 0;
  while (i < n - 1) {
    short *dst = nullptr;
    int count = 0, limit = 0;
    const char *keyword = nullptr;
    // Both keyword tables are searched, and the match decides the destination, the number of
    // values and the range allowed.
    for (int k = 0; k < QOFFSET_LISTS_4x4; k++)
      if (strcmp(tokens[i], offset_keywords_4x4[k]) == 0)
        dst = qoffset_input_4x4[k], count = 16, limit = OFFSET_LIMIT_4x4, keyword = offset_keywords_4x4[k];
    for (int k = 0; k < QOFFSET_LISTS_8x8; k++)
      if (strcmp(tokens[i], offset_keywords_8x8[k]) == 0)
        dst = qoffset_input_8x8[k], count = 64, limit = OFFSET_LIMIT_8x8, keyword = offset_keywords_8x8[k];
    if (dst == nullptr) {
      snprintf(error_text, ERROR_TEXT_SIZE,
               " Parsing error in config file: Parameter Name '%s' not recognized.", tokens[i]);
      report_error_and_exit(error_text, 300);
    }
    long values[64];
    read_matrix_values(tokens, n, i, count, keyword, values);
    for (int k = 0; k < count; k++) {
      if (values[k] < -limit - 1 || values[k] > limit) {
        snprintf(error_text, ERROR_TEXT_SIZE,
                 " Parsing error: offset %ld of %s out of range (%d to %d).", values[k], keyword,
                 -limit - 1, limit);
        report_error_and_exit(error_text, 500);
      }
      dst[k] = (short)values[k];
    }
    printf(".");
    i += 2 + count;
  }
}

// Copies to the active lists, so it has to run after the file is parsed. With the flag set, the
// input lists are taken whole, including lists left at zero.
void set_default_qoffsets(void)
{
  if (input->OffsetMatrixPresentFlag) {
    memcpy(qoffset_4x4, qoffset_input_4x4, sizeof qoffset_4x4);
    memcpy(qoffset_8x8, qoffset_input_8x8, sizeof qoffset_8x8);
    return;
  }
  for (int list = 0; list < QOFFSET_LISTS_4x4; list++)
    for (int t = 0; t < 16; t++)
      qoffset_4x4[list][t] = default_offset_4x4[list];
  for (int list = 0; list < QOFFSET_LISTS_8x8; list++)
    for (int t = 0; t < 64; t++)
      qoffset_8x8[list][t] = default_offset_8x8[list];
}

void init_qoffsets(void)
{
  alloc_level_offsets();
  // Zeroes the input lists before the parse, which gives a defined value to each list the file
  // leaves out.
  memset(qoffset_input_4x4, 0, sizeof qoffset_input_4x4);
  memset(qoffset_input_8x8, 0, sizeof qoffset_input_8x8);
  if (input->OffsetMatrixPresentFlag) {
    printf("Parsing Quantization Offset Matrix file %s ", input->QOffsetMatrixFile);
    char *text = GetConfigFileContent(input->QOffsetMatrixFile);
    if (text != nullptr) {
      parse_qoffset_file(text);
    } else {
      printf("\nError: %s\nProceeding with default values for all matrices.", error_text);
      fprintf(stderr, "Error: %s\nProceeding with default values for all matrices.\n", error_text);
      // Clearing the flag makes set_default_qoffsets take the built-in offsets; otherwise it would
      // activate the zeroed input lists.
      input->OffsetMatrixPresentFlag = 0;
    }
    printf("\n");
    free(text);
  }
  set_default_qoffsets();
}

// Slice class of img->type: SP counts as P, SI as I.
static int slice_class(void)
{
  switch (img->type) {
  case B_SLICE:
    return B_SLICE;
  case I_SLICE:
  case SI_SLICE:
    return I_SLICE;
  default:
    return P_SLICE;
  }
}

void compute_level_offsets_4x4(void)
{
  const int cls = slice_class();
  // The first index is 1 for a picture used as reference and 0 for one that is not.
  adaptive_rounding_weight = input->AdaptRndWFactor[img->nal_reference_idc != 0][cls];

  // First list of the intra and inter tables (luma; Cb and Cr follow).
  const int intra_list = cls == I_SLICE ? 0 : cls == P_SLICE ? 3 : 6;
  const int inter_list = cls == B_SLICE ? 12 : 9;
  for (int q = 0; q < 13; q++)
    for (int u = 0; u < 4; u++)
      for (int v = 0; v < 4; v++) {
        const int t = u + 4 * v;
        // A multiplication: the lists may hold negative offsets.
        const int scale = 1 << (q + 4);
        // An offset counts 1/2048 of a step, and 2048 * 16 = 32768 is a whole step at q = 0,
        // doubling with each q. So 682 becomes 10912 at q = 0, and 342 becomes 22413312 at q = 12.
        for (int intra = 0; intra < 2; intra++) {
          const int list = intra ? intra_list : inter_list;
          level_offset_4x4_luma[intra][q][u][v] = qoffset_4x4[list][t] * scale;
          level_offset_4x4_chroma[0][intra][q][u][v] = qoffset_4x4[list + 1][t] * scale;
          level_offset_4x4_chroma[1][intra][q][u][v] = qoffset_4x4[list + 2][t] * scale;
        }
      }
}

void compute_level_offsets_8x8(void)
{
  const int cls = slice_class();
  // There is one list per case here, without chroma, so the positions are 0, 1, 2 for intra in I,
  // P, B and 3, 4 for inter in P, B.
  const int intra_list = cls == I_SLICE ? 0 : cls == B_SLICE ? 2 : 1;
  const int inter_list = cls == B_SLICE ? 4 : 3;
  for (int q = 0; q < 13; q++)
    for (int u = 0; u < 8; u++)
      for (int v = 0; v < 8; v++) {
        const int t = u + 8 * v;
        // One bit more than for 4x4 blocks: a whole step is 2048 * 32 = 65536 at q = 0.
        const int scale = 1 << (q + 5);
        level_offset_8x8_luma[1][q][u][v] = qoffset_8x8[intra_list][t] * scale;
        level_offset_8x8_luma[0][q][u][v] = qoffset_8x8[inter_list][t] * scale;
      }
}
