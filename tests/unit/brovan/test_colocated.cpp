// Co-located motion data: own-block and corner copies, the still test of spatial direct
// prediction, frame/field vector scaling and the temporal scale factors.
#include <gtest/gtest.h>

#include <cstring>

#include "global.h"
#include "mbuffer.h"
#include "parset.h"

namespace {

// Runs compute_colocated() on 32x32 pictures, a grid of 8x8 blocks of 4x4 samples, and checks the
// motion data it derives from the first list-1 picture. The fixture points the encoder's globals
// (img, active_sps, listX, enc_picture) at its own objects and fills the co-located picture with
// vectors that reveal their source block. Each test then adjusts flags, motion or order counts
// before the call, since the results reflect the state at that moment.
enum { W = 32, H = 32 };

// Holds the replacement objects along with the saved globals, so that a test can change any of
// them and TearDown() can undo it.
class ColocatedTest : public testing::Test {
 protected:
  ImageState saved_img;
  SequenceParameterSet sps;
  SequenceParameterSet *saved_sps;
  StorablePicture **saved_lists[6];
  int saved_sizes[6];
  StorablePicture *lists[6][MAX_LIST_SIZE];
  StorablePicture *col = nullptr, *past = nullptr, *cur = nullptr;
  ColocatedParams *c = nullptr;

  void SetUp() override
  {
    saved_img = *img;
    saved_sps = active_sps;
    memcpy(saved_lists, listX, sizeof saved_lists);
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    memset(img, 0, sizeof *img);
    memset(&sps, 0, sizeof sps);
    memset(lists, 0, sizeof lists);
    active_sps = &sps;
    sps.frame_mbs_only_flag = 1;
    img->yuv_format = 1;
    img->PicSizeInMbs = 4;
    img->direct_spatial_mv_pred_flag = 1;
    col = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    past = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    cur = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    // The current picture lies halfway between its two references, which gives the temporal scale
    // of one half (128 of 256).
    col->poc = 8;
    past->poc = 0;
    cur->poc = 4;
    enc_picture = cur;
    for (int l = 0; l < 6; l++)
      listX[l] = lists[l];
    lists[0][0] = past;
    lists[1][0] = col;
    listXsize[0] = listXsize[1] = 1;
    // Every block of the co-located picture: list 0, reference 0, vector (row, column + 1).
    for (int i = 0; i < H / 4; i++)
      for (int j = 0; j < W / 4; j++) {
        col->ref_idx[0][i][j] = 0;
        col->ref_idx[1][i][j] = -1;
        col->mv[0][i][j][0] = (short)i;
        col->mv[0][i][j][1] = (short)(j + 1);
        // The identifier depends on the row alone, so a copied reference can be traced back to its
        // row.
        col->ref_id[0][i][j] = 100 + i;
        col->field_frame[i][j] = 0;
      }
    c = alloc_colocated(W, H, 0);
  }
  void TearDown() override
  {
    free_colocated(c);
    free_storable_picture(col);
    free_storable_picture(past);
    free_storable_picture(cur);
    // The picture it pointed to has just been freed. This global is cleared, not put back to an
    // earlier value.
    enc_picture = nullptr;
    *img = saved_img;
    // sps and lists are members of the fixture, so the globals must stop pointing at them before
    // it is destroyed.
    active_sps = saved_sps;
    memcpy(listX, saved_lists, sizeof saved_lists);
    memcpy(listXsize, saved_sizes, sizeof saved_sizes);
  }
};

}  // namespace

TEST_F(ColocatedTest, WithoutInferenceEachBlockCopiesItself)
{
  compute_colocated(c, listX);
  for (int i = 0; i < H / 4; i++)
    for (int j = 0; j < W / 4; j++) {
      ASSERT_EQ(c->mv[0][i][j][0], i);
      ASSERT_EQ(c->mv[0][i][j][1], j + 1);
      ASSERT_EQ(c->ref_pic_id[0][i][j], 100 + i);
      ASSERT_EQ(c->ref_idx[1][i][j], -1);
    }
}

TEST_F(ColocatedTest, InferenceTakesTheCornerBlocks)
{
  sps.direct_8x8_inference_flag = 1;
  compute_colocated(c, listX);
  // Every block takes the motion of the outer corner of its 4x4 group of blocks: row 5 maps to 4 +
  // 0 = 4, row 6 to 4 + 3 = 7.
  const int corner[4] = {0, 0, 3, 3};
  for (int i = 0; i < H / 4; i++)
    for (int j = 0; j < W / 4; j++) {
      const int ci = (i & ~3) + corner[i & 3], cj = (j & ~3) + corner[j & 3];
      ASSERT_EQ(c->mv[0][i][j][0], ci);
      ASSERT_EQ(c->mv[0][i][j][1], cj + 1);
      ASSERT_EQ(c->ref_pic_id[0][i][j], 100 + ci);
    }
}

TEST_F(ColocatedTest, StillTestOfSpatialDirect)
{
  // (0,0): (0,1) list 0 ref 0: still. (0,1): (0,2): moving.
  // (1,0): list 0 ref 1: moving. (1,1): list-1 only, ref 0, small: still.
  col->ref_idx[0][1][0] = 1;
  col->ref_idx[0][1][1] = -1;
  col->ref_idx[1][1][1] = 0;
  col->mv[1][1][1][0] = -1;
  col->mv[1][1][1][1] = 1;
  compute_colocated(c, listX);
  EXPECT_EQ(c->moving_block[0][0], 0);
  EXPECT_EQ(c->moving_block[0][1], 1);
  // The vector here is (1, 1), small enough to be still, so the reference index alone makes the
  // block moving.
  EXPECT_EQ(c->moving_block[1][0], 1);
  EXPECT_EQ(c->moving_block[1][1], 0);
}

TEST_F(ColocatedTest, LongTermColocatedPictureNeverStill)
{
  col->is_long_term = 1;
  col->ref_idx[0][1][1] = -1;
  col->ref_idx[1][1][1] = 0;
  col->mv[1][1][1][0] = 0;
  col->mv[1][1][1][1] = 0;
  compute_colocated(c, listX);
  EXPECT_EQ(c->is_long_term, 1);
  // Both blocks would be still with a short-term picture: reference 0 and the vectors (0, 1) and
  // (0, 0).
  EXPECT_EQ(c->moving_block[0][0], 1);
  EXPECT_EQ(c->moving_block[1][1], 1);
}

TEST_F(ColocatedTest, TemporalScaleFactors)
{
  // tb = 4 - 0, td = 8 - 0: tx = 2048, (4 * 2048 + 32) >> 6 = 128.
  compute_colocated(c, listX);
  EXPECT_EQ(img->direct_mv_scale[0][0], 128);
  // tb = 2, td = 4 with a second list-0 entry at poc 6 (td 2, tb -2).
  StorablePicture *other = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
  other->poc = 6;
  lists[0][1] = other;
  listXsize[0] = 2;
  compute_colocated(c, listX);
  // tb = 4 - 6 = -2 and td = 8 - 6 = 2, so tx = 8192 and (-16384 + 32) >> 6 = -256, which is a
  // scale of minus one.
  EXPECT_EQ(img->direct_mv_scale[0][1], (-2 * ((16384 + 1) / 2) + 32) >> 6);
  // Same order count as list 1's first picture: td 0.
  other->poc = 8;
  compute_colocated(c, listX);
  // With td 0 there is nothing to divide by, and the entry holds the marker 9999 in place of a
  // scale.
  EXPECT_EQ(img->direct_mv_scale[0][1], 9999);
  free_storable_picture(other);
}

TEST_F(ColocatedTest, TemporalFieldOfFrameHalvesVerticalVectors)
{
  // The replacement is allocated with twice the height because the 32-line pictures now act as
  // fields of a 64-line frame. TearDown() frees the new one.
  free_colocated(c);
  sps.frame_mbs_only_flag = 0;
  c = alloc_colocated(W, 2 * H, 0);
  img->direct_spatial_mv_pred_flag = 0;
  img->structure = TOP_FIELD;
  col->structure = TOP_FIELD;
  compute_colocated(c, listX);
  // Rows below half the field's grid come from the field step, the rest from the first copy;
  // all are cornered and then halved.
  EXPECT_EQ(c->mv[0][0][1][1], 1 / 2);
  EXPECT_EQ(c->mv[0][2][3][1], (3 + 1) / 2);
  // The horizontal component is not halved: row 2 maps to corner row 3, whose value 3 is kept.
  EXPECT_EQ(c->mv[0][2][3][0], 3);
  for (int i = 0; i < H / 4; i++)
    for (int j = 0; j < W / 4; j++) {
      // The same corner rule as with 8x8 inference, although that flag is 0 here. Column 5 maps to
      // 4, giving 5 / 2 = 2, and column 6 maps to 7, giving 8 / 2 = 4. The vertical component
      // depends only on the column, so this loop does not show which row was used.
      const int cj = (j & 2) ? (j | 1) : (j & ~1);
      ASSERT_EQ(c->mv[0][i][j][1], (cj + 1) / 2) << i << "," << j;
    }
}
