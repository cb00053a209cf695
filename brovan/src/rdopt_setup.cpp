/*
 * Puts a candidate mode into the current macroblock and picture arrays so that it can be coded and
 * measured. SetModesAndRefframeForBlocks turns the decision tables into a mode and direction per
 * 8x8 block and references per 4x4 block; set_p8x8_result then replaces parts of this with a kept
 * trial, chosen by the macroblock's transform flag. set_candidate_mvs comes after them, because it
 * looks up vectors by the modes, directions and references they left. The 8x8-transform trial
 * shares the searched vector arrays with the search itself, so its vectors are swapped in from set
 * 0 while set 1 holds what they displaced, with displaced_mvs_held telling whether set 1 is
 * current.
 */
#include "rdopt_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "rdopt_inter.h"
#include "rdopt_p8x8.h"
#include "rdopt_state.h"

// 1 while set 1 holds searched vectors that installing the 8x8-transform result displaced in
// the current macroblock: only then may they be put back, and only once taken.
static int displaced_mvs_held;

// Drops set 1 without copying anything. If the flag outlived its macroblock,
// restore_all_8x8_mvs(1) would write the earlier macroblock's vectors over the present ones.
void forget_displaced_8x8_mvs(void)
{
  displaced_mvs_held = 0;
}

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// Read as signed char so that a negative entry stays negative and fails the r0 >= 0 tests, which
// stand for "no reference".
static inline signed char direct_ref(int list, int y, int x)
{
  return ((signed char ***)direct_ref_idx)[list][y][x];
}

// Reached from set_candidate_mvs for a B-slice direction outside -1..2, and from move_block_mvs
// for one outside 0..2.
static void invalid_direction(void)
{
  report_error_and_exit("invalid direction mode", 255);
}

// Works in two passes: modes and directions per 8x8 block, then reference indices and picture ids
// per 4x4 block. The transform flag is changed only for I8MB and IPCM; for the other modes it
// stays as the caller set it.
void SetModesAndRefframeForBlocks(int mode)
{
  Macroblock *mb = current_mb();
  const int bframe = img->type == B_SLICE;
  mb->mb_type = mode;
  // Cleared for modes other than 16x16, since set_candidate_mvs tests it to choose the vector
  // source.
  mb->bipred_me = mode == MB_16x16 ? img->bi_pred_me[1] : 0;

  for (int k = 0; k < 4; k++) {
    int part_mode, dir;
    switch (mode) {
    case MB_SKIP:
      part_mode = 0;
      // The direction is sampled at the top-left 4x4 block of each 8x8 block: k = 3 reads row
      // block_y + 2, column block_x + 2. In P slices skip always predicts from list 0.
      dir = bframe ? direct_pdir[img->block_y + 2 * (k / 2)][img->block_x + 2 * (k % 2)] : 0;
      break;
    case MB_16x16:
    case MB_16x8:
    case MB_8x16:
      part_mode = mode;
      dir = best_part8x8_pred_dir[mode][k];
      break;
    case MB_P8x8:
      part_mode = best_part8x8_mode[k];
      dir = best_part8x8_pred_dir[MB_P8x8][k];
      break;
    case I4MB:
      part_mode = PART_INTRA4x4, dir = -1;
      break;
    case I16MB:
      part_mode = 0, dir = -1;
      break;
    case I8MB:
      part_mode = I8MB, dir = -1;
      mb->luma_transform_size_8x8_flag = 1;
      break;
    case IPCM:
      part_mode = IPCM, dir = -1;
      mb->luma_transform_size_8x8_flag = 0;
      break;
    default:
      // Ends at once: no picture-store flush for a decision that cannot go on.
      printf("Unsupported mode in SetModesAndRefframeForBlocks!\n");
      fflush(stdout);
      exit(1);
    }
    mb->part8x8_mode[k] = part_mode;
    mb->part8x8_pred_dir[k] = dir;
  }

  signed char ***ref_idx = enc_picture->ref_idx;
  // list_offset picks the pair of lists this macroblock refers to; its list 1 follows directly
  // after its list 0.
  const int64 *pic_num0 = enc_picture->ref_pic_num[mb->list_offset];
  const int64 *pic_num1 = enc_picture->ref_pic_num[mb->list_offset + 1];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int y = img->block_y + j, x = img->block_x + i;
      // Maps a 4x4 position to its 8x8 block: j = 1, i = 2 gives block 1, and j = 2, i = 3 gives
      // block 3.
      const int k = 2 * (j / 2) + i / 2;
      int r0, r1 = -1;
      if (mode == MB_SKIP) {
        r0 = bframe ? direct_ref(0, y, x) : 0;
        if (bframe)
          r1 = direct_ref(1, y, x);
      } else if (mb_is_intra_mode(mode)) {
        r0 = -1;
      } else {
        const int d = best_part8x8_pred_dir[mode][k];
        const int direct_block = mode == MB_P8x8 && best_part8x8_mode[k] == 0;
        const int use0 = (d == 0 || d == 2) && !(direct_block && bframe);
        const int use1 = (d == 1 || d == 2) && !direct_block;
        // Sub-mode 0 of P8x8 is a direct block. In B slices its references come from the direct
        // arrays at each 4x4 position, so they may differ within one 8x8 block, unlike those from
        // best_part8x8_ref.
        if (bframe && direct_block) {
          r0 = direct_ref(0, y, x);
          r1 = direct_ref(1, y, x);
        } else if (bframe && mode == MB_16x16 && mb->bipred_me && use0 && use1) {
          // The bi-predictive search vectors are looked up at reference 0 of both lists in
          // set_candidate_mvs, so the stored indices must be 0 too.
          r0 = r1 = 0;
        } else {
          r0 = use0 ? best_part8x8_ref[0][mode][k] : -1;
          r1 = use1 ? best_part8x8_ref[1][mode][k] : -1;
        }
      }
      ref_idx[0][y][x] = (signed char)r0;
      // A negative index must not reach the picture number table, so an unused list gets the id
      // -1.
      enc_picture->ref_pic_id[0][y][x] = r0 >= 0 ? pic_num0[r0] : -1;
      // List 1 belongs to B slices; intra candidates clear it in every slice so that no
      // stale index of an earlier picture's trial looks like a reference.
      if (bframe || mb_is_intra_mode(mode)) {
        ref_idx[1][y][x] = (signed char)r1;
        enc_picture->ref_pic_id[1][y][x] = r1 >= 0 ? pic_num1[r1] : -1;
      }
    }
}

// The luma reconstruction of the macroblock from a 16x16 block of samples.
static void set_luma_reconstruction(imgpel block[16][16])
{
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      enc_picture->imgY[img->pix_y + j][img->pix_x + i] = block[j][i];
}

// The predictions and forward-transformed chroma residuals of the residue colour transform
// from the kept result.
static void set_residue_transform_planes(const P8x8Result *r)
{
  // Predictions are stored in the order Y, U, V, but the forward residuals cross over: the V plane
  // goes to rct_co and the U plane to rct_cg.
  memcpy(rct_pred[0], r->rct_pred_y, sizeof rct_pred[0]);
  memcpy(rct_pred[1], r->rct_pred_u, sizeof rct_pred[1]);
  memcpy(rct_pred[2], r->rct_pred_v, sizeof rct_pred[2]);
  memcpy(rct_co, r->rct_fwd_v, sizeof rct_co);
  memcpy(rct_cg, r->rct_fwd_u, sizeof rct_cg);
}

// Each list is 65 ints long, matching the last dimension allocated by get_mem_ACcoeff. blocks must
// not exceed the 8x8 blocks both arrays hold.
static void copy_coefficients(int ****to, int ****from, int blocks)
{
  for (int b8 = 0; b8 < blocks; b8++)
    for (int b4 = 0; b4 < 4; b4++)
      for (int k = 0; k < 2; k++)
        memcpy(to[b8][b4][k], from[b8][b4][k], 65 * sizeof(int));
}

void set_p8x8_result(Macroblock *mb)
{
  const int bframe = img->type == B_SLICE;
  // True when the QP including the bit-depth offset is 0 and the lossless flag is on, for example
  // QP -12 with an offset of 12. The low-cost zeroing below is then skipped, as it would discard
  // residual that has to be kept exactly.
  const int lossless = mb->qp + img->qp_bd_offset_luma == 0 && img->lossless_qpprime_y_zero_flag;
  if (mb->luma_transform_size_8x8_flag) {
    P8x8Result *r = &p8x8_result_8x8;
    for (int k = 0; k < 4; k++) {
      mb->part8x8_mode[k] = r->part8x8_mode[k];
      mb->part8x8_pred_dir[k] = r->part8x8_pred_dir[k];
    }
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int y = img->block_y + j, x = img->block_x + i;
        const int k = 2 * (j / 2) + i / 2;
        // A list the block does not predict from has no reference: the vector prediction of
        // later blocks and the deblocking read these indices.
        const int d = r->part8x8_pred_dir[k];
        const int r0 = d == 0 || d == 2 ? r->ref_idx[0][k] : -1;
        enc_picture->ref_idx[0][y][x] = (signed char)r0;
        enc_picture->ref_pic_id[0][y][x] = r0 >= 0 ? enc_picture->ref_pic_num[mb->list_offset][r0] : -1;
        if (bframe) {
          const int r1 = d == 1 || d == 2 ? r->ref_idx[1][k] : -1;
          enc_picture->ref_idx[1][y][x] = (signed char)r1;
          enc_picture->ref_pic_id[1][y][x] =
              r1 >= 0 ? enc_picture->ref_pic_num[mb->list_offset + 1][r1] : -1;
        }
      }
    // Installed again, the searched vectors are already displaced: set 1 keeps the originals.
    if (!displaced_mvs_held)
      store_all_8x8_mvs(1);
    displaced_mvs_held = 1;
    // Has to follow the store into set 1, because it writes the same array cells. Set 0 must
    // already hold the trial's vectors; set_candidate_mvs later picks them up from the searched
    // arrays.
    restore_all_8x8_mvs(0);
    // Only the four luma blocks are copied; the chroma entries of cofAC stay as they are.
    copy_coefficients(img->cofAC, p8x8_coeffs_8x8, 4);
    // A luma residual this cheap is dropped: with a summed cost of 5 the coded block pattern
    // becomes 0 and the prediction serves as the reconstruction, while 6 keeps the coded result.
    // Pattern, block bits and reconstruction must change together, or the picture would not match
    // what is coded.
    if (p8x8_coeff_cost_8x8 <= 5 && !lossless) {
      mb->cbp = 0;
      mb->coded_block_bits = 0;
      if (img->residue_transform_flag)
        memset(rct_y_rec, 0, sizeof rct_y_rec);
      else
        set_luma_reconstruction(r->pred_y);
    } else {
      mb->cbp = p8x8_cbp_8x8;
      mb->coded_block_bits = p8x8_cbp_blk_8x8;
      if (img->residue_transform_flag)
        memcpy(rct_y_rec, r->rct_rec_y, sizeof rct_y_rec);
      else
        set_luma_reconstruction(r->rec_y);
    }
    if (img->residue_transform_flag)
      set_residue_transform_planes(r);
  } else {
    // This branch leaves modes, directions, references and vectors alone. Vectors displaced by an
    // earlier 8x8-transform install remain displaced until restore_all_8x8_mvs(1) runs.
    P8x8Result *r = &p8x8_result_4x4;
    // Here the chroma blocks are copied as well: with two chroma 8x8 blocks, six blocks in all.
    copy_coefficients(img->cofAC, p8x8_coeffs_4x4, 4 + img->num_blk8x8_uv);
    // The same threshold as in the 8x8 branch, except that SP slices keep their coefficients
    // however low the cost.
    if (p8x8_coeff_cost <= 5 && img->type != SP_SLICE && !lossless) {
      mb->cbp = 0;
      luma_add_cbp[0] = luma_add_cbp[1] = 0;
      mb->coded_block_bits = 0;
      if (img->residue_transform_flag)
        memset(rct_y_rec, 0, sizeof rct_y_rec);
      else
        set_luma_reconstruction(r->pred_y);
    } else {
      mb->cbp = p8x8_cbp;
      // The cast stops a set bit 31 from being sign-extended into the upper bits if the value is
      // widened.
      mb->coded_block_bits = (unsigned)p8x8_cbp_blk;
      if (img->residue_transform_flag)
        memcpy(rct_y_rec, r->rct_rec_y, sizeof rct_y_rec);
      else
        set_luma_reconstruction(r->rec_y);
    }
    if (img->residue_transform_flag)
      set_residue_transform_planes(r);
  }
}

// Fills the picture's vectors for each 4x4 block from arrays indexed by position, list, reference
// and block mode. Lists that a B-slice block does not use get zero vectors.
void set_candidate_mvs(Macroblock *mb, int bframe)
{
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int y = img->block_y + j, x = img->block_x + i;
      const int k = 2 * (j / 2) + i / 2;
      const int m = mb->part8x8_mode[k];
      const int d = mb->part8x8_pred_dir[k];
      int r0 = enc_picture->ref_idx[0][y][x];
      int r1 = enc_picture->ref_idx[1][y][x];
      short ******source = img->motion_vectors;
      if (mb->bipred_me && d == 2 && mb->mb_type == MB_16x16) {
        // Two bi-predictive searches each have their own vector array; the value 1 selects the
        // first, any other nonzero value the second.
        source = mb->bipred_me == 1 ? img->bipred_mv_l0 : img->bipred_mv_l1;
        r0 = r1 = 0;
      }
      short *mv0 = enc_picture->mv[0][y][x];
      short *mv1 = enc_picture->mv[1][y][x];
      if (!bframe) {
        // Tested before the lookup because an intra block has reference -1, which would index
        // outside the array. P slices leave list 1 vectors untouched.
        if (d < 0) {
          mv0[0] = mv0[1] = 0;
        } else {
          mv0[0] = source[j][i][0][r0][m][0];
          mv0[1] = source[j][i][0][r0][m][1];
        }
        continue;
      }
      switch (d) {
      case -1:
        mv0[0] = mv0[1] = mv1[0] = mv1[1] = 0;
        break;
      case 0:
        mv0[0] = source[j][i][0][r0][m][0];
        mv0[1] = source[j][i][0][r0][m][1];
        mv1[0] = mv1[1] = 0;
        break;
      case 1:
        mv0[0] = mv0[1] = 0;
        mv1[0] = source[j][i][1][r1][m][0];
        mv1[1] = source[j][i][1][r1][m][1];
        break;
      case 2:
        mv0[0] = source[j][i][0][r0][m][0];
        mv0[1] = source[j][i][0][r0][m][1];
        mv1[0] = source[j][i][1][r1][m][0];
        mv1[1] = source[j][i][1][r1][m][1];
        break;
      default:
        invalid_direction();
      }
    }

  if (img->MbaffFrameFlag && mb_result_copy) {
    copy_mem_mv(mb_result_copy->motion_vectors, img->motion_vectors);
    copy_mem_mv(mb_result_copy->mv_predictors, img->mv_predictors);
  }
}

// Copies the vectors and predictors of one list of 8x8 block `block` between the searched
// arrays (at reference ref, block type t) and saved set `set`; to_saved chooses the direction.
static void swap_block_list(int set, int block, int list, int ref, int t, int to_saved)
{
  const int j0 = 2 * (block / 2), i0 = 2 * (block % 2);
  for (int j = j0; j < j0 + 2; j++)
    for (int i = i0; i < i0 + 2; i++)
      for (int c = 0; c < 2; c++) {
        // References into the arrays, so the restoring branch writes straight through them.
        short &mv = img->motion_vectors[j][i][list][ref][t][c];
        short &pred = img->mv_predictors[j][i][list][ref][t][c];
        if (to_saved) {
          saved_8x8_mvs[set][list][j][i][c] = mv;
          saved_8x8_mv_predictors[set][list][j][i][c] = pred;
        } else {
          mv = saved_8x8_mvs[set][list][j][i][c];
          pred = saved_8x8_mv_predictors[set][list][j][i][c];
        }
      }
}

// The saved set records neither reference, mode nor direction. A restore must therefore be given
// the same values as the matching store, or the vectors land in other cells. Direction -1 is
// passed over in P slices but is an error in B slices.
static void move_block_mvs(int set, int block, int mode, int ref_l0, int ref_l1, int pred_dir,
                           int bframe, int to_saved)
{
  if (!bframe) {
    // P slices: the 8x8-transform result holds only 8x8 sub-partitions.
    if (pred_dir >= 0)
      swap_block_list(set, block, 0, ref_l0, 4, to_saved);
    return;
  }
  switch (pred_dir) {
  case 0:
    swap_block_list(set, block, 0, ref_l0, mode, to_saved);
    break;
  case 1:
    swap_block_list(set, block, 1, ref_l1, mode, to_saved);
    break;
  case 2:
    swap_block_list(set, block, 0, ref_l0, mode, to_saved);
    swap_block_list(set, block, 1, ref_l1, mode, to_saved);
    break;
  default:
    invalid_direction();
  }
}

void store_8x8_block_mvs(int set, int block, int mode, int ref_l0, int ref_l1, int pred_dir, int bframe)
{
  move_block_mvs(set, block, mode, ref_l0, ref_l1, pred_dir, bframe, 1);
}

// Takes the target cells from the result as it is now, so the result must not change between the
// store and this call.
void restore_8x8_block_mvs(int set, int block, const P8x8Result *result, int bframe)
{
  move_block_mvs(set, block, result->part8x8_mode[block], result->ref_idx[0][block],
                 result->ref_idx[1][block], result->part8x8_pred_dir[block], bframe, 0);
}

void store_all_8x8_mvs(int set)
{
  const int bframe = img->type == B_SLICE;
  const P8x8Result *r = &p8x8_result_8x8;
  for (int block = 0; block < 4; block++)
    store_8x8_block_mvs(set, block, r->part8x8_mode[block], r->ref_idx[0][block],
                        r->ref_idx[1][block], r->part8x8_pred_dir[block], bframe);
}

void restore_all_8x8_mvs(int set)
{
  // Set 1 goes back only over vectors it was taken from in this macroblock; otherwise it holds
  // another macroblock's vectors.
  if (set == 1) {
    if (!displaced_mvs_held)
      return;
    // Cleared before copying, so a second call for set 1 does nothing and the next install of the
    // 8x8-transform result saves the searched vectors afresh.
    displaced_mvs_held = 0;
  }
  const int bframe = img->type == B_SLICE;
  for (int block = 0; block < 4; block++)
    restore_8x8_block_mvs(set, block, &p8x8_result_8x8, bframe);
}
