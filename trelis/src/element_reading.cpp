/*
 * Routes each read to the partition that the current slice's mode assigns to the element's kind,
 * so img->currentSlice and its partArr must be set up first.
 */
#include "element_reading.h"

#include <cstring>

#include "macroblock.h"
#include "vlc.h"

int mb_is_intra(const Macroblock *mb)
{
  return mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_INTRA16x16 ||
         mb->mb_type == MBMODE_SI4x4 || mb->mb_type == MBMODE_INTRA8x8 || mb->mb_type == MBMODE_IPCM;
}

DataPartition *partition_of_kind(int kind)
{
  Slice *slice = img->currentSlice;
  // the transform size flag travels with the macroblock header
  int part = kind < 20 ? syntax_element_partition[slice->partition_mode][kind] : 0;
  return &slice->partArr[part];
}

void read_element_of_kind(SyntaxElement *se, int kind, MapFunction map, CabacReadFunction cabac_fn)
{
  DataPartition *dp = partition_of_kind(kind);
  se->kind = kind;
  se->map_fn = map;
  se->read_fn = cabac_fn;
  // Cleared before the read, since the caller's element may still hold an earlier result.
  se->val1 = 0;
  se->val2 = 0;
  se->info = 0;
  se->length = 0;
  dp->read_element(se, img, inp, dp);
}

int read_bits_of_kind(int kind, int n)
{
  SyntaxElement se;
  memset(&se, 0, sizeof(se));
  se.kind = kind;
  se.length = n;
  DataPartition *dp = partition_of_kind(kind);
  if (read_fixed_length(&se, dp->bitstream) < 0)
    return 0;
  return se.val1;
}
