// The motion search module's tables, the fast full integer search and the sub-sample
// refinement on synthetic pictures with known displacements.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "bipred_search.h"
#include "direct_mv.h"
#include "distortion.h"
#include "fast_full_search.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "mv_search.h"
#include "parset.h"
#include "refplanes.h"
#include "search_fixture.h"

namespace {

// Saves the global settings and image state by value, zeroes them for the test and puts them back
// afterwards. Each table test therefore starts with every field at 0 except the two set in SetUp,
// and a setting it doesn't assign reads as off. The copies are shallow: pointers inside the
// structures are restored, not what they point to.
class SearchTablesTest : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    img->max_sample_value = 255;
    img->max_reference_pictures = 2;
  }
  void TearDown() override
  {
    *input = saved_input;
    *img = saved_img;
  }
};

}  // namespace

// Builds and frees the module's tables once per configuration. The table sizes come from the
// settings at the time of Init, so settings are changed only between a free and the next Init.
TEST_F(SearchTablesTest, SizesFollowTheSearchRange)
{
  input->SearchRange = 0;
  Init_Motion_Search_Module();
  // The half widths and reference table sizes checked here are all one less than a power of two:
  // 31, 511, 1023 and 63. Even a search range of 0 leaves a table of 31 entries on each side of
  // zero.
  EXPECT_EQ(mvbits_half_width, 31);
  EXPECT_EQ(refbits_size, 31);
  EXPECT_EQ(max_search_range[0][1], 0);
  free_motion_search_module();

  input->SearchRange = 16;
  Init_Motion_Search_Module();
  EXPECT_EQ(mvbits_half_width, 511);
  EXPECT_EQ(max_search_range[0][0], 16);
  // With RestrictSearchRange at 0, entry [1][1] gets half the range, 16 / 2 = 8, while [0][0]
  // keeps all 16. The next configuration sets 2, which lifts the reduction, so [1][1] is then the
  // full 32.
  EXPECT_EQ(max_search_range[1][1], 8);
  free_motion_search_module();

  input->SearchRange = 32;
  input->RestrictSearchRange = 2;
  img->max_reference_pictures = 2;
  Init_Motion_Search_Module();
  EXPECT_EQ(mvbits_half_width, 1023);
  EXPECT_EQ(max_search_range[1][1], 32);
  free_motion_search_module();

  // The fast motion estimation needs no fast full search records.
  input->UseFME = 1;
  img->max_reference_pictures = 32;
  Init_Motion_Search_Module();
  EXPECT_EQ(refbits_size, 63);
  // The pointer must be null rather than merely unused: Init may not allocate it in this mode, and
  // no address from an earlier configuration may remain in it.
  EXPECT_EQ(BlockSAD, nullptr);
  free_motion_search_module();
}

TEST_F(SearchTablesTest, CodeLengths)
{
  input->SearchRange = 4;
  Init_Motion_Search_Module();
  // Lengths of signed Exp-Golomb codes: 1 bit for 0, otherwise 2 * floor(log2(abs(d))) + 3. For 7
  // the logarithm rounds down to 2, giving 7 bits; for 8 it is 3, giving 9. The sign doesn't
  // change the length.
  const int mv_expect[][2] = {{0, 1}, {1, 3}, {-1, 3}, {2, 5}, {3, 5}, {-3, 5}, {4, 7}, {7, 7}, {8, 9}, {-63, 13}, {64, 15}};
  for (const auto &e : mv_expect)
    EXPECT_EQ(mvbits[e[0]], e[1]) << e[0];
  // The table is indexed by signed differences, so its pointer refers to the middle entry. The
  // function has to agree with it at both ends as well as inside.
  for (int d = -mvbits_half_width; d <= mvbits_half_width; d++)
    ASSERT_EQ(mv_code_length(d), mvbits[d]);
  // Both magnitudes lie in 4096..8191, so the logarithm rounds down to 12 and the code takes 27
  // bits.
  EXPECT_EQ(mv_code_length(5000), 2 * 12 + 3);
  EXPECT_EQ(mv_code_length(-4096), 2 * 12 + 3);
  // Reference indices use the unsigned code, 2 * floor(log2(r + 1)) + 1 bits. The length steps up
  // where r + 1 reaches a power of two: index 6 takes 5 bits and index 7 takes 7.
  const int ref_expect[][2] = {{0, 1}, {1, 3}, {2, 3}, {3, 5}, {6, 5}, {7, 7}, {14, 7}, {15, 9}, {30, 9}};
  for (const auto &e : ref_expect)
    EXPECT_EQ(refbits[e[0]], e[1]) << e[0];
  EXPECT_EQ(byte_abs[-255], 255);
  EXPECT_EQ(byte_abs[17], 17);
  // The factor is fixed point with 16 fraction bits, so 65536 is a weight of 1 per bit: 7 bits for
  // the difference 4 and 1 for the zero one. In the larger case below, 27 + 1 = 28 bits times
  // 78261712 is 2191327936, which shifted right by 16 gives 33437; the product needs more than a
  // signed 32-bit integer.
  EXPECT_EQ(mv_cost(65536, 4, 0, 0, 0), 7 + 1);
  // The lambda factor of 11-bit samples at QP 51 times a long vector's bits passes 2^31.
  EXPECT_EQ(mv_cost(78261712, 5000, 0, 0, 0), 33437);
  free_motion_search_module();
}

// Checks that the first (2r + 1) * (2r + 1) spiral entries are exactly the square of radius r. The
// bounds keep every entry inside the square and the set size rules out duplicates, so together
// they prove full coverage; for r = 1 that is 9 distinct offsets.
TEST_F(SearchTablesTest, SpiralPrefixesCoverSquares)
{
  input->SearchRange = 3;
  Init_Motion_Search_Module();
  EXPECT_EQ(spiral_search_x[0], 0);
  EXPECT_EQ(spiral_search_y[0], 0);
  for (int r = 0; r <= 3; r++) {
    std::set<std::pair<int, int>> seen;
    for (int p = 0; p < (2 * r + 1) * (2 * r + 1); p++) {
      ASSERT_LE(std::abs(spiral_search_x[p]), r);
      ASSERT_LE(std::abs(spiral_search_y[p]), r);
      seen.insert({spiral_search_x[p], spiral_search_y[p]});
      // The half-sample table follows the same order with doubled offsets, so one index addresses
      // the same direction in both tables.
      ASSERT_EQ(spiral_hpel_search_x[p], 2 * spiral_search_x[p]);
    }
    EXPECT_EQ(seen.size(), (size_t)(2 * r + 1) * (2 * r + 1));
  }
  // Ring 1 order: (0,-1), (0,1), (-1,-1), (1,-1), (-1,0), (1,0), (-1,1), (1,1).
  const int ring1[8][2] = {{0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {1, 1}};
  // Entry 0 is the centre, hence the k + 1. The order matters beyond coverage, because it decides
  // which of two equally cheap positions is met first.
  for (int k = 0; k < 8; k++) {
    EXPECT_EQ(spiral_search_x[k + 1], ring1[k][0]);
    EXPECT_EQ(spiral_search_y[k + 1], ring1[k][1]);
  }
  free_motion_search_module();

  // A range of 0 still has to provide the complete first ring, nine entries with (1, 1) last at
  // index 8.
  input->SearchRange = 0;
  Init_Motion_Search_Module();
  EXPECT_EQ(spiral_search_x[8], 1);
  EXPECT_EQ(spiral_search_y[8], 1);
  free_motion_search_module();
}

// Without Hadamard the result is the plain sum of absolute differences, so with all differences 1
// it equals the block's area: 16x16 gives 256, 8x16 gives 128 and 8x8 gives 64. Type 5 is smaller
// than 8x8 and yields -1 instead of a cost.
TEST_F(SearchTablesTest, Satd8x8BlocksByType)
{
  input->UseHadamard = 0;
  std::vector<int> diff(256, 1);
  EXPECT_EQ(compute_satd_8x8_blocks(diff.data(), 1), 256);
  EXPECT_EQ(compute_satd_8x8_blocks(diff.data(), 3), 128);
  EXPECT_EQ(compute_satd_8x8_blocks(diff.data(), 4), 64);
  EXPECT_EQ(compute_satd_8x8_blocks(diff.data(), 5), -1);
}


TEST_F(SearchTest, FullSearchFindsIntegerDisplacement)
{
  // Displacements are given in quarter samples, hence the factor 4, while the integer search
  // returns whole samples: (12, -8) is found as (3, -2). The last search argument, 0, removes the
  // vector cost, so a cost of 0 means an exact match.
  shifted_source(4 * 3, 4 * -2);
  start_mb(5);
  short mx = 0, my = 0;
  int cost = fast_full_integer_search(orig_block, 0, 0, img->opix_x, img->opix_y, 1, 0, 0, &mx, &my,
                                      8, INT_MAX, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(mx, 3);
  EXPECT_EQ(my, -2);
  // Smaller blocks of the same macroblock reuse the sums: the lower right 8x8 and 4x4.
  cost = fast_full_integer_search(orig_block, 0, 0, img->opix_x + 8, img->opix_y + 8, 4, 0, 0, &mx,
                                  &my, 8, INT_MAX, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(mx, 3);
  EXPECT_EQ(my, -2);
}

TEST_F(SearchTest, FullSearchNearThePictureEdge)
{
  // The matching block starts five samples left of the picture. The cost can be 0 only if the
  // search sees the same samples beyond the edge as the source was made from.
  shifted_source(4 * -5, 4 * 4);
  start_mb(0);  // the window reaches outside on the left and top
  short mx = 0, my = 0;
  int cost = fast_full_integer_search(orig_block, 0, 0, 0, 0, 1, 0, 0, &mx, &my, 8, INT_MAX, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(mx, -5);
  EXPECT_EQ(my, 4);
}

TEST_F(SearchTest, FullSearchMotionCostDecidesBetweenEqualSads)
{
  // A flat reference: every position has SAD 0, so the vector nearest the predictor wins.
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src[y][x] = 77;
  // The picture is replaced rather than refilled, so list0[0] has to be pointed at the new one
  // before the search. The quarter-sample planes are built after the samples are written, since
  // they are derived from them.
  free_storable_picture(ref);
  ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      ref->imgY[y][x] = 77;
  build_quarter_pel_luma(ref);
  list0[0] = ref;
  start_mb(5);
  // The starting values 9, 9 differ from the expected result, which shows that the search writes
  // both components. The predictor (8, -4) is in quarter samples and equals the whole-sample
  // vector (2, -1).
  short mx = 9, my = 9;
  int cost = fast_full_integer_search(orig_block, 0, 0, img->opix_x, img->opix_y, 1, 8, -4, &mx,
                                      &my, 8, INT_MAX, 65536);
  EXPECT_EQ(mx, 2);
  EXPECT_EQ(my, -1);
  EXPECT_EQ(cost, 2);  // both differences zero: 1 + 1 bits
}

TEST_F(SearchTest, FullSearchKeepsToTheLevelsVerticalRange)
{
  // The block matches only 63 or more rows down and the vector predictor pulls towards 77 rows
  // down: the search takes the matching vector nearest the predictor that the level allows,
  // whether the window fits the level's range or is taller than it.
  struct Case {
    int level_index, range, want_y;
  } const cases[] = {
      {0, 80, 63},  // -63..63, the window is taller than the range
      {0, 64, 63},  // one row taller on each side
      {2, 80, 77},  // -127..127: the window fits and reaches the predictor's row
      {2, 70, 70},  // it fits and ends at 70
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "level index " << c.level_index << ", range " << c.range);
    // The range is set anew for each case, before the macroblock is started, because the window
    // size differs from case to case.
    set_search_range(c.range);
    img->level_index = c.level_index;
    match_below_the_picture();
    start_mb(0);
    short mx = 9, my = 9;
    int cost = fast_full_integer_search(orig_block, 0, 0, 0, 0, 1, 0, 4 * 77, &mx, &my, c.range,
                                        INT_MAX, 65536);
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(my, c.want_y);
    // The match has no distortion, so only vector bits remain. For row 63 the vertical difference
    // is 252 - 308 = -56, which takes 13 bits, plus 1 for the horizontal zero: 14. Row 70 gives
    // -28 and 12 in all; row 77 gives 2.
    EXPECT_EQ(cost, 1 + mv_code_length(4 * c.want_y - 4 * 77));
  }
}

TEST_F(SearchTest, BlockSearchRefinesToQuarterSample)
{
  // Quarter-sample targets with odd components, so that the integer search alone can't reach them:
  // 13 is three whole samples and a quarter.
  const int targets[][2] = {{13, -5}, {-6, 3}, {2, 1}, {-1, -11}};
  for (const auto &t : targets) {
    shifted_source(t[0], t[1]);
    start_mb(5);
    int cost = block_motion_search(0, 0, 0, 0, 1, 8, 0);
    EXPECT_EQ(cost, 0);
    // The horizontal component is read from the first 4x4 block and the vertical one from the
    // last, so the vector has to be stored in both corners of the macroblock.
    EXPECT_EQ(img->motion_vectors[0][0][0][0][1][0], t[0]);
    EXPECT_EQ(img->motion_vectors[3][3][0][0][1][1], t[1]);
  }
}

TEST_F(SearchTest, SubpelCostIsTheDistortionOfTheVectorItReturns)
{
  // Extreme samples (0 and the largest value, 8 and 12 bits) and every block shape: the cost the
  // refinement returns, without vector bits, is the distortion of its vector measured here
  // sample by sample from the quarter-sample plane, in 4x4 or 8x8 blocks as the settings say.
  struct Setting {
    int hadamard, transform8x8;
  } const settings[] = {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 0}};
  for (int bits : {8, 12}) {
    // At 12 bits the largest sample is 4095, so the absolute differences of a 16x16 block can add
    // up to 256 * 4095 = 1048320, far beyond 16 bits.
    const int top = (1 << bits) - 1;
    img->max_sample_value = img->max_sample_value_uv = top;
    free_storable_picture(ref);
    ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        ref->imgY[y][x] = (imgpel)((5 * x + 3 * y) % 7 < 3 ? top : 0);
        src[y][x] = (imgpel)((x * x + 2 * y) % 5 < 2 ? top : 0);
      }
    build_quarter_pel_luma(ref);
    list0[0] = ref;
    start_mb(5);
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++)
        orig_block[j][i] = src[img->opix_y + j][img->opix_x + i];
    for (const Setting &st : settings)
      for (int type = 1; type <= 7; type++) {
        SCOPED_TRACE(testing::Message() << bits << " bits, Hadamard " << st.hadamard << ", 8x8 "
                                        << st.transform8x8 << ", block type " << type);
        input->UseHadamard = st.hadamard;
        input->Transform8x8Mode = st.transform8x8;
        const int bsx = input->block_size_pixels[type][0], bsy = input->block_size_pixels[type][1];
        short mx = 4, my = -4;
        const int cost = subpel_block_search(orig_block, 0, 0, img->opix_x, img->opix_y, type, 0, 0,
                                             &mx, &my, 9, 9, INT_MAX, 0);
        // The quarter-sample plane has a margin of 16 positions, four whole samples, before the
        // picture's first sample. Neighbouring samples of the block are 4 positions apart, and the
        // returned vector is added directly because it is in quarter samples.
        const int X = 4 * img->opix_x + 16 + mx, Y = 4 * img->opix_y + 16 + my;
        // The 8x8 transform applies only with Hadamard on and to types 1 to 4, whose sides are at
        // least 8. A 16x8 block is then measured as two 8x8 blocks, otherwise as eight 4x4 blocks;
        // the two sums generally differ, so the size must match the search's choice.
        const int n = st.transform8x8 && type <= 4 && st.hadamard ? 8 : 4;
        int want = 0;
        for (int by = 0; by < bsy; by += n)
          for (int bx = 0; bx < bsx; bx += n) {
            int diff[64];
            for (int j = 0; j < n; j++)
              for (int i = 0; i < n; i++)
                diff[n * j + i] = orig_block[by + j][bx + i] - ref->imgY_qpel[Y + 4 * (by + j)][X + 4 * (bx + i)];
            want += n == 8 ? compute_satd_8x8(diff, st.hadamard) : compute_satd_4x4(diff, st.hadamard);
          }
        EXPECT_EQ(cost, want);
      }
  }
}

TEST_F(SearchTest, BlockSearchWithHadamardAndSubpelDisabled)
{
  shifted_source(9, -3);
  start_mb(10);
  input->UseHadamard = 1;
  int cost = block_motion_search(0, 0, 0, 0, 1, 8, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(img->motion_vectors[0][0][0][0][1][0], 9);
  EXPECT_EQ(img->motion_vectors[0][0][0][0][1][1], -3);

  input->UseHadamard = 0;
  // With sub-sample search off only whole-sample vectors can be found, so the next target uses
  // multiples of 4. The stored vector stays in quarter samples: two samples right and one up read
  // as (8, -4).
  input->DisableSubpelME = 1;
  shifted_source(8, -4);
  start_mb(10);
  cost = block_motion_search(0, 0, 0, 0, 1, 8, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(img->motion_vectors[0][0][0][0][1][0], 8);
  EXPECT_EQ(img->motion_vectors[0][0][0][0][1][1], -4);
}

TEST_F(SearchTest, PartitionSearchStoresVectorsAndCosts)
{
  shifted_source(-7, 6);
  start_mb(6);
  // The partition search copies its result into the picture's vector and reference planes, in 4x4
  // units. Only rows 2 and 3 belong to this partition, so the upper half must still hold reference
  // index -1.
  partition_motion_search(2, 1, 0);  // lower 16x8
  EXPECT_EQ(partition_motion_cost[2][0][0][1], 0);
  for (int y = 2; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      EXPECT_EQ(cur->ref_idx[0][img->block_y + y][img->block_x + x], 0);
      EXPECT_EQ(cur->mv[0][img->block_y + y][img->block_x + x][0], -7);
      EXPECT_EQ(cur->mv[0][img->block_y + y][img->block_x + x][1], 6);
    }
  EXPECT_EQ(cur->ref_idx[0][img->block_y][img->block_x], -1);
  // The lower right 8x8 (a local minimum may stop it short of the true vector): the planes
  // carry what the block search found, its cost is the partition's.
  partition_motion_search(4, 3, 0);
  // The cost is saved before the block search is repeated, since that search writes the motion
  // vectors the planes are compared with.
  const int c8 = partition_motion_cost[4][0][0][3];
  EXPECT_EQ(block_motion_search(0, 0, 8, 8, 4, 8, 0), c8);
  for (int y = 2; y < 4; y++)
    for (int x = 2; x < 4; x++)
      for (int c = 0; c < 2; c++)
        EXPECT_EQ(cur->mv[0][img->block_y + y][img->block_x + x][c],
                  img->motion_vectors[y][x][0][0][4][c]);
}

// With UseWeightedReferenceME the integer and sub-sample searches run on the weighted copies of
// the reference, but only in slices that weighting applies to. Here the weighted copy holds
// other content, which the source shows displaced by (13, -5) quarter samples.
TEST_F(SearchTest, WeightedReferencesAreSearchedWhenConfigured)
{
  // Has to be set before the pictures are allocated, which is why the fixture's reference is
  // replaced here.
  input->WeightedPrediction = 1;  // the weighted planes exist
  free_storable_picture(ref);
  ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
  StorablePicture *other = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      ref->imgY[y][x] = (imgpel)(128 + 60 * sin(x * 0.35 + y * 0.05) + 50 * cos(y * 0.3 - x * 0.1));
      other->imgY[y][x] = (imgpel)(120 + 70 * cos(x * 0.27 - y * 0.21) + 40 * sin(y * 0.4 + x * 0.15));
    }
  build_quarter_pel_luma(ref);
  build_quarter_pel_luma(other);
  list0[0] = ref;
  // Both the whole-sample plane and the quarter-sample plane are overwritten. The integer search
  // and the refinement read different planes, and replacing only one would make them work on
  // different content.
  memcpy(ref->imgY_11_w, other->imgY_11, sizeof(imgpel) * W * H);
  for (int y = 0; y < 4 * H + 32; y++)
    memcpy(ref->imgY_qpel_w[y], other->imgY_qpel[y], sizeof(imgpel) * (4 * W + 32));
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      int Y = 4 * y + 16 - 5, X = 4 * x + 16 + 13;
      // Clamping keeps the quarter phase through & 3 and stays within the plane's last four rows.
      // For this displacement Y runs from 11 to 4H + 7 and X from 29 to 4W + 25, so both are
      // already inside.
      Y = Y < 0 ? (Y & 3) : (Y > 4 * H + 28 ? 4 * H + 28 + (Y & 3) : Y);
      X = X < 0 ? (X & 3) : (X > 4 * W + 28 ? 4 * W + 28 + (X & 3) : X);
      src[y][x] = other->imgY_qpel[Y][X];
    }
  PictureParameterSet pps = {};
  PictureParameterSet *saved_pps = active_pps;
  active_pps = &pps;
  // Weighting takes effect only when the picture flag, the setting and a P slice come together;
  // each of the other cases changes just one of them. The flag covers P slices, so a B slice isn't
  // weighted by it.
  struct Case {
    int weighted_pred_flag, use_weighted_me, type;
    bool weighted;
  } cases[] = {
      {1, 1, P_SLICE, true}, {1, 0, P_SLICE, false}, {0, 1, P_SLICE, false}, {1, 1, B_SLICE, false}};
  for (const Case &c : cases) {
    pps.weighted_pred_flag = c.weighted_pred_flag;
    input->UseWeightedReferenceME = c.use_weighted_me;
    img->type = c.type;
    start_mb(5);
    int cost = block_motion_search(0, 0, 0, 0, 1, 8, 0);
    const short *mv = img->motion_vectors[0][0][0][0][1];
    if (c.weighted) {
      EXPECT_EQ(cost, 0);
      EXPECT_EQ(mv[0], 13);
      EXPECT_EQ(mv[1], -5);
    } else {
      // The plain reference holds unrelated content, so its best match stays poor: 1000 over 256
      // samples is a mean difference of about 4, while a search of the weighted copy would return
      // 0.
      EXPECT_GT(cost, 1000) << "searched the weighted copy: flag " << c.weighted_pred_flag
                            << " setting " << c.use_weighted_me << " type " << c.type;
    }
  }
  // The parameter set is a local variable, so the global pointer must be put back before the test
  // returns. The loop uses EXPECT checks, which don't leave the function early.
  active_pps = saved_pps;
  free_storable_picture(other);
  free_storable_picture(ref);
  // Keeps the fixture from holding a pointer to the freed picture when its TearDown runs.
  ref = nullptr;
}

TEST_F(SearchTest, SkipCostIsTheDistortionOfTheSkipPrediction)
{
  shifted_source(0, 0);
  start_mb(0);
  // The skip vector has to be computed before its cost is asked for. Macroblock 0 has no left or
  // upper neighbour, which makes the vector zero, and the expected sum below compares samples at
  // equal positions for that reason.
  find_skip_mode_motion_vector();
  EXPECT_EQ(get_skip_cost_mb(0), 0);
  shifted_source(4, 0);
  int sad = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      sad += std::abs(src[y][x] - ref->imgY[y][x]);
  EXPECT_EQ(get_skip_cost_mb(0), sad);
}

TEST_F(SearchTest, RdOff16x16TakesTheSkipVectorWhenCheaper)
{
  // The source equals the reference: the skip vector (0, 0) costs nothing and earns the bonus.
  input->RDOptimization = 0;
  shifted_source(0, 0);
  start_mb(5);
  // A weight of 4 per bit in 16-bit fixed point. The bonus is (262144 + 4096) >> 13 = 32, eight
  // bits' worth, so the result is -32, whereas a coded vector costs at least 2 bits, or 8.
  const int lambda = 4 << 16;
  int cost = block_motion_search(0, 0, 0, 0, 1, 8, lambda);
  EXPECT_EQ(cost, -((lambda + 4096) >> 13));
  EXPECT_EQ(img->motion_vectors[0][0][0][0][1][0], 0);
}

namespace {

// Adds a second reference picture with different content as the only entry of list 1, and the
// storage for the vectors of the pair search. The base SetUp runs first because this one builds on
// its picture and image state; TearDown goes the other way round.
class BipredTest : public SearchTest {
 protected:
  StorablePicture *ref1 = nullptr;
  StorablePicture *list1[MAX_LIST_SIZE];
  void SetUp() override
  {
    SearchTest::SetUp();
    img->type = B_SLICE;
    get_mem_mv(&img->bipred_mv_l0);
    get_mem_mv(&img->bipred_mv_l1);
    ref1 = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        ref1->imgY[y][x] = (imgpel)(128 + 70 * cos(x * 0.2 - y * 0.15) + 40 * sin(y * 0.4));
    build_quarter_pel_luma(ref1);
    list1[0] = ref1;
    listX[1] = list1;
    listXsize[1] = 1;
    // Marks every block as having no list 1 reference, so no neighbour supplies a list 1 vector
    // for prediction.
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++)
        cur->ref_idx[1][y][x] = -1;
    input->BiPredMotionEstimation = 1;
    input->BiPredMESearchRange = 8;
  }
  void TearDown() override
  {
    free_mem_mv(img->bipred_mv_l0);
    free_mem_mv(img->bipred_mv_l1);
    free_storable_picture(ref1);
    SearchTest::TearDown();
  }
  // Source = rounded average of the two references displaced by whole samples.
  void bipred_source(int x0, int y0, int x1, int y1)
  {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        auto at = [](StorablePicture *p, int yy, int xx) {
          yy = yy < 0 ? 0 : (yy >= H ? H - 1 : yy);
          xx = xx < 0 ? 0 : (xx >= W ? W - 1 : xx);
          return (int)p->imgY[yy][xx];
        };
        // Adding 1 before the shift rounds halves up, as default bi-prediction does: samples 100
        // and 103 give 102. Coordinates past the edge repeat the border sample.
        src[y][x] = (imgpel)((at(ref, y + y0, x + x0) + at(ref1, y + y1, x + x1) + 1) >> 1);
      }
  }
};

}  // namespace

TEST_F(BipredTest, PairSearchFindsTheSecondVector)
{
  bipred_source(2, -1, -3, 2);
  start_mb(5);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      orig_block[j][i] = src[img->opix_y + j][img->opix_x + i];
  // The first vector is already right, (2, -1) in quarter samples, so the search only has to find
  // its partner in list 1. That one is expected as (-12, 8), four times (-3, 2).
  short mv[2] = {8, -4}, pred[2] = {0, 0};
  input->BiPredMERefinements = 1;
  input->BiPredMESubPel = 1;
  bipred_block_search(0, img->opix_x, img->opix_y, mv, pred, 0);
  EXPECT_EQ(img->bipred_mv_l0[0][0][0][0][1][0], 8);
  EXPECT_EQ(img->bipred_mv_l0[0][0][0][0][1][1], -4);
  EXPECT_EQ(img->bipred_mv_l0[3][3][1][0][1][0], -12);
  EXPECT_EQ(img->bipred_mv_l0[3][3][1][0][1][1], 8);
  // With the pair's prediction the partition's distortion is zero.
  EXPECT_EQ(bipred_partition_cost(1, 0, 0, 0, 0, 0), 0);
}

TEST_F(BipredTest, BidirCostFromSeparateVectors)
{
  bipred_source(1, 1, -2, 0);
  start_mb(6);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      // Type 3 is 8x16. The vectors are the source's displacements times 4, one per list, so their
      // average reproduces the source. Zero predictors make the coded differences equal to the
      // vectors themselves.
      img->motion_vectors[j][i][0][0][3][0] = 4;
      img->motion_vectors[j][i][0][0][3][1] = 4;
      img->motion_vectors[j][i][1][0][3][0] = -8;
      img->motion_vectors[j][i][1][0][3][1] = 0;
      for (int l = 0; l < 2; l++)
        img->mv_predictors[j][i][l][0][3][0] = img->mv_predictors[j][i][l][0][3][1] = 0;
    }
  EXPECT_EQ(bidir_partition_cost(3, 1, 0, 0, 0), 0);
  // Four vector components of 4, 4, -8, 0 per 8x16 block: 7 + 7 + 9 + 1 bits.
  EXPECT_EQ(bidir_partition_cost(3, 1, 0, 0, 65536), 24);
}

TEST_F(BipredTest, DirectCostNotAllowedAnywhereIsMaximal)
{
  start_mb(5);
  get_mem3D(&direct_ref_idx, 2, H / 4, W / 4);
  get_mem2Dshort(&direct_pdir, H / 4, W / 4);
  for (int y = 0; y < H / 4; y++)
    for (int x = 0; x < W / 4; x++)
      direct_pdir[y][x] = 2;
  bipred_source(0, 0, 0, 0);
  EXPECT_EQ(get_direct_cost_mb(0), 0);  // zero vectors at reference 0 of both lists
  // Row 3, column 2 in 4x4 units lies in the lower right 8x8 block, number 3. A single block
  // without a direct mode rules it out for the whole macroblock, and INT_MAX keeps it from winning
  // any comparison.
  direct_pdir[img->block_y + 3][img->block_x + 2] = -1;
  EXPECT_EQ(get_direct_cost_mb(0), INT_MAX);
  // Starts at 0, so the check below shows that the function also writes the maximum through the
  // pointer.
  int c8 = 0;
  EXPECT_EQ(get_direct_cost_8x8(3, &c8), INT_MAX);
  EXPECT_EQ(c8, INT_MAX);
  free_mem3D(direct_ref_idx, 2);
  free_mem2Dshort(direct_pdir);
  // These are globals, and clearing them keeps later code from reaching the freed arrays.
  direct_ref_idx = nullptr;
  direct_pdir = nullptr;
}
