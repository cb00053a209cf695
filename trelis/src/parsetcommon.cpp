/*
 * Creates and frees parameter set records. The allocators return zero-filled memory, so Valid is 0
 * and the flags are off until a reader fills the record in.
 */
#include "parsetcommon.h"

#include <cassert>
#include <cstdlib>

SequenceParameterSet *AllocSPS(void)
{
  SequenceParameterSet *p = (SequenceParameterSet *)calloc(1, sizeof(SequenceParameterSet));
  if (p == nullptr)
    exit_out_of_memory("AllocSPS: SPS");
  return p;
}

PictureParameterSet *AllocPPS(void)
{
  PictureParameterSet *p = (PictureParameterSet *)calloc(1, sizeof(PictureParameterSet));
  if (p == nullptr)
    exit_out_of_memory("AllocPPS: PPS");
  // The array gets its full capacity here whatever map the set later uses, and free_pps releases
  // it with the record.
  p->slice_group_id = (int *)calloc(MAX_SLICE_GROUP_IDS, sizeof(int));
  if (p->slice_group_id == nullptr) {
    free(p);
    exit_out_of_memory("AllocPPS: slice_group_id");
  }
  return p;
}

void free_sps(SequenceParameterSet *sps)
{
  assert(sps != NULL && "sps != NULL");
  free(sps);
}

void free_pps(PictureParameterSet *pps)
{
  assert(pps != NULL && "pps != NULL");
  if (pps->slice_group_id != nullptr)
    free(pps->slice_group_id);
  free(pps);
}
