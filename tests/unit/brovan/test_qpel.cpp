// Quarter-sample reference planes against a direct evaluation of the six-tap / bilinear luma
// interpolation with reference coordinates clamped into the picture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "global.h"
#include "global_buffers.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "refplanes.h"

namespace {

struct Reference {
  imgpel **p;
  int width, height, max;
  int at(int y, int x) const
  {
    y = y < 0 ? 0 : (y >= height ? height - 1 : y);
    x = x < 0 ? 0 : (x >= width ? width - 1 : x);
    return p[y][x];
  }
  int clip(int v) const { return v < 0 ? 0 : (v > max ? max : v); }
  static int tap(int a, int b, int c, int d, int e, int f)
  {
    return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
  }
  // Unrounded horizontal half sample between (y, x) and (y, x + 1).
  int b1(int y, int x) const
  {
    return tap(at(y, x - 2), at(y, x - 1), at(y, x), at(y, x + 1), at(y, x + 2), at(y, x + 3));
  }
  int h1(int y, int x) const
  {
    return tap(at(y - 2, x), at(y - 1, x), at(y, x), at(y + 1, x), at(y + 2, x), at(y + 3, x));
  }
  int b(int y, int x) const { return clip((b1(y, x) + 16) >> 5); }
  int h(int y, int x) const { return clip((h1(y, x) + 16) >> 5); }
  int j(int y, int x) const
  {
    int j1 = tap(b1(y - 2, x), b1(y - 1, x), b1(y, x), b1(y + 1, x), b1(y + 2, x), b1(y + 3, x));
    return clip((j1 + 512) >> 10);
  }
  static int avg(int a, int c) { return (a + c + 1) >> 1; }
  // The sample at integer position (x, y) with fraction (fx, fy) in quarters.
  int sample(int y, int x, int fy, int fx) const
  {
    const int G = at(y, x), H = at(y, x + 1), M = at(y + 1, x);
    const int bb = b(y, x), hh = h(y, x), jj = j(y, x);
    const int m = h(y, x + 1), s = b(y + 1, x);
    static const char pos[4][4] = {
        {'G', 'a', 'b', 'c'}, {'d', 'e', 'f', 'g'}, {'h', 'i', 'j', 'k'}, {'n', 'p', 'q', 'r'}};
    switch (pos[fy][fx]) {
    case 'G': return G;
    case 'a': return avg(G, bb);
    case 'b': return bb;
    case 'c': return avg(H, bb);
    case 'd': return avg(G, hh);
    case 'e': return avg(bb, hh);
    case 'f': return avg(bb, jj);
    case 'g': return avg(bb, m);
    case 'h': return hh;
    case 'i': return avg(hh, jj);
    case 'j': return jj;
    case 'k': return avg(jj, m);
    case 'n': return avg(M, hh);
    case 'p': return avg(hh, s);
    case 'q': return avg(jj, s);
    default: return avg(m, s);  // 'r'
    }
  }
};

class QpelTest : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  StorablePicture *pic = nullptr;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    img->yuv_format = 1;
    img->PicSizeInMbs = 1;
  }
  void TearDown() override
  {
    free_storable_picture(pic);
    if (interp_tmp_luma) {
      free_mem2Dint(interp_tmp_luma);
      free_mem2Dint(interp_tmp_add1);
      free_mem2Dint(interp_tmp_add2);
      interp_tmp_luma = interp_tmp_add1 = interp_tmp_add2 = nullptr;
    }
    *input = saved_input;
    *img = saved_img;
  }
  void make(int w, int h, int bitdepth, unsigned seed)
  {
    img->max_sample_value = (1 << bitdepth) - 1;
    get_mem2Dint(&interp_tmp_luma, h + 8, 2 * w + 16);
    get_mem2Dint(&interp_tmp_add1, h + 8, 2 * w + 16);
    get_mem2Dint(&interp_tmp_add2, h + 8, 2 * w + 16);
    pic = alloc_storable_picture(0, w, h, w / 2, h / 2);
    srand(seed);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        pic->imgY[y][x] = (imgpel)(rand() % (img->max_sample_value + 1));
  }
  // Every element of the plane, borders included, against the direct evaluation.
  void expect_whole_plane(imgpel **plane, imgpel **source)
  {
    Reference ref = {source, pic->size_x, pic->size_y, img->max_sample_value};
    int bad = 0;
    for (int Y = 0; Y < 4 * pic->size_y + 32; Y++)
      for (int X = 0; X < 4 * pic->size_x + 32; X++) {
        int want = ref.sample(Y / 4 - 4, X / 4 - 4, Y % 4, X % 4);
        if (plane[Y][X] != want && bad++ < 10)
          ADD_FAILURE() << "Y=" << Y << " X=" << X << " got " << plane[Y][X] << " want " << want;
      }
    EXPECT_EQ(bad, 0);
  }
};

}  // namespace

TEST_F(QpelTest, EveryPositionMatchesInterpolation8Bit)
{
  make(16, 12, 8, 1);
  build_quarter_pel_luma(pic);
  expect_whole_plane(pic->imgY_qpel, pic->imgY);
  for (int y = 0; y < 12; y++)
    for (int x = 0; x < 16; x++)
      ASSERT_EQ(pic->imgY_11[y * 16 + x], pic->imgY[y][x]);
}

TEST_F(QpelTest, EveryPositionMatchesInterpolation10Bit)
{
  make(8, 8, 10, 7);
  build_quarter_pel_luma(pic);
  expect_whole_plane(pic->imgY_qpel, pic->imgY);
}

TEST_F(QpelTest, ExtremesOvershootAndUndershootAreClipped)
{
  make(16, 16, 8, 3);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      pic->imgY[y][x] = ((x + y) % 3 == 0) ? 255 : 0;
  pic->imgY[5][5] = 255;
  build_quarter_pel_luma(pic);
  expect_whole_plane(pic->imgY_qpel, pic->imgY);
}

TEST_F(QpelTest, FlatPictureGivesFlatPlane)
{
  make(16, 8, 8, 1);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++)
      pic->imgY[y][x] = 77;
  build_quarter_pel_luma(pic);
  for (int Y = 0; Y < 4 * 8 + 32; Y++)
    for (int X = 0; X < 4 * 16 + 32; X++)
      ASSERT_EQ(pic->imgY_qpel[Y][X], 77);
}

TEST_F(QpelTest, SecondBuildLeavesPlanesAlone)
{
  make(8, 8, 8, 5);
  build_quarter_pel_luma(pic);
  imgpel **plane = pic->imgY_qpel;
  imgpel *full = pic->imgY_11;
  pic->imgY[0][0] ^= 0xff;
  imgpel before = plane[16][16];
  build_quarter_pel_luma(pic);
  EXPECT_EQ(pic->imgY_qpel, plane);
  EXPECT_EQ(pic->imgY_11, full);
  EXPECT_EQ(plane[16][16], before);
}

TEST_F(QpelTest, WeightedCopiesOnlyWhenWeightingMayBeUsed)
{
  make(8, 8, 8, 5);
  build_quarter_pel_luma(pic);
  EXPECT_EQ(pic->imgY_qpel_w, nullptr);
  EXPECT_EQ(pic->imgY_11_w, nullptr);
  free_storable_picture(pic);
  input->WeightedBiprediction = 1;
  pic = alloc_storable_picture(0, 8, 8, 4, 4);
  build_quarter_pel_luma(pic);
  EXPECT_NE(pic->imgY_qpel_w, nullptr);
  EXPECT_NE(pic->imgY_11_w, nullptr);
}

TEST_F(QpelTest, LumaAddPlanesFromColourPlanes)
{
  make(8, 8, 8, 9);
  free_storable_picture(pic);
  img->yuv_format = 3;
  pic = alloc_storable_picture(0, 8, 8, 8, 8);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      pic->imgUV[0][y][x] = (imgpel)((x * 37 + y * 11) & 255);
      pic->imgUV[1][y][x] = (imgpel)((x * 5 + y * 71) & 255);
    }
  build_quarter_pel_luma_add1(pic);
  build_quarter_pel_luma_add2(pic);
  EXPECT_EQ(pic->imgY_qpel, nullptr);
  expect_whole_plane(pic->imgAD1_qpel, pic->imgUV[0]);
  expect_whole_plane(pic->imgAD2_qpel, pic->imgUV[1]);
  EXPECT_EQ(pic->imgAD2_11[9], pic->imgUV[1][1][1]);
}
