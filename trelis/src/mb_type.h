// mb_type and sub_mb_type of the decoder mapped to the internal macroblock and block modes.
#pragma once

#include "global.h"

void interpret_mb_type_p(ImageState *img);
void interpret_mb_type_i(ImageState *img);
void interpret_mb_type_b(ImageState *img);
void interpret_mb_type_si(ImageState *img);
void set_sub_mb_type(ImageState *img, Macroblock *mb, int sub_mb_type, int b8);
// Every 8x8 block of mb given the same mode and prediction direction.
void set_all_blocks(Macroblock *mb, int mode, int dir);
// The fatal exit for an mb_type outside the slice type's table.
void invalid_mb_type(int v);
