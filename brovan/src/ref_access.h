// Readers of reference sample rows, in pairs: a fast form that points into the plane when the
// whole row lies inside it and a clipped form that builds the row with clamped coordinates;
// and the small services beside them.
#pragma once

#include "../../common/defines.h"

imgpel *get_line_width_fast(int length, imgpel *plane, int y, int x, int height, int width);
imgpel *get_line_width_clipped(int length, imgpel *plane, int y, int x, int height, int width);
imgpel *get_upsampled_line16_fast(imgpel **plane, int y, int x, int ymax, int xmax);
imgpel *get_upsampled_line16_clipped(imgpel **plane, int y, int x, int ymax, int xmax);

// The reader cells the callers choose between.
typedef imgpel *(*line_width_reader)(int length, imgpel *plane, int y, int x, int height,
                                     int width);
typedef imgpel *(*upsampled_line_reader_fn)(imgpel **plane, int y, int x, int ymax, int xmax);

void put_sample_1d(imgpel *row, int x, imgpel value);

// |a| with the sign of b (b = 0 counts as positive); inline, every quantised level takes it.
inline int copy_sign(int a, int b)
{
  const int m = a < 0 ? -a : a;
  return b < 0 ? -m : m;
}
