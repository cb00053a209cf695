// The CABAC decoding engine, the shared (m, n) tables and the element readers. Bit strings come
// from a small arithmetic encoder written here after the standard's encoding process, so the
// tests state the bins and contexts and check what the decoder makes of them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "../../../common/cabac_tables.h"
#include "arideco.h"
#include "cabac.h"
#include "test_cabac_encoder.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Engine

struct Engine {
  std::vector<uint8_t> buf;
  int pos = 0;
  DecodingEnvironment dep{};
  void start(const std::vector<uint8_t> &data, int first = 0)
  {
    buf = data;
    buf.resize(data.size() + 16, 0);
    arideco_begin_decoding(&dep, buf.data(), first, &pos, I_SLICE);
    dep.data_length = (int)data.size();
  }
};

TEST(ArithmeticDecoder, StartsNineBitsIn)
{
  Engine e;
  e.start({0x12, 0x34, 0x56, 0x78}, 1);
  EXPECT_EQ(e.pos, 3);
  EXPECT_EQ(e.dep.bits_left, 7);
  EXPECT_EQ(e.dep.range, 510u);
  EXPECT_EQ(e.dep.value, (0x34u << 1) | 0);   // 0x34 then the top bit of 0x56
  EXPECT_EQ(arideco_count_read_bits(&e.dep), 8 * 3 - 7 - 16);
}

TEST(ArithmeticDecoder, LoneEndOfSliceBin)
{
  // the encoder's bytes for a slice whose only bin is end_of_slice_flag 1
  Engine e;
  e.start({0xFE, 0x80});
  EXPECT_EQ(arideco_decode_terminate_bin(&e.dep), 1);
  EXPECT_EQ(e.pos, 2);   // the stop bit's byte is the last one touched
}

TEST(ArithmeticDecoder, TerminateAtRangeMinusTwo)
{
  Engine e;
  e.start({0, 0, 0, 0});
  e.dep.value = e.dep.range - 2;
  EXPECT_EQ(arideco_decode_terminate_bin(&e.dep), 1);
  e.dep.value = e.dep.range - 3;
  EXPECT_EQ(arideco_decode_terminate_bin(&e.dep), 0);
  EXPECT_EQ(e.dep.range, 508u);
}

// The decoding of one regular bin as the standard's flow chart states it, one bit at a time.
static int model_regular_bin(DecodingEnvironment *dep, ContextModel *ctx)
{
  const uint32_t lps = cabac_range_lps[ctx->state][(dep->range >> 6) & 3];
  dep->range -= lps;
  int bin;
  if (dep->value < dep->range) {
    bin = ctx->mps;
    ctx->state = cabac_next_state_mps[ctx->state];
  } else {
    dep->value -= dep->range;
    dep->range = lps;
    bin = 1 - ctx->mps;
    if (ctx->state == 0)
      ctx->mps = (uint16_t)(1 - ctx->mps);
    ctx->state = cabac_next_state_lps[ctx->state];
  }
  while (dep->range < 256) {
    dep->range <<= 1;
    dep->value = (dep->value << 1) | arideco_take_bits(dep, 1);
  }
  return bin;
}

// Every state a context can reach (initialisation and transitions stay below 63), both MPS
// values, every range and offsets across it, at every bit position of
// the byte at hand and on the last bytes of the data: bin, context, engine and the bytes taken
// as the model has them.
TEST(ArithmeticDecoder, RegularBinAsTheFlowChart)
{
  std::vector<uint8_t> data = {0xA5, 0x3C, 0x0F, 0xF0, 0x96, 0x69, 0x01};
  const int size = (int)data.size();
  data.resize(data.size() + 16, 0);
  int differences = 0;
  for (int bits_left = 0; bits_left <= 8; bits_left++)
    for (int at_end = 0; at_end <= 1; at_end++)
      for (uint32_t range = 256; range <= 510; range++)
        for (uint32_t value = 0; value < range; value += (value % 7 == 0 ? 1 : 13))
          for (int state = 0; state < 63; state++)
            for (int mps = 0; mps <= 1; mps++) {
              int pos_a = at_end ? size - 1 : 2, pos_b = pos_a;
              DecodingEnvironment a{};
              a.code_buffer = data.data();
              a.data_length = size;
              a.current_byte = data[1];
              a.bits_left = bits_left;
              a.range = range;
              a.value = value;
              DecodingEnvironment b = a;
              a.code_length = &pos_a;
              b.code_length = &pos_b;
              ContextModel ca{(uint16_t)state, (uint16_t)mps}, cb = ca;
              const int got = arideco_decode_regular_bin(&a, &ca);
              const int want = model_regular_bin(&b, &cb);
              if ((got != want || ca.state != cb.state || ca.mps != cb.mps || a.range != b.range ||
                   a.value != b.value || a.bits_left != b.bits_left || a.current_byte != b.current_byte ||
                   pos_a != pos_b) &&
                  differences++ < 5)
                ADD_FAILURE() << "state " << state << " mps " << mps << " range " << range << " value " << value
                              << " bits_left " << bits_left << " at_end " << at_end;
            }
  EXPECT_EQ(differences, 0);
}

TEST(ArithmeticDecoder, LpsInStateZeroFlipsTheMps)
{
  Engine e;
  e.start({0xFF, 0xFF, 0xFF, 0xFF});   // the largest offset: the LPS comes out
  ContextModel ctx{0, 1};
  EXPECT_EQ(arideco_decode_regular_bin(&e.dep, &ctx), 0);
  EXPECT_EQ(ctx.mps, 0);
  EXPECT_EQ(ctx.state, 0);
  EXPECT_GE(e.dep.range, 256u);
}

TEST(ArithmeticDecoder, ContextInitialisation)
{
  struct Case {
    int m, n, qp, state, mps;
  } cases[] = {
      {0, 64, 30, 0, 1},   {0, 63, 30, 0, 0},   {20, -15, 26, 46, 0}, {-28, 127, 26, 17, 1},
      {20, -15, -6, 62, 0},   // a negative slice QP counts as 0: preCtxState clipped to 1
      {0, 0, 40, 62, 0},      {102, -94, 51, 62, 1}, {-78, 127, 51, 62, 0},
  };
  for (const Case &c : cases) {
    ContextModel ctx{99, 7};
    arideco_init_context_qp(&ctx, c.m, c.n, c.qp);
    EXPECT_EQ(ctx.state, c.state) << c.m << "," << c.n << " qp " << c.qp;
    EXPECT_EQ(ctx.mps, c.mps) << c.m << "," << c.n << " qp " << c.qp;
  }
}

// Random regular, bypass and terminating bins survive the round trip through the encoder.
TEST(ArithmeticDecoder, RandomBinsRoundTrip)
{
  std::mt19937 rng(5);
  for (int trial = 0; trial < 20; trial++) {
    ContextModel enc_ctx[8], dec_ctx[8];
    for (int i = 0; i < 8; i++) {
      arideco_init_context_qp(&enc_ctx[i], (int)(rng() % 60) - 30, (int)(rng() % 120), 26);
      dec_ctx[i] = enc_ctx[i];
    }
    struct Bin {
      int kind, ctx, value;
    };
    std::vector<Bin> bins;
    TestEncoder enc;
    int n = 200 + (int)(rng() % 800);
    for (int i = 0; i < n; i++) {
      Bin b{(int)(rng() % 10), (int)(rng() % 8), 0};
      // skewed bins so that the contexts move towards both ends
      b.value = (int)(rng() % 100) < 15 + 10 * b.ctx ? 1 : 0;
      if (b.kind < 7)
        enc.decision(&enc_ctx[b.ctx], b.value);
      else if (b.kind < 9)
        enc.bypass(b.value);
      else {
        b.value = 0;
        enc.terminate(0);
      }
      bins.push_back(b);
    }
    enc.terminate(1);
    Engine e;
    std::vector<uint8_t> data = enc.bytes();
    e.start(data);
    for (const Bin &b : bins) {
      int got = b.kind < 7 ? arideco_decode_regular_bin(&e.dep, &dec_ctx[b.ctx])
              : b.kind < 9 ? arideco_decode_bypass_bin(&e.dep) : arideco_decode_terminate_bin(&e.dep);
      ASSERT_EQ(got, b.value);
    }
    EXPECT_EQ(arideco_decode_terminate_bin(&e.dep), 1);
    EXPECT_EQ(e.pos, (int)data.size());   // never past the stop bit's byte
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(dec_ctx[i].state, enc_ctx[i].state);
      EXPECT_EQ(dec_ctx[i].mps, enc_ctx[i].mps);
    }
  }
}

// The decoding process of the standard bit by bit, as a model: a bit is taken from the next
// byte only when one is needed, so the engine's byte position after every bin is known.
struct ModelEngine {
  const uint8_t *data;
  int pos = 0, bits_left = 0;
  uint32_t byte = 0, range = 510, value = 0;
  uint32_t bit()
  {
    if (bits_left == 0) {
      byte = data[pos++];
      bits_left = 8;
    }
    return (byte >> --bits_left) & 1;
  }
  void start()
  {
    for (int i = 0; i < 9; i++)
      value = (value << 1) | bit();
  }
  void renormalise()
  {
    while (range < 256) {
      range <<= 1;
      value = (value << 1) | bit();
    }
  }
  int regular(ContextModel *ctx)
  {
    const uint32_t lps = cabac_range_lps[ctx->state][(range >> 6) & 3];
    range -= lps;
    int bin;
    if (value < range) {
      bin = ctx->mps;
      ctx->state = cabac_next_state_mps[ctx->state];
    } else {
      value -= range;
      range = lps;
      bin = 1 - ctx->mps;
      if (ctx->state == 0)
        ctx->mps = (uint16_t)(1 - ctx->mps);
      ctx->state = cabac_next_state_lps[ctx->state];
    }
    renormalise();
    return bin;
  }
  int bypass()
  {
    value = (value << 1) | bit();
    if (value >= range) {
      value -= range;
      return 1;
    }
    return 0;
  }
  int terminate()
  {
    range -= 2;
    if (value >= range)
      return 1;
    renormalise();
    return 0;
  }
};

// Arbitrary bytes (not only what an encoder makes) through the engine and the model side by
// side: after every bin the value, the range and the bytes taken agree, however the bits of a
// renormalisation fall across byte boundaries.
TEST(ArithmeticDecoder, EngineTakesBitsAsTheModelDoes)
{
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; trial++) {
    std::vector<uint8_t> data(600);
    for (uint8_t &b : data)   // runs of zero and one bits as well as noise
      b = trial % 4 == 0 ? 0 : trial % 4 == 1 ? 0xff : (uint8_t)rng();
    Engine e;
    e.start(data);
    ModelEngine m{e.buf.data()};
    m.start();
    ContextModel ctx[6], model_ctx[6];
    for (int i = 0; i < 6; i++) {
      arideco_init_context_qp(&ctx[i], (int)(rng() % 60) - 30, (int)(rng() % 120), 26);
      model_ctx[i] = ctx[i];
    }
    for (int i = 0; i < 3000 && m.pos < (int)data.size() - 2; i++) {
      const int kind = (int)(rng() % 16), c = (int)(rng() % 6);
      int got, want;
      if (kind < 12) {
        got = arideco_decode_regular_bin(&e.dep, &ctx[c]);
        want = m.regular(&model_ctx[c]);
      } else if (kind < 15) {
        got = arideco_decode_bypass_bin(&e.dep);
        want = m.bypass();
      } else {
        want = m.terminate();
        if (want)
          break;
        got = arideco_decode_terminate_bin(&e.dep);
      }
      ASSERT_EQ(got, want) << "trial " << trial << " bin " << i;
      ASSERT_EQ(e.dep.range, m.range) << "trial " << trial << " bin " << i;
      ASSERT_EQ(e.dep.value, m.value) << "trial " << trial << " bin " << i;
      ASSERT_EQ(e.pos, m.pos) << "trial " << trial << " bin " << i;
      ASSERT_EQ(e.dep.bits_left, m.bits_left) << "trial " << trial << " bin " << i;
      ASSERT_EQ(ctx[c].state, model_ctx[c].state);
      ASSERT_EQ(ctx[c].mps, model_ctx[c].mps);
    }
  }
}

TEST(ArithmeticDecoderDeath, DataEndBeforeTheSliceEnds)
{
  EXPECT_EXIT(
      {
        Engine e;
        e.start({0x00, 0x00});
        for (int i = 0; i < 100; i++)
          arideco_decode_bypass_bin(&e.dep);
      },
      ::testing::ExitedWithCode(500 & 255), "CABAC slice data end");
}

// ---------------------------------------------------------------------------------------------
// Tables

int pair_m(int col, int ctx) { return cabac_ctxidx_mn[col][ctx][0]; }
int pair_n(int col, int ctx) { return cabac_ctxidx_mn[col][ctx][1]; }

TEST(CabacTables, UnusedEntriesAndValueRanges)
{
  int min_m = 0, max_m = 0, min_n = 127, max_n = 0;
  for (int col = 0; col < 4; col++)
    for (int ctx = 0; ctx < CABAC_NUM_CTXIDX; ctx++) {
      int m = pair_m(col, ctx), n = pair_n(col, ctx);
      bool none = ctx == 276 || (col == 0 && ctx >= 11 && ctx <= 59);
      if (none) {
        EXPECT_TRUE(m == 0 && n == 64) << "col " << col << " ctxIdx " << ctx;
        continue;
      }
      // (0, 64) and (0, 0) are typing slips but for the few the standard has
      if (m == 0 && n == 64) {
        EXPECT_TRUE(col == 1 && ctx == 254) << "col " << col << " ctxIdx " << ctx;
      }
      if (m == 0 && n == 0) {
        EXPECT_TRUE(col == 2 && (ctx == 179 || ctx == 193)) << "col " << col << " ctxIdx " << ctx;
      }
      min_m = std::min(min_m, m);
      max_m = std::max(max_m, m);
      min_n = std::min(min_n, n);
      max_n = std::max(max_n, n);
    }
  EXPECT_EQ(min_m, -78);
  EXPECT_EQ(max_m, 102);
  EXPECT_EQ(min_n, -94);
  EXPECT_EQ(max_n, 127);
}

TEST(CabacTables, Anchors)
{
  struct Anchor {
    int col, ctx, m, n;
  } anchors[] = {
      {0, 0, 20, -15},    {3, 10, 7, 51},      {1, 11, 23, 33},     {3, 11, 29, 16},    {2, 23, 10, 54},
      {1, 30, -46, 127},  {3, 53, -1, 101},    {2, 59, 0, 61},      {0, 60, 0, 41},     {3, 69, 3, 62},
      {0, 70, 0, 11},     {2, 70, 13, 15},     {0, 104, -22, 125},  {3, 104, -13, 98},  {0, 105, -7, 93},
      {2, 116, -78, 127}, {3, 165, -22, 127},  {0, 166, 24, 0},     {2, 178, 102, -94}, {3, 226, -24, 127},
      {0, 227, -3, 71},   {1, 275, -8, 85},    {3, 227, -24, 115},  {0, 277, -6, 93},   {2, 337, 18, 50},
      {3, 337, 25, 42},   {0, 338, 15, 6},     {1, 398, 11, 86},    {3, 398, 25, 61},   {0, 399, 31, 21},
      {3, 401, 17, 61},   {0, 402, -17, 120},  {1, 435, -8, 76},    {0, 436, -14, 106}, {0, 459, 14, 67},
      {3, 459, 20, 64},
  };
  for (const Anchor &a : anchors) {
    EXPECT_EQ(pair_m(a.col, a.ctx), a.m) << "col " << a.col << " ctxIdx " << a.ctx;
    EXPECT_EQ(pair_n(a.col, a.ctx), a.n) << "col " << a.col << " ctxIdx " << a.ctx;
  }
  // columns that the standard shares: 0..10 and 60..69 for all, P and B 8x8 field rows = frame rows
  for (int col = 1; col < 4; col++) {
    for (int ctx = 0; ctx <= 69; ctx += ctx == 10 ? 50 : 1) {
      EXPECT_EQ(pair_m(col, ctx), pair_m(0, ctx)) << ctx;
      EXPECT_EQ(pair_n(col, ctx), pair_n(0, ctx)) << ctx;
    }
    for (int k = 0; k < 24; k++) {
      EXPECT_EQ(pair_m(col, 436 + k), pair_m(col, 402 + k)) << col << " " << k;
      EXPECT_EQ(pair_n(col, 436 + k), pair_n(col, 402 + k)) << col << " " << k;
    }
    // the B intra suffix contexts 33..35 start as the P ones 18..20
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(pair_m(col, 33 + k) * 1000 + pair_n(col, 33 + k), pair_m(col, 18 + k) * 1000 + pair_n(col, 18 + k));
  }
}

TEST(CabacTables, ContextArrayLayout)
{
  const CabacInitColumn &i_col = cabac_init_columns[0];
  const CabacInitColumn &p2 = cabac_init_columns[3];
  EXPECT_EQ(i_col.mb_type[0][0][0], 20);
  EXPECT_EQ(i_col.mb_type[0][8][0], 7);     // ctxIdx 10
  EXPECT_EQ(i_col.mb_type[0][3][1], 64);    // unused
  EXPECT_EQ(i_col.mb_type[2][0][1], 64);    // no B types in I slices
  EXPECT_EQ(p2.mb_type[1][0][0], 29);       // ctxIdx 11 of cabac_init_idc 2
  EXPECT_EQ(p2.mb_type[1][10][0], 5);       // ctxIdx 20
  EXPECT_EQ(p2.mb_type[2][7][0], 20);       // ctxIdx 24
  EXPECT_EQ(p2.mb_type[0][0][1], 64);       // no I-slice types in P and B slices
  EXPECT_EQ(p2.mvd[0][5][0], 1);            // ctxIdx 47
  EXPECT_EQ(p2.mvd[1][8][1], 101);          // ctxIdx 53
  EXPECT_EQ(i_col.mvd[1][8][1], 64);
  EXPECT_EQ(p2.ref_idx[1][0][1], 64);
  EXPECT_EQ(i_col.cbf[0][0][0], -17);       // ctxIdx 85
  EXPECT_EQ(i_col.cbf[2][0][1], 64);        // 8x8 flags start from (0, 64)
  EXPECT_EQ(i_col.cbf[14][3][0], i_col.cbf[4][3][0]);
  EXPECT_EQ(i_col.cbf[15][0][1], 64);
  EXPECT_EQ(i_col.sig[1][0][1], 64);        // AC blocks have no position 0
  EXPECT_EQ(i_col.sig[1][1][0], 1);         // ctxIdx 120
  EXPECT_EQ(i_col.sig[18][14][0], i_col.sig[2][14][0]);
  EXPECT_EQ(i_col.sig[19][0][1], 64);
  EXPECT_EQ(i_col.level_abs[5][4][1], 64);  // chroma DC has four
  EXPECT_EQ(i_col.level_one[14][0][0], i_col.level_one[4][0][0]);
  // field rows: own categories from their own column, the extra planes' from the rows after
  EXPECT_EQ(i_col.field_sig[0][0][0], -6);                                  // 277, I
  struct FieldCase {
    int column, array, category, k, ctx, source;
  } field_cases[] = {
      {0, CABAC_ARR_FIELD_SIG, 10, 0, 436, 1},    // row 10: category 2 of cabac_init_idc 0
      {0, CABAC_ARR_FIELD_SIG, 12, 0, -1, 1},     // row 12: category 4, no pairs
      {0, CABAC_ARR_FIELD_SIG, 15, 1, 324, 1},    // row 15: category 7 from position 1
      {0, CABAC_ARR_FIELD_SIG, 16, 0, 277, 2},    // row 16: category 0 of cabac_init_idc 1
      {0, CABAC_ARR_FIELD_LAST, 10, 8, 459, 1},
      {3, CABAC_ARR_FIELD_SIG, 10, 2, 453, 0},    // row 34: the last rows of the I column
      {2, CABAC_ARR_FIELD_LAST, 16, 0, -1, 2},    // row 64: past the run
      {3, CABAC_ARR_FIELD_LAST, 10, 0, -1, 3},
      {1, CABAC_ARR_FIELD_SIG, 8, 0, -1, 1},      // categories 8 and 9 never have pairs
      {1, CABAC_ARR_FIELD_LAST, 5, 14, 381, 1},
  };
  // Each element holds the pair of its ctxIdx from its source column, (0, 64) for none.
  for (const FieldCase &f : field_cases) {
    const CabacInitColumn &col = cabac_init_columns[f.column];
    const int *pair = (f.array == CABAC_ARR_FIELD_SIG ? col.field_sig : col.field_last)[f.category][f.k];
    const int m = f.ctx < 0 ? 0 : cabac_ctxidx_mn[f.source][f.ctx][0];
    const int n = f.ctx < 0 ? 64 : cabac_ctxidx_mn[f.source][f.ctx][1];
    EXPECT_EQ(pair[0], m) << f.column << " " << f.array << " " << f.category << " " << f.k;
    EXPECT_EQ(pair[1], n) << f.column << " " << f.array << " " << f.category << " " << f.k;
    // The case tells a pair taken from the wrong column.
    if (f.ctx >= 0 && f.source != f.column) {
      EXPECT_TRUE(cabac_ctxidx_mn[f.column][f.ctx][0] != m || cabac_ctxidx_mn[f.column][f.ctx][1] != n)
          << f.column << " " << f.category << " " << f.k;
    }
  }
  EXPECT_EQ(i_col.field_sig[10][0][0], cabac_ctxidx_mn[1][436][0]);
  EXPECT_EQ(i_col.field_sig[10][0][1], cabac_ctxidx_mn[1][436][1]);
  EXPECT_EQ(p2.field_sig[10][2][1], cabac_ctxidx_mn[0][453][1]);
  EXPECT_EQ(p2.field_last[10][0][1], 64);
}

}   // namespace
