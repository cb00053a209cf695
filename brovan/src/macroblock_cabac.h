// The macroblock layer writer of CABAC slices and its block writers.
#pragma once

int write_mb_layer_cabac(int rdopt, int *coeff_bits);
int write_luma_intra_modes_cabac(int only_block);
int write_luma4x4_coeffs_cabac(int b8, int b4, int intra);
int write_luma8x8_coeffs_cabac(int b8, int intra);
// The extra planes of the 4:4:4 mode: their mode codes, 16x16 modes and coefficients.
int write_luma_add_intra_modes_cabac(int plane, int only_block);
int write_luma_add_intra16x16_mode_cabac(int plane);
int write_luma_add4x4_coeffs_cabac(int plane, int b8, int b4, int intra);
int write_luma_add8x8_coeffs_cabac(int plane, int b8, int intra);
int write_luma_add_coeffs_cabac(int plane, int cbp0, int cbp1);
// ref_idx and mvd of one partition in a CABAC slice (write_ref_idx and write_mvd_block of the
// CABAC road).
int write_ref_idx_cabac(int mode, int block_x4, int block_y4, int is_list0, int ref);
int write_mvd_block_cabac(int x0, int y0, int x1, int y1, int ref, int list, int mode);
// The end_of_slice_flag.
void write_slice_end_bit(int bit);
