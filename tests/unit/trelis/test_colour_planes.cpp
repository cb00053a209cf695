// The 4:4:4 reconstructions: the extra colour planes of profile 166, each predicted with its own
// modes after luma, and the residue colour transform, which combines the three residuals of a
// macroblock before any plane is written.
#include "intra_pred.h"
#include "macroblock.h"
#include "residue_transform.h"
#include "test_macroblock_fixture.h"

namespace {

TEST(ResidueLifting, TableOfTheInverseTransform)
{
  struct Case {
    int y, u, v, g, b, r;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {0, 3, -3, 2, 1, -2},
      {5, 0, 0, 5, 5, 5},     // luma only: the same residual in all three planes
      {-1, -1, -1, -1, 1, 0},   // arithmetic shifts: -1 >> 1 is -1
  };
  for (const Case &c : cases) {
    int s[3];
    inverse_residue_lifting(c.y, c.u, c.v, s);
    EXPECT_EQ(s[0], c.g) << c.y << " " << c.u << " " << c.v;
    EXPECT_EQ(s[1], c.b) << c.y << " " << c.u << " " << c.v;
    EXPECT_EQ(s[2], c.r) << c.y << " " << c.u << " " << c.v;
  }
  // The inverse undoes the encoder's forward lifting of any residuals exactly (lossless).
  for (int g = -40; g <= 40; g += 7)
    for (int b = -33; b <= 33; b += 5)
      for (int r = -29; r <= 29; r += 3) {
        const int co = r - b, t = b + (co >> 1), cg = g - t, y = t + (cg >> 1);
        int s[3];
        inverse_residue_lifting(y, cg, co, s);
        ASSERT_EQ(s[0], g);
        ASSERT_EQ(s[1], b);
        ASSERT_EQ(s[2], r);
      }
}

class ColourPlanes : public PictureTest {
protected:
  void SetUp() override
  {
    make_picture(2, 1, YUV444);
    // Lossless coding at QP'Y 0: the inverse transforms hand on the coefficients themselves,
    // so a test sets the residuals directly.
    img->lossless_qpprime_y_zero_flag = 1;
    img->qp = 0;
  }
  Macroblock *mb(int addr) { return &img->mb_data[addr]; }
  // An intra 4x4 macroblock at addr whose sixteen blocks have the given mode.
  void intra4x4(int addr, int mode)
  {
    start_mb(addr);
    Macroblock *m = mb(addr);
    m->mb_type = MBMODE_INTRA4x4;
    for (int k = 0; k < 4; k++) {
      m->part8x8_mode[k] = BLKMODE_INTRA4x4;
      m->part8x8_pred_dir[k] = -1;
    }
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) {
        img->intra_pred_modes[img->block_x + i][img->block_y + j] = mode;
        if (img->intra_modes_luma_add) {
          img->intra_modes_luma_add[0][img->block_x + i][img->block_y + j] = mode;
          img->intra_modes_luma_add[1][img->block_x + i][img->block_y + j] = mode;
        }
      }
    memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  }
  // Sets every coefficient (residual, being lossless) of coefficient block (col, row).
  void residual(int col, int row, int value)
  {
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++)
        img->mb_coeffs[col][row][x][y] = value;
  }
};

// Residue colour transform in an intra 4x4 macroblock: block 0 has the residuals (0, 3, -3) in
// luma, Cb and Cr, which the lifting turns into (2, 1, -2) in the three planes; block 1 is
// predicted horizontally after that, from block 0 as the transform wrote it (130), not from
// block 0's prediction plus its own luma residual (128 + 0).
TEST_F(ColourPlanes, ResidueTransformPredictsEachBlockFromTheTransformedOnes)
{
  img->residue_transform_flag = 1;
  intra4x4(0, DC_PRED);
  img->intra_pred_modes[1][0] = HOR_PRED;   // block 1
  residual(0, 4, 3);    // Cb block (0, 0)
  residual(0, 8, -3);   // Cr block (0, 0)
  ASSERT_EQ(decode_macroblock(img, inp), 0);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      EXPECT_EQ(dec_picture->imgY[y][x], 128 + 2);
      EXPECT_EQ(dec_picture->imgUV[0][y][x], 128 + 1);
      EXPECT_EQ(dec_picture->imgUV[1][y][x], 128 - 2);
      EXPECT_EQ(dec_picture->imgY[y][4 + x], 130) << "block 1 predicts from the transformed block 0";
      EXPECT_EQ(dec_picture->imgUV[0][y][4 + x], 128);   // chroma DC prediction, no residual
    }
  // Zero residuals elsewhere: every plane receives its own prediction unchanged.
  EXPECT_EQ(dec_picture->imgUV[1][10][10], 128);
}

// Profile 166: after luma, each extra plane is predicted with its own modes from its own
// neighbours and gets its own residual (rows 4 + 4p of the coefficient blocks); no chroma step.
TEST_F(ColourPlanes, ExtraPlanesUseTheirOwnModesAndResiduals)
{
  img->profile_idc = 166;
  // Macroblock 0 gives its right neighbour distinct columns in the three planes.
  for (int y = 0; y < 16; y++) {
    dec_picture->imgY[y][15] = 100;
    dec_picture->imgUV[0][y][15] = (imgpel)(50 + y);
    dec_picture->imgUV[1][y][15] = 200;
  }
  intra4x4(1, HOR_PRED);
  // Plane 1 of block (0, 0) uses DC (from the left column only: 200), and carries a residual.
  img->intra_modes_luma_add[1][4][0] = DC_PRED;
  residual(0, 8, -5);
  residual(0, 4, 7);   // plane 0 block (0, 0)
  ASSERT_EQ(decode_macroblock(img, inp), 0);
  for (int y = 0; y < 4; y++) {
    EXPECT_EQ(dec_picture->imgY[y][16], 100);
    EXPECT_EQ(dec_picture->imgUV[0][y][16], 50 + y + 7);
    EXPECT_EQ(dec_picture->imgUV[0][y][20], 50 + y + 7);   // horizontal from the block before
    EXPECT_EQ(dec_picture->imgUV[1][y][16], 200 - 5);
  }
  EXPECT_EQ(dec_picture->imgUV[0][9][31], 50 + 9);
  EXPECT_EQ(dec_picture->imgUV[1][9][31], 200);

  // Intra 16x16: each plane's own 16x16 mode (plane 0 vertical would need the row above, which
  // this macroblock lacks: its own mode here is horizontal, plane 1 DC).
  start_mb(1);
  mb(1)->mb_type = MBMODE_INTRA16x16;
  mb(1)->ipred16x16_mode = HOR_PRED_16;
  mb(1)->luma_add_ipred16x16_mode[0] = HOR_PRED_16;
  mb(1)->luma_add_ipred16x16_mode[1] = DC_PRED_16;
  for (int k = 0; k < 4; k++) {
    mb(1)->part8x8_mode[k] = 0;
    mb(1)->part8x8_pred_dir[k] = -1;
  }
  memset(img->mb_coeffs, 0, sizeof(img->mb_coeffs));
  for (int y = 0; y < 16; y++)
    dec_picture->imgUV[1][y][15] = (imgpel)(y < 8 ? 10 : 30);
  ASSERT_EQ(decode_macroblock(img, inp), 0);
  EXPECT_EQ(dec_picture->imgUV[0][12][25], 50 + 12);
  EXPECT_EQ(dec_picture->imgUV[1][3][20], 20);   // DC of the left column
  EXPECT_EQ(dec_picture->imgY[7][30], 100);
}

}  // namespace
