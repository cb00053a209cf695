// The arithmetic encoder against a decoder written here from the standard's decoding process,
// and the engine's fixed outputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../../brovan/src/biaenc.h"
#include "../../../brovan/src/global.h"
#include "../../../common/cabac_tables.h"

namespace {

// Checks the CABAC engine by decoding its output with a small separate decoder and by comparing
// fixed bytes, states and bit counts. The decoder runs in step with the encoder: start() comes
// first, then decision(), bypass() or terminate() in the order the bins were coded, from equal
// starting contexts, because the stream does not say which kind of bin comes next. The engine
// works on globals, so the fixture swaps img and stats, while the tests set arienco_rate_only and
// context_bin_counting around the calls that need them. The last test carries the picture's bin
// count on into the minimum NAL size.
struct RefDecoder {
  const std::vector<byte> *data;
  size_t bitpos;
  unsigned range, offset;
  // Takes the most significant bit first, so bitpos 0 is 0x80 of byte 0. Past the end it yields
  // zeros, as the decoder reads ahead of the bin it is deciding.
  int read_bit()
  {
    if (bitpos >= 8 * data->size())
      return 0;
    int b = ((*data)[bitpos / 8] >> (7 - bitpos % 8)) & 1;
    bitpos++;
    return b;
  }
  void start(const std::vector<byte> *d)
  {
    data = d;
    bitpos = 0;
    range = 510;
    offset = 0;
    // The offset needs nine bits to be comparable with a range of up to 510.
    for (int i = 0; i < 9; i++)
      offset = (offset << 1) | (unsigned)read_bit();
  }
  void renorm()
  {
    // A small range takes several rounds: 6 needs six doublings to reach 384 and so reads six
    // bits.
    while (range < 256) {
      range <<= 1;
      offset = (offset << 1) | (unsigned)read_bit();
    }
  }
  int decision(ContextModel *c)
  {
    // The range is 256 to 510 here, so the shift gives 4 to 7 and the mask makes that a column
    // from 0 to 3.
    unsigned lps = cabac_range_lps[c->state][(range >> 6) & 3];
    range -= lps;
    int bin;
    if (offset >= range) {
      bin = 1 - c->MPS;
      offset -= range;
      range = lps;
      // The flip depends on the state before the transition, so this test must come ahead of the
      // table step.
      if (c->state == 0)
        c->MPS = (uint8_t)(1 - c->MPS);
      c->state = cabac_next_state_lps[c->state];
    } else {
      bin = c->MPS;
      c->state = cabac_next_state_mps[c->state];
    }
    renorm();
    return bin;
  }
  // Doubles the offset instead of halving the range. The range does not change, so no
  // renormalisation is needed, and one subtraction brings the offset back below it.
  int bypass()
  {
    offset = (offset << 1) | (unsigned)read_bit();
    if (offset >= range) {
      offset -= range;
      return 1;
    }
    return 0;
  }
  // Sets aside the top 2 of the range for the end of the slice. A result of 1 returns without
  // renormalising, so no bin may be decoded after it.
  int terminate()
  {
    range -= 2;
    if (offset >= range)
      return 1;
    renorm();
    return 0;
  }
};

// Points the global img and stats at zeroed local copies for one test, and puts the old pointers
// back afterwards. The slice type matters because the stuffing statistics are indexed by it.
struct EngineFixture : ::testing::Test {
  ImageState local_img{};
  Statistics local_stats{};
  ImageState *saved_img = nullptr;
  Statistics *saved_stats = nullptr;
  void SetUp() override
  {
    saved_img = img;
    saved_stats = stats;
    img = &local_img;
    stats = &local_stats;
    img->type = I_SLICE;
    img->qp = 26;
  }
  void TearDown() override
  {
    img = saved_img;
    stats = saved_stats;
  }
};

TEST_F(EngineFixture, FreshEngineAndFlushBytes)
{
  std::vector<byte> buf(16, 0);
  int count = 0;
  EncodingEnvironment ee;
  arienco_begin_encoding(&ee, buf.data(), &count);
  // Counting starts at -1, not 0, so a cost has to be taken as the difference of two readings, as
  // the rate-only test does.
  EXPECT_EQ(arienco_count_written_bits(&ee), -1);
  reset_picture_bin_count();
  arienco_encode_terminate_bin(&ee, 1);
  arienco_finish_encoding(&ee);
  ASSERT_EQ(count, 2);
  // FE 80 opens with the nine bits 111111101, or 509. The decoder lowers its range from 510 to
  // 508, and 509 >= 508 reads as the end. The ninth bit doubles as the stop bit.
  EXPECT_EQ(buf[0], 0xFE);
  EXPECT_EQ(buf[1], 0x80);
  EXPECT_EQ(stats->bit_use_stuffing_bits[I_SLICE], 1);
  EXPECT_EQ(get_picture_bin_count(), 1);
}

TEST_F(EngineFixture, ContextInitialisation)
{
  // The start value is ((m * qp) >> 4) + n, clipped to 1..126. From 64 up the MPS is 1 and the
  // state is the value less 64; below that the MPS is 0 and the state is 63 less the value. For
  // -28, 127 at qp 26, -728 >> 4 is -46, giving 81 and so state 17.
  struct Case { int m, n, qp, state, mps; } cases[] = {
    {0, 64, 0, 0, 1}, {0, 64, 51, 0, 1}, {0, 63, 30, 0, 0}, {-28, 127, 26, 17, 1},
    {20, -15, 0, 62, 0},   // clipped to 1
    {100, 127, 51, 62, 1}, // clipped to 126
  };
  for (const Case &c : cases) {
    img->qp = c.qp;
    ContextModel ctx;
    // A stale count shows that initialisation clears it.
    ctx.count = 99;
    const int mn[2] = {c.m, c.n};
    arienco_init_context(&ctx, mn);
    EXPECT_EQ(ctx.state, c.state) << c.m << "," << c.n << " qp " << c.qp;
    EXPECT_EQ(ctx.MPS, c.mps) << c.m << "," << c.n << " qp " << c.qp;
    EXPECT_EQ(ctx.count, 0u);
  }
}

TEST_F(EngineFixture, LpsInStateZeroFlipsMps)
{
  std::vector<byte> buf(16, 0);
  int count = 0;
  EncodingEnvironment ee;
  arienco_begin_encoding(&ee, buf.data(), &count);
  // State 0 with MPS 1, so the 0 coded next is the less probable symbol.
  ContextModel c{0, 1, 0};
  arienco_encode_bin(&ee, 0, &c);
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.MPS, 0);
}

// Counting only (the mode decision's trials) must give the bits that writing gives, bin after bin,
// and leave the contexts and the range as writing does; a state put back afterwards writes on
// exactly as before.
TEST_F(EngineFixture, RateOnlyCountsTheBitsThatWritingReleases)
{
  srand(11);
  for (int trial = 0; trial < 20; trial++) {
    std::vector<byte> buf(1 << 16, 0), buf2(1 << 16, 0);
    int count = 0, count2 = 0;
    EncodingEnvironment real, counted;
    arienco_begin_encoding(&real, buf.data(), &count);
    ContextModel real_ctx[6], counted_ctx[6];
    for (int i = 0; i < 6; i++) {
      real_ctx[i] = {(uint16_t)(rand() % 63), (uint8_t)(rand() & 1), 0};
      counted_ctx[i] = real_ctx[i];
    }
    // a few bins first, so that the trial starts from a coder with outstanding bits and a
    // partly filled byte
    for (int k = 0; k < trial * 7; k++)
      arienco_encode_bin(&real, rand() % 5 == 0, &real_ctx[k % 6]);
    // The warm-up bins moved only the real contexts, so they are copied again here.
    for (int i = 0; i < 6; i++)
      counted_ctx[i] = real_ctx[i];
    counted = real;
    count2 = count;
    // The struct copy still points at the real buffer and length. Both are redirected so that the
    // two coders cannot touch each other's output.
    counted.code_buffer = buf2.data();
    counted.code_length = &count2;
    arienco_save_state(&counted);
    const int start = arienco_count_written_bits(&real);
    for (int k = 0; k < 3000; k++) {
      // Kinds 0 to 5 are regular bins that are 1 about once in seven, 6 and 7 regular bins with
      // even odds, 8 is bypass and 9 a terminating bin of 0.
      const int kind = rand() % 10, bin = rand() % (kind < 6 ? 7 : 2) == 0;
      ContextModel *a = &real_ctx[k % 6], *b = &counted_ctx[k % 6];
      arienco_rate_only = 0;
      if (kind < 8)
        arienco_encode_bin(&real, bin, a);
      else if (kind == 8)
        arienco_encode_bypass_bin(&real, bin);
      else
        arienco_encode_terminate_bin(&real, 0);
      // The switch is global, so it is on only for the counting coder's call and off again before
      // the asserts, which may leave the test.
      arienco_rate_only = 1;
      if (kind < 8)
        arienco_encode_bin(&counted, bin, b);
      else if (kind == 8)
        arienco_encode_bypass_bin(&counted, bin);
      else
        arienco_encode_terminate_bin(&counted, 0);
      arienco_rate_only = 0;
      ASSERT_EQ(arienco_count_written_bits(&counted) - start, arienco_count_written_bits(&real) - start)
          << "trial " << trial << " bin " << k;
      ASSERT_EQ(counted.range, real.range);
      ASSERT_EQ(b->state, a->state);
      ASSERT_EQ(b->MPS, a->MPS);
    }
    // put back, the coder is the one that never counted
    arienco_restore_state(&counted);
    EXPECT_EQ(arienco_count_written_bits(&counted), start);
    EXPECT_EQ(counted.rate_bits, 0);
  }
}

TEST_F(EngineFixture, RandomBinsRoundTrip)
{
  srand(7);
  for (int trial = 0; trial < 20; trial++) {
    const int contexts = 8;
    ContextModel enc_ctx[contexts], dec_ctx[contexts];
    for (int i = 0; i < contexts; i++) {
      enc_ctx[i].state = (uint16_t)(rand() % 63);
      enc_ctx[i].MPS = (uint8_t)(rand() & 1);
      enc_ctx[i].count = 0;
      dec_ctx[i] = enc_ctx[i];
    }
    const int n = 2000 + rand() % 3000;
    struct Bin { int kind, ctx, value; };
    std::vector<Bin> bins;
    for (int i = 0; i < n; i++) {
      Bin b;
      // Kind 0 is a regular bin, 1 bypass and 2 terminate. Terminating bins inside the stream must
      // be 0, since a 1 ends decoding.
      b.kind = rand() % 10 == 0 ? 1 : (rand() % 200 == 0 ? 2 : 0);
      b.ctx = rand() % contexts;
      // skewed bins make long runs of MPS and carries
      b.value = b.kind == 2 ? 0 : ((rand() % 100) < (b.ctx * 12) ? 1 : 0);
      bins.push_back(b);
    }
    // The closing 1 has to come before arienco_finish_encoding.
    bins.push_back({2, 0, 1});
    std::vector<byte> buf(4 * n + 16, 0);
    int count = 0;
    EncodingEnvironment ee;
    arienco_begin_encoding(&ee, buf.data(), &count);
    context_bin_counting = 1;
    for (const Bin &b : bins) {
      if (b.kind == 0)
        arienco_encode_bin(&ee, b.value, &enc_ctx[b.ctx]);
      else if (b.kind == 1)
        arienco_encode_bypass_bin(&ee, b.value);
      else
        arienco_encode_terminate_bin(&ee, b.value);
    }
    context_bin_counting = 0;
    arienco_finish_encoding(&ee);
    // Cut to the written length, so that back() is the last coded byte and the decoder sees where
    // the data ends.
    buf.resize(count);
    ASSERT_GT(count, 0);
    // The stream ends with the stop bit followed by alignment zeros.
    EXPECT_NE(buf.back(), 0);
    RefDecoder d;
    d.start(&buf);
    for (size_t i = 0; i < bins.size(); i++) {
      const Bin &b = bins[i];
      int v = b.kind == 0 ? d.decision(&dec_ctx[b.ctx]) : b.kind == 1 ? d.bypass() : d.terminate();
      // One wrong bin puts all later ones out of step, so the trial stops at the first mismatch.
      ASSERT_EQ(v, b.value) << "trial " << trial << " bin " << i;
    }
    // After the final terminating bin the decoder has consumed all but the stop bit and the
    // alignment: the standard's decoder reads 7 bits past its last renormalisation.
    for (int i = 0; i < contexts; i++) {
      EXPECT_EQ(enc_ctx[i].state, dec_ctx[i].state);
      EXPECT_EQ(enc_ctx[i].MPS, dec_ctx[i].MPS);
    }
    // Only regular bins have a context, so the context counts must add up to the number of kind 0
    // bins.
    uint32_t counted = 0;
    for (int i = 0; i < contexts; i++)
      counted += enc_ctx[i].count;
    int regular = 0;
    for (const Bin &b : bins)
      regular += b.kind == 0;
    EXPECT_EQ(counted, (uint32_t)regular);
  }
}

TEST_F(EngineFixture, BypassLeavesContextsAndCountWithoutCounting)
{
  std::vector<byte> buf(64, 0);
  int count = 0;
  EncodingEnvironment ee;
  arienco_begin_encoding(&ee, buf.data(), &count);
  ContextModel c{10, 0, 0};
  context_bin_counting = 0;
  arienco_encode_bin(&ee, 0, &c);
  arienco_encode_bypass_bin(&ee, 1);
  EXPECT_EQ(c.count, 0u);
  // The engine's own tally is kept in two parts, the high one counting eights. Both bins enter it
  // although context counting is off.
  EXPECT_EQ(ee.bin_count_low + 8 * ee.bin_count_high, 2);
}

}  // namespace

#include "../../../brovan/src/nal.h"
#include "../../../brovan/src/picture_coding.h"
#include "../../../brovan/src/slice.h"
#include "../../../brovan/src/vlc.h"

namespace {

// A picture whose bins compress far better than the raw macroblock bits allow gets
// cabac_zero_words up to the minimum size; a picture with few bins gets none.
TEST_F(EngineFixture, PictureWithManyBinsGetsCabacZeroWords)
{
  EncoderSettings saved_input = *input;
  input->SourceWidth = 64;
  input->SourceHeight = 48;
  img->auto_crop_right = img->auto_crop_bottom = 0;
  alloc_nal_payload_buffer();
  img->bitdepth_luma = img->bitdepth_chroma = 8;
  img->yuv_format = 1;
  // 64x48 samples make 4 x 3 macroblocks.
  img->PicSizeInMbs = 12;
  img->type = I_SLICE;
  for (int many : {0, 1}) {
    std::vector<byte> buf(20000, 0);
    Bitstream bs{};
    bs.streamBuffer = buf.data();
    bs.bits_to_go = 8;
    DataPartition dp{&bs, nullptr, {}};
    reset_picture_bin_count();
    img->bytes_in_picture = 0;
    stats->bit_use_stuffing_bits[I_SLICE] = 0;
    EXPECT_EQ(begin_cabac_partition(&dp), 0);
    // Coding the MPS in state 62 costs very little, so many bins fit into few bytes.
    ContextModel c{62, 0, 0};
    const int bins = many ? 40000 : 200;
    for (int i = 0; i < bins; i++)
      arienco_encode_bin(&dp.ee_cabac, 0, &c);
    arienco_encode_terminate_bin(&dp.ee_cabac, 1);
    const int min = finish_cabac_partition(&dp, 1);
    const int rbsp = bs.byte_count;
    // 3072 is the raw size of a macroblock in bits: 256 luma and 128 chroma samples of 8 bits. The
    // added 1 is the terminating bin and 1023 rounds up. For 40001 bins this gives 3643 bytes; for
    // 201 the numerator is negative, hence the expected 0.
    const int expect_min = (96 * (bins + 1) - 3072 * 12 * 3 + 1023) / 1024;
    if (!many) {
      EXPECT_EQ(min, 0);
    } else {
      ASSERT_GT(expect_min, rbsp);
      EXPECT_EQ(min, expect_min);
    }
    const int end = rbsp_to_ebsp(buf.data(), 0, rbsp, min);
    // Each word takes three bytes in the NAL unit, 00 00 03, so the shortfall is divided by 3 and
    // rounded up.
    const int words = many ? (expect_min - rbsp + 2) / 3 : 0;
    // The RBSP itself may gain emulation prevention bytes; the words follow it.
    const int tail = end - 3 * words;
    EXPECT_GE(tail, rbsp);
    EXPECT_NE(buf[tail - 1], 0);  // the slice data ends in its stop bit
    for (int k = 0; k < words; k++) {
      EXPECT_EQ(buf[tail + 3 * k], 0);
      EXPECT_EQ(buf[tail + 3 * k + 1], 0);
      EXPECT_EQ(buf[tail + 3 * k + 2], 3);
    }
    // A word is 16 bits of zeros without its 03 byte, so at least that much must be booked as
    // stuffing.
    EXPECT_EQ(stats->bit_use_stuffing_bits[I_SLICE] >= 16 * words, true);
  }
  free_nal_payload_buffer();
  *input = saved_input;
}

}  // namespace
