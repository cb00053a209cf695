// The one-mode build of the decoder with the extra planes of profile 166: the macroblock layer
// carries no intra mode of the extra planes, none is kept, and each plane is predicted with the
// luma modes of the same blocks, from its own neighbouring samples.
#include "intra8x8_pred.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "test_macroblock_fixture.h"

namespace {

class OneModePlanes : public PictureTest {
protected:
  void SetUp() override
  {
    make_picture(2, 2, YUV444);
    img->profile_idc = 166;
    img->qp = 26;
  }
  Macroblock *mb(int addr) { return &img->mb_data[addr]; }
};

TEST_F(OneModePlanes, NoModeMapOfTheExtraPlanes)
{
  EXPECT_EQ(img->intra_modes_luma_add, nullptr);
  start_mb(3);
  clear_mb_motion_and_modes(img);
  EXPECT_EQ(img->intra_pred_modes[4][4], DC_PRED);
}

// I_NxN: sixteen luma modes (four with the 8x8 transform), then at once the three coded block
// patterns; Intra16x16: nothing between mb_type and the patterns.
TEST_F(OneModePlanes, MacroblocksCarryNoExtraPlaneModes)
{
  Bits n;
  n.ue(0);           // I_NxN
  n.bits("0 101");   // block 0: remaining 5 with predicted 2: mode 6
  for (int k = 1; k < 16; k++)
    n.bits("1");
  n.trailing();
  set_bits(n);
  start_mb(0);
  mb(0)->mb_type = 0;
  interpret_mb_type_i(img);
  clear_mb_motion_and_modes(img);
  bs_.bit_offset = 1;   // past mb_type
  read_intra_pred_modes(img, inp);
  EXPECT_EQ(bs_.bit_offset, 1 + 4 + 15);
  EXPECT_EQ(img->intra_pred_modes[0][0], 6);
  EXPECT_EQ(img->intra_pred_modes[1][0], 2);   // min(6, missing) = DC

  Bits t;
  t.ue(0).bits("1");   // I_NxN, transform_size_8x8_flag
  t.bits("1 1 1 1");   // four luma 8x8 modes
  t.ue(3).ue(3).ue(3);
  const int used_8x8 = t.bit_count;
  t.trailing();
  set_bits(t);
  img->transform_8x8_mode_flag = 1;
  start_mb(1);
  read_macroblock(img, inp);
  EXPECT_EQ(mb(1)->mb_type, MBMODE_INTRA8x8);
  EXPECT_EQ(bs_.bit_offset, used_8x8);
  EXPECT_EQ(mb(1)->cbp, 0);
  EXPECT_EQ(mb(1)->luma_add_cbp[0], 0);
  EXPECT_EQ(mb(1)->luma_add_cbp[1], 0);

  Bits i16;
  i16.ue(1).trailing();   // what build s1 would take for plane 1's Intra16x16 mode
  set_bits(i16);
  start_mb(2);
  mb(2)->mb_type = 2;   // I_16x16_1_0_0
  interpret_mb_type_i(img);
  read_intra_pred_modes(img, inp);
  EXPECT_EQ(bs_.bit_offset, 0);
  EXPECT_EQ(mb(2)->ipred16x16_mode, HOR_PRED_16);
}

// Each extra plane is predicted with the luma mode of the block, from its own samples.
TEST_F(OneModePlanes, ExtraPlanesPredictWithTheLumaModes)
{
  start_mb(3);   // neighbours above and to the left
  for (int i = 0; i < 16; i++) {
    dec_picture->imgY[15][16 + i] = 10;
    dec_picture->imgUV[0][15][16 + i] = 20;
    dec_picture->imgUV[1][15][16 + i] = 30;
    dec_picture->imgY[16 + i][15] = 110;
    dec_picture->imgUV[0][16 + i][15] = 120;
    dec_picture->imgUV[1][16 + i][15] = 130;
  }
  // Intra 4x4: vertical for block (0, 0), horizontal for block (1, 0).
  img->intra_pred_modes[img->block_x][img->block_y] = VERT_PRED;
  img->intra_pred_modes[img->block_x + 1][img->block_y] = HOR_PRED;
  ASSERT_EQ(intra4x4_pred_luma_add(img, 0, 0, img->block_x, img->block_y, 1), 0);
  EXPECT_EQ(img->mb_pred[2][3], 30);
  ASSERT_EQ(intra4x4_pred_luma_add(img, 4, 0, img->block_x, img->block_y, 0), 0);
  EXPECT_EQ(img->mb_pred[6][1], 20);   // vertical again: the mode of block (0, 0)
  // Intra 8x8: block 1 takes the luma mode stored at its top-left 4x4 block; the left
  // neighbour column of block 1 is block 0, still empty (0) in this picture.
  img->intra_pred_modes[img->block_x + 2][img->block_y] = VERT_PRED;
  ASSERT_EQ(intra8x8_pred_luma_add(img, 1, 1), 0);
  EXPECT_EQ(img->mb_pred[12][5], 30);
  img->intra_pred_modes[img->block_x + 2][img->block_y] = DC_PRED;
  ASSERT_EQ(intra8x8_pred_luma_add(img, 1, 0), 0);
  EXPECT_EQ(img->mb_pred[12][5], (8 * 20 + 8 * 0 + 8) >> 4);
}

// An Intra16x16 macroblock: the three planes are predicted with the luma mode, each from its
// own neighbours (plane prediction here: every plane rebuilt from its own ramps).
TEST_F(OneModePlanes, Intra16x16PlanesUseTheLumaMode)
{
  img->lossless_qpprime_y_zero_flag = 1;
  img->qp = 0;
  start_mb(3);
  for (int i = -1; i < 16; i++) {
    const int x = 16 + i, y = 16 + i;
    dec_picture->imgY[15][x < 16 ? 15 : x] = (imgpel)(50 + 2 * i);
    dec_picture->imgY[y < 16 ? 15 : y][15] = (imgpel)(50 + 2 * i);
    dec_picture->imgUV[0][15][x < 16 ? 15 : x] = (imgpel)(100 + i);
    dec_picture->imgUV[0][y < 16 ? 15 : y][15] = (imgpel)(100 - i);
    dec_picture->imgUV[1][15][x < 16 ? 15 : x] = 77;
    dec_picture->imgUV[1][y < 16 ? 15 : y][15] = 77;
  }
  Macroblock *m = mb(3);
  m->mb_type = MBMODE_INTRA16x16;
  m->ipred16x16_mode = PLANE_16;
  for (int k = 0; k < 4; k++) {
    m->part8x8_mode[k] = 0;
    m->part8x8_pred_dir[k] = -1;
  }
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  ASSERT_EQ(decode_macroblock(img, inp), 0);
  // Plane 1 is flat around the macroblock: plane prediction gives 77 everywhere; plane 0 is the
  // plane prediction of its own neighbours, not of luma's.
  EXPECT_EQ(dec_picture->imgUV[1][20][20], 77);
  EXPECT_EQ(dec_picture->imgUV[1][31][31], 77);
  ASSERT_EQ(intra16x16_pred_luma_add(img, PLANE_16, 0), 0);
  EXPECT_EQ(dec_picture->imgUV[0][25][27], img->mb_pred[11][9]);
  ASSERT_EQ(intra16x16_pred_luma(img, PLANE_16), 0);
  EXPECT_EQ(dec_picture->imgY[25][27], img->mb_pred[11][9]);
  EXPECT_NE(dec_picture->imgY[25][27], dec_picture->imgUV[0][25][27]);
}

}  // namespace
