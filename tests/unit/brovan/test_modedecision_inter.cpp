// The inter side of the macroblock mode decision: its parameters (lambda rows, candidate set,
// chroma vector adjustment of field references), the selective intra gate, the field flag a
// skipped pair inherits, and the QP bookkeeping after the decision.
#include <gtest/gtest.h>

#include <cstring>

#include "coding_fixture.h"
#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "rdopt.h"

namespace {

class InterDecision : public CodingFixture {
 protected:
  int saved_sizes[6];
  StorablePicture *saved_lists[6];

  void SetUp() override
  {
    CodingFixture::SetUp();
    memcpy(saved_sizes, listXsize, sizeof saved_sizes);
    memcpy(saved_lists, listX, sizeof saved_lists);
  }
  void TearDown() override
  {
    memcpy(listXsize, saved_sizes, sizeof saved_sizes);
    memcpy(listX, saved_lists, sizeof saved_lists);
    CodingFixture::TearDown();
  }

  // Fills the lambda tables with values that tell the row and QP apart.
  void fill_lambdas()
  {
    for (int row = 0; row < 6; row++)
      for (int qp = 0; qp < 52; qp++) {
        img->lambda_mode[row][qp] = 1000 * row + qp;
        img->lambda_motion[row][qp] = 100 * row + qp + 0.5;
        img->lambda_motion_fp[row][qp] = 10000 * row + qp;
      }
  }
};

}  // namespace

TEST_F(InterDecision, LambdaRowOfReferenceBSlices)
{
  setup();
  fill_lambdas();
  start(0, 30);
  for (int i = 0; i < 15; i++)
    img->bi_pred_me[i] = 2;
  ModeDecisionParams params;
  struct Case {
    int type, nal_ref, row;
  } cases[] = {{B_SLICE, 1, 5}, {B_SLICE, 0, B_SLICE}, {P_SLICE, 1, P_SLICE}, {I_SLICE, 1, I_SLICE}};
  for (const Case &c : cases) {
    img->type = c.type;
    img->nal_reference_idc = c.nal_ref;
    init_mode_decision_params(&mbs[0], &params, 0, c.type == B_SLICE);
    EXPECT_EQ(params.mode_lambda, 1000.0 * c.row + 30) << c.type << " " << c.nal_ref;
    EXPECT_EQ(params.motion_lambda, 100.0 * c.row + 30.5);
    EXPECT_EQ(params.motion_lambda_fp, 10000 * c.row + 30);
  }
  for (int i = 0; i < 15; i++)
    EXPECT_EQ(img->bi_pred_me[i], 0);
}

TEST_F(InterDecision, CandidateSet)
{
  setup();
  fill_lambdas();
  start(0, 26);
  img->type = P_SLICE;
  input->InterSearch16x16 = input->InterSearch16x8 = input->InterSearch8x16 = 1;
  input->InterSearch8x8 = 0;
  input->InterSearch8x4 = input->InterSearch4x8 = input->InterSearch4x4 = 1;
  input->SymbolMode = 0;
  input->EnableIPCM = 1;
  ModeDecisionParams params;

  input->Transform8x8Mode = 0;
  init_mode_decision_params(&mbs[0], &params, 0, 0);
  const short expect0[15] = {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1};
  for (int i = 0; i < 15; i++)
    EXPECT_EQ(params.valid[i], expect0[i]) << i;

  // The 8x8-only transform removes the sub-8x8 partitions and intra 4x4: no P8x8 is left.
  input->Transform8x8Mode = 2;
  init_mode_decision_params(&mbs[0], &params, 0, 0);
  const short expect2[15] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1};
  for (int i = 0; i < 15; i++)
    EXPECT_EQ(params.valid[i], expect2[i]) << i;

  // A forced intra macroblock has no inter candidate.
  init_mode_decision_params(&mbs[0], &params, 1, 0);
  for (int i = 0; i <= 8; i++)
    EXPECT_EQ(params.valid[i], 0) << i;
  EXPECT_EQ(params.valid[I16MB], 1);
}

TEST_F(InterDecision, ChromaVectorAdjustmentOfFieldReferences)
{
  setup();
  fill_lambdas();
  start(0, 26);
  StorablePicture top, bottom, frame;
  top.structure = TOP_FIELD;
  bottom.structure = BOTTOM_FIELD;
  frame.structure = FRAME;
  StorablePicture *l0[3] = {&top, &bottom, &frame};
  StorablePicture *l1[1] = {&bottom};
  listX[0] = l0;
  listX[1] = l1;
  listXsize[0] = 3;
  listXsize[1] = 1;
  ModeDecisionParams params;
  img->MbaffFrameFlag = 0;

  img->structure = TOP_FIELD;
  top.chroma_vector_adjustment = bottom.chroma_vector_adjustment = 7;
  init_mode_decision_params(&mbs[0], &params, 0, 1);
  EXPECT_EQ(top.chroma_vector_adjustment, 0);
  EXPECT_EQ(bottom.chroma_vector_adjustment, -2);

  img->structure = BOTTOM_FIELD;
  init_mode_decision_params(&mbs[0], &params, 0, 1);
  EXPECT_EQ(top.chroma_vector_adjustment, 2);
  EXPECT_EQ(bottom.chroma_vector_adjustment, 0);
  EXPECT_EQ(frame.chroma_vector_adjustment, 2);

  img->structure = FRAME;
  init_mode_decision_params(&mbs[0], &params, 0, 1);
  EXPECT_EQ(top.chroma_vector_adjustment, 0);
  EXPECT_EQ(bottom.chroma_vector_adjustment, 0);

  // MBAFF: the field lists of the macroblock (2, 3 for a top field macroblock).
  img->MbaffFrameFlag = 1;
  StorablePicture *f2[2] = {&top, &bottom};
  StorablePicture *f3[1] = {&top};
  listX[2] = f2;
  listX[3] = f3;
  listXsize[2] = 2;
  listXsize[3] = 1;
  mbs[0].mb_field = 1;
  mbs[0].list_offset = 2;
  init_mode_decision_params(&mbs[0], &params, 0, 1);
  EXPECT_EQ(params.field_mode, 1);
  EXPECT_EQ(params.list_offset[0], 2);
  EXPECT_EQ(params.list_offset[1], 3);
  EXPECT_EQ(top.chroma_vector_adjustment, 0);
  EXPECT_EQ(bottom.chroma_vector_adjustment, -2);  // even address, bottom field reference

  // The bottom field macroblock of the pair (odd address): top field references move down.
  start(1, 26);
  mbs[1].mb_field = 1;
  mbs[1].list_offset = 4;
  StorablePicture *f4[2] = {&bottom, &top};
  StorablePicture *f5[1] = {&bottom};
  listX[4] = f4;
  listX[5] = f5;
  listXsize[4] = 2;
  listXsize[5] = 1;
  init_mode_decision_params(&mbs[1], &params, 0, 1);
  EXPECT_EQ(top.chroma_vector_adjustment, 2);
  EXPECT_EQ(bottom.chroma_vector_adjustment, 0);

  // A frame macroblock of the MBAFF frame reads frame references without adjustment.
  top.chroma_vector_adjustment = 5;
  mbs[1].mb_field = 0;
  mbs[1].list_offset = 0;
  StorablePicture *g0[1] = {&top};
  listX[0] = g0;
  listXsize[0] = 1;
  init_mode_decision_params(&mbs[1], &params, 0, 1);
  EXPECT_EQ(params.field_mode, 0);
  EXPECT_EQ(top.chroma_vector_adjustment, 0);
  img->MbaffFrameFlag = 0;
}

TEST_F(InterDecision, SelectiveIntraGateComparesRateWithBorderMismatch)
{
  setup();
  // Inner macroblock (1, 1) of a picture taken as three rows high.
  img->FrameHeightInMbs = 3;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src_y[y][x] = picture.imgY[y][x] = 100;
  for (int y = 0; y < h_cr; y++)
    for (int x = 0; x < w_cr; x++)
      src_uv[0][y][x] = src_uv[1][y][x] = picture.imgUV[0][y][x] = picture.imgUV[1][y][x] = 50;
  start(4, 26);
  img->mb_x = 1;
  img->mb_y = 1;
  // The row above and the column to the left differ from the source by 8 in luma and by 2 in
  // the first chroma plane: SBE = 32 x 8 + 16 x 2 = 288, ABE = 4.5.
  for (int i = 0; i < 16; i++) {
    picture.imgY[img->pix_y - 1][img->pix_x + i] = 108;
    picture.imgY[img->pix_y + i][img->pix_x - 1] = 92;
  }
  for (int i = 0; i < 8; i++) {
    picture.imgUV[0][img->pix_c_y - 1][img->pix_c_x + i] = 52;
    picture.imgUV[0][img->pix_c_y + i][img->pix_c_x - 1] = 48;
  }
  short skip = 0;
  selective_intra_gate(&skip, 4.5 * 384);  // AR = ABE: intra is not tried
  EXPECT_EQ(skip, 1);
  skip = 0;
  selective_intra_gate(&skip, 4.5 * 384 + 1);
  EXPECT_EQ(skip, 0);

  // On the last column the border term is 0: only a zero rate term skips intra.
  start(2, 26);
  img->mb_x = 2;
  img->mb_y = 0;
  skip = 0;
  selective_intra_gate(&skip, 1.0);
  EXPECT_EQ(skip, 0);
  selective_intra_gate(&skip, 0.0);
  EXPECT_EQ(skip, 1);
}

TEST_F(InterDecision, ResidualForRateControl)
{
  setup();
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src_y[y][x] = (imgpel)(x + 2 * y);
  imgpel pred[16][16];
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      pred[j][i] = (imgpel)(60 - i);
  compute_residual_16x16(16, 8, pred);
  EXPECT_EQ(rc_residual[0][0], 16 + 16 - 60);
  EXPECT_EQ(rc_residual[15][15], 31 + 2 * 23 - 45);
  EXPECT_EQ(rc_residual[3][5], 21 + 22 - 55);
}

TEST_F(InterDecision, InferredFieldFlagOfASkippedPair)
{
  setup();
  start(4, 26);
  Macroblock &mb = mbs[4];
  mbs[3].mb_field = 1;
  mbs[1].mb_field = 0;
  mb.mbAddrA = 3;
  mb.mbAddrB = 1;
  mb.mbAvailA = 1;
  mb.mbAvailB = 1;
  EXPECT_EQ(infer_mb_field_flag(), 1);  // left pair first
  mb.mbAvailA = 0;
  EXPECT_EQ(infer_mb_field_flag(), 0);
  mbs[1].mb_field = 1;
  EXPECT_EQ(infer_mb_field_flag(), 1);  // then the upper pair
  mb.mbAvailB = 0;
  EXPECT_EQ(infer_mb_field_flag(), 0);  // frame when neither exists
}

TEST_F(InterDecision, RateControlKeepsTheQpOfMacroblocksWithoutResidual)
{
  setup();
  start(1, 30);
  Macroblock &mb = mbs[1];
  img->type = P_SLICE;
  input->BasicUnit = 2;
  input->MbInterlace = 0;
  double mad_of_mb[8] = {0};
  img->MADofMB = mad_of_mb;
  img->rc_unit_mad_sum = 1.0;
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      rc_residual[j][i] = (i + j) % 2 ? 3 : -1;

  mb.prev_qp = 28;
  mb.delta_qp = 2;
  mb.cbp = 0;
  mb.qp_delta_sent = 1;
  update_mb_rate_control(&mb, MB_16x16);
  EXPECT_EQ(mb.qp, 28);
  EXPECT_EQ(img->qp, 28);
  EXPECT_EQ(mb.delta_qp, 0);
  EXPECT_EQ(mb.qp_delta_sent, 0);
  // The macroblock's MAD is kept and added to the basic unit's.
  EXPECT_DOUBLE_EQ(mad_of_mb[1], 2.0);
  EXPECT_DOUBLE_EQ(img->rc_unit_mad_sum, 3.0);

  // I_PCM carries no mb_qp_delta whatever its pattern says: it keeps the predicted QP.
  mb.qp = 30;
  mb.delta_qp = 2;
  mb.cbp = 0x3f;
  update_mb_rate_control(&mb, IPCM);
  EXPECT_EQ(mb.qp, 28);
  EXPECT_EQ(mb.delta_qp, 0);
  EXPECT_EQ(mb.qp_delta_sent, 0);
  mb.cbp = 0;

  // Intra 16x16 always sends its QP change.
  mb.qp = 30;
  mb.delta_qp = 2;
  update_mb_rate_control(&mb, I16MB);
  EXPECT_EQ(mb.qp, 30);
  EXPECT_EQ(mb.qp_delta_sent, 1);

  // Profile 166: coefficients in an extra plane alone carry the QP change (the plane was
  // quantised at this QP, and a decoder must dequantise it so).
  input->ProfileIDC = 166;
  luma_add_cbp[1] = 2;
  mb.qp = 30;
  mb.delta_qp = 2;
  update_mb_rate_control(&mb, MB_16x16);
  EXPECT_EQ(mb.qp, 30);
  EXPECT_EQ(mb.qp_delta_sent, 1);
  luma_add_cbp[1] = 0;

  // The field macroblock of an MBAFF pair keeps its values as the pair's field values.
  input->MbInterlace = 1;
  mb.mb_field = 1;
  mb.cbp = 0;
  update_mb_rate_control(&mb, MB_16x16);
  EXPECT_EQ(pair_field_qp, 28);
  EXPECT_EQ(pair_field_delta_qp, 0);

  // Only P slices are counted.
  img->type = B_SLICE;
  mb.qp = 33;
  update_mb_rate_control(&mb, MB_16x16);
  EXPECT_EQ(mb.qp, 33);
  img->MADofMB = nullptr;
}
