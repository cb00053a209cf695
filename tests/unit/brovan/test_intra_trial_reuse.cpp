// The intra trials kept through a macroblock's rate-distortion decision: a candidate whose luma
// is put back (and an intra 4x4 or 8x8 one whose chroma repeats an intra 16x16 candidate's) must
// cost and leave exactly what coding it whole leaves, after another candidate has overwritten the
// macroblock in between; an intra 4x4 or 8x8 one found losing from its luma distortion must be
// one the whole measurement rejects, leaving the same pattern.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "intra_road_harness.h"
#include "rdopt_intra_keep.h"

namespace {

struct ReuseCase {
  int mode;        // I4MB, I8MB or I16MB
  int cabac;
  int profile;
  int qp;
  int adaptive_rounding;
  int yuv_format;
  int bit_depth;
};

// What a candidate's coding costs and leaves in the macroblock.
struct Outcome {
  double cost = 0, rate = 0;
  int cbp = 0;
  uint64_t marks = 0;  // the coded-block marks
  std::vector<int> samples, lists, modes, counts, adjust;
  bool operator==(const Outcome &o) const
  {
    return differences(o).empty();
  }
  std::string differences(const Outcome &o) const
  {
    std::string d;
    d += cost != o.cost || rate != o.rate ? " cost" : "";
    d += cbp != o.cbp ? " pattern" : "";
    d += marks != o.marks ? " marks" : "";
    d += samples != o.samples ? " samples" : "";
    d += lists != o.lists ? " levels" : "";
    d += modes != o.modes ? " modes" : "";
    d += counts != o.counts ? " counts" : "";
    d += adjust != o.adjust ? " rounding" : "";
    return d;
  }
};

class IntraTrialReuse : public IntraRoadHarness, public ::testing::WithParamInterface<ReuseCase> {
 protected:
  Road8x8Case road8x8{};
  CabacRoadCase road_cabac{};

  int list_length(int mode) const { return mode == I8MB ? 65 : 18; }
  signed char **mode_map(int mode) const
  {
    return mode == I4MB ? img->intra_pred_modes : img->intra8x8_pred_modes;
  }

  // Overwrites everything of the macroblock that a trial writes but its coded-block marks (which
  // nothing touches between two codings of the same chroma).
  void scramble(int mode, int seed)
  {
    Macroblock *mb = &img->mb_data[img->current_mb_nr];
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        enc_picture->imgY[img->pix_y + j][img->pix_x + i] = (imgpel)((i * 7 + j * 3 + seed) & 255);
        img->mb_pred[j][i] = (imgpel)((i * 5 + j * 11 + seed) & 255);
        img->mb_residual[j][i] = i - j + seed;
        rounding_adjust_luma[1][j][i] = rounding_adjust_luma[2][j][i] = 77 + seed;
        rounding_adjust_8x8[1][j][i] = 77 + seed;
      }
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++)
        for (int l = 0; l < 2; l++) {
          for (int k = 0; k < list_length(mode); k++)
            img->cofAC[b8][b4][l][k] = k == 0 ? 5 + seed : 0;
        }
    for (int b8 = 4; b8 < 4 + img->num_blk8x8_uv; b8++)
      for (int b4 = 0; b4 < 4; b4++) {
        img->cofAC[b8][b4][0][0] = 3 + seed;
        img->cofAC[b8][b4][0][1] = 0;
      }
    for (int uv = 0; uv < 2 && fmt; uv++) {
      img->cofDC[uv + 1][0][0] = 4 + seed;
      img->cofDC[uv + 1][0][1] = 0;
      for (int j = 0; j < img->mb_cr_size_y; j++)
        for (int i = 0; i < img->mb_cr_size_x; i++)
          enc_picture->imgUV[uv][img->pix_c_y + j][img->pix_c_x + i] = (imgpel)((i * 3 + j + seed) & 255);
    }
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        if (mode != I16MB)
          mode_map(mode)[img->block_y + j][img->block_x + i] = (signed char)((i + j + seed) % 9);
        img->nonzero_counts[img->current_mb_nr][i][j] = (i * j + seed) % 17;
      }
    img->cofDC[0][0][0] = 6 + seed;
    img->cofDC[0][0][1] = 0;
    // The vertical, horizontal and DC predictions are always made, the plane one only where its
    // neighbours are there.
    for (int m = 0; m < 3; m++)
      for (int j = 0; j < 16; j++)
        for (int i = 0; i < 16; i++)
          intra16x16_candidates[m][j][i] = (imgpel)((i + 2 * j + m + seed) & 255);
    for (int k = 0; k < 16; k++)
      mb->intra_mode_codes[k] = mb->intra8x8_mode_codes[k] = (signed char)((k + seed) % 8);
    mb->cbp = 0x2F;
  }

  Outcome run(int mode, double lambda)
  {
    Macroblock *mb = &img->mb_data[img->current_mb_nr];
    Outcome o;
    o.cost = 1e30;
    EXPECT_EQ(rd_cost_macroblock(lambda, mode, &o.cost, &o.rate, 0), 1);
    o.cbp = mb->cbp;
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        o.samples.push_back(enc_picture->imgY[img->pix_y + j][img->pix_x + i]);
        const int chroma = j < img->mb_cr_size_y && i < img->mb_cr_size_x;
        // Intra 16x16 leaves the luma prediction in its candidates, not in mb_pred.
        if (mode != I16MB || chroma)
          o.samples.push_back(img->mb_pred[j][i]);
        if (chroma)
          o.samples.push_back(img->mb_residual[j][i]);  // the chroma coding's
        // Intra 16x16 quantises no DC term in the blocks: those corrections stay as they were.
        if (img->adaptive_rounding && (mode != I16MB || i % 4 || j % 4))
          o.adjust.push_back(mode == I4MB ? rounding_adjust_luma[1][j][i]
                             : mode == I8MB ? rounding_adjust_8x8[1][j][i] : rounding_adjust_luma[2][j][i]);
      }
    for (int uv = 0; uv < 2 && fmt; uv++)
      for (int j = 0; j < img->mb_cr_size_y; j++)
        for (int i = 0; i < img->mb_cr_size_x; i++)
          o.samples.push_back(enc_picture->imgUV[uv][img->pix_c_y + j][img->pix_c_x + i]);
    // Each list up to its end mark (what lies beyond is never read); CABAC codes an 8x8 block
    // from its first list alone.
    const int lists = mode == I8MB && input->SymbolMode == 1 ? 1 : 4;
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < lists; b4++) {
        const int *levels = img->cofAC[b8][b4][0], *runs = img->cofAC[b8][b4][1];
        for (int k = 0; k < list_length(mode) && levels[k] != 0; k++) {
          o.lists.push_back(levels[k]);
          o.lists.push_back(runs[k]);
        }
        o.lists.push_back(0);
      }
    auto add_list = [&o](const int *levels, const int *runs) {
      for (int k = 0; levels[k] != 0; k++) {
        o.lists.push_back(levels[k]);
        o.lists.push_back(runs[k]);
      }
      o.lists.push_back(0);
    };
    for (int b8 = 4; b8 < 4 + img->num_blk8x8_uv; b8++)
      for (int b4 = 0; b4 < 4; b4++)
        add_list(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1]);
    for (int uv = 1; uv < 3 && fmt; uv++)
      add_list(img->cofDC[uv][0], img->cofDC[uv][1]);
    if (mode == I16MB)
      add_list(img->cofDC[0][0], img->cofDC[0][1]);
    o.marks = mb->coded_block_bits;
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        if (mode != I16MB)
          o.modes.push_back(mode_map(mode)[img->block_y + j][img->block_x + i]);
        if (input->SymbolMode == 0)  // CAVLC's trials note the counts
          o.counts.push_back(img->nonzero_counts[img->current_mb_nr][i][j]);
      }
    for (int k = 0; k < 16 && mode != I16MB; k++)
      o.modes.push_back(mode == I4MB ? mb->intra_mode_codes[k] : mb->intra8x8_mode_codes[4 * (k / 4)]);
    if (mode == I16MB) {
      // The mode chosen, and the predictions (rate control takes its residual from them).
      o.modes.push_back(img->i16_type_offset);
      for (int m = 0; m < 4; m++)
        for (int j = 0; j < 16; j++)
          for (int i = 0; i < 16; i++)
            o.samples.push_back(intra16x16_candidates[m][j][i]);
    }
    return o;
  }

  // The macroblock's own decision and coding.
  static void finish_macroblock()
  {
    decide_macroblock_mode();
    write_macroblock(1);
    int end_of_slice = 0, recode = 0;
    end_macroblock(&end_of_slice, &recode);
    accumulate_mb_statistics();
  }

  // Codes a picture; at each macroblock the candidate is measured three ways before the
  // macroblock's own decision: coded, put back after another intra coding, and coded again
  // after one. Returns the number of macroblocks whose candidate had residual.
  int check_picture(const ReuseCase &c)
  {
    RoadCase base{c.profile, c.qp, 1, 0, 0, 0, 0, 0, 0, 0, c.yuv_format, c.bit_depth, 0, c.adaptive_rounding};
    road8 = nullptr;
    cabac = nullptr;
    if (c.mode == I8MB) {
      static_cast<RoadCase &>(road8x8) = base;
      road8x8.transform_mode = 1;
      road8 = &road8x8;
    }
    if (c.cabac) {
      static_cast<RoadCase &>(road_cabac) = base;
      cabac = &road_cabac;
    }
    configure(base);
    depth_shift = c.bit_depth - 8;
    generate_parameter_sets();
    start_output_sequence();
    make_source(0);
    Picture picture{};
    picture.idr_flag = 1;
    img->currentPicture = &picture;
    img->qp = c.qp;
    enc_picture = alloc_storable_picture(FRAME, W, H, wc, hc);
    enc_picture->chroma_format_idc = fmt;
    enc_picture->frame_mbs_only_flag = 1;
    for (Macroblock &m : mbs)
      m.slice_nr = -1;
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++) {
        modes[y][x] = -1;
        if (modes_8x8)
          modes_8x8[y][x] = -1;
      }
    img->current_slice_nr = 0;
    picture.slice_count = 0;
    fmo_init(img, active_pps, active_sps);
    fmo_start_picture();
    compute_level_scale_4x4();
    compute_level_offsets_4x4();
    if (input->Transform8x8Mode) {
      compute_level_scale_8x8();
      compute_level_offsets_8x8();
    }
    reset_picture_bin_count();
    img->bytes_in_picture = 0;
    prepare_slice(0);
    compute_lambda_tables();
    select_context_model();
    stats->bit_picture += begin_slice();
    int with_residual = 0;
    for (int addr = 0; addr < img->PicSizeInMbs; addr++) {
      begin_macroblock(addr, 0);
      Macroblock *mb = &img->mb_data[addr];
      ModeDecisionParams params;
      init_mode_decision_params(mb, &params, 1, 0);
      const double lambda = params.mode_lambda;
      mb->chroma_intra_mode = DC_PRED_8;
      arienco_rate_only = input->SymbolMode == 1;
      store_coding_state(cs_candidate);
      forget_intra_luma_trials();
      SetModesAndRefframeForBlocks(c.mode);
      scramble(c.mode, 1);
      const Outcome coded = run(c.mode, lambda);
      int cbp = -1;
      EXPECT_EQ(reuse_intra_luma_trial(c.mode, lambda + 1, &cbp), 0) << "another lambda";
      EXPECT_EQ(cbp, -1);

      // Another intra candidate in between (intra 16x16 codes the chroma first, as the decision's
      // order has it).
      const int between = c.mode == I16MB ? I4MB : I16MB;
      double other = 1e30, other_rate = 0;
      SetModesAndRefframeForBlocks(between);
      rd_cost_macroblock(lambda, between, &other, &other_rate, 0);
      scramble(c.mode, 2);
      SetModesAndRefframeForBlocks(c.mode);
      const Outcome put_back = run(c.mode, lambda);

      forget_intra_luma_trials();
      EXPECT_EQ(reuse_intra_luma_trial(c.mode, lambda, &cbp), 0) << "forgotten";
      SetModesAndRefframeForBlocks(between);
      other = 1e30;
      rd_cost_macroblock(lambda, between, &other, &other_rate, 0);
      scramble(c.mode, 3);
      SetModesAndRefframeForBlocks(c.mode);
      const Outcome again = run(c.mode, lambda);
      EXPECT_TRUE(coded == again) << "macroblock " << addr << ": the coding does not repeat:"
                                  << coded.differences(again);
      EXPECT_TRUE(coded == put_back) << "macroblock " << addr << ": the kept trial differs:"
                                     << coded.differences(put_back);
      if (coded.cbp & 15)
        with_residual++;

      // Against a best cost the candidate is found losing from its luma distortion alone exactly
      // where that reaches the bound, with the pattern its whole coding leaves; the answers agree
      // with the whole measurement's.
      int64 luma = 0;
      for (int j = 0; j < 16; j++)
        for (int i = 0; i < 16; i++)
          luma += img->quad[source_luma[img->opix_y + j][img->opix_x + i] -
                            enc_picture->imgY[img->pix_y + j][img->pix_x + i]];
      const double d = (double)luma;
      if (c.mode == I16MB) {
        arienco_rate_only = 0;
        finish_macroblock();
        continue;
      }
      // Adaptive rounding reads the corrections the chroma coding would leave.
      const bool may_stop = !img->adaptive_rounding;
      for (double bound : {d - 1, d - 0.5, d, d + 0.5, again.cost, again.cost + 1}) {
        mb->cbp = again.cbp & 15;
        const bool loses = may_stop && d >= bound;
        EXPECT_EQ(intra_candidate_loses(lambda, bound), loses) << "bound " << bound;
        if (loses) {
          EXPECT_EQ(mb->cbp, again.cbp);
        }
        double cost = bound, rate = 0;
        SetModesAndRefframeForBlocks(c.mode);
        EXPECT_EQ(rd_cost_macroblock(lambda, c.mode, &cost, &rate, 0), again.cost < bound)
            << "bound " << bound;
        EXPECT_EQ(mb->cbp, again.cbp) << "bound " << bound;
      }
      // In an MBAFF frame the pair's other macroblock sees what the last measurement wrote.
      img->MbaffFrameFlag = 1;
      EXPECT_EQ(intra_candidate_loses(lambda, d - 1), 0) << "MBAFF";
      img->MbaffFrameFlag = 0;
      // No chroma coding of the chroma mode to repeat: no early answer, but in 4:0:0.
      forget_intra_luma_trials();
      EXPECT_EQ(intra_candidate_loses(lambda, d - 1), may_stop && img->yuv_format == 0);
      arienco_rate_only = 0;
      finish_macroblock();
    }
    finish_slice(1);
    free_picture_slices(&picture);
    free_storable_picture(enc_picture);
    enc_picture = nullptr;
    end_output_sequence();
    release();
    return with_residual;
  }
};

TEST_P(IntraTrialReuse, PutBackEqualsCodingAgain)
{
  const ReuseCase c = GetParam();
  EXPECT_GT(check_picture(c), 0);
}

// Each candidate with CAVLC and CABAC, 4:0:0 to 4:4:4, high bit depths and adaptive rounding.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntraTrialReuse,
    ::testing::Values(ReuseCase{I4MB, 0, 77, 28, 0, 1, 8}, ReuseCase{I4MB, 1, 77, 22, 0, 1, 8},
                      ReuseCase{I8MB, 0, 100, 26, 0, 1, 8}, ReuseCase{I8MB, 1, 100, 20, 0, 1, 8},
                      ReuseCase{I4MB, 0, 122, 18, 1, 2, 10}, ReuseCase{I8MB, 1, 100, 30, 1, 1, 8},
                      ReuseCase{I8MB, 0, 110, 8, 0, 0, 10}, ReuseCase{I4MB, 1, 144, 24, 0, 3, 8},
                      ReuseCase{I16MB, 0, 77, 30, 0, 1, 8}, ReuseCase{I16MB, 1, 100, 24, 1, 1, 8},
                      ReuseCase{I16MB, 1, 122, 12, 0, 2, 10}));

}  // namespace
