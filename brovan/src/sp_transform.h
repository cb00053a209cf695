// Transforms of SP slices: a decoder rebuilds their inter macroblocks in the transform domain,
// requantising prediction plus dequantised residual with QS, so the encoder chooses its levels
// against that rule and reconstructs exactly as the decoder does. 4:2:0 8-bit only.
#pragma once

// One luma 4x4 block: mb_residual[0..3][0..3] (source minus prediction) in, levels into
// cofAC[b8][b4] and the reconstruction into imgY and mb_residual. Returns 1 when a level is
// nonzero; adds the block's coefficient cost to *coeff_cost.
int transform_quant_luma4x4_sp(int block_x, int block_y, int *coeff_cost);

// One chroma component uv: mb_residual[0..7][0..7] in, levels into cofDC[uv + 1] and
// cofAC[4 + uv][0..3], the reconstruction into imgUV[uv]. Returns the chroma pattern (0..2).
int transform_quant_chroma_sp(int uv, int cr_cbp);

// A luma 4x4 block without levels: its prediction passed through the QS quantiser.
void copy_block4x4_sp(int block_x, int block_y);
// The four 4x4 blocks of the 8x8 block at (mb_x, mb_y) so.
void copy_block8x8_sp(int mb_x, int mb_y);

// The rate multiplier of the level choice at a QP.
double sp_level_lambda(int qp);
