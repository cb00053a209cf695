/*
 * Writes one macroblock into the slice's data partitions and counts the bits spent.
 * write_macroblock is the outer call; write_mb_layer under it emits type, prediction modes, motion
 * and residual in bitstream order, or hands over to the CABAC routines when SymbolMode is not 0. A
 * CAVLC field takes the next slot of img->syntax_elements, goes out through the partition of its
 * kind and is booked in the macroblock's bitcounter. Everything works on macroblock
 * img->current_mb_nr, so that index and the positions in img must be set first. Coefficient counts
 * stored for one block choose the code tables of later ones, so blocks must be written in decoding
 * order.
 */
#include "mb_layer_writer.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "../../common/fatal.h"
#include "luma_add_modes.h"
#include "macroblock.h"
#include "macroblock_cabac.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "parset.h"
#include "ratectl.h"
#include "slice.h"
#include "vlc.h"

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// Indexed by prediction direction: 0 for list 0, 1 for list 1, 2 for both.
static const int b_16x16_type[3] = {1, 2, 3};
// Row is the direction of the first partition, column that of the last. The steps are even because
// 16x8 and 8x16 codes alternate, from bases 4 and 5: list 0 then list 1 gives 4 + 4 = 8 for 16x8
// and 5 + 4 = 9 for 8x16.
static const int b_partition_offset[3][3] = {{0, 4, 8}, {6, 2, 10}, {12, 14, 16}};
// First code and step per direction for the sub-macroblock modes 4 to 7; mode 0 (direct) gives
// code 0 whatever the direction.
static const int b_sub_start[8] = {0, 0, 0, 0, 1, 4, 5, 10};
static const int b_sub_step[8] = {0, 0, 0, 0, 1, 2, 2, 1};

// Returns the free slot without claiming it. The slot is taken only when syntax_element_count is
// raised after the write, so two calls with no booking between them return the same element.
static inline SyntaxElement *next_element(void)
{
  return &img->syntax_elements[current_mb()->syntax_element_count];
}

// The same kind can land in different partitions depending on PartitionMode, so callers name a
// kind and leave the choice of stream to this table.
static inline DataPartition *partition_of(int kind)
{
  return &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][kind]];
}

// Writes se through its partition's element writer, books its bits and moves to the next
// element; returns the bits.
static int put_element(SyntaxElement *se, int counter)
{
  DataPartition *dp = partition_of(se->kind);
  dp->write_element(se, dp);
  Macroblock *mb = current_mb();
  // The callers leave length unset; the element writer fills it in, so it can be booked only after
  // the write.
  mb->bitcounter[counter] += se->length;
  mb->syntax_element_count++;
  return se->length;
}

// A fixed-length field of the given bits into the partition of kind.
static int put_fixed(int kind, unsigned value, int length, int counter, DataPartition *dp = nullptr)
{
  SyntaxElement *se = next_element();
  se->kind = kind;
  se->val1 = (int)value;
  se->val2 = 0;
  se->bit_pattern = value;
  se->length = length;
  // An explicit partition lets a field follow an element of another kind in that element's stream,
  // while it is still recorded under its own kind.
  if (dp == nullptr)
    dp = partition_of(kind);
  write_fixed_to_stream(se, dp->bitstream);
  if (kind != SE_HEADER)
    dp->bitstream->has_data = 1;
  Macroblock *mb = current_mb();
  mb->bitcounter[counter] += length;
  mb->syntax_element_count++;
  return length;
}

int put_ue(int kind, int value, int counter)
{
  SyntaxElement *se = next_element();
  se->kind = kind;
  se->val1 = value;
  se->val2 = 0;
  se->map_fn = ue_to_code;
  return put_element(se, counter);
}

static int put_se(int kind, int value, int counter)
{
  SyntaxElement *se = next_element();
  se->kind = kind;
  se->val1 = value;
  se->val2 = 0;
  se->map_fn = se_to_code;
  return put_element(se, counter);
}

static int is_intra_type(int mb_type)
{
  return mb_is_intra_mode(mb_type);
}

// An I16MB macroblock sends the QP change even with cbp 0, because its DC block is written
// regardless of the pattern.
int mb_qp_delta_is_sent(const Macroblock *mb)
{
  // The extra planes are dequantised at the macroblock's QP too: their coefficients alone need
  // the QP change (else rate control's QP would code what a decoder dequantises differently).
  const int extra_planes = input->ProfileIDC == 166 && (luma_add_cbp[0] != 0 || luma_add_cbp[1] != 0);
  return mb->cbp != 0 || mb->mb_type == I16MB || extra_planes;
}

// Reads the reference indices stored in enc_picture for the 16 blocks of 4x4 samples, so they must
// be final before the call. A negative index also counts as not zero.
int list0_refs_all_zero(const Macroblock *mb)
{
  (void)mb;
  for (int j = img->block_y; j < img->block_y + 4; j++)
    for (int i = img->block_x; i < img->block_x + 4; i++)
      if (enc_picture->ref_idx[0][j][i] != 0)
        return 0;
  return 1;
}

int mb_type_code(const Macroblock *mb)
{
  const int m = mb->mb_type;
  if (img->type == B_SLICE) {
    switch (m) {
    case 0:
      return 0;
    case 1:
      return b_16x16_type[mb->part8x8_pred_dir[0]];
    case 2:
      return 4 + b_partition_offset[mb->part8x8_pred_dir[0]][mb->part8x8_pred_dir[3]];
    case 3:
      return 5 + b_partition_offset[mb->part8x8_pred_dir[0]][mb->part8x8_pred_dir[3]];
    case 8:
      return 22;
    case I4MB:
    case I8MB:
      return 23;
    case I16MB:
      return 23 + img->i16_type_offset;
    case IPCM:
      return 48;
    default:
      return m;
    }
  }
  const int intra_base = img->type == I_SLICE ? 0 : 6;
  switch (m) {
  case I4MB:
  case I8MB:
    return intra_base;
  case I16MB:
    return intra_base + img->i16_type_offset;
  case IPCM:
    return img->type == I_SLICE ? 25 : 31;
  case MB_P8x8:
    // Code 5 tells the decoder that all references are 0 and that no indices follow.
    // write_motion_info leaves them out under the same condition, so the two tests must stay in
    // step.
    return (input->SymbolMode == 0 && list0_refs_all_zero(mb)) ? 5 : 4;
  default:
    return m;
  }
}

// In a B slice, mode 5 predicted from both lists gives 4 + 2 * 2 = 8. In other slices modes 4 to 7
// become 0 to 3 and dir is ignored, so a direct block (mode 0) must not get here.
int sub_mb_type_code(int mode, int dir)
{
  if (img->type == B_SLICE)
    return b_sub_start[mode] + b_sub_step[mode] * dir;
  return mode - 4;
}

// The intra 4x4 and 8x8 mode codes of luma or of an extra plane: codes4 for the 4x4 blocks,
// entry 4 b8 of codes8 for an 8x8 block.
int write_intra_modes_cavlc(const signed char *codes4, const signed char *codes8, int only_block)
{
  Macroblock *mb = current_mb();
  int bits = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    // A negative only_block writes all four 8x8 blocks.
    if (only_block >= 0 && b8 != only_block)
      continue;
    // Blocks of other modes write nothing, which lets write_mb_layer call this for inter
    // macroblocks as well.
    const int pm = mb->part8x8_mode[b8];
    if (pm != PART_INTRA4x4 && pm != I8MB)
      continue;
    const int count = pm == PART_INTRA4x4 ? 4 : 1;
    for (int b4 = 0; b4 < count; b4++) {
      const int index = 4 * b8 + b4;
      SyntaxElement *se = next_element();
      se->kind = SE_INTRA_PRED_MODE;
      se->val1 = pm == PART_INTRA4x4 ? codes4[index] : codes8[index];
      se->val2 = 0;
      se->context = index;
      mb->is_intra = 1;
      DataPartition *dp = partition_of(SE_INTRA_PRED_MODE);
      uvlc_write_intra_pred_mode(se, dp);
      mb->bitcounter[BITS_MB_MODE] += se->length;
      mb->syntax_element_count++;
      bits += se->length;
    }
  }
  return bits;
}

int write_luma_intra_modes(int only_block)
{
  // An 8x8 block's code stands in entry 4 b8 of intra_mode_codes.
  const Macroblock *mb = current_mb();
  return write_intra_modes_cavlc(mb->intra_mode_codes, mb->intra_mode_codes, only_block);
}

int write_chroma_intra_mode(void)
{
  return put_ue(SE_INTRA_PRED_MODE, current_mb()->chroma_intra_mode, BITS_COEFF_UV_MB);
}

int ref_idx_block_class(int mode)
{
  return mode > 3 ? 1 : 0;
}

int write_ref_idx(int mode, int block_x4, int block_y4, int is_list0, int ref)
{
  if (input->SymbolMode == 1)
    return write_ref_idx_cabac(mode, block_x4, block_y4, is_list0, ref);
  const Macroblock *mb = current_mb();
  const int list = mb->list_offset + (is_list0 ? 0 : 1);
  // With a single reference in the list the decoder infers index 0, so nothing is sent.
  if (listXsize[list] == 1)
    return 0;
  // With two references one inverted bit is enough: index 0 is sent as 1 and index 1 as 0.
  if (listXsize[list] == 2)
    return put_fixed(SE_REF_IDX, (unsigned)(1 - ref), 1, BITS_INTER_MB);
  return put_ue(SE_REF_IDX, ref, BITS_INTER_MB);
}

// The unused parameters are there to match the callback type of write_mvd_block_with.
static int put_mvd_cavlc(int d, int /*list*/, int /*component*/, int /*block_x*/, int /*block_y*/)
{
  return put_se(SE_MVD, d, BITS_INTER_MB);
}

int write_mvd_block(int x0, int y0, int x1, int y1, int ref, int list, int mode)
{
  if (input->SymbolMode == 1)
    return write_mvd_block_cabac(x0, y0, x1, y1, ref, list, mode);
  return write_mvd_block_with(x0, y0, x1, y1, ref, list, mode, put_mvd_cavlc);
}

// Splits the area from (x0, y0) up to but excluding (x1, y1), in 4x4 units, into partitions of the
// given mode and passes put_mvd the horizontal, then the vertical difference of each. A 2x2 area
// with steps of 2 by 1 gives two partitions and four differences. The entropy coder is chosen by
// the callback alone.
int write_mvd_block_with(int x0, int y0, int x1, int y1, int ref, int list, int mode,
                         int (*put_mvd)(int d, int list, int component, int block_x, int block_y))
{
  Macroblock *mb = current_mb();
  const int step_x = input->block_size_4x4[mode][0];
  const int step_y = input->block_size_4x4[mode][1];
  short ******vectors = img->motion_vectors;
  // A 16x16 block predicted from both lists with reference 0 may carry vectors from the separate
  // bi-predictive search; bipred_me says which set. The differences must come from the vectors
  // used for prediction, or the decoder would rebuild other motion.
  if (mb->part8x8_pred_dir[0] == 2 && mode == 1 && ref == 0) {
    if (mb->bipred_me == 1)
      vectors = img->bipred_mv_l0;
    else if (mb->bipred_me == 2)
      vectors = img->bipred_mv_l1;
  }
  int bits = 0;
  for (int y = y0; y < y1; y += step_y)
    for (int x = x0; x < x1; x += step_x)
      for (int c = 0; c < 2; c++) {
        const int d = vectors[y][x][list][ref][mode][c] - img->mv_predictors[y][x][list][ref][mode][c];
        // The difference is copied to every 4x4 block the partition covers, so that a lookup by
        // block position finds it wherever it falls inside the partition.
        for (int j = y; j < y + step_y; j++)
          for (int i = x; i < x + step_x; i++)
            mb->mvd[list][j][i][c] = d;
        bits += put_mvd(d, list, c, x, y);
      }
  return bits;
}

int write_motion_info(void)
{
  Macroblock *mb = current_mb();
  if (is_intra_type(mb->mb_type) || mb->mb_type == 0)
    return 0;
  // The 8x8 type takes its partition size from mode 4; the finer split of each 8x8 block is left
  // to write_mvd_block, which gets that block's own mode.
  const int m = mb->mb_type == MB_P8x8 ? 4 : mb->mb_type;
  const int sx = input->block_size_pixels[m][0] / 4;
  const int sy = input->block_size_pixels[m][1] / 4;
  int bits = 0;

  const int skip_refs = mb->mb_type == MB_P8x8 && input->SymbolMode == 0 && img->type != B_SLICE &&
                        list0_refs_all_zero(mb);
  if (!skip_refs) {
    // All reference indices of both lists go out before the first vector difference, as the syntax
    // demands; merging this loop with the one below would break the stream.
    for (int list = 0; list < 2; list++)
      for (int y0 = 0; y0 < 4; y0 += sy)
        for (int x0 = 0; x0 < 4; x0 += sx) {
          // Where a partition is narrower or lower than the macroblock, x0 and y0 take the values
          // 0 and 2, so k is the 8x8 block holding its top-left corner: x0 = 2, y0 = 2 gives 3,
          // and the second half of a 16x8 split gives 2.
          const int k = y0 + x0 / 2;
          const int dir = mb->part8x8_pred_dir[k];
          const int uses = list == 0 ? (dir == 0 || dir == 2) : (dir == 1 || dir == 2);
          if (uses && mb->part8x8_mode[k] != 0)
            bits += write_ref_idx(mb->part8x8_mode[k], x0, y0, list == 0,
                                  enc_picture->ref_idx[list][img->block_y + y0][img->block_x + x0]);
        }
  }
  for (int list = 0; list < (img->type == B_SLICE ? 2 : 1); list++)
    for (int y0 = 0; y0 < 4; y0 += sy)
      for (int x0 = 0; x0 < 4; x0 += sx) {
        const int k = y0 + x0 / 2;
        const int dir = mb->part8x8_pred_dir[k];
        const int uses = list == 0 ? (dir == 0 || dir == 2) : (dir == 1 || dir == 2);
        // Direct 8x8 blocks (mode 0) send neither index nor vector, since the decoder derives
        // both.
        if (uses && mb->part8x8_mode[k] != 0) {
          const int ref = enc_picture->ref_idx[list][img->block_y + y0][img->block_x + x0];
          bits += write_mvd_block(x0, y0, x0 + sx, y0 + sy, ref, list, mb->part8x8_mode[k]);
        }
      }
  return bits;
}

// Predicts the coefficient count of the luma block in column i, row j from its left and upper
// neighbours. Both available gives the mean rounded up, so 3 and 4 give 4; one gives that
// neighbour's count, none gives 0.
int predict_nnz_luma(int i, int j)
{
  const Macroblock *mb = current_mb();
  NeighbourPosition left, up;
  get_neighbour_4x4_luma(img->current_mb_nr, i, j, -1, 0, &left);
  get_neighbour_4x4_luma(img->current_mb_nr, i, j, 0, -1, &up);
  // With constrained intra prediction and partitioned slices an intra macroblock does not see
  // the counts of inter neighbours (their residual may be lost with its partition).
  if (active_pps && active_pps->constrained_intra_pred_flag && input->PartitionMode != 0 &&
      is_intra_type(mb->mb_type)) {
    if (left.available && !img->intra_block[left.mb_addr])
      left.available = 0;
    if (up.available && !img->intra_block[up.mb_addr])
      up.available = 0;
  }
  int n = 0, sum = 0;
  if (left.available) {
    sum += img->nonzero_counts[left.mb_addr][left.x][left.y];
    n++;
  }
  if (up.available) {
    sum += img->nonzero_counts[up.mb_addr][up.x][up.y];
    n++;
  }
  return n == 2 ? (sum + 1) / 2 : sum;
}

// Here j is a row of nonzero_counts, where chroma starts at row 4 below the luma counts. The
// averaging and the intra restriction are those of predict_nnz_luma.
int predict_nnz_chroma(int i, int j)
{
  const Macroblock *mb = current_mb();
  NeighbourPosition left, up;
  int x_off, y_off;
  // In 4:4:4 each chroma plane has four rows of its own, 4 to 7 and 8 to 11. The plane's offset is
  // taken off for the neighbour lookup and added back for the count, so a block at the top edge
  // looks into the macroblock above and not into the other plane.
  if (img->yuv_format == 3) {
    const int j_off = j >= 8 ? 8 : 4;
    get_neighbour_4x4_chroma(img->current_mb_nr, i, j - j_off, -1, 0, &left);
    get_neighbour_4x4_chroma(img->current_mb_nr, i, j - j_off, 0, -1, &up);
    x_off = 0;
    y_off = j_off;
  } else {
    // In the other formats the planes lie side by side, columns 0 and 1 for the first and 2 and 3
    // for the second. Block (3, 5) is looked up as (1, 1); its left neighbour (0, 1) then reads
    // the count at (2, 5).
    get_neighbour_4x4_chroma(img->current_mb_nr, i % 2, j - 4, -1, 0, &left);
    get_neighbour_4x4_chroma(img->current_mb_nr, i % 2, j - 4, 0, -1, &up);
    x_off = 2 * (i / 2);
    y_off = 4;
  }
  if (active_pps && active_pps->constrained_intra_pred_flag && input->PartitionMode != 0 &&
      is_intra_type(mb->mb_type)) {
    if (left.available && !img->intra_block[left.mb_addr])
      left.available = 0;
    if (up.available && !img->intra_block[up.mb_addr])
      up.available = 0;
  }
  int n = 0, sum = 0;
  if (left.available) {
    sum += img->nonzero_counts[left.mb_addr][left.x + x_off][left.y + y_off];
    n++;
  }
  if (up.available) {
    sum += img->nonzero_counts[up.mb_addr][up.x + x_off][up.y + y_off];
    n++;
  }
  return n == 2 ? (sum + 1) / 2 : sum;
}

// Writes one block as coefficient token, signs of trailing ones, other levels, total of zeros and
// runs, and returns its bits. levels holds the non-zero values in scan order, ended by a 0, and
// runs the number of zeros before each. param is the plane for chroma DC and the packed column and
// row for chroma AC; other types ignore it.
int writeCoeff4x4_CAVLC(int block_type, int b8, int b4, int param)
{
  Macroblock *mb = current_mb();
  const int intra = is_intra_type(mb->mb_type) || mb->mb_type == SI4MB;
  int *levels, *runs;
  int max_coeff, kind, counter;
  // Types 0 to 2 are the luma block, the 16x16 DC block and its AC blocks; 3 to 5 and 8 to 10
  // repeat them for the two extra planes; 6 and 7 are chroma DC and AC. AC blocks hold at most 15
  // coefficients because their DC value travels in the separate DC block.
  switch (block_type) {
  case 0:
    levels = img->cofAC[b8][b4][0], runs = img->cofAC[b8][b4][1];
    max_coeff = 16, kind = intra ? SE_LUMA_INTRA : SE_LUMA_INTER, counter = BITS_COEFF_Y_MB;
    break;
  case 1:
    levels = img->cofDC[0][0], runs = img->cofDC[0][1];
    max_coeff = 16, kind = SE_LUMA_DC_INTRA, counter = BITS_COEFF_Y_MB;
    break;
  case 2:
    levels = img->cofAC[b8][b4][0], runs = img->cofAC[b8][b4][1];
    max_coeff = 15, kind = SE_LUMA_INTRA, counter = BITS_COEFF_Y_MB;
    break;
  case 3:
    levels = img->cofAC[b8 + 4][b4][0], runs = img->cofAC[b8 + 4][b4][1];
    max_coeff = 16, kind = intra ? SE_LUMA_INTRA : SE_LUMA_INTER, counter = BITS_COEFF_ADD1_MB;
    break;
  case 4:
    levels = img->cofDC[1][0], runs = img->cofDC[1][1];
    max_coeff = 16, kind = SE_LUMA_DC_INTRA, counter = BITS_COEFF_ADD1_MB;
    break;
  case 5:
    levels = img->cofAC[b8 + 4][b4][0], runs = img->cofAC[b8 + 4][b4][1];
    max_coeff = 15, kind = SE_LUMA_INTRA, counter = BITS_COEFF_ADD1_MB;
    break;
  case 6:
    levels = img->cofDC[param + 1][0], runs = img->cofDC[param + 1][1];
    max_coeff = img->num_cdc_coeff, kind = intra ? SE_CHROMA_DC_INTRA : SE_CHROMA_DC_INTER;
    counter = BITS_COEFF_UV_MB;
    break;
  case 7:
    levels = img->cofAC[b8][b4][0], runs = img->cofAC[b8][b4][1];
    max_coeff = 15, kind = intra ? SE_CHROMA_AC_INTRA : SE_CHROMA_AC_INTER;
    counter = BITS_COEFF_UV_MB;
    break;
  case 8:
    levels = img->cofAC[b8 + 8][b4][0], runs = img->cofAC[b8 + 8][b4][1];
    max_coeff = 16, kind = intra ? SE_LUMA_INTRA : SE_LUMA_INTER, counter = BITS_COEFF_ADD2_MB;
    break;
  case 9:
    levels = img->cofDC[2][0], runs = img->cofDC[2][1];
    max_coeff = 16, kind = SE_LUMA_DC_INTRA, counter = BITS_COEFF_ADD2_MB;
    break;
  case 10:
    levels = img->cofAC[b8 + 8][b4][0], runs = img->cofAC[b8 + 8][b4][1];
    max_coeff = 15, kind = SE_LUMA_INTRA, counter = BITS_COEFF_ADD2_MB;
    break;
  default:
    report_error_and_exit("writeCoeff4x4_CAVLC: Invalid block type", 600);
  }

  // Coefficients of the block.
  const int walk_limit = block_type == 6 ? img->num_cdc_coeff : 16;
  int total_coeff = 0, trailing_ones = 0, total_zeros = 0, last = -1;
  for (int k = 0; k <= walk_limit && levels[k] != 0; k++) {
    total_zeros += runs[k];
    // Only ones after the last larger level count, and at most three of them. Levels 7, 1, -2, 1,
    // -1 give a total of 5 with 2 trailing ones, since -2 resets the count.
    if (abs(levels[k]) == 1)
      trailing_ones = trailing_ones < 3 ? trailing_ones + 1 : 3;
    else
      trailing_ones = 0;
    total_coeff++;
    last = k;
  }

  int table = 0;
  // Chroma DC has its own token table, so it needs no prediction and leaves the stored counts
  // alone.
  if (block_type != 6) {
    int i, j, nc;
    if (block_type == 7) {
      i = param >> 4;
      j = param & 15;
      nc = predict_nnz_chroma(i, j);
    } else {
      // Turns the 8x8 and 4x4 indices into column and row: b8 = 3, b4 = 1 gives column 3, row 2.
      i = 2 * (b8 % 2) + b4 % 2;
      j = 2 * (b8 / 2) + b4 / 2;
      nc = predict_nnz_luma(i, j);
    }
    // Stored even when it is 0, because blocks to the right and below use it in their own
    // prediction.
    img->nonzero_counts[img->current_mb_nr][i][j] = total_coeff;
    table = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  }

  int bits = 0;
  SyntaxElement *se = next_element();
  se->kind = kind;
  se->val1 = total_coeff;
  se->val2 = trailing_ones;
  // length is an input here: it carries the table number to the writer, which leaves the length of
  // the code in its place for the booking.
  se->length = table;
  DataPartition *dp = partition_of(kind);
  if (block_type == 6)
    write_coeff_token_chroma_dc(se, dp);
  else
    write_coeff_token(se, dp);
  dp->bitstream->has_data = 1;
  // Booking also claims the slot, so it has to come before the next call of next_element.
  auto book = [&](SyntaxElement *e) {
    mb->bitcounter[counter] += e->length;
    bits += e->length;
    mb->syntax_element_count++;
  };
  book(se);
  // An empty block is complete with its token; the steps below rely on at least one coefficient.
  if (total_coeff == 0)
    return bits;

  // Signs of the trailing ones, the last coefficient's first.
  if (trailing_ones) {
    int signs = 0;
    for (int k = last; k > last - trailing_ones; k--) {
      if (abs(levels[k]) > 1) {
        printf("ERROR: level > 1\n");
        exit(-1);
      }
      // The last coefficient's sign ends up in the highest bit: a final -1 preceded by +1 gives
      // binary 10.
      signs = (signs << 1) | (levels[k] < 0 ? 1 : 0);
    }
    se = next_element();
    se->kind = kind;
    se->val1 = signs;
    se->val2 = trailing_ones;
    write_vlc_element(se, dp);
    book(se);
  }

  // The other levels, highest frequency first.
  static const int level_threshold[7] = {0, 3, 6, 12, 24, 48, 32768};
  // Blocks with many coefficients and few trailing ones tend to have larger levels, so they start
  // with a longer suffix. The decoder derives the same start from the token.
  int suffix_length = (total_coeff > 10 && trailing_ones < 3) ? 1 : 0;
  int first = 1;
  for (int k = last - trailing_ones; k >= 0; k--) {
    const int level = levels[k];
    const int magnitude = abs(level);
    int coded = level;
    // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have been
    // counted among them. It is therefore sent one step nearer to zero: 2 as 1, -2 as -1.
    if (first && trailing_ones < 3)
      coded = level > 0 ? level - 1 : level + 1;
    se = next_element();
    se->kind = kind;
    se->val1 = coded;
    se->val2 = 0;
    if (suffix_length == 0)
      write_level_vlc0(se, dp);
    else
      write_level_vlcn(se, dp, suffix_length);
    book(se);
    // The suffix adapts to the real magnitude, not to the reduced value that was sent. From length
    // 0 any level raises it to 1, and a first level above 3 sets it to 2, so a first level of 5
    // makes the next one use length 2. The decoder repeats these steps, so their order matters.
    if (magnitude > level_threshold[suffix_length])
      suffix_length++;
    if (first && magnitude > 3)
      suffix_length = 2;
    first = 0;
  }

  // A block with max_coeff coefficients has no room for zeros, so the total is left out and the
  // decoder takes it as 0. As with the token, length carries the table number in.
  if (total_coeff < max_coeff) {
    se = next_element();
    se->kind = kind;
    se->val1 = total_zeros;
    se->val2 = 0;
    se->length = total_coeff - 1;
    if (block_type == 6)
      write_total_zeros_chroma_dc(se, dp);
    else
      write_total_zeros(se, dp);
    book(se);
  }

  int zeros_left = total_zeros;
  // Runs go from the highest frequency down and stop once no zeros are left. The lowest
  // coefficient's run is never sent, being whatever remains: runs 1, 0, 2 total 3, so 2 and 0 are
  // written and the decoder infers 1.
  for (int k = last; k > 0 && zeros_left > 0; k--) {
    const int run = runs[k];
    se = next_element();
    se->kind = kind;
    se->val1 = run;
    se->val2 = 0;
    // The table depends on the zeros still to be placed; from 7 upwards one table serves all.
    se->length = (zeros_left < 7 ? zeros_left : 7) - 1;
    write_run_before(se, dp);
    book(se);
    zeros_left -= run;
  }
  return bits;
}

// The coefficients of 8x8 block b8 of luma (plane -1) or of an extra plane.
static int write_plane8x8_coeffs(int plane, int b8, int block_mode, int transform_8x8)
{
  if (block_mode == I8MB)
    assert(transform_8x8 == 1 && "transform_size_flag == 1");
  if (input->SymbolMode == 1) {
    if (transform_8x8)
      return plane < 0 ? write_luma8x8_coeffs_cabac(b8, block_mode == I8MB)
                       : write_luma_add8x8_coeffs_cabac(plane, b8, block_mode == I8MB);
    int bits = 0;
    for (int b4 = 0; b4 < 4; b4++)
      bits += plane < 0 ? write_luma4x4_coeffs_cabac(b8, b4, block_mode == PART_INTRA4x4)
                        : write_luma_add4x4_coeffs_cabac(plane, b8, b4, block_mode == PART_INTRA4x4);
    return bits;
  }
  const int type = plane < 0 ? 0 : plane == 0 ? 3 : 8;
  int bits = 0;
  // CAVLC has no 8x8 block of its own, so even with the 8x8 transform four lists are written. The
  // 64 coefficients must already be spread over the four 4x4 entries of cofAC for this block.
  for (int b4 = 0; b4 < 4; b4++)
    bits += writeCoeff4x4_CAVLC(type, b8, b4, transform_8x8 ? I8MB : PART_INTRA4x4);
  return bits;
}

int write_luma8x8_coeffs(int b8, int block_mode, int transform_8x8)
{
  return write_plane8x8_coeffs(-1, b8, block_mode, transform_8x8);
}

int write_luma_add8x8_coeffs(int plane, int b8, int block_mode, int transform_8x8)
{
  return write_plane8x8_coeffs(plane, b8, block_mode, transform_8x8);
}

int write_luma_add_coeffs(int plane, int cbp0, int cbp1)
{
  if (input->SymbolMode == 1)
    return write_luma_add_coeffs_cabac(plane, cbp0, cbp1);
  Macroblock *mb = current_mb();
  const int pattern = plane == 0 ? cbp0 : cbp1;
  // Each plane starts from zero counts; later macroblocks see those of the last plane.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
      img->nonzero_counts[img->current_mb_nr][i][j] = 0;
  int bits = 0;
  if (mb->mb_type != I16MB) {
    for (int b8 = 0; b8 < 4; b8++)
      if (pattern & (1 << b8))
        bits += write_luma_add8x8_coeffs(plane, b8, mb->part8x8_mode[b8], mb->luma_transform_size_8x8_flag);
    return bits;
  }
  // The DC block of a 16x16 intra macroblock is sent even if empty. Its AC blocks follow all
  // together or not at all, so any set bit of the pattern brings all 16.
  bits += writeCoeff4x4_CAVLC(plane == 0 ? 4 : 9, 0, 0, 0);
  if (pattern != 0)
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++)
        bits += writeCoeff4x4_CAVLC(plane == 0 ? 5 : 10, b8, b4, 0);
  return bits;
}

int write_cbp_and_luma_coeffs(void)
{
  Macroblock *mb = current_mb();
  const int m = mb->mb_type;
  int bits = 0;
  int last_kind = SE_MB_HEADER;

  // A 16x16 intra macroblock carries its pattern inside the macroblock type, so no separate
  // element is sent.
  if (m != I16MB) {
    SyntaxElement *se = next_element();
    const int intra_cbp = m == I4MB || m == SI4MB || m == I8MB;
    se->kind = intra_cbp ? SE_CBP_INTRA : SE_CBP_INTER;
    se->val1 = mb->cbp;
    se->val2 = 0;
    se->map_fn = intra_cbp ? cbp_intra_to_code : cbp_inter_to_code;
    bits += put_element(se, BITS_CBP_MB);
    last_kind = se->kind;
  }
  // The patterns of both extra planes are sent for 16x16 intra macroblocks too, since the type
  // describes luma only.
  if (input->ProfileIDC == 166) {
    for (int plane = 0; plane < 2; plane++) {
      SyntaxElement *se = next_element();
      const int intra = is_intra_type(m);
      se->kind = intra ? SE_CBP_INTRA : SE_CBP_INTER;
      se->val1 = luma_add_cbp[plane];
      se->val2 = 0;
      se->map_fn = intra ? cbp_intra_to_code : cbp_inter_to_code;
      bits += put_element(se, BITS_CBP_MB);
      last_kind = se->kind;
    }
  }
  if (m != I16MB) {
    const int direct_inference = active_sps && active_sps->direct_8x8_inference_flag;
    // The 8x8 transform may not cross a partition edge, so the flag is sent only if no partition
    // is smaller than 8x8. Intra 4x4 and 8x8 macroblocks are left out because write_mb_layer has
    // already sent theirs ahead of the prediction modes.
    const int shape_ok = (m >= 1 && m <= 3) || (m == 0 && img->type == B_SLICE && direct_inference) ||
                         mb->no_sub_8x8_partitions;
    const int luma_coded = (mb->cbp & 15) || (luma_add_cbp[0] & 15) || (luma_add_cbp[1] & 15);
    if (shape_ok && m != I4MB && m != I8MB && luma_coded && input->Transform8x8Mode) {
      // The flag goes with the element written before it.
      bits += put_fixed(SE_TRANSFORM_SIZE_FLAG, (unsigned)mb->luma_transform_size_8x8_flag, 1,
                        BITS_MB_MODE, partition_of(last_kind));
    }
  }

  if (mb_qp_delta_is_sent(mb)) {
    const int kind = (m == I4MB || m == I16MB || m == I8MB) ? SE_DELTA_QUANT_INTRA : SE_DELTA_QUANT_INTER;
    bits += put_se(kind, mb->delta_qp, BITS_DELTA_QUANT_MB);
    if (mb->delta_qp != 0)
      printf("error_delta_qp\n");
  }

  // Blocks that are not coded must count as 0 for their neighbours, and the slot may still hold
  // counts from an earlier trial, so all luma and chroma entries are cleared before the first
  // coefficient is written.
  const int entries = 4 + img->num_blk8x8_uv;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < entries; j++)
      img->nonzero_counts[img->current_mb_nr][i][j] = 0;

  if (m != I16MB) {
    for (int b8 = 0; b8 < 4; b8++)
      if (mb->cbp & (1 << b8))
        bits += write_luma8x8_coeffs(b8, mb->part8x8_mode[b8], mb->luma_transform_size_8x8_flag);
  } else {
    // DC first, then the AC blocks if any luma bit is set, the order in which the decoder reads
    // them.
    bits += writeCoeff4x4_CAVLC(1, 0, 0, 0);
    if (mb->cbp & 15)
      for (int b8 = 0; b8 < 4; b8++)
        for (int b4 = 0; b4 < 4; b4++)
          bits += writeCoeff4x4_CAVLC(2, b8, b4, 0);
  }
  return bits;
}

// Chroma blocks are numbered from b8 = 4, first plane before second, and the result is relative to
// the block's own plane. In 4:2:2, with four such 8x8 blocks, b8 = 7 and b4 = 2 give c8 = 1 and
// the position (0, 3).
void chroma_ac_block_position(int b8, int b4, int *x4, int *y4)
{
  const int c8 = (b8 - 4) % (img->num_blk8x8_uv / 2);
  if (img->yuv_format == 3) {
    *x4 = 2 * (c8 % 2) + b4 % 2;
    *y4 = 2 * (c8 / 2) + b4 / 2;
  } else {
    *x4 = b4 % 2;
    *y4 = 2 * c8 + b4 / 2;
  }
}

int write_chroma_coeffs(void)
{
  const Macroblock *mb = current_mb();
  int bits = 0;
  // The part of cbp above the four luma bits is 0 for no chroma, 1 for DC only and 2 for DC and
  // AC. The DC blocks of both planes come before any AC block.
  if (mb->cbp > 15)
    for (int uv = 0; uv < 2; uv++)
      bits += writeCoeff4x4_CAVLC(6, 0, 0, uv);
  if ((mb->cbp >> 4) == 2) {
    const int half = img->num_blk8x8_uv / 2;
    for (int b8 = 4; b8 < 4 + img->num_blk8x8_uv; b8++) {
      const int uv = (b8 - 4) / half;
      for (int b4 = 0; b4 < 4; b4++) {
        int x4, y4;
        chroma_ac_block_position(b8, b4, &x4, &y4);
        int col, row;
        if (img->yuv_format == 3) {
          col = x4;
          row = 4 + 4 * uv + y4;
        } else {
          col = x4 + 2 * uv;
          row = 4 + y4;
        }
        // Column and row of nonzero_counts packed into one argument, which writeCoeff4x4_CAVLC
        // splits again. In 4:2:0, b8 = 5 and b4 = 3 give column 3, row 5, hence 53. The layout
        // must match the one predict_nnz_chroma expects.
        bits += writeCoeff4x4_CAVLC(7, b8, b4, col * 16 + row);
      }
    }
  }
  return bits;
}

int write_mb_layer(int rdopt, int *coeff_bits)
{
  (void)rdopt;
  Macroblock *mb = current_mb();
  const int n = img->current_mb_nr;
  const int m = mb->mb_type;
  int bits = 0;
  *coeff_bits = 0;

  if (input->SymbolMode != 0)
    return write_mb_layer_cabac(rdopt, coeff_bits);

  // In MBAFF pictures the two macroblocks of a pair share one field flag. It goes with the top
  // one, or with the bottom one if the top was skipped and could not carry it.
  const int write_field =
      img->MbaffFrameFlag && ((n % 2) == 0 || img->mb_data[n - 1].skip_flag);
  mb->is_intra = is_intra_type(m);

  if (img->type == I_SLICE) {
    if (write_field)
      bits += put_fixed(SE_MB_HEADER, mb->mb_field != 0, 1, BITS_MB_MODE);
    bits += put_ue(SE_MB_HEADER, mb_type_code(mb), BITS_MB_MODE);
  } else {
    // Type 0 is a skipped macroblock, except in a B slice with coefficients, where it is direct
    // prediction with a residual and has to be written.
    const int coded = m != 0 || (img->type == B_SLICE &&
                                 (mb->cbp != 0 || luma_add_cbp[0] != 0 || luma_add_cbp[1] != 0));
    if (coded) {
      // The number of skipped macroblocks since the last coded one precedes every coded
      // macroblock, even when it is 0.
      bits += put_ue(SE_MB_HEADER, img->skip_run, BITS_MB_MODE);
      img->skip_run = 0;
      if (img->MbaffFrameFlag && write_field)
        bits += put_fixed(SE_MB_HEADER, mb->mb_field != 0, 1, BITS_MB_MODE);
      bits += put_ue(SE_MB_HEADER, mb_type_code(mb) - (img->type == B_SLICE ? 0 : 1), BITS_MB_MODE);
    } else {
      // A skipped macroblock writes no bits itself; it only lengthens the run that is sent later.
      // skip_run thus lives on between calls, and a trial call changes it as well.
      img->skip_run++;
      mb->skip_flag = 1;
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
          img->nonzero_counts[n][i][j] = 0;
      return bits;
    }
  }
  mb->skip_flag = 0;

  const int direct_inference = active_sps && active_sps->direct_8x8_inference_flag;
  // Direct prediction without 8x8 inference can have motion per 4x4 block, which rules out the 8x8
  // transform. The sub-types of an 8x8 macroblock may clear the flag further down, before
  // write_cbp_and_luma_coeffs reads it.
  mb->no_sub_8x8_partitions = (m == 0 && img->type == B_SLICE && !direct_inference) ? 0 : 1;

  if (m == IPCM) {
    // The standard counts 16 coefficients in every block of an I_PCM neighbour.
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
        img->nonzero_counts[n][i][j] = 16;
    DataPartition *dp = partition_of(SE_MB_HEADER);
    // The raw samples must start on a byte boundary. bits_to_go is the room left in the current
    // byte, so 8 means already aligned; with 3 left, three zero bits are written.
    if (dp->bitstream->bits_to_go < 8)
      bits += put_fixed(SE_MB_HEADER, 0, dp->bitstream->bits_to_go, BITS_COEFF_Y_MB);
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++)
        bits += put_fixed(SE_MB_HEADER, enc_picture->imgY[img->pix_y + j][img->pix_x + i],
                          img->bitdepth_luma, BITS_COEFF_Y_MB, dp);
    if (img->yuv_format != 0)
      for (int uv = 0; uv < 2; uv++)
        for (int j = 0; j < img->mb_cr_size_y; j++)
          for (int i = 0; i < img->mb_cr_size_x; i++)
            bits += put_fixed(SE_MB_HEADER,
                              enc_picture->imgUV[uv][img->pix_c_y + j][img->pix_c_x + i],
                              img->bitdepth_chroma, BITS_COEFF_UV_MB, dp);
    return bits;
  }

  if (m == MB_P8x8) {
    for (int i = 0; i < 4; i++) {
      bits += put_ue(SE_MB_HEADER, sub_mb_type_code(mb->part8x8_mode[i], mb->part8x8_pred_dir[i]),
                     BITS_MB_MODE);
      mb->no_sub_8x8_partitions &= (mb->part8x8_mode[i] == 0 && direct_inference) ||
                                   mb->part8x8_mode[i] == 4;
    }
    // Partitions of an 8x8 macroblock send their motion straight after the sub-types. The other
    // inter types send theirs below; the intra mode writers in between add nothing for them.
    bits += write_motion_info();
  }

  // The flag has to precede the modes, because the decoder needs it to know whether 4 or 16 of
  // them follow.
  if ((m == I4MB || m == I8MB) && input->Transform8x8Mode)
    bits += put_fixed(SE_TRANSFORM_SIZE_FLAG, (unsigned)mb->luma_transform_size_8x8_flag, 1,
                      BITS_MB_MODE, partition_of(SE_MB_HEADER));

  bits += write_luma_add_intra16x16_modes();
  bits += write_luma_intra_modes(-1);
  bits += write_luma_add_block_modes();

  if (input->ProfileIDC != 166) {
    if (mb->is_intra && img->yuv_format != 0)
      bits += write_chroma_intra_mode();
  } else if (!rdopt) {
    // No chroma mode is sent with ProfileIDC 166. The stored one is cleared on the final write
    // only, so trial calls leave it as it was.
    mb->chroma_intra_mode = 0;
  }

  if (m != 0 && m != MB_P8x8)
    bits += write_motion_info();

  // coeff_bits covers the patterns, transform flag and QP change as well as the coefficients, and
  // is also part of the returned total.
  if (m != 0 || (img->type == B_SLICE && b_direct_carries_residual(mb))) {
    *coeff_bits = write_cbp_and_luma_coeffs();
    if (input->ProfileIDC == 166)
      for (int plane = 0; plane < 2; plane++)
        *coeff_bits += write_luma_add_coeffs(plane, luma_add_cbp[0], luma_add_cbp[1]);
    else if (img->yuv_format != 0)
      *coeff_bits += write_chroma_coeffs();
    bits += *coeff_bits;
  }
  return bits;
}

// Whether the macroblock layer carries transform_size_8x8_flag for a macroblock other than
// intra 4x4/8x8: an inter or direct macroblock with coded luma whose partitions allow the 8x8
// transform.
static int transform_size_flag_is_sent(const Macroblock *mb)
{
  // Must agree with the conditions under which the flag is really written, such as shape_ok in
  // write_cbp_and_luma_coeffs. Otherwise write_macroblock would clear a flag the decoder has
  // received, or keep one it has not.
  const int m = mb->mb_type;
  if (m == I16MB || m == IPCM || !input->Transform8x8Mode)
    return 0;
  if (m == 0 && img->type != B_SLICE)
    return 0;
  if (!((mb->cbp & 15) || (luma_add_cbp[0] & 15) || (luma_add_cbp[1] & 15)))
    return 0;
  const int inference = active_sps && active_sps->direct_8x8_inference_flag;
  if (m == 0)
    return inference;
  if (m == MB_P8x8) {
    // One 8x8 block split further, or direct without inference, is enough to rule the flag out.
    for (int k = 0; k < 4; k++)
      if (!(mb->part8x8_mode[k] == 4 || (mb->part8x8_mode[k] == 0 && inference)))
        return 0;
    return 1;
  }
  return m >= MB_16x16 && m <= MB_8x16;
}

void write_macroblock(int eos)
{
  Macroblock *mb = current_mb();
  // With CABAC the end bit of a macroblock is written only when the next one starts, since only
  // then is it known that the slice goes on. The first macroblock of a slice has no predecessor to
  // close.
  if (input->SymbolMode == 1 && eos && img->current_mb_nr != img->currentSlice->start_mb_nr)
    write_slice_end_bit(0);
  if (img->current_mb_nr == 0)
    intra_mb_count = 0;
  if (is_intra_type(mb->mb_type))
    intra_mb_count++;
  reset_luma_add_intra16x16_modes(mb);

  int coeff_bits;
  // Context counting is switched on for this final write alone, so that bins coded in trials stay
  // out of the statistics.
  context_bin_counting = 1;
  write_mb_layer(0, &coeff_bits);
  context_bin_counting = 0;

  // A decoder takes an absent transform_size_8x8_flag as 0; later macroblocks (CABAC contexts)
  // and the deblocking filter must see the same value. Without luma coefficients the transform
  // size changes nothing in the reconstruction.
  if (mb->mb_type != I4MB && mb->mb_type != I8MB && !transform_size_flag_is_sent(mb))
    mb->luma_transform_size_8x8_flag = 0;
  // luma_add_cbp is shared by all macroblocks and is overwritten by the next one, so the values
  // written are kept with this macroblock.
  mb->written_luma_add_cbp[0] = luma_add_cbp[0];
  mb->written_luma_add_cbp[1] = luma_add_cbp[1];

  const int skipped = mb->mb_type == 0 && !(img->type == B_SLICE && mb->cbp != 0);
  if (skipped)
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
        img->nonzero_counts[img->current_mb_nr][i][j] = 0;

  // Inter macroblocks of SP slices are inter too: constrained intra prediction excludes them.
  if (input->UseConstrainedIntraPred &&
      (img->type == P_SLICE || img->type == SP_SLICE || img->type == B_SLICE) &&
      !is_intra_type(mb->mb_type))
    img->intra_block[img->current_mb_nr] = 0;

  // The total is added up here from the separate counters, so bits booked after this point would
  // be missing from it and from the picture's sum.
  const int *b = mb->bitcounter;
  if (input->ProfileIDC != 166)
    mb->bitcounter[BITS_TOTAL_MB] = b[2] + b[5] + b[3] + b[4] + b[9] + b[6];
  else
    mb->bitcounter[BITS_TOTAL_MB] = b[2] + b[5] + b[3] + b[4] + b[9] + b[7] + b[8];
  stats->bit_picture += mb->bitcounter[BITS_TOTAL_MB];
  // Rate control gets header and texture bits apart, and only for the final write, so each
  // macroblock is reported once per call of write_macroblock.
  if (input->RateControlEnable)
    rc_count_macroblock(rc_header_bits_of(mb), rc_texture_bits_of(mb));
}
