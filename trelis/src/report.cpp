/*
 * Compares decoded pictures with a reference file and writes the closing statistics of a run.
 * find_snr works out which frame of the file belongs to a picture, loads it into the shared
 * reference planes, sums the squared errors through the img->quad table and folds the resulting
 * PSNR into the SnrRecord. write_final_report then puts the first and average values on the
 * console, in log.dec and in dataDec.txt, so it belongs after the last measurement. The reference
 * planes and the table must have been allocated for the active sequence, otherwise a picture is
 * passed over.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "../../common/chroma_format.h"
#include "buffers.h"
#include "mbuffer.h"
#include "parset.h"

// Unpacks tightly packed rows, low byte first, whatever the byte order of the machine: the bytes
// 0x34 0x12 become 0x1234. The buffer must hold size_x * size_y samples of the given size, and the
// plane at least as many rows and columns.
void read_reference_plane(imgpel **plane, const byte *buf, int size_x, int size_y, int symbol_size_in_bytes)
{
  for (int i = 0; i < size_y; i++)
    for (int j = 0; j < size_x; j++) {
      const byte *b = &buf[(i * size_x + j) * symbol_size_in_bytes];
      int v = 0;
      for (int k = symbol_size_in_bytes - 1; k >= 0; k--)
        v = (v << 8) | b[k];
      plane[i][j] = (imgpel)v;
    }
}

// Squared error of a plane; reference samples beyond the largest sample value count with
// the error of the largest one the table holds.
static int64 plane_error(imgpel **decoded, imgpel **reference, int width, int height, int max_value)
{
  // 32 bits would not do: a 1920x1080 plane of 8-bit samples can reach 65025 * 2073600, about 135
  // billion.
  int64 sum = 0;
  for (int i = 0; i < height; i++)
    for (int j = 0; j < width; j++) {
      int diff = abs((int)decoded[i][j] - (int)reference[i][j]);
      if (diff > max_value)
        diff = max_value;
      sum += img->quad[diff];
    }
  return sum;
}

// If each 8-bit sample is off by one, the error equals the sample count and the result is 10 *
// log10(65025), about 48.13 dB. A perfect match has no finite value and yields 0, which also
// enters the averages as 0.
static float psnr(double max_squared, int samples, int64 error)
{
  if (error == 0 || samples == 0)
    return 0.0f;
  return (float)(10.0 * log10(max_squared * samples / (double)error));
}

// p_ref is a file descriptor, and the file holds raw planar frames of the cropped size. The
// function needs an active SPS, since it reads it without a test.
void find_snr(SnrRecord *snr, StorablePicture *p, int p_ref)
{
  int symbol_size_in_bytes = img->sample_bits_on_disk / 8;
  double max_y = (double)img->max_sample_value * img->max_sample_value;
  double max_uv = (double)img->max_sample_value_uv * img->max_sample_value_uv;

  int frame_no;
  if (active_sps->mb_adaptive_frame_field_flag)
    frame_no = p->poc / inp->poc_scale;
  else
    // Only scales 1 and 2 give a divisor above 0 here; larger scales count frames by POC.
    frame_no = p->poc / (3 - inp->poc_scale > 0 ? 3 - inp->poc_scale : 1);

  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  int crop_left_cr = 0, crop_right_cr = 0, crop_top_cr = 0, crop_bottom_cr = 0;
  int fmo = p->frame_mbs_only_flag;
  if (p->frame_cropping_flag) {
    int f = p->chroma_format_idc & 3;
    // Luma is cropped in chroma units times the subsampling factors. For a 4:2:0 sequence with
    // frame_mbs_only_flag 1, a bottom offset of 4 removes 8 luma rows, turning 1088 into 1080;
    // with the flag at 0 an offset of 2 does the same.
    crop_left = SubWidthC[f] * p->frame_cropping_rect_left_offset;
    crop_right = SubWidthC[f] * p->frame_cropping_rect_right_offset;
    crop_top = SubHeightC[f] * (2 - fmo) * p->frame_cropping_rect_top_offset;
    crop_bottom = SubHeightC[f] * (2 - fmo) * p->frame_cropping_rect_bottom_offset;
    crop_left_cr = p->frame_cropping_rect_left_offset;
    crop_right_cr = p->frame_cropping_rect_right_offset;
    crop_top_cr = (2 - fmo) * p->frame_cropping_rect_top_offset;
    crop_bottom_cr = (2 - fmo) * p->frame_cropping_rect_bottom_offset;
  }
  int size_x = p->size_x - crop_left - crop_right;
  int size_y = p->size_y - crop_top - crop_bottom;
  int size_x_cr, size_y_cr;
  // When write_uv is set, a picture without chroma still has two quarter-size planes counted in
  // its file frame. They enter the frame size and so the seek position, but are not compared.
  if (p->chroma_format_idc == YUV400) {
    size_x_cr = inp->write_uv ? size_x / 2 : 0;
    size_y_cr = inp->write_uv ? size_y / 2 : 0;
  } else {
    size_x_cr = p->size_x_cr - crop_left_cr - crop_right_cr;
    size_y_cr = p->size_y_cr - crop_top_cr - crop_bottom_cr;
  }
  // A frame of an earlier sequence, written after another SPS has become active, may not fit
  // the reference planes, which have the new size: it is not measured.
  const GlobalBufferSizes &made = global_buffer_sizes;
  // The chroma conditions apply just to pictures that have chroma, so a 4:0:0 picture needs no
  // chroma reference planes. Returning here leaves the frame numbering and the statistics
  // untouched.
  if (size_x > made.width || size_y > made.height || ref_plane_y == nullptr || img->quad == nullptr ||
      (p->chroma_format_idc != YUV400 &&
       (ref_planes_uv == nullptr || size_x_cr > made.width_cr || size_y_cr > made.height_cr)))
    return;

  // For 1920x1080 in 4:2:0 with one byte a sample this is 2073600 + 2 * 518400 = 3110400 bytes.
  // The casts keep the products in 64 bits.
  int64 framesize_in_bytes =
      ((int64)size_x * size_y + 2 * (int64)size_x_cr * size_y_cr) * symbol_size_in_bytes;

  // A frame number 0 after any measured frame starts a new IDR period. Testing only
  // snr_max_frame would miss IDR pictures that follow each other directly (the largest number
  // stays 0), and every one of them would be measured against the first reference frame.
  if (frame_no == 0 && (img->snr_max_frame != 0 || img->snr_frame_measured))
    img->snr_frame_offset = img->snr_max_frame + 1;
  img->snr_frame_measured = 1;
  if (img->snr_frame_offset + frame_no > img->snr_max_frame)
    img->snr_max_frame = img->snr_frame_offset + frame_no;
  // Numbers run on across IDR periods: if the first period ended at 9, the next starts with offset
  // 10, and its frame 3 is frame 13 of the file.
  snr_frame_number = img->snr_frame_offset + frame_no;

  // A reference file shorter than the output holds nothing to compare the pictures beyond its
  // end with: they are not measured, and read as without a reference file.
  struct stat reference_stat;
  // The size test applies to regular files, as st_size tells nothing useful for a pipe. With
  // frames of 3110400 bytes, frame 2 needs a file of at least 9331200 bytes.
  if (fstat(p_ref, &reference_stat) == 0 && S_ISREG(reference_stat.st_mode) &&
      (int64)reference_stat.st_size < framesize_in_bytes * (snr_frame_number + 1)) {
    if (!img->snr_reference_end_reported) {
      fprintf(stderr, "Warning: the reference file %s ends after %lld frames: from frame %d on, pictures beyond "
              "its end are not compared\n",
              inp->reference_file, (long long)((int64)reference_stat.st_size / framesize_in_bytes), snr_frame_number);
      img->snr_reference_end_reported = 1;
    }
    snr->snr_y = snr->snr_u = snr->snr_v = 0.0f;
    // The averages below subtract this count, so pictures past the end of the file do not pull
    // them down.
    snr->frames_not_compared++;
    return;
  }

  // The extra byte keeps the request above zero, since malloc(0) may return null and would look
  // like a lack of memory. The chroma planes reuse this buffer, which relies on their being no
  // larger than luma.
  byte *buf = (byte *)malloc((size_t)size_x * size_y * symbol_size_in_bytes + 1);
  if (buf == nullptr)
    exit_out_of_memory("find_snr: buf");

  unsigned matrix = active_sps->vui_seq_parameters.matrix_coefficients;
  // Seeking from the start of the file makes the result independent of where the last call left
  // the position.
  if (lseek(p_ref, (off_t)(framesize_in_bytes * snr_frame_number), SEEK_SET) == -1) {
    fprintf(stderr, "Error in seeking frame number: %d\n", snr_frame_number);
    free(buf);
    return;
  }
  // Matrix 0 marks RGB material, whose file frame holds the first decoded plane in its second
  // third. With three equal planes of S bytes, reading starts at S, and the next plane follows at
  // 2S.
  if (matrix == 0)
    lseek(p_ref, (off_t)(framesize_in_bytes / 3), SEEK_CUR);

  // A short read compares the missing samples with zeros.
  size_t luma_bytes = (size_t)size_x * size_y * symbol_size_in_bytes;
  for (size_t k = 0; k < luma_bytes; k++)
    buf[k] = 0;
  if (read(p_ref, buf, luma_bytes) < 0) {
  }
  read_reference_plane(ref_plane_y, buf, size_x, size_y, symbol_size_in_bytes);

  if (p->chroma_format_idc != YUV400) {
    size_t chroma_bytes = (size_t)size_x_cr * size_y_cr * symbol_size_in_bytes;
    for (int uv = 0; uv < 2; uv++) {
      // Two planes have been read and the position is at the end of the frame, so stepping back a
      // whole frame reaches its first third, where the last plane lies.
      if (uv == 1 && matrix == 0)
        lseek(p_ref, (off_t)(-framesize_in_bytes), SEEK_CUR);
      // The buffer still holds the plane read before; without clearing it, a short read would
      // compare against those old samples.
      for (size_t k = 0; k < chroma_bytes; k++)
        buf[k] = 0;
      if (read(p_ref, buf, chroma_bytes) < 0) {
      }
      read_reference_plane(ref_planes_uv[uv], buf, size_x_cr, size_y_cr, symbol_size_in_bytes);
    }
  }
  // The last plane ended at one third of the frame; two thirds more bring the position to the
  // start of the next frame.
  if (matrix == 0)
    lseek(p_ref, (off_t)(2 * framesize_in_bytes / 3), SEEK_CUR);
  free(buf);

  int max_luma = img->max_sample_value;
  // One limit serves all three planes, so it takes the larger sample range: 8-bit luma with 10-bit
  // chroma gives 1023, not 255.
  int max_table = max_luma;
  if (p->chroma_format_idc != YUV400 && img->max_sample_value_uv > max_table)
    max_table = img->max_sample_value_uv;
  // quad_max is the last index the table can be read at, so the limit must not pass it, even if
  // the active sample depth is larger.
  if (max_table > made.quad_max)
    max_table = made.quad_max;
  int64 diff_y = plane_error(p->imgY, ref_plane_y, size_x, size_y, max_table);
  int64 diff_u = 0, diff_v = 0;
  if (p->chroma_format_idc != YUV400) {
    diff_u = plane_error(p->imgUV[0], ref_planes_uv[0], size_x_cr, size_y_cr, max_table);
    diff_v = plane_error(p->imgUV[1], ref_planes_uv[1], size_x_cr, size_y_cr, max_table);
  }

  snr->snr_y = psnr(max_y, size_x * size_y, diff_y);
  if (p->chroma_format_idc != YUV400) {
    snr->snr_u = psnr(max_uv, size_x_cr * size_y_cr, diff_u);
    snr->snr_v = psnr(max_uv, size_x_cr * size_y_cr, diff_v);
  } else {
    snr->snr_u = snr->snr_v = 0.0f;
  }

  if (img->number == 0) {
    snr->snr_y_first = snr->snr_y_avg = snr->snr_y;
    snr->snr_u_first = snr->snr_u_avg = snr->snr_u;
    snr->snr_v_first = snr->snr_v_avg = snr->snr_v;
  } else {
    // This relies on frame_count not yet including the current picture. With 5 counted, 1 of them
    // not compared and an average of 40 dB, a new value of 45 gives (40 * 4 + 45) / 5 = 41.
    const int compared = snr->frame_count - snr->frames_not_compared;
    snr->snr_y_avg = (snr->snr_y_avg * compared + snr->snr_y) / (compared + 1);
    snr->snr_u_avg = (snr->snr_u_avg * compared + snr->snr_u) / (compared + 1);
    snr->snr_v_avg = (snr->snr_v_avg * compared + snr->snr_v) / (compared + 1);
  }
}

// The console summary is printed and flushed first, so it is out before any trouble with the log
// files can end the report.
void write_final_report(DecoderOptions *inp, ImageState *img, SnrRecord *snr)
{
  printf("-------------------- Average SNR all frames ------------------------------\n");
  printf(" SNR Y(dB)           : %5.2f\n", snr->snr_y_avg);
  printf(" SNR U(dB)           : %5.2f\n", snr->snr_u_avg);
  printf(" SNR V(dB)           : %5.2f\n", snr->snr_v_avg);
  printf(" Total decoding time : %.3f sec \n", total_decode_ms * 0.001);
  printf("--------------------------------------------------------------------------\n");
  printf(" Exit Orvel %s decoder, ver %s ", "9 (FRExt)", "9.5");
  printf("\n");
  fflush(stdout);

  const char *name = "log.dec";
  // Opening for reading tells whether the log exists, which append mode would hide by creating it.
  // The table heading is written just for a new file.
  FILE *p_log = fopen(name, "r");
  if (p_log != nullptr) {
    fclose(p_log);
    p_log = fopen(name, "a");
    if (p_log == nullptr) {
      snprintf(error_text, ERROR_TEXT_SIZE, "Error open file %s for appending", name);
      report_error_and_exit(error_text, 500);
    }
  } else {
    p_log = fopen(name, "a");
    if (p_log == nullptr) {
      snprintf(error_text, ERROR_TEXT_SIZE, "Error open file %s for appending", name);
      report_error_and_exit(error_text, 500);
    }
    fprintf(p_log, " -------------------------------------------------------------------------------------------------------------------\n");
    fprintf(p_log, "|  Decoder statistics. This file is made first time, later runs are appended               |\n");
    fprintf(p_log, " ------------------------------------------------------------------------------------------------------------------- \n");
    fprintf(p_log, "|   ver  | Date  | Time  |    Sequence        |#Img| Format  | YUV |Coding|SNRY 1|SNRU 1|SNRV 1|SNRY N|SNRU N|SNRV N|\n");
    fprintf(p_log, " -------------------------------------------------------------------------------------------------------------------\n");
  }

  time_t now = time(nullptr);
  struct tm *l_time = localtime(&now);
  char date_text[32], time_text[32];
  strftime(date_text, sizeof date_text, "%m/%d/%y", l_time);
  strftime(time_text, sizeof time_text, "%H:%M:%S", l_time);

  static const char *const yuv_text[4] = {"400", "420", "422", "444"};
  fprintf(p_log, "|%s/%-4s", "9.5", "(FRExt)");
  // The precision of 5 cuts the text to month and day, and the time in the next column to hours
  // and minutes.
  fprintf(p_log, "| %1.5s |", date_text);
  fprintf(p_log, " %1.5s |", time_text);
  // Width and precision are both 20, so a short name is padded on the left and a long one keeps
  // its first 20 characters; the column stays aligned.
  fprintf(p_log, "%20.20s|", inp->bitstream_file);
  fprintf(p_log, "%3d |", img->number);
  fprintf(p_log, "%4dx%-4d|", img->width, img->height);
  fprintf(p_log, " %s |", yuv_text[img->yuv_format & 3]);
  // Without any active PPS (a stream without slices) the column says CAVLC.
  fprintf(p_log, "%s", active_pps != nullptr && active_pps->entropy_coding_mode_flag ? " CABAC|" : " CAVLC|");
  fprintf(p_log, "%6.3f|", snr->snr_y_first);
  fprintf(p_log, "%6.3f|", snr->snr_u_first);
  fprintf(p_log, "%6.3f|", snr->snr_v_first);
  fprintf(p_log, "%6.3f|", snr->snr_y_avg);
  fprintf(p_log, "%6.3f|", snr->snr_u_avg);
  fprintf(p_log, "%6.3f|\n", snr->snr_v_avg);
  fclose(p_log);

  FILE *p_data = fopen("dataDec.txt", "a");
  if (p_data == nullptr) {
    // Nothing more to report into; the summary above has been printed.
    return;
  }
  double seconds_per_frame;
  // With number 10 and 5 non-reference B pictures the time is shared among 14 frames, so 2800 ms
  // gives 0.2 seconds each.
  int frames = nonref_b_count != 0 ? img->number + nonref_b_count - 1 : img->number;
  // No frame to divide by: the time per frame is reported as 0.
  seconds_per_frame = frames > 0 ? total_decode_ms * 0.001 / frames : 0.0;
  // The constant zeros fill columns that have no figure here, so a line keeps its sixteen values
  // in the same places.
  fprintf(p_data, "%3d %2d %2d %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5d %.3f\n",
          img->number, 0, img->qp, snr->snr_y_first, snr->snr_u_first, snr->snr_v_first, 0, 0.0, 0.0, 0.0, 0,
          snr->snr_y_avg, snr->snr_u_avg, snr->snr_v_avg, 0, seconds_per_frame);
  fclose(p_data);
}
