// The frame loop's own decisions: picture types, the second intra GOP, the level index and
// the order-count parameters.
#include <gtest/gtest.h>

#include <cstring>

#include "brovan.h"
#include "global.h"
#include "parset.h"

namespace {

// Runs the frame loop's decision functions directly on the global input and img. Both are saved
// and then zeroed before each test, so a field that a test does not set is 0, for instance no B
// pictures and no IntraPeriod. The intra GOP globals start at 0 too, because
// begin_second_intra_gop changes them.
class MainDecisions : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  SequenceParameterSet sps;
  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(&sps, 0, sizeof sps);
    igop_start_number = 0;
    second_igop_started = 0;
    second_igop_frame_offset = 0;
  }
  void TearDown() override
  {
    *input = saved_input;
    *img = saved_img;
    // sps is a member of the fixture, so a pointer left to it would dangle once the test object is
    // gone.
    active_sps = nullptr;
    igop_start_number = 0;
    second_igop_started = 0;
    second_igop_frame_offset = 0;
  }
  int type_at(int number)
  {
    img->number = number;
    choose_picture_type();
    return img->type;
  }
};

}  // namespace

TEST_F(MainDecisions, PictureTypes)
{
  // Without IntraPeriod only the first picture of the intra GOP is I.
  EXPECT_EQ(type_at(0), I_SLICE);
  EXPECT_EQ(type_at(1), P_SLICE);
  EXPECT_EQ(type_at(5), P_SLICE);
  input->IntraPeriod = 3;
  EXPECT_EQ(type_at(0), I_SLICE);
  EXPECT_EQ(type_at(2), P_SLICE);
  EXPECT_EQ(type_at(3), I_SLICE);
  EXPECT_EQ(type_at(6), I_SLICE);
  // SP pictures take P positions only; an I position stays I.
  input->SPPicturePeriodicity = 2;
  EXPECT_EQ(type_at(2), SP_SLICE);
  EXPECT_EQ(type_at(4), SP_SLICE);
  EXPECT_EQ(type_at(5), P_SLICE);
  EXPECT_EQ(type_at(6), I_SLICE);
  // Positions count from the start of the current intra GOP.
  input->IntraPeriod = 1;
  input->SPPicturePeriodicity = 0;
  igop_start_number = 4;
  EXPECT_EQ(type_at(4), I_SLICE);
  input->IntraPeriod = 0;
  EXPECT_EQ(type_at(4), I_SLICE);
  EXPECT_EQ(type_at(5), P_SLICE);
}

TEST_F(MainDecisions, SecondIntraGopStartsOnceAfterTheLastAnchor)
{
  input->FramesToBeEncoded = 3;
  input->NumberOfFrameInSecondIGOP = 2;
  input->FrameSkip = 1;
  img->number = 1;
  begin_second_intra_gop();
  EXPECT_EQ(second_igop_started, 0);
  img->number = 2;
  begin_second_intra_gop();
  EXPECT_EQ(second_igop_started, 1);
  EXPECT_EQ(igop_start_number, 3);
  EXPECT_EQ(second_igop_frame_offset, 5);  // (3 - 1) x 2 + 1
  EXPECT_EQ(input->FramesToBeEncoded, 5);
  // Picture 4 is the last of the lengthened sequence (5 - 1), as picture 2 was of the first three;
  // a second start here would raise the count to 7.
  img->number = 4;
  begin_second_intra_gop();
  EXPECT_EQ(input->FramesToBeEncoded, 5);
  EXPECT_EQ(type_at(3), I_SLICE);
}

TEST_F(MainDecisions, LevelIndex)
{
  active_sps = &sps;
  // Each row holds level_idc, the expected index and a third value that the loop does not read.
  const int table[][3] = {{10, 0, 0}, {12, 3, 0}, {13, 4, 0}, {20, 5, 0}, {21, 6, 0}, {22, 7, 0},
                          {30, 8, 0}, {31, 9, 0}, {32, 10, 0}, {40, 11, 0}, {41, 12, 0}, {50, 15, 0},
                          {51, 16, 0}, {9, 16, 0}};
  for (const auto &row : table) {
    sps.level_idc = row[0];
    compute_level_index();
    EXPECT_EQ(img->level_index, row[1]) << "level_idc " << row[0];
  }
  // level_idc 11 stands for two indices: constrained_set3_flag picks 1, which no row of the table
  // covers, instead of 2.
  sps.level_idc = 11;
  compute_level_index();
  EXPECT_EQ(img->level_index, 2);
  sps.constrained_set3_flag = 1;
  compute_level_index();
  EXPECT_EQ(img->level_index, 1);
  sps.level_idc = 42;
  sps.profile_idc = 88;
  compute_level_index();
  EXPECT_EQ(img->level_index, 13);
  sps.profile_idc = 100;
  compute_level_index();
  EXPECT_EQ(img->level_index, 14);
}

TEST_F(MainDecisions, OrderCountParameters)
{
  input->PicOrderCntType = 1;
  input->NumberBFrames = 2;
  set_poc_parameters();
  EXPECT_EQ(img->pic_order_cnt_type, 1);
  EXPECT_EQ(img->num_ref_frames_in_pic_order_cnt_cycle, 1);
  // Two B pictures put the anchors 2 x (2 + 1) = 6 counts apart, and a non-reference picture lies
  // 2 x 2 = 4 counts back.
  EXPECT_EQ(img->offset_for_non_ref_pic, -4);
  EXPECT_EQ(img->offset_for_ref_frame[0], 6);
  EXPECT_EQ(img->pic_order_present_flag, 0);
  input->BReferencePictures = 1;
  input->MbInterlace = 1;
  set_poc_parameters();
  EXPECT_EQ(img->offset_for_non_ref_pic, 0);
  EXPECT_EQ(img->offset_for_ref_frame[0], 2);
  EXPECT_EQ(img->offset_for_top_to_bottom_field, 1);
  EXPECT_EQ(img->pic_order_present_flag, 1);
  EXPECT_EQ(img->delta_pic_order_cnt_bottom, 1);
}
