// The macroblock layer writer of CABAC slices and its block writers.
#pragma once

int write_mb_layer_cabac(int rdopt, int *coeff_bits);
int write_luma_intra_modes_cabac(int only_block);
int write_luma4x4_coeffs_cabac(int b8, int b4, int intra);
int write_luma8x8_coeffs_cabac(int b8, int intra);
// The end_of_slice_flag.
void write_slice_end_bit(int bit);
