/*
 * Builds the reference picture lists a slice predicts from, out of the frame stores in dpb.
 * init_lists numbers the stored pictures, sorts them into listX[0] and listX[1] and cuts both to
 * the active size. reorder_ref_pic_list then moves single pictures forward as the commands ask,
 * searching by the numbers init_lists has set. init_mbaff_field_lists belongs after both, since it
 * splits the finished frame lists into field lists 2 to 5. The lists borrow their pictures, and
 * nothing here frees one.
 */
#include "lists.h"

#include <cstdlib>
#include <cstring>

#include "mbuffer.h"
#include "parset.h"

// ---------------------------------------------------------------------------------------------
// Sort comparators (qsort; equal keys keep no particular order)

static int cmp_pic_num_desc(const void *a, const void *b)
{
  // qsort passes pointers to the array elements, which are pointers themselves, hence the double
  // indirection. Comparing instead of subtracting avoids overflow for keys that lie far apart.
  int x = (*(StorablePicture *const *)a)->pic_num, y = (*(StorablePicture *const *)b)->pic_num;
  return x < y ? 1 : x > y ? -1 : 0;
}

static int cmp_long_term_pic_num_asc(const void *a, const void *b)
{
  int x = (*(StorablePicture *const *)a)->long_term_pic_num, y = (*(StorablePicture *const *)b)->long_term_pic_num;
  return x < y ? -1 : x > y ? 1 : 0;
}

static int cmp_poc_desc(const void *a, const void *b)
{
  int x = (*(StorablePicture *const *)a)->poc, y = (*(StorablePicture *const *)b)->poc;
  return x < y ? 1 : x > y ? -1 : 0;
}

static int cmp_poc_asc(const void *a, const void *b)
{
  int x = (*(StorablePicture *const *)a)->poc, y = (*(StorablePicture *const *)b)->poc;
  return x < y ? -1 : x > y ? 1 : 0;
}

static int cmp_frame_num_wrap_desc(const void *a, const void *b)
{
  int x = (*(FrameStore *const *)a)->frame_num_wrap, y = (*(FrameStore *const *)b)->frame_num_wrap;
  return x < y ? 1 : x > y ? -1 : 0;
}

static int cmp_long_term_frame_idx_asc(const void *a, const void *b)
{
  int x = (*(FrameStore *const *)a)->long_term_frame_idx, y = (*(FrameStore *const *)b)->long_term_frame_idx;
  return x < y ? -1 : x > y ? 1 : 0;
}

static int cmp_store_poc_desc(const void *a, const void *b)
{
  int x = (*(FrameStore *const *)a)->poc, y = (*(FrameStore *const *)b)->poc;
  return x < y ? 1 : x > y ? -1 : 0;
}

static int cmp_store_poc_asc(const void *a, const void *b)
{
  int x = (*(FrameStore *const *)a)->poc, y = (*(FrameStore *const *)b)->poc;
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Picture numbers and initial lists

static int frame_num_wrap_of(const FrameStore *f)
{
  // A stored frame_num above the current one dates from before the counter wrapped. With
  // MaxFrameNum 16 and a current frame_num of 2, a stored 14 becomes -2 while a stored 1 stays 1,
  // so a descending sort puts the more recent frame first.
  if ((unsigned)f->frame_num > (unsigned)img->frame_num)
    return f->frame_num - img->MaxFrameNum;
  return f->frame_num;
}

// Sets the numbers that sorting, reordering and the find functions rely on. They depend on the
// structure of the current picture, so they have to be computed anew when it changes between frame
// and field.
static void compute_picture_numbers(int structure)
{
  if (structure == FRAME) {
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
      FrameStore *f = dpb.fs_ref[i];
      // Bit 1 stands for the top field and bit 2 for the bottom field, so 3 demands both. Frame
      // decoding can only refer to complete frames.
      if (f->is_used == 3 && f->frame != nullptr && f->frame->used_for_reference && !f->frame->is_long_term) {
        f->frame_num_wrap = frame_num_wrap_of(f);
        f->frame->pic_num = f->frame_num_wrap;
      }
    }
    for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
      FrameStore *f = dpb.fs_ltref[i];
      if (f->is_used == 3 && f->frame != nullptr && f->frame->is_long_term)
        f->frame->long_term_pic_num = f->frame->long_term_frame_idx;
    }
    return;
  }
  // Fields of the parity being decoded get the odd number. For a top field and a frame_num_wrap of
  // 5, the stored top field becomes 11 and the bottom field 10.
  const int same_top = structure == TOP_FIELD ? 1 : 0;
  const int same_bottom = structure == BOTTOM_FIELD ? 1 : 0;
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ref[i];
    if (f->is_reference == 0)
      continue;
    f->frame_num_wrap = frame_num_wrap_of(f);
    if ((f->is_reference & 1) && f->top_field != nullptr)
      f->top_field->pic_num = 2 * f->frame_num_wrap + same_top;
    if ((f->is_reference & 2) && f->bottom_field != nullptr)
      f->bottom_field->pic_num = 2 * f->frame_num_wrap + same_bottom;
  }
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ltref[i];
    // Long-term fields follow the same odd and even scheme, based on long_term_frame_idx, and each
    // field is numbered only if its own long-term bit is set.
    if ((f->is_long_term & 1) && f->top_field != nullptr)
      f->top_field->long_term_pic_num = 2 * f->top_field->long_term_frame_idx + same_top;
    if ((f->is_long_term & 2) && f->bottom_field != nullptr)
      f->bottom_field->long_term_pic_num = 2 * f->bottom_field->long_term_frame_idx + same_bottom;
  }
}

static int field_qualifies(const StorablePicture *p, int long_term)
{
  // A store may hold just one field, so the null test has to come before the reference checks.
  if (p == nullptr)
    return 0;
  return long_term ? is_long_term_reference_picture(p) : is_short_term_reference_picture(p);
}

// Appends to list from *list_size on, so a second call adds behind the entries of the first; that
// is how long-term fields end up after short-term ones. Stores are visited in the order of
// fs_list, which the caller has sorted. For a top field and stores 0 (both fields), 1 (top only)
// and 2 (both), the result is T0, B0, T1, B2, T2. Once one parity is used up, the rest of the
// other follows without gaps.
void build_field_list(int currStructure, FrameStore **fs_list, int list_count, StorablePicture **list,
                      int *list_size, int long_term)
{
  // first the fields of the current parity, then of the other, alternating
  const int first_bit = currStructure == TOP_FIELD ? 1 : 2;
  // 3 minus the bit turns 1 into 2 and 2 into 1.
  const int second_bit = 3 - first_bit;
  int pos_same = 0, pos_other = 0;
  while (pos_same < list_count || pos_other < list_count) {
    for (; pos_same < list_count; pos_same++) {
      FrameStore *f = fs_list[pos_same];
      StorablePicture *p = first_bit == 1 ? f->top_field : f->bottom_field;
      if ((f->is_used & first_bit) && field_qualifies(p, long_term)) {
        // In a full list further fields are dropped, but the positions still advance, so the outer
        // loop comes to its end.
        if (*list_size < MAX_LIST_SIZE)
          list[(*list_size)++] = p;
        // The break skips the loop's own increment. Without this step the same field would be
        // found again in the next round.
        pos_same++;
        break;
      }
    }
    for (; pos_other < list_count; pos_other++) {
      FrameStore *f = fs_list[pos_other];
      StorablePicture *p = second_bit == 1 ? f->top_field : f->bottom_field;
      if ((f->is_used & second_bit) && field_qualifies(p, long_term)) {
        if (*list_size < MAX_LIST_SIZE)
          list[(*list_size)++] = p;
        pos_other++;
        break;
      }
    }
  }
}

static FrameStore **alloc_store_list(const char *tag)
{
  // Room for dpb.size stores, though at least one, since calloc may return null for zero elements
  // and that would pass for a lack of memory. The caller frees the array.
  FrameStore **l = (FrameStore **)calloc(dpb.size > 0 ? dpb.size : 1, sizeof(FrameStore *));
  if (l == nullptr)
    exit_out_of_memory(tag);
  return l;
}

// Sorts only the part added here, from first on, so the short-term frames already in the list keep
// their order in front.
static void append_long_term_frames(StorablePicture **list, int *size)
{
  int first = *size;
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ltref[i];
    if (f->is_used == 3 && f->frame != nullptr && f->frame->is_long_term && *size < MAX_LIST_SIZE)
      list[(*size)++] = f->frame;
  }
  qsort(list + first, (size_t)(*size - first), sizeof(StorablePicture *), cmp_long_term_pic_num_asc);
}

// Fills listX[0] and, for B slices, listX[1] in default order: short-term pictures nearest to the
// current one first, long-term pictures behind them. img->num_ref_idx_active must be set
// beforehand, as the lists are cut to it at the end.
void init_lists(int currSliceType, int currPicStructure)
{
  // The marking operations compare against pic_num, so the numbers are kept current for every
  // slice, intra slices too.
  compute_picture_numbers(currPicStructure);

  listXsize[0] = listXsize[1] = 0;
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < MAX_LIST_SIZE; i++)
      listX[l][i] = nullptr;

  // Intra slices leave with two empty lists whose slots are all null.
  if (currSliceType == I_SLICE || currSliceType == SI_SLICE)
    return;

  if (currSliceType == P_SLICE || currSliceType == SP_SLICE) {
    if (currPicStructure == FRAME) {
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
        FrameStore *f = dpb.fs_ref[i];
        if (f->is_used == 3 && f->frame != nullptr && f->frame->used_for_reference && !f->frame->is_long_term &&
            listXsize[0] < MAX_LIST_SIZE)
          listX[0][listXsize[0]++] = f->frame;
      }
      // The highest pic_num is the most recently numbered frame, and wrapped frames with negative
      // numbers come last.
      qsort(listX[0], (size_t)listXsize[0], sizeof(StorablePicture *), cmp_pic_num_desc);
      append_long_term_frames(listX[0], &listXsize[0]);
    } else {
      FrameStore **fs_list0 = alloc_store_list("init_lists: fs_list0");
      FrameStore **fs_listlt = alloc_store_list("init_lists: fs_listlt");
      int n0 = 0, nlt = 0;
      // For field decoding the stores are sorted, not the fields. One referenced field is enough
      // to get a store in; build_field_list later picks out the fields that qualify.
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
        if (dpb.fs_ref[i]->is_reference)
          fs_list0[n0++] = dpb.fs_ref[i];
      qsort(fs_list0, (size_t)n0, sizeof(FrameStore *), cmp_frame_num_wrap_desc);
      build_field_list(currPicStructure, fs_list0, n0, listX[0], &listXsize[0], 0);
      for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
        fs_listlt[nlt++] = dpb.fs_ltref[i];
      qsort(fs_listlt, (size_t)nlt, sizeof(FrameStore *), cmp_long_term_frame_idx_asc);
      build_field_list(currPicStructure, fs_listlt, nlt, listX[0], &listXsize[0], 1);
      free(fs_list0);
      free(fs_listlt);
    }
  } else {
    if (currPicStructure == FRAME) {
      // Short-term frames are split by output order around the current frame, each group with the
      // nearest first. With the current POC at 8 and references at 0, 4, 12 and 16, list 0 becomes
      // 4, 0, 12, 16 and list 1 becomes 12, 16, 4, 0.
      StorablePicture *before[MAX_LIST_SIZE], *after[MAX_LIST_SIZE];
      int nb = 0, na = 0;
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
        FrameStore *f = dpb.fs_ref[i];
        if (f->is_used == 3 && f->frame != nullptr && f->frame->used_for_reference && !f->frame->is_long_term) {
          // A frame with the same POC as the current one falls into neither group.
          if (f->frame->poc < img->framepoc && nb < MAX_LIST_SIZE)
            before[nb++] = f->frame;
          else if (f->frame->poc > img->framepoc && na < MAX_LIST_SIZE)
            after[na++] = f->frame;
        }
      }
      qsort(before, (size_t)nb, sizeof(StorablePicture *), cmp_poc_desc);
      qsort(after, (size_t)na, sizeof(StorablePicture *), cmp_poc_asc);
      for (int i = 0; i < nb; i++)
        listX[0][listXsize[0]++] = before[i];
      for (int i = 0; i < na && listXsize[0] < MAX_LIST_SIZE; i++)
        listX[0][listXsize[0]++] = after[i];
      for (int i = 0; i < na; i++)
        listX[1][listXsize[1]++] = after[i];
      for (int i = 0; i < nb && listXsize[1] < MAX_LIST_SIZE; i++)
        listX[1][listXsize[1]++] = before[i];
      append_long_term_frames(listX[0], &listXsize[0]);
      append_long_term_frames(listX[1], &listXsize[1]);
    } else {
      FrameStore **fs_list0 = alloc_store_list("init_lists: fs_list0");
      FrameStore **fs_list1 = alloc_store_list("init_lists: fs_list1");
      FrameStore **fs_listlt = alloc_store_list("init_lists: fs_listlt");
      int nb = 0, na = 0, nlt = 0;
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
        FrameStore *f = dpb.fs_ref[i];
        // Here an equal POC counts as earlier, unlike in the frame branch. The two loops split
        // fs_ref without overlap, so nb + na cannot exceed ref_frames_in_buffer and the joined
        // arrays below need no more room than a single one.
        if (f->is_used && f->poc <= img->ThisPOC)
          fs_list0[nb++] = f;
      }
      qsort(fs_list0, (size_t)nb, sizeof(FrameStore *), cmp_store_poc_desc);
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
        FrameStore *f = dpb.fs_ref[i];
        if (f->is_used && f->poc > img->ThisPOC)
          fs_list1[na++] = f;
      }
      qsort(fs_list1, (size_t)na, sizeof(FrameStore *), cmp_store_poc_asc);
      // list 0 from A then B, list 1 from B then A
      FrameStore **order0 = alloc_store_list("init_lists: fs_list0");
      FrameStore **order1 = alloc_store_list("init_lists: fs_list1");
      int n = 0;
      for (int i = 0; i < nb; i++)
        order0[n++] = fs_list0[i];
      for (int i = 0; i < na; i++)
        order0[n++] = fs_list1[i];
      // The joined order goes through one call, so that the parities alternate across both groups.
      // Two separate calls would start the alternation afresh at the second group.
      build_field_list(currPicStructure, order0, n, listX[0], &listXsize[0], 0);
      n = 0;
      for (int i = 0; i < na; i++)
        order1[n++] = fs_list1[i];
      for (int i = 0; i < nb; i++)
        order1[n++] = fs_list0[i];
      build_field_list(currPicStructure, order1, n, listX[1], &listXsize[1], 0);
      for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
        fs_listlt[nlt++] = dpb.fs_ltref[i];
      qsort(fs_listlt, (size_t)nlt, sizeof(FrameStore *), cmp_long_term_frame_idx_asc);
      // Both lists receive the long-term fields in the same order, by ascending index.
      build_field_list(currPicStructure, fs_listlt, nlt, listX[0], &listXsize[0], 1);
      build_field_list(currPicStructure, fs_listlt, nlt, listX[1], &listXsize[1], 1);
      free(order0);
      free(order1);
      free(fs_list0);
      free(fs_list1);
      free(fs_listlt);
    }
  }

  // If no reference lies on one side of the current picture, both lists come out alike and list 1
  // would offer nothing new, so its first two entries change places: 4, 0 becomes 0, 4. This must
  // happen before the cut below. With one active entry per list, the shortened lists would no
  // longer meet the test for more than one entry. In P slices list 1 is empty and the test fails.
  if (listXsize[0] == listXsize[1] && listXsize[0] > 1) {
    int same = 1;
    for (int i = 0; i < listXsize[0]; i++)
      if (listX[0][i] != listX[1][i])
        same = 0;
    if (same) {
      StorablePicture *t = listX[1][0];
      listX[1][0] = listX[1][1];
      listX[1][1] = t;
    }
  }

  // A longer list is cut, but a shorter one keeps its size and is not padded. The slots behind the
  // end are cleared so that reordering finds null there and no leftover picture.
  for (int l = 0; l < 2; l++) {
    int active = img->num_ref_idx_active[l];
    if (listXsize[l] > active)
      listXsize[l] = active;
    for (int i = listXsize[l]; i < MAX_LIST_SIZE; i++)
      listX[l][i] = nullptr;
  }
}

// Lists 2 and 3 begin each pair with the top field, 4 and 5 with the bottom field. From a list 0
// of P and Q, list 2 becomes P top, P bottom, Q top, Q bottom, and list 4 has each pair the other
// way round. Entry k of the frame list is thus found at 2k and 2k + 1. The entries are copies, so
// a later change to lists 0 and 1 has no effect here.
void init_mbaff_field_lists(void)
{
  for (int l = 2; l < 6; l++) {
    for (int i = 0; i < MAX_LIST_SIZE; i++)
      listX[l][i] = nullptr;
    listXsize[l] = 0;
  }
  // Field macroblocks address twice as many entries as the frame lists hold; a frame slice
  // may use at most 16 references per list, which keeps them inside the tables.
  for (int l = 0; l < 2; l++)
    if (listXsize[l] > MAX_LIST_SIZE / 2)
      report_error_and_exit("init_mbaff_field_lists: more than 16 active references in a frame slice", 500);
  for (int l = 0; l < 2; l++) {
    for (int k = 0; k < listXsize[l]; k++) {
      // A frame list may contain gaps after reordering; each becomes two null entries, so that the
      // numbering of the following references stays right.
      StorablePicture *p = listX[l][k];
      listX[2 + l][2 * k] = p ? p->top_field : nullptr;
      listX[2 + l][2 * k + 1] = p ? p->bottom_field : nullptr;
      listX[4 + l][2 * k] = p ? p->bottom_field : nullptr;
      listX[4 + l][2 * k + 1] = p ? p->top_field : nullptr;
    }
    listXsize[2 + l] = listXsize[4 + l] = 2 * listXsize[l];
  }
}

// ---------------------------------------------------------------------------------------------
// Reordering

StorablePicture *find_short_term_picture(long long picNum)
{
  // Returns null if no picture carries the number. The search follows img->structure, which has to
  // match the structure init_lists numbered for, otherwise frame and field numbers would be mixed
  // up.
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ref[i];
    if (img->structure == FRAME) {
      if (f->is_reference == 3 && f->frame != nullptr && !f->frame->is_long_term && f->frame->pic_num == picNum)
        return f->frame;
    } else {
      if ((f->is_reference & 1) && f->top_field != nullptr && !f->top_field->is_long_term &&
          f->top_field->pic_num == picNum)
        return f->top_field;
      if ((f->is_reference & 2) && f->bottom_field != nullptr && !f->bottom_field->is_long_term &&
          f->bottom_field->pic_num == picNum)
        return f->bottom_field;
    }
  }
  return nullptr;
}

StorablePicture *find_long_term_picture(long long LongtermPicNum)
{
  // The counterpart for long-term pictures. It searches fs_ltref and compares long_term_pic_num,
  // so an equal short-term number cannot match.
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ltref[i];
    if (img->structure == FRAME) {
      if (f->is_reference == 3 && f->frame != nullptr && f->frame->is_long_term &&
          f->frame->long_term_pic_num == LongtermPicNum)
        return f->frame;
    } else {
      if ((f->is_reference & 1) && f->top_field != nullptr && f->top_field->is_long_term &&
          f->top_field->long_term_pic_num == LongtermPicNum)
        return f->top_field;
      if ((f->is_reference & 2) && f->bottom_field != nullptr && f->bottom_field->is_long_term &&
          f->bottom_field->long_term_pic_num == LongtermPicNum)
        return f->bottom_field;
    }
  }
  return nullptr;
}

// Puts the picture at refIdxLX, shifts the rest down and drops the later copy of the same
// picture. The list has MAX_LIST_SIZE entries and n stays below it.
static void place_entry(StorablePicture **list, int n, int *refIdxLX, StorablePicture *pic, int long_term,
                        long long num)
{
  // The shift also writes slot n + 1, one past the active range, so that the last picture is not
  // lost while the duplicate is still in the list; the list needs room for it. Moving C to the
  // front of A, B, C, D first gives C, A, B, C, D, then the loop below closes the gap to C, A, B,
  // D.
  for (int c = n + 1; c > *refIdxLX; c--)
    list[c] = list[c - 1];
  list[(*refIdxLX)++] = pic;
  // Reads at c and writes at nIdx, which never overtakes c, so the list can be compacted in place.
  int nIdx = *refIdxLX;
  for (int c = *refIdxLX; c <= n + 1; c++) {
    StorablePicture *p = list[c];
    if (p == nullptr)
      continue;
    // A short-term and a long-term picture may carry the same number, so the kind is compared
    // along with it.
    int other = long_term ? (!p->is_long_term || p->long_term_pic_num != num)
                          : (p->is_long_term || p->pic_num != num);
    if (other)
      list[nIdx++] = p;
  }
}

// Carries out the commands in order; each puts one picture at the next index, starting from 0.
// Commands 0 and 1 subtract from or add to a running picture number, 2 names a long-term picture,
// and 3 ends the list. The size becomes n + 1 even if the initial list was shorter, so slots
// without a picture remain null and users of the list must expect that.
void reorder_ref_pic_list(StorablePicture **list, int *list_size, int num_ref_idx_lX_active_minus1,
                          int *remapping_of_pic_nums_idc, int *abs_diff_pic_num_minus1,
                          int *long_term_pic_idx)
{
  long long maxPicNum, currPicNum;
  if (img->structure == FRAME) {
    maxPicNum = img->MaxFrameNum;
    currPicNum = img->frame_num;
  } else {
    // Fields count twice as finely as frames, and the current field has the odd number, in line
    // with compute_picture_numbers.
    maxPicNum = 2LL * img->MaxFrameNum;
    currPicNum = 2LL * img->frame_num + 1;
  }
  const int n = num_ref_idx_lX_active_minus1;
  long long picNumLXPred = currPicNum;
  int refIdxLX = 0;
  // The command arrays hold n + 2 entries and end with 3 (the header reader refuses more).
  for (int i = 0; i <= n + 1 && remapping_of_pic_nums_idc[i] != 3; i++) {
    int idc = remapping_of_pic_nums_idc[i];
    if (idc > 3 || idc < 0)
      report_error_and_exit("Invalid remapping_of_pic_nums_idc command", 500);
    // After n + 1 placements only the end mark may follow. The loop bound lets one more entry be
    // read so that a surplus command is noticed here.
    if (refIdxLX > n)
      report_error_and_exit("ref_pic_list_reordering: more commands than active references", 500);
    if (idc < 2) {
      // Widened before adding 1, so the largest 32-bit difference does not overflow.
      long long diff = (long long)(unsigned)abs_diff_pic_num_minus1[i] + 1;
      long long picNumLXNoWrap;
      if (idc == 0) {
        picNumLXNoWrap = picNumLXPred - diff;
        if (picNumLXNoWrap < 0)
          picNumLXNoWrap += maxPicNum;
      } else {
        picNumLXNoWrap = picNumLXPred + diff;
        if (picNumLXNoWrap >= maxPicNum)
          picNumLXNoWrap -= maxPicNum;
      }
      // The next command continues from the unwrapped number, and long-term commands leave this
      // predictor alone.
      picNumLXPred = picNumLXNoWrap;
      // Brings the number into the range of frame_num_wrap. With maxPicNum 16 and currPicNum 2, a
      // difference of 4 gives -2, raised to 14 above and lowered to -2 again here, which is the
      // pic_num of a frame stored with frame_num 14.
      long long picNumLX = picNumLXNoWrap > currPicNum ? picNumLXNoWrap - maxPicNum : picNumLXNoWrap;
      place_entry(list, n, &refIdxLX, find_short_term_picture(picNumLX), 0, picNumLX);
    } else {
      long long lt = (long long)(unsigned)long_term_pic_idx[i];
      place_entry(list, n, &refIdxLX, find_long_term_picture(lt), 1, lt);
    }
  }
  *list_size = n + 1;
}

// Starts by freeing the previous arrays, so it can be called for slice after slice, but the six
// pointers must be null or valid the first time. The slice type and the active counts have to be
// known already. The entries start as 0, which is a command and not the end mark, so a 3 must be
// written before reorder_ref_pic_list reads them.
void alloc_ref_pic_list_reordering_buffer(Slice *currSlice)
{
  free_ref_pic_list_reordering_buffer(currSlice);
  static const char *const tags[6] = {
    "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l0",
    "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l0",
    "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l0",
    "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l1",
    "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l1",
    "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l1"};
  int **arrays[6] = {&currSlice->remapping_of_pic_nums_idc_l0, &currSlice->abs_diff_pic_num_minus1_l0,
                     &currSlice->long_term_pic_idx_l0,         &currSlice->remapping_of_pic_nums_idc_l1,
                     &currSlice->abs_diff_pic_num_minus1_l1, &currSlice->long_term_pic_idx_l1};
  // P and SP slices get the three arrays of list 0, B slices all six, and intra slices none;
  // whatever is left out stays null.
  int has0 = img->type != I_SLICE && img->type != SI_SLICE;
  int has1 = img->type == B_SLICE;
  for (int i = 0; i < 6; i++) {
    int present = i < 3 ? has0 : has1;
    if (!present)
      continue;
    // one spare entry beyond the command count keeps the reorder loop's end test in bounds
    int size = (i < 3 ? img->num_ref_idx_active[0] : img->num_ref_idx_active[1]) + 2;
    *arrays[i] = (int *)calloc((size_t)size, sizeof(int));
    if (*arrays[i] == nullptr)
      exit_out_of_memory(tags[i]);
  }
}

// Resets the pointers after freeing, so a second call merely frees null, which does nothing.
void free_ref_pic_list_reordering_buffer(Slice *currSlice)
{
  int **arrays[6] = {&currSlice->remapping_of_pic_nums_idc_l0, &currSlice->abs_diff_pic_num_minus1_l0,
                     &currSlice->long_term_pic_idx_l0,         &currSlice->remapping_of_pic_nums_idc_l1,
                     &currSlice->abs_diff_pic_num_minus1_l1, &currSlice->long_term_pic_idx_l1};
  for (int i = 0; i < 6; i++) {
    free(*arrays[i]);
    *arrays[i] = nullptr;
  }
}
