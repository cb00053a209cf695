// Helpers of the bit-writer tests: a Bitstream over a local buffer and its bits as text.
#pragma once

#include <string>
#include <utility>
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

// Reads back what the writers produced, with the standard's descriptors (u(n), ue(v), se(v)).
// Running past the end sets `overrun` and yields zeros, so a short stream fails the checks
// rather than the test process.
struct TestBitReader {
  std::vector<byte> data;
  size_t pos = 0;  // in bits
  bool overrun = false;

  TestBitReader() = default;
  explicit TestBitReader(std::vector<byte> d) : data(std::move(d)) {}
  // Takes the payload of a NAL unit (header byte at [0]) and removes emulation prevention.
  static TestBitReader from_nal_payload(const byte *buf, int len)
  {
    std::vector<byte> rbsp;
    int zeros = 0;
    for (int i = 1; i < len; i++) {
      if (zeros == 2 && buf[i] == 3) {
        zeros = 0;
        continue;
      }
      rbsp.push_back(buf[i]);
      zeros = buf[i] == 0 ? zeros + 1 : 0;
    }
    return TestBitReader(rbsp);
  }
  size_t bits_left() const { return data.size() * 8 - pos; }
  int u1()
  {
    if (pos >= data.size() * 8) {
      overrun = true;
      return 0;
    }
    int b = (data[pos / 8] >> (7 - pos % 8)) & 1;
    pos++;
    return b;
  }
  int u(int n)
  {
    int v = 0;
    for (int i = 0; i < n; i++)
      v = (v << 1) | u1();
    return v;
  }
  int ue()
  {
    int zeros = 0;
    while (u1() == 0 && !overrun && zeros < 32)
      zeros++;
    return (int)((1u << zeros) - 1 + (unsigned)u(zeros));
  }
  int se()
  {
    int k = ue();
    return (k & 1) ? (k + 1) / 2 : -(k / 2);
  }
  // more_rbsp_data(): anything before the stop bit and its trailing zeros.
  bool more_rbsp_data() const
  {
    size_t last_one = data.size() * 8;
    for (size_t p = data.size() * 8; p-- > pos;)
      if ((data[p / 8] >> (7 - p % 8)) & 1) {
        last_one = p;
        break;
      }
    return last_one != data.size() * 8 && last_one > pos;
  }
  // rbsp_trailing_bits() closing the data exactly.
  bool trailing_bits_at_end()
  {
    if (u1() != 1)
      return false;
    while (pos % 8)
      if (u1() != 0)
        return false;
    return pos == data.size() * 8 && !overrun;
  }
};
