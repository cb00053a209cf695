/*
 * Checks how build_weight_tables fills img->bipred_weights for B slices in implicit and explicit
 * mode, and that it leaves P slices untouched. The fixture points the globals listX and active_pps
 * at pictures and a parameter set of its own; each test sets the mode and its inputs, runs the
 * builder and reads the results back from img.
 */
#include "control_test_support.h"
#include "mbuffer.h"
#include "weights.h"

namespace {

class Weights : public ControlTest {
protected:
  PictureParameterSet pps_{};
  StorablePicture pics_[4]{};
  StorablePicture *list0_[MAX_LIST_SIZE] = {}, *list1_[MAX_LIST_SIZE] = {};
  StorablePicture **saved_[2];
  void SetUp() override
  {
    ControlTest::SetUp();
    active_pps = &pps_;
    // listX outlives the fixture, so TearDown must put these pointers back, or the lists would
    // point into a destroyed object.
    saved_[0] = listX[0];
    saved_[1] = listX[1];
    listX[0] = list0_;
    listX[1] = list1_;
    get_mem3Dint(&img->wp_weights, 2, 32, 3);
    get_mem3Dint(&img->wp_offsets, 6, 32, 3);
    get_mem4Dint(&img->bipred_weights, 6, 32, 32, 3);
    img->type = B_SLICE;
    img->num_ref_idx_active[0] = 1;
    img->num_ref_idx_active[1] = 1;
    list0_[0] = &pics_[0];
    list1_[0] = &pics_[1];
  }
  void TearDown() override
  {
    free_mem3Dint(img->wp_weights, 2);
    free_mem3Dint(img->wp_offsets, 6);
    free_mem4Dint(img->bipred_weights, 6, 32);
    listX[0] = saved_[0];
    listX[1] = saved_[1];
    active_pps = nullptr;
    ControlTest::TearDown();
  }
  // Returns the weights of reference pair (0, 0), component 0. is_long_term is not reset here, so
  // a test's setting carries over to its later calls.
  void implicit(int this_poc, int poc0, int poc1, int *w0, int *w1)
  {
    pps_.weighted_bipred_idc = 2;
    img->ThisPOC = this_poc;
    pics_[0].poc = poc0;
    pics_[1].poc = poc1;
    build_weight_tables(img);
    *w0 = img->bipred_weights[0][0][0][0];
    *w1 = img->bipred_weights[1][0][0][0];
  }
};

TEST_F(Weights, ImplicitFromPocDistances)
{
  int w0, w1;
  implicit(4, 0, 8, &w0, &w1);
  EXPECT_EQ(w0, 32);
  EXPECT_EQ(w1, 32);
  EXPECT_EQ(img->luma_log2_weight_denom, 5);
  EXPECT_EQ(img->wp_round_luma, 16);
  // POC 2 lies a quarter of the way from 0 to 8: list 1 gets 64 * 2 / 8 = 16, list 0 the remaining
  // 48.
  implicit(2, 0, 8, &w0, &w1);
  EXPECT_EQ(w0, 48);
  EXPECT_EQ(w1, 16);
  EXPECT_EQ(img->bipred_weights[1][0][0][2], 16);   // every component
  implicit(4, 8, 8, &w0, &w1);                      // equal POC: td 0
  EXPECT_EQ(w0, 32);
  EXPECT_EQ(w1, 32);
  // With a long-term reference the distances that gave 48 and 16 must give equal weights.
  pics_[1].is_long_term = 1;
  implicit(2, 0, 8, &w0, &w1);
  EXPECT_EQ(w0, 32);
  EXPECT_EQ(w1, 32);
  pics_[1].is_long_term = 0;
  implicit(40, 0, 2, &w0, &w1);                     // w1 far beyond 128: equal weights
  EXPECT_EQ(w0, 32);
  EXPECT_EQ(w1, 32);
}

TEST_F(Weights, ExplicitPairsTakeEachListsOwnWeight)
{
  pps_.weighted_bipred_idc = 1;
  img->num_ref_idx_active[1] = 2;
  list1_[1] = &pics_[2];
  img->wp_weights[0][0][0] = 20;
  img->wp_weights[1][0][0] = 30;
  img->wp_weights[1][1][0] = 40;
  build_weight_tables(img);
  // List 0's weight stays that of its reference 0 when paired with list 1's reference 1; list 1's
  // weight follows the third index, 30 and then 40.
  EXPECT_EQ(img->bipred_weights[0][0][1][0], 20);
  EXPECT_EQ(img->bipred_weights[1][0][0][0], 30);
  EXPECT_EQ(img->bipred_weights[1][0][1][0], 40);
}

TEST_F(Weights, PSlicesAreLeftAlone)
{
  pps_.weighted_bipred_idc = 2;
  img->type = P_SLICE;
  // Implicit mode would set this to 5, as the first test expects, so a stray write shows.
  img->luma_log2_weight_denom = 3;
  img->bipred_weights[0][0][0][0] = 7;
  build_weight_tables(img);
  EXPECT_EQ(img->luma_log2_weight_denom, 3);
  EXPECT_EQ(img->bipred_weights[0][0][0][0], 7);
}

}  // namespace
