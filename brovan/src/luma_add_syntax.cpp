// Build s1: the macroblock layer carries the extra planes' own intra modes.
#include "luma_add_modes.h"

#include "global.h"
#include "macroblock.h"

int write_luma_add_intra16x16_modes(void)
{
  if (input->ProfileIDC != 166 || img->mb_data[img->current_mb_nr].mb_type != I16MB)
    return 0;
  int bits = 0;
  for (int plane = 0; plane < 2; plane++)
    bits += write_luma_add_intra16x16_mode(plane);
  return bits;
}

int write_luma_add_block_modes(void)
{
  if (input->ProfileIDC != 166)
    return 0;
  int bits = 0;
  for (int plane = 0; plane < 2; plane++)
    bits += write_luma_add_intra_modes(plane, -1);
  return bits;
}

int b_direct_carries_residual(const Macroblock *mb)
{
  return mb->cbp != 0;
}
