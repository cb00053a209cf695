// GOP structures: the two-layer and dyadic pyramids, the explicit format with its errors, the
// state of inner pictures and the order-count based reference management.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "global.h"
#include "gop_structure.h"
#include "mbuffer.h"
#include "slice.h"

namespace {

// Each test starts from zeroed settings and image state and builds a GOP structure if it needs
// one. TearDown frees the structure that is left, so a test frees one itself only before it builds
// the next.
class GopTest : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  int saved_log2;
  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    saved_log2 = log2_max_frame_num_minus4;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    // MaxFrameNum becomes 2^(0 + 4) = 16, small enough for the tests to reach the wrap of
    // frame_num.
    log2_max_frame_num_minus4 = 0;
  }
  void TearDown() override
  {
    free_gop_structure();
    *input = saved_input;
    *img = saved_img;
    log2_max_frame_num_minus4 = saved_log2;
  }
  void explicit_format(const char *text, int frame_skip)
  {
    // The mode and FrameSkip are set before the structure is allocated, and parsing comes last
    // because it fills the allocated entries. The text has to fit the settings' buffer, as strcpy
    // does not check.
    input->PyramidCoding = 3;
    input->FrameSkip = frame_skip;
    strcpy(input->ExplicitPyramidFormat, text);
    init_gop_structure();
    parse_explicit_pyramid_format();
  }
  // display_no, reference_idc and layer of every entry.
  std::vector<std::vector<int>> entries(int n)
  {
    std::vector<std::vector<int>> v;
    // Entries come out in coding order, which is the order of the array. The caller has to keep n
    // within the allocated structure.
    for (int i = 0; i < n; i++)
      v.push_back({gop_structure[i].display_no, gop_structure[i].reference_idc,
                   gop_structure[i].hierarchy_layer});
    return v;
  }
};

// Expected lists are put in parentheses where they are used, because the preprocessor would
// otherwise split the macro's arguments at the commas inside the braces.
typedef std::vector<std::vector<int>> E;

}  // namespace

TEST_F(GopTest, TwoLayerSplit)
{
  input->PyramidCoding = 1;
  input->NumberBFrames = 5;
  init_gop_structure();
  create_pyramid();
  // The odd positions 1 and 3 are coded first as references in layer 0; 0, 2 and 4 follow as
  // non-reference pictures in layer 1.
  EXPECT_EQ(entries(5), (E{{1, 2, 0}, {3, 2, 0}, {0, 0, 1}, {2, 0, 1}, {4, 0, 1}}));
  EXPECT_EQ(gop_structure[4].slice_type, B_SLICE);
}

TEST_F(GopTest, DyadicHierarchyCodesHigherLayersFirst)
{
  input->PyramidCoding = 2;
  input->NumberBFrames = 3;
  init_gop_structure();
  create_pyramid();
  EXPECT_EQ(entries(3), (E{{1, 2, 1}, {0, 0, 0}, {2, 0, 0}}));
  free_gop_structure();

  input->NumberBFrames = 7;
  init_gop_structure();
  create_pyramid();
  // The layer is the number of times 2 divides position + 1: 3 + 1 = 4 gives layer 2, 5 + 1 = 6
  // gives layer 1, and even positions give 0. Inside a layer the display order is kept.
  EXPECT_EQ(entries(7),
            (E{{3, 2, 2}, {1, 2, 1}, {5, 2, 1}, {0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {6, 0, 0}}));
}

TEST_F(GopTest, ExplicitFormat)
{
  // An entry is a type letter, a display position, r or e for reference or not, and a QP, in
  // either case of letters. "b1r28" is a B picture at position 1, kept as a reference, with QP 28.
  // The number of entries replaces NumberBFrames.
  explicit_format("b1r28b0e30B2E31", 3);
  EXPECT_EQ(input->NumberBFrames, 3);
  EXPECT_EQ(entries(3), (E{{1, 2, 0}, {0, 0, 0}, {2, 0, 0}}));
  EXPECT_EQ(gop_structure[0].slice_qp, 28);
  EXPECT_EQ(gop_structure[2].slice_qp, 31);
  free_gop_structure();

  // Two-digit positions and the highest QP, 51, are accepted; FrameSkip 12 leaves room for
  // position 10.
  explicit_format("P10R51", 12);
  EXPECT_EQ(gop_structure[0].slice_type, P_SLICE);
  EXPECT_EQ(gop_structure[0].display_no, 10);
  EXPECT_EQ(gop_structure[0].slice_qp, 51);
  free_gop_structure();

  // The last two characters after a complete entry are passed over.
  explicit_format("i0e30xy", 3);
  EXPECT_EQ(input->NumberBFrames, 1);
  EXPECT_EQ(gop_structure[0].slice_type, I_SLICE);
  free_gop_structure();

  // An entry cut short by the end of the text counts.
  explicit_format("b0e30b2e", 3);
  EXPECT_EQ(input->NumberBFrames, 2);
  EXPECT_EQ(gop_structure[1].display_no, 2);
  // No QP digits follow the last e, so the field stays at 0.
  EXPECT_EQ(gop_structure[1].slice_qp, 0);
}

TEST_F(GopTest, ExplicitFormatErrors)
{
  struct Case {
    const char *text;
    int frame_skip;
    const char *message;
  };
  // The messages are matched as regular expressions, hence the escaped brackets. In the last row
  // position 0 is repeated as well, but the number of entries is what gets reported.
  const Case cases[] = {
      {"", 3, "ExplicitPyramidFormat is empty. Please check configuration file."},
      {"x1r28", 3, "Slice Type invalid in ExplicitPyramidFormat param. Please check configuration file."},
      {"b3r28", 3, "Invalid Frame Order value. Frame position needs to be in \\[0,2\\] range."},
      {"b1r28b1e30", 3, "Frame Order value 1 in frame 1 already used for enhancement frame 0."},
      {"bxr28", 3, "Slice Type needs to be followed by Display Order. Please check configuration file."},
      {"b1x28", 3, "Reference_IDC invalid in ExplicitPyramidFormat param. Please check configuration file."},
      {"b1rq28", 3, "Reference_IDC needs to be followed by QP. Please check configuration file."},
      {"b1r52", 3, "Invalid QP value. Please check configuration file."},
      {"b0e30p0e30", 1, "Total number of frames in Enhancement GOP need to be fewer or equal to FrameSkip parameter."},
  };
  // EXPECT_EXIT runs the statement in a child process, so the exit ends neither the loop nor the
  // test. An exit status keeps its low eight bits: 400 & 255 = 144.
  for (const Case &c : cases)
    EXPECT_EXIT(explicit_format(c.text, c.frame_skip), testing::ExitedWithCode(400 & 255), c.message)
        << c.text;
}

TEST_F(GopTest, InnerPicturesWithoutPyramid)
{
  input->NumberBFrames = 2;
  input->FrameSkip = 2;
  img->number = 1;
  img->frame_num = 15;
  begin_gop_inner_pictures();
  // begin_gop_inner_pictures moves the number on from 15, which wraps to 0 at MaxFrameNum 16.
  EXPECT_EQ(img->frame_num, 0);
  EXPECT_EQ(img->type, B_SLICE);
  set_gop_inner_picture(1);
  EXPECT_EQ(img->toppoc, 2);
  EXPECT_EQ(img->delta_pic_order_cnt[0], 0);
  set_gop_inner_picture(2);
  // Order counts advance by two per frame, so the second inner picture after picture 0 has 2 * 2 =
  // 4.
  EXPECT_EQ(img->toppoc, 4);
  EXPECT_EQ(img->framepoc, 4);
  EXPECT_EQ(img->delta_pic_order_cnt[0], 2);
  EXPECT_EQ(img->nal_reference_idc, 0);
  EXPECT_EQ(img->frame_num, 0);

  input->BReferencePictures = 1;
  input->PicInterlace = 1;
  set_gop_inner_picture(1);
  // As a reference the B picture takes a frame number of its own, 0 + 1. With interlace the bottom
  // field lies one count after the top field, 2 + 1 = 3.
  EXPECT_EQ(img->nal_reference_idc, 1);
  EXPECT_EQ(img->frame_num, 1);
  EXPECT_EQ(img->bottompoc, 3);
  EXPECT_EQ(img->delta_pic_order_cnt[0], -2);
}

TEST_F(GopTest, InnerPicturesOfAnExplicitGop)
{
  explicit_format("b1r28b0e30b2e30", 3);
  img->number = 2;
  img->frame_num = 4;
  begin_gop_inner_pictures();
  // Here the number is not advanced yet; the first inner picture, a reference, moves it from 4 to
  // 5.
  EXPECT_EQ(img->frame_num, 4);
  set_gop_inner_picture(1);
  EXPECT_EQ(img->nal_reference_idc, 1);
  EXPECT_EQ(img->frame_num, 5);
  EXPECT_EQ(img->b_interval, 1.0);
  // The previous anchor is shown at (2 - 1) * (3 + 1) = 4. The first entry has display_no 1, so it
  // comes two frames later, at 6, and the order count is 12.
  EXPECT_EQ(img->toppoc, 2 * (4 + 2));
  EXPECT_EQ(img->delta_pic_order_cnt[0], 12 - 2 * (2 * 4));
  set_gop_inner_picture(2);
  EXPECT_EQ(img->nal_reference_idc, 0);
  // A non-reference picture after a reference picture is numbered one above it (a frame may
  // not repeat the previous reference frame's number) ...
  EXPECT_EQ(img->frame_num, 6);
  // Coded second but shown first: display_no 0 gives 4 + 1 = 5, so the count goes back from 12 to
  // 10.
  EXPECT_EQ(img->toppoc, 2 * (4 + 1));
  EXPECT_EQ(img->delta_pic_order_cnt[0], 10 - 2 * (4 + 2 * 2));
  set_gop_inner_picture(3);
  EXPECT_EQ(img->frame_num, 6);
  // ... and the next anchor counts on from the reference picture.
  end_gop_inner_pictures();
  EXPECT_EQ(img->frame_num, 5);
  EXPECT_EQ(img->b_frame_to_code, 0);
}

TEST_F(GopTest, PocBasedReferenceManagementUnmarksOldest)
{
  // The buffer is replaced by one built from locals, so the saved copy has to be back before they
  // go out of scope.
  DecodedPictureBuffer saved_dpb = dpb;
  memset(&dpb, 0, sizeof dpb);
  FrameStore stores[3];
  StorablePicture frames[3];
  FrameStore *slots[3];
  memset(stores, 0, sizeof stores);
  memset(frames, 0, sizeof frames);
  // The order counts are unsorted, so taking the first store would not pass for taking the
  // smallest. With the 4 excluded below, the store with count 8 and picture number 2 is the one to
  // unmark.
  const int pocs[3] = {8, 4, 12}, nums[3] = {2, 1, 3};
  for (int i = 0; i < 3; i++) {
    stores[i].is_used = stores[i].is_reference = 3;
    stores[i].poc = pocs[i];
    stores[i].frame = &frames[i];
    frames[i].pic_num = nums[i];
    stores[i].frame_num = nums[i];
    slots[i] = &stores[i];
  }
  stores[1].is_long_term = 3;  // the smallest POC is long-term: not a candidate
  dpb.fs = slots;
  dpb.used_size = 3;
  dpb.ref_frames_in_buffer = 2;
  poc_based_ref_management(4);
  ASSERT_NE(img->dec_ref_pic_marking_buffer, nullptr);
  MmcoCommand *c = img->dec_ref_pic_marking_buffer;
  EXPECT_EQ(c->memory_management_control_operation, 1);
  EXPECT_EQ(c->difference_of_pic_nums_minus1, 4 - 2 - 1);
  ASSERT_NE(c->next, nullptr);
  // Operation 0 ends the command list.
  EXPECT_EQ(c->next->memory_management_control_operation, 0);
  EXPECT_EQ(c->next->next, nullptr);
  // A second call while commands are waiting leaves the same list in place.
  poc_based_ref_management(4);
  EXPECT_EQ(img->dec_ref_pic_marking_buffer, c);
  // The commands are on the heap and freed by the test, the second before the first that links to
  // it. The pointer is cleared too, or the next call would find a waiting list.
  free(c->next);
  free(c);
  img->dec_ref_pic_marking_buffer = nullptr;

  // Across a frame_num wrap the stored frame's number is above the current one; the distance
  // still counts forward, so the command stays valid (never negative).
  const int saved_log2 = log2_max_frame_num_minus4;
  log2_max_frame_num_minus4 = 0;  // MaxFrameNum 16
  stores[0].frame_num = 14;
  frames[0].pic_num = 14;
  // The distance is 1 - 14 + 16 = 3, which is coded as 3 - 1 = 2.
  poc_based_ref_management(1);
  ASSERT_NE(img->dec_ref_pic_marking_buffer, nullptr);
  c = img->dec_ref_pic_marking_buffer;
  EXPECT_EQ(c->difference_of_pic_nums_minus1, 2);  // 14, 15, 0 lie between: picture 1 - 3 = 14
  free(c->next);
  free(c);
  img->dec_ref_pic_marking_buffer = nullptr;
  log2_max_frame_num_minus4 = saved_log2;

  // Only long-term frames: nothing to unmark.
  stores[0].is_long_term = stores[2].is_long_term = 3;
  dpb.ref_frames_in_buffer = 0;
  dpb.ltref_frames_in_buffer = 3;
  poc_based_ref_management(4);
  EXPECT_EQ(img->dec_ref_pic_marking_buffer, nullptr);
  dpb = saved_dpb;
}
