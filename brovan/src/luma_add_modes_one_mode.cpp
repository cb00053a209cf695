// The one-mode build: the extra planes keep no intra modes of their own (luma's serve them).
#include "luma_add_modes.h"

#include "block.h"
#include "brovan.h"
#include "global.h"
#include "memalloc.h"

// The joint 8x8 decision keeps both planes' nine predictions of a block at once.
void alloc_luma_add_candidates(void)
{
  get_mem3Dpel(&intra4x4_candidates_luma_add, 18, 4, 4);
  get_mem3Dpel(&luma_add_candidates, 18, 16, 16);
}

void free_luma_add_candidates(void)
{
  free_mem3Dpel(intra4x4_candidates_luma_add, 18);
  free_mem3Dpel(luma_add_candidates, 18);
  intra4x4_candidates_luma_add = luma_add_candidates = nullptr;
}

void alloc_luma_add_mode_maps(void) {}
void free_luma_add_mode_maps(void) {}
void reset_luma_add_mode_codes(Macroblock *) {}
void reset_luma_add_intra16x16_modes(Macroblock *) {}
void luma_add_modes_from_8x8(Macroblock *) {}
void luma_add_modes_to_dc(Macroblock *) {}
