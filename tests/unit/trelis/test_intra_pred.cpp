// Intra 4x4, 16x16 and chroma prediction from the samples of the picture being decoded.
#include "intra_pred.h"
#include "macroblock.h"

#include "test_macroblock_fixture.h"

namespace {

using ::testing::ExitedWithCode;

class IntraPredTest : public PictureTest {
protected:
  // 2 x 2 macroblocks; the current one is address mb.
  void prepare(int mb, int chroma_format = YUV420, int bitdepth_luma = 8, int bitdepth_chroma = 8)
  {
    make_picture(2, 2, chroma_format, bitdepth_luma, bitdepth_chroma);
    start_mb(mb);
  }
  void set_mode(int bx, int by, int mode) { img->intra_pred_modes[img->block_x + bx][img->block_y + by] = mode; }
};

// The neighbours of block (0, 0) of macroblock 3: A..H above, I..L to the left, X the corner.
static void put_neighbours(imgpel **y)
{
  const int top[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  const int left[4] = {5, 15, 25, 35};
  for (int x = 0; x < 8; x++)
    y[15][16 + x] = (imgpel)top[x];
  for (int j = 0; j < 4; j++)
    y[16 + j][15] = (imgpel)left[j];
  y[15][15] = 90;
}

// Expected predictions [mode - 3][y][x], from the standard's equations.
static const int expected_4x4[6][4][4] = {
  {{20, 30, 40, 50}, {30, 40, 50, 60}, {40, 50, 60, 70}, {50, 60, 70, 78}},
  {{49, 33, 20, 30}, {29, 49, 33, 20}, {15, 29, 49, 33}, {25, 15, 29, 49}},
  {{50, 15, 25, 35}, {49, 33, 20, 30}, {29, 50, 15, 25}, {15, 49, 33, 20}},
  {{48, 49, 33, 20}, {10, 29, 48, 49}, {20, 15, 10, 29}, {30, 25, 20, 15}},
  {{15, 25, 35, 45}, {20, 30, 40, 50}, {25, 35, 45, 55}, {30, 40, 50, 60}},
  {{10, 15, 20, 25}, {20, 25, 30, 33}, {30, 33, 35, 35}, {35, 35, 35, 35}},
};

TEST_F(IntraPredTest, AllNineModesWithEveryNeighbour)
{
  prepare(3);
  put_neighbours(dec_picture->imgY);
  for (int mode = 0; mode < 9; mode++) {
    set_mode(0, 0, mode);
    testing::internal::CaptureStdout();
    ASSERT_EQ(intra4x4_pred_luma(img, 0, 0, img->block_x, img->block_y), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "mode " << mode;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        int want;
        if (mode == 0)
          want = 10 * (x + 1);
        else if (mode == 1)
          want = 5 + 10 * y;
        else if (mode == 2)
          want = (10 + 20 + 30 + 40 + 5 + 15 + 25 + 35 + 4) >> 3;
        else
          want = expected_4x4[mode - 3][y][x];
        EXPECT_EQ(img->mb_pred[x][y], want) << "mode " << mode << " at " << x << "," << y;
      }
  }
}

TEST_F(IntraPredTest, FirstMacroblockPredictsTheMidValue)
{
  prepare(0, YUV420, 10, 10);
  set_mode(0, 0, DC_PRED);
  ASSERT_EQ(intra4x4_pred_luma(img, 0, 0, 0, 0), 0);
  EXPECT_EQ(img->mb_pred[3][3], 512);
  ASSERT_EQ(intra16x16_pred_luma(img, DC_PRED_16), 0);
  EXPECT_EQ(img->mb_pred[15][0], 512);

  set_mode(0, 0, VERT_PRED);
  testing::internal::CaptureStdout();
  ASSERT_EQ(intra4x4_pred_luma(img, 0, 0, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "warning: Intra_4x4_Vertical prediction mode not allowed at mb 0\n");
}

TEST_F(IntraPredTest, BlocksWhoseUpperRightIsDecodedLater)
{
  prepare(3);
  imgpel **y = dec_picture->imgY;
  // row 3 of the macroblock above block (4, 4): its own samples, then block (8, 0)'s
  for (int x = 0; x < 4; x++) {
    y[19][20 + x] = (imgpel)(x + 1);
    y[19][24 + x] = 100;
  }
  set_mode(1, 1, DIAG_DOWN_LEFT_PRED);
  testing::internal::CaptureStdout();
  ASSERT_EQ(intra4x4_pred_luma(img, 4, 4, img->block_x + 1, img->block_y + 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(img->mb_pred[4 + 2][4 + 1], (4 + 2 * 4 + 4 + 2) >> 2);   // E, F are copies of D
  EXPECT_EQ(img->mb_pred[4 + 3][4 + 3], (4 + 3 * 4 + 2) >> 2);

  // block (12, 0) of the right-most macroblock: no macroblock above-right, copies of D
  for (int x = 0; x < 4; x++)
    y[15][28 + x] = (imgpel)(40 + x);
  set_mode(3, 0, VERT_LEFT_PRED);
  ASSERT_EQ(intra4x4_pred_luma(img, 12, 0, img->block_x + 3, img->block_y), 0);
  EXPECT_EQ(img->mb_pred[12 + 3][1], (43 + 2 * 43 + 43 + 2) >> 2);
}

TEST_F(IntraPredTest, UpperRightFromTheNextMacroblockWhenItExists)
{
  prepare(2);   // left column, second row: macroblock 1 lies above-right
  imgpel **y = dec_picture->imgY;
  for (int x = 0; x < 8; x++)
    y[15][12 + x] = (imgpel)(10 * x);
  set_mode(3, 0, DIAG_DOWN_LEFT_PRED);
  ASSERT_EQ(intra4x4_pred_luma(img, 12, 0, img->block_x + 3, img->block_y), 0);
  EXPECT_EQ(img->mb_pred[12 + 3][3], (60 + 3 * 70 + 2) >> 2);
}

TEST_F(IntraPredTest, ConstrainedIntraBarsInterNeighbours)
{
  prepare(3);
  put_neighbours(dec_picture->imgY);
  pps_.constrained_intra_pred_flag = 1;
  for (int i = 0; i < 4; i++)
    img->intra_block[i] = 1;
  img->intra_block[2] = 0;   // the left macroblock is inter

  set_mode(0, 0, DC_PRED);
  ASSERT_EQ(intra4x4_pred_luma(img, 0, 0, img->block_x, img->block_y), 0);
  EXPECT_EQ(img->mb_pred[0][0], (10 + 20 + 30 + 40 + 2) >> 2);

  set_mode(0, 0, HOR_PRED);
  testing::internal::CaptureStdout();
  ASSERT_EQ(intra4x4_pred_luma(img, 0, 0, img->block_x, img->block_y), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "warning: Intra_4x4_Horizontal prediction mode not allowed at mb 3\n");
  EXPECT_EQ(img->mb_pred[3][2], 25);   // the picture samples as they are

  set_mode(0, 0, HOR_UP_PRED);
  testing::internal::CaptureStdout();
  intra4x4_pred_luma(img, 0, 0, img->block_x, img->block_y);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(img->mb_pred[3][3], 128);   // substitutes

  EXPECT_EXIT(intra16x16_pred_luma(img, HOR_PRED_16), ExitedWithCode(244),
              "invalid 16x16 intra pred Mode VERT_PRED_16");
  img->intra_block[1] = 0;
  EXPECT_EXIT(intra16x16_pred_luma(img, PLANE_16), ExitedWithCode(244), "invalid 16x16 intra pred Mode PLANE_16");
}

TEST_F(IntraPredTest, ConstrainedIntraBarsSiNeighboursOfOtherMacroblocks)
{
  // In an SI slice under constrained intra prediction an SI macroblock lends its samples only
  // to SI macroblocks.
  prepare(3);
  put_neighbours(dec_picture->imgY);
  pps_.constrained_intra_pred_flag = 1;
  for (int i = 0; i < 4; i++)
    img->intra_block[i] = 1;
  img->type = SI_SLICE;
  img->si_macroblock_marks[0][1] = 1;   // the left macroblock (address 2) is an SI macroblock
  set_mode(0, 0, DC_PRED);
  for (int current : {MBMODE_INTRA4x4, MBMODE_SI4x4}) {
    img->mb_data[3].mb_type = current;
    ASSERT_EQ(intra4x4_pred_luma(img, 0, 0, img->block_x, img->block_y), 0);
    EXPECT_EQ(img->mb_pred[0][0], current == MBMODE_SI4x4 ? (10 + 20 + 30 + 40 + 5 + 15 + 25 + 35 + 4) >> 3
                                                          : (10 + 20 + 30 + 40 + 2) >> 2);
  }
  // Without constrained intra prediction every neighbour lends.
  pps_.constrained_intra_pred_flag = 0;
  img->mb_data[3].mb_type = MBMODE_INTRA4x4;
  ASSERT_EQ(intra4x4_pred_luma(img, 0, 0, img->block_x, img->block_y), 0);
  EXPECT_EQ(img->mb_pred[0][0], (10 + 20 + 30 + 40 + 5 + 15 + 25 + 35 + 4) >> 3);
  img->si_macroblock_marks[0][1] = 0;
  img->type = I_SLICE;
}

TEST_F(IntraPredTest, IllegalModesLeaveThePredictionAlone)
{
  prepare(3);
  img->mb_pred[0][0] = 77;
  set_mode(0, 0, 0x109);   // low byte 9
  testing::internal::CaptureStdout();
  EXPECT_EQ(intra4x4_pred_luma(img, 0, 0, img->block_x, img->block_y), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: illegal intra_4x4 prediction mode: 9\n");
  EXPECT_EQ(img->mb_pred[0][0], 77);

  set_mode(0, 0, 0x200);   // low byte 0: vertical
  EXPECT_EQ(intra4x4_pred_luma(img, 0, 0, img->block_x, img->block_y), 0);

  testing::internal::CaptureStdout();
  EXPECT_EQ(intra16x16_pred_luma(img, 4), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "illegal 16x16 intra prediction mode input: 4\n");
}

TEST_F(IntraPredTest, Intra16x16Modes)
{
  prepare(3);
  imgpel **y = dec_picture->imgY;
  for (int i = 0; i < 16; i++) {
    y[15][16 + i] = (imgpel)(10 * i);
    y[16 + i][15] = (imgpel)(10 * i);
  }
  y[15][15] = 0;
  ASSERT_EQ(intra16x16_pred_luma(img, VERT_PRED_16), 0);
  EXPECT_EQ(img->mb_pred[5][11], 50);
  ASSERT_EQ(intra16x16_pred_luma(img, HOR_PRED_16), 0);
  EXPECT_EQ(img->mb_pred[5][11], 110);
  ASSERT_EQ(intra16x16_pred_luma(img, DC_PRED_16), 0);
  EXPECT_EQ(img->mb_pred[9][9], (2 * 1200 + 16) >> 5);
  // plane: H = V = 4000, b = c = 313, a = 4800
  ASSERT_EQ(intra16x16_pred_luma(img, PLANE_16), 0);
  EXPECT_EQ(img->mb_pred[0][0], (4800 - 14 * 313 + 16) >> 5);
  EXPECT_EQ(img->mb_pred[15][15], 255);   // clipped
  EXPECT_EQ(img->mb_pred[7][7], (4800 + 16) >> 5);
}

TEST_F(IntraPredTest, Intra16x16VerticalNeedsTheUpperMacroblock)
{
  prepare(2);
  dec_picture->imgY[15][3] = 9;
  ASSERT_EQ(intra16x16_pred_luma(img, VERT_PRED_16), 0);
  EXPECT_EQ(img->mb_pred[3][15], 9);
  img->mb_data[0].slice_nr = 1;   // the upper macroblock belongs to another slice
  start_mb(2);
  EXPECT_EXIT(intra16x16_pred_luma(img, VERT_PRED_16), ExitedWithCode(244),
              "invalid 16x16 intra pred Mode VERT_PRED_16");
}

TEST_F(IntraPredTest, ExtraPlanesPredictFromTheirOwnPlaneWithLumaRules)
{
  prepare(3, YUV444, 8, 10);
  for (int i = 0; i < 16; i++)
    dec_picture->imgUV[1][15][16 + i] = 300;   // above the macroblock in plane 1
  img->intra_modes_luma_add[1][img->block_x][img->block_y] = VERT_PRED;
  img->intra_pred_modes[img->block_x][img->block_y] = DC_PRED;
  ASSERT_EQ(intra4x4_pred_luma_add(img, 0, 0, img->block_x, img->block_y, 1), 0);
  EXPECT_EQ(img->mb_pred[2][3], 300);
  ASSERT_EQ(intra16x16_pred_luma_add(img, VERT_PRED_16, 1), 0);
  EXPECT_EQ(img->mb_pred[12][12], 300);
  ASSERT_EQ(intra16x16_pred_luma_add(img, PLANE_16, 0), 0);
  EXPECT_EQ(img->mb_pred[0][0], 0);   // plane 0 is still empty
}

TEST_F(IntraPredTest, ChromaDcOfTheFirstMacroblockUsesTheLumaDepth)
{
  prepare(0, YUV420, 8, 10);
  img->mb_data[0].chroma_intra_mode = DC_PRED_8;
  intra_pred_chroma(img, 0);
  EXPECT_EQ(img->mb_pred[7][7], 128);
}

TEST_F(IntraPredTest, ChromaDc420UpperOnly)
{
  prepare(2);
  imgpel **cb = dec_picture->imgUV[0];
  for (int x = 0; x < 8; x++)
    cb[7][x] = x < 4 ? 10 : 50;
  img->mb_data[2].chroma_intra_mode = DC_PRED_8;
  intra_pred_chroma(img, 0);
  EXPECT_EQ(img->mb_pred[0][0], 10);
  EXPECT_EQ(img->mb_pred[0][4], 10);
  EXPECT_EQ(img->mb_pred[4][0], 50);
  EXPECT_EQ(img->mb_pred[7][7], 50);
}

TEST_F(IntraPredTest, ChromaDc420BothSides)
{
  prepare(3);
  imgpel **cr = dec_picture->imgUV[1];
  for (int i = 0; i < 8; i++) {
    cr[7][8 + i] = i < 4 ? 10 : 50;   // above
    cr[8 + i][7] = i < 4 ? 30 : 70;   // left
  }
  img->mb_data[3].chroma_intra_mode = DC_PRED_8;
  intra_pred_chroma(img, 1);
  EXPECT_EQ(img->mb_pred[0][0], (40 + 120 + 4) >> 3);   // rule 0: both
  EXPECT_EQ(img->mb_pred[4][0], 50);                    // rule 1: above first
  EXPECT_EQ(img->mb_pred[0][4], 70);                    // rule 2: left first
  EXPECT_EQ(img->mb_pred[4][4], (200 + 280 + 4) >> 3);  // rule 3: both
}

TEST_F(IntraPredTest, ChromaDc422LeftOnly)
{
  prepare(1, YUV422);
  imgpel **cb = dec_picture->imgUV[0];
  for (int yy = 0; yy < 16; yy++)
    cb[yy][7] = (imgpel)(10 * (yy / 4 + 1));
  img->mb_data[1].chroma_intra_mode = DC_PRED_8;
  intra_pred_chroma(img, 0);
  EXPECT_EQ(img->mb_pred[0][0], 10);
  EXPECT_EQ(img->mb_pred[4][0], 10);    // rule 1 falls back to the left
  EXPECT_EQ(img->mb_pred[0][4], 20);
  EXPECT_EQ(img->mb_pred[4][9], 30);
  EXPECT_EQ(img->mb_pred[7][15], 40);
}

TEST_F(IntraPredTest, ChromaDirectionalAndPlane)
{
  prepare(3);
  imgpel **cb = dec_picture->imgUV[0];
  for (int i = 0; i < 8; i++) {
    cb[7][8 + i] = (imgpel)(20 + i);
    cb[8 + i][7] = (imgpel)(100 + i);
  }
  cb[7][7] = 60;
  Macroblock *mb = &img->mb_data[3];
  mb->chroma_intra_mode = HOR_PRED_8;
  intra_pred_chroma(img, 0);
  EXPECT_EQ(img->mb_pred[6][5], 105);
  mb->chroma_intra_mode = VERT_PRED_8;
  intra_pred_chroma(img, 0);
  EXPECT_EQ(img->mb_pred[6][5], 26);
  mb->chroma_intra_mode = PLANE_8;
  intra_pred_chroma(img, 0);
  // H = 4 (27 - 60) + 1 (24 - 22) + 2 (25 - 21) + 3 (26 - 20) = -104, b = (17 H + 16) >> 5
  // V = 4 (107 - 60) + 1 (104 - 102) + 2 (105 - 101) + 3 (106 - 100) = 216
  int h = -104, v = 216;
  int b = (17 * h + 16) >> 5, c = (17 * v + 16) >> 5, a = 16 * (107 + 27);
  EXPECT_EQ(img->mb_pred[0][0], (a + b * (0 - 3) + c * (0 - 3) + 16) >> 5);
  EXPECT_EQ(img->mb_pred[7][2], (a + b * (7 - 3) + c * (2 - 3) + 16) >> 5);
}

TEST_F(IntraPredTest, ChromaModesWithoutTheirNeighboursStop)
{
  prepare(0);
  Macroblock *mb = &img->mb_data[0];
  mb->chroma_intra_mode = HOR_PRED_8;
  EXPECT_EXIT(intra_pred_chroma(img, 0), ExitedWithCode(255), "unexpected HOR_PRED_8 chroma intra prediction mode");
  mb->chroma_intra_mode = VERT_PRED_8;
  EXPECT_EXIT(intra_pred_chroma(img, 1), ExitedWithCode(255), "unexpected VERT_PRED_8 chroma intra prediction mode");
  mb->chroma_intra_mode = PLANE_8;
  EXPECT_EXIT(intra_pred_chroma(img, 0), ExitedWithCode(255), "unexpected PLANE_8 chroma intra prediction mode");
  mb->chroma_intra_mode = 4;
  EXPECT_EXIT(intra_pred_chroma(img, 0), ExitedWithCode(88), "illegal chroma intra prediction mode");
}

}  // namespace
