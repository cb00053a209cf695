// Picture-level values the frame driver sets before a frame is coded: display number, QP by
// picture type and ChangeQPStart, the intra update row, the reset macroblock records, and the
// picture format taken from the sequence parameter set.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "global.h"
#include "image.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "parset.h"

namespace {

// The fixture copies the program-wide input and img structs by value, zeroes them and fills in a
// 64x48 picture with a QP for each picture type. A test then sets the few fields it needs and goes
// through prepare(). TearDown writes both copies back, while the two intra GOP offsets are simply
// returned to 0.
class FrameParameters : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  // 64x48 samples are 4 x 3 = 12 macroblocks, so the length agrees with FrameSizeInMbs, and
  // img->mb_data points here.
  std::vector<Macroblock> mbs = std::vector<Macroblock>(12);
  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    img->mb_data = mbs.data();
    img->FrameSizeInMbs = 12;
    img->width = 64;
    img->height = 48;
    input->QPISlice = 28;
    input->QPPSlice = 30;
    input->QPSPSlice = 33;
    input->QPSP2Slice = 31;
    input->ChangeQPI = 16;
    input->ChangeQPP = 18;
    input->FramesToBeEncoded = 100;
    igop_start_number = 0;
    second_igop_frame_offset = 0;
  }
  void TearDown() override
  {
    *input = saved_input;
    *img = saved_img;
    igop_start_number = 0;
    second_igop_frame_offset = 0;
  }
  void prepare(int number, int type)
  {
    img->number = number;
    img->type = type;
    prepare_frame_parameters();
  }
};

}  // namespace

TEST_F(FrameParameters, QpByTypeAndChangeStart)
{
  input->FrameSkip = 1;
  input->ChangeQPStart = 30;
  prepare(14, I_SLICE);
  // 14 * (FrameSkip 1 + 1) = 28, still below ChangeQPStart 30, so the QP stays at QPISlice.
  // Picture 15 is shown at 30 and switches: the start is compared with the display number, not
  // with the picture number.
  EXPECT_EQ(img->display_number, 28);
  EXPECT_EQ(img->qp, 28);
  prepare(15, I_SLICE);
  EXPECT_EQ(img->display_number, 30);
  EXPECT_EQ(img->qp, 16);
  prepare(14, P_SLICE);
  EXPECT_EQ(img->qp, 30);
  prepare(16, P_SLICE);
  EXPECT_EQ(img->qp, 18);
  prepare(3, SP_SLICE);
  EXPECT_EQ(img->qp, 33);
  EXPECT_EQ(img->qpsp, 31);
  // ChangeQPStart 0 never changes the QP.
  input->ChangeQPStart = 0;
  prepare(40, I_SLICE);
  EXPECT_EQ(img->qp, 28);
}

TEST_F(FrameParameters, DisplayNumberOfTheSecondIntraGopAndTheLastAnchor)
{
  input->FrameSkip = 2;
  igop_start_number = 5;
  second_igop_frame_offset = 13;
  prepare(7, I_SLICE);
  // Pictures count from the start of the second intra GOP: (7 - 5) * (2 + 1) + 13 = 19.
  EXPECT_EQ(img->display_number, 2 * 3 + 13);
  input->LastFrameNumber = 40;
  prepare(99, I_SLICE);  // number + 1 == FramesToBeEncoded
  EXPECT_EQ(img->display_number, 40);
}

TEST_F(FrameParameters, ResetsPositionAndMacroblocksAndMovesTheIntraUpdateRow)
{
  // Stale values go in first, so that the zeros and -1 expected below can come only from the call.
  for (Macroblock &m : mbs)
    m.slice_nr = 3;
  img->current_mb_nr = 7;
  img->current_slice_nr = 2;
  img->pix_y = 32;
  input->MbLineIntraUpdate = 2;
  prepare(4, I_SLICE);
  for (const Macroblock &m : mbs)
    EXPECT_EQ(m.slice_nr, -1);
  EXPECT_EQ(img->current_mb_nr, 0);
  EXPECT_EQ(img->current_slice_nr, 0);
  EXPECT_EQ(img->pix_y, 0);
  EXPECT_EQ(img->intra_update_row, 2);  // (4 / 2) mod 3 rows
  // 7 / 2 = 3, and 3 mod 3 rows = 0. The previous row is the one left by the call for picture 4,
  // so the order of the two calls matters.
  prepare(7, I_SLICE);
  EXPECT_EQ(img->previous_intra_update_row, 2);
  EXPECT_EQ(img->intra_update_row, 0);
}

TEST_F(FrameParameters, PictureFormatFromTheSequenceParameterSet)
{
  SequenceParameterSet sps;
  memset(&sps, 0, sizeof sps);
  sps.chroma_format_idc = 2;
  sps.frame_mbs_only_flag = 1;
  sps.frame_cropping_flag = 1;
  sps.frame_cropping_rect_left_offset = 1;
  sps.frame_cropping_rect_right_offset = 2;
  sps.frame_cropping_rect_top_offset = 3;
  sps.frame_cropping_rect_bottom_offset = 4;
  // active_sps points to a local of this test, so it has to be cleared before the test returns.
  active_sps = &sps;
  img->yuv_format = 2;
  img->PicSizeInMbs = 12;
  // The 4:2:2 chroma planes have half the luma width and its full height.
  enc_picture = alloc_storable_picture(FRAME, 64, 48, 32, 48);
  set_picture_format_from_sps();
  EXPECT_EQ(enc_picture->chroma_format_idc, 2);
  EXPECT_EQ(enc_picture->frame_mbs_only_flag, 1);
  EXPECT_EQ(enc_picture->frame_crop_left_offset, 1);
  EXPECT_EQ(enc_picture->frame_crop_right_offset, 2);
  EXPECT_EQ(enc_picture->frame_crop_top_offset, 3);
  EXPECT_EQ(enc_picture->frame_crop_bottom_offset, 4);
  // Without cropping the offsets are 0 whatever the set holds.
  sps.frame_cropping_flag = 0;
  set_picture_format_from_sps();
  EXPECT_EQ(enc_picture->frame_cropping_flag, 0);
  EXPECT_EQ(enc_picture->frame_crop_left_offset, 0);
  EXPECT_EQ(enc_picture->frame_crop_bottom_offset, 0);
  free_storable_picture(enc_picture);
  enc_picture = nullptr;
  active_sps = nullptr;
}
