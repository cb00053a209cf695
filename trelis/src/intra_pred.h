// Intra prediction of luma 4x4 blocks and 16x16 macroblocks, of the two extra planes of the
// 4:4:4 mode, and of chroma, into img->mb_pred.
#pragma once

#include "global.h"

enum {
  VERT_PRED = 0,
  HOR_PRED = 1,
  DC_PRED = 2,
  DIAG_DOWN_LEFT_PRED = 3,
  DIAG_DOWN_RIGHT_PRED = 4,
  VERT_RIGHT_PRED = 5,
  HOR_DOWN_PRED = 6,
  VERT_LEFT_PRED = 7,
  HOR_UP_PRED = 8,
};

enum { VERT_PRED_16 = 0, HOR_PRED_16 = 1, DC_PRED_16 = 2, PLANE_16 = 3 };
enum { DC_PRED_8 = 0, HOR_PRED_8 = 1, VERT_PRED_8 = 2, PLANE_8 = 3 };

// The block at (ioff, joff) of the current macroblock, mode from intra_pred_modes[block_x][block_y].
// Returns 0, or 1 for an illegal mode (mb_pred untouched).
int intra4x4_pred_luma(ImageState *img, int ioff, int joff, int block_x, int block_y);
int intra4x4_pred_luma_add(ImageState *img, int ioff, int joff, int block_x, int block_y, int plane);

// The whole macroblock; returns 0, or 1 for a mode outside 0..3.
int intra16x16_pred_luma(ImageState *img, int mode);
int intra16x16_pred_luma_add(ImageState *img, int mode, int plane);

// Chroma component uv (0 Cb, 1 Cr) in the macroblock's chroma_intra_mode.
void intra_pred_chroma(ImageState *img, int uv);

// Positions of the 4x4 chroma blocks inside the chroma macroblock, [chroma_format_idc - 1][group][block].
extern const byte chroma_block_offset_x[3][8][4];
extern const byte chroma_block_offset_y[3][8][4];
