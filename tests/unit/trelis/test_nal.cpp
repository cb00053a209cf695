#include <cstdio>
#include <unistd.h>

#include "annexb.h"
#include "control_test_support.h"
#include "nal.h"

namespace {

std::vector<uint8_t> to_rbsp(std::vector<uint8_t> payload)
{
  std::vector<uint8_t> buf = {0x65};
  buf.insert(buf.end(), payload.begin(), payload.end());
  NalUnit *n = make_nalu(5, 3, payload);
  nalu_to_rbsp(n);
  std::vector<uint8_t> out(n->buf + 1, n->buf + n->len);
  free_nalu(n);
  return out;
}

TEST(Rbsp, EmulationPreventionRemoval)
{
  struct Case { std::vector<uint8_t> in, out; };
  const Case cases[] = {
    {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
    {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
    {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
    {{0x00, 0x03}, {0x00, 0x03}},
    {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x11, 0x00, 0x00, 0x03}, {0x11, 0x00, 0x00}},   // a cabac_zero_word at the end
    {{}, {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(to_rbsp(c.in), c.out);
}

TEST(Rbsp, EndOfData)
{
  const uint8_t a[4] = {0x12, 0x80, 0x00, 0x00};
  EXPECT_EQ(find_rbsp_end(a, 4), 2);
  const uint8_t b[1] = {0x01};
  EXPECT_EQ(find_rbsp_end(b, 1), 1);
  const uint8_t z[3] = {0, 0, 0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(find_rbsp_end(z, 3), 0);
  EXPECT_EQ(find_rbsp_end(z, 0), 0);   // no bytes: nothing before the buffer is read
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " Panic: All zero data sequence in RBSP \n Panic: All zero data sequence in RBSP \n");
  free_nalu(nullptr);
}

// Annex B reading from a temporary file.
class AnnexB : public ControlTest {
protected:
  std::string path_;
  void open_bytes(const std::vector<uint8_t> &bytes)
  {
    path_ = temp_file_with(bytes, "trelis_annexb");
    ASSERT_NE(path_, "");
    reset_annexb_state();
    AnnexbOpenInputFile(path_.c_str());
  }
  void TearDown() override
  {
    AnnexbCloseInputFile();
    if (!path_.empty())
      unlink(path_.c_str());
    ControlTest::TearDown();
  }
};

TEST_F(AnnexB, UnitsWithLeadingAndTrailingZeros)
{
  // A leading zero and a 4-byte start code; one trailing zero, then the next 4-byte start code;
  // a 3-byte start code; zeros at the file end.
  open_bytes({0x00, 0x00, 0x00, 0x00, 0x01, 0x67, 0xaa, 0x00,
              0x00, 0x00, 0x00, 0x01, 0x68, 0xbb,
              0x00, 0x00, 0x01, 0x65, 0xcc, 0xdd, 0x00, 0x00});
  NalUnit *n = AllocNALU(1000);
  EXPECT_EQ(GetAnnexbNALU(n), 8);
  EXPECT_EQ(n->startcodeprefix_len, 4);
  EXPECT_EQ(n->len, 2);
  EXPECT_EQ(n->nal_unit_type, 7);
  EXPECT_EQ(n->nal_reference_idc, 3);
  EXPECT_EQ(GetAnnexbNALU(n), 6);
  EXPECT_EQ(n->startcodeprefix_len, 4);
  EXPECT_EQ(n->len, 2);
  EXPECT_EQ(n->buf[1], 0xbb);
  EXPECT_EQ(GetAnnexbNALU(n), 8);
  EXPECT_EQ(n->startcodeprefix_len, 3);
  EXPECT_EQ(n->len, 3);
  EXPECT_EQ(n->nal_unit_type, 5);
  EXPECT_EQ(GetAnnexbNALU(n), 0);
  EXPECT_EQ(GetAnnexbNALU(n), 0);
  free_nalu(n);
}

TEST_F(AnnexB, StartCodeErrors)
{
  struct Case { std::vector<uint8_t> bytes; const char *message; };
  const Case cases[] = {
    {{}, "GetAnnexbNALU can't read start code\n"},
    {{0x00, 0x01, 0x65}, "GetAnnexbNALU: no Start Code at the begin of the NALU, return -1\n"},
    {{0x00, 0x00, 0x02, 0x65}, "GetAnnexbNALU: no Start Code at the begin of the NALU, return -1\n"},
    {{0x00, 0x00, 0x00}, "GetAnnexbNALU can't read start code\n"},
  };
  for (const Case &c : cases) {
    AnnexbCloseInputFile();
    open_bytes(c.bytes);
    NalUnit *n = AllocNALU(100);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetAnnexbNALU(n), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    free_nalu(n);
    unlink(path_.c_str());
  }
}

TEST_F(AnnexB, LeadingZerosOnlyBeforeTheFirstUnit)
{
  open_bytes({0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09});
  NalUnit *n = AllocNALU(100);
  // Two of the zero bytes are trailing zeros of the first unit: counted, not in its payload.
  EXPECT_EQ(GetAnnexbNALU(n), 7);
  EXPECT_EQ(n->len, 2);
  // The second unit starts at its 4-byte start code with no leading zeros.
  EXPECT_EQ(GetAnnexbNALU(n), 5);
  EXPECT_EQ(n->startcodeprefix_len, 4);
  free_nalu(n);
}

TEST_F(AnnexB, OversizedUnitIsRefused)
{
  std::vector<uint8_t> bytes = {0x00, 0x00, 0x01, 0x65};
  bytes.resize(300, 0x55);
  open_bytes(bytes);
  NalUnit *n = AllocNALU(100);
  EXPECT_EXIT(GetAnnexbNALU(n), ::testing::ExitedWithCode(244), "NAL unit longer than the buffer of 100 bytes");
  free_nalu(n);
}

TEST(ZeroByte, WarningsForParameterSetsAndFirstSliceOfAccessUnit)
{
  reset_annexb_state();
  NalUnit sps{}, pps{}, slice{}, slice2{};
  sps.nal_unit_type = 7;
  sps.startcodeprefix_len = 3;
  pps.nal_unit_type = 8;
  pps.startcodeprefix_len = 4;
  slice.nal_unit_type = 5;
  slice.startcodeprefix_len = 3;
  slice2.nal_unit_type = 1;
  slice2.startcodeprefix_len = 3;
  testing::internal::CaptureStdout();
  warn_missing_zero_byte_non_vcl(&sps);    // warned (SPS)
  warn_missing_zero_byte_non_vcl(&pps);    // 4-byte code: no warning
  warn_missing_zero_byte_vcl(&slice);      // not first in its access unit
  warn_missing_zero_byte_vcl(&slice2);     // first VCL after a VCL unit: tested, warned
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "warning: zero_byte shall exist\nwarning: zero_byte shall exist\n");
}

}  // namespace
