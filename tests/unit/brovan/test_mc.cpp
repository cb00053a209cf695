// Motion-compensated 4x4 prediction against the standard's sample interpolation and weighted
// sample prediction, computed directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "block.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "memalloc.h"
#include "parset.h"
#include "refplanes.h"
#include "test_qpel_reference.h"

namespace {

using qpel_reference::Reference;

// At 32x32 the picture holds two by two macroblocks. The tests place their macroblock at (16, 16),
// so its right and bottom edges are picture edges and small positive vectors already reach past
// them.
enum { W = 32, H = 32 };

// The prediction functions work on globals, so SetUp saves and clears them, make builds the
// pictures for one format, and TearDown frees and restores. A test calls make first, then sets
// vectors and weights, predicts one 4x4 block into img->mb_pred, and compares it with luma or
// chroma, passed through weigh_one or weigh_two where weights apply.
class McTest : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  StorablePicture *refs[2] = {nullptr, nullptr};
  // make fills only entries 0 and 1, so reference indexes taken through these lists must stay at 0
  // or 1.
  StorablePicture *list0[MAX_LIST_SIZE], *list1[MAX_LIST_SIZE];
  StorablePicture **saved_lists[6];
  Macroblock mb;
  PictureParameterSet pps;
  PictureParameterSet *saved_pps;
  // Indexed by list, reference and colour component (0 luma, 1 and 2 chroma).
  int ***saved_wp_weight, ***saved_wp_offset;
  // Kept apart from the table under test, whose indexes are list (plus the macroblock's list
  // offset), list 0 reference, list 1 reference and component.
  int ****saved_wbp;

  void SetUp() override
  {
    // The copies must be taken before the memsets below, since TearDown puts them back whole.
    saved_input = *input;
    saved_img = *img;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    // This saves the six list pointers, not the pictures in the lists.
    memcpy(saved_lists, listX, sizeof saved_lists);
    saved_pps = active_pps;
    saved_wp_weight = wp_weight;
    saved_wp_offset = wp_offset;
    saved_wbp = wbp_weight;
    // A zeroed parameter set leaves both weighted prediction flags off, so a test gets plain
    // prediction or the plain average unless it turns weights on.
    memset(&pps, 0, sizeof pps);
    active_pps = &pps;
    memset(&mb, 0, sizeof mb);
    // There is a single macroblock, at index 0. Changing a field of mb therefore changes what the
    // prediction sees as the current macroblock.
    img->mb_data = &mb;
    img->current_mb_nr = 0;
    img->max_reference_pictures = 2;
    img->type = P_SLICE;
    get_mem_mv(&img->motion_vectors);
    get_mem_mv(&img->bipred_mv_l0);
    get_mem_mv(&img->bipred_mv_l1);
    get_mem3Dint(&wp_weight, 2, 2, 3);
    get_mem3Dint(&wp_offset, 2, 2, 3);
    get_mem4Dint(&wbp_weight, 6, 2, 2, 3);  // the frame lists' pairs and the field lists'
  }
  // Also called in the middle of tests that loop over formats, each time followed by SetUp, so
  // that the framework's own TearDown at the end again finds something allocated to free.
  void TearDown() override
  {
    // The pointers are cleared because TearDown may run again with no make in between, and must
    // not free the same pictures twice.
    for (auto &r : refs) {
      free_storable_picture(r);
      r = nullptr;
    }
    // The vector arrays are reachable only through img, so they have to be freed before *img is
    // overwritten with the saved state.
    free_mem_mv(img->motion_vectors);
    free_mem_mv(img->bipred_mv_l0);
    free_mem_mv(img->bipred_mv_l1);
    free_mem3Dint(wp_weight, 2);
    free_mem3Dint(wp_offset, 2);
    free_mem4Dint(wbp_weight, 6, 2);
    // Only make allocates this buffer, so it is null when SetUp was the last thing to run.
    if (interp_tmp_luma) {
      free_mem2Dint(interp_tmp_luma);
      interp_tmp_luma = nullptr;
    }
    memcpy(listX, saved_lists, sizeof saved_lists);
    active_pps = saved_pps;
    wp_weight = saved_wp_weight;
    wp_offset = saved_wp_offset;
    wbp_weight = saved_wbp;
    *input = saved_input;
    *img = saved_img;
  }
  // Two random reference pictures in lists 0 and 1; yuv_format 1 (4:2:0) or 2 (4:2:2).
  void make(int yuv_format, int bitdepth)
  {
    // A further make without TearDown and SetUp in between would overwrite the pointers to the
    // pictures and the work buffer and leak them.
    img->yuv_format = yuv_format;
    img->PicSizeInMbs = 4;
    img->bitdepth_luma = img->bitdepth_chroma = bitdepth;
    // The largest sample is 255 at 8 bits and 1023 at 10.
    img->max_sample_value = img->max_sample_value_uv = (1 << bitdepth) - 1;
    img->mb_cr_size_x = 8;
    // 4:2:2 halves the chroma width only, so its macroblock has 16 chroma rows where 4:2:0 has 8.
    img->mb_cr_size_y = yuv_format == 2 ? 16 : 8;
    img->width_cr = W / 2;
    img->height_cr = yuv_format == 2 ? H : H / 2;
    get_mem2Dint(&interp_tmp_luma, H + 8, 2 * W + 16);
    // A fixed seed gives the same samples on each run, so a failing vector can be reproduced.
    srand(11);
    for (int r = 0; r < 2; r++) {
      refs[r] = alloc_storable_picture(0, W, H, img->width_cr, img->height_cr);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          refs[r]->imgY[y][x] = (imgpel)(rand() % (img->max_sample_value + 1));
      for (int uv = 0; uv < 2; uv++)
        for (int y = 0; y < img->height_cr; y++)
          for (int x = 0; x < img->width_cr; x++)
            refs[r]->imgUV[uv][y][x] = (imgpel)(rand() % (img->max_sample_value + 1));
      // The fractional planes are derived from imgY, so the samples must be complete by now;
      // changing imgY later would leave these planes stale.
      build_quarter_pel_luma(refs[r]);
    }
    // List 1 holds the same pictures in reverse order: reference 1 of list 1 is refs[0], which is
    // why several two-list tests expect both predictions from one picture.
    list0[0] = refs[0];
    list0[1] = refs[1];
    list1[0] = refs[1];
    list1[1] = refs[0];
    listX[0] = list0;
    listX[1] = list1;
    // The macroblock is the last of the four. Its chroma origin is (8, 8) in 4:2:0 and (8, 16) in
    // 4:2:2.
    img->opix_x = img->opix_y = 16;
    img->opix_c_x = 8;
    img->opix_c_y = img->mb_cr_size_y;
  }
  void set_mv(short ******set, int list, int ref, int mode, int mvx, int mvy)
  {
    // All sixteen 4x4 blocks get the same vector, so the result does not depend on which block's
    // vector is looked up. Other lists, references and modes keep what they had.
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        set[j][i][list][ref][mode][0] = (short)mvx;
        set[j][i][list][ref][mode][1] = (short)mvy;
      }
  }
  // The standard's luma sample of the 4x4 block at (bx, by) displaced by (mvx, mvy).
  int luma(StorablePicture *p, int bx, int by, int i, int j, int mvx, int mvy)
  {
    // The reference model gets the plane's bounds because vectors may point outside it.
    Reference ref = {p->imgY, W, H, img->max_sample_value};
    int x = img->opix_x + bx + i, y = img->opix_y + by + j;
    // The shift rounds down and the mask keeps the fraction non-negative: -5 becomes -2 whole
    // samples plus 3 quarters, as -8 + 3 = -5. Note that sample takes the row before the column.
    return ref.sample(y + (mvy >> 2), x + (mvx >> 2), mvy & 3, mvx & 3);
  }
  // The standard's chroma sample at chroma position (x, y) of the macroblock.
  int chroma(StorablePicture *p, int uv, int x, int y, int mvx, int mvy)
  {
    // Vertical chroma resolution decides the unit of mvy. With mvy = 7, 4:2:0 gives 0 rows and 7
    // eighths; 4:2:2 gives 1 row and 3 quarters, doubled to 6 eighths so that both formats share
    // the formula below.
    const int sub_h = img->yuv_format == 2 ? 1 : 2;
    int xint = img->opix_c_x + x + (mvx >> 3), xfrac = mvx & 7;
    int yint, yfrac;
    if (sub_h == 2) {
      yint = img->opix_c_y + y + (mvy >> 3);
      yfrac = mvy & 7;
    } else {
      yint = img->opix_c_y + y + (mvy >> 2);
      yfrac = (mvy & 3) << 1;
    }
    // Positions outside the plane take the nearest edge sample; each of the four neighbours is
    // clamped on its own.
    auto at = [&](int yy, int xx) {
      yy = yy < 0 ? 0 : (yy >= img->height_cr ? img->height_cr - 1 : yy);
      xx = xx < 0 ? 0 : (xx >= img->width_cr ? img->width_cr - 1 : xx);
      return (int)p->imgUV[uv][yy][xx];
    };
    // The four weights always add up to 64, so adding 32 before the shift by 6 rounds to nearest.
    return ((8 - xfrac) * (8 - yfrac) * at(yint, xint) + xfrac * (8 - yfrac) * at(yint, xint + 1) +
            (8 - xfrac) * yfrac * at(yint + 1, xint) + xfrac * yfrac * at(yint + 1, xint + 1) + 32) >>
           6;
  }
  int clip(int v, int max) { return v < 0 ? 0 : (v > max ? max : v); }
  // The standard's explicit weighted sample prediction.
  int weigh_one(int v, int w, int o, int logwd, int max)
  {
    // A denominator of 0 has no rounding term and is handled apart, since 1 << (logwd - 1) would
    // shift by -1. The offset is added after the shift and only the final sum is clipped.
    return clip(logwd >= 1 ? ((v * w + (1 << (logwd - 1))) >> logwd) + o : v * w + o, max);
  }
  int weigh_two(int f, int b, int w0, int w1, int o0, int o1, int logwd, int max)
  {
    // Two weights of 1 << logwd add up to twice the denominator, hence the extra bit in the shift.
    // The offsets are averaged rounding up: -20 and 7 give (-13 + 1) >> 1 = -6.
    return clip(((f * w0 + b * w1 + (1 << logwd)) >> (logwd + 1)) + ((o0 + o1 + 1) >> 1), max);
  }
};

// Horizontal then vertical component, in quarter luma samples; the chroma test reads the same
// numbers in chroma units. Small entries select fractions, negative ones check rounding down, and
// large ones leave the plane: (400, -400) moves 100 luma samples right and up, where only edge
// samples remain.
const int vectors[][2] = {{0, 0},    {1, 0},   {2, 0},    {3, 0},     {0, 1},    {0, 2},
                          {0, 3},    {1, 1},   {3, 3},    {2, 2},     {1, 2},    {2, 1},
                          {3, 2},    {2, 3},   {-5, 7},   {-13, -22}, {17, -3},  {-200, 3},
                          {250, 251}, {-61, -70}, {400, -400}, {-1, -1},  {57, 58}, {-67, 9}};

}  // namespace

TEST_F(McTest, LumaEveryFractionAndFarOutsideVectors)
{
  for (int bitdepth : {8, 10}) {
    make(1, bitdepth);
    for (const auto &v : vectors)
      for (int by = 0; by < 16; by += 4)
        for (int bx = 0; bx < 16; bx += 8) {
          // The vector is stored for list 0, reference 1, mode 3, and the call below has to name
          // the same three for it to be found.
          set_mv(img->motion_vectors, 0, 1, 3, v[0], v[1]);
          predict_inter_luma4x4(bx, by, 0, 3, 0, 1, 0);
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++)
              ASSERT_EQ(img->mb_pred[by + j][bx + i], luma(refs[1], bx, by, i, j, v[0], v[1]))
                  << "mv " << v[0] << "," << v[1] << " block " << bx << "," << by;
        }
    // make may run only once per SetUp, so each bit depth gets a fresh fixture.
    TearDown();
    SetUp();
  }
}

TEST_F(McTest, BipredAverageAndList1)
{
  make(1, 8);
  img->type = B_SLICE;
  set_mv(img->motion_vectors, 0, 0, 1, 5, -3);
  set_mv(img->motion_vectors, 1, 1, 1, -9, 14);
  // After the block position come the direction (0 for list 0, 1 for list 1, 2 for both), the
  // modes for lists 0 and 1, then the references for lists 0 and 1.
  predict_inter_luma4x4(4, 8, 2, 1, 1, 0, 1);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      // List 0 reference 0 and list 1 reference 1 are both refs[0], so only the vectors tell the
      // two predictions apart.
      int f = luma(refs[0], 4, 8, i, j, 5, -3), b = luma(refs[0], 4, 8, i, j, -9, 14);
      ASSERT_EQ(img->mb_pred[8 + j][4 + i], (f + b + 1) >> 1);
    }
  // With direction 1 the result is the list 1 prediction alone, without averaging.
  predict_inter_luma4x4(12, 0, 1, 0, 1, 0, 1);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[j][12 + i], luma(refs[0], 12, 0, i, j, -9, 14));
}

TEST_F(McTest, BipredSearchVectorSetsReplace16x16Vectors)
{
  make(1, 8);
  img->type = B_SLICE;
  // These are decoys: if a search set were ignored, the prediction would come from (40, 40) and
  // differ.
  set_mv(img->motion_vectors, 0, 0, 1, 40, 40);
  set_mv(img->motion_vectors, 1, 0, 1, 40, 40);
  // Despite their names, bipred_mv_l0 and bipred_mv_l1 are two alternative sets, each with vectors
  // for both lists.
  set_mv(img->bipred_mv_l0, 0, 0, 1, 1, 2);
  set_mv(img->bipred_mv_l0, 1, 0, 1, -3, 6);
  set_mv(img->bipred_mv_l1, 0, 0, 1, -7, 1);
  set_mv(img->bipred_mv_l1, 1, 0, 1, 2, -2);
  auto expect = [&](int a0, int a1, int b0, int b1) {
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        int f = luma(refs[0], 0, 0, i, j, a0, a1), b = luma(refs[1], 0, 0, i, j, b0, b1);
        ASSERT_EQ(img->mb_pred[j][i], (f + b + 1) >> 1);
      }
  };
  // A value of 1 selects bipred_mv_l0, 2 selects bipred_mv_l1, and 0 the ordinary vectors.
  mb.bipred_me = 1;
  predict_inter_luma4x4(0, 0, 2, 1, 1, 0, 0);
  expect(1, 2, -3, 6);
  mb.bipred_me = 2;
  predict_inter_luma4x4(0, 0, 2, 1, 1, 0, 0);
  expect(-7, 1, 2, -2);
  mb.bipred_me = 0;
  predict_inter_luma4x4(0, 0, 2, 1, 1, 0, 0);
  expect(40, 40, 40, 40);
  // bipred_me is still 0 here, so the set is chosen by the last argument: nonzero takes
  // bipred_mv_l0, zero bipred_mv_l1.
  predict_inter_luma4x4_for_search(0, 0, 2, 1, 1, 0, 0, 1);
  expect(1, 2, -3, 6);
  predict_inter_luma4x4_for_search(0, 0, 2, 1, 1, 0, 0, 0);
  expect(-7, 1, 2, -2);
}

TEST_F(McTest, ExplicitWeightsSingleAndBothLists)
{
  make(1, 8);
  pps.weighted_pred_flag = 1;
  // Denominator 0 takes the branch without rounding; the others exercise the shift.
  const int denoms[] = {0, 1, 5, 7};
  for (int denom : denoms) {
    luma_log2_weight_denom = denom;
    wp_luma_round = denom ? 1 << (denom - 1) : 0;
    // A weight a little above one and a half: 49 over 32 at denominator 5, and 2 over 1 at
    // denominator 0. Bright samples then run past 255, so clipping is tested too.
    wp_weight[0][0][0] = (3 << denom) / 2 + 1;
    wp_offset[0][0][0] = -20;
    set_mv(img->motion_vectors, 0, 0, 2, 6, -1);
    // Needed in each round, because the second half of the previous round left the type at
    // B_SLICE.
    img->type = P_SLICE;
    predict_inter_luma4x4(0, 4, 0, 2, 0, 0, 0);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        ASSERT_EQ(img->mb_pred[4 + j][i],
                  weigh_one(luma(refs[0], 0, 4, i, j, 6, -1), wp_weight[0][0][0], -20, denom, 255))
            << "denom " << denom;

    img->type = B_SLICE;
    // Mode 1 is explicit weighting. Weights come from the pair table at [list][0][1], while
    // offsets still come from wp_offset of each list's own reference.
    pps.weighted_bipred_idc = 1;
    // At denominator 5 the pair is 35 and 31, which adds up to 66 rather than 64, so a plain
    // average would not match.
    wbp_weight[0][0][1][0] = (1 << denom) + 3;
    wbp_weight[1][0][1][0] = (1 << denom) - 1;
    wp_offset[1][1][0] = 7;
    // Only list 1 needs a new vector; list 0 still uses (6, -1) from the first half.
    set_mv(img->motion_vectors, 1, 1, 2, -2, 5);
    predict_inter_luma4x4(8, 4, 2, 2, 2, 0, 1);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        int f = luma(refs[0], 8, 4, i, j, 6, -1), b = luma(refs[0], 8, 4, i, j, -2, 5);
        ASSERT_EQ(img->mb_pred[4 + j][8 + i],
                  weigh_two(f, b, wbp_weight[0][0][1][0], wbp_weight[1][0][1][0], -20, 7, denom, 255))
            << "denom " << denom;
      }
  }
}

TEST_F(McTest, UnitWeightLeavesPredictionUnchanged)
{
  make(1, 8);
  pps.weighted_pred_flag = 1;
  // With 32 over a denominator of 32, (v * 32 + 16) >> 5 is v again, so the weighted path must
  // give the plain prediction exactly.
  luma_log2_weight_denom = 5;
  wp_luma_round = 16;
  wp_weight[0][0][0] = 32;
  wp_offset[0][0][0] = 0;
  set_mv(img->motion_vectors, 0, 0, 1, 3, 3);
  predict_inter_luma4x4(0, 0, 0, 1, 0, 0, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[j][i], luma(refs[0], 0, 0, i, j, 3, 3));
}

TEST_F(McTest, ChromaEighthSamples420And422)
{
  for (int fmt : {1, 2}) {
    make(fmt, 8);
    for (const auto &v : vectors)
      for (int uv = 0; uv < 2; uv++)
        for (int by = 0; by < img->mb_cr_size_y; by += 4)
          for (int bx = 0; bx < 8; bx += 4) {
            set_mv(img->motion_vectors, 0, 0, 4, v[0], v[1]);
            // The chroma call puts the plane first; after the position come direction, modes and
            // references as for luma. Both planes write to the same mb_pred, so each block is
            // checked before the next call.
            predict_inter_chroma4x4(uv, bx, by, 0, 4, 0, 0, 0);
            for (int j = 0; j < 4; j++)
              for (int i = 0; i < 4; i++)
                ASSERT_EQ(img->mb_pred[by + j][bx + i],
                          chroma(refs[0], uv, bx + i, by + j, v[0], v[1]))
                    << "format " << fmt << " mv " << v[0] << "," << v[1];
          }
    TearDown();
    SetUp();
  }
}

TEST_F(McTest, ChromaTakesTheVectorOfItsLumaBlock)
{
  make(1, 8);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      // Each luma block gets a different vector, so using a neighbour's vector shows up as wrong
      // samples.
      img->motion_vectors[j][i][0][0][7][0] = (short)(i * 3 - 5);
      img->motion_vectors[j][i][0][0][7][1] = (short)(j * 5 - 2);
    }
  predict_inter_chroma4x4(1, 4, 0, 0, 7, 0, 0, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      // In 4:2:0 one 4x4 luma block covers 2x2 chroma samples. For the chroma block at (4, 0),
      // columns 4 to 7 use luma blocks 2, 2, 3, 3, and rows 0 to 3 use 0, 0, 1, 1.
      int li = (4 + i) / 2, lj = j / 2;
      ASSERT_EQ(img->mb_pred[j][4 + i], chroma(refs[0], 1, 4 + i, j, li * 3 - 5, lj * 5 - 2));
    }
}

TEST_F(McTest, ChromaWeightedBothListsAndIntraCopy)
{
  make(1, 8);
  img->type = B_SLICE;
  // Mode 2 is implicit weighting: the weights come from the pair table and add up to 64, here 40 +
  // 24, with denominator 5. Component 2 is the second chroma plane, uv = 1.
  pps.weighted_bipred_idc = 2;
  chroma_log2_weight_denom = 5;
  wp_chroma_round = 16;
  wbp_weight[0][1][0][2] = 40;
  wbp_weight[1][1][0][2] = 24;
  wp_offset[0][1][2] = 0;
  wp_offset[1][0][2] = 0;
  set_mv(img->motion_vectors, 0, 1, 1, 3, 1);
  set_mv(img->motion_vectors, 1, 0, 1, -6, 2);
  predict_inter_chroma4x4(1, 0, 4, 2, 1, 1, 1, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      // Reference 1 of list 0 and reference 0 of list 1 are both refs[1].
      int f = chroma(refs[1], 1, i, 4 + j, 3, 1), b = chroma(refs[1], 1, i, 4 + j, -6, 2);
      ASSERT_EQ(img->mb_pred[4 + j][i], weigh_two(f, b, 40, 24, 0, 0, 5, 255));
    }

  // Direction -1 means intra: the block is copied from the candidate of the macroblock's chroma
  // mode at the same position. The block at (4, 4) therefore starts with 4 * 8 + 4 = 36.
  mb.chroma_intra_mode = 2;
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      chroma_intra_candidates[0][2][j][i] = (imgpel)(j * 8 + i);
  predict_inter_chroma4x4(0, 4, 4, -1, 0, 0, 0, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[4 + j][4 + i], (4 + j) * 8 + 4 + i);
}

TEST_F(McTest, TransformSizeDecisionOfInterBlocks)
{
  make(1, 8);
  imgpel **src;
  get_mem2Dpel(&src, H, W);
  // Saved here because TearDown does not restore source_luma. The checks in this test are EXPECT,
  // not ASSERT, so a failure still reaches the restoring lines at the end.
  imgpel **saved_source = source_luma;
  source_luma = src;
  StorablePicture *cur = alloc_storable_picture(0, W, H, W / 2, H / 2);
  enc_picture = cur;
  img->block_x = img->opix_x / 4;
  img->block_y = img->opix_y / 4;
  // The decision gets no reference as an argument, so list 0 reference 0 is recorded for the
  // macroblock's sixteen blocks in the current picture.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      cur->ref_idx[0][img->block_y + y][img->block_x + x] = 0;
  // Likewise mode and direction are set for each 8x8 block; they must match the mode 4, list 0
  // vector set below.
  for (int k = 0; k < 4; k++) {
    mb.part8x8_mode[k] = 4;
    mb.part8x8_pred_dir[k] = 0;
  }
  set_mv(img->motion_vectors, 0, 0, 4, 5, -3);
  // Source = prediction + 3: a flat error.
  for (int by = 0; by < 16; by += 4)
    for (int bx = 0; bx < 16; bx += 4) {
      // The source is built from the prediction itself, so the error is exactly 3 at each sample.
      // A source value may pass 255, which imgpel can hold.
      predict_inter_luma4x4(bx, by, 0, 4, 0, 0, 0);
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          src[img->opix_y + by + j][img->opix_x + bx + i] = (imgpel)(img->mb_pred[by + j][bx + i] + 3);
    }
  input->UseHadamard = 1;  // 4x4: 4 x (48 + 1) / 2 = 96; 8x8: (192 + 2) / 4 = 48
  int cost = 1000;
  // For 8x8 block 2, 48 against 96 favours the 8x8 transform, so the result is 1.
  EXPECT_EQ(predict_inter_luma8x8_blocks(2, &cost), 1);
  EXPECT_EQ(cost, 1000);
  // Without the Hadamard transform the measure is the sum of absolute differences, 64 * 3 = 192
  // however the block is divided; a tie returns 0.
  input->UseHadamard = 0;  // both 192: the 4x4 transform stays, the cost unchanged
  EXPECT_EQ(predict_inter_luma8x8_blocks(-1, &cost), 0);
  EXPECT_EQ(cost, 1000);
  // Block 0 now sums to 197 under either division, so it is still a tie.
  src[img->opix_y][img->opix_x] += 5;  // one sample more: still equal sums of absolute values
  EXPECT_EQ(predict_inter_luma8x8_blocks(0, &cost), 0);
  EXPECT_EQ(cost, 1000);
  // With this setting the 8x8 transform is chosen even on a tie.
  input->Transform8x8Mode = 2;
  EXPECT_EQ(predict_inter_luma8x8_blocks(-1, &cost), 1);
  source_luma = saved_source;
  free_mem2Dpel(src);
  free_storable_picture(cur);
  // The picture was just freed, so the global must not keep pointing at it.
  enc_picture = nullptr;
}

TEST_F(McTest, WeightRoundingFollowsTheDenominator)
{
  // The rounding terms of the slice may not be set yet (or be stale): the prediction takes the
  // standard's 1 << (denominator - 1) all the same.
  make(1, 8);
  pps.weighted_pred_flag = 1;
  luma_log2_weight_denom = chroma_log2_weight_denom = 4;
  // Zero stands for a stale value. A sample of 100 must still give (100 * 21 + 8) >> 4 = 131, plus
  // 3 is 134; the missing 8 would be visible in many samples.
  wp_luma_round = wp_chroma_round = 0;
  wp_weight[0][0][0] = 21;
  wp_offset[0][0][0] = 3;
  wp_weight[0][0][1] = 13;
  wp_offset[0][0][1] = -4;
  set_mv(img->motion_vectors, 0, 0, 1, 5, 2);
  predict_inter_luma4x4(4, 4, 0, 1, 0, 0, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[4 + j][4 + i], weigh_one(luma(refs[0], 4, 4, i, j, 5, 2), 21, 3, 4, 255));
  predict_inter_chroma4x4(0, 0, 0, 0, 1, 0, 0, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[j][i], weigh_one(chroma(refs[0], 0, i, j, 5, 2), 13, -4, 4, 255));
}

TEST_F(McTest, OffsetsScaleWithTheBitDepth)
{
  // Offsets are coded in 8-bit units; at 10 bits a decoder adds four times the coded offset
  // (luma and chroma alike), one list or two.
  make(1, 10);
  pps.weighted_pred_flag = 1;
  luma_log2_weight_denom = chroma_log2_weight_denom = 5;
  wp_weight[0][0][0] = 30;
  // Two extra bits scale the offset by 1 << 2, so -5 is expected as -20 and, for chroma below, 3
  // as 12.
  wp_offset[0][0][0] = -5;
  wp_weight[0][0][2] = 36;
  wp_offset[0][0][2] = 3;
  set_mv(img->motion_vectors, 0, 0, 1, 1, -2);
  predict_inter_luma4x4(0, 0, 0, 1, 0, 0, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[j][i], weigh_one(luma(refs[0], 0, 0, i, j, 1, -2), 30, -20, 5, 1023));
  predict_inter_chroma4x4(1, 0, 0, 0, 1, 0, 0, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[j][i], weigh_one(chroma(refs[0], 1, i, j, 1, -2), 36, 12, 5, 1023));

  img->type = B_SLICE;
  pps.weighted_bipred_idc = 1;
  wbp_weight[0][0][1][0] = 28;
  wbp_weight[1][0][1][0] = 40;
  // Becomes 24 at 10 bits. Scaling comes before averaging: (-20 + 24 + 1) >> 1 = 2.
  wp_offset[1][1][0] = 6;
  set_mv(img->motion_vectors, 1, 1, 1, -3, 2);
  predict_inter_luma4x4(4, 4, 2, 1, 1, 0, 1);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      int f = luma(refs[0], 4, 4, i, j, 1, -2), b = luma(refs[0], 4, 4, i, j, -3, 2);
      ASSERT_EQ(img->mb_pred[4 + j][4 + i], weigh_two(f, b, 28, 40, -20, 24, 5, 1023));
    }
}

TEST_F(McTest, FieldMacroblockTakesTheWeightsOfItsFrameReference)
{
  // A field macroblock of an MBAFF frame: field references 2k and 2k + 1 of the list of
  // fields share the explicit weights sent for frame reference k; implicit weights are those of
  // the field references, from the pair tables of the macroblock's field lists (the field order
  // counts).
  make(1, 8);
  // Entry 1 is refs[1], just as in list0, so the first two checks predict from the same samples
  // and differ only in the weights they take.
  StorablePicture *fields[MAX_LIST_SIZE] = {refs[0], refs[1], refs[0], refs[1]};
  listX[2] = listX[3] = fields;
  // The offset is added to the list number, so lists 0 and 1 of this macroblock are listX[2] and
  // listX[3].
  mb.list_offset = 2;
  pps.weighted_pred_flag = 1;
  luma_log2_weight_denom = 5;
  wp_weight[0][0][0] = 40;
  wp_offset[0][0][0] = 2;
  wp_weight[0][1][0] = 20;
  wp_offset[0][1][0] = -9;
  set_mv(img->motion_vectors, 0, 1, 1, 2, 7);
  // Field reference 1 belongs to frame reference 1 >> 1 = 0, so entry 0 applies: weight 40, offset
  // 2.
  predict_inter_luma4x4(0, 0, 0, 1, 0, 1, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[j][i], weigh_one(luma(refs[1], 0, 0, i, j, 2, 7), 40, 2, 5, 255));
  // A frame macroblock uses entry 1.
  mb.list_offset = 0;
  predict_inter_luma4x4(0, 0, 0, 1, 0, 1, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(img->mb_pred[j][i], weigh_one(luma(refs[1], 0, 0, i, j, 2, 7), 20, -9, 5, 255));
  // Implicit bi-prediction in the field macroblock: the pair of the field references.
  mb.list_offset = 2;
  img->type = B_SLICE;
  pps.weighted_bipred_idc = 2;
  // Both pairs add up to 64, so taking the wrong one would still look plausible but give different
  // samples.
  wbp_weight[0][1][1][0] = 20;  // the frame pair: not this macroblock's
  wbp_weight[1][1][1][0] = 44;
  wbp_weight[2][1][1][0] = 48;
  wbp_weight[3][1][1][0] = 16;
  wp_offset[0][1][0] = wp_offset[1][1][0] = 0;
  set_mv(img->motion_vectors, 1, 1, 1, -3, 0);
  predict_inter_luma4x4(4, 0, 2, 1, 1, 1, 1);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      // List 1 is now the field list, whose entry 1 is refs[1]; the frame list 1 would give
      // refs[0].
      const int f = luma(refs[1], 4, 0, i, j, 2, 7), b = luma(refs[1], 4, 0, i, j, -3, 0);
      ASSERT_EQ(img->mb_pred[j][4 + i], weigh_two(f, b, 48, 16, 0, 0, 5, 255));
    }
}

// Chroma blocks whose samples and neighbours all lie inside the plane are predicted without
// coordinate clamps. Against the clamped formula, computed here sample by sample: every
// fraction, each luma block with its own vector, blocks inside, touching and crossing each edge
// and far outside, 4:2:0, 4:2:2 and 4:4:4, 8 and 14 bits, frame and field macroblocks with each
// field's vertical adjustment.
TEST_F(McTest, ChromaInsideThePlaneAgreesWithTheClampedFormula)
{
  const int bases[][2] = {{0, 0},     {-64, 0},  {-71, 5},  {-72, -80}, {60, -9},  {67, 70},
                          {-300, 2},  {9, 400},  {500, -500}, {-8, -8}, {13, 57},  {-20, 63}};
  for (int fmt : {1, 2, 3})
    for (int bits : {8, 14})
      for (int field = 0; field < 2; field++) {
        // make handles 4:2:0 and 4:2:2 only, so 4:4:4 starts from 4:2:0 and the sizes are set
        // again below.
        make(fmt == 3 ? 1 : fmt, bits);
        img->yuv_format = fmt;
        img->mb_cr_size_x = fmt == 3 ? 16 : 8;
        img->mb_cr_size_y = fmt == 1 ? 8 : 16;
        img->width_cr = fmt == 3 ? W : W / 2;
        img->height_cr = fmt == 1 ? H / 2 : H;
        for (auto &r : refs) {
          free_storable_picture(r);
          // The chroma planes must match the new sizes. Luma is left unset, since only chroma is
          // predicted here.
          r = alloc_storable_picture(0, W, H, img->width_cr, img->height_cr);
          for (int uv = 0; uv < 2; uv++)
            for (int y = 0; y < img->height_cr; y++)
              for (int x = 0; x < img->width_cr; x++)
                r->imgUV[uv][y][x] = (imgpel)(rand() % (img->max_sample_value + 1));
        }
        // Of the list entries only this one is renewed; the rest still name the pictures freed
        // above, so this test may use only reference 0 of list 0.
        list0[0] = refs[0];
        listX[2] = list0;
        mb.list_offset = field ? 2 : 0;
        img->opix_c_x = img->mb_cr_size_x;
        img->opix_c_y = field ? img->mb_cr_size_y / 2 : img->mb_cr_size_y;
        // Vector units per chroma sample: 8 where the macroblock has 8 samples in that direction,
        // 4 where it has 16.
        const int fx = 64 / img->mb_cr_size_x, fy = 64 / img->mb_cr_size_y;
        // A field macroblock is clamped to the field's height: in 4:2:0 the last row is 16 / 2 - 1
        // = 7 instead of 15.
        const int xm = img->width_cr - 1, ym = field ? img->height_cr / 2 - 1 : img->height_cr - 1;
        for (int adjustment : field ? std::vector<int>{-2, 0, 2} : std::vector<int>{0})
          for (const auto &base : bases)
            for (int frac = 0; frac < 64; frac++) {
              refs[0]->chroma_vector_adjustment = adjustment;
              for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                  // The low three bits of frac step the horizontal fraction and the high three the
                  // vertical one. The terms in i and j give neighbouring luma blocks different
                  // vectors.
                  img->motion_vectors[j][i][0][0][5][0] = (short)(base[0] + (frac & 7) + 3 * i - 2 * j);
                  img->motion_vectors[j][i][0][0][5][1] = (short)(base[1] + (frac >> 3) + 5 * j - i);
                }
              // Chroma samples covered by one luma block: 2 of 8, or 4 of 16. They turn a sample
              // position into the index of its vector below.
              const int step_x = img->mb_cr_size_x / 4, step_y = img->mb_cr_size_y / 4;
              for (int uv = 0; uv < 2; uv++)
                for (int by = 0; by < img->mb_cr_size_y; by += 4)
                  for (int bx = 0; bx < img->mb_cr_size_x; bx += 4) {
                    imgpel pred[16];
                    predict_chroma_block4x4(pred, bx, by, img->motion_vectors, 0, 0, 5, uv);
                    for (int j = by; j < by + 4; j++)
                      for (int i = bx; i < bx + 4; i++) {
                        const short *mv = img->motion_vectors[j / step_y][i / step_x][0][0][5];
                        // Positions are kept in vector units, so the field adjustment is added in
                        // the same unit as the vector.
                        const int X = fx * (img->opix_c_x + i) + mv[0];
                        const int Y = fy * (img->opix_c_y + j) + mv[1] + adjustment;
                        auto at = [&](int y, int x) {
                          return (int)refs[0]->imgUV[uv][clip(y, ym)][clip(x, xm)];
                        };
                        const int ax = X & (fx - 1), ay = Y & (fy - 1);
                        // Dividing X + fx - 1 by fx rounds up, naming the next sample only when
                        // there is a fraction: with fx = 8, X = 69 gives columns 8 and 9 with ax =
                        // 5. Negative positions are truncated towards zero, but both neighbours
                        // then clamp to 0, as they would when rounding down.
                        const int want = ((fx - ax) * (fy - ay) * at(Y / fy, X / fx) +
                                          ax * (fy - ay) * at(Y / fy, (X + fx - 1) / fx) +
                                          (fx - ax) * ay * at((Y + fy - 1) / fy, X / fx) +
                                          ax * ay * at((Y + fy - 1) / fy, (X + fx - 1) / fx) + fx * fy / 2) /
                                         (fx * fy);
                        ASSERT_EQ(pred[4 * (j - by) + (i - bx)], want)
                            << "format " << fmt << ", " << bits << " bits, field " << field << " (" << adjustment
                            << "), vector " << mv[0] << "," << mv[1] << ", sample " << i << "," << j;
                      }
                  }
            }
        TearDown();
        SetUp();
      }
}

// Luma blocks inside the quarter-sample plane are read in place, the others through the
// clamped reader: vectors on either side of each edge of that choice, for every block of the
// macroblock, one list and the average of both, 8 and 14 bits, against the standard's samples.
TEST_F(McTest, LumaOnBothSidesOfTheInPlaceEdges)
{
  for (int bitdepth : {8, 14}) {
    make(1, bitdepth);
    // The block at (bx, by) is read in place for 0 < 4 (16 + bx) + 16 + mvx < 4 W + 11.
    for (int by = 0; by < 16; by += 4)
      for (int bx = 0; bx < 16; bx += 4) {
        std::vector<int> xs, ys;
        // Solving the condition above for mvx gives the limits -80 - 4 bx and 4 W - 69 - 4 bx,
        // both excluded; for bx = 0 these are -80 and 59. Four steps on either side cover both
        // readers and each quarter fraction.
        for (int d = -4; d <= 4; d++) {
          xs.push_back(-80 - 4 * bx + d);
          xs.push_back(4 * W - 69 - 4 * bx + d);
          ys.push_back(-80 - 4 * by + d);
          ys.push_back(4 * H - 69 - 4 * by + d);
        }
        for (int mvx : xs)
          for (int mvy : ys) {
            set_mv(img->motion_vectors, 0, 1, 3, mvx, mvy);
            // The small shift lets the two lists use different readers in one prediction: for bx =
            // 0, mvx = -80 is clamped while -79 is read in place. Reference 0 of list 1 is
            // refs[1], the same picture as list 0's reference 1.
            set_mv(img->motion_vectors, 1, 0, 3, mvx + 1, mvy - 2);
            for (int dir : {0, 2}) {
              predict_inter_luma4x4(bx, by, dir, 3, 3, 1, 0);
              for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                  const int f = luma(refs[1], bx, by, i, j, mvx, mvy);
                  const int b = luma(refs[1], bx, by, i, j, mvx + 1, mvy - 2);
                  ASSERT_EQ(img->mb_pred[by + j][bx + i], dir == 0 ? f : (f + b + 1) >> 1)
                      << bitdepth << " bits, mv " << mvx << "," << mvy << ", dir " << dir << ", block " << bx
                      << "," << by;
                }
            }
          }
      }
    // The larger bit depth needs new pictures and planes, so the fixture is rebuilt.
    TearDown();
    SetUp();
  }
}
