// The output sequence: parameter-set NAL units at the start, the NAL units of a coded picture
// (types, reference idc, four-byte start codes) and the output-mode checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "global.h"
#include "image.h"
#include "nal.h"
#include "nalu.h"
#include "parset.h"
#include "slice.h"
#include "vlc.h"

namespace {

// Checks whole output files: parameter sets and picture slices are sent through the output
// sequence, and the file is then split back into units and compared. The fixture zeroes the shared
// globals, points img at its own picture and names a file per process. A test generates parameter
// sets, starts the sequence, adds slices with two known bytes per partition, writes the picture
// and ends the sequence. split_annexb and split_rtp both yield Unit records, which lets the last
// test compare the two formats directly.
typedef std::vector<byte> Bytes;

// The header byte is kept apart from the payload so that type and reference idc can be checked on
// their own. For RTP the start code length is derived from the marker bit.
struct Unit {
  int start_code_len;
  int header;
  Bytes payload;
};

// Splits an Annex B byte stream at its start codes.
std::vector<Unit> split_annexb(const Bytes &s)
{
  std::vector<Unit> units;
  size_t i = 0;
  while (i + 3 <= s.size()) {
    int sc = 0;
    if (i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1)
      sc = 4;
    else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
      sc = 3;
    if (sc == 0) {
      ADD_FAILURE() << "no start code at " << i;
      break;
    }
    size_t begin = i + sc, end = begin;
    // A unit ends before 0 0 1 or 0 0 0 1, so the extra zero of a four-byte code goes to the next
    // unit. Emulation prevention keeps both patterns out of payloads.
    while (end < s.size() && !(end + 3 <= s.size() && s[end] == 0 && s[end + 1] == 0 &&
                               (s[end + 2] == 1 || (s[end + 2] == 0 && end + 3 < s.size() && s[end + 3] == 1))))
      end++;
    Unit u;
    u.start_code_len = sc;
    u.header = s[begin];
    u.payload.assign(s.begin() + begin + 1, s.begin() + end);
    units.push_back(u);
    i = end;
  }
  return units;
}

Bytes read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OutputTest : public testing::Test {
 protected:
  Picture picture;
  std::string path;
  void SetUp() override
  {
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(stats, 0, sizeof *stats);
    memset(&picture, 0, sizeof picture);
    input->ProfileIDC = 66;
    input->LevelIDC = 20;
    input->SourceWidth = 32;
    input->SourceHeight = 32;
    input->YUVFormat = 1;
    input->BitDepthLuma = input->BitDepthChroma = 8;
    input->NumberReferenceFrames = 1;
    img->yuv_format = 1;
    img->bitdepth_luma = img->bitdepth_chroma = 8;
    img->FrameSizeInMbs = img->PicSizeInMbs = 4;
    img->currentPicture = &picture;
    // The process id keeps test processes running in parallel from sharing a file.
    path = testing::TempDir() + "brovan_out_" + std::to_string(getpid()) + ".264";
    snprintf(input->OutputFile, sizeof input->OutputFile, "%s", path.c_str());
    alloc_nal_payload_buffer();
  }
  void TearDown() override
  {
    // Frees what the test left in the picture. Tests that free slices themselves also set
    // slice_count to 0, so nothing is freed twice.
    free_picture_slices(&picture);
    if (active_sps)
      free_parameter_sets();
    free_nal_payload_buffer();
    remove(path.c_str());
  }
  // A slice whose partitions each carry two aligned bytes, the first naming the partition.
  void add_slice(int type)
  {
    img->type = type;
    prepare_slice(0);
    // Fills as many partitions as prepare_slice set up. Two whole bytes leave the stream aligned,
    // so no trailing bits are needed.
    for (int p = 0; p < img->currentSlice->max_part_nr; p++) {
      Bitstream *bs = img->currentSlice->partArr[p].bitstream;
      write_un(8, "x", 0xA0 + p, bs);
      write_un(8, "x", 0x80, bs);
    }
  }
};

}  // namespace

TEST_F(OutputTest, ParameterSetsStartTheStream)
{
  input->GenerateMultiplePPS = 1;
  generate_parameter_sets();
  EXPECT_EQ(start_output_sequence(), 0);
  EXPECT_EQ(end_output_sequence(), 1);
  Bytes file = read_file(path);
  std::vector<Unit> units = split_annexb(file);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].header, 0x67);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(units[i].start_code_len, 4);
  for (int i = 1; i < 4; i++) {
    EXPECT_EQ(units[i].header, 0x68);
    // pic_parameter_set_id 0, 1, 2 as ue(v): 1, 010, 011
    int first = units[i].payload[0];
    // A leading 1 means id 0. Otherwise the two bits after the leading 0 hold id + 1: 010 gives 2
    // - 1 = 1 and 011 gives 3 - 1 = 2.
    int id = (first & 0x80) ? 0 : ((first >> 5) & 3) - 1;
    EXPECT_EQ(id, i - 1);
  }
  // Annex B start codes are part of the count, as the whole file length is compared.
  EXPECT_EQ(stats->bit_ctr_parametersets_n, (int)file.size() * 8);
}

TEST_F(OutputTest, PartitionedPictureUnits)
{
  input->PartitionMode = 1;
  generate_parameter_sets();
  start_output_sequence();
  // Read while the output is still open, so the parameter sets must have reached the file by now.
  // This length cuts them off below.
  size_t header_bytes = read_file(path).size();
  img->nal_reference_idc = 1;
  add_slice(P_SLICE);
  add_slice(P_SLICE);
  EXPECT_EQ(write_picture_nal_units(&picture), 0);
  end_output_sequence();
  Bytes file = read_file(path);
  std::vector<Unit> units = split_annexb(Bytes(file.begin() + header_bytes, file.end()));
  ASSERT_EQ(units.size(), 6u);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(units[i].start_code_len, 4);
    // Reference idc 2 with types 2, 3 and 4 gives 0x42, 0x43, 0x44, and the three partitions of
    // one slice precede those of the next.
    EXPECT_EQ(units[i].header, 2 << 5 | (2 + i % 3)) << i;  // A, B, C of a reference picture
    EXPECT_EQ(units[i].payload, (Bytes{(byte)(0xA0 + i % 3), 0x80}));
  }
  EXPECT_EQ(stats->bit_ctr, (int)(file.size() - header_bytes) * 8);
}

TEST_F(OutputTest, IdrAndNonReferencePictures)
{
  input->PartitionMode = 1;
  generate_parameter_sets();
  start_output_sequence();
  size_t header_bytes = read_file(path).size();

  // Set before add_slice and the write. The IDR picture is expected as a single unit even though
  // PartitionMode is 1.
  picture.idr_flag = 1;
  img->nal_reference_idc = 1;
  add_slice(I_SLICE);
  write_picture_nal_units(&picture);
  free_picture_slices(&picture);
  picture.slice_count = 0;

  picture.idr_flag = 0;
  input->PartitionMode = 0;
  img->nal_reference_idc = 0;
  add_slice(B_SLICE);
  write_picture_nal_units(&picture);
  free_picture_slices(&picture);
  picture.slice_count = 0;

  img->nal_reference_idc = 1;
  add_slice(P_SLICE);
  write_picture_nal_units(&picture);
  end_output_sequence();

  Bytes file = read_file(path);
  std::vector<Unit> units = split_annexb(Bytes(file.begin() + header_bytes, file.end()));
  // The written reference idc is not img->nal_reference_idc itself: 1 becomes 3 for the IDR
  // picture and 2 for the P picture, while 0 stays 0.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].header, 0x65);  // IDR, nal_ref_idc 3, one partition
  EXPECT_EQ(units[1].header, 0x01);  // non-reference slice
  EXPECT_EQ(units[2].header, 0x41);  // reference slice, nal_ref_idc 2
}

TEST_F(OutputTest, UnsupportedOutputMode)
{
  generate_parameter_sets();
  input->OutFileMode = 2;
  // Each check exits in its own child process, so the second one still runs with the same
  // settings.
  EXPECT_EXIT(start_output_sequence(), testing::ExitedWithCode(1), "Output File Mode 2 not supported");
  EXPECT_EXIT(end_output_sequence(), testing::ExitedWithCode(1), "Output File Mode 2 not supported");
}

// An RTP packet file split into its records: (header byte, rest of the NAL unit) per packet.
static std::vector<Unit> split_rtp(const Bytes &s)
{
  std::vector<Unit> units;
  size_t i = 0;
  while (i + 8 <= s.size()) {
    // A record starts with the packet length, lowest byte first, and four more bytes that are
    // skipped. The cast keeps the top byte from shifting into the sign of an int.
    size_t len = s[i] | s[i + 1] << 8 | s[i + 2] << 16 | (size_t)s[i + 3] << 24;
    // 13 is the 12-byte RTP header plus the NAL header byte.
    if (len < 13 || i + 8 + len > s.size()) {
      ADD_FAILURE() << "bad record at " << i;
      break;
    }
    const byte *packet = &s[i + 8];
    Unit u;
    u.start_code_len = (packet[1] & 1) ? 4 : 3;   // the marker bit
    u.header = packet[12];
    u.payload.assign(packet + 13, packet + len);
    units.push_back(u);
    i += 8 + len;
  }
  EXPECT_EQ(i, s.size());
  return units;
}

TEST_F(OutputTest, RtpOutputCarriesTheSameUnits)
{
  // The same parameter sets and partitioned picture as Annex B and as RTP packets.
  std::vector<Unit> streams[2];
  int parameter_set_bits[2];
  for (int mode = 0; mode < 2; mode++) {
    input->OutFileMode = mode;
    input->PartitionMode = 1;
    input->GenerateMultiplePPS = 1;
    generate_parameter_sets();
    EXPECT_EQ(start_output_sequence(), 0);
    // Taken per mode right after the start. The RTP value must equal its own units alone, so the
    // counter may not carry over from the Annex B run.
    parameter_set_bits[mode] = stats->bit_ctr_parametersets_n;
    img->nal_reference_idc = 1;
    add_slice(P_SLICE);
    write_picture_nal_units(&picture);
    EXPECT_EQ(end_output_sequence(), mode == 0 ? 1 : 0);
    Bytes file = read_file(path);
    streams[mode] = mode == 0 ? split_annexb(file) : split_rtp(file);
    // Slices and parameter sets are released inside the loop because the next mode builds them
    // again.
    free_picture_slices(&picture);
    picture.slice_count = 0;
    free_parameter_sets();
  }
  ASSERT_EQ(streams[1].size(), 7u);   // SPS, three PPS, partitions A, B, C
  ASSERT_EQ(streams[0].size(), streams[1].size());
  for (size_t i = 0; i < streams[0].size(); i++) {
    EXPECT_EQ(streams[1][i].start_code_len, 4) << i;
    EXPECT_EQ(streams[1][i].header, streams[0][i].header) << i;
    EXPECT_EQ(streams[1][i].payload, streams[0][i].payload) << i;
  }
  // The RTP writer counts the units' own bits, without start codes or packet headers.
  int unit_bits = 0;
  for (int i = 0; i < 4; i++)
    unit_bits += 8 * (1 + (int)streams[1][i].payload.size());
  EXPECT_EQ(parameter_set_bits[1], unit_bits);
  // The four parameter sets each have a four-byte start code, 32 bits apiece, which only the Annex
  // B count includes.
  EXPECT_EQ(parameter_set_bits[0], unit_bits + 4 * 32);
}
