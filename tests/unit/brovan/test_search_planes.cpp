// The integer search's sums of absolute differences and the 4x4 and 8x8 Hadamard costs against their
// definitions: every window position and block of macroblocks whose windows lie inside the
// reference and reach over each edge, random samples of 8, 12 and 14 bits; the transform as the
// matrix product with the 8x8 Hadamard matrix.
#include "search_fixture.h"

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
        for (int t = 1; t < 8; t++) {
          const int bw = input->block_size_pixels[t][0], bh = input->block_size_pixels[t][1];
          for (int k = 0; k < blocks_of_type[t]; k++) {
            const int bx = (k * bw) % 16, by = (k * bw) / 16 * bh;
            int sad = 0;
            for (int j = by; j < by + bh; j++)
              for (int i = bx; i < bx + bw; i++)
                sad += abs(src[img->opix_y + j][img->opix_x + i] - ref->imgY[clampi(y + j, 0, H - 1)][clampi(x + i, 0, W - 1)]);
            const int b = by + bx / 4;   // the 4x4 block at the block's top-left corner
            ASSERT_EQ(BlockSAD[0][0][t][b][p], sad) << "depth " << depth << " mb " << mb << " type " << t << " block "
                                                    << k << " position " << p;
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
