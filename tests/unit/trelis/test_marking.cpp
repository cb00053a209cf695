// Reference marking: the sliding window and each memory management control operation, for
// frames and fields, and what bad operations lead to.
#include "test_dpb_support.h"

#include <climits>

namespace {

class MarkingTest : public DpbTest {
protected:
  // Reference frames with frame_num 0 (IDR) .. count - 1, POC 2 x frame_num.
  void store_reference_frames(int count)
  {
    store_picture_in_dpb(idr(0, 0));
    for (int n = 1; n < count; n++)
      store_picture_in_dpb(frame(2 * n, n, 1, n));
  }

  static int is_short_term_store(int frame_num)
  {
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
      if (dpb.fs_ref[i]->frame_num == frame_num)
        return 1;
    return 0;
  }

  static int is_long_term_store(int frame_num)
  {
    for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
      if (dpb.fs_ltref[i]->frame_num == frame_num)
        return 1;
    return 0;
  }

  // Field pairs with frame_num 0 (IDR top field) .. count - 1, all reference fields.
  void store_reference_field_pairs(int count)
  {
    sps_.frame_mbs_only_flag = 0;
    for (int n = 0; n < count; n++) {
      StorablePicture *top = picture(TOP_FIELD, 4 * n, n, 1, n);
      top->idr_flag = n == 0;
      store_picture_in_dpb(top);
      store_picture_in_dpb(picture(BOTTOM_FIELD, 4 * n + 1, n, 1, n));
    }
  }

  // Field picture numbers as list construction gives them for a current field of the given
  // parity (no frame_num wrap): 2 x frame_num + 1 for the same parity, 2 x frame_num else.
  static void number_fields_for(int current_structure)
  {
    for (unsigned i = 0; i < dpb.used_size; i++) {
      FrameStore *f = dpb.fs[i];
      if (f->top_field)
        f->top_field->pic_num = 2 * f->frame_num + (current_structure == TOP_FIELD);
      if (f->bottom_field)
        f->bottom_field->pic_num = 2 * f->frame_num + (current_structure == BOTTOM_FIELD);
    }
  }
};

struct WindowCase {
  int stored;          // short-term frames stored before the new one
  int oldest_unmarked; // the earliest store loses its mark
};

class SlidingWindowTest : public MarkingTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(SlidingWindowTest, UnmarksTheEarliestShortTermStoreOnlyWhenFull)
{
  start(5, 4);
  store_reference_frames(GetParam().stored);
  store_picture_in_dpb(frame(100, GetParam().stored, 1, 9));
  EXPECT_EQ(is_short_term_store(0), !GetParam().oldest_unmarked);
  EXPECT_EQ(dpb.ref_frames_in_buffer, (unsigned)(GetParam().oldest_unmarked ? 4 : GetParam().stored + 1));
  EXPECT_EQ(store_with_frame_num(0)->is_reference, GetParam().oldest_unmarked ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(Window, SlidingWindowTest, ::testing::Values(WindowCase{4, 1}, WindowCase{3, 0}));

TEST_F(MarkingTest, SlidingWindowLeavesLongTermFramesAlone)
{
  start(4, 2);
  StorablePicture *i = idr(0, 0);
  i->long_term_reference_flag = 1;
  store_picture_in_dpb(i);
  store_picture_in_dpb(frame(2, 1, 1, 1));
  store_picture_in_dpb(frame(4, 2, 1, 2));   // window: 1 long + 1 short is full
  EXPECT_TRUE(is_long_term_store(0));
  EXPECT_FALSE(is_short_term_store(1));
  EXPECT_TRUE(is_short_term_store(2));
}

// The second field of a pair is stored without the window: with one reference frame allowed
// the window must not unmark the first field of the same frame.
TEST_F(MarkingTest, SlidingWindowSkipsTheSecondField)
{
  set_format(16, 32, 8);
  start(3, 1);
  store_reference_field_pairs(2);
  FrameStore *f1 = store_with_frame_num(1);
  EXPECT_EQ(f1->is_reference, 3);
  EXPECT_EQ(store_with_frame_num(0)->is_reference, 0);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 1u);
}

TEST_F(MarkingTest, Mmco1UnmarksTheNamedFrameAndReleasesItsIds)
{
  start(4, 3);
  store_reference_frames(3);
  StorablePicture *p = frame(6, 3, 1, 3);
  add_mmco(p, 1, 1);            // picNumX = 3 - 2 = 1
  add_mmco(p, 0);
  store_picture_in_dpb(p);
  EXPECT_TRUE(is_short_term_store(0));
  EXPECT_FALSE(is_short_term_store(1));
  EXPECT_TRUE(is_short_term_store(2));
  EXPECT_EQ(store_with_frame_num(1)->frame->ref_pic_id, nullptr);
  EXPECT_EQ(store_with_frame_num(1)->frame->ref_id, nullptr);
  EXPECT_EQ(p->dec_ref_pic_marking_buffer, nullptr);
}

TEST_F(MarkingTest, Mmco1NamingNoPictureDoesNothing)
{
  start(5, 5);
  store_reference_frames(3);
  StorablePicture *p = frame(6, 3, 1, 3);
  add_mmco(p, 1, 7);            // picNumX -5
  add_mmco(p, 0);
  store_picture_in_dpb(p);
  StorablePicture *q = frame(8, 4, 1, 4);
  add_mmco(q, 1, INT_MAX);      // far below any picture number, without overflow
  add_mmco(q, 0);
  store_picture_in_dpb(q);
  for (int n = 0; n < 5; n++)
    EXPECT_TRUE(is_short_term_store(n)) << n;
}

TEST_F(MarkingTest, Mmco1OnAFieldUnmarksOnlyThatField)
{
  set_format(16, 32, 8);
  start(4, 3);
  store_reference_field_pairs(1);
  StorablePicture *top = picture(TOP_FIELD, 4, 1, 1, 1);
  number_fields_for(TOP_FIELD);      // frame 0: top 1, bottom 0
  add_mmco(top, 1, 2);               // CurrPicNum 3, picNumX 0: the bottom field of frame 0
  add_mmco(top, 0);
  store_picture_in_dpb(top);
  FrameStore *f = store_with_frame_num(0);
  EXPECT_EQ(f->is_reference, 1);
  EXPECT_EQ(f->bottom_field->used_for_reference, 0);
  EXPECT_EQ(f->top_field->used_for_reference, 1);
  EXPECT_EQ(f->frame->used_for_reference, 0);
  EXPECT_TRUE(is_short_term_store(0));
}

TEST_F(MarkingTest, Mmco2UnmarksALongTermFrame)
{
  start(4, 3);
  StorablePicture *i = idr(0, 0);
  i->long_term_reference_flag = 1;
  store_picture_in_dpb(i);
  store_picture_in_dpb(frame(2, 1, 1, 1));
  EXPECT_TRUE(is_long_term_store(0));
  StorablePicture *p = frame(4, 2, 1, 2);
  add_mmco(p, 2, 0);
  add_mmco(p, 0);
  store_picture_in_dpb(p);
  EXPECT_FALSE(is_long_term_store(0));
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 0u);
  EXPECT_EQ(store_with_frame_num(0)->is_long_term, 0);
}

TEST_F(MarkingTest, Mmco2OnAFieldUnmarksOnlyThatLongTermField)
{
  set_format(16, 32, 8);
  sps_.frame_mbs_only_flag = 0;
  start(4, 3);
  StorablePicture *top = picture(TOP_FIELD, 0, 0, 1, 0);
  top->idr_flag = 1;
  top->long_term_reference_flag = 1;
  store_picture_in_dpb(top);
  StorablePicture *bottom = picture(BOTTOM_FIELD, 1, 0, 1, 0);
  add_mmco(bottom, 6, 0);       // the second field joins index 0
  add_mmco(bottom, 0);
  store_picture_in_dpb(bottom);
  FrameStore *f = store_with_frame_num(0);
  ASSERT_EQ(f->is_long_term, 3);
  // Long-term picture numbers for a current top field: 1 for the top field, 0 for the bottom.
  f->top_field->long_term_pic_num = 1;
  f->bottom_field->long_term_pic_num = 0;
  StorablePicture *next = picture(TOP_FIELD, 4, 1, 1, 1);
  add_mmco(next, 2, 0);
  add_mmco(next, 0);
  store_picture_in_dpb(next);
  EXPECT_EQ(f->is_long_term, 1);
  EXPECT_EQ(f->is_reference, 1);
  EXPECT_EQ(f->bottom_field->used_for_reference, 0);
  EXPECT_EQ(f->top_field->is_long_term, 1);
  EXPECT_EQ(f->frame->is_long_term, 0);
  EXPECT_TRUE(is_long_term_store(0));
}

TEST_F(MarkingTest, Mmco3And4AssignLongTermAndAnIndexMovesToTheNewFrame)
{
  start(4, 3);
  store_reference_frames(2);
  StorablePicture *p = frame(4, 2, 1, 2);
  add_mmco(p, 4, 2);            // MaxLongTermFrameIdx 1
  add_mmco(p, 3, 1, 1);         // picNumX 0 -> index 1
  add_mmco(p, 0);
  store_picture_in_dpb(p);
  EXPECT_EQ(dpb.max_long_term_pic_idx, 1);
  EXPECT_TRUE(is_long_term_store(0));
  EXPECT_FALSE(is_short_term_store(0));
  EXPECT_EQ(store_with_frame_num(0)->long_term_frame_idx, 1);
  EXPECT_EQ(store_with_frame_num(0)->frame->long_term_pic_num, 1);

  StorablePicture *q = frame(6, 3, 1, 3);
  add_mmco(q, 3, 1, 1);         // picNumX 1 -> index 1, which frame 0 holds
  add_mmco(q, 0);
  store_picture_in_dpb(q);
  EXPECT_FALSE(is_long_term_store(0));
  EXPECT_EQ(store_with_frame_num(0) ? store_with_frame_num(0)->is_reference : 0, 0);
  EXPECT_TRUE(is_long_term_store(1));
}

TEST_F(MarkingTest, Mmco3OnFieldsOfTheSameFrameKeepsTheFirstLongTerm)
{
  set_format(16, 32, 8);
  start(4, 4);
  store_reference_field_pairs(2);
  number_fields_for(TOP_FIELD);     // frame 0: top 1, bottom 0; frame 1: top 3, bottom 2
  StorablePicture *top = picture(TOP_FIELD, 8, 2, 1, 2);
  add_mmco(top, 4, 2);
  add_mmco(top, 3, 3, 0);           // CurrPicNum 5: picNumX 1, the top field of frame 0
  add_mmco(top, 3, 4, 0);           // picNumX 0, the bottom field of frame 0, same index
  add_mmco(top, 0);
  store_picture_in_dpb(top);
  FrameStore *f = store_with_frame_num(0);
  EXPECT_EQ(f->is_long_term, 3);
  EXPECT_EQ(f->is_reference, 3);
  EXPECT_EQ(f->frame->is_long_term, 1);
  EXPECT_EQ(f->top_field->long_term_pic_num, 1);      // same parity as the current field
  EXPECT_EQ(f->bottom_field->long_term_pic_num, 0);
  EXPECT_TRUE(is_long_term_store(0));
}

// The index is held by the bottom field of frame 0 alone and goes to the top field of frame 1:
// only that long-term field loses its mark; the short-term top field of frame 0 stays one.
TEST_F(MarkingTest, Mmco3OnAFieldOfAnotherFrameWithTheIndexUnmarksOnlyTheOldField)
{
  set_format(16, 32, 8);
  start(4, 4);
  store_reference_field_pairs(2);
  number_fields_for(TOP_FIELD);
  StorablePicture *top = picture(TOP_FIELD, 8, 2, 1, 2);
  add_mmco(top, 4, 2);
  add_mmco(top, 3, 4, 0);           // picNumX 0: bottom field of frame 0 -> index 0
  add_mmco(top, 3, 1, 0);           // picNumX 3: top field of frame 1 -> index 0
  add_mmco(top, 0);
  store_picture_in_dpb(top);
  FrameStore *f0 = store_with_frame_num(0);
  EXPECT_EQ(f0->is_long_term, 0);
  EXPECT_EQ(f0->is_reference, 1);
  EXPECT_EQ(f0->bottom_field->used_for_reference, 0);
  EXPECT_EQ(f0->top_field->used_for_reference, 1);
  EXPECT_FALSE(is_long_term_store(0));
  EXPECT_TRUE(is_short_term_store(0));
  FrameStore *f1 = store_with_frame_num(1);
  EXPECT_EQ(f1->is_long_term, 1);
  EXPECT_EQ(f1->long_term_frame_idx, 0);
  EXPECT_TRUE(is_long_term_store(1));
  EXPECT_TRUE(is_short_term_store(1));   // its bottom field is still short-term
}

TEST_F(MarkingTest, Mmco3OnAFieldThatDoesNotExistIsFatal)
{
  set_format(16, 32, 8);
  start(4, 4);
  store_reference_field_pairs(1);
  number_fields_for(TOP_FIELD);
  StorablePicture *top = picture(TOP_FIELD, 8, 1, 1, 2);
  add_mmco(top, 4, 2);
  add_mmco(top, 3, 0, 0);           // picNumX 2: no such field
  add_mmco(top, 0);
  EXPECT_EXIT(store_picture_in_dpb(top), ::testing::ExitedWithCode(200), "field for long term marking not found");
  free_storable_picture(top);   // only the child stored it
}

TEST_F(MarkingTest, Mmco4UnmarksFramesAboveTheNewMaximum)
{
  start(4, 3);
  StorablePicture *i = idr(0, 0);
  i->long_term_reference_flag = 1;
  store_picture_in_dpb(i);
  StorablePicture *p = frame(2, 1, 1, 1);
  add_mmco(p, 4, 2);
  add_mmco(p, 6, 1);
  add_mmco(p, 0);
  store_picture_in_dpb(p);
  EXPECT_TRUE(is_long_term_store(0));
  EXPECT_TRUE(is_long_term_store(1));
  EXPECT_EQ(store_with_frame_num(1)->is_long_term, 3);
  StorablePicture *q = frame(4, 2, 1, 2);
  add_mmco(q, 4, 1);            // MaxLongTermFrameIdx 0
  add_mmco(q, 0);
  store_picture_in_dpb(q);
  EXPECT_TRUE(is_long_term_store(0));
  EXPECT_FALSE(is_long_term_store(1));
  EXPECT_EQ(dpb.max_long_term_pic_idx, 0);
}

TEST_F(MarkingTest, Mmco5ResetsTheOrderCountsAndEmptiesTheStore)
{
  start(4, 3);
  store_reference_frames(3);
  StorablePicture *p = frame(8, 3, 1, 7);
  p->top_poc = 8;
  p->bottom_poc = 9;
  img_.toppoc = 8;
  img_.bottompoc = 9;
  img_.framepoc = 8;
  add_mmco(p, 5);
  add_mmco(p, 0);
  store_picture_in_dpb(p);
  EXPECT_EQ(p->top_poc, 0);
  EXPECT_EQ(p->bottom_poc, 1);
  EXPECT_EQ(p->poc, 0);
  EXPECT_EQ(p->frame_num, 0);
  EXPECT_EQ(p->pic_num, 0);
  EXPECT_EQ(img_.toppoc, 0);
  EXPECT_EQ(img_.bottompoc, 1);
  EXPECT_EQ(img_.framepoc, 0);
  EXPECT_EQ(img_.ThisPOC, 0);
  EXPECT_EQ(img_.previous_pic_had_mmco5, 1);
  // The three earlier frames were written by the flush; only the current one is stored.
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(dpb.used_size, 1u);
  EXPECT_EQ(dpb.fs[0]->frame, p);
}

TEST_F(MarkingTest, Mmco5OnATopFieldResetsItsOrderCount)
{
  set_format(16, 32, 8);
  start(4, 3);
  store_reference_field_pairs(1);
  StorablePicture *top = picture(TOP_FIELD, 6, 1, 1, 1);
  img_.toppoc = 6;
  add_mmco(top, 5);
  add_mmco(top, 0);
  store_picture_in_dpb(top);
  EXPECT_EQ(top->poc, 0);
  EXPECT_EQ(top->top_poc, 0);
  EXPECT_EQ(img_.toppoc, 0);
  EXPECT_EQ(img_.ThisPOC, 0);
  EXPECT_EQ(top->frame_num, 0);
  EXPECT_EQ(dpb.used_size, 1u);
  EXPECT_EQ(dpb.last_picture, dpb.fs[0]);
  EXPECT_EQ(output_bytes().size(), frame_bytes_420(16, 32));
}

TEST_F(MarkingTest, Mmco6MarksTheCurrentFrameLongTerm)
{
  start(4, 3);
  store_reference_frames(2);
  StorablePicture *p = frame(4, 2, 1, 2);
  add_mmco(p, 4, 1);
  add_mmco(p, 6, 0);
  add_mmco(p, 0);
  store_picture_in_dpb(p);
  EXPECT_TRUE(is_long_term_store(2));
  EXPECT_EQ(store_with_frame_num(2)->is_long_term, 3);
  EXPECT_EQ(store_with_frame_num(2)->long_term_frame_idx, 0);
}

TEST_F(MarkingTest, Mmco6OnTheSecondFieldKeepsTheFirstFieldsIndex)
{
  set_format(16, 32, 8);
  start(4, 3);
  store_reference_field_pairs(1);
  StorablePicture *top = picture(TOP_FIELD, 4, 1, 1, 1);
  add_mmco(top, 4, 1);
  add_mmco(top, 6, 0);
  add_mmco(top, 0);
  store_picture_in_dpb(top);
  StorablePicture *bottom = picture(BOTTOM_FIELD, 5, 1, 1, 1);
  add_mmco(bottom, 6, 0);
  add_mmco(bottom, 0);
  store_picture_in_dpb(bottom);
  FrameStore *f = store_with_frame_num(1);
  EXPECT_EQ(f->is_used, 3);
  EXPECT_EQ(f->is_long_term, 3);
  EXPECT_EQ(f->frame->is_long_term, 1);
}

TEST_F(MarkingTest, Mmco6BeyondTheReferenceCountIsFatal)
{
  start(4, 2);
  store_reference_frames(2);
  StorablePicture *p = frame(4, 2, 1, 2);
  add_mmco(p, 4, 1);
  add_mmco(p, 6, 0);
  add_mmco(p, 0);
  EXPECT_EXIT(store_picture_in_dpb(p), ::testing::ExitedWithCode(500 & 0xff),
              "Max. number of reference frames exceeded. Invalid stream.");
  free_storable_picture(p);
}

struct BadListCase {
  std::vector<std::vector<int>> ops;   // operation and its arguments
  int code;
  const char *message;
};

class BadMmcoTest : public MarkingTest, public ::testing::WithParamInterface<BadListCase> {};

TEST_P(BadMmcoTest, EndsWithTheMessageAndCode)
{
  start(4, 3);
  store_reference_frames(2);
  StorablePicture *p = frame(4, 2, 1, 2);
  for (const std::vector<int> &op : GetParam().ops)
    add_mmco(p, op[0], op.size() > 1 ? op[1] : 0, op.size() > 2 ? op[2] : 0);
  EXPECT_EXIT(store_picture_in_dpb(p), ::testing::ExitedWithCode(GetParam().code & 0xff), GetParam().message);
  free_storable_picture(p);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, BadMmcoTest,
    ::testing::Values(
        BadListCase{{{1, 0}, {0}, {1, 0}, {0}}, 500,
                    "memory_management_control_operation = 0 not last operation in buffer"},
        BadListCase{{{7}, {0}}, 500, "invalid memory_management_control_operation in buffer"},
        // No long-term indices have been set up (MaxLongTermFrameIdx "none").
        BadListCase{{{6, 0}, {0}}, 600, "long_term_frame_idx 0 outside 0 .. MaxLongTermFrameIdx \\(-1\\)"},
        BadListCase{{{4, 2}, {3, 0, 5}, {0}}, 600, "long_term_frame_idx 5 outside"},
        BadListCase{{{4, 2}, {6, -3}, {0}}, 600, "long_term_frame_idx -3 outside"},
        BadListCase{{{4, 4}, {0}}, 600, "max_long_term_frame_idx_plus1 4 outside 0 .. num_ref_frames \\(3\\)"},
        BadListCase{{{4, -1}, {0}}, 600, "max_long_term_frame_idx_plus1 -1 outside"}));

TEST_F(MarkingTest, IdrWithLongTermReferenceFlag)
{
  start(3, 2);
  StorablePicture *i = idr(0, 0);
  i->long_term_reference_flag = 1;
  store_picture_in_dpb(i);
  EXPECT_EQ(dpb.max_long_term_pic_idx, 0);
  EXPECT_TRUE(is_long_term_store(0));
  store_picture_in_dpb(idr(0, 1));
  EXPECT_EQ(dpb.max_long_term_pic_idx, -1);
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 0u);
  EXPECT_TRUE(is_short_term_store(0));
}

}  // namespace
