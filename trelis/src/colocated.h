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
  // test, which then depends on one block of the co-located frame alone: instead of a copy of
  // the whole picture for every B slice, the frame set's moving flags are made a macroblock
  // row at a time when a direct block first reads the row (with the 8x8 inference, from the
  // corner blocks). The rest of the frame set is left as it was.
  byte moving_on_demand;
  byte on_demand_corners;
  int fill_stamp;                    // the B slice the flags are made for
  int *row_stamp;                    // [size_y/16]: the fill_stamp a row's flags were made for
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

// The moving flags of macroblock row mb_row of the frame set (moving_on_demand set).
void make_moving_row(ColocatedParams *p, int mb_row);

ColocatedParams *alloc_colocated(int size_x, int size_y, int mb_adaptive_frame_field_flag);
void free_colocated(ColocatedParams *p);
// The record for the B slice about to be decoded, as its direct prediction reads it. With
// colocated_moving_on_demand 0 every set is filled, the moving test included, whatever the
// direct mode reads: the full copy that the on-demand rows must agree with.
extern int colocated_moving_on_demand;
void compute_colocated(ColocatedParams *p, StorablePicture **listX[6]);

// The moving test of block (y, x) of a set (moving: the set's flags) of the record, its row
// made first where it is left to the readers.
inline int colocated_moving(ColocatedParams *p, byte *const *moving, int y, int x)
{
  if (p->moving_on_demand && p->row_stamp[y >> 2] != p->fill_stamp)
    make_moving_row(p, y >> 2);
  return moving[y][x];
}
