// The encoder's context arrays against the ctxIdx they must hold, through the shared table, and
// the initialisation of a slice's context sets from the I table or the fixed model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../../brovan/src/cabac.h"
#include "../../../brovan/src/global.h"
#include "../../../brovan/src/slice.h"
#include "../../../common/cabac_tables.h"

namespace {

// Checks the encoder's (m, n) context tables against the table indexed by ctxIdx, then the
// contexts and model numbers a slice gets from them at run time. Each run maps a stretch of one
// array row to consecutive ctxIdx, and entry turns its array, row and position into the pair to
// compare. The last two tests drive the encoder through the globals input and img: slice type and
// settings go in first, then select_context_model leaves its choice in cabac_init_idc. Both tests
// copy the globals at the start and put them back at the end.
struct CtxRun {
  const char *name;
  int array, row, k0, k1, ctx0;  // entries k0..k1 of the row hold ctxIdx ctx0..
  int columns;                   // 1 the I table only, 2 the model tables only, 3 all
};

// Returns a pointer to the whole pair, so callers read (*mn)[0] for m and (*mn)[1] for n. Arrays
// with a single row ignore the row argument. The default case serves CABAC_ARR_FIELD_LAST, so a
// new array id without a case of its own would be read from field_last.
const int (*entry(const CabacInitColumn &t, int array, int row, int k))[2]
{
  switch (array) {
  case CABAC_ARR_MB_TYPE: return &t.mb_type[row][k];
  case CABAC_ARR_SUB_MB_TYPE: return &t.sub_mb_type[row][k];
  case CABAC_ARR_MVD: return &t.mvd[row][k];
  case CABAC_ARR_REF_IDX: return &t.ref_idx[row][k];
  case CABAC_ARR_QP_DELTA: return &t.qp_delta[k];
  case CABAC_ARR_FIELD: return &t.field[k];
  case CABAC_ARR_TRANSFORM_SIZE: return &t.transform_size[k];
  case CABAC_ARR_INTRA_MODE: return &t.intra_mode[k];
  case CABAC_ARR_CHROMA_MODE: return &t.chroma_mode[k];
  case CABAC_ARR_CBP: return &t.cbp[row][k];
  case CABAC_ARR_CBF: return &t.cbf[row][k];
  case CABAC_ARR_SIG: return &t.sig[row][k];
  case CABAC_ARR_LAST: return &t.last[row][k];
  case CABAC_ARR_LEVEL_ONE: return &t.level_one[row][k];
  case CABAC_ARR_LEVEL_ABS: return &t.level_abs[row][k];
  case CABAC_ARR_FIELD_SIG: return &t.field_sig[row][k];
  default: return &t.field_last[row][k];
  }
}

// A row is split into several runs where its ctxIdx jump or where positions have no ctxIdx to
// check. Row 0 of mvd has 40 at k 0, 41 and 42 at k 2 and 3, 47 at k 5, then 48 and 49 at k 7 and
// 8; k 1, 4 and 6 are left out. The "abs" run of row 5 stops at k 3 (ctxIdx 265) because 266
// already belongs to row 6 of "one".
const CtxRun runs[] = {
  {"mb_type I", CABAC_ARR_MB_TYPE, 0, 0, 2, 3, 1}, {"mb_type I", CABAC_ARR_MB_TYPE, 0, 4, 8, 6, 1},
  {"skip P", CABAC_ARR_MB_TYPE, 1, 0, 2, 11, 2}, {"mb_type P", CABAC_ARR_MB_TYPE, 1, 4, 10, 14, 2},
  {"mb_type B", CABAC_ARR_MB_TYPE, 2, 0, 2, 27, 2}, {"mb_type B", CABAC_ARR_MB_TYPE, 2, 4, 6, 30, 2},
  {"skip B", CABAC_ARR_MB_TYPE, 2, 7, 9, 24, 2},
  {"sub P", CABAC_ARR_SUB_MB_TYPE, 0, 1, 1, 21, 2}, {"sub P", CABAC_ARR_SUB_MB_TYPE, 0, 3, 4, 22, 2},
  {"sub B", CABAC_ARR_SUB_MB_TYPE, 1, 0, 3, 36, 2},
  {"mvd", CABAC_ARR_MVD, 0, 0, 0, 40, 2}, {"mvd", CABAC_ARR_MVD, 0, 2, 3, 41, 2},
  {"mvd", CABAC_ARR_MVD, 0, 5, 5, 47, 2}, {"mvd", CABAC_ARR_MVD, 0, 7, 8, 48, 2},
  {"mvd", CABAC_ARR_MVD, 1, 0, 3, 43, 2}, {"mvd", CABAC_ARR_MVD, 1, 5, 8, 50, 2},
  {"ref", CABAC_ARR_REF_IDX, 0, 0, 5, 54, 2},
  {"dqp", CABAC_ARR_QP_DELTA, 0, 0, 3, 60, 3}, {"field", CABAC_ARR_FIELD, 0, 0, 2, 70, 3},
  {"t8x8", CABAC_ARR_TRANSFORM_SIZE, 0, 0, 2, 399, 3}, {"ipr", CABAC_ARR_INTRA_MODE, 0, 0, 1, 68, 3},
  {"cipr", CABAC_ARR_CHROMA_MODE, 0, 0, 3, 64, 3},
  {"cbp", CABAC_ARR_CBP, 0, 0, 3, 73, 3}, {"cbp", CABAC_ARR_CBP, 1, 0, 3, 77, 3}, {"cbp", CABAC_ARR_CBP, 2, 0, 3, 81, 3},
  {"cbf", CABAC_ARR_CBF, 0, 0, 3, 85, 3}, {"cbf", CABAC_ARR_CBF, 1, 0, 3, 89, 3}, {"cbf", CABAC_ARR_CBF, 4, 0, 3, 93, 3},
  {"cbf", CABAC_ARR_CBF, 5, 0, 3, 97, 3}, {"cbf", CABAC_ARR_CBF, 6, 0, 3, 101, 3},
  {"sig", CABAC_ARR_SIG, 0, 0, 14, 105, 3}, {"sig", CABAC_ARR_SIG, 1, 1, 14, 120, 3}, {"sig", CABAC_ARR_SIG, 2, 0, 14, 402, 3},
  {"sig", CABAC_ARR_SIG, 5, 0, 14, 134, 3}, {"sig", CABAC_ARR_SIG, 6, 0, 2, 149, 3}, {"sig", CABAC_ARR_SIG, 7, 1, 14, 152, 3},
  {"last", CABAC_ARR_LAST, 0, 0, 14, 166, 3}, {"last", CABAC_ARR_LAST, 1, 1, 14, 181, 3}, {"last", CABAC_ARR_LAST, 2, 0, 8, 417, 3},
  {"last", CABAC_ARR_LAST, 5, 0, 14, 195, 3}, {"last", CABAC_ARR_LAST, 6, 0, 2, 210, 3}, {"last", CABAC_ARR_LAST, 7, 1, 14, 213, 3},
  {"one", CABAC_ARR_LEVEL_ONE, 0, 0, 4, 227, 3}, {"one", CABAC_ARR_LEVEL_ONE, 1, 0, 4, 237, 3},
  {"one", CABAC_ARR_LEVEL_ONE, 2, 0, 4, 426, 3}, {"one", CABAC_ARR_LEVEL_ONE, 4, 0, 4, 247, 3},
  {"one", CABAC_ARR_LEVEL_ONE, 5, 0, 4, 257, 3}, {"one", CABAC_ARR_LEVEL_ONE, 6, 0, 4, 266, 3},
  {"abs", CABAC_ARR_LEVEL_ABS, 0, 0, 4, 232, 3}, {"abs", CABAC_ARR_LEVEL_ABS, 1, 0, 4, 242, 3},
  {"abs", CABAC_ARR_LEVEL_ABS, 2, 0, 4, 431, 3}, {"abs", CABAC_ARR_LEVEL_ABS, 4, 0, 4, 252, 3},
  {"abs", CABAC_ARR_LEVEL_ABS, 5, 0, 3, 262, 3}, {"abs", CABAC_ARR_LEVEL_ABS, 6, 0, 4, 271, 3},
  {"fsig", CABAC_ARR_FIELD_SIG, 0, 0, 14, 277, 3}, {"fsig", CABAC_ARR_FIELD_SIG, 1, 1, 14, 292, 3},
  {"fsig", CABAC_ARR_FIELD_SIG, 2, 0, 14, 436, 3}, {"fsig", CABAC_ARR_FIELD_SIG, 5, 0, 14, 306, 3},
  {"fsig", CABAC_ARR_FIELD_SIG, 6, 0, 2, 321, 3}, {"fsig", CABAC_ARR_FIELD_SIG, 7, 1, 14, 324, 3},
  {"flast", CABAC_ARR_FIELD_LAST, 0, 0, 14, 338, 3}, {"flast", CABAC_ARR_FIELD_LAST, 1, 1, 14, 353, 3},
  {"flast", CABAC_ARR_FIELD_LAST, 2, 0, 8, 451, 3}, {"flast", CABAC_ARR_FIELD_LAST, 5, 0, 14, 367, 3},
  {"flast", CABAC_ARR_FIELD_LAST, 6, 0, 2, 382, 3}, {"flast", CABAC_ARR_FIELD_LAST, 7, 1, 14, 385, 3},
};

TEST(CabacContexts, EncoderArraysHoldTheirCtxIdx)
{
  for (int col = 0; col < CABAC_INIT_COLUMNS; col++)
    for (const CtxRun &r : runs) {
      if (!(r.columns & (col == 0 ? 1 : 2)))
        continue;
      for (int k = r.k0; k <= r.k1; k++) {
        const int(*mn)[2] = entry(cabac_init_columns[col], r.array, r.row, k);
        // The offset counts from k0, not from the start of the row: "fsig" row 1 starts at k 1
        // with 292, so k 14 gives 292 + 14 - 1 = 305.
        const int ctx = r.ctx0 + k - r.k0;
        EXPECT_EQ((*mn)[0], cabac_ctxidx_mn[col][ctx][0]) << r.name << " col " << col << " row " << r.row << " k " << k;
        EXPECT_EQ((*mn)[1], cabac_ctxidx_mn[col][ctx][1]) << r.name << " col " << col << " row " << r.row << " k " << k;
      }
    }
}

TEST(CabacContexts, ExtraPlaneRowsRepeatTheLumaRows)
{
  for (int col = 0; col < CABAC_INIT_COLUMNS; col++) {
    const CabacInitColumn &t = cabac_init_columns[col];
    // Rows 10 to 15 and 16 to 21 must be byte for byte the same as rows 0 to 5.
    for (int base : {10, 16})
      for (int r = 0; r < 6; r++) {
        EXPECT_EQ(0, memcmp(t.sig[base + r], t.sig[r], sizeof t.sig[r]));
        EXPECT_EQ(0, memcmp(t.last[base + r], t.last[r], sizeof t.last[r]));
        // 4x4 luma blocks use row 5 of sig and last but row 4 of cbf, level_one and level_abs, so
        // the repeated part of these three arrays is one row shorter.
        if (r < 5) {
          EXPECT_EQ(0, memcmp(t.cbf[base + r], t.cbf[r], sizeof t.cbf[r]));
          EXPECT_EQ(0, memcmp(t.level_one[base + r], t.level_one[r], sizeof t.level_one[r]));
          EXPECT_EQ(0, memcmp(t.level_abs[base + r], t.level_abs[r], sizeof t.level_abs[r]));
        }
      }
  }
}

TEST(CabacContexts, SliceInitialisationUsesTheIOrTheFixedModelTable)
{
  // The checks below are EXPECT, which carries on after a failure, so the release and restore at
  // the end still run. Without the restore img->currentSlice would point at a dead local.
  EncoderSettings saved_input = *input;
  ImageState saved_img = *img;
  Slice slice{};
  slice.mot_ctx = create_contexts_MotionInfo();
  slice.tex_ctx = create_contexts_TextureInfo();
  img->currentSlice = &slice;
  img->qp = 30;
  input->ContextInitMethod = 0;
  for (int type : {I_SLICE, P_SLICE, B_SLICE})
    for (int model = 0; model < 3; model++) {
      img->type = type;
      input->FixedModelNumber = model;
      // Reads the type and model number set just above, and has to come before
      // init_slice_contexts, which starts the contexts from the chosen table.
      select_context_model();
      const int column = type == I_SLICE ? 0 : 1 + model;
      EXPECT_EQ(img->cabac_init_idc, type == I_SLICE ? 0 : model);
      init_slice_contexts();
      // ctxIdx 14 (the first P mb_type bin) and 402 (8x8 significance) as the standard's
      // initialisation gives them at QP 30.
      for (int ctx : {14, 60, 85, 402, 459}) {
        const int m = cabac_ctxidx_mn[column][ctx][0], n = cabac_ctxidx_mn[column][ctx][1];
        // The shift rounds down for negative m: with m = -3, -90 >> 4 is -6, where a division
        // would give -5.
        int pre = ((m * 30) >> 4) + n;
        pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
        // The clamp to 1..126 keeps the state within 0..62. A pre of 63 gives state 0 with MPS 0,
        // 64 gives state 0 with MPS 1, and 41 gives state 22 with MPS 0.
        const int state = pre <= 63 ? 63 - pre : pre - 64, mps = pre > 63;
        // These places must agree with runs: 14 is mb_type row 1, k 4, and 459 is field last row
        // 2, k 8 (451 + 8). The last branch takes whatever is left, so a ctxIdx added to the loop
        // needs a branch here.
        const ContextModel *c = ctx == 14    ? &slice.mot_ctx->mb_type_contexts[1][4]
                                : ctx == 60  ? &slice.mot_ctx->delta_qp_contexts[0]
                                : ctx == 85  ? &slice.tex_ctx->bcbp_contexts[0][0]
                                : ctx == 402 ? &slice.tex_ctx->map_contexts[2][0]
                                             : &slice.tex_ctx->fld_last_contexts[2][8];
        if (type == I_SLICE && ctx == 14)
          continue;  // no I value: (0, 64)
        EXPECT_EQ(c->state, state) << "type " << type << " model " << model << " ctx " << ctx;
        EXPECT_EQ(c->MPS, mps) << "type " << type << " model " << model << " ctx " << ctx;
      }
    }
  release_contexts_MotionInfo(slice.mot_ctx);
  release_contexts_TextureInfo(slice.tex_ctx);
  *input = saved_input;
  *img = saved_img;
}

// The adaptive model choice: a slice whose adapted contexts sit where model 2 starts them
// stores model 2; the next P slice of the slot uses it, and an unused slot takes the slot
// before it.
TEST(CabacContexts, AdaptiveModelChoice)
{
  EncoderSettings saved_input = *input;
  ImageState saved_img = *img;
  input->ContextInitMethod = 1;
  // None of the expectations below is 1, so falling back to the fixed model would show up as a
  // failure.
  input->FixedModelNumber = 1;
  // Slices of 3 macroblocks in a picture of 12 make four slots, numbered start_mb_nr / 3.
  input->SliceMode = 1;
  input->SliceArgument = 3;
  img->FrameSizeInMbs = 12;
  img->field_picture = 0;
  img->qp = 28;
  create_context_memory();
  Slice slice{};
  slice.mot_ctx = create_contexts_MotionInfo();
  slice.tex_ctx = create_contexts_TextureInfo();
  img->currentSlice = &slice;
  img->type = P_SLICE;
  slice.start_mb_nr = 0;
  select_context_model();
  EXPECT_EQ(img->cabac_init_idc, 0);  // nothing stored yet

  // Without counted bins every model costs nothing: the lowest number is kept.
  init_contexts_from_column(slice.mot_ctx, slice.tex_ctx, 3);
  store_context_models();
  select_context_model();
  EXPECT_EQ(img->cabac_init_idc, 0);

  // Column 3 holds model 2, so the contexts again stand exactly where that model starts them.
  init_contexts_from_column(slice.mot_ctx, slice.tex_ctx, 3);
  // Walks each context set as one flat array to give every context the same count. This holds only
  // while the sets consist of nothing but ContextModel entries; a member of another type would be
  // overwritten.
  ContextModel *all[2] = {(ContextModel *)slice.mot_ctx, (ContextModel *)slice.tex_ctx};
  const size_t n[2] = {sizeof(MotionInfoContextSet) / sizeof(ContextModel), sizeof(TextureInfoContextSet) / sizeof(ContextModel)};
  for (int set = 0; set < 2; set++)
    for (size_t i = 0; i < n[set]; i++)
      all[set][i].count = 40;
  // With bins counted the models now differ in cost, and the one whose start states match the
  // contexts is cheapest.
  store_context_models();
  select_context_model();
  EXPECT_EQ(img->cabac_init_idc, 2);
  slice.start_mb_nr = 3;  // slot 1, never stored: slot 0's model
  select_context_model();
  EXPECT_EQ(img->cabac_init_idc, 2);
  slice.start_mb_nr = 9;  // slot 3: slot 2 not stored either
  select_context_model();
  // The fallback looks back one slot only. Going on past the empty slot 2 would reach slot 0 and
  // give 2.
  EXPECT_EQ(img->cabac_init_idc, 0);
  img->type = B_SLICE;
  slice.start_mb_nr = 0;
  select_context_model();
  EXPECT_EQ(img->cabac_init_idc, 0);  // B slices keep their own memory
  img->type = I_SLICE;
  select_context_model();
  EXPECT_EQ(img->cabac_init_idc, 0);
  // The field entries follow the frame entries of the even slots: field slot 0 takes frame
  // slot 0's model, and field slot 1 (frame slot 2, never stored) falls back to it.
  img->type = P_SLICE;
  // The slice type is P again and start_mb_nr is still 0, so only the picture structure differs
  // from the selection that gave 2.
  img->field_picture = 1;
  select_context_model();
  EXPECT_EQ(img->cabac_init_idc, 0);  // nothing stored for fields yet
  copy_frame_field_context_models(0);
  // A field has 6 of the 12 macroblocks, so 0 and 3 are the first macroblocks of its two slots.
  for (int first_mb : {0, 3}) {
    slice.start_mb_nr = first_mb;
    select_context_model();
    EXPECT_EQ(img->cabac_init_idc, 2) << "field slice at macroblock " << first_mb;
  }
  // Released while input and img still hold the sizes the memory was created with.
  release_context_memory();
  release_contexts_MotionInfo(slice.mot_ctx);
  release_contexts_TextureInfo(slice.tex_ctx);
  *input = saved_input;
  *img = saved_img;
}

}  // namespace
