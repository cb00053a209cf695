// Intra 4x4 and 16x16 predictions from hand-made neighbours, with their availability rules.
#include <gtest/gtest.h>

#include "block.h"
#include "coding_fixture.h"

namespace {

class IntraPrediction : public CodingFixture {
 protected:
  int left = 0, up = 0, all = 0;

  // Places the neighbours of the 4x4 block at (x, y) of the picture: A..H above, I..L left,
  // X above left.
  void neighbours_4x4(int x, int y, const int top[8], const int side[4], int corner)
  {
    for (int i = 0; i < 8; i++)
      picture.imgY[y - 1][x + i] = (imgpel)top[i];
    for (int j = 0; j < 4; j++)
      picture.imgY[y + j][x - 1] = (imgpel)side[j];
    picture.imgY[y - 1][x - 1] = (imgpel)corner;
  }
};

const int kTop[8] = {10, 30, 20, 60, 50, 90, 70, 110};
const int kLeft[4] = {40, 0, 80, 20};
const int kCorner = 100;

// The standard's equations for these neighbours, computed independently.
const int kExpected4x4[9][4][4] = {
    {{10, 30, 20, 60}, {10, 30, 20, 60}, {10, 30, 20, 60}, {10, 30, 20, 60}},
    {{40, 40, 40, 40}, {0, 0, 0, 0}, {80, 80, 80, 80}, {20, 20, 20, 20}},
    {{33, 33, 33, 33}, {33, 33, 33, 33}, {33, 33, 33, 33}, {33, 33, 33, 33}},
    {{23, 33, 48, 63}, {33, 48, 63, 75}, {48, 63, 75, 85}, {63, 75, 85, 100}},
    {{63, 38, 23, 33}, {45, 63, 38, 23}, {30, 45, 63, 38}, {45, 30, 45, 63}},
    {{55, 20, 25, 40}, {63, 38, 23, 33}, {45, 55, 20, 25}, {30, 63, 38, 23}},
    {{70, 63, 38, 23}, {20, 45, 70, 63}, {40, 30, 20, 45}, {50, 45, 40, 30}},
    {{20, 25, 40, 55}, {23, 33, 48, 63}, {25, 40, 55, 70}, {33, 48, 63, 75}},
    {{20, 30, 40, 45}, {40, 45, 50, 35}, {50, 35, 20, 20}, {20, 20, 20, 20}},
};

TEST_F(IntraPrediction, NineModesFollowTheStandard)
{
  setup();
  start(4, 28);  // at (16, 16), all four neighbour macroblocks present
  // Block (0, 0) of the macroblock: neighbours in macroblocks 0, 1 and 3.
  neighbours_4x4(16, 16, kTop, kLeft, kCorner);
  intra4x4_luma_predictors(16, 16, &left, &up, &all);
  EXPECT_TRUE(left && up && all);
  for (int m = 0; m < 9; m++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        EXPECT_EQ(intra4x4_candidates[m][y][x], kExpected4x4[m][y][x])
            << "mode " << m << " at " << x << "," << y;

  // The last block of the top row takes its upper right from macroblock C.
  neighbours_4x4(28, 16, kTop, kLeft, kCorner);
  intra4x4_luma_predictors(28, 16, &left, &up, &all);
  for (int m = 0; m < 9; m++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        EXPECT_EQ(intra4x4_candidates[m][y][x], kExpected4x4[m][y][x]) << "mode " << m;
}

TEST_F(IntraPrediction, FirstBlockOfPictureHasOnlyDc)
{
  setup();
  start(0, 28);
  intra4x4_luma_predictors(0, 0, &left, &up, &all);
  EXPECT_FALSE(left || up || all);
  for (int m = 0; m < 9; m++) {
    if (m == DC_PRED) {
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
          EXPECT_EQ(intra4x4_candidates[m][y][x], 128);
    } else {
      EXPECT_EQ(intra4x4_candidates[m][0][0], PRED_UNUSABLE) << "mode " << m;
    }
  }
  // 10 bits: the default is 512.
  setup(1, 10);
  start(0, 28);
  intra4x4_luma_predictors(0, 0, &left, &up, &all);
  EXPECT_EQ(intra4x4_candidates[DC_PRED][3][3], 512);
}

TEST_F(IntraPrediction, AvailabilityDecidesTheModes)
{
  setup();
  // Top row, second macroblock: left only. DC from the left; horizontal-up built.
  start(1, 28);
  for (int j = 0; j < 4; j++)
    picture.imgY[j][15] = (imgpel)kLeft[j];
  intra4x4_luma_predictors(16, 0, &left, &up, &all);
  EXPECT_TRUE(left);
  EXPECT_FALSE(up || all);
  EXPECT_EQ(intra4x4_candidates[DC_PRED][0][0], (40 + 0 + 80 + 20 + 2) >> 2);
  EXPECT_EQ(intra4x4_candidates[HOR_PRED][2][1], 80);
  EXPECT_EQ(intra4x4_candidates[HOR_UP_PRED][0][0], kExpected4x4[HOR_UP_PRED][0][0]);
  for (int m : {VERT_PRED, DIAG_DOWN_LEFT_PRED, DIAG_DOWN_RIGHT_PRED, VERT_RIGHT_PRED,
                HOR_DOWN_PRED, VERT_LEFT_PRED})
    EXPECT_EQ(intra4x4_candidates[m][0][0], PRED_UNUSABLE) << "mode " << m;

  // First column, second row: up only, up right present; DC from above.
  start(3, 28);
  for (int i = 0; i < 8; i++)
    picture.imgY[15][i] = (imgpel)kTop[i];
  intra4x4_luma_predictors(0, 16, &left, &up, &all);
  EXPECT_TRUE(up);
  EXPECT_FALSE(left || all);
  EXPECT_EQ(intra4x4_candidates[DC_PRED][1][1], (10 + 30 + 20 + 60 + 2) >> 2);
  EXPECT_EQ(intra4x4_candidates[DIAG_DOWN_LEFT_PRED][3][3], kExpected4x4[DIAG_DOWN_LEFT_PRED][3][3]);
  EXPECT_EQ(intra4x4_candidates[HOR_PRED][0][0], PRED_UNUSABLE);
  EXPECT_EQ(intra4x4_candidates[HOR_UP_PRED][0][0], PRED_UNUSABLE);
}

TEST_F(IntraPrediction, UpperRightOfLaterBlocksIsReplacedByD)
{
  setup();
  start(4, 28);
  // Block (4, 4) inside the macroblock: its upper right (8..11, 3) is block 4, coded later.
  const int top[8] = {10, 30, 20, 60, 250, 250, 250, 250};
  neighbours_4x4(20, 20, top, kLeft, kCorner);
  intra4x4_luma_predictors(20, 20, &left, &up, &all);
  // With E..H = D = 60: Diagonal_Down_Left (3,3) = (G + 3H + 2) >> 2 = 60.
  EXPECT_EQ(intra4x4_candidates[DIAG_DOWN_LEFT_PRED][3][3], 60);
  EXPECT_EQ(intra4x4_candidates[VERT_LEFT_PRED][3][3], 60);
  // Block (4, 8): its upper right (8..11, 7) is block 6, already coded.
  neighbours_4x4(20, 24, top, kLeft, kCorner);
  intra4x4_luma_predictors(20, 24, &left, &up, &all);
  EXPECT_EQ(intra4x4_candidates[DIAG_DOWN_LEFT_PRED][3][3], 250);
}

TEST_F(IntraPrediction, ConstrainedIntraIgnoresInterNeighbours)
{
  setup();
  input->UseConstrainedIntraPred = 1;
  intra_block[3] = 0;  // the left neighbour of macroblock 4 is inter
  start(4, 28);
  neighbours_4x4(16, 16, kTop, kLeft, kCorner);
  intra4x4_luma_predictors(16, 16, &left, &up, &all);
  EXPECT_FALSE(left);
  EXPECT_TRUE(up);
  EXPECT_FALSE(all);
  EXPECT_EQ(intra4x4_candidates[HOR_PRED][0][0], PRED_UNUSABLE);
  EXPECT_EQ(intra4x4_candidates[DC_PRED][0][0], (10 + 30 + 20 + 60 + 2) >> 2);
  // An inner block keeps its in-macroblock neighbours.
  intra4x4_luma_predictors(20, 16, &left, &up, &all);
  EXPECT_TRUE(left && up && all);

  intra16x16_luma_predictors();
  for (int y = 0; y < 16; y++)
    picture.imgY[15][16 + y] = 100;
  intra16x16_luma_predictors();
  EXPECT_EQ(intra16x16_candidates[DC_PRED_16][0][0], 100);  // upper samples only
}

TEST_F(IntraPrediction, Intra16x16Modes)
{
  setup();
  start(4, 28);
  for (int i = 0; i < 16; i++) {
    picture.imgY[15][16 + i] = (imgpel)(10 * i);       // above: 0, 10, .. 150
    picture.imgY[16 + i][15] = (imgpel)(200 - 5 * i);  // left: 200, 195, .. 125
  }
  picture.imgY[15][15] = 60;
  intra16x16_luma_predictors();
  int s1 = 0, s2 = 0;
  for (int i = 0; i < 16; i++) {
    s1 += 10 * i;
    s2 += 200 - 5 * i;
  }
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      EXPECT_EQ(intra16x16_candidates[VERT_PRED_16][y][x], 10 * x);
      EXPECT_EQ(intra16x16_candidates[HOR_PRED_16][y][x], 200 - 5 * y);
      EXPECT_EQ(intra16x16_candidates[DC_PRED_16][y][x], (s1 + s2 + 16) >> 5);
    }
  // Plane: H and V from the neighbours, the corner standing in for index -1.
  int Hs = 0, Vs = 0;
  for (int i = 1; i <= 8; i++) {
    Hs += i * (10 * (7 + i) - (i == 8 ? 60 : 10 * (7 - i)));
    Vs += i * ((200 - 5 * (7 + i)) - (i == 8 ? 60 : 200 - 5 * (7 - i)));
  }
  const int b = (5 * Hs + 32) >> 6, c = (5 * Vs + 32) >> 6, a = 16 * (125 + 150);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      int v = (a + b * (x - 7) + c * (y - 7) + 16) >> 5;
      v = v < 0 ? 0 : v > 255 ? 255 : v;
      EXPECT_EQ(intra16x16_candidates[PLANE_16][y][x], v);
    }
}

TEST_F(IntraPrediction, Intra16x16PlaneClipsAtTheBitDepth)
{
  for (int depth : {8, 10}) {
    setup(1, depth);
    start(4, 28);
    const int max = (1 << depth) - 1;
    for (int i = 0; i < 16; i++) {
      picture.imgY[15][16 + i] = (imgpel)(i < 8 ? 0 : max);
      picture.imgY[16 + i][15] = (imgpel)(i < 8 ? 0 : max);
    }
    picture.imgY[15][15] = 0;
    intra16x16_luma_predictors();
    EXPECT_EQ(intra16x16_candidates[PLANE_16][0][0], 0);
    EXPECT_EQ(intra16x16_candidates[PLANE_16][15][15], max);
  }
}

TEST_F(IntraPrediction, Intra16x16WithoutNeighbours)
{
  setup();
  start(0, 28);
  for (int m = 0; m < 4; m++)
    for (int x = 0; x < 16; x++)
      intra16x16_candidates[m][0][x] = 7;
  intra16x16_luma_predictors();
  EXPECT_EQ(intra16x16_candidates[DC_PRED_16][5][9], 128);
  // Plane is not built without all neighbours.
  EXPECT_EQ(intra16x16_candidates[PLANE_16][0][3], 7);
  // Only left (macroblock 1): DC of the left column.
  start(1, 28);
  for (int y = 0; y < 16; y++)
    picture.imgY[y][15] = (imgpel)(y < 8 ? 40 : 80);
  intra16x16_luma_predictors();
  EXPECT_EQ(intra16x16_candidates[DC_PRED_16][0][0], (8 * 40 + 8 * 80 + 8) >> 4);
}

TEST_F(IntraPrediction, ExtraPlanesArePredictedLikeLuma)
{
  setup(3);
  get_mem3Dpel(&intra4x4_candidates_luma_add, 18, 4, 4);
  start(4, 28);
  // Plane 1 gets the test neighbours; luma stays flat.
  for (int i = 0; i < 8; i++)
    picture.imgUV[1][15][16 + i] = (imgpel)kTop[i];
  for (int j = 0; j < 4; j++)
    picture.imgUV[1][16 + j][15] = (imgpel)kLeft[j];
  picture.imgUV[1][15][15] = kCorner;
  intra4x4_luma_add_predictors(1, 16, 16, &left, &up, &all);
  for (int m = 0; m < 9; m++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        EXPECT_EQ(intra4x4_candidates_luma_add[9 + m][y][x], kExpected4x4[m][y][x]);
  // A plane without a left neighbour marks horizontal as unusable.
  start(3, 28);
  intra4x4_luma_add_predictors(0, 0, 16, &left, &up, &all);
  EXPECT_EQ(intra4x4_candidates_luma_add[HOR_PRED][0][0], PRED_UNUSABLE);

  start(4, 28);
  for (int i = 0; i < 16; i++)
    picture.imgUV[0][15][16 + i] = 90;
  intra16x16_luma_add_predictors(0);
  EXPECT_EQ(chroma_intra_candidates[0][VERT_PRED_16][9][4], 90);
  free_mem3Dpel(intra4x4_candidates_luma_add, 18);
  intra4x4_candidates_luma_add = nullptr;
}

}  // namespace
