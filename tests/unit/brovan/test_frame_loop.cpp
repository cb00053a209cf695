// The state the frame loop gives each picture, over whole sequences of GOP configurations:
// coding order, source frame, display number, order count, frame_num, reference flag and type.
// The checks are those a decoder relies on: every source frame is coded once, order counts put
// the pictures back into source order, frame_num follows the previous reference picture, and
// with order-count type 1 or 2 the counts a decoder derives from frame_num and the coded
// deltas are the encoder's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brovan.h"
#include "global.h"
#include "gop_structure.h"
#include "image.h"
#include "macroblock.h"

namespace {

struct Coded {
  int number, b, type, ref, idr, frame_num, toppoc, delta0, display, frame_no, qp;
};

struct LoopCase {
  const char *name;
  int frames, skip, bframes, bref, pyramid, intra_period, idr_intra, last_frame, second_igop, poc_type;
  const char *explicit_gop;
};

class FrameLoop : public testing::TestWithParam<LoopCase> {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  int saved_log2;
  std::vector<Macroblock> mbs = std::vector<Macroblock>(4);
  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    saved_log2 = log2_max_frame_num_minus4;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    img->mb_data = mbs.data();
    img->FrameSizeInMbs = 4;
    img->width = img->height = 32;
    input->QPISlice = 28;
    input->QPPSlice = 29;
    input->QPBSlice = 30;
    input->BRefPicQPOffset = -1;
    log2_max_frame_num_minus4 = 0;  // MaxFrameNum 16: the longer cases wrap
    igop_start_number = second_igop_frame_offset = second_igop_started = 0;
  }
  void TearDown() override
  {
    if (gop_structure != nullptr)
      free_gop_structure();
    gop_structure = nullptr;
    *input = saved_input;
    *img = saved_img;
    log2_max_frame_num_minus4 = saved_log2;
    igop_start_number = second_igop_frame_offset = second_igop_started = 0;
  }

  Coded record(void)
  {
    prepare_frame_parameters();
    const int source = get_source_frame_number();
    const int idr = img->b_frame_to_code == 0 &&
                    (img->number == igop_start_number || (input->IDRIntraEnable && img->type == I_SLICE));
    return {img->number, img->b_frame_to_code, img->type, img->nal_reference_idc, idr, img->frame_num,
            img->toppoc, img->delta_pic_order_cnt[0], img->display_number, source, img->qp};
  }

  // The frame loop of the encoder with the coding of each picture left out.
  std::vector<Coded> run(const LoopCase &c)
  {
    input->FramesToBeEncoded = c.frames;
    input->FrameSkip = c.skip;
    input->NumberBFrames = c.bframes;
    input->BReferencePictures = c.bref;
    input->PyramidCoding = c.pyramid;
    input->IntraPeriod = c.intra_period;
    input->IDRIntraEnable = c.idr_intra;
    input->LastFrameNumber = c.last_frame;
    input->NumberOfFrameInSecondIGOP = c.second_igop;
    input->PicOrderCntType = c.poc_type;
    if (c.explicit_gop)
      snprintf(input->ExplicitPyramidFormat, sizeof input->ExplicitPyramidFormat, "%s", c.explicit_gop);
    set_poc_parameters();
    if (input->PyramidCoding)
      make_gop_structure();
    if (input->LastFrameNumber > 0)
      input->FramesToBeEncoded = (input->LastFrameNumber + input->FrameSkip) / (input->FrameSkip + 1) + 1;
    initial_number_b_frames = input->NumberBFrames;

    std::vector<Coded> coded;
    for (img->number = 0; img->number < input->FramesToBeEncoded; img->number++) {
      set_anchor_state();
      coded.push_back(record());
      if (input->NumberBFrames && img->number > igop_start_number) {
        begin_gop_inner_pictures();
        for (int k = 1; k <= input->NumberBFrames; k++) {
          set_gop_inner_picture(k);
          coded.push_back(record());
        }
        end_gop_inner_pictures();
      }
      begin_second_intra_gop();
      if (coded.size() > 200)
        break;
    }
    return coded;
  }
};

// The order count a decoder derives for order-count types 1 and 2 (frames only).
struct PocDecoder {
  int prev_frame_num = 0, prev_offset = 0;
  int derive(const Coded &p, int type)
  {
    const int max_frame_num = 1 << (log2_max_frame_num_minus4 + 4);
    int offset = 0;
    if (!p.idr)
      offset = prev_frame_num > p.frame_num ? prev_offset + max_frame_num : prev_offset;
    prev_frame_num = p.frame_num;
    prev_offset = offset;
    if (type == 2) {
      if (p.idr)
        return 0;
      return p.ref ? 2 * (offset + p.frame_num) : 2 * (offset + p.frame_num) - 1;
    }
    int abs_frame_num = offset + p.frame_num;
    if (!p.ref && abs_frame_num > 0)
      abs_frame_num--;
    int expected = 0;
    if (abs_frame_num > 0)
      expected = (abs_frame_num - 1) * img->offset_for_ref_frame[0] + img->offset_for_ref_frame[0];
    if (!p.ref)
      expected += img->offset_for_non_ref_pic;
    return expected + p.delta0;
  }
};

}  // namespace

TEST_P(FrameLoop, PicturesComeBackInSourceOrderWithValidNumbers)
{
  const LoopCase &c = GetParam();
  std::vector<Coded> coded = run(c);
  ASSERT_FALSE(coded.empty());
  const int max_frame_num = 1 << (log2_max_frame_num_minus4 + 4);

  // Each coded picture is its own source frame, and the source frames are 0 .. last, once each.
  std::vector<int> sources;
  for (const Coded &p : coded) {
    EXPECT_EQ(p.display, p.frame_no) << c.name << " picture " << p.number << "/" << p.b;
    sources.push_back(p.frame_no);
  }
  std::vector<int> sorted = sources;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i + 1 < sorted.size(); i++)
    ASSERT_NE(sorted[i], sorted[i + 1]) << "source frame coded twice";
  // With as many inner pictures as skipped frames every source frame is coded.
  if (c.bframes == c.skip) {
    for (size_t i = 0; i < sorted.size(); i++)
      ASSERT_EQ(sorted[i], (int)i) << "source frames coded";
  }

  // Output order: the pictures of each IDR period sorted by order count, period after period.
  std::vector<int> output;
  for (size_t start = 0; start < coded.size();) {
    size_t end = start + 1;
    while (end < coded.size() && !coded[end].idr)
      end++;
    std::vector<Coded> period(coded.begin() + start, coded.begin() + end);
    std::stable_sort(period.begin(), period.end(),
                     [](const Coded &a, const Coded &b) { return a.toppoc < b.toppoc; });
    for (size_t i = 0; i + 1 < period.size(); i++)
      EXPECT_NE(period[i].toppoc, period[i + 1].toppoc) << "two pictures share an order count";
    for (const Coded &p : period)
      output.push_back(p.frame_no);
    start = end;
  }
  EXPECT_EQ(output, sorted) << "output order is not source order";

  // frame_num: 0 at an IDR picture, else one above the previous reference picture's.
  int prev_ref_frame_num = -1;
  for (const Coded &p : coded) {
    if (p.idr)
      EXPECT_EQ(p.frame_num, 0);
    else
      EXPECT_EQ(p.frame_num, (prev_ref_frame_num + 1) % max_frame_num) << c.name << " picture " << p.number << "/" << p.b;
    if (p.ref)
      prev_ref_frame_num = p.frame_num;
    if (p.idr) {
      EXPECT_EQ(p.type, I_SLICE);
    } else if (p.b && c.pyramid != 3) {
      EXPECT_EQ(p.type, B_SLICE);
    }
  }

  if (c.poc_type != 0) {
    PocDecoder decoder;
    for (const Coded &p : coded)
      EXPECT_EQ(decoder.derive(p, c.poc_type), p.toppoc) << c.name << " picture " << p.number << "/" << p.b;
  }
}

static const LoopCase loop_cases[] = {
    // name, frames, skip, B, Bref, pyramid, IntraPeriod, IDRIntra, LastFrame, 2nd IGOP, POC type, GOP
    {"ippp", 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    {"ippp_poc1", 20, 0, 0, 0, 0, 0, 0, 0, 0, 1, nullptr},
    {"ippp_poc2", 20, 0, 0, 0, 0, 0, 0, 0, 0, 2, nullptr},
    {"ippp_skip", 6, 2, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    {"ibbp", 8, 2, 2, 0, 0, 0, 0, 0, 0, 0, nullptr},
    {"ibbp_poc1", 8, 2, 2, 0, 0, 0, 0, 0, 0, 1, nullptr},
    {"ibbp_stored", 8, 2, 2, 1, 0, 0, 0, 0, 0, 0, nullptr},
    {"ibbp_stored_poc1", 8, 2, 2, 1, 0, 0, 0, 0, 0, 1, nullptr},
    {"ibp_idr_period", 9, 1, 1, 0, 0, 3, 1, 0, 0, 0, nullptr},
    {"ibbp_stored_idr_period", 9, 2, 2, 1, 0, 3, 1, 0, 0, 0, nullptr},
    {"ibbp_intra_period", 9, 2, 2, 0, 0, 3, 0, 0, 0, 1, nullptr},
    {"ibbp_last_frame", 0, 2, 2, 0, 0, 0, 0, 7, 0, 0, nullptr},
    {"ibbbp_last_frame_poc1", 0, 3, 3, 0, 0, 0, 0, 10, 0, 1, nullptr},
    {"ibbp_second_igop", 4, 2, 2, 0, 0, 0, 0, 0, 2, 0, nullptr},
    {"ippp_second_igop", 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, nullptr},
    {"pyramid1", 5, 5, 5, 0, 1, 0, 0, 0, 0, 0, nullptr},
    {"pyramid1_poc1", 5, 5, 5, 0, 1, 0, 0, 0, 0, 1, nullptr},
    {"pyramid2_3", 5, 3, 3, 0, 2, 0, 0, 0, 0, 0, nullptr},
    {"pyramid2_7", 4, 7, 7, 0, 2, 0, 0, 0, 0, 1, nullptr},
    {"pyramid2_idr_period", 7, 3, 3, 0, 2, 2, 1, 0, 0, 0, nullptr},
    {"explicit", 5, 3, 0, 0, 3, 0, 0, 0, 0, 0, "b1r28b0e30b2e30"},
    {"explicit_poc1", 5, 3, 0, 0, 3, 0, 0, 0, 0, 1, "b1r28b0e30b2e30"},
    {"explicit_p_inner", 4, 3, 0, 0, 3, 0, 0, 0, 0, 0, "p2r28b0r30b1e31"},
};

INSTANTIATE_TEST_SUITE_P(Gops, FrameLoop, testing::ValuesIn(loop_cases),
                         [](const testing::TestParamInfo<LoopCase> &i) { return std::string(i.param.name); });

TEST_F(FrameLoop, InnerPictureQpAndReferenceFlags)
{
  // Stored B pictures take the B QP plus the reference offset; explicit entries their own QP.
  LoopCase stored = {"", 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, nullptr};
  std::vector<Coded> coded = run(stored);
  ASSERT_EQ(coded.size(), 5u);  // I0 P2 B1 P4 B3
  EXPECT_EQ(coded[0].qp, 28);
  EXPECT_EQ(coded[1].qp, 29);
  EXPECT_EQ(coded[2].type, B_SLICE);
  EXPECT_EQ(coded[2].ref, 1);
  EXPECT_EQ(coded[2].qp, 29);
  EXPECT_EQ(coded[2].frame_no, 1);
  TearDown();
  SetUp();
  LoopCase gop = {"", 2, 3, 0, 0, 3, 0, 0, 0, 0, 0, "b1r28b0e30b2e33"};
  coded = run(gop);
  ASSERT_EQ(coded.size(), 5u);  // I0 P4 B2 B1 B3
  EXPECT_EQ(coded[2].frame_no, 2);
  EXPECT_EQ(coded[2].ref, 1);
  EXPECT_EQ(coded[2].qp, 28);
  EXPECT_EQ(coded[3].frame_no, 1);
  EXPECT_EQ(coded[3].ref, 0);
  EXPECT_EQ(coded[3].qp, 30);
  EXPECT_EQ(coded[4].qp, 33);
}
