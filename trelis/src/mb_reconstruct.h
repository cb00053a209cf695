// The decoder's reconstruction of a macroblock: prediction plus inverse-transformed residual,
// for every macroblock type, the extra colour planes and I_PCM.
#pragma once

#include "global.h"

int decode_macroblock(ImageState *img, DecoderOptions *inp);
// The luma pass of the reconstruction (plane -1) or the same pass over extra plane 0 or 1 of
// the 4:4:4 mode, with its own modes, coefficients and residual store; sp rebuilds the luma
// blocks through the SP quantiser. Returns 1 on an illegal intra 4x4 mode, else 0.
int reconstruct_plane_pass(ImageState *img, int plane, int sp);
void decode_ipcm_macroblock(ImageState *img);
