// Rounding offsets of the quantisers: per-position offset lists (1/2048 of a step) by block
// size, component, intra/inter and slice class, turned into level offsets per slice. Only the
// built-in default lists exist yet (no offset file).
#pragma once

enum {
  QOFFSET_LISTS_4x4 = 15,
  QOFFSET_LISTS_8x8 = 5,
};

// The active lists (defaults, changed only by adaptive rounding).
extern short qoffset_4x4[QOFFSET_LISTS_4x4][16];
extern short qoffset_8x8[QOFFSET_LISTS_8x8][64];

// [intra][qp_per 0..12][x][y] and [component][intra][qp_per][x][y]
extern int ****level_offset_4x4_luma;
extern int *****level_offset_4x4_chroma;

// The adaptive-rounding weight of the current slice class.
extern int adaptive_rounding_weight;

void alloc_level_offsets(void);
void free_level_offsets(void);

// Allocates the tables and sets the active lists to their defaults.
void init_qoffsets(void);
void set_default_qoffsets(void);

// Fills the 4x4 level offsets for the slice type and reference status of img.
void compute_level_offsets_4x4(void);
