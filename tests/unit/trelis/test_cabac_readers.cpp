// The CABAC element readers: binarisations, the contexts of every bin and the neighbour terms,
// checked by encoding the bins the standard prescribes on copies of the slice's contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../../common/cabac_tables.h"
#include "arideco.h"
#include "cabac.h"
#include "luma_add_modes.h"
#include "test_cabac_encoder.h"
#include "test_macroblock_fixture.h"

namespace {

class CabacReaderTest : public PictureTest {
protected:
  MotionInfoContextSet mshadow_{};
  TextureInfoContextSet tshadow_{};
  TestEncoder enc_;
  std::vector<uint8_t> data_;

  void make_cabac_picture(int w, int h, int slice_type, int cabac_init_idc = 0, int qp = 26)
  {
    make_picture(w, h);
    pps_.entropy_coding_mode_flag = 1;
    img->type = slice_type;
    img->cabac_init_idc = cabac_init_idc;
    img->qp = qp;
    slice_.motion_contexts = create_contexts_MotionInfo();
    slice_.texture_contexts = create_contexts_TextureInfo();
    init_slice_contexts(img);
    cabac_reset_last_dquant();
    mshadow_ = *slice_.motion_contexts;
    tshadow_ = *slice_.texture_contexts;
    for (auto &p : part_)
      p.read_element = cabac_read_syntax_element;
    nal_startcode_follows = cabac_startcode_follows;
    enc_ = TestEncoder();
  }

  void TearDown() override
  {
    release_contexts_MotionInfo(slice_.motion_contexts);
    release_contexts_TextureInfo(slice_.texture_contexts);
    slice_.motion_contexts = nullptr;
    slice_.texture_contexts = nullptr;
    PictureTest::TearDown();
  }

  void bin(ContextModel &shadow, int b) { enc_.decision(&shadow, b); }
  void bins(ContextModel &shadow, const char *text)
  {
    for (const char *c = text; *c; c++)
      enc_.decision(&shadow, *c - '0');
  }

  // Ends the bins with end_of_slice_flag 1 and starts the decoder on them.
  void start()
  {
    enc_.terminate(1);
    data_ = enc_.bytes();
    data_.resize(data_.size() + 16, 0);
    bs_.streamBuffer = data_.data();
    bs_.code_len = bs_.bitstream_length = (int)enc_.bytes().size();
    arideco_begin_decoding(&part_[0].decoding_engine, data_.data(), 0, &bs_.read_pos, img->type);
    part_[0].decoding_engine.data_length = bs_.code_len;
  }

  SyntaxElement read(CabacReadFunction fn, int val2 = 0, int context = 0)
  {
    SyntaxElement se{};
    se.read_fn = fn;
    se.val2 = val2;
    se.context = context;
    cabac_read_syntax_element(&se, img, inp, &part_[0]);
    return se;
  }

  void expect_slice_end() { EXPECT_EQ(cabac_startcode_follows(img, inp, 1), 1); }
};

TEST_F(CabacReaderTest, IsliceMbTypes)
{
  struct Case {
    const char *suffix;   // bins after the first bin 1 and the terminating bin 0
    int value;
  } cases[] = {{"0000", 1}, {"01010", 7}, {"11111", 24}, {"1011", 1 + 12 + 3}};
  for (const Case &c : cases) {
    make_cabac_picture(1, 1, I_SLICE);
    start_mb(0);
    cabac_set_neighbour_mbs();
    ContextModel *m = mshadow_.mb_type_ctx[0];
    bin(m[0], 1);
    enc_.terminate(0);
    // luma, chroma present, [chroma 2], mode bits
    const char *s = c.suffix;
    bin(m[4], *s++ - '0');
    int chroma = *s++ - '0';
    bin(m[5], chroma);
    if (chroma)
      bin(m[6], *s++ - '0');
    bin(m[7], *s++ - '0');
    bin(m[8], *s++ - '0');
    start();
    EXPECT_EQ(read(cabac_read_mb_type).val1, c.value) << c.suffix;
    expect_slice_end();
    TearDown();
  }
}

TEST_F(CabacReaderTest, IsliceNxNAndPcm)
{
  make_cabac_picture(1, 1, I_SLICE);
  start_mb(0);
  cabac_set_neighbour_mbs();
  bin(mshadow_.mb_type_ctx[0][0], 0);
  bin(mshadow_.mb_type_ctx[0][0], 1);
  enc_.terminate(1);   // I_PCM: the engine stops here
  start();
  EXPECT_EQ(read(cabac_read_mb_type).val1, 0);
  EXPECT_EQ(read(cabac_read_mb_type).val1, 25);
}

// The first bin counts the neighbours that are not I_NxN (4x4 or 8x8).
TEST_F(CabacReaderTest, IsliceFirstBinNeighbours)
{
  struct Case {
    int left_type, up_type, inc;
  } cases[] = {{MBMODE_INTRA8x8, MBMODE_INTRA4x4, 0}, {MBMODE_INTRA16x16, MBMODE_INTRA8x8, 1},
               {MBMODE_IPCM, MBMODE_INTRA16x16, 2}};
  for (const Case &c : cases) {
    make_cabac_picture(2, 2, I_SLICE);
    img->mb_data[2].mb_type = c.left_type;
    img->mb_data[1].mb_type = c.up_type;
    start_mb(3);
    cabac_set_neighbour_mbs();
    bin(mshadow_.mb_type_ctx[0][c.inc], 0);
    start();
    SyntaxElement se = read(cabac_read_mb_type);
    EXPECT_EQ(se.val1, 0);
    EXPECT_EQ(se.context, c.inc);
    expect_slice_end();
    TearDown();
  }
}

TEST_F(CabacReaderTest, PsliceMbTypes)
{
  struct Case {
    const char *prefix;
    int value;
  } cases[] = {{"000", 1}, {"011", 2}, {"010", 3}, {"001", 4}};
  for (const Case &c : cases) {
    make_cabac_picture(1, 1, P_SLICE, 2);
    start_mb(0);
    cabac_set_neighbour_mbs();
    ContextModel *m = mshadow_.mb_type_ctx[1];
    bin(m[4], c.prefix[0] - '0');
    bin(m[5], c.prefix[1] - '0');
    bin(c.prefix[1] == '0' ? m[6] : m[7], c.prefix[2] - '0');
    start();
    EXPECT_EQ(read(cabac_read_mb_type).val1, c.value) << c.prefix;
    expect_slice_end();
    TearDown();
  }
  // intra in P: I_NxN, an Intra_16x16 type and I_PCM
  make_cabac_picture(1, 1, P_SLICE, 1);
  start_mb(0);
  cabac_set_neighbour_mbs();
  ContextModel *m = mshadow_.mb_type_ctx[1];
  bin(m[4], 1);
  bin(m[7], 0);
  bin(m[4], 1);
  bin(m[7], 1);
  enc_.terminate(0);
  bin(m[8], 1);   // luma 15
  bin(m[9], 1);   // chroma
  bin(m[9], 0);   // chroma 1
  bin(m[10], 1);
  bin(m[10], 0);  // mode 2
  bin(m[4], 1);
  bin(m[7], 1);
  enc_.terminate(1);
  start();
  EXPECT_EQ(read(cabac_read_mb_type).val1, 6);
  EXPECT_EQ(read(cabac_read_mb_type).val1, 7 + 12 + 4 + 2);
  EXPECT_EQ(read(cabac_read_mb_type).val1, 31);
}

TEST_F(CabacReaderTest, BsliceMbTypes)
{
  // the standard's bin strings of B mb_type
  const char *strings[23] = {"0",      "100",    "101",    "110000", "110001", "110010",
                             "110011", "110100", "110101", "110110", "110111", "111110",
                             "1110000", "1110001", "1110010", "1110011", "1110100", "1110101",
                             "1110110", "1110111", "1111000", "1111001", "111111"};
  for (int v = 0; v < 23; v++) {
    make_cabac_picture(1, 1, B_SLICE, 0);
    start_mb(0);
    cabac_set_neighbour_mbs();
    ContextModel *m = mshadow_.mb_type_ctx[2];
    const char *s = strings[v];
    for (int i = 0; s[i]; i++) {
      ContextModel &ctx = i == 0 ? m[0] : i == 1 ? m[4] : i == 2 ? (s[1] == '0' ? m[6] : m[5]) : m[6];
      bin(ctx, s[i] - '0');
    }
    start();
    EXPECT_EQ(read(cabac_read_mb_type).val1, v) << s;
    expect_slice_end();
    TearDown();
  }
  // intra prefix 111101, then I_NxN; again, then I_PCM
  make_cabac_picture(1, 1, B_SLICE, 0);
  start_mb(0);
  cabac_set_neighbour_mbs();
  ContextModel *m = mshadow_.mb_type_ctx[2];
  for (int k = 0; k < 2; k++) {
    bin(m[0], 1);
    bin(m[4], 1);
    bin(m[5], 1);
    bins(m[6], "101");
    bin(m[6], k);
  }
  enc_.terminate(1);
  start();
  EXPECT_EQ(read(cabac_read_mb_type).val1, 23);
  EXPECT_EQ(read(cabac_read_mb_type).val1, 48);
}

TEST_F(CabacReaderTest, SubMbTypes)
{
  const char *p_strings[4] = {"1", "00", "011", "010"};
  const char *b_strings[13] = {"0",     "100",    "101",    "11000",  "11001", "11010", "11011",
                               "111000", "111001", "111010", "111011", "11110", "11111"};
  make_cabac_picture(1, 1, P_SLICE, 0);
  start_mb(0);
  ContextModel *m = mshadow_.sub_mb_type_ctx[0];
  for (int v = 0; v < 4; v++)
    for (int i = 0; p_strings[v][i]; i++)
      bin(m[i == 0 ? 1 : i == 1 ? 3 : 4], p_strings[v][i] - '0');
  start();
  for (int v = 0; v < 4; v++)
    EXPECT_EQ(read(cabac_read_sub_mb_type).val1, v);
  expect_slice_end();
  TearDown();

  make_cabac_picture(1, 1, B_SLICE, 1);
  start_mb(0);
  m = mshadow_.sub_mb_type_ctx[1];
  for (int v = 0; v < 13; v++) {
    const char *s = b_strings[v];
    for (int i = 0; s[i]; i++)
      bin(m[i == 0 ? 0 : i == 1 ? 1 : i == 2 ? (s[1] == '1' ? 2 : 3) : 3], s[i] - '0');
  }
  start();
  for (int v = 0; v < 13; v++)
    EXPECT_EQ(read(cabac_read_sub_mb_type).val1, v);
  expect_slice_end();
}

TEST_F(CabacReaderTest, QpDeltaAndItsFirstContext)
{
  make_cabac_picture(1, 1, I_SLICE);
  start_mb(0);
  cabac_set_neighbour_mbs();
  ContextModel *q = mshadow_.qp_delta_ctx;
  // k = 2 (-1): first bin on [0]; then k = 3 (+2) on [1] since the last one was not 0
  bin(q[0], 1);
  bins(q[2], "1");
  bin(q[3], 0);
  bin(q[1], 1);
  bin(q[2], 1);
  bins(q[3], "10");
  // a zero coded_block_pattern resets the context input: then k = 0 on [0]
  ContextModel *c = tshadow_.cbp_ctx[0];
  // with no neighbours each luma bin sees left and upper terms of 0 (or of the bins before)
  bin(c[0], 0);
  bin(c[0 + 1], 0);   // left bin 0 -> term 1
  bin(c[2 * 1], 0);   // upper bin 0 -> term 1
  bin(c[1 + 2], 0);
  bin(tshadow_.cbp_ctx[1][0], 0);
  bin(q[0], 0);
  start();
  EXPECT_EQ(read(cabac_read_dquant).val1, -1);
  EXPECT_EQ(read(cabac_read_dquant).val1, 2);
  EXPECT_EQ(read(cabac_read_cbp).val1, 0);
  EXPECT_EQ(read(cabac_read_dquant).val1, 0);
  expect_slice_end();
}

TEST_F(CabacReaderTest, CodedBlockPatternWithChroma)
{
  make_cabac_picture(1, 1, I_SLICE);
  start_mb(0);
  cabac_set_neighbour_mbs();
  ContextModel *c = tshadow_.cbp_ctx[0];
  bin(c[0], 1);       // block 0: no neighbours
  bin(c[0], 0);       // block 1: left bin 1 -> 0
  bin(c[0], 1);       // block 2: upper bin 1 -> 0
  bin(c[2], 1);       // block 3: left (block 2) 1 -> 0, upper (block 1) 0 -> 1
  bin(tshadow_.cbp_ctx[1][0], 1);
  bin(tshadow_.cbp_ctx[2][0], 1);
  start();
  EXPECT_EQ(read(cabac_read_cbp).val1, 32 + 13);
  expect_slice_end();
}

TEST_F(CabacReaderTest, IntraModes)
{
  make_cabac_picture(1, 1, I_SLICE);
  start_mb(0);
  cabac_set_neighbour_mbs();
  bin(tshadow_.intra_mode_ctx[0], 1);
  bin(tshadow_.intra_mode_ctx[0], 0);
  bins(tshadow_.intra_mode_ctx[1], "110");   // least significant bit first: 3
  bin(tshadow_.chroma_mode_ctx[0], 1);
  bins(tshadow_.chroma_mode_ctx[3], "11");   // 3, no terminating bin
  bin(tshadow_.chroma_mode_ctx[0], 1);
  bins(tshadow_.chroma_mode_ctx[3], "0");    // 1
  start();
  EXPECT_EQ(read(cabac_read_intra_pred_mode).val1, -1);
  EXPECT_EQ(read(cabac_read_intra_pred_mode).val1, 3);
  EXPECT_EQ(read(cabac_read_chroma_pred_mode).val1, 3);
  EXPECT_EQ(read(cabac_read_chroma_pred_mode).val1, 1);
  expect_slice_end();
}

// The mvd context follows the sum of the neighbours' absolute differences; large values take the
// order-3 Exp-Golomb suffix.
TEST_F(CabacReaderTest, MotionVectorDifferences)
{
  struct Case {
    int left_mvd, k;
  } cases[] = {{2, 0}, {3, 2}, {32, 2}, {33, 3}, {65, 3}, {66, 3}, {67, 3}, {65535, 3}};
  for (const Case &c : cases) {
    make_cabac_picture(2, 1, P_SLICE, 0);
    img->mb_data[0].abs_mvd[0][0][3][1] = stored_abs_mvd(-c.left_mvd);   // list 0, row 0, column 3, vertical
    start_mb(1);
    img->element_block_x = img->element_block_y = 0;
    ContextModel *m = mshadow_.mvd_ctx[0];
    ContextModel *later = mshadow_.mvd_ctx[1];
    // 9: first bin 1, eight ones, suffix 0 in four bypass bins, sign +
    bin(m[5 + c.k], 1);
    bin(later[5], 1);
    bin(later[6], 1);
    bin(later[7], 1);
    for (int i = 0; i < 5; i++)
      bin(later[8], 1);
    for (int i = 0; i < 4; i++)
      enc_.bypass(0);
    enc_.bypass(0);
    start();
    SyntaxElement se = read(cabac_read_mvd, 2 * 1 + 0);
    EXPECT_EQ(se.val1, 9);
    EXPECT_EQ(se.context, 5 + c.k);
    expect_slice_end();
    TearDown();
  }
  make_cabac_picture(1, 1, B_SLICE, 2);
  start_mb(0);
  ContextModel *later = mshadow_.mvd_ctx[1];
  bin(mshadow_.mvd_ctx[0][0], 1);
  bins(later[0], "1");
  bins(later[1], "1");
  bins(later[2], "1");
  for (int i = 0; i < 5; i++)
    bin(later[3], 1);
  // -20: 8 + 11; 11 in order 3: 1 (8), then 0 and the four bits of 3
  enc_.bypass(1);
  enc_.bypass(0);
  for (int b : {0, 0, 1, 1})
    enc_.bypass(b);
  enc_.bypass(1);
  bin(mshadow_.mvd_ctx[0][0], 1);
  bin(later[0], 1);
  bin(later[1], 0);   // 2
  enc_.bypass(0);
  start();
  EXPECT_EQ(read(cabac_read_mvd, 1).val1, -20);
  EXPECT_EQ(read(cabac_read_mvd, 1).val1, 2);
  expect_slice_end();
}

// A macroblock keeps its differences capped: over the values around every threshold, doubled,
// halved or neither, and their sums, the capped magnitudes give the context that the exact
// differences give.
TEST(MvdContext, CappedMagnitudesGiveTheContextOfTheExactDifferences)
{
  auto exact = [](int mvd_a, int scale_a, int mvd_b, int scale_b) {
    auto term = [](int mvd, int scale) {
      long long v = mvd < 0 ? -(long long)mvd : mvd;
      return scale > 0 ? 2 * v : scale < 0 ? v / 2 : v;
    };
    long long sum = term(mvd_a, scale_a) + term(mvd_b, scale_b);
    return sum < 3 ? 0 : sum <= 32 ? 2 : 3;
  };
  std::vector<int> values;
  for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 14, 15, 16, 17, 30, 31, 32, 33, 34, 63, 64, 65, 66, 67, 68, 131, 132, 133,
                255, 256, 32767, 65535, 65536, 2147483647})
    for (int sign : {1, -1})
      values.push_back(sign * v);
  values.push_back(-2147483647 - 1);
  int classes[4] = {};
  for (int a : values)
    for (int b : values)
      for (int sa = -1; sa <= 1; sa++)
        for (int sb = -1; sb <= 1; sb++) {
          int want = exact(a, sa, b, sb);
          ASSERT_EQ(mvd_context_increment(stored_abs_mvd(a), sa, stored_abs_mvd(b), sb), want)
              << a << " scale " << sa << ", " << b << " scale " << sb;
          classes[want]++;
        }
  EXPECT_GT(classes[0], 0);
  EXPECT_GT(classes[2], 0);
  EXPECT_GT(classes[3], 0);
  // the cap is as small as it may be: one less, and a halved difference of 66 alone changes class
  EXPECT_EQ(exact(66, -1, 0, 0), 3);
  EXPECT_EQ(mvd_context_increment(ABS_MVD_CAP - 1, -1, 0, 0), 2);
  EXPECT_EQ(stored_abs_mvd(-5), 5);
  EXPECT_EQ(stored_abs_mvd(65), 65);
}

TEST_F(CabacReaderTest, ReferenceIndex)
{
  make_cabac_picture(2, 1, P_SLICE, 0);
  img->num_ref_idx_active[0] = 4;
  for (int y = 0; y < 4; y++)
    dec_picture->ref_idx[0][y][3] = 2;   // the left macroblock's right column refers to 2
  img->mb_data[0].mb_type = MBMODE_16x16;
  start_mb(1);
  img->element_block_x = img->element_block_y = 0;
  ContextModel *r = mshadow_.ref_idx_ctx[0];
  bin(r[1], 1);
  bin(r[4], 1);
  bin(r[5], 0);   // 2
  start();
  SyntaxElement se = read(cabac_read_ref_idx, 0);
  EXPECT_EQ(se.val1, 2);
  EXPECT_EQ(se.context, 1);
  expect_slice_end();
}

// Residual blocks: coded_block_flag, significance map and levels, handed out pair by pair.
TEST_F(CabacReaderTest, ResidualBlocks)
{
  make_cabac_picture(1, 1, I_SLICE);
  start_mb(0);
  Macroblock *mb = &img->mb_data[0];
  img->residual_of_intra_mb = 1;
  img->element_block_x = 1;
  img->element_block_y = 0;
  TextureInfoContextSet &t = tshadow_;
  // luma 4x4 block (1, 0) with no coefficients: neighbours missing on top, left is block (0, 0)
  // of this macroblock whose flag is 0: context 0 + 2 * 1
  bin(t.cbf_ctx[4][2], 0);
  // luma 4x4 block (1, 0) again (the bits are not set by a 0 flag): +1 at position 0
  bin(t.cbf_ctx[4][2], 1);
  bin(t.sig_ctx[5][0], 1);
  bin(t.last_ctx[5][0], 1);
  bin(t.level_one_ctx[4][1], 0);
  enc_.bypass(0);
  // levels 3, 1, -2 from the last position backwards at positions 15, 4, 2: contexts of the
  // first bins 1, 0, 0 and of the magnitudes 0 and 1
  ContextModel *sig = t.sig_ctx[5], *last = t.last_ctx[5];
  bin(t.cbf_ctx[4][1 + 2], 1);   // block (2, 0): left is (1, 0) with flag 1
  for (int pos = 0; pos < 15; pos++) {
    int s = pos == 2 || pos == 4;
    bin(sig[pos], s);
    if (s)
      bin(last[pos], 0);
  }
  bin(t.level_one_ctx[4][1], 1);
  bin(t.level_abs_ctx[4][0], 1);
  bin(t.level_abs_ctx[4][0], 0);   // 3
  enc_.bypass(0);
  bin(t.level_one_ctx[4][0], 0);   // 1
  enc_.bypass(0);
  bin(t.level_one_ctx[4][0], 1);
  bin(t.level_abs_ctx[4][1], 0);   // 2
  enc_.bypass(1);
  start();

  SyntaxElement se = read(cabac_read_run_level, 0, 5);
  EXPECT_EQ(se.val1, 0);
  EXPECT_EQ(mb->cbf_bits, 0);
  se = read(cabac_read_run_level, 0, 5);
  EXPECT_EQ(se.val1, 1);
  EXPECT_EQ(se.val2, 0);
  EXPECT_EQ(read(cabac_read_run_level, 0, 5).val1, 0);
  EXPECT_EQ(mb->cbf_bits, (int64)1 << 2);
  img->element_block_x = 2;
  int expect[3][2] = {{-2, 2}, {1, 1}, {3, 10}};
  for (auto &e : expect) {
    se = read(cabac_read_run_level, 0, 5);
    EXPECT_EQ(se.val1, e[0]);
    EXPECT_EQ(se.val2, e[1]);
  }
  EXPECT_EQ(read(cabac_read_run_level, 0, 5).val1, 0);
  expect_slice_end();
}

// The coded_block_flag contexts of the luma-type blocks of frame macroblocks, every block
// position against a model of the neighbour rule: flags inside the macroblock, column 3 of the
// left and row 3 of the upper macroblock, I_PCM neighbours counting 1, and neighbours in other
// slices counting 1 for intra and 0 for inter residual. Blocks of type 5 take flags 1 and 0 in
// turn, so the flags they set are the next ones' neighbours.
TEST_F(CabacReaderTest, CodedBlockFlagNeighboursOfFrameMacroblocks)
{
  enum { OTHER_SLICE, PCM, CODED };
  struct Case {
    int left, up, intra, type;
  };
  const Case cases[] = {
      {CODED, CODED, 0, 5},       {CODED, CODED, 1, 5},         {OTHER_SLICE, CODED, 0, 5},
      {OTHER_SLICE, CODED, 1, 5}, {CODED, OTHER_SLICE, 0, 5},   {CODED, OTHER_SLICE, 1, 1},
      {PCM, CODED, 0, 5},         {CODED, PCM, 0, 1},           {PCM, PCM, 1, 2},
      {OTHER_SLICE, OTHER_SLICE, 0, 2}, {OTHER_SLICE, OTHER_SLICE, 1, 5}, {CODED, CODED, 0, 2},
  };
  uint64_t seed = 12345;
  auto next_bits = [&seed]() {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (int64)(seed >> 20) & 0x1fffe;   // bits 1..16: the luma 4x4 blocks
  };
  make_cabac_picture(2, 2, I_SLICE);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "left " << c.left << " up " << c.up << " intra " << c.intra << " type "
                                    << c.type);
    init_slice_contexts(img);
    tshadow_ = *slice_.texture_contexts;
    enc_ = TestEncoder();
    img->current_slice_nr = 1;
    Macroblock *left = &img->mb_data[2], *up = &img->mb_data[1], *mb = &img->mb_data[3];
    const int states[2] = {c.left, c.up};
    Macroblock *nbs[2] = {left, up};
    for (int n = 0; n < 2; n++) {
      nbs[n]->slice_nr = states[n] == OTHER_SLICE ? 0 : 1;
      nbs[n]->mb_type = states[n] == PCM ? MBMODE_IPCM : MBMODE_INTRA4x4;
      nbs[n]->cbf_bits = next_bits();
    }
    start_mb(3);
    mb->cbf_bits = c.type == 5 ? 0 : next_bits();
    img->residual_of_intra_mb = c.intra;
    const int cat = c.type == 5 ? 4 : c.type == 1 ? 1 : 2;

    // the model: the term of the left (n 0) or upper (n 1) neighbour of block (x, y)
    int64 own = mb->cbf_bits;
    auto term = [&](int x, int y, int n) {
      int nx = n == 0 ? x - 1 : x, ny = n == 0 ? y : y - 1;
      if (nx >= 0 && ny >= 0)
        return (int)((own >> (1 + nx + 4 * ny)) & 1);
      if (states[n] == OTHER_SLICE)
        return c.intra;
      if (states[n] == PCM)
        return 1;
      return (int)((nbs[n]->cbf_bits >> (1 + (nx & 3) + 4 * (ny & 3))) & 1);
    };
    int flags[4][4];
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        int flag = c.type == 5 ? (x + 2 * y) % 3 != 1 : 0;
        flags[y][x] = flag;
        bin(tshadow_.cbf_ctx[cat][term(x, y, 0) + 2 * term(x, y, 1)], flag);
        if (flag) {   // a single 1 at position 0
          bin(tshadow_.sig_ctx[5][0], 1);
          bin(tshadow_.last_ctx[5][0], 1);
          bin(tshadow_.level_one_ctx[4][1], 0);
          enc_.bypass(0);
          own |= (int64)1 << (1 + x + 4 * y);
        }
      }
    start();
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        img->element_block_x = x;
        img->element_block_y = y;
        if (flags[y][x]) {
          EXPECT_EQ(read(cabac_read_run_level, 0, c.type).val1, 1) << x << "," << y;
        }
        EXPECT_EQ(read(cabac_read_run_level, 0, c.type).val1, 0) << x << "," << y;
      }
    expect_slice_end();
    EXPECT_EQ(mb->cbf_bits, own);
    EXPECT_EQ(memcmp(slice_.texture_contexts->cbf_ctx, tshadow_.cbf_ctx, sizeof(tshadow_.cbf_ctx)), 0);
  }
}

// Our 8x8 luma blocks carry a coded_block_flag (on contexts that start from (0, 64)), read before
// the significance map; its bits cover the four 4x4 blocks. A level of 15 takes 13 ones and
// the Exp-Golomb suffix 0.
TEST_F(CabacReaderTest, EightByEightBlockHasCodedBlockFlag)
{
  make_cabac_picture(1, 1, I_SLICE);
  start_mb(0);
  Macroblock *mb = &img->mb_data[0];
  img->residual_of_intra_mb = 1;
  img->element_block_x = 2;
  img->element_block_y = 2;
  TextureInfoContextSet &t = tshadow_;
  EXPECT_EQ(t.cbf_ctx[2][3].state, 0);
  EXPECT_EQ(t.cbf_ctx[2][3].mps, 1);
  bin(t.cbf_ctx[2][0], 1);   // neighbours (1, 2) and (2, 1) inside this macroblock have no flags
  bin(t.sig_ctx[2][0], 0);
  bin(t.sig_ctx[2][1], 1);   // position 1
  bin(t.last_ctx[2][1], 1);
  bin(t.level_one_ctx[2][1], 1);
  for (int i = 0; i < 13; i++)
    bin(t.level_abs_ctx[2][0], 1);
  enc_.bypass(0);   // Exp-Golomb 0
  enc_.bypass(1);   // negative
  start();
  SyntaxElement se = read(cabac_read_run_level, 0, 2);
  EXPECT_EQ(se.val1, -15);
  EXPECT_EQ(se.val2, 1);
  EXPECT_EQ(read(cabac_read_run_level, 0, 2).val1, 0);
  EXPECT_EQ(mb->cbf_bits, (int64)0x33 << (1 + 2 + 4 * 2));
  expect_slice_end();
}

TEST_F(CabacReaderTest, SkipFlagAndFieldFlag)
{
  make_cabac_picture(2, 1, B_SLICE, 0);
  img->mb_data[0].skip_flag = 0;
  start_mb(1);
  cabac_set_neighbour_mbs();
  bin(mshadow_.mb_type_ctx[2][7 + 1], 1);
  start();
  SyntaxElement se = read(cabac_read_skip_flag);
  EXPECT_EQ(se.val1, 0);
  EXPECT_EQ(se.val2, 0);
  expect_slice_end();
}

TEST_F(CabacReaderTest, EndOfSliceFlagNotReadWithoutEosBit)
{
  make_cabac_picture(1, 1, I_SLICE);
  enc_.terminate(0);
  start();
  int before = arideco_count_read_bits(&part_[0].decoding_engine);
  EXPECT_EQ(cabac_startcode_follows(img, inp, 0), 0);
  EXPECT_EQ(arideco_count_read_bits(&part_[0].decoding_engine), before);
  EXPECT_EQ(cabac_startcode_follows(img, inp, 1), 0);
  expect_slice_end();
}

}   // namespace

namespace {

// I_PCM in a CABAC slice: the samples are whole bytes right after the aligned arithmetic code,
// and the arithmetic decoder starts again on the byte after them.
TEST_F(CabacReaderTest, PcmSamplesAndEngineRestart)
{
  make_cabac_picture(1, 1, I_SLICE);
  start_mb(0);
  bin(mshadow_.mb_type_ctx[0][0], 1);
  enc_.terminate(1);   // I_PCM, flushed and aligned
  std::vector<uint8_t> stream = enc_.bytes();
  size_t pcm_start = stream.size();
  for (int i = 0; i < 384; i++)
    stream.push_back((uint8_t)(i * 7 + 1));
  TestEncoder tail;
  tail.terminate(1);   // end_of_slice_flag of the next segment
  for (uint8_t b : tail.bytes())
    stream.push_back(b);

  data_ = stream;
  data_.resize(stream.size() + 16, 0);
  bs_.streamBuffer = data_.data();
  bs_.code_len = bs_.bitstream_length = (int)stream.size();
  arideco_begin_decoding(&part_[0].decoding_engine, data_.data(), 0, &bs_.read_pos, img->type);
  part_[0].decoding_engine.data_length = bs_.code_len;

  read_macroblock(img, inp);
  EXPECT_EQ(img->mb_data[0].mb_type, MBMODE_IPCM);
  EXPECT_EQ(img->mb_coeffs[0][0][0][0], 1);                       // luma (0, 0)
  EXPECT_EQ(img->mb_coeffs[3][3][3][3], (uint8_t)(255 * 7 + 1));  // luma (15, 15)
  EXPECT_EQ(img->mb_coeffs[0][4][0][0], (uint8_t)(256 * 7 + 1));  // Cb (0, 0)
  EXPECT_EQ(img->mb_coeffs[2][4][0][0], (uint8_t)(320 * 7 + 1));  // Cr (0, 0)
  EXPECT_EQ(bs_.read_pos, (int)(pcm_start + 384 + 2));            // restarted: nine bits loaded
  EXPECT_EQ(cabac_startcode_follows(img, inp, 1), 1);
}

}   // namespace

namespace {

// One 8x8 block of an intra macroblock with the 8x8 transform, read as the macroblock layer
// reads it: only coded blocks are read, the coefficient lands at its zig-zag place in the
// residual store of its 8x8 block, scaled with the 8x8 rule (QP 36: no rounding shift), and
// owns the four 4x4 bits.
TEST_F(CabacReaderTest, EightByEightBlockPlacement)
{
  make_cabac_picture(1, 1, I_SLICE, 0, 36);
  pps_.transform_8x8_mode_flag = 1;
  select_lists_flat();
  ASSERT_NE(dequant_table8x8[0][0][0][1], 0);
  start_mb(0);
  cabac_set_neighbour_mbs();
  Macroblock *mb = &img->mb_data[0];
  mb->mb_type = MBMODE_INTRA8x8;
  mb->luma_transform_size_8x8_flag = 1;
  TextureInfoContextSet &t = tshadow_;
  // coded_block_pattern 8 (only block 3, no chroma): the luma bins see the bins before them
  bin(t.cbp_ctx[0][0], 0);
  bin(t.cbp_ctx[0][1], 0);
  bin(t.cbp_ctx[0][2], 0);
  bin(t.cbp_ctx[0][3], 1);
  bin(t.cbp_ctx[1][0], 0);
  bin(mshadow_.qp_delta_ctx[0], 0);   // mb_qp_delta 0
  bin(t.cbf_ctx[2][0], 1);   // block 3: its neighbours (1, 2) and (2, 1) have no flags
  bin(t.sig_ctx[2][0], 0);
  bin(t.sig_ctx[2][1], 0);
  bin(t.sig_ctx[2][2], 1);   // position 2: (0, 1)
  bin(t.last_ctx[2][1], 1);
  bin(t.level_one_ctx[2][1], 0);
  enc_.bypass(1);            // -1
  start();
  read_cbp_and_residual(img, inp);
  EXPECT_EQ(mb->cbp, 1 << 3);
  EXPECT_EQ(img->qp, 36);
  EXPECT_EQ(mb->coded_block_bits, (int64)0x33 << 10);
  EXPECT_EQ(img->mb_residual[8][9], -dequant_table8x8[0][0][0][1]);
  int nonzero = 0;
  for (int x = 0; x < 16; x++)
    for (int y = 0; y < 16; y++)
      nonzero += img->mb_residual[x][y] != 0;
  EXPECT_EQ(nonzero, 1);
  expect_slice_end();
}

}   // namespace

namespace {

// The extra planes' Intra_16x16 modes (profile 166) are read on the chroma-mode contexts; a
// neighbour counts when its mode of that plane is not DC.
TEST_F(CabacReaderTest, ExtraPlaneModesUseTheChromaContexts)
{
  make_cabac_picture(2, 2, I_SLICE);
  img->mb_data[2].luma_add_ipred16x16_mode[0] = 2;   // left: DC in plane 1
  img->mb_data[2].luma_add_ipred16x16_mode[1] = 0;   // left: vertical in plane 2
  img->mb_data[1].luma_add_ipred16x16_mode[0] = 3;   // upper: plane in plane 1
  img->mb_data[1].luma_add_ipred16x16_mode[1] = 1;
  img->mb_data[1].chroma_intra_mode = 0;
  start_mb(3);
  cabac_set_neighbour_mbs();
  TextureInfoContextSet &t = tshadow_;
  bin(t.chroma_mode_ctx[1], 1);   // plane 1: only the upper neighbour counts
  bins(t.chroma_mode_ctx[3], "10");
  bin(t.chroma_mode_ctx[2], 0);   // plane 2: both count
  bin(t.chroma_mode_ctx[0], 0);   // chroma: neither has a mode other than DC
  start();
  EXPECT_EQ(read(cabac_read_luma_add1_pred_mode).val1, 2);
  EXPECT_EQ(read(cabac_read_luma_add2_pred_mode).val1, 0);
  EXPECT_EQ(read(cabac_read_chroma_pred_mode).val1, 0);
  expect_slice_end();
}

// SI slices: a prefix bin on the SI contexts, then the I-slice tree with 1 added.
TEST_F(CabacReaderTest, SiSliceMbTypes)
{
  make_cabac_picture(1, 1, SI_SLICE);
  start_mb(0);
  cabac_set_neighbour_mbs();
  MotionInfoContextSet &m = mshadow_;
  bin(m.mb_type_ctx[1][0], 0);   // SI
  bin(m.mb_type_ctx[1][0], 1);
  bin(m.mb_type_ctx[0][0], 0);   // I_NxN
  bin(m.mb_type_ctx[1][0], 1);
  bin(m.mb_type_ctx[0][0], 1);
  enc_.terminate(1);             // I_PCM
  start();
  EXPECT_EQ(read(cabac_read_mb_type).val1, 0);
  EXPECT_EQ(read(cabac_read_mb_type).val1, 1);
  EXPECT_EQ(read(cabac_read_mb_type).val1, 26);
}

}   // namespace
