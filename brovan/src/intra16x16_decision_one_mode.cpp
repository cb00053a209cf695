// Intra 16x16 decision of the one-mode build: one mode serves luma and, with profile 166, both
// extra planes, chosen on the summed SATD of the three planes (halved once). The caller has
// built the planes' candidates.
#include "global.h"
#include "macroblock.h"

static int luma_add_costs(int mode)
{
  return intra16x16_satd(0, mode) + intra16x16_satd(1, mode);
}

int decide_intra16x16_luma_mode(int *mode)
{
  return decide_intra16x16_plane_mode(-1, mode, input->ProfileIDC == 166 ? luma_add_costs : nullptr);
}
