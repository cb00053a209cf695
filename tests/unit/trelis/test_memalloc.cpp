// The decoder's side of the array helpers: its fatal exit and the empty arrays it relies on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../../common/memalloc.h"
#include "trelis.h"

namespace {

// Fails every request; put in place of array_calloc to reach the out-of-memory path.
void *no_memory(size_t, size_t)
{
  return nullptr;
}

TEST(DecoderArrays, SizesAndLayout)
{
  int **a;
  // The helpers return the bytes allocated for elements: 3 * 5 ints of 4 bytes give 60. Rows sit
  // back to back in one block, which is why a[0] can be indexed up to 14 below.
  EXPECT_EQ(get_mem2Dint(&a, 3, 5), 60);
  EXPECT_EQ(a[1] - a[0], 5);
  EXPECT_EQ(a[2] - a[1], 5);
  for (int i = 0; i < 15; i++)
    EXPECT_EQ(a[0][i], 0);
  free_mem2Dint(a);

  imgpel ***p;
  EXPECT_EQ(get_mem3Dpel(&p, 2, 4, 8), 128);
  free_mem3Dpel(p, 2);

  int ****q;
  EXPECT_EQ(get_mem4Dint(&q, 6, 32, 32, 3), 6 * 32 * 32 * 3 * 4);
  // The last element of every dimension, so a wrongly sized level or row would be overrun here.
  q[5][31][31][2] = 1;
  free_mem4Dint(q, 6, 32);
}

TEST(DecoderArrays, ZeroDimensionArraysCanBeFreed)
{
  // The spare-picture map before any SPS is active has zero rows.
  byte **rows0;
  EXPECT_EQ(get_mem2D(&rows0, 0, 16), 0);
  free_mem2D(rows0);
  byte **cols0;
  EXPECT_EQ(get_mem2D(&cols0, 4, 0), 0);
  free_mem2D(cols0);
  int ***frames0;
  EXPECT_EQ(get_mem3Dint(&frames0, 0, 4, 4), 0);
  free_mem3Dint(frames0, 0);
}

TEST(DecoderArraysDeath, FailuresGoThroughTheDecoderFatalExit)
{
  EXPECT_EXIT(free_mem2D(nullptr), ::testing::ExitedWithCode(100), "^free_mem2D: trying to free unused memory\n$");
  EXPECT_EXIT(free_mem4Dshort(nullptr, 1, 1), ::testing::ExitedWithCode(100),
              "^free_mem4Dshort: trying to free unused memory\n$");
  // The statement runs in a child process, so replacing array_calloc there leaves the allocator of
  // this process and the later tests alone.
  EXPECT_EXIT(
      {
        array_calloc = no_memory;
        int ****q;
        get_mem4Dint(&q, 1, 1, 1, 1);
      },
      ::testing::ExitedWithCode(100), "^Could not allocate memory: get_mem4Dint: array4D\n$");
  EXPECT_EXIT(exit_out_of_memory("main: img"), ::testing::ExitedWithCode(100),
              "^Could not allocate memory: main: img\n$");
  // An exit status keeps the low eight bits: -700 + 3 * 256 = 68.
  EXPECT_EXIT(report_error_and_exit("bad stream", -700), ::testing::ExitedWithCode(68), "^bad stream\n$");
}

TEST(DecoderArraysDeath, LongTagsAreCutToTheMessageBuffer)
{
  // The prefix "Could not allocate memory: " takes 27 characters and the terminating null one,
  // which leaves ERROR_TEXT_SIZE - 28 for the tag; the newline still follows the cut text.
  std::string tag(400, 'x');
  std::string expected = "^Could not allocate memory: " + std::string(ERROR_TEXT_SIZE - 1 - 27, 'x') + "\n$";
  EXPECT_EXIT(exit_out_of_memory(tag.c_str()), ::testing::ExitedWithCode(100), expected);
}

}  // namespace
