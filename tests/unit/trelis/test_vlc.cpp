#include "control_test_support.h"
#include "vlc.h"

namespace {

struct GolombCase {
  const char *bits;
  int ue;
  int se;
  int length;
};

TEST(BitReader, ExpGolombCodewordsAndBitCount)
{
  const GolombCase cases[] = {
    {"1", 0, 0, 1},         {"010", 1, 1, 3},      {"011", 2, -1, 3},
    {"00100", 3, 2, 5},     {"00101", 4, -2, 5},   {"0001000", 7, 4, 7},
    {"000000011111111", 254, -127, 15},
  };
  for (const GolombCase &c : cases) {
    Bits b;
    b.bits(c.bits).trailing();
    TestStream ue_stream(b.bytes), se_stream(b.bytes);
    header_bit_count = 0;
    EXPECT_EQ(read_ue("t", &ue_stream.bs), c.ue) << c.bits;
    EXPECT_EQ(header_bit_count, c.length) << c.bits;
    EXPECT_EQ(ue_stream.bs.bit_offset, c.length);
    EXPECT_EQ(read_se("t", &se_stream.bs), c.se) << c.bits;
  }
}

TEST(BitReader, LongestCodesKeepTheirValue)
{
  // 31 leading zeros: codeNum 2^32 - 2 does not fit an int but must not overflow.
  Bits b;
  b.u(31, 0).u(1, 1).u(31, 0x7fffffff).trailing();
  TestStream s(b.bytes);
  SyntaxElement se{};
  se.map_fn = code_to_ue;
  EXPECT_EQ(read_uvlc_symbol(&se, &s.bs), 1);
  EXPECT_EQ(se.length, 63);
  EXPECT_EQ((unsigned)se.val1, 0xfffffffeu);
  // 32 leading zeros have no value: failure, position unchanged.
  Bits c;
  c.u(32, 0).u(1, 1).u(32, 0).trailing();
  TestStream t(c.bytes);
  EXPECT_EQ(read_uvlc_symbol(&se, &t.bs), -1);
  EXPECT_EQ(t.bs.bit_offset, 0);
}

TEST(BitReader, FixedLengthReads)
{
  Bits b;
  b.u(8, 0xa5).u(16, 0x1234).u(32, 0xdeadbeef).trailing();
  TestStream s(b.bytes);
  header_bit_count = 0;
  EXPECT_EQ(read_un(0, "t", &s.bs), 0);
  EXPECT_EQ(header_bit_count, 0);
  EXPECT_EQ(read_un(8, "t", &s.bs), 0xa5);
  EXPECT_EQ(read_un(16, "t", &s.bs), 0x1234);
  EXPECT_EQ((unsigned)read_un(32, "t", &s.bs), 0xdeadbeefu);
  EXPECT_EQ(read_u1("t", &s.bs), 1);   // the stop bit
  EXPECT_EQ(header_bit_count, 57);
}

TEST(BitReader, ReadsBeyondTheDataFailAndLeaveThePosition)
{
  // Byte count 1: the codeword 0001 xxx runs into byte 1.
  TestStream s({0x01, 0xff}, 1);
  SyntaxElement se{};
  se.map_fn = code_to_ue;
  s.bs.bit_offset = 4;   // at "0001" of 0x01, info bits beyond the byte count
  EXPECT_EQ(read_uvlc_symbol(&se, &s.bs), -1);
  EXPECT_EQ(se.length, -1);
  EXPECT_EQ(s.bs.bit_offset, 4);

  se.length = 5;
  EXPECT_EQ(read_fixed_length(&se, &s.bs), -1);
  EXPECT_EQ(s.bs.bit_offset, 4);
  se.length = 4;
  EXPECT_EQ(read_fixed_length(&se, &s.bs), 1);
  EXPECT_EQ(se.val1, 1);
  EXPECT_EQ(s.bs.bit_offset, 8);

  int info = 0;
  EXPECT_EQ(get_bits(s.buffer.data(), 0, &info, 1, 9), -1);
  EXPECT_EQ(show_bits(s.buffer.data(), 0, 1, 8), 0x01);
  EXPECT_EQ(show_bits(s.buffer.data(), 1, 1, 8), -1);
}

TEST(BitReader, MoreRbspDataFindsTheStopBit)
{
  // 0xa0 0x40: the stop bit is bit 1 of the last byte.
  const uint8_t buf[2] = {0xa0, 0x40};
  EXPECT_TRUE(more_rbsp_data(buf, 0, 2));
  EXPECT_TRUE(more_rbsp_data(buf, 7, 2));
  EXPECT_TRUE(more_rbsp_data(buf, 8, 2));
  EXPECT_TRUE(more_rbsp_data(buf, 8, 2));
  EXPECT_FALSE(more_rbsp_data(buf, 9, 2));   // on the last set bit
  const uint8_t one[1] = {0x18};              // a data bit, then the stop bit
  EXPECT_TRUE(more_rbsp_data(one, 3, 1));
  EXPECT_FALSE(more_rbsp_data(one, 4, 1));
  EXPECT_FALSE(more_rbsp_data(one, 8, 1));    // past the end: nothing more
}

TEST(BitReader, IntraModeSymbol)
{
  TestStream s({0xb0});   // 1 0110 000
  SyntaxElement se{};
  DataPartition dp{};
  dp.bitstream = &s.bs;
  EXPECT_EQ(uvlc_read_intra_pred_mode(&se, nullptr, nullptr, &dp), 1);
  EXPECT_EQ(se.val1, -1);
  EXPECT_EQ(se.length, 1);
  EXPECT_EQ(uvlc_read_intra_pred_mode(&se, nullptr, nullptr, &dp), 1);
  EXPECT_EQ(se.val1, 6);
  EXPECT_EQ(se.length, 4);
  EXPECT_EQ(s.bs.bit_offset, 5);
}

class CbpMapping : public ControlTest {};

TEST_F(CbpMapping, ChromaAndMonochromeColumns)
{
  SequenceParameterSet sps{};
  active_sps = &sps;
  int v = -1;
  struct Case { int format, code, intra, inter; };
  const Case cases[] = {
    {1, 0, 47, 0}, {1, 3, 0, 2}, {1, 47, 41, 41}, {2, 12, 39, 47}, {3, 0, 47, 0},
    {0, 0, 15, 0}, {0, 1, 0, 1}, {0, 15, 9, 9}, {0, 20, 0, 0}, {0, 47, 0, 0},
  };
  for (const Case &c : cases) {
    sps.chroma_format_idc = c.format;
    // codeNum = 2^(len/2) + info - 1 with the shortest code for it
    int code = c.code + 1, len = 0;
    while ((code >> len) > 1)
      len++;
    code_to_cbp_intra(2 * len + 1, code - (1 << len), &v, nullptr);
    EXPECT_EQ(v, c.intra) << "format " << c.format << " code " << c.code;
    code_to_cbp_inter(2 * len + 1, code - (1 << len), &v, nullptr);
    EXPECT_EQ(v, c.inter) << "format " << c.format << " code " << c.code;
  }
  active_sps = nullptr;
}

TEST_F(CbpMapping, CodeNumberAbove47IsRefused)
{
  SequenceParameterSet sps{};
  sps.chroma_format_idc = 1;
  active_sps = &sps;
  int v;
  // codeNum 48: length 11, info 17
  EXPECT_EXIT(code_to_cbp_inter(11, 17, &v, nullptr), ::testing::ExitedWithCode(88), "coded_block_pattern");
  active_sps = nullptr;
}

TEST(BitReader, CavlcEndOfSliceTest)
{
  TestStream s({0x80});
  DataPartition parts[3] = {};
  parts[0].bitstream = &s.bs;
  Slice slice{};
  slice.partArr = parts;
  ImageState state{};
  state.currentSlice = &slice;
  EXPECT_EQ(uvlc_startcode_follows(&state, nullptr, 0), 1);
  TestStream t({0x40});
  parts[0].bitstream = &t.bs;
  EXPECT_EQ(uvlc_startcode_follows(&state, nullptr, 1), 0);
}

// The readers take up to 64 bits at once away from the end of the data and go bit by bit near
// it. At every bit position of random data, with zero runs long and short, both ways give the
// bits of the standard's bit-by-bit reading, and a read that would cross the end fails.
TEST(BitReader, WideReadsMatchTheBitByBitReading)
{
  std::vector<uint8_t> data(48);
  uint32_t seed = 77;
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  for (int fill = 0; fill < 4; fill++) {
    for (size_t k = 0; k < data.size(); k++) {
      const uint32_t r = next() >> 16;
      // noise, sparse ones (long Exp-Golomb prefixes), zeros with a rare one, and all ones
      data[k] = fill == 0 ? (uint8_t)r : fill == 1 ? (uint8_t)((r & 0x700) == 0 ? 1u << (r % 8) : 0)
              : fill == 2 ? (uint8_t)(k % 9 == 8 ? 0x01 : 0) : 0xff;
    }
    auto bit = [&data](int pos) { return (data[pos >> 3] >> (7 - (pos & 7))) & 1; };
    for (int bytecount : {(int)data.size(), 5, 9, 13}) {
      for (int pos = 0; pos < 8 * bytecount + 4; pos++) {
        for (int n = 0; n <= 32; n++) {
          int info = -7;
          const int got = get_bits(data.data(), pos, &info, bytecount, n);
          if (pos + n > 8 * bytecount) {
            ASSERT_EQ(got, n == 0 ? 0 : -1) << fill << " " << bytecount << " " << pos << " " << n;
            continue;
          }
          uint32_t want = 0;
          for (int i = 0; i < n; i++)
            want = (want << 1) | (uint32_t)bit(pos + i);
          ASSERT_EQ(got, n) << fill << " " << bytecount << " " << pos << " " << n;
          ASSERT_EQ((uint32_t)info, want) << fill << " " << bytecount << " " << pos << " " << n;
        }
        // Exp-Golomb: zeros, a one, as many bits again; no value beyond 31 zeros
        int zeros = 0;
        while (pos + zeros < 8 * bytecount && !bit(pos + zeros) && zeros <= 31)
          zeros++;
        const int length = 2 * zeros + 1;
        int info = -7;
        const int got = get_exp_golomb_code(data.data(), pos, &info, bytecount);
        if (zeros > 31 || pos + length > 8 * bytecount) {
          ASSERT_EQ(got, -1) << fill << " " << bytecount << " " << pos;
          continue;
        }
        uint32_t want = 0;
        for (int i = 0; i < zeros; i++)
          want = (want << 1) | (uint32_t)bit(pos + zeros + 1 + i);
        ASSERT_EQ(got, length) << fill << " " << bytecount << " " << pos;
        ASSERT_EQ((uint32_t)info, want) << fill << " " << bytecount << " " << pos;
      }
    }
  }
}

}  // namespace
