// The decoded YUV writer: sizes, cropping, sample size and byte order, plane order, grey
// chroma for 4:0:0, completed lone fields and direct output.
#include "test_dpb_support.h"

namespace {

// Fixture for the writer tests. They all go through output_fd and read the file back with
// output_bytes(). The test pictures hold a flat value in luma, that value plus 1 in Cb and plus 2
// in Cr, so a single byte tells which plane it came from.
class OutputTest : public DpbTest {
protected:
  // Puts the chroma format and frame_mbs_only_flag into sps_ before set_format and
  // set_output_format run. Tests that change VUI fields do so before calling this.
  void qcif(int cfi, int bits, int frame_mbs_only)
  {
    sps_.chroma_format_idc = (unsigned)cfi;
    sps_.frame_mbs_only_flag = frame_mbs_only;
    set_format(176, 144, bits);
    set_output_format();
  }

  // The offset counts crop units, not rows. In 4:2:0 one unit is 2 luma rows when
  // frame_mbs_only_flag is 1, and 4 when it is 0. The caller frees the picture.
  StorablePicture *cropped(int bottom_offset)
  {
    StorablePicture *p = frame(0, 0, 0, 10);
    p->frame_cropping_flag = 1;
    p->frame_cropping_rect_bottom_offset = bottom_offset;
    return p;
  }
};

TEST_F(OutputTest, CroppedFrame420)
{
  qcif(1, 8, 1);
  StorablePicture *p = cropped(2);
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  const std::vector<unsigned char> out = output_bytes();
  // Offset 2 removes 4 of the 144 luma rows: 176 * 140 = 24640, and each chroma plane is 88 * 70 =
  // 6160.
  ASSERT_EQ(out.size(), 24640u + 6160u + 6160u);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[24640], 11);
  EXPECT_EQ(out[24640 + 6160], 12);
}

TEST_F(OutputTest, TenBitSamplesAreTwoBytesLowByteFirst)
{
  qcif(1, 10, 1);
  StorablePicture *p = cropped(2);
  // The two bytes of 0x2a5 differ, so a swapped byte order would show. The neighbouring sample
  // keeps 10 and must come out as 10, 0.
  p->imgY[0][0] = 0x2a5;
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), 2u * (24640u + 6160u + 6160u));
  EXPECT_EQ(out[0], 0xa5);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(out[2], 10);
  EXPECT_EQ(out[3], 0);
}

TEST_F(OutputTest, FieldStreamCropCountsTwoRowsPerOffset)
{
  qcif(1, 8, 0);
  StorablePicture *p = cropped(1);
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  // With frame_mbs_only_flag 0, offset 1 takes 2 rows from each field, so 4 from the frame: 144 -
  // 4 = 140 luma rows and 70 chroma rows.
  EXPECT_EQ(output_bytes().size(), 176u * 140u + 2u * 88u * 70u);
}

TEST_F(OutputTest, CropWithLeftRightAndTop422)
{
  // 4:2:2 halves chroma only horizontally, so a horizontal crop unit is 2 luma columns but a
  // vertical one is a single row. Left 1, right 2 and top 3 therefore remove 2 + 4 columns and 3
  // rows of luma, and 1 + 2 columns and 3 rows of chroma.
  qcif(2, 8, 1);
  StorablePicture *p = frame(0, 0, 0, 10);
  p->frame_cropping_flag = 1;
  p->frame_cropping_rect_left_offset = 1;
  p->frame_cropping_rect_right_offset = 2;
  p->frame_cropping_rect_top_offset = 3;
  p->imgY[3][2] = 77;       // first luma sample written
  p->imgUV[0][3][1] = 88;   // first Cb sample written
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  const std::vector<unsigned char> out = output_bytes();
  const size_t luma = (176 - 6) * (144 - 3), chroma = (88 - 3) * (144 - 3);
  ASSERT_EQ(out.size(), luma + 2 * chroma);
  EXPECT_EQ(out[0], 77);
  EXPECT_EQ(out[luma], 88);
}

// Planes larger than the writer's packing band, rows longer than it, cropping on every side,
// one and two bytes per sample: the file holds each plane's cropped samples row after row,
// exactly as a sample-by-sample model writes them.
struct BandCase {
  // cfi is the chroma_format_idc. It sets both the chroma plane size and the crop unit the model
  // below uses.
  int cfi, width, height, bits;
};

class OutputBands : public OutputTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(OutputBands, FileIsTheCroppedPlanesSampleBySample)
{
  const BandCase c = GetParam();
  sps_.chroma_format_idc = (unsigned)c.cfi;
  sps_.frame_mbs_only_flag = 1;
  set_format(c.width, c.height, c.bits);
  set_output_format();
  StorablePicture *p = frame(0, 0, 0, 10);
  p->frame_cropping_flag = 1;
  p->frame_cropping_rect_left_offset = 1;
  p->frame_cropping_rect_right_offset = 2;
  p->frame_cropping_rect_top_offset = 3;
  p->frame_cropping_rect_bottom_offset = 1;
  // The mask keeps samples within the bit depth. At 8 bits x * 7 repeats every 256 columns, so the
  // x >> 8 term shifts each repeat and a row copied from the wrong 256-column block differs. For
  // chroma, uv * 101 tells Cb from Cr.
  const int mask = (1 << c.bits) - 1;
  for (int y = 0; y < p->size_y; y++)
    for (int x = 0; x < p->size_x; x++)
      p->imgY[y][x] = (imgpel)((x * 7 + y * 13 + (x >> 8) * 5) & mask);
  for (int uv = 0; uv < 2; uv++)
    for (int y = 0; y < p->size_y_cr; y++)
      for (int x = 0; x < p->size_x_cr; x++)
        p->imgUV[uv][y][x] = (imgpel)((x * 3 + y * 11 + uv * 101) & mask);

  // Luma samples per crop unit across and down: 2 and 2 for 4:2:0, 2 and 1 for 4:2:2, 1 and 1 for
  // 4:4:4. This holds for frame_mbs_only_flag 1, as set above.
  const int sw = c.cfi == 3 ? 1 : 2, sh = c.cfi == 1 ? 2 : 1;
  std::vector<unsigned char> expected;
  // The margins l, r, t and b are in samples of the plane passed in. The high byte follows the low
  // one only above 8 bits.
  auto model = [&](imgpel **plane, int w, int h, int l, int r, int t, int b) {
    for (int y = t; y < h - b; y++)
      for (int x = l; x < w - r; x++) {
        expected.push_back((unsigned char)(plane[y][x] & 0xff));
        if (c.bits > 8)
          expected.push_back((unsigned char)(plane[y][x] >> 8));
      }
  };
  // Luma margins are the crop offsets times the unit, while chroma margins are the offsets
  // themselves. For 1280x720 4:2:0 that leaves 1274 x 712 luma and 637 x 356 chroma samples.
  model(p->imgY, p->size_x, p->size_y, sw, 2 * sw, 3 * sh, sh);
  model(p->imgUV[0], p->size_x_cr, p->size_y_cr, 1, 2, 3, 1);
  model(p->imgUV[1], p->size_x_cr, p->size_y_cr, 1, 2, 3, 1);

  write_out_picture(p, output_fd);
  free_storable_picture(p);
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
}

// The last three cases have cropped luma rows of more than 65536 bytes: 34810 * 2 = 69620, 33021 *
// 2 = 66042 and 65546.
INSTANTIATE_TEST_SUITE_P(Sizes, OutputBands,
                         ::testing::Values(BandCase{1, 1280, 720, 8}, BandCase{1, 1280, 720, 10},
                                           BandCase{2, 640, 368, 12}, BandCase{3, 352, 288, 8},
                                           BandCase{1, 34816, 16, 16}, BandCase{3, 33024, 8, 9},
                                           BandCase{1, 65552, 32, 8}));

TEST_F(OutputTest, MatrixCoefficientsZeroWritesCrYCb)
{
  // matrix_coefficients 0 means the planes carry G, B and R in place of Y, Cb and Cr, so writing
  // Cr, Y, Cb gives the file R, G, B order.
  sps_.vui_seq_parameters.matrix_coefficients = 0;
  qcif(1, 8, 1);
  StorablePicture *p = frame(0, 0, 0, 10);
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), 176u * 144u * 3 / 2);
  EXPECT_EQ(out[0], 12);                  // Cr
  EXPECT_EQ(out[88 * 72], 10);            // Y
  EXPECT_EQ(out[88 * 72 + 176 * 144], 11);  // Cb
}

TEST_F(OutputTest, MissingVuiMeansYCbCrOrder)
{
  sps_.vui_parameters_present_flag = 0;
  sps_.vui_seq_parameters.matrix_coefficients = 0;   // not read, so not in force
  qcif(1, 8, 1);
  StorablePicture *p = frame(0, 0, 0, 10);
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  // The first byte is luma. Had the coefficient been honoured, Cr would come first and this would
  // be 12.
  EXPECT_EQ(output_bytes()[0], 10);
}

// bytes is the size of the whole file. The grey bytes are compared only when write_uv is set, and
// grey_high only above 8 bits.
struct GreyCase {
  int bits;
  int write_uv;
  size_t bytes;
  int grey_low, grey_high;
};

class MonochromeTest : public OutputTest, public ::testing::WithParamInterface<GreyCase> {};

TEST_P(MonochromeTest, GreyChromaPlanesOnlyWithWriteUv)
{
  const GreyCase c = GetParam();
  inp_.write_uv = c.write_uv;
  qcif(0, c.bits, 1);
  StorablePicture *p = frame(0, 0, 0, 10);
  // A 4:0:0 picture has no chroma planes at all, so the grey samples must come from the writer.
  EXPECT_EQ(p->imgUV, nullptr);
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), c.bytes);
  if (c.write_uv) {
    // Counted back from the end: two 4:2:0-sized planes of 88 * 72 samples, at one or two bytes
    // each. At 8 bits this is 38016 - 12672 = 25344, just past the luma plane.
    const size_t first_grey = out.size() - 2 * 88 * 72 * (c.bits > 8 ? 2 : 1);
    EXPECT_EQ(out[first_grey], c.grey_low);
    if (c.bits > 8) {
      EXPECT_EQ(out[first_grey + 1], c.grey_high);
    }
    EXPECT_EQ(out.back(), c.bits > 8 ? c.grey_high : c.grey_low);
  }
}

// Grey is half the sample range, 1 << (bits - 1): 128 at 8 bits, and 512 = 0x0200 at 10 bits,
// stored as 0x00, 0x02.
INSTANTIATE_TEST_SUITE_P(Grey, MonochromeTest,
                         ::testing::Values(GreyCase{8, 1, 176 * 144 + 2 * 88 * 72, 128, 0},
                                           GreyCase{10, 1, 2 * (176 * 144 + 2 * 88 * 72), 0x00, 0x02},
                                           GreyCase{8, 0, 176 * 144, 0, 0}));

// The Cr-first order of matrix_coefficients 0 has no Cr plane to take for 4:0:0.
TEST_F(OutputTest, MonochromeWithMatrixCoefficientsZeroDoesNotTouchMissingChroma)
{
  sps_.vui_seq_parameters.matrix_coefficients = 0;
  inp_.write_uv = 1;
  qcif(0, 8, 1);
  StorablePicture *p = frame(0, 0, 0, 10);
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), 176u * 144u + 2u * 88u * 72u);
  // Luma still comes first and grey still ends the file, as with any other matrix.
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out.back(), 128);
}

TEST_F(OutputTest, CroppingBeyondThePictureIsReportedNotRead)
{
  qcif(1, 8, 1);
  StorablePicture *p = frame(0, 0, 0, 10);
  p->frame_cropping_flag = 1;
  p->frame_cropping_rect_bottom_offset = 1000;
  // EXPECT_EXIT runs the call in a child process, so p stays valid here for the second case and
  // the final free. An exit status keeps only the low 8 bits, hence 500 & 0xff = 244.
  EXPECT_EXIT(write_out_picture(p, output_fd), ::testing::ExitedWithCode(500 & 0xff),
              "frame cropping exceeds the picture size");
  // Cleared so that the negative left offset alone has to trigger the second error.
  p->frame_cropping_rect_bottom_offset = 0;
  p->frame_cropping_rect_left_offset = -5;
  EXPECT_EXIT(write_out_picture(p, output_fd), ::testing::ExitedWithCode(500 & 0xff),
              "frame cropping exceeds the picture size");
  free_storable_picture(p);
}

TEST_F(OutputTest, NonExistingPicturesAreNotWritten)
{
  qcif(1, 8, 1);
  StorablePicture *p = frame(0, 0, 1, 10);
  p->non_existing = 1;
  write_out_picture(p, output_fd);
  free_storable_picture(p);
  EXPECT_TRUE(output_bytes().empty());
}

TEST_F(OutputTest, LoneTopFieldHasGreyOddRows)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  FrameStore *fs = alloc_frame_store();
  fs->top_field = picture(TOP_FIELD, 6, 0, 1, 40);
  // is_used is a bit mask: 1 for the top field, 2 for the bottom field, 3 for both. Writing a
  // store with one field adds the other, which is why it reads 3 afterwards.
  fs->is_used = 1;
  write_store(fs, output_fd);
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->is_output, 1);
  EXPECT_EQ(fs->frame->poc, 0);   // the added field counts 0
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), frame_bytes_420(16, 32));
  // The fields interleave: even rows come from the top field, odd rows from the added grey one.
  for (int row = 0; row < 32; row++)
    EXPECT_EQ(out[16 * row], row % 2 ? 128 : 40) << row;
  // Cb starts after 16 * 32 = 512 luma bytes and has rows of 8 bytes.
  EXPECT_EQ(out[512], 41);        // Cb row 0 from the field
  EXPECT_EQ(out[512 + 8], 128);   // Cb row 1 grey
  free_frame_store(fs);
}

TEST_F(OutputTest, LoneBottomFieldKeepsItsCropping)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  FrameStore *fs = alloc_frame_store();
  StorablePicture *b = picture(BOTTOM_FIELD, 3, 0, 1, 40);
  b->frame_cropping_flag = 1;
  // Only the bottom field carries the cropping, so the combined frame has to take it from there:
  // 32 - 4 = 28 luma rows and 14 chroma rows.
  b->frame_cropping_rect_bottom_offset = 1;    // 4 luma rows of the frame
  fs->bottom_field = b;
  fs->is_used = 2;
  write_store(fs, output_fd);
  const std::vector<unsigned char> out = output_bytes();
  EXPECT_EQ(out.size(), 16u * 28u + 2u * 8u * 14u);
  EXPECT_EQ(out[0], 128);
  EXPECT_EQ(out[16], 40);
  free_frame_store(fs);
}

TEST_F(OutputTest, DirectFieldIsWrittenBeforeADirectFrame)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  // A lone field is held in out_buffer until its partner, another picture or a flush arrives, so
  // nothing reaches the file yet.
  output_directly(picture(TOP_FIELD, 2, 1, 0, 50), output_fd);
  EXPECT_TRUE(output_bytes().empty());
  EXPECT_EQ(out_buffer->is_used, 1);
  // A frame cannot complete the held field, so that field goes out first with grey odd rows, and
  // the frame follows one frame size later.
  output_directly(frame(4, 2, 0, 60), output_fd);
  EXPECT_EQ(out_buffer->is_used, 0);
  const size_t fb = frame_bytes_420(16, 32);
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), 2 * fb);
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[16], 128);
  EXPECT_EQ(out[fb], 60);
  EXPECT_EQ(out[fb + 16], 60);
}

TEST_F(OutputTest, TwoDirectFieldsMakeOneFrame)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  output_directly(picture(TOP_FIELD, 2, 1, 0, 50), output_fd);
  // The opposite parity completes the held field: row 0 comes from the top field, row 1 from the
  // bottom one, and the buffer is empty again.
  output_directly(picture(BOTTOM_FIELD, 3, 1, 0, 70), output_fd);
  EXPECT_EQ(out_buffer->is_used, 0);
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), frame_bytes_420(16, 32));
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[16], 70);
}

TEST_F(OutputTest, SecondDirectFieldOfTheSameParityFlushesTheFirst)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  output_directly(picture(TOP_FIELD, 2, 1, 0, 50), output_fd);
  // A second top field cannot pair with the first. The first is written with a grey partner and
  // the new one takes its place in out_buffer.
  output_directly(picture(TOP_FIELD, 4, 2, 0, 51), output_fd);
  EXPECT_EQ(output_bytes().size(), frame_bytes_420(16, 32));
  EXPECT_EQ(out_buffer->is_used, 1);
  // Without this flush the last held field would never reach the file.
  flush_pending_fields(output_fd);
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), 2 * frame_bytes_420(16, 32));
  EXPECT_EQ(out[frame_bytes_420(16, 32)], 51);
}

}  // namespace
