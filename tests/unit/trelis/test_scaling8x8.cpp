// The 8x8 scaling lists: the fall-back rules of the two 8x8 lists at sequence and picture level
// and the 8x8 dequantisation tables built from them.
#include <gtest/gtest.h>

#include "../../../common/transform_tables.h"
#include "global.h"
#include "transform.h"

namespace {

class Scaling8x8Test : public ::testing::Test {
protected:
  SequenceParameterSet sps_{};
  PictureParameterSet pps_{};

  void SetUp() override { pps_.transform_8x8_mode_flag = 1; }
  // a list whose weight differs at every raster position, so a transposition shows
  static void fill(int list[64], int base)
  {
    for (int k = 0; k < 64; k++)
      list[k] = base + k;
  }
};

// The standard's normAdjust8x8 values v[m][class] and the class of each position.
static int norm_adjust_8x8(int m, int x, int y)
{
  static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                              {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
  int c;
  if (x % 4 == 0 && y % 4 == 0)
    c = 0;
  else if (x % 2 == 1 && y % 2 == 1)
    c = 1;
  else if (x % 4 == 2 && y % 4 == 2)
    c = 2;
  else if ((x % 4 == 0 && y % 2 == 1) || (x % 2 == 1 && y % 4 == 0))
    c = 3;
  else if ((x % 4 == 0 && y % 4 == 2) || (x % 4 == 2 && y % 4 == 0))
    c = 4;
  else
    c = 5;
  return v[m][c];
}

TEST_F(Scaling8x8Test, FlatTablesAreSixteenTimesTheNormalisation)
{
  select_scaling_lists(&pps_, &sps_);
  for (int j = 0; j < 2; j++)
    for (int m = 0; m < 6; m++)
      for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++)
          ASSERT_EQ(dequant_table8x8[j][m][x][y], 16 * norm_adjust_8x8(m, x, y)) << j << m << x << y;
}

TEST_F(Scaling8x8Test, SequenceListsOwnDefaultAndAbsent)
{
  sps_.seq_scaling_matrix_present_flag = 1;
  sps_.seq_scaling_list_present_flag[6] = 1;
  fill(sps_.ScalingList8x8[0], 4);
  sps_.seq_scaling_list_present_flag[7] = 1;
  sps_.UseDefaultScalingMatrix8x8Flag[1] = 1;
  select_scaling_lists(&pps_, &sps_);
  // weight of column x, row y at x + 8y
  EXPECT_EQ(dequant_table8x8[0][3][1][0], norm_adjust_8x8(3, 1, 0) * 5);
  EXPECT_EQ(dequant_table8x8[0][3][0][1], norm_adjust_8x8(3, 0, 1) * 12);
  EXPECT_EQ(dequant_table8x8[0][5][7][6], norm_adjust_8x8(5, 7, 6) * (4 + 55));
  EXPECT_EQ(scaling_list_in_use[7], Default_8x8_Inter);
  EXPECT_EQ(dequant_table8x8[1][0][6][7], norm_adjust_8x8(0, 6, 7) * Default_8x8_Inter[62]);

  // absent lists take their defaults whatever the other 8x8 list is (fall-back rule A)
  sps_.seq_scaling_list_present_flag[6] = 0;
  sps_.seq_scaling_list_present_flag[7] = 1;
  sps_.UseDefaultScalingMatrix8x8Flag[1] = 0;
  fill(sps_.ScalingList8x8[1], 30);
  select_scaling_lists(&pps_, &sps_);
  EXPECT_EQ(scaling_list_in_use[6], Default_8x8_Intra);
  EXPECT_EQ(scaling_list_in_use[7][9], 39);
}

TEST_F(Scaling8x8Test, PictureListsOverrideOrFallBack)
{
  sps_.seq_scaling_matrix_present_flag = 1;
  sps_.seq_scaling_list_present_flag[6] = 1;
  fill(sps_.ScalingList8x8[0], 4);
  sps_.seq_scaling_list_present_flag[7] = 1;
  fill(sps_.ScalingList8x8[1], 40);
  pps_.pic_scaling_matrix_present_flag = 1;
  pps_.pic_scaling_list_present_flag[7] = 1;
  fill(pps_.ScalingList8x8[1], 70);
  select_scaling_lists(&pps_, &sps_);
  // list 6 absent in the picture set, sequence flag set: the sequence's list (rule B)
  EXPECT_EQ(scaling_list_in_use[6][10], 14);
  EXPECT_EQ(scaling_list_in_use[7][10], 80);
  EXPECT_EQ(dequant_table8x8[1][2][2][1], norm_adjust_8x8(2, 2, 1) * 80);
  // the 4x4 lists: the sequence had none of its own, so the defaults
  EXPECT_EQ(scaling_list_in_use[0], Default_4x4_Intra);
  EXPECT_EQ(scaling_list_in_use[3], Default_4x4_Inter);

  // a use-default picture list gives the default of its kind
  pps_.pic_scaling_list_present_flag[6] = 1;
  pps_.UseDefaultScalingMatrix8x8Flag[0] = 1;
  select_scaling_lists(&pps_, &sps_);
  EXPECT_EQ(scaling_list_in_use[6], Default_8x8_Intra);

  // without the sequence flag, an absent picture list is the default (rule A)
  sps_.seq_scaling_matrix_present_flag = 0;
  pps_.pic_scaling_list_present_flag[6] = 0;
  pps_.pic_scaling_list_present_flag[7] = 0;
  select_scaling_lists(&pps_, &sps_);
  EXPECT_EQ(scaling_list_in_use[6], Default_8x8_Intra);
  EXPECT_EQ(scaling_list_in_use[7], Default_8x8_Inter);
}

}  // namespace
