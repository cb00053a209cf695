#include "qoffsets.h"

#include "global.h"
#include "memalloc.h"

short qoffset_4x4[QOFFSET_LISTS_4x4][16];
short qoffset_8x8[QOFFSET_LISTS_8x8][64];
int ****level_offset_4x4_luma;
int *****level_offset_4x4_chroma;
int adaptive_rounding_weight;

// About a third of a step for the intra blocks of I slices, a sixth for everything else.
static const short default_offset_4x4[QOFFSET_LISTS_4x4] = {682, 682, 682, 342, 342, 342, 342, 342,
                                                            342, 342, 342, 342, 342, 342, 342};
static const short default_offset_8x8[QOFFSET_LISTS_8x8] = {682, 342, 342, 342, 342};

void alloc_level_offsets(void)
{
  get_mem4Dint(&level_offset_4x4_luma, 2, 13, 4, 4);
  get_mem5Dint(&level_offset_4x4_chroma, 2, 2, 13, 4, 4);
}

void free_level_offsets(void)
{
  free_mem4Dint(level_offset_4x4_luma, 2, 13);
  free_mem5Dint(level_offset_4x4_chroma, 2, 2, 13);
  level_offset_4x4_luma = nullptr;
  level_offset_4x4_chroma = nullptr;
}

void set_default_qoffsets(void)
{
  for (int list = 0; list < QOFFSET_LISTS_4x4; list++)
    for (int t = 0; t < 16; t++)
      qoffset_4x4[list][t] = default_offset_4x4[list];
  for (int list = 0; list < QOFFSET_LISTS_8x8; list++)
    for (int t = 0; t < 64; t++)
      qoffset_8x8[list][t] = default_offset_8x8[list];
}

void init_qoffsets(void)
{
  alloc_level_offsets();
  set_default_qoffsets();
}

void compute_level_offsets_4x4(void)
{
  // Slice class: SP counts as P, SI as I.
  int cls;
  switch (img->type) {
  case B_SLICE:
    cls = B_SLICE;
    break;
  case I_SLICE:
  case SI_SLICE:
    cls = I_SLICE;
    break;
  default:
    cls = P_SLICE;
    break;
  }
  adaptive_rounding_weight = input->AdaptRndWFactor[img->nal_reference_idc != 0][cls];

  // First list of the intra and inter tables (luma; Cb and Cr follow).
  const int intra_list = cls == I_SLICE ? 0 : cls == P_SLICE ? 3 : 6;
  const int inter_list = cls == B_SLICE ? 12 : 9;
  for (int q = 0; q < 13; q++)
    for (int u = 0; u < 4; u++)
      for (int v = 0; v < 4; v++) {
        const int t = u + 4 * v;
        for (int intra = 0; intra < 2; intra++) {
          const int list = intra ? intra_list : inter_list;
          level_offset_4x4_luma[intra][q][u][v] = qoffset_4x4[list][t] << (q + 4);
          level_offset_4x4_chroma[0][intra][q][u][v] = qoffset_4x4[list + 1][t] << (q + 4);
          level_offset_4x4_chroma[1][intra][q][u][v] = qoffset_4x4[list + 2][t] << (q + 4);
        }
      }
}
