// What a macroblock finds cleared when it begins: the residual store, whatever wrote it last, and
// the motion vector differences that CABAC's contexts read, whatever entropy mode wrote them.
// The model is the plain one: every cell zero at every start.
#include "macroblock.h"

#include "colocated.h"
#include "inter_pred.h"
#include "motion.h"
#include "test_macroblock_fixture.h"
#include "transform8x8.h"

namespace {

class MacroblockClearsTest : public PictureTest {
protected:
  StorablePicture *ref_ = nullptr;
  void SetUp() override
  {
    make_transform8x8_picture();
    ref_ = make_flat_reference(100);
  }
  void TearDown() override
  {
    free_storable_picture(ref_);
    free_lists_and_colocated();
    PictureTest::TearDown();
  }
  void read_mb(int addr, const Bits &b)
  {
    set_bits(b);
    start_mb(addr);
    read_macroblock(img, inp);
  }
  static int cbp_code(int cbp, int intra)
  {
    for (int k = 0; k < 48; k++) {
      int len = 0;
      while (((k + 1) >> (len + 1)) > 0)
        len++;
      int v = -1;
      (intra ? code_to_cbp_intra : code_to_cbp_inter)(2 * len + 1, k + 1 - (1 << len), &v, nullptr);
      if (v == cbp)
        return k;
    }
    return -1;
  }
  // The four interleaved 4x4 lists of 8x8 block b8 with one coefficient each (nC 0, +1 with
  // total_zeros 0): every 4x4 list of the block reaches the residual store.
  static void four_lists(Bits &b)
  {
    for (int k = 0; k < 4; k++)
      b.bits("01").bits("0").bits("1");
  }
  int nonzero_residual() const
  {
    int n = 0;
    for (int x = 0; x < 16; x++)
      for (int y = 0; y < 16; y++)
        n += img->mb_residual[x][y] != 0;
    return n;
  }
  int nonzero_mvd(int addr) const
  {
    int n = 0;
    const Macroblock *mb = &img->mb_data[addr];
    for (int l = 0; l < 2; l++)
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          n += (mb->abs_mvd[l][j][i][0] != 0) + (mb->abs_mvd[l][j][i][1] != 0);
    return n;
  }
};

// Each writer of the residual store, then the next macroblock: nothing of it is left.
TEST_F(MacroblockClearsTest, TheResidualStoreIsClearWhateverWroteIt)
{
  struct Case {
    const char *writer;
    int cbp;   // the 8x8 blocks of an inter 16x16 macroblock with the 8x8 transform
    int decode;
  } cases[] = {
    {"coefficients of block 0", 1, 0}, {"coefficients of block 1", 2, 0}, {"coefficients of block 2", 4, 0},
    {"coefficients of block 3", 8, 0}, {"all four blocks", 15, 0},       {"block 3, reconstructed", 8, 1},
    {"all four, reconstructed", 15, 1},
  };
  for (const Case &c : cases) {
    img->type = dec_picture->slice_type = P_SLICE;
    img->skip_run = -1;
    Bits b;
    b.ue(0).ue(0).se(0).se(0).ue(cbp_code(c.cbp, 0)).bits("1").se(0);
    for (int b8 = 0; b8 < 4; b8++)
      if (c.cbp & (1 << b8))
        four_lists(b);
    b.trailing();
    read_mb(0, b);
    ASSERT_EQ(img->mb_data[0].luma_transform_size_8x8_flag, 1) << c.writer;
    ASSERT_GT(nonzero_residual(), 0) << c.writer;
    if (c.decode) {
      ASSERT_EQ(decode_macroblock(img, inp), 0) << c.writer;
      ASSERT_EQ(nonzero_residual(), 256) << c.writer;   // the samples of all four blocks
    }
    start_mb(1);
    EXPECT_EQ(nonzero_residual(), 0) << c.writer;
  }

  // the 4x4 transform into the store (SP slices, the residue colour transform)
  start_mb(0);
  for (int x = 0; x < 16; x++)
    for (int y = 0; y < 16; y++)
      img->mb_pred[x][y] = 90;
  img->mb_coeffs[2][1][0][0] = 64;
  mark_coeff_block(img, 2, 1);
  inverse_transform_4x4(img, 8, 4, 2, 1, 0);
  ASSERT_EQ(nonzero_residual(), 16);
  start_mb(1);
  EXPECT_EQ(nonzero_residual(), 0);

  // an 8x8 transform of each block alone
  for (int b8 = 0; b8 < 4; b8++) {
    start_mb(0);
    inverse_transform_8x8_luma(img, 8 * (b8 % 2), 8 * (b8 / 2));
    ASSERT_EQ(nonzero_residual(), 64) << b8;
    start_mb(1);
    EXPECT_EQ(nonzero_residual(), 0) << b8;
  }
}

// A macroblock whose motion was read in a CAVLC picture, at the same address in a CABAC one:
// its old differences must not reach the contexts of its neighbours.
TEST_F(MacroblockClearsTest, VectorDifferencesAreClearForCabac)
{
  img->type = dec_picture->slice_type = P_SLICE;
  img->skip_run = -1;
  Bits b;
  b.ue(0).ue(0).se(5).se(-3).ue(cbp_code(0, 0)).trailing();
  read_mb(3, b);
  ASSERT_EQ(img->mb_data[3].abs_mvd[0][2][1][0], 5);
  ASSERT_EQ(img->mb_data[3].abs_mvd[0][3][3][1], 3);

  pps_.entropy_coding_mode_flag = 1;
  start_mb(3);
  EXPECT_EQ(nonzero_mvd(3), 0);

  // P_8x8: every sub-macroblock partition writes its own
  pps_.entropy_coding_mode_flag = 0;
  img->skip_run = -1;
  Bits c;
  c.ue(0).ue(3).ue(3).ue(2).ue(1).ue(0);   // 4x4, 4x8, 8x4 and 8x8 sub-macroblocks
  for (int k = 0; k < 4 + 2 + 2 + 1; k++)
    c.se(k + 1).se(-k - 1);
  c.ue(cbp_code(0, 0)).trailing();
  read_mb(2, c);
  ASSERT_EQ(nonzero_mvd(2), 32);
  pps_.entropy_coding_mode_flag = 1;
  start_mb(2);
  EXPECT_EQ(nonzero_mvd(2), 0);
}

class CountsClearTest : public PictureTest {};

// The coefficient counts of a macroblock without residual, in every chroma format: its own
// cells are zero, those of the other macroblocks keep what they hold.
TEST_F(CountsClearTest, EveryChromaFormatClearsItsOwnCells)
{
  for (int format : {YUV400, YUV420, YUV422, YUV444}) {
    make_picture(2, 2, format);
    const int blocks = 4 + img->num_blk8x8_uv;
    for (int n = 0; n < 4; n++)
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < blocks; j++)
          img->nonzero_counts[n][i][j] = 10 * n + i + j + 1;
    img->current_mb_nr = 2;
    clear_mb_coefficients();
    for (int n = 0; n < 4; n++)
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < blocks; j++)
          ASSERT_EQ(img->nonzero_counts[n][i][j], n == 2 ? 0 : 10 * n + i + j + 1)
              << "format " << format << ", macroblock " << n << ", cell " << i << "," << j;
    TearDown();
  }
}

}  // namespace
