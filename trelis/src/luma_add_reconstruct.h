// The two extra planes of the 4:4:4 mode (profile_idc 166), reconstructed after luma like luma.
#pragma once

#include "global.h"

// Plane 0, then plane 1, each with its own intra modes; returns 1 on an illegal intra 4x4 mode.
int reconstruct_luma_add_planes(ImageState *img);
