// Reading source frames: sample sizes, chroma formats, the RGB plane order, header and start
// frame, padding to whole macroblocks, and the end of the source.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "global.h"
#include "image.h"
#include "memalloc.h"

namespace {

// The value the test file holds for sample i of plane p of frame f: distinct per plane,
// frame and position, and using the high byte when the samples have two bytes.
int sample_value(int f, int p, int i, int bytes)
{
  const int v = f * 97 + p * 31 + i * 7;
  return bytes == 1 ? v & 0xff : v & 0xfff;
}

class SourceTest : public ::testing::Test {
protected:
  std::string file;
  int width = 0, height = 0, width_cr = 0, height_cr = 0, bytes = 1;
  int padded_w = 0, padded_h = 0, padded_w_cr = 0, padded_h_cr = 0;

  void TearDown() override
  {
    if (p_in >= 0)
      close(p_in);
    p_in = -1;
    if (source_frame_luma)
      free_mem2Dpel(source_frame_luma);
    if (source_frame_chroma)
      free_mem3Dpel(source_frame_chroma, 2);
    source_frame_luma = nullptr;
    source_frame_chroma = nullptr;
    if (!file.empty())
      unlink(file.c_str());
  }

  // Writes a source of `frames` frames behind a header, opens it as the source and makes
  // the frame planes at the padded size.
  void make_source(int w, int h, int yuv_format, int bits, int frames, int header = 0, bool rgb = false)
  {
    width = w;
    height = h;
    bytes = bits > 8 ? 2 : 1;
    const int div_x = yuv_format == 3 ? 1 : 2, div_y = yuv_format == 1 ? 2 : 1;
    width_cr = yuv_format ? w / div_x : 0;
    height_cr = yuv_format ? h / div_y : 0;
    padded_w = (w + 15) / 16 * 16;
    padded_h = (h + 15) / 16 * 16;
    padded_w_cr = yuv_format ? padded_w / div_x : 0;
    padded_h_cr = yuv_format ? padded_h / div_y : 0;

    input->YUVFormat = yuv_format;
    input->RGBInput = rgb;
    // The samples of two-byte files use 12 bits whatever `bits` says (it chooses the size).
    input->BitDepthLuma = input->BitDepthChroma = bytes == 2 ? 12 : 8;
    input->StartFrame = 0;
    input->SourceWidth = w;
    input->SourceHeight = h;
    img->pic_unit_size_on_disk = bytes * 8;

    std::vector<unsigned char> data(header, 0xEE);
    for (int f = 0; f < frames; f++)
      for (int p = 0; p < 3; p++) {
        const int n = p == 0 ? w * h : width_cr * height_cr;
        for (int i = 0; i < n; i++) {
          const int v = sample_value(f, p, i, bytes);
          data.push_back((unsigned char)(v & 0xff));
          if (bytes == 2)
            data.push_back((unsigned char)(v >> 8));
        }
      }
    char tmpl[] = "/tmp/brovan_src_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    file = tmpl;
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    p_in = open(file.c_str(), O_RDONLY);
    ASSERT_GE(p_in, 0);

    get_mem2Dpel(&source_frame_luma, padded_h, padded_w);
    if (yuv_format)
      get_mem3Dpel(&source_frame_chroma, 2, padded_h_cr, padded_w_cr);
  }

  void read_frame(int frame_no, int header = 0)
  {
    ReadOneFrame(frame_no, header, width, height, width_cr, height_cr);
  }

  // Checks that the planes hold file frame f, with file plane `plane_of[k]` in luma (k = 0)
  // and the chroma planes (k = 1, 2).
  void expect_frame(int f, const int plane_of[3] = nullptr)
  {
    static const int plain[3] = {0, 1, 2};
    if (plane_of == nullptr)
      plane_of = plain;
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        ASSERT_EQ(source_frame_luma[y][x], sample_value(f, plane_of[0], y * width + x, bytes)) << x << "," << y;
    for (int c = 0; c < 2 && width_cr; c++)
      for (int y = 0; y < height_cr; y++)
        for (int x = 0; x < width_cr; x++)
          ASSERT_EQ(source_frame_chroma[c][y][x], sample_value(f, plane_of[c + 1], y * width_cr + x, bytes))
              << "plane " << c << " " << x << "," << y;
  }

  off_t position() const { return lseek(p_in, 0, SEEK_CUR); }
};

TEST_F(SourceTest, EightBitFramesOfEveryChromaFormat)
{
  for (int format = 0; format <= 3; format++) {
    SCOPED_TRACE(format);
    make_source(32, 16, format, 8, 3);
    read_frame(2);
    expect_frame(2);
    read_frame(0);
    expect_frame(0);
    TearDown();
  }
}

TEST_F(SourceTest, SixteenBitSamplesAreLittleEndian)
{
  for (int format : {0, 1, 2}) {
    SCOPED_TRACE(format);
    make_source(16, 32, format, 10, 2);
    read_frame(1);
    expect_frame(1);
    TearDown();
  }
  make_source(16, 16, 3, 12, 2);
  read_frame(1);
  expect_frame(1);
  EXPECT_GT(source_frame_luma[15][15], 255);  // the high byte arrived
}

TEST_F(SourceTest, SamplesAboveTheBitDepthAreClippedWithOneWarning)
{
  // 12-bit values in a 10-bit source (luma) with 9-bit chroma: clipped to 1023 and 511, never
  // passed on to the coder's tables.
  make_source(16, 16, 1, 10, 2);
  input->BitDepthLuma = 10;
  input->BitDepthChroma = 9;
  testing::internal::CaptureStdout();
  read_frame(0);
  read_frame(1);
  const std::string out = testing::internal::GetCapturedStdout();
  int luma_clipped = 0, chroma_clipped = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      const int v = sample_value(1, 0, y * 16 + x, 2);
      EXPECT_EQ(source_frame_luma[y][x], v > 1023 ? 1023 : v);
      luma_clipped += v > 1023;
    }
  for (int c = 0; c < 2; c++)
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        const int v = sample_value(1, c + 1, y * 8 + x, 2);
        EXPECT_EQ(source_frame_chroma[c][y][x], v > 511 ? 511 : v);
        chroma_clipped += v > 511;
      }
  EXPECT_GT(luma_clipped, 0);
  EXPECT_GT(chroma_clipped, 0);
  // One warning in the run, however many samples and frames are clipped.
  const std::string warning = "Warning: source samples above 1023, the largest value of BitDepthLuma 10, are clipped";
  EXPECT_EQ(out.find(warning), 0u) << out;
  EXPECT_EQ(out.find("Warning", 1), std::string::npos) << out;
}

TEST_F(SourceTest, HeaderAndStartFrameAreSkipped)
{
  // 176x144 4:2:0: frame k of the run starts at 100 + (2 + k) x 38016.
  make_source(176, 144, 1, 8, 4, 100);
  input->StartFrame = 2;
  read_frame(0, 100);
  expect_frame(2);
  EXPECT_EQ(position(), 100 + 3 * 38016);
  read_frame(1, 100);
  expect_frame(3);
}

TEST_F(SourceTest, RgbPlanesAreReorderedIn444)
{
  make_source(16, 16, 3, 8, 2, 10, true);
  read_frame(1, 10);
  // File planes R, G, B: luma takes G, chroma 0 takes B, chroma 1 takes R.
  const int order[3] = {1, 2, 0};
  expect_frame(1, order);
  EXPECT_EQ(position(), 10 + 2 * 3 * 256);  // the file is left at the end of the frame

  // RGBInput outside 4:4:4 keeps the plain order.
  TearDown();
  make_source(16, 16, 1, 8, 1, 0, true);
  read_frame(0);
  expect_frame(0);
}

TEST_F(SourceTest, OddSizesArePaddedByRepetition)
{
  make_source(180, 140, 1, 8, 1);
  read_frame(0);
  pad_source_frame(180, 140, padded_w, padded_h, width_cr, height_cr, padded_w_cr, padded_h_cr);
  ASSERT_EQ(padded_w, 192);
  ASSERT_EQ(padded_h, 144);
  for (int y = 0; y < padded_h; y++)
    for (int x = 0; x < padded_w; x++) {
      const int sy = y < 140 ? y : 139, sx = x < 180 ? x : 179;
      ASSERT_EQ(source_frame_luma[y][x], sample_value(0, 0, sy * 180 + sx, 1)) << x << "," << y;
    }
  for (int c = 0; c < 2; c++)
    for (int y = 0; y < padded_h_cr; y++)
      for (int x = 0; x < padded_w_cr; x++) {
        const int sy = y < 70 ? y : 69, sx = x < 90 ? x : 89;
        ASSERT_EQ(source_frame_chroma[c][y][x], sample_value(0, c + 1, sy * 90 + sx, 1)) << x << "," << y;
      }
}

TEST_F(SourceTest, MonochromePaddingLeavesNoChroma)
{
  make_source(20, 20, 0, 8, 1);
  read_frame(0);
  pad_source_frame(20, 20, 32, 32, 0, 0, 0, 0);
  EXPECT_EQ(source_frame_luma[31][31], sample_value(0, 0, 19 * 20 + 19, 1));
  EXPECT_EQ(source_frame_chroma, nullptr);
}

TEST_F(SourceTest, ShortSourceEndsTheRunWithStatus255)
{
  make_source(176, 144, 1, 8, 2);
  snprintf(input->InputFile, sizeof input->InputFile, "%s", file.c_str());
  // On standard error (standard output is left alone), naming the file.
  EXPECT_EXIT(read_frame(2), testing::ExitedWithCode(255),
              "ReadOneFrame: cannot read 25344 bytes from input file " + file + ", unexpected EOF\\?, exiting");
  // A frame cut inside its chroma planes ends the run the same way.
  ASSERT_EQ(truncate(file.c_str(), 38016 + 30000), 0);
  EXPECT_EXIT(read_frame(1), testing::ExitedWithCode(255), "cannot read 25344 bytes");
  read_frame(0);
  expect_frame(0);
}

TEST_F(SourceTest, UnsupportedSampleSizesAreRefused)
{
  make_source(16, 16, 1, 8, 3);  // long enough for a 3-byte luma plane
  img->pic_unit_size_on_disk = 12;
  EXPECT_EXIT(read_frame(0), testing::ExitedWithCode(255),
              "ReadOneFrame \\(NOT IMPLEMENTED\\): pic unit size on disk must be divided by 8");
  img->pic_unit_size_on_disk = 24;
  EXPECT_EXIT(read_frame(0), testing::ExitedWithCode(244),
              "Source picture has higher bit depth than imgpel data type. Please recompile with larger data type "
              "for imgpel.");
}

TEST_F(SourceTest, SeekBeforeTheFileIsRefused)
{
  make_source(16, 16, 1, 8, 1);
  EXPECT_EXIT(read_frame(-1), testing::ExitedWithCode(255),
              "ReadOneFrame: cannot advance file pointer in p_in beyond frame -1");
}

TEST(SourceFrameNumber, FollowsAnchorsInnerPicturesAndGops)
{
  input->FrameSkip = 2;
  input->LastFrameNumber = 0;
  input->PyramidCoding = 0;
  input->FramesToBeEncoded = 10;
  igop_start_number = 0;
  second_igop_frame_offset = 0;
  img->b_frame_to_code = 0;
  img->number = 4;
  EXPECT_EQ(get_source_frame_number(), 12);
  EXPECT_EQ(frame_no, 12);

  // The second B picture between anchors 3 and 4.
  img->b_frame_to_code = 2;
  img->b_interval = 1.0;
  EXPECT_EQ(get_source_frame_number(), 11);

  // In the second intra GOP positions count from its start and its source offset.
  igop_start_number = 3;
  second_igop_frame_offset = 7;
  img->b_frame_to_code = 0;
  EXPECT_EQ(get_source_frame_number(), 3 + 7);

  // The last anchor is LastFrameNumber.
  igop_start_number = 0;
  second_igop_frame_offset = 0;
  input->LastFrameNumber = 11;
  input->FramesToBeEncoded = 5;
  EXPECT_EQ(get_source_frame_number(), 11);
  input->LastFrameNumber = 0;

  // Pyramid pictures take their display position from the GOP structure.
  GopEntry gop[2] = {{1, 1, 2, 0, 0}, {1, 0, 0, 0, 1}};
  gop_structure = gop;
  input->PyramidCoding = 1;
  img->b_frame_to_code = 1;
  EXPECT_EQ(get_source_frame_number(), 3 * 3 + 2);
  img->b_frame_to_code = 2;
  EXPECT_EQ(get_source_frame_number(), 3 * 3 + 1);
  gop_structure = nullptr;
  input->PyramidCoding = 0;
}

} // namespace
