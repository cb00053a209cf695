/*
 * Derives the vector predictor of a block from the references and vectors that neighbouring blocks
 * left in the picture planes. It locates the neighbours, drops an upper-right one that is not
 * coded yet, brings references to the frame or field units of the current macroblock, picks one
 * neighbour or the median, and then computes both components. The neighbours' entries must
 * therefore be written before the call. For the first reference of a 16x16 block under fast motion
 * estimation it also leaves an expected cost in fme_pred_sad_space.
 */
#include "mv_prediction.h"

#include "fast_me.h"
#include "global.h"
#include "macroblock.h"
#include "mb_access.h"

enum { PRED_MEDIAN, PRED_LEFT, PRED_UP, PRED_UPRIGHT };

static inline int min3(int a, int b, int c)
{
  int m = a < b ? a : b;
  return m < c ? m : c;
}

static inline int max3(int a, int b, int c)
{
  int m = a > b ? a : b;
  return m > c ? m : c;
}

void predict_motion_vector(short pmv[2], signed char **ref_idx, short ***mv, short ref_frame,
                           int list, int block_x, int block_y, int blockshape_x, int blockshape_y)
{
  const int mb_nr = img->current_mb_nr;
  const int mb_x = 4 * block_x, mb_y = 4 * block_y;
  // The fast motion estimation takes the cost of the neighbour whose vector the predictor
  // follows as the expected cost of a 16x16 block.
  const int fme_flag = input->UseFME == 1 && ref_frame <= 0 && fme_block_type == 1;
  if (fme_flag)
    fme_pred_sad_space = 0;
  NeighbourPosition A, B, C, D;
  get_neighbour_4x4_luma(mb_nr, block_x, block_y, -1, 0, &A);
  get_neighbour_4x4_luma(mb_nr, block_x, block_y, 0, -1, &B);
  get_neighbour_4x4_luma(mb_nr, block_x, block_y, blockshape_x, -1, &C);
  get_neighbour_4x4_luma(mb_nr, block_x, block_y, -1, -1, &D);

  // Upper-right blocks inside the macroblock that are coded later are not there yet.
  if (mb_y > 0) {
    // Example: the 4x4 block at (4, 4) has its upper-right sample at (8, 3), in the 8x8 block
    // coded next, so C is dropped; at (4, 8) that sample is (8, 7), already coded.
    if (mb_x < 8) {
      if (mb_y == 8) {
        if (blockshape_x == 16)
          C.available = 0;
      } else if (mb_x + blockshape_x == 8) {
        C.available = 0;
      }
    } else if (mb_x + blockshape_x == 16) {
      C.available = 0;
    }
  }
  if (!C.available)
    C = D;

  const int mbaff = img->MbaffFrameFlag;
  const int cur_field = img->mb_data[mb_nr].mb_field;
  // Absent neighbours give -1 and so match no real reference. Frame reference 1 counts as 2 for a
  // field macroblock, field reference 3 as 1 for a frame macroblock.
  auto neighbour_ref = [&](const NeighbourPosition &n) -> int {
    if (!n.available)
      return -1;
    int r = ref_idx[n.pos_y][n.pos_x];
    if (mbaff) {
      const int n_field = img->mb_data[n.mb_addr].mb_field;
      if (cur_field && !n_field)
        r *= 2;  // -1 becomes -2, like a shift
      else if (!cur_field && n_field)
        r >>= 1;
    }
    return r;
  };
  const int rA = neighbour_ref(A), rB = neighbour_ref(B), rC = neighbour_ref(C);

  // A neighbour is followed alone only when it is the single one with the same reference.
  int type = PRED_MEDIAN;
  if (rA == ref_frame && rB != ref_frame && rC != ref_frame)
    type = PRED_LEFT;
  else if (rA != ref_frame && rB == ref_frame && rC != ref_frame)
    type = PRED_UP;
  else if (rA != ref_frame && rB != ref_frame && rC == ref_frame)
    type = PRED_UPRIGHT;

  // The directional rules come second because they override the choice above, even when several
  // neighbours share the reference.
  if (blockshape_x == 8 && blockshape_y == 16) {
    if (mb_x == 0 && rA == ref_frame)
      type = PRED_LEFT;
    else if (mb_x == 8 && rC == ref_frame)
      type = PRED_UPRIGHT;
  } else if (blockshape_x == 16 && blockshape_y == 8) {
    if (mb_y == 0 && rB == ref_frame)
      type = PRED_UP;
    else if (mb_y == 8 && rA == ref_frame)
      type = PRED_LEFT;
  }

  int sad_estimate[2] = {0, 0};
  for (int comp = 0; comp < 2; comp++) {
    auto neighbour_mv = [&](const NeighbourPosition &n) -> int {
      if (!n.available)
        return 0;
      int v = mv[n.pos_y][n.pos_x][comp];
      // Only the vertical component changes scale between frame and field; the division truncates
      // toward zero, so -3 becomes -1.
      if (mbaff && comp == 1) {
        const int n_field = img->mb_data[n.mb_addr].mb_field;
        if (cur_field && !n_field)
          v /= 2;
        else if (!cur_field && n_field)
          v *= 2;
      }
      return v;
    };
    const int a = neighbour_mv(A), b = neighbour_mv(B), c = neighbour_mv(C);
    int pred;
    switch (type) {
    case PRED_LEFT: pred = a; break;
    case PRED_UP: pred = b; break;
    case PRED_UPRIGHT: pred = c; break;
    default:
      // C already stands for D here, so this means nothing above is available. Otherwise the sum
      // less its extremes is the median: 4, -2 and 9 give 4.
      if (!B.available && !C.available)
        pred = a;
      else
        pred = a + b + c - min3(a, b, c) - max3(a, b, c);
    }
    pmv[comp] = (short)pred;

    if (fme_flag) {
      int ***memory = list == 1 ? fme_l1_cost : fme_l0_cost;
      auto neighbour_sad = [&](const NeighbourPosition &n) -> int {
        return n.available ? memory[fme_block_type][n.pos_y][n.pos_x] : 0;
      };
      const int sa = neighbour_sad(A), sb = neighbour_sad(B), sc = neighbour_sad(C);
      int estimate;
      switch (type) {
      case PRED_LEFT: estimate = sa; break;
      case PRED_UP: estimate = sb; break;
      case PRED_UPRIGHT: estimate = sc; break;
      default:
        // The median equals one of the vectors, and that neighbour's cost is taken; a zero cost of
        // A or B is passed over.
        if (pred == a && sa != 0)
          estimate = sa;
        else if (pred == b && sb != 0)
          estimate = sb;
        else
          estimate = sc;
      }
      sad_estimate[comp] = estimate;
    }
  }
  if (fme_flag)
    fme_pred_sad_space = sad_estimate[0] < sad_estimate[1] ? sad_estimate[0] : sad_estimate[1];
}
