// The macroblock layer writer of CABAC slices and its block writers.
#pragma once

struct DataPartition;
struct EncodingEnvironment;
struct SyntaxElement;

int write_mb_layer_cabac(int rdopt, int *coeff_bits);
int write_luma_intra_modes_cabac(int only_block);
// The intra 4x4 and 8x8 mode codes of luma or of an extra plane: codes4 for the 4x4 blocks,
// entry 4 b8 of codes8 for an 8x8 block (all 8x8 blocks, or only only_block).
int write_intra_modes_with(const signed char *codes4, const signed char *codes8, int only_block);
// One element of the current macroblock through fn into the partition of kind (or dp), its bits
// booked on counter; returns them.
int put_cabac(int kind, int val1, int val2, int context, void (*fn)(SyntaxElement *, EncodingEnvironment *),
              int counter, DataPartition *dp = nullptr);
int write_luma4x4_coeffs_cabac(int b8, int b4, int intra);
int write_luma8x8_coeffs_cabac(int b8, int intra);
// The extra planes of the 4:4:4 mode: their coefficients.
int write_luma_add4x4_coeffs_cabac(int plane, int b8, int b4, int intra);
int write_luma_add8x8_coeffs_cabac(int plane, int b8, int intra);
int write_luma_add_coeffs_cabac(int plane, int cbp0, int cbp1);
// ref_idx and mvd of one partition in a CABAC slice (write_ref_idx and write_mvd_block of the
// CABAC road).
int write_ref_idx_cabac(int mode, int block_x4, int block_y4, int is_list0, int ref);
int write_mvd_block_cabac(int x0, int y0, int x1, int y1, int ref, int list, int mode);
// The end_of_slice_flag.
void write_slice_end_bit(int bit);
