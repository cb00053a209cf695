// The one-mode build: the extra planes of profile 166 carry no intra modes of their own; each
// is predicted with the luma modes of the same macroblock and blocks.
#include "luma_add_modes.h"

void read_luma_add_intra_modes(ImageState *) {}
