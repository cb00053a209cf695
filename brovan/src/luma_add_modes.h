// The intra modes of the two extra planes of the 4:4:4 mode (profile 166). Build s1 keeps modes
// of each plane's own and writes them into the macroblock layer (luma_add_modes.cpp,
// luma_add_syntax.cpp); the one-mode build (the *_one_mode.cpp twins) keeps and writes none, the
// luma mode of a block serving all three planes. Both builds share one Macroblock and ImageState
// layout: the one-mode functions leave the extra planes' mode fields alone.
#pragma once

#include "../../common/defines.h"

struct Macroblock;

// What the frame/field decision of an MBAFF pair keeps of one macroblock's extra-plane modes,
// so that the coding of the pair it keeps is written as it was decided: the 4x4 and 8x8 mode
// codes, the 16x16 modes and the macroblock's entries of the 4x4 mode maps. The one-mode build
// fills none of it.
struct LumaAddModes {
  signed char codes[2][16];
  signed char codes_8x8[2][16];
  int intra16x16_mode[2];
  signed char map[2][4][4];
};
// The current macroblock's extra-plane modes into k, and back from k.
void keep_luma_add_modes(LumaAddModes *k);
void put_back_luma_add_modes(const LumaAddModes *k);

// The candidate buffers of the extra planes' intra predictions (before the frame loop and at
// the end of a complete run).
void alloc_luma_add_candidates(void);
void free_luma_add_candidates(void);
// Sample (row j, column i) of the prediction of mode of 8x8 block b8 of an extra plane, from
// where the build's intra8x8_luma_add_predictors put it.
imgpel luma_add_candidate8x8(int plane, int b8, int mode, int j, int i);
// The extra planes' picture-wide 4x4 and 8x8 mode maps (init_img, release_global_buffers).
void alloc_luma_add_mode_maps(void);
void free_luma_add_mode_maps(void);
// A macroblock begun: its extra-plane mode codes set to 2.
void reset_luma_add_mode_codes(Macroblock *mb);
// A macroblock written for good: its extra-plane 16x16 modes set to 2 unless it is Intra 16x16.
void reset_luma_add_intra16x16_modes(Macroblock *mb);
// An intra 8x8 macroblock made final: the extra planes' 4x4 mode codes and maps of the
// macroblock take their 8x8 ones.
void luma_add_modes_from_8x8(Macroblock *mb);
// A macroblock that is neither intra 4x4 nor intra 8x8 made final: the extra planes' 4x4 mode
// codes and maps of the macroblock set to DC.
void luma_add_modes_to_dc(Macroblock *mb);

// The macroblock layer (both entropy coders): the extra planes' two 16x16 modes of an Intra
// 16x16 macroblock, and their 4x4 or 8x8 mode codes after luma's; each returns its bits.
int write_luma_add_intra16x16_modes(void);
int write_luma_add_block_modes(void);
// Whether a B macroblock of mb_type 0 is written with its coded block patterns and
// coefficients: build s1 by the luma pattern, the one-mode build by the extra planes' too.
int b_direct_carries_residual(const Macroblock *mb);
