// Level scales of the quantisers: forward multipliers and inverse scales by intra/inter, qp % 6
// and coefficient position [column][row]. Only the flat weights (no scaling matrices) exist yet.
#pragma once

// [intra][qp_rem][x][y]
extern int ****level_scale_4x4_luma;
extern int ****inv_level_scale_4x4_luma;
// [component 0 Cb, 1 Cr][intra][qp_rem][x][y]
extern int *****level_scale_4x4_chroma;
extern int *****inv_level_scale_4x4_chroma;

// Makes the tables (called once at start-up) and frees them at shut-down.
void alloc_level_scale(void);
void free_level_scale(void);

// Fills the 4x4 tables for the picture about to be coded.
void compute_level_scale_4x4(void);
