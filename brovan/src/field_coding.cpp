/*
 * Codes one source frame as two half-height pictures, the even rows and then the odd rows, and
 * weighs that pair against coding the frame whole. encode_as_field_pair moves the shared img
 * values into field units, codes both pictures and ends in finish_field_pair, which moves the
 * counters and heights back and measures the interleaved result. choose_frame_or_field compares
 * distortion plus weighted bits. The save and restore functions let both ways of coding start from
 * the same globals.
 */
#include "field_coding.h"

#include <cmath>
#include <cstring>

#include "gop_structure.h"
#include "image.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "picture_coding.h"
#include "psnr.h"
#include "ratectl.h"
#include "slice.h"
#include "vlc.h"

// The parity set here is read by prepare_field_parameters, so the planes must be selected before
// that call.
void select_top_field_source_planes(void)
{
  img->field_parity = 0;
  source_luma = imgY_org_top;
  source_chroma = imgUV_org_top;
}

void select_bottom_field_source_planes(void)
{
  img->field_parity = 1;
  source_luma = imgY_org_bot;
  source_chroma = imgUV_org_bot;
}

// The display number of the frame whose fields are being coded (frame units).
static int pair_frame_display_number;

// Counts in frames but with doubled time steps, then puts the shared settings back. The number
// arrives as 2n plus the parity, and integer halving drops the parity: 7 becomes 3, and the last
// line rebuilds 2 * 3 + 1 = 7.
void prepare_field_parameters(void)
{
  reset_picture_position();

  // The computation runs in field units of time with the frame counter.
  input->FrameSkip *= 2;
  input->NumberBFrames *= 2;
  img->number /= 2;
  img->num_reference_frames /= 2;

  const int last_anchor = input->LastFrameNumber && img->number + 1 == input->FramesToBeEncoded;
  // A and N are the display numbers of the anchors before and after, at the same parity. With
  // FrameSkip and NumberBFrames 1, doubled to 2, number 1 and no pyramid, the top field has A = 0
  // and N = 4. The interval is 3 / 3.0 = 1, so the first B field lands on 0 + 2 * 1 = 2 and its
  // bottom field on 3.
  if (img->b_frame_to_code != 0) {
    const int A = img->field_parity + (img->number - 1) * (input->FrameSkip + 2);
    const int N = last_anchor ? input->LastFrameNumber : img->field_parity + img->number * (input->FrameSkip + 2);
    img->b_interval = input->PyramidCoding == 3 ? 1.0 : (input->FrameSkip + 1) / (input->NumberBFrames + 1.0);
    const int k = input->PyramidCoding ? gop_structure[img->b_frame_to_code - 1].display_no + 1 : img->b_frame_to_code;
    img->display_number = A + (int)((img->b_interval + 1.0) * k);
    // Keeps the B field before its following anchor, also when LastFrameNumber pulls that anchor
    // closer.
    if (img->display_number > N - 1)
      img->display_number = N - 1;
  } else {
    img->display_number = last_anchor ? input->LastFrameNumber
                                      : (input->FrameSkip + 2) * img->number + img->field_parity;
    img->previous_intra_update_row = img->intra_update_row;
    // Zero turns the update off and must not reach the division. The height is the field's here:
    // 144 gives 9 rows, so number 20 with a setting of 2 gives row 10 % 9 = 1.
    if (input->MbLineIntraUpdate > 0)
      img->intra_update_row = (img->number / input->MbLineIntraUpdate) % (img->height / 16);
  }
  const int field_display_number = img->display_number;
  // The QP follows the frame's display number (frame units, as ChangeQPStart counts them).
  img->display_number = pair_frame_display_number;
  set_picture_qp();
  img->display_number = field_display_number;

  input->FrameSkip /= 2;
  input->NumberBFrames /= 2;
  img->num_reference_frames *= 2;
  img->number = 2 * img->number + img->field_parity;
}

void combine_field_pair(void)
{
  // img->height must be the frame's again by now: 288 gives 144 rows per field, and row 5 of the
  // bottom field becomes frame row 11.
  const int rows = img->height / 2;
  for (int i = 0; i < rows; i++) {
    memcpy(field_pair_luma[2 * i], enc_top_picture->imgY[i], (size_t)img->width * sizeof(imgpel));
    memcpy(field_pair_luma[2 * i + 1], enc_bottom_picture->imgY[i], (size_t)img->width * sizeof(imgpel));
  }
  if (img->yuv_format != 0) {
    const int rows_cr = img->height_cr / 2;
    for (int uv = 0; uv < 2; uv++)
      for (int i = 0; i < rows_cr; i++) {
        memcpy(field_pair_chroma[uv][2 * i], enc_top_picture->imgUV[uv][i], (size_t)img->width_cr * sizeof(imgpel));
        memcpy(field_pair_chroma[uv][2 * i + 1], enc_bottom_picture->imgUV[uv][i],
               (size_t)img->width_cr * sizeof(imgpel));
      }
  }
}

int field_coding_preferred(double frame_distortion, double field_distortion, double field_bits,
                           double frame_bits, double lambda)
{
  return field_distortion + field_bits * lambda <= frame_distortion + frame_bits * lambda;
}

// Takes its size from img, so the heights must already be halved. It also makes the new picture
// the current one through enc_picture, ThisPOC and structure.
static StorablePicture *alloc_field_picture(int structure, int poc)
{
  StorablePicture *p = alloc_storable_picture(structure, img->width, img->height, img->width_cr, img->height_cr);
  p->poc = p->frame_poc = poc;
  p->pic_num = p->frame_num = img->frame_num;
  p->coded_frame = 0;
  p->MbaffFrameFlag = img->MbaffFrameFlag = 0;
  img->ThisPOC = poc;
  img->structure = structure;
  enc_picture = p;
  set_picture_format_from_sps();
  return p;
}

void encode_as_field_pair(Picture *top, Picture *bottom)
{
  stats->em_prev_bits_field = 0;
  stats->em_prev_bits = &stats->em_prev_bits_field;

  // Kept before prepare_field_parameters overwrites display_number with field units, as the QP of
  // both fields is set from it.
  pair_frame_display_number = img->display_number;
  img->number *= 2;
  img->num_reference_frames *= 2;
  img->height = (input->SourceHeight + img->auto_crop_bottom) / 2;
  img->height_cr = img->height_cr_frame / 2;
  img->fld_flag = 1;
  img->PicSizeInMbs = img->FrameSizeInMbs / 2;

  enc_top_picture = alloc_field_picture(TOP_FIELD, img->toppoc);
  select_top_field_source_planes();
  prepare_field_parameters();
  if (input->RateControlEnable)
    rc_start_top_field();
  img->rc_top_field = 1;
  encode_picture_slices(top);
  enc_top_picture->structure = TOP_FIELD;
  // The bottom field may refer to the top one.
  store_picture_in_dpb(enc_top_picture);
  top->bits_per_picture = coded_picture_bits(top);
  const int top_intra_mbs = intra_mb_count;

  enc_bottom_picture = alloc_field_picture(BOTTOM_FIELD, img->bottompoc);
  select_bottom_field_source_planes();
  img->number += 1;
  if (img->type == I_SLICE && input->IntraBottom != 1)
    img->type = P_SLICE;
  prepare_field_parameters();
  if (input->RateControlEnable)
    rc_start_bottom_field(top->bits_per_picture);
  img->rc_top_field = 0;
  encode_picture_slices(bottom);
  bottom->bits_per_picture = coded_picture_bits(bottom);
  // The pair's intra macroblocks, as the line of the frame counts them.
  intra_mb_count += top_intra_mbs;

  finish_field_pair(&top->distortion_y, &top->distortion_u, &top->distortion_v);
}

void finish_field_pair(float *distortion_y, float *distortion_u, float *distortion_v)
{
  // After the bottom field number holds 2n + 1; the integer division drops the 1.
  img->number /= 2;
  img->num_reference_frames /= 2;
  img->height = input->SourceHeight + img->auto_crop_bottom;
  img->height_cr = img->height_cr_frame;
  // Reads the heights restored above, so it cannot move before them.
  combine_field_pair();
  select_frame_source_planes();
  compute_distortion();
  *distortion_y = snr->psnr_y;
  *distortion_u = snr->psnr_u;
  *distortion_v = snr->psnr_v;
}

int choose_frame_or_field(Picture *frame, Picture *top, Picture *bottom)
{
  // Lambda doubles every 3 QP steps. At QP 24 with a scale of 0 it is 0.68 * 16 = 10.88: a pair
  // with distortion 5000 and 100 bits costs 6088 and wins over a frame with 4500 and 150 bits,
  // which costs 6132.
  const double lambda = 0.68 * pow(2.0, img->bitdepth_lambda_scale + (img->qp - 12) / 3.0);
  const double d_frame = (double)frame->distortion_y + frame->distortion_u + frame->distortion_v;
  const double d_field = (double)top->distortion_y + top->distortion_u + top->distortion_v;
  const double r_frame = frame->bits_per_picture;
  const double r_field = (double)top->bits_per_picture + bottom->bits_per_picture;
  return field_coding_preferred(d_frame, d_field, r_field, r_frame, lambda);
}

// The counters and heights are left out because finish_field_pair brings them back itself.
void save_picture_decision_state(PictureDecisionState *s)
{
  // em_prev_bits is copied as an address, so a restore also undoes its redirection to
  // em_prev_bits_field.
  s->stats = *stats;
  memcpy(s->qoffset_4x4, qoffset_4x4, sizeof s->qoffset_4x4);
  memcpy(s->qoffset_8x8, qoffset_8x8, sizeof s->qoffset_8x8);
  s->intra_mb_count = intra_mb_count;
  s->type = img->type;
  s->qp = img->qp;
  s->num_ref_idx_active[0] = img->num_ref_idx_active[0];
  s->num_ref_idx_active[1] = img->num_ref_idx_active[1];
  s->ThisPOC = img->ThisPOC;
  s->display_number = img->display_number;
  s->intra_update_row = img->intra_update_row;
  s->previous_intra_update_row = img->previous_intra_update_row;
  s->MbaffFrameFlag = img->MbaffFrameFlag;
}

// Mirrors the save value for value: an entry added to one must be added to the other, or the
// second coding starts from what the first left.
void restore_picture_decision_state(const PictureDecisionState *s)
{
  *stats = s->stats;
  memcpy(qoffset_4x4, s->qoffset_4x4, sizeof s->qoffset_4x4);
  memcpy(qoffset_8x8, s->qoffset_8x8, sizeof s->qoffset_8x8);
  intra_mb_count = s->intra_mb_count;
  img->type = s->type;
  img->qp = s->qp;
  img->num_ref_idx_active[0] = s->num_ref_idx_active[0];
  img->num_ref_idx_active[1] = s->num_ref_idx_active[1];
  img->ThisPOC = s->ThisPOC;
  img->display_number = s->display_number;
  img->intra_update_row = s->intra_update_row;
  img->previous_intra_update_row = s->previous_intra_update_row;
  img->MbaffFrameFlag = s->MbaffFrameFlag;
}
