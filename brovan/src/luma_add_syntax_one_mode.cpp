// The one-mode build: the macroblock layer carries no intra mode of the extra planes, and their
// coded block patterns alone make a B macroblock of mb_type 0 carry its residual.
#include "luma_add_modes.h"

#include "macroblock.h"

int write_luma_add_intra16x16_modes(void)
{
  return 0;
}

int write_luma_add_block_modes(void)
{
  return 0;
}

int b_direct_carries_residual(const Macroblock *mb)
{
  return mb->cbp != 0 || luma_add_cbp[0] != 0 || luma_add_cbp[1] != 0;
}
