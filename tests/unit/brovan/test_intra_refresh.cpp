// Random intra refresh: the macroblocks each picture refreshes, from the fixed pseudo-random
// order of all addresses.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "intra_refresh.h"

namespace {

std::vector<int> selected(int frame_mbs)
{
  std::vector<int> s;
  for (int mb = 0; mb < frame_mbs; mb++)
    if (random_intra_mb_selected(mb))
      s.push_back(mb);
  return s;
}

class IntraRefreshTest : public testing::Test {
 protected:
  void TearDown() override { random_intra_free(); }
};

}  // namespace

// The first pictures of a QCIF sequence with 10 refreshed macroblocks each. The sets come from
// the generator seeded with 1 (state x 214013 + 2531011, result bits 16 to 30) worked through
// by hand outside this program; the tenth picture wraps round the 99 pattern positions.
TEST_F(IntraRefreshTest, QcifPictures)
{
  RandomIntraInit(11, 9, 10);
  const std::vector<int> expected[] = {
      {9, 11, 18, 23, 28, 41, 43, 50, 65, 82},  {10, 15, 26, 29, 36, 52, 70, 71, 73, 87},
      {8, 32, 33, 35, 44, 45, 63, 64, 66, 88},  {0, 25, 39, 67, 68, 72, 78, 80, 85, 93},
      {1, 7, 19, 46, 48, 49, 53, 54, 75, 89},   {3, 4, 13, 30, 40, 42, 57, 79, 81, 84},
      {16, 47, 55, 56, 58, 69, 86, 91, 92, 98}, {5, 27, 34, 38, 51, 59, 62, 76, 83, 96},
      {2, 6, 12, 14, 17, 20, 31, 37, 74, 95},   {21, 22, 24, 43, 60, 61, 77, 90, 94, 97},
      {9, 11, 18, 23, 26, 28, 41, 50, 65, 82},
  };
  EXPECT_TRUE(selected(99).empty());  // nothing before the first picture
  std::set<int> refreshed;
  for (size_t pic = 0; pic < sizeof expected / sizeof expected[0]; pic++) {
    random_intra_select_for_picture();
    std::vector<int> s = selected(99);
    EXPECT_EQ(s, expected[pic]) << "picture " << pic + 1;
    refreshed.insert(s.begin(), s.end());
  }
  // Eleven pictures go once round the 99 positions: every macroblock has been refreshed.
  EXPECT_EQ(refreshed.size(), 99u);
}

TEST_F(IntraRefreshTest, SamePatternEveryRunAndNoneWithoutRefresh)
{
  RandomIntraInit(11, 9, 0);
  random_intra_select_for_picture();
  EXPECT_TRUE(selected(99).empty());
  random_intra_free();

  RandomIntraInit(11, 9, 10);
  random_intra_select_for_picture();
  std::vector<int> first = selected(99);
  random_intra_free();
  RandomIntraInit(11, 9, 10);
  random_intra_select_for_picture();
  EXPECT_EQ(selected(99), first);
}

// More macroblocks a picture than the frame has: the set wraps within the picture and so holds
// every address.
TEST_F(IntraRefreshTest, MoreThanTheFrame)
{
  RandomIntraInit(3, 2, 8);
  random_intra_select_for_picture();
  EXPECT_EQ(selected(6).size(), 6u);
}

// A frame of more than 32768 macroblocks (a draw reaches only 32768 positions): the order is
// still completed, as a permutation, and the pictures go round it (before, the order could
// never be filled and the encoder hung at start-up).
TEST_F(IntraRefreshTest, LargeFramesCompleteTheOrder)
{
  const int width = 256, height = 144, n = width * height;  // 36864 macroblocks
  RandomIntraInit(width, height, n / 4);
  std::vector<int> count(n, 0);
  for (int pic = 0; pic < 4; pic++) {
    random_intra_select_for_picture();
    for (int mb : selected(n))
      count[mb]++;
  }
  for (int mb = 0; mb < n; mb++)
    ASSERT_EQ(count[mb], 1) << mb;
}
