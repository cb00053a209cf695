// Co-located motion of list 1's first picture: 8x8 corner inference, the moving-block test and
// the temporal scale factors.
#include "test_macroblock_fixture.h"

#include "colocated.h"
#include "../test_rng.h"

namespace {

// The full copy of every set, as the decoder made it for every B slice before the moving test
// was left to the readers.
void copy_colocated(ColocatedParams *p, StorablePicture **list[6])
{
  // The switch is a global that outlives this call. While it is clear, compute_colocated stores
  // motion and moving results for spatial direct too, so they can be read straight from the
  // record's arrays.
  colocated_moving_on_demand = 0;
  compute_colocated(p, list);
  // Set again at once, because the tests call compute_colocated directly afterwards and expect the
  // deferred form from it.
  colocated_moving_on_demand = 1;
}

// Fixture with one co-located picture and one list 0 reference around the current picture. Tests
// place motion in single 4x4 blocks with set_col and then look at what ends up in Co_located.
class ColocatedTest : public PictureTest {
protected:
  StorablePicture *col_ = nullptr;
  StorablePicture *ref0_ = nullptr;

  void SetUp() override
  {
    // Two by two macroblocks make a grid of 8 x 8 blocks of 4x4 samples, which is why the loops
    // over j and i in these tests run to 8.
    make_picture(2, 2);
    img->type = B_SLICE;
    sps_.direct_8x8_inference_flag = 1;
    make_lists();
    col_ = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    ref0_ = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    // The current picture lies halfway between its two references: 4 - 0 against 8 - 0.
    col_->poc = 8;
    ref0_->poc = 0;
    dec_picture->poc = 4;
    listX[0][0] = ref0_;
    listX[1][0] = col_;
    listXsize[0] = listXsize[1] = 1;
    // Index -1 in both lists means a block without motion. Such a block counts as moving, since
    // neither list offers an index 0, so a test that expects 0 must read a block it has set
    // itself.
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

  // Positions are in 4x4 blocks, row j before column i, and the vector is stored horizontal
  // component first. The values are narrowed to the picture's own types, so they must fit a signed
  // char and a short.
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
  // Block (1, 2) itself holds identifier 43 and vector (1, 1), which would count as still. A
  // lookup that used the block instead of its corner (0, 3) would fail every check here.
  for (int j = 0; j < 2; j++)
    for (int i = 2; i < 4; i++) {
      EXPECT_EQ(Co_located->mv[0][j][i][0], 9);
      EXPECT_EQ(Co_located->mv[0][j][i][1], -7);
      EXPECT_EQ(Co_located->ref_pic_id[0][j][i], 42);
      EXPECT_EQ(Co_located->moving_block[j][i], 1);
    }
  // The same record is now filled in the deferred form, and the moving test must still come from
  // the corner when it is made at reading time.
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
      // Vectors stay within two units of zero and indices start at -1, so the random blocks fall
      // on both sides of each limit in the moving test.
      for (int l = 0; l < 2; l++)
        for (int j = 0; j < 8; j++)
          for (int i = 0; i < 8; i++)
            set_col(l, j, i, rng.range(-1, 2), rng.range(-2, 2), rng.range(-2, 2), rng.range(0, 1000));
      // The pointer is kept while the picture pretends to have no identifier maps. It must be put
      // back before the checks, the next round's set_col and the release of the picture.
      int64 ***ids = col_->ref_id;
      if (!with_ids)
        col_->ref_id = nullptr;
      img->direct_spatial_mv_pred_flag = spatial;
      // 7 is a value the moving test never gives, so an untouched entry can be told from a
      // computed 0 or 1. The 64 bytes cover all 8 x 8 blocks from the first row on, which relies
      // on the rows lying one after another.
      memset(Co_located->moving_block[0], 7, 64);   // the temporal mode leaves it alone
      (full ? copy_colocated : compute_colocated)(Co_located, listX);
      col_->ref_id = ids;
      // With the moving test deferred, spatial direct does not need motion in the record, so
      // motion is compared only for the full copy or temporal direct.
      const int motion_kept = full || !spatial;
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) {
          // Bit 1 tells which half of the macroblock the block is in, and the block moves to that
          // half's outer edge. Rows 0 and 1 give 0, rows 2 and 3 give 3, row 5 gives 4 and row 6
          // gives 7; columns work the same way.
          const int cj = (j & 2) ? (j | 1) : (j & ~1), ci = (i & 2) ? (i | 1) : (i & ~1);
          for (int l = 0; l < 2 && motion_kept; l++) {
            EXPECT_EQ(Co_located->mv[l][j][i][0], col_->mv[l][cj][ci][0]) << j << i << l;
            EXPECT_EQ(Co_located->mv[l][j][i][1], col_->mv[l][cj][ci][1]) << j << i << l;
            EXPECT_EQ(Co_located->ref_idx[l][j][i], col_->ref_idx[l][cj][ci]) << j << i << l;
            EXPECT_EQ(Co_located->ref_pic_id[l][j][i], with_ids ? ids[l][cj][ci] : -1) << j << i << l;
          }
          const short *mv0 = col_->mv[0][cj][ci], *mv1 = col_->mv[1][cj][ci];
          const int r0 = col_->ref_idx[0][cj][ci], r1 = col_->ref_idx[1][cj][ci];
          // List 1 counts only where list 0 is unused (-1). A block with list 0 index 1 is moving
          // even if its list 1 vector is zero.
          const int still = (r0 == 0 && abs(mv0[0]) <= 1 && abs(mv0[1]) <= 1) ||
                            (r0 == -1 && r1 == 0 && abs(mv1[0]) <= 1 && abs(mv1[1]) <= 1);
          if (full || !spatial) {
            EXPECT_EQ(Co_located->moving_block[j][i], spatial ? !still : 7) << j << i;
          }
          // Asked of both forms: the reader must give the same answer whether the result is
          // already stored or has to be worked out from the co-located frame.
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
  // One picture layout and the value expected in corners_spread: 1 where each 8x8 block is said to
  // hold one motion.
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
    // Only the lower left macroblock (rows 4 to 7, columns 0 to 3) becomes a field macroblock.
    // That one is enough to withdraw the statement for the whole picture.
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++)
        col_->field_frame[j][i] = (byte)(c.field_mb && j >= 4 && i < 4);
    img->direct_spatial_mv_pred_flag = c.spatial;
    img->structure = c.structure;
    // Starts as the opposite of the expected value, so the check passes only if the call really
    // writes the flag.
    Co_located->corners_spread = (byte)!c.spread;
    (full ? copy_colocated : compute_colocated)(Co_located, listX);
    // The field structure is needed only during the call; the next case and the teardown start
    // from a frame again.
    img->structure = FRAME;
    ASSERT_EQ(Co_located->corners_spread, c.spread);
    if (!c.spread)
      continue;
    const int motion_kept = full || !c.spatial;
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) {
        // Each block is compared with the upper left block of its 8x8 block: (5, 3) with (4, 2).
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

// Index and vector of one co-located block in list 0 and list 1, whether its picture is long-term,
// and the expected moving result. Index -1 leaves a list unused.
struct MovingCase {
  int ref0, mv0x, mv0y, ref1, mv1x, mv1y, long_term, moving;
};

// Joins the fixture's pictures and setup with the parameter access that TEST_P needs.
class ColocatedMovingTest : public ColocatedTest, public ::testing::WithParamInterface<MovingCase> {};

TEST_P(ColocatedMovingTest, MovingBlockFollowsTheColZeroRule)
{
  const MovingCase &c = GetParam();
  img->direct_spatial_mv_pred_flag = 1;
  col_->is_long_term = c.long_term;
  set_col(0, 0, 0, c.ref0, c.mv0x, c.mv0y, 1);
  set_col(1, 0, 0, c.ref1, c.mv1x, c.mv1y, 2);
  copy_colocated(Co_located, listX);
  // Block (1, 1) was left without motion and would count as moving by itself, so a result of 0
  // shows that corner (0, 0) was used.
  EXPECT_EQ(Co_located->moving_block[1][1], c.moving);
  sps_.direct_8x8_inference_flag = 0;   // block (0, 0) tested as itself
  // The counter doubles as block row and column. The first pass has inference off and reads block
  // (0, 0) directly; the flag is then set, and the second pass reads (1, 1), which must lead back
  // to (0, 0).
  for (int inference = 0; inference < 2; inference++) {
    compute_colocated(Co_located, listX);
    EXPECT_EQ(colocated_moving(Co_located, Co_located->moving_block, inference, inference), c.moving);
    sps_.direct_8x8_inference_flag = 1;
  }
}

// The first case sits exactly on the limit of 1 in both components. The fourth and fifth differ
// only in which list is used, which shows that the long-term flag matters for list 0 alone.
INSTANTIATE_TEST_SUITE_P(Cases, ColocatedMovingTest,
                         ::testing::Values(MovingCase{0, 1, -1, -1, 0, 0, 0, 0},    // small list-0 vector
                                           MovingCase{0, 2, 0, -1, 0, 0, 0, 1},     // too large
                                           MovingCase{1, 0, 0, -1, 0, 0, 0, 1},     // not index 0
                                           MovingCase{0, 0, 0, -1, 0, 0, 1, 1},     // long-term list 0
                                           MovingCase{-1, 0, 0, 0, 0, 0, 1, 0},     // list 1 only: no long-term test
                                           MovingCase{-1, 0, 0, 0, 0, -2, 0, 1}));

TEST_F(ColocatedTest, TemporalScaleFactors)
{
  // With td 8 the inverse distance is (16384 + 4) / 8 = 2048, and tb 4 gives (4 x 2048 + 32) >> 6
  // = 128. Moving the current picture to POC 2 halves tb, hence 64 below.
  img->direct_spatial_mv_pred_flag = 0;
  compute_colocated(Co_located, listX);
  EXPECT_EQ(img->mv_scale[0][0], 128);   // tb 4, td 8
  dec_picture->poc = 2;
  compute_colocated(Co_located, listX);
  EXPECT_EQ(img->mv_scale[0][0], 64);
  // Now td is 0 and there is nothing to divide by. The value expected instead lies above 1023, the
  // upper clip of a computed factor.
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
  // The exit happens in the death test's child process, so this one goes on to TearDown, which
  // releases the picture through col_ and not through the list.
  listX[1][0] = nullptr;
  EXPECT_EXIT(compute_colocated(Co_located, listX), ::testing::ExitedWithCode(244), "list 1 has no first picture");
}

// The record decoding reads (compute_colocated) against the full copy, slice after slice of one
// picture, each slice with its own first picture of list 1 and direct mode: the moving test of
// every block of every set spatial direct reads, everything else the same in full, and the
// same 8x8 spread, long-term flag and scale factors. Three macroblocks wide, so the 8x8 blocks
// end on an odd macroblock.
class ColocatedPinTest : public PictureTest {
protected:
  // Two candidate pictures for list 1, each a frame with its own top and bottom field, so that
  // successive slices can switch between them.
  StorablePicture *col_[2] = {nullptr, nullptr};
  StorablePicture *top_[2] = {nullptr, nullptr}, *bottom_[2] = {nullptr, nullptr};
  StorablePicture *ref0_ = nullptr;
  ColocatedParams *full_ = nullptr;

  void SetUp() override
  {
    make_picture(3, 2);
    img->type = B_SLICE;
    make_lists();
    ref0_ = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    for (int k = 0; k < 2; k++) {
      col_[k] = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
      top_[k] = alloc_storable_picture(TOP_FIELD, img->width, img->height, img->width_cr, img->height_cr);
      bottom_[k] = alloc_storable_picture(BOTTOM_FIELD, img->width, img->height, img->width_cr, img->height_cr);
      col_[k]->top_field = top_[k];
      col_[k]->bottom_field = bottom_[k];
      col_[k]->coded_frame = 1;
      // The POCs are 8 and 14 for the frames and top fields, 9 and 15 for the bottom fields. As
      // they differ, scale factors left over from the previous temporal slice would show.
      col_[k]->poc = top_[k]->poc = 8 + 6 * k;
      bottom_[k]->poc = 9 + 6 * k;
    }
    ref0_->poc = 0;
    dec_picture->poc = dec_picture->top_poc = 4;
    dec_picture->bottom_poc = 5;
  }

  void TearDown() override
  {
    for (int k = 0; k < 2; k++) {
      free_storable_picture(col_[k]);
      free_storable_picture(top_[k]);
      free_storable_picture(bottom_[k]);
    }
    free_storable_picture(ref0_);
    free_colocated(full_);
    full_ = nullptr;
    free_lists_and_colocated();
    PictureTest::TearDown();
  }

  // Motion of every block, many of them "still"; field macroblocks (pairs in MBAFF) where asked.
  static void fill(Rng &rng, StorablePicture *p, int field_mbs)
  {
    // Sizes come from the picture itself, so the same helper serves frames and fields. Most
    // vectors stay within 2 of zero; a draw of 0 widens the reach to 40.
    for (int l = 0; l < 2; l++)
      for (int j = 0; j < p->size_y / 4; j++)
        for (int i = 0; i < p->size_x / 4; i++) {
          p->ref_idx[l][j][i] = (signed char)rng.range(-1, 2);
          const int reach = rng.range(0, 3) == 0 ? 40 : 2;
          p->mv[l][j][i][0] = (short)rng.range(-reach, reach);
          p->mv[l][j][i][1] = (short)rng.range(-reach, reach);
          p->ref_id[l][j][i] = rng.range(0, 1000);
        }
    for (int my = 0; my < p->size_y / 32; my++)
      for (int mx = 0; mx < p->size_x / 16; mx++) {
        // The flag is chosen per macroblock pair, 8 block rows by 4 columns. The first pair is
        // always field when field macroblocks are asked for, so chance cannot leave such a case
        // without one.
        const byte field = (byte)(field_mbs && ((mx == 0 && my == 0) || rng.range(0, 1)));
        for (int j = 8 * my; j < 8 * my + 8; j++)
          for (int i = 4 * mx; i < 4 * mx + 4; i++)
            p->field_frame[j][i] = field;
      }
  }

  // Compares record a, possibly deferred, with full copy b. A failed ASSERT leaves only this
  // helper, so the caller goes on with its next slice.
  static void expect_same_sets(ColocatedParams *a, const ColocatedParams *b, int spatial, int mbaff)
  {
    struct Set {
      short ***ref_idx;
      int64 ***ids;
      short ****mv;
      byte **moving;
      int rows;
    };
    // Frame, top field and bottom field sets in matching order. A field has half the rows: for 32
    // luma lines, 8 block rows in the frame and 4 in each field.
    const Set as[3] = {{a->ref_idx, a->ref_pic_id, a->mv, a->moving_block, a->size_y / 4},
                       {a->top_ref_idx, a->top_ref_pic_id, a->top_mv, a->top_moving_block, a->size_y / 8},
                       {a->bottom_ref_idx, a->bottom_ref_pic_id, a->bottom_mv, a->bottom_moving_block, a->size_y / 8}};
    const Set bs[3] = {{b->ref_idx, b->ref_pic_id, b->mv, b->moving_block, b->size_y / 4},
                       {b->top_ref_idx, b->top_ref_pic_id, b->top_mv, b->top_moving_block, b->size_y / 8},
                       {b->bottom_ref_idx, b->bottom_ref_pic_id, b->bottom_mv, b->bottom_moving_block, b->size_y / 8}};
    EXPECT_EQ(a->corners_spread, b->corners_spread);
    EXPECT_EQ(a->is_long_term, b->is_long_term);
    for (int k = 0; k < (mbaff ? 3 : 1); k++)
      for (int j = 0; j < as[k].rows; j++)
        for (int i = 0; i < a->size_x / 4; i++) {
          SCOPED_TRACE(testing::Message() << "set " << k << " block row " << j << " column " << i);
          if (spatial) {
            // Side a goes through the reader, which handles stored and deferred results, while b's
            // array already holds the finished values.
            ASSERT_EQ(colocated_moving(a, as[k].moving, j, i), bs[k].moving[j][i]);
          }
          // A deferred record promises only the moving test, so its motion arrays are not
          // compared.
          if (spatial && a->moving_on_demand)
            continue;
          for (int l = 0; l < 2; l++) {
            ASSERT_EQ(as[k].ref_idx[l][j][i], bs[k].ref_idx[l][j][i]);
            ASSERT_EQ(as[k].ids[l][j][i], bs[k].ids[l][j][i]);
            ASSERT_EQ(as[k].mv[l][j][i][0], bs[k].mv[l][j][i][0]);
            ASSERT_EQ(as[k].mv[l][j][i][1], bs[k].mv[l][j][i][1]);
          }
        }
  }
};

TEST_F(ColocatedPinTest, RecordDecodingReadsMatchesTheFullCopy)
{
  struct Case {
    const char *name;
    const char *modes;   // direct mode of each slice in turn: s spatial, t temporal
    int frame_mbs_only, inference, structure, mbaff, field_mbs, long_term;
    int deferred;        // the spatial slices leave the moving test to the readers
  };
  const Case cases[] = {
      {"frame, 8x8 inference", "ssts", 1, 1, FRAME, 0, 0, 0, 1},
      {"frame, no inference", "stss", 1, 0, FRAME, 0, 0, 0, 1},
      {"frame, long-term second picture", "ssss", 1, 1, FRAME, 0, 0, 1, 1},
      {"frame, no inference, long-term", "stst", 1, 0, FRAME, 0, 0, 1, 1},
      {"frame, co-located field macroblocks", "stss", 0, 1, FRAME, 0, 1, 0, 0},
      {"frame, co-located frame macroblocks of an interlaced sequence", "ssts", 0, 1, FRAME, 0, 0, 1, 1},
      {"top field", "stss", 0, 1, TOP_FIELD, 0, 1, 0, 0},
      {"bottom field, long-term", "ssts", 0, 1, BOTTOM_FIELD, 0, 1, 1, 0},
      {"MBAFF frame", "stss", 0, 1, FRAME, 1, 1, 0, 0},
      {"MBAFF frame, long-term", "ssts", 0, 1, FRAME, 1, 1, 1, 0},
  };
  Rng rng(77);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sps_.frame_mbs_only_flag = (unsigned)c.frame_mbs_only;
    sps_.direct_8x8_inference_flag = (unsigned)c.inference;
    sps_.mb_adaptive_frame_field_flag = (unsigned)c.mbaff;
    img->structure = c.structure;
    img->field_pic_flag = c.structure != FRAME;
    img->MbaffFrameFlag = c.mbaff;
    // The records are made anew for each case, because their allocation depends on the MBAFF flag.
    free_colocated(Co_located);
    free_colocated(full_);
    Co_located = alloc_colocated(img->width, img->height, c.mbaff);
    full_ = alloc_colocated(img->width, img->height, c.mbaff);
    for (int k = 0; k < 2; k++) {
      // Only the second picture can be long-term, so is_long_term has to follow the picture from
      // one slice to the next.
      col_[k]->is_long_term = top_[k]->is_long_term = bottom_[k]->is_long_term = k == 1 && c.long_term;
      fill(rng, col_[k], c.field_mbs);
      // The fields get random motion unrelated to their frame's, so reading the wrong one of the
      // three pictures shows up as a mismatch.
      fill(rng, top_[k], 0);
      fill(rng, bottom_[k], 0);
    }
    for (int n = 0; c.modes[n] != '\0'; n++) {
      SCOPED_TRACE(testing::Message() << "slice " << n);
      const int spatial = c.modes[n] == 's';
      img->direct_spatial_mv_pred_flag = spatial;
      // Slices alternate between the two pictures while Co_located is reused. With "ssts", slice 2
      // is temporal on picture 0 right after a spatial slice on picture 1, and nothing of that
      // slice may remain.
      const int k = n % 2;
      listX[0][0] = ref0_;
      listX[1][0] = col_[k];
      // Lists 2 and 3 serve the top field and 4 and 5 the bottom field; the list 0 side uses the
      // same reference frame throughout.
      listX[2][0] = listX[4][0] = ref0_;
      listX[3][0] = top_[k];
      listX[5][0] = bottom_[k];
      for (int l = 0; l < 6; l++)
        listXsize[l] = 1;
      copy_colocated(full_, listX);
      int scales[6][32];
      // Both calls write to the same img->mv_scale, so the full copy's factors are saved before
      // the second call can replace them.
      memcpy(scales, img->mv_scale, sizeof(scales));
      compute_colocated(Co_located, listX);
      EXPECT_EQ(Co_located->moving_on_demand, spatial && c.deferred);
      EXPECT_EQ(memcmp(scales, img->mv_scale, sizeof(scales)), 0);
      expect_same_sets(Co_located, full_, spatial, c.mbaff);
    }
  }
  // img is shared with the fixture's teardown, so the frame settings are put back after the field
  // and MBAFF cases.
  img->structure = FRAME;
  img->field_pic_flag = 0;
  img->MbaffFrameFlag = 0;
}

}  // namespace
