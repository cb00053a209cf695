// The one-mode build: every stored reference whose two extra planes have the luma size (4:4:4)
// gets their quarter-sample planes, whatever the profile; smaller or absent extra planes (4:0:0,
// 4:2:0, 4:2:2) are not interpolated, and outside profile 166 nothing reads the planes made.
#include "global.h"
#include "mbuffer.h"
#include "refplanes.h"

void build_inserted_luma_add_planes(StorablePicture *p)
{
  const int luma_sized = p->imgUV != nullptr && p->size_x_cr == p->size_x && p->size_y_cr == p->size_y;
  if (!luma_sized)
    return;
  build_quarter_pel_luma_add1(p);
  build_quarter_pel_luma_add2(p);
}
