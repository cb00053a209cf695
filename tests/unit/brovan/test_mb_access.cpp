// Macroblock neighbours in frame and MBAFF pictures, luma and chroma.
#include <gtest/gtest.h>

#include <vector>

#include "global.h"
#include "macroblock.h"
#include "mb_access.h"

namespace {

class MbAccess : public ::testing::Test {
 protected:
  std::vector<Macroblock> mbs;
  ImageState saved;

  void SetUp() override { saved = *img; }
  void TearDown() override { *img = saved; }

  // A picture of w x h macroblocks (pairs of rows with MBAFF), all in slice 0.
  void picture(int w, int h, int mbaff = 0)
  {
    mbs.assign(w * h, Macroblock());
    img->mb_data = mbs.data();
    img->PicWidthInMbs = w;
    img->PicSizeInMbs = w * h;
    img->MbaffFrameFlag = mbaff;
    img->in_loop_filter = 0;
    img->yuv_format = 1;
    img->mb_cr_size_x = 8;
    img->mb_cr_size_y = 8;
  }
  void start(int n)
  {
    img->current_mb_nr = n;
    set_mb_neighbours();
  }
  NeighbourPosition at(int n, int xN, int yN, int luma = 1)
  {
    NeighbourPosition p;
    getNeighbour(n, xN, yN, luma, &p);
    return p;
  }
};

TEST_F(MbAccess, FirstMacroblockHasNoNeighbours)
{
  picture(3, 3);
  start(0);
  const Macroblock &m = mbs[0];
  EXPECT_FALSE(m.mbAvailA || m.mbAvailB || m.mbAvailC || m.mbAvailD);
  EXPECT_EQ(m.mb_up, nullptr);
  EXPECT_EQ(m.mb_left, nullptr);
  EXPECT_FALSE(at(0, -1, 0).available);
  EXPECT_FALSE(at(0, 0, -1).available);
  NeighbourPosition self = at(0, 5, 7);
  EXPECT_TRUE(self.available);
  EXPECT_EQ(self.mb_addr, 0);
  EXPECT_EQ(self.pos_x, 5);
  EXPECT_EQ(self.pos_y, 7);
}

TEST_F(MbAccess, ColumnEdgesAndSlicesLimitNeighbours)
{
  picture(3, 3);
  // Macroblock 3 starts row 1: 2 is in the same slice but is the end of row 0.
  start(3);
  EXPECT_FALSE(mbs[3].mbAvailA);
  EXPECT_FALSE(mbs[3].mbAvailD);
  EXPECT_TRUE(mbs[3].mbAvailB);
  EXPECT_TRUE(mbs[3].mbAvailC);
  EXPECT_EQ(mbs[3].mb_up, &mbs[0]);
  // Last column: no upper right.
  start(5);
  EXPECT_FALSE(mbs[5].mbAvailC);
  EXPECT_TRUE(mbs[5].mbAvailA && mbs[5].mbAvailB && mbs[5].mbAvailD);
  EXPECT_EQ(mbs[5].mb_left, &mbs[4]);

  // Macroblock 4 in a new slice: every neighbour is in slice 0.
  for (int i = 0; i < 9; i++)
    mbs[i].slice_nr = i < 4 ? 0 : 1;
  start(4);
  EXPECT_FALSE(mbs[4].mbAvailA || mbs[4].mbAvailB || mbs[4].mbAvailC || mbs[4].mbAvailD);
  // While deblocking only the picture bounds count.
  img->in_loop_filter = 1;
  start(4);
  EXPECT_TRUE(mbs[4].mbAvailA && mbs[4].mbAvailB && mbs[4].mbAvailC && mbs[4].mbAvailD);
  EXPECT_FALSE(mb_available(-1, 4));
  EXPECT_FALSE(mb_available(9, 4));
}

TEST_F(MbAccess, FrameNeighbourLocations)
{
  picture(3, 3);
  start(4);  // at luma (16, 16)
  struct Case {
    int xN, yN, mb, x, y, pos_x, pos_y;
  } cases[] = {
      {-1, -1, 0, 15, 15, 15, 15}, {-1, 0, 3, 15, 0, 15, 16}, {-1, 15, 3, 15, 15, 15, 31},
      {0, -1, 1, 0, 15, 16, 15},   {15, -1, 1, 15, 15, 31, 15}, {16, -1, 2, 0, 15, 32, 15},
      {3, 9, 4, 3, 9, 19, 25},
  };
  for (const Case &c : cases) {
    NeighbourPosition p = at(4, c.xN, c.yN);
    SCOPED_TRACE(testing::Message() << c.xN << "," << c.yN);
    EXPECT_TRUE(p.available);
    EXPECT_EQ(p.mb_addr, c.mb);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.pos_x, c.pos_x);
    EXPECT_EQ(p.pos_y, c.pos_y);
  }
  EXPECT_FALSE(at(4, 16, 0).available);
  EXPECT_FALSE(at(4, 0, 16).available);
  EXPECT_FALSE(at(4, -1, 16).available);

  // 4x4 units.
  NeighbourPosition p;
  get_neighbour_4x4_luma(4, 3, 0, 4, -1, &p);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.mb_addr, 2);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 3);
  EXPECT_EQ(p.pos_x, 8);
  EXPECT_EQ(p.pos_y, 3);
  get_neighbour_4x4_luma(4, 3, 0, 1, 0, &p);
  EXPECT_EQ(p.mb_addr, 4);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 0);
}

TEST_F(MbAccess, ChromaPositionsFollowTheFormat)
{
  picture(4, 4);
  img->yuv_format = 2;  // 4:2:2: 8 x 16 chroma samples
  img->mb_cr_size_x = 8;
  img->mb_cr_size_y = 16;
  const int n = 3 * 4 + 2;  // luma (32, 48)
  start(n);
  NeighbourPosition p = at(n, 0, 0, 0);
  EXPECT_EQ(p.pos_x, 16);
  EXPECT_EQ(p.pos_y, 48);
  p = at(n, -1, 15, 0);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.mb_addr, n - 1);
  EXPECT_EQ(p.x, 7);
  EXPECT_EQ(p.y, 15);
  EXPECT_EQ(p.pos_x, 15);
  EXPECT_EQ(p.pos_y, 63);
  EXPECT_FALSE(at(n, 0, 16, 0).available);
  p = at(n, 8, -1, 0);  // upper right
  EXPECT_EQ(p.mb_addr, n - 4 + 1);
  EXPECT_EQ(p.x, 0);
  get_neighbour_4x4_chroma(n, 1, 3, 0, 4, &p);
  EXPECT_FALSE(p.available);
}

TEST_F(MbAccess, NegativeAddressIsFatal)
{
  picture(2, 2);
  NeighbourPosition p;
  EXPECT_EXIT(getNeighbour(-1, 0, 0, 1, &p), testing::ExitedWithCode(100),
              "getNeighbour: invalid macroblock number");
}

TEST_F(MbAccess, MbaffPairs)
{
  picture(2, 4, 1);  // two pair rows of two pairs: pairs 0 1 / 2 3
  int x, y;
  mb_address_to_position(5, &x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 3);
  mb_address_to_pixel_position(3, &x, &y);
  EXPECT_EQ(x, 16);
  EXPECT_EQ(y, 16);

  // Current pair 3 (addresses 6, 7); left pair 2 (4, 5), above 1 (2, 3), above left 0 (0, 1).
  start(7);
  EXPECT_EQ(mbs[7].mbAddrA, 4);
  EXPECT_EQ(mbs[7].mbAddrB, 2);
  EXPECT_EQ(mbs[7].mbAddrD, 0);
  EXPECT_FALSE(mbs[7].mbAvailC);
  EXPECT_EQ(mbs[7].mb_left, &mbs[4]);

  // Bottom frame macroblock, field pair on the left: (-1, -1) is in the bottom field, row 7.
  mbs[4].mb_field = mbs[5].mb_field = 1;
  NeighbourPosition p = at(7, -1, -1);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.mb_addr, 5);
  EXPECT_EQ(p.y, 7);
  // Bottom frame macroblock, (0, -1): the top macroblock of its own pair, in any slice.
  mbs[6].slice_nr = 1;
  mbs[7].slice_nr = 2;
  p = at(7, 0, -1);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.mb_addr, 6);
  EXPECT_EQ(p.y, 15);
  EXPECT_FALSE(at(7, 16, -1).available);
  mbs[6].slice_nr = mbs[7].slice_nr = 0;

  // Top field macroblock, frame pair on the left: (-1, 9) -> bottom macroblock, row 2.
  mbs[4].mb_field = mbs[5].mb_field = 0;
  mbs[6].mb_field = mbs[7].mb_field = 1;
  start(6);
  p = at(6, -1, 9);
  EXPECT_EQ(p.mb_addr, 5);
  EXPECT_EQ(p.y, 2);
  p = at(6, -1, 3);
  EXPECT_EQ(p.mb_addr, 4);
  EXPECT_EQ(p.y, 6);
  // Bottom field macroblock, frame pair on the left: rows 2 yN + 1.
  start(7);
  p = at(7, -1, 3);
  EXPECT_EQ(p.mb_addr, 4);
  EXPECT_EQ(p.y, 7);
  // Top field macroblock, frame pair above: its bottom macroblock, row 2 yN mod 16 = 14.
  start(6);
  p = at(6, 4, -1);
  EXPECT_EQ(p.mb_addr, 3);
  EXPECT_EQ(p.y, 14);
  // Field pair above: the top field macroblock.
  mbs[2].mb_field = mbs[3].mb_field = 1;
  p = at(6, 4, -1);
  EXPECT_EQ(p.mb_addr, 2);
  EXPECT_EQ(p.y, 15);

  // Top frame macroblock below a field pair: B + 1 normally, B while deblocking; the extra
  // edge (in_loop_filter 2) takes row 15 of B + 1 for yN = 0.
  mbs[6].mb_field = mbs[7].mb_field = 0;
  start(6);
  EXPECT_EQ(at(6, 0, -1).mb_addr, 3);
  img->in_loop_filter = 1;
  start(6);
  EXPECT_EQ(at(6, 0, -1).mb_addr, 2);
  img->in_loop_filter = 2;
  p = at(6, 0, 0);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.mb_addr, 3);
  EXPECT_EQ(p.y, 15);
}

}  // namespace
