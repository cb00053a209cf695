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
#include "test_qpel_reference.h"

namespace {

using qpel_reference::Reference;

// Builds quarter-sample planes with build_quarter_pel_luma and its two colour plane variants, then
// compares them with the slow direct formula in Reference. make allocates the picture and the
// shared work buffers and fills luma with repeatable random samples; a test may overwrite these
// before it builds. The comparison covers the border too, where coordinates outside the picture
// are clamped. A picture that already has its planes is not built again, so samples have to be
// final before the first build.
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
      // The null pointers keep a second TearDown from freeing the buffers twice; the shapes test
      // below calls TearDown itself.
      interp_tmp_luma = interp_tmp_add1 = interp_tmp_add2 = nullptr;
    }
    *input = saved_input;
    *img = saved_img;
  }
  void make(int w, int h, int bitdepth, unsigned seed)
  {
    img->max_sample_value = (1 << bitdepth) - 1;
    // Room for the picture with four border samples on every side: h + 8 rows, and two entries for
    // each of the w + 8 columns.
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
    // Four positions per sample over size + 8 samples gives 4 * size + 32.
    for (int Y = 0; Y < 4 * pic->size_y + 32; Y++)
      for (int X = 0; X < 4 * pic->size_x + 32; X++) {
        // Y = 18 means row 18 / 4 - 4 = 0 at fraction 2, and Y = 0 means row -4, which Reference
        // clamps to row 0. Dividing before subtracting keeps both operands nonnegative, so % gives
        // a fraction from 0 to 3.
        int want = ref.sample(Y / 4 - 4, X / 4 - 4, Y % 4, X % 4);
        // Every mismatch is counted, but just the first ten are printed.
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
  // imgY_11 holds the full samples in one array without a border, so the row stride is the width.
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
  // In row 0 the taps around x = 4 read 0, 255, 0, 0, 255, 0 and sum to -2550, which rounds to -80
  // and clips to 0. In the left border, four samples of 255 followed by two of 0 give 287, which
  // clips to 255.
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
  // The taps sum to 32, so (32 * 77 + 16) >> 5 returns 77, and averages of equal samples change
  // nothing.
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
  // The sample at (0, 0) appears at plane[16][16], so a rebuild would show there.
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
  // A new picture is needed because a second build of the old one would do nothing.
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
  // make allocated half-size chroma, while these planes need colour samples at luma size, so the
  // picture is replaced by a 4:4:4 one.
  free_storable_picture(pic);
  img->yuv_format = 3;
  pic = alloc_storable_picture(0, 8, 8, 8, 8);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      // The two planes get different patterns, so swapping them would be noticed.
      pic->imgUV[0][y][x] = (imgpel)((x * 37 + y * 11) & 255);
      pic->imgUV[1][y][x] = (imgpel)((x * 5 + y * 71) & 255);
    }
  build_quarter_pel_luma_add1(pic);
  build_quarter_pel_luma_add2(pic);
  // The colour plane builders leave the luma plane unbuilt.
  EXPECT_EQ(pic->imgY_qpel, nullptr);
  expect_whole_plane(pic->imgAD1_qpel, pic->imgUV[0]);
  expect_whole_plane(pic->imgAD2_qpel, pic->imgUV[1]);
  EXPECT_EQ(pic->imgAD2_11[9], pic->imgUV[1][1][1]);
}

// Planes built row by row, interior samples without clamps: narrow, tall and wide pictures
// (none, a few and many interior columns), up to 14 bits, random and extreme samples.
TEST_F(QpelTest, EveryPositionMatchesInterpolationForShapesAndDepths)
{
  struct Case {
    int w, h, bits;
    unsigned seed;
  } const cases[] = {{4, 4, 8, 2}, {8, 40, 12, 4}, {40, 8, 14, 6}, {24, 16, 14, 8}, {6, 10, 9, 10}};
  for (const Case &c : cases)
    for (int extremes = 0; extremes < 2; extremes++) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << c.bits << " bits, extremes " << extremes);
      make(c.w, c.h, c.bits, c.seed);
      if (extremes)
        for (int y = 0; y < c.h; y++)
          for (int x = 0; x < c.w; x++)
            pic->imgY[y][x] = (imgpel)((x * 3 + y) % 4 < 2 ? img->max_sample_value : 0);
      build_quarter_pel_luma(pic);
      expect_whole_plane(pic->imgY_qpel, pic->imgY);
      // Ending and restarting the fixture by hand frees this case's picture and buffers before
      // make allocates the next size. The last SetUp leaves a state that the regular TearDown can
      // end.
      TearDown();
      pic = nullptr;
      SetUp();
    }
}
