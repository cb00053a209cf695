// Inverse transforms and dequantisation: the 4x4 residual transform (with the lossless bypass
// and the bare residual of the residue colour transform), the Intra_16x16 DC transform, the
// chroma DC transforms, and the per-slice scaling lists and dequantisation tables.
#pragma once

#include <cstring>

#include "global.h"
#include "parsetcommon.h"

// LevelScale by scaling list, QP % 6 and coefficient position [x][y]; rebuilt per slice.
extern int dequant_table4x4[6][6][4][4];   // lists 0..5: intra Y, Cb, Cr, inter Y, Cb, Cr
extern int dequant_table8x8[2][6][8][8];   // 0 intra, 1 inter
extern const short *scaling_list_in_use[8];

void select_scaling_lists(PictureParameterSet *pps, SequenceParameterSet *sps);
void compute_dequant_tables_4x4(void);
void compute_dequant_tables_8x8(void);

// Coefficient block (bx, by) of mb_coeffs into mb_residual[0..3][0..3], the prediction at
// (ioff, joff) added and clipped to the luma (chroma 0) or chroma (chroma 1) maximum.
void inverse_transform_4x4(ImageState *img, int ioff, int joff, int bx, int by, int chroma);
// The same written into the picture rows out[y0..y0+3] from column x0 instead of mb_residual, for
// pictures without the residue colour transform; the rows form takes a prediction kept in rows
// (pred points at the block's first sample in rows of 16).
void inverse_transform_4x4_into(ImageState *img, int ioff, int joff, int bx, int by, int chroma, imgpel **out,
                                int x0, int y0);
void inverse_transform_4x4_rows_into(ImageState *img, const imgpel *pred, int bx, int by, int chroma, imgpel **out,
                                     int x0, int y0);
// The same over a prediction already in those rows of the picture.
void inverse_transform_4x4_in_place(ImageState *img, int bx, int by, int chroma, imgpel **out, int x0, int y0);

// Hadamard transform and dequantisation of the 16 DC values of an Intra_16x16 macroblock.
void inverse_dc_transform_16x16_luma(ImageState *img);
void inverse_dc_transform_16x16_luma_add(ImageState *img, int plane);

// Chroma DC of one component c: 4:2:0 (c0..c3 in bitstream order), 4:2:2 (m[x][y], 2x4),
// written dequantised into the DC cells of the component's blocks in mb_coeffs.
void inverse_chroma_dc_420(ImageState *img, const int c[4], int uv, int qpc_div6, int scale);
void inverse_chroma_dc_422(ImageState *img, int m[2][4], int uv, int qpdc_div6, int scale);
// 4:4:4 chroma DC (not the extra-plane mode): in place over the DC cells of rows r0..r0+3.
void inverse_chroma_dc_444(ImageState *img, int r0, int qpc_div6, int scale);

// A conforming stream keeps every dequantised coefficient within 2^(7 + bit depth) in
// magnitude; damaged streams are held to a wider bound so that no sum can overflow.
enum { COEFF_LIMIT = 1 << 22 };

static inline int clamp_coeff(int64 v)
{
  return v < -COEFF_LIMIT ? -COEFF_LIMIT : (v > COEFF_LIMIT ? COEFF_LIMIT : (int)v);
}

// Every writer of mb_coeffs marks the block it writes; a block left unmarked holds only zeros, so
// that clearing the coefficients of a macroblock touches only the blocks the last one wrote.
static inline void mark_coeff_block(ImageState *img, int i, int j)
{
  img->coeff_blocks_written |= (uint64_t)1 << (4 * j + i);
}

// Every writer of mb_residual marks the 8x8 block b8 (columns 8 * (b8 % 2), rows 8 * (b8 / 2))
// it writes; the next macroblock clears only the marked blocks.
static inline void mark_residual_8x8(ImageState *img, int b8)
{
  img->mb_residual_clean &= ~(1 << b8);
}

// Zeroes the marked 8x8 blocks of mb_residual. (Runs of one column each: a clear of the whole
// store compiles to a string store, whose start-up costs more than these few vector stores.)
static inline void clear_written_residual(ImageState *img)
{
  for (int b8 = 0; b8 < 4; b8++) {
    if ((img->mb_residual_clean >> b8) & 1)
      continue;
    const int x0 = 8 * (b8 & 1), y0 = 8 * (b8 >> 1);
    for (int x = x0; x < x0 + 8; x++)
      memset(&img->mb_residual[x][y0], 0, 8 * sizeof(int));
  }
  img->mb_residual_clean = 0xf;
}

// Zeroes block rows j0..j1-1 of mb_coeffs (all four columns of each).
static inline void clear_coeff_blocks(ImageState *img, int j0, int j1)
{
  uint64_t rows = ((uint64_t)1 << (4 * j1)) - ((uint64_t)1 << (4 * j0));
  uint64_t m = img->coeff_blocks_written & rows;
  img->coeff_blocks_written &= ~rows;
  for (; m != 0; m &= m - 1) {
    int b = __builtin_ctzll(m);
    memset(img->mb_coeffs[b & 3][b >> 2], 0, sizeof(img->mb_coeffs[0][0]));
  }
}

// The shared dequantisation rules; right shifts are arithmetic.
static inline int dequant_4x4_level(int level, int scale, int qp_div6)
{
  int64 v = (int64)clamp_coeff(level) * scale;
  if (qp_div6 < 4)
    return clamp_coeff((v + (1 << (3 - qp_div6))) >> (4 - qp_div6));
  return clamp_coeff(v * ((int64)1 << (qp_div6 - 4)));
}

static inline int dequant_8x8_level(int level, int scale, int qp_div6)
{
  int64 v = (int64)clamp_coeff(level) * scale;
  if (qp_div6 < 6)
    return clamp_coeff((v + (1 << (5 - qp_div6))) >> (6 - qp_div6));
  return clamp_coeff(v * ((int64)1 << (qp_div6 - 6)));
}
