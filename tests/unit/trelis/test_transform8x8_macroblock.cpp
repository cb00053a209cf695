// Macroblocks with the 8x8 transform on hand-built CAVLC bit strings: the transform size
// flags of intra and inter macroblocks, the four interleaved 4x4 lists of an 8x8 block, and the
// reconstruction: intra block by block, each 8x8 block predicted from the ones already in the
// picture, inter with one transform over four 4x4 predictions.
#include "macroblock.h"

#include "../../../common/transform_tables.h"
#include "colocated.h"
#include "intra_pred.h"
#include "loopFilter.h"
#include "test_macroblock_fixture.h"

namespace {

class Transform8x8MacroblockTest : public PictureTest {
protected:
  void SetUp() override
  {
    make_transform8x8_picture();
  }
  Macroblock *mb(int addr) { return &img->mb_data[addr]; }
  void read_mb(int addr, const Bits &b)
  {
    set_bits(b);
    start_mb(addr);
    read_macroblock(img, inp);
  }
  // the me(v) code number of an intra coded_block_pattern
  static int intra_cbp_code(int cbp)
  {
    for (int k = 0; k < 48; k++) {
      int len = 0;
      while (((k + 1) >> (len + 1)) > 0)
        len++;
      int v = -1;
      code_to_cbp_intra(2 * len + 1, k + 1 - (1 << len), &v, nullptr);
      if (v == cbp)
        return k;
    }
    return -1;
  }
  // I_NxN with the 8x8 transform, all modes predicted (DC here), chroma DC, coded block
  // pattern 1, and in 8x8 block 0: +1 at 4x4 position 0 of the first 4x4 list, -1 at position 1
  // of the second, the other two lists empty.
  static int inter_cbp_code(int cbp)
  {
    for (int k = 0; k < 48; k++) {
      int len = 0;
      while (((k + 1) >> (len + 1)) > 0)
        len++;
      int v = -1;
      code_to_cbp_inter(2 * len + 1, k + 1 - (1 << len), &v, nullptr);
      if (v == cbp)
        return k;
    }
    return -1;
  }
  // 8x8 block 0 of one_block_macroblock: the same four lists, the same neighbours
  static Bits &block0_lists(Bits &b)
  {
    b.bits("01").bits("0").bits("1");
    b.bits("01").bits("1").bits("011");
    b.bits("1").bits("1");
    return b;
  }
  static Bits one_block_macroblock(int *payload = nullptr)
  {
    Bits b;
    b.ue(0);        // I_NxN
    b.bits("1");    // transform_size_8x8_flag
    b.bits("1111");  // the four 8x8 modes as predicted
    b.ue(0);        // intra_chroma_pred_mode DC
    b.ue(intra_cbp_code(1));
    b.se(0);        // mb_qp_delta
    b.bits("01").bits("0").bits("1");     // nC 0: one trailing one, +, total_zeros 0
    b.bits("01").bits("1").bits("011");   // nC 1: one trailing one, -, total_zeros 1
    b.bits("1");    // third list (nC 1): empty
    b.bits("1");    // fourth list (nC 1): empty
    if (payload)
      *payload = b.bit_count;
    b.trailing();
    return b;
  }
};

TEST_F(Transform8x8MacroblockTest, InterleavedListsFormOneBlock)
{
  ASSERT_GE(intra_cbp_code(1), 0);
  int payload = 0;
  read_mb(0, one_block_macroblock(&payload));
  EXPECT_EQ(bs_.bit_offset, payload);
  EXPECT_EQ(mb(0)->luma_transform_size_8x8_flag, 1);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_INTRA8x8);
  for (int b8 = 0; b8 < 4; b8++) {
    EXPECT_EQ(mb(0)->part8x8_mode[b8], MBMODE_INTRA8x8);
    EXPECT_EQ(mb(0)->part8x8_pred_dir[b8], -1);
  }
  EXPECT_EQ(mb(0)->cbp, 1);
  EXPECT_EQ(img->intra_pred_modes[2][2], DC_PRED);
  // QP 26: qp/6 4, qp%6 2; flat weights 16 times normAdjust 26 at (0, 0), 33 at (2, 0)
  EXPECT_EQ(img->mb_residual[0][0], (16 * 26 + 2) >> 2);
  // the second list's position 1 is 8x8 scan position 5, column 2 of row 0
  EXPECT_EQ(img->mb_residual[2][0], (-16 * 33 + 2) >> 2);
  int nonzero = 0;
  for (int x = 0; x < 16; x++)
    for (int y = 0; y < 16; y++)
      nonzero += img->mb_residual[x][y] != 0;
  EXPECT_EQ(nonzero, 2);
  // all four 4x4 blocks of the 8x8 block count as coded for the deblocking filter
  EXPECT_EQ(mb(0)->coded_block_bits, 0x33);
  EXPECT_EQ(img->nonzero_counts[0][0][0], 1);
  EXPECT_EQ(img->nonzero_counts[0][1][0], 1);
  EXPECT_EQ(img->nonzero_counts[0][0][1], 0);
  EXPECT_EQ(img->nonzero_counts[0][1][1], 0);
  EXPECT_EQ(img->nonzero_counts[0][2][0], 0);
}

TEST_F(Transform8x8MacroblockTest, FieldScanInFieldPictures)
{
  img->structure = TOP_FIELD;
  read_mb(0, one_block_macroblock());
  // 8x8 field scan position 5 is column 0, row 3 (normAdjust 24)
  EXPECT_EQ(img->mb_residual[0][3], (-16 * 24 + 2) >> 2);
  EXPECT_EQ(img->mb_residual[2][0], 0);
}

TEST_F(Transform8x8MacroblockTest, BlocksPredictFromTheirReconstructedNeighbours)
{
  read_mb(0, one_block_macroblock());
  EXPECT_EQ(decode_macroblock(img, inp), 0);
  // block 0: DC 128 plus the residual of (104, 0) and (-132, 2): the same in every row
  const int row0[8] = {128, 129, 131, 132, 132, 131, 129, 128};
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      ASSERT_EQ(dec_picture->imgY[y][x], row0[x]) << x << "," << y;
  // block 1: DC from the left column of block 0 only
  EXPECT_EQ(dec_picture->imgY[0][8], 128);
  EXPECT_EQ(dec_picture->imgY[7][15], 128);
  // block 2: DC from the filtered bottom row of block 0 (above-right from block 1)
  EXPECT_EQ(dec_picture->imgY[8][0], 130);
  EXPECT_EQ(dec_picture->imgY[15][7], 130);
  // block 3: DC from block 1 above and block 2 to the left
  EXPECT_EQ(dec_picture->imgY[8][8], 129);
  EXPECT_EQ(dec_picture->imgY[15][15], 129);
  EXPECT_EQ(dec_picture->imgUV[0][3][3], 128);
}

TEST_F(Transform8x8MacroblockTest, FlagZeroKeepsTheFourByFourTransform)
{
  Bits b;
  b.ue(0).bits("0");
  for (int k = 0; k < 16; k++)
    b.bits("1");
  b.ue(0).ue(intra_cbp_code(0)).trailing();
  read_mb(0, b);
  EXPECT_EQ(mb(0)->luma_transform_size_8x8_flag, 0);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_INTRA4x4);
  EXPECT_EQ(mb(0)->part8x8_mode[3], BLKMODE_INTRA4x4);

  // without the picture set's 8x8 mode there is no flag to read
  img->transform_8x8_mode_flag = 0;
  Bits c;
  c.ue(0);
  for (int k = 0; k < 16; k++)
    c.bits("1");
  c.ue(0).ue(intra_cbp_code(0));
  int payload = c.bit_count;
  c.trailing();
  read_mb(1, c);
  EXPECT_EQ(mb(1)->mb_type, MBMODE_INTRA4x4);
  EXPECT_EQ(bs_.bit_offset, payload);
}

TEST_F(Transform8x8MacroblockTest, DeblockingAnIntra8x8MacroblockWithoutTheFlagStops)
{
  read_mb(0, one_block_macroblock());
  decode_macroblock(img, inp);
  deblock_picture(img, dec_picture);   // with its flag: fine
  mb(0)->luma_transform_size_8x8_flag = 0;
  EXPECT_DEATH(deblock_picture(img, dec_picture), "MbQ->luma_transform_size_8x8_flag");
}

// A P slice over one reference picture of luma 100.
class Inter8x8MacroblockTest : public Transform8x8MacroblockTest {
protected:
  StorablePicture *ref_ = nullptr;
  void SetUp() override
  {
    Transform8x8MacroblockTest::SetUp();
    img->type = P_SLICE;
    dec_picture->slice_type = P_SLICE;
    ref_ = make_flat_reference(100);
    img->skip_run = -1;
  }
  void TearDown() override
  {
    free_storable_picture(ref_);
    free_lists_and_colocated();
    Transform8x8MacroblockTest::TearDown();
  }
};

TEST_F(Inter8x8MacroblockTest, SixteenBySixteenReadsTheFlagAndTransformsOnce)
{
  Bits b;
  b.ue(0);                      // mb_skip_run
  b.ue(0);                      // P_L0_16x16
  b.se(0).se(0);                // mvd
  b.ue(inter_cbp_code(1));
  b.bits("1");                  // transform_size_8x8_flag
  b.se(0);                      // mb_qp_delta
  block0_lists(b);
  int payload = b.bit_count;
  b.trailing();
  read_mb(0, b);
  EXPECT_EQ(bs_.bit_offset, payload);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_16x16);
  EXPECT_EQ(mb(0)->luma_transform_size_8x8_flag, 1);
  // the inter 8x8 table, flat here: the same values as the intra one
  EXPECT_EQ(img->mb_residual[0][0], (16 * 26 + 2) >> 2);
  EXPECT_EQ(img->mb_residual[2][0], (-16 * 33 + 2) >> 2);
  EXPECT_EQ(mb(0)->coded_block_bits, 0x33);

  EXPECT_EQ(decode_macroblock(img, inp), 0);
  const int row0[8] = {100, 101, 103, 104, 104, 103, 101, 100};
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      ASSERT_EQ(dec_picture->imgY[y][x], row0[x]) << x << "," << y;
  EXPECT_EQ(dec_picture->imgY[0][8], 100);
  EXPECT_EQ(dec_picture->imgY[15][15], 100);
}

TEST_F(Inter8x8MacroblockTest, PartitionsBelowEightByEightKeepTheFourByFourTransform)
{
  Bits b;
  b.ue(0);                      // mb_skip_run
  b.ue(3);                      // P_8x8
  b.ue(1).ue(0).ue(0).ue(0);    // 8x4, then three 8x8 sub-macroblocks
  for (int k = 0; k < 5; k++)
    b.se(0).se(0);              // one vector difference per partition
  b.ue(inter_cbp_code(1));      // no transform_size_8x8_flag follows
  b.se(0);
  block0_lists(b);
  int payload = b.bit_count;
  b.trailing();
  read_mb(0, b);
  EXPECT_EQ(bs_.bit_offset, payload);
  EXPECT_EQ(mb(0)->luma_transform_size_8x8_flag, 0);
  EXPECT_EQ(mb(0)->noSubMbPartSizeLessThan8x8Flag, 0);
  // 4x4 blocks: -1 at zig-zag position 1 of block (1, 0); QP 26 (qp/6 4): level times the
  // inter 4x4 weight, 16 times normAdjust 16 there
  EXPECT_EQ(img->mb_coeffs[1][0][1][0], -16 * 16);
  EXPECT_EQ(img->mb_residual[2][0], 0);
  EXPECT_EQ(mb(0)->coded_block_bits, 0x3);
}

}  // namespace
