/*
 * Replaces empty reference list entries with nearby pictures and limits warnings to one per slice.
 * fill_lost_list_entries works out each replacement in a local array, copies the array back, then
 * reports through warn_lost_reference. The statics hold the slice last warned about, so
 * lost_refs_begin_picture must run for each picture, or a slice number that recurs in the next one
 * would stay silent.
 */
#include "lost_refs.h"

#include <cstdio>

#include "mbuffer.h"

static long long picture_serial = 0;
// No serial or slice is -1 at the start, so the first warning gets through.
static long long warned_picture = -1;
static int warned_slice = -1;

void lost_refs_begin_picture(void)
{
  picture_serial++;
}

void warn_lost_reference(const char *what)
{
  if (warned_picture == picture_serial && warned_slice == img->current_slice_nr)
    return;
  warned_picture = picture_serial;
  warned_slice = img->current_slice_nr;
  const int frame_num = dec_picture != nullptr ? dec_picture->frame_num : img->frame_num;
  const int poc = dec_picture != nullptr ? dec_picture->poc : img->ThisPOC;
  fprintf(stderr, "Warning: slice %d of the picture with frame_num %d (POC %d): %s\n", img->current_slice_nr,
          frame_num, poc, what);
}

// The entry nearest to i that holds a picture, the lower one first.
static StorablePicture *nearest_entry(StorablePicture **list, int active, int i)
{
  // With active 5 and i 2 the order tried is 1, 3, 0, 4.
  for (int d = 1; d < active; d++) {
    if (i - d >= 0 && list[i - d] != nullptr)
      return list[i - d];
    if (i + d < active && list[i + d] != nullptr)
      return list[i + d];
  }
  return nullptr;
}

void fill_lost_list_entries(int l)
{
  {
    const int active = img->num_ref_idx_active[l] < MAX_LIST_SIZE ? img->num_ref_idx_active[l] : MAX_LIST_SIZE;
    StorablePicture *filled[MAX_LIST_SIZE];
    int empty = 0;
    for (int i = 0; i < active; i++) {
      filled[i] = listX[l][i];
      if (filled[i] == nullptr) {
        // Searches the unmodified list: in A, empty, empty, B the third entry gets B, not a copied
        // A.
        filled[i] = nearest_entry(listX[l], active, i);
        if (filled[i] == nullptr && l == 1)
          filled[i] = listX[0][0];
        if (filled[i] == nullptr)
          return;
        empty++;
      }
    }
    if (empty == 0)
      return;
    for (int i = 0; i < active; i++)
      listX[l][i] = filled[i];
    char what[160];
    snprintf(what, sizeof what,
             "%d of the %d entries of reference list %d name no picture (lost pictures); they predict from the "
             "nearest entry",
             empty, active, l);
    warn_lost_reference(what);
  }
}
