// Deblocking: boundary strengths on crafted edges, the sample filters with their tables, and
// the per-macroblock edge control.
#include <gtest/gtest.h>

#include <vector>

#include "deblock_tables.h"
#include "global.h"
#include "loopfilter.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"

namespace {

class LoopFilter : public ::testing::Test {
 protected:
  enum { MBS_X = 3, MBS_Y = 2, W = 48, H = 32 };
  EncoderSettings saved_input;
  ImageState saved_img;
  std::vector<Macroblock> mbs;
  StorablePicture *pic = nullptr;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    setup(8);
  }
  void TearDown() override
  {
    free_storable_picture(pic);
    enc_picture = nullptr;
    *input = saved_input;
    *img = saved_img;
  }

  void setup(int depth)
  {
    if (pic)
      free_storable_picture(pic);
    img->yuv_format = 1;
    img->bitdepth_luma = img->bitdepth_chroma = depth;
    img->max_sample_value = img->max_sample_value_uv = (1 << depth) - 1;
    img->mb_cr_size_x = img->mb_cr_size_y = 8;
    img->PicWidthInMbs = MBS_X;
    img->PicSizeInMbs = MBS_X * MBS_Y;
    img->MbaffFrameFlag = 0;
    img->structure = FRAME;
    img->type = P_SLICE;
    img->width = W;
    img->width_cr = W / 2;
    img->chroma_qp_offset[0] = img->chroma_qp_offset[1] = 0;
    img->in_loop_filter = 0;
    input->ProfileIDC = 77;
    mbs.assign(MBS_X * MBS_Y, Macroblock());
    for (Macroblock &m : mbs) {
      m.mb_type = MB_16x16;
      m.qp = 30;
    }
    img->mb_data = mbs.data();
    pic = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    enc_picture = pic;
    // One reference for every block, no motion.
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++) {
        pic->ref_idx[0][y][x] = 0;
        pic->ref_idx[1][y][x] = -1;
        pic->ref_pic_id[0][y][x] = 8;
      }
  }

  // Strengths of an edge of macroblock n, with its neighbours set up as for coding.
  std::vector<int> strengths(int n, int dir, int edge, int mvlimit = 4)
  {
    img->in_loop_filter = 1;
    img->current_mb_nr = n;
    set_mb_neighbours();
    byte S[16];
    compute_edge_strength(S, img, n, dir, edge, mvlimit);
    img->in_loop_filter = 0;
    return std::vector<int>(S, S + 16);
  }

  void fill_luma(int left_value, int right_value, int split_x)
  {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        pic->imgY[y][x] = (imgpel)(x < split_x ? left_value : right_value);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < H / 2; y++)
        for (int x = 0; x < W / 2; x++)
          pic->imgUV[uv][y][x] = 100;
  }
};

TEST_F(LoopFilter, IntraStrengths)
{
  mbs[4].mb_type = I4MB;
  EXPECT_EQ(strengths(4, 0, 0), std::vector<int>(16, 4));  // macroblock edge
  EXPECT_EQ(strengths(4, 0, 2), std::vector<int>(16, 3));  // inner edge
  EXPECT_EQ(strengths(4, 1, 0), std::vector<int>(16, 4));
  // The inter neighbour sees the intra macroblock across its edge too.
  EXPECT_EQ(strengths(5, 0, 0), std::vector<int>(16, 4));
  // Field picture: horizontal macroblock edges of intra macroblocks get 3, vertical ones 4.
  img->structure = TOP_FIELD;
  EXPECT_EQ(strengths(4, 1, 0), std::vector<int>(16, 3));
  EXPECT_EQ(strengths(4, 0, 0), std::vector<int>(16, 4));
  // SP slices: intra strengths everywhere.
  img->structure = FRAME;
  img->type = SP_SLICE;
  EXPECT_EQ(strengths(1, 0, 1), std::vector<int>(16, 3));
}

TEST_F(LoopFilter, CoefficientAndMotionStrengths)
{
  // No coefficients, same reference, same motion: 0.
  EXPECT_EQ(strengths(4, 0, 0), std::vector<int>(16, 0));
  // Coefficients in luma 4x4 block 4 (column 0, row 1) of macroblock 4: rows 4..7 of its
  // left edge and of the edge with block 5.
  mbs[4].coded_block_bits = 1u << 4;
  std::vector<int> s = strengths(4, 0, 0);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(s[i], (i >= 4 && i < 8) ? 2 : 0) << i;
  s = strengths(4, 0, 1);
  EXPECT_EQ(s[5], 2);
  EXPECT_EQ(s[0], 0);
  // In the left neighbour's block 7 (column 3, row 1) likewise.
  mbs[4].coded_block_bits = 0;
  mbs[3].coded_block_bits = 1u << 7;
  EXPECT_EQ(strengths(4, 0, 0)[6], 2);
  mbs[3].coded_block_bits = 0;

  // Horizontal motion difference of 4 quarter samples between columns 3 and 4 of 4x4 blocks
  // (the edge between macroblocks 3 and 4): 1; of 3: 0.
  for (int y = 0; y < H / 4; y++) {
    pic->mv[0][y][4][0] = 4;
    pic->mv[0][y][5][0] = 4;
  }
  EXPECT_EQ(strengths(4, 0, 0), std::vector<int>(16, 1));
  for (int y = 0; y < H / 4; y++)
    pic->mv[0][y][4][0] = pic->mv[0][y][5][0] = 3;
  EXPECT_EQ(strengths(4, 0, 0), std::vector<int>(16, 0));
  // Vertical difference 2: counts only with the field limit.
  for (int y = 0; y < H / 4; y++) {
    pic->mv[0][y][4][0] = pic->mv[0][y][5][0] = 0;
    pic->mv[0][y][4][1] = pic->mv[0][y][5][1] = 2;
  }
  EXPECT_EQ(strengths(4, 0, 0, 4), std::vector<int>(16, 0));
  EXPECT_EQ(strengths(4, 0, 0, 2), std::vector<int>(16, 1));
  for (int y = 0; y < H / 4; y++)
    pic->mv[0][y][4][1] = pic->mv[0][y][5][1] = 0;

  // A different reference picture: 1, whatever the vectors.
  for (int y = 4; y < 8; y++)
    pic->ref_pic_id[0][y][4] = 10;
  EXPECT_EQ(strengths(4, 0, 0), std::vector<int>(16, 1));
  // Bi-prediction with the two references swapped and matching vectors: 0.
  for (int y = 4; y < 8; y++) {
    pic->ref_idx[1][y][4] = 0;
    pic->ref_pic_id[1][y][4] = 8;
    pic->ref_idx[1][y][3] = 0;
    pic->ref_pic_id[1][y][3] = 10;
  }
  EXPECT_EQ(strengths(4, 0, 0), std::vector<int>(16, 0));
  // Both references equal on both sides: 1 only when both pairings are far.
  for (int y = 4; y < 8; y++) {
    pic->ref_pic_id[0][y][4] = pic->ref_pic_id[1][y][4] = 8;
    pic->ref_pic_id[0][y][3] = pic->ref_pic_id[1][y][3] = 8;
    pic->mv[0][y][4][0] = 8;  // q = (8, 0), p = (0, 8): the crossed pairing matches
    pic->mv[1][y][3][0] = 8;
  }
  EXPECT_EQ(strengths(4, 0, 0)[4], 0);
  for (int y = 4; y < 8; y++)
    pic->mv[1][y][4][0] = 8;  // q = (8, 8): neither pairing matches
  EXPECT_EQ(strengths(4, 0, 0)[4], 1);
}

TEST_F(LoopFilter, StrongFilterOnAnIntraEdge)
{
  // QP 30: indexA 30 gives alpha 25, beta 8. Columns 0..15 are 60, 16.. are 66.
  for (Macroblock &m : mbs)
    m.mb_type = I16MB;
  fill_luma(60, 66, 16);
  deblock_picture(img, pic->imgY, pic->imgUV);
  // Gap 6 < (25 >> 2) + 2: the strong filter on both sides.
  // Rows away from the horizontal macroblock edge at row 16 (which later sees the vertical
  // results of the macroblocks above it).
  const int expect[8] = {60, 61, 62, 62, 64, 65, 65, 66};  // columns 12..19
  for (int y = 0; y < 12; y++)
    for (int i = 0; i < 8; i++)
      ASSERT_EQ(pic->imgY[y][12 + i], expect[i]) << "row " << y << " column " << 12 + i;
  EXPECT_EQ(pic->imgY[5][32], 66);  // flat areas stay
  EXPECT_EQ(pic->imgUV[0][3][8], 100);

  // Gap 10: too wide for the strong filter; only p0 and q0 change.
  setup(8);
  for (Macroblock &m : mbs)
    m.mb_type = I16MB;
  fill_luma(60, 70, 16);
  deblock_picture(img, pic->imgY, pic->imgUV);
  EXPECT_EQ(pic->imgY[3][14], 60);
  EXPECT_EQ(pic->imgY[3][15], 63);
  EXPECT_EQ(pic->imgY[3][16], 68);
  EXPECT_EQ(pic->imgY[3][17], 70);

  // Gap 25 = alpha: a real edge, left alone.
  setup(8);
  for (Macroblock &m : mbs)
    m.mb_type = I16MB;
  fill_luma(60, 85, 16);
  deblock_picture(img, pic->imgY, pic->imgUV);
  EXPECT_EQ(pic->imgY[3][15], 60);
  EXPECT_EQ(pic->imgY[3][16], 85);
}

TEST_F(LoopFilter, NormalFilterWithCoefficients)
{
  // Inter macroblocks with coefficients everywhere: bS 2 on every edge. The step at column 16
  // is 60 | 66; tc0(30, 2) = 1, ap = aq = 1, so tc = 3.
  for (Macroblock &m : mbs)
    m.coded_block_bits = 0xFFFF;
  fill_luma(60, 66, 16);
  deblock_picture(img, pic->imgY, pic->imgUV);
  // delta = clip(-3, 3, (4 x 6 - 6 + 4) >> 3) = 2; p1 += clip(-1, 1, (60 + 63 - 120) >> 1);
  // q1 += clip(-1, 1, (66 + 63 - 132) >> 1).
  for (int y = 0; y < 12; y++) {
    EXPECT_EQ(pic->imgY[y][13], 60);
    EXPECT_EQ(pic->imgY[y][14], 61);
    EXPECT_EQ(pic->imgY[y][15], 62);
    EXPECT_EQ(pic->imgY[y][16], 64);
    EXPECT_EQ(pic->imgY[y][17], 65);
  }
}

TEST_F(LoopFilter, TenBitScalesTheThresholds)
{
  // At 10 bits alpha is 100: a gap of 96 is smoothed, one of 100 is kept.
  for (int gap : {96, 100}) {
    setup(10);
    for (Macroblock &m : mbs)
      m.mb_type = I16MB;
    fill_luma(240, 240 + gap, 16);
    deblock_picture(img, pic->imgY, pic->imgUV);
    if (gap < 100)
      EXPECT_NE(pic->imgY[2][15], 240);
    else
      EXPECT_EQ(pic->imgY[2][15], 240);
  }
}

TEST_F(LoopFilter, DisableFlagsAndSliceEdges)
{
  for (Macroblock &m : mbs)
    m.mb_type = I16MB;
  // Idc 1: nothing changes.
  for (Macroblock &m : mbs)
    m.deblock_disable_idc = 1;
  fill_luma(60, 66, 16);
  deblock_picture(img, pic->imgY, pic->imgUV);
  EXPECT_EQ(pic->imgY[0][15], 60);
  EXPECT_EQ(pic->imgY[0][16], 66);

  // Idc 2 with macroblock 1 starting a new slice: its left edge stays, the edge at column 20
  // inside it is filtered.
  for (int i = 0; i < MBS_X * MBS_Y; i++) {
    mbs[i].deblock_disable_idc = 2;
    mbs[i].slice_nr = i < 1 ? 0 : 1;
  }
  for (int n = 0; n < MBS_X * MBS_Y; n++) {  // availabilities as coded
    img->current_mb_nr = n;
    set_mb_neighbours();
  }
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      pic->imgY[y][x] = (imgpel)(x < 16 ? 60 : x < 20 ? 66 : 72);
  deblock_picture(img, pic->imgY, pic->imgUV);
  EXPECT_EQ(pic->imgY[0][15], 60);
  EXPECT_EQ(pic->imgY[0][16], 66);
  EXPECT_NE(pic->imgY[0][19], 66);
  EXPECT_NE(pic->imgY[0][20], 72);
  // Macroblock 4 (second row, slice 1) lies below macroblock 1 (slice 1): top edge filtered;
  // its left edge against macroblock 3 (slice 1) too.
  EXPECT_NE(pic->imgY[16][15], 60);
}

TEST_F(LoopFilter, EightByEightTransformSkipsInnerLumaEdges)
{
  for (Macroblock &m : mbs) {
    m.mb_type = I8MB;
    m.luma_transform_size_8x8_flag = 1;
  }
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      pic->imgY[y][x] = (imgpel)(x % 8 < 4 ? 60 : 64);  // steps at every 4th column
  for (int uv = 0; uv < 2; uv++)
    for (int y = 0; y < H / 2; y++)
      for (int x = 0; x < W / 2; x++)
        pic->imgUV[uv][y][x] = (imgpel)(x < 4 ? 100 : 104);
  deblock_picture(img, pic->imgY, pic->imgUV);
  // Column 20 (luma edge 1 of macroblock 1) is not filtered; column 24 (edge 2) is.
  EXPECT_EQ(pic->imgY[0][19], 60);
  EXPECT_EQ(pic->imgY[0][20], 64);
  EXPECT_NE(pic->imgY[0][24], 60);
  // Chroma edge 1 of macroblock 0 (chroma column 4) is filtered as usual.
  EXPECT_NE(pic->imgUV[0][0][4], 104);
}

TEST_F(LoopFilter, ChromaFilterAndQp)
{
  // A chroma step at chroma column 8 (the edge of macroblocks 0 and 1), intra: bS 4 chroma
  // filter p0' = (2 p1 + p0 + q1 + 2) >> 2.
  for (Macroblock &m : mbs)
    m.mb_type = I16MB;
  fill_luma(80, 80, 0);
  for (int y = 0; y < H / 2; y++)
    for (int x = 0; x < W / 2; x++)
      pic->imgUV[1][y][x] = (imgpel)(x < 8 ? 100 : 110);
  deblock_picture(img, pic->imgY, pic->imgUV);
  EXPECT_EQ(pic->imgUV[1][0][7], (2 * 100 + 100 + 110 + 2) >> 2);
  EXPECT_EQ(pic->imgUV[1][0][8], (2 * 110 + 110 + 100 + 2) >> 2);
  EXPECT_EQ(pic->imgUV[1][0][6], 100);
  EXPECT_EQ(pic->imgUV[0][0][7], 100);

  // A Cr offset of -12 lowers the chroma QP to 18: alpha 5 leaves the step alone.
  setup(8);
  for (Macroblock &m : mbs)
    m.mb_type = I16MB;
  img->chroma_qp_offset[1] = -12;
  fill_luma(80, 80, 0);
  for (int y = 0; y < H / 2; y++)
    for (int x = 0; x < W / 2; x++)
      pic->imgUV[1][y][x] = (imgpel)(x < 8 ? 100 : 110);
  deblock_picture(img, pic->imgY, pic->imgUV);
  EXPECT_EQ(pic->imgUV[1][0][7], 100);
}

TEST_F(LoopFilter, ChromaQpBelowZeroAtTenBits)
{
  // At 10 bits a luma QP of -10 gives QPc -10 (not 0): with a neighbour at QPc 39 (luma 51) the
  // edge's mean is 15, where alpha is 0 and the chroma step of 5 stays; a QPc clipped to 0 would give
  // 20 and smooth it. Luma 0 takes a neighbour's QP of 51 as it is, whatever the depth.
  for (int depth : {8, 10}) {
    setup(depth);
    for (Macroblock &m : mbs) {
      m.mb_type = I16MB;
      m.qp = 51;
    }
    mbs[0].qp = depth == 8 ? 0 : -10;
    fill_luma(80, 80, 0);
    for (int y = 0; y < H / 2; y++)
      for (int x = 0; x < W / 2; x++)
        pic->imgUV[0][y][x] = (imgpel)(x < 8 ? 100 : 105);
    deblock_picture(img, pic->imgY, pic->imgUV);
    if (depth == 8)
      EXPECT_EQ(pic->imgUV[0][0][7], (2 * 100 + 100 + 105 + 2) >> 2);  // mean (0 + 39 + 1) / 2 = 20
    else
      EXPECT_EQ(pic->imgUV[0][0][7], 100);
  }
}

TEST_F(LoopFilter, Tables)
{
  EXPECT_EQ(alpha_table[15], 0);
  EXPECT_EQ(alpha_table[16], 4);
  EXPECT_EQ(alpha_table[51], 255);
  EXPECT_EQ(beta_table[51], 18);
  EXPECT_EQ(tc0_table[51][1], 13);
  EXPECT_EQ(tc0_table[51][3], 25);
  EXPECT_EQ(tc0_table[51][4], 25);
  EXPECT_EQ(tc0_table[17][3], 1);
  EXPECT_EQ(tc0_table[17][2], 0);
  EXPECT_EQ(chroma_edge_map[1][1][2], 1);  // 4:2:2 horizontal chroma edges at rows 4 ..
  EXPECT_EQ(chroma_edge_map[0][1][2], -1);
}

}  // namespace
