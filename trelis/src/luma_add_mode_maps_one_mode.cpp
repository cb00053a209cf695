// The one-mode build: the extra planes of profile 166 keep no intra modes of their own; each
// is predicted with the luma modes of the same macroblock and blocks.
#include "luma_add_mode_maps.h"

int alloc_luma_add_mode_maps(void)
{
  img->intra_modes_luma_add = nullptr;
  return 0;
}

void free_luma_add_mode_maps(void) {}
void reset_luma_add_intra16x16_modes(Macroblock *) {}
void set_luma_add_modes_dc(ImageState *, int, int) {}

int luma_add_intra16x16_mode(const Macroblock *mb, int)
{
  return mb->ipred16x16_mode;
}

int **luma_add_intra_mode_map(ImageState *img, int)
{
  return img->intra_pred_modes;
}
