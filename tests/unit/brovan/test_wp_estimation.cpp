// Weighted-prediction estimation: explicit weights and offsets from mean levels, implicit
// weights from order counts, the weighted reference copies, the tests of the RD picture
// decision, and the comparison of two codings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "global.h"
#include "global_buffers.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "memalloc.h"
#include "parsetcommon.h"
#include "parset.h"
#include "picture_coding.h"
#include "rd_picture.h"
#include "refplanes.h"
#include "slice.h"
#include "vlc.h"
#include "wp_estimation.h"

namespace {

class WpEstimationTest : public ::testing::Test {
 protected:
  enum { W = 32, H = 20 };  // 640 samples: offsets of tenths come out exact
  EncoderSettings saved_input;
  ImageState saved_img;
  StorablePicture **saved_lists[6];
  int saved_sizes[6];
  PictureParameterSet pps;
  PictureParameterSet *saved_pps;
  StorablePicture current;
  std::vector<StorablePicture *> pictures;
  StorablePicture *lists[6][MAX_LIST_SIZE];
  imgpel **source = nullptr;
  imgpel **saved_source;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memcpy(saved_lists, listX, sizeof saved_lists);
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    saved_pps = active_pps;
    saved_source = source_luma;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(&pps, 0, sizeof pps);
    memset(&current, 0, sizeof current);
    active_pps = &pps;
    input->WeightedPrediction = 1;  // the weighted planes exist
    img->yuv_format = 0;
    img->width = W;
    img->height = H;
    img->bitdepth_luma = 8;
    img->max_sample_value = 255;
    img->PicSizeInMbs = 4;
    img->structure = FRAME;
    get_mem2Dpel(&source, H, W);
    source_luma = source;
    enc_picture = &current;
    get_mem2Dint(&interp_tmp_luma, H + 8, 2 * W + 16);
    get_mem3Dint(&wp_weight, 6, 32, 3);
    get_mem3Dint(&wp_offset, 6, 32, 3);
    get_mem4Dint(&wbp_weight, 6, 32, 32, 3);
    for (int l = 0; l < 6; l++) {
      listX[l] = lists[l];
      listXsize[l] = 0;
    }
  }

  void TearDown() override
  {
    for (StorablePicture *p : pictures)
      free_storable_picture(p);
    free_mem2Dpel(source);
    free_mem2Dint(interp_tmp_luma);
    interp_tmp_luma = nullptr;
    free_mem3Dint(wp_weight, 6);
    free_mem3Dint(wp_offset, 6);
    free_mem4Dint(wbp_weight, 6, 32);
    wp_weight = wp_offset = nullptr;
    wbp_weight = nullptr;
    enc_picture = nullptr;
    source_luma = saved_source;
    active_pps = saved_pps;
    memcpy(listX, saved_lists, sizeof saved_lists);
    memcpy(listXsize, saved_sizes, sizeof saved_sizes);
    *input = saved_input;
    *img = saved_img;
  }

  void fill_source(int level)
  {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        source[y][x] = (imgpel)level;
  }

  // A reference of the given size with a flat level (plus a ramp when asked), its planes built.
  StorablePicture *reference(int level, int poc, int w = W, int h = H, bool ramp = false)
  {
    StorablePicture *p = alloc_storable_picture(FRAME, w, h, 0, 0);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        p->imgY[y][x] = (imgpel)(ramp ? (level + 7 * x + 3 * y) % 256 : level);
    p->poc = poc;
    build_quarter_pel_luma(p);
    pictures.push_back(p);
    return p;
  }

  void add(int list, StorablePicture *p) { lists[list][listXsize[list]++] = p; }
};

}  // namespace

// The table of explicit P estimates: one reference, the source level against the reference's.
TEST_F(WpEstimationTest, ExplicitPEstimates)
{
  struct Case {
    const char *what;
    int source, reference, offset_only, weight, offset;
  } cases[] = {
      {"equal sums", 100, 100, 0, 32, 0},
      {"equal sums, offsets", 100, 100, 1, 32, 0},
      {"black reference", 100, 0, 0, 32, 0},
      {"twice as bright", 100, 50, 0, 64, 0},
      {"half as bright", 50, 100, 0, 16, 0},
      {"four times as bright: above 127", 200, 50, 0, 32, 0},
      {"offset 140 clipped", 240, 100, 1, 32, 127},
      {"offset -128: a half added, truncated", 0, 128, 1, 32, -127},
      {"offset below -128 clipped", 0, 200, 1, 32, -128},
  };
  for (const Case &c : cases) {
    listXsize[0] = 0;
    fill_source(c.source);
    add(0, reference(c.reference, 0));
    estimate_weighted_prediction_p(c.offset_only);
    EXPECT_EQ(luma_log2_weight_denom, 5) << c.what;
    EXPECT_EQ(chroma_log2_weight_denom, 5) << c.what;
    EXPECT_EQ(wp_weight[0][0][0], c.weight) << c.what;
    EXPECT_EQ(wp_offset[0][0][0], c.offset) << c.what;
    for (int comp = 1; comp < 3; comp++) {
      EXPECT_EQ(wp_weight[0][0][comp], 32) << c.what;  // chroma keeps its defaults
      EXPECT_EQ(wp_offset[0][0][comp], 0) << c.what;
    }
    // The test of the RD picture decision answers whether the estimate differs, and leaves
    // the defaults in the tables.
    EXPECT_EQ(test_wp_p_slice(c.offset_only), c.weight != 32 || c.offset != 0) << c.what;
    EXPECT_EQ(wp_weight[0][0][0], 32) << c.what;
    EXPECT_EQ(wp_offset[0][0][0], 0) << c.what;
  }
}

// An estimate of -2.7 rounds to -2 (a half added, then truncation towards zero); 2.7 to 3.
TEST_F(WpEstimationTest, OffsetRounding)
{
  for (int sign : {-1, 1}) {
    listXsize[0] = 0;
    fill_source(100);
    // 640 samples: 1728 units are 2.7 per sample.
    int left = 1728;
    for (int y = 0; y < H && left; y++)
      for (int x = 0; x < W && left; x++, left -= 3)
        source[y][x] = (imgpel)(100 + 3 * sign);
    add(0, reference(100, 0));
    estimate_weighted_prediction_p(1);
    EXPECT_EQ(wp_offset[0][0][0], sign < 0 ? -2 : 3);
  }
}

// At 10 bits a decoder scales the coded offset by 4: a mean difference of 300 is coded as 75,
// and the weighted copy adds 300.
TEST_F(WpEstimationTest, OffsetsAreCodedInEightBitUnits)
{
  img->bitdepth_luma = 10;
  img->max_sample_value = 1023;
  input->UseWeightedReferenceME = 1;
  fill_source(700);
  StorablePicture *ref = alloc_storable_picture(FRAME, W, H, 0, 0);
  pictures.push_back(ref);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      ref->imgY[y][x] = (imgpel)(x & 1 ? 500 : 300);  // mean 400
  build_quarter_pel_luma(ref);
  add(0, ref);
  estimate_weighted_prediction_p(1);
  EXPECT_EQ(wp_offset[0][0][0], 75);
  EXPECT_EQ(ref->imgY_11_w[0], 600);
  EXPECT_EQ(ref->imgY_11_w[1], 800);
}

// Every reference of every list is estimated against its own level.
TEST_F(WpEstimationTest, EachReferenceHasItsOwnWeight)
{
  fill_source(120);
  add(0, reference(120, 0));
  add(0, reference(60, 1));
  add(0, reference(80, 2));
  estimate_weighted_prediction_p(0);
  EXPECT_EQ(wp_weight[0][0][0], 32);
  EXPECT_EQ(wp_weight[0][1][0], 64);
  EXPECT_EQ(wp_weight[0][2][0], 48);
}

// The weighted copies show the reference as the weighted prediction will: both the
// full-sample copy and the quarter-sample plane, clipped to the sample range; made only for the
// motion search that uses them.
TEST_F(WpEstimationTest, WeightedCopies)
{
  fill_source(160);
  StorablePicture *ref = reference(40, 0, W, H, true);
  add(0, ref);
  input->UseWeightedReferenceME = 0;
  memset(ref->imgY_11_w, 0, sizeof(imgpel) * W * H);
  estimate_weighted_prediction_p(0);
  EXPECT_EQ(ref->imgY_11_w[5], 0) << "no copy without the weighted motion search";

  input->UseWeightedReferenceME = 1;
  estimate_weighted_prediction_p(0);
  const int w = wp_weight[0][0][0];
  ASSERT_GT(w, 32);
  auto weigh = [&](int s) {
    int v = (s * w + 16) >> 5;
    return v > 255 ? 255 : v;
  };
  bool clipped = false;
  for (int k = 0; k < W * H; k++) {
    ASSERT_EQ(ref->imgY_11_w[k], weigh(ref->imgY_11[k])) << k;
    clipped |= ref->imgY_11_w[k] == 255;
  }
  EXPECT_TRUE(clipped);
  for (int y = 0; y < 4 * H + 32; y++)
    for (int x = 0; x < 4 * W + 32; x++)
      ASSERT_EQ(ref->imgY_qpel_w[y][x], weigh(ref->imgY_qpel[y][x])) << y << "," << x;
}

// The standard's implicit weights, including the cases that fall back to 32 and 32.
TEST_F(WpEstimationTest, ImplicitWeights)
{
  struct Case {
    const char *what;
    int cur, poc0, poc1, long_term, w0, w1;
  } cases[] = {
      {"midway", 4, 2, 6, 0, 32, 32},
      {"a quarter of the way", 2, 0, 8, 0, 48, 16},
      {"td 0", 4, 6, 6, 0, 32, 32},
      {"long-term reference", 2, 0, 8, 1, 32, 32},
      {"weight above 128", 20, 0, 2, 0, 32, 32},
      {"beyond the later reference", 10, 0, 8, 0, -16, 80},
      {"before both", -4, 0, 8, 0, 96, -32},
  };
  for (const Case &c : cases) {
    int w0 = 0, w1 = 0;
    implicit_weights(c.cur, c.poc0, c.poc1, c.long_term, 32, &w0, &w1);
    EXPECT_EQ(w0, c.w0) << c.what;
    EXPECT_EQ(w1, c.w1) << c.what;
  }
}

// Implicit bi-prediction: denominator 5, default weights and no offsets in the tables (one-list
// blocks are not weighted), the pair weights from the order counts; a long-term reference
// takes the defaults.
TEST_F(WpEstimationTest, ImplicitBSlice)
{
  pps.weighted_bipred_idc = 2;
  img->type = B_SLICE;
  current.poc = 4;
  fill_source(200);  // levels play no part
  add(0, reference(100, 2));
  add(0, reference(100, 0));
  add(1, reference(100, 6));
  StorablePicture *lt = reference(100, 12);
  lt->is_long_term = 1;
  add(1, lt);
  estimate_weighted_prediction_b();
  EXPECT_EQ(luma_log2_weight_denom, 5);
  EXPECT_EQ(chroma_log2_weight_denom, 5);
  EXPECT_EQ(wp_luma_round, 16);
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(wp_weight[l][i][0], 32);
      EXPECT_EQ(wp_offset[l][i][0], 0);
    }
  const int expect[2][2][2] = {{{32, 32}, {32, 32}}, {{22, 42}, {32, 32}}};
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++)
      for (int c = 0; c < 3; c++) {
        EXPECT_EQ(wbp_weight[0][i][j][c], expect[i][j][0]) << i << j;
        EXPECT_EQ(wbp_weight[1][i][j][c], expect[i][j][1]) << i << j;
      }
}

// Explicit bi-prediction estimates with denominator 6; weighted_bipred_idc 0 signals the
// defaults whatever the levels; pairs take the weights of their two references.
TEST_F(WpEstimationTest, ExplicitBSlice)
{
  img->type = B_SLICE;
  current.poc = 4;
  fill_source(80);
  add(0, reference(100, 2));
  add(1, reference(80, 6));
  add(1, reference(160, 8));

  pps.weighted_bipred_idc = 1;
  estimate_weighted_prediction_b();
  EXPECT_EQ(luma_log2_weight_denom, 6);
  EXPECT_EQ(wp_weight[0][0][0], 51);  // 64 x 0.8
  EXPECT_EQ(wp_weight[1][0][0], 64);
  EXPECT_EQ(wp_weight[1][1][0], 32);
  EXPECT_EQ(wp_weight[0][0][1], 64);
  for (int j = 0; j < 2; j++) {
    EXPECT_EQ(wbp_weight[0][0][j][0], 51);
    EXPECT_EQ(wbp_weight[1][0][j][0], wp_weight[1][j][0]);
  }

  pps.weighted_bipred_idc = 0;
  estimate_weighted_prediction_b();
  EXPECT_EQ(luma_log2_weight_denom, 6);
  for (int l = 0; l < 2; l++)
    EXPECT_EQ(wp_weight[l][0][0], 64);
  EXPECT_EQ(wbp_weight[0][0][1][0], 64);
  EXPECT_EQ(wbp_weight[1][0][1][0], 64);
}

// The two weights of a bi-predicted block may not sum above 128: references darker than the
// picture (a fade in) are estimated with denominator 5, and the defaults stay where even that
// does not fit.
TEST_F(WpEstimationTest, ExplicitBPairsKeepTheStandardsBound)
{
  img->type = B_SLICE;
  pps.weighted_bipred_idc = 1;
  current.poc = 4;
  fill_source(120);
  add(0, reference(100, 2));
  add(1, reference(100, 6));
  estimate_weighted_prediction_b();  // 64 x 1.2 = 77 twice would be 154
  EXPECT_EQ(luma_log2_weight_denom, 5);
  EXPECT_EQ(chroma_log2_weight_denom, 5);
  EXPECT_EQ(wp_weight[0][0][0], 38);
  EXPECT_EQ(wp_weight[1][0][0], 38);
  EXPECT_EQ(wp_weight[0][0][1], 32);
  EXPECT_EQ(wbp_weight[0][0][0][0] + wbp_weight[1][0][0][0], 76);
  EXPECT_EQ(test_wp_b_slice(0), 1);

  // 1.5 and 3 times: 96 and the default 64 (192 is out of range) at denominator 6, 48 and 96
  // at denominator 5; neither fits.
  fill_source(150);
  listXsize[1] = 0;
  add(1, reference(50, 6));
  estimate_weighted_prediction_b();
  EXPECT_EQ(luma_log2_weight_denom, 5);
  EXPECT_EQ(wp_weight[0][0][0], 32);
  EXPECT_EQ(wp_weight[1][0][0], 32);
  EXPECT_EQ(wbp_weight[0][0][0][0] + wbp_weight[1][0][0][0], 64);
  EXPECT_EQ(test_wp_b_slice(0), 0);
}

// The B test of the RD picture decision looks at the references the B lists may use.
TEST_F(WpEstimationTest, BTestCountsTheUsableReferences)
{
  img->type = B_SLICE;
  current.poc = 4;
  fill_source(100);
  add(0, reference(100, 2));
  add(0, reference(125, 0));
  add(1, reference(100, 6));
  EXPECT_EQ(test_wp_b_slice(0), 1);
  input->BList0References = 1;
  EXPECT_EQ(test_wp_b_slice(0), 0);
  EXPECT_EQ(test_wp_b_slice(1), 0);  // the implicit method never asks for the weighted PPS
  EXPECT_EQ(wbp_weight[0][0][0][0], 32);
  EXPECT_EQ(wbp_weight[1][0][0][0], 32);
}

// The field lists of an MBAFF frame hold fields of half the frame's rows: each is measured over
// its own samples (a field at the frame's mean level keeps weight 32) and copied at its own
// size.
TEST_F(WpEstimationTest, MbaffFieldReferencesHaveTheirOwnSize)
{
  img->MbaffFrameFlag = 1;
  input->UseWeightedReferenceME = 1;
  fill_source(100);
  add(0, reference(100, 0));
  add(1, reference(50, 8));
  for (int l = 2; l < 6; l++) {
    add(l, reference(l < 4 ? 100 : 50, l, W, H / 2));
    add(l, reference(l < 4 ? 200 : 25, l, W, H / 2));
  }
  estimate_weighted_prediction_p(0);
  EXPECT_EQ(wp_weight[0][0][0], 32);
  EXPECT_EQ(wp_weight[1][0][0], 64);
  for (int l = 2; l < 6; l++) {
    EXPECT_EQ(wp_weight[l][0][0], l < 4 ? 32 : 64) << l;
    EXPECT_EQ(wp_weight[l][1][0], l < 4 ? 16 : 32) << l;
    EXPECT_EQ(lists[l][1]->imgY_11_w[W * H / 2 - 1], l < 4 ? 100 : 25) << l;
  }
}

// The implicit pairs of an MBAFF frame's field lists come from the field order counts: the
// current picture's field of the macroblock's parity against the two field references.
TEST_F(WpEstimationTest, MbaffFieldListsTakeTheFieldOrderCounts)
{
  img->MbaffFrameFlag = 1;
  img->type = B_SLICE;
  pps.weighted_bipred_idc = 2;
  current.poc = 4;
  img->toppoc = 4;
  img->bottompoc = 5;
  fill_source(100);
  add(0, reference(100, 0));
  add(1, reference(100, 8));
  const int pocs[4][2] = {{0, 1}, {8, 9}, {1, 0}, {9, 8}};  // lists 2 to 5
  for (int l = 2; l < 6; l++)
    for (int k = 0; k < 2; k++)
      add(l, reference(100, pocs[l - 2][k], W, H / 2));
  estimate_weighted_prediction_b();
  // Top field macroblocks (lists 2 and 3), current POC 4; bottom ones (4 and 5), POC 5.
  const int expect[2][2][2] = {{{32, 32}, {40, 24}}, {{32, 32}, {24, 40}}};
  for (int pair = 0; pair < 2; pair++)
    for (int k = 0; k < 2; k++) {
      EXPECT_EQ(wbp_weight[2 + 2 * pair][k][k][0], expect[pair][k][0]) << pair << k;
      EXPECT_EQ(wbp_weight[3 + 2 * pair][k][k][0], expect[pair][k][1]) << pair << k;
    }
  EXPECT_EQ(wbp_weight[0][0][0][0], 32);  // the frame pair, POC 4 midway
}

// Two codings compared by D + lambda R: a tie in cost goes to the smaller distortion, a full
// tie keeps the first.
TEST(RdPictureDecision, SecondCodingIsBetter)
{
  EXPECT_EQ(second_coding_is_better(100, 90, 10, 10, 1.0), 1);
  EXPECT_EQ(second_coding_is_better(100, 110, 10, 10, 1.0), 0);
  EXPECT_EQ(second_coding_is_better(100, 100, 10, 10, 1.0), 0);
  EXPECT_EQ(second_coding_is_better(100, 90, 10, 15, 2.0), 1);  // equal cost, smaller D
  EXPECT_EQ(second_coding_is_better(90, 100, 15, 10, 2.0), 0);
  EXPECT_EQ(second_coding_is_better(100, 99, 10, 12, 0.5), 1);
}

// lambda = 0.68 x 2^((qp - 12) / 3), doubled for B pictures of a sequence with B pictures.
TEST(RdPictureDecision, CompareFrameCodings)
{
  ImageState saved_img = *img;
  EncoderSettings saved_input = *input;
  Picture a = {}, b = {};
  a.distortion_y = 1000;
  a.bits_per_picture = 100;
  b.distortion_y = 500;
  b.distortion_u = 100;
  b.bits_per_picture = 200;
  // qp 24: lambda 10.88; J(a) = 2088, J(b) = 2776.
  img->type = P_SLICE;
  input->NumberBFrames = 1;
  EXPECT_EQ(compare_frame_codings(&a, &b, 24), 0);
  // qp 18: lambda 2.72; J(a) = 1272, J(b) = 1144.
  EXPECT_EQ(compare_frame_codings(&a, &b, 18), 1);
  img->type = B_SLICE;  // lambda 5.44: J(a) = 1544, J(b) = 1688
  EXPECT_EQ(compare_frame_codings(&a, &b, 18), 0);
  input->NumberBFrames = 0;
  EXPECT_EQ(compare_frame_codings(&a, &b, 18), 1);
  *img = saved_img;
  *input = saved_input;
}

// The bits a coding is judged by are those of all its slices and all their partitions.
TEST(RdPictureDecision, BitsOfAllSlicesAndPartitions)
{
  Picture picture = {};
  Slice *slots[3];
  picture.slices = slots;
  picture.slice_capacity = 3;
  Slice slices[3] = {};
  DataPartition parts[3][3] = {};
  Bitstream streams[3][3] = {};
  const int bytes[3][3] = {{40, 7, 3}, {25, 0, 9}, {2, 1, 1}};
  for (int s = 0; s < 3; s++) {
    slices[s].max_part_nr = s == 2 ? 1 : 3;
    slices[s].partArr = parts[s];
    for (int p = 0; p < 3; p++) {
      parts[s][p].bitstream = &streams[s][p];
      streams[s][p].byte_count = bytes[s][p];
    }
    picture.slices[s] = &slices[s];
  }
  picture.slice_count = 3;
  EXPECT_EQ(coded_picture_bits(&picture), 8 * (40 + 7 + 3 + 25 + 0 + 9 + 2));
}
