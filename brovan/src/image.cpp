#include "image.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "stats_report.h"
#include "mbuffer.h"

int get_source_frame_number(void)
{
  const int F = input->FrameSkip + 1;
  if (img->b_frame_to_code == 0) {
    frame_no = (img->number - igop_start_number) * F + second_igop_frame_offset;
    if (input->LastFrameNumber && input->FramesToBeEncoded == img->number + 1)
      frame_no = input->LastFrameNumber;
  } else {
    const int base = (img->number - igop_start_number - 1) * F + second_igop_frame_offset;
    if (input->PyramidCoding)
      frame_no = base + (int)((gop_structure[img->b_frame_to_code - 1].display_no + 1) * img->b_interval);
    else
      frame_no = base + (int)(img->b_frame_to_code * img->b_interval);
  }
  return frame_no;
}

void convert_source_samples(imgpel **plane, const unsigned char *buf, int width, int height,
                            int bytes_per_sample)
{
  if (bytes_per_sample > 2)
    report_error_and_exit("Source picture has higher bit depth than imgpel data type. Please recompile "
                          "with larger data type for imgpel.",
                          500);
  if (bytes_per_sample == 1) {
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        plane[y][x] = buf[(size_t)y * width + x];
  } else {
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        const unsigned char *s = buf + 2 * ((size_t)y * width + x);
        plane[y][x] = (imgpel)(s[0] | (s[1] << 8));
      }
  }
}

// Samples above the configured bit depth would index the coder's tables past their end: they
// are clipped to the largest value of the depth, with one warning in the run.
static bool source_clip_reported = false;

static void clip_source_samples(imgpel **plane, int width, int height, int bit_depth, const char *key)
{
  const imgpel max_value = (imgpel)((1 << bit_depth) - 1);
  bool clipped = false;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      if (plane[y][x] > max_value) {
        plane[y][x] = max_value;
        clipped = true;
      }
  if (clipped && !source_clip_reported) {
    printf("Warning: source samples above %d, the largest value of %s %d, are clipped to it\n", (int)max_value,
           key, bit_depth);
    source_clip_reported = true;
  }
}

void (*close_sequence_on_source_end)(void) = NULL;

// Reads exactly count bytes; a short read means the source has ended.
static void read_source_bytes(unsigned char *buf, int64 count, int64 luma_bytes)
{
  int64 done = 0;
  while (done < count) {
    ssize_t r = read(p_in, buf + done, (size_t)(count - done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      snprintf(error_text, sizeof error_text, "ReadOneFrame: cannot read the input file %s: %s", input->InputFile,
               strerror(errno));
      report_error_and_exit(error_text, 500);
    }
    if (r == 0)
      break;
    done += r;
  }
  if (done != count) {
    // The pictures coded so far are closed into the stream first (the closing reports may use
    // error_text, so the message is kept aside); the picture store is emptied by then, so the
    // fatal exit has nothing more to flush.
    snprintf(error_text, sizeof error_text,
             "ReadOneFrame: cannot read %d bytes from input file %s, unexpected EOF?, exiting", (int)luma_bytes,
             input->InputFile);
    static char message[ERROR_TEXT_SIZE];
    memcpy(message, error_text, sizeof message);
    if (close_sequence_on_source_end != NULL)
      close_sequence_on_source_end();
    report_error_and_exit(message, -1);
  }
}

static void seek_source(int64 offset, int whence, int frame)
{
  if (lseek(p_in, (off_t)offset, whence) < 0) {
    snprintf(error_text, sizeof error_text,
             "ReadOneFrame: cannot advance file pointer in p_in beyond frame %d\n", frame);
    report_error_and_exit(error_text, -1);
  }
}

void ReadOneFrame(int FrameNoInFile, int HeaderSize, int xs, int ys, int xs_cr, int ys_cr)
{
  const int bytes_per_sample = img->pic_unit_size_on_disk / 8;
  const int64 bytes_y = (int64)xs * ys * bytes_per_sample;
  const int64 bytes_c = (int64)xs_cr * ys_cr * bytes_per_sample;
  const int64 framesize_in_bytes = bytes_y + 2 * bytes_c;

  assert(p_in != -1);

  if (lseek(p_in, (off_t)HeaderSize, SEEK_SET) != (off_t)HeaderSize)
    report_error_and_exit("ReadOneFrame: cannot fseek to (Header size) in p_in", -1);
  seek_source((int64)input->StartFrame * framesize_in_bytes, SEEK_CUR, input->StartFrame);
  seek_source((int64)FrameNoInFile * framesize_in_bytes, SEEK_CUR, FrameNoInFile + input->StartFrame);

  if (img->pic_unit_size_on_disk % 8 != 0)
    report_error_and_exit("ReadOneFrame (NOT IMPLEMENTED): pic unit size on disk must be divided by 8", -1);

  // Made once the seeks have succeeded, so a refused seek leaves nothing behind; held in a
  // file-level pointer so that the short-read exit leaves it reachable rather than leaked.
  static unsigned char *buf = nullptr;
  buf = (unsigned char *)malloc(bytes_y > 0 ? (size_t)bytes_y : 1);
  if (buf == nullptr)
    exit_out_of_memory("ReadOneFrame: buf");

  const bool rgb_order = input->RGBInput && input->YUVFormat == 3;
  const bool chroma = input->YUVFormat != 0;
  if (!rgb_order) {
    read_source_bytes(buf, bytes_y, bytes_y);
    convert_source_samples(source_frame_luma, buf, xs, ys, bytes_per_sample);
    if (chroma) {
      read_source_bytes(buf, bytes_c, bytes_y);
      convert_source_samples(source_frame_chroma[0], buf, xs_cr, ys_cr, bytes_per_sample);
      read_source_bytes(buf, bytes_c, bytes_y);
      convert_source_samples(source_frame_chroma[1], buf, xs_cr, ys_cr, bytes_per_sample);
    }
  } else {
    // Planes stored R, G, B: G is luma, B the first and R the second chroma plane.
    seek_source(framesize_in_bytes / 3, SEEK_CUR, FrameNoInFile + input->StartFrame);
    read_source_bytes(buf, bytes_y, bytes_y);
    convert_source_samples(source_frame_luma, buf, xs, ys, bytes_per_sample);
    read_source_bytes(buf, bytes_c, bytes_y);
    convert_source_samples(source_frame_chroma[0], buf, xs_cr, ys_cr, bytes_per_sample);
    seek_source(-framesize_in_bytes, SEEK_CUR, FrameNoInFile + input->StartFrame);
    read_source_bytes(buf, bytes_c, bytes_y);
    convert_source_samples(source_frame_chroma[1], buf, xs_cr, ys_cr, bytes_per_sample);
    seek_source(2 * framesize_in_bytes / 3, SEEK_CUR, FrameNoInFile + input->StartFrame);
  }
  free(buf);
  // One-byte samples cannot exceed an 8-bit range; wider ones may exceed any configured depth.
  if (bytes_per_sample == 2) {
    clip_source_samples(source_frame_luma, xs, ys, input->BitDepthLuma, "BitDepthLuma");
    if (chroma) {
      clip_source_samples(source_frame_chroma[0], xs_cr, ys_cr, input->BitDepthChroma, "BitDepthChroma");
      clip_source_samples(source_frame_chroma[1], xs_cr, ys_cr, input->BitDepthChroma, "BitDepthChroma");
    }
  }
  buf = nullptr;
}

static void pad_plane(imgpel **plane, int source_width, int source_height, int width, int height)
{
  for (int y = 0; y < source_height; y++)
    for (int x = source_width; x < width; x++)
      plane[y][x] = plane[y][source_width - 1];
  for (int y = source_height; y < height; y++)
    memcpy(plane[y], plane[y - 1], (size_t)width * sizeof(imgpel));
}

void pad_source_frame(int source_width, int source_height, int width, int height,
                      int source_width_cr, int source_height_cr, int width_cr, int height_cr)
{
  pad_plane(source_frame_luma, source_width, source_height, width, height);
  if (input->YUVFormat != 0) {
    pad_plane(source_frame_chroma[0], source_width_cr, source_height_cr, width_cr, height_cr);
    pad_plane(source_frame_chroma[1], source_width_cr, source_height_cr, width_cr, height_cr);
  }
}

// ---- Output sequence: parameter sets and the NAL units of coded pictures ----

#include <cassert>
#include <cstring>

#include "annexb.h"
#include "global.h"
#include "nalu.h"
#include "parset.h"
#include "rtp.h"
#include "slice.h"
#include "vlc.h"

int (*WriteNALU)(NalUnit *n) = NULL;

int start_output_sequence(void)
{
  switch (input->OutFileMode) {
  case 0:
    AnnexbOpenOutputFile(input->OutputFile);
    WriteNALU = AnnexbWriteNALU;
    break;
  case 1:
    RTPOpenOutputFile(input->OutputFile);
    WriteNALU = RTPWriteNALU;
    break;
  default:
    snprintf(error_text, ERROR_TEXT_SIZE, "Output File Mode %d not supported", input->OutFileMode);
    report_error_and_exit(error_text, 1);
  }

  NalUnit *sps = generate_sps_nalu();
  int bits = WriteNALU(sps);
  free_nalu(sps);

  bits = write_pps_nal_unit(bits, 0);
  if (input->GenerateMultiplePPS) {
    bits = write_pps_nal_unit(bits, 1);
    bits = write_pps_nal_unit(bits, 2);
  }
  stats->bit_ctr_parametersets_n = bits;
  return 0;
}

int write_pps_nal_unit(int bits_so_far, int id)
{
  NalUnit *pps = generate_pps_nalu(id);
  int bits = WriteNALU(pps);
  free_nalu(pps);
  return bits_so_far + bits;
}

int end_output_sequence(void)
{
  switch (input->OutFileMode) {
  case 0:
    AnnexbCloseOutputFile();
    return 1;
  case 1:
    RTPCloseOutputFile();
    return 0;
  default:
    snprintf(error_text, ERROR_TEXT_SIZE, "Output File Mode %d not supported", input->OutFileMode);
    report_error_and_exit(error_text, 1);
  }
}

int write_picture_nal_units(Picture *picture)
{
  img->currentPicture = picture;
  for (int s = 0; s < picture->slice_count; s++) {
    Slice *slice = picture->slices[s];
    for (int part = 0; part < slice->max_part_nr; part++) {
      Bitstream *currStream = slice->partArr[part].bitstream;
      assert(currStream->bits_to_go == 8);
      write_partition_nal_unit(currStream, part);
    }
  }
  return 0;
}

void write_partition_nal_unit(Bitstream *stream, int part)
{
  int capacity = slice_stream_buffer_size();
  // The header byte comes on top of the payload.
  if (capacity < stream->byte_count + 1)
    capacity = stream->byte_count + 1;
  NalUnit *n = AllocNALU(capacity);

  n->startcodeprefix_len = 4;
  n->len = stream->byte_count + 1;
  memcpy(&n->buf[1], stream->streamBuffer, stream->byte_count);

  if (img->currentPicture->idr_flag) {
    n->nal_unit_type = NALU_TYPE_IDR;
    n->nal_reference_idc = NALU_PRIORITY_HIGHEST;
  } else {
    n->nal_unit_type = input->PartitionMode ? NALU_TYPE_DPA + part : NALU_TYPE_SLICE;
    n->nal_reference_idc = img->nal_reference_idc ? NALU_PRIORITY_HIGH : NALU_PRIORITY_DISPOSABLE;
  }
  n->forbidden_bit = 0;

  stats->bit_ctr += WriteNALU(n);
  free_nalu(n);
}

// ---- Frame coding driver ----

#include <chrono>

#include "cabac.h"
#include "field_coding.h"
#include "leaky_bucket.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mv_search.h"
#include "picture_coding.h"
#include "picture_lines.h"
#include "psnr.h"
#include "ratectl.h"
#include "rd_picture.h"
#include "sei.h"

// POC type 2 needs decoding order to be output order: the previous picture's source frame
// and the run of non-reference pictures since the last reference.
static int poc2_previous_frame_no = -1;
static int poc2_non_reference_run;

// Wall-clock milliseconds, as seconds and milliseconds of the clock.
static long long clock_ms(void)
{
  using namespace std::chrono;
  const long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms;
}

void select_frame_source_planes(void)
{
  source_luma = source_frame_luma;
  source_chroma = source_frame_chroma;
}

void set_picture_format_from_sps(void)
{
  enc_picture->chroma_format_idc = active_sps->chroma_format_idc;
  enc_picture->frame_mbs_only_flag = active_sps->frame_mbs_only_flag;
  enc_picture->frame_cropping_flag = active_sps->frame_cropping_flag;
  if (active_sps->frame_cropping_flag) {
    enc_picture->frame_crop_left_offset = active_sps->frame_cropping_rect_left_offset;
    enc_picture->frame_crop_right_offset = active_sps->frame_cropping_rect_right_offset;
    enc_picture->frame_crop_top_offset = active_sps->frame_cropping_rect_top_offset;
    enc_picture->frame_crop_bottom_offset = active_sps->frame_cropping_rect_bottom_offset;
  } else {
    enc_picture->frame_crop_left_offset = enc_picture->frame_crop_right_offset = 0;
    enc_picture->frame_crop_top_offset = enc_picture->frame_crop_bottom_offset = 0;
  }
}

static int changed_qp(int base, int changed)
{
  return input->ChangeQPStart >= 1 && img->display_number >= input->ChangeQPStart ? changed : base;
}

void set_picture_qp(void)
{
  if (img->b_frame_to_code != 0) {
    if (input->PyramidCoding == 3) {
      img->qp = gop_structure[img->b_frame_to_code - 1].slice_qp;
    } else if (!input->RateControlEnable) {
      const bool changed = input->ChangeQPStart >= 1 && img->display_number >= input->ChangeQPStart;
      const int base = changed ? input->ChangeQPB : input->QPBSlice;
      img->qp = base;
      if (img->nal_reference_idc) {
        // The sum is taken wide before it is clipped, to the QP range of the luma bit depth (above
        // 8 bits it reaches below 0, lossless among it).
        const long long q = base + (long long)(changed ? input->ChangeQPBSRefOffset : input->BRefPicQPOffset);
        const int lowest = -img->qp_bd_offset_luma;
        img->qp = q < lowest ? lowest : q > 51 ? 51 : (int)q;
      }
    }
    return;
  }
  if (!input->RateControlEnable) {
    if (img->type == I_SLICE)
      img->qp = changed_qp(input->QPISlice, input->ChangeQPI);
    else
      img->qp = changed_qp(input->QPPSlice, input->ChangeQPP);
    if (img->type == SP_SLICE) {
      img->qp = input->QPSPSlice;
      img->qpsp = input->QPSP2Slice;
    }
  }
}

void reset_picture_position(void)
{
  img->current_mb_nr = 0;
  img->current_slice_nr = 0;
  stats->bit_picture = 0;
  img->mb_x = img->mb_y = img->block_x = img->block_y = 0;
  img->pix_x = img->pix_y = img->pix_c_x = img->pix_c_y = 0;
  img->opix_x = img->opix_y = img->opix_c_x = img->opix_c_y = 0;
}

double gop_b_interval(void)
{
  if (input->PyramidCoding == 3)
    return 1.0;
  // The gap before a last anchor at LastFrameNumber is shorter than the others; spacing its
  // pictures by the regular interval would put the last of them on the anchor's own source
  // frame and order count.
  if (input->LastFrameNumber && img->number + 1 == input->FramesToBeEncoded) {
    const int previous_anchor =
        second_igop_frame_offset + (img->number - igop_start_number - 1) * (input->FrameSkip + 1);
    const int gap = input->LastFrameNumber - previous_anchor;
    if (gap > 0 && gap < input->FrameSkip + 1)
      return gap / (input->NumberBFrames + 1.0);
  }
  return (double)(input->FrameSkip + 1) / (input->NumberBFrames + 1);
}

void prepare_frame_parameters(void)
{
  reset_picture_position();
  for (int i = 0; i < img->FrameSizeInMbs; i++)
    img->mb_data[i].slice_nr = -1;

  if (img->b_frame_to_code != 0) {
    const int F = input->FrameSkip + 1;
    const int previous_anchor = second_igop_frame_offset + (img->number - igop_start_number - 1) * F;
    int next_anchor = second_igop_frame_offset + (img->number - igop_start_number) * F;
    if (input->LastFrameNumber && img->number + 1 == input->FramesToBeEncoded)
      next_anchor = input->LastFrameNumber;
    img->b_interval = gop_b_interval();
    if (input->PyramidCoding)
      img->display_number = previous_anchor +
          (int)(img->b_interval * (gop_structure[img->b_frame_to_code - 1].display_no + 1));
    else
      img->display_number = previous_anchor + (int)(img->b_frame_to_code * img->b_interval);
    if (img->display_number > next_anchor - 1)
      img->display_number = next_anchor - 1;

    set_picture_qp();
  } else {
    prepare_anchor_parameters();
  }

  if (img->pic_order_cnt_type == 1)
    set_poc_type1_delta();

  AdvanceSubseqInfo(img->layer);
  SetSceneInformation(0, 0, 0, -1);
  img->no_output_of_prior_pics_flag = 0;
  img->long_term_reference_flag = 0;
  img->dec_ref_pic_marking_buffer = nullptr;
}

// A decoder derives the order count of type 1 from frame_num, the reference flag and the
// cycle offsets of the sequence parameter set; delta_pic_order_cnt[0] carries the rest. Deriving
// it the decoder's way keeps every GOP structure right, pyramids with non-reference pictures
// after reference pictures included.
static int poc1_prev_frame_num;
static int poc1_prev_frame_num_offset;

void set_poc_type1_delta(void)
{
  const int max_frame_num = 1 << (log2_max_frame_num_minus4 + 4);
  // As encode_picture_slices decides: neither an SP picture nor an inner picture of a GOP is
  // ever an IDR picture.
  const int idr = img->number == igop_start_number ||
                  (input->IDRIntraEnable && img->b_frame_to_code == 0 &&
                   (img->type == I_SLICE || img->type == SI_SLICE));
  int offset = 0;
  if (!idr)
    offset = poc1_prev_frame_num > img->frame_num ? poc1_prev_frame_num_offset + max_frame_num
                                                  : poc1_prev_frame_num_offset;
  poc1_prev_frame_num = img->frame_num;
  poc1_prev_frame_num_offset = offset;

  int abs_frame_num = img->num_ref_frames_in_pic_order_cnt_cycle ? offset + img->frame_num : 0;
  if (img->nal_reference_idc == 0 && abs_frame_num > 0)
    abs_frame_num--;
  int expected = 0;
  if (abs_frame_num > 0) {
    // One entry per cycle.
    expected = ((abs_frame_num - 1) / 1) * img->offset_for_ref_frame[0] + img->offset_for_ref_frame[0];
  }
  if (img->nal_reference_idc == 0)
    expected += img->offset_for_non_ref_pic;
  img->delta_pic_order_cnt[0] = img->toppoc - expected;
}

void prepare_anchor_parameters(void)
{
  img->display_number = (img->number - igop_start_number) * (input->FrameSkip + 1) + second_igop_frame_offset;
  if (input->LastFrameNumber && img->number + 1 == input->FramesToBeEncoded)
    img->display_number = input->LastFrameNumber;
  set_picture_qp();

  img->previous_intra_update_row = img->intra_update_row;
  if (input->MbLineIntraUpdate > 0)
    img->intra_update_row = ((img->number - igop_start_number) / input->MbLineIntraUpdate) % (img->height / 16);
}

void encode_as_frame(Picture *picture, int pass)
{
  img->structure = FRAME;
  img->PicSizeInMbs = img->FrameSizeInMbs;

  StorablePicture *p = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
  if (pass == 0)
    enc_frame_picture = p;
  else if (pass == 1)
    enc_frame_picture2 = p;
  else
    enc_frame_picture3 = p;
  p->poc = img->framepoc;
  img->ThisPOC = img->framepoc;
  p->top_poc = img->toppoc;
  p->bottom_poc = img->bottompoc;
  p->frame_poc = img->framepoc;
  p->pic_num = img->frame_num;
  p->frame_num = img->frame_num;
  p->coded_frame = 1;
  img->MbaffFrameFlag = p->MbaffFrameFlag = input->MbInterlace != 0;

  enc_picture = p;
  set_picture_format_from_sps();

  stats->em_prev_bits_frame = 0;
  stats->em_prev_bits = &stats->em_prev_bits_frame;
  img->fld_flag = 0;

  encode_picture_slices(picture);

  picture->bits_per_picture = coded_picture_bits(picture);

  compute_distortion();
  picture->distortion_y = snr->psnr_y;
  picture->distortion_u = snr->psnr_u;
  picture->distortion_v = snr->psnr_v;
}

// Reads and pads the source frame of the picture once its parameters are set.
static void read_frame_source(void)
{
  select_frame_source_planes();
  prepare_frame_parameters();

  frame_no = get_source_frame_number();
  ReadOneFrame(frame_no, input->InputHeaderLength, input->SourceWidth, input->SourceHeight,
               input->source_width_cr, input->source_height_cr);
  pad_source_frame(input->SourceWidth, input->SourceHeight, img->width, img->height,
                   input->source_width_cr, input->source_height_cr, img->width_cr, img->height_cr);
}

// The picture's direct mode, deblocking and rounding settings from the configuration.
static void set_frame_coding_tools(void)
{
  img->direct_spatial_mv_pred_flag = input->DirectModeType;
  img->loop_filter_disable_idc = input->LoopFilterDisable;
  img->loop_filter_alpha_c0_offset = input->LoopFilterAlphaC0Offset;
  img->loop_filter_beta_offset = input->LoopFilterBetaOffset;
  img->adaptive_rounding = input->AdaptiveRounding;
}

// PicInterlace 1: the picture is coded as a field pair, its line showing the frame's type and
// the top field's QP; returns the type the pair was coded with.
static int code_field_pair_only(int frame_type)
{
  int coded_type;
  img->field_picture = 1;
  img->rc_field_control = 1;
  encode_as_field_pair(top_pic, bottom_pic);
  coded_type = img->type;
  img->rc_frame_chosen = 0;
  img->fld_flag = 1;
  img->type = frame_type;
  img->qp = top_pic->slices[0]->qp;
  return coded_type;
}

// The frame coding, under the RD picture decision where configured; with PicInterlace 2 it
// competes with a field pair. Returns the type the kept coding was coded with.
static int code_frame_or_choose_field_pair(int frame_type)
{
  int coded_type = frame_type;
  img->field_picture = 0;
  img->rc_field_control = 0;
  if (input->RateControlEnable)
    rc_start_frame_picture();
  if (input->GenerateMultiplePPS)
    active_pps = pps_table[0];
  // The field pair starts from the state the frame coding started from, and the frame, when
  // it wins, leaves the state its own coding left.
  PictureDecisionState before_frame, after_frame;
  if (input->PicInterlace == 2)
    save_picture_decision_state(&before_frame);
  const bool rd_decision = input->RDPictureDecision && (input->RDPictureIntra || img->type != I_SLICE);
  if (rd_decision)
    rd_picture_start();
  encode_as_frame(frame_pic, 0);
  if (rd_decision)
    rd_picture_decision();
  // Without the adaptive choice the frame is the coding kept (MBAFF frames included).
  if (input->PicInterlace != 2)
    img->rc_frame_chosen = 1;
  img->fld_flag = 0;
  if (input->PicInterlace == 2) {
    // The frame coding that competes with the field pair is the one the RD picture decision
    // kept; the pair is coded like the first frame coding, with PPS 0.
    Picture *const frame_codings[3] = {frame_pic, frame_pic_pass1, frame_pic_pass2};
    Picture *const frame = frame_codings[img->rd_pass];
    PictureParameterSet *const frame_pps = active_pps;
    save_picture_decision_state(&after_frame);
    restore_picture_decision_state(&before_frame);
    if (input->GenerateMultiplePPS)
      active_pps = pps_table[0];
    img->field_picture = 1;
    img->rc_field_control = 1;
    encode_as_field_pair(top_pic, bottom_pic);
    coded_type = img->type;
    img->fld_flag = choose_frame_or_field(frame, top_pic, bottom_pic);
    img->rc_frame_chosen = !img->fld_flag;
    copy_frame_field_context_models(img->fld_flag);
    if (img->fld_flag) {
      img->type = frame_type;
      img->qp = top_pic->slices[0]->qp;
      img->rd_pass = 0;  // no frame coding is kept
    } else {
      restore_picture_decision_state(&after_frame);
      active_pps = frame_pps;
      coded_type = img->type;
      img->field_picture = 0;
      img->PicSizeInMbs = img->FrameSizeInMbs;
      enc_picture = kept_frame_picture();
    }
  }
  return coded_type;
}

// Writes the NAL units of the coding that was kept.
static void write_kept_coding(void)
{
  snr->psnr_y = snr->psnr_u = snr->psnr_v = 0;
  select_frame_source_planes();
  if (img->fld_flag) {
    write_picture_nal_units(top_pic);
    write_picture_nal_units(bottom_pic);
  } else if (input->RDPictureDecision && img->rd_pass == 2) {
    write_picture_nal_units(frame_pic_pass2);
  } else if (input->RDPictureDecision && img->rd_pass == 1) {
    write_picture_nal_units(frame_pic_pass1);
  } else {
    write_picture_nal_units(frame_pic);
  }
}

static void free_coding_records(void)
{
  Picture *records[5] = {frame_pic, frame_pic_pass1, frame_pic_pass2, top_pic, bottom_pic};
  for (Picture *r : records)
    if (r != nullptr)
      free_picture_slices(r);
}

// Puts the kept coding into the decoded picture buffer and frees the others.
static void store_kept_coding(void)
{
  // The frame codings the RD picture decision did not keep go; so does the kept one when the
  // field pair wins.
  StorablePicture *const frame = kept_frame_picture();
  StorablePicture *const passes[3] = {enc_frame_picture, enc_frame_picture2, enc_frame_picture3};
  for (StorablePicture *p : passes)
    if (p != frame)
      free_storable_picture(p);
  if (input->PicInterlace == 2 && img->fld_flag) {
    store_picture_in_dpb(enc_bottom_picture);
    free_storable_picture(frame);
  } else if (input->PicInterlace == 2) {
    // The top field was stored while the pair was coded; the frame takes its place.
    replace_top_pic_with_frame(frame);
    free_storable_picture(enc_bottom_picture);
    enc_bottom_picture = nullptr;
  } else if (img->fld_flag) {
    store_picture_in_dpb(enc_bottom_picture);
  } else {
    store_picture_in_dpb(frame);
  }
  enc_frame_picture = nullptr;
  enc_frame_picture2 = enc_frame_picture3 = nullptr;
  // The line of an IDR field pair names the pair by its first field.
  if (img->fld_flag)
    img->currentPicture = top_pic;
}

// POC type 2 derives the order from the decoding order: pictures out of order, or two
// non-reference pictures in a row, cannot be coded with it.
static void check_poc_type2_order(void)
{
  if (img->pic_order_cnt_type == 2) {
    if (img->nal_reference_idc)
      poc2_non_reference_run = 0;
    else
      poc2_non_reference_run++;
    if (frame_no < poc2_previous_frame_no || poc2_non_reference_run > 1)
      report_error_and_exit("POC type 2 (PicOrderCntType 2) cannot be applied for the coding pattern where the "
                            "encoding /decoding order of pictures are different from the output order.\n",
                            -1);
    poc2_previous_frame_no = frame_no;
  }
}

// The picture's line in the report and its bits in the statistics of its type.
static void report_picture(int elapsed, int picture_bits)
{
  me_time = me_time_frame;
  if (stats->bit_ctr_parametersets_n != 0)
    print_nvb_line(elapsed, me_time);
  if (img->number == igop_start_number) {
    print_first_picture_line(elapsed, me_time);
    move_first_picture_bits();
  } else {
    switch (img->type) {
    case I_SLICE:
      stats->bit_ctr_I += picture_bits;
      print_i_picture_line(elapsed, me_time);
      break;
    case SP_SLICE:
      stats->bit_ctr_P += picture_bits;
      print_sp_picture_line(elapsed, me_time);
      break;
    case B_SLICE:
      stats->bit_ctr_B += picture_bits;
      if (img->nal_reference_idc > 0)
        print_rb_picture_line(elapsed, me_time);
      else
        print_b_picture_line(elapsed, me_time);
      break;
    default:
      stats->bit_ctr_P += picture_bits;
      print_p_picture_line(elapsed, me_time);
      break;
    }
  }
  if (input->Verbose == 0)
    printf("Completed Encoding Frame %05d.\r", frame_no);
  fflush(stdout);
}

int encode_current_frame(void)
{
  me_time = 0;
  me_time_frame = 0;
  img->rd_pass = 0;
  enc_frame_picture = enc_frame_picture2 = enc_frame_picture3 = nullptr;
  const long long start = clock_ms();

  if (input->ResendPPS && img->number != 0) {
    stats->bit_ctr_parametersets_n = write_pps_nal_unit(0, 0);
    stats->bit_ctr_parametersets += stats->bit_ctr_parametersets_n;
  }

  read_frame_source();
  set_frame_coding_tools();

  pictures_by_type[img->type] += 1;

  // The line of a field pair shows the frame's type and QP (the bottom field of an I frame
  // may be a P field).
  const int frame_type = img->type;
  const int coded_type = input->PicInterlace == 1 ? code_field_pair_only(frame_type)
                                                  : code_frame_or_choose_field_pair(frame_type);

  // A P picture that the RD picture decision keeps as an I picture counts as one.
  if (img->type != frame_type) {
    pictures_by_type[frame_type]--;
    pictures_by_type[img->type]++;
  }

  stats->bit_use_emulation += img->fld_flag ? stats->em_prev_bits_field : stats->em_prev_bits_frame;

  write_kept_coding();

  free_coding_records();
  if (input->RateControlEnable)
    rc_after_picture_output(stats->bit_ctr - stats->bit_ctr_n, coded_type);

  if (input->Verbose != 0)
    compute_psnr();
  else
    snr->psnr_y = snr->psnr_u = snr->psnr_v = 0;

  const int elapsed = (int)(clock_ms() - start);
  total_coding_time += elapsed;

  store_kept_coding();

  const int picture_bits = stats->bit_ctr - stats->bit_ctr_n;
  append_frame_bits(picture_bits);

  check_poc_type2_order();

  report_picture(elapsed, picture_bits);

  stats->bit_ctr_n = stats->bit_ctr;
  if (input->RateControlEnable)
    rc_after_picture_line(picture_bits, coded_type);
  stats->bit_ctr_parametersets_n = 0;
  return img->number != igop_start_number;
}
