// The RTP packet file writer: record and packet header bytes, sequence numbers, timestamps,
// the marker bit, and its failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "nalu.h"
#include "rtp.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RtpWriter : public testing::Test {
 protected:
  std::string path;
  void SetUp() override
  {
    path = testing::TempDir() + "brovan_rtp_" + std::to_string(getpid()) + ".rtp";
    RTPOpenOutputFile(path.c_str());
  }
  void TearDown() override
  {
    RTPCloseOutputFile();
    remove(path.c_str());
  }
  // Writes a unit of len bytes (header byte included) with the given header fields.
  int write_unit(int len, int type, int ref_idc, int start_code_len, unsigned char fill = 0x11)
  {
    NalUnit *n = AllocNALU(len > 0 ? len : 1);
    n->len = len;
    n->nal_unit_type = type;
    n->nal_reference_idc = ref_idc;
    n->forbidden_bit = 0;
    n->startcodeprefix_len = start_code_len;
    for (int i = 1; i < len; i++)
      n->buf[i] = (unsigned char)(fill + i);
    int bits = RTPWriteNALU(n);
    free_nalu(n);
    return bits;
  }
};

// The packets of a file: offset of each record.
std::vector<size_t> records(const Bytes &file)
{
  std::vector<size_t> at;
  size_t i = 0;
  while (i + 8 <= file.size()) {
    at.push_back(i);
    i += 8 + (file[i] | file[i + 1] << 8 | file[i + 2] << 16 | (size_t)file[i + 3] << 24);
  }
  EXPECT_EQ(i, file.size());
  return at;
}

unsigned le32(const Bytes &b, size_t at)
{
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (unsigned)b[at + 3] << 24;
}

}  // namespace

TEST_F(RtpWriter, FirstPacketOfTheFile)
{
  // An SPS of 10 bytes with a four-byte start code.
  EXPECT_EQ(write_unit(10, 7, 3, 4), 80);
  RTPCloseOutputFile();
  const Bytes expected = {0x16, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,   // record: 12 + 10, -1
                          0x02, 0xD3, 0x00, 0x00,                           // V 2, M 1, PT 105, seq 0
                          0x00, 0x00, 0x00, 0x00,                           // timestamp 0
                          0x78, 0x56, 0x34, 0x12,                           // SSRC
                          0x67, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A};
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(RtpWriter, SequenceNumbersAndMarker)
{
  for (int i = 0; i < 300; i++)
    write_unit(3, 1, 2, i == 299 ? 3 : 4);
  RTPCloseOutputFile();
  Bytes file = read_file(path);
  std::vector<size_t> at = records(file);
  ASSERT_EQ(at.size(), 300u);
  for (size_t k = 0; k < at.size(); k++) {
    EXPECT_EQ(file[at[k] + 10] | file[at[k] + 11] << 8, (int)k);
    EXPECT_EQ(file[at[k] + 9], k == 299 ? 0xD2 : 0xD3);   // the marker follows the start code
    EXPECT_EQ(file[at[k] + 20], 0x41);                     // nal_ref_idc 2, type 1
  }
  // The 300th packet: sequence number 299 = 0x012B.
  EXPECT_EQ(file[at[299] + 10], 0x2B);
  EXPECT_EQ(file[at[299] + 11], 0x01);
}

TEST_F(RtpWriter, SequenceNumberWrapsAfter65536Packets)
{
  for (int i = 0; i < 65537; i++)
    write_unit(1, 12, 0, 4);
  RTPCloseOutputFile();
  Bytes file = read_file(path);
  ASSERT_EQ(file.size(), 65537u * 21);
  EXPECT_EQ(file[65535 * 21 + 10] | file[65535 * 21 + 11] << 8, 65535);
  EXPECT_EQ(file[65536 * 21 + 10] | file[65536 * 21 + 11] << 8, 0);
}

TEST_F(RtpWriter, TimestampsFollowTheTemporalReference)
{
  // Parameter sets before the first slice carry timestamp 0; then 1000 per step of the
  // temporal reference, wrapping at 256, and backwards for a B picture or a fall of up to 10.
  const int tr[] = {0, 2, 1, 254, 0, 5, 0};
  const unsigned expected[] = {0, 2000, 1000, 254000, 256000, 261000, 256000};
  write_unit(4, 7, 3, 4);
  for (int k = 0; k < 7; k++) {
    RTPAdvanceTimestamp(tr[k]);
    write_unit(4, 1, 2, 4);
    RTPAdvanceTimestamp(tr[k]);   // a second slice of the same picture
    write_unit(4, 1, 2, 4);
  }
  RTPCloseOutputFile();
  Bytes file = read_file(path);
  std::vector<size_t> at = records(file);
  ASSERT_EQ(at.size(), 15u);
  EXPECT_EQ(le32(file, at[0] + 12), 0u);
  for (int k = 0; k < 7; k++) {
    EXPECT_EQ(le32(file, at[1 + 2 * k] + 12), expected[k]) << k;
    EXPECT_EQ(le32(file, at[2 + 2 * k] + 12), expected[k]) << k;
  }
}

TEST_F(RtpWriter, LargestUnitAndOneTooLarge)
{
  EXPECT_EQ(write_unit(64999, 5, 3, 4), 64999 * 8);
  RTPCloseOutputFile();
  Bytes file = read_file(path);
  ASSERT_EQ(file.size(), 8u + 12 + 64999);
  EXPECT_EQ(le32(file, 0), 12u + 64999);
  RTPOpenOutputFile(path.c_str());
  EXPECT_EXIT(write_unit(65000, 5, 3, 4), testing::ExitedWithCode(244),
              "RTPWriteNALU: a NAL unit of 65000 bytes does not fit an RTP packet");
}

TEST(RtpWriterFailures, OpenAndWrite)
{
  EXPECT_EXIT(RTPOpenOutputFile("/nonexistent-dir/out.rtp"), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(
      {
        RTPOpenOutputFile("/dev/full");
        NalUnit *n = AllocNALU(8);
        n->len = 8;
        n->nal_unit_type = 7;
        n->startcodeprefix_len = 4;
        RTPWriteNALU(n);
      },
      testing::ExitedWithCode(255), "");
}
