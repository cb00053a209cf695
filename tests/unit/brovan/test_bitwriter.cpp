// Bit sink, Exp-Golomb and fixed-length writers, CAVLC mappings and the element-kind table.
#include <gtest/gtest.h>

#include <set>

#include "bitstream_test_util.h"
#include "global.h"
#include "slice.h"
#include "vlc.h"

// Compares what the bit writers put out with literal strings of 0s and 1s, and in many cases the
// returned length with the string's size. Tests of the plain writers pass a bitstream directly;
// tests of syntax elements go through a DataPartition, where a map function first turns val1 and
// val2 into a code number. Most cases start from a fresh TestStream, and bits() shows all that was
// written to it so far, so later checks in a test include earlier writes. The pattern mapping also
// depends on the global img->yuv_format.
TEST(BitWriter, UnsignedExpGolomb)
{
  struct {
    int value;
    const char *code;
  } cases[] = {{0, "1"}, {1, "010"}, {2, "011"}, {3, "00100"}, {7, "0001000"}, {14, "0001111"},
               {65534, "0000000000000001111111111111111"}};
  for (auto &c : cases) {
    TestStream t;
    int bits = write_ue("SH: test", c.value, &t.bs);
    EXPECT_EQ(t.bits(), c.code) << c.value;
    EXPECT_EQ(bits, (int)std::string(c.code).size()) << c.value;
  }
}

TEST(BitWriter, SignedExpGolomb)
{
  // A positive v becomes code number 2v - 1 and any other -2v. So -26 becomes 52, written as 53 =
  // 110101 behind five zeros.
  struct {
    int value;
    const char *code;
  } cases[] = {{0, "1"}, {1, "010"}, {-1, "011"}, {2, "00100"}, {-2, "00101"}, {3, "00110"},
               {-26, "00000110101"}};
  for (auto &c : cases) {
    TestStream t;
    EXPECT_EQ(write_se("SH: test", c.value, &t.bs), (int)std::string(c.code).size());
    EXPECT_EQ(t.bits(), c.code) << c.value;
  }
}

TEST(BitWriter, SingleBitsFillBytes)
{
  TestStream t;
  EXPECT_EQ(write_u1("SPS: flag", 1, &t.bs), 1);
  // Bits gather in pending_byte from the low end, and bits_to_go tells how many are still missing.
  // The eighth bit moves the byte to the buffer and resets both.
  EXPECT_EQ(t.bs.pending_byte, 1);
  EXPECT_EQ(t.bs.bits_to_go, 7);
  for (int i = 0; i < 7; i++)
    write_u1("SPS: flag", 3, &t.bs);  // only bit 0 counts
  EXPECT_EQ(t.bs.byte_count, 1);
  EXPECT_EQ(t.buffer[0], 0xFF);
  EXPECT_EQ(t.bs.bits_to_go, 8);
  EXPECT_EQ(t.bs.pending_byte, 0);
}

TEST(BitWriter, FixedLengthValues)
{
  TestStream t;
  EXPECT_EQ(write_un(8, "SPS: profile_idc", 100, &t.bs), 8);
  EXPECT_EQ(t.bs.byte_count, 1);
  EXPECT_EQ(t.bs.bits_to_go, 8);
  EXPECT_EQ(t.buffer[0], 100);
  // Only the low n bits, most significant first, across a byte boundary.
  EXPECT_EQ(write_un(4, "x", 0x35, &t.bs), 4);
  EXPECT_EQ(write_un(12, "x", 0xABC, &t.bs), 12);
  EXPECT_EQ(t.bits(), "01100100" "0101" "101010111100");
  // A width of zero is allowed: it writes nothing and returns 0.
  EXPECT_EQ(write_un(0, "x", 1, &t.bs), 0);
  TestStream w;
  // The widest case, with the top bit set, so the value is a negative int when it reaches the
  // writer.
  write_un(32, "x", (int)0x80000001u, &w.bs);
  EXPECT_EQ(w.bytes(), (std::vector<byte>{0x80, 0, 0, 1}));
}

TEST(BitWriter, IntraPredMode)
{
  TestStream t;
  DataPartition dp = {&t.bs, NULL, {}};
  SyntaxElement se = {};
  se.kind = SE_INTRA_PRED_MODE;
  // -1 stands for the predicted mode and costs one bit, a 1. Any other mode is a 0 followed by
  // three bits, so 5 gives 0101.
  se.val1 = -1;
  EXPECT_EQ(uvlc_write_intra_pred_mode(&se, &dp), 1);
  se.val1 = 5;
  EXPECT_EQ(uvlc_write_intra_pred_mode(&se, &dp), 4);
  EXPECT_EQ(t.bits(), "1" "0101");
  EXPECT_EQ(t.bs.has_data, 1);
}

// Runs a mapping through the whole element writer and returns the bits, so that a case checks the
// code number and its Exp-Golomb form together.
static std::string uvlc_bits(void (*map)(int, int, int *, int *), int v1, int v2)
{
  TestStream t;
  DataPartition dp = {&t.bs, NULL, {}};
  SyntaxElement se = {};
  se.val1 = v1;
  se.val2 = v2;
  se.map_fn = map;
  uvlc_write_syntax_element(&se, &dp);
  return t.bits();
}

TEST(BitWriter, CodedBlockPatternMapping)
{
  img->yuv_format = 1;
  // 47 is chroma 2 and luma 15 (2 * 16 + 15), the shortest code for intra macroblocks; for inter
  // it is pattern 0.
  EXPECT_EQ(uvlc_bits(cbp_intra_to_code, 47, 0), "1");
  EXPECT_EQ(uvlc_bits(cbp_intra_to_code, 0, 0), "00100");
  EXPECT_EQ(uvlc_bits(cbp_inter_to_code, 0, 0), "1");
  EXPECT_EQ(uvlc_bits(cbp_inter_to_code, 16, 0), "010");
  // Without chroma only the 16 luma patterns remain, and they have a table of their own.
  img->yuv_format = 0;
  EXPECT_EQ(uvlc_bits(cbp_intra_to_code, 15, 0), "1");
  EXPECT_EQ(uvlc_bits(cbp_inter_to_code, 0, 0), "1");
  EXPECT_EQ(uvlc_bits(cbp_intra_to_code, 0, 0), "010");
  // 4:4:4 codes chroma patterns like 4:2:0.
  img->yuv_format = 3;
  EXPECT_EQ(uvlc_bits(cbp_intra_to_code, 47, 0), "1");
  // img is global, so 4:2:0 is put back for whatever runs next.
  img->yuv_format = 1;

  // Each column is a one-to-one mapping onto the code numbers.
  for (int chroma = 0; chroma < 2; chroma++)
    for (int col = 0; col < 2; col++) {
      int n = chroma ? 48 : 16;
      std::set<int> seen;
      for (int cbp = 0; cbp < n; cbp++)
        seen.insert(cbp_to_code_table[chroma][cbp][col]);
      // With n different values and n - 1 as the largest, no code number is used twice and none is
      // skipped.
      EXPECT_EQ((int)seen.size(), n);
      EXPECT_EQ(*seen.rbegin(), n - 1);
    }
}

TEST(BitWriter, LevelRunMappings)
{
  EXPECT_EQ(uvlc_bits(level_run_16_to_code, 0, 0), "1");  // end of block
  EXPECT_EQ(uvlc_bits(level_run_16_to_code, 1, 0), "010");
  // A negative level takes the code number after that of its positive twin: 1 gives 1 and -1 gives
  // 2.
  EXPECT_EQ(uvlc_bits(level_run_16_to_code, -1, 0), "011");
  EXPECT_EQ(uvlc_bits(level_run_16_to_code, 4, 0), "000011110");   // table 29 -> code 29
  EXPECT_EQ(uvlc_bits(level_run_16_to_code, 5, 0), "00000100000"); // (5-4)*32 -> code 31
  EXPECT_EQ(uvlc_bits(level_run_16_to_code, -2, 1), "000010011");  // table 17, sign -> code 18
  EXPECT_EQ(uvlc_bits(level_run_16_to_code, 1, 10), "00000110100"); // beyond table: 32+20-1
  EXPECT_EQ(uvlc_bits(level_run_chroma_dc_to_code, 2, 0), "00100");
  EXPECT_EQ(uvlc_bits(level_run_chroma_dc_to_code, 1, 1), "00110");
  // Level 1 after a run of 2 is code 11 and the sign makes it 12, written as 13 = 1101 behind
  // three zeros.
  EXPECT_EQ(uvlc_bits(level_run_chroma_dc_to_code, -1, 2), "0001101");
  EXPECT_EQ(uvlc_bits(level_run_chroma_dc_to_code, 3, 0), "0001000");  // (3-2)*8 -> code 7
}

TEST(BitWriter, AlignWithOneBits)
{
  img->type = P_SLICE;
  stats->bit_use_stuffing_bits[P_SLICE] = 0;
  TestStream t;
  write_un(3, "x", 5, &t.bs);
  align_with_one_bits(&t.bs);
  // 101 filled up with five ones is 10111111, and those five are booked as stuffing for the
  // current slice type.
  EXPECT_EQ(t.bytes(), std::vector<byte>{0xBF});
  EXPECT_EQ(t.bs.bits_to_go, 8);
  EXPECT_EQ(stats->bit_use_stuffing_bits[P_SLICE], 5);
  // On a byte boundary the call must add neither bits nor statistics.
  align_with_one_bits(&t.bs);
  EXPECT_EQ(t.bs.byte_count, 1);
  EXPECT_EQ(stats->bit_use_stuffing_bits[P_SLICE], 5);
}

TEST(BitWriter, HeaderElementsDoNotMarkData)
{
  TestStream t;
  DataPartition dp = {&t.bs, uvlc_write_syntax_element, {}};
  SyntaxElement se = {};
  se.map_fn = ue_to_code;
  se.kind = SE_HEADER;
  se.val1 = 0;
  EXPECT_EQ(uvlc_write_syntax_element(&se, &dp), 1);
  EXPECT_EQ(t.bs.has_data, 0);
  se.kind = SE_MB_HEADER;  // a single-bit code still marks the partition
  EXPECT_EQ(uvlc_write_syntax_element(&se, &dp), 1);
  EXPECT_EQ(t.bs.has_data, 1);
  EXPECT_EQ(t.bits(), "11");
  // The writer leaves the pattern it wrote in the element.
  EXPECT_EQ(se.bit_pattern, 1u);
}

TEST(BitWriter, FixedToStreamWritesLowBits)
{
  TestStream t;
  SyntaxElement se = {};
  se.length = 5;
  // Length and pattern are set by hand, as no mapping runs here. The low five bits of 0xE5 are
  // 00101.
  se.bit_pattern = 0xFFE5;
  EXPECT_EQ(write_fixed_to_stream(&se, &t.bs), 5);
  EXPECT_EQ(t.bits(), "00101");
}

TEST(BitWriter, ElementKindPartitions)
{
  // Intra residual goes to partition 1 and inter residual to 2, while headers, vectors and coded
  // block patterns stay in 0, which the other two depend on.
  const int *split = syntax_element_partition_split;
  EXPECT_EQ(split[SE_CHROMA_AC_INTER], 2);
  EXPECT_EQ(split[SE_LUMA_INTER], 2);
  EXPECT_EQ(split[SE_LUMA_DC_INTRA], 1);
  EXPECT_EQ(split[SE_CHROMA_AC_INTRA], 1);
  EXPECT_EQ(split[SE_CBP_INTRA], 0);
  EXPECT_EQ(split[SE_CBP_INTER], 0);
  EXPECT_EQ(split[SE_MVD], 0);
  EXPECT_EQ(split[SE_DELTA_QUANT_INTER], 0);
  EXPECT_EQ(split[SE_HEADER], 0);
  // Without data partitioning each kind must land in the single partition, 0.
  for (int k = 0; k < SE_KIND_COUNT; k++)
    EXPECT_EQ(syntax_element_partition_plain[k], 0);
}
