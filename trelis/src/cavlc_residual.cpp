/*
 * Reads one CAVLC block into levels and runs. The nonzero counts of the left and upper blocks
 * choose the coeff_token table; then come the signs of the trailing ones, the other levels, the
 * total of zeros and the runs. Each block other than chroma DC leaves its own count in
 * img->nonzero_counts, where later predictions find it, so blocks must be read in decoding order.
 * The bitstream sends coefficients from the last in scanning order to the first, while the arrays
 * are filled in scanning order. Counts that cannot fit the block end in bad_residual.
 */
#include "cavlc_residual.h"
#include "macroblock.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/transform_tables.h"
#include "inter_pred.h"
#include "intra8x8_pred.h"
#include "intra_pred.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "motion.h"
#include "parset.h"
#include "erc_api.h"
#include "arideco.h"
#include "residue_transform.h"
#include "luma_add_modes.h"
#include "luma_add_reconstruct.h"
#include "sp_reconstruct.h"
#include "transform.h"
#include "transform8x8.h"
#include "vlc.h"
#include "fmo.h"
#include "cabac.h"

// Expects pix as nnz_position filled it. The verdict is written back to pix->available as well as
// returned, and the callers index nonzero_counts only when it is nonzero.
static int nnz_neighbour(ImageState *img, NeighbourPosition *pix)
{
  // Only an intra macroblock loses its inter neighbours' counts (their residual may be lost
  // with its partition); an inter macroblock sees them all.
  if (pix->available && active_pps->constrained_intra_pred_flag &&
      img->currentSlice->partition_mode == 1 && mb_is_intra(&img->mb_data[img->current_mb_nr]))
    pix->available = img->intra_block[pix->mb_addr];
  return pix->available;
}

// The block left of (xN -1) or above (yN -1) block (bx, by); inside the macroblock it is the
// macroblock's own, whatever the frame structure.
static void nnz_position(ImageState *img, int chroma, int bx, int by, int xN, int yN, NeighbourPosition *pix)
{
  // For bx 2, by 1 and xN -1 this gives block (1, 1) of the current macroblock. Only a step off
  // the left column or the top row needs the neighbour lookup below.
  if ((xN == 0 || bx > 0) && (yN == 0 || by > 0)) {
    pix->available = 1;
    pix->mb_addr = img->current_mb_nr;
    pix->x = bx + (xN < 0 ? -1 : 0);
    pix->y = by + (yN < 0 ? -1 : 0);
    return;
  }
  if (chroma)
    get_neighbour_4x4_chroma(img->current_mb_nr, bx, by, xN, yN, pix);
  else
    get_neighbour_4x4_luma(img->current_mb_nr, bx, by, xN, yN, pix);
}

// Two neighbours give their average rounded up, so 3 and 4 predict 4. One neighbour gives its own
// count, and none leaves the sum at 0.
static int combine_nnz(int count, int sum)
{
  if (count == 2)
    return (sum + 1) >> 1;
  return sum;
}

int predict_nnz_luma(ImageState *img, int i, int j)
{
  NeighbourPosition pix;
  int count = 0, sum = 0;
  nnz_position(img, 0, i, j, -1, 0, &pix);
  if (nnz_neighbour(img, &pix)) {
    sum += img->nonzero_counts[pix.mb_addr][pix.x][pix.y];
    count++;
  }
  nnz_position(img, 0, i, j, 0, -1, &pix);
  if (nnz_neighbour(img, &pix)) {
    sum += img->nonzero_counts[pix.mb_addr][pix.x][pix.y];
    count++;
  }
  return combine_nnz(count, sum);
}

int predict_nnz_chroma(ImageState *img, int i, int j)
{
  NeighbourPosition pix;
  int count = 0, sum = 0;
  int bx, by, col_base, row_off;
  // Chroma counts lie below the four luma rows of nonzero_counts. In 4:4:4 the planes are stacked,
  // so j 9 is row 1 of the plane starting at row 8. Otherwise they lie side by side in column
  // pairs, so i 3, j 5 is block (1, 1) of the pair starting at column 2.
  if (dec_picture->chroma_format_idc == YUV444) {
    row_off = j < 8 ? 4 : 8;
    bx = i;
    by = j - row_off;
    col_base = 0;
  } else {
    row_off = 4;
    bx = i % 2;
    by = j - 4;
    col_base = (i / 2) * 2;
  }
  // The lookup works in coordinates of one plane; col_base and row_off lead back to the same
  // plane's counts in whichever macroblock it finds.
  nnz_position(img, 1, bx, by, -1, 0, &pix);
  if (nnz_neighbour(img, &pix)) {
    sum += img->nonzero_counts[pix.mb_addr][col_base + pix.x][pix.y + row_off];
    count++;
  }
  nnz_position(img, 1, bx, by, 0, -1, &pix);
  if (nnz_neighbour(img, &pix)) {
    sum += img->nonzero_counts[pix.mb_addr][col_base + pix.x][pix.y + row_off];
    count++;
  }
  return combine_nnz(count, sum);
}

// The callers go on to use the values they have just checked, so this must not return.
void bad_residual(const char *what)
{
  snprintf(error_text, ERROR_TEXT_SIZE, "readCoeff4x4_CAVLC: %s at mb %d", what, img->current_mb_nr);
  report_error_and_exit(error_text, 600);
}

// On return levels[k] is the k-th nonzero coefficient in scanning order and runs[k] the number of
// zeros directly before it. Entries from the count up to the block's capacity are zero. For chroma
// DC, i and j are not used.
void readCoeff4x4_CAVLC(ImageState *img, DecoderOptions *inp, int block_type, int i, int j,
                        int levels[16], int runs[16], int *number_of_coefficients)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int intra = mb_is_intra(mb);
  int max_coeff, kind, nc = 0;

  switch (block_type) {
  case Luma:
    max_coeff = 16;
    kind = intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER;
    nc = predict_nnz_luma(img, i, j);
    break;
  case Lum16DC:
    max_coeff = 16;
    kind = SE_LUM_DC_INTRA;
    nc = predict_nnz_luma(img, i, j);
    break;
  // The DC coefficient of such a block travels in the Lum16DC block, which leaves room for 15
  // here.
  case Lum16AC:
    max_coeff = 15;
    kind = SE_LUM_AC_INTRA;
    nc = predict_nnz_luma(img, i, j);
    break;
  // Chroma DC has a coeff_token table of its own, so nc stays 0 and no neighbour is consulted.
  case ChrDC:
    max_coeff = img->num_cdc_coeff;
    kind = intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER;
    break;
  case ChrAC:
    max_coeff = 15;
    kind = intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER;
    nc = predict_nnz_chroma(img, i, j);
    break;
  default:
    report_error_and_exit("readCoeff4x4_CAVLC: invalid block type", 600);
  }

  DataPartition *dp = partition_of_kind(kind);
  SyntaxElement se;
  memset(&se, 0, sizeof(se));
  se.kind = kind;

  if (block_type == ChrDC) {
    read_coeff_token_chroma_dc(&se, dp);
  } else {
    // val1 carries the table choice in and the coefficient count out; a prediction of 4 to 7, for
    // example, selects table 2.
    se.val1 = nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3));
    read_coeff_token(&se, dp);
  }
  int num_coeff = se.val1;
  int num_trailing = se.val2;
  // A coeff_token may announce more coefficients than the block holds.
  if (num_coeff < 0 || num_coeff > max_coeff || num_trailing < 0 || num_trailing > 3 || num_trailing > num_coeff)
    bad_residual("TotalCoeff exceeds the block");
  // Stored before the early return below, so that an empty block also replaces the count left at
  // this position.
  if (block_type != ChrDC)
    img->nonzero_counts[img->current_mb_nr][i][j] = num_coeff;

  for (int k = 0; k < max_coeff; k++) {
    levels[k] = 0;
    runs[k] = 0;
  }
  *number_of_coefficients = num_coeff;
  if (num_coeff == 0)
    return;

  // The signs come as one group whose first bit belongs to the last coefficient. With 5
  // coefficients, 2 trailing ones and bits 10, levels[4] becomes -1 and levels[3] becomes 1.
  if (num_trailing > 0) {
    se.length = num_trailing;
    se.info = 0;
    read_fixed_length(&se, dp->bitstream);
    int code = se.info;
    int ntr = num_trailing;
    for (int k = num_coeff - 1; k > num_coeff - 1 - num_trailing; k--) {
      ntr--;
      levels[k] = ((code >> ntr) & 1) ? -1 : 1;
    }
  }

  if (num_coeff > num_trailing) {
    // With fewer than three trailing ones the next level cannot be 1 or -1, since it would have
    // been counted among them. The stream therefore sends its magnitude less one, and a read value
    // of -1 means -2.
    int level_two_or_higher = !(num_coeff > 3 && num_trailing == 3);
    int suffix_length = (num_coeff > 10 && num_trailing < 3) ? 1 : 0;
    static const int inc_threshold[7] = {0, 3, 6, 12, 24, 48, 32768};
    for (int k = num_coeff - 1 - num_trailing; k >= 0; k--) {
      se.info = 0;
      if (suffix_length == 0)
        read_level_vlc0(&se, dp);
      else
        read_level_vlcn(&se, suffix_length, dp);
      int level = se.info;
      if (level_two_or_higher) {
        level += level > 0 ? 1 : -1;
        level_two_or_higher = 0;
      }
      levels[k] = level;
      int abs_level = level < 0 ? -level : level;
      // Larger levels lengthen the suffix for the next one, up to 6. The threshold of 0 means that
      // any nonzero level moves the length from 0 to 1.
      if (suffix_length < 6 && abs_level > inc_threshold[suffix_length])
        suffix_length++;
      // A first level above 3 goes straight to length 2: a 5 read at length 0 is raised to 1 above
      // and set to 2 here.
      if (k == num_coeff - 1 - num_trailing && abs_level > 3)
        suffix_length = 2;
    }
  }

  int zeros_left = 0;
  // A full block has no room for zeros, so the stream carries no total for it.
  if (num_coeff < max_coeff) {
    se.val1 = num_coeff - 1;
    if (block_type == ChrDC)
      read_total_zeros_chroma_dc(&se, dp);
    else
      read_total_zeros(&se, dp);
    zeros_left = se.val1;
    if (zeros_left < 0 || zeros_left > max_coeff - num_coeff)
      bad_residual("total_zeros exceeds the block");
  }

  // Runs are read from the last coefficient down, and the first takes whatever zeros remain
  // without a code. Three coefficients with 4 zeros and codes 1 and 2 give runs 1, 2, 1 in
  // scanning order.
  int idx = num_coeff - 1;
  while (zeros_left > 0 && idx > 0) {
    se.val1 = (zeros_left < 7 ? zeros_left : 7) - 1;
    read_run_before(&se, dp);
    if (se.val1 < 0 || se.val1 > zeros_left)
      bad_residual("run_before exceeds the zeros left");
    runs[idx] = se.val1;
    zeros_left -= se.val1;
    idx--;
  }
  runs[idx] = zeros_left;
}
