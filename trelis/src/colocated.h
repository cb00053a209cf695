// Co-located motion of list 1's first picture for direct prediction in B slices, and the
// temporal distance scale factors.
#pragma once

#include "global.h"

struct StorablePicture;

struct ColocatedParams {
  int mb_adaptive_frame_field_flag;
  int size_x, size_y;
  short ***ref_idx;        // [2][size_y/4][size_x/4], -1 for none
  int64 ***ref_pic_id;     // [2][..][..]
  short ****mv;            // [2][..][..][2]
  byte **moving_block;     // [..][..]
  short ***top_ref_idx;    // the same with size_y/8 rows, MBAFF only
  int64 ***top_ref_pic_id;
  short ****top_mv;
  byte **top_moving_block;
  short ***bottom_ref_idx;
  int64 ***bottom_ref_pic_id;
  short ****bottom_mv;
  byte **bottom_moving_block;
  byte is_long_term;
  byte corners_spread;     // each 8x8 block's four blocks hold one motion (frame sets only)
  // Spatial direct prediction in a frame of frame macroblocks reads nothing but the moving
  // test, which then depends on one block of the co-located frame alone: instead of a pass
  // over the whole picture for every B slice, the test is made on the block a direct block
  // reads, from these (with the 8x8 inference, the block's corner). The frame set above is
  // left as it was.
  byte moving_on_demand;
  byte on_demand_corners;
  signed char **source_ref_idx[2];   // the co-located frame's rows
  short ***source_mv[2];
};

extern ColocatedParams *Co_located;

// The co-located motion that is not "still" for spatial direct prediction: a still block has
// reference index 0 in list 0 (of a short-term picture) or, with none in list 0, in list 1, and
// a vector of at most one quarter sample in either component.
inline int colocated_block_moves(int long_term, int ref0, int ref1, int x0, int y0, int x1, int y1)
{
  const int still0 = !long_term && ref0 == 0 && x0 >= -1 && x0 <= 1 && y0 >= -1 && y0 <= 1;
  const int still1 = ref0 == -1 && ref1 == 0 && x1 >= -1 && x1 <= 1 && y1 >= -1 && y1 <= 1;
  return !(still0 || still1);
}

// The moving test of frame set block (y, x) made from the co-located frame itself
// (moving_on_demand set).
inline int colocated_moving_on_demand(const ColocatedParams *p, int y, int x)
{
  if (p->on_demand_corners) {
    y = (y & 2) ? (y | 1) : (y & ~1);
    x = (x & 2) ? (x | 1) : (x & ~1);
  }
  // colocated_block_moves, reading only what decides it
  const int ref0 = p->source_ref_idx[0][y][x];
  int l;
  if (ref0 == 0 && !p->is_long_term)
    l = 0;
  else if (ref0 == -1 && p->source_ref_idx[1][y][x] == 0)
    l = 1;
  else
    return 1;
  const short *mv = p->source_mv[l][y][0] + 2 * x;
  return !(mv[0] >= -1 && mv[0] <= 1 && mv[1] >= -1 && mv[1] <= 1);
}

ColocatedParams *alloc_colocated(int size_x, int size_y, int mb_adaptive_frame_field_flag);
void free_colocated(ColocatedParams *p);
// The record for the B slice about to be decoded, as its direct prediction reads it.
void compute_colocated(ColocatedParams *p, StorablePicture **listX[6]);
// The same with every set filled, the moving test included, whatever the direct mode reads.
void copy_colocated(ColocatedParams *p, StorablePicture **listX[6]);

// The moving test of block (y, x) of a set (moving: the set's flags) of the record.
inline int colocated_moving(const ColocatedParams *p, byte *const *moving, int y, int x)
{
  return p->moving_on_demand ? colocated_moving_on_demand(p, y, x) : moving[y][x];
}
