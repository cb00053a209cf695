// The per-picture store of coefficient counts: its layout and the "not yet decoded" fill, against
// a plain per-entry model.
#include <gtest/gtest.h>

#include <vector>

#include "buffers.h"

namespace {

struct Shape {
  int mbs, columns;
};

// 4:0:0, 4:2:0, 4:2:2, 4:4:4 rows of blocks, and an empty picture.
const Shape shapes[] = {{1, 4}, {7, 6}, {3, 8}, {5, 12}, {0, 6}};

int pattern(int mb, int j, int k)
{
  return 1000 * mb + 100 * j + k;
}

void fill_pattern(int ***counts, int mbs, int columns)
{
  for (int mb = 0; mb < mbs; mb++)
    for (int j = 0; j < 4; j++)
      for (int k = 0; k < columns; k++)
        counts[mb][j][k] = pattern(mb, j, k);
}

// Every entry the fill may touch is -1, every other keeps its pattern.
void expect_marked(int ***counts, int mbs, int columns, int marked_mbs, int blocks)
{
  for (int mb = 0; mb < mbs; mb++)
    for (int j = 0; j < 4; j++)
      for (int k = 0; k < columns; k++) {
        const int want = mb < marked_mbs && k < blocks ? -1 : pattern(mb, j, k);
        ASSERT_EQ(counts[mb][j][k], want) << "mb " << mb << " row " << j << " block " << k;
      }
}

TEST(NonzeroCounts, OneZeroedBlockReachedByRows)
{
  for (const Shape &s : shapes) {
    int ***counts = nullptr;
    EXPECT_EQ(alloc_nonzero_counts(&counts, s.mbs, s.columns), 16 * s.mbs * s.columns);
    ASSERT_NE(counts, nullptr);
    for (int mb = 0; mb < s.mbs; mb++)
      for (int j = 0; j < 4; j++) {
        EXPECT_EQ(counts[mb][j], counts[0][0] + (4 * mb + j) * s.columns);
        for (int k = 0; k < s.columns; k++)
          EXPECT_EQ(counts[mb][j][k], 0);
      }
    free_nonzero_counts(counts);
  }
}

TEST(NonzeroCounts, FillMatchesPerEntryModel)
{
  for (const Shape &s : shapes) {
    // The whole store, a field's half of it, and rows wider than the fill (the per-row path).
    const Shape fills[] = {{s.mbs, s.columns}, {s.mbs / 2, s.columns}, {s.mbs, s.columns - 2}, {0, s.columns}};
    for (const Shape &f : fills) {
      int ***counts = nullptr;
      alloc_nonzero_counts(&counts, s.mbs, s.columns);
      fill_pattern(counts, s.mbs, s.columns);
      mark_nonzero_counts_unknown(counts, f.mbs, f.columns);
      expect_marked(counts, s.mbs, s.columns, f.mbs, f.columns);
      free_nonzero_counts(counts);
    }
  }
}

// A store made by the general array helper (rows in separate blocks) is filled row by row once
// the contiguous store is gone.
TEST(NonzeroCounts, RowsOfSeparateBlocksAfterRelease)
{
  int ***own = nullptr;
  alloc_nonzero_counts(&own, 4, 6);
  free_nonzero_counts(own);
  int ***counts = nullptr;
  get_mem3Dint(&counts, 4, 4, 6);
  fill_pattern(counts, 4, 6);
  mark_nonzero_counts_unknown(counts, 4, 6);
  expect_marked(counts, 4, 6, 4, 6);
  free_mem3Dint(counts, 4);
}

}  // namespace
