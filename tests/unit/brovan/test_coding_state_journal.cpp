// Coding-state restores put back only the contexts that regular bins changed since the store:
// random trials with nested and crossing snapshots, long trials that restore whole sets, a
// journal that fills up and contexts set afresh must all leave the live contexts, the coder and
// the bitstream exactly as the snapshot holds them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "biaenc.h"
#include "cabac.h"
#include "global.h"
#include "macroblock.h"
#include "rdopt_state.h"
#include "slice.h"
#include "vlc.h"
#include "../test_rng.h"

namespace {

class CodingStateJournalTest : public ::testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  Slice slice{};
  DataPartition part{};
  Bitstream bs{};
  std::vector<byte> buffer;
  Macroblock mb{};

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    input->RDOptimization = 1;
    input->SymbolMode = 1;
    input->PartitionMode = 0;
    img->currentPicture = nullptr;
    img->mb_data = &mb;
    img->current_mb_nr = 0;
    img->qp = 28;
    buffer.assign(1 << 20, 0);
    bs.streamBuffer = buffer.data();
    bs.bits_to_go = 8;
    part.bitstream = &bs;
    arienco_begin_encoding(&part.ee_cabac, bs.streamBuffer, &bs.byte_count);
    slice.partArr = &part;
    slice.max_part_nr = 1;
    slice.mot_ctx = create_contexts_MotionInfo();
    slice.tex_ctx = create_contexts_TextureInfo();
    img->currentSlice = &slice;
    init_contexts_from_column(slice.mot_ctx, slice.tex_ctx, 1);
  }

  void TearDown() override
  {
    release_contexts_MotionInfo(slice.mot_ctx);
    release_contexts_TextureInfo(slice.tex_ctx);
    *input = saved_input;
    *img = saved_img;
  }

  ContextModel *contexts(int set) { return set ? (ContextModel *)slice.tex_ctx : (ContextModel *)slice.mot_ctx; }
  static int count(int set)
  {
    return (int)((set ? sizeof(TextureInfoContextSet) : sizeof(MotionInfoContextSet)) / sizeof(ContextModel));
  }

  struct Expected {
    std::vector<uint8_t> mot, tex;
    EncodingEnvironment ee;
    int bytes;
  };

  Expected live()
  {
    Expected e;
    const uint8_t *m = (const uint8_t *)slice.mot_ctx, *t = (const uint8_t *)slice.tex_ctx;
    e.mot.assign(m, m + sizeof(MotionInfoContextSet));
    e.tex.assign(t, t + sizeof(TextureInfoContextSet));
    e.ee = part.ee_cabac;
    e.bytes = bs.byte_count;
    return e;
  }

  void code_bins(Rng &rng, int n)
  {
    for (int k = 0; k < n; k++) {
      const int set = rng.range(0, 3) != 0;   // mostly texture contexts, as residuals are
      arienco_encode_bin(&part.ee_cabac, rng.range(0, 3) == 0, &contexts(set)[rng.range(0, count(set) - 1)]);
    }
  }
};

TEST_F(CodingStateJournalTest, RestoresEqualTheSnapshots)
{
  CodingState *cs[3] = {init_coding_state(), init_coding_state(), init_coding_state()};
  std::vector<Expected> expected(3);
  int stored[3] = {0, 0, 0};
  Rng rng(2024);
  int partial_sized = 0, whole_sized = 0;
  for (int step = 0; step < 6000; step++) {
    const int op = rng.range(0, 9);
    const int k = rng.range(0, 2);
    if (op < 4) {
      // a trial: mostly a few bins, now and then very many (whole copies, a full journal)
      const int n = rng.range(0, 19) == 0 ? rng.range(400, 9000) : rng.range(1, 60);
      (n > 512 ? whole_sized : partial_sized)++;
      code_bins(rng, n);
    } else if (op < 6) {
      store_coding_state(cs[k]);
      expected[k] = live();
      stored[k] = 1;
    } else if (op < 9) {
      if (!stored[k])
        continue;
      restore_coding_state(cs[k]);
      const Expected now = live();
      ASSERT_EQ(now.mot, expected[k].mot) << "step " << step << " snapshot " << k;
      ASSERT_EQ(now.tex, expected[k].tex) << "step " << step << " snapshot " << k;
      ASSERT_EQ(now.ee.low, expected[k].ee.low);
      ASSERT_EQ(now.ee.range, expected[k].ee.range);
      ASSERT_EQ(now.ee.bits_to_follow, expected[k].ee.bits_to_follow);
      ASSERT_EQ(now.bytes, expected[k].bytes);
    } else if (rng.range(0, 9) == 0) {
      // the contexts set afresh (a new slice): the snapshots still hold their own states
      init_contexts_from_column(slice.mot_ctx, slice.tex_ctx, rng.range(0, 3));
    }
  }
  EXPECT_GT(partial_sized, 1000);
  EXPECT_GT(whole_sized, 50);
  for (CodingState *c : cs)
    delete_coding_state(c);
}

// The first and last contexts of each set are put back, with no later snapshot (the plain
// undo) and with one stored inside the trial (the undo that keeps its redo list); a context
// outside the sets keeps what its bins made of it.
TEST_F(CodingStateJournalTest, RestoreReachesTheEndsOfTheSetsAndNothingBeyond)
{
  CodingState *outer = init_coding_state(), *inner = init_coding_state();
  ContextModel outside{};
  outside.state = 20;
  for (int with_inner = 0; with_inner < 2; with_inner++) {
    store_coding_state(outer);
    const Expected expected = live();
    auto ends = [&]() {
      for (int set = 0; set < 2; set++)
        for (int bin = 0; bin < 2; bin++) {
          arienco_encode_bin(&part.ee_cabac, bin, &contexts(set)[0]);
          arienco_encode_bin(&part.ee_cabac, 1 - bin, &contexts(set)[count(set) - 1]);
        }
      arienco_encode_bin(&part.ee_cabac, 1, &outside);
    };
    ends();
    if (with_inner)
      store_coding_state(inner);
    Rng rng(11 + with_inner);
    code_bins(rng, 25);
    ends();
    const ContextModel outside_after = outside;
    ASSERT_NE(live().mot, expected.mot);
    ASSERT_NE(live().tex, expected.tex);
    restore_coding_state(outer);
    const Expected now = live();
    EXPECT_EQ(now.mot, expected.mot) << "with a later snapshot: " << with_inner;
    EXPECT_EQ(now.tex, expected.tex) << "with a later snapshot: " << with_inner;
    EXPECT_EQ(outside.state, outside_after.state);
    EXPECT_EQ(outside.MPS, outside_after.MPS);
  }
  delete_coding_state(outer);
  delete_coding_state(inner);
}

}  // namespace
