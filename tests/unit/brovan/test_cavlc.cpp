// CAVLC residual element writers: codes for the boundary values of each element and for a
// whole 4x4 block, and the exits for combinations that have no code.
#include <gtest/gtest.h>

#include "bitstream_test_util.h"
#include "global.h"
#include "slice.h"
#include "vlc.h"

namespace {

// Drives each CAVLC element writer on a fresh in-memory stream and compares the bits, as a string
// of 0s and 1s, with the expected code. Small helpers translate syntax values such as total_zeros
// or zerosLeft into the table indices the writers take in SyntaxElement. The whole-block test
// instead sends successive elements through one writer, in bitstream order. The chroma DC writers
// also depend on the global img->yuv_format, so tests that change it put 1 back.
struct Writer {
  TestStream t;
  DataPartition dp;
  // dp holds a pointer to this object's own stream, so a copied Writer would still write into the
  // original's.
  Writer() : dp{&t.bs, uvlc_write_syntax_element, {}} {}
};

std::string coeff_token(int cls, int total, int trailing)
{
  Writer w;
  SyntaxElement se = {};
  se.val1 = total;
  se.val2 = trailing;
  se.length = cls;
  int bits = write_coeff_token(&se, &w.dp);
  EXPECT_EQ(bits, (int)w.t.bits().size());
  EXPECT_EQ(w.t.bs.has_data, 0);
  return w.t.bits();
}

std::string chroma_dc_token(int format, int total, int trailing)
{
  img->yuv_format = format;
  Writer w;
  SyntaxElement se = {};
  se.val1 = total;
  se.val2 = trailing;
  write_coeff_token_chroma_dc(&se, &w.dp);
  return w.t.bits();
}

std::string total_zeros(int total_coeff, int zeros)
{
  Writer w;
  SyntaxElement se = {};
  se.val1 = zeros;
  // The table index starts at 0 for one coefficient; a block with none has no total_zeros code.
  se.length = total_coeff - 1;
  write_total_zeros(&se, &w.dp);
  return w.t.bits();
}

std::string run_before(int zeros_left, int run)
{
  Writer w;
  SyntaxElement se = {};
  se.val1 = run;
  // All zerosLeft values above 6 share the last row, index 6, so 7 and 10 give the same code for a
  // run of 14.
  se.length = (zeros_left < 7 ? zeros_left : 7) - 1;
  write_run_before(&se, &w.dp);
  return w.t.bits();
}

std::string level(int value, int suffix_length)
{
  Writer w;
  SyntaxElement se = {};
  se.val1 = value;
  int bits = suffix_length == 0 ? write_level_vlc0(&se, &w.dp)
                                : write_level_vlcn(&se, &w.dp, suffix_length);
  EXPECT_EQ(bits, (int)w.t.bits().size());
  return w.t.bits();
}

std::string zeros(int n) { return std::string(n, '0'); }

}  // namespace

TEST(Cavlc, CoeffToken)
{
  EXPECT_EQ(coeff_token(0, 0, 0), "1");
  EXPECT_EQ(coeff_token(0, 1, 1), "01");
  EXPECT_EQ(coeff_token(0, 5, 3), "0000100");
  EXPECT_EQ(coeff_token(1, 0, 0), "11");
  EXPECT_EQ(coeff_token(2, 16, 0), "0000000001");
  EXPECT_EQ(coeff_token(3, 0, 0), "000011");
  EXPECT_EQ(coeff_token(3, 16, 3), "111111");
  // Class 3 is a fixed 6-bit code, (total - 1) * 4 + trailing: 5 and 2 give 18, 010010. The empty
  // block takes 000011, a value that would otherwise mean one coefficient with three trailing
  // ones.
  EXPECT_EQ(coeff_token(3, 1, 0), "000000");
  EXPECT_EQ(coeff_token(3, 5, 2), "010010");
}

TEST(Cavlc, ChromaDcCoeffToken)
{
  EXPECT_EQ(chroma_dc_token(1, 0, 0), "01");
  EXPECT_EQ(chroma_dc_token(1, 4, 3), "0000000");
  EXPECT_EQ(chroma_dc_token(2, 0, 0), "1");
  EXPECT_EQ(chroma_dc_token(2, 8, 0), "0000000000111");
  EXPECT_EQ(chroma_dc_token(3, 16, 0), "0000000000000100");
  img->yuv_format = 1;
}

TEST(Cavlc, TotalZerosAndRunBefore)
{
  EXPECT_EQ(total_zeros(1, 15), "000000001");
  EXPECT_EQ(total_zeros(15, 1), "1");
  EXPECT_EQ(total_zeros(1, 0), "1");
  EXPECT_EQ(run_before(7, 14), "00000000001");
  EXPECT_EQ(run_before(10, 14), "00000000001");
  EXPECT_EQ(run_before(1, 1), "0");
  EXPECT_EQ(run_before(6, 1), "000");

  img->yuv_format = 1;
  Writer w;
  SyntaxElement se = {};
  se.val1 = 3;
  se.length = 0;
  write_total_zeros_chroma_dc(&se, &w.dp);
  EXPECT_EQ(w.t.bits(), "000");
  img->yuv_format = 2;
  se.val1 = 6;
  se.length = 0;
  write_total_zeros_chroma_dc(&se, &w.dp);
  // The writer is reused, so the string still begins with the 000 from the 4:2:0 code.
  EXPECT_EQ(w.t.bits(), "000" "00001");
  img->yuv_format = 1;
}

TEST(Cavlc, Levels)
{
  EXPECT_EQ(level(1, 0), "1");
  EXPECT_EQ(level(-1, 0), "01");
  EXPECT_EQ(level(7, 0), zeros(12) + "1");
  EXPECT_EQ(level(-7, 0), zeros(13) + "1");
  // With suffixLength 0, magnitudes 8 to 15 use prefix 14 and four suffix bits, the lowest being
  // the sign; from 16 on, prefix 15 carries 12 bits.
  EXPECT_EQ(level(8, 0), zeros(14) + "1" + "0000");
  EXPECT_EQ(level(-15, 0), zeros(14) + "1" + "1111");
  EXPECT_EQ(level(16, 0), zeros(15) + "1" + "000000000000");
  EXPECT_EQ(level(-2063, 0), zeros(15) + "1" + "111111111111");
  // Past the 12-bit suffix: longer prefixes with level_prefix - 3 suffix bits (32 bits and more
  // in all).
  EXPECT_EQ(level(2064, 0), zeros(16) + "1" + zeros(13));
  EXPECT_EQ(level(-6159, 0), zeros(16) + "1" + "1111111111111");
  EXPECT_EQ(level(6160, 0), zeros(17) + "1" + zeros(14));
  EXPECT_EQ(level(2064, 1), zeros(16) + "1" + zeros(13));
  // The level code is 2 * 100000 - 2 = 199998. Prefix 20 starts at 60 + 2^17 - 4096 = 127036,
  // leaving 72962 for the 17 suffix bits.
  EXPECT_EQ(level(100000, 2), zeros(20) + "1" + "10001110100000010");
  EXPECT_EQ(level(3, 1), "0010");
  EXPECT_EQ(level(-1, 1), "11");
  // The escape starts at 16 for suffixLength 1 and at 31 for suffixLength 2.
  EXPECT_EQ(level(15, 1), zeros(14) + "1" + "0");
  EXPECT_EQ(level(16, 1), zeros(15) + "1" + "000000000000");
  EXPECT_EQ(level(30, 2), zeros(14) + "1" + "10");
  EXPECT_EQ(level(-31, 2), zeros(15) + "1" + "000000000001");
  EXPECT_EQ(level(5, 3), "01" "000");
  // Negative levels map to odd codes: 2 * 6 - 1 = 11, which fits the six suffix bits with prefix
  // 0.
  EXPECT_EQ(level(-6, 6), "1" "001011");
}

// The textbook 4x4 block 0 3 -1 0 / 0 -1 1 0 / 1 0 0 0 / 0 0 0 0 at nC 0: zig-zag order
// 0 3 0 1 -1 -1 0 1, so TotalCoeff 5, TrailingOnes 3, total_zeros 3.
TEST(Cavlc, WholeBlock)
{
  Writer w;
  SyntaxElement se = {};
  se.val1 = 5;
  se.val2 = 3;
  se.length = 0;
  write_coeff_token(&se, &w.dp);
  se.val1 = 3;  // trailing-one signs of 1, -1, -1 (last first): 0, 1, 1
  se.val2 = 3;
  write_vlc_element(&se, &w.dp);
  se.val1 = 1;
  write_level_vlc0(&se, &w.dp);
  se.val1 = 3;
  write_level_vlcn(&se, &w.dp, 1);
  se.val1 = 3;
  se.length = 5 - 1;
  write_total_zeros(&se, &w.dp);
  // Only four runs are sent for five coefficients: after runs 1, 0, 0 and 1 the one remaining zero
  // must precede the lowest coefficient.
  const int runs[4][2] = {{3, 1}, {2, 0}, {2, 0}, {2, 1}};  // zerosLeft, run_before
  for (auto &r : runs) {
    se.val1 = r[1];
    se.length = r[0] - 1;
    write_run_before(&se, &w.dp);
  }
  // Splits as 0000100, 011, 1, 0010, 111, 10, 1, 1, 01.
  EXPECT_EQ(w.t.bits(), "000010001110010111101101");
}

static void invalid_coeff_token(int cls, int total, int trailing)
{
  coeff_token(cls, total, trailing);
}

TEST(CavlcDeathTest, CombinationsWithoutCode)
{
  // Each case breaks a count limit: more trailing ones than coefficients, five coefficients in a
  // four-entry DC block, two zeros beside 15 coefficients, or a run longer than zerosLeft.
  // EXPECT_EXIT runs the call in a child process, so its exit does not end the test run.
  EXPECT_EXIT(invalid_coeff_token(0, 1, 2), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(invalid_coeff_token(3, 1, 2), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(chroma_dc_token(1, 5, 0), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(total_zeros(15, 2), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(run_before(1, 2), testing::ExitedWithCode(255), "");
}
