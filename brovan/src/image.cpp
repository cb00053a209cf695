#include "image.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "brovan.h"
#include "mbuffer.h"

// Set while the fatal exit flushes the picture store: an error raised by that flush must not
// flush again (it would write pictures twice or loop), it only reports and ends.
static bool fatal_flush_running = false;

void report_error_and_exit(const char *text, int code)
{
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  if (!fatal_flush_running) {
    fatal_flush_running = true;
    flush_dpb();
  }
  exit(code);
}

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

// Reads exactly count bytes; a short read means the source has ended.
static void read_source_bytes(unsigned char *buf, int64 count, int64 luma_bytes)
{
  int64 done = 0;
  while (done < count) {
    ssize_t r = read(p_in, buf + done, (size_t)(count - done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    done += r;
  }
  if (done != count) {
    printf("ReadOneFrame: cannot read %d bytes from input file, unexpected EOF?, exiting", (int)luma_bytes);
    close_sequence_on_input_end();
    exit(-1);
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

  // Held in a file-level pointer while the frame is read: the error exits below end the
  // process with the buffer still allocated, and it must stay reachable rather than leak.
  static unsigned char *buf = nullptr;
  buf = (unsigned char *)malloc(bytes_y > 0 ? (size_t)bytes_y : 1);
  if (buf == nullptr)
    exit_out_of_memory("ReadOneFrame: buf");

  if (lseek(p_in, (off_t)HeaderSize, SEEK_SET) != (off_t)HeaderSize)
    report_error_and_exit("ReadOneFrame: cannot fseek to (Header size) in p_in", -1);
  seek_source((int64)input->StartFrame * framesize_in_bytes, SEEK_CUR, input->StartFrame);
  seek_source((int64)FrameNoInFile * framesize_in_bytes, SEEK_CUR, FrameNoInFile + input->StartFrame);

  if (img->pic_unit_size_on_disk % 8 != 0)
    report_error_and_exit("ReadOneFrame (NOT IMPLEMENTED): pic unit size on disk must be divided by 8", -1);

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
  default:
    // The RTP packet file writer (mode 1) is installed here once it exists.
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
