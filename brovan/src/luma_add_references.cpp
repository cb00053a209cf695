// Build s1: the extra planes of a stored reference are interpolated with profile 166 only.
#include "global.h"
#include "mbuffer.h"
#include "refplanes.h"

void build_inserted_luma_add_planes(StorablePicture *p)
{
  if (input->ProfileIDC != 166)
    return;
  build_quarter_pel_luma_add1(p);
  build_quarter_pel_luma_add2(p);
}
