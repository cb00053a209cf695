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
// Build s1, CABAC: the Intra_16x16 mode of extra plane 0 or 1 (val1 0..3).
void cabac_read_luma_add1_pred_mode(SyntaxElement *se, DecoderOptions *inp, ImageState *img,
                                    DecodingEnvironment *dep);
void cabac_read_luma_add2_pred_mode(SyntaxElement *se, DecoderOptions *inp, ImageState *img,
                                    DecodingEnvironment *dep);
