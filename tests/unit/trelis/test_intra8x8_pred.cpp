// Intra 8x8 prediction: the reference filter, the nine modes on hand-computed samples, and
// the substitutes and warnings where neighbours are missing.
#include "intra8x8_pred.h"

#include "intra_pred.h"
#include "test_macroblock_fixture.h"

namespace {

class Intra8x8PredTest : public PictureTest {
protected:
  // 3 x 2 macroblocks: macroblock 4 has all four neighbours (0, 1, 2 above, 3 to the left).
  void prepare(int mb, int chroma_format = YUV420, int bitdepth = 8)
  {
    make_picture(3, 2, chroma_format, bitdepth, bitdepth);
    for (int i = 0; i < img->PicSizeInMbs; i++)
      img->intra_block[i] = 1;
    start_mb(mb);
  }
  void set_mode(int b8, int mode, int **modes = nullptr)
  {
    if (modes == nullptr)
      modes = img->intra_pred_modes;
    modes[img->block_x + 2 * (b8 % 2)][img->block_y + 2 * (b8 / 2)] = mode;
  }
  // Predicts and returns what was printed.
  std::string predict(int b8, int *result = nullptr)
  {
    testing::internal::CaptureStdout();
    int r = intra8x8_pred_luma(img, b8);
    if (result)
      *result = r;
    return testing::internal::GetCapturedStdout();
  }
};

// Around block 0 of macroblock 4 (origin 16, 16): the row above 10, 20, .., 160, the column to
// the left 5, 15, .., 75, the corner 100. Filtered, these are
//   p'[x, -1]: 35, 20, 30, .., 150, 158;  p'[-1, y]: 31, 15, 25, .., 65, 73;  p'[-1, -1]: 54.
static void put_neighbours(imgpel **plane)
{
  for (int x = 0; x < 16; x++)
    plane[15][16 + x] = (imgpel)(10 * (x + 1));
  for (int y = 0; y < 8; y++)
    plane[16 + y][15] = (imgpel)(5 + 10 * y);
  plane[15][15] = 100;
}

TEST_F(Intra8x8PredTest, ReferenceFilterByAvailability)
{
  int base[25];
  base[0] = 100;
  for (int x = 0; x < 16; x++)
    base[1 + x] = 10 * (x + 1);
  for (int y = 0; y < 8; y++)
    base[17 + y] = 5 + 10 * y;

  int r[25];
  std::copy(base, base + 25, r);
  filter_intra8x8_refs(r, 1, 1, 1);
  EXPECT_EQ(r[0], 54);
  EXPECT_EQ(r[1], 35);
  EXPECT_EQ(r[2], 20);
  EXPECT_EQ(r[15], 150);
  EXPECT_EQ(r[16], 158);
  EXPECT_EQ(r[17], 31);
  EXPECT_EQ(r[18], 15);
  EXPECT_EQ(r[24], 73);

  // no corner: the ends next to it use the three-tap form without it, the corner stays
  std::copy(base, base + 25, r);
  filter_intra8x8_refs(r, 0, 1, 1);
  EXPECT_EQ(r[0], 100);
  EXPECT_EQ(r[1], 13);
  EXPECT_EQ(r[17], 8);

  // the corner with only one side
  std::copy(base, base + 25, r);
  filter_intra8x8_refs(r, 1, 1, 0);
  EXPECT_EQ(r[0], 78);
  EXPECT_EQ(r[17], 5);   // the left column is not filtered
  std::copy(base, base + 25, r);
  filter_intra8x8_refs(r, 1, 0, 1);
  EXPECT_EQ(r[0], 76);
  EXPECT_EQ(r[1], 10);   // nor the row above

  // the corner alone stays as it is
  std::copy(base, base + 25, r);
  filter_intra8x8_refs(r, 1, 0, 0);
  EXPECT_TRUE(std::equal(r, r + 25, base));
}

// Samples (x, y) and their values for each mode, from the standard's equations over the
// filtered neighbours of put_neighbours.
struct ModeCase {
  int mode;
  std::vector<std::array<int, 3>> samples;
};

TEST_F(Intra8x8PredTest, EveryModeWithEveryNeighbour)
{
  prepare(4);
  put_neighbours(dec_picture->imgY);
  const ModeCase cases[] = {
    {VERT_PRED, {{0, 0, 35}, {3, 5, 40}, {7, 7, 80}}},
    {HOR_PRED, {{0, 0, 31}, {6, 1, 15}, {7, 7, 73}}},
    {DC_PRED, {{0, 0, 46}, {7, 7, 46}}},
    {DIAG_DOWN_LEFT_PRED, {{0, 0, 26}, {7, 7, 156}, {3, 4, 90}}},
    {DIAG_DOWN_RIGHT_PRED, {{0, 0, 44}, {1, 0, 36}, {0, 1, 33}, {5, 5, 44}}},
    {VERT_RIGHT_PRED, {{0, 0, 45}, {0, 1, 44}, {0, 2, 33}, {1, 4, 33}, {0, 3, 22}}},
    {HOR_DOWN_PRED, {{0, 0, 43}, {1, 0, 44}, {2, 0, 36}}},
    {VERT_LEFT_PRED, {{0, 0, 28}, {7, 7, 120}}},
    {HOR_UP_PRED, {{0, 0, 23}, {1, 6, 71}, {5, 4, 71}, {6, 3, 69}, {7, 7, 73}}},
  };
  for (const ModeCase &c : cases) {
    set_mode(0, c.mode);
    EXPECT_EQ(predict(0), "") << "mode " << c.mode;
    for (const auto &s : c.samples)
      EXPECT_EQ(img->mb_pred[s[0]][s[1]], s[2]) << "mode " << c.mode << " at " << s[0] << "," << s[1];
  }
}

TEST_F(Intra8x8PredTest, NoNeighbourGivesTheMidValue)
{
  prepare(0, YUV420, 10);
  set_mode(0, DC_PRED);
  EXPECT_EQ(predict(0), "");
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++)
      ASSERT_EQ(img->mb_pred[x][y], 512);
}

TEST_F(Intra8x8PredTest, MissingSamplesWarnAndUseTheSubstitute)
{
  prepare(0);
  set_mode(0, VERT_PRED);
  EXPECT_EQ(predict(0), "warning: Intra_8x8_Vertical prediction mode not allowed at mb 0\n");
  EXPECT_EQ(img->mb_pred[5][2], 128);   // the substitute row is not filtered

  const char *texts[9] = {
    nullptr, "warning: Intra_8x8_Horizontal prediction mode not allowed at mb 0\n", nullptr,
    "warning: Intra_8x8_Diagonal_Down_Left prediction mode not allowed at mb 0\n",
    "warning: Intra_8x8_Diagonal_Down_Right prediction mode not allowed at mb 0\n",
    "warning: Intra_8x8_Vertical_Right prediction mode not allowed at mb 0\n",
    "warning: Intra_8x8_Horizontal_Down prediction mode not allowed at mb 0\n",
    "warning: Intra_4x4_Vertical_Left prediction mode not allowed at mb 0\n",
    "warning: Intra_8x8_Horizontal_Up prediction mode not allowed at mb 0\n"};
  for (int mode = 1; mode < 9; mode++) {
    if (texts[mode] == nullptr)
      continue;
    set_mode(0, mode);
    int r = -1;
    EXPECT_EQ(predict(0, &r), texts[mode]);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(img->mb_pred[7][7], 128) << "mode " << mode;
  }
}

TEST_F(Intra8x8PredTest, MissingCornerBarsTheRightwardDiagonals)
{
  make_picture(3, 2);
  img->mb_data[0].slice_nr = 1;   // another slice: the corner is not available
  start_mb(4);
  put_neighbours(dec_picture->imgY);
  set_mode(0, DIAG_DOWN_RIGHT_PRED);
  EXPECT_EQ(predict(0), "warning: Intra_8x8_Diagonal_Down_Right prediction mode not allowed at mb 4\n");
  // p'[0, -1] = 13, p'[-1, 0] = 8, corner 128 unfiltered
  EXPECT_EQ(img->mb_pred[0][0], (13 + 2 * 128 + 8 + 2) >> 2);
  set_mode(0, VERT_LEFT_PRED);
  EXPECT_EQ(predict(0), "");
}

TEST_F(Intra8x8PredTest, AboveRightRepeatsTheLastSampleAtThePictureEdge)
{
  prepare(5);   // right column: nothing above-right of block 1
  for (int x = 0; x < 8; x++)
    dec_picture->imgY[15][40 + x] = (imgpel)(10 * (x + 1));
  set_mode(1, DIAG_DOWN_LEFT_PRED);
  EXPECT_EQ(predict(1), "");
  // p[8..15, -1] = 80, so p'[6] = 70, p'[7] = 78, p'[8..15] = 80
  EXPECT_EQ(img->mb_pred[8 + 0][6], (70 + 2 * 78 + 80 + 2) >> 2);
  EXPECT_EQ(img->mb_pred[8 + 7][7], 80);
}

TEST_F(Intra8x8PredTest, LowerBlocksReadTheBlocksAboveInTheMacroblock)
{
  prepare(0);
  // reconstruction of blocks 0 and 1 in the picture: row 7 of the macroblock
  for (int x = 0; x < 16; x++)
    dec_picture->imgY[7][x] = (imgpel)(x < 8 ? 60 : 200);
  set_mode(2, VERT_LEFT_PRED);
  EXPECT_EQ(predict(2), "");
  // block 2 sees block 1 above-right: p'[7, -1] = (60 + 120 + 200 + 2) >> 2 = 95
  EXPECT_EQ(img->mb_pred[0][8], 60);
  // p'[8, -1] = (60 + 400 + 200 + 2) >> 2 = 165
  EXPECT_EQ(img->mb_pred[7][8 + 0], (95 + 165 + 1) >> 1);

  // block 3 never has above-right samples: they repeat p[7, -1] of block 1's row
  for (int x = 8; x < 16; x++)
    dec_picture->imgY[7][x] = (imgpel)(100 + x);
  for (int y = 8; y < 16; y++)
    dec_picture->imgY[y][7] = 90;
  set_mode(3, DIAG_DOWN_LEFT_PRED);
  EXPECT_EQ(predict(3), "");
  EXPECT_EQ(img->mb_pred[15][15], 115);
}

TEST_F(Intra8x8PredTest, ConstrainedIntraIgnoresInterNeighbours)
{
  prepare(4);
  pps_.constrained_intra_pred_flag = 1;
  img->intra_block[1] = 0;   // the macroblock above is inter
  for (int x = 0; x < 8; x++)
    dec_picture->imgY[15][32 + x] = 200;   // macroblock 2, above-right of block 1
  for (int x = 0; x < 8; x++)
    dec_picture->imgY[15][24 + x] = 50;   // macroblock 1, above block 1
  set_mode(1, DIAG_DOWN_LEFT_PRED);
  EXPECT_EQ(predict(1), "warning: Intra_8x8_Diagonal_Down_Left prediction mode not allowed at mb 4\n");
  // p[0..7, -1] the substitute 128, p[8..15, -1] from macroblock 2, nothing filtered
  EXPECT_EQ(img->mb_pred[8 + 0][0], 128);
  EXPECT_EQ(img->mb_pred[8 + 0][7], (128 + 2 * 200 + 200 + 2) >> 2);
  EXPECT_EQ(img->mb_pred[8 + 7][7], 200);
}

TEST_F(Intra8x8PredTest, IllegalModeLeavesThePredictionAlone)
{
  prepare(4);
  for (auto &col : img->mb_pred)
    for (auto &v : col)
      v = 77;
  int r = 0;
  set_mode(0, 9);
  EXPECT_EQ(predict(0, &r), "Error: illegal intra_4x4 prediction mode: 9\n");
  EXPECT_EQ(r, 1);
  set_mode(0, -1);
  EXPECT_EQ(predict(0, &r), "Error: illegal intra_4x4 prediction mode: 255\n");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(img->mb_pred[3][3], 77);
}

TEST_F(Intra8x8PredTest, ExtraPlaneUsesItsOwnSamplesAndModes)
{
  prepare(4, YUV444);
  ASSERT_NE(img->intra_modes_luma_add, nullptr);
  put_neighbours(dec_picture->imgUV[1]);
  fill_plane(dec_picture->imgY, img->width, img->height, 9);
  set_mode(0, HOR_PRED);
  set_mode(0, HOR_UP_PRED, img->intra_modes_luma_add[1]);
  set_mode(0, DC_PRED, img->intra_modes_luma_add[0]);
  EXPECT_EQ(intra8x8_pred_luma_add(img, 0, 1), 0);
  EXPECT_EQ(img->mb_pred[0][0], 23);
  EXPECT_EQ(img->mb_pred[6][3], 69);
  EXPECT_EQ(img->mb_pred[7][7], 73);
}

}  // namespace
