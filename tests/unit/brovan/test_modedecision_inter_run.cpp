// The whole decision of inter macroblocks on synthetic pictures with known motion, in each
// decision style: a source displaced from its reference by a whole- or quarter-sample vector
// is predicted by the 16x16 candidate with exactly that vector; static content is skipped;
// a macroblock half-way between two references of a B picture is predicted from both.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "bitstream_test_util.h"
#include "coding_fixture.h"
#include "direct_mv.h"
#include "fast_full_search.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "mv_search.h"
#include "parset.h"
#include "rdopt.h"
#include "rdopt_p8x8.h"
#include "rdopt_setup.h"
#include "rdopt_state.h"
#include "refplanes.h"
#include "slice.h"
#include "transform8x8.h"
#include "vlc.h"

namespace {

class InterRun : public CodingFixture {
 protected:
  TestStream stream{1 << 16};
  Slice slice{};
  DataPartition part{};
  Picture picture_record{};
  std::vector<SyntaxElement> elements = std::vector<SyntaxElement>(1200);
  std::vector<int> quad_table;
  int ***nz = nullptr;
  signed char **modes = nullptr, **modes8 = nullptr;
  StorablePicture *ref[2] = {nullptr, nullptr};
  StorablePicture *cur = nullptr;
  StorablePicture *list0[MAX_LIST_SIZE], *list1[MAX_LIST_SIZE];
  StorablePicture **saved_lists[6];
  int saved_sizes[6];
  SequenceParameterSet sps{};
  PictureParameterSet pps{};
  SequenceParameterSet *saved_sps = nullptr;
  PictureParameterSet *saved_pps = nullptr;
  bool prepared = false;

  // A P (or B) picture of 3 x 2 macroblocks referring to one picture per list.
  void prepare(int slice_type, int rdopt)
  {
    setup(1);
    memcpy(saved_lists, listX, sizeof saved_lists);
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    saved_sps = active_sps;
    saved_pps = active_pps;
    sps.direct_8x8_inference_flag = 1;
    sps.frame_mbs_only_flag = 1;
    active_sps = &sps;
    active_pps = &pps;

    static const int pixels[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (int t = 0; t < 8; t++)
      for (int c = 0; c < 2; c++) {
        input->block_size_pixels[t][c] = pixels[t][c];
        input->block_size_4x4[t][c] = pixels[t][c] / 4;
      }
    input->ProfileIDC = 77;
    input->RDOptimization = rdopt;
    input->SearchRange = 8;
    input->RestrictSearchRange = 2;
    input->UseHadamard = 1;
    input->UseFME = 0;
    input->InterSearch16x16 = input->InterSearch16x8 = input->InterSearch8x16 = 1;
    input->InterSearch8x8 = input->InterSearch8x4 = input->InterSearch4x8 = input->InterSearch4x4 = 1;
    input->Transform8x8Mode = 0;
    input->SymbolMode = 0;
    input->PartitionMode = 0;
    input->DirectModeType = 1;
    input->BiPredMotionEstimation = 0;
    input->EarlySkipEnable = 0;
    input->SelectiveIntraEnable = 0;
    input->SkipIntraInInterSlices = 0;
    input->ChromaIntraDisable = 0;
    input->RestrictRefFrames = 0;
    input->RateControlEnable = 0;
    input->UseWeightedReferenceME = 0;
    img->type = slice_type;
    img->structure = FRAME;
    img->nal_reference_idc = 1;
    img->width = W;
    img->height = H;
    img->width_cr = w_cr;
    img->height_cr = h_cr;
    img->FrameHeightInMbs = MBS_Y;
    img->max_reference_pictures = 2;
    img->num_ref_idx_active[0] = img->num_ref_idx_active[1] = 1;
    img->level_index = 9;
    img->num_cdc_coeff = 2 * img->num_blk8x8_uv;
    img->direct_spatial_mv_pred_flag = 1;
    img->intra_update_row = img->previous_intra_update_row = 0;
    img->rd_pass = 0;
    img->skip_run = 0;
    img->restrict_ref_check = 0;
    img->use_restricted_refs = 0;
    for (int row = 0; row < 6; row++)
      for (int qp = 0; qp < 52; qp++) {
        const double l = 0.85 * pow(2.0, (qp - 12) / 3.0);
        img->lambda_mode[row][qp] = l;
        img->lambda_motion[row][qp] = sqrt(l);
        img->lambda_motion_fp[row][qp] = (int)(65536 * sqrt(l) + 0.5);
      }

    const int m = img->max_sample_value;
    quad_table.resize(2 * m + 1);
    for (int d = -m; d <= m; d++)
      quad_table[d + m] = d * d;
    img->quad = &quad_table[m];
    img->syntax_elements = elements.data();
    get_mem3Dint(&nz, MBS_X * MBS_Y, 4, 4 + img->num_blk8x8_uv);
    img->nonzero_counts = nz;
    get_mem2D((byte ***)&modes, H / 4, W / 4);
    get_mem2D((byte ***)&modes8, H / 4, W / 4);
    img->intra_pred_modes = modes;
    img->intra8x8_pred_modes = modes8;
    get_mem_mv(&img->motion_vectors);
    get_mem_mv(&img->mv_predictors);
    get_mem_mv(&img->bipred_mv_l0);
    get_mem_mv(&img->bipred_mv_l1);
    get_mem2Dint(&interp_tmp_luma, H + 8, 4 * W + 32);
    get_mem3D(&direct_ref_idx, 2, H / 4, W / 4);
    get_mem2Dshort(&direct_pdir, H / 4, W / 4);
    alloc_rd_buffers();
    Init_Motion_Search_Module();

    part.bitstream = &stream.bs;
    part.write_element = uvlc_write_syntax_element;
    slice.max_part_nr = 1;
    slice.partArr = &part;
    slice.qp = 28;
    img->qp = 28;
    img->currentSlice = &slice;
    img->currentPicture = &picture_record;

    for (int r = 0; r < 2; r++) {
      ref[r] = alloc_storable_picture(FRAME, W, H, w_cr, h_cr);
      ref[r]->poc = ref[r]->frame_poc = r == 0 ? 0 : 4;
      ref[r]->is_long_term = 0;
      ref[r]->used_for_reference = 1;
    }
    cur = alloc_storable_picture(FRAME, W, H, w_cr, h_cr);
    cur->poc = cur->frame_poc = slice_type == B_SLICE ? 2 : 4;
    for (int l = 0; l < 6; l++)
      for (int k = 0; k < MAX_LIST_SIZE; k++)
        cur->ref_pic_num[l][k] = 2 * k + l;
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++)
        for (int l = 0; l < 2; l++) {
          cur->ref_idx[l][y][x] = -1;
          cur->mv[l][y][x][0] = cur->mv[l][y][x][1] = 0;
        }
    enc_picture = cur;
    list0[0] = ref[0];
    list1[0] = ref[1];
    listX[0] = list0;
    listX[1] = list1;
    listXsize[0] = 1;
    listXsize[1] = slice_type == B_SLICE ? 1 : 0;
    for (int l = 2; l < 6; l++)
      listXsize[l] = 0;
    prepared = true;
  }

  void TearDown() override
  {
    if (prepared) {
      free_motion_search_module();
      free_rd_buffers();
      free_mem3Dint(nz, MBS_X * MBS_Y);
      free_mem2D((byte **)modes);
      free_mem2D((byte **)modes8);
      free_mem_mv(img->motion_vectors);
      free_mem_mv(img->mv_predictors);
      free_mem_mv(img->bipred_mv_l0);
      free_mem_mv(img->bipred_mv_l1);
      free_mem2Dint(interp_tmp_luma);
      interp_tmp_luma = nullptr;
      free_mem3D(direct_ref_idx, 2);
      free_mem2Dshort(direct_pdir);
      direct_ref_idx = nullptr;
      direct_pdir = nullptr;
      for (StorablePicture *p : ref)
        free_storable_picture(p);
      free_storable_picture(cur);
      memcpy(listX, saved_lists, sizeof saved_lists);
      memcpy(listXsize, saved_sizes, sizeof saved_sizes);
      active_sps = saved_sps;
      active_pps = saved_pps;
    }
    CodingFixture::TearDown();
  }

  // A textured picture: smooth enough that sub-sample positions are well predicted.
  static int texture(int x, int y, int seed)
  {
    return 128 + (int)(55 * sin(x * 0.41 + y * 0.13 + seed) + 45 * cos(y * 0.37 - x * 0.11 + 2 * seed));
  }
  void fill_reference(StorablePicture *p, int seed)
  {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        p->imgY[y][x] = (imgpel)texture(x, y, seed);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < h_cr; y++)
        for (int x = 0; x < w_cr; x++)
          p->imgUV[uv][y][x] = (imgpel)(128 + (uv ? 20 : -20) + ((x + y + seed) % 5));
    build_quarter_pel_luma(p);
  }
  // The sample of picture p at quarter-sample position (qx, qy), from its quarter-sample plane.
  static int qpel(StorablePicture *p, int qx, int qy)
  {
    const int maxy = 4 * H + 28, maxx = 4 * W + 28;
    int Y = qy + 16, X = qx + 16;
    Y = Y < 0 ? (Y & 3) : (Y > maxy ? maxy - 3 + (Y & 3) : Y);
    X = X < 0 ? (X & 3) : (X > maxx ? maxx - 3 + (X & 3) : X);
    return p->imgY_qpel[Y][X];
  }
  // The source: reference p displaced by (mvx, mvy) quarter samples; chroma copied.
  void displaced_source(StorablePicture *p, int mvx, int mvy)
  {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        src_y[y][x] = (imgpel)qpel(p, 4 * x + mvx, 4 * y + mvy);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < h_cr; y++)
        for (int x = 0; x < w_cr; x++)
          src_uv[uv][y][x] = p->imgUV[uv][y][x];
  }

  // Decides macroblock n; the earlier macroblocks are decided first so that the predictors
  // and neighbours are those of a real pass.
  void decide_up_to(int n)
  {
    img->current_slice_nr = 0;
    for (int k = 0; k <= n; k++) {
      begin_macroblock(k, 0);
      img->block_x = img->pix_x / 4;
      img->block_y = img->pix_y / 4;
      decide_macroblock_mode();
      img->skip_run = 0;
    }
  }

  // Every 4x4 block of the current macroblock refers to list-0 reference 0 with (mvx, mvy).
  void expect_uniform_list0(int mvx, int mvy)
  {
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int y = img->block_y + j, x = img->block_x + i;
        EXPECT_EQ(enc_picture->ref_idx[0][y][x], 0) << j << "," << i;
        EXPECT_EQ(enc_picture->mv[0][y][x][0], mvx) << j << "," << i;
        EXPECT_EQ(enc_picture->mv[0][y][x][1], mvy) << j << "," << i;
      }
  }
};

struct Motion {
  int mvx, mvy;
};

class InterRunDisplaced : public InterRun, public testing::WithParamInterface<std::tuple<int, Motion>> {};

}  // namespace

// A displaced source is predicted exactly by one vector: the 16x16 candidate (or the skip,
// when the predicted vector already is the motion) with that vector, no residual.
TEST_P(InterRunDisplaced, SixteenBySixteenTakesTheDisplacement)
{
  const int rdopt = std::get<0>(GetParam());
  const Motion m = std::get<1>(GetParam());
  prepare(P_SLICE, rdopt);
  fill_reference(ref[0], 1);
  displaced_source(ref[0], m.mvx, m.mvy);
  decide_up_to(4);  // the inner macroblock of the lower row
  const Macroblock &mb = mbs[4];
  EXPECT_TRUE(mb.mb_type == MB_16x16 || mb.mb_type == 0) << mb.mb_type;
  EXPECT_EQ(mb.cbp, 0);
  expect_uniform_list0(m.mvx, m.mvy);
  // The reconstruction is the displaced reference.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      ASSERT_EQ(enc_picture->imgY[img->pix_y + y][img->pix_x + x], src_y[img->pix_y + y][img->pix_x + x]);
}

INSTANTIATE_TEST_SUITE_P(Styles, InterRunDisplaced,
                         testing::Combine(testing::Values(0, 1, 2),
                                          testing::Values(Motion{8, -4}, Motion{5, -3}, Motion{-6, 7})),
                         [](const testing::TestParamInfo<std::tuple<int, Motion>> &info) {
                           const Motion m = std::get<1>(info.param);
                           std::string name = "rd" + std::to_string(std::get<0>(info.param));
                           auto part = [](int v) { return (v < 0 ? "m" : "") + std::to_string(v < 0 ? -v : v); };
                           return name + "_mv_" + part(m.mvx) + "_" + part(m.mvy);
                         });

// Static content: the macroblocks of a P picture are skipped, with reference 0 and vector 0.
TEST_F(InterRun, StaticContentIsSkipped)
{
  for (int rdopt = 0; rdopt <= 2; rdopt++) {
    SCOPED_TRACE(rdopt);
    prepare(P_SLICE, rdopt);
    fill_reference(ref[0], 2);
    displaced_source(ref[0], 0, 0);
    img->current_slice_nr = 0;
    for (int k = 0; k < MBS_X * MBS_Y; k++) {
      begin_macroblock(k, 0);
      img->block_x = img->pix_x / 4;
      img->block_y = img->pix_y / 4;
      decide_macroblock_mode();
      EXPECT_EQ(mbs[k].mb_type, 0) << k;
      EXPECT_EQ(mbs[k].cbp, 0) << k;
      EXPECT_EQ(mbs[k].luma_transform_size_8x8_flag, 0) << k;
      expect_uniform_list0(0, 0);
    }
    TearDown();
    prepared = false;
    SetUp();
  }
}

// A B picture half-way along a steady motion between two noisy references: each reference
// alone predicts it with its own vector, both together average the noise away, so the
// macroblock is bi-predicted with those two vectors (or coded as direct), in each style.
TEST_F(InterRun, MidpointOfTwoReferencesIsPredictedFromBoth)
{
  for (int rdopt = 0; rdopt <= 2; rdopt++) {
    SCOPED_TRACE(rdopt);
    prepare(B_SLICE, rdopt);
    unsigned seed = 77;
    auto noise = [&seed]() {
      seed = seed * 1103515245u + 12345u;
      return (int)((seed >> 16) % 13) - 6;
    };
    // The picture moves by (2, -2) samples from reference 0 to reference 1.
    for (int r = 0; r < 2; r++) {
      const int d = r == 0 ? -2 : 2;
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          ref[r]->imgY[y][x] = (imgpel)(texture(x + d, y - d, 1) + noise());
      for (int uv = 0; uv < 2; uv++)
        for (int y = 0; y < h_cr; y++)
          for (int x = 0; x < w_cr; x++)
            ref[r]->imgUV[uv][y][x] = 128;
      build_quarter_pel_luma(ref[r]);
      for (int y = 0; y < H / 4; y++)
        for (int x = 0; x < W / 4; x++)
          for (int l = 0; l < 2; l++)
            ref[r]->ref_idx[l][y][x] = -1;  // intra co-located blocks
    }
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        src_y[y][x] = (imgpel)texture(x, y, 1);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < h_cr; y++)
        for (int x = 0; x < w_cr; x++)
          src_uv[uv][y][x] = 128;
    ColocatedParams *saved_colocated = colocated;
    colocated = alloc_colocated(W, H, 0);
    compute_colocated(colocated, listX);
    decide_up_to(4);
    const Macroblock &mb = mbs[4];
    // Both lists serve every block.
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        EXPECT_EQ(enc_picture->ref_idx[0][img->block_y + j][img->block_x + i], 0);
        EXPECT_EQ(enc_picture->ref_idx[1][img->block_y + j][img->block_x + i], 0);
      }
    if (mb.mb_type != 0) {
      for (int k = 0; k < 4; k++)
        EXPECT_EQ(mb.part8x8_pred_dir[k], 2) << "type " << mb.mb_type << " block " << k;
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          const int y = img->block_y + j, x = img->block_x + i;
          EXPECT_EQ(enc_picture->mv[0][y][x][0], 8);
          EXPECT_EQ(enc_picture->mv[0][y][x][1], -8);
          EXPECT_EQ(enc_picture->mv[1][y][x][0], -8);
          EXPECT_EQ(enc_picture->mv[1][y][x][1], 8);
        }
    }
    // Better than either reference alone can be: their noise (variance 14) is averaged.
    long sse = 0;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const int d = enc_picture->imgY[img->pix_y + y][img->pix_x + x] - src_y[img->pix_y + y][img->pix_x + x];
        sse += d * d;
      }
    EXPECT_LT(sse, 10 * 256);
    free_colocated(colocated);
    colocated = saved_colocated;
    TearDown();
    prepared = false;
    SetUp();
  }
}

// The RD cost of a CAVLC P skip is the growth of the pending skip run's code: ue(1) - ue(0) =
// 2 bits after no pending skip, ue(2) - ue(1) = 0 bits (counted as 0.5) after one; a tie of
// the skip is won below profile 100 only; the slice's bits are untouched.
TEST_F(InterRun, SkipRunPricingAndTheSkipTie)
{
  prepare(P_SLICE, 1);
  fill_reference(ref[0], 2);
  displaced_source(ref[0], 0, 0);
  img->current_slice_nr = 0;
  begin_macroblock(4, 0);
  img->block_x = img->pix_x / 4;
  img->block_y = img->pix_y / 4;
  find_skip_mode_motion_vector();
  const double lambda = 20;
  const Bitstream before = stream.bs;

  struct Case {
    int run;
    double rate;
  } cases[] = {{0, 2}, {1, 0.5}, {2, 2}, {6, 2}};
  for (const Case &c : cases) {
    img->skip_run = c.run;
    double min_rdcost = 1e30, min_rate = -1;
    ASSERT_EQ(rd_cost_macroblock(lambda, 0, &min_rdcost, &min_rate, 0), 1) << c.run;
    EXPECT_EQ(min_rdcost, lambda * c.rate) << c.run;  // the skip prediction is exact: D = 0
    EXPECT_EQ(min_rate, 0) << c.run;                 // no residual bits
    EXPECT_EQ(img->skip_run, c.run);
    EXPECT_EQ(stream.bs.byte_count, before.byte_count);
    EXPECT_EQ(stream.bs.bits_to_go, before.bits_to_go);
  }

  img->skip_run = 0;
  double min_rdcost = 2 * lambda, min_rate = -1;
  input->ProfileIDC = 77;
  EXPECT_EQ(rd_cost_macroblock(lambda, 0, &min_rdcost, &min_rate, 0), 1);
  input->ProfileIDC = 100;
  EXPECT_EQ(rd_cost_macroblock(lambda, 0, &min_rdcost, &min_rate, 0), 0);
  EXPECT_EQ(min_rate, 0);
  // A coded candidate that ties is refused whatever the profile: 16x16 from list 0 with the
  // vector 0, as the partition search would have left it.
  input->ProfileIDC = 77;
  for (int k = 0; k < 4; k++) {
    best_part8x8_pred_dir[MB_16x16][k] = 0;
    best_part8x8_ref[0][MB_16x16][k] = 0;
    best_part8x8_ref[1][MB_16x16][k] = -1;
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      img->motion_vectors[j][i][0][0][MB_16x16][0] = img->motion_vectors[j][i][0][0][MB_16x16][1] = 0;
  // The trial writes the macroblock and is then undone: the counters and vector differences
  // the writers advance are as before it.
  Macroblock &mb = mbs[4];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      mb.mvd[0][j][i][0] = mb.mvd[0][j][i][1] = 7;
  mb.syntax_element_count = 3;
  mb.bitcounter[BITS_MB_MODE] = 11;
  mb.cbf_bits = 0x5;
  double j16 = 1e30;
  ASSERT_EQ(rd_cost_macroblock(lambda, MB_16x16, &j16, &min_rate, 0), 1);
  EXPECT_EQ(mb.mvd[0][2][1][0], 7);
  EXPECT_EQ(mb.mvd[0][0][0][1], 7);
  EXPECT_EQ(mb.syntax_element_count, 3);
  EXPECT_EQ(mb.bitcounter[BITS_MB_MODE], 11);
  EXPECT_EQ(mb.cbf_bits, 0x5u);
  EXPECT_GT(j16, 0);
  double tie = j16;
  EXPECT_EQ(rd_cost_macroblock(lambda, MB_16x16, &tie, &min_rate, 0), 0);
  EXPECT_EQ(tie, j16);
  EXPECT_EQ(img->skip_run, 0);
  EXPECT_EQ(stream.bs.byte_count, before.byte_count);
}

// A direct candidate is refused as soon as one of its 4x4 blocks has no direct prediction.
TEST_F(InterRun, DirectWithoutDirectPredictionIsRefused)
{
  prepare(B_SLICE, 1);
  fill_reference(ref[0], 1);
  fill_reference(ref[1], 3);
  displaced_source(ref[0], 0, 0);
  img->current_slice_nr = 0;
  begin_macroblock(4, 0);
  img->block_x = img->pix_x / 4;
  img->block_y = img->pix_y / 4;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      direct_pdir[img->block_y + j][img->block_x + i] = 0;
      direct_ref_idx[0][img->block_y + j][img->block_x + i] = 0;
      direct_ref_idx[1][img->block_y + j][img->block_x + i] = -1;
      for (int l = 0; l < 2; l++)
        img->motion_vectors[j][i][l][0][0][0] = img->motion_vectors[j][i][l][0][0][1] = 0;
    }
  double min_rdcost = 1e30, min_rate = 0;
  direct_pdir[img->block_y + 3][img->block_x + 2] = -1;
  EXPECT_EQ(rd_cost_macroblock(20, 0, &min_rdcost, &min_rate, 0), 0);
  EXPECT_EQ(min_rdcost, 1e30);
  direct_pdir[img->block_y + 3][img->block_x + 2] = 0;
  EXPECT_EQ(rd_cost_macroblock(20, 0, &min_rdcost, &min_rate, 0), 1);
  EXPECT_LT(min_rdcost, 1e30);
}

// After the decision a macroblock without residual sends no QP change: its QP becomes the
// previous one; with residual the change is sent. The fast style's early skip ends the
// decision before the 8x8 partitions.
TEST_F(InterRun, QpOfSkippedMacroblocksAndTheEarlySkip)
{
  for (int early = 0; early <= 1; early++) {
    SCOPED_TRACE(early);
    prepare(P_SLICE, 2);
    input->EarlySkipEnable = early;
    fill_reference(ref[0], 2);
    displaced_source(ref[0], 0, 0);
    slice.qp = 30;
    img->qp = 30;
    img->current_slice_nr = 0;
    begin_macroblock(0, 0);
    img->block_x = img->pix_x / 4;
    img->block_y = img->pix_y / 4;
    Macroblock &mb = mbs[0];
    mb.prev_qp = 27;  // as if the macroblock before had another QP
    mb.delta_qp = 3;
    decide_macroblock_mode();
    EXPECT_EQ(mb.mb_type, 0);
    EXPECT_EQ(mb.cbp, 0);
    EXPECT_EQ(mb.qp, 27);
    EXPECT_EQ(img->qp, 27);
    EXPECT_EQ(mb.delta_qp, 0);
    EXPECT_EQ(mb.qp_delta_sent, 0);
    if (early)
      EXPECT_EQ(p8x8_result_4x4.cost, INT_MAX);  // the 8x8 partitions were not tried
    else
      EXPECT_NE(p8x8_result_4x4.cost, INT_MAX);

    // A macroblock that needs a residual sends its QP change.
    unsigned seed = 9;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        seed = seed * 1103515245u + 12345u;
        src_y[y][x] = (imgpel)(40 + (seed >> 16) % 170);
      }
    begin_macroblock(1, 0);
    img->block_x = img->pix_x / 4;
    img->block_y = img->pix_y / 4;
    mbs[1].prev_qp = 27;
    mbs[1].delta_qp = 3;
    decide_macroblock_mode();
    EXPECT_TRUE(mbs[1].cbp != 0 || mbs[1].mb_type == I16MB);
    EXPECT_EQ(mbs[1].qp, 30);
    EXPECT_EQ(mbs[1].qp_delta_sent, 1);
    TearDown();
    prepared = false;
    SetUp();
  }
}

// The fast style codes the 16x16 candidate first; a residual it codes must not survive when
// the skip wins later: the skip ends with no coded block pattern, no coded blocks and the
// prediction as reconstruction.
TEST_F(InterRun, SkipAfterAResidualCandidateEndsWithoutResidual)
{
  prepare(P_SLICE, 2);
  fill_reference(ref[0], 2);
  displaced_source(ref[0], 0, 0);
  // A bump that the 16x16 candidate codes, and a mode lambda so large that no coded bit pays.
  for (int y = 4; y < 8; y++)
    for (int x = 20; x < 24; x++)
      src_y[16 + y][x] = (imgpel)(src_y[16 + y][x] + 14);
  for (int qp = 0; qp < 52; qp++)
    img->lambda_mode[P_SLICE][qp] = 1e5;
  decide_up_to(4);
  const Macroblock &mb = mbs[4];
  EXPECT_EQ(mb.mb_type, 0);
  EXPECT_EQ(mb.cbp, 0);
  EXPECT_EQ(mb.coded_block_bits, 0u);
  EXPECT_EQ(mb.luma_transform_size_8x8_flag, 0);
  EXPECT_EQ(mb.qp_delta_sent, 0);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      ASSERT_EQ(enc_picture->imgY[16 + y][16 + x], ref[0]->imgY[16 + y][16 + x]) << y << "," << x;
}
