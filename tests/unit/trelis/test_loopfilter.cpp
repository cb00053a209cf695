// The deblocking filter: boundary strengths, the luma filters, the per-macroblock controls.
#include "loopFilter.h"
#include "mb_access.h"

#include "test_macroblock_fixture.h"

namespace {

class LoopFilterTest : public PictureTest {
protected:
  // Two macroblocks side by side, both Intra_4x4 at QP 30, luma columns as given, chroma flat.
  void prepare(int left_value, int right_value)
  {
    if (img == nullptr)
      make_picture(2, 1);
    for (int mb = 0; mb < 2; mb++) {
      img->mb_data[mb] = Macroblock{};
      img->mb_data[mb].slice_nr = 0;
      img->current_mb_nr = mb;
      set_mb_neighbours();
      img->mb_data[mb].mb_type = 9;
      img->mb_data[mb].qp = 30;
    }
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 32; x++)
        dec_picture->imgY[y][x] = (imgpel)(x < 16 ? left_value : right_value);
    fill_plane(dec_picture->imgUV[0], 16, 8, 128);
    fill_plane(dec_picture->imgUV[1], 16, 8, 128);
  }
  std::vector<int> row(int y, int x0, int x1)
  {
    std::vector<int> r;
    for (int x = x0; x <= x1; x++)
      r.push_back(dec_picture->imgY[y][x]);
    return r;
  }
};

TEST_F(LoopFilterTest, StrongFilterAcrossAnIntraMacroblockEdge)
{
  prepare(100, 106);
  deblock_picture(img, dec_picture);
  // alpha 25, beta 8 at QP 30; |p0 - q0| = 6 < (25 >> 2) + 2, so three samples on each side
  std::vector<int> want = {100, 101, 102, 102, 104, 105, 105, 106};
  for (int y = 0; y < 16; y++)
    EXPECT_EQ(row(y, 12, 19), want) << "row " << y;
  EXPECT_EQ(img->in_loop_filter, 0);
}

TEST_F(LoopFilterTest, LargeStepsAreEdgesOfThePicture)
{
  prepare(100, 130);   // |p0 - q0| = 30 >= alpha: a real edge, left alone
  deblock_picture(img, dec_picture);
  EXPECT_EQ(row(0, 14, 17), (std::vector<int>{100, 100, 130, 130}));
}

TEST_F(LoopFilterTest, DisabledMacroblockKeepsItsEdges)
{
  prepare(100, 106);
  img->mb_data[1].filter_disable_idc = 1;
  deblock_picture(img, dec_picture);
  EXPECT_EQ(row(5, 13, 18), (std::vector<int>{100, 100, 100, 106, 106, 106}));
}

TEST_F(LoopFilterTest, SliceEdgesWithIdcTwo)
{
  prepare(100, 106);
  img->mb_data[1].slice_nr = 1;
  img->current_mb_nr = 1;
  set_mb_neighbours();   // as decoded: the left macroblock lies in another slice
  img->mb_data[1].filter_disable_idc = 2;
  deblock_picture(img, dec_picture);
  EXPECT_EQ(row(5, 13, 18), (std::vector<int>{100, 100, 100, 106, 106, 106}));

  // idc 0 filters across the same slice edge
  prepare(100, 106);
  img->mb_data[1].slice_nr = 1;
  img->current_mb_nr = 1;
  set_mb_neighbours();
  deblock_picture(img, dec_picture);
  EXPECT_EQ(row(5, 13, 18), (std::vector<int>{101, 102, 102, 104, 105, 105}));
}

// A lost macroblock (its slice never came) holds no samples and an earlier picture's records:
// it is not filtered, and no received sample is filtered against it, whichever side it is on.
TEST_F(LoopFilterTest, LostMacroblocksAreNotFiltered)
{
  for (int lost = 0; lost < 2; lost++) {
    prepare(100, 106);   // filtered across the edge when both are decoded (first test)
    img->mb_data[lost].error_flag = 1;
    deblock_picture(img, dec_picture);
    EXPECT_EQ(row(5, 13, 18), (std::vector<int>{100, 100, 100, 106, 106, 106})) << "lost macroblock " << lost;
  }
}

TEST_F(LoopFilterTest, EightByEightTransformSkipsTheOddLumaEdges)
{
  prepare(100, 100);
  for (int y = 0; y < 16; y++)
    for (int x = 20; x < 32; x++)
      dec_picture->imgY[y][x] = (imgpel)(x < 24 ? 104 : 108);
  img->mb_data[1].mb_type = 13;
  img->mb_data[1].luma_transform_size_8x8_flag = 1;
  deblock_picture(img, dec_picture);
  // edge 1 (x = 20) untouched; edge 2 (x = 24) with bS 3: tC0 2, tC 4, delta 2
  EXPECT_EQ(row(3, 19, 26), (std::vector<int>{100, 104, 104, 105, 106, 106, 107, 108}));

  // with the 4x4 transform edge 1 is filtered as well
  prepare(100, 100);
  for (int y = 0; y < 16; y++)
    for (int x = 20; x < 32; x++)
      dec_picture->imgY[y][x] = (imgpel)(x < 24 ? 104 : 108);
  deblock_picture(img, dec_picture);
  EXPECT_NE(row(3, 19, 20), (std::vector<int>{100, 104}));
}

TEST_F(LoopFilterTest, BoundaryStrengthOfInterBlocks)
{
  prepare(100, 100);
  img->type = dec_picture->slice_type = P_SLICE;
  for (int mb = 0; mb < 2; mb++)
    img->mb_data[mb].mb_type = 1;
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 8; bx++) {
      dec_picture->ref_idx[0][by][bx] = 0;
      dec_picture->ref_pic_id[0][by][bx] = 42;
      dec_picture->ref_idx[1][by][bx] = -1;
    }
  byte s[16];
  img->in_loop_filter = 1;
  img->current_mb_nr = 1;
  set_mb_neighbours();

  compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(s[i], 0);

  img->mb_data[0].coded_block_bits = 1 << 7;   // block (3, 1) of the left macroblock
  compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(s[4], 2);
  EXPECT_EQ(s[7], 2);
  EXPECT_EQ(s[8], 0);
  img->mb_data[0].coded_block_bits = 0;

  dec_picture->mv[0][2][4][0] = 4;   // block row 2 of the right macroblock moves 4 quarter samples
  compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
  EXPECT_EQ(s[8], 1);
  EXPECT_EQ(s[12], 0);
  dec_picture->mv[0][2][4][0] = 3;
  compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
  EXPECT_EQ(s[8], 0);
  dec_picture->mv[0][2][4][0] = 0;
  dec_picture->mv[0][2][4][1] = 2;   // vertical: 4 in frames, 2 in fields
  compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
  EXPECT_EQ(s[8], 0);
  compute_edge_strength(s, img, 1, 0, 0, 2, dec_picture);
  EXPECT_EQ(s[8], 1);
  dec_picture->mv[0][2][4][1] = 0;

  dec_picture->ref_pic_id[0][0][3] = 43;   // another reference picture
  compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[4], 0);

  img->mb_data[0].mb_type = 10;   // intra: 4 on the macroblock edge, 3 inside
  compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
  EXPECT_EQ(s[5], 4);
  compute_edge_strength(s, img, 0, 0, 2, 4, dec_picture);
  EXPECT_EQ(s[5], 3);
  img->mb_data[0].mb_type = 1;

  // A macroblock of an SP or SI slice counts as intra on both sides of its edges, whatever
  // the type of the picture's first slice.
  for (int switching : {0, 1}) {
    img->mb_data[switching].switching_slice = 1;
    compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
    EXPECT_EQ(s[15], 4);
    compute_edge_strength(s, img, 1, 0, 2, 4, dec_picture);
    EXPECT_EQ(s[15], switching ? 3 : 0);
    img->mb_data[switching].switching_slice = 0;
  }
  dec_picture->slice_type = SP_SLICE;   // the picture's type alone decides nothing
  compute_edge_strength(s, img, 1, 0, 0, 4, dec_picture);
  EXPECT_EQ(s[15], 0);
  img->in_loop_filter = 0;
}

TEST_F(LoopFilterTest, HigherBitDepthScalesTheThresholds)
{
  make_picture(2, 1, YUV420, 10, 10);
  for (int mb = 0; mb < 2; mb++) {
    img->current_mb_nr = mb;
    set_mb_neighbours();
    img->mb_data[mb].mb_type = 9;
    img->mb_data[mb].qp = 30;
  }
  // alpha and beta grow with the bit depth: a step of 24 takes the strong filter at 10 bits
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 32; x++)
      dec_picture->imgY[y][x] = (imgpel)(x < 16 ? 400 : 424);
  deblock_picture(img, dec_picture);
  EXPECT_EQ(dec_picture->imgY[0][15], (400 + 2 * 400 + 2 * 400 + 2 * 424 + 424 + 4) >> 3);
  EXPECT_EQ(dec_picture->imgY[0][16], (400 + 2 * 400 + 2 * 424 + 2 * 424 + 424 + 4) >> 3);
}

TEST_F(LoopFilterTest, ChromaEdgesUseTheChromaQp)
{
  prepare(100, 100);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++)
      dec_picture->imgUV[0][y][x] = (imgpel)(x < 8 ? 100 : 104);
  // QPc(30) = 29: alpha' 22, beta' 7; bS 4 chroma filter, one sample per side
  deblock_picture(img, dec_picture);
  EXPECT_EQ(dec_picture->imgUV[0][2][7], (2 * 100 + 100 + 104 + 2) >> 2);
  EXPECT_EQ(dec_picture->imgUV[0][2][8], (2 * 104 + 104 + 100 + 2) >> 2);
  EXPECT_EQ(dec_picture->imgUV[0][2][6], 100);
}

TEST_F(LoopFilterTest, ChromaQpBelowZeroAtHighBitDepth)
{
  make_picture(2, 1, YUV420, 10, 10);
  for (int mb = 0; mb < 2; mb++) {
    img->current_mb_nr = mb;
    set_mb_neighbours();
    img->mb_data[mb].mb_type = 9;
  }
  img->mb_data[0].qp = 40;    // QPc 36
  img->mb_data[1].qp = -12;   // QPc -12, not 0: the average 12 is below the filtering range
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++)
      dec_picture->imgUV[0][y][x] = (imgpel)(x < 8 ? 400 : 404);
  deblock_picture(img, dec_picture);
  EXPECT_EQ(dec_picture->imgUV[0][3][7], 400);
  EXPECT_EQ(dec_picture->imgUV[0][3][8], 404);
  // with QPc 0 for the second macroblock the average 18 would filter (alpha' 5 x 4)
  img->mb_data[1].qp = 0;
  deblock_picture(img, dec_picture);
  EXPECT_NE(dec_picture->imgUV[0][3][8], 404);
}

}  // namespace
