// frame_num gap filling.
#include "test_dpb_support.h"

namespace {

class GapTest : public DpbTest {
protected:
  void SetUp() override
  {
    DpbTest::SetUp();
    sps_.gaps_in_frame_num_value_allowed_flag = 1;
    sps_.pic_order_cnt_type = 0;
  }

  static std::vector<int> store_frame_nums()
  {
    std::vector<int> nums;
    for (unsigned i = 0; i < dpb.used_size; i++)
      nums.push_back(dpb.fs[i]->frame_num);
    return nums;
  }

  void gap(int last_frame_num, int frame_num)
  {
    img_.last_frame_num = last_frame_num;
    img_.frame_num = frame_num;
    fill_frame_num_gap(&img_);
  }
};

TEST_F(GapTest, MissingFramesAreStoredInOrderAsNonExistingReferences)
{
  start(6, 5);
  store_picture_in_dpb(idr(0, 0));
  for (int n = 1; n <= 3; n++)
    store_picture_in_dpb(frame(2 * n, n, 1, n));
  img_.toppoc = img_.bottompoc = img_.framepoc = 6;
  img_.delta_pic_order_cnt[0] = 3;
  img_.delta_pic_order_cnt[1] = -2;
  gap(3, 6);
  EXPECT_EQ(store_frame_nums(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (int n : {4, 5}) {
    StorablePicture *p = store_with_frame_num(n)->frame;
    EXPECT_EQ(p->non_existing, 1);
    EXPECT_EQ(p->is_output, 1);
    EXPECT_EQ(p->used_for_reference, 1);
    EXPECT_EQ(p->poc, 6);          // order count type 0: those of the picture before the gap
    EXPECT_EQ(p->top_poc, 6);
  }
  EXPECT_EQ(img_.frame_num, 6);
  EXPECT_EQ(img_.last_frame_num, 5);
  EXPECT_EQ(img_.delta_pic_order_cnt[0], 3);
  EXPECT_EQ(img_.delta_pic_order_cnt[1], -2);
}

TEST_F(GapTest, GapAcrossTheFrameNumWrap)
{
  start(4, 3);
  StorablePicture *p = idr(0, 0);
  p->frame_num = p->pic_num = 14;
  store_picture_in_dpb(p);
  gap(14, 1);
  EXPECT_EQ(store_frame_nums(), (std::vector<int>{14, 15, 0}));
}

// The gap is longer than the store: the sliding window pushes the oldest frames out, and no
// non-existing frame ever reaches the output file.
TEST_F(GapTest, GapLargerThanTheStore)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 1));
  store_picture_in_dpb(frame(2, 1, 1, 2));
  img_.framepoc = 2;
  gap(1, 12);
  EXPECT_LE(dpb.used_size, 3u);
  ASSERT_EQ(dpb.ref_frames_in_buffer, 2u);
  EXPECT_EQ(dpb.fs_ref[0]->frame_num, 10);
  EXPECT_EQ(dpb.fs_ref[1]->frame_num, 11);
  store_picture_in_dpb(frame(4, 12, 1, 3));
  flush_dpb();
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{1, 2, 3}));
}

// A gap of almost MaxFrameNum frames: the frames the sliding window would push out again are
// not made at all (once 65533 pictures were allocated, split and stored); what stays is what the
// frame-by-frame walk leaves, the order counts of type 2 included.
TEST_F(GapTest, HugeGapStoresOnlyWhatTheWindowKeeps)
{
  sps_.pic_order_cnt_type = 2;
  img_.MaxFrameNum = 65536;
  start(3, 2);
  store_picture_in_dpb(idr(0, 1));
  store_picture_in_dpb(frame(2, 1, 1, 2));
  img_.nal_reference_idc = 1;
  img_.PreviousFrameNum = 1;
  img_.PreviousFrameNumOffset = 0;
  gap(1, 65535);
  ASSERT_EQ(dpb.ref_frames_in_buffer, 2u);
  EXPECT_EQ(dpb.fs_ref[0]->frame_num, 65533);
  EXPECT_EQ(dpb.fs_ref[1]->frame_num, 65534);
  EXPECT_EQ(dpb.fs_ref[0]->frame->poc, 2 * 65533);
  EXPECT_EQ(dpb.fs_ref[1]->frame->poc, 2 * 65534);
  EXPECT_EQ(img_.last_frame_num, 65534);
  // Across the wrap the order-count offset grows by MaxFrameNum, as the walk makes it.
  gap(65535, 3);
  EXPECT_EQ(dpb.fs_ref[1]->frame_num, 2);
  EXPECT_EQ(dpb.fs_ref[1]->frame->poc, 2 * (65536 + 2));
}

// Frames lost from a stream without gaps stand in with the samples of the reference picture
// decoded last, which need not be the one with the highest frame_num or POC; the frames of a
// gap the stream allows stay black.
TEST_F(GapTest, LostFramesShowTheLatestReference)
{
  struct Case {
    const char *name;
    int conceal;
    int luma, cb, cr;
  };
  const Case cases[] = {
      {"gap allowed", 0, 0, 0, 0},
      {"frames lost", 1, 7, 8, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start(6, 4);
    store_picture_in_dpb(idr(0, 1));
    store_picture_in_dpb(frame(8, 1, 1, 4));
    store_picture_in_dpb(frame(4, 2, 1, 7));   // decoded last, shown before frame 1
    img_.last_frame_num = 2;
    img_.frame_num = 5;
    if (c.conceal)
      conceal_lost_frames(&img_);
    else
      fill_frame_num_gap(&img_);
    for (int n : {3, 4}) {
      StorablePicture *p = store_with_frame_num(n)->frame;
      EXPECT_EQ(p->non_existing, 1);
      EXPECT_EQ(p->imgY[0][0], c.luma);
      EXPECT_EQ(p->imgY[15][15], c.luma);
      EXPECT_EQ(p->imgUV[0][7][7], c.cb);
      EXPECT_EQ(p->imgUV[1][0][0], c.cr);
    }
    flush_dpb();
    free_dpb();
  }
  // Neither kind is written.
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{1, 7, 4, 1, 7, 4}));
}

TEST_F(GapTest, NoGapStoresNothing)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 1));
  gap(0, 1);
  EXPECT_EQ(dpb.used_size, 1u);
}

TEST_F(GapTest, FrameNumOutsideItsRangeIsRefused)
{
  start(3, 2);
  EXPECT_EXIT(gap(3, 16), ::testing::ExitedWithCode(500 & 0xff), "frame_num outside");
  img_.MaxFrameNum = 0;
  EXPECT_EXIT(gap(3, 5), ::testing::ExitedWithCode(500 & 0xff), "frame_num outside");
}

}  // namespace
