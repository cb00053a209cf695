// The picture-size dependent arrays of the image state.
#pragma once

#include "global.h"

// Made anew whenever a sequence parameter set becomes active; returns the bytes allocated.
int init_global_buffers(void);
void release_global_buffers(void);
// The explicit weight tables, which the slice header fills before init_global_buffers runs for a
// newly activated set; init_global_buffers keeps them, release_global_buffers frees them.
void prepare_weight_tables(void);

// img->nonzero_counts, [mbs][4][columns], with all entries in one block. Only one such store
// is live at a time: the fill below knows its shape.
int alloc_nonzero_counts(int ****counts, int mbs, int columns);
void free_nonzero_counts(int ***counts);
// Sets the first `blocks` counts of each row of blocks of the first `mbs` macroblocks to -1
// (not yet decoded).
void mark_nonzero_counts_unknown(int ***counts, int mbs, int blocks);

// What the reference planes and the square table were last made for: a picture of an earlier
// sequence flushed after another SPS became active is measured only where it fits them.
struct GlobalBufferSizes {
  int width, height, width_cr, height_cr;
  int quad_max;   // largest index of img->quad
};
extern GlobalBufferSizes global_buffer_sizes;
