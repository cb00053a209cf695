// Constant tables of the standard's transform coding that both programs use: scans, the
// quantisation and normalisation multipliers, the default scaling lists and the chroma QP map.
#pragma once

#include "defines.h"

// Scans: (x, y) = (column, row) of each scan position.
extern const byte scan_4x4_frame[16][2];   // zig-zag
extern const byte scan_4x4_field[16][2];
extern const byte scan_8x8_frame[64][2];   // zig-zag
extern const byte scan_8x8_field[64][2];
extern const byte chroma_dc_scan_422[8][2];  // the 2x4 chroma DC array of 4:2:2

// Forward multipliers and normalisation values (LevelScale without the weight) by qp % 6 and
// position [u][v], u the column and v the row.
extern const int quant_coef_4x4[6][4][4];
extern const int dequant_coef_4x4[6][4][4];
extern const int quant_coef_8x8[6][8][8];
extern const int dequant_coef_8x8[6][8][8];
// The norm of the 4x4 core transform by position, the matrix A of SP and SI decoding: 16 where
// column and row are both even, 25 where both are odd, 20 otherwise (symmetric).
extern const int transform_norm_4x4[4][4];

// Default scaling lists (Tables 7-3 and 7-4 of the standard) in raster order: entry x + 4y
// (x + 8y) is the weight of the coefficient in column x, row y. Flat lists are all 16.
extern const short Default_4x4_Intra[16];
extern const short Default_4x4_Inter[16];
extern const short Default_8x8_Intra[64];
extern const short Default_8x8_Inter[64];
extern const short Flat_4x4_16[16];
extern const short Flat_8x8_16[64];

// QPc as a function of qPI, 0..51.
extern const byte chroma_qp_table[52];
