// Lambda tables by slice type, QP and the settings that shape them.
#include <gtest/gtest.h>

#include <cmath>

#include "global.h"
#include "slice.h"

namespace {

// Checks the tables that compute_lambda_tables() derives from the encoder settings, indexed by row
// (slice type, plus row 5) and QP. The fixture copies *input, *img and the GOP pointer, then
// switches off each setting that would scale lambda, so a test turns on only what it examines.
// Every test changes settings first and calls compute_lambda_tables() again before reading, since
// the tables do not follow the settings by themselves. TearDown puts the globals back for the
// tests that follow.
class Lambda : public ::testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  GopEntry *saved_gop;
  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    saved_gop = gop_structure;
    input->RDOptimization = 1;
    input->UseExplicitLambdaParams = 0;
    input->NumberBFrames = 0;
    input->UseHadamard = 0;
    input->FrameSkip = 0;
    input->PyramidCoding = 0;
    img->bitdepth_lambda_scale = 0;
    img->b_frame_to_code = 0;
    gop_structure = nullptr;
  }
  void TearDown() override
  {
    *input = saved_input;
    *img = saved_img;
    gop_structure = saved_gop;
  }
};

TEST_F(Lambda, WithoutRdOptimisationTheTableIsUsed)
{
  input->RDOptimization = 0;
  compute_lambda_tables();
  for (int row = 0; row < 6; row++) {
    EXPECT_EQ(img->lambda_mode[row][28], 6.0);
    EXPECT_EQ(img->lambda_motion[row][28], 6.0);
    // The _fp table holds the motion lambda in fixed point with 16 fractional bits.
    EXPECT_EQ(img->lambda_motion_fp[row][28], 6 * 65536);
    EXPECT_EQ(img->lambda_mode[row][5], 1.0);
    EXPECT_EQ(img->lambda_mode[row][51], 91.0);
  }
}

TEST_F(Lambda, RdRowsAndWeights)
{
  compute_lambda_tables();
  // The base is 2^((QP - 12) / 3), which is 1 at QP 12, so this entry shows the bare weight. At QP
  // 24 it is 2^4 = 16.
  EXPECT_DOUBLE_EQ(img->lambda_mode[P_SLICE][12], 0.85);
  EXPECT_EQ(img->lambda_motion_fp[P_SLICE][12], (int)(65536 * sqrt(0.85) + 0.5));
  EXPECT_DOUBLE_EQ(img->lambda_mode[I_SLICE][24], 0.85 * 16);
  EXPECT_DOUBLE_EQ(img->lambda_mode[B_SLICE][12], 0.85 * 4.0);
  EXPECT_DOUBLE_EQ(img->lambda_mode[5][12], 0.85 * 4.0 * 0.8);
  // SP: k clipped to 1.4 at QP 12 and to 3.0 at QP 51.
  EXPECT_DOUBLE_EQ(img->lambda_mode[SP_SLICE][12], 0.85 * 1.4);
  EXPECT_DOUBLE_EQ(img->lambda_mode[SP_SLICE][51], pow(2.0, 39 / 3.0) * 0.85 * 3.0);
  EXPECT_DOUBLE_EQ(img->lambda_motion[I_SLICE][30], sqrt(img->lambda_mode[I_SLICE][30]));

  // B pictures: 0.68, and the B weight from q / 6 within 2..4.
  input->NumberBFrames = 2;
  compute_lambda_tables();
  EXPECT_DOUBLE_EQ(img->lambda_mode[P_SLICE][12], 0.68);
  EXPECT_DOUBLE_EQ(img->lambda_mode[B_SLICE][12], 0.68 * 2.0);
  // The weight is (QP - 12) / 6 limited to 2..4: QP 12 gives 0, raised to 2; QP 30 gives 3; QP 51
  // gives 6.5, cut to 4.
  EXPECT_DOUBLE_EQ(img->lambda_mode[B_SLICE][30], pow(2.0, 6.0) * 0.68 * 3.0);
  EXPECT_DOUBLE_EQ(img->lambda_mode[B_SLICE][51], pow(2.0, 13.0) * 0.68 * 4.0);

  // Hadamard 2 and 10-bit scaling.
  input->UseHadamard = 2;
  img->bitdepth_lambda_scale = 4;
  compute_lambda_tables();
  EXPECT_DOUBLE_EQ(img->lambda_mode[P_SLICE][12], 16 * 0.68 * 0.95);
}

TEST_F(Lambda, FrameSkipAndPyramidLayers)
{
  input->FrameSkip = 20;  // f = 0.5
  compute_lambda_tables();
  EXPECT_DOUBLE_EQ(img->lambda_mode[P_SLICE][12], 0.85 * 0.5);
  EXPECT_DOUBLE_EQ(img->lambda_mode[I_SLICE][12], 0.85 * 0.5);
  // The skip factor leaves the B row alone but reaches row 5, which becomes 0.85 * 4 * 0.8 * 0.5 =
  // 1.36.
  EXPECT_DOUBLE_EQ(img->lambda_mode[B_SLICE][12], 0.85 * 4.0);
  EXPECT_DOUBLE_EQ(img->lambda_mode[5][12], 0.85 * 4.0 * 0.8 * 0.5);

  input->FrameSkip = 0;
  input->PyramidCoding = 2;
  input->NumberBFrames = 3;
  GopEntry gop[3] = {};
  gop[1].hierarchy_layer = 3;
  gop_structure = gop;
  // The GOP entry is read at b_frame_to_code - 1, so 2 selects gop[1].
  img->b_frame_to_code = 2;
  compute_lambda_tables();
  // Layer 1 below takes off 0.2. Layer 3 would take off 0.6 at that rate, but the expected factor
  // 0.6 shows the reduction stops at 0.4.
  EXPECT_DOUBLE_EQ(img->lambda_mode[5][12], img->lambda_mode[B_SLICE][12] * 0.6);
  gop[1].hierarchy_layer = 1;
  compute_lambda_tables();
  EXPECT_DOUBLE_EQ(img->lambda_mode[5][12], img->lambda_mode[B_SLICE][12] * 0.8);
  // An anchor picture has no GOP entry: layer 0.
  img->b_frame_to_code = 0;
  compute_lambda_tables();
  EXPECT_DOUBLE_EQ(img->lambda_mode[5][12], img->lambda_mode[B_SLICE][12]);
}

TEST_F(Lambda, ExplicitWeights)
{
  input->UseExplicitLambdaParams = 1;
  input->FrameSkip = 20;  // no skip factor here
  const double w[6] = {0.5, 0.7, 0.65, 0.8, 0.9, 0.6};
  for (int i = 0; i < 6; i++)
    input->LambdaWeight[i] = w[i];
  compute_lambda_tables();
  // QP 15 makes the base 2^(3 / 3) = 2, and each row takes the weight of its own index.
  for (int row = 0; row < 6; row++)
    EXPECT_DOUBLE_EQ(img->lambda_mode[row][15], 2.0 * w[row]) << row;
  input->UseHadamard = 2;
  compute_lambda_tables();
  EXPECT_DOUBLE_EQ(img->lambda_mode[5][15], 2.0 * 0.6 * 0.95);
}

}  // namespace
