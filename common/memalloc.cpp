/*
 * Builds zeroed arrays of 2 to 4 dimensions from the templates of memalloc_impl.h, through one
 * typed wrapper per element type. A 4D allocation checks the size of the whole array, allocates
 * its outer pointer block and fills each entry through the 3D wrapper, which does the same with
 * the 2D one, where the elements themselves are allocated. Freeing walks the same levels and
 * releases the inner arrays before the block that points to them. A failed allocation ends the
 * process, so callers get no partly built array.
 */
#include "memalloc.h"

#include <climits>
#include <cstdio>

#include "memalloc_impl.h"

// A replacement must return zeroed memory that free() accepts, because the release helpers call
// free() directly.
void *(*array_calloc)(size_t count, size_t size) = calloc;

char error_text[ERROR_TEXT_SIZE];

using namespace memalloc_detail;

void exit_out_of_memory(const char *tag)
{
  snprintf(error_text, sizeof error_text, "Could not allocate memory: %s", tag);
  report_error_and_exit(error_text, 100);
}

void memalloc_detail::free_unused(const char *function_name)
{
  snprintf(error_text, sizeof error_text, "%s: trying to free unused memory", function_name);
  report_error_and_exit(error_text, 100);
}

// The running product is tested after each factor, so it is at most INT_MAX before the next
// multiplication and fits the long long. For 2 frames of 1080 x 1920 two-byte samples it goes 2,
// 4, 4320, 8294400.
int array_bytes(const int *dims, int ndims, size_t elem_size)
{
  long long total = (long long)elem_size;
  for (int i = 0; i < ndims; i++) {
    if (dims[i] < 0)
      return -1;
    total *= dims[i];
    if (total > INT_MAX)
      return -1;
  }
  return (int)total;
}

int get_mem2D(byte ***a, int rows, int columns) { return alloc_2d(a, rows, columns, "get_mem2D: array2D"); }
int get_mem2Dshort(short ***a, int rows, int columns) { return alloc_2d(a, rows, columns, "get_mem2Dshort: array2D"); }
int get_mem2Dint(int ***a, int rows, int columns) { return alloc_2d(a, rows, columns, "get_mem2Dint: array2D"); }
int get_mem2Dint64(int64 ***a, int rows, int columns) { return alloc_2d(a, rows, columns, "get_mem2Dint64: array2D"); }
int get_mem2Dpel(imgpel ***a, int rows, int columns) { return alloc_2d(a, rows, columns, "get_mem2Dpel: array2D"); }

void free_mem2D(byte **a) { free_2d(a, "free_mem2D"); }
void free_mem2Dshort(short **a) { free_2d(a, "free_mem2Dshort"); }
void free_mem2Dint(int **a) { free_2d(a, "free_mem2Dint"); }
void free_mem2Dint64(int64 **a) { free_2d(a, "free_mem2Dint64"); }
void free_mem2Dpel(imgpel **a) { free_2d(a, "free_mem2Dpel"); }

// 3D: a pointer block over 2D arrays made by the matching 2D member.
template <typename T>
static int alloc_3d(T ****a, int frames, int rows, int columns, const char *tag, int (*get2)(T ***, int, int))
{
  const int dims[3] = {frames, rows, columns};
  // The byte count that get2 returns is dropped, since alloc_nd computes the total from all three
  // dimensions.
  return alloc_nd(a, dims, 3, sizeof(T), tag, [&](T ***entry) { get2(entry, rows, columns); });
}

int get_mem3Dshort(short ****a, int f, int r, int c) { return alloc_3d(a, f, r, c, "get_mem3Dshort: array3D", get_mem2Dshort); }
int get_mem3Dint(int ****a, int f, int r, int c) { return alloc_3d(a, f, r, c, "get_mem3Dint: array3D", get_mem2Dint); }
int get_mem3Dint64(int64 ****a, int f, int r, int c) { return alloc_3d(a, f, r, c, "get_mem3Dint64: array3D", get_mem2Dint64); }
int get_mem3Dpel(imgpel ****a, int f, int r, int c) { return alloc_3d(a, f, r, c, "get_mem3Dpel: array3D", get_mem2Dpel); }

// The array does not store its frame count, so frames must be the value used at allocation: a
// smaller one leaks 2D arrays, a larger one reads past the pointer block.
void free_mem3Dshort(short ***a, int frames) { free_nd(a, frames, "free_mem3Dshort", free_mem2Dshort); }
void free_mem3Dint(int ***a, int frames) { free_nd(a, frames, "free_mem3Dint", free_mem2Dint); }
void free_mem3Dint64(int64 ***a, int frames) { free_nd(a, frames, "free_mem3Dint64", free_mem2Dint64); }
void free_mem3Dpel(imgpel ***a, int frames) { free_nd(a, frames, "free_mem3Dpel", free_mem2Dpel); }

// 4D: a pointer block over 3D arrays.
template <typename T>
static int alloc_4d(T *****a, int idx, int frames, int rows, int columns, const char *tag,
                    int (*get3)(T ****, int, int, int))
{
  const int dims[4] = {idx, frames, rows, columns};
  return alloc_nd(a, dims, 4, sizeof(T), tag, [&](T ****entry) { get3(entry, frames, rows, columns); });
}

int get_mem4Dshort(short *****a, int i, int f, int r, int c) { return alloc_4d(a, i, f, r, c, "get_mem4Dshort: array4D", get_mem3Dshort); }
int get_mem4Dint(int *****a, int i, int f, int r, int c) { return alloc_4d(a, i, f, r, c, "get_mem4Dint: array4D", get_mem3Dint); }

void free_mem4Dshort(short ****a, int idx, int frames)
{
  // The lambda carries frames down to the 3D level, as free_nd hands its release function only the
  // entry.
  free_nd(a, idx, "free_mem4Dshort", [&](short ***entry) { free_mem3Dshort(entry, frames); });
}

void free_mem4Dint(int ****a, int idx, int frames)
{
  free_nd(a, idx, "free_mem4Dint", [&](int ***entry) { free_mem3Dint(entry, frames); });
}
