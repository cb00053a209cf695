/*
 * Derives motion vectors that follow from already coded data: the skip vector for P macroblocks
 * and the direct vectors for B macroblocks. Both work on the macroblock selected in img and write
 * to block type 0 of img->motion_vectors. The direct path also fills direct_ref_idx and
 * direct_pdir for each 4x4 block, taking either the co-located picture or the neighbouring blocks
 * as its source. The macroblock position, reference lists and co-located data must therefore be
 * set up before a call.
 */
#include "direct_mv.h"

#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "mv_prediction.h"
#include "mv_search.h"
#include "parset.h"

static Macroblock *current_macroblock(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// ref is used as an array index, so callers pass 0 rather than a negative value when a list has no
// reference.
static void set_block_type0(int list, int ref, int by, int bx, int mvx, int mvy)
{
  img->motion_vectors[by][bx][list][ref][0][0] = (short)mvx;
  img->motion_vectors[by][bx][list][ref][0][1] = (short)mvy;
}

// Reference index of a neighbour converted between frame and field macroblocks of an MBAFF
// frame (vectors likewise for the vertical component).
static int converted_ref(const NeighbourPosition &n, int list)
{
  int r = enc_picture->ref_idx[list][n.pos_y][n.pos_x];
  if (img->MbaffFrameFlag) {
    const int cur_field = current_macroblock()->mb_field;
    const int n_field = img->mb_data[n.mb_addr].mb_field;
    // A negative index stays negative both ways (-1 * 2 = -2, -1 >> 1 = -1), so callers must test
    // the sign and not compare with -1. Field references 2 and 3 both map to frame reference 1.
    if (cur_field && !n_field)
      r *= 2;
    else if (!cur_field && n_field)
      r >>= 1;
  }
  return r;
}

static int converted_vertical(const NeighbourPosition &n, int list)
{
  int v = enc_picture->mv[list][n.pos_y][n.pos_x][1];
  if (img->MbaffFrameFlag) {
    const int cur_field = current_macroblock()->mb_field;
    const int n_field = img->mb_data[n.mb_addr].mb_field;
    // The division truncates toward zero, so a frame vector of 1 or -1 becomes 0 and passes the
    // zero test of the skip mode.
    if (cur_field && !n_field)
      v /= 2;
    else if (!cur_field && n_field)
      v *= 2;
  }
  return v;
}

// The vector is zero if the left or upper neighbour is missing, or if either one has reference 0
// and a zero vector after frame/field conversion. Otherwise it is the 16x16 prediction for
// reference 0.
void find_skip_mode_motion_vector(void)
{
  NeighbourPosition A, B;
  get_neighbour_4x4_luma(img->current_mb_nr, 0, 0, -1, 0, &A);
  get_neighbour_4x4_luma(img->current_mb_nr, 0, 0, 0, -1, &B);
  int zero_left = !A.available, zero_above = !B.available;
  if (A.available)
    zero_left = converted_ref(A, 0) == 0 && enc_picture->mv[0][A.pos_y][A.pos_x][0] == 0 &&
                converted_vertical(A, 0) == 0;
  if (B.available)
    zero_above = converted_ref(B, 0) == 0 && enc_picture->mv[0][B.pos_y][B.pos_x][0] == 0 &&
                 converted_vertical(B, 0) == 0;
  short pmv[2] = {0, 0};
  if (!zero_left && !zero_above)
    predict_motion_vector(pmv, enc_picture->ref_idx[0], enc_picture->mv[0], 0, 0, 0, 0, 16, 16);
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++)
      set_block_type0(0, 0, by, bx, pmv[0], pmv[1]);
}

// Horizontal bounds are fixed, while the vertical ones come from the row of the current level.
// Both ends are inclusive.
static int outside_limits(const short *mv)
{
  const int *lim = level_mv_limits[img->level_index];
  return mv[0] < -8192 || mv[0] > 8191 || mv[1] < lim[4] || mv[1] > lim[5];
}

static inline short to16(int v)
{
  return (short)v;
}

// Scales the co-located block's vector into a pair: list 0 points to the picture that block
// referred to, list 1 to index 0. A direct_pdir of -1 marks a block for which direct mode cannot
// be used.
static void temporal_direct(void)
{
  Macroblock *mb = current_macroblock();
  const int lo = mb->list_offset;
  signed char ***col_ref = colocated->ref_idx;
  int64 ***col_id = colocated->ref_pic_id;
  short ****col_mv = colocated->mv;
  // A nonzero list offset means a field macroblock of an MBAFF frame; the low bit of its address
  // selects the bottom or top field data.
  if (lo != 0) {
    const int bottom = img->current_mb_nr & 1;
    col_ref = bottom ? colocated->bottom_ref_idx : colocated->top_ref_idx;
    col_id = bottom ? colocated->bottom_ref_pic_id : colocated->top_ref_pic_id;
    col_mv = bottom ? colocated->bottom_mv : colocated->top_mv;
  }
  signed char ***dref = (signed char ***)direct_ref_idx;
  const int limit = img->num_ref_idx_active[0] < listXsize[lo] ? img->num_ref_idx_active[0] : listXsize[lo];

  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      const int cy = img->opix_y / 4 + by, cx = img->opix_x / 4 + bx;
      const int py = img->pix_y / 4 + by, px = img->pix_x / 4 + bx;
      // List 0 of the co-located block takes precedence; list 1 is read only when list 0 is
      // unused.
      const int clist = col_ref[0][cy][cx] == -1 ? 1 : 0;
      const int r = col_ref[clist][cy][cx];
      // With neither list used there is no vector to scale, so the block becomes bi-predictive
      // with zero vectors and reference 0 in both lists.
      if (r == -1) {
        set_block_type0(0, 0, by, bx, 0, 0);
        set_block_type0(1, 0, by, bx, 0, 0);
        dref[0][py][px] = dref[1][py][px] = 0;
        direct_pdir[py][px] = 2;
        continue;
      }
      int i = 0;
      // Finds the lowest list 0 index holding the same picture, since the co-located index belongs
      // to another picture's list.
      while (i < limit && enc_picture->ref_pic_num[lo][i] != col_id[clist][cy][cx])
        i++;
      if (i == limit) {
        dref[0][py][px] = dref[1][py][px] = -1;
        direct_pdir[py][px] = -1;
        continue;
      }
      const short *mv_col = col_mv[clist][cy][cx];
      const int s = img->direct_mv_scale[lo][i];
      short *l0 = img->motion_vectors[by][bx][0][i][0];
      short *l1 = img->motion_vectors[by][bx][1][0][0];
      // A long-term list-0 reference takes the co-located vector unscaled, as for equal
      // order counts.
      if (s == 9999 || listX[lo][i]->is_long_term) {
        l0[0] = mv_col[0];
        l0[1] = mv_col[1];
        l1[0] = l1[1] = 0;
      } else {
        for (int c = 0; c < 2; c++) {
          // With s = 128 and a co-located component of 10, l0 is 1408 >> 8 = 5 and l1 is -1152 >>
          // 8 = -5, the shift rounding down.
          l0[c] = to16((s * mv_col[c] + 128) >> 8);
          l1[c] = to16(((s - 256) * mv_col[c] + 128) >> 8);
        }
      }
      if (outside_limits(l0) || outside_limits(l1)) {
        dref[0][py][px] = dref[1][py][px] = -1;
        direct_pdir[py][px] = -1;
      } else {
        dref[0][py][px] = (signed char)i;
        dref[1][py][px] = 0;
        direct_pdir[py][px] = 2;
      }
    }
}

// Smaller of two valid indices, or the valid one if the other is negative: (2, 0) gives 0, (-1, 3)
// gives 3. The result is negative only if both are.
static int min_positive(int x, int y)
{
  return (x >= 0 && y >= 0) ? (x < y ? x : y) : (x > y ? x : y);
}

static void spatial_direct(void)
{
  Macroblock *mb = current_macroblock();
  NeighbourPosition A, B, C, D;
  get_neighbour_4x4_luma(img->current_mb_nr, 0, 0, -1, 0, &A);
  get_neighbour_4x4_luma(img->current_mb_nr, 0, 0, 0, -1, &B);
  get_neighbour_4x4_luma(img->current_mb_nr, 0, 0, 16, -1, &C);
  get_neighbour_4x4_luma(img->current_mb_nr, 0, 0, -1, -1, &D);
  // The upper-left neighbour stands in for a missing upper-right one.
  if (!C.available)
    C = D;

  int ref[2];
  short pmv[2][2] = {{0, 0}, {0, 0}};
  for (int list = 0; list < 2; list++) {
    const int rA = A.available ? converted_ref(A, list) : -1;
    const int rB = B.available ? converted_ref(B, list) : -1;
    const int rC = C.available ? converted_ref(C, list) : -1;
    // One reference per list serves the whole macroblock; the 4x4 loop below only decides where
    // its vector is replaced by zero.
    ref[list] = min_positive(rA, min_positive(rB, rC));
    if (ref[list] >= 0)
      predict_motion_vector(pmv[list], enc_picture->ref_idx[list], enc_picture->mv[list],
                            (short)ref[list], list, 0, 0, 16, 16);
  }

  byte **moving = colocated->moving_block;
  if (mb->list_offset != 0)
    moving = (img->current_mb_nr & 1) ? colocated->bottom_moving_block : colocated->top_moving_block;
  signed char ***dref = (signed char ***)direct_ref_idx;

  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      const int cy = img->opix_y / 4 + by, cx = img->opix_x / 4 + bx;
      const int py = img->pix_y / 4 + by, px = img->pix_x / 4 + bx;
      for (int list = 0; list < 2; list++) {
        if (ref[list] < 0) {
          set_block_type0(list, 0, by, bx, 0, 0);
          // Zero goes into slot 0 even though the list is unused, because the range test and the
          // both-lists-unused case below rely on that slot.
          dref[list][py][px] = -1;
        } else if (ref[list] == 0 && moving[cy][cx] == 0) {
          set_block_type0(list, 0, by, bx, 0, 0);
          dref[list][py][px] = 0;
        } else {
          set_block_type0(list, ref[list], by, bx, pmv[list][0], pmv[list][1]);
          dref[list][py][px] = (signed char)ref[list];
        }
      }
      if (img->MbaffFrameFlag) {
        const short *v0 = img->motion_vectors[by][bx][0][ref[0] > 0 ? ref[0] : 0][0];
        const short *v1 = img->motion_vectors[by][bx][1][ref[1] > 0 ? ref[1] : 0][0];
        if (outside_limits(v0) || outside_limits(v1)) {
          dref[0][py][px] = dref[1][py][px] = -1;
          direct_pdir[py][px] = -1;
          continue;
        }
      }
      // Without any neighbouring reference, both lists fall back to reference 0 with the zero
      // vectors stored above. This must precede the direction choice, which then yields 2.
      if (ref[0] < 0 && ref[1] < 0)
        dref[0][py][px] = dref[1][py][px] = 0;
      if (dref[1][py][px] == -1)
        direct_pdir[py][px] = 0;
      else if (dref[0][py][px] == -1)
        direct_pdir[py][px] = 1;
      else
        direct_pdir[py][px] = 2;
    }
}

void get_direct_motion_vectors(void)
{
  if (img->direct_spatial_mv_pred_flag)
    spatial_direct();
  else
    temporal_direct();
}
