#include "rd_picture.h"

#include <cmath>

#include "field_coding.h"
#include "global.h"
#include "image.h"
#include "macroblock.h"
#include "parset.h"
#include "picture_coding.h"
#include "psnr.h"
#include "ratectl.h"
#include "wp_estimation.h"

// What each coding leaves behind outside its picture, and the state they all start from;
// with rate control also its state.
static PictureDecisionState before_passes, after_pass[3];
static RateControlSnapshot rc_before_passes, rc_after_pass[3];
// The QP the first coding starts with (rate control may change it within the picture).
static int first_qp;

static void save_pass_state(PictureDecisionState *s, RateControlSnapshot *rc)
{
  save_picture_decision_state(s);
  if (input->RateControlEnable)
    rc_save_snapshot(rc);
}

static void restore_pass_state(const PictureDecisionState *s, const RateControlSnapshot *rc)
{
  restore_picture_decision_state(s);
  if (input->RateControlEnable)
    rc_restore_snapshot(rc);
}

void rd_picture_start(void)
{
  save_pass_state(&before_passes, &rc_before_passes);
  first_qp = img->qp;
}

StorablePicture *kept_frame_picture(void)
{
  StorablePicture *const passes[3] = {enc_frame_picture, enc_frame_picture2, enc_frame_picture3};
  return passes[img->rd_pass];
}

int second_coding_is_better(double d1, double d2, double r1, double r2, double lambda)
{
  const double j1 = d1 + lambda * r1, j2 = d2 + lambda * r2;
  return j2 < j1 || (j2 == j1 && d2 < d1);
}

int compare_frame_codings(const Picture *first, const Picture *second, int qp)
{
  double lambda = 0.68 * pow(2.0, (qp - 12) / 3.0);
  if (input->NumberBFrames && (img->type == B_SLICE || img->type == SP_SLICE))
    lambda *= 2;
  const double d1 = (double)first->distortion_y + first->distortion_u + first->distortion_v;
  const double d2 = (double)second->distortion_y + second->distortion_u + second->distortion_v;
  return second_coding_is_better(d1, d2, first->bits_per_picture, second->bits_per_picture, lambda);
}

// A QP one step away, within the range a slice may code.
static int qp_step(int qp, int step)
{
  const int q = qp + step;
  return q < -img->qp_bd_offset_luma ? -img->qp_bd_offset_luma : (q > 51 ? 51 : q);
}

// One further frame coding with the type and QP set up for it, from the state the codings
// start from.
static void code_pass(Picture *picture, int pass)
{
  const int type = img->type, qp = img->qp;
  restore_pass_state(&before_passes, &rc_before_passes);
  img->type = type;
  img->qp = qp;
  reset_picture_position();
  for (int i = 0; i < img->FrameSizeInMbs; i++)
    img->mb_data[i].slice_nr = -1;
  encode_as_frame(picture, pass);
  save_pass_state(&after_pass[pass], &rc_after_pass[pass]);
}

void rd_picture_decision(void)
{
  const int qp0 = first_qp, type0 = img->type;
  int intra0 = intra_mb_count;
  const int multiple = type0 != I_SLICE && input->GenerateMultiplePPS;
  const int rounding = img->adaptive_rounding;
  save_pass_state(&after_pass[0], &rc_after_pass[0]);

  // Second coding: with weights where they pay, else another QP.
  int skip = 0;
  if (multiple) {
    if (type0 == P_SLICE) {
      if (test_wp_p_slice(0)) {
        active_pps = pps_table[1];
      } else {
        active_pps = pps_table[0];
        skip = input->RDPSliceWeightOnly;
        if (!rounding)
          img->qp = qp_step(qp0, -1);
      }
    } else {
      active_pps = pps_table[2];
    }
  } else if (!rounding) {
    img->qp = qp_step(qp0, -1);
  }
  PictureParameterSet *const pps1 = active_pps;
  const int qp1 = img->qp;

  if (!skip) {
    code_pass(frame_pic_pass1, 1);
    img->rd_pass = compare_frame_codings(frame_pic, frame_pic_pass1, qp0);
  } else {
    img->rd_pass = 0;
    enc_frame_picture2 = nullptr;
  }

  if (img->rd_pass == 0) {
    enc_picture = enc_frame_picture;
    img->qp = qp0;
    if (multiple)
      active_pps = pps_table[0];
    intra_mb_count = intra0;
  } else {
    intra0 = intra_mb_count;
  }

  // Third coding: offsets, the other QP, or a P picture that is mostly intra as an I picture.
  skip = 0;
  if (multiple) {
    img->qp = qp0;
    if (type0 == P_SLICE) {
      if (intra_mb_count * 100 / img->FrameSizeInMbs >= 75) {
        img->type = I_SLICE;
        active_pps = pps_table[0];
      } else if (test_wp_p_slice(1)) {
        active_pps = pps_table[1];
      } else {
        active_pps = pps_table[0];
        skip = input->RDPSliceWeightOnly;
        if (!rounding)
          img->qp = qp_step(qp0, 1);
      }
    } else {
      if (test_wp_b_slice(0)) {
        active_pps = pps_table[1];
      } else {
        skip = input->RDBSliceWeightOnly;
        img->qp = qp_step(qp0, img->nal_reference_idc ? -1 : 1);
      }
    }
  } else {
    active_pps = pps_table[0];
    if (!rounding)
      img->qp = qp_step(qp0, 1);
  }

  if (skip) {
    enc_frame_picture3 = nullptr;
    img->qp = qp0;
  } else {
    rd_intra_recoding = img->type != type0;
    code_pass(frame_pic_pass2, 2);
    rd_intra_recoding = 0;
    if (img->rd_pass == 0)
      img->rd_pass = 2 * compare_frame_codings(frame_pic, frame_pic_pass2, qp0);
    else
      img->rd_pass += compare_frame_codings(frame_pic_pass1, frame_pic_pass2, qp0);
  }

  switch (img->rd_pass) {
  case 0:
    enc_picture = enc_frame_picture;
    img->type = type0;
    active_pps = pps_table[0];
    img->qp = qp0;
    intra_mb_count = intra0;
    break;
  case 1:
    enc_picture = enc_frame_picture2;
    img->type = type0;
    active_pps = pps1;
    img->qp = qp1;
    intra_mb_count = intra0;
    break;
  default:
    break;
  }
  // The kept coding's statistics, rounding offsets, list sizes and rate-control state; its
  // type and intra count are those set above, its QP the one it ended with.
  restore_pass_state(&after_pass[img->rd_pass], &rc_after_pass[img->rd_pass]);
}
