#include "luma_add_reconstruct.h"

#include "luma_add_mode_maps.h"
#include "intra_pred.h"
#include "macroblock.h"

int reconstruct_luma_add_planes(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  for (int plane = 0; plane < 2; plane++) {
    if (mb->mb_type == MBMODE_INTRA16x16)
      intra16x16_pred_luma_add(img, luma_add_intra16x16_mode(mb, plane), plane);
    // SP and SI slices are refused with the extra planes, so no plane is rebuilt through QS.
    if (reconstruct_plane_pass(img, plane, 0))
      return 1;
  }
  return 0;
}
