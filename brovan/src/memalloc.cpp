/*
 * Builds and releases pointer-table arrays of three to six dimensions and splits a frame plane
 * into two field views. An allocator hands alloc_nd the whole shape and a callback that fills one
 * entry of the outermost dimension with the helper of one dimension less, so a 6D array is made of
 * 5D ones and those of 4D ones. Release unwinds the same nesting.
 */
#include "memalloc.h"

#include "../../common/memalloc_impl.h"

using namespace memalloc_detail;

int get_mem3D(byte ****a, int frames, int rows, int columns)
{
  const int dims[3] = {frames, rows, columns};
  return alloc_nd(a, dims, 3, sizeof(byte), "get_mem3D: array3D",
                  [&](byte ***entry) { get_mem2D(entry, rows, columns); });
}

int get_mem5Dshort(short ******a, int d0, int d1, int d2, int rows, int columns)
{
  const int dims[5] = {d0, d1, d2, rows, columns};
  return alloc_nd(a, dims, 5, sizeof(short), "get_mem5Dshort: array5D",
                  [&](short *****entry) { get_mem4Dshort(entry, d1, d2, rows, columns); });
}

int get_mem5Dint(int ******a, int d0, int d1, int d2, int rows, int columns)
{
  const int dims[5] = {d0, d1, d2, rows, columns};
  return alloc_nd(a, dims, 5, sizeof(int), "get_mem5Dint: array5D",
                  [&](int *****entry) { get_mem4Dint(entry, d1, d2, rows, columns); });
}

int get_mem6Dshort(short *******a, int d0, int d1, int d2, int d3, int rows, int columns)
{
  const int dims[6] = {d0, d1, d2, d3, rows, columns};
  return alloc_nd(a, dims, 6, sizeof(short), "get_mem6Dshort: array6D",
                  [&](short ******entry) { get_mem5Dshort(entry, d1, d2, d3, rows, columns); });
}

void free_mem3D(byte ***a, int frames)
{
  free_nd(a, frames, "free_mem3D", free_mem2D);
}

void free_mem5Dshort(short *****a, int d0, int d1, int d2)
{
  free_nd(a, d0, "free_mem5Dshort", [&](short ****entry) { free_mem4Dshort(entry, d1, d2); });
}

void free_mem5Dint(int *****a, int d0, int d1, int d2)
{
  free_nd(a, d0, "free_mem5Dint", [&](int ****entry) { free_mem4Dint(entry, d1, d2); });
}

void free_mem6Dshort(short ******a, int d0, int d1, int d2, int d3)
{
  free_nd(a, d0, "free_mem6Dshort", [&](short *****entry) { free_mem5Dshort(entry, d1, d2, d3); });
}

int init_top_bot_planes(imgpel **imgFrame, int rows, int /*columns*/, imgpel ***imgTopField,
                        imgpel ***imgBotField)
{
  const int field_rows = rows / 2;
  // With fewer than two rows there are no field rows; one pointer is still requested, so a null
  // result means memory ran out and not a zero-size request.
  const size_t count = field_rows > 0 ? (size_t)field_rows : 1;
  *imgTopField = (imgpel **)array_calloc(count, sizeof(imgpel *));
  if (*imgTopField == nullptr)
    exit_out_of_memory("init_top_bot_planes: imgTopField");
  *imgBotField = (imgpel **)array_calloc(count, sizeof(imgpel *));
  if (*imgBotField == nullptr)
    exit_out_of_memory("init_top_bot_planes: imgBotField");
  // An odd last row goes to neither field: of 5 rows, top takes 0 and 2, bottom 1 and 3.
  for (int i = 0; i < field_rows; i++) {
    (*imgTopField)[i] = imgFrame[2 * i];
    (*imgBotField)[i] = imgFrame[2 * i + 1];
  }
  return rows * (int)sizeof(imgpel *);
}

// Releases the pointer arrays alone; the sample rows still belong to the frame plane.
void free_top_bot_planes(imgpel **imgTopField, imgpel **imgBotField)
{
  free(imgTopField);
  free(imgBotField);
}
