#include "brovan.h"

#include "cabac.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "block.h"
#include "configfile.h"
#include "fast_me.h"
#include "fatal_exit.h"
#include "fmo.h"
#include "global.h"
#include "global_buffers.h"
#include "gop_structure.h"
#include "intra_refresh.h"
#include "image.h"
#include "leaky_bucket.h"
#include "luma_add_modes.h"
#include "mbaff_pair.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "mv_search.h"
#include "nal.h"
#include "output.h"
#include "parset.h"
#include "psnr.h"
#include "qmatrix.h"
#include "qoffsets.h"
#include "ratectl.h"
#include "rdopt_state.h"
#include "slice.h"

int stat_frame_first_line = 1;

// Set once start-up has opened the output sequence: from then on there is a sequence to close.
static int sequence_open;

void set_poc_parameters(void)
{
  img->pic_order_cnt_type = input->PicOrderCntType;
  img->delta_pic_order_always_zero_flag = 0;
  img->num_ref_frames_in_pic_order_cnt_cycle = 1;
  if (input->BReferencePictures) {
    img->offset_for_non_ref_pic = 0;
    img->offset_for_ref_frame[0] = 2;
  } else {
    img->offset_for_non_ref_pic = -2 * input->NumberBFrames;
    img->offset_for_ref_frame[0] = 2 * input->NumberBFrames + 2;
  }
  const int interlaced = input->PicInterlace || input->MbInterlace;
  img->offset_for_top_to_bottom_field = interlaced;
  img->pic_order_present_flag = interlaced;
  img->delta_pic_order_cnt_bottom = interlaced;
}

void compute_level_index(void)
{
  switch (active_sps->level_idc) {
  case 10: img->level_index = 0; break;
  case 11: img->level_index = active_sps->constrained_set3_flag ? 1 : 2; break;
  case 12: img->level_index = 3; break;
  case 13: img->level_index = 4; break;
  case 20: img->level_index = 5; break;
  case 21: img->level_index = 6; break;
  case 22: img->level_index = 7; break;
  case 30: img->level_index = 8; break;
  case 31: img->level_index = 9; break;
  case 32: img->level_index = 10; break;
  case 40: img->level_index = 11; break;
  case 41: img->level_index = 12; break;
  case 42: img->level_index = active_sps->profile_idc <= 88 ? 13 : 14; break;
  case 50: img->level_index = 15; break;
  default: img->level_index = 16; break;
  }
}

void clear_statistics(void)
{
  stats->successive_Bframe = input->NumberBFrames;
  stats->bit_ctr_I = stats->bit_ctr_P = stats->bit_ctr_B = 0;
  snr->psnr_y = snr->psnr_u = snr->psnr_v = 0;
  snr->psnr_first_y = snr->psnr_first_u = snr->psnr_first_v = 0;
  snr->psnr_avg_y = snr->psnr_avg_u = snr->psnr_avg_v = 0;
}

void choose_picture_type(void)
{
  const int position = img->number - igop_start_number;
  if (input->IntraPeriod) {
    if (position % input->IntraPeriod == 0) {
      img->type = I_SLICE;
      return;
    }
    img->type = P_SLICE;
  } else {
    if (img->number == igop_start_number) {
      img->type = I_SLICE;
      return;
    }
    img->type = P_SLICE;
  }
  if (input->SPPicturePeriodicity && position % input->SPPicturePeriodicity == 0)
    img->type = SP_SLICE;
}

void begin_second_intra_gop(void)
{
  if (input->NumberOfFrameInSecondIGOP && input->FramesToBeEncoded == img->number + 1 && !second_igop_started) {
    second_igop_started = 1;
    igop_start_number = input->FramesToBeEncoded;
    second_igop_frame_offset = (input->FramesToBeEncoded - 1) * (input->FrameSkip + 1) + 1;
    input->FramesToBeEncoded += input->NumberOfFrameInSecondIGOP;
  }
}

// Picture order counts and frame_num of the anchor about to be coded.
static void set_anchor_order(void)
{
  const int idr_period = input->IntraPeriod && input->IDRIntraEnable;
  const int position = img->number - igop_start_number;
  const int k = idr_period ? position % input->IntraPeriod : position;
  img->toppoc = k * (2 * input->FrameSkip + 2);
  img->bottompoc = (input->PicInterlace || input->MbInterlace) ? img->toppoc + 1 : img->toppoc;
  img->framepoc = img->toppoc < img->bottompoc ? img->toppoc : img->bottompoc;

  const unsigned max_frame_num = 1u << (log2_max_frame_num_minus4 + 4);
  if ((input->BReferencePictures || input->PyramidCoding) && input->NumberBFrames && img->number >= 2) {
    unsigned f = (unsigned)img->frame_num + 1;
    // An IDR picture (the start of an intra GOP, or a periodic IDR) restarts the count.
    if (position == 0 || (idr_period && k == 0))
      f = 0;
    img->frame_num = (int)(f % max_frame_num);
  } else {
    img->frame_num = (int)((unsigned)k % max_frame_num);
  }
  img->delta_pic_order_cnt[0] = input->BReferencePictures && img->number != 0 ? 2 * input->NumberBFrames : 0;
}

// The rate-control GOP that this I picture starts: its P and B pictures by the GOP structure.
static void begin_rate_control_gop(void)
{
  const int F = input->FramesToBeEncoded, B = input->NumberBFrames, n = img->number;
  int np, nb;
  if (!input->IntraPeriod) {
    np = F - 1;
    nb = (F - 1) * B;
  } else {
    const int I = input->IntraPeriod;
    int E = I * (B + 1) - (n == 0 ? B : 0);
    if (n / I >= F / I)
      E = n > 0 ? (F - n) + (F - n - 1) * B + B : F + (F - 1) * B;
    np = n == 0 ? (E + 2 * B) / (B + 1) - 1 : (E + B) / (B + 1) - 1;
    nb = E - np - 1;
  }
  rc_init_gop(np, nb);
}

void set_anchor_state(void)
{
  img->nal_reference_idc = 1;
  set_anchor_order();
  choose_picture_type();

  if (input->NumberBFrames && input->LastFrameNumber &&
      img->number - igop_start_number + 1 == input->FramesToBeEncoded) {
    const int step = (int)((input->FrameSkip + 1) / (input->NumberBFrames + 1.0) + 0.499999);
    input->NumberBFrames = (input->LastFrameNumber - (img->number - 1) * (input->FrameSkip + 1)) / step - 1;
    img->delta_pic_order_cnt[0] = 2 * (input->NumberBFrames - initial_number_b_frames);
    img->toppoc += img->delta_pic_order_cnt[0];
    img->bottompoc += img->delta_pic_order_cnt[0];
    img->framepoc = img->toppoc < img->bottompoc ? img->toppoc : img->bottompoc;
    // The pyramid of the shorter last gap is built for its own picture count; the regular one
    // would place pictures on the anchor's frame and beyond.
    if (input->PyramidCoding == 1 || input->PyramidCoding == 2)
      create_pyramid();
  }

  if (img->type == I_SLICE && input->RateControlEnable)
    begin_rate_control_gop();
  const int n_layers = input->NumberFramesInEnhancementLayerSubSequence + 1;
  img->layer = (img->number - igop_start_number) % n_layers != 0 ? 1 : 0;
}

// Frees what start-up made for the coding itself (shared by the normal end and the end on a
// short source).
static void close_files_and_coders(void)
{
  end_output_sequence();
  flush_dpb();
  if (p_in != -1) {
    close(p_in);
    p_in = -1;
  }
  close_reconstruction_file();
  free_motion_search_module();
  random_intra_free();
  fmo_free();
  if (input->PyramidCoding)
    free_gop_structure();
  free_rd_buffers();
  init_buffer();
}

static void free_pictures_of_run(int with_rd_passes)
{
  free_picture(frame_pic);
  frame_pic = nullptr;
  if (with_rd_passes) {
    free_picture(frame_pic_pass1);
    free_picture(frame_pic_pass2);
    frame_pic_pass1 = frame_pic_pass2 = nullptr;
  }
  free_picture(top_pic);
  free_picture(bottom_pic);
  top_pic = bottom_pic = nullptr;
}

// The candidate arrays are freed only at a normal end; the end on a short source leaves them
// to the process exit.
static void release_after_report(int with_candidates)
{
  free_dpb();
  free_colocated(colocated);
  colocated = nullptr;
  free_out_buffer();
  release_global_buffers();
  if (input->UseFME)
    free_mem_FME();
  if (input->RateControlEnable)
    rc_free();
  if (with_candidates) {
    free_luma_add_candidates();
  }
  release_img();
  free_mb_decision_buffers();
  release_img_tables();
  release_context_memory();
  free_nal_payload_buffer();
  free_parameter_sets();
}

int brovan_main(int argc, char *argv[])
{
  // A fatal error from here on still writes out the pictures already coded.
  fatal_exit_flush = flush_dpb;
  p_in = -1;
  p_recon = -1;
  stat_frame_first_line = 1;

  Configure(argc, argv);
  init_qmatrix();
  init_qoffsets();
  alloc_nal_payload_buffer();
  set_poc_parameters();
  generate_parameter_sets();
  // The co-located motion record follows the sequence parameter set: frame size in macroblocks,
  // field pairs counted as two fields.
  colocated = alloc_colocated(16 * (active_sps->pic_width_in_mbs_minus1 + 1),
                              16 * (active_sps->pic_height_in_map_units_minus1 + 1) *
                                  (2 - active_sps->frame_mbs_only_flag),
                              active_sps->mb_adaptive_frame_field_flag);
  compute_level_index();
  init_img();
  alloc_mb_decision_buffers();
  init_img_coding_options();

  frame_pic = malloc_picture();
  if (input->RDPictureDecision) {
    frame_pic_pass1 = malloc_picture();
    frame_pic_pass2 = malloc_picture();
  }
  if (input->PicInterlace) {
    top_pic = malloc_picture();
    bottom_pic = malloc_picture();
  }
  alloc_rd_buffers();

  if (input->PyramidCoding)
    make_gop_structure();

  dpb.init_done = 0;
  init_dpb();
  init_out_buffer();
  clear_statistics();
  enc_picture = enc_frame_picture = enc_top_picture = enc_bottom_picture = nullptr;
  init_global_buffers();
  if (input->UseFME)
    get_mem_FME();
  if (input->RateControlEnable)
    rc_alloc();
  create_context_memory();
  Init_Motion_Search_Module();
  print_start_banner();
  if (input->RateControlEnable)
    rc_init_sequence();
  if (input->UseFME)
    fme_set_thresholds();

  for (int t = 0; t < 5; t++)
    pictures_by_type[t] = 0;
  img->open_gop_poc = 0;
  total_coding_time = 0;

  if (input->LastFrameNumber > 0)
    input->FramesToBeEncoded = (input->LastFrameNumber + input->FrameSkip) / (input->FrameSkip + 1) + 1;
  initial_number_b_frames = input->NumberBFrames;
  scale_frame_counts_for_subsequences();

  stats->bit_ctr_parametersets_n = 0;
  start_output_sequence();
  sequence_open = 1;
  stats->bit_ctr_parametersets += stats->bit_ctr_parametersets_n;

  igop_start_number = 0;
  alloc_luma_add_candidates();

  for (img->number = 0; img->number < input->FramesToBeEncoded; img->number++) {
    set_anchor_state();

    encode_current_frame();

    if (img->type == I_SLICE && input->EnableOpenGOP)
      img->open_gop_poc = img->ThisPOC;
    if (input->ReportFrameStats)
      append_frame_statistics();
    encode_gop_inner_pictures();
    begin_second_intra_gop();
  }

  close_files_and_coders();
  sequence_open = 0;
  print_final_report();
  free_pictures_of_run(1);
  release_after_report(1);
  return 0;
}

void close_sequence_on_input_end(void)
{
  if (!sequence_open)
    return;
  sequence_open = 0;
  input->FramesToBeEncoded = img->number - 1;
  close_files_and_coders();
  if (input->ReportFrameStats)
    append_frame_statistics();
  print_final_report();
  free_pictures_of_run(0);
  release_after_report(0);
}

void print_start_banner(void)
{
  if (input->Verbose != 0 && input->Verbose != 1)
    printf("------------------------------- " ENCODER_FAMILY " %s %s ------------------------------------------\n",
           VERSION, EXT_VERSION);
  else
    printf("------------------------------- " ENCODER_FAMILY " %s %s --------------------------------\n",
           VERSION, EXT_VERSION);
  printf(" Input YUV file                    : %s \n", input->InputFile);
  printf(" Output H.264 bitstream            : %s \n", input->OutputFile);
  if (p_recon != -1)
    printf(" Output YUV file                   : %s \n", input->ReconFile);

  static const char *const formats[4] = {"YUV 4:0:0", "YUV 4:2:0", "YUV 4:2:2", "YUV 4:4:4"};
  const int f = img->yuv_format;
  printf(" YUV Format                        : %s \n", (f >= 0 && f < 4) ? formats[f] : "");
  printf(" Frames to be encoded I-P/B        : %d/%d\n", input->FramesToBeEncoded,
         (input->FramesToBeEncoded - 1) * input->NumberBFrames);
  printf(" PicInterlace / MbInterlace        : %d/%d\n", input->PicInterlace, input->MbInterlace);
  printf(" Transform8x8Mode                  : %d\n", input->Transform8x8Mode);

  switch (input->Verbose) {
  case 1:
    printf("-------------------------------------------------------------------------------\n");
    printf("  Frame  Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld      \n");
    printf("-------------------------------------------------------------------------------\n");
    break;
  case 2:
    printf("-----------------------------------------------------------------------------------------\n");
    printf("  Frame  Bit/pic WP QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP\n");
    printf("-----------------------------------------------------------------------------------------\n");
    break;
  case 0:
  default:
    printf("-------------------------------------------------------------------------------\n");
    printf("\nEncoding. Please Wait.\n\n");
    break;
  }
}

// Counter values at the previous line of "stat_frame.dat"; the counter columns print the
// change since then.
static int last_mode_use[5][MAXMODE];
static int last_intra_chroma_mode_use[4];
static int last_b8_direct_use[5][2];
static int last_bit_ctr_n;

static void stat_frame_rule(FILE *f)
{
  fprintf(f, " ");
  for (int i = 0; i < 465; i++)
    fputc('-', f);
  fprintf(f, " \n");
}

void append_frame_statistics(void)
{
  const char *name = "stat_frame.dat";
  FILE *f = fopen(name, "r");
  if (f != nullptr) {
    fclose(f);
    f = fopen(name, "a");
    if (f == nullptr) {
      snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
      report_error_and_exit(error_text, 500);
    }
  } else {
    f = fopen(name, "a");
    if (f == nullptr) {
      snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
      report_error_and_exit(error_text, 500);
    }
    stat_frame_rule(f);
    fprintf(f, "%-466s|\n",
            "|            Encoder statistics. This file is generated during first encoding session,"
            " new sessions will be appended");
    stat_frame_rule(f);
  }

  if (stat_frame_first_line) {
    fprintf(f, "|  ver   | Date  | Time  |    Sequence        |Frm | QP |P/MbInt|   Bits   |  SNRY  |  SNRU  |  SNRV  "
               "|  I4  |  I8  | I16  | IC0  | IC1  | IC2  | IC3  | PI4  | PI8  | PI16 |  P0  |  P1  |  P2  |  P3  "
               "| P1*8*| P1*4*| P2*8*| P2*4*| P3*8*| P3*4*|  P8  | P8:4 | P4*8*| P4*4*| P8:5 | P8:6 | P8:7 "
               "| BI4  | BI8  | BI16 |  B0  |  B1  |  B2  |  B3  | B0*8*| B0*4*| B1*8*| B1*4*| B2*8*| B2*4*"
               "| B3*8*| B3*4*|  B8  | B8:0 |B80*8*|B80*4*| B8:4 | B4*8*| B4*4*| B8:5 | B8:6 | B8:7 |\n");
    stat_frame_rule(f);
    stat_frame_first_line = 0;
  }

  char date[32], clock_time[32];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, sizeof date, "%m/%d/%y", &local);
  strftime(clock_time, sizeof clock_time, "%H:%M:%S", &local);

  const char *seq = input->InputFile;
  size_t len = strlen(seq);
  if (len > 20)
    seq += len - 20;

  int bits;
  if (img->frame_num == 0) {
    bits = stats->bit_ctr_I;
  } else {
    bits = stats->bit_ctr_n - last_bit_ctr_n;
    last_bit_ctr_n = stats->bit_ctr_n;
  }

  fprintf(f, "|%4s/%s", VERSION, EXT_VERSION);
  fprintf(f, "| %1.5s |", date);
  fprintf(f, " %1.5s |", clock_time);
  fprintf(f, "%20.20s|", seq);
  fprintf(f, "%3d |", frame_no);
  fprintf(f, "%3d |", img->qp);
  fprintf(f, "  %d/%d  |", input->PicInterlace, input->MbInterlace);
  fprintf(f, " %9d|", bits);
  fprintf(f, " %2.4f| %2.4f| %2.4f|", snr->psnr_y, snr->psnr_u, snr->psnr_v);

  auto mode = [&](int type, int m) { return stats->mode_use[type][m] - last_mode_use[type][m]; };
  auto col = [&](int v) { fprintf(f, " %5d|", v); };

  col(mode(I_SLICE, 9));
  col(mode(I_SLICE, 13));
  col(mode(I_SLICE, 10));
  for (int i = 0; i < 4; i++)
    col(stats->intra_chroma_mode_use[i] - last_intra_chroma_mode_use[i]);

  col(mode(P_SLICE, 9));
  col(mode(P_SLICE, 13));
  col(mode(P_SLICE, 10));
  for (int m = 0; m < 4; m++)
    col(mode(P_SLICE, m));
  for (int m = 1; m < 4; m++) {
    col(stats->mode_use_transform_8x8[P_SLICE][m]);
    col(stats->mode_use_transform_4x4[P_SLICE][m]);
  }
  col(mode(P_SLICE, 8));
  col(mode(P_SLICE, 4));
  col(stats->mode_use_transform_8x8[P_SLICE][4]);
  col(stats->mode_use_transform_4x4[P_SLICE][4]);
  for (int m = 5; m < 8; m++)
    col(mode(P_SLICE, m));

  col(mode(B_SLICE, 9));
  col(mode(B_SLICE, 13));
  col(mode(B_SLICE, 10));
  for (int m = 0; m < 4; m++)
    col(mode(B_SLICE, m));
  for (int m = 0; m < 4; m++) {
    col(stats->mode_use_transform_8x8[B_SLICE][m]);
    col(stats->mode_use_transform_4x4[B_SLICE][m]);
  }
  col(mode(B_SLICE, 8));
  const int direct_4x4 = stats->b8_direct_use[B_SLICE][0] - last_b8_direct_use[B_SLICE][0];
  const int direct_8x8 = stats->b8_direct_use[B_SLICE][1] - last_b8_direct_use[B_SLICE][1];
  col(direct_4x4 + direct_8x8);
  col(direct_8x8);
  col(direct_4x4);
  col(mode(B_SLICE, 4));
  col(stats->mode_use_transform_8x8[B_SLICE][4]);
  col(stats->mode_use_transform_4x4[B_SLICE][4]);
  for (int m = 5; m < 8; m++)
    col(mode(B_SLICE, m));
  fprintf(f, "\n");
  close_written_file(f, name);

  memcpy(last_mode_use, stats->mode_use, sizeof last_mode_use);
  memcpy(last_intra_chroma_mode_use, stats->intra_chroma_mode_use, sizeof last_intra_chroma_mode_use);
  memcpy(last_b8_direct_use, stats->b8_direct_use, sizeof last_b8_direct_use);
  for (int t = P_SLICE; t <= B_SLICE; t++)
    for (int m = 0; m < MAXMODE; m++) {
      stats->mode_use_transform_8x8[t][m] = 0;
      stats->mode_use_transform_4x4[t][m] = 0;
    }
}

// ---- Final report and summary files ----

void move_first_picture_bits(void)
{
  // Only this picture's bits move: at the start of the second intra GOP the running count
  // also holds the pictures coded since the first one, whose bits are already in the P and B
  // totals, and the bits of the first I picture are already in the I total.
  const int bits = stats->bit_ctr - stats->bit_ctr_n;
  stats->bit_ctr_I += bits;
  stats->bit_ctr = stats->bit_ctr_n;
}

// A quotient that is 0 when there is nothing to divide by (no picture coded, no time spent).
static double share(double amount, double count)
{
  return count != 0 ? amount / count : 0.0;
}

static float rate_share(float bits_per_second, int pictures)
{
  return pictures != 0 ? bits_per_second / pictures : 0.0f;
}

static const char *const dash79 = "-------------------------------------------------------------------------------\n";

static void report_date_time(char *date, size_t date_size, char *clock_time, size_t time_size)
{
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, date_size, "%m/%d/%y", &local);
  strftime(clock_time, time_size, "%H:%M:%S", &local);
}

// The last n characters of a name (all of it when shorter).
static const char *name_tail(const char *name, size_t n)
{
  const size_t len = strlen(name);
  return len > n ? name + len - n : name;
}

// The QP range of the luma bit depth, as the stored B pictures take it.
static int clip_qp(long long qp)
{
  const int lowest = input->BitDepthLuma > 8 ? -6 * (input->BitDepthLuma - 8) : 0;
  return qp < lowest ? lowest : (qp > 51 ? 51 : (int)qp);
}

static int p_slice_references(void)
{
  return input->PList0References != 0 ? input->PList0References : input->NumberReferenceFrames;
}

static int b_slice_references(int list)
{
  const int refs = list == 0 ? input->BList0References : input->BList1References;
  return refs != 0 ? refs : input->NumberReferenceFrames;
}

// The sequence type text after the label's colon.
static void print_sequence_type(FILE *f)
{
  const int b_frames = stats->successive_Bframe;
  if (b_frames != 0 && input->PyramidCoding != 0) {
    fprintf(f, " Pyramid (QP: I %d, P %d, B %d) \n", input->QPISlice, input->QPPSlice, input->QPBSlice);
  } else if (b_frames == 0) {
    if (input->SPPicturePeriodicity != 0)
      fprintf(f, " I-P-P-SP-P (QP: I %d, P %d, SP (%d, %d)) \n", input->QPISlice, input->QPPSlice,
              input->QPSPSlice, input->QPSP2Slice);
    else
      fprintf(f, " IPPP (QP: I %d, P %d) \n", input->QPISlice, input->QPPSlice);
  } else {
    const char *b = input->BReferencePictures != 0 ? "-RB" : "-B";
    char pattern[80] = "I";
    size_t len = 1;
    for (int twice = 0; twice < 2; twice++)
      for (int i = 0; i <= b_frames; i++) {
        const char *piece = i < b_frames ? b : "-P";
        for (; *piece != '\0' && len < 79; piece++)
          pattern[len++] = *piece;
      }
    pattern[len] = '\0';
    if (input->BReferencePictures != 0)
      fprintf(f, " %s (QP: I %d, P %d, RB %d) \n", pattern, input->QPISlice, input->QPPSlice,
              clip_qp(input->QPBSlice + (long long)input->BRefPicQPOffset));
    else
      fprintf(f, " %s (QP: I %d, P %d, B %d) \n", pattern, input->QPISlice, input->QPPSlice, input->QPBSlice);
  }
}

// The settings lines of the console and of "stats.dat": each label (with its leading blank)
// padded to 35 or 30 columns, then the colon.
// The console also shows the coding times between the references and the sequence type.
static void print_settings(FILE *f, int console, int coded_pictures)
{
  const int width = console ? 35 : 30;
  if (input->UseHadamard == 1)
    fprintf(f, "%-*s: Used\n", width, " Hadamard transform");
  else if (input->UseHadamard == 2)
    fprintf(f, "%-*s: Used for QPel\n", width, " Hadamard transform");
  else
    fprintf(f, "%-*s: Not used\n", width, " Hadamard transform");
  fprintf(f, "%-*s: %dx%d\n", width, " Image format", input->SourceWidth, input->SourceHeight);
  fprintf(f, "%-*s: %s\n", width, " Error robustness", input->MbLineIntraUpdate != 0 ? "On" : "Off");
  fprintf(f, "%-*s: %d\n", width, " Search range", input->SearchRange);
  fprintf(f, "%-*s: %d\n", width, " Total number of references", input->NumberReferenceFrames);
  fprintf(f, "%-*s: %d\n", width, " References for P slices", p_slice_references());
  if (stats->successive_Bframe != 0) {
    fprintf(f, "%-*s: %d\n", width, console ? " List0 references for B slices" : " List0 refs for B slices",
            b_slice_references(0));
    fprintf(f, "%-*s: %d\n", width, console ? " List1 references for B slices" : " List1 refs for B slices",
            b_slice_references(1));
  }
  if (console) {
    fprintf(f, "%-*s: %.3f sec (%.2f fps)\n", width, " Total encoding time for the seq.",
            total_coding_time / 1000.0, share(coded_pictures * 1000.0, total_coding_time));
    fprintf(f, "%-*s: %.3f sec \n", width, " Total ME time for sequence", me_time_total / 1000.0);
  }
  fprintf(f, "%-*s:", width, " Sequence type");
  print_sequence_type(f);
  fprintf(f, "%-*s: %s\n", width, " Entropy coding method", input->SymbolMode == 1 ? "CABAC" : "CAVLC");
  fprintf(f, "%-*s: (%d,%d)\n", width, " Profile/Level IDC", input->ProfileIDC, input->LevelIDC);
  if (input->RestrictSearchRange == 2)
    fprintf(f, "%-*s: none\n", width, " Search range restrictions");
  else if (input->RestrictSearchRange == 1)
    fprintf(f, "%-*s: older reference frames\n", width, " Search range restrictions");
  else
    fprintf(f, "%-*s: smaller blocks and older reference frames\n", width, " Search range restrictions");
  fprintf(f, "%-*s: %s\n", width, " RD-optimized mode decision", input->RDOptimization != 0 ? "used" : "not used");
  if (input->PartitionMode == 0)
    fprintf(f, "%-*s: 1 partition \n", width, " Data Partitioning Mode");
  else if (input->PartitionMode == 1)
    fprintf(f, "%-*s: 3 partitions \n", width, " Data Partitioning Mode");
  else
    fprintf(f, "%-*s: not supported\n", width, " Data Partitioning Mode");
  if (input->OutFileMode == 0)
    fprintf(f, "%-*s: H.264 Bit Stream File Format \n", width, " Output File Format");
  else if (input->OutFileMode == 1)
    fprintf(f, "%-*s: RTP Packet File Format \n", width, " Output File Format");
  else
    fprintf(f, "%-*s: not supported\n", width, " Output File Format");
  fprintf(f, "%-*s: %s\n", width, " Residue Color Transform", input->ResidueTransformFlag != 0 ? "used" : "not used");
}

// The bits written for one slice type, over every syntax category.
static int slice_type_bits(int t)
{
  int bits = 0;
  for (int m = 0; m < MAXMODE; m++)
    bits += stats->bit_use_mode[t][m];
  bits += stats->bit_use_header[t] + stats->bit_use_mb_type[t] + stats->bit_use_cb_pattern[t] +
          stats->bit_use_coeff_y[t] + stats->bit_use_coeff_c[t] + stats->bit_use_coeff_add1[t] +
          stats->bit_use_coeff_add2[t] + stats->bit_use_delta_quant[t] + stats->bit_use_stuffing_bits[t];
  return bits;
}

static int motion_bits(int t)
{
  static const int inter_modes[5] = {0, 1, 2, 3, 8};
  int bits = 0;
  for (int m : inter_modes)
    bits += stats->bit_use_mode[t][m];
  return bits;
}

static void print_mode_table(FILE *f, int t, int pictures)
{
  static const char *const inter_rows[5] = {"\n Mode  0  (copy)      |", "\n Mode  1  (16x16)     |",
                                            "\n Mode  2  (16x8)      |", "\n Mode  3  (8x16)      |",
                                            "\n Mode  4  (8x8)       |"};
  static const int inter_modes[5] = {0, 1, 2, 3, 8};
  for (int i = 0; i < 5; i++)
    fprintf(f, "%s  %5d         |    %8.2f     |", inter_rows[i], stats->mode_use[t][inter_modes[i]],
            share(stats->bit_use_mode[t][inter_modes[i]], pictures));
  fprintf(f, "\n Mode  5  intra 4x4   |  %5d         |-----------------|", stats->mode_use[t][9]);
  fprintf(f, "\n Mode  6  intra 8x8   |  %5d         |", stats->mode_use[t][13]);
  fprintf(f, "\n Mode  7+ intra 16x16 |  %5d         |", stats->mode_use[t][10]);
  fprintf(f, "\n Mode     intra IPCM  |  %5d         |", stats->mode_use[t][14]);
}

// One row of the bit-usage table: the I, P and B bits of a category per picture of the type.
static void print_bit_usage_row(FILE *f, const char *label, const int *per_type, int i_pictures,
                                int p_pictures, int b_pictures)
{
  fprintf(f, "%s| %10.2f     | %10.2f     | %10.2f     |\n", label, share(per_type[I_SLICE], i_pictures),
          share(per_type[P_SLICE], p_pictures), share(per_type[B_SLICE], b_pictures));
}

static void write_stats_file(float rate, int coded_pictures, int i_pictures, int p_pictures, int b_pictures)
{
  FILE *f = fopen("stats.dat", "w");
  if (f == nullptr) {
    snprintf(error_text, sizeof error_text, "Error open file %s", "stats.dat");
    report_error_and_exit(error_text, 500);
  }
  const int b_configured = stats->successive_Bframe != 0;
  fprintf(f, " -------------------------------------------------------------- \n");
  fprintf(f, "  This file contains statistics for the last encoded sequence   \n");
  fprintf(f, " -------------------------------------------------------------- \n");
  fprintf(f, " Sequence                     : %s\n", input->InputFile);
  fprintf(f, " No.of coded pictures         : %4d\n", coded_pictures);
  fprintf(f, " Freq. for encoded bitstream  : %4.0f\n", rate);
  fprintf(f, " I Slice Bitrate(kb/s)        : %6.2f\n", stats->bitrate_I / 1000);
  fprintf(f, " P Slice Bitrate(kb/s)        : %6.2f\n", stats->bitrate_P / 1000);
  if (b_configured)
    fprintf(f, " B Slice Bitrate(kb/s)        : %6.2f\n", stats->bitrate_B / 1000);
  fprintf(f, " Total Bitrate(kb/s)          : %6.2f\n", stats->bitrate / 1000);
  print_settings(f, 0, coded_pictures);
  if (input->MbInterlace != 0)
    fprintf(f, " MB Field Coding : On \n");

  fprintf(f, " ---------------------|----------------|---------------|\n");
  fprintf(f, "     Item             |     Intra      |   All frames  |\n");
  fprintf(f, " ---------------------|----------------|---------------|\n");
  fprintf(f, " SNR Y(dB)            |");
  fprintf(f, " %5.2f          |", snr->psnr_first_y);
  fprintf(f, " %5.2f         |\n", snr->psnr_avg_y);
  fprintf(f, " SNR U/V (dB)         |");
  fprintf(f, " %5.2f/%5.2f    |", snr->psnr_first_u, snr->psnr_first_v);
  fprintf(f, " %5.2f/%5.2f   |\n", snr->psnr_avg_u, snr->psnr_avg_v);
  fprintf(f, " Average quant        |");
  fprintf(f, " %5d          |", input->QPISlice < 0 ? -input->QPISlice : input->QPISlice);
  fprintf(f, " %5.2f         |\n", (float)stats->quant1 / (stats->quant0 != 0 ? stats->quant0 : 1));

  fprintf(f, "\n ---------------------|----------------|---------------|---------------|\n");
  fprintf(f, "     SNR              |        I       |       P       |       B       |\n");
  fprintf(f, " ---------------------|----------------|---------------|---------------|\n");
  fprintf(f, " SNR Y(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
          snr->psnr_by_type_y[I_SLICE], snr->psnr_by_type_y[P_SLICE], snr->psnr_by_type_y[B_SLICE]);
  fprintf(f, " SNR U(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
          snr->psnr_by_type_u[I_SLICE], snr->psnr_by_type_u[P_SLICE], snr->psnr_by_type_u[B_SLICE]);
  fprintf(f, " SNR V(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
          snr->psnr_by_type_v[I_SLICE], snr->psnr_by_type_v[P_SLICE], snr->psnr_by_type_v[B_SLICE]);

  fprintf(f, "\n ---------------------|----------------|\n");
  fprintf(f, "   Intra              |   Mode used    |\n");
  fprintf(f, " ---------------------|----------------|\n");
  fprintf(f, " Mode 0  intra 4x4    |  %5d         |\n", stats->mode_use[I_SLICE][9]);
  fprintf(f, " Mode 1  intra 8x8    |  %5d         |\n", stats->mode_use[I_SLICE][13]);
  fprintf(f, " Mode 2+ intra 16x16  |  %5d         |\n", stats->mode_use[I_SLICE][10]);
  fprintf(f, " Mode    intra IPCM   |  %5d         |\n", stats->mode_use[I_SLICE][14]);

  fprintf(f, "\n ---------------------|----------------|-----------------|\n");
  fprintf(f, "   Inter              |   Mode used    | MotionInfo bits |\n");
  fprintf(f, " ---------------------|----------------|-----------------|");
  print_mode_table(f, P_SLICE, p_pictures);
  if (b_configured && b_pictures != 0) {
    fprintf(f, "\n\n ---------------------|----------------|-----------------|\n");
    fprintf(f, "   B frame            |   Mode used    | MotionInfo bits |\n");
    fprintf(f, " ---------------------|----------------|-----------------|");
    print_mode_table(f, B_SLICE, b_pictures);
  }

  fprintf(f, "\n\n ---------------------|----------------|----------------|----------------|\n");
  fprintf(f, "  Bit usage:          |      Intra     |      Inter     |    B frame     |\n");
  fprintf(f, " ---------------------|----------------|----------------|----------------|\n");
  print_bit_usage_row(f, " Header               ", stats->bit_use_header, i_pictures, p_pictures, b_pictures);
  print_bit_usage_row(f, " Mode                 ", stats->bit_use_mb_type, i_pictures, p_pictures, b_pictures);
  fprintf(f, " Motion Info          |        ./.     | %10.2f     | %10.2f     |\n",
          share(motion_bits(P_SLICE), p_pictures), share(motion_bits(B_SLICE), b_pictures));
  print_bit_usage_row(f, " CBP Y/C              ", stats->bit_use_cb_pattern, i_pictures, p_pictures, b_pictures);
  print_bit_usage_row(f, " Coeffs. Y            ", stats->bit_use_coeff_y, i_pictures, p_pictures, b_pictures);
  print_bit_usage_row(f, " Coeffs. C            ", stats->bit_use_coeff_c, i_pictures, p_pictures, b_pictures);
  if (input->ProfileIDC == 166) {
    print_bit_usage_row(f, " Coeffs. ADDLUMA1     ", stats->bit_use_coeff_add1, i_pictures, p_pictures,
                        b_pictures);
    print_bit_usage_row(f, " Coeffs. ADDLUMA2     ", stats->bit_use_coeff_add2, i_pictures, p_pictures,
                        b_pictures);
  }
  print_bit_usage_row(f, " Delta quant          ", stats->bit_use_delta_quant, i_pictures, p_pictures, b_pictures);
  print_bit_usage_row(f, " Stuffing Bits        ", stats->bit_use_stuffing_bits, i_pictures, p_pictures,
                      b_pictures);
  fprintf(f, " ---------------------|----------------|----------------|----------------|\n");
  int totals[5];
  for (int t = 0; t < 5; t++)
    totals[t] = slice_type_bits(t);
  print_bit_usage_row(f, " average bits/frame   ", totals, i_pictures, p_pictures, b_pictures);
  fprintf(f, " ---------------------|----------------|----------------|----------------|\n");
  close_written_file(f, "stats.dat");
}

static void log_rule(FILE *f)
{
  fprintf(f, " ");
  for (int i = 0; i < 294; i++)
    fputc('-', f);
  fprintf(f, " \n");
}

static void append_log_file(float frame_rate)
{
  const char *name = "log.dat";
  FILE *f = fopen(name, "r");
  const int is_new = f == nullptr;
  if (f != nullptr)
    fclose(f);
  f = fopen(name, "a");
  if (f == nullptr) {
    snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
    report_error_and_exit(error_text, 500);
  }
  if (is_new) {
    log_rule(f);
    fprintf(f, "%-295s|\n",
            "|                   Encoder statistics. This file is generated during first encoding session,"
            " new sessions will be appended");
    log_rule(f);
    fprintf(f, "|    ver    | Date  | Time  |         Sequence             | #Img |P/MbInt| QPI| QPP| QPB| Format  "
               "|Iperiod| #B | FMES | Hdmd | S.R |#Ref | Freq |Coding|RD-opt|Intra upd|8x8Tr| SNRY 1| SNRU 1| SNRV 1"
               "| SNRY N| SNRU N| SNRV N|#Bitr I|#Bitr P|#Bitr B|#Bitr IPB|     Total Time   |      Me Time     |\n");
    log_rule(f);
  }

  char date[32], clock_time[32];
  report_date_time(date, sizeof date, clock_time, sizeof clock_time);
  fprintf(f, "|%s/%-4s", VERSION, EXT_VERSION);
  fprintf(f, "| %1.5s |", date);
  fprintf(f, " %1.5s |", clock_time);
  fprintf(f, "%30.30s|", name_tail(input->InputFile, 30));
  fprintf(f, "%5d |", input->FramesToBeEncoded);
  fprintf(f, "  %d/%d  |", input->PicInterlace, input->MbInterlace);
  fprintf(f, " %-3d|", input->QPISlice);
  fprintf(f, " %-3d|", input->QPPSlice);
  fprintf(f, " %-3d|", input->QPBSlice);
  fprintf(f, "%4dx%-4d|", input->SourceWidth, input->SourceHeight);
  fprintf(f, "  %3d  |", input->IntraPeriod);
  fprintf(f, "%3d |", stats->successive_Bframe);
  fprintf(f, input->UseFME == 1 ? "  HEX |" : "  OFF |");
  fprintf(f, input->UseHadamard == 1 ? "  ON  |" : (input->UseHadamard == 2 ? "  QPL |" : "  OFF |"));
  fprintf(f, " %3d |", input->SearchRange);
  fprintf(f, " %2d  |", input->NumberReferenceFrames);
  fprintf(f, " %5.2f|", frame_rate);
  fprintf(f, input->SymbolMode == 1 ? " CABAC|" : " CAVLC|");
  fprintf(f, "   %d  |", input->RDOptimization);
  fprintf(f, input->MbLineIntraUpdate == 1 ? "   ON    |" : "   OFF   |");
  fprintf(f, "  %d  |", input->Transform8x8Mode);
  fprintf(f, "%7.3f|", snr->psnr_first_y);
  fprintf(f, "%7.3f|", snr->psnr_first_u);
  fprintf(f, "%7.3f|", snr->psnr_first_v);
  fprintf(f, "%7.3f|", snr->psnr_avg_y);
  fprintf(f, "%7.3f|", snr->psnr_avg_u);
  fprintf(f, "%7.3f|", snr->psnr_avg_v);
  fprintf(f, "%7.0f|", stats->bitrate_I);
  fprintf(f, "%7.0f|", stats->bitrate_P);
  fprintf(f, "%7.0f|", stats->bitrate_B);
  fprintf(f, "%9.0f|", stats->bitrate);
  fprintf(f, "   %12d   |", total_coding_time);
  fprintf(f, "   %12d   |\n", me_time_total);
  close_written_file(f, name);
}

static void append_data_file(int coded_pictures, int b_pictures)
{
  const int pictures = b_pictures != 0 ? coded_pictures : input->FramesToBeEncoded;
  if (pictures == 0)
    return;
  const char *name = "data.txt";
  FILE *f = fopen(name, "a");
  if (f == nullptr) {
    snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
    report_error_and_exit(error_text, 500);
  }
  fprintf(f, "%3d %2d %2d %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5d %5d %.3f\n",
          input->FramesToBeEncoded, input->QPISlice, input->QPPSlice, snr->psnr_first_y, snr->psnr_first_u,
          snr->psnr_first_v, stats->bit_ctr_I, 0.0, 0.0, 0.0, 0, snr->psnr_avg_y, snr->psnr_avg_u,
          snr->psnr_avg_v, (stats->bit_ctr_I + stats->bit_ctr) / pictures,
          b_pictures != 0 ? stats->bit_ctr_B / b_pictures : 0, total_coding_time / 1000.0 / pictures);
  close_written_file(f, name);
}

void print_final_report(void)
{
  const int i_pictures = pictures_by_type[I_SLICE];
  int p_pictures = pictures_by_type[P_SLICE] + pictures_by_type[SP_SLICE];
  if (p_pictures < 1)
    p_pictures = 1;
  const int b_pictures = pictures_by_type[B_SLICE];
  const int coded_pictures = input->FramesToBeEncoded + b_pictures;

  const float frame_rate = (float)(stats->successive_Bframe + 1) * img->framerate / (float)(input->FrameSkip + 1);
  stats->bitrate_I = rate_share(stats->bit_ctr_I * frame_rate, coded_pictures);
  stats->bitrate_P = rate_share(stats->bit_ctr_P * frame_rate, coded_pictures);
  stats->bitrate_B = rate_share(stats->bit_ctr_B * frame_rate, coded_pictures);

  printf("%s", dash79);
  if (input->Verbose != 0) {
    printf(" Freq. for encoded bitstream       : %1.0f\n", img->framerate / (float)(input->FrameSkip + 1));
    print_settings(stdout, 1, coded_pictures);
  }

  printf("------------------ Average data all frames  -----------------------------------\n");
  if (input->Verbose != 0) {
    printf(" SNR Y(dB)                         : %5.2f\n", snr->psnr_avg_y);
    printf(" SNR U(dB)                         : %5.2f\n", snr->psnr_avg_u);
    printf(" SNR V(dB)                         : %5.2f\n", snr->psnr_avg_v);
  } else {
    printf(" Total encoding time for the seq.  : %.3f sec (%.2f fps)\n", total_coding_time / 1000.0,
           share(coded_pictures * 1000.0, total_coding_time));
  }

  float rate;
  if (b_pictures != 0) {
    const int total = stats->bit_ctr_I + stats->bit_ctr_P + stats->bit_ctr_B + stats->bit_ctr_parametersets;
    printf(" Total bits                        : %d (I %5d, P %5d, B %d NVB %d) \n", total, stats->bit_ctr_I,
           stats->bit_ctr_P, stats->bit_ctr_B, stats->bit_ctr_parametersets);
    rate = frame_rate;
    stats->bitrate = rate_share(total * rate, coded_pictures);
  } else {
    const int total = stats->bit_ctr_I + stats->bit_ctr_P + stats->bit_ctr_parametersets;
    printf(" Total bits                        : %d (I %5d, P %5d, NVB %d) \n", total, stats->bit_ctr_I,
           stats->bit_ctr_P, stats->bit_ctr_parametersets);
    rate = img->framerate / (float)(input->FrameSkip + 1);
    stats->bitrate = rate_share(total * rate, input->FramesToBeEncoded);
  }
  printf(" Bit rate (kbit/s)  @ %2.2f Hz     : %5.2f\n", rate, stats->bitrate / 1000);
  printf(" Bits to avoid Startcode Emulation : %d \n", stats->bit_use_emulation);
  printf(" Bits for parameter sets           : %d \n", stats->bit_ctr_parametersets);
  printf("%s", dash79);
  printf("Exit " ENCODER_FAMILY " %s encoder ver %s ", ENCODER_RELEASE, VERSION);
  printf("\n");

  write_stats_file(rate, coded_pictures, i_pictures, p_pictures, b_pictures);
  append_log_file(frame_rate);
  append_data_file(coded_pictures, b_pictures);

  if (input->ReportFrameStats != 0) {
    FILE *f = fopen("stat_frame.dat", "a");
    if (f == nullptr) {
      // The frame lines are a by-product; losing their closing line does not fail the run.
      snprintf(error_text, sizeof error_text, "Error open file %s  \n", "stat_frame.dat");
    } else {
      stat_frame_rule(f);
      close_written_file(f, "stat_frame.dat");
    }
  }
  // The frame lines of this run are closed; a further run counts its own changes from 0.
  memset(last_mode_use, 0, sizeof last_mode_use);
  memset(last_intra_chroma_mode_use, 0, sizeof last_intra_chroma_mode_use);
  memset(last_b8_direct_use, 0, sizeof last_b8_direct_use);
  last_bit_ctr_n = 0;
}
