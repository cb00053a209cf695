// Reference list construction and reordering over hand-made picture stores: frame and field
// lists, P by picture number, B by order count, long-term pictures behind, the commands of
// the reordering.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "global.h"
#include "mbuffer.h"

namespace {

// Runs list construction and reordering on hand-built frame stores. SetUp saves the globals that
// the code under test works on (img, dpb, listX and its sizes) and points them at the fixture's
// own arrays. A test then adds stores with frame(), sets the current picture's fields in img,
// calls init_lists and compares what list() returns. frame() updates the buffer's counters, so
// stores must be added before the lists are built. TearDown deletes the pictures and stores and
// puts the globals back.
class ListsTest : public testing::Test {
 protected:
  ImageState saved_img;
  DecodedPictureBuffer saved_dpb;
  StorablePicture **saved_lists[6];
  int saved_sizes[6];
  int saved_log2;
  std::vector<FrameStore *> stores;
  // Holds each picture pic() makes, fields included, so that TearDown deletes each exactly once
  // although stores and frames also point to it.
  std::vector<StorablePicture *> pics;
  // Not cleared: only the entries below the matching dpb counters mean anything. frame() appends
  // without a bound check, so a test can make at most 16 stores.
  FrameStore *slots[16], *refs[16], *ltrefs[16];
  StorablePicture *lists[6][MAX_LIST_SIZE];

  void SetUp() override
  {
    // A shallow copy: what img's pointers refer to is not saved, only the pointers themselves.
    saved_img = *img;
    saved_dpb = dpb;
    memcpy(saved_lists, listX, sizeof saved_lists);
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    saved_log2 = log2_max_frame_num_minus4;
    log2_max_frame_num_minus4 = 0;  // MaxFrameNum 16
    memset(img, 0, sizeof *img);
    memset(&dpb, 0, sizeof dpb);
    memset(lists, 0, sizeof lists);
    dpb.fs = slots;
    dpb.fs_ref = refs;
    dpb.fs_ltref = ltrefs;
    dpb.size = 16;
    for (int l = 0; l < 6; l++)
      listX[l] = lists[l];
    // More than any test's references yield, so lists keep their full length unless a test lowers
    // these.
    img->num_ref_idx_active[0] = img->num_ref_idx_active[1] = 32;
  }
  void TearDown() override
  {
    for (auto *p : pics)
      delete p;
    for (auto *s : stores)
      delete s;
    *img = saved_img;
    dpb = saved_dpb;
    // The rows must leave the fixture's arrays here, as those are gone once the test object is
    // destroyed.
    memcpy(listX, saved_lists, sizeof saved_lists);
    memcpy(listXsize, saved_sizes, sizeof saved_sizes);
    log2_max_frame_num_minus4 = saved_log2;
  }
  StorablePicture *pic(int structure, int poc)
  {
    StorablePicture *p = new StorablePicture();
    p->structure = structure;
    p->poc = poc;
    p->used_for_reference = 1;
    pics.push_back(p);
    return p;
  }
  // A reference frame with both fields; long_term_idx >= 0 makes it long-term.
  FrameStore *frame(int frame_num, int poc, int long_term_idx = -1)
  {
    FrameStore *fs = new FrameStore();
    stores.push_back(fs);
    // One bit per field: 1 for the top, 2 for the bottom, so 3 means both.
    fs->is_used = 3;
    fs->is_reference = 3;
    fs->frame_num = frame_num;
    fs->poc = poc;
    fs->frame = pic(FRAME, poc);
    fs->top_field = pic(TOP_FIELD, poc);
    // The bottom field follows its top field by one order count, so a frame at 4 has fields at 4
    // and 5.
    fs->bottom_field = pic(BOTTOM_FIELD, poc + 1);
    fs->frame->top_field = fs->top_field;
    fs->frame->bottom_field = fs->bottom_field;
    for (StorablePicture *p : {fs->frame, fs->top_field, fs->bottom_field})
      p->frame_num = frame_num;
    if (long_term_idx >= 0) {
      fs->is_long_term = 3;
      fs->long_term_frame_idx = long_term_idx;
      for (StorablePicture *p : {fs->frame, fs->top_field, fs->bottom_field}) {
        p->is_long_term = 1;
        p->long_term_frame_idx = long_term_idx;
      }
      // A long-term store goes in this array alone, a short-term one only in refs; both kinds also
      // take a slot in dpb.fs.
      ltrefs[dpb.ltref_frames_in_buffer++] = fs;
    } else {
      refs[dpb.ref_frames_in_buffer++] = fs;
    }
    slots[dpb.used_size++] = fs;
    return fs;
  }
  std::vector<StorablePicture *> list(int l)
  {
    // Copies just the counted entries; tests that care about what lies beyond the size read listX
    // directly.
    return std::vector<StorablePicture *>(listX[l], listX[l] + listXsize[l]);
  }
};

}  // namespace

TEST_F(ListsTest, PFrameByDescendingWrappedFrameNum)
{
  // Frame number 15 is above the current 2, so it belongs to the previous cycle and wraps to 15 -
  // 16 = -1. Descending order is then 1, 0, -1.
  FrameStore *a = frame(15, 0), *b = frame(0, 2), *c = frame(1, 4);
  img->frame_num = 2;
  init_lists(P_SLICE, FRAME);
  EXPECT_EQ(a->frame_num_wrap, -1);
  EXPECT_EQ(b->frame_num_wrap, 0);
  EXPECT_EQ(c->frame->pic_num, 1);
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{c->frame, b->frame, a->frame}));
  EXPECT_EQ(listXsize[1], 0);
}

TEST_F(ListsTest, PFrameLongTermBehindByIndex)
{
  // Made in mixed order so that storage order cannot pass for sorting: short-term frames go by
  // descending number (5, 4), then long-term ones by ascending index (0, 2).
  FrameStore *l2 = frame(3, 6, 2), *s = frame(5, 10), *l0 = frame(1, 2, 0), *s2 = frame(4, 8);
  img->frame_num = 6;
  init_lists(P_SLICE, FRAME);
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{s->frame, s2->frame, l0->frame, l2->frame}));
  EXPECT_EQ(l2->frame->long_term_pic_num, 2);
}

TEST_F(ListsTest, PFieldsAlternateParityFromCurrentField)
{
  FrameStore *a = frame(1, 0), *b = frame(2, 4);
  img->frame_num = 3;
  init_lists(P_SLICE, TOP_FIELD);
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{b->top_field, b->bottom_field, a->top_field,
                                                     a->bottom_field}));
  // A field of the current parity gets 2 x 2 + 1 = 5, the opposite one 2 x 2 = 4; the bottom field
  // call below turns this round.
  EXPECT_EQ(b->top_field->pic_num, 5);
  EXPECT_EQ(b->bottom_field->pic_num, 4);
  init_lists(P_SLICE, BOTTOM_FIELD);
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{b->bottom_field, b->top_field,
                                                     a->bottom_field, a->top_field}));
  EXPECT_EQ(b->bottom_field->pic_num, 5);
}

TEST_F(ListsTest, PFieldsOneParityRunsOut)
{
  FrameStore *a = frame(1, 0), *b = frame(2, 4);
  b->is_reference = 1;  // only its top field is still a reference
  b->bottom_field->used_for_reference = 0;
  img->frame_num = 3;
  init_lists(P_SLICE, BOTTOM_FIELD);
  // Frames are visited as b, a. The first bottom field still available is a's, then comes b's top;
  // with no bottom field left, the remaining top field is appended.
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{a->bottom_field, b->top_field, a->top_field}));
}

TEST_F(ListsTest, PFieldLongTermNumbersByParity)
{
  FrameStore *s = frame(2, 4), *l = frame(1, 0, 3);
  img->frame_num = 3;
  init_lists(P_SLICE, TOP_FIELD);
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{s->top_field, s->bottom_field, l->top_field,
                                                     l->bottom_field}));
  // Long-term index 3 is numbered like short-term fields: 2 x 3 + 1 = 7 for the current parity, 2
  // x 3 = 6 for the other.
  EXPECT_EQ(l->top_field->long_term_pic_num, 7);
  EXPECT_EQ(l->bottom_field->long_term_pic_num, 6);
}

TEST_F(ListsTest, BFrameAroundCurrentOrderCount)
{
  FrameStore *a = frame(0, 0), *b = frame(1, 4), *c = frame(2, 16);
  img->frame_num = 3;
  img->framepoc = img->ThisPOC = 8;
  init_lists(B_SLICE, FRAME);
  // Around order count 8, list 0 takes the past descending (4, 0), then the future (16); list 1
  // starts with the future.
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{b->frame, a->frame, c->frame}));
  EXPECT_EQ(list(1), (std::vector<StorablePicture *>{c->frame, b->frame, a->frame}));
}

TEST_F(ListsTest, BFrameOnlyPastReferencesSwapsList1)
{
  FrameStore *a = frame(0, 0), *b = frame(1, 4), *lt = frame(2, 2, 0);
  img->frame_num = 3;
  img->framepoc = 8;
  init_lists(B_SLICE, FRAME);
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{b->frame, a->frame, lt->frame}));
  // With nothing in the future both lists would be b, a, lt; as there is more than one entry, list
  // 1 has its first two exchanged.
  EXPECT_EQ(list(1), (std::vector<StorablePicture *>{a->frame, b->frame, lt->frame}));
}

TEST_F(ListsTest, SingleReferenceNoSwapAndActiveSizeCuts)
{
  FrameStore *a = frame(0, 0);
  img->frame_num = 1;
  img->framepoc = 4;
  init_lists(B_SLICE, FRAME);
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{a->frame}));
  EXPECT_EQ(list(1), (std::vector<StorablePicture *>{a->frame}));

  frame(1, 2);
  frame(2, 6);
  img->frame_num = 3;
  img->num_ref_idx_active[0] = 2;
  img->num_ref_idx_active[1] = 1;
  init_lists(B_SLICE, FRAME);
  EXPECT_EQ(listXsize[0], 2);
  EXPECT_EQ(listXsize[1], 1);
  // Three references were available, so the place after the cut must hold null rather than the
  // third picture.
  EXPECT_EQ(listX[0][2], nullptr);
  EXPECT_EQ(listX[1][1], nullptr);
}

TEST_F(ListsTest, BFieldsByStoreOrderCount)
{
  FrameStore *a = frame(0, 0), *b = frame(1, 8), *c = frame(2, 4);
  img->frame_num = 3;
  img->ThisPOC = 6;
  init_lists(B_SLICE, BOTTOM_FIELD);
  // Stores are ordered first, c (4), a (0), then b (8) around order count 6; their fields then
  // alternate, starting with the current bottom parity.
  EXPECT_EQ(list(0), (std::vector<StorablePicture *>{c->bottom_field, c->top_field, a->bottom_field,
                                                     a->top_field, b->bottom_field, b->top_field}));
  EXPECT_EQ(list(1), (std::vector<StorablePicture *>{b->bottom_field, b->top_field, c->bottom_field,
                                                     c->top_field, a->bottom_field, a->top_field}));
}

TEST_F(ListsTest, ISliceLeavesEntries)
{
  frame(0, 0);
  lists[0][0] = pics[0];
  init_lists(I_SLICE, FRAME);
  EXPECT_EQ(listXsize[0], 0);
  EXPECT_EQ(lists[0][0], pics[0]);
}

TEST_F(ListsTest, MbaffFieldListsInterleaveParities)
{
  FrameStore *a = frame(0, 0), *b = frame(1, 4);
  img->frame_num = 2;
  img->framepoc = 8;
  init_lists(B_SLICE, FRAME);
  // Needs lists 0 and 1 already built: lists 2 and 4 split list 0's frames into fields, top or
  // bottom first, and 3 and 5 do so for list 1.
  init_mbaff_field_lists();
  EXPECT_EQ(list(2), (std::vector<StorablePicture *>{b->top_field, b->bottom_field, a->top_field,
                                                     a->bottom_field}));
  EXPECT_EQ(list(4), (std::vector<StorablePicture *>{b->bottom_field, b->top_field,
                                                     a->bottom_field, a->top_field}));
  EXPECT_EQ(list(3), (std::vector<StorablePicture *>{a->top_field, a->bottom_field, b->top_field,
                                                     b->bottom_field}));
  EXPECT_EQ(listXsize[5], 4);
}

// Reordering --------------------------------------------------------------------------------

TEST_F(ListsTest, ReorderShortTermToFront)
{
  FrameStore *f2 = frame(2, 4), *f3 = frame(3, 6), *f4 = frame(4, 8);
  img->frame_num = 5;
  init_lists(P_SLICE, FRAME);
  ASSERT_EQ(list(0), (std::vector<StorablePicture *>{f4->frame, f3->frame, f2->frame}));
  // Command 0 subtracts diff + 1 from the current number: 5 - 2 = 3 picks f3. Command 3 ends the
  // sequence. The third argument is the active size less one, so 2 gives length 3.
  int idc[] = {0, 3}, diff[] = {1, 0}, lt[] = {0, 0};
  int len = listXsize[0];
  reorder_ref_pic_list(listX[0], &len, 2, idc, diff, lt);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::vector<StorablePicture *>(listX[0], listX[0] + 3),
            (std::vector<StorablePicture *>{f3->frame, f4->frame, f2->frame}));
}

TEST_F(ListsTest, ReorderUnknownPictureInsertsNull)
{
  FrameStore *f3 = frame(3, 6), *f4 = frame(4, 8);
  img->frame_num = 5;
  init_lists(P_SLICE, FRAME);
  int idc[] = {1, 3}, diff[] = {0, 0}, lt[] = {0, 0};
  int len = listXsize[0];
  reorder_ref_pic_list(listX[0], &len, 1, idc, diff, lt);  // picNum 6 -> -10: no such picture
  // The null still takes up a place and pushes both real pictures back by one.
  EXPECT_EQ(listX[0][0], nullptr);
  EXPECT_EQ(listX[0][1], f4->frame);
  EXPECT_EQ(listX[0][2], f3->frame);
}

TEST_F(ListsTest, ReorderSequenceAndShortList)
{
  FrameStore *f1 = frame(1, 2), *f2 = frame(2, 4), *f4 = frame(4, 8);
  img->frame_num = 5;
  init_lists(P_SLICE, FRAME);
  // 4 -> 1 (diff 3) then 1 -> 2 (up by 1); the active size 4 exceeds the 3 candidates.
  int idc[] = {0, 1, 3}, diff[] = {3, 0, 0}, lt[] = {0, 0, 0};
  // The prediction carries over between commands: 5 - (3 + 1) = 1, then 1 + (0 + 1) = 2. Each
  // picked picture goes in at the next index, which moves f4 to third.
  int len = listXsize[0];
  reorder_ref_pic_list(listX[0], &len, 3, idc, diff, lt);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(listX[0][0], f1->frame);
  EXPECT_EQ(listX[0][1], f2->frame);
  EXPECT_EQ(listX[0][2], f4->frame);
}

TEST_F(ListsTest, ReorderFieldsUseFieldPicNums)
{
  FrameStore *a = frame(3, 0), *b = frame(4, 4);
  img->frame_num = 5;
  // The reordering gets no parity argument, unlike init_lists, so the current field is set here.
  img->structure = TOP_FIELD;
  init_lists(P_SLICE, TOP_FIELD);
  // CurrPicNum 11; diff 2 -> picNum 8, the bottom field of frame 4.
  int idc[] = {0, 3}, diff[] = {2, 0}, lt[] = {0, 0};
  int len = listXsize[0];
  reorder_ref_pic_list(listX[0], &len, 3, idc, diff, lt);
  EXPECT_EQ(std::vector<StorablePicture *>(listX[0], listX[0] + 4),
            (std::vector<StorablePicture *>{b->bottom_field, b->top_field, a->top_field,
                                            a->bottom_field}));
}

TEST_F(ListsTest, ReorderLongTermToFrontRemovesLaterCopy)
{
  FrameStore *s = frame(4, 8), *l = frame(1, 2, 1);
  img->frame_num = 5;
  init_lists(P_SLICE, FRAME);
  // Command 2 names a long-term picture by its number in lt, here 1. The picture stood second, and
  // its old entry is dropped after the insertion.
  int idc[] = {2, 3}, diff[] = {0, 0}, lt[] = {1, 0};
  int len = listXsize[0];
  reorder_ref_pic_list(listX[0], &len, 1, idc, diff, lt);
  EXPECT_EQ(listX[0][0], l->frame);
  EXPECT_EQ(listX[0][1], s->frame);
}

TEST_F(ListsTest, ReorderEndOnlySetsLength)
{
  FrameStore *s = frame(4, 8);
  img->frame_num = 5;
  init_lists(P_SLICE, FRAME);
  int idc[] = {3}, diff[] = {0}, lt[] = {0};
  // A wrong length on purpose: it must be overwritten with 0 + 1 even when no picture is moved.
  int len = 7;
  reorder_ref_pic_list(listX[0], &len, 0, idc, diff, lt);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(listX[0][0], s->frame);
}

TEST_F(ListsTest, ReorderBadCommandIsFatal)
{
  frame(4, 8);
  img->frame_num = 5;
  init_lists(P_SLICE, FRAME);
  int idc[] = {4, 3}, diff[] = {0, 0}, lt[] = {0, 0};
  int len = 1;
  // The call ends the process, so it runs in a child; an exit status keeps only the low eight
  // bits, which makes 500 arrive as 244.
  EXPECT_EXIT(reorder_ref_pic_list(listX[0], &len, 0, idc, diff, lt),
              testing::ExitedWithCode(500 & 255), "Invalid remapping_of_pic_nums_idc command");
}
