// Edge strengths of MBAFF frames are found for a 4x4 block at a time wherever the four samples
// facing it share one neighbouring block; on random pictures (every field/frame mix of pairs,
// intra and inter, SP/SI, coded and uncoded blocks, references and vectors near the thresholds,
// slice edges, the filter's two neighbour kinds) they must equal the strengths found sample by
// sample, on every edge of every macroblock, the second upper edge included.
#include "loopFilter.h"
#include "mb_access.h"

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "test_macroblock_fixture.h"
#include "../test_rng.h"

namespace {

class MbaffStrengthTest : public PictureTest {
protected:
  void random_picture(Rng &rng, int mix)
  {
    const int pairs = img->PicSizeInMbs / 2;
    const int slices = rng.range(1, 3);
    for (int pair = 0; pair < pairs; pair++) {
      // mix 0: all frame pairs, 1: all field pairs, else a random mix
      const int field = mix < 2 ? mix : rng.range(0, 1);
      for (int k = 2 * pair; k <= 2 * pair + 1; k++) {
        Macroblock *mb = &img->mb_data[k];
        *mb = Macroblock{};
        mb->mb_field = field;
        mb->slice_nr = pair * slices / pairs;
        const int kind = rng.range(0, 9);
        mb->mb_type = kind == 0 ? 9 : kind == 1 ? 10 : kind == 2 ? 14 : 1;
        mb->switching_slice = rng.range(0, 30) == 0;
        mb->coded_block_bits = rng.range(0, 2) == 0 ? 0 : (int64)(rng.next() & 0xFFFF);
        mb->filter_disable_idc = rng.range(0, 5) == 0 ? 2 : 0;
      }
    }
    for (int by = 0; by < img->height / 4; by++)
      for (int bx = 0; bx < img->width / 4; bx++)
        for (int l = 0; l < 2; l++) {
          const int r = rng.range(-1, 2);
          dec_picture->ref_idx[l][by][bx] = (signed char)r;
          dec_picture->ref_pic_id[l][by][bx] = r < 0 ? INT64_MIN : 1000 + rng.range(0, 2);
          dec_picture->mv[l][by][bx][0] = (short)rng.range(-5, 5);
          dec_picture->mv[l][by][bx][1] = (short)rng.range(-3, 3);
        }
  }
};

TEST_F(MbaffStrengthTest, BlockStepsGiveTheSampleBySampleStrengths)
{
  make_picture(3, 6);   // 3 x 3 pairs
  dec_picture->MbaffFrameFlag = 1;
  img->MbaffFrameFlag = 1;
  std::set<std::pair<int, int>> seen;   // (edge kind, strength) met
  uint32_t seed = 11;
  for (int mix = 0; mix < 3; mix++)
    for (int trial = 0; trial < (mix < 2 ? 10 : 60); trial++) {
      Rng rng(seed++);
      random_picture(rng, mix);
      for (int mb_addr = 0; mb_addr < img->PicSizeInMbs; mb_addr++) {
        const Macroblock *mb = &img->mb_data[mb_addr];
        // neighbours as the filter finds them (across slices), and as found while decoding
        // (slice edges unavailable), which decides the edges of idc 2
        for (int any_slice = 0; any_slice <= 1; any_slice++) {
          img->in_loop_filter = any_slice;
          img->current_mb_nr = mb_addr;
          set_mb_neighbours();
          const int mv_limit = mb->mb_field ? 2 : 4;
          for (int dir = 0; dir < 2; dir++)
            for (int edge = 0; edge <= 4; edge++) {
              // the second upper edge: a top frame macroblock under a field pair
              if (edge == 4 && (dir == 0 || mb->mb_field || mb_addr % 2 || mb_addr / 2 < img->PicWidthInMbs ||
                                !img->mb_data[mb_addr - 2 * img->PicWidthInMbs].mb_field))
                continue;
              img->in_loop_filter = edge == 4 ? 2 : 1;
              byte fast[16], general[16];
              compute_edge_strength(fast, img, mb_addr, dir, edge, mv_limit, dec_picture);
              compute_edge_strength_each_sample(general, img, mb_addr, dir, edge, mv_limit, dec_picture);
              for (int i = 0; i < 16; i++) {
                ASSERT_EQ(fast[i], general[i]) << "mix " << mix << " trial " << trial << " mb " << mb_addr
                                               << " dir " << dir << " edge " << edge << " sample " << i;
                const int mixed_left =
                    dir == 0 && edge == 0 && mb->mbAvailA && img->mb_data[mb->mbAddrA].mb_field != mb->mb_field;
                seen.insert({edge == 0 ? (dir == 0 ? 1 + mixed_left : 3) : edge == 4 ? 4 : 0, general[i]});
              }
            }
          img->in_loop_filter = 0;
        }
      }
    }
  // the pictures reach every strength each kind of edge can have: inner edges, left edges beside
  // a pair of the same and of the other kind, upper edges, second upper edges
  const std::vector<std::vector<int>> reachable = {{0, 1, 2, 3}, {0, 1, 2, 4}, {1, 2, 4}, {0, 1, 2, 3, 4}, {1, 2, 3}};
  for (int kind = 0; kind < 5; kind++)
    for (int s : reachable[kind])
      EXPECT_TRUE(seen.count({kind, s})) << "edge kind " << kind << " strength " << s;
}

}  // namespace
