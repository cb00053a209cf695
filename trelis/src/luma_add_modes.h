// The intra modes of the two extra planes of the 4:4:4 mode (profile 166). Build s1 reads
// modes of each plane's own (luma_add_modes.cpp) into the maps of luma_add_mode_maps.h; the
// one-mode build (luma_add_modes_one_mode.cpp) reads and keeps none, the extra planes being predicted with the
// luma modes of the same blocks. Both builds share one Macroblock and ImageState layout: the
// one-mode functions leave the extra planes' mode fields alone (intra_modes_luma_add stays null).
#pragma once

#include "global.h"
#include "luma_add_mode_maps.h"

// Profile 166, after the luma modes of an intra macroblock: the extra planes' own modes.
void read_luma_add_intra_modes(ImageState *img);
