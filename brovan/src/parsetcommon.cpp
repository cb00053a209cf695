/*
 * Creates and destroys the parameter set records: each starts zeroed, and a failed allocation goes
 * to exit_out_of_memory.
 */
#include "parsetcommon.h"

#include <cassert>
#include <cstdlib>

#include "../../common/fatal.h"

SequenceParameterSet *AllocSPS(void)
{
  SequenceParameterSet *sps = (SequenceParameterSet *)calloc(1, sizeof(SequenceParameterSet));
  if (sps == NULL)
    exit_out_of_memory("AllocSPS: SPS");
  return sps;
}

PictureParameterSet *AllocPPS(void)
{
  PictureParameterSet *pps = (PictureParameterSet *)calloc(1, sizeof(PictureParameterSet));
  if (pps == NULL)
    exit_out_of_memory("AllocPPS: PPS");
  pps->slice_group_id = NULL;
  return pps;
}

void free_sps(SequenceParameterSet *sps)
{
  assert(sps != NULL);
  free(sps);
}

void free_pps(PictureParameterSet *pps)
{
  assert(pps != NULL);
  // The set owns this map, so it goes before the record holding its pointer; free ignores NULL.
  free(pps->slice_group_id);
  free(pps);
}
