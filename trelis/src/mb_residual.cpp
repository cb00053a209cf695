/*
 * Reads the coded block pattern, QP delta and residual coefficients of one macroblock and stores
 * the coefficients for reconstruction. read_cbp_and_residual leads: the patterns select the blocks
 * that follow, the delta updates img->qp, then luma is read, followed by the extra planes or
 * chroma. read_block_coeffs hides the entropy mode behind level and run lists, which its callers
 * turn into positions through next_position. Coefficients of 4x4 blocks go to img->mb_coeffs, luma
 * in block rows 0 to 3 and the rest from row 4; 8x8 blocks go to a residual store. Context inputs
 * travel in fields of img, so they must be set before each block is read.
 */
#include "mb_residual.h"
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

// Intra in the sense of the residual: the four modes that carry intra residual syntax.
static int residual_intra(const Macroblock *mb)
{
  return mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_INTRA16x16 ||
         mb->mb_type == MBMODE_SI4x4 || mb->mb_type == MBMODE_INTRA8x8;
}

// The field scan serves field pictures and also the field macroblocks of a frame picture, so the
// choice is made per macroblock.
static inline const byte (*scan_4x4(const Macroblock *mb))[2]
{
  return (img->structure != FRAME || mb->mb_field) ? scan_4x4_field : scan_4x4_frame;
}

static inline const byte (*scan_8x8(const Macroblock *mb))[2]
{
  return (img->structure != FRAME || mb->mb_field) ? scan_8x8_field : scan_8x8_frame;
}

// Cells of the chroma AC blocks, by chroma_format_idc - 1, chroma 8x8 block and 4x4 block.
int chroma_coef_col(int fmt, int b8, int b4)
{
  // In 4:2:0 each component is one 8x8 block and the two lie side by side: block b8 1, b4 3 is at
  // column 3, row 5.
  if (fmt == 0)
    return 2 * b8 + b4 % 2;
  // In 4:2:2 the components still lie side by side but are four block rows high: b8 3, b4 2
  // belongs to the second component and is at column 2, row 7.
  if (fmt == 1)
    return 2 * (b8 / 2) + b4 % 2;
  // In 4:4:4 a component takes all four columns, so the second one lies below the first, in rows 8
  // to 11: b8 6, b4 1 is at column 1, row 10.
  return 2 * (b8 % 2) + b4 % 2;
}

// Rows begin at 4 because luma holds block rows 0 to 3 of the same array. The pair of column and
// row must stay in step with chroma_coef_col.
int chroma_coef_row(int fmt, int b8, int b4)
{
  if (fmt == 0)
    return 4 + b4 / 2;
  if (fmt == 1)
    return 4 + 2 * (b8 % 2) + b4 / 2;
  return 4 + 2 * (b8 / 2) + b4 / 2;
}

// One residual block as (level, run) lists in scan order, in either entropy mode: CAVLC through
// readCoeff4x4_CAVLC with its block type at 4x4 block (i, j), CABAC as pairs of CABAC block
// type `category` (the first pair of kind kind_first, the others of kind_later) until a level
// of 0. The CABAC context inputs element_block_x/y, residual_of_intra_mb and residual_of_cr
// are set by the caller.
static void read_block_coeffs(int cavlc_type, int i, int j, int category, int kind_first, int kind_later,
                              int *levels, int *runs, int capacity, int *number_of_coefficients)
{
  // The residual of a data partition that did not arrive, or of a kind lost with an element it
  // depends on, is taken as absent: the blocks keep their prediction, and other partitions'
  // data are not misread.
  if (partition_of_kind(kind_first)->bitstream->error_flag || lost_element_is_lost(kind_first)) {
    *number_of_coefficients = 0;
    // CAVLC derives its table choice from the counts of neighbouring blocks, so a block taken as
    // absent must count as empty. Chroma DC has no cell of its own; its i and j are only
    // placeholders.
    if (!active_pps->entropy_coding_mode_flag && cavlc_type != ChrDC)
      img->nonzero_counts[img->current_mb_nr][i][j] = 0;
    return;
  }
  if (!active_pps->entropy_coding_mode_flag) {
    readCoeff4x4_CAVLC(img, inp, cavlc_type, i, j, levels, runs, number_of_coefficients);
    return;
  }
  DataPartition *dp = partition_of_kind(kind_first);
  // When both kinds share one CABAC partition the whole block can be read in a single call.
  // Otherwise the loop below fetches pair by pair and picks the partition for each.
  if (dp == partition_of_kind(kind_later) && dp->read_element == cabac_read_syntax_element) {
    DecodingEnvironment *dep = &dp->decoding_engine;
    // data partitions B and C of a CABAC slice may never have arrived
    if (dep->code_buffer == nullptr)
      report_error_and_exit("CABAC element in a partition without data", 500);
    int n = cabac_read_residual_block(img, dep, category, levels, runs, capacity);
    if (n > capacity)
      bad_residual("too many coefficients");
    *number_of_coefficients = n;
    return;
  }
  int n = 0;
  // The closing level of 0 is consumed but not counted, so a full block still needs one more read
  // after its last coefficient.
  for (;;) {
    SyntaxElement se;
    se.context = category;
    read_element_of_kind(&se, n == 0 ? kind_first : kind_later, nullptr, cabac_read_run_level);
    if (se.val1 == 0)
      break;
    if (n == capacity)   // the reader hands out no more pairs than the block holds
      bad_residual("too many coefficients");
    levels[n] = se.val1;
    runs[n] = se.val2;
    n++;
  }
  *number_of_coefficients = n;
}

// Steps a run-walked scan position on; positions past the block are damaged data.
static int next_position(int pos, int run, int limit)
{
  // A run is the number of zeros skipped before the level. Starting from -1, runs 0 and 2 give
  // positions 0 and 3; starting from 0, position 0 is left out.
  pos += run + 1;
  if (pos >= limit)
    bad_residual("coefficient beyond the block");
  return pos;
}

static int picture_chroma_qp_offset(int uv)
{
  return uv == 0 ? dec_picture->chroma_qp_index_offset : dec_picture->second_chroma_qp_index_offset;
}

// Chroma coefficients of both components: the DC blocks first, if cbp is above 15, then the AC
// blocks, if it is above 31. DC values end up in cell [0][0] of the 4x4 blocks whose other cells
// the AC pass fills.
static void read_chroma_residual(ImageState *img, DecoderOptions *inp, int intra, int bypass)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int fmt = dec_picture->chroma_format_idc - 1;
  int levels[16], runs[16], num;

  // Covers rows 4 to 5 in 4:2:0, 4 to 7 in 4:2:2 and 4 to 11 in 4:4:4, since num_blk8x8_uv is 2, 4
  // or 8. It must precede the DC pass, which writes into these blocks.
  clear_coeff_blocks(img, 4, 4 + img->num_blk8x8_uv);

  int qpc[2], qpc_div6[2], qpc_mod6[2];
  for (int c = 0; c < 2; c++) {
    // The chroma QP follows the luma QP plus the picture's offset for the component. The clamp
    // keeps the sum with the bit depth scale at 0 or more, so the division and remainder below are
    // valid.
    int index = img->qp + picture_chroma_qp_offset(c);
    if (index < -img->bitdepth_chroma_qp_scale)
      index = -img->bitdepth_chroma_qp_scale;
    if (index > 51)
      index = 51;
    // Negative indices bypass the table. With a scale of 12, index -5 stays -5 and gives 7, that
    // is qpc_div6 1 and qpc_mod6 1.
    qpc[c] = index < 0 ? index : chroma_qp_table[index];
    qpc_div6[c] = (qpc[c] + img->bitdepth_chroma_qp_scale) / 6;
    qpc_mod6[c] = (qpc[c] + img->bitdepth_chroma_qp_scale) % 6;
  }

  // In these macroblocks the 4:2:0 DC levels are stored as read, without inverse transform or
  // scaling, because reconstruction passes them through the SP quantiser.
  int sp_si = (img->type == SP_SLICE && mb->mb_type != MBMODE_INTRA4x4 && mb->mb_type != MBMODE_INTRA16x16 &&
               mb->mb_type != MBMODE_INTRA8x8 && mb->mb_type != MBMODE_IPCM) ||
              (img->type == SI_SLICE && mb->mb_type == MBMODE_SI4x4);
  int rct = img->residue_transform_flag && (mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_INTRA8x8);

  img->residual_of_intra_mb = intra;
  int dc_kind = intra ? SE_CHR_DC_INTRA : SE_CHR_DC_INTER;
  int ac_kind = intra ? SE_CHR_AC_INTRA : SE_CHR_AC_INTER;
  if (mb->cbp > 15) {
    for (int c = 0; c < 2; c++) {
      // Scaling lists 0 to 2 are intra and 3 to 5 inter, each in the order luma, first and second
      // chroma component.
      int list = (intra ? 1 : 4) + c;
      if (fmt == 0) {
        int dc[4] = {0, 0, 0, 0};
        img->residual_of_cr = c;
        read_block_coeffs(ChrDC, 0, 0, 6, dc_kind, dc_kind, levels, runs, 16, &num);
        int pos = -1;
        for (int k = 0; k < num; k++) {
          // The lists have room for 16 pairs, so the limit of 4 is what keeps pos inside dc.
          pos = next_position(pos, runs[k], 4);
          dc[pos] = clamp_coeff(levels[k]);
        }
        // A coded DC block affects the whole component, so the bits of all its 4x4 blocks are set:
        // 16 to 19 for the first component, 20 to 23 for the second.
        if (num > 0)
          mb->coded_block_bits |= (int64)0xf << (16 + 4 * c);
        for (int k = 0; k < 4; k++)
          img->chroma_dc_levels[k] = dc[k];
        if (!sp_si && !bypass) {
          inverse_chroma_dc_420(img, dc, c, qpc_div6[c], dequant_table4x4[list][qpc_mod6[c]][0][0]);
        } else {
          // The four values go to the component's 2x2 group of blocks: for c 1, k 3 lands at
          // column 3, row 5.
          for (int k = 0; k < 4; k++) {
            mark_coeff_block(img, 2 * c + (k & 1), 4 + (k >> 1));
            img->mb_coeffs[2 * c + (k & 1)][4 + (k >> 1)][0][0] = dc[k];
          }
        }
      } else if (fmt == 1) {
        // The 4:2:2 DC block is scaled at a QP three higher than its AC blocks: qpc 20 with a
        // scale of 0 gives 23, so a shift count of 3 and table row 5.
        int qpdc = qpc[c] + 3 + img->bitdepth_chroma_qp_scale;
        int m[2][4];
        memset(m, 0, sizeof(m));
        img->residual_of_cr = c;
        read_block_coeffs(ChrDC, 0, 0, 8, dc_kind, dc_kind, levels, runs, 16, &num);
        int pos = -1;
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 8);
          m[chroma_dc_scan_422[pos][0]][chroma_dc_scan_422[pos][1]] = clamp_coeff(levels[k]);
        }
        if (num > 0)
          mb->coded_block_bits |= (int64)0xff << (16 + 8 * c);
        if (!bypass) {
          inverse_chroma_dc_422(img, m, c, qpdc / 6, dequant_table4x4[list][qpdc % 6][0][0]);
        } else {
          for (int x = 0; x < 2; x++)
            for (int y = 0; y < 4; y++) {
              mark_coeff_block(img, 2 * c + x, 4 + y);
              img->mb_coeffs[2 * c + x][4 + y][0][0] = m[x][y];
            }
        }
      } else {
        int r0 = 4 + 4 * c;
        img->residual_of_cr = c;
        read_block_coeffs(ChrDC, 0, 0, 9, dc_kind, dc_kind, levels, runs, 16, &num);
        int pos = -1;
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 16);
          // DC values go straight into their blocks here, so no separate array is needed. The
          // frame scan is used whatever the macroblock's structure.
          mark_coeff_block(img, scan_4x4_frame[pos][0], r0 + scan_4x4_frame[pos][1]);
          img->mb_coeffs[scan_4x4_frame[pos][0]][r0 + scan_4x4_frame[pos][1]][0][0] = clamp_coeff(levels[k]);
        }
        if (num > 0)
          mb->coded_block_bits |= (int64)0xffff << (16 + 16 * c);
        int scale = dequant_table4x4[list][qpc_mod6[c]][0][0];
        if (!bypass && !rct) {
          inverse_chroma_dc_444(img, r0, qpc_div6[c], scale);
        } else if (!bypass) {
          // Under the residue colour transform these DC values are only scaled, like any other
          // coefficient, with no DC transform across the blocks.
          for (int x = 0; x < 4; x++)
            for (int y = 0; y < 4; y++) {
              int *cell = &img->mb_coeffs[x][r0 + y][0][0];
              mark_coeff_block(img, x, r0 + y);
              *cell = dequant_4x4_level(*cell, scale, qpc_div6[c]);
            }
        }
      }
    }
  }

  // No AC blocks follow, so the counts are zeroed; otherwise values left in these cells would be
  // taken for this macroblock's.
  if (mb->cbp < 32)
    for (int i = 0; i < 4; i++)
      for (int j = 4; j < 4 + img->num_blk8x8_uv; j++)
        img->nonzero_counts[img->current_mb_nr][i][j] = 0;

  if (mb->cbp > 31) {
    const byte (*scan)[2] = scan_4x4(mb);
    for (int b8 = 0; b8 < img->num_blk8x8_uv; b8++) {
      // The first half of the 8x8 blocks belongs to the first component, the second half to the
      // other.
      int c = b8 >= img->num_blk8x8_uv / 2 ? 1 : 0;
      int list = (intra ? 1 : 4) + c;
      img->residual_of_cr = c;
      for (int b4 = 0; b4 < 4; b4++) {
        int i = chroma_coef_col(fmt, b8, b4), j = chroma_coef_row(fmt, b8, b4);
        // the block's place inside its own component
        if (fmt == 0) {
          img->element_block_x = b4 % 2;
          img->element_block_y = b4 / 2;
        } else if (fmt == 1) {
          img->element_block_x = b4 % 2;
          img->element_block_y = 2 * (b8 % 2) + b4 / 2;
        } else {
          img->element_block_x = 2 * (b8 % 2) + b4 % 2;
          img->element_block_y = 2 * ((b8 % 4) / 2) + b4 / 2;
        }
        read_block_coeffs(ChrAC, i, j, 7, ac_kind, ac_kind, levels, runs, 16, &num);
        // Position 0 is the DC coefficient, which was read separately. Starting from 0 puts a
        // first run of 0 at position 1, and the DC value is not overwritten.
        int pos = 0;
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 16);
          int x = scan[pos][0], y = scan[pos][1];
          mark_coeff_block(img, i, j);
          img->mb_coeffs[i][j][x][y] =
              bypass ? clamp_coeff(levels[k])
                     : dequant_4x4_level(levels[k], dequant_table4x4[list][qpc_mod6[c]][x][y], qpc_div6[c]);
          mb->coded_block_bits |= (int64)1 << (16 + 4 * b8 + b4);
        }
      }
    }
  }
}

// CABAC block type of the luma DC block of luma (block rows from 0) or an extra plane (4, 8).
static int plane_category_base(int row0)
{
  // Gives 0 for luma, 10 for row0 4 and 16 for row0 8. Callers add 0 for the Intra_16x16 DC block,
  // 1 for its AC blocks, 2 for 8x8 blocks and 5 for other 4x4 blocks.
  return row0 == 0 ? 0 : 10 + 6 * ((row0 - 4) / 4);
}

// One 8x8 block of a CABAC macroblock with the 8x8 transform: up to 64 coefficients, coded
// with its own coded_block_flag, dequantised into the residual store.
static void read_8x8_coeffs_cabac(int b8, int cbp, int category, int64 *bits, int (*residual)[16], int intra,
                                  int bypass, int qp_div6, int qp_mod6)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  img->residual_of_intra_mb = intra;
  if (!(cbp & (1 << b8)))
    return;
  int bx = 2 * (b8 % 2), by = 2 * (b8 / 2);
  img->element_block_x = bx;
  img->element_block_y = by;
  int levels[64], runs[64], num;
  read_block_coeffs(Luma, bx, by, category, intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER,
                    intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER, levels, runs, 64, &num);
  const byte (*scan8)[2] = scan_8x8(mb);
  // Only the luma store has its written blocks marked; the extra planes' stores are passed in as
  // residual and skip this.
  if (residual == img->mb_residual)
    mark_residual_8x8(img, b8);
  int pos = -1;
  for (int k = 0; k < num; k++) {
    pos = next_position(pos, runs[k], 64);
    int x = scan8[pos][0], y = scan8[pos][1];
    *bits |= (int64)0x33 << (bx + 4 * by);
    residual[4 * bx + x][4 * by + y] =
        bypass ? clamp_coeff(levels[k])
               : dequant_8x8_level(levels[k], dequant_table8x8[intra ? 0 : 1][qp_mod6][x][y], qp_div6);
  }
}

// The luma (or extra-plane) residual of one macroblock, into block rows row0..row0+3 of mb_coeffs.
static void read_luma_residual(ImageState *img, DecoderOptions *inp, int cbp, int row0, int64 *bits,
                               int (*residual)[16], int intra, int bypass, int qp_div6, int qp_mod6)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int i16 = mb->mb_type == MBMODE_INTRA16x16;
  int start = i16 ? 1 : 0;
  int levels[16], runs[16], num;
  const byte (*scan)[2] = scan_4x4(mb);
  const byte (*scan8)[2] = scan_8x8(mb);
  int cabac = active_pps->entropy_coding_mode_flag;
  int category = plane_category_base(row0) + (i16 ? 1 : 5);
  // The first coefficient of an ordinary block is of the DC kind and the rest of the AC kind,
  // which can lie in different partitions. Intra_16x16 blocks hold no DC here, so both kinds are
  // AC.
  int kind_first = i16 ? SE_LUM_AC_INTRA : intra ? SE_LUM_DC_INTRA : SE_LUM_DC_INTER;
  int kind_later = intra ? SE_LUM_AC_INTRA : SE_LUM_AC_INTER;

  if (cabac && mb->luma_transform_size_8x8_flag) {
    for (int b8 = 0; b8 < 4; b8++)
      read_8x8_coeffs_cabac(b8, cbp, plane_category_base(row0) + 2, bits, residual, intra, bypass, qp_div6,
                            qp_mod6);
    return;
  }
  img->residual_of_intra_mb = intra;
  const int transform_8x8 = mb->luma_transform_size_8x8_flag;
  // The extra planes share luma's lists, 0 for intra and 3 for inter.
  const int (*scale4x4)[4] = dequant_table4x4[intra ? 0 : 3][qp_mod6];

  for (int b8 = 0; b8 < 4; b8++) {
    int bx = 2 * (b8 % 2), by = 2 * (b8 / 2);
    for (int j = by; j < by + 2; j++)
      for (int i = bx; i < bx + 2; i++) {
        // A clear pattern bit means no data for all four 4x4 blocks, yet their counts still need
        // zeroing, as later blocks may consult them.
        if (!(cbp & (1 << b8))) {
          img->nonzero_counts[img->current_mb_nr][i][j] = 0;
          continue;
        }
        img->element_block_x = i;
        img->element_block_y = j;
        read_block_coeffs(i16 ? Lum16AC : Luma, i, j, category, kind_first, kind_later, levels, runs, 16, &num);
        // This is 0 for Intra_16x16, whose DC was stored earlier, and -1 otherwise, so that the
        // first run counts from position 1 or 0.
        int pos = start - 1;
        if (!transform_8x8 && num > 0) {
          // the block is marked once its first coefficient is known to lie inside it
          int (*block)[4] = img->mb_coeffs[i][row0 + j];
          for (int k = 0; k < num; k++) {
            pos = next_position(pos, runs[k], 16);
            if (k == 0) {
              *bits |= (int64)1 << (i + 4 * j);
              mark_coeff_block(img, i, row0 + j);
            }
            int x = scan[pos][0], y = scan[pos][1];
            block[x][y] = bypass ? clamp_coeff(levels[k]) : dequant_4x4_level(levels[k], scale4x4[x][y], qp_div6);
          }
          continue;
        }
        // CAVLC's 8x8 blocks come as four interleaved 4x4 blocks
        if (num > 0 && residual == img->mb_residual)
          mark_residual_8x8(img, b8);
        for (int k = 0; k < num; k++) {
          pos = next_position(pos, runs[k], 16);
          // Each of the four blocks holds every fourth coefficient of the 8x8 scan: block b4 2 at
          // pos 3 supplies scan position 14, and pos 15 with b4 3 reaches the last, 63.
          int b4 = (i - bx) + 2 * (j - by);
          int x8 = scan8[4 * pos + b4][0], y8 = scan8[4 * pos + b4][1];
          *bits |= (int64)0x33 << (bx + 4 * by);
          // The mask 0x33 above covers bits 0, 1, 4 and 5, the 2x2 group of 4x4 blocks under one
          // 8x8 block. For b8 3 the shift is 10, giving bits 10, 11, 14 and 15.
          residual[4 * bx + x8][4 * by + y8] =
              bypass ? clamp_coeff(levels[k])
                     : dequant_8x8_level(levels[k], dequant_table8x8[intra ? 0 : 1][qp_mod6][x8][y8], qp_div6);
        }
      }
  }
}

// The Intra_16x16 DC block of luma (row0 0) or an extra plane, DC values as read.
static void read_intra16x16_dc(ImageState *img, DecoderOptions *inp, int row0)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  const byte (*scan)[2] = scan_4x4(mb);
  int levels[16], runs[16], num;
  // The DC block belongs to the macroblock as a whole, so its context is taken at the top left
  // block.
  img->element_block_x = img->element_block_y = 0;
  img->residual_of_intra_mb = 1;
  read_block_coeffs(Lum16DC, 0, 0, plane_category_base(row0), SE_LUM_DC_INTRA, SE_LUM_DC_INTRA, levels, runs, 16,
                    &num);
  int pos = -1;
  for (int k = 0; k < num; k++) {
    pos = next_position(pos, runs[k], 16);
    // The scan position names a block rather than a cell: each DC value becomes cell [0][0] of the
    // 4x4 block at those coordinates.
    mark_coeff_block(img, scan[pos][0], row0 + scan[pos][1]);
    img->mb_coeffs[scan[pos][0]][row0 + scan[pos][1]][0][0] = clamp_coeff(levels[k]);
  }
}

// Parses in stream order: patterns, transform size flag, QP delta, residual. An Intra_16x16
// macroblock must arrive with mb->cbp already set, because no luma pattern is read for it. The QP
// is carried in img->qp from one macroblock to the next, so macroblocks must be parsed in order.
void read_cbp_and_residual(ImageState *img, DecoderOptions *inp)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  SyntaxElement se;
  int i16 = mb->mb_type == MBMODE_INTRA16x16;
  int intra4 = mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_SI4x4 || mb->mb_type == MBMODE_INTRA8x8;
  int luma_add_cbp[2] = {0, 0};
  const int cabac = active_pps->entropy_coding_mode_flag;
  // A coded_block_pattern of 0 clears the QP delta context; with the extra planes only the
  // absence of mb_qp_delta does (their patterns count too).
  const int last_dquant = cabac ? cabac_last_dquant() : 0;

  if (!i16) {
    read_element_of_kind(&se, intra4 ? SE_CBP_INTRA : SE_CBP_INTER, intra4 ? code_to_cbp_intra : code_to_cbp_inter,
                         cabac_read_cbp);
    // The low four bits stand for the luma 8x8 blocks. The rest is 0 for no chroma, 1 for DC only
    // and 2 for DC and AC, so the largest value is 2 * 16 + 15 = 47.
    mb->cbp = se.val1;
    if (se.val1 < 0 || se.val1 > 47)
      report_error_and_exit("read_cbp_and_residual: invalid coded_block_pattern", 600);
  }
  if (img->profile_idc == 166) {
    for (int p = 0; p < 2; p++) {
      int intra_set = intra4 || i16;
      read_element_of_kind(&se, intra_set ? SE_CBP_INTRA : SE_CBP_INTER,
                           intra_set ? code_to_cbp_intra : code_to_cbp_inter, cabac_read_cbp);
      if (se.val1 < 0 || se.val1 > 47)
        report_error_and_exit("read_cbp_and_residual: invalid coded_block_pattern", 600);
      luma_add_cbp[p] = mb->luma_add_cbp[p] = se.val1;
    }
  }

  // transform_size_8x8_flag of inter macroblocks
  int inter_8x8_allowed = mb->mb_type == MBMODE_16x16 || mb->mb_type == MBMODE_16x8 || mb->mb_type == MBMODE_8x16 ||
                          (mb->mb_type == MBMODE_DIRECT_SKIP && img->type == B_SLICE &&
                           active_sps->direct_8x8_inference_flag) ||
                          mb->noSubMbPartSizeLessThan8x8Flag;
  // The flag is present only if some 8x8 block of luma or an extra plane is coded and no partition
  // is too small for an 8x8 transform. Without it, luma_transform_size_8x8_flag keeps its earlier
  // value.
  if (!i16 && inter_8x8_allowed && mb->mb_type != MBMODE_INTRA4x4 && mb->mb_type != MBMODE_INTRA8x8 &&
      mb->mb_type != MBMODE_SI4x4 && ((mb->cbp | luma_add_cbp[0] | luma_add_cbp[1]) & 15) &&
      img->transform_8x8_mode_flag) {
    if (active_pps->entropy_coding_mode_flag) {
      read_element_of_kind(&se, SE_MBTYPE, nullptr, cabac_read_transform8x8_flag);
      mb->luma_transform_size_8x8_flag = se.val1;
    } else {
      mb->luma_transform_size_8x8_flag = read_bits_of_kind(SE_MBTYPE, 1);
    }
  }

  // The extra planes are dequantised at the macroblock's QP too: coefficients in them alone
  // bring mb_qp_delta.
  const int extra_planes = img->profile_idc == 166 && (luma_add_cbp[0] != 0 || luma_add_cbp[1] != 0);
  // Reading a pattern of 0 may have cleared the context even though a delta follows, for example
  // with cbp 0 and an extra pattern of 5. The saved value is then put back before the delta is
  // read.
  if (cabac && img->profile_idc == 166)
    cabac_restore_last_dquant(mb->cbp != 0 || i16 || extra_planes ? last_dquant : 0);
  if (mb->cbp != 0 || i16 || extra_planes) {
    int kind = (mb->mb_type == MBMODE_INTRA4x4 || i16 || mb->mb_type == MBMODE_INTRA8x8) ? SE_DELTA_QUANT_INTRA
                                                                                          : SE_DELTA_QUANT_INTER;
    read_element_of_kind(&se, kind, code_to_se, cabac_read_dquant);
    mb->delta_qp = se.val1;
    int qp_scale = img->bitdepth_luma_qp_scale;
    // Values beyond the standard's range do not occur in conforming streams.
    if (mb->delta_qp < -(26 + qp_scale / 2) || mb->delta_qp > 25 + qp_scale / 2) {
      snprintf(error_text, ERROR_TEXT_SIZE, "mb_qp_delta %d out of range at mb %d", mb->delta_qp,
               img->current_mb_nr);
      report_error_and_exit(error_text, 600);
    }
    // The QP wraps within -qp_scale to 51. With a scale of 0, QP 50 and delta 5 give 107 % 52 = 3;
    // with a scale of 12, QP -10 and delta -5 give 61 % 64 - 12 = 49. The added terms keep the
    // dividend from going negative.
    img->qp = ((img->qp + mb->delta_qp + 52 + 2 * qp_scale) % (52 + qp_scale)) - qp_scale;
  }

  int intra = residual_intra(mb);
  // With the scale added the QP starts at 0, so the division by 6 needs no sign handling. Only the
  // value 0 can select the lossless bypass, where levels are stored unscaled.
  int qp = img->qp + img->bitdepth_luma_qp_scale;
  int bypass = qp == 0 && img->lossless_qpprime_y_zero_flag;

  // Must come before the Intra_16x16 DC read, whose values the AC pass then leaves in place.
  clear_coeff_blocks(img, 0, 4);

  if (i16) {
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        // The macroblock has no 4x4 modes of its own, but neighbouring Intra4x4 and Intra8x8
        // blocks look them up in the map, so DC_PRED is entered for all sixteen cells.
        img->intra_pred_modes[img->block_x + i][img->block_y + j] = DC_PRED;
        set_luma_add_modes_dc(img, img->block_x + i, img->block_y + j);
      }
    read_intra16x16_dc(img, inp, 0);
    if (!bypass)
      inverse_dc_transform_16x16_luma(img);
  }

  int qp_div6 = qp / 6, qp_mod6 = qp % 6;
  mb->qp = img->qp;
  read_luma_residual(img, inp, mb->cbp, 0, &mb->coded_block_bits, img->mb_residual, intra, bypass, qp_div6, qp_mod6);

  if (img->profile_idc == 166) {
    // The extra planes take rows 4 to 7 and 8 to 11; the bound of 12 stops the clearing at the end
    // of the second.
    clear_coeff_blocks(img, 4, 4 + img->num_blk8x8_uv < 12 ? 4 + img->num_blk8x8_uv : 12);
    for (int p = 0; p < 2; p++) {
      if (i16) {
        read_intra16x16_dc(img, inp, 4 + 4 * p);
        if (!bypass)
          inverse_dc_transform_16x16_luma_add(img, p);
      }
      mb->qp = img->qp;
      read_luma_residual(img, inp, luma_add_cbp[p], 4 + 4 * p, &mb->luma_add_coded_block_bits[p],
                         img->luma_add_residual[p], intra, bypass, qp_div6, qp_mod6);
    }
    // The extra planes have used the rows where chroma coefficients would go, and they take the
    // place of chroma in this profile.
    return;
  }

  if (dec_picture->chroma_format_idc != YUV400)
    read_chroma_residual(img, inp, intra, bypass);
}
