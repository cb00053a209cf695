// Weighted-prediction tables: explicit pair weights and the implicit weights of B slices.
#pragma once

#include "global.h"

void build_weight_tables(ImageState *img);
