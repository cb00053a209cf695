// Build s1: each extra plane of profile 166 keeps intra modes of its own.
#include "luma_add_mode_maps.h"

#include "../../common/memalloc.h"
#include "intra_pred.h"

int alloc_luma_add_mode_maps(void)
{
  return get_mem3Dint(&img->intra_modes_luma_add, 2, 4 * img->PicWidthInMbs, 4 * img->FrameHeightInMbs);
}

void free_luma_add_mode_maps(void)
{
  free_mem3Dint(img->intra_modes_luma_add, 2);
  img->intra_modes_luma_add = nullptr;
}

void reset_luma_add_intra16x16_modes(Macroblock *mb)
{
  mb->luma_add_ipred16x16_mode[0] = mb->luma_add_ipred16x16_mode[1] = DC_PRED_16;
}

void set_luma_add_modes_dc(ImageState *img, int i, int j)
{
  // Only pictures of the 4:4:4 mode read these maps, each for its own macroblocks.
  if (img->intra_modes_luma_add && img->profile_idc == 166) {
    img->intra_modes_luma_add[0][i][j] = DC_PRED;
    img->intra_modes_luma_add[1][i][j] = DC_PRED;
  }
}

int luma_add_intra16x16_mode(const Macroblock *mb, int plane)
{
  return mb->luma_add_ipred16x16_mode[plane];
}

int **luma_add_intra_mode_map(ImageState *img, int plane)
{
  return img->intra_modes_luma_add[plane];
}
