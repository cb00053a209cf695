// The decoder's coded block pattern, QP delta and residual of a macroblock, in either entropy
// mode, dequantised into the residual stores.
#pragma once

#include "global.h"

void read_cbp_and_residual(ImageState *img, DecoderOptions *inp);
// Column and row in mb_coeffs of chroma AC block b4 of chroma 8x8 block b8, by
// chroma_format_idc - 1.
int chroma_coef_col(int fmt, int b8, int b4);
int chroma_coef_row(int fmt, int b8, int b4);
