// P_Skip and direct motion vectors: the zero conditions of P_Skip, spatial direct from the
// neighbours and the co-located still test, temporal direct scaling and its exclusions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "direct_mv.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "mv_prediction.h"

namespace {

// Exercises P_Skip and direct vector derivation on a picture of 3 x 2 macroblocks, mostly at
// macroblock 4, whose neighbours are 3 (A, left), 1 (B, above) and 2 (C, above right). SetUp
// replaces the global image state, reference lists, direct arrays and co-located data with small
// ones of its own. A test fills neighbours with set_mb(), calls start() to select the macroblock,
// describes co-located blocks with col(), runs the derivation and reads it back through mv(),
// dref() and pdir(). start() must precede col(), dref() and pdir(), which locate their blocks from
// img->pix_x and img->pix_y.
class DirectTest : public testing::Test {
 protected:
  enum { MBS_X = 3, MBS_Y = 2, W = 48, H = 32 };
  ImageState saved_img;
  StorablePicture **saved_lists[6];
  int saved_sizes[6];
  StorablePicture *lists[6][MAX_LIST_SIZE];
  StorablePicture *refs[2];
  std::vector<Macroblock> mbs;
  StorablePicture *pic = nullptr;
  ColocatedParams *saved_colocated;
  byte ***saved_dref;
  short **saved_pdir;

  void SetUp() override
  {
    saved_img = *img;
    memcpy(saved_lists, listX, sizeof saved_lists);
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    saved_colocated = colocated;
    saved_dref = direct_ref_idx;
    saved_pdir = direct_pdir;
    memset(img, 0, sizeof *img);
    memset(lists, 0, sizeof lists);
    img->yuv_format = 1;
    img->PicWidthInMbs = MBS_X;
    img->PicSizeInMbs = img->FrameSizeInMbs = MBS_X * MBS_Y;
    img->width = W;
    img->height = H;
    img->max_reference_pictures = 2;
    img->level_index = 9;
    img->num_ref_idx_active[0] = img->num_ref_idx_active[1] = 2;
    mbs.assign(MBS_X * MBS_Y, Macroblock());
    img->mb_data = mbs.data();
    pic = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    // Reference -1 means the block does not use the list, so a neighbour contributes nothing until
    // set_mb() gives it a reference.
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++)
        for (int l = 0; l < 2; l++)
          pic->ref_idx[l][y][x] = -1;
    enc_picture = pic;
    get_mem_mv(&img->motion_vectors);
    get_mem3D(&direct_ref_idx, 2, H / 4, W / 4);
    get_mem2Dshort(&direct_pdir, H / 4, W / 4);
    colocated = alloc_colocated(W, H, 0);
    for (int l = 0; l < 6; l++)
      listX[l] = lists[l];
    for (int i = 0; i < 2; i++) {
      refs[i] = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
      lists[0][i] = refs[i];
      // These numbers identify the list-0 pictures: temporal direct looks up a co-located block's
      // ref_pic_id among them, so id 10 finds entry 0 and id 11 entry 1.
      pic->ref_pic_num[0][i] = 10 + i;
    }
    // refs[1] is now in both lists, so TearDown frees the pictures through refs, once each.
    lists[1][0] = refs[1];
    listXsize[0] = 2;
    listXsize[1] = 1;
  }
  void TearDown() override
  {
    // The test's own buffers are released through the globals, so this must come before the saved
    // pointers and *img are put back; afterwards the globals would name the earlier buffers.
    free_colocated(colocated);
    free_mem3D(direct_ref_idx, 2);
    free_mem2Dshort(direct_pdir);
    free_mem_mv(img->motion_vectors);
    free_storable_picture(pic);
    for (auto *r : refs)
      free_storable_picture(r);
    enc_picture = nullptr;
    colocated = saved_colocated;
    direct_ref_idx = saved_dref;
    direct_pdir = saved_pdir;
    memcpy(listX, saved_lists, sizeof saved_lists);
    memcpy(listXsize, saved_sizes, sizeof saved_sizes);
    *img = saved_img;
  }
  void set_mb(int n, int list, int ref, int mvx, int mvy)
  {
    // Macroblock 4 starts at 4x4 column 4 * (4 % 3) = 4 and row 4 * (4 / 3) = 4.
    int x0 = 4 * (n % MBS_X), y0 = 4 * (n / MBS_X);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        pic->ref_idx[list][y0 + y][x0 + x] = (signed char)ref;
        pic->mv[list][y0 + y][x0 + x][0] = (short)mvx;
        pic->mv[list][y0 + y][x0 + x][1] = (short)mvy;
      }
  }
  void start(int n)
  {
    // The neighbour derivation works on the current macroblock, so its number is set first.
    img->current_mb_nr = n;
    set_mb_neighbours();
    mb_address_to_pixel_position(n, &img->pix_x, &img->pix_y);
    img->opix_x = img->pix_x;
    img->opix_y = img->pix_y;
  }
  std::pair<int, int> mv(int by, int bx, int list, int ref)
  {
    // motion_vectors is indexed within the macroblock, unlike the direct arrays below, which cover
    // the whole picture.
    return {img->motion_vectors[by][bx][list][ref][0][0], img->motion_vectors[by][bx][list][ref][0][1]};
  }
  int dref(int list, int by, int bx)
  {
    // The array is declared as byte; without the cast a reference of -1 would read as 255.
    return ((signed char ***)direct_ref_idx)[list][img->pix_y / 4 + by][img->pix_x / 4 + bx];
  }
  int pdir(int by, int bx) { return direct_pdir[img->pix_y / 4 + by][img->pix_x / 4 + bx]; }
  // The co-located block at the current macroblock's 4x4 position (by, bx).
  void col(int by, int bx, int r0, int r1, int mvx, int mvy, int64 id, int moving)
  {
    int y = img->pix_y / 4 + by, x = img->pix_x / 4 + bx;
    colocated->ref_idx[0][y][x] = (signed char)r0;
    colocated->ref_idx[1][y][x] = (signed char)r1;
    // The vector goes to list 0 unless that reference is -1. An intra block, with both references
    // -1, lands in list 1 with whatever vector the caller passes.
    int l = r0 == -1 ? 1 : 0;
    colocated->mv[l][y][x][0] = (short)mvx;
    colocated->mv[l][y][x][1] = (short)mvy;
    colocated->ref_pic_id[l][y][x] = id;
    colocated->moving_block[y][x] = (byte)moving;
  }
};

typedef std::pair<int, int> V;

}  // namespace

TEST_F(DirectTest, SkipVectorZeroConditions)
{
  start(0);
  // Macroblock 0 has neither a left nor an upper neighbour, which alone forces the zero vector.
  find_skip_mode_motion_vector();
  EXPECT_EQ(mv(3, 3, 0, 0), V(0, 0));

  // A alone forces zero here: the median of (0, 0), (40, -40) and (30, 30) would be (30, 0).
  set_mb(3, 0, 0, 0, 0);      // A: reference 0, zero vector
  set_mb(1, 0, 0, 40, -40);   // B
  set_mb(2, 0, 0, 30, 30);    // C
  start(4);
  find_skip_mode_motion_vector();
  EXPECT_EQ(mv(0, 0, 0, 0), V(0, 0));

  set_mb(3, 0, 1, 0, 0);      // A zero but another reference: no longer a zero condition
  start(4);
  find_skip_mode_motion_vector();
  short pmv[2];
  predict_motion_vector(pmv, pic->ref_idx[0], pic->mv[0], 0, 0, 0, 0, 16, 16);
  EXPECT_EQ(mv(2, 1, 0, 0), V(pmv[0], pmv[1]));
  EXPECT_EQ(mv(2, 1, 0, 0), V(30, 0));  // B and C use reference 0: the median of all three
}

TEST_F(DirectTest, SpatialWithoutNeighboursIsZeroBiPrediction)
{
  img->direct_spatial_mv_pred_flag = 1;
  start(0);
  // The co-located blocks move, with vector (9, 9), so the zero vectors expected below come from
  // the absence of neighbour references and not from the still test.
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++)
      col(by, bx, 0, -1, 9, 9, 10, 1);
  get_direct_motion_vectors();
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      EXPECT_EQ(dref(0, by, bx), 0);
      EXPECT_EQ(dref(1, by, bx), 0);
      EXPECT_EQ(pdir(by, bx), 2);
      EXPECT_EQ(mv(by, bx, 0, 0), V(0, 0));
      EXPECT_EQ(mv(by, bx, 1, 0), V(0, 0));
    }
}

TEST_F(DirectTest, SpatialStillColocatedZeroesReferenceZero)
{
  img->direct_spatial_mv_pred_flag = 1;
  set_mb(3, 0, 0, 8, 4);  // A: list 0 reference 0; list 1 unused everywhere
  set_mb(1, 0, 1, 2, 2);  // B: reference 1
  start(4);
  // Still and moving co-located blocks alternate like a chessboard, so both outcomes are checked
  // within one macroblock.
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++)
      col(by, bx, 0, -1, 0, 0, 10, (by + bx) & 1);
  get_direct_motion_vectors();
  short pmv[2];
  // Only A uses reference 0, so the single-reference rule gives its vector (8, 4), which the
  // moving blocks keep.
  predict_motion_vector(pmv, pic->ref_idx[0], pic->mv[0], 0, 0, 0, 0, 16, 16);
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      EXPECT_EQ(dref(0, by, bx), 0);
      EXPECT_EQ(dref(1, by, bx), -1);
      EXPECT_EQ(pdir(by, bx), 0);
      if ((by + bx) & 1)
        EXPECT_EQ(mv(by, bx, 0, 0), V(pmv[0], pmv[1]));
      else
        EXPECT_EQ(mv(by, bx, 0, 0), V(0, 0));
    }
  // With a zero prediction both branches above would expect the same vector and the still test
  // would go unchecked.
  EXPECT_NE(V(pmv[0], pmv[1]), V(0, 0));
}

TEST_F(DirectTest, SpatialSmallestPositiveReferencePerList)
{
  img->direct_spatial_mv_pred_flag = 1;
  // In list 0 the references are 1, -1 and 1. The -1 must be skipped rather than taken as the
  // minimum, leaving 1; list 1 has only B's 0.
  set_mb(3, 0, 1, 8, 4);
  set_mb(1, 0, -1, 0, 0);
  set_mb(2, 0, 1, 6, 6);
  set_mb(1, 1, 0, -4, 2);  // B in list 1
  start(4);
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++)
      col(by, bx, 0, -1, 0, 0, 10, 0);  // still, but reference 1 in list 0 ignores that
  get_direct_motion_vectors();
  EXPECT_EQ(dref(0, 1, 1), 1);
  EXPECT_EQ(dref(1, 1, 1), 0);
  EXPECT_EQ(pdir(1, 1), 2);
  EXPECT_EQ(mv(1, 1, 0, 1), V(6, 4));  // A and C use reference 1: median with B (0, 0)
  EXPECT_EQ(mv(1, 1, 1, 0), V(0, 0));  // reference 0 of a still co-located block
}

TEST_F(DirectTest, TemporalScalingIntraAndMissingReference)
{
  start(4);
  // Spatial prediction stays off because SetUp clears *img, so this is temporal direct. List 0
  // gets (scale * mv + 128) >> 8: 8 becomes 1152 >> 8 = 4 and -4 becomes -384 >> 8 = -2. List 1
  // gets that minus the co-located vector: 4 - 8 = -4 and -2 + 4 = 2.
  img->direct_mv_scale[0][0] = 128;
  img->direct_mv_scale[0][1] = 9999;
  col(0, 0, 0, -1, 8, -4, 10, 1);   // refers to list-0 entry 0
  col(0, 1, -1, -1, 0, 0, 0, 1);    // intra
  col(0, 2, 0, -1, 8, 8, 77, 1);    // refers to a picture not in list 0
  // The list-0 index comes from matching id 11, not from the stored reference 2. Scale 9999 marks
  // a vector that is copied unscaled, with a zero vector for list 1.
  col(0, 3, -1, 2, 6, -2, 11, 1);   // list-1 motion referring to list-0 entry 1, scale 9999
  get_direct_motion_vectors();
  EXPECT_EQ(mv(0, 0, 0, 0), V(4, -2));
  EXPECT_EQ(mv(0, 0, 1, 0), V(-4, 2));
  EXPECT_EQ(pdir(0, 0), 2);
  EXPECT_EQ(dref(0, 0, 0), 0);
  EXPECT_EQ(mv(0, 1, 0, 0), V(0, 0));
  EXPECT_EQ(mv(0, 1, 1, 0), V(0, 0));
  EXPECT_EQ(pdir(0, 1), 2);
  // Id 77 matches neither 10 nor 11, so direct mode is ruled out for this block: direction -1 and
  // both references -1.
  EXPECT_EQ(pdir(0, 2), -1);
  EXPECT_EQ(dref(0, 0, 2), -1);
  EXPECT_EQ(dref(1, 0, 2), -1);
  EXPECT_EQ(mv(0, 3, 0, 1), V(6, -2));
  EXPECT_EQ(mv(0, 3, 1, 0), V(0, 0));
  EXPECT_EQ(dref(0, 0, 3), 1);
  EXPECT_EQ(dref(1, 0, 3), 0);
}

TEST_F(DirectTest, TemporalLongTermReferenceIsNotScaled)
{
  start(4);
  // A long-term reference overrides the scale: with 128 applied the list-0 vector would be (4, -2)
  // instead of the unchanged (8, -4).
  refs[0]->is_long_term = 1;
  img->direct_mv_scale[0][0] = 128;
  col(1, 1, 0, -1, 8, -4, 10, 1);
  get_direct_motion_vectors();
  EXPECT_EQ(mv(1, 1, 0, 0), V(8, -4));
  EXPECT_EQ(mv(1, 1, 1, 0), V(0, 0));
}

TEST_F(DirectTest, TemporalVectorBeyondLevelLimitIsNotAllowed)
{
  start(4);
  img->level_index = 0;  // vertical limit -256 .. 255
  // The vertical component scales to (1023 * 100 + 128) >> 8 = 400, above the limit of 255, so the
  // block may not use direct mode although its reference is found.
  img->direct_mv_scale[0][0] = 1023;
  col(2, 2, 0, -1, 0, 100, 10, 1);
  get_direct_motion_vectors();
  EXPECT_EQ(pdir(2, 2), -1);
}
