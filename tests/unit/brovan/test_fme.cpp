// The fast motion estimation on pictures with known displacements: it finds plain translations,
// stops after the predicted points once the predicted cost is met, keeps to its search range,
// and keeps the intra bookkeeping that zeroes the predictions next to intra macroblocks.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "fast_me.h"
#include "search_fixture.h"

namespace {

class FmeTest : public SearchTest {
 protected:
  void SetUp() override
  {
    SearchTest::SetUp();
    input->UseFME = 1;
    input->QPPSlice = 28;
    fme_set_thresholds();
    get_mem_FME();
    fme_intra_neighbour = 0;
    fme_pred_sad_space = fme_pred_sad_uplayer = fme_pred_sad_ref = 0;
    // A separable picture whose periods are longer than the search window: each block sees one
    // basin around its true vector (the fixture's oblique stripes make diagonal valleys that a
    // search stepping along the axes may stop short of, by design of that search).
    free_storable_picture(ref);
    ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        ref->imgY[y][x] = (imgpel)(128 + 55 * sin(0.19 * x + 0.3) + 55 * cos(0.23 * y));
    build_quarter_pel_luma(ref);
    list0[0] = ref;
  }
  // The source samples of a block, as the block search copies them before its integer search.
  void load_block(int bsx, int bsy)
  {
    for (int j = 0; j < bsy; j++)
      for (int i = 0; i < bsx; i++)
        orig_block[j][i] = src[img->opix_y + j][img->opix_x + i];
  }
  void TearDown() override
  {
    free_mem_FME();
    // The fixture made the fast full search's records; they go with UseFME 0.
    input->UseFME = 0;
    SearchTest::TearDown();
  }
  // The integer positions the last integer search measured, relative to its centre.
  std::vector<std::pair<int, int>> checked_positions() const
  {
    std::vector<std::pair<int, int>> out;
    const int r = input->SearchRange;
    for (int y = 0; y <= 2 * r; y++)
      for (int x = 0; x <= 2 * r; x++)
        if (fme_visited[y][x])
          out.push_back({x - r, y - r});
    return out;
  }
};

}  // namespace

TEST_F(FmeTest, ThresholdsOfQp24)
{
  input->QPPSlice = 24;
  fme_set_thresholds();
  EXPECT_FLOAT_EQ(fme_threshold[7], 376.47058f);
  EXPECT_FLOAT_EQ(fme_threshold[6], 1505.8823f);
  EXPECT_FLOAT_EQ(fme_threshold[5], 1505.8823f);
  EXPECT_FLOAT_EQ(fme_threshold[4], 6023.5293f);
  EXPECT_FLOAT_EQ(fme_threshold[3], 24094.117f);
  EXPECT_FLOAT_EQ(fme_threshold[2], 24094.117f);
  EXPECT_FLOAT_EQ(fme_threshold[1], 96376.47f);
  EXPECT_FLOAT_EQ(fme_factor_second[4], 0.02f);
  EXPECT_FLOAT_EQ(fme_factor_third[7], 0.15f);
  // A negative QP of a high bit depth takes the thresholds of QP 0 instead of shifting by a
  // negative amount.
  input->QPPSlice = -6;
  fme_set_thresholds();
  input->QPPSlice = 0;
  const float at_minus = fme_threshold[1];
  fme_set_thresholds();
  EXPECT_FLOAT_EQ(at_minus, fme_threshold[1]);
}

TEST_F(FmeTest, FindsPlainTranslations)
{
  // Whole-sample displacements are found exactly by every block size; fractional ones by 16x16
  // blocks, whose refinement is the full half- and quarter-sample search. Blocks of 8x8 and
  // below refine with the small quarter-sample diamond, which ends next to the true vector.
  const int whole[][2] = {{12, -8}, {-20, 16}, {0, 0}, {28, 4}};
  for (const auto &t : whole)
    for (int blocktype = 1; blocktype <= 7; blocktype++) {
      shifted_source(t[0], t[1]);
      start_mb(5);
      const int cost = block_motion_search(0, 0, 0, 0, blocktype, 8, 0);
      EXPECT_EQ(cost, 0) << t[0] << "," << t[1] << " type " << blocktype;
      EXPECT_EQ(img->motion_vectors[0][0][0][0][blocktype][0], t[0]) << "type " << blocktype;
      EXPECT_EQ(img->motion_vectors[0][0][0][0][blocktype][1], t[1]) << "type " << blocktype;
    }
  const int fractional[][2] = {{13, -5}, {-6, 3}, {2, 1}, {-1, -11}};
  for (const auto &t : fractional) {
    shifted_source(t[0], t[1]);
    start_mb(5);
    EXPECT_EQ(block_motion_search(0, 0, 0, 0, 1, 8, 0), 0) << t[0] << "," << t[1];
    EXPECT_EQ(img->motion_vectors[3][3][0][0][1][0], t[0]);
    EXPECT_EQ(img->motion_vectors[3][3][0][0][1][1], t[1]);
    start_mb(5);
    block_motion_search(0, 0, 0, 0, 4, 8, 0);
    EXPECT_LE(std::abs(img->motion_vectors[1][1][0][0][4][0] - t[0]), 1) << t[0] << "," << t[1];
    EXPECT_LE(std::abs(img->motion_vectors[1][1][0][0][4][1] - t[1]), 1) << t[0] << "," << t[1];
  }
}

TEST_F(FmeTest, PredictedCostMetStopsAfterThePredictedPoints)
{
  // A 16x8 block whose 16x16 vector (the up-layer prediction) is the true one, at a cost that
  // the block then meets: the centre, its diamond, the up-layer point and one diamond around
  // it are all that is measured.
  shifted_source(4 * 3, 4 * -2);
  start_mb(5);
  img->motion_vectors[0][0][0][0][1][0] = 12;
  img->motion_vectors[0][0][0][0][1][1] = -8;
  fme_l0_cost[1][img->pix_y / 4][img->pix_x / 4] = 100;
  fme_setup_block(0, 0, 0, 0, 2, img->motion_vectors);
  ASSERT_EQ(fme_pred_sad_uplayer, 50);
  load_block(16, 8);
  short mx = 0, my = 0;
  int cost = fme_integer_search(orig_block, 0, 0, img->opix_x, img->opix_y, 2, 0, 0, &mx, &my, 8,
                                INT_MAX, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(mx, 3);
  EXPECT_EQ(my, -2);
  EXPECT_EQ(checked_positions().size(), 10u);

  // Next to an intra macroblock the prediction is 0: no early stop, the wide search runs and
  // finds the same vector.
  fme_intra_neighbour = 1;
  fme_setup_block(0, 0, 0, 0, 2, img->motion_vectors);
  ASSERT_EQ(fme_pred_sad_uplayer, 0);
  mx = my = 0;
  cost = fme_integer_search(orig_block, 0, 0, img->opix_x, img->opix_y, 2, 0, 0, &mx, &my, 8,
                            INT_MAX, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(mx, 3);
  EXPECT_EQ(my, -2);
  EXPECT_GT(checked_positions().size(), 40u);
}

TEST_F(FmeTest, SearchRangeOneKeepsNextToTheCentre)
{
  // The true vector lies outside a one-sample range: the search stays inside it and has no
  // cross or hexagon grid to reach further.
  input->SearchRange = 1;
  free_mem_FME();
  get_mem_FME();
  shifted_source(4 * 3, 4 * -2);
  start_mb(5);
  fme_setup_block(0, 0, 0, 0, 1, img->motion_vectors);
  load_block(16, 16);
  short mx = 0, my = 0;
  fme_integer_search(orig_block, 0, 0, img->opix_x, img->opix_y, 1, 0, 0, &mx, &my, 1, INT_MAX, 0);
  EXPECT_LE(std::abs(mx), 1);
  EXPECT_LE(std::abs(my), 1);
  EXPECT_EQ(mx, 1);
  EXPECT_EQ(my, -1);
  for (const auto &p : checked_positions()) {
    EXPECT_LE(std::abs(p.first), 1);
    EXPECT_LE(std::abs(p.second), 1);
  }
}

TEST_F(FmeTest, KeepsToTheLevelsVerticalRange)
{
  // The left neighbour's vector points 77 rows down, beyond the -63..63 of the level, and the
  // block matches 63 or more rows down: the search starts within the range, finds the match at
  // its edge and measures no position beyond it.
  input->SearchRange = 80;
  free_mem_FME();
  get_mem_FME();
  set_search_range(80);
  input->DisableSubpelME = 1;
  img->level_index = 0;
  match_below_the_picture();
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      cur->ref_idx[0][y][x] = 0;
      cur->mv[0][y][x][0] = 0;
      cur->mv[0][y][x][1] = 4 * 77;
    }
  start_mb(1);
  block_motion_search(0, 0, 0, 0, 1, 80, 65536);
  EXPECT_EQ(img->motion_vectors[0][0][0][0][1][0], 0);
  EXPECT_EQ(img->motion_vectors[0][0][0][0][1][1], 4 * 63);
  const int centre = 63;
  for (const auto &p : checked_positions())
    EXPECT_LE(std::abs(p.second + centre), 63) << "row " << p.second + centre;
}

TEST_F(FmeTest, SubpelSearchStaysWithinThreeQuarterSamples)
{
  // From an integer vector two samples away from the truth, the quarter-sample diamond moves at
  // most three quarter samples in each direction.
  shifted_source(4 * 2 + 8, 0);
  start_mb(5);
  input->UseHadamard = 0;
  load_block(8, 8);
  short mx = 8, my = 0;
  fme_subpel_search(orig_block, 0, 0, img->opix_x, img->opix_y, 4, 0, 0, &mx, &my, 9, 9, INT_MAX,
                    0, 0);
  EXPECT_LE(std::abs(mx - 8), 3);
  EXPECT_EQ(my, 0);
  EXPECT_GT(mx, 8);
}

TEST_F(FmeTest, IntraMacroblockZeroesItsPredictions)
{
  img->number = 1;
  start_mb(5);
  const int y = img->pix_y / 4, x = img->pix_x / 4, col = img->pix_x >> 4;
  for (int t = 0; t < 9; t++) {
    fme_l0_cost[t][y + 3][x + 3] = 77;
    fme_l1_cost[t][y][x] = 66;
    fme_ref_cost[0][t][2][1] = 55;
  }
  fme_l0_cost[1][y][x + 4] = 44;  // the macroblock to the right keeps its cost
  fme_record_intra_mb(I16MB, 1);
  EXPECT_EQ(flag_intra[col], 1);
  for (int t = 0; t < 9; t++) {
    EXPECT_EQ(fme_l0_cost[t][y + 3][x + 3], 0);
    EXPECT_EQ(fme_l1_cost[t][y][x], 0);
    EXPECT_EQ(fme_ref_cost[0][t][2][1], 0);
  }
  EXPECT_EQ(fme_l0_cost[1][y][x + 4], 44);

  // The macroblock below an intra one sees an intra neighbour; an inter macroblock clears the
  // column's flag again.
  start_mb(9);
  fme_decide_intra_neighbour();
  EXPECT_EQ(fme_intra_neighbour, 1);
  fme_record_intra_mb(MB_16x16, 1);
  EXPECT_EQ(flag_intra[col], 0);
  start_mb(13);
  fme_decide_intra_neighbour();
  EXPECT_EQ(fme_intra_neighbour, 0);
}
