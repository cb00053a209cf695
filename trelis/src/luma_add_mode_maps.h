// Where the intra modes of the two extra planes of the 4:4:4 mode (profile 166) are kept: build
// s1 keeps modes of each plane's own (luma_add_mode_maps.cpp), the one-mode build
// (luma_add_mode_maps_one_mode.cpp) none, handing out the luma modes of the same blocks.
#pragma once

#include "global.h"

// The extra planes' picture-wide 4x4 mode maps (with the other global buffers); returns the
// bytes allocated.
int alloc_luma_add_mode_maps(void);
void free_luma_add_mode_maps(void);
// A macroblock begun: its extra planes' Intra16x16 modes set to DC.
void reset_luma_add_intra16x16_modes(Macroblock *mb);
// The extra planes' modes of 4x4 block (i, j) of the picture set to DC.
void set_luma_add_modes_dc(ImageState *img, int i, int j);
// Where the extra plane's intra modes come from: its Intra16x16 mode, and the map of its 4x4
// and 8x8 modes ([4x4 column][4x4 row] of the picture).
int luma_add_intra16x16_mode(const Macroblock *mb, int plane);
int **luma_add_intra_mode_map(ImageState *img, int plane);
