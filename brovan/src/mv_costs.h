// Motion vector prices and the level's vertical vector range: what every search and the
// direct and skip predictions weigh a vector by.
#pragma once

// Code lengths, centred: mvbits[d] for |d| <= mvbits_half_width, refbits[r] for r < refbits_size.
extern int *mvbits;
extern int mvbits_half_width;
extern int *refbits;
extern int refbits_size;
// Per level index: vertical vector limits in full, half and quarter samples (min, max each).
extern const int level_mv_limits[17][6];
// The vertical centre (full samples) of a search window of radius r asked for at c: the whole
// window lies within the level's vertical vector range where it fits. A window taller than the
// range keeps its centre within it, and the searches leave out its rows beyond the range.
int level_window_centre_y(int c, int r);
// 1 when a vertical vector component of dy full samples is within the level's range.
int level_allows_vertical(int dy);
// The signed Exp-Golomb length of a difference beyond the table.
int mv_code_length_beyond(int d);
// Code length of a motion-vector difference in quarter samples, also beyond the table; inline,
// the searches price every position with it.
inline int mv_code_length(int d)
{
  if (d >= -mvbits_half_width && d <= mvbits_half_width)
    return mvbits[d];
  return mv_code_length_beyond(d);
}
// (lambda_factor x (bits of cx - px and cy - py)) >> 16.
int mv_cost(int lambda_factor, int cx, int cy, int px, int py);
