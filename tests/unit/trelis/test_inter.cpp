// Inter prediction: quarter-sample interpolation at the picture borders, the motion-vector
// predictor and P_Skip, spatial and temporal direct motion with the temporal direct failure,
// the combination of two lists with and without weights, the chroma field offset, and the
// reading of reference indices and vector differences with their range checks.
#include "test_macroblock_fixture.h"

#include "colocated.h"
#include "inter_pred.h"
#include "motion.h"

namespace {

// Fixture for tests on small pictures with flat or patterned references. A test calls make_inter
// to build the pictures and lists, start_mb to choose the current macroblock, then writes motion
// straight into dec_picture and runs the function under test. For samples,
// prepare_inter_macroblock comes before the predict call, and the result is read from mb_pred,
// column first.
class InterTest : public PictureTest {
protected:
  // Owns the reference pictures; listX only points at them. The entries stay null in tests that
  // call make_picture alone.
  StorablePicture *refs_[2] = {nullptr, nullptr};

  // A 2 x 2 macroblock frame with one reference picture per list (luma value0 / value1).
  void make_inter(int slice_type, int value0 = 100, int value1 = 101, int bitdepth = 8)
  {
    make_picture(2, 2, YUV420, bitdepth, bitdepth);
    img->type = slice_type;
    make_lists();
    for (int l = 0; l < 2; l++) {
      refs_[l] = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
      refs_[l]->used_for_reference = 1;
      refs_[l]->poc = 2 * (l + 1);
      fill_plane(refs_[l]->imgY, img->width, img->height, (imgpel)(l ? value1 : value0));
      for (int uv = 0; uv < 2; uv++)
        fill_plane(refs_[l]->imgUV[uv], img->width_cr, img->height_cr, (imgpel)(l ? value1 : value0));
      listX[l][0] = refs_[l];
      listXsize[l] = 1;
      // The identifiers 1000 and 1001 let tests tell which list a block's ref_pic_id came from.
      // Temporal direct also needs them, because the co-located block names its reference by
      // identifier and not by index.
      dec_picture->ref_pic_num[0][l][0] = 1000 + l;
    }
    img->num_ref_idx_active[0] = img->num_ref_idx_active[1] = 1;
    Co_located = alloc_colocated(img->width, img->height, 0);
  }

  void TearDown() override
  {
    for (auto &r : refs_) {
      if (r != nullptr)
        free_storable_picture(r);
      // Clearing the pointer lets TearDown run twice: the explicit weights test calls it after
      // each depth, and the framework calls it once more at the end. Without this the pictures
      // would be freed twice.
      r = nullptr;
    }
    free_lists_and_colocated();
    PictureTest::TearDown();
  }

  // Motion of the 4x4 block at picture block (bx, by).
  void set_block(int list, int bx, int by, int ref, int mvx, int mvy)
  {
    // The records are indexed row first, so block (bx, by) is [by][bx]. Vectors are in quarter
    // samples.
    dec_picture->ref_idx[list][by][bx] = (signed char)ref;
    dec_picture->mv[list][by][bx][0] = (short)mvx;
    dec_picture->mv[list][by][bx][1] = (short)mvy;
  }

  // Takes macroblock coordinates: (1, 0) fills block columns 4 to 7 of rows 0 to 3.
  void set_macroblock(int list, int mb_x, int mb_y, int ref, int mvx, int mvy)
  {
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        set_block(list, 4 * mb_x + i, 4 * mb_y + j, ref, mvx, mvy);
  }

  // The current macroblock as one 16x16 partition predicting in direction pred_dir.
  void one_partition(int pred_dir)
  {
    // Works on current_mb_nr, so start_mb has to come first. A pred_dir of 0 predicts from list 0
    // alone, 2 from both lists.
    Macroblock *mb = &img->mb_data[img->current_mb_nr];
    for (int b8 = 0; b8 < 4; b8++) {
      mb->part8x8_mode[b8] = MBMODE_16x16;
      mb->part8x8_pred_dir[b8] = pred_dir;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Neighbours of the motion predictors

// The predictors' own neighbour lookup answers as get_neighbour_4x4_luma over every block and
// every offset it is used for, in pictures of one to four columns, inside one slice and across
// slices that start mid-row (where the upper-right and upper-left macroblocks drop out).
TEST_F(InterTest, FrameBlockNeighboursAsTheGeneralQuery)
{
  int differences = 0;
  for (int width = 1; width <= 4; width++) {
    // Each width needs a new picture, so the previous one is released first; the framework
    // releases the last. The base version is enough, since this test makes no references or lists.
    if (width > 1)
      PictureTest::TearDown();
    make_picture(width, 3);
    for (int layout = 0; layout < 3; layout++) {
      // Layout 0 is a single slice. Layout 1 starts a second slice at address width + 1, so at
      // width 4 macroblocks 0 to 4 are slice 0 and 5 to 11 slice 1. Layout 2 puts consecutive
      // macroblocks in different slices.
      for (int k = 0; k < img->PicSizeInMbs; k++)
        img->mb_data[k].slice_nr = layout == 0 ? 0 : layout == 1 ? (k < width + 1 ? 0 : 1) : k % 3;
      for (int mb = 0; mb < img->PicSizeInMbs; mb++) {
        img->current_mb_nr = mb;
        set_mb_neighbours();
        FrameBlockNeighbours frame;
        const FrameBlockNeighbours *f = frame_block_neighbours(img, &frame);
        ASSERT_NE(f, nullptr);
        // The offsets count from the block's corner, so the bounds shift with the block to cover
        // -16 to 31 from the macroblock's corner. For by = 3 they run from -28 to 19, and 12 - 28
        // = -16, 12 + 19 = 31.
        for (int by = 0; by < 4; by++)
          for (int bx = 0; bx < 4; bx++)
            for (int yN = -16 - 4 * by; yN <= 31 - 4 * by; yN++)
              for (int xN = -16 - 4 * bx; xN <= 31 - 4 * bx; xN++) {
                NeighbourPosition fast, general;
                // Both structs start from the same bytes, so memcmp sees equal padding and equal
                // untouched fields, and still notices a field that only one of the two lookups
                // writes.
                memset(&fast, 0x5a, sizeof fast);
                memset(&general, 0x5a, sizeof general);
                frame_block_neighbour(f, bx, by, xN, yN, &fast);
                get_neighbour_4x4_luma(mb, bx, by, xN, yN, &general);
                // Every mismatch is counted, but only the first five are reported in detail, so a
                // broken lookup doesn't flood the log.
                if (memcmp(&fast, &general, sizeof fast) != 0 && differences++ < 5)
                  ADD_FAILURE() << "width " << width << " layout " << layout << " mb " << mb << " block " << bx
                                << "," << by << " offset " << xN << "," << yN;
              }
      }
    }
  }
  EXPECT_EQ(differences, 0);
}

// MBAFF frames and the deblocking filter keep the general query.
TEST_F(InterTest, FrameBlockNeighboursOnlyForParsingPlainPictures)
{
  make_picture(2, 2);
  // Macroblock 3 of a 2 x 2 picture is at column 1, row 1, so its first block is at 4, 4.
  img->current_mb_nr = 3;
  FrameBlockNeighbours frame;
  EXPECT_NE(frame_block_neighbours(img, &frame), nullptr);
  EXPECT_EQ(frame.mb_block_x, 4);
  EXPECT_EQ(frame.mb_block_y, 4);
  // One condition is set at a time and then put back, so each null result has a single cause.
  img->in_loop_filter = 1;
  EXPECT_EQ(frame_block_neighbours(img, &frame), nullptr);
  img->in_loop_filter = 0;
  dec_picture->MbaffFrameFlag = 1;
  EXPECT_EQ(frame_block_neighbours(img, &frame), nullptr);
  dec_picture->MbaffFrameFlag = 0;
}

// ---------------------------------------------------------------------------------------------
// Interpolation

TEST_F(InterTest, PositionsOutsideThePictureReadTheBorderSamples)
{
  make_inter(P_SLICE);
  // The ramp peaks at 5 * 31 + 31 = 186, which fits 8 bits, and column 0 differs from row to row,
  // so a wrong row or column would show.
  for (int y = 0; y < img->height; y++)
    for (int x = 0; x < img->width; x++)
      refs_[0]->imgY[y][x] = (imgpel)(5 * y + x);
  int block[4][4];
  // far left, quarter position 3: every tap reads column 0 of its row
  predict_luma_block_qpel(0, listX[0], -401, 4 * 2, img, block);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      EXPECT_EQ(block[x][y], 5 * (2 + y)) << x << "," << y;
  // below and right of the picture: the bottom-right sample
  predict_luma_block_qpel(0, listX[0], 4 * 500 + 2, 4 * 900 + 2, img, block);
  // With every tap on the same corner sample, 186, the filter must return it unchanged, because
  // the six weights add up to 32: (186 * 32 + 16) >> 5 = 186.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      EXPECT_EQ(block[x][y], 5 * 31 + 31);
}

// Position -1 must split into column -1 and fraction 3. Division that truncates towards zero would
// give column 0 and a remainder of -1.
TEST_F(InterTest, NegativePositionsSplitByFloorDivision)
{
  make_inter(P_SLICE);
  for (int y = 0; y < img->height; y++)
    for (int x = 0; x < img->width; x++)
      refs_[0]->imgY[y][x] = (imgpel)(4 * x + 20);
  int block[4][4];
  // x_pos -1: quarter position 3 right of column -1 (the half sample there averaged with column 0)
  predict_luma_block_qpel(0, listX[0], -1, 0, img, block);
  EXPECT_EQ(block[0][0], 20);
  EXPECT_EQ(block[1][0], 23);   // b = (20 - 100 + 400 + 480 - 140 + 32 + 16) >> 5 = 22, avg with 24
  // Here the half sample is (20 - 100 + 480 + 560 - 160 + 36 + 16) >> 5 = 26, averaged with column
  // 2, which holds 28.
  EXPECT_EQ(block[2][0], 27);
}

TEST_F(InterTest, FullSamplesAreCopiedAndHalfSamplesClip)
{
  make_inter(P_SLICE);
  for (int y = 0; y < img->height; y++)
    for (int x = 0; x < img->width; x++)
      refs_[0]->imgY[y][x] = (imgpel)((x % 4) < 2 ? 255 : 0);
  int block[4][4];
  predict_luma_block_qpel(0, listX[0], 4 * 8, 4 * 8, img, block);
  // The block starts at column 8, a multiple of 4, so the block's own x gives the same phase of
  // the pattern as the picture column.
  for (int x = 0; x < 4; x++)
    EXPECT_EQ(block[x][0], (x % 4) < 2 ? 255 : 0);
  // half sample between two 255 columns: taps 0, 255, 255, 255, 0, 0 -> 6375 / 32 clips to 255
  predict_luma_block_qpel(0, listX[0], 4 * 8 + 2, 4 * 8, img, block);
  EXPECT_EQ(block[0][0], 255);
  // and between 0 and 255 on the falling edge: 255, 255, 0, 0, 255, 255 -> negative, clips to 0
  EXPECT_EQ(block[2][0], 0);
}

// ---------------------------------------------------------------------------------------------
// Motion-vector prediction and P_Skip

TEST_F(InterTest, LowerSixteenByEightPartitionTakesTheLeftVectorWhenItsReferenceMatches)
{
  // The lower partition starts at block row 6, so its left neighbour A holds 5, the partition
  // above holds 7 and D, in row 5, holds 20. C is not available and D stands in for it, so a
  // median would give 7. The expected 5 shows that A's vector is taken directly.
  make_inter(P_SLICE);
  start_mb(3);
  // left macroblock: row 1 and row 2 differ; the upper partition of the current macroblock
  for (int j = 0; j < 4; j++)
    set_block(0, 3, 4 + j, 1, j == 1 ? 20 : 5, j == 1 ? 20 : 5);
  for (int j = 0; j < 2; j++)
    for (int i = 0; i < 4; i++)
      set_block(0, 4 + i, 4 + j, 1, 7, 7);
  short px, py;
  predict_motion_vector(img, &px, &py, 1, 0, dec_picture->ref_idx, dec_picture->mv, 0, 2, 16, 8);
  EXPECT_EQ(px, 5);
  EXPECT_EQ(py, 5);
  // a 16x16 partition: C lies outside the picture, D (macroblock 0) replaces it; the median
  set_macroblock(0, 1, 0, 1, 9, 9);
  set_macroblock(0, 0, 0, 1, 30, 30);
  predict_motion_vector(img, &px, &py, 1, 0, dec_picture->ref_idx, dec_picture->mv, 0, 0, 16, 16);
  EXPECT_EQ(px, 9);
}

TEST_F(InterTest, PSkipIsZeroWithoutAnUpperNeighbourOrWithAStillLeftNeighbour)
{
  make_inter(P_SLICE);
  // Macroblock 1 lies in the top row with this moving macroblock to its left, so the zero vector
  // expected below follows from the missing upper neighbour.
  set_macroblock(0, 0, 0, 0, 12, 4);
  set_macroblock(0, 1, 0, 0, 12, 4);
  start_mb(1);   // no left neighbour
  clear_mb_motion_and_modes(img);
  set_p_skip_motion(img);
  EXPECT_EQ(dec_picture->mv[0][0][4][0], 0);
  EXPECT_EQ(dec_picture->ref_idx[0][0][4], 0);
  EXPECT_EQ(dec_picture->ref_pic_id[0][0][4], 1000);
  EXPECT_EQ(dec_picture->ref_idx[1][0][4], -1);

  // The skip above overwrote macroblock 1 with zero motion. It is set again because it is the
  // upper neighbour B of macroblock 3.
  set_macroblock(0, 1, 0, 0, 12, 4);
  start_mb(3);   // A still with index 0, B moving: zero all the same
  set_macroblock(0, 0, 1, 0, 0, 0);
  set_p_skip_motion(img);
  EXPECT_EQ(dec_picture->mv[0][7][7][0], 0);
  EXPECT_EQ(dec_picture->mv[0][7][7][1], 0);

  set_macroblock(0, 0, 1, 0, 2, 0);   // A moves: the predictor, median of 2, 12, 12
  set_p_skip_motion(img);
  // Block (7, 7) is the last of macroblock 3, so this also shows that the vector is spread beyond
  // the first block.
  EXPECT_EQ(dec_picture->mv[0][7][7][0], 12);
  EXPECT_EQ(dec_picture->mv[0][7][7][1], 4);
}

// ---------------------------------------------------------------------------------------------
// Direct motion

TEST_F(InterTest, TemporalDirectScalesTheColocatedVector)
{
  make_inter(B_SLICE);
  img->direct_spatial_mv_pred_flag = 0;
  start_mb(0);
  Co_located->ref_idx[0][0][0] = 0;
  // Matches ref_pic_num of list 0, entry 0, so the co-located reference maps to index 0.
  Co_located->ref_pic_id[0][0][0] = 1000;
  Co_located->mv[0][0][0][0] = -5;
  Co_located->mv[0][0][0][1] = 3;
  img->mv_scale[0][0] = 64;
  derive_direct_motion_4x4(img, 0, 0, nullptr);
  // List 0 gets (64 * -5 + 128) >> 8 = -1 and (64 * 3 + 128) >> 8 = 1. List 1 gets that minus the
  // co-located vector: -1 + 5 = 4 and 1 - 3 = -2.
  EXPECT_EQ(dec_picture->mv[0][0][0][0], -1);
  EXPECT_EQ(dec_picture->mv[0][0][0][1], 1);
  EXPECT_EQ(dec_picture->mv[1][0][0][0], 4);
  EXPECT_EQ(dec_picture->mv[1][0][0][1], -2);
  EXPECT_EQ(dec_picture->ref_idx[0][0][0], 0);
  EXPECT_EQ(dec_picture->ref_idx[1][0][0], 0);
  EXPECT_EQ(dec_picture->ref_pic_id[1][0][0], 1001);

  // a long-term list-0 picture takes the vector unscaled
  refs_[0]->is_long_term = 1;
  derive_direct_motion_4x4(img, 0, 0, nullptr);
  // The list 0 vector is now the co-located one itself, which leaves a difference of zero for list
  // 1.
  EXPECT_EQ(dec_picture->mv[0][0][0][0], -5);
  EXPECT_EQ(dec_picture->mv[1][0][0][0], 0);

  // an intra co-located block: references 0 and 0, zero vectors
  Co_located->ref_idx[0][0][1] = Co_located->ref_idx[1][0][1] = -1;
  derive_direct_motion_4x4(img, 1, 0, nullptr);
  EXPECT_EQ(dec_picture->ref_idx[0][0][1], 0);
  EXPECT_EQ(dec_picture->mv[0][0][1][0], 0);
  EXPECT_EQ(dec_picture->mv[1][0][1][0], 0);
}

TEST_F(InterTest, TemporalDirectWithAColocatedReferenceMissingFromList0Stops)
{
  make_inter(B_SLICE);
  img->direct_spatial_mv_pred_flag = 0;
  start_mb(0);
  Co_located->ref_idx[0][0][0] = 0;
  // No list 0 entry carries this identifier; the only active one is 1000.
  Co_located->ref_pic_id[0][0][0] = 77;
  // The call exits the process, so it runs in a death test's child and the fixture is still torn
  // down normally in the parent.
  EXPECT_EXIT(derive_direct_motion_4x4(img, 0, 0, nullptr), ::testing::ExitedWithCode(169),
              "temporal direct error\ncolocated block has ref that is unavailable");
}

TEST_F(InterTest, SpatialDirectWithoutNeighboursUsesReferenceZeroInBothLists)
{
  make_inter(B_SLICE);
  img->direct_spatial_mv_pred_flag = 1;
  start_mb(0);
  DirectSpatialRefs d;
  // Macroblock 0 has no neighbours, so neither list finds a reference. The -1 pair is kept in d,
  // and the block derivation turns it into index 0 with zero vectors in both lists.
  derive_direct_spatial_refs(img, &d);
  EXPECT_EQ(d.ref[0], -1);
  EXPECT_EQ(d.ref[1], -1);
  derive_direct_motion_4x4(img, 2, 3, &d);
  EXPECT_EQ(dec_picture->ref_idx[0][3][2], 0);
  EXPECT_EQ(dec_picture->ref_idx[1][3][2], 0);
  EXPECT_EQ(dec_picture->mv[0][3][2][0], 0);
}

TEST_F(InterTest, SpatialDirectZeroesTheVectorOfAStillColocatedBlockOnly)
{
  make_inter(B_SLICE);
  img->direct_spatial_mv_pred_flag = 1;
  // This is the only available neighbour, so its reference 0 and its vector (6, 2) become the
  // prediction for list 0.
  set_macroblock(0, 0, 0, 0, 6, 2);   // left neighbour of macroblock 1, list 0 only
  set_macroblock(1, 0, 0, -1, 0, 0);
  start_mb(1);
  DirectSpatialRefs d;
  derive_direct_spatial_refs(img, &d);
  EXPECT_EQ(d.ref[0], 0);
  EXPECT_EQ(d.ref[1], -1);
  // Picture blocks 4 and 5 are blocks 0 and 1 of macroblock 1. Only the first has a still
  // co-located block, so its vector becomes zero while the second keeps 6.
  Co_located->moving_block[0][4] = 0;
  Co_located->moving_block[0][5] = 1;
  derive_direct_motion_4x4(img, 0, 0, &d);
  derive_direct_motion_4x4(img, 1, 0, &d);
  EXPECT_EQ(dec_picture->mv[0][0][4][0], 0);
  EXPECT_EQ(dec_picture->mv[0][0][5][0], 6);
  EXPECT_EQ(dec_picture->ref_idx[1][0][5], -1);
  // A list that isn't used records INT64_MIN, which can't be mistaken for a picture identifier
  // such as 1000.
  EXPECT_EQ(dec_picture->ref_pic_id[1][0][5], INT64_MIN);
}

// ---------------------------------------------------------------------------------------------
// Combination and weights

TEST_F(InterTest, BiPredictionWithoutWeightsRoundsUp)
{
  // The values differ by one so that rounding shows: (100 + 101 + 1) >> 1 = 101, where truncation
  // would give 100.
  make_inter(B_SLICE, 100, 101);
  start_mb(0);
  set_macroblock(0, 0, 0, 0, 0, 0);
  set_macroblock(1, 0, 0, 0, 0, 0);
  one_partition(2);
  prepare_inter_macroblock(img);
  predict_inter_macroblock(img, 0);
  EXPECT_EQ(img->mb_pred[4][4], 101);
  // Chroma goes into the same mb_pred as luma, so the luma sample has to be checked before this
  // call.
  predict_inter_chroma_macroblock(img, 0);
  EXPECT_EQ(img->mb_pred[4][0], 101);
}

// At 8 bits ((100 * 48 + 16) >> 5) + 3 = 153. At 10 bits ((400 * 48 + 16) >> 5) + 3 * 4 = 612,
// which is 153 << 2; an unscaled offset would give 603.
TEST_F(InterTest, ExplicitWeightsScaleTheOffsetWithTheBitDepth)
{
  for (int depth : {8, 10}) {
    make_inter(P_SLICE, 100 << (depth - 8), 0, depth);
    pps_.weighted_pred_flag = 1;
    img->apply_weights = 1;
    img->luma_log2_weight_denom = 5;
    img->wp_round_luma = 16;
    img->wp_weights[0][0][0] = 48;
    img->wp_offsets[0][0][0] = 3;
    start_mb(0);
    set_macroblock(0, 0, 0, 0, 0, 0);
    one_partition(0);
    prepare_inter_macroblock(img);
    predict_inter_macroblock(img, 0);
    EXPECT_EQ(img->mb_pred[0][0], (150 + 3) << (depth - 8)) << depth;
    // make_inter allocates new pictures for the next depth, so this depth's are released first.
    // The parameter set is a fixture member and is reset by hand.
    TearDown();
    pps_ = PictureParameterSet{};
  }
}

TEST_F(InterTest, ImplicitWeightsCombineBothLists)
{
  make_inter(B_SLICE, 100, 200);
  pps_.weighted_bipred_idc = 2;
  img->apply_weights = 1;
  img->luma_log2_weight_denom = 5;
  // The first index is the list. The weights add up to 64, matching the final shift of 6, one more
  // than the denominator's 5. The result is 8032 >> 6 = 125, where a plain average would be 150.
  img->bipred_weights[0][0][0][0] = 48;
  img->bipred_weights[1][0][0][0] = 16;
  start_mb(0);
  set_macroblock(0, 0, 0, 0, 0, 0);
  set_macroblock(1, 0, 0, 0, 0, 0);
  one_partition(2);
  prepare_inter_macroblock(img);
  predict_inter_macroblock(img, 0);
  EXPECT_EQ(img->mb_pred[0][0], (48 * 100 + 16 * 200 + 32) >> 6);
}

TEST_F(InterTest, ChromaFieldOffsetOnlyFor420)
{
  make_inter(P_SLICE);
  img->structure = TOP_FIELD;
  refs_[0]->structure = BOTTOM_FIELD;
  start_mb(0);
  prepare_inter_macroblock(img);
  EXPECT_EQ(chroma_reference_offset(refs_[0]), -2);
  dec_picture->chroma_format_idc = YUV422;
  // Preparation is repeated after the format changes, before the offset is asked for again.
  prepare_inter_macroblock(img);
  EXPECT_EQ(chroma_reference_offset(refs_[0]), 0);
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(InterTest, TwoActiveReferencesReadOneInvertedBit)
{
  make_inter(P_SLICE);
  img->num_ref_idx_active[0] = 2;
  // List 0 borrows list 1's picture as a second entry. refs_ still holds it once, so it is freed
  // once.
  listX[0][1] = refs_[1];
  listXsize[0] = 2;
  start_mb(0);
  Macroblock *mb = &img->mb_data[0];
  mb->mb_type = MBMODE_16x8;
  for (int k = 0; k < 4; k++) {
    mb->part8x8_mode[k] = MBMODE_16x8;
    mb->part8x8_pred_dir[k] = 0;
  }
  // Both reference indices come before the vector differences: 1 reads as index 0 and 0 as index
  // 1, then (3, -2) for the upper partition and (0, 0) for the lower.
  set_bits(Bits().bits("1").bits("0").se(3).se(-2).se(0).se(0).trailing());
  clear_mb_motion_and_modes(img);
  read_motion_info(img, inp);
  EXPECT_EQ(dec_picture->ref_idx[0][0][0], 0);
  EXPECT_EQ(dec_picture->ref_idx[0][2][0], 1);
  // Macroblock 0 has no neighbours, so the predictor is zero and the vector equals the difference
  // read. Columns 3 of rows 0 and 1 show that it fills the upper partition.
  EXPECT_EQ(dec_picture->mv[0][0][3][0], 3);
  EXPECT_EQ(dec_picture->mv[0][1][3][1], -2);
  EXPECT_EQ(mb->abs_mvd[0][1][3][0], 3);
  EXPECT_EQ(dec_picture->ref_pic_id[0][2][0], dec_picture->ref_pic_num[0][0][1]);
}

TEST_F(InterTest, ReferenceIndexBeyondTheActiveCountIsFatal)
{
  make_inter(P_SLICE);
  // With more than two active references the index is read as an Exp-Golomb code, not as a single
  // bit, so 5 can be coded although only 0 to 2 are valid.
  img->num_ref_idx_active[0] = 3;
  start_mb(0);
  Macroblock *mb = &img->mb_data[0];
  mb->mb_type = MBMODE_16x16;
  for (int k = 0; k < 4; k++) {
    mb->part8x8_mode[k] = MBMODE_16x16;
    mb->part8x8_pred_dir[k] = 0;
  }
  set_bits(Bits().ue(5).se(0).se(0).trailing());
  EXPECT_EXIT(read_motion_info(img, inp), ::testing::ExitedWithCode(88), "ref_idx 5 out of range");
}

TEST_F(InterTest, VectorOutsideTheStoredRangeIsFatal)
{
  make_inter(P_SLICE);
  start_mb(0);
  Macroblock *mb = &img->mb_data[0];
  mb->mb_type = MBMODE_16x16;
  for (int k = 0; k < 4; k++) {
    mb->part8x8_mode[k] = MBMODE_16x16;
    mb->part8x8_pred_dir[k] = 0;
  }
  // One active reference means no index is coded, so the bits start with the vector difference.
  // The predictor is zero, and 40000 exceeds the 32767 that a short can hold.
  set_bits(Bits().se(40000).se(0).trailing());
  EXPECT_EXIT(read_motion_info(img, inp), ::testing::ExitedWithCode(88), "motion vector 40000 out of range");
}

TEST_F(InterTest, EmptyListEntryStopsPrediction)
{
  make_inter(P_SLICE);
  // The list size stays 1, so index 0 is within the count but has no picture. refs_ still owns the
  // picture and frees it.
  listX[0][0] = nullptr;
  start_mb(0);
  set_macroblock(0, 0, 0, 0, 0, 0);
  one_partition(0);
  // Runs outside the death test, so preparation has to return normally; the exit is expected from
  // the prediction itself.
  prepare_inter_macroblock(img);
  EXPECT_EXIT(predict_inter_macroblock(img, 0), ::testing::ExitedWithCode(244),
              "has no reference picture");
}

}  // namespace
