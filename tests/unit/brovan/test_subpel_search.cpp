// The sub-sample refinement reads block rows straight from the quarter-sample plane when the
// block lies inside it and through the clamped reader elsewhere. A model kept here does the
// same two-stage search with every sample fetched by clamped coordinates and no early exits:
// over every start phase, blocks inside, across each border and far outside, every block
// shape and distortion setting, 8 and 14 bits, a frame and a field-sized reference, the
// refinement must return the model's cost and vector.
#include <climits>

#include "distortion.h"
#include "search_fixture.h"

namespace {

class SubpelSearchTest : public SearchTest {
 protected:
  // The sample of quarter-sample position (x, y) that the clamped reader gives: outside the
  // plane a coordinate keeps its phase at the nearest edge.
  static int clamp_phase(int c, int max) { return c < 0 ? (c & 3) : (c > max ? max + (c & 3) : c); }

  int distortion(const StorablePicture *p, int X4, int Y4, int bsx, int bsy, int satd, int use_8x8)
  {
    const int xmax = 4 * p->size_x + 28, ymax = 4 * p->size_y + 28;
    const int n = use_8x8 ? 8 : 4;
    int sum = 0;
    for (int by = 0; by < bsy; by += n)
      for (int bx = 0; bx < bsx; bx += n) {
        int diff[64];
        for (int j = 0; j < n; j++)
          for (int i = 0; i < n; i++)
            diff[n * j + i] = orig_block[by + j][bx + i] -
                              p->imgY_qpel[clamp_phase(Y4 + 4 * (by + j), ymax)][clamp_phase(X4 + 4 * (bx + i), xmax)];
        sum += n == 8 ? compute_satd_8x8(diff, satd) : compute_satd_4x4(diff, satd);
      }
    return sum;
  }

  // Half-sample positions around the start, then quarter-sample positions around the best,
  // each in spiral order, a position taken only when it is strictly cheaper (no vector bits).
  int model(const StorablePicture *p, int type, int hadamard, int t8, short *mx, short *my)
  {
    const int bsx = input->block_size_pixels[type][0], bsy = input->block_size_pixels[type][1];
    const int X4 = 4 * img->opix_x + 16, Y4 = 4 * img->opix_y + 16;
    const int hp = hadamard == 2 ? 0 : hadamard;
    int best_cost = INT_MAX, best = 0;
    for (int pos = hadamard == 1 ? 0 : 1; pos < 9; pos++) {
      const int c = distortion(p, X4 + *mx + spiral_hpel_search_x[pos], Y4 + *my + spiral_hpel_search_y[pos],
                               bsx, bsy, hp, t8 && type <= 4 && hp);
      if (c < best_cost) {
        best_cost = c;
        best = pos;
      }
    }
    *mx = (short)(*mx + spiral_hpel_search_x[best]);
    *my = (short)(*my + spiral_hpel_search_y[best]);
    if (hadamard == 2)
      best_cost = INT_MAX;
    best = 0;
    for (int pos = hadamard == 2 ? 0 : 1; pos < 9; pos++) {
      const int c = distortion(p, X4 + *mx + spiral_search_x[pos], Y4 + *my + spiral_search_y[pos], bsx, bsy,
                               hadamard, t8 && type <= 4 && hadamard);
      if (c < best_cost) {
        best_cost = c;
        best = pos;
      }
    }
    *mx = (short)(*mx + spiral_search_x[best]);
    *my = (short)(*my + spiral_search_y[best]);
    return best_cost;
  }
};

TEST_F(SubpelSearchTest, InPlaceReadsAgreeWithClampedReadsEverywhere)
{
  struct Setting {
    int hadamard, transform8x8;
  } const settings[] = {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 0}};
  // Start vectors (quarter samples) of a block of macroblock 5 (at 16, 16): inside, touching
  // and crossing each edge of a 64x64 frame and of a 64x32 field, and far beyond them.
  const int starts[][2] = {{0, 0},     {-64, 0},   {-72, -72}, {-77, 9},  {-200, -300}, {176, 0},
                           {188, 100}, {190, 34},  {0, 176},   {5, -64},  {400, 500},   {-66, 62},
                           {30, 52},   {-70, -66}, {183, -69}, {2, 110}};
  const int heights[] = {H, H / 2};
  for (int bits : {8, 14}) {
    const int top = (1 << bits) - 1;
    img->max_sample_value = img->max_sample_value_uv = top;
    for (int h : heights) {
      free_storable_picture(ref);
      ref = alloc_storable_picture(FRAME, W, h, W / 2, h / 2);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < W; x++)
          ref->imgY[y][x] = (imgpel)((5 * x + 3 * y) % 7 < 3 ? top : (x * 37 + y * 11) % (top + 1));
      build_quarter_pel_luma(ref);
      list0[0] = ref;
      start_mb(5);
      for (int j = 0; j < 16; j++)
        for (int i = 0; i < 16; i++)
          orig_block[j][i] = (imgpel)((i * i + 2 * j) % 5 < 2 ? top : (i * 53 + j * 29) % (top + 1));
      for (const Setting &st : settings)
        for (int type = 1; type <= 7; type++)
          for (const auto &s : starts)
            for (int phase = 0; phase < 16; phase++) {
              input->UseHadamard = st.hadamard;
              input->Transform8x8Mode = st.transform8x8;
              const short sx = (short)(s[0] + (phase & 3)), sy = (short)(s[1] + (phase >> 2));
              short mx = sx, my = sy, want_x = sx, want_y = sy;
              const int cost = subpel_block_search(orig_block, 0, 0, img->opix_x, img->opix_y, type, 0, 0, &mx,
                                                   &my, 9, 9, INT_MAX, 0);
              const int want = model(ref, type, st.hadamard, st.transform8x8, &want_x, &want_y);
              ASSERT_EQ(cost, want) << bits << " bits, height " << h << ", Hadamard " << st.hadamard << ", 8x8 "
                                    << st.transform8x8 << ", type " << type << ", start " << sx << "," << sy;
              ASSERT_EQ(mx, want_x);
              ASSERT_EQ(my, want_y);
            }
    }
  }
}

}  // namespace
