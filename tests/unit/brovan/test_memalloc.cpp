// The encoder's array helpers and its fatal exits.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "image.h"
#include "memalloc.h"

namespace {

// Fails the n-th allocation (counting from 1) and every later one.
int calls_before_failure = 0;
// Stands in for calloc behind the array_calloc hook and keeps its zeroing when it does allocate.
void *failing_calloc(size_t count, size_t size)
{
  // The count drops before the test: for n = 1 it starts at 0 and the first call already fails. It
  // stays negative afterwards, so later calls fail too.
  if (--calls_before_failure < 0)
    return nullptr;
  return calloc(count, size);
}

// The hook is not put back, so call this only inside EXPECT_EXIT, whose statement runs in a child
// process and leaves the other tests' allocations alone.
void fail_allocation_number(int n)
{
  calls_before_failure = n - 1;
  array_calloc = failing_calloc;
}

TEST(EncoderArrays, ResultIsElementBytesWithoutPointerArrays)
{
  imgpel ***pel3;
  // 2 * 288 * 352 samples of two bytes each; the row pointers are not counted.
  EXPECT_EQ(get_mem3Dpel(&pel3, 2, 288, 352), 405504);
  free_mem3Dpel(pel3, 2);

  struct Case {
    const char *what;
    int bytes;
    int expected;
  };
  byte **b2;
  byte ***b3;
  short **s2;
  int **i2;
  int64 **l2;
  int ***i3;
  short ****s4;
  int ****i4;
  short *****s5;
  int *****i5;
  short ******s6;
  // Building the table performs the allocations, so each pointer is set by the time the release
  // calls below use it. Expected sizes are the product of the dimensions and the element size,
  // such as 2 * 2 * 2 * 3 * 5 * 4 = 480 for the 5D int array.
  const Case cases[] = {
      {"2D byte", get_mem2D(&b2, 3, 5), 15},
      {"2D short", get_mem2Dshort(&s2, 3, 5), 30},
      {"2D int", get_mem2Dint(&i2, 3, 5), 60},
      {"2D int64", get_mem2Dint64(&l2, 3, 5), 120},
      {"3D byte", get_mem3D(&b3, 2, 3, 5), 30},
      {"3D int", get_mem3Dint(&i3, 2, 3, 5), 120},
      {"4D short", get_mem4Dshort(&s4, 2, 2, 3, 5), 120},
      {"4D int", get_mem4Dint(&i4, 2, 2, 3, 5), 240},
      {"5D short", get_mem5Dshort(&s5, 2, 2, 2, 3, 5), 240},
      {"5D int", get_mem5Dint(&i5, 2, 2, 2, 3, 5), 480},
      {"6D short", get_mem6Dshort(&s6, 2, 2, 2, 2, 3, 5), 480},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.bytes, c.expected) << c.what;
  // The release functions take the outer dimensions but not the last two, because each 2D part
  // frees its rows as one block.
  free_mem2D(b2);
  free_mem2Dshort(s2);
  free_mem2Dint(i2);
  free_mem2Dint64(l2);
  free_mem3D(b3, 2);
  free_mem3Dint(i3, 2);
  free_mem4Dshort(s4, 2, 2);
  free_mem4Dint(i4, 2, 2);
  free_mem5Dshort(s5, 2, 2, 2);
  free_mem5Dint(i5, 2, 2, 2);
  free_mem6Dshort(s6, 2, 2, 2, 2);
}

TEST(EncoderArrays, TwoDimensionalArrayIsOneZeroedBlock)
{
  int **a;
  get_mem2Dint(&a, 4, 7);
  // Running past row 0 is intended: the rows lie one after another, so a[0] reaches all 28
  // elements.
  for (int i = 0; i < 4 * 7; i++)
    EXPECT_EQ(a[0][i], 0);
  a[2][3] = 42;
  EXPECT_EQ(a[0][2 * 7 + 3], 42);
  EXPECT_EQ(a[3] - a[2], 7);
  free_mem2Dint(a);

  // A byte array of no frames (a reference-index map before any picture size) can be freed.
  byte ***frames0;
  // The result is 0 bytes, yet the array must still be released like any other.
  EXPECT_EQ(get_mem3D(&frames0, 0, 4, 4), 0);
  free_mem3D(frames0, 0);

  // A single row is just row 0.
  get_mem2Dint(&a, 1, 9);
  a[0][8] = 1;
  free_mem2Dint(a);
}

TEST(EncoderArrays, HigherArraysHaveSeparateZeroedPlanes)
{
  short ******a;
  get_mem6Dshort(&a, 2, 3, 2, 2, 4, 4);
  long sum = 0;
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++)
      for (int k = 0; k < 2; k++)
        for (int l = 0; l < 2; l++)
          for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
              sum += a[i][j][k][l][r][c];
  EXPECT_EQ(sum, 0);
  a[1][2][1][1][3][3] = 7;
  EXPECT_EQ(a[1][2][1][1][3][3], 7);
  // Unlike the rows of one plane, separate planes are separate blocks, so code must not run from
  // one plane into the next.
  EXPECT_NE(a[0][0][0][0], a[0][0][0][1]);
  free_mem6Dshort(a, 2, 3, 2, 2);
}

TEST(EncoderArrays, FieldPlanesShareTheFrameSamples)
{
  imgpel **frame, **top, **bot;
  get_mem2Dpel(&frame, 5, 4);  // odd row count: the last row belongs to neither field
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 4; x++)
      frame[y][x] = (imgpel)(10 * y + x);
  // Row n of the top field is frame row 2n, and row n of the bottom field is 2n + 1. Five frame
  // rows thus give two rows to each field.
  init_top_bot_planes(frame, 5, 4, &top, &bot);
  EXPECT_EQ(top[0][1], 1);
  EXPECT_EQ(bot[0][1], 11);
  EXPECT_EQ(top[1][2], 22);
  EXPECT_EQ(bot[1][3], 33);
  // The field arrays hold only row pointers, so a write through them changes the frame.
  bot[1][0] = 999;
  EXPECT_EQ(frame[3][0], 999);
  // This releases the row pointers only; the samples belong to the frame and go with it.
  free_top_bot_planes(top, bot);
  free_mem2Dpel(frame);
}

TEST(EncoderArrays, OversizedRequestsAreRefusedNotWrapped)
{
  // rows x columns x element size overflows an int: an undersized block must never result.
  int **a = nullptr;
  // 65536 * 65536 * 4 is 2 to the power 34, which would wrap to 0 in 32 bits.
  EXPECT_EXIT(get_mem2Dint(&a, 65536, 65536), ::testing::ExitedWithCode(100),
              "Could not allocate memory: get_mem2Dint: array2D");
  int ***b = nullptr;
  EXPECT_EXIT(get_mem3Dint(&b, 1 << 12, 1 << 12, 1 << 8), ::testing::ExitedWithCode(100),
              "Could not allocate memory: get_mem3Dint: array3D");
  EXPECT_EXIT(get_mem2Dint(&a, -1, 4), ::testing::ExitedWithCode(100), "get_mem2Dint: array2D");
  // The largest even product, INT_MAX - 1, is still returned; one more row makes 2 to the power
  // 31, reported as -1. The arguments are the dimensions, their number and the element size.
  const int fits[2] = {INT_MAX / 2, 2}, too_big[2] = {INT_MAX / 2 + 1, 2};
  EXPECT_EQ(array_bytes(fits, 2, 1), INT_MAX - 1);
  EXPECT_EQ(array_bytes(too_big, 2, 1), -1);
}

TEST(EncoderArraysDeath, AllocationFailureEndsWithStatus100)
{
  struct Case {
    const char *expected;
    int failing_call;
    int (*allocate)();
  };
  // The call numbers follow the allocation order: a 2D array takes its row pointers and then its
  // block, and a 3D array takes its outer array and then each plane in turn. Call 4 of the 3D int
  // case is therefore the second plane's row pointers.
  const Case cases[] = {
      {"Could not allocate memory: get_mem2Dint: array2D", 1, [] { int **a; return get_mem2Dint(&a, 2, 2); }},
      {"Could not allocate memory: get_mem2Dint: array2D", 2, [] { int **a; return get_mem2Dint(&a, 2, 2); }},
      {"Could not allocate memory: get_mem3Dint: array3D", 1, [] { int ***a; return get_mem3Dint(&a, 2, 2, 2); }},
      {"Could not allocate memory: get_mem3D: array3D", 1, [] { byte ***a; return get_mem3D(&a, 2, 2, 2); }},
      {"Could not allocate memory: get_mem2D: array2D", 3, [] { byte ***a; return get_mem3D(&a, 2, 2, 2); }},
      // A row block inside a higher array reports the inner member's tag.
      {"Could not allocate memory: get_mem2Dint: array2D", 4, [] { int ***a; return get_mem3Dint(&a, 2, 2, 2); }},
      {"Could not allocate memory: get_mem6Dshort: array6D", 1, [] { short ******a; return get_mem6Dshort(&a, 1, 1, 1, 1, 1, 1); }},
      {"Could not allocate memory: get_mem5Dshort: array5D", 2, [] { short ******a; return get_mem6Dshort(&a, 1, 1, 1, 1, 1, 1); }},
      {"Could not allocate memory: init_top_bot_planes: imgBotField", 2,
       [] { imgpel *rows[2] = {nullptr, nullptr}, **t, **b; return init_top_bot_planes(rows, 2, 1, &t, &b); }},
  };
  // The failure is armed inside the exit statement, so it acts only in that case's child process.
  for (const Case &c : cases)
    EXPECT_EXIT((fail_allocation_number(c.failing_call), c.allocate()), ::testing::ExitedWithCode(100),
                c.expected)
        << c.expected << " at call " << c.failing_call;
}

TEST(EncoderArraysDeath, FreeingUnusedMemoryEndsWithStatus100)
{
  // The anchors require the message to be the entire error output, with nothing before or after
  // it.
  EXPECT_EXIT(free_mem2Dint(nullptr), ::testing::ExitedWithCode(100),
              "^free_mem2Dint: trying to free unused memory\n$");
  EXPECT_EXIT(free_mem3Dpel(nullptr, 2), ::testing::ExitedWithCode(100),
              "^free_mem3Dpel: trying to free unused memory\n$");
  EXPECT_EXIT(free_mem3D(nullptr, 2), ::testing::ExitedWithCode(100),
              "^free_mem3D: trying to free unused memory\n$");
  EXPECT_EXIT(free_mem6Dshort(nullptr, 1, 1, 1, 1), ::testing::ExitedWithCode(100),
              "^free_mem6Dshort: trying to free unused memory\n$");
  // A 2D array whose block is gone counts as unused too.
  EXPECT_EXIT(
      {
        byte *rows[1] = {nullptr};
        free_mem2D(rows);
      },
      ::testing::ExitedWithCode(100), "^free_mem2D: trying to free unused memory\n$");
  // The higher members leave the inner test to the 2D release at the bottom.
  EXPECT_EXIT(
      {
        int ***outer = (int ***)malloc(sizeof(int **));
        outer[0] = nullptr;
        free_mem3Dint(outer, 1);
      },
      ::testing::ExitedWithCode(100), "^free_mem2Dint: trying to free unused memory\n$");
}

TEST(EncoderFatalExitDeath, StatusIsTheLowEightBitsOfTheCode)
{
  struct Case {
    int code, status;
  };
  // The status is the code modulo 256: 600 - 512 = 88, and for negative codes -1000 + 1024 = 24.
  // Callers that need to tell codes apart by status must pick values that differ in the low eight
  // bits.
  const Case cases[] = {{100, 100}, {300, 44}, {400, 144}, {500, 244}, {600, 88},
                        {1000, 232}, {-1, 255}, {-1000, 24}, {1, 1}};
  for (const Case &c : cases)
    EXPECT_EXIT(report_error_and_exit("some failure", c.code), ::testing::ExitedWithCode(c.status),
                "^some failure\n$")
        << c.code;
}

}  // namespace
