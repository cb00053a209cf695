// Reference list construction and reordering on a real picture store: picture numbers, the
// initial P and B orders, the list 1 swap, reordering commands and their faults, and the field
// lists of MBAFF frames.
#include "test_dpb_support.h"

#include "image.h"
#include "lists.h"

namespace {

// Checks how reference lists are built from a real picture store and then changed by slice
// commands. Each ordering test stores reference pictures, describes the current slice with
// begin_slice, runs init_lists and reads the shared listX and listXsize back as frame numbers or
// picture order counts. The reordering tests also allocate command buffers in slice_ and run
// reorder_reference_lists on the initial lists, so the order of these steps matters. Errors that
// end the process are caught by death tests.
class ListsTest : public DpbTest {
protected:
  Slice slice_{};

  void SetUp() override
  {
    DpbTest::SetUp();
    img->currentSlice = &slice_;
  }

  void TearDown() override
  {
    free_ref_pic_list_reordering_buffer(&slice_);
    DpbTest::TearDown();
  }

  // Sets the state of the slice being decoded without storing its picture, so the current picture
  // cannot turn up in its own lists. It must come before init_lists.
  void begin_slice(int type, int frame_num, int poc, int active0, int active1)
  {
    img->type = type;
    img->structure = FRAME;
    img->frame_num = frame_num;
    img->framepoc = img->ThisPOC = poc;
    img->num_ref_idx_active[0] = active0;
    img->num_ref_idx_active[1] = active1;
  }

  // An empty entry reads as -1, so a hole stays visible. Entries at or past listXsize are not
  // read; tests look at those directly.
  static std::vector<int> frame_nums(int list)
  {
    std::vector<int> v;
    for (int i = 0; i < listXsize[list]; i++)
      v.push_back(listX[list][i] ? listX[list][i]->frame_num : -1);
    return v;
  }

  static std::vector<int> pocs(int list)
  {
    std::vector<int> v;
    for (int i = 0; i < listXsize[list]; i++)
      v.push_back(listX[list][i] ? listX[list][i]->poc : -1);
    return v;
  }
};

TEST_F(ListsTest, PFrameOrdersShortTermByPicNumThenLongTerm)
{
  start(5, 4);
  StorablePicture *lt = idr(0, 0);
  // Set before storing, since this flag is what makes the IDR frame a long-term reference.
  lt->long_term_reference_flag = 1;
  store_picture_in_dpb(lt);
  store_picture_in_dpb(frame(4, 2, 1, 2));
  store_picture_in_dpb(frame(6, 3, 1, 3));
  store_picture_in_dpb(frame(10, 5, 1, 5));
  begin_slice(P_SLICE, 6, 12, 4, 0);
  init_lists(P_SLICE, FRAME);
  // Short-term frames come in falling order. The long-term frame goes last because of its kind,
  // not because its frame_num 0 is the smallest.
  EXPECT_EQ(frame_nums(0), (std::vector<int>{5, 3, 2, 0}));
  EXPECT_TRUE(listX[0][3]->is_long_term);
  EXPECT_EQ(listXsize[1], 0);
}

TEST_F(ListsTest, PictureNumbersFollowTheFrameNumWrapAlsoInIntraSlices)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 0));   // frame_num 0 leaves through the window
  store_picture_in_dpb(frame(2, 14, 1, 1));
  store_picture_in_dpb(frame(4, 15, 1, 2));
  begin_slice(I_SLICE, 1, 6, 1, 0);
  init_lists(I_SLICE, FRAME);
  EXPECT_EQ(listXsize[0], 0);
  // Frame numbers above the current 1 belong to the previous cycle of 16: 14 becomes -2 and 15
  // becomes -1. That puts 15 first in the P list below.
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
    EXPECT_EQ(dpb.fs_ref[i]->frame->pic_num, dpb.fs_ref[i]->frame_num - 16);
  begin_slice(P_SLICE, 1, 6, 2, 0);
  init_lists(P_SLICE, FRAME);
  EXPECT_EQ(frame_nums(0), (std::vector<int>{15, 14}));
}

TEST_F(ListsTest, BFrameListsSplitAtTheCurrentPoc)
{
  start(5, 4);
  store_picture_in_dpb(idr(0, 0));
  store_picture_in_dpb(frame(4, 1, 1, 1));
  store_picture_in_dpb(frame(8, 2, 1, 2));
  store_picture_in_dpb(frame(16, 3, 1, 3));
  begin_slice(B_SLICE, 4, 12, 4, 4);
  init_lists(B_SLICE, FRAME);
  // With the current POC at 12, list 0 takes 8, 4, 0 going backwards and then 16; list 1 starts
  // with 16 and then goes backwards.
  EXPECT_EQ(pocs(0), (std::vector<int>{8, 4, 0, 16}));
  EXPECT_EQ(pocs(1), (std::vector<int>{16, 8, 4, 0}));
  // cut to the active counts
  begin_slice(B_SLICE, 4, 12, 2, 1);
  init_lists(B_SLICE, FRAME);
  EXPECT_EQ(pocs(0), (std::vector<int>{8, 4}));
  EXPECT_EQ(pocs(1), (std::vector<int>{16}));
  // The first pass left POC 8 in this slot, so the cut must clear the entry as well as shorten the
  // size.
  EXPECT_EQ(listX[1][1], nullptr);
}

TEST_F(ListsTest, EqualListsSwapTheFirstTwoEntriesOfList1)
{
  start(4, 3);
  store_picture_in_dpb(idr(0, 0));
  store_picture_in_dpb(frame(4, 1, 1, 1));
  begin_slice(B_SLICE, 2, 8, 2, 2);
  init_lists(B_SLICE, FRAME);
  EXPECT_EQ(pocs(0), (std::vector<int>{4, 0}));
  // Both references precede POC 8, so both lists would be 4, 0. The swap gives list 1 a different
  // first entry.
  EXPECT_EQ(pocs(1), (std::vector<int>{0, 4}));
}

TEST_F(ListsTest, ReorderingKeepsWhatTheLastPositionHeld)
{
  start(4, 2);
  store_picture_in_dpb(idr(0, 0));           // leaves through the window
  store_picture_in_dpb(frame(2, 1, 1, 1));   // B
  store_picture_in_dpb(frame(4, 2, 1, 2));   // A
  begin_slice(P_SLICE, 3, 6, 3, 0);
  alloc_ref_pic_list_reordering_buffer(&slice_);
  init_lists(P_SLICE, FRAME);
  ASSERT_EQ(frame_nums(0), (std::vector<int>{2, 1}));
  EXPECT_EQ(listX[0][2], nullptr);
  slice_.ref_pic_list_reordering_flag_l0 = 1;
  slice_.remapping_of_pic_nums_idc_l0[0] = 0;
  slice_.abs_diff_pic_num_minus1_l0[0] = 1;   // picNum 3 - 2 = 1: B
  // Command 3 ends the command list.
  slice_.remapping_of_pic_nums_idc_l0[1] = 3;
  reorder_reference_lists(P_SLICE, &slice_);
  // Putting B first shifts A and the old B to positions 1 and 2. Dropping the duplicate B leaves
  // nothing to move into position 2, so B stays there, and the size grows from 2 to the active
  // count 3.
  EXPECT_EQ(frame_nums(0), (std::vector<int>{1, 2, 1}));
}

TEST_F(ListsTest, ReorderingToAMissingPictureLeavesAnEmptyLastEntry)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 0));
  begin_slice(P_SLICE, 1, 2, 1, 0);
  alloc_ref_pic_list_reordering_buffer(&slice_);
  init_lists(P_SLICE, FRAME);
  slice_.ref_pic_list_reordering_flag_l0 = 1;
  slice_.remapping_of_pic_nums_idc_l0[0] = 0;
  // The command asks for picNum 1 - (5 + 1) = -5, while the store holds only picNum 0.
  slice_.abs_diff_pic_num_minus1_l0[0] = 5;   // no such picture
  slice_.remapping_of_pic_nums_idc_l0[1] = 3;
  // The statement runs in a child process, so its exit does not end the test run. The brackets are
  // escaped because the message is matched as a regular expression.
  EXPECT_EXIT(reorder_reference_lists(P_SLICE, &slice_), ::testing::ExitedWithCode(244),
              "RefPicList0\\[ num_ref_idx_l0_active_minus1 \\] is equal to 'no reference picture'");
}

TEST_F(ListsTest, InvalidReorderingCommandIsFatal)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 0));
  begin_slice(P_SLICE, 1, 2, 1, 0);
  alloc_ref_pic_list_reordering_buffer(&slice_);
  init_lists(P_SLICE, FRAME);
  slice_.ref_pic_list_reordering_flag_l0 = 1;
  slice_.remapping_of_pic_nums_idc_l0[0] = 4;
  EXPECT_EXIT(reorder_reference_lists(P_SLICE, &slice_), ::testing::ExitedWithCode(244),
              "Invalid remapping_of_pic_nums_idc command");
}

TEST_F(ListsTest, LongTermReorderingMovesTheLongTermFrameFirst)
{
  start(4, 3);
  StorablePicture *lt = idr(0, 0);
  lt->long_term_reference_flag = 1;
  store_picture_in_dpb(lt);
  store_picture_in_dpb(frame(2, 1, 1, 1));
  begin_slice(P_SLICE, 2, 4, 2, 0);
  alloc_ref_pic_list_reordering_buffer(&slice_);
  init_lists(P_SLICE, FRAME);
  EXPECT_EQ(frame_nums(0), (std::vector<int>{1, 0}));
  slice_.ref_pic_list_reordering_flag_l0 = 1;
  // Command 2 picks a long-term picture by its index instead of by a picNum difference.
  slice_.remapping_of_pic_nums_idc_l0[0] = 2;
  slice_.long_term_pic_idx_l0[0] = 0;
  slice_.remapping_of_pic_nums_idc_l0[1] = 3;
  reorder_reference_lists(P_SLICE, &slice_);
  EXPECT_EQ(frame_nums(0), (std::vector<int>{0, 1}));
}

TEST_F(ListsTest, MbaffFieldListsHoldBothFieldsOfEachFrame)
{
  sps_.frame_mbs_only_flag = 0;
  start(5, 4);
  store_picture_in_dpb(idr(0, 0));
  store_picture_in_dpb(frame(4, 1, 1, 1));
  store_picture_in_dpb(frame(8, 2, 1, 2));
  begin_slice(P_SLICE, 3, 12, 3, 0);
  init_lists(P_SLICE, FRAME);
  listXsize[0] = 3;
  init_mbaff_field_lists();
  EXPECT_EQ(listXsize[2], 6);
  EXPECT_EQ(listXsize[4], 6);
  EXPECT_EQ(listX[2][0], listX[0][0]->top_field);
  EXPECT_EQ(listX[2][1], listX[0][0]->bottom_field);
  EXPECT_EQ(listX[4][0], listX[0][0]->bottom_field);
  // Each frame gives two fields, same parity first: entry 5 is the second field of frame 5 / 2 =
  // 2, and for the bottom list that is the top field.
  EXPECT_EQ(listX[4][5], listX[0][2]->top_field);
}

TEST_F(ListsTest, FrameSliceWithMoreThanSixteenReferencesIsRefused)
{
  start(3, 2);
  // The count alone is set, with no pictures stored: 17 frames would double to 34 fields.
  listXsize[0] = 17;
  listXsize[1] = 0;
  EXPECT_EXIT(init_mbaff_field_lists(), ::testing::ExitedWithCode(244), "more than 16 active references");
}

}  // namespace
