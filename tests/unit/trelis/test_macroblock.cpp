// The macroblock layer of intra slices on hand-built CAVLC bit strings: mb_type mapping, the
// macroblock cycle, intra modes, residual blocks, I_PCM, and the errors of damaged streams.
#include "macroblock.h"

#include "erc_api.h"
#include "intra_pred.h"
#include "mb_access.h"
#include "test_macroblock_fixture.h"

namespace {

using ::testing::ExitedWithCode;

class MacroblockTest : public PictureTest {
protected:
  void SetUp() override
  {
    make_picture(2, 2);
    img->qp = 26;
  }
  Macroblock *mb(int addr) { return &img->mb_data[addr]; }
  void map(int slice_type, int v)
  {
    img->type = slice_type;
    img->current_mb_nr = 0;
    mb(0)->mb_type = v;
    switch (slice_type) {
    case I_SLICE: interpret_mb_type_i(img); break;
    case SI_SLICE: interpret_mb_type_si(img); break;
    case B_SLICE: interpret_mb_type_b(img); break;
    default: interpret_mb_type_p(img); break;
    }
  }
  // reads macroblock addr of an I slice from the bits
  void read_mb(int addr, const Bits &b)
  {
    set_bits(b);
    start_mb(addr);
    read_macroblock(img, inp);
  }
};

TEST_F(MacroblockTest, MbTypeMapping)
{
  map(P_SLICE, 5);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_8x8);
  EXPECT_EQ(img->ref_idx_all_zero, 1);
  map(P_SLICE, 4);
  EXPECT_EQ(img->ref_idx_all_zero, 0);

  struct Case {
    int slice_type, v, mb_type, cbp, mode;
  } intra16[] = {
    {P_SLICE, 30, 10, 47, 3}, {I_SLICE, 24, 10, 47, 3}, {B_SLICE, 47, 10, 47, 3}, {SI_SLICE, 5, 10, 0, 3},
    {SI_SLICE, 25, 10, 47, 3}, {I_SLICE, 1, 10, 0, 0},  {I_SLICE, 14, 10, 15, 1},
    {I_SLICE, 25, 14, -1, 0},  {P_SLICE, 31, 14, -1, 0}, {B_SLICE, 48, 14, -1, 0}, {SI_SLICE, 26, 14, -1, 0},
  };
  for (const Case &c : intra16) {
    map(c.slice_type, c.v);
    EXPECT_EQ(mb(0)->mb_type, c.mb_type) << c.slice_type << " " << c.v;
    EXPECT_EQ(mb(0)->cbp, c.cbp) << c.slice_type << " " << c.v;
    EXPECT_EQ(mb(0)->ipred16x16_mode, c.mode) << c.slice_type << " " << c.v;
    EXPECT_EQ(mb(0)->part8x8_mode[2], 0);
    EXPECT_EQ(mb(0)->part8x8_pred_dir[3], -1);
  }

  map(I_SLICE, 0);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_INTRA4x4);
  EXPECT_EQ(mb(0)->part8x8_mode[1], BLKMODE_INTRA4x4);
  map(SI_SLICE, 0);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_SI4x4);
  EXPECT_EQ(img->si_macroblock_marks[0][0], 1);

  map(B_SLICE, 14);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_16x8);
  EXPECT_EQ(std::vector<int>(mb(0)->part8x8_pred_dir, mb(0)->part8x8_pred_dir + 4), (std::vector<int>{1, 1, 2, 2}));
  map(B_SLICE, 15);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_8x16);
  EXPECT_EQ(std::vector<int>(mb(0)->part8x8_pred_dir, mb(0)->part8x8_pred_dir + 4), (std::vector<int>{1, 2, 1, 2}));
  map(B_SLICE, 3);
  EXPECT_EQ(mb(0)->part8x8_pred_dir[0], 2);

  img->type = P_SLICE;
  set_sub_mb_type(img, mb(0), 4, 2);
  EXPECT_EQ(mb(0)->part8x8_mode[2], BLKMODE_INTRA4x4);
  EXPECT_EQ(mb(0)->part8x8_pred_dir[2], -1);
  img->type = B_SLICE;
  set_sub_mb_type(img, mb(0), 9, 1);
  EXPECT_EQ(mb(0)->part8x8_mode[1], 6);
  EXPECT_EQ(mb(0)->part8x8_pred_dir[1], 2);
}

TEST_F(MacroblockTest, ValuesBeyondTheTablesStop)
{
  EXPECT_EXIT(map(I_SLICE, 26), ExitedWithCode(88), "invalid mb_type 26");
  EXPECT_EXIT(map(P_SLICE, 32), ExitedWithCode(88), "invalid mb_type");
  EXPECT_EXIT(map(B_SLICE, 49), ExitedWithCode(88), "invalid mb_type");
  EXPECT_EXIT(map(SI_SLICE, 27), ExitedWithCode(88), "invalid mb_type");
  img->type = P_SLICE;
  EXPECT_EXIT(set_sub_mb_type(img, mb(0), 5, 0), ExitedWithCode(88), "invalid sub_mb_type");
  img->type = B_SLICE;
  EXPECT_EXIT(set_sub_mb_type(img, mb(0), 14, 0), ExitedWithCode(88), "invalid sub_mb_type");
}

TEST_F(MacroblockTest, BeginPlacesAndClearsTheMacroblock)
{
  slice_.disable_deblocking_filter_idc = 2;
  slice_.alpha_c0_offset = -4;
  slice_.beta_offset = 6;
  mb(3)->cbp = 47;
  mb(3)->coded_block_bits = 99;
  mb(3)->luma_add_ipred16x16_mode[1] = 0;
  img->mb_residual[3][4] = 7;
  img->current_slice_nr = 5;
  start_mb(3);
  EXPECT_EQ(img->mb_x, 1);
  EXPECT_EQ(img->mb_y, 1);
  EXPECT_EQ(img->pix_y, 16);
  EXPECT_EQ(img->block_x, 4);
  EXPECT_EQ(img->chroma_pix_x, 8);
  EXPECT_EQ(mb(3)->cbp, 0);
  EXPECT_EQ(mb(3)->coded_block_bits, 0);
  EXPECT_EQ(mb(3)->qp, 26);
  EXPECT_EQ(mb(3)->slice_nr, 5);
  EXPECT_EQ(mb(3)->luma_add_ipred16x16_mode[1], 2);
  EXPECT_EQ(mb(3)->filter_disable_idc, 2);
  EXPECT_EQ(mb(3)->filter_alpha_c0_offset, -4);
  EXPECT_EQ(mb(3)->filter_beta_offset, 6);
  EXPECT_EQ(img->mb_residual[3][4], 0);
  EXPECT_EQ(dec_picture->slice_id[1][1], 5);
  EXPECT_EQ(dec_picture->max_slice_id, 5);
}

TEST_F(MacroblockTest, MbaffAnd422Placement)
{
  img->MbaffFrameFlag = dec_picture->MbaffFrameFlag = 1;
  start_mb(3);   // pair 1: column 1, bottom
  EXPECT_EQ(img->mb_x, 1);
  EXPECT_EQ(img->mb_y, 1);
  EXPECT_EQ(img->pix_y, 16);
  TearDown();
  make_picture(2, 2, YUV422);
  start_mb(2);
  EXPECT_EQ(img->chroma_pix_y, 16);
  EXPECT_EQ(img->chroma_pix_x, 0);
}

// Slice numbers have no small fixed limit (a picture may hold one slice per macroblock, more
// than a short counts in the largest pictures).
TEST_F(MacroblockTest, LargeSliceNumbersAreKept)
{
  img->current_slice_nr = 40000;
  start_mb(2);
  EXPECT_EQ(mb(2)->slice_nr, 40000);
  EXPECT_EQ(dec_picture->slice_id[1][0], 40000);
  EXPECT_EQ(dec_picture->max_slice_id, 40000);
  img->current_slice_nr = 0;
  img->current_mb_nr = 4;
  EXPECT_EXIT(begin_macroblock(img, inp, 4), ExitedWithCode(100), "outside the picture");
}

TEST_F(MacroblockTest, EndOfSlice)
{
  Bits b;
  b.u(3, 5).trailing();
  set_bits(b);
  img->current_mb_nr = 0;
  img->decoded_mb_count = 0;
  EXPECT_EQ(end_macroblock(img, inp, 1), 0);   // data remain
  EXPECT_EQ(img->current_mb_nr, 1);
  bs_.bit_offset = 3;   // on the stop bit
  EXPECT_EQ(end_macroblock(img, inp, 1), 1);
  img->decoded_mb_count = 3;
  bs_.bit_offset = 0;
  EXPECT_EQ(end_macroblock(img, inp, 1), 1);   // the picture is complete
}

// The coefficients 0 3 0 1 -1 -1 0 1 in zig-zag order, nC 0.
static const char *const EXAMPLE_BLOCK = "0000100 011 1 0010 111 10 1 1 01";

TEST_F(MacroblockTest, ResidualBlockOfTheStandardExample)
{
  Bits b;
  b.bits(EXAMPLE_BLOCK).trailing();
  set_bits(b);
  start_mb(0);
  mb(0)->mb_type = MBMODE_INTRA4x4;
  int levels[16], runs[16], n = -1;
  readCoeff4x4_CAVLC(img, inp, Luma, 1, 2, levels, runs, &n);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::vector<int>(levels, levels + 6), (std::vector<int>{3, 1, -1, -1, 1, 0}));
  EXPECT_EQ(std::vector<int>(runs, runs + 6), (std::vector<int>{1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(img->nonzero_counts[0][1][2], 5);
  EXPECT_EQ(bs_.bit_offset, 24);
}

// The counts of neighbours inside the macroblock are found without the general neighbour
// query; every block, luma and chroma, in frames and MBAFF pairs of either kind, with and
// without the constrained-intra rule, gets the prediction the general query gives.
TEST_F(MacroblockTest, CoefficientCountPredictionMatchesTheNeighbourQuery)
{
  struct Case {
    int mbaff, format, constrained;
  } cases[] = {{0, YUV420, 0}, {1, YUV420, 0}, {0, YUV422, 1}, {1, YUV422, 1}, {0, YUV444, 0}, {1, YUV444, 1}};
  uint32_t seed = 3;
  auto next = [&seed]() { return (int)((seed = seed * 1103515245u + 12345u) >> 16); };
  for (const Case &c : cases) {
    TearDown();
    make_picture(2, 4, c.format);
    img->MbaffFrameFlag = dec_picture->MbaffFrameFlag = c.mbaff;
    pps_.constrained_intra_pred_flag = c.constrained;
    slice_.partition_mode = c.constrained;
    const int rows = 4 + img->num_blk8x8_uv;
    for (int cur = 0; cur < 8; cur++) {
      start_mb(cur);
      for (int a = 0; a < 8; a++) {
        mb(a)->slice_nr = 0;
        mb(a)->mb_field = c.mbaff && ((a / 2) % 3 == 1);
        img->intra_block[a] = next() & 1;
        for (int i = 0; i < 4; i++)
          for (int j = 0; j < rows; j++)
            img->nonzero_counts[a][i][j] = next() % 17;
      }
      mb(cur)->mb_type = next() & 1 ? MBMODE_INTRA4x4 : MBMODE_16x16;
      // the general query, the constrained-intra rule and the rounded mean of two
      auto predicted = [&](int chroma, int bx, int by, int col_base, int row_off) {
        int count = 0, sum = 0;
        for (int n = 0; n < 2; n++) {
          NeighbourPosition p;
          if (chroma)
            get_neighbour_4x4_chroma(cur, bx, by, n == 0 ? -1 : 0, n == 0 ? 0 : -1, &p);
          else
            get_neighbour_4x4_luma(cur, bx, by, n == 0 ? -1 : 0, n == 0 ? 0 : -1, &p);
          if (p.available && c.constrained && mb(cur)->mb_type == MBMODE_INTRA4x4)
            p.available = img->intra_block[p.mb_addr];
          if (p.available) {
            sum += img->nonzero_counts[p.mb_addr][col_base + p.x][row_off + p.y];
            count++;
          }
        }
        return count == 2 ? (sum + 1) >> 1 : sum;
      };
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
          ASSERT_EQ(predict_nnz_luma(img, i, j), predicted(0, i, j, 0, 0))
              << "mbaff " << c.mbaff << " mb " << cur << " luma " << i << "," << j;
      const int fmt = c.format - 1;
      for (int b8 = 0; b8 < img->num_blk8x8_uv; b8++)
        for (int b4 = 0; b4 < 4; b4++) {
          const int i = chroma_coef_col(fmt, b8, b4), j = chroma_coef_row(fmt, b8, b4);
          const int want = c.format == YUV444 ? predicted(1, i, j - (j < 8 ? 4 : 8), 0, j < 8 ? 4 : 8)
                                              : predicted(1, i % 2, j - 4, (i / 2) * 2, 4);
          ASSERT_EQ(predict_nnz_chroma(img, i, j), want)
              << "mbaff " << c.mbaff << " format " << c.format << " mb " << cur << " chroma " << i << "," << j;
        }
    }
  }
  pps_.constrained_intra_pred_flag = 0;
  slice_.partition_mode = 0;
}

TEST_F(MacroblockTest, EmptyBlockAndTheCoefficientCountPrediction)
{
  mb(1)->slice_nr = mb(2)->slice_nr = -1;   // not decoded: unavailable
  start_mb(3);
  mb(3)->mb_type = MBMODE_INTRA4x4;
  EXPECT_EQ(predict_nnz_luma(img, 0, 0), 0);
  mb(1)->slice_nr = mb(2)->slice_nr = 0;
  start_mb(3);
  img->nonzero_counts[2][3][0] = 1;            // left macroblock, block (3, 0)
  img->nonzero_counts[1][0][3] = 0;            // upper macroblock, block (0, 3)
  EXPECT_EQ(predict_nnz_luma(img, 0, 0), 1);   // (0 + 1 + 1) / 2
  img->nonzero_counts[1][0][3] = 6;
  EXPECT_EQ(predict_nnz_luma(img, 0, 0), 4);   // (1 + 6 + 1) / 2
  img->nonzero_counts[3][0][0] = 8;            // inside the macroblock
  img->nonzero_counts[1][1][3] = 2;
  EXPECT_EQ(predict_nnz_luma(img, 1, 0), 5);

  mb(1)->slice_nr = 1;   // upper macroblock in another slice: one neighbour, its own count
  start_mb(3);
  EXPECT_EQ(predict_nnz_luma(img, 0, 0), 1);
  EXPECT_EQ(predict_nnz_luma(img, 1, 0), 8);

  // constrained intra prediction with data partitioning: an inter neighbour counts as missing
  // for an intra macroblock, and counts for an inter one
  mb(1)->slice_nr = 0;
  start_mb(3);
  pps_.constrained_intra_pred_flag = 1;
  slice_.partition_mode = 1;
  img->intra_block[2] = 0;
  img->intra_block[1] = 1;
  mb(3)->mb_type = MBMODE_INTRA4x4;
  EXPECT_EQ(predict_nnz_luma(img, 0, 0), 6);
  mb(3)->mb_type = MBMODE_16x16;
  EXPECT_EQ(predict_nnz_luma(img, 0, 0), 4);
  mb(3)->mb_type = MBMODE_INTRA4x4;
  slice_.partition_mode = 0;
  EXPECT_EQ(predict_nnz_luma(img, 0, 0), 4);
  pps_.constrained_intra_pred_flag = 0;

  // chroma, 4:2:0: Cr block (3, 4) takes its neighbours from the same component
  img->nonzero_counts[3][2][4] = 3;
  img->nonzero_counts[2][3][4] = 9;
  img->nonzero_counts[1][3][5] = 1;
  EXPECT_EQ(predict_nnz_chroma(img, 3, 4), 2);   // (3 + 1 + 1) / 2

  // nC (8 + 0 + 1) / 2 = 4 selects class 2, where 1111 means no coefficients
  img->nonzero_counts[2][3][1] = 8;
  img->nonzero_counts[3][0][0] = 0;
  Bits b;
  b.bits("1111").trailing();
  set_bits(b);
  int levels[16], runs[16], n = -1;
  levels[15] = runs[15] = 7;
  readCoeff4x4_CAVLC(img, inp, Luma, 0, 1, levels, runs, &n);
  EXPECT_EQ(bs_.bit_offset, 4);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(levels[15], 0);
  EXPECT_EQ(runs[15], 0);
  EXPECT_EQ(img->nonzero_counts[3][0][1], 0);
}

TEST_F(MacroblockTest, DamagedResidualBlocksStop)
{
  start_mb(1);
  mb(1)->mb_type = MBMODE_INTRA16x16;
  for (int j = 0; j < 4; j++)
    img->nonzero_counts[0][3][j] = 16;   // nC 16: six-bit coeff_token
  int levels[16], runs[16], n;
  Bits b;
  b.bits("111100").trailing();   // TotalCoeff 16 in a 15-coefficient block
  set_bits(b);
  EXPECT_EXIT(readCoeff4x4_CAVLC(img, inp, Lum16AC, 0, 0, levels, runs, &n), ExitedWithCode(88),
              "TotalCoeff exceeds the block");
  Bits z;
  z.bits("000000 1 000000001").trailing();   // one coefficient, total_zeros 15
  set_bits(z);
  EXPECT_EXIT(readCoeff4x4_CAVLC(img, inp, Lum16AC, 0, 0, levels, runs, &n), ExitedWithCode(88),
              "total_zeros exceeds the block");
  set_bits(z);
  readCoeff4x4_CAVLC(img, inp, Luma, 0, 0, levels, runs, &n);   // fits a 16-coefficient block
  EXPECT_EQ(runs[0], 15);
  EXPECT_EQ(levels[0], 2);
  Bits r;
  r.bits("000100 1 10 0011 00000000001").trailing();   // total_zeros 7, then a run of 14
  set_bits(r);
  EXPECT_EXIT(readCoeff4x4_CAVLC(img, inp, Luma, 0, 0, levels, runs, &n), ExitedWithCode(88),
              "run_before exceeds the zeros left");
  EXPECT_EXIT(readCoeff4x4_CAVLC(img, inp, 3, 0, 0, levels, runs, &n), ExitedWithCode(88),
              "readCoeff4x4_CAVLC: invalid block type");
}

// An I slice macroblock: mb_type, then the modes, cbp, QP delta and residual.
TEST_F(MacroblockTest, Intra16x16WithoutResidualIsFlat)
{
  Bits b;
  b.ue(3);   // Intra16x16, DC prediction, cbp 0
  b.ue(0);   // intra_chroma_pred_mode DC
  b.se(0);   // mb_qp_delta
  b.bits("1");   // DC block: no coefficients
  b.trailing();
  read_mb(0, b);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_INTRA16x16);
  EXPECT_EQ(mb(0)->error_flag, 0);
  EXPECT_EQ(img->intra_pred_modes[2][3], DC_PRED);
  EXPECT_EQ(decode_macroblock(img, inp), 0);
  for (int y = 0; y < 16; y += 5)
    for (int x = 0; x < 16; x += 5)
      EXPECT_EQ(dec_picture->imgY[y][x], 128);
  EXPECT_EQ(dec_picture->imgUV[1][7][7], 128);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 6; j++)
      EXPECT_EQ(img->nonzero_counts[0][i][j], 0);
  EXPECT_EQ(mb(0)->coded_block_bits, 0);
}

TEST_F(MacroblockTest, Intra16x16DcResidual)
{
  Bits b;
  b.ue(3).ue(0).se(-2);
  b.bits("01");   // DC block: one trailing one, +1 ...
  b.bits("0");    // ... its sign
  b.bits("1");    // total_zeros 0: the level lands on the first DC
  b.trailing();
  read_mb(0, b);
  EXPECT_EQ(img->qp, 24);
  EXPECT_EQ(mb(0)->qp, 24);
  // DC 1 at block (0, 0): every block's DC becomes (1 * 160 + 2) >> 2 = 40 at QP 24
  EXPECT_EQ(img->mb_coeffs[3][3][0][0], 40);
  EXPECT_EQ(img->mb_coeffs[0][2][0][0], 40);
  decode_macroblock(img, inp);
  EXPECT_EQ(dec_picture->imgY[5][9], 128 + ((40 + 32) >> 6));
}

// The data-partition concealment consults the record of lost kinds: intra residual lost with
// the intra coded block pattern is taken as absent (the prediction stays); a lost inter pattern
// leaves intra residual alone.
TEST_F(MacroblockTest, ResidualOfALostKindIsTakenAsAbsent)
{
  struct Case {
    int lost_kind, dc, sample;
  };
  const Case cases[] = {{SE_CBP_INTRA, 0, 128}, {SE_CBP_INTER, 40, 128 + ((40 + 32) >> 6)}};
  const int slice_qp = img->qp;
  for (const Case &c : cases) {
    img->qp = slice_qp;
    Bits b;
    b.ue(3).ue(0).se(-2);
    b.bits("01").bits("0").bits("1");   // the DC block of Intra16x16DcResidual
    b.trailing();
    lost_elements_clear();
    lost_element_mark(c.lost_kind);
    read_mb(0, b);
    lost_elements_clear();
    EXPECT_EQ(img->mb_coeffs[3][3][0][0], c.dc) << c.lost_kind;
    decode_macroblock(img, inp);
    EXPECT_EQ(dec_picture->imgY[5][9], c.sample) << c.lost_kind;
  }
}

TEST_F(MacroblockTest, IntraModePrediction)
{
  // macroblock 3: left macroblock 2, upper macroblock 1, their blocks DC but for two
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++)
      img->intra_pred_modes[x][y] = DC_PRED;
  img->intra_pred_modes[3][4] = 5;   // left of block (0, 0): block (3, 0) of macroblock 2
  img->intra_pred_modes[4][3] = 3;   // above: block (0, 3) of macroblock 1
  Bits b;
  b.ue(0);                  // I_NxN
  b.bits("0 011");          // block 0: remaining 3, predicted min(5, 3) = 3: mode 4
  for (int k = 1; k < 16; k++)
    b.bits("1");            // predicted
  b.ue(0);                  // chroma DC
  b.ue(3);                  // cbp 0 (intra code number 3)
  b.trailing();
  read_mb(3, b);
  EXPECT_EQ(mb(3)->mb_type, MBMODE_INTRA4x4);
  EXPECT_EQ(img->intra_pred_modes[4][4], 4);
  // block 1: left is block 0 (4), above block (1, 3) of macroblock 1 (2)
  EXPECT_EQ(img->intra_pred_modes[5][4], 2);

  // remaining 3 with predicted 5 gives 3; remaining 7 with predicted 0 gives 8
  struct Case {
    int left, up, rem, want;
  } cases[] = {{5, 6, 3, 3}, {0, 0, 7, 8}, {2, 2, 1, 1}, {2, 2, 2, 3}};
  for (const Case &c : cases) {
    img->intra_pred_modes[3][4] = c.left;
    img->intra_pred_modes[4][3] = c.up;
    Bits m;
    m.ue(0).u(1, 0).u(3, c.rem);
    for (int k = 1; k < 16; k++)
      m.bits("1");
    m.ue(0).ue(3).trailing();
    read_mb(3, m);
    EXPECT_EQ(img->intra_pred_modes[4][4], c.want) << c.left << " " << c.up << " " << c.rem;
  }
}

TEST_F(MacroblockTest, ConstrainedIntraHidesInterNeighbourModes)
{
  pps_.constrained_intra_pred_flag = 1;
  for (int i = 0; i < 4; i++)
    img->intra_block[i] = 1;
  img->intra_block[1] = 0;
  img->intra_pred_modes[3][4] = 0;
  img->intra_pred_modes[4][3] = 0;
  Bits b;
  b.ue(0).bits("1");
  for (int k = 1; k < 16; k++)
    b.bits("1");
  b.ue(0).ue(3).trailing();
  read_mb(3, b);
  EXPECT_EQ(img->intra_pred_modes[4][4], 2);   // upper neighbour barred: DC
  pps_.constrained_intra_pred_flag = 0;
  read_mb(3, b);
  EXPECT_EQ(img->intra_pred_modes[4][4], 0);
}

TEST_F(MacroblockTest, IllegalChromaModeStops)
{
  Bits b;
  b.ue(3).ue(4).trailing();
  EXPECT_EXIT(read_mb(0, b), ExitedWithCode(88), "illegal chroma intra pred mode!");
}

TEST_F(MacroblockTest, ExtraPlaneModesOfTheFourFourFourMode)
{
  img->profile_idc = 166;
  Bits b;
  b.ue(1).ue(4).trailing();   // Intra16x16: plane 1 horizontal, plane 2 mode 4
  set_bits(b);
  start_mb(0);
  mb(0)->mb_type = 3;
  interpret_mb_type_i(img);
  EXPECT_EXIT(read_intra_pred_modes(img, inp), ExitedWithCode(88), "illegal luma_add 16x16 intra pred mode!");
  Bits ok;
  ok.ue(1).ue(3).trailing();
  set_bits(ok);
  read_intra_pred_modes(img, inp);
  EXPECT_EQ(mb(0)->luma_add_ipred16x16_mode[0], 1);
  EXPECT_EQ(mb(0)->luma_add_ipred16x16_mode[1], 3);
  EXPECT_EQ(mb(0)->chroma_intra_mode, 0);   // no chroma mode in this mode

  // I_NxN: sixteen modes per plane after the luma modes, each plane predicted on its own
  Bits n;
  for (int k = 0; k < 16; k++)
    n.bits("1");
  n.bits("0 101");   // plane 1, block 0: remaining 5 with predicted 2: mode 6
  for (int k = 1; k < 16; k++)
    n.bits("1");
  for (int k = 0; k < 16; k++)
    n.bits("1");
  n.trailing();
  set_bits(n);
  mb(0)->mb_type = 0;
  interpret_mb_type_i(img);
  clear_mb_motion_and_modes(img);
  read_intra_pred_modes(img, inp);
  EXPECT_EQ(bs_.bit_offset, 51);
  EXPECT_EQ(img->intra_pred_modes[0][0], 2);
  EXPECT_EQ(img->intra_modes_luma_add[0][0][0], 6);
  EXPECT_EQ(img->intra_modes_luma_add[0][1][0], 2);   // min(6, missing) = DC
  EXPECT_EQ(img->intra_modes_luma_add[1][0][0], 2);
}

TEST_F(MacroblockTest, IntraMacroblockOfAPSliceAfterAnEmptySkipRun)
{
  img->type = P_SLICE;
  pps_.constrained_intra_pred_flag = 1;
  img->intra_block[0] = 1;
  img->skip_run = -1;
  Bits b;
  b.ue(0);   // mb_skip_run 0
  b.ue(5);   // P mb_type 5 + 1: I_NxN
  for (int k = 0; k < 16; k++)
    b.bits("1");
  b.ue(0).ue(3).trailing();
  read_mb(0, b);
  EXPECT_EQ(mb(0)->mb_type, MBMODE_INTRA4x4);
  EXPECT_EQ(mb(0)->skip_flag, 0);
  EXPECT_EQ(img->skip_run, -1);
  EXPECT_EQ(img->intra_block[0], 1);

  Bits s;
  s.ue(2).trailing();   // two skipped macroblocks
  img->skip_run = -1;
  img->intra_block[1] = 1;
  read_mb(1, s);
  EXPECT_EQ(mb(1)->mb_type, MBMODE_DIRECT_SKIP);
  EXPECT_EQ(mb(1)->skip_flag, 1);
  EXPECT_EQ(img->skip_run, 1);
  EXPECT_EQ(img->intra_block[1], 0);   // inter macroblocks are not intra neighbours
  Bits i;
  i.ue(0).ue(0).se(0).se(0).ue(0).trailing();   // P_L0_16x16 with a zero vector difference, no residual
  img->skip_run = -1;
  img->intra_block[1] = 1;
  read_mb(1, i);
  EXPECT_EQ(mb(1)->mb_type, MBMODE_16x16);
  EXPECT_EQ(img->intra_block[1], 0);
}

TEST_F(MacroblockTest, QpDeltaWrapsWithinItsRangeAndStopsBeyond)
{
  img->qp = 51;
  Bits b;
  b.ue(3).ue(0).se(1).bits("1").trailing();
  read_mb(0, b);
  EXPECT_EQ(img->qp, 0);
  img->qp = 0;
  Bits c;
  c.ue(3).ue(0).se(-1).bits("1").trailing();
  read_mb(0, c);
  EXPECT_EQ(img->qp, 51);
  Bits d;
  d.ue(3).ue(0).se(26).bits("1").trailing();
  EXPECT_EXIT(read_mb(0, d), ExitedWithCode(88), "mb_qp_delta 26 out of range");
  Bits e;
  e.ue(3).ue(0).se(-100000).bits("1").trailing();
  EXPECT_EXIT(read_mb(0, e), ExitedWithCode(88), "out of range");
}

TEST_F(MacroblockTest, CodedBlockPatternBeyondTheTableStops)
{
  Bits b;
  b.ue(0);
  for (int k = 0; k < 16; k++)
    b.bits("1");
  b.ue(0).ue(48).trailing();
  EXPECT_EXIT(read_mb(0, b), ExitedWithCode(88), "coded_block_pattern");
}

TEST_F(MacroblockTest, IpcmSamplesAfterAlignment)
{
  Bits b;
  b.u(4, 0);           // bits before the macroblock: it starts at offset 4
  b.ue(25);            // I_PCM, 9 bits: ends at offset 13
  b.u(3, 0);           // alignment
  for (int k = 0; k < 256; k++)
    b.u(8, k);
  for (int k = 0; k < 64; k++)
    b.u(8, 10 + k);
  for (int k = 0; k < 64; k++)
    b.u(8, 100 + k);
  b.trailing();
  set_bits(b);
  bs_.bit_offset = 4;
  start_mb(1);
  read_macroblock(img, inp);
  EXPECT_EQ(bs_.bit_offset, 16 + 8 * 384);
  EXPECT_EQ(decode_macroblock(img, inp), 0);
  EXPECT_EQ(dec_picture->imgY[0][16], 0);
  EXPECT_EQ(dec_picture->imgY[3][16 + 5], 3 * 16 + 5);
  EXPECT_EQ(dec_picture->imgY[15][31], 255);
  EXPECT_EQ(dec_picture->imgUV[0][2][8 + 3], 10 + 2 * 8 + 3);
  EXPECT_EQ(dec_picture->imgUV[1][7][8 + 7], 100 + 63);
  EXPECT_EQ(mb(1)->qp, 0);
  EXPECT_EQ(img->qp, 26);
  EXPECT_EQ(mb(1)->coded_block_bits, 0xFFFF);
  EXPECT_EQ(img->nonzero_counts[1][2][5], 16);
}

TEST_F(MacroblockTest, IpcmOnAByteBoundaryAnd422Planes)
{
  TearDown();
  make_picture(2, 2, YUV422);
  Bits b;
  b.u(7, 0);
  b.ue(25);   // ends at offset 16: no alignment bits
  for (int k = 0; k < 256; k++)
    b.u(8, 1);
  for (int k = 0; k < 128; k++)
    b.u(8, k);
  for (int k = 0; k < 128; k++)
    b.u(8, 255 - k);
  b.trailing();
  set_bits(b);
  bs_.bit_offset = 7;
  start_mb(0);
  read_macroblock(img, inp);
  EXPECT_EQ(bs_.bit_offset, 16 + 8 * 512);
  decode_macroblock(img, inp);
  EXPECT_EQ(dec_picture->imgUV[0][15][7], 127);
  EXPECT_EQ(dec_picture->imgUV[0][9][2], 74);
  EXPECT_EQ(dec_picture->imgUV[1][0][0], 255);
  EXPECT_EQ(dec_picture->imgUV[1][15][7], 128);
}

// Each macroblock clears only the coefficient blocks the one before it wrote: after any writer,
// the next macroblock without residual must see nothing but zeros, and reconstruct flat.
TEST_F(MacroblockTest, NextMacroblockStartsFromZeroCoefficientsAfterEveryWriter)
{
  struct Case {
    const char *name;
    int chroma_format;
    void (*first)(Bits &);
  };
  static const Case cases[] = {
      {"I_PCM 4:2:0", YUV420,
       [](Bits &b) {
         b.ue(25);   // ends on a byte boundary
         for (int k = 0; k < 384; k++)
           b.u(8, 1 + k % 250);
       }},
      {"I_PCM 4:2:2", YUV422,
       [](Bits &b) {
         b.ue(25);   // ends on a byte boundary
         for (int k = 0; k < 512; k++)
           b.u(8, 255 - k % 200);
       }},
      {"Intra16x16 luma DC", YUV420, [](Bits &b) { b.ue(3).ue(0).se(-2).bits("01").bits("0").bits("1"); }},
      {"Intra16x16 chroma DC 4:2:0", YUV420,
       [](Bits &b) {
         b.ue(7).ue(0).se(0);
         b.bits("1");           // luma DC: no coefficients
         b.bits("1").bits("0").bits("1");   // Cb DC: one trailing +1, total_zeros 0
         b.bits("01");          // Cr DC: none
       }},
      {"Intra16x16 chroma DC 4:2:2", YUV422,
       [](Bits &b) {
         b.ue(7).ue(0).se(0);
         b.bits("1");           // luma DC: no coefficients
         b.bits("01").bits("1").bits("1");   // Cb DC: one trailing -1, total_zeros 0
         b.bits("1");           // Cr DC: none
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    make_picture(2, 2, c.chroma_format);
    img->qp = 26;
    Bits first;
    first.u(7, 0);
    c.first(first);
    first.trailing();
    set_bits(first);
    bs_.bit_offset = 7;
    start_mb(0);
    read_macroblock(img, inp);
    int rows = 4 + img->num_blk8x8_uv, written = 0;
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < rows; j++)
        for (int k = 0; k < 16; k++)
          written |= img->mb_coeffs[i][j][k / 4][k % 4];
    ASSERT_NE(written, 0);
    decode_macroblock(img, inp);
    for (int i = 0; i < 4; i++)   // the next block's one-bit empty code, whatever the first held
      for (int j = 0; j < rows; j++)
        img->nonzero_counts[0][i][j] = 0;

    Bits next;
    next.ue(3).ue(0).se(0).bits("1").trailing();   // Intra16x16, cbp 0, an empty DC block
    read_mb(1, next);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < rows; j++)
        for (int k = 0; k < 16; k++)
          ASSERT_EQ(img->mb_coeffs[i][j][k / 4][k % 4], 0) << "block " << i << "," << j;
  }
}

TEST_F(MacroblockTest, IllegalIntra4x4ModeAbandonsTheMacroblock)
{
  Bits b;
  b.ue(0);
  for (int k = 0; k < 16; k++)
    b.bits("1");
  b.ue(0).ue(3).trailing();
  read_mb(0, b);
  img->intra_pred_modes[1][0] = 9;   // block 1
  dec_picture->imgY[0][4] = 33;
  testing::internal::CaptureStdout();
  EXPECT_EQ(decode_macroblock(img, inp), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: illegal intra_4x4 prediction mode: 9\n");
  EXPECT_EQ(dec_picture->imgY[0][0], 128);   // block 0 was written
  EXPECT_EQ(dec_picture->imgY[0][4], 33);    // block 1 was not
}

}  // namespace
