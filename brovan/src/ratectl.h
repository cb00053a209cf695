// Rate control: the QP of every picture, or of every basic unit of BasicUnit macroblocks, is
// chosen so that the stream meets Bitrate over a virtual buffer. A quadratic rate-quantiser
// model (texture bits / MAD = x1 / Qstep + x2 / Qstep^2) and a linear prediction of the mean
// absolute residual (MAD = c1 x reference MAD + c2) are refitted on P pictures; the bits are
// budgeted per GOP. The picture and unit counters live in ImageState (rc_* fields).
#pragma once

#include <vector>

enum { RC_WINDOW = 20 };

struct RateControlState {
  // rates, buffer and weights of the sequence
  double bit_rate;
  double prev_bit_rate;
  double frame_rate;
  double buffer_size;
  double buffer_fullness;
  double gop_upper_level;
  double min_bits_divisor;
  double gamma_p;
  double beta_p;
  int units_per_frame;
  int mbs_per_row;
  int unit_qp_step;
  int qp_min;
  int qp_max;

  // GOP and picture budgets
  int remaining_bits;
  int p_left;
  int b_left;
  int gop_p_count;
  int lower_bound;
  int upper_bound1;
  int upper_bound2;
  int target_bits;
  int field_target_bits;
  int top_field_bits;
  double target_buffer_level;
  double target_level_step;

  // complexities (bits x QP) of the last P and B picture and their running averages
  int xp;
  int xb;
  double wp;
  double wb;
  double avg_wp;
  double avg_wb;

  // QPs kept between pictures and GOPs
  int initial_qp;
  int prev_qp1;
  int prev_qp2;
  int last_gop_qp;
  int last_p_qp;
  int p_qp;
  int avg_frame_qp;
  int frame_qp_store;
  int field_qp_store;
  int total_frame_qp;
  int b_coded_in_gop;
  int gop_overdue;
  int units_left;

  // the rate model: working and P-fitted coefficients and their windows (index 0 the newest)
  double x1;
  double x2;
  double p_x1;
  double p_x2;
  double p_qstep_window[RC_WINDOW];
  double p_rate_window[RC_WINDOW];
  double qstep_window[RC_WINDOW];
  double rate_window[RC_WINDOW];
  int rate_rejected[RC_WINDOW];
  int rate_window_size;

  // the MAD model
  double mad_c1;
  double mad_c2;
  double p_mad_c1;
  double p_mad_c2;
  double p_mad_window[RC_WINDOW];
  double mad_window[RC_WINDOW];
  double reference_mad_window[RC_WINDOW];
  int mad_rejected[RC_WINDOW];
  int mad_window_size;
  int mad_model_flag;  // set once the MAD model has data enough to be refitted
  double prev_frame_mad;
  double frame_mad;
  double unit_mad_square_sum;

  // header bits per picture and per basic unit
  int p_header_bits;
  int avg_header_bits1;
  int avg_header_bits2;
  int avg_header_bits3;
  int frame_avg_header_bits;
  int field_avg_header_bits;

  // the decision under way
  int last_qp;
  int model_qp;
  double qstep;
  int header_bits;
  int p_qp_limit;
  int units_coded;
  int unit_bits;
  // the macroblock count at which the last basic unit was closed (-1: none in this picture),
  // so that a macroblock coded again as the first of a new slice does not close it twice
  int unit_closed_at;
};

extern RateControlState *rate_control;

// Everything rate control carries from one picture to the next, so that a coding that is not
// kept (the RD picture decision's) can be taken back.
struct RateControlSnapshot {
  RateControlState state;
  int counters[17];
  double unit_mad_sum;
  std::vector<double> mads[5];
};
void rc_save_snapshot(RateControlSnapshot *s);
void rc_restore_snapshot(const RateControlSnapshot *s);

// Doubles become ints here: NaN gives 0, values beyond the int range the nearest bound.
int rc_to_int(double v);

void rc_alloc(void);
void rc_free(void);

void rc_init_sequence(void);
void rc_init_gop(int np, int nb);
void rc_init_picture(int fieldpic, int topfield, int targetcomputation);
void rc_update_buffer(int bits);
void rc_update_complexity(int bits);
void rc_store_top_field_bits(int bits);
double rc_mb_mad(void);

double qp_to_qstep(int qp);
int qstep_to_qp(double qstep);
int rc_update_qp(int topfield);
void rc_update_model(void);
double rc_frame_mad(void);
void rc_estimate_rq_model(int n);
void rc_update_mad_model(void);
void rc_estimate_mad_model(int n);

// The calls of the frame coder: before a frame picture (basic unit, picture set-up, QP into
// img->qp), after its NAL units are written, and after its statistics line.
void rc_start_frame_picture(void);
// The same for the two fields of a field pair; the bottom field learns the top field's bits.
void rc_start_top_field(void);
void rc_start_bottom_field(int top_field_bits);
// coded_type: the type of the picture written, for a field pair that of its bottom field.
void rc_after_picture_output(int bits, int coded_type);
void rc_after_picture_line(int bits, int coded_type);

// The macroblock layer's share: a slice header's bits, a written macroblock's header and
// texture bits, and a macroblock taken out of the slice again to start the next one.
void rc_count_slice_header(int bits);
void rc_count_macroblock(int header_bits, int texture_bits);
void rc_take_back_macroblock(int mb_addr, int header_bits, int texture_bits);
// Closes the basic unit when the macroblocks coded so far fill whole units; returns whether
// it did (the new unit's QP is then in img->rc_unit_qp).
int rc_close_basic_unit_if_due(void);
