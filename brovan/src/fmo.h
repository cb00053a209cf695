// Slice groups: the maps of map units and macroblocks to slice groups, built per picture from
// the active parameter sets, and the slice loop's walk through the macroblocks of a group.
#pragma once

#include "global.h"
#include "parsetcommon.h"

int fmo_init(ImageState *img, PictureParameterSet *pps, SequenceParameterSet *sps);
void fmo_build_map_unit_map(ImageState *img, PictureParameterSet *pps);
void fmo_build_mb_map(ImageState *img, SequenceParameterSet *sps);
void fmo_free(void);

// Each group starts at its first macroblock; the slice loop moves that start after every slice.
void fmo_start_picture(void);
int fmo_end_picture(void);

int fmo_slice_group_of_mb(int mb);
// The next higher (lower) macroblock of mb's group, or -1 when there is none.
int fmo_next_mb_in_group(int mb);
int fmo_prev_mb_in_group(int mb);
// The lowest (highest) macroblock of group g, or -1 when the group has none.
int fmo_scan_first_mb_in_group(int g);
int fmo_last_mb_in_group(int g);

// After a slice that ended at mb: the group's next slice starts after it; returns that start.
int fmo_set_last_mb_in_slice(int mb);
// The first macroblock of group g not yet coded, or -1.
int fmo_first_mb_in_group(int g);
int fmo_group_completely_coded(int g);
