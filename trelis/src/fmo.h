// Slice group maps.
#pragma once

#include "parsetcommon.h"

void fmo_init(PictureParameterSet *pps, SequenceParameterSet *sps);
void fmo_free(void);
int fmo_slice_group_of_mb(int mb);
// The next macroblock of the same slice group, or -1 when none follows.
int fmo_next_mb_in_group(int mb);
