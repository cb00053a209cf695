// Reference row readers and the small services of the mode decision.
#include <gtest/gtest.h>

#include <vector>

#include "ref_access.h"

namespace {

// A plane of 4 rows of 24 samples: sample (x, y) = 10 (x + 1) + 1000 y.
struct Plane {
  enum { W = 24, H = 4 };
  std::vector<imgpel> s;
  Plane() : s(W * H)
  {
    // Columns add at most 240 and rows add steps of 1000, so a value names its row and column. The
    // largest, 3240, needs an imgpel wider than 8 bits.
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        s[y * W + x] = (imgpel)(10 * (x + 1) + 1000 * y);
  }
};

TEST(RefAccess, Line16ClampsAtTheEdges)
{
  Plane p;
  // The arguments after the plane are row, then column. Columns -3..-1 repeat column 0, so row[3]
  // is the first real sample and row[15] is column 12: 10 * 13 + 1000.
  imgpel *row = get_line_width_clipped(16, p.s.data(), 1, -3, Plane::H, Plane::W);
  const int left[6] = {1010, 1010, 1010, 1010, 1020, 1030};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(row[i], left[i]);
  EXPECT_EQ(row[15], 1130);

  row = get_line_width_clipped(16, p.s.data(), 0, Plane::W - 10, Plane::H, Plane::W);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(row[i], 10 * (Plane::W - 10 + i + 1));
  for (int i = 10; i < 16; i++)
    EXPECT_EQ(row[i], 10 * Plane::W);

  // Rows are clamped as well: -7 reads row 0 and 6 reads row 3, the last one.
  EXPECT_EQ(get_line_width_clipped(16, p.s.data(), -7, 2, Plane::H, Plane::W)[0], 30);
  EXPECT_EQ(get_line_width_clipped(16, p.s.data(), Plane::H + 2, 2, Plane::H, Plane::W)[0], 3030);
  // Inside the plane: a pointer into it, the same as the fast form.
  EXPECT_EQ(get_line_width_clipped(16, p.s.data(), 2, 5, Plane::H, Plane::W),
            get_line_width_fast(16, p.s.data(), 2, 5, Plane::H, Plane::W));
  EXPECT_EQ(get_line_width_fast(16, p.s.data(), 2, 5, Plane::H, Plane::W), &p.s[2 * Plane::W + 5]);
}

TEST(RefAccess, LineWidthClampsAtTheEdges)
{
  Plane p;
  // The whole span, columns -20..-13, lies left of the plane, so column 0 fills it.
  imgpel *row = get_line_width_clipped(8, p.s.data(), 0, -20, Plane::H, Plane::W);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(row[i], 10);
  row = get_line_width_clipped(4, p.s.data(), 3, Plane::W - 2, Plane::H, Plane::W);
  EXPECT_EQ(row[0], 3230);
  EXPECT_EQ(row[1], 3240);
  EXPECT_EQ(row[2], 3240);
  EXPECT_EQ(row[3], 3240);
  EXPECT_EQ(get_line_width_fast(4, p.s.data(), 1, 3, Plane::H, Plane::W), &p.s[Plane::W + 3]);
}

TEST(RefAccess, UpsampledLineKeepsThePhase)
{
  // A quarter-sample plane of 8 rows of 80: sample (x, y) = x + 100 y.
  std::vector<std::vector<imgpel>> rows(8, std::vector<imgpel>(80));
  std::vector<imgpel *> ptrs(8);
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 80; x++)
      rows[y][x] = (imgpel)(x + 100 * y);
    ptrs[y] = rows[y].data();
  }
  // Clamping keeps the quarter-sample phase, the low two bits of the position: -6 & 3 = 2, so it
  // reads column 2 rather than 0. Neighbouring whole samples are four columns apart, hence the
  // checks at every fourth index.
  imgpel *line = get_upsampled_line16_clipped(ptrs.data(), 2, -6, 4, 76);
  EXPECT_EQ(line[0], 202);   // -6 -> 2
  EXPECT_EQ(line[4], 202);   // -2 -> 2
  EXPECT_EQ(line[8], 202);   // 2
  EXPECT_EQ(line[12], 206);  // 6
  // Past the limits: row 7 -> 2 + (7 & 3) = 5; column 81 -> 76 + (81 & 3) = 77.
  line = get_upsampled_line16_clipped(ptrs.data(), 7, 21, 2, 76);
  EXPECT_EQ(line[0], 521);
  EXPECT_EQ(line[52], 573);
  EXPECT_EQ(line[56], 577);  // column 77 stays
  EXPECT_EQ(line[60], 577);  // column 81
  // The fast form ignores the limits: with limits of 0 the clamped column would be 0 + (5 & 3) =
  // 1, not 5.
  EXPECT_EQ(get_upsampled_line16_fast(ptrs.data(), 3, 5, 0, 0), &rows[3][5]);
}

TEST(RefAccess, CopySign)
{
  // The result has the magnitude of the first argument and the sign of the second, where zero
  // counts as positive.
  EXPECT_EQ(copy_sign(-5, 0), 5);
  EXPECT_EQ(copy_sign(5, -1), -5);
  EXPECT_EQ(copy_sign(0, -3), 0);
  EXPECT_EQ(copy_sign(-7, 0), 7);
  EXPECT_EQ(copy_sign(-7, 2), 7);
}

TEST(RefAccess, PutSample)
{
  imgpel row[4] = {0, 0, 0, 0};
  put_sample_1d(row, 2, 77);
  EXPECT_EQ(row[2], 77);
  EXPECT_EQ(row[1], 0);
}

}  // namespace
