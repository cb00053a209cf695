/*
 * Runs one encoding from configuration to the final report. Start-up builds the parameter sets,
 * picture stores, context memory and search buffers, and opens the output sequence. The frame loop
 * then handles one anchor at a time: set_anchor_state fixes its order counts, type and layer, the
 * anchor is coded, and the pictures between anchors follow. The steps share the globals img, input
 * and stats, and some of them change input while the loop runs, so their order matters. A source
 * that ends early leaves through close_sequence_on_input_end, which shares the closing helpers
 * with the normal end.
 */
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
#include "stats_report.h"

// Set once start-up has opened the output sequence: from then on there is a sequence to close.
static int sequence_open;

// Uses a cycle of one reference frame. With B pictures as non-references, an anchor advances the
// expected count by two for itself and for each B picture, and a B picture is counted back from
// there: NumberBFrames 2 gives offsets 6 and -4, so after an anchor at 6 the first B starts at 2.
// Must run before the parameter sets are generated.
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

// Two levels need more than level_idc: 11 with constrained_set3_flag set is level 1b and takes the
// index below plain 1.1, and 42 is split by profile_idc at 88. Values without a case share index
// 16.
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

// Called after the anchor is coded, while the loop can still be extended. With 10 anchors,
// FrameSkip 1 and 5 more requested, the new GOP starts at number 10, its frame offset is 9 * 2 + 1
// = 19 and the total becomes 15. The start and the offset need the old total, so they are taken
// before it grows; the flag stops a second extension.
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
  // Order counts restart at a periodic intra picture only when it is coded as IDR; otherwise they
  // run on from the start of the intra GOP. FrameSkip 2 gives a step of 6, so k = 3 yields a top
  // count of 18 and, with interlace tools on, a bottom count of 19.
  const int idr_period = input->IntraPeriod && input->IDRIntraEnable;
  const int position = img->number - igop_start_number;
  const int k = idr_period ? position % input->IntraPeriod : position;
  img->toppoc = k * (2 * input->FrameSkip + 2);
  img->bottompoc = (input->PicInterlace || input->MbInterlace) ? img->toppoc + 1 : img->toppoc;
  img->framepoc = img->toppoc < img->bottompoc ? img->toppoc : img->bottompoc;

  const unsigned max_frame_num = 1u << (log2_max_frame_num_minus4 + 4);
  // When pictures between anchors can be references, the number continues from the last
  // img->frame_num instead of following the anchor count. The first two anchors still take the
  // plain count. Both branches wrap at max_frame_num.
  if ((input->BReferencePictures || input->PyramidCoding) && input->NumberBFrames && img->number >= 2) {
    unsigned f = (unsigned)img->frame_num + 1;
    // An IDR picture (the start of an intra GOP, or a periodic IDR) restarts the count.
    if (position == 0 || (idr_period && k == 0))
      f = 0;
    img->frame_num = (int)(f % max_frame_num);
  } else {
    img->frame_num = (int)((unsigned)k % max_frame_num);
  }
  // With B pictures as references the expected count moves by just 2 for a reference frame, so the
  // anchor adds 2 for each B picture it jumps over: 3 of them give 6.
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

// The order counts come first because the last-gap rule corrects them, and the type must be known
// before the rate-control test.
void set_anchor_state(void)
{
  img->nal_reference_idc = 1;
  set_anchor_order();
  choose_picture_type();

  // The last anchor is moved onto LastFrameNumber and the B pictures before it are reduced to
  // those that fit. With FrameSkip 2, 2 B pictures and LastFrameNumber 10, anchor 4 would have
  // count 24; step is 1, NumberBFrames becomes (10 - 9) / 1 - 1 = 0, the correction is 2 * (0 - 2)
  // = -4 and the count ends at 20, twice the frame number.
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

  // Placed after the last-gap rule so that the GOP is sized with the NumberBFrames that rule may
  // have changed.
  if (img->type == I_SLICE && input->RateControlEnable)
    begin_rate_control_gop();
  // With 2 enhancement frames in a sub-sequence, positions 0, 3 and 6 are in layer 0 and those
  // between in layer 1. With none, the remainder is 0 and the anchor stays in layer 0.
  const int n_layers = input->NumberFramesInEnhancementLayerSubSequence + 1;
  img->layer = (img->number - igop_start_number) % n_layers != 0 ? 1 : 0;
}

// Frees what start-up made for the coding itself (shared by the normal end and the end on a
// short source).
static void close_files_and_coders(void)
{
  // The order matters: pictures still held in the decoded picture buffer are written by flush_dpb,
  // so the reconstruction file has to stay open until after it.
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
  // The UseFME and RateControlEnable tests repeat those of start-up, so these options must keep
  // their values during the run or the buffers and their release no longer match.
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
  close_sequence_on_source_end = close_sequence_on_input_end;
  // A descriptor of -1 means not open; the closing code and the banner test for it, so it is set
  // before configuration can open a file or fail.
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

  // Rounds up, so that the last anchor reaches LastFrameNumber even off the regular grid: 10 with
  // FrameSkip 2 gives (10 + 2) / 3 + 1 = 5 anchors, at frames 0, 3, 6, 9 and 10.
  if (input->LastFrameNumber > 0)
    input->FramesToBeEncoded = (input->LastFrameNumber + input->FrameSkip) / (input->FrameSkip + 1) + 1;
  // set_anchor_state may shrink input->NumberBFrames later and needs this starting value for its
  // order count correction.
  initial_number_b_frames = input->NumberBFrames;
  scale_frame_counts_for_subsequences();

  stats->bit_ctr_parametersets_n = 0;
  start_output_sequence();
  sequence_open = 1;
  stats->bit_ctr_parametersets += stats->bit_ctr_parametersets_n;

  igop_start_number = 0;
  alloc_luma_add_candidates();

  // The limit is read afresh on each pass, which is how begin_second_intra_gop prolongs the loop
  // from inside it.
  for (img->number = 0; img->number < input->FramesToBeEncoded; img->number++) {
    set_anchor_state();

    encode_current_frame();

    if (img->type == I_SLICE && input->EnableOpenGOP)
      img->open_gop_poc = img->ThisPOC;
    if (input->ReportFrameStats)
      append_frame_statistics();
    // The inner pictures are coded after the anchor that follows them in display order, so that
    // they can predict from it.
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
  // Cleared before the closing work, so that another call during it returns at once instead of
  // closing everything twice.
  sequence_open = 0;
  input->FramesToBeEncoded = img->number - 1;
  close_files_and_coders();
  if (input->ReportFrameStats)
    append_frame_statistics();
  print_final_report();
  free_pictures_of_run(0);
  release_after_report(0);
}

// Runs before brovan_main derives the frame count from LastFrameNumber, so the counts shown are
// those from before that step. The reconstruction line is left out when no such file is open.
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
