/*
 * Keeps two tables for the current picture, the slice group of each map unit and the slice group
 * of each macroblock, and answers lookups from the second. fmo_init fills the map-unit table from
 * the parameter sets and then derives the macroblock table from it, so its two steps cannot be
 * swapped. Both tables are module state, freed and allocated anew on each fmo_init. The fillers
 * for the map types write straight into the map-unit table and need it allocated with size
 * entries. Parameters are checked before a filler runs, and bad ones end the run.
 */
#include "fmo.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "../../common/fatal.h"
#include "../../common/slice_group_map.h"
#include "global.h"
#include "fatal_exit.h"

static int *MapUnitToSliceGroupMap = nullptr;
static int *MbToSliceGroupMap = nullptr;

// The pointers go back to null because fmo_init frees the old tables first; a later run or a
// second call then frees nothing twice.
void fmo_free(void)
{
  free(MapUnitToSliceGroupMap);
  MapUnitToSliceGroupMap = nullptr;
  free(MbToSliceGroupMap);
  MbToSliceGroupMap = nullptr;
}

static int map_width(SequenceParameterSet *sps)
{
  return (int)sps->pic_width_in_mbs_minus1 + 1;
}

// Counts map units, not macroblocks: in a sequence that allows field coding, one row of map units
// stands for two macroblock rows of the frame.
static int map_height(SequenceParameterSet *sps)
{
  return (int)sps->pic_height_in_map_units_minus1 + 1;
}

void fmo_map_interleaved(PictureParameterSet *pps, SequenceParameterSet *, int size)
{
  slice_group_map_interleaved(MapUnitToSliceGroupMap, size, (int)pps->num_slice_groups_minus1,
                              pps->run_length_minus1);
}

void fmo_map_dispersed(PictureParameterSet *pps, SequenceParameterSet *sps, int size)
{
  slice_group_map_dispersed(MapUnitToSliceGroupMap, size, map_width(sps), (int)pps->num_slice_groups_minus1);
}

void fmo_map_foreground(PictureParameterSet *pps, SequenceParameterSet *sps, int size)
{
  slice_group_map_foreground(MapUnitToSliceGroupMap, size, map_width(sps), (int)pps->num_slice_groups_minus1,
                             pps->top_left, pps->bottom_right);
}

// The cycle comes from the slice header, so the maps of types 3 to 5 can differ between slices
// that use the same parameter sets.
static int units_in_group0(PictureParameterSet *pps, int size)
{
  return slice_group_units_in_group0((unsigned)img->slice_group_change_cycle, pps->slice_group_change_rate_minus1,
                                     size);
}

void fmo_map_box_out(PictureParameterSet *pps, SequenceParameterSet *sps, int size)
{
  slice_group_map_box_out(MapUnitToSliceGroupMap, map_width(sps), map_height(sps),
                          pps->slice_group_change_direction_flag, units_in_group0(pps, size));
}

void fmo_map_raster(PictureParameterSet *pps, SequenceParameterSet *, int size)
{
  slice_group_map_raster(MapUnitToSliceGroupMap, size, pps->slice_group_change_direction_flag,
                         units_in_group0(pps, size));
}

void fmo_map_wipe(PictureParameterSet *pps, SequenceParameterSet *sps, int size)
{
  slice_group_map_wipe(MapUnitToSliceGroupMap, map_width(sps), map_height(sps),
                       pps->slice_group_change_direction_flag, units_in_group0(pps, size));
}

// Reads size ids; fmo_build_map_unit_map has by then compared the coded count with size and had
// the range of each id checked.
void fmo_map_explicit(PictureParameterSet *pps, SequenceParameterSet *, int size)
{
  for (int i = 0; i < size; i++)
    MapUnitToSliceGroupMap[i] = pps->slice_group_id[i];
}

// The caller formats error_text first. As this does not return, the checks need no failure result.
[[noreturn]] static void bad_parameter(void)
{
  report_error_and_exit(error_text, 600);
}

// Values of the picture parameter set that only the picture size bounds: a run, a rectangle or a
// group number outside the standard's range would build a map outside the picture or its groups.
static void check_map_parameters(PictureParameterSet *pps, int width, int size)
{
  const unsigned groups_minus1 = pps->num_slice_groups_minus1;
  switch (pps->slice_group_map_type) {
  // A run may cover the whole picture: with 99 map units, a run_length_minus1 of 98 passes and 99
  // is refused.
  case 0:
    for (unsigned g = 0; g <= groups_minus1; g++)
      if (pps->run_length_minus1[g] >= (unsigned)size) {
        snprintf(error_text, ERROR_TEXT_SIZE, "run_length_minus1[%u] %u is beyond the picture's %d map units", g,
                 pps->run_length_minus1[g], size);
        bad_parameter();
      }
    break;
  case 2:
    // The last group is the background left over by the rectangles and has none of its own, so the
    // loop stops before it.
    for (unsigned g = 0; g < groups_minus1; g++) {
      const unsigned tl = pps->top_left[g], br = pps->bottom_right[g];
      // The column test finds corners that the order of the unit numbers hides: at width 11, units
      // 5 and 13 are in rising order, but their columns are 5 and 2.
      if (tl > br || br >= (unsigned)size || tl % width > br % width) {
        snprintf(error_text, ERROR_TEXT_SIZE,
                 "slice group %u: the rectangle from map unit %u to %u does not fit the picture of %d x %d map units",
                 g, tl, br, width, size / width);
        bad_parameter();
      }
    }
    break;
  case 3:
  case 4:
  case 5:
    if (pps->slice_group_change_rate_minus1 >= (unsigned)size) {
      snprintf(error_text, ERROR_TEXT_SIZE, "slice_group_change_rate_minus1 %u is beyond the picture's %d map units",
               pps->slice_group_change_rate_minus1, size);
      bad_parameter();
    }
    break;
  case 6:
    for (int i = 0; i < size; i++)
      if (pps->slice_group_id[i] < 0 || (unsigned)pps->slice_group_id[i] > groups_minus1) {
        snprintf(error_text, ERROR_TEXT_SIZE, "slice_group_id[%d] %d is beyond num_slice_groups_minus1 %u", i,
                 pps->slice_group_id[i], groups_minus1);
        bad_parameter();
      }
    break;
  // Type 1 has no parameters to check, and an unknown type is refused by the caller's own switch.
  default:
    break;
  }
}

static void fmo_build_map_unit_map(PictureParameterSet *pps, SequenceParameterSet *sps)
{
  const int size = map_width(sps) * map_height(sps);
  // The sum is taken in 64 bits so that a count at the top of its range cannot wrap to 0.
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type == 6 &&
      (long long)pps->num_slice_group_map_units_minus1 + 1 != size)
    report_error_and_exit("wrong pps->num_slice_group_map_units_minus1 for used SPS and FMO type 6", 500);

  free(MapUnitToSliceGroupMap);
  MapUnitToSliceGroupMap = (int *)malloc(sizeof(int) * (size_t)size);
  if (MapUnitToSliceGroupMap == nullptr) {
    printf("cannot allocated %d bytes for MapUnitToSliceGroupMap, exit\n", (int)(size * sizeof(int)));
    exit(-1);
  }
  // With a single slice group the map type is not coded, so it must not be looked at here.
  if (pps->num_slice_groups_minus1 == 0) {
    for (int i = 0; i < size; i++)
      MapUnitToSliceGroupMap[i] = 0;
    return;
  }
  // Has to come before the switch, since the fillers pass these values on unchecked.
  check_map_parameters(pps, map_width(sps), size);
  switch (pps->slice_group_map_type) {
  case 0:
    fmo_map_interleaved(pps, sps, size);
    break;
  case 1:
    fmo_map_dispersed(pps, sps, size);
    break;
  case 2:
    fmo_map_foreground(pps, sps, size);
    break;
  case 3:
    fmo_map_box_out(pps, sps, size);
    break;
  case 4:
    fmo_map_raster(pps, sps, size);
    break;
  case 5:
    fmo_map_wipe(pps, sps, size);
    break;
  case 6:
    fmo_map_explicit(pps, sps, size);
    break;
  default:
    // The pictures decoded so far still reach the output file.
    printf("Illegal slice_group_map_type %d , exit \n", (int)pps->slice_group_map_type);
    flush_picture_store_and_exit(-1);
  }
}

static void fmo_build_mb_map(SequenceParameterSet *sps)
{
  free(MbToSliceGroupMap);
  // One entry is the minimum, because malloc may return null for zero bytes and that would look
  // like a lack of memory.
  MbToSliceGroupMap = (int *)malloc(sizeof(int) * (size_t)(img->PicSizeInMbs > 0 ? img->PicSizeInMbs : 1));
  if (MbToSliceGroupMap == nullptr) {
    printf("cannot allocated %d bytes for MbToSliceGroupMap, exit\n", (int)(img->PicSizeInMbs * sizeof(int)));
    exit(-1);
  }
  // The condition is true when a map unit is one macroblock of the picture; otherwise a unit
  // covers two macroblocks, arranged according to the macroblock-adaptive flag.
  slice_group_mb_map(MbToSliceGroupMap, MapUnitToSliceGroupMap, img->PicSizeInMbs, img->PicWidthInMbs,
                     sps->frame_mbs_only_flag || img->field_pic_flag, (int)sps->mb_adaptive_frame_field_flag);
}

// Needs the picture size, field flag and change cycle of the current slice in img, so
// read_slice_header_rest has to run first.
void fmo_init(PictureParameterSet *pps, SequenceParameterSet *sps)
{
  fmo_build_map_unit_map(pps, sps);
  fmo_build_mb_map(sps);
}

int fmo_slice_group_of_mb(int mb)
{
  assert(mb < (int)img->PicSizeInMbs && "mb < (int)img->PicSizeInMbs");
  assert(MbToSliceGroupMap != NULL && "MbToSliceGroupMap != NULL");
  return MbToSliceGroupMap[mb];
}

// Scans forward over macroblocks of other groups: in a map 0 1 0 1, macroblock 1 leads to 3.
int fmo_next_mb_in_group(int mb)
{
  int group = fmo_slice_group_of_mb(mb);
  for (int next = mb + 1; next < img->PicSizeInMbs; next++)
    if (MbToSliceGroupMap[next] == group)
      return next;
  return -1;
}
