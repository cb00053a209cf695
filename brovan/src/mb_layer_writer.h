// The CAVLC macroblock layer writer and the syntax helpers that the CABAC writer shares.
#pragma once

#include "../../common/defines.h"

struct Macroblock;

void write_macroblock(int eos);
int write_mb_layer(int rdopt, int *coeff_bits);
int mb_type_code(const Macroblock *mb);
int sub_mb_type_code(int mode, int dir);
int list0_refs_all_zero(const Macroblock *mb);
// Whether mb_qp_delta is written: a coded residual in any plane, or Intra 16x16.
int mb_qp_delta_is_sent(const Macroblock *mb);
int write_luma_intra_modes(int only_block);
// The intra 4x4 and 8x8 mode codes of luma or of an extra plane (CAVLC): codes4 for the 4x4
// blocks, entry 4 b8 of codes8 for an 8x8 block (all 8x8 blocks, or only only_block).
int write_intra_modes_cavlc(const signed char *codes4, const signed char *codes8, int only_block);
// A ue(v) element of kind for the current macroblock, its bits booked on counter; returns them.
int put_ue(int kind, int value, int counter);
// Extra plane 0 or 1 of the 4:4:4 mode (both entropy coders): its coefficients (pattern cbp0
// for plane 0, cbp1 for plane 1) and those of one 8x8 block.
int write_luma_add_coeffs(int plane, int cbp0, int cbp1);
int write_luma_add8x8_coeffs(int plane, int b8, int block_mode, int transform_8x8);
int write_chroma_intra_mode(void);
int write_motion_info(void);
int write_ref_idx(int mode, int block_x4, int block_y4, int is_list0, int ref);
int ref_idx_block_class(int mode);
// Column and row, in 4x4 blocks inside its component, of 4x4 block b4 of chroma 8x8 block b8
// (b8 from 4: the first component's blocks, then the second's).
void chroma_ac_block_position(int b8, int b4, int *x4, int *y4);
int write_mvd_block(int x0, int y0, int x1, int y1, int ref, int list, int mode);
// The vector differences of the blocks, stored per 4x4 block before each is written through
// put_mvd (the entropy coder's own writer of one component of one block's difference).
int write_mvd_block_with(int x0, int y0, int x1, int y1, int ref, int list, int mode,
                         int (*put_mvd)(int d, int list, int component, int block_x, int block_y));
int write_cbp_and_luma_coeffs(void);
int write_luma8x8_coeffs(int b8, int block_mode, int transform_8x8);
int write_chroma_coeffs(void);
int writeCoeff4x4_CAVLC(int block_type, int b8, int b4, int param);
int predict_nnz_luma(int i, int j);
int predict_nnz_chroma(int i, int j);
