// The integer search's sums of absolute differences and the 4x4 and 8x8 Hadamard costs against their
// definitions: every window position and block of macroblocks whose windows lie inside the
// reference and reach over each edge, random samples of 8, 12 and 14 bits; the transform as the
// matrix product with the 8x8 Hadamard matrix.
#include "search_fixture.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "distortion.h"
#include "../test_rng.h"

namespace {

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

class SearchPlanesTest : public SearchTest {};

TEST_F(SearchPlanesTest, SadPlanesEqualTheSumsOverTheClampedReference)
{
  static const int blocks_of_type[8] = {0, 1, 2, 2, 4, 8, 8, 16};
  // 12 bits: the 16-bit sums; 14 bits (samples beyond what a 16-bit sum holds): the wide ones
  for (int depth : {8, 12, 14}) {
    const int maxv = (1 << depth) - 1;
    img->max_sample_value = maxv;
    Rng rng(depth);
    free_storable_picture(ref);   // the planes of a picture are built once
    ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    list0[0] = ref;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        ref->imgY[y][x] = (imgpel)rng.range(0, maxv);
        src[y][x] = (imgpel)rng.range(0, maxv);
      }
    build_quarter_pel_luma(ref);
    for (int mb : {0, 5, 6, 15, 3, 12}) {
      start_mb(mb);
      setup_fast_full_search(0, 0);
      const int r = max_search_range[0][0];
      const int P = (2 * r + 1) * (2 * r + 1);
      const int cx = search_center_x[0][0], cy = search_center_y[0][0];
      for (int p = 0; p < P; p++) {
        const int x = cx + spiral_search_x[p], y = cy + spiral_search_y[p];
        const int at = (spiral_search_y[p] + r) * (2 * r + 1) + spiral_search_x[p] + r;
        for (int t = 1; t < 8; t++) {
          const int bw = input->block_size_pixels[t][0], bh = input->block_size_pixels[t][1];
          for (int k = 0; k < blocks_of_type[t]; k++) {
            const int bx = (k * bw) % 16, by = (k * bw) / 16 * bh;
            int sad = 0;
            for (int j = by; j < by + bh; j++)
              for (int i = bx; i < bx + bw; i++)
                sad += abs(src[img->opix_y + j][img->opix_x + i] - ref->imgY[clampi(y + j, 0, H - 1)][clampi(x + i, 0, W - 1)]);
            const int b = by + bx / 4;   // the 4x4 block at the block's top-left corner
            ASSERT_EQ(BlockSAD[0][0][t][b][at], sad) << "depth " << depth << " mb " << mb << " type " << t << " block "
                                                    << k << " position " << p;
          }
        }
      }
    }
  }
}

// The sums of every block of every type at every position of the window of a list and
// reference, against the sums over the clamped reference picture.
testing::AssertionResult planes_hold_the_sums(int list, int ref, const StorablePicture *pic, imgpel **source)
{
  static const int blocks_of_type[8] = {0, 1, 2, 2, 4, 8, 8, 16};
  const int r = max_search_range[list][ref];
  const int cx = search_center_x[list][ref], cy = search_center_y[list][ref];
  for (int p = 0; p < (2 * r + 1) * (2 * r + 1); p++) {
    const int x = cx + spiral_search_x[p], y = cy + spiral_search_y[p];
    const int at = (spiral_search_y[p] + r) * (2 * r + 1) + spiral_search_x[p] + r;
    for (int t = 1; t < 8; t++) {
      const int bw = input->block_size_pixels[t][0], bh = input->block_size_pixels[t][1];
      for (int k = 0; k < blocks_of_type[t]; k++) {
        const int bx = (k * bw) % 16, by = (k * bw) / 16 * bh;
        int sad = 0;
        for (int j = by; j < by + bh; j++)
          for (int i = bx; i < bx + bw; i++)
            sad += abs(source[img->opix_y + j][img->opix_x + i] -
                       pic->imgY[clampi(y + j, 0, H - 1)][clampi(x + i, 0, W - 1)]);
        const int b = by + bx / 4;
        if (BlockSAD[list][ref][t][b][at] != sad)
          return testing::AssertionFailure() << "list " << list << " ref " << ref << " type " << t << " block " << k
                                             << " position " << p << ": " << BlockSAD[list][ref][t][b][at]
                                             << " for " << sad;
      }
    }
  }
  return testing::AssertionSuccess();
}

// A picture in both lists, or more than once in one, is searched from windows that mostly
// overlap and share their sums: every window's sums against their definition, with the windows'
// centres spread by random neighbouring vectors (a few samples apart, or too far apart to
// share), windows of two sizes, samples beyond the 16-bit sums, sixteen references, the lists of
// field macroblocks, windows over the picture's edges, and second windows that come out
// elsewhere than the first one foresaw.
TEST_F(SearchPlanesTest, SadPlanesOfAPictureInSeveralWindowsEqualTheSums)
{
  struct Case {
    int refs, restrict_range, depth, list_offset, spread, moved, turn;   // list 1 is list 0 turned by `turn`
  } const cases[] = {
      {2, 2, 8, 0, 3, 0, 1}, {2, 0, 8, 0, 3, 0, 1}, {2, 2, 14, 0, 3, 0, 1}, {16, 2, 8, 0, 3, 0, 1},
      {2, 2, 8, 2, 3, 0, 1}, {3, 1, 8, 0, 40, 0, 1}, {2, 2, 8, 0, 3, 1, 1}, {2, 0, 8, 0, 2, 1, 1},
      {1, 2, 8, 0, 3, 0, 0}, {1, 2, 12, 0, 3, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "refs " << c.refs << " restriction " << c.restrict_range << " depth "
                                    << c.depth << " list offset " << c.list_offset << " spread " << c.spread
                                    << " moved " << c.moved << " turn " << c.turn);
    Rng rng(100 + c.refs + c.depth + c.list_offset + c.spread);
    const int maxv = (1 << c.depth) - 1;
    img->max_sample_value = maxv;
    img->max_reference_pictures = c.refs;
    input->RestrictSearchRange = c.restrict_range;
    set_search_range(8);
    img->max_reference_pictures = 1;   // what the fixture's vector records were made for
    img->type = B_SLICE;
    StorablePicture *pics[3];
    for (StorablePicture *&p : pics) {
      p = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          p->imgY[y][x] = (imgpel)rng.range(0, maxv);
      build_quarter_pel_luma(p);
    }
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        src[y][x] = (imgpel)rng.range(0, maxv);
    StorablePicture *lists[2][MAX_LIST_SIZE];
    for (int k = 0; k < c.refs; k++) {
      lists[0][k] = pics[k % 3];
      lists[1][k] = pics[(k + c.turn) % 3];
    }
    listX[c.list_offset] = lists[0];
    listX[c.list_offset + 1] = lists[1];
    listXsize[c.list_offset] = listXsize[c.list_offset + 1] = c.refs;
    for (int l = 0; l < 2; l++)
      for (int y = 0; y < H / 4; y++)
        for (int x = 0; x < W / 4; x++) {
          cur->ref_idx[l][y][x] = (signed char)rng.range(-1, c.refs - 1);
          cur->mv[l][y][x][0] = (short)rng.range(-4 * c.spread, 4 * c.spread);
          cur->mv[l][y][x][1] = (short)rng.range(-4 * c.spread, 4 * c.spread);
        }
    for (int mb : {0, 5, 6, 15}) {
      start_mb(mb);
      mbs[mb].list_offset = c.list_offset;
      for (int l = 0; l < 2; l++) {
        if (l == 1 && c.moved)   // the second list's windows one sample off what the first foresaw
          for (int y = 0; y < H / 4; y++)
            for (int x = 0; x < W / 4; x++) {
              cur->mv[1][y][x][0] = (short)(cur->mv[1][y][x][0] + 4);
              cur->mv[1][y][x][1] = (short)(cur->mv[1][y][x][1] + 4);
            }
        for (int k = 0; k < c.refs; k++)
          setup_fast_full_search(k, l);
      }
      for (int l = 0; l < 2; l++)
        for (int k = 0; k < c.refs; k++)
          ASSERT_TRUE(planes_hold_the_sums(l, k, lists[l][k], src)) << "mb " << mb;
    }
    for (StorablePicture *p : pics)
      free_storable_picture(p);
  }
}

// The search as the spiral defines it: the positions in spiral order within the range, each
// taken only when it costs less than the best so far; without rate-distortion decisions the zero
// vector's position first.
int spiral_search(const int *S, int r, int range, int cx, int cy, int pred_x, int pred_y, int bound,
                  int lambda, int zero_place, short *mx, short *my)
{
  const int span = 2 * r + 1;
  int best = 0;
  if (zero_place >= 0) {
    const int at = (spiral_search_y[zero_place] + r) * span + spiral_search_x[zero_place] + r;
    const int cost = S[at] + (int)(((long long)lambda * (mv_code_length(-pred_x) + mv_code_length(-pred_y))) >> 16);
    if (cost < bound) {
      bound = cost;
      best = zero_place;
    }
  }
  for (int p = 0; p < (2 * range + 1) * (2 * range + 1); p++) {
    const int x = spiral_search_x[p], y = spiral_search_y[p];
    const int bits = mv_code_length(4 * (cx + x) - pred_x) + mv_code_length(4 * (cy + y) - pred_y);
    const int cost = S[(y + r) * span + x + r] + (int)(((long long)lambda * bits) >> 16);
    if (cost < bound) {
      bound = cost;
      best = p;
    }
  }
  *mx = (short)(cx + spiral_search_x[best]);
  *my = (short)(cy + spiral_search_y[best]);
  return bound;
}

// Samples of two values in stripes and a coarse checkerboard: many positions have equal sums and
// equal vector bits, so ties decide, also against the bound; windows over every edge, ranges
// below the planes' own, with and without the zero vector weighed first, prices that fit 32 bits
// and prices that do not.
TEST_F(SearchPlanesTest, SearchPicksThePositionTheSpiralPicks)
{
  static const int blocks_of_type[8] = {0, 1, 2, 2, 4, 8, 8, 16};
  Rng rng(28);
  for (int rdo : {1, 0}) {
    input->RDOptimization = rdo;
    for (int pattern = 0; pattern < 3; pattern++) {
      free_storable_picture(ref);
      ref = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
      list0[0] = ref;
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          const int v = pattern == 0 ? (x / 3) % 2 : pattern == 1 ? ((x / 4) + (y / 4)) % 2 : rng.range(0, 1);
          ref->imgY[y][x] = (imgpel)(40 * v);
          src[y][x] = (imgpel)(40 * (pattern == 2 ? rng.range(0, 1) : ((x + y) / 5) % 2));
        }
      build_quarter_pel_luma(ref);
      for (int mb : {0, 3, 5, 12, 15}) {
        start_mb(mb);
        setup_fast_full_search(0, 0);
        const int r = max_search_range[0][0];
        const int cx = search_center_x[0][0] - img->opix_x, cy = search_center_y[0][0] - img->opix_y;
        for (int t = 1; t < 8; t++) {
          const int bw = input->block_size_pixels[t][0], bh = input->block_size_pixels[t][1];
          for (int k = 0; k < blocks_of_type[t]; k++) {
            const int bx = (k * bw) % 16, by = (k * bw) / 16 * bh;
            const int b = by + bx / 4;
            const int range = (int)rng.range(0, r);
            const int pred_x = (int)rng.range(-40, 40), pred_y = (int)rng.range(-40, 40);
            // the last lambda's vector prices need more than 32 bits before the shift
            static const int lambdas[] = {0, 40000, 80000, 120000, 300000000};
            const int lambda = lambdas[rng.range(0, 4)];
            const int zero_place = rdo == 0 ? pos_00[0][0] : -1;
            short ex, ey;
            const int least = spiral_search(BlockSAD[0][0][t][b], r, range, cx, cy, pred_x, pred_y, INT_MAX,
                                            lambda, zero_place, &ex, &ey);
            for (int bound : {INT_MAX, least, least + 1}) {
              short wx, wy, gx = 99, gy = 99;
              const int want = spiral_search(BlockSAD[0][0][t][b], r, range, cx, cy, pred_x, pred_y, bound,
                                             lambda, zero_place, &wx, &wy);
              const int got = fast_full_integer_search(orig_block, 0, 0, img->opix_x + bx, img->opix_y + by, t,
                                                       pred_x, pred_y, &gx, &gy, range, bound, lambda);
              ASSERT_EQ(got, want) << "rdo " << rdo << " pattern " << pattern << " mb " << mb << " type " << t
                                   << " block " << k << " range " << range << " bound " << bound;
              ASSERT_EQ(gx, wx) << "rdo " << rdo << " pattern " << pattern << " mb " << mb << " type " << t;
              ASSERT_EQ(gy, wy) << "rdo " << rdo << " pattern " << pattern << " mb " << mb << " type " << t;
            }
          }
        }
      }
    }
  }
}

TEST(Satd8x8Test, EqualsTheHadamardMatrixProduct)
{
  int Hm[8][8];
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++)
      Hm[i][j] = (((i & j) ^ ((i & j) >> 1) ^ ((i & j) >> 2)) & 1) ? -1 : 1;   // (-1)^(bits of i & j)
  Rng rng(9);
  for (int trial = 0; trial < 300; trial++) {
    const int amp = trial < 100 ? 3 : trial < 200 ? 255 : 16383;
    int d[64];
    for (int &v : d)
      v = rng.range(-amp, amp);
    long long sum = 0;
    for (int u = 0; u < 8; u++)
      for (int v = 0; v < 8; v++) {
        long long c = 0;
        for (int y = 0; y < 8; y++)
          for (int x = 0; x < 8; x++)
            c += (long long)Hm[u][y] * d[8 * y + x] * Hm[v][x];
        sum += c < 0 ? -c : c;
      }
    ASSERT_EQ(compute_satd_8x8(d, 1), (int)((sum + 2) >> 2)) << "trial " << trial;
    long long plain = 0;
    for (int v : d)
      plain += v < 0 ? -v : v;
    ASSERT_EQ(compute_satd_8x8(d, 0), (int)plain);
  }
}

TEST(Satd8x8Test, The4x4SumEqualsItsHadamardMatrixProduct)
{
  int Hm[4][4];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      Hm[i][j] = (((i & j) ^ ((i & j) >> 1)) & 1) ? -1 : 1;
  Rng rng(10);
  for (int trial = 0; trial < 300; trial++) {
    const int amp = trial < 100 ? 3 : trial < 200 ? 255 : 16383;
    int d[16];
    for (int &v : d)
      v = rng.range(-amp, amp);
    long long sum = 0;
    for (int u = 0; u < 4; u++)
      for (int v = 0; v < 4; v++) {
        long long c = 0;
        for (int y = 0; y < 4; y++)
          for (int x = 0; x < 4; x++)
            c += (long long)Hm[u][y] * d[4 * y + x] * Hm[v][x];
        sum += c < 0 ? -c : c;
      }
    ASSERT_EQ(compute_satd_4x4(d, 1), (int)((sum + 1) >> 1)) << "trial " << trial;
  }
}

}  // namespace
