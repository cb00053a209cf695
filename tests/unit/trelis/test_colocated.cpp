// Co-located motion of list 1's first picture: 8x8 corner inference, the moving-block test and
// the temporal scale factors.
#include "test_macroblock_fixture.h"

#include "colocated.h"
#include "../test_rng.h"

namespace {

class ColocatedTest : public PictureTest {
protected:
  StorablePicture *col_ = nullptr;
  StorablePicture *ref0_ = nullptr;

  void SetUp() override
  {
    make_picture(2, 2);
    img->type = B_SLICE;
    sps_.direct_8x8_inference_flag = 1;
    make_lists();
    col_ = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    ref0_ = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    col_->poc = 8;
    ref0_->poc = 0;
    dec_picture->poc = 4;
    listX[0][0] = ref0_;
    listX[1][0] = col_;
    listXsize[0] = listXsize[1] = 1;
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++)
        for (int l = 0; l < 2; l++) {
          col_->ref_idx[l][j][i] = -1;
          col_->ref_id[l][j][i] = -1;
        }
    Co_located = alloc_colocated(img->width, img->height, 0);
  }

  void TearDown() override
  {
    free_storable_picture(col_);
    free_storable_picture(ref0_);
    free_lists_and_colocated();
    PictureTest::TearDown();
  }

  void set_col(int list, int j, int i, int ref, int mvx, int mvy, int64 id)
  {
    col_->ref_idx[list][j][i] = (signed char)ref;
    col_->mv[list][j][i][0] = (short)mvx;
    col_->mv[list][j][i][1] = (short)mvy;
    col_->ref_id[list][j][i] = id;
  }
};

TEST_F(ColocatedTest, EachBlockSeesTheCornerBlockOfItsQuadrant)
{
  img->direct_spatial_mv_pred_flag = 1;
  set_col(0, 0, 3, 0, 9, -7, 42);   // corner of the upper right quadrant of macroblock 0
  set_col(0, 1, 2, 0, 1, 1, 43);    // not a corner: never seen
  copy_colocated(Co_located, listX);
  for (int j = 0; j < 2; j++)
    for (int i = 2; i < 4; i++) {
      EXPECT_EQ(Co_located->mv[0][j][i][0], 9);
      EXPECT_EQ(Co_located->mv[0][j][i][1], -7);
      EXPECT_EQ(Co_located->ref_pic_id[0][j][i], 42);
      EXPECT_EQ(Co_located->moving_block[j][i], 1);
    }
  compute_colocated(Co_located, listX);
  for (int j = 0; j < 2; j++)
    for (int i = 2; i < 4; i++)
      EXPECT_EQ(colocated_moving(Co_located, Co_located->moving_block, j, i), 1);
}

// Every block of both lists, in both direct modes, against the corner rule applied block by
// block: motion, index, identifier (-1 without the identifier maps) and the moving test, in the
// full copy and in the record decoding reads (whose moving test spatial direct makes from the
// co-located frame).
TEST_F(ColocatedTest, EveryBlockOfBothListsTakesItsCornerInBothModes)
{
  Rng rng(28);
  for (int full = 0; full < 2; full++)
  for (int spatial = 0; spatial < 2; spatial++)
    for (int with_ids = 0; with_ids < 2; with_ids++) {
      SCOPED_TRACE(testing::Message() << "full " << full << " spatial " << spatial << " ids " << with_ids);
      for (int l = 0; l < 2; l++)
        for (int j = 0; j < 8; j++)
          for (int i = 0; i < 8; i++)
            set_col(l, j, i, rng.range(-1, 2), rng.range(-2, 2), rng.range(-2, 2), rng.range(0, 1000));
      int64 ***ids = col_->ref_id;
      if (!with_ids)
        col_->ref_id = nullptr;
      img->direct_spatial_mv_pred_flag = spatial;
      memset(Co_located->moving_block[0], 7, 64);   // the temporal mode leaves it alone
      (full ? copy_colocated : compute_colocated)(Co_located, listX);
      col_->ref_id = ids;
      const int motion_kept = full || !spatial;
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) {
          const int cj = (j & 2) ? (j | 1) : (j & ~1), ci = (i & 2) ? (i | 1) : (i & ~1);
          for (int l = 0; l < 2 && motion_kept; l++) {
            EXPECT_EQ(Co_located->mv[l][j][i][0], col_->mv[l][cj][ci][0]) << j << i << l;
            EXPECT_EQ(Co_located->mv[l][j][i][1], col_->mv[l][cj][ci][1]) << j << i << l;
            EXPECT_EQ(Co_located->ref_idx[l][j][i], col_->ref_idx[l][cj][ci]) << j << i << l;
            EXPECT_EQ(Co_located->ref_pic_id[l][j][i], with_ids ? ids[l][cj][ci] : -1) << j << i << l;
          }
          const short *mv0 = col_->mv[0][cj][ci], *mv1 = col_->mv[1][cj][ci];
          const int r0 = col_->ref_idx[0][cj][ci], r1 = col_->ref_idx[1][cj][ci];
          const int still = (r0 == 0 && abs(mv0[0]) <= 1 && abs(mv0[1]) <= 1) ||
                            (r0 == -1 && r1 == 0 && abs(mv1[0]) <= 1 && abs(mv1[1]) <= 1);
          if (full || !spatial) {
            EXPECT_EQ(Co_located->moving_block[j][i], spatial ? !still : 7) << j << i;
          }
          if (spatial) {
            EXPECT_EQ(colocated_moving(Co_located, Co_located->moving_block, j, i), !still) << j << i;
          }
        }
    }
}

// Decoding derives the direct motion of an 8x8 block once when the co-located set says each
// 8x8 block holds one motion; that must hold exactly when it says so, and be said only then.
TEST_F(ColocatedTest, CornersSpreadOnlyWhereEachEightByEightHoldsOneMotion)
{
  struct Case {
    const char *name;
    int spatial, field_mb, structure, spread;
  };
  static const Case cases[] = {
      {"temporal, frame", 0, 0, FRAME, 1},
      {"spatial, frame", 1, 0, FRAME, 1},
      {"spatial, a field macroblock in the co-located frame", 1, 1, FRAME, 0},
      {"temporal, a field macroblock in the co-located frame", 0, 1, FRAME, 0},
      {"spatial, field picture", 1, 0, TOP_FIELD, 0},
  };
  Rng rng(5);
  for (int full = 0; full < 2; full++)
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (full ? ", full copy" : ""));
    for (int l = 0; l < 2; l++)
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++)
          set_col(l, j, i, rng.range(-1, 2), rng.range(-2, 2), rng.range(-2, 2), rng.range(0, 1000));
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++)
        col_->field_frame[j][i] = (byte)(c.field_mb && j >= 4 && i < 4);
    img->direct_spatial_mv_pred_flag = c.spatial;
    img->structure = c.structure;
    Co_located->corners_spread = (byte)!c.spread;
    (full ? copy_colocated : compute_colocated)(Co_located, listX);
    img->structure = FRAME;
    ASSERT_EQ(Co_located->corners_spread, c.spread);
    if (!c.spread)
      continue;
    const int motion_kept = full || !c.spatial;
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) {
        const int fj = j & ~1, fi = i & ~1;
        for (int l = 0; l < 2 && motion_kept; l++) {
          EXPECT_EQ(Co_located->mv[l][j][i][0], Co_located->mv[l][fj][fi][0]) << j << i << l;
          EXPECT_EQ(Co_located->mv[l][j][i][1], Co_located->mv[l][fj][fi][1]) << j << i << l;
          EXPECT_EQ(Co_located->ref_idx[l][j][i], Co_located->ref_idx[l][fj][fi]) << j << i << l;
          EXPECT_EQ(Co_located->ref_pic_id[l][j][i], Co_located->ref_pic_id[l][fj][fi]) << j << i << l;
        }
        if (c.spatial) {
          EXPECT_EQ(colocated_moving(Co_located, Co_located->moving_block, j, i),
                    colocated_moving(Co_located, Co_located->moving_block, fj, fi))
              << j << i;
        }
      }
  }
}

struct MovingCase {
  int ref0, mv0x, mv0y, ref1, mv1x, mv1y, long_term, moving;
};

class ColocatedMovingTest : public ColocatedTest, public ::testing::WithParamInterface<MovingCase> {};

TEST_P(ColocatedMovingTest, MovingBlockFollowsTheColZeroRule)
{
  const MovingCase &c = GetParam();
  img->direct_spatial_mv_pred_flag = 1;
  col_->is_long_term = c.long_term;
  set_col(0, 0, 0, c.ref0, c.mv0x, c.mv0y, 1);
  set_col(1, 0, 0, c.ref1, c.mv1x, c.mv1y, 2);
  copy_colocated(Co_located, listX);
  EXPECT_EQ(Co_located->moving_block[1][1], c.moving);
  sps_.direct_8x8_inference_flag = 0;   // block (0, 0) tested as itself
  for (int inference = 0; inference < 2; inference++) {
    compute_colocated(Co_located, listX);
    EXPECT_EQ(colocated_moving(Co_located, Co_located->moving_block, inference, inference), c.moving);
    sps_.direct_8x8_inference_flag = 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ColocatedMovingTest,
                         ::testing::Values(MovingCase{0, 1, -1, -1, 0, 0, 0, 0},    // small list-0 vector
                                           MovingCase{0, 2, 0, -1, 0, 0, 0, 1},     // too large
                                           MovingCase{1, 0, 0, -1, 0, 0, 0, 1},     // not index 0
                                           MovingCase{0, 0, 0, -1, 0, 0, 1, 1},     // long-term list 0
                                           MovingCase{-1, 0, 0, 0, 0, 0, 1, 0},     // list 1 only: no long-term test
                                           MovingCase{-1, 0, 0, 0, 0, -2, 0, 1}));

TEST_F(ColocatedTest, TemporalScaleFactors)
{
  img->direct_spatial_mv_pred_flag = 0;
  compute_colocated(Co_located, listX);
  EXPECT_EQ(img->mv_scale[0][0], 128);   // tb 4, td 8
  dec_picture->poc = 2;
  compute_colocated(Co_located, listX);
  EXPECT_EQ(img->mv_scale[0][0], 64);
  ref0_->poc = 8;                        // same POC as the co-located picture
  compute_colocated(Co_located, listX);
  EXPECT_EQ(img->mv_scale[0][0], 9999);
  ref0_->poc = 0;
  col_->poc = 2;
  dec_picture->poc = 400;                // tb clipped to 127, td 2: (127 x 8192 + 32) >> 6 clips to 1023
  compute_colocated(Co_located, listX);
  EXPECT_EQ(img->mv_scale[0][0], 1023);
}

TEST_F(ColocatedTest, MissingFirstPictureOfList1IsRefused)
{
  listX[1][0] = nullptr;
  EXPECT_EXIT(compute_colocated(Co_located, listX), ::testing::ExitedWithCode(244), "list 1 has no first picture");
}

}  // namespace
