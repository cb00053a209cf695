// Map-unit-to-slice-group maps of the slice group map types 0 to 5 (ITU-T H.264 clauses 8.2.2.1
// to 8.2.2.6) and the macroblock-to-slice-group map derived from them (8.2.2.8), shared by the
// encoder and the decoder so that both derive the same macroblock order. Map type 5 (wipe) gives
// the two groups the other way round from the standard; both programs agree on it. Each program
// keeps its maps in entries of its own width, hence the templates; every parameter must be inside
// the standard's range, which the callers check (an assertion guards the rectangles).
#pragma once

#include <cassert>

// Map units in slice group 0 for map types 3 to 5: Min(cycle x rate, size), in 64 bits because
// the cycle and the rate come from a stream.
inline int slice_group_units_in_group0(unsigned long long cycle, unsigned long long rate_minus1, int size)
{
  const unsigned long long units = cycle * (rate_minus1 + 1);
  if (cycle != 0 && units / cycle != rate_minus1 + 1)
    return size;  // the product overflowed: far beyond any picture
  return units < (unsigned long long)size ? (int)units : size;
}

// Type 0: runs of run_length_minus1[g] + 1 units for the groups in turn, until the picture is full.
template <typename Entry, typename Length>
void slice_group_map_interleaved(Entry *map, int size, int groups_minus1, const Length *run_length_minus1)
{
  long long i = 0;
  do {
    for (int g = 0; g <= groups_minus1 && i < size; i += (long long)run_length_minus1[g++] + 1)
      for (long long j = 0; j <= (long long)run_length_minus1[g] && i + j < size; j++)
        map[i + j] = (Entry)g;
  } while (i < size);
}

// Type 1: the dispersed (chequerboard-like) pattern.
template <typename Entry>
void slice_group_map_dispersed(Entry *map, int size, int width, int groups_minus1)
{
  const int n = groups_minus1 + 1;
  for (int i = 0; i < size; i++)
    map[i] = (Entry)(((i % width) + (((i / width) * n) / 2)) % n);
}

// Type 2: every unit in the left-over group, then the rectangles from the last to the first, so
// that a lower group wins where rectangles overlap. Each rectangle must lie in the picture with its
// top-left corner above and left of its bottom-right one.
template <typename Entry, typename Corner>
void slice_group_map_foreground(Entry *map, int size, int width, int groups_minus1, const Corner *top_left,
                                const Corner *bottom_right)
{
  for (int i = 0; i < size; i++)
    map[i] = (Entry)groups_minus1;
  for (int g = groups_minus1 - 1; g >= 0; g--) {
    const long long tl = (long long)top_left[g], br = (long long)bottom_right[g];
    assert(tl >= 0 && tl <= br && br < size && tl % width <= br % width);
    const int y_top = (int)(tl / width), x_left = (int)(tl % width);
    const int y_bottom = (int)(br / width), x_right = (int)(br % width);
    for (int y = y_top; y <= y_bottom; y++)
      for (int x = x_left; x <= x_right; x++)
        map[y * width + x] = (Entry)g;
  }
}

// Type 3: the box-out spiral from the centre; the first units0 units it reaches are group 0.
template <typename Entry>
void slice_group_map_box_out(Entry *map, int width, int height, int direction_flag, int units0)
{
  const int size = width * height;
  for (int i = 0; i < size; i++)
    map[i] = 1;
  int x = (width - direction_flag) / 2, y = (height - direction_flag) / 2;
  int left = x, top = y, right = x, bottom = y;
  int x_dir = direction_flag - 1, y_dir = direction_flag;
  for (int k = 0; k < units0;) {
    const int vacant = map[y * width + x] == 1;
    if (vacant)
      map[y * width + x] = 0;
    if (x_dir == -1 && x == left) {
      left = left > 0 ? left - 1 : 0;
      x = left;
      x_dir = 0;
      y_dir = 2 * direction_flag - 1;
    } else if (x_dir == 1 && x == right) {
      right = right < width - 1 ? right + 1 : width - 1;
      x = right;
      x_dir = 0;
      y_dir = 1 - 2 * direction_flag;
    } else if (y_dir == -1 && y == top) {
      top = top > 0 ? top - 1 : 0;
      y = top;
      x_dir = 1 - 2 * direction_flag;
      y_dir = 0;
    } else if (y_dir == 1 && y == bottom) {
      bottom = bottom < height - 1 ? bottom + 1 : height - 1;
      y = bottom;
      x_dir = 2 * direction_flag - 1;
      y_dir = 0;
    } else {
      x += x_dir;
      y += y_dir;
    }
    k += vacant;
  }
}

// The size of the upper-left group of types 4 and 5.
inline int slice_group_upper_left_size(int size, int direction_flag, int units0)
{
  return direction_flag ? size - units0 : units0;
}

// Type 4: the first units in raster order take the direction flag, the rest the other group.
template <typename Entry>
void slice_group_map_raster(Entry *map, int size, int direction_flag, int units0)
{
  const int upper_left = slice_group_upper_left_size(size, direction_flag, units0);
  for (int i = 0; i < size; i++)
    map[i] = (Entry)(i < upper_left ? direction_flag : 1 - direction_flag);
}

// Type 5: the same count over the units column by column; the first units take the other group
// than the direction flag (the exchange both programs share).
template <typename Entry>
void slice_group_map_wipe(Entry *map, int width, int height, int direction_flag, int units0)
{
  const int upper_left = slice_group_upper_left_size(width * height, direction_flag, units0);
  int k = 0;
  for (int x = 0; x < width; x++)
    for (int y = 0; y < height; y++)
      map[y * width + x] = (Entry)(k++ < upper_left ? 1 - direction_flag : direction_flag);
}

// The macroblock map of 8.2.2.8: a frame-only sequence or a field takes the map units as they
// are, an MBAFF frame gives a macroblock pair one unit, and any other frame of a sequence with
// fields maps each row of map units onto two macroblock rows.
template <typename Entry>
void slice_group_mb_map(Entry *mb_map, const Entry *unit_map, int pic_size_in_mbs, int width, int units_are_mbs,
                        int mbaff)
{
  for (int i = 0; i < pic_size_in_mbs; i++) {
    if (units_are_mbs)
      mb_map[i] = unit_map[i];
    else if (mbaff)
      mb_map[i] = unit_map[i / 2];
    else
      mb_map[i] = unit_map[(i / (2 * width)) * width + i % width];
  }
}
