// The shared transform tables against the standard's properties, so that a mistyped entry shows.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "../../../common/transform_tables.h"

namespace {

// Each position folds to the single number x + N * y, which is unique as long as both coordinates
// are below N. N * N distinct numbers from N * N entries then leave no position out and none
// repeated. Taking the array by reference makes a table of another size fail to compile.
template <int N>
void expect_permutation(const byte (&scan)[N * N][2], const char *name)
{
  std::set<int> seen;
  for (int i = 0; i < N * N; i++) {
    // The bounds come before the folding because an x of 4 in a 4x4 scan would fold to 4, the same
    // number as position (0, 1). A failed assertion leaves only this helper, so the calling test
    // still goes on to its other tables.
    ASSERT_LT(scan[i][0], N) << name;
    ASSERT_LT(scan[i][1], N) << name;
    seen.insert(scan[i][0] + N * scan[i][1]);
  }
  EXPECT_EQ((int)seen.size(), N * N) << name;
}

TEST(TransformTables, ScansVisitEveryPositionOnce)
{
  expect_permutation<4>(scan_4x4_frame, "scan_4x4_frame");
  expect_permutation<4>(scan_4x4_field, "scan_4x4_field");
  expect_permutation<8>(scan_8x8_frame, "scan_8x8_frame");
  expect_permutation<8>(scan_8x8_field, "scan_8x8_field");
}

TEST(TransformTables, ZigZagWalksTheAntiDiagonalsAlternately)
{
  // Each step stays on its anti-diagonal or moves to the next; even diagonals run up-right.
  for (int n = 1; n < 64; n++) {
    // x + y numbers the anti-diagonal. From (1, 0) to (0, 1) the sum stays 1, which is odd, so x
    // must fall by one; from (0, 2) to (1, 1) it stays 2, so x must rise.
    int s0 = scan_8x8_frame[n - 1][0] + scan_8x8_frame[n - 1][1];
    int s1 = scan_8x8_frame[n][0] + scan_8x8_frame[n][1];
    EXPECT_TRUE(s1 == s0 || s1 == s0 + 1) << n;
    if (s1 == s0) {
      int dx = scan_8x8_frame[n][0] - scan_8x8_frame[n - 1][0];
      EXPECT_EQ(dx, (s0 % 2) ? -1 : 1) << n;
    }
  }
  for (int n = 1; n < 16; n++) {
    int s0 = scan_4x4_frame[n - 1][0] + scan_4x4_frame[n - 1][1];
    int s1 = scan_4x4_frame[n][0] + scan_4x4_frame[n][1];
    EXPECT_TRUE(s1 == s0 || s1 == s0 + 1) << n;
  }
}

TEST(TransformTables, FieldScansFavourTheVerticalDirection)
{
  const int field4[16][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3},
                             {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(scan_4x4_field[i][0], field4[i][0]) << i;
    EXPECT_EQ(scan_4x4_field[i][1], field4[i][1]) << i;
  }
  // The 8x8 field scan reaches the whole first column before it leaves column 1.
  int first_col = 0;
  // The positions are distinct, as the permutation test checks, so eight entries with x = 0 among
  // the first thirteen are the entire column. The other five are detours to its right.
  for (int i = 0; i < 13; i++)
    first_col += scan_8x8_field[i][0] == 0;
  EXPECT_EQ(first_col, 8);
  EXPECT_EQ(scan_8x8_field[12][1], 7);
}

TEST(TransformTables, QuantTimesDequantIsAPowerOfTwo)
{
  // MF x V x norm = 2^21 (4x4) within rounding, for every qp % 6 and position class.
  for (int k = 0; k < 6; k++)
    for (int u = 0; u < 4; u++)
      for (int v = 0; v < 4; v++) {
        // The norm depends on the parity of the position: 16 where both indices are even, 25 where
        // both are odd, 20 where they differ. With the standard's 13107 and 10 at position (0, 0),
        // 13107 x 10 x 16 = 2097120 against 2^21 = 2097152.
        double norm = (u % 2 == 0 && v % 2 == 0) ? 16 : (u % 2 && v % 2) ? 25 : 20;
        double p = (double)quant_coef_4x4[k][u][v] * dequant_coef_4x4[k][u][v] * norm;
        EXPECT_NEAR(p / (1 << 21), 1.0, 2e-3) << k << " " << u << " " << v;
      }
  // 8x8: the product per position is the same for every qp % 6.
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      // Comparing with qp % 6 = 0 needs no norm per position; the absolute scale is checked
      // afterwards, at DC alone.
      double p0 = (double)quant_coef_8x8[0][u][v] * dequant_coef_8x8[0][u][v];
      for (int k = 1; k < 6; k++) {
        double p = (double)quant_coef_8x8[k][u][v] * dequant_coef_8x8[k][u][v];
        EXPECT_NEAR(p / p0, 1.0, 2e-3) << k << " " << u << " " << v;
      }
    }
  // The leading cast keeps the whole expression in floating point. With 13107 and 20 the product
  // is 16776960, just below 2^24, and an integer division would give 0.
  EXPECT_NEAR((double)quant_coef_8x8[0][0][0] * dequant_coef_8x8[0][0][0] * 64 / (1 << 24), 1.0, 1e-3);
  // Each step of qp % 6 scales the dequantiser by about 2^(1/6).
  for (int k = 1; k < 6; k++)
    EXPECT_NEAR((double)dequant_coef_8x8[k][0][0] / dequant_coef_8x8[k - 1][0][0], std::pow(2.0, 1 / 6.0), 0.08);
}

TEST(TransformTables, DefaultScalingListsInRasterOrder)
{
  // A list left in zig-zag order would start 6, 13, 13, 20, so entry 2 already tells the two
  // orders apart.
  const short intra4[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
  const short inter4[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(Default_4x4_Intra[i], intra4[i]) << i;
    EXPECT_EQ(Default_4x4_Inter[i], inter4[i]) << i;
    EXPECT_EQ(Flat_4x4_16[i], 16);
  }
  // Only the outer rows are spelled out, the last one starting at index 56 = 8 x 7. The symmetry
  // check below carries them over to the outer columns.
  const short intra8_row0[8] = {6, 10, 13, 16, 18, 23, 25, 27};
  const short intra8_row7[8] = {27, 29, 31, 33, 36, 38, 40, 42};
  const short inter8_row0[8] = {9, 13, 15, 17, 19, 21, 22, 24};
  const short inter8_row7[8] = {24, 25, 27, 28, 30, 32, 33, 35};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(Default_8x8_Intra[i], intra8_row0[i]);
    EXPECT_EQ(Default_8x8_Intra[56 + i], intra8_row7[i]);
    EXPECT_EQ(Default_8x8_Inter[i], inter8_row0[i]);
    EXPECT_EQ(Default_8x8_Inter[56 + i], inter8_row7[i]);
  }
  // The default matrices are symmetric and grow away from DC.
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      EXPECT_EQ(Default_8x8_Intra[x + 8 * y], Default_8x8_Intra[y + 8 * x]);
      EXPECT_EQ(Default_8x8_Inter[x + 8 * y], Default_8x8_Inter[y + 8 * x]);
      EXPECT_EQ(Flat_8x8_16[x + 8 * y], 16);
      // Column 0 has no left neighbour: at y = 1 the index would reach back to the 27 that ends
      // row 0 and compare it with 10. Given the symmetry, growth along the rows also means growth
      // down the columns.
      if (x > 0) {
        EXPECT_LE(Default_8x8_Intra[x - 1 + 8 * y], Default_8x8_Intra[x + 8 * y]);
      }
    }
}

TEST(TransformTables, ChromaQpMap)
{
  for (int q = 0; q < 30; q++)
    EXPECT_EQ(chroma_qp_table[q], q);
  // Entry 0 belongs to qp 30, so 30 maps to 29 and 51, the last, to 39.
  const int tail[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  for (int q = 30; q < 52; q++)
    EXPECT_EQ(chroma_qp_table[q], tail[q - 30]) << q;
}

}  // namespace
