/*
 * Chooses how one 8x8 luma block of an inter macroblock is split and predicted, and leaves the
 * block ready for its successor. decide_8x8_partition drives the work: it runs motion search for
 * the candidate sub-modes, compares them by rate-distortion cost or by motion cost alone, and
 * records the winner in the P8x8Result. With RDOptimization, rd_cost_8x8_submode codes and
 * measures a candidate between a store and a restore of the coding state. The blocks must be taken
 * in order 0 to 3, because motion, the running pattern p8x8_cbp, the summed costs and the entropy
 * coder's state carry over from block to block.
 */
#include "rdopt_p8x8.h"

#include <climits>
#include <cstring>

#include "../../common/fatal.h"
#include "biaenc.h"
#include "bipred_search.h"
#include "block.h"
#include "cabac.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mv_search.h"
#include "parset.h"
#include "rdopt.h"
#include "rdopt_inter.h"
#include "rdopt_intra.h"
#include "rdopt_setup.h"
#include "rdopt_state.h"
#include "slice.h"
#include "transform8x8.h"
#include "vlc.h"

// Sub-partition modes in the order they are tried; B slices start at direct.
static const int submode_order[5] = {0, 4, 5, 6, 7};

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// y and x count 4x4 blocks in the picture, row first. The index can be negative, as
// rd_cost_8x8_submode allows for.
static inline signed char direct_ref(int list, int y, int x)
{
  return ((signed char ***)direct_ref_idx)[list][y][x];
}

// Length of the ue(v) code of v.
static int ue_code_length(int v)
{
  // n ends as floor(log2(v + 1)), and the code has n zeros, a one and n more bits. For v = 3, v +
  // 1 = 4 gives n = 2 and a length of 5; v = 0 gives 1.
  int n = 0;
  while ((v + 1) >> (n + 1))
    n++;
  return 2 * n + 1;
}

// a + b that stays at INT_MAX once either is INT_MAX (an unusable cost).
static int add_cost(int a, int b)
{
  if (a == INT_MAX || b == INT_MAX)
    return INT_MAX;
  // The sum is formed in 64 bits so that two large finite costs saturate instead of wrapping to a
  // negative cost that would win.
  const long long s = (long long)a + b;
  return s >= INT_MAX ? INT_MAX : (int)s;
}

// List modes of a sub-partition by direction: a list that is not used gets mode 0.
static inline int l0_mode_of(int mode, int pdir)
{
  // Direction 0 is list 0, 1 is list 1 and 2 is both.
  return pdir == 0 || pdir == 2 ? mode : 0;
}
static inline int l1_mode_of(int mode, int pdir)
{
  return pdir == 1 || pdir == 2 ? mode : 0;
}

// Codes the block in the given mode, then adds up its distortion and the bits of its type,
// references, vector differences, pattern bit and coefficients. The luma coding leaves
// coefficients and reconstruction in the shared buffers, and the CABAC measurements really advance
// the coder, so the caller must save the coding state first, copy out what it wants to keep, and
// restore the state afterwards.
double rd_cost_8x8_submode(int *cnt_nonz, uint64_t *cbp_blk, double lambda, int block, int mode,
                           short pdir, short l0_ref, short l1_ref)
{
  Macroblock *mb = current_mb();
  const int x0 = 8 * (block & 1), y0 = 8 * (block >> 1);
  const int i0 = 2 * (block & 1), j0 = 2 * (block >> 1);
  const int bx = img->block_x + i0, by = img->block_y + j0;
  const int bslice = img->type == B_SLICE;
  const int direct = bslice && mode == 0;
  const int v = sub_mb_type_code(mode, pdir);
  int64 rate = 0, distortion = 0;
  // The pattern written here is thrown away; decide_8x8_partition sets the block's bit in p8x8_cbp
  // once the winner is known.
  int scratch_cbp = 0;
  // Vector pairs of the bi-predictive search are used with mode 1 alone (see
  // store_8x8_partition_motion), so the flag is cleared before a sub-mode is coded.
  mb->bipred_me = 0;

  if (!direct) {
    *cnt_nonz = code_luma_residual_8x8(&scratch_cbp, cbp_blk, block, pdir, l0_mode_of(mode, pdir),
                                       l1_mode_of(mode, pdir), l0_ref, l1_ref);
  } else {
    // The direction of the block's top left 4x4 block stands for the whole 8x8 block. A negative
    // one means no direct prediction exists; 1e20 then loses to any mode that can be coded, but is
    // still below the 1e30 the decision starts from.
    const int d = direct_pdir[by][bx];
    if (d < 0)
      return 1e20;
    const int r0 = direct_ref(0, by, bx);
    *cnt_nonz = code_luma_residual_8x8(&scratch_cbp, cbp_blk, block, d, 0, 0, r0 < 0 ? 0 : r0,
                                       direct_ref(1, by, bx));
  }

  if (img->residue_transform_flag) {
    // The two transformed chroma components of each 4x4 block, then the block's three planes
    // back from the transformed components.
    for (int q = 0; q < 4; q++) {
      int flags[2];
      rate += code_rct_chroma4x4(block, q, x0 + 4 * (q & 1), y0 + 4 * (q >> 1), 1, flags);
    }
    // Must precede the distortion loop, which reads the reconstructed planes from the picture.
    rct_inverse_block(x0, y0, 8);
  }

  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++) {
      const int sy = img->opix_y + y0 + j, sx = img->opix_x + x0 + i;
      const int y = img->pix_y + y0 + j, x = img->pix_x + x0 + i;
      // The difference may be negative, so quad has to be a pointer that can be indexed on both
      // sides of zero.
      distortion += img->quad[source_luma[sy][sx] - enc_picture->imgY[y][x]];
      if (img->residue_transform_flag)
        for (int uv = 0; uv < 2; uv++)
          distortion += img->quad[source_chroma[uv][sy][sx] - enc_picture->imgUV[uv][y][x]];
    }

  // The CAVLC length follows from the value alone and nothing needs writing. With CABAC it depends
  // on the adaptive contexts, so the element is really written to learn its length.
  if (input->SymbolMode == 0) {
    rate += ue_code_length(v);
  } else {
    SyntaxElement *se = &img->syntax_elements[mb->syntax_element_count];
    se->kind = SE_MB_HEADER;
    se->val1 = v;
    se->val2 = 0;
    se->write_fn = cabac_write_sub_mb_type;
    DataPartition *dp =
        &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][SE_MB_HEADER]];
    dp->write_element(se, dp);
    rate += se->length;
    mb->syntax_element_count++;
  }

  // A direct block sends neither reference index nor vector difference, since the decoder derives
  // both. For the other modes an index costs bits only if its list has more than one active
  // reference; with a single one it is inferred to be 0.
  if (!direct) {
    if (img->num_ref_idx_active[0] > 1 && (pdir == 0 || pdir == 2))
      rate += write_ref_idx(mode, i0, j0, 1, l0_ref);
    if (img->num_ref_idx_active[1] > 1 && bslice && (pdir == 1 || pdir == 2))
      rate += write_ref_idx(mode, i0, j0, 0, l1_ref);
    if (pdir == 0 || pdir == 2)
      rate += write_mvd_block(i0, j0, i0 + 2, j0 + 2, l0_ref, 0, mode);
    if (pdir == 1 || pdir == 2)
      rate += write_mvd_block(i0, j0, i0 + 2, j0 + 2, l1_ref, 1, mode);
  }

  // The CABAC pattern bit is measured as the growth in written bits. p8x8_cbp holds the choices of
  // the earlier blocks, which give this bit its context. CAVLC codes the pattern as one symbol for
  // the whole macroblock, so no share of it is counted here.
  if (input->SymbolMode == 1) {
    DataPartition *dp =
        &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][SE_CBP_INTER]];
    EncodingEnvironment *eep = &dp->ee_cabac;
    const int before = arienco_count_written_bits(eep);
    cabac_write_cbp_bit(block, *cnt_nonz > 0, p8x8_cbp, mb, eep);
    rate += arienco_count_written_bits(eep) - before;
  }

  if (*cnt_nonz)
    rate += write_luma8x8_coeffs(block, mode, mb->luma_transform_size_8x8_flag);

  // With distortion 500, lambda 20 and 12 bits the cost is 500 + 20 * 12 = 740.
  return (double)distortion + lambda * (double)rate;
}

// Writes vectors, reference indexes and picture ids into the picture's motion arrays, where the
// vector prediction of later blocks finds them. In B slices an unused list gets index -1 and zero
// vectors; outside B slices list 1 is left untouched unless pdir is negative.
void store_8x8_partition_motion(int block, int mode, int pdir, int l0_ref, int l1_ref)
{
  const Macroblock *mb = current_mb();
  const int bframe = img->type == B_SLICE;
  // Modes 1 to 3 fill an area of their own partition size starting at the given block; direct and
  // the sub-partition modes share the size of entry 4.
  const int t = mode >= 1 && mode <= 3 ? mode : 4;
  const int w = input->block_size_4x4[t][0], h = input->block_size_4x4[t][1];
  const int i0 = 2 * (block & 1), j0 = 2 * (block >> 1);
  const int L0 = mb->list_offset, L1 = L0 + 1;
  for (int j = j0; j < j0 + h; j++)
    for (int i = i0; i < i0 + w; i++) {
      const int y = img->block_y + j, x = img->block_x + i;
      short *mv0 = enc_picture->mv[0][y][x];
      short *mv1 = enc_picture->mv[1][y][x];
      // Clears both lists. As the direct case below overwrites pdir, a negative direction met
      // there also sends the remaining positions of the area through this branch.
      if (pdir < 0) {
        for (int list = 0; list < 2; list++) {
          enc_picture->ref_idx[list][y][x] = -1;
          enc_picture->ref_pic_id[list][y][x] = -1;
          enc_picture->mv[list][y][x][0] = enc_picture->mv[list][y][x][1] = 0;
        }
        continue;
      }
      if (!bframe) {
        enc_picture->ref_idx[0][y][x] = (signed char)l0_ref;
        mv0[0] = img->motion_vectors[j][i][0][l0_ref][mode][0];
        mv0[1] = img->motion_vectors[j][i][0][l0_ref][mode][1];
        enc_picture->ref_pic_id[0][y][x] = enc_picture->ref_pic_num[L0][l0_ref];
        continue;
      }
      // Direct vectors are stored under mode 0 of motion_vectors, so after this step the code
      // below handles the block like any other mode.
      if (mode == 0) {
        // Direct blocks take the block's own direct prediction, for this and the next blocks.
        pdir = direct_pdir[y][x];
        l0_ref = direct_ref(0, y, x);
        l1_ref = direct_ref(1, y, x);
      }
      // A 16x16 bi-prediction found by the joint search takes its vectors from that search's own
      // arrays, and its reference index is 0 in both lists.
      const int pair = mb->bipred_me != 0 && pdir == 2 && mode == 1;
      short ******pair_mvs = mb->bipred_me == 1 ? img->bipred_mv_l0 : img->bipred_mv_l1;
      if (pdir == 0 || pdir == 2) {
        if (!pair) {
          mv0[0] = img->motion_vectors[j][i][0][l0_ref][mode][0];
          mv0[1] = img->motion_vectors[j][i][0][l0_ref][mode][1];
          enc_picture->ref_idx[0][y][x] = (signed char)l0_ref;
          enc_picture->ref_pic_id[0][y][x] = enc_picture->ref_pic_num[L0][l0_ref];
        } else {
          mv0[0] = pair_mvs[j][i][0][0][1][0];
          mv0[1] = pair_mvs[j][i][0][0][1][1];
          enc_picture->ref_idx[0][y][x] = 0;
          enc_picture->ref_pic_id[0][y][x] = enc_picture->ref_pic_num[L0][0];
        }
      } else if (pdir == 1) {
        mv0[0] = mv0[1] = 0;
        enc_picture->ref_idx[0][y][x] = -1;
        enc_picture->ref_pic_id[0][y][x] = -1;
      }
      if (pdir == 1 || pdir == 2) {
        if (!pair) {
          mv1[0] = img->motion_vectors[j][i][1][l1_ref][mode][0];
          mv1[1] = img->motion_vectors[j][i][1][l1_ref][mode][1];
          enc_picture->ref_idx[1][y][x] = (signed char)l1_ref;
          enc_picture->ref_pic_id[1][y][x] = enc_picture->ref_pic_num[L1][l1_ref];
        } else {
          mv1[0] = pair_mvs[j][i][1][0][1][0];
          mv1[1] = pair_mvs[j][i][1][0][1][1];
          enc_picture->ref_idx[1][y][x] = 0;
          enc_picture->ref_pic_id[1][y][x] = enc_picture->ref_pic_num[L1][0];
        }
      } else if (pdir == 0) {
        mv1[0] = mv1[1] = 0;
        enc_picture->ref_idx[1][y][x] = -1;
        enc_picture->ref_pic_id[1][y][x] = -1;
      } else if (pdir < 0) {
        // A direct block without direct prediction further on in the area.
        for (int list = 0; list < 2; list++) {
          enc_picture->ref_idx[list][y][x] = -1;
          enc_picture->ref_pic_id[list][y][x] = -1;
          enc_picture->mv[list][y][x][0] = enc_picture->mv[list][y][x][1] = 0;
        }
      }
    }
}

// Copies the block's four 4x4 vectors and their predictors out of the search arrays, which later
// searches overwrite. Outside B slices entry 4 is read whatever the mode, and list 1 is left alone
// unless pdir is negative. An unused list in a B slice gets zero vectors, while its saved
// predictors keep their old contents.
void save_8x8_trial_vectors(int set, int block, int mode, int l0_ref, int l1_ref, int pdir, int bframe)
{
  const int i0 = 2 * (block & 1), j0 = 2 * (block >> 1);
  for (int j = j0; j < j0 + 2; j++)
    for (int i = i0; i < i0 + 2; i++)
      for (int c = 0; c < 2; c++) {
        if (pdir < 0) {
          saved_8x8_mvs[set][0][j][i][c] = saved_8x8_mvs[set][1][j][i][c] = 0;
          continue;
        }
        if (!bframe) {
          saved_8x8_mvs[set][0][j][i][c] = img->motion_vectors[j][i][0][l0_ref][4][c];
          saved_8x8_mv_predictors[set][0][j][i][c] = img->mv_predictors[j][i][0][l0_ref][4][c];
          continue;
        }
        if (pdir == 0 || pdir == 2) {
          saved_8x8_mvs[set][0][j][i][c] = img->motion_vectors[j][i][0][l0_ref][mode][c];
          saved_8x8_mv_predictors[set][0][j][i][c] = img->mv_predictors[j][i][0][l0_ref][mode][c];
        } else {
          saved_8x8_mvs[set][0][j][i][c] = 0;
        }
        if (pdir == 1 || pdir == 2) {
          saved_8x8_mvs[set][1][j][i][c] = img->motion_vectors[j][i][1][l1_ref][mode][c];
          saved_8x8_mv_predictors[set][1][j][i][c] = img->mv_predictors[j][i][1][l1_ref][mode][c];
        } else {
          saved_8x8_mvs[set][1][j][i][c] = 0;
        }
      }
}

// The block's coefficients, and its 8x8 regions of the luma reconstruction and prediction,
// into the trial's result.
static void keep_block_result(P8x8Result *result, int ***coeffs, int block)
{
  const int x0 = 8 * (block & 1), y0 = 8 * (block >> 1);
  // 65 entries hold 64 coefficients and the end mark, so the same copy serves 4x4 and 8x8
  // transforms; the lists in coeffs need that much room.
  for (int b4 = 0; b4 < 4; b4++)
    for (int k = 0; k < 2; k++)
      memcpy(coeffs[b4][k], img->cofAC[block][b4][k], 65 * sizeof(int));
  if (img->residue_transform_flag) {
    for (int j = y0; j < y0 + 8; j++)
      for (int i = x0; i < x0 + 8; i++) {
        result->rct_rec_y[j][i] = rct_y_rec[j][i];
        result->rct_fwd_v[j][i] = rct_co[j][i];
        result->rct_fwd_u[j][i] = rct_cg[j][i];
        result->rct_pred_y[j][i] = rct_pred[0][j][i];
        result->rct_pred_u[j][i] = rct_pred[1][j][i];
        result->rct_pred_v[j][i] = rct_pred[2][j][i];
      }
    return;
  }
  for (int j = y0; j < y0 + 8; j++)
    for (int i = x0; i < x0 + 8; i++) {
      result->rec_y[j][i] = enc_picture->imgY[img->pix_y + j][img->pix_x + i];
      result->pred_y[j][i] = img->mb_pred[j][i];
    }
}

// Replaces the block's four bits in the 4x4 grid of p8x8_cbp_blk. For block 3 the shift is 2 + 8 =
// 10 and the mask 0xCC00: bits 10, 11, 14 and 15. The complement of the int mask is sign-extended,
// so the bits above 31 survive.
static void set_block_cbp_bits(int block, uint64_t bits)
{
  const int mask = 0x33 << (2 * (block & 1) + 8 * (block >> 1));
  p8x8_cbp_blk = (p8x8_cbp_blk & ~mask) | (int)bits;
}

// Expects the caller to have reset result->cost, the direct cost sums, p8x8_cbp and
// p8x8_coeff_cost before block 0, because this function just adds to them. On return *cost is left
// over from the last candidate and is not the winner's.
void decide_8x8_partition(const ModeDecisionParams *params, P8x8Result *result, Macroblock *mb,
                          int ***coeffs, short bslice, int block, int *cost_direct, int *cost,
                          int *cost8x8_direct, int transform8x8)
{
  const int b = block;
  const int x0 = 8 * (b & 1), y0 = 8 * (b >> 1);
  const int bx = img->block_x + 2 * (b & 1), by = img->block_y + 2 * (b >> 1);
  const int rd = input->RDOptimization != 0;
  const int t8 = transform8x8 ? 1 : 0;

  if (transform8x8)
    mb->luma_transform_size_8x8_flag = 1;
  if (b == 0)
    forget_displaced_8x8_mvs();

  // Candidates are measured from this same starting state, restored at the end of each trial, so
  // their bit counts can be compared.
  store_coding_state(cs_candidate);
  int min_cost8x8 = INT_MAX;
  double min_rdcost = 1e30;
  signed char best_ref[2] = {0, -1};
  int bmcost[5] = {INT_MAX, 0, 0, 0, 0};
  short best_pdir = 0;
  int cnt_nonz = 0, best_cnt_nonz = 0;
  int chosen = 0;
  int kept_adj_luma[8][8], kept_adj_chroma[2][8][8];

  const int first = bslice ? 0 : 1;
  // An 8x8 transform may not cross the edges of smaller partitions, so that pass stops after
  // direct and mode 4.
  const int last = transform8x8 ? 1 : 4;
  for (int index = first; index <= last; index++) {
    const int mode = submode_order[index];
    *cost = 0;
    // H.264 allows the 8x8 transform on a direct block only with direct_8x8_inference_flag, which
    // gives the whole 8x8 block one motion per list.
    if (!params->valid[mode] ||
        (transform8x8 && mode == 0 && !(active_sps && active_sps->direct_8x8_inference_flag)))
      continue;
    uint64_t curr_cbp_blk = 0;
    double rdcost = 0;

    if (mode == 0) {
      if (!rd) {
        int c8 = 0;
        const int c4 = get_direct_cost_8x8(b, &c8);
        // Sums the direct costs over the blocks. One block without a usable direct prediction
        // makes the sum INT_MAX for good.
        if (c4 == INT_MAX || *cost_direct == INT_MAX) {
          *cost_direct = INT_MAX;
          if (transform8x8)
            *cost8x8_direct = INT_MAX;
        } else {
          *cost_direct += c4;
          if (transform8x8)
            *cost8x8_direct = add_cost(*cost8x8_direct, c8);
        }
        // In the 8x8 transform pass with Transform8x8Mode 1, direct is charged the smaller of the
        // two costs if modes 5, 6 and 7 are all valid, and otherwise c8. For c4 = 900 and c8 = 950
        // that is 900 or 950. With other settings INT_MAX keeps direct from being chosen.
        if (!transform8x8) {
          *cost = c4;
        } else if (input->Transform8x8Mode == 1) {
          *cost = (c8 < c4 || !params->valid[5] || !params->valid[6] || !params->valid[7]) ? c8 : c4;
        } else {
          *cost = INT_MAX;
        }
      }
      best_ref[0] = direct_ref(0, by, bx);
      best_ref[1] = direct_ref(1, by, bx);
      best_pdir = direct_pdir[by][bx];
    } else {
      partition_motion_search(mode, b, params->motion_lambda_fp);
      bmcost[0] = INT_MAX;
      select_best_reference(0, b, mode, params, bmcost, best_ref);
      // Provisional entries for this trial; store_8x8_partition_motion replaces them with the
      // winner's after the loop.
      for (int j = by; j < by + 2; j++)
        for (int i = bx; i < bx + 2; i++) {
          enc_picture->ref_idx[0][j][i] = best_ref[0];
          enc_picture->ref_pic_id[0][j][i] = enc_picture->ref_pic_num[params->list_offset[0]][best_ref[0]];
        }
      if (bslice) {
        // Both single lists are settled before the bi-predictive call with 2, and the direction is
        // picked from the costs of the three.
        bmcost[1] = INT_MAX;
        select_best_reference(1, b, mode, params, bmcost, best_ref);
        select_best_reference(2, b, mode, params, bmcost, best_ref);
        short bipred = 0;
        select_prediction_direction(mode, bmcost, best_ref, &best_pdir, cost, &bipred);
        for (int j = by; j < by + 2; j++)
          for (int i = bx; i < bx + 2; i++) {
            enc_picture->ref_idx[0][j][i] = best_ref[0];
            enc_picture->ref_idx[1][j][i] = best_ref[1];
          }
      } else {
        best_pdir = 0;
        *cost = bmcost[0];
      }
    }

    if (rd) {
      rdcost = rd_cost_8x8_submode(&cnt_nonz, &curr_cbp_blk, params->mode_lambda, b, mode, best_pdir,
                                   best_ref[0], best_ref[1]);
    } else if (*cost != INT_MAX) {
      // The INT_MAX test above matters: subtracting 1 from an unusable cost would make it pass the
      // comparison below. The lambda is fixed point with 16 fraction bits: 262144 (4.0) times 3
      // bits adds 12 - 1 = 11. The -1 applies to each usable mode alike, so it does not alter
      // their ranking.
      const int list = params->list_offset[best_pdir >= 1 ? 1 : 0];
      const int r = listXsize[list] <= 1 ? 0 : refbits[sub_mb_type_code(mode, best_pdir)];
      *cost += ((params->motion_lambda_fp * r) >> 16) - 1;
    }

    // The strict comparison keeps the earlier mode of two equal ones, so direct wins ties in B
    // slices.
    if (rd ? rdcost < min_rdcost : *cost < min_cost8x8) {
      chosen = 1;
      min_cost8x8 = *cost;
      min_rdcost = rdcost;
      result->part8x8_mode[b] = (short)mode;
      result->part8x8_pred_dir[b] = best_pdir;
      result->ref_idx[0][b] = best_ref[0];
      result->ref_idx[1][b] = best_ref[1];
      best_cnt_nonz = cnt_nonz;
      // The next trial overwrites the coefficients and reconstruction, so a new best is copied out
      // at once. Without RDOptimization nothing has been coded yet, and the winner is coded after
      // the loop.
      if (rd) {
        set_block_cbp_bits(b, curr_cbp_blk);
        keep_block_result(result, coeffs, b);
      }
      if (img->adaptive_rounding) {
        for (int j = 0; j < 8; j++)
          for (int i = 0; i < 8; i++) {
            kept_adj_luma[j][i] = transform8x8 ? rounding_adjust_8x8[0][y0 + j][x0 + i]
                                               : rounding_adjust_luma[0][y0 + j][x0 + i];
            for (int uv = 0; uv < 2; uv++)
              kept_adj_chroma[uv][j][i] = transform8x8 ? rounding_adjust_chroma_p8x8[1][uv][y0 + j][x0 + i]
                                                       : rounding_adjust_chroma[0][uv][y0 + j][x0 + i];
          }
      }
      // The state after the best trial so far, from which the next block must continue.
      if (b < 3)
        store_coding_state(cs_block);
    }
    restore_coding_state(cs_candidate);
  }

  // Direction -1 makes the motion store below clear the block, and add_cost holds the INT_MAX
  // through the remaining blocks.
  if (!chosen) {
    // No sub-mode could be tried: the block and with it the trial cannot be used.
    result->part8x8_mode[b] = 0;
    result->part8x8_pred_dir[b] = -1;
    result->ref_idx[0][b] = result->ref_idx[1][b] = -1;
    result->cost = INT_MAX;
  }

  if (!transform8x8)
    result->cost = add_cost(result->cost, min_cost8x8);

  // The loop compared motion costs alone, so the winner gets its one residual coding here, which
  // supplies the coefficients, the block bits and the count used below.
  if (!rd && chosen) {
    if (transform8x8)
      result->cost = add_cost(result->cost, min_cost8x8);
    const int m = result->part8x8_mode[b], d = result->part8x8_pred_dir[b];
    uint64_t curr_cbp_blk = 0;
    int scratch_cbp = 0;
    best_cnt_nonz = code_luma_residual_8x8(&scratch_cbp, &curr_cbp_blk, b, d, l0_mode_of(m, d),
                                           l1_mode_of(m, d), result->ref_idx[0][b],
                                           result->ref_idx[1][b]);
    set_block_cbp_bits(b, curr_cbp_blk);
    keep_block_result(result, coeffs, b);
  }

  // The count both marks the block as coded and adds to the macroblock's total.
  if (best_cnt_nonz) {
    p8x8_cbp |= 1 << b;
    p8x8_coeff_cost += best_cnt_nonz;
  }

  // The picture may hold the reconstruction of a losing trial that ran later, so the winner's is
  // put back.
  if (!transform8x8 && b < 3)
    for (int j = y0; j < y0 + 8; j++)
      for (int i = x0; i < x0 + 8; i++)
        enc_picture->imgY[img->pix_y + j][img->pix_x + i] = result->rec_y[j][i];

  if (transform8x8)
    save_8x8_trial_vectors(0, b, result->part8x8_mode[b], result->ref_idx[0][b],
                           result->ref_idx[1][b], result->part8x8_pred_dir[b], bslice);

  // Needed before the next block is searched, as the picture's entries still describe the last
  // mode tried rather than the chosen one.
  store_8x8_partition_motion(b, result->part8x8_mode[b], result->part8x8_pred_dir[b],
                             result->ref_idx[0][b], result->ref_idx[1][b]);

  // Moves the coder on to the winner's state, so the next block is measured with the contexts this
  // choice leaves. Block 3 has no successor and skips this.
  if (b < 3 && chosen)
    restore_coding_state(cs_block);

  // The corrections go to the table of this transform size, so the 4x4 and 8x8 passes do not
  // overwrite each other's.
  if (img->adaptive_rounding && chosen)
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) {
        rounding_adjust_luma_p8x8[t8][y0 + j][x0 + i] = kept_adj_luma[j][i];
        for (int uv = 0; uv < 2; uv++)
          rounding_adjust_chroma_p8x8[t8][uv][y0 + j][x0 + i] = kept_adj_chroma[uv][j][i];
      }
}
