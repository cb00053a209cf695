// The motion search tests' world: a 64x64 smooth reference picture (four macroblocks a side) in
// list 0 of a P slice, a source made from it by a known displacement, and the macroblock set-up
// that a block search needs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fast_full_search.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "mv_search.h"
#include "refplanes.h"

namespace {

enum { W = 64, H = 64, MBS = 4 };

class SearchTest : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  StorablePicture **saved_lists[6];
  int saved_sizes[6];
  StorablePicture *list0[MAX_LIST_SIZE];
  StorablePicture *ref = nullptr, *cur = nullptr;
  std::vector<Macroblock> mbs;
  imgpel **src = nullptr;
  imgpel **saved_source;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memcpy(saved_lists, listX, sizeof saved_lists);
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    saved_source = source_luma;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    static const int pixels[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (int t = 0; t < 8; t++) {
      input->block_size_pixels[t][0] = pixels[t][0];
      input->block_size_pixels[t][1] = pixels[t][1];
      input->block_size_4x4[t][0] = pixels[t][0] / 4;
      input->block_size_4x4[t][1] = pixels[t][1] / 4;
    }
    input->SearchRange = 8;
    input->RestrictSearchRange = 2;
    input->RDOptimization = 1;
    img->yuv_format = 1;
    img->max_sample_value = img->max_sample_value_uv = 255;
    img->max_reference_pictures = 1;
    img->level_index = 9;
    img->type = P_SLICE;
    img->PicWidthInMbs = MBS;
    img->PicSizeInMbs = img->FrameSizeInMbs = MBS * MBS;
    img->width = W;
    img->height = H;
    mbs.assign(MBS * MBS, Macroblock());
    img->mb_data = mbs.data();
    get_mem_mv(&img->motion_vectors);
    get_mem_mv(&img->mv_predictors);
    get_mem2Dint(&interp_tmp_luma, H + 8, 2 * W + 16);
    ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    cur = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        ref->imgY[y][x] = (imgpel)(128 + 60 * sin(x * 0.35 + y * 0.05) + 50 * cos(y * 0.3 - x * 0.1));
    build_quarter_pel_luma(ref);
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++)
        cur->ref_idx[0][y][x] = -1;
    enc_picture = cur;
    list0[0] = ref;
    listX[0] = list0;
    listXsize[0] = 1;
    get_mem2Dpel(&src, H, W);
    source_luma = src;
    Init_Motion_Search_Module();
  }
  void TearDown() override
  {
    free_motion_search_module();
    free_mem_mv(img->motion_vectors);
    free_mem_mv(img->mv_predictors);
    free_mem2Dint(interp_tmp_luma);
    interp_tmp_luma = nullptr;
    free_storable_picture(ref);
    free_storable_picture(cur);
    free_mem2Dpel(src);
    enc_picture = nullptr;
    source_luma = saved_source;
    memcpy(listX, saved_lists, sizeof saved_lists);
    memcpy(listXsize, saved_sizes, sizeof saved_sizes);
    *input = saved_input;
    *img = saved_img;
  }
  // The source is the reference displaced by (mvx, mvy) quarter samples.
  void shifted_source(int mvx, int mvy)
  {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        int Y = 4 * y + 16 + mvy, X = 4 * x + 16 + mvx;
        Y = Y < 0 ? (Y & 3) : (Y > 4 * H + 28 ? 4 * H + 28 + (Y & 3) : Y);
        X = X < 0 ? (X & 3) : (X > 4 * W + 28 ? 4 * W + 28 + (X & 3) : X);
        src[y][x] = ref->imgY_qpel[Y][X];
      }
  }
  // A source that matches the reference only in its bottom padding: the reference's last row
  // is 200 and every other sample is below 150; the source is 200 throughout. So a block of
  // the top macroblock row costs nothing at vertical vectors of H - 1 and more only.
  void match_below_the_picture()
  {
    free_storable_picture(ref);
    ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        ref->imgY[y][x] = (imgpel)(y == H - 1 ? 200 : 50 + (7 * x + 13 * y) % 100);
        src[y][x] = 200;
      }
    build_quarter_pel_luma(ref);
    list0[0] = ref;
  }
  // The search tables and the fast full search's records for another search range.
  void set_search_range(int range)
  {
    const int fme = input->UseFME;
    input->UseFME = 0;
    free_motion_search_module();
    input->SearchRange = range;
    Init_Motion_Search_Module();
    input->UseFME = fme;
  }
  void start_mb(int n)
  {
    img->current_mb_nr = n;
    set_mb_neighbours();
    mb_address_to_pixel_position(n, &img->opix_x, &img->opix_y);
    img->pix_x = img->opix_x;
    img->pix_y = img->opix_y;
    img->block_x = img->opix_x / 4;
    img->block_y = img->opix_y / 4;
    reset_fast_full_search();
  }
};

}  // namespace
