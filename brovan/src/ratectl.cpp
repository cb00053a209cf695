/*
 * Chooses the quantiser for each picture or basic unit so that the stream follows a bit rate.
 * rc_init_sequence and rc_init_gop set the budgets; a start call then derives a target for the
 * picture and asks rc_update_qp for its QP. While macroblocks are coded their bits are counted,
 * and each completed basic unit refits the models and gets a new QP. After the picture, the
 * complexity update comes before the buffer and model update, which relies on its counters. State
 * is shared between *rate_control and the rc_ fields of img, so a trial coding must save and
 * restore both.
 */
#include "ratectl.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "global.h"
#include "parset.h"
#include "rdopt.h"

static RateControlState rate_control_record;
RateControlState *rate_control = &rate_control_record;

// Converts by truncation but saturates at the int limits and maps NaN to 0, because casting such a
// double directly is undefined.
int rc_to_int(double v)
{
  if (std::isnan(v))
    return 0;
  if (v >= (double)INT_MAX)
    return INT_MAX;
  if (v <= (double)INT_MIN)
    return INT_MIN;
  return (int)v;
}

// (int)floor(v + 0.5) without leaving the int range.
static int round_to_int(double v)
{
  return rc_to_int(std::floor(v + 0.5));
}

static int min_int(int a, int b) { return a < b ? a : b; }
static int max_int(int a, int b) { return a > b ? a : b; }

// Interlaced codings keep their P QPs until the frame/field choice is known.
static int adaptive_interlace(void)
{
  return input->PicInterlace == 2 || input->MbInterlace != 0;
}

static int frame_mbs_only(void)
{
  // Before a sequence parameter set is active, the coding counts as frame-only.
  return active_sps == nullptr || active_sps->frame_mbs_only_flag;
}

// Frame-level control: the basic unit is the whole frame.
static int frame_level(void)
{
  return img->rc_basic_unit >= img->rc_mbs_per_frame;
}

// The unit MADs that field pictures of an adaptive interlaced coding keep apart.
static int field_unit_mads(void)
{
  return img->rc_field_control == 1 && adaptive_interlace();
}

static void free_mad_array(double **a)
{
  free(*a);
  *a = nullptr;
}

static double *alloc_mad_array(int n, const char *tag)
{
  // At least one element is requested, since calloc of zero elements may return null and would
  // look like running out of memory.
  double *a = (double *)calloc(n > 0 ? (size_t)n : 1, sizeof(double));
  if (a == nullptr)
    exit_out_of_memory(tag);
  return a;
}

// Sizes the stores from the frame size and the configured basic unit: 99 macroblocks in units of
// 11 give 9 entries per unit store. The unit MAD copies in rc_init_picture rely on units_per_frame
// not exceeding this.
void rc_alloc(void)
{
  const int mbs = img->FrameSizeInMbs;
  const int units = input->BasicUnit > 0 ? mbs / input->BasicUnit : 0;
  img->MADofMB = alloc_mad_array(mbs, "rc_alloc: img->MADofMB");
  img->BUPFMAD = alloc_mad_array(units, "rc_alloc: img->BUPFMAD");
  img->BUCFMAD = alloc_mad_array(units, "rc_alloc: img->BUCFMAD");
  img->FCBUCFMAD = alloc_mad_array(units, "rc_alloc: img->FCBUCFMAD");
  img->FCBUPFMAD = alloc_mad_array(units, "rc_alloc: img->FCBUPFMAD");
}

void rc_free(void)
{
  free_mad_array(&img->MADofMB);
  free_mad_array(&img->BUPFMAD);
  free_mad_array(&img->BUCFMAD);
  free_mad_array(&img->FCBUCFMAD);
  free_mad_array(&img->FCBUPFMAD);
}

// The picture and unit counters of ImageState, and the MAD stores with their sizes.
static int *const *rc_counters(void)
{
  // The 17 here, the loops over the counters and the array in the snapshot must agree. The
  // addresses are taken from img anew on each call, and saving and restoring share one order.
  static int *fields[17];
  int **f = fields;
  for (int *p : {&img->rc_header_bits, &img->rc_texture_bits, &img->rc_unit_header_bits,
                 &img->rc_unit_texture_bits, &img->rc_coded_mbs, &img->rc_coded_p, &img->rc_coded_b,
                 &img->rc_gop_count, &img->rc_p_qp_sum, &img->rc_p_in_gop, &img->rc_mbs_per_frame,
                 &img->rc_basic_unit, &img->rc_field_control, &img->rc_frame_chosen,
                 &img->rc_after_intra, &img->rc_top_field, &img->rc_unit_qp})
    *f++ = p;
  return fields;
}

static void mad_stores(double *stores[5], int sizes[5])
{
  const int mbs = img->FrameSizeInMbs;
  const int units = input->BasicUnit > 0 ? mbs / input->BasicUnit : 0;
  double *const a[5] = {img->MADofMB, img->BUPFMAD, img->BUCFMAD, img->FCBUCFMAD, img->FCBUPFMAD};
  for (int k = 0; k < 5; k++) {
    stores[k] = a[k];
    // A store that is not allocated gets size 0, so the snapshot loops skip it.
    sizes[k] = a[k] == nullptr ? 0 : (k == 0 ? mbs : units);
  }
}

// Copies the control state, the counters and the contents of the MAD stores by value, so that
// rc_restore_snapshot can undo a coding completely. img->qp and img->type are not among the saved
// values.
void rc_save_snapshot(RateControlSnapshot *s)
{
  s->state = *rate_control;
  int *const *c = rc_counters();
  for (int k = 0; k < 17; k++)
    s->counters[k] = *c[k];
  s->unit_mad_sum = img->rc_unit_mad_sum;
  double *stores[5];
  int sizes[5];
  mad_stores(stores, sizes);
  for (int k = 0; k < 5; k++)
    s->mads[k].assign(stores[k], stores[k] + sizes[k]);
}

void rc_restore_snapshot(const RateControlSnapshot *s)
{
  *rate_control = s->state;
  int *const *c = rc_counters();
  for (int k = 0; k < 17; k++)
    *c[k] = s->counters[k];
  img->rc_unit_mad_sum = s->unit_mad_sum;
  double *stores[5];
  int sizes[5];
  mad_stores(stores, sizes);
  // Copies no more than both sides hold, so a store missing at either moment does no harm.
  for (int k = 0; k < 5; k++)
    for (int i = 0; i < sizes[k] && i < (int)s->mads[k].size(); i++)
      stores[k][i] = s->mads[k][i];
}

// Resets the control for a new sequence from the configuration. It may write back into input: a
// basic unit larger than the frame is cut to the frame, and an InitialQP of 0 is replaced by a
// derived one.
void rc_init_sequence(void)
{
  RateControlState *r = rate_control;
  memset(r, 0, sizeof(*r));
  r->bit_rate = input->Bitrate;
  r->prev_bit_rate = r->bit_rate;
  // The rate of coded pictures: 30 with FrameSkip 2 and no B pictures gives 10 per second, and
  // with two B pictures between the others it gives 30 again.
  r->frame_rate = input->FrameRate * (input->NumberBFrames + 1) / (input->FrameSkip + 1);
  // At 64000 bits per second the buffer holds 163840 bits, and the upper level below is 131072.
  r->buffer_size = 2.56 * r->bit_rate;
  r->buffer_fullness = 0;
  r->gop_upper_level = 0.8 * r->buffer_size;
  r->min_bits_divisor = 4.0;
  if (input->NumberBFrames > 0) {
    r->gamma_p = 0.25;
    r->beta_p = 0.9;
  } else {
    r->gamma_p = 0.5;
    r->beta_p = 0.5;
  }

  img->rc_mbs_per_frame = img->width * img->height / 256;
  if (input->BasicUnit > img->rc_mbs_per_frame)
    input->BasicUnit = img->rc_mbs_per_frame;
  // Stays 0 when the basic unit is the whole frame, so code that divides by it has to check or
  // know that unit control is active.
  r->units_per_frame = input->BasicUnit > 0 && input->BasicUnit < img->rc_mbs_per_frame
                           ? img->rc_mbs_per_frame / input->BasicUnit
                           : 0;
  r->mbs_per_row = img->width / 16;
  // With many small units each may change the QP by 1 only; with fewer than nine, by 2.
  r->unit_qp_step = r->units_per_frame >= 9 ? 1 : 2;
  r->qp_min = 0;
  r->qp_max = 51;
  r->remaining_bits = 0;
  r->xp = r->xb = 0;
  r->p_x1 = r->bit_rate;
  r->p_x2 = 0;
  // A slope of 1 and an offset of 0 predict the next MAD to equal the last one until there is data
  // to fit.
  r->p_mad_c1 = 1.0;
  r->p_mad_c2 = 0;
  r->p_header_bits = 0;
  r->p_qp_limit = 2;
  // No macroblock count equals -1, so the first full unit is free to close.
  r->unit_closed_at = -1;
  img->rc_coded_b = img->rc_coded_p = img->rc_gop_count = img->rc_field_control = 0;

  if (input->InitialQP == 0) {
    // Bits per pixel of a coded picture; a frame rate of 0 would leave no pixels per second.
    const double pixels = r->frame_rate * img->width * img->height;
    const double bpp = pixels > 0 ? r->bit_rate / pixels : 0;
    double l1, l2, l3;
    if (img->width == 176) {
      l1 = 0.1, l2 = 0.3, l3 = 0.6;
    } else if (img->width == 352) {
      l1 = 0.2, l2 = 0.6, l3 = 1.2;
    } else {
      l1 = 0.6, l2 = 1.4, l3 = 2.4;
    }
    // For example, 64000 bits per second at 10 pictures of 176x144 is about 0.25 bits per pixel,
    // between 0.1 and 0.3, so the QP is 25. Without a frame rate bpp is 0, which selects 35.
    if (bpp <= l1)
      input->InitialQP = 35;
    else if (bpp <= l2)
      input->InitialQP = 25;
    else if (bpp <= l3)
      input->InitialQP = 20;
    else
      input->InitialQP = 10;
  }
}

// Opens a GOP of one intra picture, np P and nb B pictures: adds its bits to what the last GOP
// left and picks its start QP. At 6400 bits per picture and np = 9, a debt of 2000 bits gives a
// lower bound of 4400 and a budget of 62000. The bounds are taken before the new bits are added,
// so they reflect only the carried-over balance.
void rc_init_gop(int np, int nb)
{
  RateControlState *r = rate_control;
  const double per_picture = r->frame_rate > 0 ? r->bit_rate / r->frame_rate : 0;
  // The bits carried over from the previous GOP (negative when it overspent) move the bounds.
  r->lower_bound = rc_to_int(r->remaining_bits + per_picture);
  r->upper_bound1 = rc_to_int(r->remaining_bits + r->gop_upper_level);

  const int allocated = round_to_int((double)(np + nb + 1) * per_picture);
  r->remaining_bits = rc_to_int((double)r->remaining_bits + allocated);
  r->p_left = np;
  r->b_left = nb;
  r->gop_p_count = np;
  r->gop_overdue = 0;
  img->rc_after_intra = 1;
  img->rc_gop_count += 1;

  // The first GOP has no history and takes the configured QP.
  if (img->rc_gop_count == 1) {
    r->initial_qp = input->InitialQP;
    r->prev_qp2 = r->initial_qp - 1;
    r->last_gop_qp = r->initial_qp;
  } else {
    // The QP of the last P picture was held back until its frame or field form was chosen, so it
    // enters the sum here, before the mean is taken.
    if (adaptive_interlace()) {
      const int kept = img->rc_frame_chosen ? r->frame_qp_store : r->field_qp_store;
      img->rc_p_qp_sum += kept;
      r->last_p_qp = kept;
    }
    int qp;
    if (img->rc_p_in_gop > 0) {
      // The rounded mean QP of the last GOP's P pictures, lowered by up to 2 for longer GOPs. With
      // mean 30 and 15 pictures it is 29; if the last P QP was 30, 29 is above 28 and it drops to
      // 28.
      qp = rc_to_int((double)img->rc_p_qp_sum / img->rc_p_in_gop + 0.5);
      qp -= min_int(2, rc_to_int((np + nb + 1) / 15.0 + 0.5));
      if (qp > r->last_p_qp - 2)
        qp -= 1;
    } else {
      // A GOP without P pictures says nothing about its QP: the start QP stays.
      qp = r->last_gop_qp;
    }
    // The start QP moves by at most 2 from one GOP to the next, and the absolute range is applied
    // last.
    qp = max_int(r->last_gop_qp - 2, min_int(r->last_gop_qp + 2, qp));
    qp = max_int(r->qp_min, min_int(r->qp_max, qp));
    r->initial_qp = r->last_gop_qp = r->p_qp = r->avg_frame_qp = qp;
    r->prev_qp1 = r->prev_qp2;
    r->prev_qp2 = qp - 1;
  }
  // Reset only after the mean above has used them.
  img->rc_p_qp_sum = img->rc_p_in_gop = r->b_coded_in_gop = 0;
  // A P picture of an interlaced coding that is coded before any P QP is kept (the P field of
  // the I frame, or a pair that starts the GOP) leaves its store untouched; the GOP's start QP
  // stands in for it, not a QP of 0.
  r->frame_qp_store = r->field_qp_store = r->initial_qp;
}

// The running average of a complexity after n pictures of its type.
static double running_average(double avg, double w, int n)
{
  if (n == 1)
    return w;
  if (n >= 2 && n <= 7)
    return w * (n - 1) / n + avg / n;
  // From the eighth picture on the newest value has a fixed weight of 1/8, so old pictures fade
  // out.
  if (n >= 8)
    return w / 8 + 7 * avg / 8;
  return avg;
}

// The target buffer level of a P picture when the level is reset to the fullness and then
// descends in `steps` equal steps.
static void reset_target_level(int steps)
{
  RateControlState *r = rate_control;
  r->target_buffer_level = r->buffer_fullness;
  // A GOP with no P picture left to descend over keeps the level.
  r->target_level_step = steps > 0 ? r->buffer_fullness / steps : 0;
}

// Blends two estimates for a P picture: its share of the remaining GOP bits by complexity, and the
// channel rate corrected by the buffer's distance from its target level. With 60000 bits left,
// four P and four B pictures and wb half of wp, the share is 10000. At 6400 bits per picture,
// gamma_p 0.25 and a buffer 2000 bits too full, the other estimate is 5900. beta_p 0.9 then gives
// 9590.
static void compute_p_target(void)
{
  RateControlState *r = rate_control;
  const double denominator = r->p_left * r->wp + r->b_left * r->wb;
  // With no picture of the GOP left by the count, the picture under way gets what remains.
  const int t1 = denominator > 0 ? round_to_int(r->remaining_bits * r->wp / denominator) : r->remaining_bits;
  const double per_picture = r->frame_rate > 0 ? r->bit_rate / r->frame_rate : 0;
  int t2 = round_to_int(per_picture - r->gamma_p * (r->buffer_fullness - r->target_buffer_level));
  // A very full buffer would ask for negative bits; the estimate stops at none.
  if (t2 < 0)
    t2 = 0;
  r->target_bits = round_to_int(r->beta_p * t1 + (1 - r->beta_p) * t2);
}

// Prepares counters and the bit target. fieldpic is set for a frame and topfield for the first
// field; with both 0 it is the second field, which keeps the picture's header and texture totals
// and computes no new target. The caller must have set img->type and rc_basic_unit first.
void rc_init_picture(int fieldpic, int topfield, int targetcomputation)
{
  RateControlState *r = rate_control;
  // The basic unit can differ from picture to picture with MbInterlace, so the number of units is
  // derived again.
  if (input->MbInterlace && img->rc_basic_unit > 0)
    r->units_per_frame = img->rc_mbs_per_frame / img->rc_basic_unit;
  img->rc_coded_mbs = 0;
  // The macroblock count restarts, so the count at which the last unit closed must be forgotten as
  // well.
  r->unit_closed_at = -1;

  if (input->ChannelType == 1) {
    if (img->rc_coded_p == 58)
      r->bit_rate *= 1.5;
    else if (img->rc_coded_p == 59)
      r->prev_bit_rate = r->bit_rate;
  }

  const int P = img->type == P_SLICE, B = img->type == B_SLICE;
  if ((fieldpic || topfield) && targetcomputation) {
    if ((P || B) && r->prev_bit_rate != r->bit_rate && r->frame_rate > 0)
      r->remaining_bits = rc_to_int(r->remaining_bits +
                                    std::floor((r->bit_rate - r->prev_bit_rate) * (r->p_left + r->b_left) /
                                                   r->frame_rate +
                                               0.5));
    if (P) {
      if (frame_level() || img->rc_gop_count == 1) {
        // The unit MADs of the last P picture become the prediction for this one. They are copied
        // before rc_update_model starts to overwrite the current store.
        if (!frame_level() && img->rc_coded_p > 0) {
          if (field_unit_mads())
            memcpy(img->FCBUPFMAD, img->FCBUCFMAD, sizeof(double) * (size_t)r->units_per_frame);
          else
            memcpy(img->BUPFMAD, img->BUCFMAD, sizeof(double) * (size_t)r->units_per_frame);
        }
        // In the first GOP the level starts from the fullness after the first P picture, leaving
        // one step fewer. With 9 P pictures and a fullness of 8000 it then falls by 1000 per
        // picture.
        if (img->rc_p_in_gop == 1)
          reset_target_level(r->gop_p_count - 1);
        if (img->rc_p_in_gop >= 1)
          r->target_buffer_level -= r->target_level_step;
      } else {
        if (img->rc_coded_p > 0) {
          if (field_unit_mads())
            memcpy(img->FCBUPFMAD, img->FCBUCFMAD, sizeof(double) * (size_t)r->units_per_frame);
          else
            memcpy(img->BUPFMAD, img->BUCFMAD, sizeof(double) * (size_t)r->units_per_frame);
        }
        // In later GOPs the descent starts with the first P picture, over all P pictures of the
        // GOP.
        if (img->rc_p_in_gop == 0)
          reset_target_level(r->gop_p_count);
        r->target_buffer_level -= r->target_level_step;
      }

      r->avg_wp = running_average(r->avg_wp, r->wp, img->rc_coded_p);
      const int L = input->NumberBFrames;
      // P pictures may use more than an average picture, since the B pictures after them use less.
      // With one B picture of half the complexity, the P share is 4/3 of the average, which raises
      // the level by 2133 bits at 6400 per picture.
      if (L > 0) {
        const double d = (L * r->avg_wb + r->avg_wp) * r->frame_rate;
        // Without a complexity yet there is nothing to share between P and B pictures.
        if (d > 0)
          r->target_buffer_level += (L + 1) * r->avg_wp * r->bit_rate / d - r->bit_rate / r->frame_rate;
      }

      // The first P picture of the sequence has no complexity to share bits by, so its target is
      // not computed and only passes through the bounds.
      const int compute = frame_level() ? img->rc_coded_p > 0 : (img->rc_gop_count > 1 || img->rc_coded_p > 0);
      if (compute)
        compute_p_target();
      r->target_bits = max_int(r->target_bits, r->lower_bound);
      // Applied after the lower bound, so the upper bound wins if the two cross.
      r->target_bits = min_int(r->target_bits, r->upper_bound2);
      // Kept apart because target_bits is reduced unit by unit, while the split between the fields
      // needs the full amount.
      if (topfield || (fieldpic && adaptive_interlace()))
        r->field_target_bits = r->target_bits;
    } else if (B) {
      if (img->rc_coded_p == 1 && img->rc_coded_b == 1) {
        r->avg_wp = r->wp;
        r->avg_wb = r->wb;
      } else {
        r->avg_wb = running_average(r->avg_wb, r->wb, img->rc_coded_b);
      }
    }
  }

  const int half = img->rc_field_control == 1;
  // A second field skips this, so header and texture bits add up over both fields of a pair.
  if (fieldpic || topfield) {
    img->rc_header_bits = img->rc_texture_bits = 0;
    if (!frame_level()) {
      r->total_frame_qp = 0;
      img->rc_unit_header_bits = img->rc_unit_texture_bits = 0;
      img->rc_unit_mad_sum = 0;
      r->units_left = half ? r->units_per_frame / 2 : r->units_per_frame;
    }
  }

  // The first field gets 60 percent, the second what the first really left. From 10000 bits the
  // top field gets 6000; if it spends 7000, the bottom field has 3000.
  if (P && !frame_level() && half) {
    if (topfield) {
      r->top_field_bits = 0;
      r->target_bits = rc_to_int(r->field_target_bits * 0.6);
    } else {
      r->target_bits = rc_to_int((double)r->field_target_bits - r->top_field_bits);
    }
    img->rc_unit_header_bits = img->rc_unit_texture_bits = 0;
    img->rc_unit_mad_sum = 0;
    r->units_left = r->units_per_frame / 2;
  }
}

// Books a coded picture under img->type: its complexity is bits times QP, for example 5000 bits at
// QP 28 give 140000, and the counts of pictures left and coded move on. These counts drive the
// averages and targets of the next picture.
void rc_update_complexity(int bits)
{
  RateControlState *r = rate_control;
  // The P field that completes an intra frame is not a P picture of its own and leaves the P
  // statistics alone.
  const int counted = img->rc_field_control == 0 || !img->rc_after_intra;
  int qp = r->last_qp;
  // With unit control the QP varies inside the picture, so the mean over its units is used instead
  // of the last one.
  if (!frame_level() && img->type == P_SLICE && counted && r->units_per_frame > 0)
    qp = r->total_frame_qp / r->units_per_frame;
  const int x = round_to_int((double)bits * qp);

  if (img->type == P_SLICE && counted) {
    r->xp = x;
    r->p_left -= 1;
    r->wp = r->xp;
    img->rc_coded_p += 1;
    img->rc_p_in_gop += 1;
  } else if (img->type == B_SLICE) {
    r->xb = x;
    r->b_left -= 1;
    r->wb = r->xb / 1.3636;
    img->rc_coded_b += 1;
    r->b_coded_in_gop += 1;
  }
  // The GOP has begun once its first picture is counted: the P field of an I frame, the I
  // frame itself (coded as a frame, or as an MBAFF frame) alike. Were it cleared only by a
  // P field, MBAFF frames and frame-coded I frames of an adaptive coding would keep the GOP
  // start for good, and the models would never learn again.
  img->rc_after_intra = 0;
}

// Charges a picture against the GOP budget and the buffer. For 8000 bits at 6400 per picture, the
// budget falls by 8000, the fullness rises by 1600 and both bounds fall by 1600.
void rc_update_buffer(int bits)
{
  RateControlState *r = rate_control;
  const double per_picture = r->frame_rate > 0 ? r->bit_rate / r->frame_rate : 0;
  r->remaining_bits = rc_to_int((double)r->remaining_bits - bits);
  r->buffer_fullness += bits - per_picture;
  const int d = rc_to_int(per_picture - bits);
  r->lower_bound = rc_to_int((double)r->lower_bound + d);
  r->upper_bound1 = rc_to_int((double)r->upper_bound1 + d);
  // Taken from the bound just updated, leaving a tenth as reserve; this is the limit that P
  // targets are held to.
  r->upper_bound2 = rc_to_int(0.9 * r->upper_bound1);
}

void rc_store_top_field_bits(int bits)
{
  rate_control->top_field_bits = bits;
}

// Mean absolute residual of one macroblock. The caller must have filled all 256 entries of
// rc_residual.
double rc_mb_mad(void)
{
  int sum = 0;
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      sum += abs(rc_residual[j][i]);
  return sum / 256.0;
}

// ---- QP decision and model fitting ----

double qp_to_qstep(int qp)
{
  static const double steps[6] = {0.625, 0.6875, 0.8125, 0.875, 1.0, 1.125};
  if (qp < 0)
    qp = 0;
  // The step doubles every 6 QPs: QP 28 is entry 4, 1.0, times 16, so 16.
  return steps[qp % 6] * (double)(1 << (qp / 6));
}

// Inverse of qp_to_qstep, rounding to the nearest step. The step is halved until it lies in the
// table's octave, then compared with the midpoints between entries. For 16 that takes four
// halvings to 1.0, entry 4, so the result is 6 * 4 + 4 = 28.
int qstep_to_qp(double qstep)
{
  // A step that is not a number comes from a broken model; the coarsest QP is the safe side.
  if (std::isnan(qstep))
    return 51;
  if (qstep < 0.625)
    return 0;
  if (qstep > qp_to_qstep(51))
    return 51;
  int k = 0;
  while (qstep > 1.125) {
    qstep /= 2;
    k++;
  }
  int j;
  if (qstep <= 0.65625)
    j = 0;
  else if (qstep <= 0.75)
    j = 1;
  else if (qstep <= 0.84375)
    j = 2;
  else if (qstep <= 0.9375)
    j = 3;
  else if (qstep <= 1.0625)
    j = 4;
  else
    j = 5;
  return 6 * k + j;
}

// The QP of the quadratic (or, without a second coefficient, linear) model for a budget of m
// bits and a predicted MAD d.
static int solve_model(int m, double d)
{
  RateControlState *r = rate_control;
  // A budget of no bits (a tiny Bitrate, or headers that ate it) still divides.
  if (m < 1)
    m = 1;
  // Solves m = x1 * d / q + x2 * d / (q * q) for q. With d = 1, x1 = 100, x2 = 400 and m = 50 the
  // root of disc is 300, so q = 800 / 200 = 4.
  const double disc = (d * r->x1) * (d * r->x1) + 4 * r->x2 * d * m;
  // Without a quadratic term, a real root or a positive divisor, only the linear term is used.
  if (r->x2 == 0 || disc < 0 || std::sqrt(disc) - r->x1 * d <= 0)
    r->qstep = r->x1 * d / m;
  else
    r->qstep = 2 * r->x2 * d / (std::sqrt(disc) - r->x1 * d);
  return qstep_to_qp(r->qstep);
}

static int clamp_int(int v, int lo, int hi)
{
  return v < lo ? lo : v > hi ? hi : v;
}

// Derives the QP of a B picture from the two P QPs around it, without using its own bit target.
static int b_picture_qp(void)
{
  RateControlState *r = rate_control;
  int L = input->NumberBFrames;
  if (L < 1)
    L = 1;
  // Position within the run of B pictures, from 1 to L; the last one wraps to 0 and is mapped back
  // to L.
  const int b_position = (r->b_coded_in_gop + 1) % L == 0 ? L : (r->b_coded_in_gop + 1) % L;
  // The P QP of an adaptive coding is known only once frame or field was chosen, so it enters the
  // pair at the first B picture of the run.
  if (adaptive_interlace() && img->rc_field_control == 0 && b_position == 1) {
    r->prev_qp1 = r->prev_qp2;
    r->prev_qp2 = img->rc_frame_chosen ? r->frame_qp_store : r->field_qp_store;
  }
  int qp;
  if (L == 1) {
    // A single B picture lies above its neighbours: QPs 28 and 28 give 30, and 28 and 30 also give
    // 30.
    qp = r->prev_qp1 == r->prev_qp2 ? r->prev_qp1 + 2 : (r->prev_qp1 + r->prev_qp2) / 2 + 1;
  } else {
    const int b = b_position;
    const int d = r->prev_qp2 - r->prev_qp1;
    int step;
    // The steeper the QP falls between the two P pictures, the smaller the step above the first
    // one; a steep fall even makes it negative.
    if (d <= -2 * L - 3)
      step = -3;
    else if (d == -2 * L - 2)
      step = -2;
    else if (d == -2 * L - 1)
      step = -1;
    else if (d == -2 * L)
      step = 0;
    else if (d == -2 * L + 1)
      step = 1;
    else
      step = 2;
    // Moves from the first P QP towards the second, by at most 2 per position. With L = 3 and QPs
    // 28 and 32, the first B picture gets 30 and the second 28 + 2 + 2 = 32.
    qp = r->prev_qp1 + step + clamp_int((b - 1) * d / (L - 1), -2 * (b - 1), 2 * (b - 1));
  }
  return clamp_int(qp, r->qp_min, r->qp_max);
}

static void book_p_qp(int q)
{
  RateControlState *r = rate_control;
  if (img->rc_field_control != 0)
    return;
  // A frame-only coding can book its QP at once. Otherwise it waits in frame_qp_store, and
  // kept_p_qp picks it or the field QP later.
  if (frame_mbs_only()) {
    img->rc_p_qp_sum += q;
    r->prev_qp1 = r->prev_qp2;
    r->prev_qp2 = q;
    r->p_qp = q;
  } else {
    r->frame_qp_store = q;
  }
}

// Takes the P model as the starting point for a decision. model_qp receives the previous P QP, so
// p_qp must be up to date before this call and may be overwritten only after it.
static void load_working_model(void)
{
  RateControlState *r = rate_control;
  r->x1 = r->p_x1;
  r->x2 = r->p_x2;
  r->header_bits = r->p_header_bits;
  r->model_qp = r->p_qp;
  r->mad_c1 = r->p_mad_c1;
  r->mad_c2 = r->p_mad_c2;
}

static int kept_p_qp(void)
{
  return img->rc_frame_chosen ? rate_control->frame_qp_store : rate_control->field_qp_store;
}

static int frame_level_qp(int topfield)
{
  RateControlState *r = rate_control;
  // The second field repeats the QP of the first, and this is the point where the pair's P QP is
  // booked.
  if (!topfield && img->rc_field_control == 1) {
    const int qp = r->last_qp;
    if (img->type == P_SLICE && !img->rc_after_intra) {
      if (input->PicInterlace == 1) {
        img->rc_p_qp_sum += qp;
        r->prev_qp1 = r->prev_qp2 + 1;
        r->prev_qp2 = qp;
        r->p_qp = qp;
      } else {
        r->field_qp_store = qp;
      }
    }
    return qp;
  }
  if (img->type == B_SLICE)
    return b_picture_qp();
  if (img->type != P_SLICE)
    return r->initial_qp;
  if (img->rc_p_in_gop == 0) {
    book_p_qp(r->initial_qp);
    return r->initial_qp;
  }

  // Settles the previous P picture's QP now that its form is known. This must precede
  // load_working_model, which uses p_qp as the centre of the allowed range.
  if (adaptive_interlace() && img->rc_field_control == 0) {
    img->rc_p_qp_sum += kept_p_qp();
    r->p_qp = kept_p_qp();
  }
  load_working_model();
  r->frame_mad = r->mad_c1 * r->p_mad_window[0] + r->mad_c2;
  int qp;
  // With the budget overspent there is nothing to solve, so the QP goes up by the full allowed
  // step.
  if (r->target_bits < 0) {
    qp = min_int(r->model_qp + r->p_qp_limit, r->qp_max);
  } else {
    const double per_picture = r->frame_rate > 0 ? r->bit_rate / (r->min_bits_divisor * r->frame_rate) : 0;
    // The texture budget is the target less the header bits of the last P picture, but at least a
    // quarter of an average picture: 1600 bits at 6400 per picture.
    const int m = max_int(rc_to_int((double)r->target_bits - r->header_bits), rc_to_int(per_picture));
    qp = solve_model(m, r->frame_mad);
    // Keeps the QP within 2 of the previous P picture: with model_qp 30, a solution of 35 becomes
    // 32. The limits of the valid range are applied in the same sequence.
    qp = min_int(qp, r->model_qp + r->p_qp_limit);
    qp = min_int(qp, r->qp_max);
    qp = max_int(qp, r->model_qp - r->p_qp_limit);
    qp = max_int(qp, r->qp_min);
  }
  book_p_qp(qp);
  return qp;
}

// The unit MADs of the previous picture that predict this picture's units.
static double *previous_unit_mads(void)
{
  return field_unit_mads() ? img->FCBUPFMAD : img->BUPFMAD;
}

// Enters the picture's QP once its last basic unit is decided (the sequence's first P
// picture, whose units all take the start QP, does not count as the GOP's last P QP).
static void enter_unit_picture_qp(int qp, int plus_one, int keep_previous, int first_p_of_sequence)
{
  RateControlState *r = rate_control;
  if (frame_mbs_only() || input->PicInterlace == 1) {
    // With IntraPeriod 15 a GOP has 14 P pictures, so 13 already counted means that this is the
    // last one.
    if (!first_p_of_sequence && img->rc_p_in_gop == input->IntraPeriod - 2)
      r->last_p_qp = qp;
    img->rc_p_qp_sum += qp;
    if (!keep_previous) {
      r->prev_qp1 = r->prev_qp2;
      r->prev_qp2 = qp + plus_one;
    }
    r->avg_frame_qp = qp;
    r->avg_header_bits3 = r->avg_header_bits2;
  } else if (img->rc_field_control == 0) {
    // The frame or field choice is still open, so the QP and header average wait in separate
    // stores until the next P picture picks one pair.
    r->frame_qp_store = qp;
    r->frame_avg_header_bits = r->avg_header_bits2;
  } else {
    r->field_qp_store = qp;
    r->field_avg_header_bits = r->avg_header_bits2;
  }
}

// Gives the next basic unit its QP and counts it off in units_left at once, before it is coded.
// The first unit of a P picture follows the previous picture's average; later units divide the
// bits still left by predicted MAD. B pictures and intra pictures get no unit decisions.
static int unit_level_qp(int topfield)
{
  RateControlState *r = rate_control;
  if (img->type == B_SLICE)
    return topfield || img->rc_field_control == 0 ? b_picture_qp() : r->last_qp;
  if (img->type != P_SLICE)
    return r->initial_qp;
  if (img->rc_after_intra && img->rc_field_control == 1)
    return r->initial_qp;

  // No P picture has been measured yet, so all units of the sequence's first one take the start
  // QP.
  if (img->rc_gop_count == 1 && img->rc_p_in_gop == 0) {
    const int qp = r->initial_qp;
    img->rc_unit_header_bits = img->rc_unit_texture_bits = 0;
    r->units_left -= 1;
    if (!topfield && r->units_left == 0)
      enter_unit_picture_qp(qp, 0, 0, 1);
    r->p_qp = qp;
    r->total_frame_qp += qp;
    return qp;
  }

  load_working_model();
  const int U = img->rc_field_control == 1 ? r->units_per_frame / 2 : r->units_per_frame;
  // Nothing of this picture has been spent yet, so its first unit starts at the previous picture's
  // average QP, or up to 2 above it when the target is already used up.
  if (r->units_left == U) {
    if (adaptive_interlace() && img->rc_field_control == 0) {
      const int kept = kept_p_qp();
      if (img->rc_p_in_gop > 0)
        img->rc_p_qp_sum += kept;
      r->avg_frame_qp = kept;
      r->avg_header_bits3 = img->rc_frame_chosen ? r->frame_avg_header_bits : r->field_avg_header_bits;
    }
    int qp;
    if (r->target_bits > 0) {
      qp = r->avg_frame_qp;
    } else {
      qp = min_int(r->avg_frame_qp + 2, r->qp_max);
      if (topfield || img->rc_field_control == 0)
        r->gop_overdue = 1;
    }
    r->total_frame_qp += qp;
    r->units_left -= 1;
    r->p_qp = r->avg_frame_qp;
    return qp;
  }

  r->unit_bits = img->rc_unit_header_bits + img->rc_unit_texture_bits;
  // The unit just finished is charged to the picture. The unit counters are cleared next, so
  // rc_update_model has to read them before this function runs.
  r->target_bits = rc_to_int((double)r->target_bits - r->unit_bits);
  img->rc_unit_header_bits = img->rc_unit_texture_bits = 0;

  // Units of at least one macroblock row may lie up to 6 from the picture's average QP, smaller
  // ones only 3.
  const int limit = input->BasicUnit >= r->mbs_per_row ? 6 : 3;
  const int spent = r->target_bits < 0;
  int qp;
  if (spent) {
    // Once the budget is gone the QP climbs with each unit, faster if the picture already started
    // without bits, up to the limits below.
    qp = r->gop_overdue ? r->model_qp + 2 : r->model_qp + r->unit_qp_step;
    qp = min_int(qp, r->qp_max);
    qp = min_int(qp, r->avg_frame_qp + limit);
  } else {
    const double *mad = previous_unit_mads();
    // The unit under way and those after it, within the picture's units.
    const int i = clamp_int(r->units_per_frame - r->units_left, 0, max_int(r->units_per_frame - 1, 0));
    r->frame_mad = r->mad_c1 * mad[i] + r->mad_c2;
    r->unit_mad_square_sum = 0;
    // Bits are shared by squared predicted MAD over this unit and those after it. With 2400 bits
    // left and predictions 4, 2 and 2, this unit gets 2400 * 16 / 24 = 1600.
    for (int j = r->units_per_frame - 1; j >= i; j--) {
      const double p = r->mad_c1 * mad[j] + r->mad_c2;
      r->unit_mad_square_sum += p * p;
    }
    // Predicted MADs that are all 0 share the budget evenly over the units left.
    double share;
    if (r->unit_mad_square_sum > 0)
      share = r->target_bits * r->frame_mad * r->frame_mad / r->unit_mad_square_sum;
    else
      share = r->units_left > 0 ? (double)r->target_bits / r->units_left : r->target_bits;
    const double floor_bits =
        r->frame_rate > 0 && r->units_per_frame > 0
            ? r->bit_rate / (r->min_bits_divisor * r->frame_rate * r->units_per_frame)
            : 0;
    // The expected header bits come off the share, but the texture keeps a minimum: at 6400 bits
    // per picture and 9 units, 6400 / 36, so 177 bits.
    const int m = max_int(rc_to_int((double)rc_to_int(share) - r->avg_header_bits2), rc_to_int(floor_bits));
    qp = solve_model(m, r->frame_mad);
    // First the change from unit to unit is limited, then the distance from the picture's average,
    // so the latter decides where they conflict. The valid range still holds at the end.
    qp = min_int(qp, r->model_qp + r->unit_qp_step);
    qp = min_int(qp, r->avg_frame_qp + limit);
    qp = min_int(qp, r->qp_max);
    qp = max_int(qp, r->model_qp - r->unit_qp_step);
    qp = max_int(qp, r->avg_frame_qp - limit);
    qp = max_int(qp, r->qp_min);
  }
  r->total_frame_qp += qp;
  r->units_left -= 1;
  r->p_qp = spent && r->gop_overdue ? r->avg_frame_qp : qp;

  // The picture's mean QP is entered with its last unit; for a field pair that is the last unit of
  // the second field.
  if (r->units_left == 0 && (!topfield || img->rc_field_control == 0)) {
    const int a = r->units_per_frame > 0 ? rc_to_int((double)r->total_frame_qp / r->units_per_frame + 0.5) : qp;
    const int plus_one = spent && (r->gop_overdue || img->rc_p_in_gop > 0);
    const int keep_previous = spent && img->rc_gop_count == 1 && img->rc_p_in_gop == 0;
    enter_unit_picture_qp(a, plus_one, keep_previous, 0);
  }
  return qp;
}

int rc_update_qp(int topfield)
{
  const int qp = frame_level() ? frame_level_qp(topfield) : unit_level_qp(topfield);
  // last_qp must describe what is coded next: the second field repeats it, and the complexity and
  // rate model read it afterwards.
  rate_control->last_qp = qp;
  return qp;
}

// Averages over the current picture, so a field uses only its own macroblocks. An empty picture or
// a missing store gives 0.
double rc_frame_mad(void)
{
  const int n = img->PicSizeInMbs;
  if (n <= 0 || img->MADofMB == nullptr)
    return 0;
  double sum = 0;
  for (int i = 0; i < n; i++)
    sum += img->MADofMB[i];
  return sum / n;
}

// The window length from the ratio of this picture's MAD to the previous one's; two MADs of 0
// (a still picture after a still picture) give the shortest window.
static int window_length(double mad, double previous)
{
  const double lo = mad < previous ? mad : previous;
  const double hi = mad < previous ? previous : mad;
  if (!(hi > 0))
    return 1;
  // Similar MADs keep a long history and a sudden change shortens it: 3 after 6 uses half of
  // RC_WINDOW. The result can be 0, so the callers raise it to 1.
  return rc_to_int(RC_WINDOW * lo / hi);
}

// Fits the rate model by least squares over the first n entries that are not rejected. Multiplied
// by the step, the model is a straight line in 1 / q with offset x1 and slope x2. Steps 2 and 4
// with rates 3 and 1 give products 6 and 4, hence x1 = 2 and x2 = 8.
void rc_estimate_rq_model(int n)
{
  RateControlState *r = rate_control;
  if (n > RC_WINDOW)
    n = RC_WINDOW;
  int n_real = 0;
  double mean = 0, first_qstep = 0;
  int distinct = 0;
  for (int i = 0; i < n; i++) {
    if (r->rate_rejected[i])
      continue;
    if (n_real == 0)
      first_qstep = r->qstep_window[i];
    else if (r->qstep_window[i] != first_qstep)
      distinct = 1;
    n_real++;
    mean += r->qstep_window[i] * r->rate_window[i];
  }
  // A fit without points leaves the model as it was.
  if (n_real == 0) {
    r->x1 = r->p_x1;
    r->x2 = r->p_x2;
    return;
  }
  r->x2 = 0;
  r->x1 = mean / n_real;
  // One step size alone cannot fix two coefficients, so the mean product then serves as x1 with x2
  // = 0.
  if (distinct) {
    double a00 = n_real, a01 = 0, a11 = 0, b0 = 0, b1 = 0;
    for (int i = 0; i < n; i++) {
      if (r->rate_rejected[i])
        continue;
      const double q = r->qstep_window[i];
      a01 += 1.0 / q;
      a11 += 1.0 / (q * q);
      b0 += r->rate_window[i] * q;
      b1 += r->rate_window[i];
    }
    const double det = a00 * a11 - a01 * a01;
    // A determinant close to 0 means nearly equal steps, where the division would blow up small
    // errors.
    if (std::fabs(det) > 1e-6) {
      r->x1 = (a11 * b0 - a01 * b1) / det;
      r->x2 = (a00 * b1 - a01 * b0) / det;
    } else {
      r->x1 = b0 / a00;
      r->x2 = 0;
    }
  }
  if (img->type == P_SLICE) {
    r->p_x1 = r->x1;
    r->p_x2 = r->x2;
  }
}

// Fits a straight line from reference MAD to MAD over the accepted entries of the window.
// References 4 and 2 with MADs 5 and 3 give mad_c1 = 1 and mad_c2 = 1.
void rc_estimate_mad_model(int n)
{
  RateControlState *r = rate_control;
  if (n > RC_WINDOW)
    n = RC_WINDOW;
  int count = 0, ratios = 0, distinct = 0;
  double ratio_sum = 0, first_mad = 0;
  double a01 = 0, a11 = 0, b0 = 0, b1 = 0;
  for (int i = 0; i < n; i++) {
    if (r->mad_rejected[i])
      continue;
    const double mad = r->mad_window[i], ref = r->reference_mad_window[i];
    if (count == 0)
      first_mad = mad;
    else if (mad != first_mad)
      distinct = 1;
    count++;
    // A reference MAD of 0 gives no ratio.
    if (ref > 0) {
      ratio_sum += mad / ref;
      ratios++;
    }
    a01 += ref;
    a11 += ref * ref;
    b0 += mad * ref;
    b1 += mad;
  }
  // A fit without points leaves the model as it was.
  if (count == 0) {
    r->mad_c1 = r->p_mad_c1;
    r->mad_c2 = r->p_mad_c2;
    return;
  }
  const double a00 = count;
  // When all MADs are equal, the mean ratio to the reference is used without an offset.
  r->mad_c1 = r->mad_c2 = 0;
  if (ratios > 0)
    r->mad_c1 = ratio_sum / ratios;
  else
    r->mad_c2 = b1 / a00;  // every reference is 0: predict the mean
  if (distinct) {
    const double det = a00 * a11 - a01 * a01;
    if (std::fabs(det) > 1e-6) {
      r->mad_c2 = (a11 * b1 - a01 * b0) / det;
      r->mad_c1 = (a00 * b0 - a01 * b1) / det;
    } else if (a01 > 0) {
      r->mad_c1 = b1 / a01;
      r->mad_c2 = 0;
    } else {
      r->mad_c1 = 0;
      r->mad_c2 = b1 / a00;
    }
  }
  if (img->type == P_SLICE) {
    r->p_mad_c1 = r->mad_c1;
    r->p_mad_c2 = r->mad_c2;
  }
}

// Rejects the entries whose error is beyond the root mean square error of the window (all
// but the newest when the window has two entries and the errors are not 0).
static void reject_outliers(const double *error, int *rejected, int w)
{
  // Errors 1, 1 and 4 give a threshold of about 2.45, so the third is dropped.
  double sum = 0;
  for (int i = 0; i < w; i++)
    sum += error[i] * error[i];
  const double threshold = w == 2 ? 0 : std::sqrt(sum / w);
  // Starts at 1 so that the newest entry stays, which leaves at least one point for the second
  // fit.
  for (int i = 1; i < w; i++)
    if (std::fabs(error[i]) > threshold)
      rejected[i] = 1;
}

static void shift_window(double *w)
{
  // The ranges overlap, so memmove is needed. Entry 0 still holds its old value until the caller
  // writes the new one.
  memmove(w + 1, w, sizeof(double) * (RC_WINDOW - 1));
}

static void shift_window_int(int *w)
{
  memmove(w + 1, w, sizeof(int) * (RC_WINDOW - 1));
}

// Adds the latest MAD and its reference to the windows and refits the prediction. It depends on
// frame_mad, and for units on units_coded, as rc_update_model has just set them.
void rc_update_mad_model(void)
{
  RateControlState *r = rate_control;
  if (img->rc_coded_p < 1)
    return;
  const int n = frame_level() ? img->rc_coded_p : img->rc_coded_p * r->units_per_frame + r->units_coded;

  shift_window(r->p_mad_window);
  shift_window(r->mad_window);
  shift_window(r->reference_mad_window);
  shift_window_int(r->mad_rejected);
  r->p_mad_window[0] = r->mad_window[0] = r->frame_mad;
  if (frame_level()) {
    // For whole pictures the reference is the previous MAD, which the shift has moved to entry 1.
    r->reference_mad_window[0] = r->mad_window[1];
  } else {
    // units_left was lowered when the unit got its QP, so with 9 units and 8 left this is unit 0.
    // Its reference is the same unit of the previous picture.
    const int k = r->units_per_frame - 1 - r->units_left;
    r->reference_mad_window[0] = k >= 0 && k < r->units_per_frame ? previous_unit_mads()[k] : 0;
  }
  r->mad_c1 = r->p_mad_c1;
  r->mad_c2 = r->p_mad_c2;

  int w = window_length(r->frame_mad, r->prev_frame_mad);
  // One entry fewer than have been coded, because the first has no reference. The window also
  // grows by at most one entry per update.
  w = min_int(w, n - 1);
  w = max_int(w, 1);
  w = min_int(w, r->mad_window_size + 1);
  w = min_int(w, RC_WINDOW);
  r->mad_window_size = w;
  if (img->type == P_SLICE)
    r->prev_frame_mad = r->frame_mad;

  for (int i = 0; i < RC_WINDOW; i++)
    r->mad_rejected[i] = 0;
  // Fits twice: once with all entries to find the outliers, then again without them.
  rc_estimate_mad_model(w);
  double error[RC_WINDOW];
  for (int i = 0; i < w; i++)
    error[i] = r->mad_c1 * r->reference_mad_window[i] + r->mad_c2 - r->mad_window[i];
  reject_outliers(error, r->mad_rejected, w);
  rc_estimate_mad_model(w);
}

// Learns from the P picture or basic unit just coded. It must run before the next rc_update_qp,
// while last_qp is still the QP of that coding and the unit counters are untouched.
void rc_update_model(void)
{
  RateControlState *r = rate_control;
  if (img->type != P_SLICE)
    return;
  int n, texture;
  if (frame_level()) {
    r->frame_mad = rc_frame_mad();
    n = img->rc_coded_p;
    texture = img->rc_texture_bits;
  } else {
    r->frame_mad = img->rc_unit_mad_sum / img->rc_basic_unit;
    if (input->MbInterlace && img->rc_field_control == 0)
      r->frame_mad /= 2;
    img->rc_unit_mad_sum = 0;
    // Units already coded, including the one just finished.
    r->units_coded = r->units_per_frame - r->units_left;
    if (r->units_coded > 0) {
      r->avg_header_bits1 = rc_to_int(
          ((r->units_coded - 1) * (double)r->avg_header_bits1 + img->rc_unit_header_bits) / r->units_coded + 0.5);
      if (r->avg_header_bits3 == 0)
        r->avg_header_bits2 = r->avg_header_bits1;
      else if (r->units_per_frame > 0)
        r->avg_header_bits2 = rc_to_int(((double)r->avg_header_bits1 * r->units_coded +
                                         (double)r->avg_header_bits3 * r->units_left) /
                                            r->units_per_frame +
                                        0.5);
    }
    const int k = r->units_per_frame - 1 - r->units_left;
    if (k >= 0 && k < r->units_per_frame)
      (field_unit_mads() ? img->FCBUCFMAD : img->BUCFMAD)[k] = r->frame_mad;
    // After the last unit units_coded is the full count, so the picture is taken out of rc_coded_p
    // to avoid counting it twice.
    n = r->units_left > 0 ? img->rc_coded_p * r->units_per_frame + r->units_coded
                          : (img->rc_coded_p - 1) * r->units_per_frame + r->units_coded;
    texture = img->rc_unit_texture_bits;
  }
  // The MAD model needs a predecessor to refer to; until then the MAD is only stored, at the end
  // of this function.
  if (n > 1)
    r->mad_model_flag = 1;
  r->p_header_bits = img->rc_header_bits;

  // A picture (or unit) without residual tells nothing about the bits per unit of MAD: the
  // rate model keeps its windows and fit.
  if (r->frame_mad > 0) {
    shift_window(r->p_qstep_window);
    shift_window(r->p_rate_window);
    r->p_qstep_window[0] = qp_to_qstep(r->last_qp);
    // Texture bits per unit of MAD, the quantity that the rate model describes as a function of
    // the step.
    r->p_rate_window[0] = texture / r->frame_mad;
    memcpy(r->qstep_window, r->p_qstep_window, sizeof(r->qstep_window));
    memcpy(r->rate_window, r->p_rate_window, sizeof(r->rate_window));
    r->x1 = r->p_x1;
    r->x2 = r->p_x2;

    int w = window_length(r->frame_mad, r->prev_frame_mad);
    w = max_int(w, 1);
    // Limited by the data there is and by growth of one entry per update, so a window that was cut
    // short fills up gradually.
    w = min_int(w, n);
    w = min_int(w, r->rate_window_size + 1);
    w = min_int(w, RC_WINDOW);
    r->rate_window_size = w;

    for (int i = 0; i < RC_WINDOW; i++)
      r->rate_rejected[i] = 0;
    rc_estimate_rq_model(w);
    double error[RC_WINDOW];
    for (int i = 0; i < w; i++) {
      const double q = r->qstep_window[i];
      // Difference between the fitted and the measured rate, used to drop outliers before the
      // second fit.
      error[i] = r->x1 / q + r->x2 / (q * q) - r->rate_window[i];
    }
    reject_outliers(error, r->rate_rejected, w);
    rc_estimate_rq_model(w);
  }

  if (r->mad_model_flag)
    rc_update_mad_model();
  else
    r->p_mad_window[0] = r->frame_mad;
}

// ---- The coder's calls ----

void rc_start_frame_picture(void)
{
  img->rc_basic_unit = input->BasicUnit;
  // Macroblocks are coded in pairs here, so a basic unit of a P picture covers twice as many.
  // rc_init_picture then derives the number of units from this value.
  if (input->MbInterlace && input->BasicUnit < img->rc_mbs_per_frame && img->type == P_SLICE &&
      !img->rc_after_intra)
    img->rc_basic_unit = 2 * input->BasicUnit;
  rc_init_picture(1, 0, 1);
  img->qp = rc_update_qp(0);
  if (frame_mbs_only())
    img->rc_top_field = 0;
}

void rc_start_top_field(void)
{
  img->rc_basic_unit = input->BasicUnit;
  // The target is computed here only for pure field coding. Otherwise the field target stored when
  // the frame was started is used.
  rc_init_picture(0, 1, input->PicInterlace == 1);
  img->qp = rc_update_qp(1);
}

void rc_start_bottom_field(int top_field_bits)
{
  // Stored first, because rc_init_picture subtracts it to get the bits left for this field.
  rc_store_top_field_bits(top_field_bits);
  rc_init_picture(0, 0, 0);
  img->qp = rc_update_qp(0);
}

// Runs an update as the picture written: the line of a field pair names the frame's type,
// while the budgets follow the field coded last (the P bottom field of an I frame ends the
// GOP start).
static void as_coded_type(int coded_type, void (*update)(int), int bits)
{
  const int type = img->type;
  img->type = coded_type;
  update(bits);
  img->type = type;
}

static void update_buffer_and_model(int bits)
{
  rc_update_buffer(bits);
  // Where fields are possible, the models skip the start of a GOP, until rc_update_complexity has
  // cleared rc_after_intra.
  if (img->type == P_SLICE && (frame_mbs_only() || !img->rc_after_intra))
    rc_update_model();
}

void rc_after_picture_output(int bits, int coded_type)
{
  as_coded_type(coded_type, rc_update_complexity, bits);
}

// Follows rc_after_picture_output, since the model update depends on rc_coded_p and
// rc_after_intra, which the complexity update changes.
void rc_after_picture_line(int bits, int coded_type)
{
  as_coded_type(coded_type, update_buffer_and_model, bits);
}

void rc_count_slice_header(int bits)
{
  img->rc_header_bits += bits;
  // Unit counters are kept only when a unit is smaller than the frame. A slice header is charged
  // to the unit under way.
  if (img->rc_basic_unit < img->rc_mbs_per_frame)
    img->rc_unit_header_bits += bits;
}

void rc_count_macroblock(int header_bits, int texture_bits)
{
  img->rc_header_bits += header_bits;
  img->rc_texture_bits += texture_bits;
  if (img->rc_basic_unit < img->rc_mbs_per_frame) {
    img->rc_unit_header_bits += header_bits;
    img->rc_unit_texture_bits += texture_bits;
  }
  img->rc_coded_mbs += 1;
}

// Reverses rc_count_macroblock for a macroblock that will be coded again. The bits must be the
// same as those counted, and MADofMB must still hold the value of the coding being undone.
void rc_take_back_macroblock(int mb_addr, int header_bits, int texture_bits)
{
  img->rc_header_bits -= header_bits;
  img->rc_texture_bits -= texture_bits;
  if (img->rc_basic_unit < img->rc_mbs_per_frame) {
    img->rc_unit_header_bits -= header_bits;
    img->rc_unit_texture_bits -= texture_bits;
    // Its MAD enters again when it is coded again.
    if (img->type == P_SLICE && img->MADofMB != nullptr && mb_addr >= 0 && mb_addr < img->FrameSizeInMbs)
      img->rc_unit_mad_sum -= img->MADofMB[mb_addr];
  }
  img->rc_coded_mbs -= 1;
}

// Ends a basic unit when the macroblock count reaches a multiple of its size, and returns 1 when
// rc_unit_qp holds a new QP for the next unit. With units of 11 this happens at 11, 22 and so on.
int rc_close_basic_unit_if_due(void)
{
  RateControlState *r = rate_control;
  const int coded = img->rc_coded_mbs;
  // unit_closed_at stops a second closing at the same count, for example when a macroblock is
  // taken back and counted again.
  if (coded <= 0 || img->rc_basic_unit <= 0 || coded % img->rc_basic_unit != 0 || coded == r->unit_closed_at)
    return 0;
  if (!frame_mbs_only() && img->rc_after_intra)
    return 0;
  r->unit_closed_at = coded;
  // The model learns from the finished unit first; the QP decision then uses the new fit and
  // clears the unit's bit counters.
  rc_update_model();
  img->rc_unit_qp = rc_update_qp(img->rc_top_field);
  return 1;
}
