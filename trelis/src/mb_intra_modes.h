// The decoder's intra prediction modes of a macroblock: the Intra4x4 and Intra8x8 block modes
// and the chroma mode.
#pragma once

#include "global.h"

void read_intra_pred_modes(ImageState *img, DecoderOptions *inp);
// The Intra4x4 or Intra8x8 modes of the current macroblock's intra blocks read and predicted
// into the picture-wide map modes.
void read_intra_block_modes(ImageState *img, int **modes);
