// Picture store records and set-up: sizes from the level, reference count checks, the shapes
// of a picture's arrays.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "global.h"
#include "mbuffer.h"
#include "parset.h"

namespace {

// Checks how the picture store is sized, set up and freed, how it refuses too many references, and
// how pictures and frame stores are allocated. frame() writes a level and picture size into sps,
// which active_sps points to, and get_dpb_size() or init_dpb() then works from them. The store is
// process-wide: TearDown() frees it while init_done is set, but a test that sets its counts
// without init_dpb() has to clear them itself.
class DpbTest : public testing::Test {
 protected:
  SequenceParameterSet sps;
  void SetUp() override
  {
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(&sps, 0, sizeof sps);
    active_sps = &sps;
    img->yuv_format = 1;
    img->PicSizeInMbs = 99;
  }
  void TearDown() override
  {
    if (dpb.init_done)
      free_dpb();
    active_sps = NULL;
  }
  // Sizes are in luma samples and multiples of 16. With frame_mbs_only 0 a map unit spans two
  // macroblock rows, so the height must be a multiple of 32: 576 / 16 / 2 - 1 = 17.
  void frame(int level, int width, int height, int frame_mbs_only)
  {
    sps.level_idc = level;
    sps.pic_width_in_mbs_minus1 = width / 16 - 1;
    sps.frame_mbs_only_flag = frame_mbs_only;
    sps.pic_height_in_map_units_minus1 = height / 16 / (2 - frame_mbs_only) - 1;
  }
};

}  // namespace

TEST_F(DpbTest, SizeFromLevel)
{
  // The size is the level's byte limit divided by the bytes of a 4:2:0 frame, at most 16. Level 10
  // gives 152064 / 38016 = 4, and level 51 with such small frames hits the cap. The interlaced
  // case must double its map units back to 576 rows to reach 5 again.
  frame(30, 720, 576, 1);
  EXPECT_EQ(get_dpb_size(), 5);
  frame(51, 176, 144, 1);
  EXPECT_EQ(get_dpb_size(), 16);
  frame(30, 720, 576, 0);
  EXPECT_EQ(get_dpb_size(), 5);
  frame(10, 176, 144, 1);
  EXPECT_EQ(get_dpb_size(), 4);
  frame(12, 352, 288, 1);
  EXPECT_EQ(get_dpb_size(), 6);
}

TEST_F(DpbTest, UndefinedLevel)
{
  // 9 lies below the lowest level and 14 in the gap between 13 and 20; neither may borrow a
  // neighbour's limit. EXPECT_EXIT makes the call in a child process, so the test goes on after
  // the exit.
  frame(9, 176, 144, 1);
  EXPECT_EXIT(get_dpb_size(), testing::ExitedWithCode(244), "^undefined level \\(level_idc 9\\)\n");
  frame(14, 176, 144, 1);
  EXPECT_EXIT(get_dpb_size(), testing::ExitedWithCode(244), "^undefined level \\(level_idc 14\\)\n");
}

TEST_F(DpbTest, InitAndFree)
{
  frame(20, 352, 288, 1);  // 912384 / 152064
  input->NumberReferenceFrames = 3;
  init_dpb();
  EXPECT_EQ(dpb.size, 6u);
  EXPECT_EQ(dpb.used_size, 0u);
  // INT_MIN is the smallest int, so no picture order count can lie below it.
  EXPECT_EQ(dpb.last_output_poc, INT_MIN);
  EXPECT_EQ(dpb.init_done, 1);
  for (unsigned i = 0; i < dpb.size; i++) {
    ASSERT_NE(dpb.fs[i], nullptr);
    EXPECT_EQ(dpb.fs[i]->is_used, 0);
    EXPECT_EQ(dpb.fs_ref[i], nullptr);
  }
  for (int i = 0; i < 6; i++) {
    ASSERT_NE(listX[i], nullptr);
    EXPECT_EQ(listXsize[i], 0);
  }
  // A second set-up replaces the first.
  frame(30, 720, 576, 1);
  // No free_dpb() comes first, so init_dpb() itself has to deal with the store already in place.
  init_dpb();
  EXPECT_EQ(dpb.size, 5u);
  free_dpb();
  EXPECT_EQ(dpb.init_done, 0);
  EXPECT_EQ(dpb.fs, nullptr);
  // The lists stay usable and empty once the store is gone.
  for (int i = 0; i < 6; i++) {
    ASSERT_NE(listX[i], nullptr);
    EXPECT_EQ(listX[i][0], nullptr);
    EXPECT_EQ(listXsize[i], 0);
  }
}

TEST_F(DpbTest, StoreSmallerThanReferenceCount)
{
  frame(30, 720, 576, 1);  // 5 slots
  input->NumberReferenceFrames = 6;
  // An exit status keeps its low eight bits, so 1000 arrives as 232.
  EXPECT_EXIT(init_dpb(), testing::ExitedWithCode(1000 & 255),
              "DPB size at specified level is smaller than the specified number of reference frames");
}

TEST_F(DpbTest, ReferenceCountCheck)
{
  img->sps_num_ref_frames = 0;  // still one reference allowed
  dpb.ref_frames_in_buffer = 1;
  dpb.ltref_frames_in_buffer = 0;
  // Short-term and long-term references are added and compared with the larger of 1 and
  // sps_num_ref_frames: 1 + 0 passes, 1 + 1 exits, and the same 2 passes once the limit is 2.
  check_num_ref();
  dpb.ltref_frames_in_buffer = 1;
  EXPECT_EXIT(check_num_ref(), testing::ExitedWithCode(244),
              "Max. number of reference frames exceeded. Invalid stream.");
  img->sps_num_ref_frames = 2;
  check_num_ref();
  // init_dpb() was not called, so TearDown() will not reset these counts for the next test.
  dpb.ref_frames_in_buffer = 0;
  dpb.ltref_frames_in_buffer = 0;
}

TEST_F(DpbTest, PictureArrays)
{
  StorablePicture *p = alloc_storable_picture(FRAME, 176, 144, 88, 72);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size_x, 176);
  EXPECT_EQ(p->size_y_cr, 72);
  // The indexes are the last ones of each array: 176x144 luma, 88x72 chroma, 44x36 blocks of 4x4
  // and 99 macroblocks. The values test the element types too: 1023 needs more than 8 bits and 1
  // << 40 more than 32.
  p->imgY[143][175] = 1023;
  p->imgUV[1][71][87] = 7;
  p->ref_idx[1][35][43] = -1;
  EXPECT_EQ(p->ref_idx[1][35][43], -1);
  p->mv[1][35][43][1] = -4;
  p->ref_pic_id[5][35][43] = (int64)1 << 40;
  p->field_frame[35][43] = 1;
  p->mb_field[98] = 1;
  EXPECT_EQ(p->imgY_qpel, nullptr);
  EXPECT_EQ(p->frame, nullptr);
  EXPECT_EQ(p->used_for_reference, 0);
  free_storable_picture(p);
  free_storable_picture(NULL);

  img->yuv_format = 0;
  p = alloc_storable_picture(TOP_FIELD, 176, 72, 0, 0);
  EXPECT_EQ(p->imgUV, nullptr);
  EXPECT_EQ(p->structure, TOP_FIELD);
  FrameStore *fs = alloc_frame_store();
  // The frame store takes over the picture, so p must not be freed separately; is_used 1 marks a
  // top field alone.
  fs->top_field = p;
  fs->is_used = 1;
  free_frame_store(fs);  // frees the picture with it
  free_frame_store(NULL);
}

TEST_F(DpbTest, ReferenceKinds)
{
  StorablePicture p = {};
  EXPECT_FALSE(is_short_term_reference(&p));
  p.used_for_reference = 1;
  EXPECT_TRUE(is_short_term_reference(&p));
  EXPECT_FALSE(is_long_term_reference(&p));
  // is_long_term decides between the two kinds once used_for_reference is set, so a picture is not
  // both at once.
  p.is_long_term = 1;
  EXPECT_FALSE(is_short_term_reference(&p));
  EXPECT_TRUE(is_long_term_reference(&p));
}

// A store freed while it held pictures is empty afterwards: a flush or a list set-up that
// follows (the fatal exit flushes whatever is left) finds nothing to walk.
TEST_F(DpbTest, FreedStoreHoldsNothing)
{
  frame(20, 352, 288, 1);
  input->NumberReferenceFrames = 3;
  init_dpb();
  // The counts are set by hand while the slots stay empty, so the zeros below can come from
  // free_dpb() alone.
  dpb.used_size = 2;
  dpb.ref_frames_in_buffer = 2;
  dpb.ltref_frames_in_buffer = 1;
  free_dpb();
  EXPECT_EQ(dpb.size, 0u);
  EXPECT_EQ(dpb.used_size, 0u);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 0u);
  EXPECT_EQ(dpb.ltref_frames_in_buffer, 0u);
  init_lists(P_SLICE, FRAME);
  EXPECT_EQ(listXsize[0], 0);
  flush_dpb();
}

TEST_F(DpbTest, FlushBeforeSetUpDoesNothing)
{
  flush_dpb();
  EXPECT_EQ(dpb.init_done, 0);
}
