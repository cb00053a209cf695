// Slice group maps on small pictures that both programs must derive alike: each program's unit
// tests build every case from a picture parameter set of its own and compare the groups of all
// macroblocks, row by row ("/" between rows).
#pragma once

#include <vector>

struct SliceGroupMapCase {
  const char *name;
  int width, height, type, groups_minus1, flag, rate_minus1, cycle;
  std::vector<int> a;  // run lengths minus 1 (type 0) or top-left corners (type 2)
  std::vector<int> b;  // bottom-right corners (type 2)
  const char *expected;
};

inline const std::vector<SliceGroupMapCase> &slice_group_map_cases()
{
  static const std::vector<SliceGroupMapCase> cases = {
      // Runs of 2, 3 and 1 units, repeated and cut off at the end of the picture.
      {"interleaved", 5, 3, 0, 2, 0, 0, 1, {1, 2, 0}, {}, "00111/20011/12001"},
      // The chequerboard of two groups: rows alternate; on an odd width too.
      {"dispersed 4 wide", 4, 2, 1, 1, 0, 0, 1, {}, {}, "0101/1010"},
      {"dispersed odd width", 5, 3, 1, 1, 0, 0, 1, {}, {}, "01010/10101/01010"},
      {"dispersed three groups", 3, 3, 1, 2, 0, 0, 1, {}, {}, "012/120/012"},
      {"dispersed four groups", 4, 4, 1, 3, 0, 0, 1, {}, {}, "0123/2301/0123/2301"},
      // Rectangles 0 (units 6 to 13) and 1 (units 2 to 8) overlap: the lower group wins there;
      // what no rectangle covers is the left-over group 2.
      {"foreground", 5, 3, 2, 2, 0, 0, 1, {6, 2}, {13, 8}, "22112/20002/20002"},
      {"foreground one unit", 5, 3, 2, 1, 0, 0, 1, {14}, {14}, "11111/11111/11110"},
      // The box-out spiral from the centre, counter-clockwise (flag 0) and clockwise (flag 1).
      {"box-out flag 0", 4, 3, 3, 1, 0, 4, 1, {}, {}, "1000/1001/1111"},
      {"box-out flag 1", 4, 3, 3, 1, 1, 4, 1, {}, {}, "1101/1001/1001"},
      {"box-out whole picture", 4, 3, 3, 1, 0, 3, 5, {}, {}, "0000/0000/0000"},
      // Raster scan: flag 0 gives the first units group 0, flag 1 the last ones (here 10 units,
      // 3 in group 0).
      {"raster flag 0", 4, 3, 4, 1, 0, 4, 1, {}, {}, "0000/0111/1111"},
      {"raster flag 1", 5, 2, 4, 1, 1, 0, 3, {}, {}, "11111/11000"},
      // The change cycle scales the rate: 2 x 3 = 6 units in group 0.
      {"raster cycle 2", 4, 3, 4, 1, 0, 2, 2, {}, {}, "0000/0011/1111"},
      // Wipe, column by column, with the groups exchanged against the standard (ours on
      // purpose): with flag 0 the first units in column order are group 1, with flag 1 the first
      // 7 of 10 units are group 0.
      {"wipe flag 0", 4, 3, 5, 1, 0, 4, 1, {}, {}, "1100/1100/1000"},
      {"wipe flag 1", 5, 2, 5, 1, 1, 0, 3, {}, {}, "00001/00011"},
  };
  return cases;
}
