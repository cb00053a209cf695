// CABAC element writers against the bins they must produce: each element is written into one
// engine and its expected bins, with the contexts named for them, into a twin engine; the two
// streams and context sets must agree.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../../brovan/src/cabac.h"
#include "../../../brovan/src/global.h"
#include "../../../brovan/src/macroblock.h"
#include "../../../brovan/src/mb_access.h"
#include "../../../brovan/src/slice.h"
#include "../../../brovan/src/vlc.h"

namespace {

struct Bin {
  int kind;  // 0 regular, 1 bypass, 2 terminate
  int value;
  ContextModel *(*ctx)(MotionInfoContextSet *, TextureInfoContextSet *);
};

struct ElementFixture : ::testing::Test {
  ImageState saved_img;
  Slice slice{}, twin{};
  std::vector<Macroblock> mbs = std::vector<Macroblock>(4);
  void SetUp() override
  {
    saved_img = *img;
    memset(img, 0, sizeof *img);
    img->qp = 26;
    img->mb_data = mbs.data();
    img->current_mb_nr = 0;
    img->yuv_format = 1;
    slice.mot_ctx = create_contexts_MotionInfo();
    slice.tex_ctx = create_contexts_TextureInfo();
    twin.mot_ctx = create_contexts_MotionInfo();
    twin.tex_ctx = create_contexts_TextureInfo();
  }
  void TearDown() override
  {
    release_contexts_MotionInfo(slice.mot_ctx);
    release_contexts_TextureInfo(slice.tex_ctx);
    release_contexts_MotionInfo(twin.mot_ctx);
    release_contexts_TextureInfo(twin.tex_ctx);
    *img = saved_img;
  }
  // Writes se with fn and the expected bins; both streams must be equal.
  void check(int type, int val1, int val2, void (*fn)(SyntaxElement *, EncodingEnvironment *),
             const std::vector<Bin> &bins)
  {
    check_elements(type, {{val1, val2}}, fn, bins);
  }
  void check_elements(int type, const std::vector<std::pair<int, int>> &elements,
                      void (*fn)(SyntaxElement *, EncodingEnvironment *), const std::vector<Bin> &bins,
                      int context = 0)
  {
    const int val1 = elements[0].first;
    img->type = type;
    const int column = type == I_SLICE ? 0 : 1;
    init_contexts_from_column(slice.mot_ctx, slice.tex_ctx, column);
    init_contexts_from_column(twin.mot_ctx, twin.tex_ctx, column);
    std::vector<byte> a(256), b(256);
    int na = 0, nb = 0;
    EncodingEnvironment ea, eb;
    arienco_begin_encoding(&ea, a.data(), &na);
    arienco_begin_encoding(&eb, b.data(), &nb);
    img->currentSlice = &slice;
    for (const auto &e : elements) {
      SyntaxElement se{};
      se.val1 = e.first;
      se.val2 = e.second;
      se.context = context;
      fn(&se, &ea);
    }
    for (const Bin &x : bins) {
      if (x.kind == 0)
        arienco_encode_bin(&eb, x.value, x.ctx(twin.mot_ctx, twin.tex_ctx));
      else if (x.kind == 1)
        arienco_encode_bypass_bin(&eb, x.value);
      else
        arienco_encode_terminate_bin(&eb, x.value);
    }
    EXPECT_EQ(ea.bin_count_low + 8 * ea.bin_count_high, (int)bins.size()) << "value " << val1;
    arienco_encode_terminate_bin(&ea, 1);
    arienco_encode_terminate_bin(&eb, 1);
    arienco_finish_encoding(&ea);
    arienco_finish_encoding(&eb);
    a.resize(na);
    b.resize(nb);
    EXPECT_EQ(a, b) << "value " << val1;
    EXPECT_EQ(0, memcmp(slice.mot_ctx, twin.mot_ctx, sizeof(MotionInfoContextSet))) << "value " << val1;
    EXPECT_EQ(0, memcmp(slice.tex_ctx, twin.tex_ctx, sizeof(TextureInfoContextSet))) << "value " << val1;
  }
};

#define MB(r, k) [](MotionInfoContextSet *m, TextureInfoContextSet *) { return &m->mb_type_contexts[r][k]; }
#define DQ(k) [](MotionInfoContextSet *m, TextureInfoContextSet *) { return &m->delta_qp_contexts[k]; }
#define MV0(k) [](MotionInfoContextSet *m, TextureInfoContextSet *) { return &m->mv_res_contexts[0][k]; }
#define MV1(k) [](MotionInfoContextSet *m, TextureInfoContextSet *) { return &m->mv_res_contexts[1][k]; }
#define CBF(r, k) [](MotionInfoContextSet *, TextureInfoContextSet *t) { return &t->bcbp_contexts[r][k]; }
#define SIG(r, k) [](MotionInfoContextSet *, TextureInfoContextSet *t) { return &t->map_contexts[r][k]; }
#define LAST(r, k) [](MotionInfoContextSet *, TextureInfoContextSet *t) { return &t->last_contexts[r][k]; }
#define ONE(r, k) [](MotionInfoContextSet *, TextureInfoContextSet *t) { return &t->one_contexts[r][k]; }
#define ABS(r, k) [](MotionInfoContextSet *, TextureInfoContextSet *t) { return &t->abs_contexts[r][k]; }
const Bin T0{2, 0, nullptr}, T1{2, 1, nullptr}, BY0{1, 0, nullptr}, BY1{1, 1, nullptr};

TEST_F(ElementFixture, MbTypeOfISlices)
{
  // I_16x16, prediction mode 2, chroma cbp 1, luma cbp 0
  check(I_SLICE, 7, 0, writeMB_typeInfo_CABAC,
        {{0, 1, MB(0, 0)}, T0, {0, 0, MB(0, 4)}, {0, 1, MB(0, 5)}, {0, 0, MB(0, 6)}, {0, 1, MB(0, 7)}, {0, 0, MB(0, 8)}});
  check(I_SLICE, 25, 0, writeMB_typeInfo_CABAC, {{0, 1, MB(0, 0)}, T1});
  check(I_SLICE, 0, 0, writeMB_typeInfo_CABAC, {{0, 0, MB(0, 0)}});
}

TEST_F(ElementFixture, MbTypeOfPAndBSlices)
{
  check(P_SLICE, 31, 0, writeMB_typeInfo_CABAC, {{0, 1, MB(1, 4)}, {0, 1, MB(1, 7)}, T1});
  check(P_SLICE, 2, 0, writeMB_typeInfo_CABAC, {{0, 0, MB(1, 4)}, {0, 1, MB(1, 5)}, {0, 1, MB(1, 7)}});
  check(B_SLICE, 22, 0, writeMB_typeInfo_CABAC,
        {{0, 1, MB(2, 0)}, {0, 1, MB(2, 4)}, {0, 1, MB(2, 5)}, {0, 1, MB(2, 6)}, {0, 1, MB(2, 6)}, {0, 1, MB(2, 6)}});
  check(B_SLICE, 12, 0, writeMB_typeInfo_CABAC,
        {{0, 1, MB(2, 0)}, {0, 1, MB(2, 4)}, {0, 1, MB(2, 5)}, {0, 0, MB(2, 6)}, {0, 0, MB(2, 6)}, {0, 0, MB(2, 6)},
         {0, 0, MB(2, 6)}});
  check(B_SLICE, 23, 0, writeMB_typeInfo_CABAC,
        {{0, 1, MB(2, 0)}, {0, 1, MB(2, 4)}, {0, 1, MB(2, 5)}, {0, 1, MB(2, 6)}, {0, 0, MB(2, 6)}, {0, 1, MB(2, 6)},
         {0, 0, MB(2, 6)}});
}

TEST_F(ElementFixture, QpDeltaAndMvd)
{
  check(I_SLICE, 0, 0, cabac_write_dquant, {{0, 0, DQ(0)}});
  check(I_SLICE, -1, 0, cabac_write_dquant, {{0, 1, DQ(0)}, {0, 1, DQ(2)}, {0, 0, DQ(3)}});
  // mvd 9, horizontal, no neighbours: 1, eight ones, Exp-Golomb order 3 of 0, sign 0
  check(P_SLICE, 9, 0, cabac_write_mvd,
        {{0, 1, MV0(0)}, {0, 1, MV1(0)}, {0, 1, MV1(1)}, {0, 1, MV1(2)}, {0, 1, MV1(3)}, {0, 1, MV1(3)},
         {0, 1, MV1(3)}, {0, 1, MV1(3)}, {0, 1, MV1(3)}, {1, 0, nullptr}, {1, 0, nullptr}, {1, 0, nullptr},
         {1, 0, nullptr}, {1, 0, nullptr}});
}

#define CIPR(k) [](MotionInfoContextSet *, TextureInfoContextSet *t) { return &t->cipr_contexts[k]; }

TEST_F(ElementFixture, ChromaModeContextCountsOnlyIntraNeighbours)
{
  // Left an intra macroblock in mode 1, above an inter macroblock whose decision left mode 3
  // behind: only the left one counts (context 1). Mode 2 is 1, then the truncated unary 1, 0.
  mbs[0].mb_type = I4MB;
  mbs[0].chroma_intra_mode = 1;
  mbs[1].mb_type = 1;
  mbs[1].chroma_intra_mode = 3;
  mbs[2].mb_left = &mbs[0];
  mbs[2].mb_up = &mbs[1];
  img->current_mb_nr = 2;
  check(P_SLICE, 2, 0, cabac_write_chroma_pred_mode, {{0, 1, CIPR(1)}, {0, 1, CIPR(3)}, {0, 0, CIPR(3)}});
  // An I_PCM neighbour counts as DC too.
  mbs[1].mb_type = IPCM;
  check(P_SLICE, 0, 0, cabac_write_chroma_pred_mode, {{0, 0, CIPR(1)}});
  mbs[1].mb_type = I16MB;
  check(P_SLICE, 0, 0, cabac_write_chroma_pred_mode, {{0, 0, CIPR(2)}});
}

#define T8(k) [](MotionInfoContextSet *m, TextureInfoContextSet *) { return &m->transform_size_contexts[k]; }

TEST_F(ElementFixture, TransformFlagContextSeesOnlyFlagsThatWereCoded)
{
  // Left: an inter 16x16 macroblock whose record says 8x8 but which has no coded luma, so it
  // carried no flag (a decoder infers 0). Above: an inter macroblock that carried flag 1.
  mbs[0].mb_type = 1;
  mbs[0].cbp = 16;
  mbs[0].luma_transform_size_8x8_flag = 1;
  mbs[1].mb_type = 1;
  mbs[1].cbp = 1;
  mbs[1].luma_transform_size_8x8_flag = 1;
  mbs[2].mb_left = &mbs[0];
  mbs[2].mb_up = &mbs[1];
  mbs[2].luma_transform_size_8x8_flag = 1;
  img->current_mb_nr = 2;
  check(P_SLICE, 1, 0, cabac_write_transform8x8_flag, {{0, 1, T8(1)}});
  // With coded luma on the left both count; an I_16x16 or sub-8x8 neighbour never does.
  mbs[0].cbp = 2;
  check(P_SLICE, 1, 0, cabac_write_transform8x8_flag, {{0, 1, T8(2)}});
  mbs[0].mb_type = I16MB;
  mbs[1].mb_type = MB_P8x8;
  mbs[1].no_sub_8x8_partitions = 0;
  check(P_SLICE, 1, 0, cabac_write_transform8x8_flag, {{0, 1, T8(0)}});
}

// Luma 4x4 blocks (category 5) at block (1, 1) of an intra macroblock whose other blocks
// have no coefficients: the coded_block_flag context is 0.
struct ResidualFixture : ElementFixture {
  void SetUp() override
  {
    ElementFixture::SetUp();
    img->PicWidthInMbs = 1;
    img->PicSizeInMbs = img->FrameSizeInMbs = 1;
    img->width = 16;
    img->height = 16;
    img->structure = FRAME;
    mbs[0].slice_nr = 0;
    mbs[0].mb_type = I4MB;
    mbs[0].cbf_bits = 0;
    set_mb_neighbours();
    img->cur_block_x = img->cur_block_y = 1;
    img->cur_block_is_intra = 1;
  }
};

TEST_F(ResidualFixture, EmptyBlockWritesOnlyTheFlag)
{
  check_elements(I_SLICE, {{0, 0}}, cabac_write_run_level, {{0, 0, CBF(4, 0)}}, 5);
  EXPECT_EQ(mbs[0].cbf_bits, 0u);
}

TEST_F(ResidualFixture, SingleLevelAtTheStart)
{
  check_elements(I_SLICE, {{1, 0}, {0, 0}}, cabac_write_run_level,
                 {{0, 1, CBF(4, 0)}, {0, 1, SIG(5, 0)}, {0, 1, LAST(5, 0)}, {0, 0, ONE(4, 1)}, BY0}, 5);
  EXPECT_EQ(mbs[0].cbf_bits, (uint64_t)1 << (1 + 1 + 4));
}

TEST_F(ResidualFixture, OnlyTheLastPosition)
{
  std::vector<Bin> bins = {{0, 1, CBF(4, 0)}};
  static ContextModel *(*sig[15])(MotionInfoContextSet *, TextureInfoContextSet *) = {
      SIG(5, 0), SIG(5, 1), SIG(5, 2), SIG(5, 3), SIG(5, 4), SIG(5, 5), SIG(5, 6), SIG(5, 7),
      SIG(5, 8), SIG(5, 9), SIG(5, 10), SIG(5, 11), SIG(5, 12), SIG(5, 13), SIG(5, 14)};
  for (int i = 0; i < 15; i++)
    bins.push_back({0, 0, sig[i]});
  bins.push_back({0, 0, ONE(4, 1)});
  bins.push_back(BY1);
  check_elements(I_SLICE, {{-1, 15}, {0, 0}}, cabac_write_run_level, bins, 5);
}

TEST_F(ResidualFixture, LevelContextsFollowTheLevelsWritten)
{
  // positions 0, 1, 2 hold -2, 1, 3: from the end 3, 1, -2
  check_elements(I_SLICE, {{-2, 0}, {1, 0}, {3, 0}, {0, 0}}, cabac_write_run_level,
                 {{0, 1, CBF(4, 0)},
                  {0, 1, SIG(5, 0)}, {0, 0, LAST(5, 0)}, {0, 1, SIG(5, 1)}, {0, 0, LAST(5, 1)},
                  {0, 1, SIG(5, 2)}, {0, 1, LAST(5, 2)},
                  {0, 1, ONE(4, 1)}, {0, 1, ABS(4, 0)}, {0, 0, ABS(4, 0)}, BY0,
                  {0, 0, ONE(4, 0)}, BY0,
                  {0, 1, ONE(4, 0)}, {0, 0, ABS(4, 1)}, BY1},
                 5);
}

TEST_F(ResidualFixture, LevelFifteenUsesTheExpGolombSuffix)
{
  std::vector<Bin> bins = {{0, 1, CBF(4, 0)}, {0, 1, SIG(5, 0)}, {0, 1, LAST(5, 0)}, {0, 1, ONE(4, 1)}};
  for (int i = 0; i < 13; i++)
    bins.push_back({0, 1, ABS(4, 0)});
  bins.push_back(BY0);  // Exp-Golomb order 0 of 0
  bins.push_back(BY0);  // sign
  check_elements(I_SLICE, {{15, 0}, {0, 0}}, cabac_write_run_level, bins, 5);
}

// Our departure: an 8x8 luma block (category 2) carries a coded_block_flag too, and a coded
// one marks all four of its 4x4 blocks. Block (0, 0) of the first macroblock of an intra
// picture sees two unavailable neighbours, each counting as coded.
TEST_F(ResidualFixture, Luma8x8BlockCarriesACodedBlockFlag)
{
  img->cur_block_x = img->cur_block_y = 0;
  check_elements(I_SLICE, {{0, 0}}, cabac_write_run_level, {{0, 0, CBF(2, 3)}}, 2);
  EXPECT_EQ(mbs[0].cbf_bits, 0u);
  check_elements(I_SLICE, {{2, 9}, {0, 0}}, cabac_write_run_level,
                 {{0, 1, CBF(2, 3)},
                  {0, 0, SIG(2, 0)}, {0, 0, SIG(2, 1)}, {0, 0, SIG(2, 2)}, {0, 0, SIG(2, 3)}, {0, 0, SIG(2, 4)},
                  {0, 0, SIG(2, 5)}, {0, 0, SIG(2, 5)}, {0, 0, SIG(2, 4)}, {0, 0, SIG(2, 4)},
                  {0, 1, SIG(2, 3)}, {0, 1, LAST(2, 1)},
                  {0, 1, ONE(2, 1)}, {0, 0, ABS(2, 0)}, BY0},
                 2);
  EXPECT_EQ(mbs[0].cbf_bits, (uint64_t)((1 << 1) | (1 << 2) | (1 << 5) | (1 << 6)));
}

}  // namespace
