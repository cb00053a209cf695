// The picture-size dependent arrays of the image state.
#pragma once

#include "global.h"

// Made anew whenever a sequence parameter set becomes active; returns the bytes allocated.
int init_global_buffers(void);
void release_global_buffers(void);
