// Helpers of the bit-writer tests: a Bitstream over a local buffer and its bits as text.
#pragma once

#include <string>
#include <vector>

#include "vlc.h"

struct TestStream {
  std::vector<byte> buffer;
  Bitstream bs;
  explicit TestStream(size_t size = 4096) : buffer(size, 0), bs()
  {
    bs.bits_to_go = 8;
    bs.streamBuffer = buffer.data();
  }
  // Every bit written so far, the pending ones included, as '0'/'1'.
  std::string bits() const
  {
    std::string s;
    for (int i = 0; i < bs.byte_count; i++)
      for (int b = 7; b >= 0; b--)
        s += ((buffer[i] >> b) & 1) ? '1' : '0';
    for (int b = 7 - bs.bits_to_go; b >= 0; b--)
      s += ((bs.pending_byte >> b) & 1) ? '1' : '0';
    return s;
  }
  std::vector<byte> bytes() const { return std::vector<byte>(buffer.begin(), buffer.begin() + bs.byte_count); }
};
