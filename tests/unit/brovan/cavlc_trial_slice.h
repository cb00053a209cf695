// A one-partition CAVLC slice that rate-distortion trials write into, with the
// squared-difference table of differences up to max_value.
#pragma once

#include <vector>

#include "bitstream_test_util.h"
#include "global.h"
#include "slice.h"
#include "vlc.h"

struct CavlcTrialSlice {
  TestStream stream{65536};
  DataPartition part{};
  Slice slice{};
  Picture picture_record{};
  std::vector<SyntaxElement> elements = std::vector<SyntaxElement>(1200);
  std::vector<int> quad;
  void install(int max_value)
  {
    quad.resize(2 * max_value + 1);
    for (int d = -max_value; d <= max_value; d++)
      quad[d + max_value] = d * d;
    img->quad = quad.data() + max_value;
    part.bitstream = &stream.bs;
    part.write_element = uvlc_write_syntax_element;
    slice.max_part_nr = 1;
    slice.partArr = &part;
    img->currentSlice = &slice;
    img->currentPicture = &picture_record;
    img->syntax_elements = elements.data();
  }
};
