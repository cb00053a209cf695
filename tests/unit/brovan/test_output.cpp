// The reconstructed YUV writer: sizes, plane order, cropping and sample bytes in the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "global.h"
#include "mbuffer.h"
#include "output.h"

namespace {

// Writes small synthetic pictures through the reconstruction writer and checks the size and chosen
// bytes of the file. make() builds a picture whose samples follow from plane and position, so a
// wrong offset, plane order or crop shows up as a wrong value. Output goes to a temporary file by
// descriptor, and contents() reads it back by path. Successive pictures append to that file, so
// later checks in a test count the earlier ones too. The fixture saves and restores the global
// settings it changes.
class ReconWriter : public ::testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  std::string path;
  int fd = -1;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    // mkstemp replaces the X characters in place, so the name must be a writable array.
    char name[] = "/tmp/brovan_recon_XXXXXX";
    fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path = name;
    input->RGBInput = 0;
    input->YUVFormat = 1;
    img->PicSizeInMbs = 8;
    img->dc_pred_value = 128;
  }
  void TearDown() override
  {
    close(fd);
    unlink(path.c_str());
    *input = saved_input;
    *img = saved_img;
  }

  std::vector<unsigned char> contents()
  {
    std::vector<unsigned char> data;
    FILE *f = fopen(path.c_str(), "rb");
    // An int, so that EOF stays distinct from a 0xFF sample.
    int c;
    while ((c = fgetc(f)) != EOF)
      data.push_back((unsigned char)c);
    fclose(f);
    return data;
  }

  // A picture whose samples tell their plane and position: plane k, (x, y) -> k * 64 + y * 8 + x
  // (luma) with an extra high byte at 10 bits.
  StorablePicture *make(int fmt, int w, int h, int high = 0)
  {
    img->yuv_format = fmt;
    // Formats 0 to 3 are 4:0:0, 4:2:0, 4:2:2 and 4:4:4: no chroma, halved both ways, halved in
    // width, full size.
    const int wc = fmt == 0 ? 0 : fmt == 3 ? w : w / 2;
    const int hc = fmt == 0 ? 0 : fmt == 1 ? h / 2 : h;
    StorablePicture *p = alloc_storable_picture(FRAME, w, h, wc, hc);
    p->chroma_format_idc = fmt;
    p->frame_mbs_only_flag = 1;
    // The low byte is the raster position modulo 256, so (1, 1) at width 32 holds 33.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        p->imgY[y][x] = (imgpel)(((y * w + x) & 0xFF) | (high << 8));
    // Cb starts at 100 and Cr at 200, plus the position modulo 50. The largest value, 249, still
    // fits in one byte.
    for (int uv = 0; uv < 2 && fmt; uv++)
      for (int y = 0; y < hc; y++)
        for (int x = 0; x < wc; x++)
          p->imgUV[uv][y][x] = (imgpel)(100 * (uv + 1) + ((y * wc + x) % 50));
    return p;
  }
};

TEST_F(ReconWriter, EightBitFrame)
{
  img->pic_unit_size_on_disk = 8;
  StorablePicture *p = make(1, 32, 16);
  write_out_picture(p, fd);
  std::vector<unsigned char> d = contents();
  // 512 luma bytes, then 128 for Cb and 128 for Cr, which puts the planes at 0, 512 and 640.
  ASSERT_EQ(d.size(), 32u * 16 + 2 * 16 * 8);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[33], 33);
  EXPECT_EQ(d[512], 100);
  EXPECT_EQ(d[512 + 17], 100 + 17);
  EXPECT_EQ(d[512 + 128], 200);
  free_storable_picture(p);
}

TEST_F(ReconWriter, TenBitLeastSignificantByteFirst)
{
  img->pic_unit_size_on_disk = 16;
  StorablePicture *p = make(1, 32, 16, 3);
  write_out_picture(p, fd);
  std::vector<unsigned char> d = contents();
  ASSERT_EQ(d.size(), 2u * (32 * 16 + 2 * 16 * 8));
  // Sample 5 is 0x0305, stored as 5 and then 3. Chroma has no high part, so its second byte is 0.
  EXPECT_EQ(d[2 * 5], 5);
  EXPECT_EQ(d[2 * 5 + 1], 3);
  EXPECT_EQ(d[2 * 512], 100);
  EXPECT_EQ(d[2 * 512 + 1], 0);
  free_storable_picture(p);
}

TEST_F(ReconWriter, CroppingRemovesRowsAndColumns)
{
  img->pic_unit_size_on_disk = 8;
  StorablePicture *p = make(1, 32, 16);
  p->frame_cropping_flag = 1;
  p->frame_crop_bottom_offset = 2;  // 4 luma rows, 2 chroma rows
  p->frame_crop_left_offset = 1;    // 2 luma columns, 1 chroma column
  write_out_picture(p, fd);
  std::vector<unsigned char> d = contents();
  // Luma shrinks to (32 - 2) x (16 - 4) and each chroma plane to 15 x 6.
  ASSERT_EQ(d.size(), 30u * 12 + 2 * 15 * 6);
  EXPECT_EQ(d[0], 2);        // luma (2, 0)
  EXPECT_EQ(d[30], 32 + 2);  // luma (2, 1)
  EXPECT_EQ(d[360], 101);    // Cb (1, 0)
  free_storable_picture(p);

  // Interlaced SPS: the vertical offsets count twice.
  p = make(1, 32, 16);
  p->frame_cropping_flag = 1;
  p->frame_mbs_only_flag = 0;
  // One unit is now 2 x 2 = 4 luma rows, the same height as the offset of 2 above, with the full
  // width kept.
  p->frame_crop_bottom_offset = 1;
  write_out_picture(p, fd);
  EXPECT_EQ(contents().size(), (30u * 12 + 2 * 15 * 6) + 32 * 12 + 2 * 16 * 6);
  free_storable_picture(p);
}

TEST_F(ReconWriter, PlaneOrderFormatsAndSkippedPictures)
{
  img->pic_unit_size_on_disk = 8;
  // RGB 4:4:4: second chroma plane, luma, first chroma plane.
  input->RGBInput = 1;
  input->YUVFormat = 3;
  StorablePicture *p = make(3, 16, 16);
  write_out_picture(p, fd);
  std::vector<unsigned char> d = contents();
  ASSERT_EQ(d.size(), 3u * 256);
  EXPECT_EQ(d[0], 200);
  EXPECT_EQ(d[256], 0);
  EXPECT_EQ(d[512], 100);
  free_storable_picture(p);

  // 4:0:0: luma only; a non-existing picture: nothing.
  input->RGBInput = 0;
  p = make(0, 16, 16);
  write_out_picture(p, fd);
  p->non_existing = 1;
  write_out_picture(p, fd);
  // The RGB picture's 768 bytes plus 256 luma bytes.
  EXPECT_EQ(contents().size(), 3u * 256 + 256);
  // No reconstruction file: nothing happens.
  p->non_existing = 0;
  write_out_picture(p, -1);
  free_storable_picture(p);
}

TEST_F(ReconWriter, StoresAndDirectOutput)
{
  img->pic_unit_size_on_disk = 8;
  init_out_buffer();
  FrameStore *fs = alloc_frame_store();
  fs->frame = make(1, 16, 16);
  fs->is_used = 3;
  write_store(fs, fd);
  EXPECT_EQ(fs->is_output, 1);
  output_direct(make(1, 16, 16), fd);  // written and freed
  // A 16x16 4:2:0 picture takes 256 + 2 x 64 = 384 bytes.
  EXPECT_EQ(contents().size(), 2u * 384);
  // The stored frame is not freed on its own here, so releasing it is left to the store.
  free_frame_store(fs);
  free_out_buffer();
  EXPECT_EQ(out_buffer, nullptr);

  StorablePicture *p = make(1, 16, 16);
  fill_dummy_picture(p);
  // 128 is the dc_pred_value from SetUp.
  EXPECT_EQ(p->imgY[7][3], 128);
  EXPECT_EQ(p->imgUV[1][7][7], 128);
  free_storable_picture(p);
}

}  // namespace
