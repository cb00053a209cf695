// Picture store sizing, storing, output bumping and flushing.
#include "test_dpb_support.h"

#include <climits>
#include <string>

namespace {

struct SizeCase {
  unsigned level_idc;
  unsigned width_mbs, height_map_units;
  int frame_mbs_only_flag;
  int restriction;            // -1: no bitstream restriction, else max_dec_frame_buffering
  int expected;
};

class DpbSizeTest : public DpbTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DpbSizeTest, StoreCountFollowsLevelAndRestriction)
{
  const SizeCase c = GetParam();
  sps_.level_idc = c.level_idc;
  sps_.pic_width_in_mbs_minus1 = c.width_mbs - 1;
  sps_.pic_height_in_map_units_minus1 = c.height_map_units - 1;
  sps_.frame_mbs_only_flag = c.frame_mbs_only_flag;
  sps_.vui_parameters_present_flag = c.restriction >= 0;
  sps_.vui_seq_parameters.bitstream_restriction_flag = c.restriction >= 0;
  sps_.vui_seq_parameters.max_dec_frame_buffering = c.restriction >= 0 ? (unsigned)c.restriction : 0;
  EXPECT_EQ(dpb_size_from_level(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DpbSizeTest,
    ::testing::Values(SizeCase{10, 11, 9, 1, -1, 4},     // QCIF at level 1: 152064 / 38016
                      SizeCase{51, 11, 9, 1, -1, 16},    // capped at 16
                      SizeCase{40, 120, 68, 1, -1, 4},   // 1080p: 12582912 / (8160 * 384)
                      SizeCase{42, 120, 68, 1, -1, 4},   // 1080p at 4.2: 13369344 / (8160 * 384)
                      SizeCase{41, 60, 50, 1, -1, 10},   // 3000 macroblocks: 12582912 / 1152000
                      SizeCase{42, 60, 50, 1, -1, 11},   // 4.2 holds more: 13369344 / 1152000
                      SizeCase{30, 45, 18, 0, -1, 5},    // interlaced: map-unit rows count twice
                      SizeCase{30, 45, 36, 1, -1, 5},    // the same frame size progressive
                      SizeCase{10, 11, 9, 1, 0, 1},      // max_dec_frame_buffering 0
                      SizeCase{10, 11, 9, 1, 3, 3}));

// Levels by profile: level 1b (396 macroblocks) is level_idc 9, or level_idc 11 with
// constraint_set3_flag in Baseline, Main and Extended; 5.2 stores as much as 5.1, 6 to 6.2 store
// 696320 macroblocks.
struct LevelCase {
  unsigned profile_idc;
  int constrained_set3_flag;
  unsigned level_idc;
  unsigned width_mbs, height_mbs;
  int expected;
};

class DpbLevelTest : public DpbTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(DpbLevelTest, StoreCountFollowsTheLevelOfTheProfile)
{
  const LevelCase c = GetParam();
  sps_.profile_idc = c.profile_idc;
  sps_.constrained_set3_flag = c.constrained_set3_flag;
  sps_.level_idc = c.level_idc;
  sps_.pic_width_in_mbs_minus1 = c.width_mbs - 1;
  sps_.pic_height_in_map_units_minus1 = c.height_mbs - 1;
  sps_.vui_parameters_present_flag = 0;
  EXPECT_EQ(dpb_size_from_level(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DpbLevelTest,
    ::testing::Values(LevelCase{100, 0, 9, 22, 18, 1},     // 1b in High: CIF fills 396 macroblocks
                      LevelCase{110, 0, 9, 11, 9, 4},      // 1b: QCIF four times
                      LevelCase{66, 1, 11, 22, 18, 1},     // 1b in Baseline
                      LevelCase{77, 1, 11, 11, 9, 4},      // 1b in Main
                      LevelCase{88, 1, 11, 11, 9, 4},      // 1b in Extended
                      LevelCase{77, 0, 11, 11, 9, 9},      // level 1.1: 900 macroblocks
                      LevelCase{100, 1, 11, 11, 9, 9},     // constraint_set3_flag in High is no 1b
                      LevelCase{100, 0, 51, 256, 144, 5},  // 4096x2304 at 5.1: 184320 / 36864
                      LevelCase{100, 0, 52, 256, 144, 5},  // 5.2 stores as much
                      LevelCase{100, 0, 52, 512, 270, 1},  // 8192x4320 at 5.2
                      LevelCase{100, 0, 60, 512, 270, 5},  // 6: 696320 / 138240
                      LevelCase{77, 0, 61, 512, 270, 5},
                      LevelCase{66, 0, 62, 512, 270, 5},
                      LevelCase{100, 0, 62, 256, 144, 16}));  // 18 cut to 16

TEST_F(DpbTest, UndefinedLevelsAreFatalAndNamed)
{
  for (unsigned level : {14u, 53u, 63u, 0u, 255u}) {
    sps_.level_idc = level;
    const std::string message = "^undefined level \\(level_idc " + std::to_string(level) + "\\)\n";
    EXPECT_EXIT(dpb_size_from_level(), ::testing::ExitedWithCode(500 & 0xff), message);
  }
}

// A stream may ask for more stores than its level holds (x264 does at low levels): its own
// value is used, with a warning that names both numbers; beyond 16 no level reaches.
TEST_F(DpbTest, RestrictionAboveLevelWarnsAndIsUsed)
{
  sps_.level_idc = 10;
  sps_.pic_width_in_mbs_minus1 = 10;
  sps_.pic_height_in_map_units_minus1 = 8;
  for (unsigned wanted : {5u, 16u}) {
    sps_.vui_seq_parameters.max_dec_frame_buffering = wanted;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dpb_size_from_level(), (int)wanted);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: max_dec_frame_buffering " + std::to_string(wanted) +
                  " larger than MaxDpbSize 4 of level_idc 10 for this picture size: the stream's " +
                  std::to_string(wanted) + " frames are used\n");
  }
  sps_.vui_seq_parameters.max_dec_frame_buffering = 4;   // the level's own count: no warning
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dpb_size_from_level(), 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  sps_.vui_seq_parameters.max_dec_frame_buffering = 17;
  EXPECT_EXIT(dpb_size_from_level(), ::testing::ExitedWithCode(500 & 0xff),
              "^max_dec_frame_buffering 17 larger than MaxDpbSize 16 of every level\n");
}

TEST_F(DpbTest, MoreReferenceFramesThanStoresIsFatal)
{
  EXPECT_EXIT(start(3, 4), ::testing::ExitedWithCode(1000 & 0xff),
              "DPB size at specified level is smaller than the specified number of reference frames");
}

TEST_F(DpbTest, SetUpIsEmptyAndFlushOfEmptyStoreOnlyResetsOutputPoc)
{
  start(3, 2);
  EXPECT_EQ(dpb.size, 3u);
  EXPECT_EQ(dpb.used_size, 0u);
  EXPECT_EQ(dpb.last_output_poc, INT_MIN);
  dpb.last_output_poc = 7;
  flush_dpb();
  EXPECT_EQ(dpb.last_output_poc, INT_MIN);
  EXPECT_TRUE(output_bytes().empty());
}

// Decoding order I0 P6 B2 B4 P12 B8 B10 with three stores: the output is in POC order, the
// non-reference B pictures go out at once when they come first, and nothing is lost.
TEST_F(DpbTest, OutputInPocOrderWithBumpingAndDirectOutput)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 0));
  store_picture_in_dpb(frame(6, 1, 1, 6));
  store_picture_in_dpb(frame(2, 2, 0, 2));
  EXPECT_EQ(dpb.used_size, 3u);
  // The buffer is full: I0 and B2 are bumped out before B4 can be stored.
  store_picture_in_dpb(frame(4, 2, 0, 4));
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{0, 2}));
  store_picture_in_dpb(frame(12, 2, 1, 12));
  store_picture_in_dpb(frame(8, 3, 0, 8));
  store_picture_in_dpb(frame(10, 3, 0, 10));
  flush_dpb();
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{0, 2, 4, 6, 8, 10, 12}));
  EXPECT_EQ(dpb.used_size, 0u);
}

TEST_F(DpbTest, NonReferenceFrameBelowAllWaitingIsWrittenAtOnceAndNeverStored)
{
  start(2, 2);
  store_picture_in_dpb(idr(0, 0));
  store_picture_in_dpb(frame(8, 1, 1, 8));
  ASSERT_EQ(dpb.used_size, 2u);
  // The full buffer bumps I0, which stays as a reference; B4 is then below P8, the only
  // frame waiting, and goes out directly.
  store_picture_in_dpb(frame(4, 2, 0, 4));
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{0, 4}));
  for (unsigned i = 0; i < dpb.used_size; i++)
    EXPECT_NE(dpb.fs[i]->poc, 4);
  flush_dpb();
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{0, 4, 8}));
}

// A stream that declares num_ref_frames 0 but marks its intra pictures as references must
// still decode: the window holds one frame.
TEST_F(DpbTest, NumRefFramesZeroDecodes)
{
  start(1, 0);
  store_picture_in_dpb(idr(0, 0));
  for (int n = 1; n < 6; n++)
    store_picture_in_dpb(frame(2 * n, n, 1, 2 * n));
  EXPECT_LE(dpb.ref_frames_in_buffer, 1u);
  flush_dpb();
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{0, 2, 4, 6, 8, 10}));
}

TEST_F(DpbTest, DuplicateShortTermFrameNumIsFatal)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 0));
  store_picture_in_dpb(frame(2, 1, 1, 2));
  EXPECT_EXIT(store_picture_in_dpb(frame(4, 1, 1, 4)), ::testing::ExitedWithCode(500 & 0xff),
              "duplicate frame_num im short-term reference picture buffer");
}

TEST_F(DpbTest, FieldPairIsCombinedAndWrittenAsOneFrame)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *top = picture(TOP_FIELD, 0, 0, 1, 10);
  top->idr_flag = 1;
  store_picture_in_dpb(top);
  EXPECT_EQ(dpb.last_picture, dpb.fs[0]);
  store_picture_in_dpb(picture(BOTTOM_FIELD, 1, 0, 1, 20));
  EXPECT_EQ(dpb.used_size, 1u);
  EXPECT_EQ(dpb.fs[0]->is_used, 3);
  EXPECT_EQ(dpb.last_picture, nullptr);
  flush_dpb();
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), frame_bytes_420(16, 32));
  EXPECT_EQ(out[0], 10);        // row 0 from the top field
  EXPECT_EQ(out[16], 20);       // row 1 from the bottom field
}

TEST_F(DpbTest, SecondFieldWithOtherFrameNumStartsANewStore)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *top = picture(TOP_FIELD, 0, 0, 1, 10);
  top->idr_flag = 1;
  store_picture_in_dpb(top);
  store_picture_in_dpb(picture(BOTTOM_FIELD, 3, 1, 1, 20));
  EXPECT_EQ(dpb.used_size, 2u);
  flush_dpb();
  // Two frames, each completed with mid-grey rows.
  const std::vector<unsigned char> out = output_bytes();
  const size_t fb = frame_bytes_420(16, 32);
  ASSERT_EQ(out.size(), 2 * fb);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[16], 128);
  EXPECT_EQ(out[fb], 128);
  EXPECT_EQ(out[fb + 16], 20);
}

TEST_F(DpbTest, ReferenceBottomAfterNonReferenceTopIsNotPaired)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *i = picture(TOP_FIELD, 0, 0, 1, 1);
  i->idr_flag = 1;
  store_picture_in_dpb(i);
  store_picture_in_dpb(picture(BOTTOM_FIELD, 1, 0, 1, 2));
  store_picture_in_dpb(picture(TOP_FIELD, 4, 1, 0, 3));
  store_picture_in_dpb(picture(BOTTOM_FIELD, 5, 1, 1, 4));
  EXPECT_EQ(dpb.used_size, 3u);
}

// The frames waiting at the end, a lone reference field and a lone non-reference field that
// went straight to the writer are all written.
TEST_F(DpbTest, FlushWritesEverythingIncludingPendingDirectField)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(2, 2);
  StorablePicture *i = frame(0, 0, 1, 1);
  i->idr_flag = 1;
  store_picture_in_dpb(i);
  store_picture_in_dpb(picture(TOP_FIELD, 4, 1, 1, 2));    // its pair never comes
  // Bumps I0 and the lone top field (both stay as references), then finds nothing waiting
  // and goes to the writer, where it waits for a top field that never comes.
  store_picture_in_dpb(picture(BOTTOM_FIELD, 6, 2, 0, 3));
  const size_t fb = frame_bytes_420(16, 32);
  ASSERT_EQ(output_bytes().size(), 2 * fb);
  flush_dpb();
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), 3 * fb);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[fb], 2);            // the stored lone top field, completed with grey rows
  EXPECT_EQ(out[fb + 16], 128);
  EXPECT_EQ(out[2 * fb], 128);      // the direct bottom field, completed
  EXPECT_EQ(out[2 * fb + 16], 3);
}

// Frames still waiting when another sequence parameter set becomes active are written in the
// format they were decoded in, although activation has already switched img to the new one.
TEST_F(DpbTest, WaitingFramesAtSequenceChangeKeepTheirFormat)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 7));
  store_picture_in_dpb(frame(2, 1, 1, 9));
  set_format(32, 32, 10);    // the new sequence's depth and size, set before the flush
  sps_.pic_width_in_mbs_minus1 = 1;
  sps_.pic_height_in_map_units_minus1 = 1;
  sps_.vui_seq_parameters.max_dec_frame_buffering = 2;
  flush_dpb();
  init_dpb();
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{7, 9}));
  store_picture_in_dpb(idr(0, 5));
  flush_dpb();
  EXPECT_EQ(output_bytes().size(), 2 * frame_bytes_420(16, 16) + 2 * frame_bytes_420(32, 32));
}

// The same for a lone field, completed after activation has switched to a 4:0:0 sequence.
TEST_F(DpbTest, LoneFieldAtSequenceChangeKeepsItsChroma)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *t = picture(TOP_FIELD, 0, 0, 1, 9);
  t->idr_flag = 1;
  store_picture_in_dpb(t);
  sps_.chroma_format_idc = 0;
  set_format(32, 32, 12);
  flush_dpb();
  const std::vector<unsigned char> out = output_bytes();
  ASSERT_EQ(out.size(), frame_bytes_420(16, 32));
  EXPECT_EQ(out[16 * 32], 10);          // Cb row 0 from the field
  EXPECT_EQ(out[16 * 32 + 8], 128);     // Cb row 1 grey at the old depth
}

TEST_F(DpbTest, IdrWithoutOutputOfPriorPicturesDropsThem)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 1));
  store_picture_in_dpb(frame(4, 1, 1, 2));
  StorablePicture *i = idr(0, 3);
  i->no_output_of_prior_pics_flag = 1;
  store_picture_in_dpb(i);
  flush_dpb();
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{3}));
}

TEST_F(DpbTest, IdrWritesPriorPicturesInPocOrderFirst)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 1));
  store_picture_in_dpb(frame(8, 1, 1, 3));
  store_picture_in_dpb(frame(4, 2, 1, 2));
  store_picture_in_dpb(idr(0, 4));
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(dpb.used_size, 1u);
}

// Two frames with one POC: the second is written, the order check fails, and the fatal
// exit's flush writes the frames still waiting (each once) and ends with 150.
TEST_F(DpbTest, PocOrderViolationEndsAfterWritingTheRest)
{
  start(2, 2);
  store_picture_in_dpb(idr(0, 1));
  store_picture_in_dpb(frame(4, 1, 1, 2));
  store_picture_in_dpb(frame(4, 2, 1, 3));    // bumps I0
  store_picture_in_dpb(frame(8, 3, 1, 4));    // bumps P4 (tag 2)
  EXPECT_EXIT(
      {
        store_picture_in_dpb(frame(12, 4, 1, 5));   // bumps the second POC 4: violation
      },
      ::testing::ExitedWithCode(150), "output POC must be in ascending order");
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{1, 2, 3, 4}));
}

// Every waiting frame violates the order; each violation re-enters the fatal exit, whose
// flush goes on from where the last one stopped, so the process still ends.
TEST_F(DpbTest, RepeatedOrderViolationsDuringFatalFlushEnd)
{
  start(3, 3);
  store_picture_in_dpb(idr(5, 1));
  store_picture_in_dpb(frame(5, 1, 1, 2));
  store_picture_in_dpb(frame(5, 2, 1, 3));
  EXPECT_EXIT(
      {
        dpb.last_output_poc = 5;
        flush_dpb();
      },
      ::testing::ExitedWithCode(150),
      "output POC must be in ascending order\n(.|\n)*output POC must be in ascending order\n(.|\n)*"
      "output POC must be in ascending order");
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{1, 2, 3}));
}

TEST_F(DpbTest, FailedWriteIsReportedAndTheRunFails)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 1));
  store_picture_in_dpb(frame(2, 1, 1, 2));
  store_picture_in_dpb(frame(4, 2, 1, 3));
  close(output_fd);
  output_fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(output_fd, 0);
  EXPECT_EXIT(flush_dpb(), ::testing::ExitedWithCode(500 & 0xff), "cannot write to the output file");
}

TEST_F(DpbTest, WriteErrorOnUnwritableDescriptorIsReported)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 1));
  close(output_fd);
  output_fd = open(out_path_.c_str(), O_RDONLY);    // every write fails with EBADF
  EXPECT_EXIT(flush_dpb(), ::testing::ExitedWithCode(500 & 0xff), "cannot write to the output file");
}

// An allocation that fails while the fatal exit's flush completes a lone field would fail
// the same way on every re-entry; the interrupted store is given up instead.
static void *fail_calloc(size_t, size_t) { return nullptr; }

TEST_F(DpbTest, AllocationFailureDuringFlushEnds)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 3);
  StorablePicture *t = picture(TOP_FIELD, 0, 0, 1, 1);
  t->idr_flag = 1;
  store_picture_in_dpb(t);
  store_picture_in_dpb(picture(TOP_FIELD, 4, 1, 1, 2));
  store_picture_in_dpb(picture(TOP_FIELD, 8, 2, 1, 3));
  EXPECT_EXIT(
      {
        array_calloc = fail_calloc;
        flush_dpb();
      },
      ::testing::ExitedWithCode(100), "Could not allocate memory");
}

TEST_F(DpbTest, ReportErrorFlushesTheStore)
{
  start(3, 2);
  store_picture_in_dpb(idr(0, 1));
  store_picture_in_dpb(frame(2, 1, 1, 2));
  EXPECT_EXIT(report_error_and_exit("boom", 500), ::testing::ExitedWithCode(500 & 0xff), "^boom\n");
  EXPECT_EQ(written_tags(frame_bytes_420(16, 16)), (std::vector<int>{1, 2}));
}

}  // namespace

namespace {

// Every array entry and every field of p is zero, except what a new picture sets: its
// structure, sizes, one slice of identifier tables and two identifier lists.
// decoded 0: the samples and motion records are left out (a picture to be decoded may keep a
// reused picture's).
void expect_new_picture_state(const StorablePicture *p, int structure, int decoded = 1)
{
  const int samples = decoded;
  EXPECT_EQ(p->structure, structure);
  EXPECT_EQ(p->ref_id_slices, 1);
  EXPECT_EQ(p->ref_id_lists, 2);
  EXPECT_EQ(p->poc + p->frame_num + p->used_for_reference + p->is_long_term + p->non_existing + p->max_slice_id +
                p->slice_type + p->idr_flag + p->MbaffFrameFlag + p->coded_frame,
            0);
  EXPECT_EQ(p->top_field, nullptr);
  EXPECT_EQ(p->frame, nullptr);
  EXPECT_EQ(p->dec_ref_pic_marking_buffer, nullptr);
  ASSERT_NE(p->ref_pic_id, nullptr);
  ASSERT_NE(p->ref_id, nullptr);
  long long sum = 0;
  for (int y = 0; y < p->size_y && samples; y++)
    for (int x = 0; x < p->size_x; x++)
      sum += p->imgY[y][x];
  for (int uv = 0; uv < 2 && samples; uv++)
    for (int y = 0; y < p->size_y_cr; y++)
      for (int x = 0; x < p->size_x_cr; x++)
        sum += p->imgUV[uv][y][x];
  for (int m = 0; m < p->PicSizeInMbs; m++)
    sum += p->mb_field[m] + p->slice_id[m / (p->size_x / 16)][m % (p->size_x / 16)];
  for (int l = 0; l < 2; l++)
    for (int j = 0; j < p->size_y / 4; j++)
      for (int i = 0; i < p->size_x / 4; i++) {
        sum += p->field_frame[j][i];
        if (decoded)
          sum += std::abs(p->ref_idx[l][j][i]) + std::abs(p->mv[l][j][i][0]) + std::abs(p->mv[l][j][i][1]) +
                 (p->ref_pic_id[l][j][i] != 0);
        if (structure != FRAME)
          sum += p->ref_id[l][j][i] != 0;
      }
  for (int l = 0; l < 6; l++)
    for (int k = 0; k < MAX_LIST_SIZE; k++)
      sum += (p->ref_pic_num[0][l][k] != 0) + (p->frame_ref_pic_num[0][l][k] != 0) +
             (p->top_ref_pic_num[0][l][k] != 0) + (p->bottom_ref_pic_num[0][l][k] != 0);
  EXPECT_EQ(sum, 0);
}

void scribble(StorablePicture *p)
{
  for (int y = 0; y < p->size_y; y++)
    for (int x = 0; x < p->size_x; x++)
      p->imgY[y][x] = 200;
  for (int uv = 0; uv < 2; uv++)
    p->imgUV[uv][p->size_y_cr - 1][p->size_x_cr - 1] = 9;
  p->mb_field[p->PicSizeInMbs - 1] = 1;
  p->slice_id[p->size_y / 16 - 1][p->size_x / 16 - 1] = 3;
  for (int l = 0; l < 2; l++) {
    p->ref_idx[l][p->size_y / 4 - 1][p->size_x / 4 - 1] = -1;
    p->mv[l][p->size_y / 4 - 1][p->size_x / 4 - 1][1] = 5;
    p->ref_pic_id[l][0][1] = 7;
    p->ref_id[l][1][0] = 8;
  }
  p->field_frame[1][1] = 1;
  reserve_slice_reference_ids(p, 5);   // grown tables: a new picture has room for one slice
  p->ref_pic_num[4][1][2] = 11;
  p->ref_pic_num[0][5][0] = 12;
  p->poc = 40;
  p->used_for_reference = 1;
  p->max_slice_id = 4;
  MmcoCommand *c = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
  p->dec_ref_pic_marking_buffer = c;
}

// Released pictures come back for the next picture of their size: whatever the last one held,
// the reused picture is a new one (also after its identifier maps were released as an
// unreferenced picture's are, and for the other structure of the same size).
TEST_F(DpbTest, ReusedPictureIsANewPicture)
{
  set_format(32, 32, 8);
  start(3, 2);
  for (int round = 0; round < 3; round++) {
    StorablePicture *p = alloc_storable_picture(FRAME, 32, 32, 16, 16);
    expect_new_picture_state(p, FRAME);
    scribble(p);
    if (round == 1) {
      FrameStore *f = alloc_frame_store();
      f->frame = p;
      f->is_used = 3;
      unmark_store(f);   // releases the identifier maps
      f->frame = nullptr;
      free_frame_store(f);
    }
    free_storable_picture(p);
  }
  // a frame's pictures and a field's of twice its height share the sizes
  StorablePicture *field = alloc_storable_picture(BOTTOM_FIELD, 32, 64, 16, 32);
  expect_new_picture_state(field, BOTTOM_FIELD);
  scribble(field);
  free_storable_picture(field);
  StorablePicture *again = alloc_storable_picture(TOP_FIELD, 32, 64, 16, 32);
  expect_new_picture_state(again, TOP_FIELD);
  free_storable_picture(again);
}

// A picture to be decoded into is a new picture but for its samples and motion records, unless
// it asks for them zeroed too; a picture to be filled is one but for its samples.
TEST_F(DpbTest, PictureToDecodeIsANewPictureButForWhatDecodingWrites)
{
  set_format(32, 32, 8);
  start(3, 2);
  for (int structure : {FRAME, TOP_FIELD}) {
    StorablePicture *p = alloc_storable_picture(structure, 32, 32, 16, 16);
    scribble(p);
    free_storable_picture(p);
    StorablePicture *q = alloc_picture_to_decode(structure, 32, 32, 16, 16, 0);
    EXPECT_EQ(q, p);   // the released picture came back
    expect_new_picture_state(q, structure, 0);
    ASSERT_NE(q->imgUV, nullptr);
    scribble(q);
    free_storable_picture(q);
    StorablePicture *r = alloc_picture_to_decode(structure, 32, 32, 16, 16, 1);
    expect_new_picture_state(r, structure, 1);
    scribble(r);
    free_storable_picture(r);
  }
  for (int chroma = 0; chroma < 2; chroma++) {
    StorablePicture *p = alloc_picture_to_fill(BOTTOM_FIELD, 32, 32, 16, 16, chroma);
    EXPECT_EQ(p->imgUV != nullptr, chroma != 0);
    // the motion records are zeroed: only the samples are left
    for (int l = 0; l < 2; l++)
      EXPECT_EQ(p->mv[l][p->size_y / 4 - 1][p->size_x / 4 - 1][1] + p->ref_pic_id[l][0][1], 0);
    if (chroma)
      scribble(p);
    free_storable_picture(p);
  }
  sps_.chroma_format_idc = 0;
  StorablePicture *mono = alloc_picture_to_decode(FRAME, 32, 32, 0, 0, 1);
  EXPECT_EQ(mono->imgUV, nullptr);
  free_storable_picture(mono);
}

// zero_macroblock_motion zeroes one macroblock's reference indices, vectors and identifiers in
// both lists and nothing else.
TEST_F(DpbTest, ZeroMacroblockMotionZeroesOneMacroblock)
{
  start(3, 2);
  StorablePicture *p = alloc_picture_with_chroma(FRAME, 48, 32, 24, 16, 1);
  const int rows = p->size_y / 4, cols = p->size_x / 4;
  for (int l = 0; l < 2; l++)
    for (int j = 0; j < rows; j++)
      for (int i = 0; i < cols; i++) {
        p->ref_idx[l][j][i] = 1;
        p->mv[l][j][i][0] = p->mv[l][j][i][1] = 3;
        p->ref_pic_id[l][j][i] = 5;
      }
  zero_macroblock_motion(p, 1, 1);
  int wrong = 0;
  for (int l = 0; l < 2; l++)
    for (int j = 0; j < rows; j++)
      for (int i = 0; i < cols; i++) {
        const int inside = i / 4 == 1 && j / 4 == 1;
        wrong += p->ref_idx[l][j][i] != (inside ? 0 : 1) || p->mv[l][j][i][0] != (inside ? 0 : 3) ||
                 p->mv[l][j][i][1] != (inside ? 0 : 3) || p->ref_pic_id[l][j][i] != (inside ? 0 : 5);
      }
  EXPECT_EQ(wrong, 0);
  free_storable_picture(p);
}

// zero_macroblock_samples zeroes one macroblock's samples in every plane and nothing else, for
// each chroma format and for frames and fields.
TEST_F(DpbTest, ZeroMacroblockSamplesZeroesOneMacroblock)
{
  struct Case {
    int structure, width, height, width_cr, height_cr, mb_x, mb_y;
  } cases[] = {
      {FRAME, 48, 32, 24, 16, 2, 1},      // 4:2:0, last macroblock
      {FRAME, 48, 32, 24, 32, 1, 0},      // 4:2:2
      {FRAME, 48, 32, 48, 32, 0, 1},      // 4:4:4
      {FRAME, 48, 32, 0, 0, 1, 1},        // 4:0:0
      {BOTTOM_FIELD, 32, 64, 16, 32, 1, 1},   // a field's rows
  };
  start(3, 2);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " chroma " << c.width_cr << "x" << c.height_cr
                                    << " mb " << c.mb_x << "," << c.mb_y);
    StorablePicture *p = alloc_picture_with_chroma(c.structure, c.width, c.height, c.width_cr, c.height_cr,
                                                   c.width_cr > 0);
    const int planes = p->imgUV != nullptr ? 3 : 1;
    auto plane = [&](int k) { return k == 0 ? p->imgY : p->imgUV[k - 1]; };
    for (int k = 0; k < planes; k++)
      for (int y = 0; y < (k ? p->size_y_cr : p->size_y); y++)
        for (int x = 0; x < (k ? p->size_x_cr : p->size_x); x++)
          plane(k)[y][x] = (imgpel)(1 + k);
    zero_macroblock_samples(p, c.mb_x, c.mb_y);
    for (int k = 0; k < planes; k++) {
      const int bw = k ? c.width_cr / (c.width / 16) : 16, bh = k ? c.height_cr / (c.height / 16) : 16;
      int wrong = 0;
      for (int y = 0; y < (k ? p->size_y_cr : p->size_y); y++)
        for (int x = 0; x < (k ? p->size_x_cr : p->size_x); x++) {
          const int inside = x / bw == c.mb_x && y / bh == c.mb_y;
          wrong += plane(k)[y][x] != (inside ? 0 : 1 + k);
        }
      EXPECT_EQ(wrong, 0) << "plane " << k;
    }
    free_storable_picture(p);
  }
}

}  // namespace
