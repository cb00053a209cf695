// The two building blocks of the array helpers, for the members a program adds of its own.
#pragma once

#include <cstdlib>

#include "fatal.h"
#include "memalloc.h"

namespace memalloc_detail {

[[noreturn]] void free_unused(const char *function_name);

// Zeroed rows x columns block plus row pointers. An empty array still gets one pointer and one
// element, so that row 0 is never null and freeing it is not mistaken for a double free.
template <typename T>
int alloc_2d(T ***array2D, int rows, int columns, const char *tag)
{
  const int dims[2] = {rows, columns};
  const int bytes = array_bytes(dims, 2, sizeof(T));
  if (bytes < 0)
    exit_out_of_memory(tag);
  const size_t row_count = rows > 0 ? (size_t)rows : 1;
  size_t elements = (size_t)rows * (size_t)columns;
  if (elements == 0)
    elements = 1;
  T **rows_ptr = (T **)array_calloc(row_count, sizeof(T *));
  if (rows_ptr == nullptr)
    exit_out_of_memory(tag);
  *array2D = rows_ptr;
  rows_ptr[0] = (T *)array_calloc(elements, sizeof(T));
  if (rows_ptr[0] == nullptr)
    exit_out_of_memory(tag);
  for (int i = 1; i < rows; i++)
    rows_ptr[i] = rows_ptr[i - 1] + columns;
  return bytes;
}

template <typename T>
void free_2d(T **array2D, const char *function_name)
{
  if (array2D == nullptr || array2D[0] == nullptr)
    free_unused(function_name);
  free(array2D[0]);
  free(array2D);
}

// A zeroed block of count entries, each filled by fill(&entry) with an array of one dimension
// less. dims holds all dimensions, outermost first, for the size check.
template <typename Entry, typename Fill>
int alloc_nd(Entry **array, const int *dims, int ndims, size_t elem_size, const char *tag, Fill fill)
{
  const int bytes = array_bytes(dims, ndims, elem_size);
  if (bytes < 0)
    exit_out_of_memory(tag);
  const int count = dims[0];
  Entry *block = (Entry *)array_calloc(count > 0 ? (size_t)count : 1, sizeof(Entry));
  if (block == nullptr)
    exit_out_of_memory(tag);
  *array = block;
  for (int i = 0; i < count; i++)
    fill(&block[i]);
  return bytes;
}

template <typename Entry, typename Release>
void free_nd(Entry *array, int count, const char *function_name, Release release)
{
  if (array == nullptr)
    free_unused(function_name);
  for (int i = 0; i < count; i++)
    release(array[i]);
  free(array);
}

}  // namespace memalloc_detail
