// Picture order counts of the picture about to be decoded.
#pragma once

#include "global.h"

void compute_picture_order_count(ImageState *img);
