// Motion-compensated prediction of 4x4 blocks: luma from the quarter-sample planes, chroma by
// bilinear interpolation, one list or both, with explicit or implicit weighting.
#pragma once

#include "../../common/defines.h"
#include "ref_access.h"

// Rounding terms of the weighted prediction, 1 << (log2 denominator - 1) (0 with denominator 0).
extern int wp_luma_round;
extern int wp_chroma_round;
// The row reader of the quarter-sample planes, chosen per 4x4 block.
extern upsampled_line_reader_fn upsampled_line_reader;

// The luma prediction of the 4x4 block at (block_x, block_y) of the macroblock into mb_pred;
// dir 0 list 0, 1 list 1, 2 both.
void predict_inter_luma4x4(int block_x, int block_y, int dir, int l0_mode, int l1_mode, int l0_ref,
                           int l1_ref);
// The same for extra plane 0 or 1: the luma vectors and the luma weights.
void predict_inter_luma_add4x4(int plane, int block_x, int block_y, int dir, int l0_mode, int l1_mode,
                               int l0_ref, int l1_ref);
// The same with the vectors of the bi-predictive search: set 1 bipred_mv_l0, set 0 bipred_mv_l1.
void predict_inter_luma4x4_for_search(int block_x, int block_y, int dir, int l0_mode, int l1_mode,
                                      int l0_ref, int l1_ref, int set);
// One list's chroma prediction of the chroma 4x4 block at (block_c_x, block_c_y) of the
// macroblock, vectors from the given candidate set; list without the list offset.
void predict_chroma_block4x4(imgpel pred[16], int block_c_x, int block_c_y, short ******vectors,
                             int list, int ref, int mode, int uv);
void copy_intra_chroma4x4(int uv, int block_c_x, int block_c_y);
// dir -1 is intra: the chosen intra chroma prediction is copied.
void predict_inter_chroma4x4(int uv, int block_c_x, int block_c_y, int dir, int l0_mode,
                             int l1_mode, int l0_ref, int l1_ref);
// Transform-size decision of 8x8 block b8 (all four with -1) from the SATD of the inter
// prediction error: 1 prefers the 8x8 transform; otherwise cost grows by cost4x4 - cost8x8.
int predict_inter_luma8x8_blocks(int b8, int *cost);
// The prediction parameters of 8x8 block b8 of the current macroblock: direction from the
// macroblock, references from the picture's reference planes; unused lists get mode 0 and
// reference 0 (-1 for both lists of an intra block in B slices).
void get_block8x8_modes_and_refs(int b8, int *dir, int *l0_mode, int *l1_mode, int *l0_ref,
                                 int *l1_ref);
