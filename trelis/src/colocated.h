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
};

extern ColocatedParams *Co_located;

ColocatedParams *alloc_colocated(int size_x, int size_y, int mb_adaptive_frame_field_flag);
void free_colocated(ColocatedParams *p);
void compute_colocated(ColocatedParams *p, StorablePicture **listX[6]);
