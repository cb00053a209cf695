#include "control_test_support.h"
#include "vlc.h"
#include "../../../common/cavlc_tables.h"

#include <unistd.h>

namespace {

class Cavlc : public ControlTest {
protected:
  SequenceParameterSet sps_{};
  TestStream *stream_ = nullptr;
  DataPartition dp_{};
  void SetUp() override
  {
    ControlTest::SetUp();
    sps_.chroma_format_idc = 1;
    active_sps = &sps_;
  }
  void TearDown() override
  {
    delete stream_;
    active_sps = nullptr;
    ControlTest::TearDown();
  }
  // The bits followed by a stop bit, as the partition to read from.
  DataPartition *bits(const char *text)
  {
    Bits b;
    b.bits(text).trailing();
    delete stream_;
    stream_ = new TestStream(b.bytes);
    dp_.bitstream = &stream_->bs;
    return &dp_;
  }
  int offset() { return stream_->bs.bit_offset; }
};

TEST_F(Cavlc, CoeffToken)
{
  struct Case { int nc_class; const char *bits; int total, ones, length; };
  const Case cases[] = {
    {0, "1", 0, 0, 1},          {0, "01", 1, 1, 2},          {0, "000101", 1, 0, 6},
    {0, "001", 2, 2, 3},        {0, "0000000000000100", 16, 0, 16},
    {1, "11", 0, 0, 2},         {1, "0101", 3, 3, 4},       {1, "011", 2, 2, 3},        {2, "1111", 0, 0, 4},
    {3, "000011", 0, 0, 6},     {3, "000000", 1, 0, 6},      {3, "111111", 16, 3, 6},
    {3, "000101", 2, 1, 6},
  };
  for (const Case &c : cases) {
    SyntaxElement se{};
    se.val1 = c.nc_class;
    EXPECT_EQ(read_coeff_token(&se, bits(c.bits)), 0) << c.bits;
    EXPECT_EQ(se.val1, c.total) << c.nc_class << " " << c.bits;
    EXPECT_EQ(se.val2, c.ones) << c.nc_class << " " << c.bits;
    EXPECT_EQ(se.length, c.length) << c.bits;
    EXPECT_EQ(offset(), c.length) << c.bits;
  }
}

TEST_F(Cavlc, ChromaDcCoeffTokenByFormat)
{
  SyntaxElement se{};
  read_coeff_token_chroma_dc(&se, bits("01"));
  EXPECT_EQ(se.val1, 0);
  EXPECT_EQ(se.val2, 0);
  read_coeff_token_chroma_dc(&se, bits("1"));
  EXPECT_EQ(se.val1, 1);
  EXPECT_EQ(se.val2, 1);
  sps_.chroma_format_idc = 2;   // nC = -2: "1" is TotalCoeff 0
  read_coeff_token_chroma_dc(&se, bits("1"));
  EXPECT_EQ(se.val1, 0);
  EXPECT_EQ(se.length, 1);
  sps_.chroma_format_idc = 3;   // the 0 <= nC < 2 column
  read_coeff_token_chroma_dc(&se, bits("000101"));
  EXPECT_EQ(se.val1, 1);
  EXPECT_EQ(se.val2, 0);
}

TEST_F(Cavlc, Levels)
{
  struct Case { int suffix_length; const char *bits; int level, length; };
  const Case cases[] = {
    {0, "1", 1, 1},     {0, "01", -1, 2},   {0, "001", 2, 3},   {0, "0001", -2, 4},
    {0, "00000000000000 1 0000", 8, 19},    {0, "00000000000000 1 0011", -9, 19},
    {0, "000000000000000 1 000000000000", 16, 28},
    {0, "000000000000000 1 000000000011", -17, 28},
    {0, "0000000000000000 1 0000000000000", 2064, 30},
    {1, "10", 1, 2},    {1, "11", -1, 2},   {1, "010", 2, 3},   {2, "1 1 0", 2, 3},
    {2, "01 0 1", -3, 4},
    {1, "000000000000000 1 00000000000 0", 16, 28},
    {3, "000000000000000 1 00000000101 1", -(5 + 60 + 1), 28},
  };
  for (const Case &c : cases) {
    SyntaxElement se{};
    if (c.suffix_length == 0)
      read_level_vlc0(&se, bits(c.bits));
    else
      read_level_vlcn(&se, c.suffix_length, bits(c.bits));
    EXPECT_EQ(se.info, c.level) << c.suffix_length << " " << c.bits;
    EXPECT_EQ(se.length, c.length) << c.bits;
    EXPECT_EQ(offset(), c.length) << c.bits;
  }
}

TEST_F(Cavlc, OverlongLevelPrefixIsRefused)
{
  SyntaxElement se{};
  DataPartition *dp = bits("00000000000000000000000000000000 1 0000000000000000000000000000000");
  EXPECT_EXIT(read_level_vlc0(&se, dp), ::testing::ExitedWithCode(88), "Invalid level_prefix 32");
  EXPECT_EXIT(read_level_vlcn(&se, 2, dp), ::testing::ExitedWithCode(88), "Invalid level_prefix 32");
}

TEST_F(Cavlc, TotalZerosAndRunBefore)
{
  struct Case { int kind, row; const char *bits; int value, length; };   // kind 0 tz, 1 chroma DC tz, 2 run
  const Case cases[] = {
    {0, 0, "1", 0, 1},          {0, 0, "011", 1, 3},      {0, 0, "000000001", 15, 9},
    {0, 14, "1", 1, 1},         {0, 14, "0", 0, 1},
    {1, 0, "1", 0, 1},          {1, 0, "000", 3, 3},      {1, 2, "0", 1, 1},
    {2, 0, "1", 0, 1},          {2, 0, "0", 1, 1},        {2, 6, "111", 0, 3},
    {2, 6, "00000000001", 14, 11},
  };
  for (const Case &c : cases) {
    SyntaxElement se{};
    se.val1 = c.row;
    if (c.kind == 0)
      read_total_zeros(&se, bits(c.bits));
    else if (c.kind == 1)
      read_total_zeros_chroma_dc(&se, bits(c.bits));
    else
      read_run_before(&se, bits(c.bits));
    EXPECT_EQ(se.val1, c.value) << c.kind << " " << c.row << " " << c.bits;
    EXPECT_EQ(se.val2, 0);
    EXPECT_EQ(se.length, c.length) << c.bits;
  }
  // 4:2:2 chroma DC: TotalCoeff 1, total_zeros 7 is 00000 (table 9-9b).
  sps_.chroma_format_idc = 2;
  SyntaxElement se{};
  se.val1 = 0;
  read_total_zeros_chroma_dc(&se, bits("00000"));
  EXPECT_EQ(se.val1, 7);
}

TEST_F(Cavlc, CodewordsWithoutMatchEndTheProcess)
{
  SyntaxElement se{};
  se.val1 = 0;
  // Fifteen zeros and a one: no coeff_token of class 0 (its longest codes have 16 bits with
  // at most 14 leading zeros).
  DataPartition *dp = bits("000000000000000 1");
  EXPECT_EXIT(read_coeff_token(&se, dp), ::testing::ExitedWithCode(255), "");
  // A truncated block: the bits lie beyond the data.
  TestStream empty({0x00}, 0);
  DataPartition none{};
  none.bitstream = &empty.bs;
  se.val1 = 3;
  EXPECT_EXIT(read_total_zeros(&se, &none), ::testing::ExitedWithCode(255), "");
  se.val1 = 0;
  EXPECT_EXIT(read_run_before(&se, &none), ::testing::ExitedWithCode(255), "");
}

TEST_F(Cavlc, FailureMessages)
{
  SyntaxElement se{};
  TestStream empty({0x00}, 0);
  DataPartition none{};
  none.bitstream = &empty.bs;
  // The message goes to standard output before the exit.
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(2, 1);   // the message goes to standard output: let the test see it
        read_coeff_token_chroma_dc(&se, &none);
      },
      ::testing::ExitedWithCode(255), "ERROR: failed to find NumCoeff/TrailingOnes ChromaDC");
}

// Levels are read with wide reads away from the end of the data and bit by bit near it: the
// same codes give the same levels and lengths both ways, for every prefix up to the longest
// accepted one and every suffix length.
TEST_F(Cavlc, LevelsReadTheSameNearAndFarFromTheDataEnd)
{
  uint32_t seed = 5;
  auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int suffix_length = 0; suffix_length <= 6; suffix_length++)
    for (int prefix = 0; prefix <= 31; prefix++)
      for (int trial = 0; trial < 4; trial++) {
        Bits b;
        b.u(trial, next() | 1).u(prefix, 0).u(1, 1);   // some bits before the code, then its prefix
        for (int k = 0; k < 40; k++)
          b.u(1, next() & 1);
        std::vector<uint8_t> far = b.bytes;
        far.resize(far.size() + 16, 0x5a);
        // far from the end first; then the data cut right after the code
        SyntaxElement near_se{}, far_se{};
        for (int way = 0; way < 2; way++) {
          SyntaxElement *se = way == 0 ? &far_se : &near_se;
          TestStream stream(far, way == 0 ? (int)far.size() : (trial + far_se.length + 7) / 8);
          stream.bs.bit_offset = trial;
          dp_.bitstream = &stream.bs;
          if (suffix_length == 0)
            read_level_vlc0(se, &dp_);
          else
            read_level_vlcn(se, suffix_length, &dp_);
          ASSERT_EQ(stream.bs.bit_offset, trial + se->length);
        }
        dp_.bitstream = nullptr;
        ASSERT_EQ(far_se.info, near_se.info) << suffix_length << " " << prefix << " " << trial;
        ASSERT_EQ(far_se.length, near_se.length) << suffix_length << " " << prefix << " " << trial;
      }
}

// The code tables' first-level lookup against the plain search of the whole table: at every
// bit position of random data, far from the end of the data and with the data ending a few
// bytes later (or inside the code), coeff_token, total_zeros and run_before find the same
// entry, length and position, or fail alike.
TEST_F(Cavlc, IndexedCodeLookupAsTheTableSearch)
{
  uint32_t seed = 11;
  auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
  std::vector<uint8_t> data(40);
  for (auto &b : data)
    b = (uint8_t)(next() & (next() & 1 ? 0xff : 0x0f));   // runs of zeros make the long codes
  int differences = 0;
  for (int table = 0; table < 3 + 15 + 7; table++) {
    const int *len, *code;
    int width, height;
    if (table < 3) {
      len = &coeff_token_len[table][0][0];
      code = &coeff_token_code[table][0][0];
      width = 17;
      height = 4;
    } else if (table < 18) {
      len = total_zeros_len[table - 3];
      code = total_zeros_code[table - 3];
      width = 16;
      height = 1;
    } else {
      len = run_before_len[table - 18];
      code = run_before_code[table - 18];
      width = 16;
      height = 1;
    }
    for (int length : {(int)data.size(), 12, 9, 3})
      for (int pos = 0; pos < 8 * length; pos++) {
        TestStream a(data, length), b(data, length);
        a.bs.bit_offset = b.bs.bit_offset = pos;
        SyntaxElement sa{}, sb{};
        DataPartition pa{}, pb{};
        pa.bitstream = &a.bs;
        pb.bitstream = &b.bs;
        int code_b = 0;
        const int found = lookup_code_2d(&sb, &pb, len, code, width, height, &code_b) == 0;
        if (!found)
          continue;   // the readers' failure ends the process; the search alone stands for it
        if (table < 3) {
          sa.val1 = table;
          read_coeff_token(&sa, &pa);
        } else {
          sa.val1 = table < 18 ? table - 3 : table - 18;
          if (table < 18)
            read_total_zeros(&sa, &pa);
          else
            read_run_before(&sa, &pa);
        }
        if ((sa.val1 != sb.val1 || sa.val2 != sb.val2 || sa.length != sb.length ||
             a.bs.bit_offset != b.bs.bit_offset) &&
            differences++ < 5)
          ADD_FAILURE() << "table " << table << " data length " << length << " position " << pos;
      }
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
