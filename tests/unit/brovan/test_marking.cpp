// Reference marking over hand-made picture stores: sliding window, each memory management
// operation the encoder may issue, IDR marking, and the views of short- and long-term slots.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "global.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "parset.h"

namespace {

// Calls the marking functions on the global dpb, with its three arrays pointed at the fixture's
// own. Tests fill slots in order with frame(), queue commands with mmco() or mmco3(), and pass the
// current picture separately: it never enters a slot, so each test frees it. The limit is two
// reference frames unless a test raises it.
class MarkingTest : public testing::Test {
 protected:
  ImageState saved_img;
  DecodedPictureBuffer saved_dpb;
  SequenceParameterSet sps;
  SequenceParameterSet *saved_sps;
  Picture picture;
  int saved_log2;
  FrameStore *slots[16], *refs[16], *ltrefs[16];

  void SetUp() override
  {
    saved_img = *img;
    saved_dpb = dpb;
    saved_sps = active_sps;
    saved_log2 = log2_max_frame_num_minus4;
    // Gives frame numbers 4 bits, so they run from 0 to 15; the tests stay well below the wrap.
    log2_max_frame_num_minus4 = 0;
    memset(img, 0, sizeof *img);
    memset(&dpb, 0, sizeof dpb);
    memset(&sps, 0, sizeof sps);
    memset(&picture, 0, sizeof picture);
    sps.num_ref_frames = 2;
    active_sps = &sps;
    img->currentPicture = &picture;
    dpb.fs = slots;
    dpb.fs_ref = refs;
    dpb.fs_ltref = ltrefs;
    dpb.size = 16;
    for (auto &s : slots)
      s = alloc_frame_store();
  }
  void TearDown() override
  {
    for (auto &s : slots)
      free_frame_store(s);
    // Commands that marking did not consume, as after a death test, are still queued. They must go
    // before img is restored, which overwrites the list head.
    while (img->dec_ref_pic_marking_buffer) {
      MmcoCommand *n = img->dec_ref_pic_marking_buffer->next;
      free(img->dec_ref_pic_marking_buffer);
      img->dec_ref_pic_marking_buffer = n;
    }
    *img = saved_img;
    dpb = saved_dpb;
    active_sps = saved_sps;
    log2_max_frame_num_minus4 = saved_log2;
  }
  // calloc leaves the sample planes and motion arrays null, so marking sees pictures that carry
  // only their numbers and flags.
  static StorablePicture *pic(int structure, int frame_num, int pic_num)
  {
    StorablePicture *p = (StorablePicture *)calloc(1, sizeof(StorablePicture));
    p->structure = structure;
    p->frame_num = frame_num;
    p->pic_num = pic_num;
    p->used_for_reference = 1;
    return p;
  }
  // The next slot becomes a reference frame with both fields (pic_num = frame_num for frames,
  // field pic_nums as for a top field being coded); lt >= 0 makes it long-term with that index.
  FrameStore *frame(int frame_num, int lt = -1)
  {
    // used_size grows with each call, so the order of the calls is the slot order. In the masks
    // below, bit 0 is the top field and bit 1 the bottom field; 3 is both.
    FrameStore *fs = dpb.fs[dpb.used_size++];
    fs->is_used = fs->is_reference = fs->is_orig_reference = 3;
    fs->frame_num = frame_num;
    fs->frame = pic(FRAME, frame_num, frame_num);
    // Fields of the same parity as the current one get odd numbers: frame 2 has top field 5 and
    // bottom field 4.
    fs->top_field = pic(TOP_FIELD, frame_num, 2 * frame_num + 1);
    fs->bottom_field = pic(BOTTOM_FIELD, frame_num, 2 * frame_num);
    fs->frame->top_field = fs->top_field;
    fs->frame->bottom_field = fs->bottom_field;
    if (lt >= 0) {
      fs->is_long_term = 3;
      fs->long_term_frame_idx = lt;
      for (StorablePicture *p : {fs->frame, fs->top_field, fs->bottom_field}) {
        p->is_long_term = 1;
        p->long_term_frame_idx = lt;
        p->long_term_pic_num = lt;
      }
    }
    // The reference lists and their counts are derived from the slots' flags, so they are rebuilt
    // after each new slot.
    rebuild_fs_ref();
    rebuild_fs_ltref();
    return fs;
  }
  // Appends a command at the tail, because marking works through the list in order. The one
  // operand goes into all three operand fields, and the operation decides which of them is read.
  void mmco(int op, int a = 0)
  {
    MmcoCommand *c = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
    c->memory_management_control_operation = op;
    c->difference_of_pic_nums_minus1 = a;
    c->long_term_pic_num = a;
    c->max_long_term_frame_idx_plus1 = a;
    MmcoCommand **tail = &img->dec_ref_pic_marking_buffer;
    while (*tail)
      tail = &(*tail)->next;
    *tail = c;
  }
  void mmco3(int diff, int idx)
  {
    mmco(3, diff);
    // The command just queued is the last one, so the index is set there and not at the head.
    MmcoCommand *c = img->dec_ref_pic_marking_buffer;
    while (c->next)
      c = c->next;
    c->long_term_frame_idx = idx;
  }
};

}  // namespace

TEST_F(MarkingTest, SlidingWindowUnmarksLowestSlotNotLowestFrameNum)
{
  // The two frames fill the limit of 2. Slot 0 goes although its frame_num 5 is above the 3 in
  // slot 1: the choice follows slot order.
  FrameStore *a = frame(5), *b = frame(3);
  StorablePicture *cur = pic(FRAME, 6, 6);
  sliding_window_marking(cur);
  EXPECT_EQ(a->is_reference, 0);
  EXPECT_EQ(a->frame->used_for_reference, 0);
  EXPECT_EQ(a->top_field->used_for_reference, 0);
  EXPECT_EQ(b->is_reference, 3);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 1u);
  EXPECT_EQ(dpb.fs_ref[0], b);
  EXPECT_EQ(cur->is_long_term, 0);
  free(cur);
}

TEST_F(MarkingTest, SlidingWindowCountsLongTermAndWaitsUntilFull)
{
  FrameStore *a = frame(1);
  StorablePicture *cur = pic(FRAME, 2, 2);
  // One reference frame of two: there is still room, so nothing is unmarked.
  sliding_window_marking(cur);
  EXPECT_EQ(a->is_reference, 3);
  frame(0, 0);
  sliding_window_marking(cur);  // one short-term plus one long-term fill the two frames
  EXPECT_EQ(a->is_reference, 0);
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 1u);
  free(cur);
}

TEST_F(MarkingTest, UnmarkStoreReleasesReferencePlanes)
{
  FrameStore *a = frame(1);
  get_mem2Dpel(&a->frame->imgY_qpel, 8, 8);
  get_mem2Dpel(&a->top_field->imgY_qpel, 8, 8);
  get_mem3Dint64(&a->frame->ref_pic_id, 6, 2, 2);
  unmark_store(a);
  EXPECT_EQ(a->frame->imgY_qpel, nullptr);
  EXPECT_EQ(a->top_field->imgY_qpel, nullptr);
  EXPECT_EQ(a->frame->ref_pic_id, nullptr);
  EXPECT_EQ(a->is_reference, 0);
  // Unmarking clears the current reference state only; the record that the store was once a
  // reference stays.
  EXPECT_EQ(a->is_orig_reference, 3);
}

TEST_F(MarkingTest, Mmco1FrameAndNoMatch)
{
  FrameStore *a = frame(2), *b = frame(4);
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(FRAME, 5, 5);
  mmco(1, 6);  // picNumX -2: nothing
  // An operand d selects picNumX = CurrPicNum - (d + 1), here 5 - 7 = -2. An unmatched number is
  // passed over without an error for operation 1.
  adaptive_marking(cur);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 2u);
  mmco(1, 2);  // picNumX 2
  mmco(0);
  adaptive_marking(cur);
  EXPECT_EQ(a->is_reference, 0);
  EXPECT_EQ(b->is_reference, 3);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 1u);
  // Marking frees the commands it has carried out, so a later picture does not repeat them.
  EXPECT_EQ(img->dec_ref_pic_marking_buffer, nullptr);
  free(cur);
}

TEST_F(MarkingTest, Mmco1FieldUnmarksOneField)
{
  FrameStore *a = frame(2);
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(TOP_FIELD, 3, 7);
  mmco(1, 1);  // CurrPicNum 7, picNumX 5: the top field of frame 2
  adaptive_marking(cur);
  // Only the bottom field's bit is left. The frame as a whole can no longer be a reference, yet
  // the store still counts as one in the buffer.
  EXPECT_EQ(a->is_reference, 2);
  EXPECT_EQ(a->top_field->used_for_reference, 0);
  EXPECT_EQ(a->frame->used_for_reference, 0);
  EXPECT_EQ(a->bottom_field->used_for_reference, 1);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 1u);
  free(cur);
}

TEST_F(MarkingTest, Mmco3AssignsLongTermAndMmco2RemovesIt)
{
  FrameStore *a = frame(2), *b = frame(4);
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(FRAME, 5, 5);
  mmco3(2, 1);  // picNumX 2 -> long-term index 1
  adaptive_marking(cur);
  EXPECT_EQ(a->is_long_term, 3);
  EXPECT_EQ(a->frame->long_term_pic_num, 1);
  EXPECT_EQ(a->bottom_field->is_long_term, 1);
  // The store has moved from the short-term list to the long-term one, so b becomes the first
  // short-term entry.
  EXPECT_EQ(dpb.ref_frames_in_buffer, 1u);
  EXPECT_EQ(dpb.fs_ref[0], b);
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 1u);
  // For frames the long-term picture number equals the index, so operand 1 finds the frame marked
  // above.
  mmco(2, 1);
  adaptive_marking(cur);
  EXPECT_EQ(a->is_long_term, 0);
  EXPECT_EQ(a->frame->used_for_reference, 0);
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 0u);
  free(cur);
}

TEST_F(MarkingTest, Mmco3ReplacesHolderOfTheIndex)
{
  sps.num_ref_frames = 3;
  FrameStore *old = frame(1, 0), *a = frame(3);
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(FRAME, 4, 4);
  // picNumX is 4 - 1 = 3, which is frame a. Index 0 is already held by old, which must lose its
  // marking first, since an index belongs to one frame at a time.
  mmco3(0, 0);
  adaptive_marking(cur);
  EXPECT_EQ(old->is_long_term, 0);
  EXPECT_EQ(old->frame->used_for_reference, 0);
  EXPECT_EQ(a->is_long_term, 3);
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 1u);
  EXPECT_EQ(dpb.fs_ltref[0], a);
  free(cur);
}

TEST_F(MarkingTest, Mmco3FieldWithOtherIndexWarns)
{
  FrameStore *a = frame(2);
  a->is_long_term = 1;  // the top field already long-term with index 0
  a->top_field->is_long_term = 1;
  a->long_term_frame_idx = 0;
  // The flags were changed by hand after frame() built the lists, so they are rebuilt to match.
  rebuild_fs_ref();
  rebuild_fs_ltref();
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(TOP_FIELD, 3, 7);
  mmco3(2, 1);  // picNumX 4: the bottom field of frame 2
  testing::internal::CaptureStdout();
  adaptive_marking(cur);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning: assigning long_term_frame_idx different from other field\n"),
            std::string::npos);
  EXPECT_EQ(a->bottom_field->is_long_term, 1);
  EXPECT_EQ(a->bottom_field->long_term_pic_num, 3);
  // The mismatch only warns: marking goes on, and the store takes the new index.
  EXPECT_EQ(a->long_term_frame_idx, 1);
  free(cur);
}

TEST_F(MarkingTest, Mmco3FieldNotFoundIsFatal)
{
  frame(2);
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(TOP_FIELD, 3, 7);
  // picNumX is 7 - 10 = -3, while the fields of frame 2 are 5 and 4. Unlike operation 1, a missing
  // field ends the program here.
  mmco3(9, 0);
  EXPECT_EXIT(adaptive_marking(cur), testing::ExitedWithCode(200),
              "field for long term marking not found");
  free(cur);
}

TEST_F(MarkingTest, Mmco4ZeroDropsAllLongTerm)
{
  sps.num_ref_frames = 3;
  FrameStore *l0 = frame(1, 0), *l1 = frame(2, 1), *s = frame(3);
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(FRAME, 4, 4);
  // The operand is the highest allowed index plus 1, so 1 keeps index 0 and 0 allows none, which
  // is stored as -1.
  mmco(4, 1);  // indices above 0 go
  adaptive_marking(cur);
  EXPECT_EQ(l1->is_long_term, 0);
  EXPECT_EQ(l0->is_long_term, 3);
  EXPECT_EQ(dpb.max_long_term_pic_idx, 0);
  mmco(4, 0);
  adaptive_marking(cur);
  EXPECT_EQ(l0->is_long_term, 0);
  EXPECT_EQ(dpb.max_long_term_pic_idx, -1);
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 0u);
  EXPECT_EQ(s->is_reference, 3);
  free(cur);
}

TEST_F(MarkingTest, Mmco5ResetsOrderCountsAndUnmarksAll)
{
  FrameStore *a = frame(1), *l = frame(0, 0);
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(FRAME, 4, 4);
  cur->top_poc = 10;
  cur->bottom_poc = 11;
  cur->poc = 10;
  mmco(5);
  adaptive_marking(cur);
  // The picture's own order count 10 is taken off both fields: 10 becomes 0 and 11 becomes 1, so
  // their distance is kept. img gets the same values.
  EXPECT_EQ(cur->top_poc, 0);
  EXPECT_EQ(cur->bottom_poc, 1);
  EXPECT_EQ(cur->poc, 0);
  EXPECT_EQ(cur->frame_num, 0);
  EXPECT_EQ(img->ThisPOC, 0);
  EXPECT_EQ(img->bottompoc, 1);
  EXPECT_EQ(img->last_has_mmco_5, 1);
  EXPECT_EQ(a->is_reference, 0);
  EXPECT_EQ(l->is_long_term, 0);
  free(cur);
}

TEST_F(MarkingTest, Mmco6MarksCurrentLongTerm)
{
  FrameStore *old = frame(1, 2);
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(FRAME, 4, 4);
  mmco(6);
  // This is the only command queued, so the head is the one to change. The earlier holder of index
  // 2 has to give it up to the current picture.
  img->dec_ref_pic_marking_buffer->long_term_frame_idx = 2;
  adaptive_marking(cur);
  EXPECT_EQ(cur->is_long_term, 1);
  EXPECT_EQ(cur->long_term_frame_idx, 2);
  EXPECT_EQ(old->is_long_term, 0);
  free(cur);
}

TEST_F(MarkingTest, BadOperationsAreFatal)
{
  img->adaptive_ref_pic_buffering_flag = 1;
  StorablePicture *cur = pic(FRAME, 4, 4);
  mmco(0);
  mmco(1, 0);
  // An exit status keeps only the low 8 bits, so code 500 arrives as 244.
  EXPECT_EXIT(adaptive_marking(cur), testing::ExitedWithCode(500 & 255),
              "memory_management_control_operation = 0 not last operation in buffer");
  // The death test ran in a child process, so both commands are still queued here. A fresh fixture
  // empties the list; cur belongs to the test and survives.
  TearDown();
  SetUp();
  img->adaptive_ref_pic_buffering_flag = 1;
  mmco(7);
  EXPECT_EXIT(adaptive_marking(cur), testing::ExitedWithCode(500 & 255),
              "invalid memory_management_control_operation in buffer");
  free(cur);
}

TEST_F(MarkingTest, IdrWithoutOutputDropsEverything)
{
  frame(1);
  frame(2, 0);
  picture.idr_flag = 1;
  img->no_output_of_prior_pics_flag = 1;
  img->long_term_reference_flag = 1;
  StorablePicture *cur = pic(FRAME, 0, 0);
  idr_marking(cur);
  EXPECT_EQ(dpb.used_size, 0u);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 0u);
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 0u);
  EXPECT_EQ(dpb.fs[0]->frame, nullptr);
  // The lowest possible value, so no order count after the IDR picture can lie below it.
  EXPECT_EQ(dpb.last_output_poc, INT_MIN);
  EXPECT_EQ(dpb.max_long_term_pic_idx, 0);
  EXPECT_EQ(cur->is_long_term, 1);
  // Without the flag the IDR picture is short-term and no long-term index is allowed (-1); with
  // it, the picture itself took index 0.
  img->long_term_reference_flag = 0;
  idr_marking(cur);
  EXPECT_EQ(dpb.max_long_term_pic_idx, -1);
  EXPECT_EQ(cur->is_long_term, 0);
  free(cur);
}
