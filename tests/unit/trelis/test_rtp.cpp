// The RTP packet file reader: whole records, the end of the file, the header checks with their
// dump and statuses, and lengths, payload types and SSRCs that are not ours.
#include <cstdio>
#include <unistd.h>

#include "annexb.h"
#include "control_test_support.h"
#include "rtp.h"

namespace {

typedef std::vector<uint8_t> Bytes;

void put_le32(Bytes &out, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    out.push_back((uint8_t)(v >> (8 * i)));
}

// One record as the encoder lays it out; the fields may be set to anything.
struct Record {
  Bytes unit;                 // the NAL unit, header byte first
  uint8_t byte0 = 0x02;       // V 2, P 0, X 0, CC 0
  int marker = 1;
  int pt = 105;
  int seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0x12345678;
  int64_t length = -1;        // the packet length field; -1: the true length
  Bytes bytes() const
  {
    Bytes r;
    put_le32(r, length < 0 ? (uint32_t)(12 + unit.size()) : (uint32_t)length);
    put_le32(r, 0xFFFFFFFF);
    r.push_back(byte0);
    r.push_back((uint8_t)(marker | pt << 1));
    r.push_back((uint8_t)(seq & 0xFF));
    r.push_back((uint8_t)(seq >> 8));
    put_le32(r, timestamp);
    put_le32(r, ssrc);
    r.insert(r.end(), unit.begin(), unit.end());
    return r;
  }
};

class RtpReader : public ControlTest {
protected:
  std::string path_;
  NalUnit *nalu_ = nullptr;
  void open_bytes(const Bytes &bytes)
  {
    path_ = temp_file_with(bytes, "trelis_rtp");
    ASSERT_NE(path_, "");
    RTPOpenInputFile(path_.c_str());
    nalu_ = AllocNALU(MAX_CODED_FRAME_SIZE);
  }
  void open_records(const std::vector<Record> &records, size_t cut = 0)
  {
    Bytes all;
    for (const Record &r : records) {
      Bytes b = r.bytes();
      all.insert(all.end(), b.begin(), b.end());
    }
    all.resize(all.size() - cut);
    open_bytes(all);
  }
  void TearDown() override
  {
    AnnexbCloseInputFile();
    free_nalu(nalu_);
    if (!path_.empty())
      unlink(path_.c_str());
    ControlTest::TearDown();
  }
};

TEST_F(RtpReader, WholeRecordsThenTheEnd)
{
  Record sps, slice, fill;
  sps.unit = Bytes{0x67, 0x42, 0x00, 0x1e};
  slice.unit = Bytes{0xA5, 0x88, 0x84};   // forbidden bit, nal_ref_idc 1, IDR
  // Marker, sequence number and timestamp may take any value; gaps are not noticed.
  slice.marker = 0;
  slice.seq = 4711;
  slice.timestamp = 0xFFFFFFF0u;
  fill.unit = Bytes{0x0C};
  fill.seq = 3;
  open_records({sps, slice, fill});

  EXPECT_EQ(GetRTPNALU(nalu_), 4);
  EXPECT_EQ(nalu_->nal_unit_type, 7);
  EXPECT_EQ(nalu_->nal_reference_idc, 3);
  EXPECT_EQ(nalu_->forbidden_bit, 0);
  EXPECT_EQ(nalu_->startcodeprefix_len, 0);   // not touched
  EXPECT_EQ(Bytes(nalu_->buf, nalu_->buf + 4), sps.unit);
  EXPECT_EQ(GetRTPNALU(nalu_), 3);
  EXPECT_EQ(nalu_->nal_unit_type, 5);
  EXPECT_EQ(nalu_->nal_reference_idc, 1);
  EXPECT_EQ(nalu_->forbidden_bit, 1);
  EXPECT_EQ(GetRTPNALU(nalu_), 1);
  EXPECT_EQ(nalu_->nal_unit_type, 12);
  EXPECT_EQ(GetRTPNALU(nalu_), 0);
  EXPECT_EQ(nalu_->len, 0);
  EXPECT_EQ(GetRTPNALU(nalu_), 0);
}

TEST_F(RtpReader, EndInsideTheLengthFieldIsTheEnd)
{
  Record a;
  a.unit = Bytes{0x67, 0x11};
  Bytes b = a.bytes();
  b.push_back(0x10);
  b.push_back(0x00);   // two bytes of the next length field
  open_bytes(b);
  EXPECT_EQ(GetRTPNALU(nalu_), 2);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetRTPNALU(nalu_), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The cut record is named, as the cuts inside its other fields are.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: RTPReadPacket: the file ends inside the length field of a packet record (2 of 4 bytes): "
            "the stream is cut, its last packet is lost\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetRTPNALU(nalu_), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RtpReader, RepeatedPacketIsDropped)
{
  // Each packet delivered twice; a packet whose number only comes back later (wrapped, or
  // after others) is no repeat.
  Record a, b, c;
  a.unit = Bytes{0x67, 0x11};
  a.seq = 7;
  b.unit = Bytes{0x68, 0x22, 0x33};
  b.seq = 8;
  c.unit = Bytes{0x06, 0x44};
  c.seq = 7;
  open_records({a, a, b, b, b, c});
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetRTPNALU(nalu_), 2);
  EXPECT_EQ(nalu_->nal_unit_type, 7);
  EXPECT_EQ(GetRTPNALU(nalu_), 3);
  EXPECT_EQ(nalu_->nal_unit_type, 8);
  EXPECT_EQ(GetRTPNALU(nalu_), 2);
  EXPECT_EQ(nalu_->nal_unit_type, 6);
  EXPECT_EQ(GetRTPNALU(nalu_), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: RTP packet 7 repeats the sequence number of the packet before it: dropped\n"
            "Warning: RTP packet 8 repeats the sequence number of the packet before it: dropped\n"
            "Warning: RTP packet 8 repeats the sequence number of the packet before it: dropped\n");
}

TEST_F(RtpReader, FirstPacketOfAFileIsNoRepeat)
{
  // The number of the last packet of one file says nothing about the first of the next.
  Record a;
  a.unit = Bytes{0x67, 0x11};
  a.seq = 0;
  open_records({a});
  EXPECT_EQ(GetRTPNALU(nalu_), 2);
  AnnexbCloseInputFile();
  unlink(path_.c_str());
  free_nalu(nalu_);
  open_records({a});
  EXPECT_EQ(GetRTPNALU(nalu_), 2);
}

TEST_F(RtpReader, PacketWithoutPayloadIsSkipped)
{
  Record empty, sps;
  empty.seq = 9;
  sps.unit = Bytes{0x67, 0x11};
  open_records({empty, empty, sps});
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetRTPNALU(nalu_), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "GetRTPNALU: RTP packet 9 carries no NAL unit, skipped\n"
            "GetRTPNALU: RTP packet 9 carries no NAL unit, skipped\n");
  EXPECT_EQ(GetRTPNALU(nalu_), 0);
}

TEST_F(RtpReader, LargestPacket)
{
  Record big;
  big.unit.assign(65495, 0x55);
  big.unit[0] = 0x65;
  open_records({big});
  EXPECT_EQ(GetRTPNALU(nalu_), 65495);
  EXPECT_EQ(nalu_->buf[65494], 0x55);
}

// Damaged records: the message on standard output (the fatal exit repeats it on standard error)
// and the status the shell sees.
TEST_F(RtpReader, TruncatedRecords)
{
  Record a;
  a.unit = Bytes{0x67, 0x11, 0x22, 0x33};
  struct Case { size_t cut; int status; const char *message; };
  const Case cases[] = {
    {18, 255, "RTPReadPacket: File corruption, could not read Timestamp, exit"},   // 2 time bytes left
    {15, 255, "RTPReadPacket: File corruption, could not read 16 bytes"},        // 1 packet byte left
    {1, 255, "RTPReadPacket: File corruption, could not read 16 bytes"},
  };
  for (const Case &c : cases) {
    AnnexbCloseInputFile();
    free_nalu(nalu_);
    open_records({a}, c.cut);
    EXPECT_EXIT(
        {
          int r = GetRTPNALU(nalu_);
          fprintf(stderr, "returned %d\n", r);
        },
        ::testing::ExitedWithCode(c.status), c.message)
        << c.cut;
    unlink(path_.c_str());
  }
}

TEST_F(RtpReader, LengthFieldsOfEveryBadKind)
{
  // Checked before anything is read into the packet buffer; a length the file cannot hold is
  // a truncated packet.
  struct Case { int64_t length; int status; const char *message; };
  const Case cases[] = {
    {0, 244, "packet length 0 outside the range 12 to 65507"},
    {11, 244, "packet length 11 outside the range 12 to 65507"},
    {65508, 244, "packet length 65508 outside the range 12 to 65507"},
    {0xFFFFFFFFll, 244, "packet length 4294967295 outside the range 12 to 65507"},
    {0x80000010ll, 244, "packet length 2147483664 outside"},
    {65507, 255, "could not read 65507 bytes"},
    {17, 255, "could not read 17 bytes"},
  };
  for (const Case &c : cases) {
    AnnexbCloseInputFile();
    free_nalu(nalu_);
    Record r;
    r.unit = Bytes{0x67, 0x11, 0x22, 0x33};
    r.length = c.length;
    open_records({r});
    EXPECT_EXIT(GetRTPNALU(nalu_), ::testing::ExitedWithCode(c.status), c.message) << c.length;
    unlink(path_.c_str());
  }
}

TEST_F(RtpReader, PayloadTypeAndSsrcMustBeOurs)
{
  Record pt, ssrc;
  pt.unit = ssrc.unit = Bytes{0x67, 0x11};
  pt.pt = 96;
  ssrc.ssrc = 0x12345679;
  open_records({pt});
  EXPECT_EXIT(GetRTPNALU(nalu_), ::testing::ExitedWithCode(244), "payload type 96, expected 105");
  AnnexbCloseInputFile();
  free_nalu(nalu_);
  unlink(path_.c_str());
  open_records({ssrc});
  EXPECT_EXIT(GetRTPNALU(nalu_), ::testing::ExitedWithCode(244), "SSRC 0x12345679, expected 0x12345678");
}

TEST(RtpHeader, InconsistentHeaderIsDumped)
{
  struct Case { uint8_t byte0; const char *fields; };
  const Case cases[] = {
    {0x12, "Version (V): 2\nPadding (P): 0\nExtension (X): 0\nCSRC count (CC): 1\n"},
    {0x01, "Version (V): 1\nPadding (P): 0\nExtension (X): 0\nCSRC count (CC): 0\n"},
    {0x06, "Version (V): 2\nPadding (P): 1\nExtension (X): 0\nCSRC count (CC): 0\n"},
    {0x0A, "Version (V): 2\nPadding (P): 0\nExtension (X): 1\nCSRC count (CC): 0\n"},
  };
  for (const Case &c : cases) {
    Record r;
    r.unit = Bytes{0x67, 0x11};
    r.byte0 = c.byte0;
    r.seq = 0x0102;
    r.timestamp = 3000;
    Bytes record = r.bytes();
    Bytes packet(65508, 0), payload(65508, 0);
    std::copy(record.begin() + 8, record.end(), packet.begin());
    RtpPacket p{};
    p.packet = packet.data();
    p.payload = payload.data();
    p.packlen = (int)record.size() - 8;
    char dump[200];
    snprintf(dump, sizeof dump, "%02x d3 02 01 b8 0b 00 00 78 56 34 12 67 11 00 00 00 00 00 00 00 00 00 00 "
             "00 00 00 00 00 00 ", c.byte0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DecomposeRTPpacket(&p), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("DecomposeRTPpacket, RTP header consistency problem, header follows\n") + dump +
                  c.fields +
                  "Marker bit (M): 1\nPayload Type (PT): 105\nSequence Number: 258\nTimestamp: 3000\n"
                  "SSRC: 305419896\n")
        << (int)c.byte0;
  }
}

TEST_F(RtpReader, InconsistentHeaderEndsTheRun)
{
  Record r;
  r.unit = Bytes{0x67, 0x11};
  r.byte0 = 0x12;   // CC = 1
  open_records({r});
  EXPECT_EXIT(GetRTPNALU(nalu_), ::testing::ExitedWithCode(68), "Errors reported by DecomposePacket\\(\\), exit");
}

TEST(RtpOpen, MissingFile)
{
  EXPECT_EXIT(RTPOpenInputFile("/nonexistent-dir/in.rtp"), ::testing::ExitedWithCode(244),
              "Cannot open RTP file '/nonexistent-dir/in.rtp'");
}

}  // namespace
