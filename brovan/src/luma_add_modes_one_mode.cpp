// The one-mode build: the extra planes keep no intra modes of their own (luma's serve them).
#include "luma_add_modes.h"

#include "block.h"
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

void alloc_luma_add_mode_maps(void) {}
void free_luma_add_mode_maps(void) {}
void reset_luma_add_mode_codes(Macroblock *) {}
void reset_luma_add_intra16x16_modes(Macroblock *) {}
void luma_add_modes_from_8x8(Macroblock *) {}
void luma_add_modes_to_dc(Macroblock *) {}
void keep_luma_add_modes(LumaAddModes *) {}
void put_back_luma_add_modes(const LumaAddModes *) {}
