/*
 * Checks compute_picture_order_count for the three pic_order_cnt_type values and for an IDR
 * picture with a bad frame_num. Each test sets the SPS fields, then feeds pictures in decoding
 * order, starting with an IDR picture. The results depend on that order, because img carries the
 * previous lsb, frame_num and offsets from one call to the next.
 */
#include "control_test_support.h"
#include "poc.h"

namespace {

// active_sps points into the fixture itself, so TearDown clears it before the object goes away.
// MaxFrameNum 16 is the step by which a frame_num wrap moves the offset.
class Poc : public ControlTest {
protected:
  SequenceParameterSet sps_{};
  void SetUp() override
  {
    ControlTest::SetUp();
    active_sps = &sps_;
    img->MaxFrameNum = 16;
  }
  void TearDown() override
  {
    active_sps = nullptr;
    ControlTest::TearDown();
  }
  // One picture: idr, reference, frame_num and the type-0 / type-1 header values.
  void picture(int idr, int reference, int frame_num, int lsb = 0, int delta_bottom = 0, int d0 = 0, int d1 = 0)
  {
    img->idr_flag = idr;
    img->non_reference = !reference;
    img->frame_num = frame_num;
    img->pic_order_cnt_lsb = lsb;
    img->delta_pic_order_cnt_bottom = delta_bottom;
    img->delta_pic_order_cnt[0] = d0;
    img->delta_pic_order_cnt[1] = d1;
    compute_picture_order_count(img);
  }
};

TEST_F(Poc, Type0LsbWrapsForward)
{
  sps_.pic_order_cnt_type = 0;
  sps_.log2_max_pic_order_cnt_lsb_minus4 = 0;   // MaxPicOrderCntLsb 16
  picture(1, 1, 0, 0);
  EXPECT_EQ(img->toppoc, 0);
  // Steps of 7 stay within half of 16. A direct jump from 0 to 14 would count as a backward wrap.
  picture(0, 1, 1, 7);
  picture(0, 1, 2, 14);
  EXPECT_EQ(img->framepoc, 14);
  // 14 - 2 = 12 is at least 8, so the Msb grows by 16 and the count is 16 + 2 = 18.
  picture(0, 1, 3, 2);
  EXPECT_EQ(img->PicOrderCntMsb, 16);
  EXPECT_EQ(img->toppoc, 18);
  EXPECT_EQ(img->ThisPOC, 18);
}

TEST_F(Poc, Type0NoWrapAtHalfTheRangeAndNonReferenceKeepsThePrevious)
{
  sps_.pic_order_cnt_type = 0;
  sps_.log2_max_pic_order_cnt_lsb_minus4 = 0;
  picture(1, 1, 0, 0);
  picture(0, 1, 1, 2);
  picture(0, 1, 2, 10);   // difference 8 is not above 8: no wrap
  EXPECT_EQ(img->PicOrderCntMsb, 0);
  EXPECT_EQ(img->toppoc, 10);
  picture(0, 0, 3, 4);    // non-reference: the previous lsb stays 10
  EXPECT_EQ(img->toppoc, 4);
  EXPECT_EQ(img->PrevPicOrderCntLsb, 10u);
  picture(0, 1, 3, 1);    // 10 - 1 = 9 >= 8: wrap forward from 10, not from 4
  EXPECT_EQ(img->toppoc, 17);
}

TEST_F(Poc, Type0BottomFieldOrderCount)
{
  sps_.pic_order_cnt_type = 0;
  sps_.log2_max_pic_order_cnt_lsb_minus4 = 4;
  // The bottom count is 6 - 1 = 5, and the frame takes the smaller of the two.
  picture(1, 1, 0, 6, -1);
  EXPECT_EQ(img->toppoc, 6);
  EXPECT_EQ(img->bottompoc, 5);
  EXPECT_EQ(img->framepoc, 5);
  // picture() leaves the field flags alone, so they stay set for the next call.
  img->field_pic_flag = 1;
  img->bottom_field_flag = 1;
  picture(0, 1, 1, 9);
  EXPECT_EQ(img->bottompoc, 9);
  EXPECT_EQ(img->ThisPOC, 9);
  EXPECT_EQ(img->framepoc, 9);
}

TEST_F(Poc, Type0AfterMemoryManagementOperation5)
{
  sps_.pic_order_cnt_type = 0;
  sps_.log2_max_pic_order_cnt_lsb_minus4 = 0;
  picture(1, 1, 0, 0);
  picture(0, 1, 1, 12);
  // The store has reset the picture to POC 0 (tempPicOrderCnt subtracted): toppoc is 0 now.
  img->previous_pic_had_mmco5 = 1;
  // The previous lsb is now this toppoc, 0, not 12. With 12 the difference of 10 would wrap and
  // give 18.
  img->toppoc = 0;
  picture(0, 1, 1, 2);
  EXPECT_EQ(img->toppoc, 2);
}

TEST_F(Poc, Type2)
{
  sps_.pic_order_cnt_type = 2;
  picture(1, 1, 0);
  EXPECT_EQ(img->ThisPOC, 0);
  picture(0, 1, 1);
  EXPECT_EQ(img->toppoc, 2);
  EXPECT_EQ(img->bottompoc, 2);
  // Type 2 gives twice the frame number, less 1 for a non-reference picture: 2 * 2 - 1 = 3.
  picture(0, 0, 2);
  EXPECT_EQ(img->framepoc, 3);
  // Across a frame_num wrap (MaxFrameNum 16): the offset grows by 16.
  for (int f = 2; f < 16; f++)
    picture(0, 1, f);
  EXPECT_EQ(img->ThisPOC, 30);
  // frame_num falls from 15 to 0, so the offset becomes 16 and the count 2 * 16 = 32.
  picture(0, 1, 0);
  EXPECT_EQ(img->FrameNumOffset, 16u);
  EXPECT_EQ(img->ThisPOC, 32);
}

TEST_F(Poc, Type1WithCycle)
{
  sps_.pic_order_cnt_type = 1;
  sps_.num_ref_frames_in_pic_order_cnt_cycle = 2;
  sps_.offset_for_ref_frame[0] = 4;
  sps_.offset_for_ref_frame[1] = 2;
  sps_.offset_for_non_ref_pic = -3;
  sps_.offset_for_top_to_bottom_field = 1;
  picture(1, 1, 0, 0, 0, 4);   // the IDR picture's own delta is not used
  EXPECT_EQ(img->toppoc, 0);
  EXPECT_EQ(img->bottompoc, 1);
  EXPECT_EQ(img->framepoc, 0);
  picture(0, 1, 1);            // AbsFrameNum 1: offset[0]
  EXPECT_EQ(img->toppoc, 4);
  picture(0, 1, 2);            // AbsFrameNum 2: 4 + 2
  EXPECT_EQ(img->toppoc, 6);
  picture(0, 1, 3, 0, 0, 1);   // AbsFrameNum 3: one cycle (6) + 4, plus delta 1
  EXPECT_EQ(img->toppoc, 11);
  // 6 + 4 - 3 = 7.
  picture(0, 0, 4);            // non-reference: AbsFrameNum 3, then -3
  EXPECT_EQ(img->toppoc, 7);
}

TEST_F(Poc, Type1WithoutCycle)
{
  sps_.pic_order_cnt_type = 1;
  sps_.num_ref_frames_in_pic_order_cnt_cycle = 0;
  sps_.offset_for_non_ref_pic = -5;
  picture(1, 1, 0);
  picture(0, 1, 1);
  // Without a cycle the expected count stays 0 whatever the frame_num, and only the non-reference
  // offset moves it.
  EXPECT_EQ(img->ExpectedPicOrderCnt, 0);
  picture(0, 0, 2);
  EXPECT_EQ(img->ExpectedPicOrderCnt, -5);
  EXPECT_EQ(img->toppoc, -5);
}

TEST_F(Poc, IdrWithFrameNumIsFatal)
{
  sps_.pic_order_cnt_type = 2;
  // The exit status keeps the low 8 bits of -1020, which is 4.
  EXPECT_EXIT(picture(1, 1, 3), ::testing::ExitedWithCode(-1020 & 0xff), "frame_num != 0 in idr pix");
}

}  // namespace
