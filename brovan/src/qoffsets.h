// Rounding offsets of the quantisers: per-position offset lists (1/2048 of a step) by block
// size, component, intra/inter and slice class, from built-in defaults or the quantisation
// offset file (QOffsetMatrixFile), turned into level offsets per slice.
#pragma once

enum {
  QOFFSET_LISTS_4x4 = 15,
  QOFFSET_LISTS_8x8 = 5,
};

// The lists read from the file (zeros for lists it lacks).
extern short qoffset_input_4x4[QOFFSET_LISTS_4x4][16];
extern short qoffset_input_8x8[QOFFSET_LISTS_8x8][64];
// The active lists (set at start-up, changed only by adaptive rounding).
extern short qoffset_4x4[QOFFSET_LISTS_4x4][16];
extern short qoffset_8x8[QOFFSET_LISTS_8x8][64];

// [intra][qp_per 0..12][x][y] and [component][intra][qp_per][x][y]
extern int ****level_offset_4x4_luma;
extern int *****level_offset_4x4_chroma;
extern int ****level_offset_8x8_luma;

// The adaptive-rounding weight of the current slice class.
extern int adaptive_rounding_weight;

void alloc_level_offsets(void);
void free_level_offsets(void);

// Allocates the tables, reads QOffsetMatrixFile when OffsetMatrixPresentFlag is set, and sets
// the active lists.
void init_qoffsets(void);
void parse_qoffset_file(char *text);
void set_default_qoffsets(void);

// Fill the level offsets for the slice type and reference status of img.
void compute_level_offsets_4x4(void);
void compute_level_offsets_8x8(void);
