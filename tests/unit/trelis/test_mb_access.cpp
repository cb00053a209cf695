// Neighbour addressing in frame pictures and MBAFF frames.
#include "mb_access.h"

#include "test_macroblock_fixture.h"

namespace {

using ::testing::ExitedWithCode;

class MbAccessTest : public PictureTest {
protected:
  NeighbourPosition at(int mb, int x, int y, int luma = 1)
  {
    img->current_mb_nr = mb;
    set_mb_neighbours();
    NeighbourPosition p{};
    getNeighbour(mb, x, y, luma, &p);
    return p;
  }
};

TEST_F(MbAccessTest, FirstMacroblockHasNoNeighbours)
{
  make_picture(3, 2);
  NeighbourPosition p = at(0, -1, 0);
  EXPECT_EQ(p.available, 0);
  Macroblock *mb = &img->mb_data[0];
  EXPECT_EQ(mb->mbAvailA + mb->mbAvailB + mb->mbAvailC + mb->mbAvailD, 0);
}

TEST_F(MbAccessTest, FrameNeighboursAndPositions)
{
  make_picture(3, 2);
  NeighbourPosition p = at(4, -1, 5);   // left of macroblock 4 (column 1, row 1)
  EXPECT_EQ(p.available, 1);
  EXPECT_EQ(p.mb_addr, 3);
  EXPECT_EQ(p.x, 15);
  EXPECT_EQ(p.y, 5);
  EXPECT_EQ(p.pos_x, 15);
  EXPECT_EQ(p.pos_y, 21);
  p = at(4, 16, -1);   // above-right
  EXPECT_EQ(p.mb_addr, 2);
  EXPECT_EQ(p.available, 1);
  p = at(4, -1, -1);
  EXPECT_EQ(p.mb_addr, 0);
  EXPECT_EQ(p.pos_x, 15);
  EXPECT_EQ(p.pos_y, 15);
  p = at(4, 16, 0);   // right, inside the picture but never a neighbour
  EXPECT_EQ(p.available, 0);
  p = at(4, 3, 16);
  EXPECT_EQ(p.available, 0);
}

TEST_F(MbAccessTest, LastMacroblockOfARowHasNoUpperRight)
{
  make_picture(3, 2);
  at(5, 0, 0);
  EXPECT_EQ(img->mb_data[5].mbAvailC, 0);
  EXPECT_EQ(img->mb_data[5].mbAvailB, 1);
  at(3, 0, 0);   // first column: no left, no upper-left
  EXPECT_EQ(img->mb_data[3].mbAvailA, 0);
  EXPECT_EQ(img->mb_data[3].mbAvailD, 0);
  EXPECT_EQ(img->mb_data[3].mbAvailC, 1);
}

TEST_F(MbAccessTest, OtherSlicesCountOnlyWhileDeblocking)
{
  make_picture(3, 2);
  img->mb_data[3].slice_nr = 0;
  img->mb_data[4].slice_nr = 1;
  EXPECT_EQ(at(4, -1, 0).available, 0);
  img->in_loop_filter = 1;
  NeighbourPosition p = at(4, -1, 0);
  EXPECT_EQ(p.available, 1);
  EXPECT_EQ(p.mb_addr, 3);
  img->in_loop_filter = 0;
}

TEST_F(MbAccessTest, ChromaPositions)
{
  make_picture(3, 2);
  NeighbourPosition p = at(2, -1, 3, 0);   // 4:2:0, macroblock column 2
  EXPECT_EQ(p.available, 1);
  EXPECT_EQ(p.x, 7);
  EXPECT_EQ(p.y, 3);
  EXPECT_EQ(p.pos_x, 2 * 8 - 1);
  EXPECT_EQ(p.pos_y, 3);
}

TEST_F(MbAccessTest, FourByFourQueriesGiveBlockUnits)
{
  make_picture(3, 2);
  img->current_mb_nr = 4;
  set_mb_neighbours();
  NeighbourPosition p;
  get_neighbour_4x4_luma(4, 0, 2, -1, 0, &p);
  EXPECT_EQ(p.mb_addr, 3);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 2);
  EXPECT_EQ(p.pos_x, 3);
  EXPECT_EQ(p.pos_y, 6);
  get_neighbour_4x4_chroma(4, 1, 0, 0, -1, &p);
  EXPECT_EQ(p.mb_addr, 1);
  EXPECT_EQ(p.x, 1);
  EXPECT_EQ(p.y, 1);
  EXPECT_EQ(p.pos_x, 3);
  EXPECT_EQ(p.pos_y, 1);
}

TEST_F(MbAccessTest, NegativeAddressStops)
{
  make_picture(3, 2);
  NeighbourPosition p;
  EXPECT_EXIT(getNeighbour(-1, 0, 0, 1, &p), ExitedWithCode(100), "getNeighbour: invalid macroblock number");
}

class MbaffTest : public MbAccessTest {
protected:
  // 2 pair columns, 2 pair rows; pair p holds macroblocks 2p (top) and 2p + 1 (bottom).
  void SetUp() override
  {
    make_picture(2, 4);
    dec_picture->MbaffFrameFlag = 1;
    img->MbaffFrameFlag = 1;
  }
  void set_pair_field(int pair, int field)
  {
    img->mb_data[2 * pair].mb_field = field;
    img->mb_data[2 * pair + 1].mb_field = field;
  }
};

TEST_F(MbaffTest, PositionsOfPairs)
{
  int x, y;
  mb_address_to_position(5, &x, &y);   // pair 2: column 0, pair row 1, bottom
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 3);
  mb_address_to_pixel_position(3, &x, &y);
  EXPECT_EQ(x, 16);
  EXPECT_EQ(y, 16);
}

TEST_F(MbaffTest, BottomFrameMacroblockBesideAFieldPair)
{
  set_pair_field(2, 1);   // left pair (macroblocks 4, 5) field
  set_pair_field(3, 0);
  NeighbourPosition p = at(7, -1, 5);
  EXPECT_EQ(p.mb_addr, 5);   // A + 1
  EXPECT_EQ(p.y, (5 + 16) >> 1);
  p = at(7, -1, 4);
  EXPECT_EQ(p.mb_addr, 4);
  EXPECT_EQ(p.y, 10);
}

TEST_F(MbaffTest, TopFieldMacroblockBesideAFramePair)
{
  set_pair_field(2, 0);
  set_pair_field(3, 1);
  NeighbourPosition p = at(6, -1, 9);
  EXPECT_EQ(p.mb_addr, 5);   // A + 1
  EXPECT_EQ(p.y, 2);
  p = at(6, -1, 3);
  EXPECT_EQ(p.mb_addr, 4);
  EXPECT_EQ(p.y, 6);
}

TEST_F(MbaffTest, BottomFrameMacroblockLooksUpIntoItsOwnPair)
{
  set_pair_field(3, 0);
  NeighbourPosition p = at(7, 4, -1);
  EXPECT_EQ(p.available, 1);
  EXPECT_EQ(p.mb_addr, 6);
  EXPECT_EQ(p.y, 15);
  EXPECT_EQ(at(7, 16, -1).available, 0);
}

TEST_F(MbaffTest, LoopFilterReachesBothFieldsAbove)
{
  set_pair_field(1, 1);   // upper pair (macroblocks 2, 3) field
  set_pair_field(3, 0);
  NeighbourPosition p = at(6, 0, -1);
  EXPECT_EQ(p.mb_addr, 3);   // outside the filter: the bottom field macroblock
  img->in_loop_filter = 1;
  p = at(6, 0, -1);
  EXPECT_EQ(p.mb_addr, 2);   // the top field macroblock, its last row
  EXPECT_EQ(p.y, 15);
  img->in_loop_filter = 2;
  p = at(6, 5, 0);
  EXPECT_EQ(p.mb_addr, 3);
  EXPECT_EQ(p.available, 1);
  EXPECT_EQ(p.y, 15);
  img->in_loop_filter = 0;
}

// getNeighbour answers MBAFF queries by a path of its own for each plane size; it must give what
// get_neighbour_mbaff gives, field for field, for every sample around a macroblock: each field
// and frame mix of the pair and its four neighbouring pairs, top and bottom macroblocks, pairs at
// the picture's edges, neighbours of another slice, and the deblocking filter's two query kinds.
class MbaffPlanes : public MbAccessTest, public ::testing::WithParamInterface<int> {};

TEST_P(MbaffPlanes, NeighboursAsTheGeneralDerivation)
{
  make_picture(3, 4, GetParam());   // 3 x 2 pairs
  dec_picture->MbaffFrameFlag = 1;
  img->MbaffFrameFlag = 1;
  const int pairs = 6;
  int differences = 0, filled = 0;
  for (int fields = 0; fields < (1 << pairs); fields++) {
    for (int k = 0; k < img->PicSizeInMbs; k++) {
      img->mb_data[k].mb_field = (fields >> (k / 2)) & 1;
      img->mb_data[k].slice_nr = (fields & 1) && k / 2 == 3 ? 1 : 0;   // the left pair of pair 4 in another slice
    }
    for (int mb = 0; mb < img->PicSizeInMbs; mb++)
      for (int filter = 0; filter <= 2; filter++)
        for (int luma = 0; luma <= 1; luma++) {
          if (!luma && GetParam() == YUV400)
            continue;
          const int w = luma ? 16 : img->mb_cr_size_x, h = luma ? 16 : img->mb_cr_size_y;
          img->in_loop_filter = filter;
          img->current_mb_nr = mb;
          set_mb_neighbours();
          for (int y = -h - 2; y <= h + 1; y++)
            for (int x = -w - 2; x <= w + 1; x++) {
              NeighbourPosition fast, general;
              memset(&fast, 0x5a, sizeof fast);
              memset(&general, 0x5a, sizeof general);
              getNeighbour(mb, x, y, luma, &fast);
              get_neighbour_mbaff(mb, x, y, luma, &general);
              filled += general.pos_x != fast.pos_x || general.pos_x != 0x5a5a5a5a;
              if (memcmp(&fast, &general, sizeof fast) != 0 && differences++ < 5)
                ADD_FAILURE() << "fields " << fields << " mb " << mb << " filter " << filter << " luma " << luma
                              << " at " << x << "," << y << ": " << fast.available << " " << fast.mb_addr << " ("
                              << fast.x << "," << fast.y << ") (" << fast.pos_x << "," << fast.pos_y
                              << ") against " << general.available << " " << general.mb_addr << " ("
                              << general.x << "," << general.y << ") (" << general.pos_x << "," << general.pos_y
                              << ")";
            }
        }
  }
  img->in_loop_filter = 0;
  EXPECT_EQ(differences, 0);
  EXPECT_GT(filled, 0);
}

INSTANTIATE_TEST_SUITE_P(ChromaFormats, MbaffPlanes, ::testing::Values(YUV400, YUV420, YUV422, YUV444));

// The same for frame pictures, with the 4x4-block queries of luma as well; macroblocks of three
// slices (a slice starting inside a row) and the deblocking filter, which sees across them.
class FramePlanes : public MbAccessTest, public ::testing::WithParamInterface<int> {};

static bool same_position(const NeighbourPosition &a, const NeighbourPosition &b)
{
  return memcmp(&a, &b, sizeof a) == 0;
}

TEST_P(FramePlanes, NeighboursAsTheGeneralDerivation)
{
  make_picture(4, 3, GetParam());
  int differences = 0;
  for (int slices = 0; slices < 2; slices++) {
    for (int k = 0; k < img->PicSizeInMbs; k++)
      img->mb_data[k].slice_nr = slices ? (k < 5 ? 0 : k < 9 ? 1 : 2) : 0;
    for (int mb = 0; mb < img->PicSizeInMbs; mb++)
      for (int filter = 0; filter <= 1; filter++) {
        img->in_loop_filter = filter;
        img->current_mb_nr = mb;
        set_mb_neighbours();
        for (int luma = 0; luma <= 1; luma++) {
          if (!luma && GetParam() == YUV400)
            continue;
          const int w = luma ? 16 : img->mb_cr_size_x, h = luma ? 16 : img->mb_cr_size_y;
          for (int y = -h - 2; y <= 2 * h + 1; y++)
            for (int x = -w - 2; x <= 2 * w + 1; x++) {
              NeighbourPosition fast, general;
              memset(&fast, 0x5a, sizeof fast);
              memset(&general, 0x5a, sizeof general);
              getNeighbour(mb, x, y, luma, &fast);
              get_neighbour_frame(mb, x, y, luma, &general);
              if (!same_position(fast, general) && differences++ < 5)
                ADD_FAILURE() << "mb " << mb << " filter " << filter << " luma " << luma << " at " << x << "," << y;
            }
        }
        // 4x4 blocks: the sample query in block units (positions in samples where only the
        // filter sees the neighbour)
        for (int by = 0; by < 4; by++)
          for (int bx = 0; bx < 4; bx++)
            for (int yN = -17; yN <= 17; yN++)
              for (int xN = -17; xN <= 17; xN++) {
                NeighbourPosition fast, general;
                memset(&fast, 0x5a, sizeof fast);
                memset(&general, 0x5a, sizeof general);
                get_neighbour_4x4_luma(mb, bx, by, xN, yN, &fast);
                get_neighbour_frame(mb, 4 * bx + xN, 4 * by + yN, 1, &general);
                if (general.available) {
                  general.x /= 4;
                  general.y /= 4;
                  general.pos_x /= 4;
                  general.pos_y /= 4;
                }
                if (!same_position(fast, general) && differences++ < 5)
                  ADD_FAILURE() << "4x4 mb " << mb << " filter " << filter << " block " << bx << "," << by << " at "
                                << xN << "," << yN;
              }
      }
  }
  img->in_loop_filter = 0;
  EXPECT_EQ(differences, 0);
}

INSTANTIATE_TEST_SUITE_P(ChromaFormats, FramePlanes, ::testing::Values(YUV400, YUV420, YUV422, YUV444));

// set_mb_neighbours names each neighbour available as mb_available does, with the picture's
// edges, in frames and MBAFF frames, inside and across slices.
TEST_F(MbAccessTest, NeighbourAvailabilityAsMbAvailable)
{
  make_picture(3, 4);
  int differences = 0;
  for (int mbaff = 0; mbaff <= 1; mbaff++) {
    dec_picture->MbaffFrameFlag = img->MbaffFrameFlag = mbaff;
    for (int k = 0; k < img->PicSizeInMbs; k++)
      img->mb_data[k].slice_nr = k < 7 ? 0 : 1;
    for (int filter = 0; filter <= 1; filter++)
      for (int mb = 0; mb < img->PicSizeInMbs; mb++) {
        img->in_loop_filter = filter;
        img->current_mb_nr = mb;
        set_mb_neighbours();
        const Macroblock *m = &img->mb_data[mb];
        const int w = 3, column = (mbaff ? mb / 2 : mb) % w;
        const int expected[4] = {column != 0 && mb_available(m->mbAddrA, mb), mb_available(m->mbAddrB, mb),
                                 column != w - 1 && mb_available(m->mbAddrC, mb),
                                 column != 0 && mb_available(m->mbAddrD, mb)};
        const int got[4] = {m->mbAvailA, m->mbAvailB, m->mbAvailC, m->mbAvailD};
        for (int i = 0; i < 4; i++)
          if (got[i] != expected[i] && differences++ < 5)
            ADD_FAILURE() << "mbaff " << mbaff << " filter " << filter << " mb " << mb << " neighbour " << i;
      }
  }
  img->in_loop_filter = 0;
  EXPECT_EQ(differences, 0);
}

// The column and row of a macroblock hold whatever order the macroblocks are asked for in: runs
// that step by one (decoding, and the filter behind it), repeats, jumps back and forth, and a
// picture of another width that carries the numbering on by one. Every answer is checked against
// plain arithmetic: the neighbours named, the macroblock's position, and the block positions of
// the neighbours of its 4x4 blocks.
TEST_F(MbAccessTest, ColumnsInEveryOrderOfQueries)
{
  struct Run {
    int width, height, mbaff;
    std::vector<int> order;
  };
  const Run runs[] = {{3, 4, 0, {0, 1, 2, 3, 4, 5, 5, 6, 2, 3, 4, 11, 10, 9, 7, 8}},
                      {1, 5, 0, {0, 1, 2, 3, 4, 4, 3}},
                      {2, 3, 0, {4, 5, 0, 1, 2, 3, 1, 2}},
                      // after 5 in a picture two wide, 6 in one four wide
                      {4, 3, 0, {6, 7, 8, 9, 10, 11, 0}},
                      {5, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
                      {3, 4, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 7, 8, 2, 3}}};
  for (const Run &r : runs) {
    make_picture(r.width, r.height);
    dec_picture->MbaffFrameFlag = img->MbaffFrameFlag = r.mbaff;
    for (int mb : r.order)
      for (int filter = 0; filter <= 1; filter++) {
        img->in_loop_filter = filter;
        img->current_mb_nr = mb;
        set_mb_neighbours();
        const Macroblock *m = &img->mb_data[mb];
        const int pos = r.mbaff ? mb / 2 : mb, column = pos % r.width;
        const int row = r.mbaff ? 2 * (pos / r.width) + mb % 2 : pos / r.width;
        const int top_row = r.mbaff ? pos / r.width == 0 : row == 0;
        EXPECT_EQ(m->mbAvailA, column != 0) << "width " << r.width << " mb " << mb;
        EXPECT_EQ(m->mbAvailC, !top_row && column != r.width - 1) << "width " << r.width << " mb " << mb;
        EXPECT_EQ(m->mbAvailD, !top_row && column != 0) << "width " << r.width << " mb " << mb;
        int x = -1, y = -1;
        mb_address_to_position(mb, &x, &y);
        EXPECT_EQ(x, column) << "width " << r.width << " mb " << mb;
        EXPECT_EQ(y, row) << "width " << r.width << " mb " << mb;
        if (r.mbaff)
          continue;
        // block (1, 0) of the macroblock and its neighbours A, B, C, D, and a block inside
        const int offsets[5][2] = {{-5, 0}, {0, -1}, {4, -1}, {-5, -1}, {4, 5}};
        for (const auto &o : offsets) {
          NeighbourPosition n;
          memset(&n, 0x5a, sizeof n);
          get_neighbour_4x4_luma(mb, 1, 0, o[0], o[1], &n);
          const int sx = 4 + o[0], sy = o[1];
          const int nc = column + (sx < 0 ? -1 : 0), nr = row + (sy < 0 ? -1 : 0);
          const int inside = nc >= 0 && nr >= 0;
          EXPECT_EQ(n.available, inside) << "width " << r.width << " mb " << mb << " at " << o[0] << "," << o[1];
          if (inside) {
            EXPECT_EQ(n.mb_addr, nr * r.width + nc) << "width " << r.width << " mb " << mb;
            EXPECT_EQ(n.pos_x, 4 * nc + ((sx & 15) >> 2)) << "width " << r.width << " mb " << mb;
            EXPECT_EQ(n.pos_y, 4 * nr + ((sy & 15) >> 2)) << "width " << r.width << " mb " << mb;
          } else if (filter && (nr >= 0 || nc >= 0) && nr * r.width + nc >= 0) {
            // the filter still gets the sample position of the macroblock the address names
            const int a = nr * r.width + nc;
            EXPECT_EQ(n.mb_addr, a) << "width " << r.width << " mb " << mb;
            EXPECT_EQ(n.pos_x, 16 * (a % r.width) + (sx & 15)) << "width " << r.width << " mb " << mb;
            EXPECT_EQ(n.pos_y, 16 * (a / r.width) + (sy & 15)) << "width " << r.width << " mb " << mb;
          }
        }
      }
    img->in_loop_filter = 0;
    TearDown();
  }
}

}  // namespace
