/*
 * Predicts, transforms, quantises and reconstructs 8x8 blocks of luma or of an extra plane, and
 * chooses their intra mode. The candidates of an intra block are built from neighbouring samples
 * that are already reconstructed, then judged by SATD or by full coding trials with a measured
 * rate. A mode picked by SATD still has to be coded by intra8x8_code_block, while the winner of
 * the trials is put back by intra8x8_take_trial. Prediction, residual and level lists live in
 * shared areas of img, so every trial overwrites the one before. The blocks of a macroblock go in
 * order, because later ones read the samples and modes of earlier ones.
 */
#include "transform8x8.h"

#include "brovan.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "../../common/transform_tables.h"
#include "block.h"
#include "cabac.h"
#include "distortion.h"
#include "global.h"
#include "luma_add_modes.h"
#include "macroblock.h"
#include "macroblock_cabac.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "qmatrix.h"
#include "qoffsets.h"
#include "rdopt_intra.h"
#include "rdopt_state.h"
#include "ref_access.h"
#include "slice.h"
#include "vlc.h"

// Cost of a level of magnitude 1, indexed by DisableThresholding and then by the run of zeros
// before it. In the first row an isolated level after a long run costs little: run 2 costs 3, run
// 10 costs 2, run 30 costs 0. Larger levels bypass the table and add 999999, which dwarfs any sum
// of its entries.
const byte coeff_cost_8x8[2][64] = {
    {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
};

// Applied only when SymbolMode is 0; the other entropy coder gets no limit.
enum { CAVLC_LEVEL_LIMIT = 2063 };

static inline int clip3(int low, int high, int v)
{
  return v < low ? low : v > high ? high : v;
}

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// ---------------------------------------------------------------------------------------------
// Intra 8x8 prediction

void filter_intra8x8_refs(int refs[25], int up_left_available, int up_available,
                          int left_available)
{
  // The filter works from refs into a copy, since filtering in place would feed already smoothed
  // values into the next sample. Entries whose side is unavailable keep the value they came with.
  // Layout: 0 is the corner, 1 to 16 the row above from left to right, 17 to 24 the left column
  // downwards.
  int out[25];
  memcpy(out, refs, sizeof out);
  const int *p = refs;  // the unfiltered values
  if (up_available) {
    // Without a corner the first sample takes its place, which gives it weight 3. With corner 10
    // and samples 20 and 30 the result is 82 >> 2 = 20; without the corner it is 92 >> 2 = 23.
    out[1] = up_left_available ? (p[0] + 2 * p[1] + p[2] + 2) >> 2 : (3 * p[1] + p[2] + 2) >> 2;
    for (int x = 2; x <= 15; x++)
      out[x] = (p[x - 1] + 2 * p[x] + p[x + 1] + 2) >> 2;
    // The last sample has no right neighbour and stands in for it.
    out[16] = (p[15] + 3 * p[16] + 2) >> 2;
  }
  // The corner joins the row and the column, so it uses whichever of the two exist. With neither
  // it stays unfiltered.
  if (up_left_available) {
    if (up_available && left_available)
      out[0] = (p[17] + 2 * p[0] + p[1] + 2) >> 2;
    else if (up_available)
      out[0] = (3 * p[0] + p[1] + 2) >> 2;
    else if (left_available)
      out[0] = (3 * p[0] + p[17] + 2) >> 2;
  }
  if (left_available) {
    out[17] = up_left_available ? (p[0] + 2 * p[17] + p[18] + 2) >> 2 : (3 * p[17] + p[18] + 2) >> 2;
    for (int y = 18; y <= 23; y++)
      out[y] = (p[y - 1] + 2 * p[y] + p[y + 1] + 2) >> 2;
    out[24] = (p[23] + 3 * p[24] + 2) >> 2;
  }
  memcpy(refs, out, sizeof out);
}

// Counts as an intra reference: available and, with constrained intra prediction, coded intra.
static int usable(const NeighbourPosition &pos)
{
  if (!pos.available)
    return 0;
  // With constrained intra prediction, a neighbour in an inter macroblock counts as missing even
  // though its samples exist.
  return input->UseConstrainedIntraPred ? img->intra_block[pos.mb_addr] != 0 : 1;
}

// The nine predictions of the 8x8 block at picture position (x, y) from plane, into
// cand(mode, row, column).
template <typename Store>
static void predict_8x8(imgpel **plane, int x, int y, Store store, int *left_available,
                        int *up_available, int *all_available)
{
  // getNeighbour is given positions relative to the macroblock, where -1 means the column to the
  // left or the row above.
  const int ioff = x & 15, joff = y & 15;
  const int mb_nr = img->current_mb_nr;
  const int dc = img->dc_pred_value;

  NeighbourPosition left[8], up, up_right, up_left;
  // Each left row is looked up by itself, because with macroblock-adaptive frame/field coding the
  // rows can map to different macroblocks and to rows that are not adjacent.
  for (int k = 0; k < 8; k++)
    getNeighbour(mb_nr, ioff - 1, joff + k, 1, &left[k]);
  getNeighbour(mb_nr, ioff, joff - 1, 1, &up);
  getNeighbour(mb_nr, ioff + 8, joff - 1, 1, &up_right);
  getNeighbour(mb_nr, ioff - 1, joff - 1, 1, &up_left);
  // The block to the upper right of the last block is coded later.
  if (ioff == 8 && joff == 8)
    up_right.available = 0;

  int avail_left, avail_up, avail_up_right, avail_up_left;
  if (input->UseConstrainedIntraPred) {
    // A single left row in a macroblock that is not usable rules out the whole left column.
    avail_left = 1;
    for (int k = 0; k < 8; k++)
      avail_left &= usable(left[k]);
    avail_up = usable(up);
    avail_up_right = usable(up_right);
    avail_up_left = usable(up_left);
  } else {
    avail_left = left[0].available;
    avail_up = up.available;
    avail_up_right = up_right.available;
    avail_up_left = up_left.available;
  }
  *left_available = avail_left;
  *up_available = avail_up;
  *all_available = avail_up && avail_left && avail_up_left;

  int P[25];
  // Missing samples get the mid-level dc, so the array is completely filled before filtering. The
  // upper right part repeats P[8], so the row above has to be filled first; when that row is
  // missing too, P[8] is already dc.
  for (int k = 0; k < 8; k++)
    P[1 + k] = avail_up ? plane[up.pos_y][up.pos_x + k] : dc;
  for (int k = 0; k < 8; k++)
    P[9 + k] = avail_up_right ? plane[up_right.pos_y][up_right.pos_x + k] : P[8];
  for (int k = 0; k < 8; k++)
    P[17 + k] = avail_left ? plane[left[k].pos_y][left[k].pos_x] : dc;
  P[0] = avail_up_left ? plane[up_left.pos_y][up_left.pos_x] : dc;

  // Sample (0, 0) of a mode doubles as its validity mark. All modes start as unusable, and the
  // loops below overwrite the mark only for modes whose references exist.
  for (int m = 0; m < 9; m++)
    store(m, 0, 0, PRED_UNUSABLE);
  // The filter needs the substituted values in place, and every prediction from here on, DC
  // included, reads the filtered ones.
  filter_intra8x8_refs(P, avail_up_left, avail_up, avail_left);

  // p(x, -1) for x = -1..15 and p(-1, y) for y = -1..7, the corner at (-1, -1).
  auto top = [&](int i) { return P[1 + i]; };      // i = -1 is the corner
  auto side = [&](int i) { return i < 0 ? P[0] : P[17 + i]; };

  // DC
  int s = 0;
  // The mean is rounded: 16 samples add 8 and shift by 4, 8 samples add 4 and shift by 3.
  if (avail_up && avail_left) {
    for (int k = 0; k < 8; k++)
      s += top(k) + side(k);
    s = (s + 8) >> 4;
  } else if (avail_up) {
    for (int k = 0; k < 8; k++)
      s += top(k);
    s = (s + 4) >> 3;
  } else if (avail_left) {
    for (int k = 0; k < 8; k++)
      s += side(k);
    s = (s + 4) >> 3;
  } else {
    s = dc;
  }
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++) {
      store(DC_PRED, j, i, s);
      store(VERT_PRED, j, i, top(i));
      store(HOR_PRED, j, i, side(j));
    }
  // The loop above filled vertical and horizontal from substitutes as well, so the mark has to be
  // set again where the real side is missing.
  if (!avail_up)
    store(VERT_PRED, 0, 0, PRED_UNUSABLE);
  if (!avail_left)
    store(HOR_PRED, 0, 0, PRED_UNUSABLE);

  // These two modes also read the upper right samples, but need only the row above: a missing
  // upper right was replaced by repeats of its last sample.
  if (avail_up)
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) {
        int v;
        // The general formula would read top(16) here, which is P[17], the first sample of the
        // left column. The last top sample is therefore counted three times.
        if (i == 7 && j == 7)
          v = (top(14) + 3 * top(15) + 2) >> 2;
        else
          v = (top(i + j) + 2 * top(i + j + 1) + top(i + j + 2) + 2) >> 2;
        store(DIAG_DOWN_LEFT_PRED, j, i, v);
        // Even rows average two samples, odd rows filter three, and the start moves right by one
        // every two rows. For i = 2, j = 3, k is 3 and the samples are top(3), top(4) and top(5)
        // with weights 1, 2, 1.
        const int k = i + (j >> 1);
        if (j % 2 == 0)
          v = (top(k) + top(k + 1) + 1) >> 1;
        else
          v = (top(k) + 2 * top(k + 1) + top(k + 2) + 2) >> 2;
        store(VERT_LEFT_PRED, j, i, v);
      }

  if (avail_up && avail_left && avail_up_left)
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) {
        int v;
        // The distance from the main diagonal picks the edge. For i = 5, j = 2 the samples are
        // top(1), top(2), top(3); with i and j swapped they are the same positions of the left
        // column. On the diagonal the filter is centred on the corner.
        if (i > j)
          v = (top(i - j - 2) + 2 * top(i - j - 1) + top(i - j) + 2) >> 2;
        else if (i < j)
          v = (side(j - i - 2) + 2 * side(j - i - 1) + side(j - i) + 2) >> 2;
        else
          v = (top(0) + 2 * top(-1) + side(0) + 2) >> 2;
        store(DIAG_DOWN_RIGHT_PRED, j, i, v);

        // The direction drops two rows per column. Values of 0 or more project onto the row above,
        // even ones between two samples and odd ones onto a sample; -1 hits the corner, and lower
        // values reach the left column. For i = 1, j = 4 the value is -2 and the samples are
        // side(1), side(0) and the corner.
        const int zvr = 2 * i - j;
        if (zvr >= 0 && zvr % 2 == 0)
          v = (top(i - (j >> 1) - 1) + top(i - (j >> 1)) + 1) >> 1;
        else if (zvr > 0)
          v = (top(i - (j >> 1) - 2) + 2 * top(i - (j >> 1) - 1) + top(i - (j >> 1)) + 2) >> 2;
        else if (zvr == -1)
          v = (side(0) + 2 * side(-1) + top(0) + 2) >> 2;
        else
          v = (side(j - 2 * i - 1) + 2 * side(j - 2 * i - 2) + side(j - 2 * i - 3) + 2) >> 2;
        store(VERT_RIGHT_PRED, j, i, v);

        // The same scheme with rows and columns exchanged: i = 4, j = 1 gives -2 and reads top(1),
        // top(0) and the corner.
        const int zhd = 2 * j - i;
        if (zhd >= 0 && zhd % 2 == 0)
          v = (side(j - (i >> 1) - 1) + side(j - (i >> 1)) + 1) >> 1;
        else if (zhd > 0)
          v = (side(j - (i >> 1) - 2) + 2 * side(j - (i >> 1) - 1) + side(j - (i >> 1)) + 2) >> 2;
        else if (zhd == -1)
          v = (side(0) + 2 * side(-1) + top(0) + 2) >> 2;
        else
          v = (top(i - 2 * j - 1) + 2 * top(i - 2 * j - 2) + top(i - 2 * j - 3) + 2) >> 2;
        store(HOR_DOWN_PRED, j, i, v);
      }

  if (avail_left)
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) {
        const int z = i + 2 * j;
        const int k = j + (i >> 1);
        int v;
        // The left column ends at side(7). At z = 13, k is 6 and the general formula would read
        // side(8), which is P[25], past the end of the array; so the last sample is repeated there
        // and fills everything beyond.
        if (z > 13)
          v = side(7);
        else if (z == 13)
          v = (side(6) + 3 * side(7) + 2) >> 2;
        else if (z % 2 == 0)
          v = (side(k) + side(k + 1) + 1) >> 1;
        else
          v = (side(k) + 2 * side(k + 1) + side(k + 2) + 2) >> 2;
        store(HOR_UP_PRED, j, i, v);
      }
}

void intra8x8_luma_predictors(int x, int y, int *left_available, int *up_available,
                              int *all_available)
{
  // The references come from the picture being reconstructed, so the neighbouring blocks must have
  // been reconstructed before this call.
  predict_8x8(
      enc_picture->imgY, x, y,
      [](int m, int j, int i, int v) { intra8x8_candidates[m][j][i] = (imgpel)v; },
      left_available, up_available, all_available);
}

void predict_intra8x8_luma_add(int plane, int x, int y, int first_slot, int row0, int column0,
                               int *left_available, int *up_available, int *all_available)
{
  // The nine modes take consecutive slots from first_slot on, and row0 and column0 place the block
  // inside each slot.
  predict_8x8(
      enc_picture->imgUV[plane], x, y,
      [=](int m, int j, int i, int v) { luma_add_candidates[first_slot + m][row0 + j][column0 + i] = (imgpel)v; },
      left_available, up_available, all_available);
}

// ---------------------------------------------------------------------------------------------
// 8x8 transform and quantisation

// The butterfly of one row or column of the forward transform.
static inline void forward_8(int v[8])
{
  // Sums of mirrored samples give the even outputs, their differences the odd ones. The result is
  // not normalised: a row of eight ones becomes 8 followed by zeros, and a flat 8x8 block of ones
  // ends as a single coefficient of 64. The quantiser scales take this gain into account.
  const int a0 = v[0] + v[7], a1 = v[1] + v[6], a2 = v[2] + v[5], a3 = v[3] + v[4];
  const int b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
  const int a4 = v[0] - v[7], a5 = v[1] - v[6], a6 = v[2] - v[5], a7 = v[3] - v[4];
  const int b4 = a5 + a6 + (a4 >> 1) + a4;
  const int b5 = a4 - a7 - (a6 >> 1) - a6;
  const int b6 = a4 + a7 - (a5 >> 1) - a5;
  const int b7 = a5 - a6 + (a7 >> 1) + a7;
  v[0] = b0 + b1;
  v[1] = b4 + (b7 >> 2);
  v[2] = b2 + (b3 >> 1);
  v[3] = b5 + (b6 >> 2);
  v[4] = b0 - b1;
  v[5] = b6 - (b5 >> 2);
  v[6] = (b2 >> 1) - b3;
  v[7] = (b4 >> 2) - b7;
}

static inline void inverse_8(int v[8])
{
  // A lone first coefficient spreads unchanged: 64 gives eight times 64. The remaining factor of
  // 64 is removed by the caller with (v + 32) >> 6, after both passes, so that rounding happens
  // once at the end.
  const int d0 = v[0], d1 = v[1], d2 = v[2], d3 = v[3];
  const int d4 = v[4], d5 = v[5], d6 = v[6], d7 = v[7];
  const int a0 = d0 + d4, a4 = d0 - d4, a2 = (d2 >> 1) - d6, a6 = d2 + (d6 >> 1);
  const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int a1 = -d3 + d5 - d7 - (d7 >> 1);
  const int a3 = d1 + d7 - d3 - (d3 >> 1);
  const int a5 = -d1 + d7 + d5 + (d5 >> 1);
  const int a7 = d3 + d5 + d1 + (d1 >> 1);
  const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  v[0] = b0 + b7;
  v[1] = b2 + b5;
  v[2] = b4 + b3;
  v[3] = b6 + b1;
  v[4] = b6 - b1;
  v[5] = b4 - b3;
  v[6] = b2 - b5;
  v[7] = b0 - b7;
}

// The butterfly on every column, the columns side by side (the compiler works on several at
// once).
template <void (*butterfly)(int v[8])>
static inline void column_pass(int m[8][8])
{
  for (int i = 0; i < 8; i++) {
    int v[8];
    for (int k = 0; k < 8; k++)
      v[k] = m[k][i];
    butterfly(v);
    for (int k = 0; k < 8; k++)
      m[k][i] = v[k];
  }
}

static inline void transpose_8x8(int m[8][8])
{
  int t[8][8];
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      t[i][j] = m[j][i];
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      m[j][i] = t[j][i];
}

// Rows first (as columns of the transposed block), then columns.
template <void (*butterfly)(int v[8])>
static void transform_8x8(int m[8][8])
{
  // The two transpositions cancel, so coefficients come out with the vertical frequency as the row
  // index. The shifts inside the butterflies drop bits, so the order of the passes can affect the
  // result and has to match what a decoder does.
  transpose_8x8(m);
  column_pass<butterfly>(m);
  transpose_8x8(m);
  column_pass<butterfly>(m);
}

void forward_transform_8x8(int m[8][8])
{
  transform_8x8<forward_8>(m);
}

void inverse_transform_8x8(int m[8][8])
{
  transform_8x8<inverse_8>(m);
}

// Left shift of a possibly negative value, as the multiplication it stands for.
static inline int shift_left(int v, int n)
{
  return v * (1 << n);
}

// One 8x8 block of luma or of an extra plane: levels into cofAC[list], reconstruction into
// recon.
static int code_8x8(imgpel **recon, int list, int b8, int *coeff_cost, int intra)
{
  // The caller must have put the prediction into mb_pred at the block's place and the residual
  // into the top-left 8x8 of mb_residual, whichever block it is. On return that corner holds the
  // reconstructed samples, or the decoded residual when the residue colour transform is on.
  // coeff_cost is added to, not reset, so costs of several blocks can be summed.
  const Macroblock *mb = current_mb();
  const int block_x = (b8 % 2) * 8, block_y = (b8 / 2) * 8;
  const int qp = img->qp + img->qp_bd_offset_luma;
  // Six QP steps double the step size, so the tables need only the remainder, and the quotient
  // becomes a shift. QP 28 gives 4 and 4, hence q_bits 20.
  const int qp_per = qp / 6, qp_rem = qp % 6;
  const int q_bits = 16 + qp_per;
  const int lossless = qp == 0 && img->lossless_qpprime_y_zero_flag;
  const byte(*scan)[2] =
      (img->field_picture || (img->MbaffFrameFlag && mb->mb_field)) ? scan_8x8_field : scan_8x8_frame;
  // CAVLC has no 64-coefficient block, so the levels are dealt out to four lists of up to 16.
  // Otherwise a single list holds all of them.
  const int interleaved = mb->luma_transform_size_8x8_flag && input->SymbolMode == 0;
  int **scale = level_scale_8x8_luma[intra][qp_rem];
  int **inv = inv_level_scale_8x8_luma[intra][qp_rem];
  int **offset = level_offset_8x8_luma[intra][qp_per];
  int (*adjust)[16] = img->adaptive_rounding ? rounding_adjust_8x8[intra] : nullptr;

  int m[8][8];
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      m[j][i] = img->mb_residual[j][i];
  if (!lossless)
    forward_transform_8x8(m);

  // The levels in raster order first (no store can reach the tables meanwhile), then the lists
  // in scan order. The CAVLC level codes reach 2063; the low QPs could give larger 8x8 levels,
  // which are limited here (the reconstruction follows the limited level).
  int level_of[8][8];
  if (lossless) {
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++)
        level_of[y][x] = abs(m[y][x]);
  } else {
    const int limit = input->SymbolMode == 0 ? CAVLC_LEVEL_LIMIT : INT_MAX;
    for (int x = 0; x < 8; x++) {
      // The scale and offset tables are indexed column first while m is row first, hence the outer
      // loop over x.
      const int *sc = scale[x], *of = offset[x];
      for (int y = 0; y < 8; y++) {
        // The product is formed in 64 bits before the offset is added. As an example, a product of
        // 150000 with offset 21845 and q_bits 16 gives 171845 >> 16 = 2.
        const int level = (int)(((int64)abs(m[y][x]) * sc[y] + of[y]) >> q_bits);
        level_of[y][x] = level > limit ? limit : level;
      }
    }
  }

  int ***lists = img->cofAC[list];
  // With adaptive rounding this shortcut is skipped, because the adjustments have to be written
  // even for an empty block.
  if (!lossless && adjust == nullptr) {
    // Most trial blocks quantise to nothing: empty lists, and the prediction is the
    // reconstruction.
    int any = 0;
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++)
        any |= level_of[y][x];
    if (!any) {
      // A level of 0 ends a list, so only the lists in use need one.
      for (int k = 0; k < (interleaved ? 4 : 1); k++)
        lists[k][0][0] = 0;
      int (*residual)[16] = img->mb_residual;
      // Here the caller adds the prediction itself after the inverse colour transform, so only a
      // zero residual is handed back.
      if (img->residue_transform_flag) {
        for (int j = 0; j < 8; j++)
          for (int i = 0; i < 8; i++)
            residual[j][i] = 0;
        return 0;
      }
      const int pic_y = img->pix_y + block_y, pic_x = img->pix_x + block_x;
      for (int j = 0; j < 8; j++) {
        imgpel *row = recon[pic_y + j] + pic_x;
        const imgpel *pred = img->mb_pred[block_y + j] + block_x;
        for (int i = 0; i < 8; i++) {
          const int v = clip3(0, img->max_sample_value, pred[i]);
          residual[j][i] = v;
          row[i] = (imgpel)v;
        }
      }
      return 0;
    }
  }
  int count[4] = {0, 0, 0, 0};
  // The counters are raised before use, so starting at -1 gives a level at the first scan position
  // a run of 0.
  int run = -1, run_k[4] = {-1, -1, -1, -1};
  int nonzero = 0;
  const int thresholds = input->DisableThresholding;
  if (!interleaved && adjust == nullptr) {
    // one list, runs from the distance to the last level
    int *levels = lists[0][0], *runs = lists[0][1];
    const byte *cost_of_run = coeff_cost_8x8[thresholds];
    int last = -1;
    for (int n = 0; n < 64; n++) {
      const int x = scan[n][0], y = scan[n][1];
      const int level = level_of[y][x];
      if (level) {
        // Levels at positions 0 and 5 get the runs 0 and 4.
        const int r = n - last - 1;
        *coeff_cost += level > 1 ? 999999 : cost_of_run[r];
        levels[count[0]] = copy_sign(level, m[y][x]);
        runs[count[0]] = r;
        count[0]++;
        last = n;
      }
    }
    nonzero = count[0] > 0;
  } else {
    for (int n = 0; n < 64; n++) {
      const int x = scan[n][0], y = scan[n][1];
      // Position 9, for example, goes to list 1 as its third entry. The run of each list counts
      // only the positions that belong to that list.
      const int k = n % 4;
      const int c = m[y][x];
      const int level = level_of[y][x];
      run++;
      run_k[k]++;
      if (adjust) {
        int a = 0;
        if (level && !lossless) {
          // The error is the unrounded level minus the chosen one, in units of 1 / 2^q_bits. Its
          // weighted value is halved and rounded; zero levels leave the adjustment at 0. With a
          // weight of 8, half a step of error gives (4 + 1) / 2, cut to 2.
          const int64 err = (int64)abs(c) * scale[x][y] - ((int64)level << q_bits);
          a = (int)((err * adaptive_rounding_weight + ((int64)1 << q_bits)) >> (q_bits + 1));
        }
        adjust[block_y + y][block_x + x] = a;
      }
      if (level) {
        nonzero = 1;
        const int r = interleaved ? run_k[k] : run;
        *coeff_cost += level > 1 ? 999999 : coeff_cost_8x8[thresholds][r];
        const int l = interleaved ? k : 0;
        int &pos = interleaved ? count[k] : count[0];
        lists[l][0][pos] = copy_sign(level, c);
        lists[l][1][pos] = r;
        pos++;
        if (interleaved)
          run_k[k] = -1;
        else
          run = -1;
      }
    }
  }
  // The terminator goes after the last level, also into lists that stayed empty. A full single
  // list thus takes 65 entries, the length the trial copies use.
  if (interleaved) {
    for (int k = 0; k < 4; k++)
      lists[k][0][count[k]] = 0;
  } else {
    lists[0][0][count[0]] = 0;
  }
  // Dequantisation starts from the stored levels, so it includes the CAVLC limit. Below 6 the
  // quotient is a rounded right shift, from 6 on a left shift. With quotient 4, level 3 and scale
  // 320 the result is (960 + 2) >> 2 = 240.
  if (!lossless)
    for (int x = 0; x < 8; x++) {
      const int *iv = inv[x];
      for (int y = 0; y < 8; y++) {
        const int level = level_of[y][x];
        const int signed_level = level ? copy_sign(level, m[y][x]) : 0;
        m[y][x] = qp_per < 6 ? (signed_level * iv[y] + (1 << (5 - qp_per))) >> (6 - qp_per)
                             : shift_left(signed_level * iv[y], qp_per - 6);
      }
    }

  // Without levels every coefficient went to 0, and so does the inverse transform.
  if (!lossless && nonzero)
    inverse_transform_8x8(m);
  int (*residual)[16] = img->mb_residual;
  if (img->residue_transform_flag) {
    // In the lossless case mb_residual still holds the exact residual and is left as it is.
    if (!lossless)
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++)
          residual[j][i] = (m[j][i] + 32) >> 6;
    return nonzero;
  }
  const int max_value = img->max_sample_value;
  const int pic_y = img->pix_y + block_y, pic_x = img->pix_x + block_x;
  const imgpel(*pred)[16] = img->mb_pred;
  for (int j = 0; j < 8; j++) {
    imgpel *row = recon[pic_y + j] + pic_x;
    for (int i = 0; i < 8; i++) {
      const int p = pred[block_y + j][block_x + i];
      // The prediction is raised to the 64-fold scale of the inverse transform, so the sum is
      // rounded once: 100 with prediction 50 gives (100 + 3200 + 32) >> 6 = 52. Lossless samples
      // are the plain sum.
      const int s = lossless ? m[j][i] + p : clip3(0, max_value, (m[j][i] + shift_left(p, 6) + 32) >> 6);
      residual[j][i] = s;
      row[i] = (imgpel)s;
    }
  }
  return nonzero;
}

int transform_quant_luma8x8(int b8, int *coeff_cost, int intra)
{
  return code_8x8(enc_picture->imgY, b8, b8, coeff_cost, intra);
}

int transform_quant_luma_add8x8(int plane, int b8, int *coeff_cost, int intra)
{
  // Plane 0 uses lists 4 to 7 and plane 1 lists 8 to 11, the same ones that hold chroma under the
  // residue colour transform.
  return code_8x8(enc_picture->imgUV[plane], 4 + 4 * plane + b8, b8, coeff_cost, intra);
}

// ---------------------------------------------------------------------------------------------
// Intra 8x8 mode decision

static imgpel candidate(const IntraPlane &p, int b8, int mode, int j, int i)
{
  // A negative plane stands for luma throughout the mode decision.
  return p.plane < 0 ? intra8x8_candidates[mode][j][i] : luma_add_candidate8x8(p.plane, b8, mode, j, i);
}

// The cost of a trial of mode; a trial that costs `bound` or more is of no use, and once its
// distortion alone reaches it (with CABAC, whose trial writes leave nothing behind the restore;
// CAVLC's note the blocks' coefficient counts) its rate is not counted.
static double rd_cost_intra8x8_block(const IntraPlane &p, int *nonzero, int b8, int mode, double lambda,
                                     int predicted, double bound = HUGE_VAL)
{
  // Expects prepare_block or the colour transform to have set up prediction and residual. The
  // block is really coded, so the picture and the level lists hold this mode afterwards.
  const int block_x = (b8 % 2) * 8, block_y = (b8 / 2) * 8;
  int scratch = 0;
  *nonzero = p.plane < 0 ? transform_quant_luma8x8(b8, &scratch, 1)
                         : transform_quant_luma_add8x8(p.plane, b8, &scratch, 1);

  int64 distortion = 0;
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      distortion += img->quad[p.source[img->opix_y + block_y + j][img->opix_x + block_x + i] -
                              p.recon[img->pix_y + block_y + j][img->pix_x + block_x + i]];

  // With lambda not negative the full cost cannot be below the distortion, so the returned value
  // already loses against the bound. Luma under the colour transform is excluded, because its
  // caller needs the rate.
  if (input->SymbolMode == 1 && lambda >= 0 && !(p.plane < 0 && img->residue_transform_flag) &&
      (double)distortion >= bound)
    return (double)distortion;
  // The rate comes from the slice's own entropy coder; the caller's snapshot undoes the writes.
  int rate = write_trial_intra_mode(mode, predicted, b8);
  if (input->SymbolMode == 1) {
    rate += p.plane < 0 ? write_luma8x8_coeffs_cabac(b8, 1) : write_luma_add8x8_coeffs_cabac(p.plane, b8, 1);
  } else {
    for (int b4 = 0; b4 < 4; b4++)
      rate += writeCoeff4x4_CAVLC(p.cavlc_block_type, b8, b4, I8MB);
  }

  // Only the rate is returned here: the distortion is known once all three planes are
  // reconstructed, so the caller weighs the two.
  if (p.plane < 0 && img->residue_transform_flag)
    return rate;
  return (double)distortion + lambda * rate;
}

// Prediction of the block in mode into mb_pred, the residual into mb_residual[0..7][0..7].
static void prepare_block(const IntraPlane &p, int b8, int mode)
{
  const int block_x = (b8 % 2) * 8, block_y = (b8 / 2) * 8;
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++) {
      const int c = candidate(p, b8, mode, j, i);
      img->mb_pred[block_y + j][block_x + i] = (imgpel)c;
      img->mb_residual[j][i] = p.source[img->opix_y + block_y + j][img->opix_x + block_x + i] - c;
    }
}

// The residue colour transform of 8x8 block b8 for the luma prediction of mode: luma coded
// with the 8x8 transform (its rate, and that of the eight chroma 4x4 blocks, measured when
// measure is set), the chroma blocks each with the 4x4 transform, the three planes
// reconstructed. Returns the luma nonzero flag; the chroma flags go to chroma_nonzero[plane][b4].
static int code_rct_block(const IntraPlane &p, int b8, int mode, double lambda, int predicted, int measure,
                          int *rate, int chroma_nonzero[2][4])
{
  // The luma residual must be coded before the inverse colour transform, which needs the decoded
  // residuals of all three planes. rate is written only when measure is set and may be null
  // otherwise.
  const int block_x = (b8 % 2) * 8, block_y = (b8 / 2) * 8;
  imgpel pred[64];
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++) {
      pred[8 * j + i] = candidate(p, b8, mode, j, i);
      img->mb_pred[block_y + j][block_x + i] = pred[8 * j + i];
    }
  rct_forward_intra_block(block_x, block_y, 8, pred, 8);
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      img->mb_residual[j][i] = rct_y[block_y + j][block_x + i];
  int nonzero;
  if (measure) {
    *rate = (int)rd_cost_intra8x8_block(p, &nonzero, b8, mode, lambda, predicted);
    // The luma trial has written into the entropy coder; its state is put back before the chroma
    // rates are measured.
    restore_coding_state(cs_candidate);
  } else {
    int scratch = 0;
    nonzero = transform_quant_luma8x8(b8, &scratch, 1);
  }
  // The luma transform left its decoded residual in mb_residual, and it is collected here for the
  // inverse colour transform.
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      rct_y_rec[block_y + j][block_x + i] = img->mb_residual[j][i];

  for (int b4 = 0; b4 < 4; b4++) {
    int flags[2];
    // The position is that of the 4x4 block inside the macroblock: b8 = 3, b4 = 1 gives (12, 8).
    const int r = code_rct_chroma4x4(b8, b4, block_x + 4 * (b4 % 2), block_y + 4 * (b4 / 2), measure, flags);
    if (measure)
      *rate += r;
    chroma_nonzero[0][b4] = flags[0];
    chroma_nonzero[1][b4] = flags[1];
  }
  rct_inverse_block(block_x, block_y, 8);
  return nonzero;
}

// The chroma results of the block's chosen mode, for the macroblock's chroma pattern and DC.
static void keep_rct_chroma(int b8, const int chroma_nonzero[2][4])
{
  for (int uv = 0; uv < 2; uv++)
    for (int b4 = 0; b4 < 4; b4++) {
      // The arrays are indexed by column, then row, in 4x4 units: b8 = 3, b4 = 2 gives column 2,
      // row 3. rct_dc_levels must still hold the values of the chosen mode at this point.
      const int x4 = 2 * (b8 % 2) + b4 % 2, y4 = 2 * (b8 / 2) + b4 / 2;
      rct_chroma_nonzero_best[uv][x4][y4] = chroma_nonzero[uv][b4];
      rct_dc_levels_chosen[uv][x4][y4] = rct_dc_levels[uv][x4][y4];
    }
}

void begin_intra8x8_block(const IntraPlane &p, int b8, Intra8x8Block *blk)
{
  // Sets position and predicted mode only. The availability flags up_ok, left_ok and all_ok must
  // be filled in by the caller before any mode is tried.
  blk->b8 = b8;
  blk->block_x = (b8 % 2) * 8;
  blk->block_y = (b8 / 2) * 8;
  blk->pic_x = img->pix_x + blk->block_x;
  blk->pic_y = img->pix_y + blk->block_y;

  // Most probable mode from the 4x4 blocks left of and above the block's top-left one.
  NeighbourPosition left, up;
  get_neighbour_4x4_luma(img->current_mb_nr, blk->block_x >> 2, blk->block_y >> 2, -1, 0, &left);
  get_neighbour_4x4_luma(img->current_mb_nr, blk->block_x >> 2, blk->block_y >> 2, 0, -1, &up);
  if (input->UseConstrainedIntraPred) {
    if (left.available && !img->intra_block[left.mb_addr])
      left.available = 0;
    if (up.available && !img->intra_block[up.mb_addr])
      up.available = 0;
  }
  // Neighbours inside this macroblock have their modes in modes_8x8, where intra8x8_store_mode
  // puts them, while those outside are read from modes. A block's mode therefore has to be stored
  // before the next block is begun.
  const int left_inside = b8 == 1 || b8 == 3, up_inside = b8 == 2 || b8 == 3;
  const int left_mode = !left.available ? -1
                        : (left_inside ? p.modes_8x8 : p.modes)[left.pos_y][left.pos_x];
  const int up_mode = !up.available ? -1 : (up_inside ? p.modes_8x8 : p.modes)[up.pos_y][up.pos_x];
  // The smaller of the two modes is predicted, so 1 and 4 give 1. A missing neighbour or a
  // negative entry on either side gives DC.
  blk->predicted =
      (left_mode < 0 || up_mode < 0) ? DC_PRED : (left_mode < up_mode ? left_mode : up_mode);
}

int intra8x8_mode_tried(const Intra8x8Block &blk, int mode)
{
  // DC needs no neighbours. The modes not named here need the row above, the left column and the
  // corner together.
  return mode == DC_PRED ||
         ((mode == VERT_PRED || mode == DIAG_DOWN_LEFT_PRED || mode == VERT_LEFT_PRED) && blk.up_ok) ||
         ((mode == HOR_PRED || mode == HOR_UP_PRED) && blk.left_ok) || blk.all_ok;
}

int intra8x8_candidate_satd(const IntraPlane &p, const Intra8x8Block &blk, int mode)
{
  int diff[64];
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      diff[8 * j + i] = p.source[img->opix_y + blk.block_y + j][img->opix_x + blk.block_x + i] -
                        candidate(p, blk.b8, mode, j, i);
  return compute_satd_8x8(diff, input->UseHadamard);
}

void start_intra8x8_trials(Intra8x8Trial *best)
{
  // Higher than any cost expected, so the first trial normally becomes the best one.
  best->rd = 1e30;
  best->mode = 0;
  best->nonzero = 0;
  for (int uv = 0; uv < 2; uv++)
    for (int b4 = 0; b4 < 4; b4++)
      best->chroma_nonzero[uv][b4] = best->dc[uv][b4] = 0;
}

void intra8x8_rd_trial(const IntraPlane &p, const Intra8x8Block &blk, int mode, double lambda, Intra8x8Trial *best)
{
  // Every trial overwrites the lists, the picture and the rounding adjustments, so a winner is
  // copied out at once.
  const int b8 = blk.b8;
  const int block_x = blk.block_x, block_y = blk.block_y;
  // The extra planes never meet the colour transform (refused with profile 166).
  const int rct = p.plane < 0 && img->residue_transform_flag;
  int nonzero;
  int chroma_nonzero[2][4];
  double J;
  if (rct) {
    int rate = 0;
    nonzero = code_rct_block(p, b8, mode, lambda, blk.predicted, 1, &rate, chroma_nonzero);
    // Distortion covers all three planes, and the rate is the sum of luma and chroma.
    J = (double)rct_block_distortion(block_x, block_y, 8) + lambda * rate;
  } else {
    prepare_block(p, b8, mode);
    // The best cost so far is passed as the bound, which lets a hopeless mode stop before its rate
    // is counted.
    J = rd_cost_intra8x8_block(p, &nonzero, b8, mode, lambda, blk.predicted, best->rd);
  }
  // On equal cost the earlier mode stays.
  if (J < best->rd) {
    if (rct)
      for (int uv = 0; uv < 2; uv++) {
        for (int b4 = 0; b4 < 4; b4++) {
          for (int l = 0; l < 2; l++)
            memcpy(best->chroma_lists[uv][b4][l], img->cofAC[b8 + 4 + 4 * uv][b4][l], 18 * sizeof(int));
          best->chroma_nonzero[uv][b4] = chroma_nonzero[uv][b4];
          best->dc[uv][b4] = rct_dc_levels[uv][2 * (b8 % 2) + b4 % 2][2 * (b8 / 2) + b4 / 2];
        }
        for (int j = 0; j < 8; j++)
          for (int i = 0; i < 8; i++)
            best->chroma_rec[uv][j][i] = enc_picture->imgUV[uv][blk.pic_y + j][blk.pic_x + i];
      }
    for (int b4 = 0; b4 < 4; b4++)
      for (int l = 0; l < 2; l++)
        memcpy(best->lists[b4][l], img->cofAC[p.list_b8 + b8][b4][l], 65 * sizeof(int));
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) {
        best->rec[j][i] = p.recon[blk.pic_y + j][blk.pic_x + i];
        best->adjust[j][i] = rounding_adjust_8x8[1][block_y + j][block_x + i];
      }
    best->nonzero = nonzero;
    best->rd = J;
    best->mode = mode;
  }
  // Done for winners too, since the next mode has to be measured from the same coder state.
  restore_coding_state(cs_candidate);
}

int choose_intra8x8_mode(const IntraPlane &p, const IntraPlane *also, int also_count, const Intra8x8Block &blk,
                         double lambda, int *cost, Intra8x8Trial *best)
{
  // With rate-distortion optimisation the planes in also are not consulted, cost stays at INT_MAX
  // and the result is in best. Otherwise nothing is coded, best keeps its start values, and only
  // the mode and its cost are returned.
  const int rdopt = input->RDOptimization != 0;
  *cost = INT_MAX;
  int best_mode = 0;
  start_intra8x8_trials(best);
  for (int mode = 0; mode < 9; mode++) {
    if (!intra8x8_mode_tried(blk, mode))
      continue;
    if (rdopt) {
      intra8x8_rd_trial(p, blk, mode, lambda, best);
      best_mode = best->mode;
      continue;
    }
    int c = intra_mode_cost(mode, blk.predicted, lambda) + intra8x8_candidate_satd(p, blk, mode);
    // The further planes share the mode, so their SATD counts too, while the mode cost is added
    // once.
    for (int k = 0; k < also_count; k++)
      c += intra8x8_candidate_satd(also[k], blk, mode);
    if (c < *cost) {
      *cost = c;
      best_mode = mode;
    }
  }
  return best_mode;
}

void intra8x8_store_mode(const IntraPlane &p, const Intra8x8Block &blk, int mode)
{
  // The mode is recorded for each of the four 4x4 units the block covers, as neighbours look it up
  // at that size.
  for (int j = 0; j < 2; j++)
    for (int i = 0; i < 2; i++)
      p.modes_8x8[(blk.pic_y >> 2) + j][(blk.pic_x >> 2) + i] = (signed char)mode;
  // A code of -1 means the predicted mode. Other modes skip over it, so eight codes suffice: with
  // 2 predicted, mode 1 is coded as 1 and mode 5 as 4.
  p.codes_8x8[4 * blk.b8] =
      (signed char)(mode == blk.predicted ? -1 : (mode < blk.predicted ? mode : mode - 1));
}

int intra8x8_take_trial(const IntraPlane &p, const Intra8x8Block &blk, const Intra8x8Trial &best)
{
  // Undoes the traces of the trials that ran after the best one. The prediction is rebuilt from
  // the candidate arrays, so these must still belong to this block.
  const int b8 = blk.b8;
  const int block_x = blk.block_x, block_y = blk.block_y;
  const int pic_x = blk.pic_x, pic_y = blk.pic_y;
  for (int b4 = 0; b4 < 4; b4++)
    for (int l = 0; l < 2; l++)
      memcpy(img->cofAC[p.list_b8 + b8][b4][l], best.lists[b4][l], 65 * sizeof(int));
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++) {
      if (img->adaptive_rounding)
        rounding_adjust_8x8[1][block_y + j][block_x + i] = best.adjust[j][i];
      p.recon[pic_y + j][pic_x + i] = best.rec[j][i];
      img->mb_pred[block_y + j][block_x + i] = candidate(p, b8, best.mode, j, i);
    }
  if (p.plane < 0 && img->residue_transform_flag) {
    for (int uv = 0; uv < 2; uv++) {
      for (int b4 = 0; b4 < 4; b4++) {
        for (int l = 0; l < 2; l++)
          memcpy(img->cofAC[b8 + 4 + 4 * uv][b4][l], best.chroma_lists[uv][b4][l], 18 * sizeof(int));
        // The DC levels have to be back before keep_rct_chroma copies them.
        rct_dc_levels[uv][2 * (b8 % 2) + b4 % 2][2 * (b8 / 2) + b4 / 2] = best.dc[uv][b4];
      }
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++)
          enc_picture->imgUV[uv][pic_y + j][pic_x + i] = best.chroma_rec[uv][j][i];
    }
    keep_rct_chroma(b8, best.chroma_nonzero);
  }
  return best.nonzero;
}

int intra8x8_code_block(const IntraPlane &p, const Intra8x8Block &blk, int mode, double lambda)
{
  // Codes the block once in a mode already decided, without measuring a rate, and leaves levels
  // and reconstruction in place. lambda has no effect on the outcome here.
  const int b8 = blk.b8;
  if (p.plane < 0 && img->residue_transform_flag) {
    int chroma_nonzero[2][4];
    const int nonzero = code_rct_block(p, b8, mode, lambda, blk.predicted, 0, nullptr, chroma_nonzero);
    keep_rct_chroma(b8, chroma_nonzero);
    return nonzero;
  }
  prepare_block(p, b8, mode);
  int scratch = 0;
  return p.plane < 0 ? transform_quant_luma8x8(b8, &scratch, 1)
                     : transform_quant_luma_add8x8(p.plane, b8, &scratch, 1);
}
