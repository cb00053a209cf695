/*
 * Hands out rows of reference samples, as a pointer straight into the plane when no clamping is
 * needed and otherwise as a row assembled in a static buffer. Each clipped reader has its own
 * buffer, which its next call may overwrite, so a returned row must be used or copied before then.
 */
#include "ref_access.h"

#include <cstdlib>

static imgpel line_buffer[16];
static imgpel upsampled_line_buffer[64];

imgpel *get_line_width_fast(int length, imgpel *plane, int y, int x, int height, int width)
{
  (void)length;
  (void)height;
  return plane + y * width + x;
}

imgpel *get_line_width_clipped(int length, imgpel *plane, int y, int x, int height, int width)
{
  if (length > 16)
    length = 16;
  if (y < 0)
    y = 0;
  else if (y > height - 1)
    y = height - 1;
  imgpel *row = plane + y * width;
  if (x >= 0 && x <= width - length)
    return row + x;
  if (x < 0) {
    int left = -x < length ? -x : length;
    for (int i = 0; i < left; i++)
      line_buffer[i] = row[0];
    // A plane narrower than the row repeats its last sample here too.
    for (int i = left; i < length; i++)
      line_buffer[i] = row[x + i < width ? x + i : width - 1];
  } else {
    int i = 0;
    for (; x + i < width && i < length; i++)
      line_buffer[i] = row[x + i];
    for (; i < length; i++)
      line_buffer[i] = row[width - 1];
  }
  return line_buffer;
}

imgpel *get_upsampled_line16_fast(imgpel **plane, int y, int x, int ymax, int xmax)
{
  (void)ymax;
  (void)xmax;
  return plane[y] + x;
}

// Outside the plane a coordinate keeps its quarter-sample phase at the nearest edge.
static int clamp_phase(int c, int max)
{
  // The mask works for negative values too: -5 & 3 is 3. Past the far edge, max 100 and c 102 give
  // 102, so up to three samples beyond max must exist.
  if (c < 0)
    return c & 3;
  if (c > max)
    return max + (c & 3);
  return c;
}

imgpel *get_upsampled_line16_clipped(imgpel **plane, int y, int x, int ymax, int xmax)
{
  const imgpel *row = plane[clamp_phase(y, ymax)];
  // Only entries 0, 4, ... 60 are written, the same spacing a row has in the plane itself.
  for (int i = 0; i < 16; i++)
    upsampled_line_buffer[4 * i] = row[clamp_phase(x + 4 * i, xmax)];
  return upsampled_line_buffer;
}

void put_sample_1d(imgpel *row, int x, imgpel value)
{
  row[x] = value;
}

