// Array helpers shared by both programs: zeroed arrays of 2 to 4 dimensions addressed through
// row pointers. A 2D array is one element block plus row pointers (row 0 is the block); higher
// arrays are pointer blocks over arrays of one dimension less. Allocators return the bytes of
// element data; failures end through exit_out_of_memory, freeing a never-allocated array ends
// through report_error_and_exit with code 100.
#pragma once

#include <cstddef>

#include "defines.h"

// The allocator behind every helper; tests replace it to inject failures.
extern void *(*array_calloc)(size_t count, size_t size);

// Bytes of a count x element-size array, or -1 when a count is negative or the total does not
// fit an int (the helpers report their result as int).
int array_bytes(const int *dims, int ndims, size_t elem_size);

int get_mem2D(byte ***array2D, int rows, int columns);
int get_mem2Dshort(short ***array2D, int rows, int columns);
int get_mem2Dint(int ***array2D, int rows, int columns);
int get_mem2Dint64(int64 ***array2D, int rows, int columns);
int get_mem2Dpel(imgpel ***array2D, int rows, int columns);

int get_mem3Dshort(short ****array3D, int frames, int rows, int columns);
int get_mem3Dint(int ****array3D, int frames, int rows, int columns);
int get_mem3Dint64(int64 ****array3D, int frames, int rows, int columns);
int get_mem3Dpel(imgpel ****array3D, int frames, int rows, int columns);

int get_mem4Dshort(short *****array4D, int idx, int frames, int rows, int columns);
// Vector [i][j][k] of a get_mem4Dshort array of vectors (2 columns). The vectors of one [i][j]
// row lie side by side behind its first, so the lookup leaves the per-entry pointers (and
// their cache lines) alone.
inline short *block_mv(short ****array4D, int i, int j, int k)
{
  short *row = array4D[i][j][0];
  return row + 2 * k;
}
int get_mem4Dint(int *****array4D, int idx, int frames, int rows, int columns);

void free_mem2D(byte **array2D);
void free_mem2Dshort(short **array2D);
void free_mem2Dint(int **array2D);
void free_mem2Dint64(int64 **array2D);
void free_mem2Dpel(imgpel **array2D);

void free_mem3Dshort(short ***array3D, int frames);
void free_mem3Dint(int ***array3D, int frames);
void free_mem3Dint64(int64 ***array3D, int frames);
void free_mem3Dpel(imgpel ***array3D, int frames);

void free_mem4Dshort(short ****array4D, int idx, int frames);
void free_mem4Dint(int ****array4D, int idx, int frames);
