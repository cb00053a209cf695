// The one-mode build: the extra planes keep no intra modes of their own (luma's serve them).
#include "luma_add_modes.h"

#include "block.h"
#include "brovan.h"
#include "global.h"

// The joint 8x8 decision keeps both planes' nine predictions of a block at once.
void alloc_luma_add_candidates(void)
{
  alloc_luma_add_candidate_slots(18);
}

void free_luma_add_candidates(void)
{
  free_luma_add_candidate_slots(18);
}

imgpel luma_add_candidate8x8(int plane, int b8, int mode, int j, int i)
{
  return luma_add_candidates[9 * plane + mode][8 * (b8 / 2) + j][8 * (b8 % 2) + i];
}

void alloc_luma_add_mode_maps(void) {}
void free_luma_add_mode_maps(void) {}
void reset_luma_add_mode_codes(Macroblock *) {}
void reset_luma_add_intra16x16_modes(Macroblock *) {}
void luma_add_modes_from_8x8(Macroblock *) {}
void luma_add_modes_to_dc(Macroblock *) {}
void keep_luma_add_modes(LumaAddModes *) {}
void put_back_luma_add_modes(const LumaAddModes *) {}
