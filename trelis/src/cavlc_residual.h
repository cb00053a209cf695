// The decoder's CAVLC residual blocks: the predicted numbers of coefficients and the reading of
// one 4x4 block as levels and runs.
#pragma once

#include "global.h"

void readCoeff4x4_CAVLC(ImageState *img, DecoderOptions *inp, int block_type, int i, int j,
                        int levels[16], int runs[16], int *number_of_coefficients);

int predict_nnz_luma(ImageState *img, int i, int j);
int predict_nnz_chroma(ImageState *img, int i, int j);

// The fatal exit for residual data that cannot be, with what names the fault.
void bad_residual(const char *what);
