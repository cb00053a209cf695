/*
 * Prints one console line per coded picture, in a short or long layout chosen by input->Verbose.
 * The functions for the picture types choose a label and a weighted-prediction value, and
 * picture_line or the layout functions do the printing. Apart from the times, the figures are read
 * from encoder globals, so a call must come while these still describe the picture.
 */
#include "picture_lines.h"

#include <cstdio>

#include "global.h"
#include "macroblock.h"
#include "parset.h"

static int picture_bits(void)
{
  // The picture's share is a difference of two counters: 5000 and 4200 give 800 bits.
  return stats->bit_ctr - stats->bit_ctr_n;
}

static const char *frame_or_field(void)
{
  return img->fld_flag ? "FLD" : "FRM";
}

// The short line (Verbose 1): frame number, bits, QP, PSNR, times, frame/field.
static void short_line(const char *kind, int time_ms, int me_time_ms)
{
  // Three blanks stand where the long line puts the weighted-prediction digit, keeping the QP and
  // PSNR columns aligned.
  printf("%04d%s%8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s\n", frame_no, kind, picture_bits(),
         img->qp, (double)snr->psnr_y, (double)snr->psnr_u, (double)snr->psnr_v, time_ms,
         me_time_ms, frame_or_field());
}

// The long line (Verbose 2): with the weighted-prediction mode, intra count, (for B pictures
// the direct mode,) list sizes and RD pass.
static void long_line(const char *kind, int wp, int b_picture, int time_ms, int me_time_ms)
{
  if (b_picture)
    printf("%04d%s%8d %1d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d %1d %2d %2d  %d\n", frame_no,
           kind, picture_bits(), wp, img->qp, (double)snr->psnr_y, (double)snr->psnr_u,
           (double)snr->psnr_v, time_ms, me_time_ms, frame_or_field(), intra_mb_count,
           img->direct_spatial_mv_pred_flag, img->num_ref_idx_active[0],
           img->num_ref_idx_active[1], img->rd_pass);
  else
    printf("%04d%s%8d %1d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d   %2d %2d  %d\n", frame_no, kind,
           picture_bits(), wp, img->qp, (double)snr->psnr_y, (double)snr->psnr_u,
           (double)snr->psnr_v, time_ms, me_time_ms, frame_or_field(), intra_mb_count,
           img->num_ref_idx_active[0], img->num_ref_idx_active[1], img->rd_pass);
}

static void picture_line(const char *kind, int wp, int b_picture, int time_ms, int me_time_ms)
{
  // With a Verbose other than 1 or 2 nothing is printed.
  if (input->Verbose == 1)
    short_line(kind, time_ms, me_time_ms);
  else if (input->Verbose == 2)
    long_line(kind, wp, b_picture, time_ms, me_time_ms);
}

void print_nvb_line(int time_ms, int me_time_ms)
{
  (void)time_ms;
  (void)me_time_ms;
  // Without parameter set bits to report, the line is left out.
  if (input->Verbose != 0 && stats->bit_ctr_parametersets_n != 0)
    printf("%04d(NVB)%8d \n", frame_no, stats->bit_ctr_parametersets_n);
}

void print_first_picture_line(int time_ms, int me_time_ms)
{
  picture_line("(IDR)", 0, 0, time_ms, me_time_ms);
}

void print_i_picture_line(int time_ms, int me_time_ms)
{
  // With no current picture the label falls back to I. Labels are padded to five characters to
  // hold the columns.
  const int idr = img->currentPicture && img->currentPicture->idr_flag;
  picture_line(idr ? "(IDR)" : "(I)  ", 0, 0, time_ms, me_time_ms);
}

void print_sp_picture_line(int time_ms, int me_time_ms)
{
  picture_line("(SP) ", active_pps ? active_pps->weighted_pred_flag : 0, 0, time_ms, me_time_ms);
}

void print_rb_picture_line(int time_ms, int me_time_ms)
{
  // B pictures take their mode from weighted_bipred_idc, not weighted_pred_flag; without an active
  // set it shows as 0.
  const int wp = active_pps ? active_pps->weighted_bipred_idc : 0;
  // Stored B pictures print their long line also when nothing else is printed.
  if (input->Verbose == 1)
    short_line("(RB) ", time_ms, me_time_ms);
  else
    long_line("(RB) ", wp, 1, time_ms, me_time_ms);
}

void print_b_picture_line(int time_ms, int me_time_ms)
{
  picture_line("(B)  ", active_pps ? active_pps->weighted_bipred_idc : 0, 1, time_ms, me_time_ms);
}

void print_p_picture_line(int time_ms, int me_time_ms)
{
  picture_line("(P)  ", active_pps ? active_pps->weighted_pred_flag : 0, 0, time_ms, me_time_ms);
}
