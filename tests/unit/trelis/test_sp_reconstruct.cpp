// SP and SI reconstruction against the standard's equations: non-switching and switching
// forms, SI slices with QP and QS apart, zero residuals, QS/6 of 0 and 8, signs, the chroma DC
// path with its halving and the chroma QP offsets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "../../../common/transform_tables.h"
#include "../sp_reference.h"
#include "global.h"
#include "mbuffer.h"
#include "sp_reconstruct.h"
#include "transform.h"

namespace {

// Checks the SP and SI reconstruction against the sp_reference model or values worked out by hand,
// over fixed cases and repeatable random blocks. A test first sets the slice type and the two QPs,
// then fills the prediction and the dequantised levels in img, and then reconstructs. Luma samples
// come out directly in mb_residual, whereas chroma comes out as coefficients with the prediction
// already folded in, so the ordinary inverse transform must still run. The tests' own arrays are
// [row][column] but those of img are [x][y], hence the swapped indices throughout.
class SpReconstruct : public ::testing::Test {
protected:
  ImageState state_{};
  SequenceParameterSet sps_{};
  PictureParameterSet pps_{};
  StorablePicture picture_{};

  void SetUp() override
  {
    img = &state_;
    dec_picture = &picture_;
    img->bitdepth_luma = img->bitdepth_chroma = 8;
    img->max_sample_value = img->max_sample_value_uv = 255;
    // The zeroed parameter sets signal no matrices, so this builds the flat tables that put_levels
    // reads.
    select_scaling_lists(&pps_, &sps_);
  }
  void TearDown() override
  {
    // Both globals point into this fixture, which is destroyed after its test, so they must not
    // outlive it.
    img = nullptr;
    dec_picture = nullptr;
  }
  void set_slice(int type, int sp_switch, int qp, int qs)
  {
    img->type = type;
    img->sp_switch = sp_switch;
    img->qp = qp;
    img->qpsp = qs;
  }
  // The residual reading's dequantisation with QP (flat lists), into block (bx, by).
  void put_levels(int bx, int by, const int levels[4][4], int q, int first)
  {
    // With first set, position (0,0) keeps its old value, so the caller must store the DC itself.
    // Example: level -3 at (0,0) with q 24 has table entry 160 and q / 6 of 4, which gives -3 x
    // 160 = -480 without rounding.
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++)
        if (x || y || !first)
          img->mb_coeffs[bx][by][x][y] = dequant_4x4_level(levels[y][x], dequant_table4x4[3][q % 6][x][y], q / 6);
  }
};

// A pseudo-random prediction and sparse levels of both signs.
void random_block(unsigned seed, int pred[4][4], int levels[4][4], int spread)
{
  srand(seed);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      pred[i][j] = rand() % 256;
      // About one level in three is drawn from -spread..spread. A spread of 0 makes the modulus 1,
      // so every level is 0.
      levels[i][j] = rand() % 3 == 0 ? rand() % (2 * spread + 1) - spread : 0;
    }
}

struct LumaCase {
  int type, sp_switch, qp, qs, spread;
};

TEST_F(SpReconstruct, LumaBlockFollowsTheStandard)
{
  const LumaCase cases[] = {
      {SP_SLICE, 0, 28, 28, 4}, {SP_SLICE, 0, 28, 3, 6},  {SP_SLICE, 0, 40, 50, 3}, {SP_SLICE, 0, 12, 49, 9},
      {SP_SLICE, 0, 51, 0, 2},  {SP_SLICE, 0, 0, 51, 30}, {SP_SLICE, 1, 28, 28, 4}, {SP_SLICE, 1, 33, 2, 5},
      {SP_SLICE, 1, 10, 48, 5}, {SI_SLICE, 0, 20, 35, 4}, {SI_SLICE, 0, 45, 5, 3},  {SI_SLICE, 0, 6, 51, 7},
      {SP_SLICE, 0, 30, 50, 0}, {SP_SLICE, 1, 30, 50, 0}, {SI_SLICE, 0, 30, 4, 0},
  };
  for (const LumaCase &c : cases) {
    for (unsigned seed = 1; seed <= 8; seed++) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " switch " << c.sp_switch << " QP " << c.qp << " QS "
                                      << c.qs << " seed " << seed);
      set_slice(c.type, c.sp_switch, c.qp, c.qs);
      int pred[4][4], levels[4][4], want[4][4];
      random_block(seed * 31 + c.qp, pred, levels, c.spread);
      // The prediction sits at sample (4, 8) while the coefficients go to block (2, 1). These are
      // different places, so swapping the two pairs of arguments would read other data.
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
          img->mb_pred[4 + j][8 + i] = (imgpel)pred[i][j];
      put_levels(2, 1, levels, c.qp, 0);
      reconstruct_sp_block_4x4(img, 4, 8, 2, 1);
      // SI slices use the switching form even when sp_switch is 0.
      sp_reference::luma_block(pred, levels, c.qp, c.qs, c.sp_switch || c.type == SI_SLICE, want);
      int differs = 0;
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          ASSERT_EQ(img->mb_residual[j][i], want[i][j]) << "row " << i << " column " << j;
          differs |= want[i][j] != pred[i][j];
        }
      // A zero residual gives the prediction requantised with QS, not the prediction.
      if (c.spread == 0 && c.qs >= 48) {
        // At QS 50 the quantiser step is 208, too coarse for a random block to survive. The
        // zero-residual case with QS 4 is left out because so fine a step may return the
        // prediction exactly.
        EXPECT_TRUE(differs);
      }
    }
  }
}

TEST_F(SpReconstruct, SwitchingResultDoesNotDependOnQp)
{
  for (int type : {SP_SLICE, SI_SLICE}) {
    int pred[4][4], levels[4][4];
    random_block(77, pred, levels, 8);
    int first[4][4];
    // QP 0 must come first, since it fills the block that the later QPs are compared with. The
    // levels are scaled anew for each QP, so equal results mean that this scaling is undone
    // exactly before QS is applied.
    for (int qp = 0; qp <= 51; qp++) {
      SCOPED_TRACE(testing::Message() << "type " << type << " QP " << qp);
      set_slice(type, 1, qp, 31);
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
          img->mb_pred[j][i] = (imgpel)pred[i][j];
      put_levels(0, 0, levels, qp, 0);
      reconstruct_sp_block_4x4(img, 0, 0, 0, 0);
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          if (qp == 0)
            first[i][j] = img->mb_residual[j][i];
          ASSERT_EQ(img->mb_residual[j][i], first[i][j]);
        }
    }
  }
}

TEST_F(SpReconstruct, SignsAndZeroPredictedCoefficients)
{
  // A flat prediction has only a DC coefficient: every other requantised coefficient stays 0,
  // so with zero levels the block stays flat; a negative level lowers it.
  set_slice(SP_SLICE, 0, 24, 24);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      img->mb_pred[i][j] = 100;
  memset(img->mb_coeffs[0][0], 0, sizeof(img->mb_coeffs[0][0]));
  reconstruct_sp_block_4x4(img, 0, 0, 0, 0);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      EXPECT_EQ(img->mb_residual[i][j], 100);
  int levels[4][4] = {{-3}}, pred[4][4], want[4][4];
  for (auto &row : pred)
    for (int &v : row)
      v = 100;
  put_levels(0, 0, levels, 24, 0);
  // This second call reuses the flat prediction of 100 still held in mb_pred.
  reconstruct_sp_block_4x4(img, 0, 0, 0, 0);
  sp_reference::luma_block(pred, levels, 24, 24, false, want);
  // At QS 24 the flat 100 quantises to a DC level of 40. As QP equals QS, the level -3 simply adds
  // to it, and 37 gives (37 x 160 + 32) >> 6 = 93 in every sample.
  EXPECT_LT(want[0][0], 100);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      EXPECT_EQ(img->mb_residual[j][i], want[i][j]);
}

TEST_F(SpReconstruct, ChromaDcHalvingRoundsDown)
{
  // Zero prediction, switching form, DC levels (-1, 0, 0, 0) at QSc 1: each DC term is
  // ((-1 x 16 x 11) << 0) >> 5 = -6 (the standard's arithmetic shift; -5 toward zero).
  set_slice(SP_SLICE, 1, 30, 1);
  picture_.chroma_qp_index_offset = picture_.second_chroma_qp_index_offset = 0;
  memset(img->mb_pred, 0, sizeof(img->mb_pred));
  for (int i = 2; i < 4; i++)
    for (int j = 4; j < 6; j++)
      memset(img->mb_coeffs[i][j], 0, sizeof(img->mb_coeffs[i][j]));
  // The 2x2 transform spreads this single DC over all four blocks, so each expects the same value.
  // The exact quotient is -176 / 32 = -5.5, where the two roundings part.
  img->mb_coeffs[2][4][0][0] = -1;
  reconstruct_sp_chroma(img, 2);
  for (int i = 2; i < 4; i++)
    for (int j = 4; j < 6; j++)
      EXPECT_EQ(img->mb_coeffs[i][j][0][0], -6);
}

struct ChromaCase {
  // pred_max is exclusive. A small one keeps the predicted coefficients low, so that negative
  // levels can turn the sums negative.
  int type, sp_switch, qp, qs, offset, spread, pred_max;
};

TEST_F(SpReconstruct, ChromaComponentFollowsTheStandard)
{
  const ChromaCase cases[] = {
      {SP_SLICE, 0, 28, 28, 0, 4, 256},  {SP_SLICE, 0, 30, 1, 0, 6, 12},  {SP_SLICE, 0, 30, 2, 0, 9, 8},
      {SP_SLICE, 0, 36, 50, 4, 3, 256},  {SP_SLICE, 0, 36, 50, -8, 3, 256}, {SP_SLICE, 1, 20, 44, 12, 5, 256},
      {SP_SLICE, 1, 40, 1, -2, 7, 6},    {SI_SLICE, 0, 18, 40, 3, 4, 256},  {SI_SLICE, 0, 44, 7, -5, 4, 256},
      {SP_SLICE, 0, 30, 50, 0, 0, 256},  {SI_SLICE, 0, 30, 3, 0, 0, 256},
  };
  for (const ChromaCase &c : cases) {
    for (unsigned seed = 1; seed <= 6; seed++) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " switch " << c.sp_switch << " QP " << c.qp << " QS "
                                      << c.qs << " offset " << c.offset << " seed " << seed);
      set_slice(c.type, c.sp_switch, c.qp, c.qs);
      picture_.chroma_qp_index_offset = picture_.second_chroma_qp_index_offset = c.offset;
      // The sum is clamped before the table lookup: QS 44 with offset 12 gives 56, read as entry
      // 51, and QS 1 with offset -2 gives -1, read as entry 0.
      auto chroma_qp = [&](int q) {
        const int i = q + c.offset < 0 ? 0 : q + c.offset > 51 ? 51 : q + c.offset;
        return (int)chroma_qp_table[i];
      };
      const int qpc = chroma_qp(c.qp);
      srand(seed * 101 + c.qs);
      int pred[8][8], dc[4], ac[4][4][4];
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          pred[y][x] = rand() % c.pred_max;
      for (int n = 0; n < 4; n++)
        dc[n] = c.spread ? rand() % (2 * c.spread + 1) - c.spread : 0;
      for (int b = 0; b < 4; b++)
        for (int i = 0; i < 4; i++)
          for (int j = 0; j < 4; j++)
            ac[b][i][j] = (i || j) && c.spread && rand() % 3 == 0 ? rand() % (2 * c.spread + 1) - c.spread : 0;
      for (int uv = 0; uv < 2; uv++) {
        // The prediction is written again for each component because the reconstruction clears it.
        for (int y = 0; y < 8; y++)
          for (int x = 0; x < 8; x++)
            img->mb_pred[x][y] = (imgpel)pred[y][x];
        // The reading: AC dequantised with QPc, the four DC levels raw.
        for (int b = 0; b < 4; b++) {
          // Block b lies at column b % 2 and row b / 2 of its component, so b 3 of the second
          // component is block (3, 5).
          put_levels(2 * uv + b % 2, 4 + b / 2, ac[b], qpc, 1);
          img->mb_coeffs[2 * uv + b % 2][4 + b / 2][0][0] = dc[b];
        }
        reconstruct_sp_chroma(img, 2 * uv);
        // The prediction is now part of the coefficients. Anything left here would be added a
        // second time by the inverse transform below.
        for (int x = 0; x < 8; x++)
          for (int y = 0; y < 8; y++)
            ASSERT_EQ(img->mb_pred[x][y], 0);
        int want[8][8];
        sp_reference::chroma(pred, dc, ac, qpc, chroma_qp(c.qs), c.sp_switch || c.type == SI_SLICE, want);
        for (int r = 0; r < 2; r++)
          for (int col = 0; col < 2; col++) {
            // Each call overwrites the same 4x4 corner of mb_residual, so a block is compared
            // before the next is transformed. The final 1 selects the chroma clipping bound.
            inverse_transform_4x4(img, 4 * col, 4 * r, col + 2 * uv, 4 + r, 1);
            for (int y = 0; y < 4; y++)
              for (int x = 0; x < 4; x++)
                ASSERT_EQ(img->mb_residual[x][y], want[4 * r + y][4 * col + x])
                    << "component " << uv << " at " << 4 * col + x << "," << 4 * r + y;
          }
      }
    }
  }
}

}  // namespace
