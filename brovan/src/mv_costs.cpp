/*
 * Prices motion vectors in bits scaled by lambda and holds vertical positions to the range of the
 * current level, looked up through img->level_index.
 */
#include "mv_costs.h"

#include "global.h"

const int level_mv_limits[17][6] = {
    {-63, 63, -128, 127, -256, 255},       {-63, 63, -128, 127, -256, 255},
    {-127, 127, -256, 255, -512, 511},     {-127, 127, -256, 255, -512, 511},
    {-127, 127, -256, 255, -512, 511},     {-127, 127, -256, 255, -512, 511},
    {-255, 255, -512, 511, -1024, 1023},   {-255, 255, -512, 511, -1024, 1023},
    {-255, 255, -512, 511, -1024, 1023},   {-511, 511, -1024, 1023, -2048, 2047},
    {-511, 511, -1024, 1023, -2048, 2047}, {-511, 511, -1024, 1023, -2048, 2047},
    {-511, 511, -1024, 1023, -2048, 2047}, {-511, 511, -1024, 1023, -2048, 2047},
    {-511, 511, -1024, 1023, -2048, 2047}, {-511, 511, -1024, 1023, -2048, 2047},
    {-511, 511, -1024, 1023, -2048, 2047}};

int level_window_centre_y(int c, int r)
{
  const int *limits = level_mv_limits[img->level_index];
  int lo = limits[0] + r, hi = limits[1] - r;
  // With limits -127 to 127 and r 32, c = 120 gives 95; with r 200 the bounds cross and the bare
  // limits apply.
  if (lo > hi) {
    lo = limits[0];
    hi = limits[1];
  }
  return c < lo ? lo : (c > hi ? hi : c);
}

int level_allows_vertical(int dy)
{
  const int *limits = level_mv_limits[img->level_index];
  return dy >= limits[0] && dy <= limits[1];
}

int mv_code_length_beyond(int d)
{
  // Widening before the negation keeps INT_MIN from overflowing where long is wider than int.
  unsigned a = (unsigned)(d < 0 ? -(long)d : d);
  int k = 0;
  // k becomes floor(log2 |d|): |d| = 5 gives k = 2 and 7 bits, continuing the series of the mvbits
  // table.
  while ((a >> (k + 1)) != 0)
    k++;
  return 2 * k + 3;
}

// The lambda factor is scaled by 65536: the product needs 64 bits at high bit depths and QPs.
int mv_cost(int lambda_factor, int cx, int cy, int px, int py)
{
  return ((long long)lambda_factor * (mv_code_length(cx - px) + mv_code_length(cy - py))) >> 16;
}
