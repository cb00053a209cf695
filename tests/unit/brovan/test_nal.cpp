// RBSP trailing bits, emulation prevention, cabac_zero_words, NAL unit header and the Annex B
// byte-stream writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "annexb.h"
#include "bitstream_test_util.h"
#include "global.h"
#include "nal.h"
#include "nalu.h"
#include "vlc.h"

namespace {

// Checks the steps that turn raw payload bits into NAL units and write those to a file. The ebsp()
// helper runs rbsp_to_ebsp on its own copy of the input, so a test can state input and output as
// plain byte lists. Later tests pass through rbsp_to_nalu and the Annex B writer, whose file is
// read back and compared byte for byte. The tests share the global input, img and stats, and the
// payload scratch buffer lives from SetUp to TearDown.
class NalTest : public testing::Test {
 protected:
  void SetUp() override
  {
    input->SourceWidth = 176;
    input->SourceHeight = 144;
    img->auto_crop_right = img->auto_crop_bottom = 0;
    // The picture type picks the stats counter that CabacZeroWords reads,
    // bit_use_stuffing_bits[I_SLICE].
    img->type = I_SLICE;
    alloc_nal_payload_buffer();
  }
  void TearDown() override { free_nal_payload_buffer(); }

  std::vector<byte> ebsp(std::vector<byte> rbsp, int extra_min = 0)
  {
    size_t n = rbsp.size();
    // The conversion grows the data in place. At worst one byte is added for every two zeros, so
    // twice the length plus 64 also leaves room for stuffing.
    rbsp.resize(n * 2 + 64);
    int end = rbsp_to_ebsp(rbsp.data(), 0, (int)n, (int)n + extra_min);
    rbsp.resize(end);
    return rbsp;
  }
};

std::string temp_path(const char *name)
{
  return testing::TempDir() + "brovan_" + std::to_string(getpid()) + "_" + name;
}

std::vector<byte> read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<byte>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

typedef std::vector<byte> Bytes;

TEST_F(NalTest, EmulationPrevention)
{
  // The inserted 3 restarts the zero count, so the third zero and the 1 need no escape.
  EXPECT_EQ(ebsp({0, 0, 0, 1}), (Bytes{0, 0, 3, 0, 1}));
  EXPECT_EQ(ebsp({0, 0, 1}), (Bytes{0, 0, 3, 1}));
  EXPECT_EQ(ebsp({0, 0, 2}), (Bytes{0, 0, 3, 2}));
  EXPECT_EQ(ebsp({0, 0, 3}), (Bytes{0, 0, 3, 3}));
  EXPECT_EQ(ebsp({0, 0, 4}), (Bytes{0, 0, 4}));
  EXPECT_EQ(ebsp({0, 0, 0, 0}), (Bytes{0, 0, 3, 0, 0}));
  // Zeros three and four form a new pair after the first 3, hence a second escape before the
  // fifth.
  EXPECT_EQ(ebsp({0, 0, 0, 0, 0, 0}), (Bytes{0, 0, 3, 0, 0, 3, 0, 0}));
  EXPECT_EQ(ebsp({0, 1, 0, 0, 0x80}), (Bytes{0, 1, 0, 0, 0x80}));
  EXPECT_EQ(ebsp({0x25, 0, 0}), (Bytes{0x25, 0, 0}));  // nothing follows the zero pair
  EXPECT_EQ(ebsp({0, 0}), (Bytes{0, 0}));
}

TEST_F(NalTest, EmulationPreventionFromAnOffset)
{
  Bytes buf = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // The bytes before begin are neither rewritten nor counted as zeros.
  int end = rbsp_to_ebsp(buf.data(), 2, 6, 0);
  // Four payload bytes from offset 2 gain one escape: 2 + 4 + 1 = 7.
  EXPECT_EQ(end, 7);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + end), (Bytes{0, 0, 0, 0, 3, 0, 1}));
}

TEST_F(NalTest, CabacZeroWords)
{
  stats->bit_use_stuffing_bits[I_SLICE] = 0;
  EXPECT_EQ(ebsp({0x80}, 0), (Bytes{0x80}));
  EXPECT_EQ(stats->bit_use_stuffing_bits[I_SLICE], 0);
  // One missing byte still costs a whole 0 0 3. The counter takes 16 bits per zero word, not the
  // 3, and accumulates: two more words below make 48.
  EXPECT_EQ(ebsp({0x80}, 1), (Bytes{0x80, 0, 0, 3}));
  EXPECT_EQ(stats->bit_use_stuffing_bits[I_SLICE], 16);
  EXPECT_EQ(ebsp({0x80}, 4), (Bytes{0x80, 0, 0, 3, 0, 0, 3}));
  EXPECT_EQ(stats->bit_use_stuffing_bits[I_SLICE], 48);
  EXPECT_EQ(ebsp({0x80}, 3), (Bytes{0x80, 0, 0, 3}));
}

TEST_F(NalTest, TrailingBits)
{
  TestStream t;
  // 101, the stop bit 1 and four zeros give 1011 0000.
  write_un(3, "x", 5, &t.bs);
  sodb_to_rbsp(&t.bs);
  EXPECT_EQ(t.bytes(), Bytes{0xB0});
  EXPECT_EQ(t.bs.bits_to_go, 8);
  TestStream a;
  write_un(8, "x", 0x12, &a.bs);
  sodb_to_rbsp(&a.bs);
  EXPECT_EQ(a.bytes(), (Bytes{0x12, 0x80}));
  TestStream s;
  write_un(7, "x", 0, &s.bs);
  sodb_to_rbsp(&s.bs);
  EXPECT_EQ(s.bytes(), Bytes{0x01});
}

TEST_F(NalTest, RbspToNalu)
{
  byte rbsp[] = {0x42, 0, 0, 1, 0x80};
  NalUnit *n = AllocNALU(MAXRBSPSIZE);
  EXPECT_EQ(n->max_size, MAXRBSPSIZE);
  // Header byte, five payload bytes and one escape make 7.
  EXPECT_EQ(rbsp_to_nalu(rbsp, n, 5, NALU_TYPE_SPS, NALU_PRIORITY_HIGHEST, 0, 1), 7);
  EXPECT_EQ(n->buf[0], 0x67);
  EXPECT_EQ(n->startcodeprefix_len, 4);
  EXPECT_EQ(Bytes(n->buf, n->buf + n->len), (Bytes{0x67, 0x42, 0, 0, 3, 1, 0x80}));
  EXPECT_EQ(rbsp_to_nalu(rbsp, n, 1, NALU_TYPE_PPS, NALU_PRIORITY_HIGHEST, 0, 0), 2);
  EXPECT_EQ(n->buf[0], 0x68);
  EXPECT_EQ(n->startcodeprefix_len, 3);
  free_nalu(n);
  free_nalu(NULL);
}

TEST_F(NalTest, AnnexbStartCodes)
{
  std::string path = temp_path("annexb.264");
  AnnexbOpenOutputFile(path.c_str());
  NalUnit *n = AllocNALU(16);
  n->len = 5;
  n->nal_unit_type = NALU_TYPE_PPS;
  n->nal_reference_idc = 3;
  n->startcodeprefix_len = 4;
  n->buf[0] = 0x55;  // stale header byte: rebuilt from the fields
  n->buf[1] = 0xCE;
  n->buf[2] = 0x38;
  n->buf[3] = 0x80;
  n->buf[4] = 0x01;
  // The result counts bits with the start code: 8 x (4 + 5) = 72, then 8 x (3 + 5) = 64.
  EXPECT_EQ(AnnexbWriteNALU(n), 72);
  n->startcodeprefix_len = 3;
  EXPECT_EQ(AnnexbWriteNALU(n), 64);
  AnnexbCloseOutputFile();
  free_nalu(n);
  EXPECT_EQ(read_file(path), (Bytes{0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0x01,
                                     0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0x01}));
  remove(path.c_str());
}

TEST(NalDeathTest, AnnexbCannotOpen)
{
  EXPECT_EXIT(AnnexbOpenOutputFile("/nonexistent-dir/out.264"), testing::ExitedWithCode(255), "");
}

// Runs in the death test's child process, so nothing is closed or freed here.
static void write_to_full_device()
{
  AnnexbOpenOutputFile("/dev/full");
  NalUnit *n = AllocNALU(8);
  n->len = 2;
  n->nal_unit_type = NALU_TYPE_SPS;
  n->startcodeprefix_len = 4;
  AnnexbWriteNALU(n);
}

TEST(NalDeathTest, AnnexbWriteFailure)
{
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  EXPECT_EXIT(write_to_full_device(), testing::ExitedWithCode(255), "");
}

TEST_F(NalTest, SliceLargerThanTheStartUpScratchBuffer)
{
  // Lossless 4:4:4 at 12 bits codes more than four bytes a sample; the scratch copy follows.
  free_nal_payload_buffer();
  input->SourceWidth = input->SourceHeight = 16;
  alloc_nal_payload_buffer();
  Bytes rbsp(3000);
  // The 1 ends each run of zeros, so every group of five bytes grows to the same seven.
  for (size_t i = 0; i < rbsp.size(); i++)
    rbsp[i] = i % 5 == 4 ? 1 : 0;  // 0 0 0 0 1 ...
  Bytes out = ebsp(rbsp);
  Bytes want;
  for (int k = 0; k < 600; k++)
    want.insert(want.end(), {0, 0, 3, 0, 0, 3, 1});
  EXPECT_EQ(out, want);
  EXPECT_EQ(NAL_Payload_buffer_size, 3000);
}
