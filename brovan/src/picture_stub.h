// Stand-in for the picture store's picture record until that module provides it: the fields
// the macroblock coder and the deblocking filter use, with their final names and shapes.
#pragma once

#include "global.h"

struct StorablePicture {
  int structure;
  int size_x, size_y, size_x_cr, size_y_cr;
  imgpel **imgY;
  imgpel ***imgUV;
  byte *mb_field;
  signed char ***ref_idx;  // [list][4x4 row][4x4 column]
  int64 ***ref_pic_id;     // [list][4x4 row][4x4 column]
  short ****mv;            // [list][4x4 row][4x4 column][component]
};

extern StorablePicture *enc_picture;
