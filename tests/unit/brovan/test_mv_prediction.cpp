// Motion-vector prediction: neighbour availability, median and single-reference rules, the
// directional rules of 16x8 and 8x16 partitions, C replaced by D, MBAFF conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "mv_prediction.h"

namespace {

class MvPredTest : public testing::Test {
 protected:
  enum { MBS_X = 3, MBS_Y = 2 };
  ImageState saved_img;
  std::vector<Macroblock> mbs;
  StorablePicture *pic = nullptr;

  void SetUp() override
  {
    saved_img = *img;
    memset(img, 0, sizeof *img);
    img->yuv_format = 1;
    img->PicWidthInMbs = MBS_X;
    img->PicSizeInMbs = img->FrameSizeInMbs = MBS_X * MBS_Y;
    img->width = 16 * MBS_X;
    img->height = 16 * MBS_Y;
    mbs.assign(MBS_X * MBS_Y, Macroblock());
    img->mb_data = mbs.data();
    pic = alloc_storable_picture(FRAME, 16 * MBS_X, 16 * MBS_Y, 8 * MBS_X, 8 * MBS_Y);
    for (int y = 0; y < 4 * MBS_Y; y++)
      for (int x = 0; x < 4 * MBS_X; x++)
        set_block(x, y, -1, 0, 0);
  }
  void TearDown() override
  {
    free_storable_picture(pic);
    *img = saved_img;
  }
  void set_block(int x4, int y4, int ref, int mvx, int mvy)
  {
    pic->ref_idx[0][y4][x4] = (signed char)ref;
    pic->mv[0][y4][x4][0] = (short)mvx;
    pic->mv[0][y4][x4][1] = (short)mvy;
  }
  // Sets all 16 blocks of macroblock n (frame addressing).
  void set_mb(int n, int ref, int mvx, int mvy)
  {
    int x0 = 4 * (n % MBS_X), y0 = 4 * (n / MBS_X);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        set_block(x0 + x, y0 + y, ref, mvx, mvy);
  }
  std::pair<int, int> predict(int mb, int bx, int by, int w, int h, int ref)
  {
    img->current_mb_nr = mb;
    set_mb_neighbours();
    short pmv[2];
    predict_motion_vector(pmv, pic->ref_idx[0], pic->mv[0], (short)ref, 0, bx, by, w, h);
    return {pmv[0], pmv[1]};
  }
};

typedef std::pair<int, int> V;

}  // namespace

TEST_F(MvPredTest, NoNeighboursGivesZero)
{
  set_mb(1, 0, 7, 7);
  EXPECT_EQ(predict(0, 0, 0, 16, 16, 0), V(0, 0));
}

TEST_F(MvPredTest, OnlyLeftAvailableTakesIt)
{
  set_mb(0, 1, 5, -3);
  EXPECT_EQ(predict(1, 0, 0, 16, 16, 0), V(5, -3));
}

TEST_F(MvPredTest, MedianOfThreeAndSingleReferenceRule)
{
  set_mb(3, 0, 1, 10);   // A
  set_mb(1, 0, 4, 2);    // B
  set_mb(2, 0, 9, 5);    // C
  set_mb(0, 0, 100, 100);  // D, unused
  EXPECT_EQ(predict(4, 0, 0, 16, 16, 0), V(4, 5));
  set_mb(1, 1, 4, 2);
  EXPECT_EQ(predict(4, 0, 0, 16, 16, 1), V(4, 2));  // only B uses reference 1
  set_mb(2, 1, 9, 5);
  EXPECT_EQ(predict(4, 0, 0, 16, 16, 1), V(4, 5));  // two match: median of all three
}

TEST_F(MvPredTest, CBeyondThePictureUsesD)
{
  set_mb(4, 0, 2, 2);    // A
  set_mb(2, 0, 8, -8);   // B
  set_mb(1, 0, 20, 30);  // D
  EXPECT_EQ(predict(5, 0, 0, 16, 16, 0), V(8, 2));
}

TEST_F(MvPredTest, DirectionalRules16x8And8x16)
{
  set_mb(3, 0, 1, 1);    // A
  set_mb(1, 0, 2, 2);    // B
  set_mb(2, 0, 3, 3);    // C
  for (int x = 4; x < 8; x++)
    set_block(x, 5, 0, 2, 2);  // upper 16x8 of the current macroblock: B of the lower one
  // Lower 16x8: A although B matches as well.
  EXPECT_EQ(predict(4, 0, 2, 16, 8, 0), V(1, 1));
  // Upper 16x8: B although A and C match too.
  EXPECT_EQ(predict(4, 0, 0, 16, 8, 0), V(2, 2));
  // Left 8x16: A; right 8x16: C (the macroblock above-right).
  EXPECT_EQ(predict(4, 0, 0, 8, 16, 0), V(1, 1));
  EXPECT_EQ(predict(4, 2, 0, 8, 16, 0), V(3, 3));
  // Directional neighbour with another reference: the general rule.
  set_mb(3, 1, 1, 1);
  EXPECT_EQ(predict(4, 0, 2, 16, 8, 0), V(2, 2));  // lower 16x8: only B matches
}

TEST_F(MvPredTest, InnerUpperRightCodedLaterUsesD)
{
  // Current macroblock 4: 4x4 rows 4..7, columns 4..7 of the picture.
  set_block(4, 5, 0, 10, 0);  // A of block (1, 1)
  set_block(5, 4, 0, 20, 0);  // B
  set_block(6, 4, 0, 90, 0);  // C (block (2, 0)), coded later than (1, 1)
  set_block(4, 4, 0, 30, 0);  // D
  EXPECT_EQ(predict(4, 1, 1, 4, 4, 0), V(20, 0));  // median(10, 20, 30)
  // Block (1, 2): C is block (2, 1), already coded.
  set_block(4, 6, 0, 10, 0);
  set_block(5, 5, 0, 20, 0);
  set_block(6, 5, 0, 15, 0);
  set_block(4, 5, 0, 99, 0);
  EXPECT_EQ(predict(4, 1, 2, 4, 4, 0), V(15, 0));
  // Block (3, 1): up-right lies in the next macroblock, not yet coded.
  set_block(6, 5, 0, 11, 0);  // A
  set_block(7, 4, 0, 12, 0);  // B
  set_block(6, 4, 0, 13, 0);  // D
  EXPECT_EQ(predict(4, 3, 1, 4, 4, 0), V(12, 0));
}

TEST_F(MvPredTest, MbaffFieldAndFrameNeighbours)
{
  img->MbaffFrameFlag = 1;
  // Pairs: addresses 0/1 column 0, 2/3 column 1. The left pair is field coded, the current
  // pair frame coded.
  for (int n : {0, 1})
    mbs[n].mb_field = 1;
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 4; x++)
      set_block(x, y, 2, 1, -3);
  EXPECT_EQ(predict(2, 0, 0, 16, 16, 1), V(1, -6));

  // A field current pair with a frame-coded left pair.
  for (int n : {0, 1})
    mbs[n].mb_field = 0;
  for (int n : {2, 3})
    mbs[n].mb_field = 1;
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 4; x++)
      set_block(x, y, 1, 1, -3);
  EXPECT_EQ(predict(2, 0, 0, 16, 16, 2), V(1, -1));
}
