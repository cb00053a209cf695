// The reference and prediction-direction choice from the partitions' motion costs, and the
// reliability check of the samples a vector reads.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "global.h"
#include "global_buffers.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "mv_search.h"
#include "rdopt.h"
#include "rdopt_inter.h"

namespace {

class RefChoiceTest : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  int saved_sizes[6];
  ModeDecisionParams params;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(&params, 0, sizeof params);
    input->UseFME = 1;  // no fast full search records needed
    static const int pixels[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (int t = 0; t < 8; t++)
      for (int c = 0; c < 2; c++) {
        input->block_size_pixels[t][c] = pixels[t][c];
        input->block_size_4x4[t][c] = pixels[t][c] / 4;
      }
    input->RDOptimization = 1;
    img->max_reference_pictures = 4;
    img->max_sample_value = 255;
    Init_Motion_Search_Module();
    params.motion_lambda = 10.5;
    params.motion_lambda_fp = 10 << 16;
    params.list_offset[0] = 0;
    params.list_offset[1] = 1;
  }
  void TearDown() override
  {
    free_motion_search_module();
    memcpy(listXsize, saved_sizes, sizeof saved_sizes);
    *input = saved_input;
    *img = saved_img;
  }
};

}  // namespace

TEST_F(RefChoiceTest, ReferenceCostsRdAndSatd)
{
  listXsize[0] = 3;
  partition_motion_cost[1][0][0][0] = 100;
  partition_motion_cost[1][0][1][0] = 75;  // + 10 x 3 bits = 105
  partition_motion_cost[1][0][2][0] = 69;  // + 10 x 3 bits = 99
  int bmcost[5] = {INT_MAX, INT_MAX, 0, 0, 0};
  signed char best[2] = {-1, -1};
  select_best_reference(0, 0, 1, &params, bmcost, best);
  EXPECT_EQ(best[0], 2);
  EXPECT_EQ(bmcost[0], 99);

  // One reference: no index bits.
  listXsize[0] = 1;
  partition_motion_cost[1][0][0][0] = 100;
  bmcost[0] = INT_MAX;
  select_best_reference(0, 0, 1, &params, bmcost, best);
  EXPECT_EQ(bmcost[0], 100);

  // SATD mode: every index above 0 costs (int)(2 x 10.5) = 21; a tie keeps the lower index.
  input->RDOptimization = 0;
  listXsize[0] = 3;
  partition_motion_cost[1][0][1][0] = 79;
  partition_motion_cost[1][0][2][0] = 79;
  bmcost[0] = INT_MAX;
  select_best_reference(0, 0, 1, &params, bmcost, best);
  EXPECT_EQ(best[0], 0);
  EXPECT_EQ(bmcost[0], 100);
  partition_motion_cost[1][0][2][0] = 78;
  bmcost[0] = INT_MAX;
  select_best_reference(0, 0, 1, &params, bmcost, best);
  EXPECT_EQ(best[0], 2);
  EXPECT_EQ(bmcost[0], 99);
}

TEST_F(RefChoiceTest, DirectionTiesAndPairs)
{
  int cost = 5;
  short dir = -1, bipred = 7;
  signed char best[2] = {2, 1};
  int equal[5] = {50, 50, 50, INT_MAX, INT_MAX};
  select_prediction_direction(2, equal, best, &dir, &cost, &bipred);
  EXPECT_EQ(dir, 0);
  EXPECT_EQ(cost, 55);
  EXPECT_EQ(bipred, 7);  // untouched outside 16x16 with bi-predictive search

  int l1[5] = {60, 50, 50, 0, 0};
  select_prediction_direction(3, l1, best, &dir, &cost, &bipred);
  EXPECT_EQ(dir, 1);

  input->BiPredMotionEstimation = 1;
  int pair[5] = {60, 50, 50, 49, 40};
  select_prediction_direction(1, pair, best, &dir, &cost, &bipred);
  EXPECT_EQ(dir, 2);
  EXPECT_EQ(bipred, 2);
  EXPECT_EQ(img->bi_pred_me[1], 2);
  EXPECT_EQ(best[0], 0);
  EXPECT_EQ(best[1], 0);
  int plain[5] = {30, 50, 50, 49, 40};
  select_prediction_direction(1, plain, best, &dir, &cost, &bipred);
  EXPECT_EQ(dir, 0);
  EXPECT_EQ(bipred, 0);
  EXPECT_EQ(img->bi_pred_me[1], 0);
}

TEST_F(RefChoiceTest, RestrictedReferencesNeedReliableSamples)
{
  enum { W = 32, H = 32 };
  img->width = W;
  img->height = H;
  get_mem_mv(&img->motion_vectors);
  get_mem2D(&reliability_map, H, W);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      reliability_map[y][x] = 2;  // references 0 and 1
  reliability_map[3][22] = 1;      // only reference 0 may read this sample
  img->restrict_ref_check = 1;
  listXsize[0] = 2;
  // 16x16 at reference 1 with an integer vector: reads exactly the block's 16x16 samples.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->motion_vectors[j][i][0][1][1][0] = img->motion_vectors[j][i][0][1][1][1] = 0;
  EXPECT_EQ(reference_is_reliable(0, 0, 1, 1), 1);
  // Quarter-sample horizontal vector: six taps reach 3 samples to the right.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->motion_vectors[j][i][0][1][1][0] = 4 * 4 + 1;  // x + 4.25: the taps reach column 22
  EXPECT_EQ(reference_is_reliable(0, 0, 1, 1), 0);
  EXPECT_EQ(reference_is_reliable(0, 0, 0, 1), 1);  // reference 0 may read it

  partition_motion_cost[1][0][0][0] = 100;
  partition_motion_cost[1][0][1][0] = 10;
  int bmcost[5] = {INT_MAX, INT_MAX, 0, 0, 0};
  signed char best[2] = {-1, -1};
  select_best_reference(0, 0, 1, &params, bmcost, best);
  EXPECT_EQ(best[0], 0);
  img->restrict_ref_check = 0;
  bmcost[0] = INT_MAX;
  select_best_reference(0, 0, 1, &params, bmcost, best);
  EXPECT_EQ(best[0], 1);
  free_mem2D(reliability_map);
  reliability_map = nullptr;
  free_mem_mv(img->motion_vectors);
}
