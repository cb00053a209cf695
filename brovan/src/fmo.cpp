/*
 * Assigns every macroblock of a picture to a slice group and tracks where the next slice of each
 * group starts. fmo_init builds a map per map unit from the picture parameters and derives the
 * macroblock map from it; the lookups and scans read only the second. fmo_start_picture must
 * follow, because fmo_init leaves all starts at -1, which reads as completely coded. After each
 * slice fmo_set_last_mb_in_slice moves its group's start forward, until -1 marks the group as
 * finished.
 */
#include "fmo.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "../../common/slice_group_map.h"

enum { MAX_SLICE_GROUPS = 8 };

// Indexed by map unit, while MBAmap is indexed by macroblock. The two differ when a map unit
// covers two macroblocks, as in frame pictures of streams that allow fields.
static byte *MapUnitToSliceGroupMap = nullptr;
static byte *MBAmap = nullptr;
// The next macroblock to code in each group, or -1 when none is left.
static int FirstMBInSliceGroup[MAX_SLICE_GROUPS];
// The last macroblock of each group, found once per map: the end of every macroblock asks for it.
static int last_mb_of_group[MAX_SLICE_GROUPS];

int fmo_init(ImageState *image, PictureParameterSet *pps, SequenceParameterSet *sps)
{
  for (int g = 0; g < MAX_SLICE_GROUPS; g++)
    FirstMBInSliceGroup[g] = -1;
  fmo_build_map_unit_map(image, pps);
  fmo_build_mb_map(image, sps);
  return 0;
}

// The configuration checks keep the rectangles inside the picture; a map is never written
// outside its units whatever reaches it.
static void check_rectangles(const PictureParameterSet *pps, int width, int size)
{
  // The last group has no rectangle; it takes the units that the others leave.
  for (int g = 0; g < pps->num_slice_groups_minus1; g++) {
    const int tl = pps->top_left[g], br = pps->bottom_right[g];
    // Comparing the unit numbers alone is not enough. At width 11, units 15 and 24 are in order,
    // but their columns 4 and 2 are not, so the pair is rejected.
    if (tl < 0 || tl > br || br >= size || tl % width > br % width) {
      snprintf(error_text, ERROR_TEXT_SIZE,
               "slice group %d: the rectangle from map unit %d to %d does not fit the picture of %d x %d map units",
               g, tl, br, width, size / width);
      report_error_and_exit(error_text, 500);
    }
  }
}

void fmo_build_map_unit_map(ImageState *image, PictureParameterSet *pps)
{
  const int width = image->PicWidthInMbs;
  const int height = image->PicHeightInMapUnits;
  const int size = width * height;
  // Type 6 copies size bytes out of slice_group_id, so its unit count must match the picture
  // before the copy below.
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type == 6 &&
      pps->pic_size_in_map_units_minus1 + 1 != size)
    report_error_and_exit("wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6", 500);

  free(MapUnitToSliceGroupMap);
  // malloc(0) may return null, which would look like a failed allocation; an empty picture
  // therefore asks for one byte.
  MapUnitToSliceGroupMap = (byte *)malloc(size > 0 ? size : 1);
  if (MapUnitToSliceGroupMap == nullptr) {
    printf("cannot allocated %d bytes for MapUnitToSliceGroupMap, exit\n", size);
    exit(-1);
  }
  byte *map = MapUnitToSliceGroupMap;
  // With a single group the map type is not looked at.
  if (pps->num_slice_groups_minus1 == 0) {
    memset(map, 0, size);
    return;
  }
  const int groups_minus1 = pps->num_slice_groups_minus1;
  const int flag = pps->slice_group_change_direction_flag;
  // Only types 3 to 5 use this count. It depends on slice_group_change_cycle, so the map must be
  // rebuilt when that value changes.
  const int units0 = slice_group_units_in_group0((unsigned)image->slice_group_change_cycle,
                                                 (unsigned)pps->slice_group_change_rate_minus1, size);
  switch (pps->slice_group_map_type) {
  case 0:
    slice_group_map_interleaved(map, size, groups_minus1, pps->run_length_minus1);
    break;
  case 1:
    slice_group_map_dispersed(map, size, width, groups_minus1);
    break;
  case 2:
    check_rectangles(pps, width, size);
    slice_group_map_foreground(map, size, width, groups_minus1, pps->top_left, pps->bottom_right);
    break;
  case 3:
    slice_group_map_box_out(map, width, height, flag, units0);
    break;
  case 4:
    slice_group_map_raster(map, size, flag, units0);
    break;
  case 5:
    slice_group_map_wipe(map, width, height, flag, units0);
    break;
  case 6:
    memcpy(map, pps->slice_group_id, size);
    break;
  default:
    printf("Illegal slice_group_map_type %d , exit \n", pps->slice_group_map_type);
    exit(-1);
  }
}

// Reads the map-unit map, which must already be built for the same picture size.
void fmo_build_mb_map(ImageState *image, SequenceParameterSet *sps)
{
  const int size = image->PicSizeInMbs;
  free(MBAmap);
  MBAmap = (byte *)malloc(size > 0 ? size : 1);
  if (MBAmap == nullptr) {
    printf("cannot allocated %d bytes for MBAmap, exit\n", size);
    exit(-1);
  }
  slice_group_mb_map(MBAmap, MapUnitToSliceGroupMap, size, image->PicWidthInMbs,
                     sps->frame_mbs_only_flag || image->structure != FRAME, sps->mb_adaptive_frame_field_flag);
  for (int g = 0; g < MAX_SLICE_GROUPS; g++)
    last_mb_of_group[g] = -1;
  // Runs upwards, so later macroblocks overwrite earlier ones: the map 0 0 1 1 0 gives 4 for group
  // 0 and 3 for group 1. A group without macroblocks keeps -1.
  for (int mb = 0; mb < size; mb++)
    if (MBAmap[mb] < MAX_SLICE_GROUPS)
      last_mb_of_group[MBAmap[mb]] = mb;
}

void fmo_free(void)
{
  // The pointers are cleared because a later build frees them again first.
  free(MapUnitToSliceGroupMap);
  MapUnitToSliceGroupMap = nullptr;
  free(MBAmap);
  MBAmap = nullptr;
}

// A group that owns no macroblock gets -1 and so counts as completely coded from the start.
void fmo_start_picture(void)
{
  assert(MBAmap != NULL && "MBAmap != NULL");
  for (int g = 0; g < MAX_SLICE_GROUPS; g++)
    FirstMBInSliceGroup[g] = fmo_scan_first_mb_in_group(g);
}

int fmo_end_picture(void)
{
  return 0;
}

int fmo_slice_group_of_mb(int mb)
{
  assert(mb < (int)img->PicSizeInMbs && "mb < (int)img->PicSizeInMbs");
  assert(MBAmap != NULL && "MBAmap != NULL");
  return MBAmap[mb];
}

// Returns -1 after the group's last macroblock, which is how the end of a group reaches the
// tracked starts.
int fmo_next_mb_in_group(int mb)
{
  const int g = fmo_slice_group_of_mb(mb);
  for (int next = mb + 1; next < img->PicSizeInMbs; next++)
    if (MBAmap[next] == g)
      return next;
  return -1;
}

int fmo_prev_mb_in_group(int mb)
{
  const int g = fmo_slice_group_of_mb(mb);
  for (int prev = mb - 1; prev >= 0; prev--)
    if (MBAmap[prev] == g)
      return prev;
  return -1;
}

// Searches the map from macroblock 0 whatever has been coded, unlike fmo_first_mb_in_group, which
// returns the tracked start.
int fmo_scan_first_mb_in_group(int g)
{
  for (int mb = 0; mb < img->PicSizeInMbs; mb++)
    if (MBAmap[mb] == g)
      return mb;
  return -1;
}

int fmo_last_mb_in_group(int g)
{
  return g >= 0 && g < MAX_SLICE_GROUPS ? last_mb_of_group[g] : -1;
}

// Takes the last macroblock coded in the slice. With the map 0 1 0 1 0, a slice ending at 2 moves
// group 0 to 4, and one ending at 4 moves it to -1.
int fmo_set_last_mb_in_slice(int mb)
{
  assert(mb >= 0 && "mb >= 0");
  const int g = fmo_slice_group_of_mb(mb);
  FirstMBInSliceGroup[g] = fmo_next_mb_in_group(mb);
  return FirstMBInSliceGroup[g];
}

// g must be from 0 to MAX_SLICE_GROUPS - 1, as it indexes the array directly.
int fmo_first_mb_in_group(int g)
{
  return FirstMBInSliceGroup[g];
}

int fmo_group_completely_coded(int g)
{
  return FirstMBInSliceGroup[g] < 0 ? 1 : 0;
}
