// CABAC element writers against the bins they must produce: each element is written into one
// engine and its expected bins, with the contexts named for them, into a twin engine; the two
// streams and context sets must agree.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../../brovan/src/cabac.h"
#include "../../../brovan/src/global.h"
#include "../../../brovan/src/macroblock.h"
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
    img->type = type;
    const int column = type == I_SLICE ? 0 : 1;
    init_contexts_from_column(slice.mot_ctx, slice.tex_ctx, column);
    init_contexts_from_column(twin.mot_ctx, twin.tex_ctx, column);
    std::vector<byte> a(256), b(256);
    int na = 0, nb = 0;
    EncodingEnvironment ea, eb;
    arienco_begin_encoding(&ea, a.data(), &na);
    arienco_begin_encoding(&eb, b.data(), &nb);
    SyntaxElement se{};
    se.val1 = val1;
    se.val2 = val2;
    img->currentSlice = &slice;
    fn(&se, &ea);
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
const Bin T0{2, 0, nullptr}, T1{2, 1, nullptr};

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

}  // namespace
