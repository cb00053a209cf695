/*
 * Turns quantisation weights into the multiplier tables of the forward and inverse quantisers. At
 * start-up init_qmatrix allocates the tables, splits the matrix file into tokens, stores its
 * numbers in the qmatrix_input lists and replaces missing or rejected lists by defaults. The
 * compute functions do not read those input lists: they take scaling_list_4x4 and
 * scaling_list_8x8, or a default where use_default_scaling_matrix says so, under the flags of the
 * active parameter sets. They have to run again when the active sets or the signalled lists
 * change, and only after the allocation.
 */
#include "qmatrix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "../../common/transform_tables.h"
#include "configfile.h"
#include "global.h"
#include "memalloc.h"
#include "parset.h"

short qmatrix_input_4x4[6][16];
short qmatrix_input_8x8[2][64];
short scaling_list_4x4[6][16];
short scaling_list_8x8[2][64];
short use_default_scaling_matrix[8];

int ****level_scale_4x4_luma;
int ****inv_level_scale_4x4_luma;
int *****level_scale_4x4_chroma;
int *****inv_level_scale_4x4_chroma;
int ****level_scale_8x8_luma;
int ****inv_level_scale_8x8_luma;

// A file that names each list once has 6 * (2 + 16) + 2 * (2 + 64) = 240 tokens, well under this
// limit.
enum { MAX_MATRIX_TOKENS = 1000 };

// The order is the list index used throughout: 0 to 2 are intra 4x4, 3 to 5 inter 4x4, 6 and 7 the
// 8x8 lists. Matrix defaults and present flags use the same order.
static const char *const matrix_keywords[8] = {
    "INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV", "INTER4X4_LUMA",
    "INTER4X4_CHROMAU", "INTER4X4_CHROMAV", "INTRA8X8_LUMA", "INTER8X8_LUMA",
};

// Which lists the file gave.
static int matrix_read[8];

// Maps the common list index 0..7 onto the two arrays, so index 6 is the first 8x8 list.
static short *matrix_list(int i)
{
  return i < 6 ? qmatrix_input_4x4[i] : qmatrix_input_8x8[i - 6];
}

static const short *matrix_default(int i)
{
  static const short *const defaults[8] = {Default_4x4_Intra, Default_4x4_Intra, Default_4x4_Intra,
                                           Default_4x4_Inter, Default_4x4_Inter, Default_4x4_Inter,
                                           Default_8x8_Intra, Default_8x8_Inter};
  return defaults[i];
}

void alloc_level_scale(void)
{
  get_mem4Dint(&level_scale_4x4_luma, 2, 6, 4, 4);
  get_mem4Dint(&inv_level_scale_4x4_luma, 2, 6, 4, 4);
  get_mem5Dint(&level_scale_4x4_chroma, 2, 2, 6, 4, 4);
  get_mem5Dint(&inv_level_scale_4x4_chroma, 2, 2, 6, 4, 4);
  get_mem4Dint(&level_scale_8x8_luma, 2, 6, 8, 8);
  get_mem4Dint(&inv_level_scale_8x8_luma, 2, 6, 8, 8);
}

// The dimensions must match those in alloc_level_scale. The pointers are cleared so that no stale
// table address remains.
void free_level_scale(void)
{
  free_mem4Dint(level_scale_4x4_luma, 2, 6);
  free_mem4Dint(inv_level_scale_4x4_luma, 2, 6);
  free_mem5Dint(level_scale_4x4_chroma, 2, 2, 6);
  free_mem5Dint(inv_level_scale_4x4_chroma, 2, 2, 6);
  free_mem4Dint(level_scale_8x8_luma, 2, 6);
  free_mem4Dint(inv_level_scale_8x8_luma, 2, 6);
  level_scale_4x4_luma = inv_level_scale_4x4_luma = nullptr;
  level_scale_4x4_chroma = inv_level_scale_4x4_chroma = nullptr;
  level_scale_8x8_luma = inv_level_scale_8x8_luma = nullptr;
}

// Walks the text once, writing terminators over separators and recording where each token starts.
// in_item says that a token is already open, in_string that the walk is between quotes, where
// blanks do not split. The tokens point into text, so the buffer must outlive them.
int tokenise_matrix_text(char *text, char **tokens, int max)
{
  int n = 0;
  int in_string = 0, in_item = 0;
  auto add = [&](char *p) {
    if (n >= max) {
      snprintf(error_text, ERROR_TEXT_SIZE,
               " Parsing error in config file: more than %d items in the file.", max);
      report_error_and_exit(error_text, 300);
    }
    tokens[n++] = p;
  };
  for (char *p = text; *p;) {
    switch (*p) {
    // A carriage return neither ends a token nor starts one; after a number it stays in the token,
    // where strtol stops before it.
    case '\r':
      p++;
      break;
    case '#':
      *p = '\0';
      p++;
      while (*p && *p != '\n')
        p++;
      // A comment also closes an open quote, so an unbalanced quote cannot swallow the following
      // lines.
      in_string = in_item = 0;
      break;
    case '\n':
      *p++ = '\0';
      in_string = in_item = 0;
      break;
    case ' ':
    case '\t':
      if (in_string) {
        p++;
      } else {
        *p++ = '\0';
        in_item = 0;
      }
      break;
    case '"':
      *p++ = '\0';
      // An opening quote starts a token just behind itself, even an empty one; the closing quote
      // has already become its terminator.
      if (!in_string) {
        add(p);
        in_item = !in_item;
      } else {
        in_item = 0;
      }
      in_string = !in_string;
      break;
    case ',':
      // The comma stays with the token before it; the next character starts a new one.
      p++;
      // No terminator is written at a comma. In "16,18" the first token therefore reads "16,18"
      // and the second "18"; strtol stops at the comma and still gets 16 from the first.
      if (!in_string)
        in_item = 0;
      break;
    default:
      if (!in_item && !in_string) {
        add(p);
        in_item = 1;
      }
      p++;
    }
  }
  return n;
}

void read_matrix_values(char **tokens, int ntokens, int first, int count, const char *keyword,
                        long *values)
{
  // The caller must make sure that tokens[first + 1] exists; both parsers do so by looping only
  // while i < n - 1.
  if (strcmp(tokens[first + 1], "=") != 0)
    report_error_and_exit(
        " Parsing error in config file: '=' expected as the second token in each item.", 300);
  // A 4x4 list at token 0 needs 18 tokens: the keyword, the equals sign and 16 values.
  if (first + 2 + count > ntokens) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             " Parsing error: the values of %s run past the end of the file.", keyword);
    report_error_and_exit(error_text, 300);
  }
  for (int k = 0; k < count; k++) {
    const char *t = tokens[first + 2 + k];
    char *end;
    values[k] = strtol(t, &end, 10);
    // Only a token without a leading number fails; trailing characters such as the comma are
    // accepted.
    if (end == t) {
      snprintf(error_text, ERROR_TEXT_SIZE,
               " Parsing error: Expected numerical value for Parameter of %s, found '%s'.",
               keyword, t);
      report_error_and_exit(error_text, 300);
    }
  }
}

// Reads the file as a run of items, each a keyword, an equals sign and 16 or 64 values. Lists may
// come in any order, and a repeated keyword overwrites the earlier values. The text is changed in
// place by the tokeniser.
void parse_qmatrix_file(char *text)
{
  static char *tokens[MAX_MATRIX_TOKENS];
  const int n = tokenise_matrix_text(text, tokens, MAX_MATRIX_TOKENS);
  int i = 0;
  while (i < n - 1) {
    int list = -1;
    for (int k = 0; k < 8; k++)
      if (strcmp(tokens[i], matrix_keywords[k]) == 0)
        list = k;
    if (list < 0) {
      snprintf(error_text, ERROR_TEXT_SIZE,
               " Parsing error in config file: Parameter Name '%s' not recognized.", tokens[i]);
      report_error_and_exit(error_text, 300);
    }
    const int count = list < 6 ? 16 : 64;
    long values[64];
    read_matrix_values(tokens, n, i, count, matrix_keywords[list], values);
    short *dst = matrix_list(list);
    // For example, 65552 would wrap to 16 in a short and look valid; clamped to 32767 it is caught
    // by check_qmatrix_lists.
    for (int k = 0; k < count; k++) {
      // Values beyond 16 bits stay out of range rather than wrapping into it.
      const long v = values[k] < -32768 ? -32768 : values[k] > 32767 ? 32767 : values[k];
      dst[k] = (short)v;
    }
    matrix_read[list] = 1;
    printf(".");
    // Steps over the whole item, 18 tokens for a 4x4 list or 66 for an 8x8 list, to land on the
    // next keyword.
    i += 2 + count;
  }
}

void check_qmatrix_lists(void)
{
  for (int i = 0; i < 8; i++) {
    // Lists that are not configured keep whatever they hold.
    if (input->ScalingListPresentFlag[i] == 0)
      continue;
    const int count = i < 6 ? 16 : 64;
    short *list = matrix_list(i);
    if (!matrix_read[i]) {
      printf("\n%s matrix definition not found. Setting default values.", matrix_keywords[i]);
      memcpy(list, matrix_default(i), count * sizeof(short));
      continue;
    }
    for (int k = 0; k < count; k++)
      if (list[k] < 0 || list[k] > 255) {
        printf("\n%s value exceed range. (Value must be 1 to 255)\n", matrix_keywords[i]);
        printf("Setting default values for this matrix.");
        // One bad entry replaces the whole list, so file values and defaults are not mixed within
        // a matrix.
        memcpy(list, matrix_default(i), count * sizeof(short));
        break;
      }
  }
}

void init_qmatrix(void)
{
  alloc_level_scale();
  // Cleared first, so that lists found by an earlier parse do not count as read now.
  for (int i = 0; i < 8; i++)
    matrix_read[i] = 0;
  char *text = nullptr;
  if (input->ScalingMatrixPresentFlag) {
    printf("Parsing QMatrix file %s ", input->QmatrixFile);
    text = GetConfigFileContent(input->QmatrixFile);
    if (text != nullptr) {
      parse_qmatrix_file(text);
    } else {
      printf("\nError: %s\nProceeding with default values for all matrices.", error_text);
      fprintf(stderr, "Error: %s\nProceeding with default values for all matrices.\n", error_text);
    }
    // Runs even when the file could not be read: no list is then marked as read, and every
    // configured one gets its default.
    check_qmatrix_lists();
    printf("\n");
    for (int i = 0; i < 8; i++)
      use_default_scaling_matrix[i] = 0;
  }
  // The tokens point into text, but the values have been copied out by now. Without a file this
  // frees a null pointer, which does nothing.
  free(text);
}

// The weights of list i for the current parameter sets: the signalled list, or its default
// when the list is not present or signals the default.
static const short *signalled_weights(int i, int present)
{
  if (!present || use_default_scaling_matrix[i])
    return matrix_default(i);
  return i < 6 ? scaling_list_4x4[i] : scaling_list_8x8[i - 6];
}

// Builds one forward and one inverse table for the six values of qp % 6. The weight divides the
// forward multiplier and multiplies the inverse scale, with 16 as the neutral weight. With weight
// 32, a forward coefficient of 13107 becomes 6553 and an inverse one of 10 becomes 320. A null w
// means flat weights.
static void fill_4x4(int ***scale, int ***inv, const short *w)
{
  for (int k = 0; k < 6; k++)
    for (int u = 0; u < 4; u++)
      for (int v = 0; v < 4; v++) {
        // The lists are in raster order and u is the column, so position [u][v] reads entry u + 4
        // * v.
        const int W = w ? w[u + 4 * v] : 16;
        scale[k][u][v] = quant_coef_4x4[k][u][v] * 16 / W;
        inv[k][u][v] = dequant_coef_4x4[k][u][v] * W;
      }
}

static void copy_4x4(int ***dst_scale, int ***dst_inv, int ***scale, int ***inv)
{
  for (int k = 0; k < 6; k++)
    for (int u = 0; u < 4; u++)
      for (int v = 0; v < 4; v++) {
        dst_scale[k][u][v] = scale[k][u][v];
        dst_inv[k][u][v] = inv[k][u][v];
      }
}

void compute_level_scale_4x4(void)
{
  // A parameter set that is not active counts as one without matrices.
  const int sps_flag = active_sps ? active_sps->seq_scaling_matrix_present_flag : 0;
  const int pps_flag = active_pps ? active_pps->pic_scaling_matrix_present_flag : 0;
  if (!sps_flag && !pps_flag) {
    // Flat weight 16 everywhere.
    for (int intra = 0; intra < 2; intra++) {
      fill_4x4(level_scale_4x4_luma[intra], inv_level_scale_4x4_luma[intra], nullptr);
      for (int uv = 0; uv < 2; uv++)
        fill_4x4(level_scale_4x4_chroma[uv][intra], inv_level_scale_4x4_chroma[uv][intra], nullptr);
    }
    return;
  }
  int p[6] = {0, 0, 0, 0, 0, 0};
  if (sps_flag)
    for (int i = 0; i < 6; i++)
      p[i] = active_sps->seq_scaling_list_present_flag[i];
  if (pps_flag)
    for (int i = 0; i < 6; i++) {
      // For the two luma lists either parameter set is enough. For a chroma list the picture flag
      // replaces the sequence flag: if the sequence gives list 1 and the picture does not, p[1]
      // becomes 0 and Cb copies luma.
      if (i == 0 || i == 3)
        p[i] |= active_pps->pic_scaling_list_present_flag[i];
      else
        p[i] = active_pps->pic_scaling_list_present_flag[i];
    }
  // Intra (lists 0..2) and inter (lists 3..5): a chroma list that is not present falls back
  // to the list before it.
  for (int intra = 1; intra >= 0; intra--) {
    const int base = intra ? 0 : 3;
    // Luma goes first, then Cb, then Cr, because each fallback below copies the table filled just
    // before it. Luma has nothing to copy and falls back to the default list.
    fill_4x4(level_scale_4x4_luma[intra], inv_level_scale_4x4_luma[intra],
             signalled_weights(base, p[base]));
    for (int uv = 0; uv < 2; uv++) {
      const int list = base + 1 + uv;
      // A list that is present can still resolve to its default through
      // use_default_scaling_matrix.
      if (p[list]) {
        fill_4x4(level_scale_4x4_chroma[uv][intra], inv_level_scale_4x4_chroma[uv][intra],
                 signalled_weights(list, 1));
      } else if (uv == 0) {
        copy_4x4(level_scale_4x4_chroma[0][intra], inv_level_scale_4x4_chroma[0][intra],
                 level_scale_4x4_luma[intra], inv_level_scale_4x4_luma[intra]);
      } else {
        copy_4x4(level_scale_4x4_chroma[1][intra], inv_level_scale_4x4_chroma[1][intra],
                 level_scale_4x4_chroma[0][intra], inv_level_scale_4x4_chroma[0][intra]);
      }
    }
  }
}

static void fill_8x8(int ***scale, int ***inv, const short *w)
{
  for (int k = 0; k < 6; k++)
    for (int u = 0; u < 8; u++)
      for (int v = 0; v < 8; v++) {
        const int W = w ? w[u + 8 * v] : 16;
        scale[k][u][v] = quant_coef_8x8[k][u][v] * 16 / W;
        inv[k][u][v] = dequant_coef_8x8[k][u][v] * W;
      }
}

void compute_level_scale_8x8(void)
{
  const int sps_flag = active_sps ? active_sps->seq_scaling_matrix_present_flag : 0;
  const int pps_flag = active_pps ? active_pps->pic_scaling_matrix_present_flag : 0;
  if (!sps_flag && !pps_flag) {
    for (int intra = 0; intra < 2; intra++)
      fill_8x8(level_scale_8x8_luma[intra], inv_level_scale_8x8_luma[intra], nullptr);
    return;
  }
  for (int intra = 0; intra < 2; intra++) {
    // List 6 holds the intra weights and list 7 the inter weights, while the tables have inter at
    // index 0. With no chroma lists of this size, the flags of both sets are simply combined.
    const int i = intra ? 6 : 7;
    int present = 0;
    if (sps_flag)
      present |= active_sps->seq_scaling_list_present_flag[i];
    if (pps_flag)
      present |= active_pps->pic_scaling_list_present_flag[i];
    fill_8x8(level_scale_8x8_luma[intra], inv_level_scale_8x8_luma[intra],
             signalled_weights(i, present));
  }
}
