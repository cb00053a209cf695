// Residual coding of inter macroblocks: the motion-compensated prediction plus the residual
// decoded with the standard's dequantisation and inverse transform (flat matrices) is the
// reconstruction; the coefficient-cost rule of 8x8 blocks and of the macroblock; skipped and
// direct-without-residual macroblocks; the chroma prediction by the motion of each 8x8 block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../../common/transform_tables.h"
#include "../sp_reference.h"
#include "coding_fixture.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "parset.h"
#include "refplanes.h"

namespace {

// The standard's 4x4 zig-zag scan as (x, y).
const int zigzag[16][2] = {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 0}, {3, 0}, {2, 1},
                           {1, 2}, {0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 2}, {2, 3}, {3, 3}};
// Rows go by QP % 6. Columns go by coefficient position: row and column both even, both odd, or
// mixed, which is the cls computed in decode_4x4.
const int norm_adjust[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                               {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

// The residual of a 4x4 block decoded from its level/run list with flat scaling matrices.
void decode_4x4(const int *levels, const int *runs, int qp, int out[4][4])
{
  int c[4][4] = {{0}};
  int pos = -1;
  // A zero level ends the list. Each run counts the zeros skipped before its level, so from -1 a
  // run of 0 lands on scan position 0 and a run of 1 on position 1.
  for (int k = 0; levels[k] != 0; k++) {
    pos += runs[k] + 1;
    // The scan table holds (x, y) while c is indexed by row and then column, hence the swapped
    // indices.
    c[zigzag[pos][1]][zigzag[pos][0]] = levels[k];
  }
  int d[4][4];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      const int cls = (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
      // At QP 28 the row is 4 and the factor 2^4, so a level of 1 at position (0, 0) becomes 1 *
      // 16 * 16 = 256, and the final (256 + 32) >> 6 gives 4 in every sample. Multiplying by the
      // power of two avoids shifting a negative value left.
      d[i][j] = c[i][j] * norm_adjust[qp % 6][cls] * (1 << (qp / 6));
    }
  int f[4][4], h[4][4];
  // Rows are transformed before columns. The halvings drop a bit, so swapping the passes could
  // change the result and break the exact comparison with the coder.
  for (int i = 0; i < 4; i++) {
    const int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
    const int e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; j++) {
    const int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    const int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3;
    h[1][j] = g1 + g2;
    h[2][j] = g1 - g2;
    h[3][j] = g0 - g3;
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      out[i][j] = (h[i][j] + 32) >> 6;
}

// Fixture for coding one inter macroblock against two random reference pictures. A test calls
// prepare(), sets partitions and vectors, takes the prediction with predict_luma(), derives the
// source from that prediction with source_from(), and then runs the coder. The order matters: the
// source is built around the prediction, so the residual the coder sees is known exactly. Results
// are read from the current picture, the macroblock record and the coefficient lists in img.
class InterResidual : public CodingFixture {
 protected:
  StorablePicture *ref[2] = {nullptr, nullptr};
  StorablePicture *cur = nullptr;
  StorablePicture *list0[MAX_LIST_SIZE], *list1[MAX_LIST_SIZE];
  StorablePicture **saved_lists[6];
  // Value-initialised, so each field of the active picture parameter set is 0 unless a test sets
  // it.
  PictureParameterSet pps{};
  PictureParameterSet *saved_pps = nullptr;
  enum { N = 4 };  // the macroblock coded: column 1, row 1

  void prepare(int slice_type, int yuv_format = 1)
  {
    // Undoes an earlier prepare() first, so a test can call this in a loop without leaking
    // pictures or saving its own pointers as the originals.
    reset();
    setup(yuv_format);
    // The saving has to come before listX and active_pps are overwritten; reset() copies these
    // values back.
    memcpy(saved_lists, listX, sizeof saved_lists);
    saved_pps = active_pps;
    active_pps = &pps;
    img->type = slice_type;
    img->max_reference_pictures = 2;
    img->width_cr = w_cr;
    img->height_cr = h_cr;
    img->direct_without_residual = 0;
    input->Transform8x8Mode = 1;
    get_mem_mv(&img->motion_vectors);
    get_mem_mv(&img->bipred_mv_l0);
    get_mem_mv(&img->bipred_mv_l1);
    get_mem2Dint(&interp_tmp_luma, H + 8, 2 * W + 16);
    compute_level_scale_8x8();
    compute_level_offsets_8x8();
    // The fixed seed gives the same references on each run. Samples lie between 40 and 199, which
    // leaves room for a residual before the clipping at 0 and 255.
    srand(5);
    for (int r = 0; r < 2; r++) {
      ref[r] = alloc_storable_picture(FRAME, W, H, w_cr, h_cr);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          ref[r]->imgY[y][x] = (imgpel)(40 + rand() % 160);
      for (int uv = 0; uv < 2; uv++)
        for (int y = 0; y < h_cr; y++)
          for (int x = 0; x < w_cr; x++)
            ref[r]->imgUV[uv][y][x] = (imgpel)(40 + rand() % 160);
      // The fractional planes are derived from imgY, so they are built after the samples are
      // filled in.
      build_quarter_pel_luma(ref[r]);
    }
    // The lists hold the same two pictures in opposite order, so reference 0 of list 0 and
    // reference 0 of list 1 differ and a mix-up of lists shows in the prediction.
    list0[0] = ref[0];
    list0[1] = ref[1];
    list1[0] = ref[1];
    list1[1] = ref[0];
    listX[0] = list0;
    listX[1] = list1;
    cur = alloc_storable_picture(FRAME, W, H, w_cr, h_cr);
    enc_picture = cur;
    // QP 28 is what the level and cost figures of flat4 and ramp4 rest on, so changing it would
    // break the tests built on them.
    start(N, 28, MB_16x16);
    // Position in units of 4x4 blocks. set_partitions() uses it to index ref_idx, so it has to be
    // set before the call below.
    img->block_x = img->pix_x / 4;
    img->block_y = img->pix_y / 4;
    Macroblock &mb = mbs[N];
    mb.luma_transform_size_8x8_flag = 0;
    mb.bipred_me = 0;
    mb.list_offset = 0;
    set_partitions(1, 0);
  }
  // Frees what prepare() made and puts back the program-wide pointers it changed, so that a
  // test can prepare again.
  void reset()
  {
    // cur tells whether prepare() has run; without it there is nothing to free, and a second call
    // does nothing.
    if (!cur)
      return;
    free_storable_picture(cur);
    cur = nullptr;
    for (auto &r : ref) {
      free_storable_picture(r);
      r = nullptr;
    }
    free_mem_mv(img->motion_vectors);
    free_mem_mv(img->bipred_mv_l0);
    free_mem_mv(img->bipred_mv_l1);
    free_mem2Dint(interp_tmp_luma);
    interp_tmp_luma = nullptr;
    memcpy(listX, saved_lists, sizeof saved_lists);
    active_pps = saved_pps;
  }
  void TearDown() override
  {
    // reset() still reads the vector arrays through img, so it runs before the base class undoes
    // its own set-up.
    reset();
    CodingFixture::TearDown();
  }

  // All four 8x8 blocks: partition mode, direction; references 0 in the lists the direction
  // uses, -1 elsewhere.
  void set_partitions(int mode, int dir)
  {
    Macroblock &mb = mbs[N];
    // Modes from 4 up divide an 8x8 block and need the P8x8 macroblock type. Below that the mode
    // is the macroblock type itself, with 0 for skipped or direct.
    mb.mb_type = mode >= 4 ? MB_P8x8 : mode;
    for (int k = 0; k < 4; k++) {
      mb.part8x8_mode[k] = mode;
      mb.part8x8_pred_dir[k] = dir;
    }
    for (int list = 0; list < 2; list++)
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          cur->ref_idx[list][img->block_y + j][img->block_x + i] =
              (signed char)((dir == 2 || dir == list) ? 0 : -1);
  }
  void set_mv(int list, int ref_idx, int mode, int mvx, int mvy)
  {
    // Vectors are in quarter samples and are written to all sixteen 4x4 blocks, but for one mode
    // and reference only. The mode must match the one given to set_partitions(), or the prediction
    // reads other vectors.
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        img->motion_vectors[j][i][list][ref_idx][mode][0] = (short)mvx;
        img->motion_vectors[j][i][list][ref_idx][mode][1] = (short)mvy;
      }
  }
  // The luma prediction of the whole macroblock with the 8x8 blocks' parameters.
  void predict_luma(imgpel pred[16][16])
  {
    for (int b8 = 0; b8 < 4; b8++) {
      int dir, m0, m1, r0, r1;
      // The parameters come from the function the tests also use to feed the coder, so both sides
      // predict with the same motion.
      get_block8x8_modes_and_refs(b8, &dir, &m0, &m1, &r0, &r1);
      for (int y = 8 * (b8 / 2); y < 8 * (b8 / 2) + 8; y += 4)
        for (int x = 8 * (b8 % 2); x < 8 * (b8 % 2) + 8; x += 4)
          predict_inter_luma4x4(x, y, dir, m0, m1, r0, r1);
    }
    // The result is copied out of img->mb_pred because later predictions, chroma ones included,
    // are written to the same array.
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++)
        pred[j][i] = img->mb_pred[j][i];
  }
  // Source = prediction + residual(x, y), clipped.
  template <typename F>
  void source_from(const imgpel pred[16][16], F residual)
  {
    // The residual is called once per sample, row by row, so a lambda that draws from rand() gives
    // the same source for the same seed.
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        int v = pred[j][i] + residual(i, j);
        src_y[img->pix_y + j][img->pix_x + i] = (imgpel)(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  }
  imgpel recon(int x, int y) const { return cur->imgY[img->pix_y + y][img->pix_x + x]; }
  // Number of nonzero levels of the 4x4 list of block (b8, b4) and their magnitude sum.
  int levels_of(int b8, int b4, int *sum = nullptr)
  {
    int n = 0, s = 0;
    // Index 0 holds the levels and index 1 the runs; the first zero level ends the list.
    for (int k = 0; img->cofAC[b8][b4][0][k] != 0; k++) {
      n++;
      s += abs(img->cofAC[b8][b4][0][k]);
    }
    if (sum)
      *sum = s;
    return n;
  }
};

// One level 1 at scan position 0 (cost 3): a flat residual of 4 in a 4x4 block at QP 28.
int flat4(int x, int y, int bx, int by)
{
  return (x >= bx && x < bx + 4 && y >= by && y < by + 4) ? 4 : 0;
}
// One level 1 at scan position 1 after a zero (cost 2): rows 4, 4, -4, -4.
int ramp4(int x, int y, int bx, int by)
{
  if (!(x >= bx && x < bx + 4 && y >= by && y < by + 4))
    return 0;
  // Scan position 1 is (1, 0), the lowest horizontal frequency, so the sign changes from left to
  // right and all rows are alike.
  return (x - bx) < 2 ? 4 : -4;
}

TEST_F(InterResidual, ReconstructionIsPredictionPlusDequantisedResidual)
{
  for (int slice_type : {P_SLICE, B_SLICE}) {
    SCOPED_TRACE(slice_type);
    prepare(slice_type);
    if (slice_type == B_SLICE) {
      set_partitions(1, 2);
      // 13 quarter samples are 3 1/4 and -6 are -1 1/2, so the prediction needs interpolated
      // samples from both references.
      set_mv(0, 0, 1, 13, -6);
      set_mv(1, 0, 1, -3, 22);
    } else {
      set_mv(0, 0, 1, 7, -9);
    }
    imgpel pred[16][16];
    predict_luma(pred);
    srand(17);
    // Differences from -20 to 20 are large enough at QP 28 to leave levels in all sixteen 4x4
    // blocks, as the next checks require.
    source_from(pred, [](int, int) { return rand() % 41 - 20; });
    code_luma_residual();
    const Macroblock &mb = mbs[N];
    EXPECT_EQ(mb.cbp & 15, 15);
    EXPECT_EQ(mb.coded_block_bits & 0xFFFF, 0xFFFFu);
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++) {
        int r[4][4];
        decode_4x4(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 28, r);
        // Both indices run left to right, then down: b8 = 3, b4 = 1 is the block at x = 8 + 4 =
        // 12, y = 8.
        const int x0 = 8 * (b8 % 2) + 4 * (b4 % 2), y0 = 8 * (b8 / 2) + 4 * (b4 / 2);
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++) {
            int v = pred[y0 + j][x0 + i] + r[j][i];
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            ASSERT_EQ(recon(x0 + i, y0 + j), v) << "block " << b8 << "," << b4;
          }
      }
  }
}

TEST_F(InterResidual, SingleCheapCoefficientIsDroppedFromTheBlock)
{
  prepare(P_SLICE);
  set_partitions(4, 0);
  set_mv(0, 0, 4, 5, 3);
  imgpel pred[16][16];
  predict_luma(pred);
  source_from(pred, [](int x, int y) { return flat4(x, y, 4, 0); });
  int cbp = 0;
  uint64_t bits = 0;
  int dir, m0, m1, r0, r1;
  get_block8x8_modes_and_refs(0, &dir, &m0, &m1, &r0, &r1);
  // The returned cost is 0 although the level costs 3, because a dropped block adds nothing to the
  // macroblock's total.
  EXPECT_EQ(code_luma_residual_8x8(&cbp, &bits, 0, dir, m0, m1, r0, r1), 0);
  // The precondition: the block had exactly one level 1, first in scan order.
  int sum;
  // The lists keep their levels after the drop, so they show what was quantised; cbp and the bits
  // show what is coded.
  ASSERT_EQ(levels_of(0, 1, &sum), 1);
  ASSERT_EQ(sum, 1);
  ASSERT_EQ(img->cofAC[0][1][1][0], 0);
  EXPECT_EQ(cbp, 0);
  EXPECT_EQ(bits, 0u);
  for (int j = 0; j < 8; j++)
    for (int i = 0; i < 8; i++)
      ASSERT_EQ(recon(i, j), pred[j][i]);
}

TEST_F(InterResidual, BlockOfCostFiveIsKeptThenClearedByTheMacroblockRule)
{
  prepare(P_SLICE);
  set_partitions(4, 0);
  set_mv(0, 0, 4, -2, 1);
  imgpel pred[16][16];
  predict_luma(pred);
  // Block 1 of 8x8 block 2: cost 3; block 2: cost 2.
  source_from(pred, [](int x, int y) { return flat4(x, y, 4, 8) + ramp4(x, y, 0, 12); });
  // Both masks are gathered over calls, so they start at 0.
  int cbp = 0;
  uint64_t bits = 0;
  int dir, m0, m1, r0, r1;
  get_block8x8_modes_and_refs(2, &dir, &m0, &m1, &r0, &r1);
  // 3 + 2 = 5 is enough to keep the 8x8 block, where the single cost of 3 in the test above was
  // not.
  EXPECT_EQ(code_luma_residual_8x8(&cbp, &bits, 2, dir, m0, m1, r0, r1), 5);
  ASSERT_EQ(levels_of(2, 1), 1);
  ASSERT_EQ(levels_of(2, 2), 1);
  ASSERT_EQ(img->cofAC[2][2][1][0], 1);  // after a zero
  EXPECT_EQ(cbp, 4);
  // Bits follow the raster position of the 4x4 block in the macroblock, not 4 * b8 + b4. The block
  // at (4, 8) is column 1 of row 2, bit 4 * 2 + 1 = 9; the one at (0, 12) is bit 4 * 3 = 12.
  EXPECT_EQ(bits, (1u << 9) | (1u << 12));

  // Now all four 8x8 blocks are coded, but the total is still 5, which is too little for a whole
  // macroblock, so the kept block is cleared and its samples return to the prediction.
  code_luma_residual();
  EXPECT_EQ(mbs[N].cbp, 0);
  EXPECT_EQ(mbs[N].coded_block_bits, 0u);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      ASSERT_EQ(recon(i, j), pred[j][i]);
}

TEST_F(InterResidual, TwoBlocksOfCostFiveAreKept)
{
  prepare(P_SLICE);
  set_partitions(4, 0);
  set_mv(0, 0, 4, 0, 0);
  imgpel pred[16][16];
  predict_luma(pred);
  source_from(pred, [](int x, int y) {
    return flat4(x, y, 4, 8) + ramp4(x, y, 0, 12) + flat4(x, y, 8, 0) + ramp4(x, y, 12, 4);
  });
  code_luma_residual();
  // Blocks 1 and 2 cost 5 each, and a total of 10 passes the macroblock rule.
  EXPECT_EQ(mbs[N].cbp, 2 | 4);
  // The second pair lies at (8, 0), bit 2, and at (12, 4), bit 4 * 1 + 3 = 7.
  EXPECT_EQ(mbs[N].coded_block_bits, (1u << 9) | (1u << 12) | (1u << 2) | (1u << 7));
  // The kept blocks are reconstructed with their levels.
  int r[4][4];
  decode_4x4(img->cofAC[1][0][0], img->cofAC[1][0][1], 28, r);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(recon(8 + i, j), pred[j][8 + i] + r[j][i]);
  // Makes sure the comparison above was not made with an empty residual.
  EXPECT_NE(r[0][0], 0);
}

TEST_F(InterResidual, LargerLevelsAreNeverDropped)
{
  prepare(P_SLICE);
  set_mv(0, 0, 1, 1, 1);
  imgpel pred[16][16];
  predict_luma(pred);
  // A flat 12 is three times the residual of one level, so the block has a single coefficient
  // again, but with a level above 1.
  source_from(pred, [](int x, int y) { return 3 * flat4(x, y, 12, 12); });
  code_luma_residual();
  int sum;
  ASSERT_EQ(levels_of(3, 3, &sum), 1);
  ASSERT_GT(sum, 1);
  EXPECT_EQ(mbs[N].cbp, 8);
  EXPECT_EQ(mbs[N].coded_block_bits, 1u << 15);
}

TEST_F(InterResidual, LosslessKeepsEveryCoefficientAndSkipIsThePrediction)
{
  prepare(P_SLICE);
  // Lossless coding needs both the flag and QP 0. prepare() started the macroblock at 28, so it is
  // started again here.
  img->lossless_qpprime_y_zero_flag = 1;
  start(N, 0, MB_16x16);
  img->qp = 0;
  set_mv(0, 0, 1, 6, -2);
  imgpel pred[16][16];
  predict_luma(pred);
  // One sample off by 1: kept although a lossy coding would drop it.
  source_from(pred, [](int x, int y) { return x == 5 && y == 9 ? 1 : 0; });
  code_luma_residual();
  // Sample (5, 9) lies in 8x8 block 2, cbp bit 4, and in the 4x4 block at column 1 of row 2, bit
  // 9.
  EXPECT_EQ(mbs[N].cbp, 4);
  EXPECT_EQ(mbs[N].coded_block_bits, 1u << 9);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      ASSERT_EQ(recon(i, j), src_y[img->pix_y + j][img->pix_x + i]);

  // The same with the 8x8 transform: every residual sample comes back.
  mbs[N].luma_transform_size_8x8_flag = 1;
  srand(12);
  source_from(pred, [](int, int) { return rand() % 31 - 15; });
  code_luma_residual();
  EXPECT_EQ(mbs[N].cbp, 15);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      ASSERT_EQ(recon(i, j), src_y[img->pix_y + j][img->pix_x + i]) << i << "," << j;
  mbs[N].luma_transform_size_8x8_flag = 0;

  // A skipped lossless macroblock: no residual, the reconstruction is the prediction.
  set_partitions(0, 0);
  mbs[N].mb_type = 0;
  set_mv(0, 0, 0, -5, 4);
  // The prediction is taken again for the new vector, but the source keeps the random residual
  // from before, so a coder that did not skip would miss this prediction.
  predict_luma(pred);
  code_luma_residual();
  EXPECT_EQ(mbs[N].cbp, 0);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      ASSERT_EQ(recon(i, j), pred[j][i]);
}

TEST_F(InterResidual, PSkipRunsNoTransform)
{
  prepare(P_SLICE);
  set_partitions(0, 0);
  mbs[N].mb_type = 0;
  set_mv(0, 0, 0, 9, -7);
  imgpel pred[16][16];
  predict_luma(pred);
  srand(3);
  // The source is far from the prediction, so a cbp of 0 cannot come from a small residual.
  source_from(pred, [](int, int) { return rand() % 61 - 30; });
  // Marks in the coefficient lists show whether a transform ran.
  for (int b8 = 0; b8 < 6; b8++)
    for (int b4 = 0; b4 < 4; b4++)
      img->cofAC[b8][b4][0][0] = 77;
  img->cofDC[1][0][0] = img->cofDC[2][0][0] = 77;
  code_luma_residual();
  // Starting at -1 shows that the call writes the value even when there is nothing to code.
  int chroma_cbp = -1;
  code_chroma_residual(&chroma_cbp);
  EXPECT_EQ(mbs[N].cbp, 0);
  EXPECT_EQ(chroma_cbp, 0);
  for (int b8 = 0; b8 < 6; b8++)
    for (int b4 = 0; b4 < 4; b4++)
      ASSERT_EQ(img->cofAC[b8][b4][0][0], 77);
  EXPECT_EQ(img->cofDC[1][0][0], 77);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      ASSERT_EQ(recon(i, j), pred[j][i]);
  for (int uv = 0; uv < 2; uv++)
    for (int y = 0; y < 8; y += 4)
      for (int x = 0; x < 8; x += 4) {
        // Predicts each chroma block again after coding. img->mb_pred then holds the plain
        // prediction, which the reconstruction must equal.
        predict_inter_chroma4x4(uv, x, y, 0, 0, 0, 0, 0);
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            ASSERT_EQ(cur->imgUV[uv][img->pix_c_y + y + j][img->pix_c_x + x + i],
                      img->mb_pred[y + j][x + i]);
      }
}

TEST_F(InterResidual, DirectWithoutResidualCodesNothingButBDirectDoes)
{
  prepare(B_SLICE);
  set_partitions(0, 2);
  mbs[N].mb_type = 0;
  set_mv(0, 0, 0, 3, 3);
  set_mv(1, 0, 0, -4, 1);
  imgpel pred[16][16];
  predict_luma(pred);
  srand(8);
  source_from(pred, [](int, int) { return rand() % 61 - 30; });
  // The flag alone stops the residual: the source differs from the prediction by up to 30, and the
  // same source is coded in full further down.
  img->direct_without_residual = 1;
  code_luma_residual();
  int chroma_cbp = -1;
  code_chroma_residual(&chroma_cbp);
  EXPECT_EQ(mbs[N].cbp, 0);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      ASSERT_EQ(recon(i, j), pred[j][i]);
  // The same direct macroblock with residual: a B block with both modes 0 is coded.
  img->direct_without_residual = 0;
  code_luma_residual();
  code_chroma_residual(&chroma_cbp);
  EXPECT_EQ(mbs[N].cbp & 15, 15);
  EXPECT_EQ(chroma_cbp, 2);
  // The chroma value sits above the four luma bits of cbp, so 2 there stands for 2 << 4 = 32.
  EXPECT_EQ(mbs[N].cbp >> 4, 2);
}

TEST_F(InterResidual, EightByEightTransformBlocks)
{
  prepare(P_SLICE);
  set_partitions(1, 0);
  mbs[N].luma_transform_size_8x8_flag = 1;
  set_mv(0, 0, 1, -3, 5);
  imgpel pred[16][16];
  predict_luma(pred);
  // Block 1 gets a large residual, block 2 the smallest flat one that leaves a level.
  int d = 1;
  for (;; d++) {
    // The limit makes the test fail rather than loop forever if no flat residual ever leaves a
    // level.
    ASSERT_LT(d, 20);
    source_from(pred, [&](int x, int y) {
      if (x >= 8 && y < 8)
        return (x * 7 + y * 3) % 23 - 11;
      return (x < 8 && y >= 8) ? d : 0;
    });
    code_luma_residual();
    int n = 0;
    // With the 8x8 transform the levels of a block are spread over the lists of its four 4x4
    // blocks, so all four are counted.
    for (int k = 0; k < 4; k++)
      n += levels_of(2, k);
    if (n)
      break;
  }
  int n = 0, sum = 0;
  for (int k = 0; k < 4; k++) {
    int s;
    n += levels_of(2, k, &s);
    sum += s;
  }
  ASSERT_EQ(n, 1);
  ASSERT_EQ(sum, 1);
  // The single level of block 2 (cost 3) is dropped, block 1 keeps all four of its 4x4 bits.
  EXPECT_EQ(mbs[N].cbp, 2);
  // 51 is binary 110011, bits 0, 1, 4 and 5, which form a 2x2 square in the 4x4 raster. Shifted by
  // 2 they become bits 2, 3, 6 and 7, the upper right 8x8 block.
  EXPECT_EQ(mbs[N].coded_block_bits, 51u << 2);
  for (int j = 8; j < 16; j++)
    for (int i = 0; i < 8; i++)
      ASSERT_EQ(recon(i, j), pred[j][i]);
  int differs = 0;
  for (int j = 0; j < 8; j++)
    for (int i = 8; i < 16; i++)
      differs += recon(i, j) != pred[j][i];
  // Shows that the bits set for block 1 go with a residual that was really added.
  EXPECT_GT(differs, 0);
}

TEST_F(InterResidual, BlockModesAndReferences)
{
  prepare(B_SLICE);
  Macroblock &mb = mbs[N];
  const int modes[4] = {4, 5, 0, 9};
  const int dirs[4] = {0, 1, 2, -1};
  for (int b8 = 0; b8 < 4; b8++) {
    mb.part8x8_mode[b8] = modes[b8];
    mb.part8x8_pred_dir[b8] = dirs[b8];
    // ref_idx has one entry per 4x4 block, so 8x8 blocks are two apart. Only the top left entry of
    // each is set, and the values b8 + 1 and b8 + 5 tell block and list apart.
    const int x = img->block_x + 2 * (b8 % 2), y = img->block_y + 2 * (b8 / 2);
    cur->ref_idx[0][y][x] = (signed char)(b8 + 1);
    cur->ref_idx[1][y][x] = (signed char)(b8 + 5);
  }
  struct Want {
    int dir, m0, m1, r0, r1;
  };
  // A list that the direction does not use reports mode 0 and reference 0. Block 1 predicts from
  // list 1, so it gives mode 5 and reference 1 + 5 = 6 there and zeros for list 0. Direction -1
  // gives mode 0 and reference -1 for both lists.
  const Want want[4] = {{0, 4, 0, 1, 0}, {1, 0, 5, 0, 6}, {2, 0, 0, 3, 7}, {-1, 0, 0, -1, -1}};
  for (int b8 = 0; b8 < 4; b8++) {
    Want got;
    get_block8x8_modes_and_refs(b8, &got.dir, &got.m0, &got.m1, &got.r0, &got.r1);
    EXPECT_EQ(got.dir, want[b8].dir) << b8;
    EXPECT_EQ(got.m0, want[b8].m0) << b8;
    EXPECT_EQ(got.m1, want[b8].m1) << b8;
    EXPECT_EQ(got.r0, want[b8].r0) << b8;
    EXPECT_EQ(got.r1, want[b8].r1) << b8;
  }
  // Outside B slices list 1 is never used.
  img->type = P_SLICE;
  // Block 1 still has direction 1 in its record, yet mode 5 now comes back for list 0, with that
  // list's reference 1 + 1 = 2.
  Want got;
  get_block8x8_modes_and_refs(1, &got.dir, &got.m0, &got.m1, &got.r0, &got.r1);
  EXPECT_EQ(got.m0, 5);
  EXPECT_EQ(got.m1, 0);
  EXPECT_EQ(got.r0, 2);
  EXPECT_EQ(got.r1, 0);
}

TEST_F(InterResidual, ChromaTakesTheMotionOfItsEightByEightBlock)
{
  for (int fmt : {1, 2}) {
    SCOPED_TRACE(fmt);
    prepare(P_SLICE, fmt);
    set_partitions(4, 0);
    // A different vector and reference per 8x8 block.
    for (int b8 = 0; b8 < 4; b8++)
      for (int j = 2 * (b8 / 2); j < 2 * (b8 / 2) + 2; j++)
        for (int i = 2 * (b8 % 2); i < 2 * (b8 % 2) + 2; i++) {
          cur->ref_idx[0][img->block_y + j][img->block_x + i] = (signed char)(b8 % 2);
          // The vectors are (-7, 3), (-2, -1), (3, -5) and (8, -9), with references 0, 1, 0, 1, so
          // a block that took its neighbour's motion would be noticed.
          img->motion_vectors[j][i][0][b8 % 2][4][0] = (short)(5 * b8 - 7);
          img->motion_vectors[j][i][0][b8 % 2][4][1] = (short)(3 - 4 * b8);
        }
    const int cw = img->mb_cr_size_x, ch = img->mb_cr_size_y;
    // The expected prediction, block by block with the 8x8 block that covers it.
    std::vector<int> want(2 * cw * ch);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < ch; y += 4)
        for (int x = 0; x < cw; x += 4) {
          // The covering block follows from the halves of the chroma block. In 4:2:2 it is 8 wide
          // and 16 high, so y = 4 still belongs to the upper 8x8 blocks, whereas in 4:2:0 it
          // belongs to the lower ones.
          const int b8 = 2 * (y >= ch / 2) + (x >= cw / 2);
          predict_inter_chroma4x4(uv, x, y, 0, 4, 0, b8 % 2, 0);
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++)
              want[uv * cw * ch + (y + j) * cw + x + i] = img->mb_pred[y + j][x + i];
        }
    // Source = prediction: no chroma residual, the reconstruction is the prediction.
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++)
          src_uv[uv][img->opix_c_y + y][img->opix_c_x + x] = (imgpel)want[uv * cw * ch + y * cw + x];
    // The chroma part is added to the luma bits already in cbp, so it is cleared before each call
    // that is checked.
    mbs[N].cbp = 0;
    int chroma_cbp = -1;
    code_chroma_residual(&chroma_cbp);
    EXPECT_EQ(chroma_cbp, 0);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++)
          ASSERT_EQ(cur->imgUV[uv][img->pix_c_y + y][img->pix_c_x + x], want[uv * cw * ch + y * cw + x])
              << "component " << uv << " at " << x << "," << y;
    // A flat chroma residual is coded as DC only.
    for (int y = 0; y < ch; y++)
      for (int x = 0; x < cw; x++)
        src_uv[1][img->opix_c_y + y][img->opix_c_x + x] = (imgpel)(want[cw * ch + y * cw + x] + 12);
    mbs[N].cbp = 0;
    code_chroma_residual(&chroma_cbp);
    EXPECT_EQ(chroma_cbp, 1);
    // DC only is value 1, and 1 << 4 = 16.
    EXPECT_EQ(mbs[N].cbp, 16);
  }
}

TEST_F(InterResidual, ResidueColourTransformRoundTrips)
{
  // 4:4:4 with the residue colour transform: with the source equal to the three predictions
  // the reconstruction is the prediction; lossless, any source comes back exactly.
  for (int lossless = 0; lossless < 2; lossless++) {
    SCOPED_TRACE(lossless);
    prepare(B_SLICE, 3);
    // Set after prepare(), which sets up the picture state anew in each round.
    img->residue_transform_flag = 1;
    if (lossless) {
      img->lossless_qpprime_y_zero_flag = 1;
      start(N, 0, MB_16x16);
      img->qp = 0;
    }
    set_partitions(1, 2);
    set_mv(0, 0, 1, 3, -5);
    set_mv(1, 0, 1, -6, 2);
    imgpel pred[3][16][16];
    predict_luma(pred[0]);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < 16; y += 4)
        for (int x = 0; x < 16; x += 4) {
          predict_inter_chroma4x4(uv, x, y, 2, 1, 1, 0, 0);
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++)
              pred[uv + 1][y + j][x + i] = img->mb_pred[y + j][x + i];
        }
    srand(21);
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        const int y = img->pix_y + j, x = img->pix_x + i;
        // The lossless round uses any sample value, so residuals can reach 255 in size. The lossy
        // round has no residual and therefore must code nothing.
        src_y[y][x] = lossless ? (imgpel)(rand() % 256) : pred[0][j][i];
        for (int uv = 0; uv < 2; uv++)
          src_uv[uv][y][x] = lossless ? (imgpel)(rand() % 256) : pred[uv + 1][j][i];
      }
    // Luma is coded before chroma, and all three planes are compared only after both calls.
    code_luma_residual();
    int chroma_cbp;
    code_chroma_residual(&chroma_cbp);
    if (!lossless) {
      EXPECT_EQ(mbs[N].cbp, 0);
    }
    // The components coded are the standard's lossless YCgCo of the three residuals.
    for (int k = 0; k < 16; k++) {
      // 5 and 7 are odd, so over the 16 steps each column and each row is visited exactly once.
      const int i = (5 * k + 3) % 16, j = (7 * k + 1) % 16;
      const int y = img->pix_y + j, x = img->pix_x + i;
      const int r_g = src_y[y][x] - pred[0][j][i], r_b = src_uv[0][y][x] - pred[1][j][i];
      const int r_r = src_uv[1][y][x] - pred[2][j][i];
      // For residuals G 10, B 2, R 9: co = 7, t = 2 + 3 = 5, cg = 5 and y = 5 + 2 = 7. The inverse
      // repeats the same shifts, t = 7 - 2 = 5, G = 10, B = 5 - 3 = 2, R = 9, so the dropped bits
      // do no harm.
      const int co = r_r - r_b, t = r_b + (co >> 1), cg = r_g - t;
      EXPECT_EQ(rct_co[j][i], co);
      EXPECT_EQ(rct_cg[j][i], cg);
      EXPECT_EQ(rct_y[j][i], t + (cg >> 1));
    }
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        const int y = img->pix_y + j, x = img->pix_x + i;
        ASSERT_EQ(cur->imgY[y][x], src_y[y][x]) << i << "," << j;
        ASSERT_EQ(cur->imgUV[0][y][x], src_uv[0][y][x]) << i << "," << j;
        ASSERT_EQ(cur->imgUV[1][y][x], src_uv[1][y][x]) << i << "," << j;
      }
  }
}


// SP slices: the levels the coder writes, decoded by the standard's SP equations, give exactly
// its reconstruction, for QS/6 of 0 to 8; a zero residual gives the prediction requantised
// with QS (not the prediction), skipped macroblocks too.
TEST_F(InterResidual, SpLumaReconstructionFollowsTheDecoder)
{
  // Amplitude 0 makes the source equal to the prediction, and mb_type 0 is the skipped macroblock.
  struct Case {
    int qp, qs, amplitude, mb_type;
  } cases[] = {{28, 28, 20, 1}, {28, 3, 20, 1}, {28, 50, 30, 1}, {40, 12, 25, 1}, {12, 49, 12, 1},
               {0, 0, 6, 1},    {51, 51, 60, 1}, {30, 24, 0, 1}, {30, 50, 0, 1}, {30, 50, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "QP " << c.qp << " QS " << c.qs << " amplitude " << c.amplitude);
    prepare(SP_SLICE);
    input->Transform8x8Mode = 0;
    set_mv(0, 0, 1, 5, -3);
    // Overrides the QP 28 set by prepare(). The record and img get the same QP, and QS goes to the
    // record.
    mbs[N].qp = img->qp = c.qp;
    mbs[N].qpsp = c.qs;
    mbs[N].mb_type = c.mb_type;
    imgpel pred[16][16];
    predict_luma(pred);
    srand(c.qp + 7 * c.qs);
    source_from(pred, [&](int, int) { return c.amplitude ? rand() % (2 * c.amplitude + 1) - c.amplitude : 0; });
    code_luma_residual();
    const Macroblock &mb = mbs[N];
    int differs = 0;
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++) {
        const int x0 = 8 * (b8 % 2) + 4 * (b4 % 2), y0 = 8 * (b8 / 2) + 4 * (b4 / 2);
        int p[4][4], levels[4][4] = {{0}}, out[4][4];
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            p[j][i] = pred[y0 + j][x0 + i];
        // Lists can hold levels of a block that was not coded, so they are used only when the cbp
        // bit is set. Otherwise the reference decoder gets zero levels, as a real one would.
        if (mb.cbp & (1 << b8))
          sp_reference::place_levels(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 0, levels);
        sp_reference::luma_block(p, levels, c.qp, c.qs, false, out);
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++) {
            ASSERT_EQ(recon(x0 + i, y0 + j), out[j][i]) << "block " << b8 << "," << b4 << " at " << i << "," << j;
            differs |= out[j][i] != p[j][i];
          }
      }
    if (c.amplitude == 0) {
      EXPECT_EQ(mb.cbp & 15, 0);
      if (c.qs == 50) {
        EXPECT_TRUE(differs) << "a coarse QS must change the prediction";
      }
    } else if (c.qp < 40) {
      EXPECT_NE(mb.cbp & 15, 0);
    }
  }
}

TEST_F(InterResidual, SpChromaReconstructionFollowsTheDecoder)
{
  struct Case {
    int qp, qs, offset, amplitude, mb_type;
  } cases[] = {{28, 28, 0, 20, 1},  {28, 2, 0, 20, 1},  {34, 50, 0, 30, 1}, {30, 36, 5, 15, 1},
               {30, 36, -7, 15, 1}, {24, 49, 12, 40, 1}, {36, 20, 0, 0, 1},  {36, 48, -3, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "QP " << c.qp << " QS " << c.qs << " offset " << c.offset);
    prepare(SP_SLICE);
    set_mv(0, 0, 1, 6, -10);
    mbs[N].qp = img->qp = c.qp;
    mbs[N].qpsp = c.qs;
    mbs[N].mb_type = c.mb_type;
    mbs[N].cbp = 0;
    // Both components get the same offset, so one mapping below serves for both.
    img->chroma_qp_offset[0] = img->chroma_qp_offset[1] = c.offset;
    int pred[2][8][8];
    for (int uv = 0; uv < 2; uv++) {
      for (int y = 0; y < 8; y += 4)
        for (int x = 0; x < 8; x += 4)
          predict_inter_chroma4x4(uv, x, y, 0, 1, 0, 0, 0);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          // The prediction is saved before the next component is predicted, because both use the
          // same corner of img->mb_pred.
          pred[uv][y][x] = img->mb_pred[y][x];
          const int r = c.amplitude ? rand() % (2 * c.amplitude + 1) - c.amplitude : 0;
          const int v = pred[uv][y][x] + r;
          src_uv[uv][img->opix_c_y + y][img->opix_c_x + x] = (imgpel)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    int chroma_cbp = -1;
    code_chroma_residual(&chroma_cbp);
    auto chroma_qp = [&](int q) {
      // QP and QS are mapped separately: offset first, then the limits, then the table from 30 up.
      // With offset 12, QP 24 becomes entry 36, and QS 49 gives 61, which is limited to 51. With
      // offset -7, QP 30 becomes 23 and is used as it is.
      const int i = std::max(0, std::min(51, q + c.offset));
      return i < 30 ? i : (int)chroma_qp_table[i];
    };
    for (int uv = 0; uv < 2; uv++) {
      int dc[4] = {0, 0, 0, 0}, ac[4][4][4] = {{{0}}};
      // The DC levels are coded from chroma value 1 on, the AC levels only with 2; what is not
      // coded stays zero for the reference decoder.
      if (chroma_cbp >= 1) {
        int pos = -1;
        for (int k = 0; img->cofDC[uv + 1][0][k] != 0; k++) {
          pos += img->cofDC[uv + 1][1][k] + 1;
          dc[pos] = img->cofDC[uv + 1][0][k];
        }
      }
      // The AC lists of the two components follow the four luma blocks, at 4 and 5. Their scan
      // starts at position 1, since the DC is coded apart.
      if (chroma_cbp == 2)
        for (int b = 0; b < 4; b++)
          sp_reference::place_levels(img->cofAC[4 + uv][b][0], img->cofAC[4 + uv][b][1], 1, ac[b]);
      int out[8][8];
      sp_reference::chroma(pred[uv], dc, ac, chroma_qp(c.qp), chroma_qp(c.qs), false, out);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          ASSERT_EQ(cur->imgUV[uv][img->pix_c_y + y][img->pix_c_x + x], out[y][x])
              << "component " << uv << " at " << x << "," << y;
    }
    // No levels are coded here, but the samples above were still compared with the requantised
    // prediction and not with the plain one.
    if (c.amplitude == 0) {
      EXPECT_EQ(chroma_cbp, 0);
    } else if (c.qp < 30) {
      EXPECT_NE(chroma_cbp, 0);
    }
  }
}

}  // namespace
