// Building blocks of the inter mode decision: candidate set-up, partition motion into the
// picture, the P8x8 transform size on equal costs, the 8x8 sub-partition decision on a
// synthetic picture, the pair-decision record and the forced-intra marks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitstream_test_util.h"
#include "cavlc_trial_slice.h"
#include "distortion.h"
#include "fast_full_search.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "mv_search.h"
#include "qmatrix.h"
#include "qoffsets.h"
#include "rdopt.h"
#include "rdopt_inter.h"
#include "rdopt_p8x8.h"
#include "rdopt_setup.h"
#include "rdopt_state.h"
#include "refplanes.h"
#include "slice.h"
#include "vlc.h"

namespace {

enum { W = 64, H = 64, MBS = 4 };

// Per 8x8 block and 4x4 block in it: one motion for block 0, per 8x4 half in block 1, per 4x8
// half in block 2, per 4x4 block in block 3.
const int block_motion[4][4][2] = {
    {{8, 4}, {8, 4}, {8, 4}, {8, 4}},
    {{4, 0}, {4, 0}, {-4, 8}, {-4, 8}},
    {{0, -4}, {12, 0}, {0, -4}, {12, 0}},
    {{4, 4}, {-8, 0}, {0, 8}, {8, -4}},
};

class InterPartsTest : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  StorablePicture **saved_lists[6];
  int saved_sizes[6];
  imgpel **saved_source;
  byte ***saved_direct_ref;
  short **saved_direct_pdir;
  byte **saved_refresh_map;
  StorablePicture *list0[MAX_LIST_SIZE];
  StorablePicture *list1[MAX_LIST_SIZE];
  StorablePicture *ref = nullptr, *cur = nullptr;
  std::vector<Macroblock> mbs;
  imgpel **src = nullptr;
  int ***nonzero = nullptr;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memcpy(saved_lists, listX, sizeof saved_lists);
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    saved_source = source_luma;
    saved_direct_ref = direct_ref_idx;
    saved_direct_pdir = direct_pdir;
    saved_refresh_map = refresh_map;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    static const int pixels[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (int t = 0; t < 8; t++)
      for (int c = 0; c < 2; c++) {
        input->block_size_pixels[t][c] = pixels[t][c];
        input->block_size_4x4[t][c] = pixels[t][c] / 4;
      }
    input->SearchRange = 8;
    input->RestrictSearchRange = 2;
    input->RDOptimization = 0;
    img->yuv_format = 1;
    img->num_blk8x8_uv = 2;
    img->mb_cr_size_x = img->mb_cr_size_y = 8;
    img->bitdepth_luma = img->bitdepth_chroma = 8;
    img->max_sample_value = img->max_sample_value_uv = 255;
    img->max_reference_pictures = 2;
    img->level_index = 9;
    img->type = P_SLICE;
    img->PicWidthInMbs = MBS;
    img->PicSizeInMbs = img->FrameSizeInMbs = MBS * MBS;
    img->FrameHeightInMbs = MBS;
    img->width = W;
    img->height = H;
    mbs.assign(MBS * MBS, Macroblock());
    img->mb_data = mbs.data();
    get_mem_mv(&img->motion_vectors);
    get_mem_mv(&img->mv_predictors);
    get_mem_mv(&img->bipred_mv_l0);
    get_mem_mv(&img->bipred_mv_l1);
    get_mem_ACcoeff(&img->cofAC);
    get_mem_DCcoeff(&img->cofDC);
    get_mem2Dint(&interp_tmp_luma, H + 8, 4 * W + 32);
    get_mem3D(&direct_ref_idx, 2, H / 4, W / 4);
    get_mem2Dshort(&direct_pdir, H / 4, W / 4);
    get_mem2D(&refresh_map, H / 8, W / 8);
    ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    cur = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        ref->imgY[y][x] = (imgpel)(128 + 60 * sin(x * 0.35 + y * 0.05) + 50 * cos(y * 0.3 - x * 0.1));
    build_quarter_pel_luma(ref);
    for (int list = 0; list < 2; list++)
      for (int y = 0; y < H / 4; y++)
        for (int x = 0; x < W / 4; x++)
          cur->ref_idx[list][y][x] = -1;
    for (int list = 0; list < 6; list++)
      for (int r = 0; r < MAX_LIST_SIZE; r++)
        cur->ref_pic_num[list][r] = 100 * (list + 1) + r;
    enc_picture = cur;
    list0[0] = list0[1] = ref;
    list1[0] = list1[1] = ref;
    listX[0] = list0;
    listX[1] = list1;
    listXsize[0] = 1;
    listXsize[1] = 1;
    get_mem2Dpel(&src, H, W);
    source_luma = src;
    Init_Motion_Search_Module();
    alloc_level_scale();
    init_qoffsets();
    compute_level_scale_4x4();
    compute_level_offsets_4x4();
    compute_level_scale_8x8();
    compute_level_offsets_8x8();
    get_mem3Dint(&nonzero, MBS * MBS, 4, 4 + img->num_blk8x8_uv);
    img->nonzero_counts = nonzero;
  }
  void TearDown() override
  {
    free_mem3Dint(nonzero, MBS * MBS);
    free_level_scale();
    free_level_offsets();
    free_motion_search_module();
    free_mem_mv(img->motion_vectors);
    free_mem_mv(img->mv_predictors);
    free_mem_mv(img->bipred_mv_l0);
    free_mem_mv(img->bipred_mv_l1);
    free_mem_ACcoeff(img->cofAC);
    free_mem_DCcoeff(img->cofDC);
    free_mem2Dint(interp_tmp_luma);
    interp_tmp_luma = nullptr;
    free_mem3D(direct_ref_idx, 2);
    free_mem2Dshort(direct_pdir);
    free_mem2D(refresh_map);
    free_storable_picture(ref);
    free_storable_picture(cur);
    free_mem2Dpel(src);
    enc_picture = nullptr;
    source_luma = saved_source;
    direct_ref_idx = saved_direct_ref;
    direct_pdir = saved_direct_pdir;
    refresh_map = saved_refresh_map;
    memcpy(listX, saved_lists, sizeof saved_lists);
    memcpy(listXsize, saved_sizes, sizeof saved_sizes);
    *input = saved_input;
    *img = saved_img;
  }
  Macroblock *start_mb(int n, int qp = 28)
  {
    img->current_mb_nr = n;
    img->qp = qp;
    Macroblock *mb = &mbs[n];
    mb->qp = qp;
    set_mb_neighbours();
    mb_address_to_pixel_position(n, &img->opix_x, &img->opix_y);
    img->mb_x = img->opix_x / 16;
    img->mb_y = img->opix_y / 16;
    img->pix_x = img->opix_x;
    img->pix_y = img->opix_y;
    img->pix_c_x = img->opix_x / 2;
    img->pix_c_y = img->opix_y / 2;
    img->block_x = img->opix_x / 4;
    img->block_y = img->opix_y / 4;
    reset_fast_full_search();
    return mb;
  }
  // Distinct searched vectors: value = base + 16 j + 4 i + ... per block type, list, reference.
  void fill_vectors(short ******v, int base)
  {
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        for (int list = 0; list < 2; list++)
          for (int r = 0; r < img->max_reference_pictures; r++)
            for (int t = 0; t < 9; t++) {
              v[j][i][list][r][t][0] = (short)(base + 1000 * list + 100 * r + 10 * t + 4 * j + i);
              v[j][i][list][r][t][1] = (short)-(base + 1000 * list + 100 * r + 10 * t + 4 * j + i);
            }
  }
  // Macroblock n's source is the reference displaced by one vector per 4x4 block, given per
  // 8x8 block and 4x4 block in it (quarter samples, whole samples only).
  void moving_source(int n, const int vec[4][4][2])
  {
    int x0, y0;
    mb_address_to_pixel_position(n, &x0, &y0);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) & 1) + ((x / 4) & 1);
        src[y0 + y][x0 + x] = ref->imgY[y0 + y + vec[b8][b4][1] / 4][x0 + x + vec[b8][b4][0] / 4];
      }
  }
  signed char &ref_idx(int list, int j, int i) { return cur->ref_idx[list][img->block_y + j][img->block_x + i]; }
  int64 &ref_id(int list, int j, int i) { return cur->ref_pic_id[list][img->block_y + j][img->block_x + i]; }
  short *mv(int list, int j, int i) { return cur->mv[list][img->block_y + j][img->block_x + i]; }
};

}  // namespace

TEST_F(InterPartsTest, SetBlockMotionByModeAndDirection)
{
  fill_vectors(img->motion_vectors, 0);
  fill_vectors(img->bipred_mv_l0, 5000);
  fill_vectors(img->bipred_mv_l1, 7000);
  start_mb(5);
  struct Case {
    int mode, dir, block, bslice;
  } cases[] = {{1, 0, 0, 0}, {2, 0, 1, 0}, {3, 0, 0, 0}, {1, 0, 0, 1}, {2, 1, 0, 1}, {3, 2, 1, 1}, {1, 1, 0, 1}};
  for (const Case &c : cases) {
    for (int list = 0; list < 2; list++)
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          ref_idx(list, j, i) = 9;
          ref_id(list, j, i) = 9;
          mv(list, j, i)[0] = mv(list, j, i)[1] = 9;
        }
    set_block_motion(c.mode, c.dir, c.block, 0, 1, 0, c.bslice);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int inside = c.mode == 1 || (c.mode == 2 && j / 2 == c.block) || (c.mode == 3 && i / 2 == c.block);
        for (int list = 0; list < 2; list++) {
          SCOPED_TRACE(testing::Message() << "mode " << c.mode << " dir " << c.dir << " block " << c.block
                                          << " B " << c.bslice << " list " << list << " at " << j << "," << i);
          const int used = list == 0 ? c.dir != 1 : c.dir != 0;
          const int r = list == 0 ? 1 : 0;
          if (!inside || (list == 1 && !c.bslice)) {
            EXPECT_EQ(ref_idx(list, j, i), 9);  // not touched
            EXPECT_EQ(mv(list, j, i)[0], 9);
          } else if (!used) {
            EXPECT_EQ(ref_idx(list, j, i), -1);
            EXPECT_EQ(ref_id(list, j, i), -1);
            EXPECT_EQ(mv(list, j, i)[0], 0);
            EXPECT_EQ(mv(list, j, i)[1], 0);
          } else {
            EXPECT_EQ(ref_idx(list, j, i), r);
            EXPECT_EQ(ref_id(list, j, i), 100 * (list + 1) + r);
            EXPECT_EQ(mv(list, j, i)[0], img->motion_vectors[j][i][list][r][c.mode][0]);
            EXPECT_EQ(mv(list, j, i)[1], img->motion_vectors[j][i][list][r][c.mode][1]);
          }
        }
      }
  }
  // A bi-predictive pair of the 16x16 partition: reference 0 in both lists, the pair's vectors.
  img->bi_pred_me[1] = 2;
  set_block_motion(1, 2, 0, 2, 1, 1, 1);
  for (int list = 0; list < 2; list++) {
    EXPECT_EQ(ref_idx(list, 3, 1), 0);
    EXPECT_EQ(ref_id(list, 3, 1), 100 * (list + 3));
    EXPECT_EQ(mv(list, 3, 1)[0], img->bipred_mv_l1[3][1][list][0][1][0]);
  }
}

TEST_F(InterPartsTest, CandidateSetUpForEveryMode)
{
  img->type = B_SLICE;
  fill_vectors(img->motion_vectors, 0);
  Macroblock *mb = start_mb(6);
  signed char ***dref = (signed char ***)direct_ref_idx;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int y = img->block_y + j, x = img->block_x + i;
      direct_pdir[y][x] = (short)((j + i) % 3);
      dref[0][y][x] = (signed char)(direct_pdir[y][x] == 1 ? -1 : 1);
      dref[1][y][x] = (signed char)(direct_pdir[y][x] == 0 ? -1 : 0);
    }
  direct_pdir[img->block_y + 2][img->block_x + 2] = -1;  // no direct prediction at one block

  // Direct: directions from the top-left block of each 8x8 block; references copied as they
  // are, even where direct prediction is not possible.
  SetModesAndRefframeForBlocks(0);
  EXPECT_EQ(mb->mb_type, 0);
  const int top_left_dirs[4] = {0, 2, 2, -1};
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(mb->part8x8_mode[k], 0);
    EXPECT_EQ(mb->part8x8_pred_dir[k], top_left_dirs[k]);
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      for (int list = 0; list < 2; list++) {
        const int r = dref[list][img->block_y + j][img->block_x + i];
        EXPECT_EQ(ref_idx(list, j, i), r);
        EXPECT_EQ(ref_id(list, j, i), r < 0 ? -1 : 100 * (list + 1) + r);
      }

  // P8x8 in a B slice: a direct 8x8 block takes its references from the direct maps.
  const short modes[4] = {0, 4, 5, 7};
  const short dirs[4] = {2, 0, 1, 2};
  for (int k = 0; k < 4; k++) {
    best_part8x8_mode[k] = modes[k];
    best_part8x8_pred_dir[8][k] = dirs[k];
    best_part8x8_ref[0][8][k] = 1;
    best_part8x8_ref[1][8][k] = 0;
  }
  SetModesAndRefframeForBlocks(8);
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(mb->part8x8_mode[k], modes[k]);
    EXPECT_EQ(mb->part8x8_pred_dir[k], dirs[k]);
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int k = 2 * (j / 2) + i / 2;
      int e0, e1;
      if (k == 0) {
        e0 = dref[0][img->block_y + j][img->block_x + i];
        e1 = dref[1][img->block_y + j][img->block_x + i];
      } else {
        e0 = dirs[k] != 1 ? 1 : -1;
        e1 = dirs[k] != 0 ? 0 : -1;
      }
      EXPECT_EQ(ref_idx(0, j, i), e0) << j << "," << i;
      EXPECT_EQ(ref_idx(1, j, i), e1) << j << "," << i;
    }

  // 16x16 bi-predicted by a search pair: reference 0 in both lists, vectors of the pair.
  img->bi_pred_me[1] = 1;
  fill_vectors(img->bipred_mv_l0, 3000);
  for (int k = 0; k < 4; k++) {
    best_part8x8_pred_dir[1][k] = 2;
    best_part8x8_ref[0][1][k] = 1;
    best_part8x8_ref[1][1][k] = 1;
  }
  SetModesAndRefframeForBlocks(1);
  EXPECT_EQ(mb->bipred_me, 1);
  EXPECT_EQ(ref_idx(0, 1, 2), 0);
  EXPECT_EQ(ref_idx(1, 1, 2), 0);
  set_candidate_mvs(mb, 1);
  EXPECT_EQ(mv(0, 1, 2)[0], img->bipred_mv_l0[1][2][0][0][1][0]);
  EXPECT_EQ(mv(1, 1, 2)[1], img->bipred_mv_l0[1][2][1][0][1][1]);

  // 16x8 with the upper partition from list 1 and the lower from both lists.
  img->bi_pred_me[1] = 0;
  const short d16x8[4] = {1, 1, 2, 2};
  for (int k = 0; k < 4; k++) {
    best_part8x8_pred_dir[2][k] = d16x8[k];
    best_part8x8_ref[0][2][k] = 1;
    best_part8x8_ref[1][2][k] = 1;
  }
  SetModesAndRefframeForBlocks(2);
  EXPECT_EQ(mb->bipred_me, 0);
  EXPECT_EQ(ref_idx(0, 0, 3), -1);
  EXPECT_EQ(ref_id(0, 0, 3), -1);
  EXPECT_EQ(ref_idx(1, 0, 3), 1);
  EXPECT_EQ(ref_id(1, 0, 3), 201);
  EXPECT_EQ(ref_idx(0, 3, 0), 1);
  set_candidate_mvs(mb, 1);
  EXPECT_EQ(mv(0, 0, 3)[0], 0);
  EXPECT_EQ(mv(1, 0, 3)[0], img->motion_vectors[0][3][1][1][2][0]);
  EXPECT_EQ(mv(0, 3, 0)[1], img->motion_vectors[3][0][0][1][2][1]);

  // Intra candidates and I_PCM: no references in either list, direction -1.
  const int intra_modes[4] = {9, 10, 13, 14};
  const int part_modes[4] = {11, 0, 13, 14};
  for (int n = 0; n < 4; n++) {
    // Intra 8x8 sets the 8x8 transform and I_PCM clears it; the others leave it.
    mb->luma_transform_size_8x8_flag = intra_modes[n] != 13;
    SetModesAndRefframeForBlocks(intra_modes[n]);
    EXPECT_EQ(mb->luma_transform_size_8x8_flag, intra_modes[n] != 14);
    for (int k = 0; k < 4; k++) {
      EXPECT_EQ(mb->part8x8_mode[k], part_modes[n]);
      EXPECT_EQ(mb->part8x8_pred_dir[k], -1);
    }
    for (int list = 0; list < 2; list++) {
      EXPECT_EQ(ref_idx(list, 2, 1), -1);
      EXPECT_EQ(ref_id(list, 2, 1), -1);
    }
    set_candidate_mvs(mb, 1);
    EXPECT_EQ(mv(0, 2, 1)[0], 0);
    EXPECT_EQ(mv(1, 2, 1)[1], 0);
  }
}

TEST_F(InterPartsTest, PSkipSetUpAndListOneUntouched)
{
  fill_vectors(img->motion_vectors, 0);
  Macroblock *mb = start_mb(9);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ref_idx(1, j, i) = 5;
  SetModesAndRefframeForBlocks(0);
  set_candidate_mvs(mb, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(ref_idx(0, j, i), 0);
      EXPECT_EQ(ref_id(0, j, i), 100);
      EXPECT_EQ(ref_idx(1, j, i), 5);
      EXPECT_EQ(mv(0, j, i)[0], img->motion_vectors[j][i][0][0][0][0]);
      EXPECT_EQ(mv(0, j, i)[1], img->motion_vectors[j][i][0][0][0][1]);
    }
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(mb->part8x8_pred_dir[k], 0);
}

TEST_F(InterPartsTest, UnsupportedModeEndsAtOnce)
{
  start_mb(0);
  for (int mode : {4, 5, 6, 7, 11, 12, 15, -1})
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the message goes to standard output
          SetModesAndRefframeForBlocks(mode);
        },
        testing::ExitedWithCode(1), "Unsupported mode in SetModesAndRefframeForBlocks!")
        << mode;
}

TEST_F(InterPartsTest, InvalidDirectionIsFatal)
{
  img->type = B_SLICE;
  Macroblock *mb = start_mb(0);
  mb->mb_type = 1;
  for (int k = 0; k < 4; k++) {
    mb->part8x8_mode[k] = 1;
    mb->part8x8_pred_dir[k] = 3;
  }
  EXPECT_EXIT(set_candidate_mvs(mb, 1), testing::ExitedWithCode(255), "invalid direction mode");
  EXPECT_EXIT(store_8x8_block_mvs(0, 1, 4, 0, 0, 3, 1), testing::ExitedWithCode(255),
              "invalid direction mode");
}

TEST_F(InterPartsTest, P8x8TransformSizeTieAndOrder)
{
  start_mb(5);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      src[img->opix_y + y][img->opix_x + x] = 600;
      p8x8_result_4x4.pred_y[y][x] = 600;
      p8x8_result_8x8.pred_y[y][x] = 600;
    }
  input->Transform8x8Mode = 1;
  input->UseHadamard = 1;
  EXPECT_EQ(choose_p8x8_transform_size(), 0);  // equal sums keep the 4x4 transform
  input->Transform8x8Mode = 2;
  p8x8_result_8x8.pred_y[0][0] = 0;  // even a worse 8x8 prediction
  EXPECT_EQ(choose_p8x8_transform_size(), 1);
  input->Transform8x8Mode = 1;

  // An 8x8 difference pattern in block 0, handed over one 4x4 block after the other. The 8x8
  // Hadamard sum is a 64-point Walsh-Hadamard sum over the six index bits, so that order and
  // the raster order give the same cost.
  int formed[64], raster[64];
  int n = 0;
  for (int b4 = 0; b4 < 4; b4++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int y = 4 * (b4 >> 1) + j, x = 4 * (b4 & 1) + i;
        const int d = (x * 7 + y * 13 + x * y * 5) % 11 - 5;
        p8x8_result_8x8.pred_y[y][x] = (imgpel)(600 - d);
        formed[n++] = d;
        raster[8 * y + x] = d;
      }
  const int s8 = compute_satd_8x8(formed, 1);
  EXPECT_EQ(s8, compute_satd_8x8(raster, 1));
  ASSERT_GT(s8, 16);
  // The 4x4 trial: one impulse of size a in block 0, whose Hadamard SATD is 8 a.
  const int a = s8 / 8;
  p8x8_result_4x4.pred_y[1][1] = (imgpel)(600 - a);
  EXPECT_EQ(choose_p8x8_transform_size(), 0);  // 8 a <= s8: the 4x4 transform (tie included)
  p8x8_result_4x4.pred_y[1][1] = (imgpel)(600 - a - 1);
  EXPECT_EQ(choose_p8x8_transform_size(), 1);  // 8 (a + 1) > s8
  // Without Hadamard: sums of absolute differences.
  input->UseHadamard = 0;
  int abs_sum = 0;
  for (int k = 0; k < 64; k++)
    abs_sum += std::abs(formed[k]);
  p8x8_result_4x4.pred_y[1][1] = (imgpel)(600 - abs_sum);
  EXPECT_EQ(choose_p8x8_transform_size(), 0);
  p8x8_result_4x4.pred_y[1][1] = (imgpel)(600 - abs_sum - 1);
  EXPECT_EQ(choose_p8x8_transform_size(), 1);
}

TEST_F(InterPartsTest, SubPartitionDecisionFollowsTheMotionOfEachBlock)
{
  // The source macroblock 5 is the reference displaced by one vector per 8x8 block, per 8x4
  // half in block 1, per 4x8 half in block 2 and per 4x4 block in block 3 (quarter samples).
  Macroblock *mb = start_mb(5);
  moving_source(5, block_motion);
  ModeDecisionParams params;
  memset(&params, 0, sizeof params);
  params.list_offset[0] = 0;
  params.list_offset[1] = 1;
  for (int m = 4; m <= 8; m++)
    params.valid[m] = 1;
  p8x8_result_4x4.cost = 0;
  p8x8_coeff_cost = p8x8_cbp = p8x8_cbp_blk = 0;
  int cost_direct = 0, cost8x8_direct = 0, cost = 0;
  mb->luma_transform_size_8x8_flag = 0;
  int ****coeffs;
  get_mem_ACcoeff(&coeffs);
  for (int b = 0; b < 4; b++)
    decide_8x8_partition(&params, &p8x8_result_4x4, mb, coeffs[b], 0, b, &cost_direct, &cost,
                         &cost8x8_direct, 0);
  free_mem_ACcoeff(coeffs);
  const int expect_mode[4] = {4, 5, 6, 7};
  for (int b = 0; b < 4; b++) {
    EXPECT_EQ(p8x8_result_4x4.part8x8_mode[b], expect_mode[b]) << b;
    EXPECT_EQ(p8x8_result_4x4.part8x8_pred_dir[b], 0);
    EXPECT_EQ(p8x8_result_4x4.ref_idx[0][b], 0);
  }
  // With lambda 0 and one reference every block costs its zero motion cost minus 1.
  EXPECT_EQ(p8x8_result_4x4.cost, -4);
  // The picture's motion arrays carry the chosen vectors, so later blocks predict from them.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int b8 = 2 * (j / 2) + i / 2, b4 = 2 * (j & 1) + (i & 1);
      EXPECT_EQ(mv(0, j, i)[0], block_motion[b8][b4][0]) << j << "," << i;
      EXPECT_EQ(mv(0, j, i)[1], block_motion[b8][b4][1]) << j << "," << i;
      EXPECT_EQ(ref_idx(0, j, i), 0);
    }
  // Exact predictions: no coefficients, the reconstruction is the source.
  EXPECT_EQ(p8x8_cbp, 0);
  EXPECT_EQ(p8x8_cbp_blk, 0);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      ASSERT_EQ(p8x8_result_4x4.rec_y[y][x], src[img->opix_y + y][img->opix_x + x]) << y << "," << x;
      ASSERT_EQ(p8x8_result_4x4.pred_y[y][x], src[img->opix_y + y][img->opix_x + x]);
    }
}

namespace {

ModeDecisionParams sub_partition_params(void)
{
  ModeDecisionParams params;
  memset(&params, 0, sizeof params);
  params.list_offset[0] = 0;
  params.list_offset[1] = 1;
  for (int m = 0; m <= 8; m++)
    params.valid[m] = 1;
  return params;
}

}  // namespace

TEST_F(InterPartsTest, EightByEightTransformTrialOfAPSliceTriesOnlyTheWholeBlock)
{
  input->Transform8x8Mode = 1;
  Macroblock *mb = start_mb(5);
  moving_source(5, block_motion);
  ModeDecisionParams params = sub_partition_params();
  p8x8_result_8x8.cost = 0;
  p8x8_coeff_cost = p8x8_cbp = p8x8_cbp_blk = 0;
  int cost_direct = 0, cost8x8_direct = 0, cost = 0;
  int ****coeffs;
  get_mem_ACcoeff(&coeffs);
  mb->luma_transform_size_8x8_flag = 0;
  for (int b = 0; b < 4; b++)
    decide_8x8_partition(&params, &p8x8_result_8x8, mb, coeffs[b], 0, b, &cost_direct, &cost,
                         &cost8x8_direct, 1);
  free_mem_ACcoeff(coeffs);
  EXPECT_EQ(mb->luma_transform_size_8x8_flag, 1);
  for (int b = 0; b < 4; b++)
    EXPECT_EQ(p8x8_result_8x8.part8x8_mode[b], 4) << b;
  EXPECT_EQ(cost_direct, 0);  // no direct in P slices
  // The trial's vectors are kept in set 0 for installing the 8x8-transform result.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      for (int c = 0; c < 2; c++) {
        EXPECT_EQ(saved_8x8_mvs[0][0][j][i][c], img->motion_vectors[j][i][0][0][4][c]);
        EXPECT_EQ(saved_8x8_mv_predictors[0][0][j][i][c], img->mv_predictors[j][i][0][0][4][c]);
        EXPECT_EQ(mv(0, j, i)[c], img->motion_vectors[j][i][0][0][4][c]);
      }
  // Block 0 moves as a whole: exact, without coefficients.
  EXPECT_EQ(mv(0, 0, 0)[0], 8);
  EXPECT_EQ(mv(0, 1, 1)[1], 4);
}

TEST_F(InterPartsTest, DirectSubPartitionsInABSlice)
{
  img->type = B_SLICE;
  listXsize[1] = 1;
  Macroblock *mb = start_mb(5);
  moving_source(5, block_motion);
  signed char ***dref = (signed char ***)direct_ref_idx;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int y = img->block_y + j, x = img->block_x + i, b8 = 2 * (j / 2) + i / 2;
      // Block 0: direct from list 0 with its true motion; block 1: no direct prediction;
      // blocks 2 and 3: direct from both lists without motion (not exact).
      direct_pdir[y][x] = (short)(b8 == 0 ? 0 : b8 == 1 ? -1 : 2);
      dref[0][y][x] = (signed char)(b8 == 1 ? -1 : 0);
      dref[1][y][x] = (signed char)(b8 == 0 || b8 == 1 ? -1 : 0);
      for (int list = 0; list < 2; list++)
        for (int c = 0; c < 2; c++)
          img->motion_vectors[j][i][list][0][0][c] = (short)(b8 == 0 ? block_motion[0][0][c] : 0);
    }
  ModeDecisionParams params = sub_partition_params();
  p8x8_result_4x4.cost = 0;
  p8x8_coeff_cost = p8x8_cbp = p8x8_cbp_blk = 0;
  int cost_direct = 0, cost8x8_direct = 0, cost = 0;
  int ****coeffs;
  get_mem_ACcoeff(&coeffs);
  mb->luma_transform_size_8x8_flag = 0;
  decide_8x8_partition(&params, &p8x8_result_4x4, mb, coeffs[0], 1, 0, &cost_direct, &cost,
                       &cost8x8_direct, 0);
  EXPECT_EQ(cost_direct, 0);  // an exact direct block
  EXPECT_EQ(p8x8_result_4x4.part8x8_mode[0], 0);  // direct wins the tie with the searched modes
  EXPECT_EQ(p8x8_result_4x4.part8x8_pred_dir[0], 0);
  EXPECT_EQ(p8x8_result_4x4.ref_idx[0][0], 0);
  EXPECT_EQ(p8x8_result_4x4.ref_idx[1][0], -1);
  EXPECT_EQ(mv(0, 1, 1)[0], 8);  // the direct vectors went into the picture
  EXPECT_EQ(ref_idx(1, 1, 1), -1);
  decide_8x8_partition(&params, &p8x8_result_4x4, mb, coeffs[1], 1, 1, &cost_direct, &cost,
                       &cost8x8_direct, 0);
  EXPECT_EQ(cost_direct, INT_MAX);  // the macroblock has no direct cost any more
  EXPECT_EQ(p8x8_result_4x4.part8x8_mode[1], 5);
  for (int b = 2; b < 4; b++) {
    decide_8x8_partition(&params, &p8x8_result_4x4, mb, coeffs[b], 1, b, &cost_direct, &cost,
                         &cost8x8_direct, 0);
    EXPECT_EQ(p8x8_result_4x4.part8x8_mode[b], b == 2 ? 6 : 7);
  }
  EXPECT_EQ(cost_direct, INT_MAX);
  EXPECT_EQ(p8x8_result_4x4.cost, -4);
  free_mem_ACcoeff(coeffs);
}

TEST_F(InterPartsTest, RdSubPartitionDecisionKeepsTheChosenBlocksInTheStream)
{
  input->RDOptimization = 1;
  input->SymbolMode = 0;
  input->PartitionMode = 0;
  input->Transform8x8Mode = 0;
  CavlcTrialSlice trial;
  trial.install(256);
  img->num_ref_idx_active[0] = 1;
  alloc_rd_buffers();

  Macroblock *mb = start_mb(5);
  moving_source(5, block_motion);
  ModeDecisionParams params = sub_partition_params();
  params.mode_lambda = 10;
  p8x8_result_4x4.cost = 0;
  p8x8_coeff_cost = p8x8_cbp = p8x8_cbp_blk = 0;
  int cost_direct = 0, cost8x8_direct = 0, cost = 0;
  mb->luma_transform_size_8x8_flag = 0;
  // Writes kept in the stream: the vector differences of the chosen sub-modes of blocks 0..2
  // (one reference: no index; CAVLC: the sub-type is counted, not written).
  int expected_bits = 0;
  for (int b = 0; b < 4; b++) {
    decide_8x8_partition(&params, &p8x8_result_4x4, mb, p8x8_coeffs_4x4[b], 0, b, &cost_direct,
                         &cost, &cost8x8_direct, 0);
    const int m = p8x8_result_4x4.part8x8_mode[b];
    EXPECT_EQ(m, 4 + b);
    if (b == 3)
      break;
    const int step_x = input->block_size_4x4[m][0], step_y = input->block_size_4x4[m][1];
    for (int j = 2 * (b >> 1); j < 2 * (b >> 1) + 2; j += step_y)
      for (int i = 2 * (b & 1); i < 2 * (b & 1) + 2; i += step_x)
        for (int c = 0; c < 2; c++) {
          const int d = img->motion_vectors[j][i][0][0][m][c] - img->mv_predictors[j][i][0][0][m][c];
          const int code = d > 0 ? 2 * d - 1 : -2 * d;
          int n = 0;
          while ((code + 1) >> (n + 1))
            n++;
          expected_bits += 2 * n + 1;
        }
  }
  EXPECT_EQ((int)trial.stream.bits().size(), expected_bits);
  EXPECT_EQ(p8x8_cbp, 0);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      ASSERT_EQ(p8x8_result_4x4.rec_y[y][x], src[img->opix_y + y][img->opix_x + x]);
  free_rd_buffers();
}

TEST_F(InterPartsTest, StoreMotionOfADirectBlockWithoutPrediction)
{
  img->type = B_SLICE;
  start_mb(5);
  for (int list = 0; list < 2; list++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        ref_idx(list, j, i) = 3;
        mv(list, j, i)[0] = 7;
      }
  store_8x8_partition_motion(3, 0, -1, -1, -1);
  for (int list = 0; list < 2; list++) {
    EXPECT_EQ(ref_idx(list, 3, 3), -1);
    EXPECT_EQ(ref_id(list, 3, 2), -1);
    EXPECT_EQ(mv(list, 2, 2)[0], 0);
    EXPECT_EQ(ref_idx(list, 1, 1), 3);  // other blocks untouched
  }
}

TEST_F(InterPartsTest, InstallingTheP8x8Results)
{
  input->Transform8x8Mode = 1;
  int ****c4, ****c8;
  get_mem_ACcoeff(&c4);
  get_mem_ACcoeff(&c8);
  int ****saved4 = p8x8_coeffs_4x4, ****saved8 = p8x8_coeffs_8x8;
  p8x8_coeffs_4x4 = c4;
  p8x8_coeffs_8x8 = c8;
  c4[1][2][0][3] = 44;
  c4[5][0][1][0] = 45;  // a chroma part goes along with the 4x4 variant
  c8[2][1][0][0] = 88;
  Macroblock *mb = start_mb(6);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      p8x8_result_4x4.rec_y[y][x] = 41;
      p8x8_result_4x4.pred_y[y][x] = 40;
      p8x8_result_8x8.rec_y[y][x] = 81;
      p8x8_result_8x8.pred_y[y][x] = 80;
    }
  auto luma = [&](int y, int x) { return (int)cur->imgY[img->pix_y + y][img->pix_x + x]; };

  // 4x4 variant: a small coefficient cost drops the residual, a larger one keeps it.
  mb->luma_transform_size_8x8_flag = 0;
  p8x8_cbp = 5;
  p8x8_cbp_blk = 0x31;
  p8x8_coeff_cost = 5;
  luma_add_cbp[0] = luma_add_cbp[1] = 3;
  set_p8x8_result(mb);
  EXPECT_EQ(mb->cbp, 0);
  EXPECT_EQ(mb->coded_block_bits, 0u);
  EXPECT_EQ(luma_add_cbp[0], 0);
  EXPECT_EQ(luma(5, 9), 40);
  EXPECT_EQ(img->cofAC[1][2][0][3], 44);
  EXPECT_EQ(img->cofAC[5][0][1][0], 45);
  p8x8_coeff_cost = 6;
  set_p8x8_result(mb);
  EXPECT_EQ(mb->cbp, 5);
  EXPECT_EQ(mb->coded_block_bits, 0x31u);
  EXPECT_EQ(luma(15, 0), 41);
  // SP slices and lossless macroblocks keep even a small residual.
  p8x8_coeff_cost = 1;
  img->type = SP_SLICE;
  set_p8x8_result(mb);
  EXPECT_EQ(mb->cbp, 5);
  img->type = P_SLICE;
  img->lossless_qpprime_y_zero_flag = 1;
  mb->qp = 0;
  set_p8x8_result(mb);
  EXPECT_EQ(mb->cbp, 5);
  img->lossless_qpprime_y_zero_flag = 0;
  mb->qp = 28;

  // 8x8 variant: modes, references and the trial's vectors; the displaced ones go to set 1.
  fill_vectors(img->motion_vectors, 0);
  fill_vectors(img->mv_predictors, 500);
  for (int b = 0; b < 4; b++) {
    p8x8_result_8x8.part8x8_mode[b] = 4;
    p8x8_result_8x8.part8x8_pred_dir[b] = 0;
    p8x8_result_8x8.ref_idx[0][b] = (signed char)(b & 1);
    p8x8_result_8x8.ref_idx[1][b] = -1;
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      for (int c = 0; c < 2; c++) {
        saved_8x8_mvs[0][0][j][i][c] = (short)(9000 + 4 * j + i + c);
        saved_8x8_mv_predictors[0][0][j][i][c] = (short)(8000 + 4 * j + i + c);
      }
  mb->luma_transform_size_8x8_flag = 1;
  p8x8_coeff_cost_8x8 = 9;
  p8x8_cbp_8x8 = 12;
  p8x8_cbp_blk_8x8 = 0xcc00;
  set_p8x8_result(mb);
  EXPECT_EQ(mb->cbp, 12);
  EXPECT_EQ(mb->coded_block_bits, 0xcc00u);
  EXPECT_EQ(luma(3, 3), 81);
  EXPECT_EQ(img->cofAC[2][1][0][0], 88);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int k = 2 * (j / 2) + i / 2, r = k & 1;
      EXPECT_EQ(mb->part8x8_mode[k], 4);
      EXPECT_EQ(ref_idx(0, j, i), r);
      EXPECT_EQ(ref_id(0, j, i), 100 + r);
      EXPECT_EQ(img->motion_vectors[j][i][0][r][4][0], 9000 + 4 * j + i);
      EXPECT_EQ(img->mv_predictors[j][i][0][r][4][1], 8000 + 4 * j + i + 1);
      EXPECT_EQ(saved_8x8_mvs[1][0][j][i][0], 100 * r + 40 + 4 * j + i);
    }
  // Putting set 1 back restores the vectors of the 4x4-transform decision.
  restore_all_8x8_mvs(1);
  EXPECT_EQ(img->motion_vectors[2][3][0][1][4][0], 100 + 40 + 8 + 3);
  EXPECT_EQ(img->mv_predictors[2][3][0][1][4][0], 500 + 100 + 40 + 8 + 3);
  // A small 8x8 coefficient cost keeps only the prediction.
  p8x8_coeff_cost_8x8 = 5;
  set_p8x8_result(mb);
  EXPECT_EQ(mb->cbp, 0);
  EXPECT_EQ(mb->coded_block_bits, 0u);
  EXPECT_EQ(luma(3, 3), 80);

  p8x8_coeffs_4x4 = saved4;
  p8x8_coeffs_8x8 = saved8;
  free_mem_ACcoeff(c4);
  free_mem_ACcoeff(c8);
}

TEST_F(InterPartsTest, PairDecisionRecord)
{
  img->type = B_SLICE;
  MbResult r{};
  alloc_mb_result(&r);
  MbResult *saved = mb_result_copy;
  mb_result_copy = &r;
  Macroblock *mb = start_mb(6);
  get_mem2D((byte ***)&img->intra_pred_modes, H / 4, W / 4);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      cur->imgY[img->pix_y + y][img->pix_x + x] = (imgpel)(y + x);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      cur->imgUV[0][img->pix_c_y + y][img->pix_c_x + x] = (imgpel)(50 + y);
      cur->imgUV[1][img->pix_c_y + y][img->pix_c_x + x] = (imgpel)(60 + x);
    }
  img->cofAC[5][3][1][64] = 17;
  img->cofDC[2][1][17] = 18;
  mb->mb_type = 0;
  mb->cbp = 0;
  mb->bipred_me = 2;
  mb->part8x8_pred_dir[2] = 1;
  mb->intra_mode_codes[15] = 7;
  img->intra_pred_modes[img->block_y + 3][img->block_x + 1] = 6;
  ref_idx(1, 2, 3) = 1;
  best_mode = 1;  // the decision's best mode ended as a skip
  store_mb_for_pair_decision();
  EXPECT_EQ(r.mode, 0);
  EXPECT_EQ(r.mb_type, 0);
  EXPECT_EQ(r.rec_y[4][11], 15);
  EXPECT_EQ(r.rec_u[7][2], 57);
  EXPECT_EQ(r.rec_v[7][2], 62);
  EXPECT_EQ(r.cofAC[5][3][1][64], 17);
  EXPECT_EQ(r.cofDC[2][1][17], 18);
  EXPECT_EQ(r.bi_pred_me, 2);
  EXPECT_EQ(r.part8x8_pred_dir[2], 1);
  EXPECT_EQ(r.ref_idx[1][2][3], 1);
  EXPECT_EQ(r.intra_mode_codes[15], 7);
  EXPECT_EQ(r.intra_pred_modes[img->block_y + 3][img->block_x + 1], 6);
  mb->mb_type = 2;
  store_mb_for_pair_decision();
  EXPECT_EQ(r.mode, 1);
  free_mem2D((byte **)img->intra_pred_modes);
  mb_result_copy = saved;
  free_mb_result(&r);
}

TEST_F(InterPartsTest, ForcedIntraMarks)
{
  input->RestrictRefFrames = 1;
  Macroblock *mb = start_mb(6);  // column 2, row 1
  for (int rdo : {0, 1}) {
    input->RDOptimization = rdo;
    update_refresh_map(1, 0, mb);
    EXPECT_EQ(refresh_map[2][4], 1);
    EXPECT_EQ(refresh_map[3][5], 1);
    EXPECT_EQ(refresh_map[2][6], 0);
    update_refresh_map(0, 0, mb);
    EXPECT_EQ(refresh_map[3][4], 0);
  }
  input->RDOptimization = 2;
  update_refresh_map(1, 0, mb);
  EXPECT_EQ(refresh_map[2][4], 0);  // the map keeps its zeros
}

TEST_F(InterPartsTest, EightByEightVariantInABSliceReferencesOnlyTheListsItUses)
{
  img->type = B_SLICE;
  input->Transform8x8Mode = 1;
  int ****c8;
  get_mem_ACcoeff(&c8);
  int ****saved8 = p8x8_coeffs_8x8;
  p8x8_coeffs_8x8 = c8;
  Macroblock *mb = start_mb(6);
  // The trial kept both searched references of every block, whatever its direction.
  const short dirs[4] = {0, 1, 2, 0};
  for (int b = 0; b < 4; b++) {
    p8x8_result_8x8.part8x8_mode[b] = 4;
    p8x8_result_8x8.part8x8_pred_dir[b] = dirs[b];
    p8x8_result_8x8.ref_idx[0][b] = 1;
    p8x8_result_8x8.ref_idx[1][b] = 1;
  }
  mb->luma_transform_size_8x8_flag = 1;
  p8x8_coeff_cost_8x8 = 9;
  set_p8x8_result(mb);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int d = dirs[2 * (j / 2) + i / 2];
      EXPECT_EQ(ref_idx(0, j, i), d == 1 ? -1 : 1) << j << "," << i;
      EXPECT_EQ(ref_id(0, j, i), d == 1 ? -1 : 101);
      EXPECT_EQ(ref_idx(1, j, i), d == 0 ? -1 : 1);
      EXPECT_EQ(ref_id(1, j, i), d == 0 ? -1 : 201);
    }
  p8x8_coeffs_8x8 = saved8;
  free_mem_ACcoeff(c8);
}

TEST_F(InterPartsTest, DisplacedVectorsGoBackOnlyAfterTheyWereTaken)
{
  input->Transform8x8Mode = 1;
  int ****c8;
  get_mem_ACcoeff(&c8);
  int ****saved8 = p8x8_coeffs_8x8;
  p8x8_coeffs_8x8 = c8;
  Macroblock *mb = start_mb(5);
  fill_vectors(img->motion_vectors, 0);
  for (int b = 0; b < 4; b++) {
    p8x8_result_8x8.part8x8_mode[b] = 4;
    p8x8_result_8x8.part8x8_pred_dir[b] = 0;
    p8x8_result_8x8.ref_idx[0][b] = 0;
    p8x8_result_8x8.ref_idx[1][b] = -1;
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      saved_8x8_mvs[0][0][j][i][0] = 7000;  // the 8x8-transform trial's vectors
      saved_8x8_mvs[1][0][j][i][0] = 6000;  // left over from another macroblock
    }
  // A new sub-partition decision starts: set 1 holds nothing of this macroblock, so putting
  // it back (a P8x8 winner with the 4x4 transform whose 8x8 variant was never installed)
  // leaves the searched vectors alone.
  forget_displaced_8x8_mvs();
  restore_all_8x8_mvs(1);
  EXPECT_EQ(img->motion_vectors[1][2][0][0][4][0], 40 + 4 + 2);
  // Installed twice (two trials of the 8x8 variant): set 1 keeps the original vectors.
  mb->luma_transform_size_8x8_flag = 1;
  p8x8_coeff_cost_8x8 = 9;
  set_p8x8_result(mb);
  set_p8x8_result(mb);
  EXPECT_EQ(img->motion_vectors[1][2][0][0][4][0], 7000);
  restore_all_8x8_mvs(1);
  EXPECT_EQ(img->motion_vectors[1][2][0][0][4][0], 40 + 4 + 2);
  // Taken back once: a second restore does not repeat it.
  restore_all_8x8_mvs(0);
  restore_all_8x8_mvs(1);
  EXPECT_EQ(img->motion_vectors[1][2][0][0][4][0], 7000);
  p8x8_coeffs_8x8 = saved8;
  free_mem_ACcoeff(c8);
}

TEST_F(InterPartsTest, ResidueTransformSubModeReconstructsAllThreePlanesLosslessly)
{
  // 4:4:4 with the residue colour transform, lossless: each plane of the coded 8x8 block comes
  // back exactly as the source, whatever its prediction error.
  free_storable_picture(ref);
  free_storable_picture(cur);
  free_mem_ACcoeff(img->cofAC);
  free_mem3Dint(nonzero, MBS * MBS);
  img->yuv_format = 3;
  img->num_blk8x8_uv = 8;
  img->num_cdc_coeff = 16;
  img->mb_cr_size_x = img->mb_cr_size_y = 16;
  img->residue_transform_flag = 1;
  img->lossless_qpprime_y_zero_flag = 1;
  get_mem_ACcoeff(&img->cofAC);
  get_mem3Dint(&nonzero, MBS * MBS, 4, 4 + img->num_blk8x8_uv);
  img->nonzero_counts = nonzero;
  ref = alloc_storable_picture(FRAME, W, H, W, H);
  cur = alloc_storable_picture(FRAME, W, H, W, H);
  enc_picture = cur;
  list0[0] = list0[1] = ref;
  imgpel ***src_uv;
  get_mem3Dpel(&src_uv, 2, H, W);
  imgpel ***saved_chroma = source_chroma;
  source_chroma = src_uv;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      ref->imgY[y][x] = (imgpel)(100 + (x * 3 + y) % 40);
      ref->imgUV[0][y][x] = (imgpel)(90 + (x + 2 * y) % 30);
      ref->imgUV[1][y][x] = (imgpel)(110 + (3 * x + 5 * y) % 20);
      src[y][x] = (imgpel)(ref->imgY[y][x] + (x * y) % 7 - 3);
      src_uv[0][y][x] = (imgpel)(ref->imgUV[0][y][x] + (x + y) % 5 - 2);
      src_uv[1][y][x] = (imgpel)(ref->imgUV[1][y][x] - (x * 5 + y) % 9 + 4);
    }
  build_quarter_pel_luma(ref);

  input->RDOptimization = 1;
  input->SymbolMode = 0;
  input->PartitionMode = 0;
  CavlcTrialSlice trial;
  trial.install(1024);
  img->num_ref_idx_active[0] = 1;
  alloc_rd_buffers();

  img->width_cr = W;
  img->height_cr = H;
  Macroblock *mb = start_mb(5, 0);
  img->pix_c_x = img->opix_c_x = img->pix_x;
  img->pix_c_y = img->opix_c_y = img->pix_y;
  mb->mb_type = MB_P8x8;
  mb->luma_transform_size_8x8_flag = 0;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      for (int c = 0; c < 2; c++)
        img->motion_vectors[j][i][0][0][4][c] = img->mv_predictors[j][i][0][0][4][c] = 0;
  store_coding_state(cs_candidate);
  int cnt_nonz = 0;
  uint64_t cbp_blk = 0;
  const double lambda = 3;
  const int block = 3;
  const double rd = rd_cost_8x8_submode(&cnt_nonz, &cbp_blk, lambda, block, 4, 0, 0, -1);
  EXPECT_GT(cnt_nonz, 0);
  // No distortion: the cost is lambda times the bits.
  EXPECT_GT(rd, 0);
  EXPECT_EQ(std::fmod(rd, lambda), 0.0);
  for (int y = 8; y < 16; y++)
    for (int x = 8; x < 16; x++) {
      const int py = img->pix_y + y, px = img->pix_x + x;
      ASSERT_EQ(cur->imgY[py][px], src[py][px]) << y << "," << x;
      ASSERT_EQ(cur->imgUV[0][py][px], src_uv[0][py][px]) << y << "," << x;
      ASSERT_EQ(cur->imgUV[1][py][px], src_uv[1][py][px]) << y << "," << x;
    }
  restore_coding_state(cs_candidate);
  free_rd_buffers();
  source_chroma = saved_chroma;
  free_mem3Dpel(src_uv, 2);
}

TEST_F(InterPartsTest, SatdSubModeCostAddsTheSubTypeBitsWithTwoReferences)
{
  listXsize[0] = 2;  // the same picture twice
  Macroblock *mb = start_mb(9);
  moving_source(9, block_motion);
  ModeDecisionParams params = sub_partition_params();
  params.motion_lambda = 4;
  params.motion_lambda_fp = 4 << 16;
  p8x8_result_4x4.cost = 0;
  p8x8_coeff_cost = p8x8_cbp = p8x8_cbp_blk = 0;
  int cost_direct = 0, cost8x8_direct = 0, cost = 0;
  int ****coeffs;
  get_mem_ACcoeff(&coeffs);
  mb->luma_transform_size_8x8_flag = 0;
  int expected = 0;
  for (int b = 0; b < 4; b++) {
    decide_8x8_partition(&params, &p8x8_result_4x4, mb, coeffs[b], 0, b, &cost_direct, &cost,
                         &cost8x8_direct, 0);
    const int m = p8x8_result_4x4.part8x8_mode[b], r = p8x8_result_4x4.ref_idx[0][b];
    // Motion cost, reference cost (every index above 0 costs 2 lambda), the sub-type's code
    // length times lambda, minus 1.
    expected += partition_motion_cost[m][0][r][b] + (r > 0 ? 8 : 0) + 4 * refbits[m - 4] - 1;
  }
  free_mem_ACcoeff(coeffs);
  EXPECT_EQ(p8x8_result_4x4.cost, expected);
  // The cheaper sub-type code keeps the whole 8x8 block where it moves as one.
  EXPECT_EQ(p8x8_result_4x4.part8x8_mode[0], 4);
}
