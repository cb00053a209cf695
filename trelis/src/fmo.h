// Slice group maps: the map units and the macroblocks of the current picture by slice group,
// rebuilt for every slice from the active parameter sets and the slice header, and the walk
// from one macroblock of a slice group to the next.
#pragma once

#include "parsetcommon.h"

void fmo_init(PictureParameterSet *pps, SequenceParameterSet *sps);
void fmo_free(void);
int fmo_slice_group_of_mb(int mb);
// The next macroblock of the same slice group, or -1 when none follows.
int fmo_next_mb_in_group(int mb);

// The map-unit map of each map type, filled into the map that fmo_init holds.
void fmo_map_interleaved(PictureParameterSet *pps, SequenceParameterSet *sps, int size);
void fmo_map_dispersed(PictureParameterSet *pps, SequenceParameterSet *sps, int size);
void fmo_map_foreground(PictureParameterSet *pps, SequenceParameterSet *sps, int size);
void fmo_map_box_out(PictureParameterSet *pps, SequenceParameterSet *sps, int size);
void fmo_map_raster(PictureParameterSet *pps, SequenceParameterSet *sps, int size);
void fmo_map_wipe(PictureParameterSet *pps, SequenceParameterSet *sps, int size);
void fmo_map_explicit(PictureParameterSet *pps, SequenceParameterSet *sps, int size);
