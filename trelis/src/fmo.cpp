#include "fmo.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

static int *MapUnitToSliceGroupMap = nullptr;
static int *MbToSliceGroupMap = nullptr;

void fmo_free(void)
{
  free(MapUnitToSliceGroupMap);
  MapUnitToSliceGroupMap = nullptr;
  free(MbToSliceGroupMap);
  MbToSliceGroupMap = nullptr;
}

void fmo_init(PictureParameterSet *pps, SequenceParameterSet *sps)
{
  // Pictures of more than one slice group are decoded by a later version.
  if (pps->num_slice_groups_minus1 > 0)
    report_error_and_exit("Slice groups (num_slice_groups_minus1 > 0) are not supported", 500);

  int map_units = (int)((sps->pic_width_in_mbs_minus1 + 1) * (sps->pic_height_in_map_units_minus1 + 1));
  free(MapUnitToSliceGroupMap);
  MapUnitToSliceGroupMap = (int *)calloc(map_units, sizeof(int));
  if (MapUnitToSliceGroupMap == nullptr) {
    printf("cannot allocated %d bytes for MapUnitToSliceGroupMap, exit\n", (int)(map_units * sizeof(int)));
    exit(-1);
  }
  free(MbToSliceGroupMap);
  MbToSliceGroupMap = (int *)calloc(img->PicSizeInMbs, sizeof(int));
  if (MbToSliceGroupMap == nullptr) {
    printf("cannot allocated %d bytes for MbToSliceGroupMap, exit\n", (int)(img->PicSizeInMbs * sizeof(int)));
    exit(-1);
  }
}

int fmo_slice_group_of_mb(int mb)
{
  assert(mb < (int)img->PicSizeInMbs && "mb < (int)img->PicSizeInMbs");
  assert(MbToSliceGroupMap != NULL && "MbToSliceGroupMap != NULL");
  return MbToSliceGroupMap[mb];
}

int fmo_next_mb_in_group(int mb)
{
  int group = fmo_slice_group_of_mb(mb);
  for (int next = mb + 1; next < img->PicSizeInMbs; next++)
    if (MbToSliceGroupMap[next] == group)
      return next;
  return -1;
}
