// Rate control: the quantiser step table, the initial QP from the bits per pixel, the B QP
// between two P QPs, the frame and basic-unit QP decisions, the model fits with their window
// rejection, the GOP and channel budgets, and the guards of every division the model makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "global.h"
#include "parset.h"
#include "ratectl.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class RateControl : public testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  RateControlState saved_rc;
  SequenceParameterSet *saved_sps;
  double mads[99];
  double unit_cur[11], unit_prev[11], unit_fc_cur[11], unit_fc_prev[11];

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    saved_rc = *rate_control;
    saved_sps = active_sps;
    active_sps = nullptr;  // frame pictures only
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(rate_control, 0, sizeof *rate_control);
    memset(mads, 0, sizeof mads);
    memset(unit_cur, 0, sizeof unit_cur);
    memset(unit_prev, 0, sizeof unit_prev);
    memset(unit_fc_cur, 0, sizeof unit_fc_cur);
    memset(unit_fc_prev, 0, sizeof unit_fc_prev);
    img->MADofMB = mads;
    img->BUCFMAD = unit_cur;
    img->BUPFMAD = unit_prev;
    img->FCBUCFMAD = unit_fc_cur;
    img->FCBUPFMAD = unit_fc_prev;
    input->FrameRate = 30;
    input->Bitrate = 100000;
    input->BasicUnit = 99;
    set_size(176, 144);
  }
  void TearDown() override
  {
    *input = saved_input;
    *img = saved_img;
    *rate_control = saved_rc;
    active_sps = saved_sps;
  }
  static void set_size(int w, int h)
  {
    img->width = w;
    img->height = h;
    img->FrameSizeInMbs = img->PicSizeInMbs = w * h / 256;
  }
  // A sequence started with the settings in input; pictures at frame level.
  void start()
  {
    rc_init_sequence();
    img->rc_basic_unit = input->BasicUnit;
  }
  // A P picture of the current GOP after `coded` P pictures, at frame level.
  static void p_picture(int coded)
  {
    img->type = P_SLICE;
    img->rc_p_in_gop = coded;
    img->rc_coded_p = coded;
  }
};

}  // namespace

TEST_F(RateControl, QuantiserStepTable)
{
  struct Case {
    double qstep;
    int qp;
  };
  const Case cases[] = {{0.5, 0},   {0.625, 0}, {0.65625, 0}, {0.66, 1},  {0.75, 1},   {0.76, 2},
                        {1.0, 4},   {1.0625, 4}, {1.07, 5},   {1.125, 5}, {1.13, 6},   {10, 24},
                        {224, 51},  {230, 51},  {288, 51},    {300, 51},  {-1, 0},     {kInf, 51},
                        {-kInf, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(qstep_to_qp(c.qstep), c.qp) << c.qstep;
  // A step that is not a number (a broken fit) goes to the coarsest QP.
  EXPECT_EQ(qstep_to_qp(kNaN), 51);
  EXPECT_DOUBLE_EQ(qp_to_qstep(24), 10.0);
  EXPECT_DOUBLE_EQ(qp_to_qstep(0), 0.625);
  // Steps above that of QP 51 (224) give 51, never a QP beyond the range.
  EXPECT_DOUBLE_EQ(qp_to_qstep(51), 224.0);
  for (int qp = 0; qp <= 51; qp++)
    EXPECT_EQ(qstep_to_qp(qp_to_qstep(qp)), qp);
}

TEST_F(RateControl, DoublesBecomeIntsWithinRange)
{
  EXPECT_EQ(rc_to_int(kNaN), 0);
  EXPECT_EQ(rc_to_int(kInf), INT_MAX);
  EXPECT_EQ(rc_to_int(-kInf), INT_MIN);
  EXPECT_EQ(rc_to_int(1e20), INT_MAX);
  EXPECT_EQ(rc_to_int(-1e20), INT_MIN);
  EXPECT_EQ(rc_to_int(-3.7), -3);
  EXPECT_EQ(rc_to_int(41.99), 41);
}

TEST_F(RateControl, InitialQpFromBitsPerPixel)
{
  struct Case {
    int width, height, bitrate, qp;
  };
  // 30 coded pictures per second: bpp = Bitrate / (30 x width x height).
  const Case cases[] = {
      {176, 144, 76032, 35},    // bpp 0.1 exactly
      {176, 144, 76033, 25},    // just above 0.1
      {176, 144, 228096, 25},   // 0.3
      {176, 144, 228097, 20},
      {176, 144, 456192, 20},   // 0.6
      {176, 144, 456193, 10},
      {352, 288, 608256, 35},   // 0.2
      {352, 288, 608257, 25},
      {352, 288, 1824768, 25},  // 0.6
      {352, 288, 3649536, 20},  // 1.2
      {352, 288, 3649537, 10},
      {64, 48, 55296, 35},      // another width: 0.6
      {64, 48, 55297, 25},
      {64, 48, 129024, 25},     // 1.4
      {64, 48, 221184, 20},     // 2.4
      {64, 48, 221185, 10},
      {64, 48, 0, 35},          // no bits at all
  };
  for (const Case &c : cases) {
    set_size(c.width, c.height);
    input->Bitrate = c.bitrate;
    input->InitialQP = 0;
    input->BasicUnit = img->FrameSizeInMbs;
    rc_init_sequence();
    EXPECT_EQ(input->InitialQP, c.qp) << c.width << " " << c.bitrate;
  }
  // A configured start QP is kept.
  input->InitialQP = 31;
  rc_init_sequence();
  EXPECT_EQ(input->InitialQP, 31);
}

TEST_F(RateControl, SequenceState)
{
  input->NumberBFrames = 2;
  input->FrameSkip = 2;
  input->BasicUnit = 11;
  input->InitialQP = 28;
  rc_init_sequence();
  const RateControlState *r = rate_control;
  EXPECT_DOUBLE_EQ(r->frame_rate, 30.0);
  EXPECT_DOUBLE_EQ(r->buffer_size, 256000.0);
  EXPECT_DOUBLE_EQ(r->gop_upper_level, 204800.0);
  EXPECT_DOUBLE_EQ(r->gamma_p, 0.25);
  EXPECT_DOUBLE_EQ(r->beta_p, 0.9);
  EXPECT_EQ(r->units_per_frame, 9);
  EXPECT_EQ(r->unit_qp_step, 1);
  EXPECT_EQ(r->mbs_per_row, 11);
  EXPECT_EQ(img->rc_mbs_per_frame, 99);
  EXPECT_DOUBLE_EQ(r->p_x1, 100000.0);
  EXPECT_DOUBLE_EQ(r->p_mad_c1, 1.0);
  // Fewer than nine units a frame allow two QP steps; a unit of the whole frame is no unit.
  input->BasicUnit = 33;
  rc_init_sequence();
  EXPECT_EQ(rate_control->units_per_frame, 3);
  EXPECT_EQ(rate_control->unit_qp_step, 2);
  input->BasicUnit = 99;
  input->NumberBFrames = 0;
  rc_init_sequence();
  EXPECT_EQ(rate_control->units_per_frame, 0);
  EXPECT_DOUBLE_EQ(rate_control->gamma_p, 0.5);
  EXPECT_DOUBLE_EQ(rate_control->beta_p, 0.5);
}

TEST_F(RateControl, BPictureQpBetweenTwoPQps)
{
  struct Case {
    int L, qp1, qp2, b_coded, qp;
  };
  const Case cases[] = {
      {1, 30, 30, 0, 32},  // equal neighbours: two above
      {1, 30, 33, 0, 32},  // the mean plus one
      {1, 33, 30, 0, 32},
      {1, 50, 51, 0, 51},  // clamped to 51
      {1, 51, 51, 0, 51},
      {2, 30, 30, 0, 32},  // first B of two
      {2, 30, 30, 1, 32},  // second B of two
      {2, 30, 34, 1, 34},  // the second follows the rise, at most 2(b - 1)
      {2, 34, 30, 1, 32},  // d = -2L: no step, then down by 2
      {2, 34, 30, 0, 34},
      {2, 37, 30, 0, 34},  // d <= -2L - 3: three below
      {2, 36, 30, 0, 34},  // d = -2L - 2
      {2, 35, 30, 0, 34},  // d = -2L - 1
      {2, 33, 30, 0, 34},  // d = -2L + 1
      {3, 30, 36, 2, 36},  // third of three: (b - 1) d / (L - 1) = 6, clamped to 4
  };
  for (const Case &c : cases) {
    input->NumberBFrames = c.L;
    start();
    img->type = B_SLICE;
    rate_control->prev_qp1 = c.qp1;
    rate_control->prev_qp2 = c.qp2;
    rate_control->b_coded_in_gop = c.b_coded;
    EXPECT_EQ(rc_update_qp(0), c.qp) << c.L << " " << c.qp1 << " " << c.qp2 << " " << c.b_coded;
    EXPECT_EQ(rate_control->last_qp, c.qp);
  }
}

TEST_F(RateControl, IAndFirstPPicturesTakeTheGopStartQp)
{
  input->InitialQP = 30;
  start();
  rc_init_gop(9, 0);
  img->type = I_SLICE;
  EXPECT_EQ(rc_update_qp(0), 30);
  p_picture(0);
  EXPECT_EQ(rc_update_qp(0), 30);
  // Booked: the older P QP is the start QP minus one.
  EXPECT_EQ(rate_control->prev_qp1, 29);
  EXPECT_EQ(rate_control->prev_qp2, 30);
  EXPECT_EQ(img->rc_p_qp_sum, 30);
}

TEST_F(RateControl, SpentBudgetRaisesTheQpWithoutTheModel)
{
  input->InitialQP = 30;
  start();
  p_picture(2);
  rate_control->target_bits = -5;
  rate_control->p_qp = 30;
  // The model would give nonsense; it is not consulted.
  rate_control->p_x1 = kNaN;
  rate_control->p_mad_window[0] = kNaN;
  EXPECT_EQ(rc_update_qp(0), 32);
  rate_control->p_qp = 50;
  EXPECT_EQ(rc_update_qp(0), 51);
}

TEST_F(RateControl, ModelSolutions)
{
  struct Case {
    double x1, x2, mad;
    int target, header, p_qp, qp;
  };
  const Case cases[] = {
      // Before a second P picture x2 is 0: the linear model, Qstep = x1 x MAD / m = 1.0.
      {1000, 0, 2.0, 2100, 100, 5, 4},
      // The quadratic model: d = 4 x2 MAD m = 16e6, Qstep = 2 x2 MAD / sqrt(d) = 1.0.
      {0, 1000, 2.0, 2100, 100, 5, 4},
      // Limited to two steps from the previous P QP.
      {1000, 0, 2.0, 2100, 100, 20, 18},
      {100000, 0, 2.0, 2100, 100, 20, 22},
      // A budget the headers eat leaves the floor of Bitrate / (4 x frame rate) = 8 bits:
      // Qstep 8 x 10 / 8 = 10.
      {8, 0, 10.0, 50, 100, 24, 24},
  };
  for (const Case &c : cases) {
    input->Bitrate = 1000;
    start();
    p_picture(1);
    rate_control->p_x1 = c.x1;
    rate_control->p_x2 = c.x2;
    rate_control->p_mad_c1 = 1.0;
    rate_control->p_mad_c2 = 0;
    rate_control->p_mad_window[0] = c.mad;
    rate_control->target_bits = c.target;
    rate_control->p_header_bits = c.header;
    rate_control->p_qp = c.p_qp;
    EXPECT_EQ(rc_update_qp(0), c.qp) << c.x1 << " " << c.x2 << " " << c.p_qp;
    EXPECT_TRUE(std::isfinite(rate_control->qstep));
  }
}

TEST_F(RateControl, NoBitsAtAllStillDivides)
{
  // Bitrate 0 (refused at start-up, but the model must not divide by it): the floor of the
  // budget is 0 bits, the model's x1 is 0, the QP stays finite and within its limits.
  input->Bitrate = 0;
  start();
  EXPECT_EQ(input->InitialQP, 35);
  rc_init_gop(9, 0);
  p_picture(1);
  rate_control->p_mad_window[0] = 3.0;
  rate_control->p_qp = 35;
  rate_control->target_bits = 0;
  rate_control->p_header_bits = 0;
  const int qp = rc_update_qp(0);
  EXPECT_GE(qp, 33);
  EXPECT_LE(qp, 37);
  EXPECT_TRUE(std::isfinite(rate_control->qstep));
}

TEST_F(RateControl, TwoEntryWindowKeepsOnlyTheNewest)
{
  start();
  p_picture(2);
  img->PicSizeInMbs = 4;
  for (int i = 0; i < 4; i++)
    mads[i] = 2.0;
  img->rc_texture_bits = 400;  // rate 200 per unit of MAD
  rate_control->last_qp = 24;  // Qstep 10, as the older entry
  rate_control->p_qstep_window[0] = 10;
  rate_control->p_rate_window[0] = 100;
  rate_control->rate_window_size = 1;
  rate_control->prev_frame_mad = 2.0;
  rc_update_model();
  EXPECT_EQ(rate_control->rate_window_size, 2);
  // Both entries share one Qstep, so the fit is the mean (1500) and both errors are 500: the
  // older entry is rejected and the refit is the newest alone.
  EXPECT_EQ(rate_control->rate_rejected[1], 1);
  EXPECT_DOUBLE_EQ(rate_control->p_x1, 2000.0);
  EXPECT_DOUBLE_EQ(rate_control->p_x2, 0.0);
  EXPECT_DOUBLE_EQ(rate_control->frame_mad, 2.0);
}

TEST_F(RateControl, FirstFitHasAWindowOfOne)
{
  start();
  p_picture(1);
  img->PicSizeInMbs = 2;
  mads[0] = 1.0;
  mads[1] = 3.0;
  img->rc_texture_bits = 1000;
  rate_control->last_qp = 28;
  rc_update_model();
  // prev_frame_mad is still 0: one entry, the linear fit through it.
  EXPECT_EQ(rate_control->rate_window_size, 1);
  EXPECT_DOUBLE_EQ(rate_control->p_rate_window[0], 500.0);
  EXPECT_DOUBLE_EQ(rate_control->p_x1, qp_to_qstep(28) * 500.0);
  EXPECT_DOUBLE_EQ(rate_control->p_x2, 0.0);
  // One P picture is not data enough for the MAD model: its window just takes the MAD.
  EXPECT_EQ(rate_control->mad_model_flag, 0);
  EXPECT_DOUBLE_EQ(rate_control->p_mad_window[0], 2.0);
}

TEST_F(RateControl, StillPicturesGiveShortWindowsAndNoRateSample)
{
  start();
  p_picture(3);
  img->PicSizeInMbs = 4;  // MADs all 0: a picture that its prediction matches exactly
  img->rc_texture_bits = 0;
  rate_control->last_qp = 30;
  rate_control->p_x1 = 1234;
  rate_control->p_x2 = 56;
  rate_control->p_qstep_window[0] = 8;
  rate_control->p_rate_window[0] = 70;
  rate_control->rate_window_size = 4;
  rate_control->mad_window_size = 4;
  rate_control->mad_model_flag = 1;
  rate_control->p_mad_c1 = 1.0;
  rate_control->prev_frame_mad = 0;  // and the previous P picture was still too
  rc_update_model();
  // No bits per unit of MAD to learn from: the rate model keeps its windows and fit.
  EXPECT_DOUBLE_EQ(rate_control->p_x1, 1234.0);
  EXPECT_DOUBLE_EQ(rate_control->p_x2, 56.0);
  EXPECT_DOUBLE_EQ(rate_control->p_rate_window[0], 70.0);
  EXPECT_EQ(rate_control->rate_window_size, 4);
  // Two MADs of 0 give the MAD model a window of one entry, and finite coefficients.
  EXPECT_EQ(rate_control->mad_window_size, 1);
  EXPECT_DOUBLE_EQ(rate_control->p_mad_window[0], 0.0);
  EXPECT_TRUE(std::isfinite(rate_control->p_mad_c1));
  EXPECT_TRUE(std::isfinite(rate_control->p_mad_c2));
  // The next decision predicts a MAD of 0 and stays finite.
  rate_control->target_bits = 3000;
  rate_control->p_qp = 30;
  const int qp = rc_update_qp(0);
  EXPECT_GE(qp, 28);
  EXPECT_LE(qp, 32);
}

TEST_F(RateControl, MadModelFits)
{
  struct Case {
    int n;
    double mad[3], ref[3];
    double c1, c2;
  };
  const Case cases[] = {
      // Equal MADs: the mean ratio of MAD to reference, no offset.
      {3, {3.0, 3.0, 3.0}, {1.5, 2.0, 3.0}, 1.5, 0.0},
      // On a line: the least-squares line.
      {3, {5.0, 7.0, 11.0}, {2.0, 3.0, 5.0}, 2.0, 1.0},
      // One reference for all: the ratio of the sums.
      {3, {2.0, 4.0, 6.0}, {2.0, 2.0, 2.0}, 2.0, 0.0},
      // References of 0 give no ratio: the mean MAD is predicted.
      {2, {2.0, 4.0, 0}, {0.0, 0.0, 0}, 0.0, 3.0},
      {2, {3.0, 3.0, 0}, {0.0, 0.0, 0}, 0.0, 3.0},
  };
  for (const Case &c : cases) {
    img->type = P_SLICE;
    memset(rate_control, 0, sizeof *rate_control);
    for (int i = 0; i < c.n; i++) {
      rate_control->mad_window[i] = c.mad[i];
      rate_control->reference_mad_window[i] = c.ref[i];
    }
    rc_estimate_mad_model(c.n);
    EXPECT_NEAR(rate_control->mad_c1, c.c1, 1e-9) << c.mad[0] << " " << c.ref[0];
    EXPECT_NEAR(rate_control->mad_c2, c.c2, 1e-9) << c.mad[0] << " " << c.ref[0];
    EXPECT_DOUBLE_EQ(rate_control->p_mad_c1, rate_control->mad_c1);
  }
}

TEST_F(RateControl, FitsWithoutPointsKeepTheModel)
{
  img->type = P_SLICE;
  rate_control->p_x1 = 777;
  rate_control->p_x2 = 8;
  rate_control->p_mad_c1 = 0.9;
  rate_control->p_mad_c2 = 0.1;
  rc_estimate_rq_model(0);
  EXPECT_DOUBLE_EQ(rate_control->x1, 777.0);
  EXPECT_DOUBLE_EQ(rate_control->x2, 8.0);
  rc_estimate_mad_model(0);
  EXPECT_DOUBLE_EQ(rate_control->mad_c1, 0.9);
  EXPECT_DOUBLE_EQ(rate_control->mad_c2, 0.1);
  // Every entry rejected is a fit without points too.
  for (int i = 0; i < RC_WINDOW; i++)
    rate_control->rate_rejected[i] = rate_control->mad_rejected[i] = 1;
  rc_estimate_rq_model(5);
  rc_estimate_mad_model(5);
  EXPECT_DOUBLE_EQ(rate_control->p_x1, 777.0);
  EXPECT_DOUBLE_EQ(rate_control->p_mad_c1, 0.9);
}

TEST_F(RateControl, RateModelLeastSquares)
{
  img->type = P_SLICE;
  // rate = 1000 / Qstep + 4000 / Qstep^2 at three steps.
  const double q[3] = {5, 8, 10};
  for (int i = 0; i < 3; i++) {
    rate_control->qstep_window[i] = q[i];
    rate_control->rate_window[i] = 1000 / q[i] + 4000 / (q[i] * q[i]);
  }
  rc_estimate_rq_model(3);
  EXPECT_NEAR(rate_control->p_x1, 1000, 1e-6);
  EXPECT_NEAR(rate_control->p_x2, 4000, 1e-6);
}

TEST_F(RateControl, GopBudgetsAndStartQp)
{
  input->InitialQP = 29;
  start();
  const double per_picture = 100000.0 / 30;
  rc_init_gop(29, 0);
  EXPECT_EQ(rate_control->remaining_bits, (int)std::floor(30 * per_picture + 0.5));
  EXPECT_EQ(rate_control->initial_qp, 29);
  EXPECT_EQ(rate_control->prev_qp2, 28);
  EXPECT_EQ(img->rc_after_intra, 1);
  EXPECT_EQ(img->rc_gop_count, 1);

  // The GOP overspent by 5000 bits: the next one starts 5000 bits short and its lower bound
  // is negative.
  rate_control->remaining_bits = -5000;
  img->rc_p_qp_sum = 3 * 30 + 31;
  img->rc_p_in_gop = 4;
  rate_control->last_p_qp = 31;
  rc_init_gop(29, 0);
  EXPECT_EQ(rate_control->lower_bound, (int)(-5000 + per_picture));
  EXPECT_LT(rate_control->lower_bound, 0);
  EXPECT_EQ(rate_control->remaining_bits, -5000 + (int)std::floor(30 * per_picture + 0.5));
  // Mean 30.25 -> 30, less min(2, round(30 / 15)) = 28; not above 31 - 2; within 29 +- 2.
  EXPECT_EQ(rate_control->initial_qp, 28);
  EXPECT_EQ(rate_control->prev_qp1, 28);  // the old prev_qp2
  EXPECT_EQ(rate_control->prev_qp2, 27);
  EXPECT_EQ(img->rc_p_qp_sum, 0);
  EXPECT_EQ(img->rc_p_in_gop, 0);

  struct Case {
    int sum, count, last_p, np, qp;
  };
  const Case cases[] = {
      {4 * 30, 4, 25, 29, 27},  // 30 - 2 = 28, above 25 - 2: one lower
      {4 * 30, 4, 40, 5, 29},   // round(6 / 15) = 0: 30, then clamped to 27 + 2
      {4 * 20, 4, 40, 29, 27},  // 18, clamped to 29 - 2
  };
  for (const Case &c : cases) {
    img->rc_p_qp_sum = c.sum;
    img->rc_p_in_gop = c.count;
    rate_control->last_p_qp = c.last_p;
    const int before = rate_control->last_gop_qp;
    rc_init_gop(c.np, 0);
    EXPECT_EQ(rate_control->initial_qp, c.qp) << c.sum << " " << c.last_p << " after " << before;
  }

  // A GOP without P pictures (all intra) keeps the start QP rather than dividing by 0.
  img->rc_p_qp_sum = 0;
  img->rc_p_in_gop = 0;
  const int kept = rate_control->last_gop_qp;
  rc_init_gop(0, 0);
  EXPECT_EQ(rate_control->initial_qp, kept);
}

TEST_F(RateControl, PictureTargets)
{
  start();
  rc_init_gop(9, 0);
  rc_update_buffer(20000);  // the I picture
  p_picture(1);
  img->rc_basic_unit = input->BasicUnit;
  rate_control->wp = 5000;
  rc_init_picture(1, 0, 1);
  const RateControlState *r = rate_control;
  // The level is reset to the fullness after the first P picture and descends over the
  // remaining eight P pictures.
  EXPECT_DOUBLE_EQ(r->target_level_step, r->buffer_fullness / 8);
  EXPECT_DOUBLE_EQ(r->target_buffer_level, r->buffer_fullness - r->target_level_step);
  const int t1 = (int)std::floor(r->remaining_bits * 5000.0 / (9 * 5000.0) + 0.5);
  int t2 = (int)std::floor(100000.0 / 30 - 0.5 * (r->buffer_fullness - r->target_buffer_level) + 0.5);
  if (t2 < 0)
    t2 = 0;
  int target = (int)std::floor(0.5 * t1 + 0.5 * t2 + 0.5);
  target = std::max(target, r->lower_bound);
  target = std::min(target, r->upper_bound2);
  EXPECT_EQ(r->target_bits, target);
  EXPECT_EQ(img->rc_coded_mbs, 0);
}

TEST_F(RateControl, OneOrNoPicturesLeftStillGiveATarget)
{
  start();
  rc_init_gop(1, 0);
  rc_update_buffer(20000);
  // A GOP counted with one P picture whose second P picture arrives anyway: the level has
  // no picture to descend over, and no picture is left to share the remaining bits.
  p_picture(1);
  rate_control->wp = 5000;
  rate_control->p_left = 0;
  rate_control->b_left = 0;
  rc_init_picture(1, 0, 1);
  EXPECT_DOUBLE_EQ(rate_control->target_level_step, 0.0);
  EXPECT_TRUE(std::isfinite(rate_control->target_buffer_level));
  EXPECT_GE(rate_control->target_bits, rate_control->lower_bound);
  EXPECT_LE(rate_control->target_bits, rate_control->upper_bound2);
  // With B pictures but no complexity yet the B share of the level is left out.
  input->NumberBFrames = 1;
  rate_control->avg_wp = rate_control->avg_wb = 0;
  rate_control->wp = 0;
  const double level = rate_control->target_buffer_level;
  img->rc_p_in_gop = 2;
  img->rc_coded_p = 0;
  rc_init_picture(1, 0, 1);
  EXPECT_DOUBLE_EQ(rate_control->target_buffer_level, level);
}

TEST_F(RateControl, EqualComplexitiesLeaveTheLevelToTheBShare)
{
  input->NumberBFrames = 1;
  input->FrameSkip = 1;
  start();
  rc_init_gop(5, 5);
  p_picture(3);
  img->rc_coded_p = 9;
  rate_control->wp = 6000;
  rate_control->avg_wp = 6000;
  rate_control->avg_wb = 6000;
  rate_control->target_buffer_level = 1234;
  rate_control->target_level_step = 100;
  rc_init_picture(1, 0, 1);
  // avg_wp = 6000 / 8 + 7 x 6000 / 8 = 6000; with avg_wb equal the B share is 0.
  EXPECT_DOUBLE_EQ(rate_control->avg_wp, 6000.0);
  EXPECT_DOUBLE_EQ(rate_control->target_buffer_level, 1134.0);
}

TEST_F(RateControl, ChannelOneRaisesTheRateOnceAfterThe58thPPicture)
{
  input->ChannelType = 1;
  start();
  rc_init_gop(99, 0);
  rate_control->p_left = 40;
  img->type = P_SLICE;
  img->rc_coded_p = 57;
  rc_init_picture(1, 0, 1);
  EXPECT_DOUBLE_EQ(rate_control->bit_rate, 100000.0);
  const int before = rate_control->remaining_bits;
  img->rc_coded_p = 58;
  rc_init_picture(1, 0, 1);
  EXPECT_DOUBLE_EQ(rate_control->bit_rate, 150000.0);
  EXPECT_EQ(rate_control->remaining_bits, before + (int)std::floor(50000.0 * 40 / 30 + 0.5));
  img->rc_coded_p = 59;
  rate_control->p_left = 39;
  const int after = rate_control->remaining_bits;
  rc_init_picture(1, 0, 1);
  rc_init_picture(1, 0, 1);
  img->rc_coded_p = 60;
  rc_init_picture(1, 0, 1);
  EXPECT_DOUBLE_EQ(rate_control->bit_rate, 150000.0);
  EXPECT_DOUBLE_EQ(rate_control->prev_bit_rate, 150000.0);
  EXPECT_EQ(rate_control->remaining_bits, after);
  // Channel 0 never changes the rate.
  input->ChannelType = 0;
  start();
  img->rc_coded_p = 58;
  rc_init_picture(1, 0, 1);
  EXPECT_DOUBLE_EQ(rate_control->bit_rate, 100000.0);
}

TEST_F(RateControl, BufferAndComplexity)
{
  start();
  rc_init_gop(9, 0);
  const int remaining = rate_control->remaining_bits;
  const int lower = rate_control->lower_bound;
  rc_update_buffer(5000);
  EXPECT_EQ(rate_control->remaining_bits, remaining - 5000);
  EXPECT_DOUBLE_EQ(rate_control->buffer_fullness, 5000 - 100000.0 / 30);
  const int d = (int)(100000.0 / 30 - 5000);
  EXPECT_EQ(rate_control->lower_bound, lower + d);
  EXPECT_EQ(rate_control->upper_bound2, (int)(0.9 * rate_control->upper_bound1));

  p_picture(0);
  rate_control->last_qp = 30;
  rc_update_complexity(4000);
  EXPECT_EQ(rate_control->xp, 120000);
  EXPECT_DOUBLE_EQ(rate_control->wp, 120000.0);
  EXPECT_EQ(rate_control->p_left, 8);
  EXPECT_EQ(img->rc_coded_p, 1);
  EXPECT_EQ(img->rc_p_in_gop, 1);
  img->type = B_SLICE;
  rc_update_complexity(1000);
  EXPECT_EQ(rate_control->xb, 30000);
  EXPECT_DOUBLE_EQ(rate_control->wb, 30000 / 1.3636);
  EXPECT_EQ(img->rc_coded_b, 1);
  EXPECT_EQ(rate_control->b_coded_in_gop, 1);
}

// Basic units of 11 macroblocks (nine a frame, one row each) and of 9 (eleven a frame,
// shorter than a row).
class BasicUnits : public RateControl {
 protected:
  void begin(int basic_unit)
  {
    input->BasicUnit = basic_unit;
    input->InitialQP = 30;
    start();
    rc_init_gop(29, 0);
    rc_init_gop(29, 0);  // a later GOP: the units follow the model from the first P picture
    img->type = P_SLICE;
    img->rc_coded_p = 5;
    img->rc_p_in_gop = 2;
    rate_control->avg_frame_qp = 30;
    rc_update_buffer(0);  // the bounds as after a picture
    rc_init_picture(1, 0, 1);
  }
};

TEST_F(BasicUnits, QpStaysNearThePictureAverage)
{
  struct Case {
    int basic_unit, model_qp, qp;
    bool spent;
  };
  const Case cases[] = {
      {11, 45, 36, true},   // spent budget: one step up, at most 6 above the average
      {9, 45, 33, true},    // units shorter than a row: at most 3 above
      {11, 20, 24, false},  // a model far below: at most 6 under the average
      {9, 20, 27, false},
  };
  for (const Case &c : cases) {
    begin(c.basic_unit);
    EXPECT_EQ(rc_update_qp(0), 30);  // the first unit takes the average
    rate_control->p_qp = c.model_qp;
    if (c.spent) {
      rate_control->target_bits = 100;
      img->rc_unit_texture_bits = 5000;
    } else {
      rate_control->target_bits = 100000;
      rate_control->p_x1 = 1;  // a model that wants a very fine step
      for (int i = 0; i < 11; i++)
        unit_prev[i] = 1.0;
    }
    EXPECT_EQ(rc_update_qp(0), c.qp) << c.basic_unit << " " << c.model_qp;
  }
}

TEST_F(BasicUnits, UnitMadsOfZeroShareTheBudgetEvenly)
{
  begin(11);
  rc_update_qp(0);
  rate_control->p_qp = 30;
  rate_control->p_mad_c1 = 1.0;
  rate_control->p_mad_c2 = 0;
  rate_control->target_bits = 9000;  // every unit MAD of the previous frame is 0
  rate_control->p_x1 = 3000;
  const int qp = rc_update_qp(0);
  EXPECT_GE(qp, 29);
  EXPECT_LE(qp, 31);
  EXPECT_TRUE(std::isfinite(rate_control->qstep));
  EXPECT_DOUBLE_EQ(rate_control->unit_mad_square_sum, 0.0);
}

TEST_F(BasicUnits, LastUnitEntersThePictureAverage)
{
  begin(33);  // three units
  rate_control->target_bits = 100000;
  EXPECT_EQ(rate_control->units_left, 3);
  const int q0 = rc_update_qp(0);
  rate_control->p_qp = q0;
  const int q1 = rc_update_qp(0);
  rate_control->p_qp = q1;
  const int q2 = rc_update_qp(0);
  EXPECT_EQ(rate_control->units_left, 0);
  EXPECT_EQ(rate_control->total_frame_qp, q0 + q1 + q2);
  const int average = (int)((q0 + q1 + q2) / 3.0 + 0.5);
  EXPECT_EQ(rate_control->avg_frame_qp, average);
  EXPECT_EQ(rate_control->prev_qp2, average);
}

TEST_F(BasicUnits, UnitModelUpdateStoresTheUnitMad)
{
  begin(11);
  rc_update_qp(0);  // first unit started
  img->rc_unit_mad_sum = 22.0;
  img->rc_unit_header_bits = 40;
  img->rc_unit_texture_bits = 600;
  rate_control->last_qp = 30;
  rc_update_model();
  EXPECT_DOUBLE_EQ(rate_control->frame_mad, 2.0);
  EXPECT_DOUBLE_EQ(unit_cur[0], 2.0);
  EXPECT_EQ(rate_control->units_coded, 1);
  EXPECT_EQ(rate_control->avg_header_bits1, 40);
  EXPECT_EQ(rate_control->avg_header_bits2, 40);
  EXPECT_DOUBLE_EQ(img->rc_unit_mad_sum, 0.0);
  EXPECT_DOUBLE_EQ(rate_control->p_rate_window[0], 300.0);
}

TEST_F(BasicUnits, UnitsCloseOncePerBoundary)
{
  begin(11);
  img->rc_basic_unit = 11;
  rc_update_qp(0);
  EXPECT_EQ(rc_close_basic_unit_if_due(), 0);  // nothing coded yet
  for (int i = 0; i < 11; i++)
    rc_count_macroblock(3, 20);
  EXPECT_EQ(img->rc_unit_texture_bits, 220);
  EXPECT_EQ(rc_close_basic_unit_if_due(), 1);
  EXPECT_EQ(rate_control->units_left, 7);
  // The macroblock at the boundary is taken back into the next slice and coded again: the
  // unit is not closed a second time.
  rc_count_macroblock(5, 50);
  rc_take_back_macroblock(11, 5, 50);
  EXPECT_EQ(img->rc_coded_mbs, 11);
  EXPECT_EQ(img->rc_unit_texture_bits, 0);
  EXPECT_EQ(rc_close_basic_unit_if_due(), 0);
  EXPECT_EQ(rate_control->units_left, 7);
}

TEST_F(RateControl, AdaptiveInterlaceKeptQpsStartAtTheGopQp)
{
  // Frame/field coding keeps its P QPs until the choice is known; a picture coded before any
  // was kept (after the P field of an I frame) reads the GOP's start QP, not 0.
  SequenceParameterSet sps;
  memset(&sps, 0, sizeof sps);
  sps.frame_mbs_only_flag = 0;
  active_sps = &sps;
  input->PicInterlace = 2;
  input->NumberBFrames = 1;
  input->InitialQP = 30;
  start();
  rc_init_gop(9, 9);
  img->rc_field_control = 0;
  img->rc_frame_chosen = 0;
  img->type = B_SLICE;
  EXPECT_EQ(rc_update_qp(0), 30);  // (29 + 30) / 2 + 1
  p_picture(1);
  rate_control->target_bits = -1;
  EXPECT_EQ(rc_update_qp(0), 32);  // the kept 30, plus two for the spent budget
  EXPECT_EQ(rate_control->frame_qp_store, 32);
}

TEST_F(RateControl, TheFirstPictureOfAGopEndsItsStart)
{
  start();
  rc_init_gop(9, 0);
  EXPECT_EQ(img->rc_after_intra, 1);
  // An I frame (or an MBAFF I frame): its update ends the GOP start, so that the MBAFF model
  // learns from the P frames after it.
  img->type = I_SLICE;
  rc_update_complexity(20000);
  EXPECT_EQ(img->rc_after_intra, 0);
  EXPECT_EQ(img->rc_coded_p, 0);
  // The P field of an I frame coded as a field pair ends it too, without counting as a P picture.
  rc_init_gop(9, 0);
  img->rc_field_control = 1;
  img->type = P_SLICE;
  rate_control->last_qp = 30;
  rc_update_complexity(20000);
  EXPECT_EQ(img->rc_after_intra, 0);
  EXPECT_EQ(img->rc_coded_p, 0);
  EXPECT_EQ(rate_control->p_left, 9);
  rc_update_complexity(3000);
  EXPECT_EQ(img->rc_coded_p, 1);
  EXPECT_EQ(rate_control->xp, 90000);
}
