/*
 * Writes decoded pictures to the output file as cropped, packed planes, and pairs up fields that
 * arrive one at a time. Frames from a store come in through write_store and pictures that bypass
 * it through output_directly; both flush waiting fields first, which keeps the file in order, and
 * end in write_out_picture. A field without its partner is completed with a flat one before it is
 * written. The format values must be set by set_output_format before the first picture, and
 * output_in_progress tells abandon_interrupted_output what was being written if a fatal error cuts
 * in.
 */
#include "output.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../../common/chroma_format.h"
#include "report.h"

// Fields waiting for their partner. Bit 1 of is_used stands for the top field and bit 2 for the
// bottom, so 3 means that both are there.
FrameStore *out_buffer;

// Format of the file as set up for the current picture store.
static int out_bytes_per_sample = 1;
static int out_bitdepth_luma = 8;
static int out_dc_pred_value = 128;
static int out_matrix_coefficients = 2;
static int out_sps_cropping_flag = 0;

// Once a write has failed nothing more can reach the file; the flush of the fatal exit then
// only empties the store.
static int output_failed = 0;

// The store (or out_buffer) being written, for abandon_interrupted_output.
static FrameStore *output_in_progress = nullptr;

// The values are copied, so later changes to img or active_sps reach the writer only when this
// runs again.
void set_output_format(void)
{
  out_bytes_per_sample = img->sample_bits_on_disk > 8 ? 2 : 1;
  // The fallback to 8 also keeps the shift for the grey value in write_out_picture from going
  // negative.
  out_bitdepth_luma = img->bitdepth_luma > 0 ? img->bitdepth_luma : 8;
  out_dc_pred_value = img->dc_pred_value;
  // Any value but 0 gives the order Y, Cb, Cr; this default stays when there is no active SPS or
  // it carries no VUI.
  out_matrix_coefficients = 2;
  out_sps_cropping_flag = 0;
  if (active_sps != nullptr) {
    if (active_sps->vui_parameters_present_flag)
      out_matrix_coefficients = (int)active_sps->vui_seq_parameters.matrix_coefficients;
    out_sps_cropping_flag = active_sps->frame_cropping_flag;
  }
}

// Must run before output_directly, which uses out_buffer without a null check. It also clears an
// earlier write failure, so output can start again.
void init_out_buffer(void)
{
  out_buffer = alloc_frame_store();
  output_failed = 0;
  output_in_progress = nullptr;
}

// The packed rows of the plane being written, kept from picture to picture: a buffer of a
// picture's size made and freed per picture is mapped anew by the allocator each time.
static byte *write_buffer = nullptr;
static size_t write_buffer_bytes = 0;

// The size goes back to 0 with the pointer; otherwise the next picture would take the freed buffer
// for large enough.
void free_out_buffer(void)
{
  free_frame_store(out_buffer);
  out_buffer = nullptr;
  free(write_buffer);
  write_buffer = nullptr;
  write_buffer_bytes = 0;
}

// The caller provides room in buf for the cropped rows, which are packed without gaps. Cropping is
// counted in samples of this plane, not in luma samples.
void write_picture_plane(imgpel **plane, byte *buf, int width, int height, int bytes_per_sample, int crop_left,
                         int crop_right, int crop_top, int crop_bottom)
{
  // A plane cropped to no width leaves buf untouched.
  const int n = width - crop_left - crop_right;
  if (n <= 0)
    return;
  byte *dst = buf;
  for (int i = crop_top; i < height - crop_bottom; i++) {
    const imgpel *row = plane[i] + crop_left;
    if (bytes_per_sample == 2) {
      for (int j = 0; j < n; j++) {
        // Low byte first whatever the host's byte order: the sample 1023 is stored as ff 03.
        dst[2 * j] = (byte)(row[j] & 0xff);
        dst[2 * j + 1] = (byte)(row[j] >> 8);
      }
      dst += 2 * (size_t)n;
    } else {
      for (int j = 0; j < n; j++)
        dst[j] = (byte)(row[j] & 0xff);
      dst += n;
    }
  }
}

static void write_failed(const char *reason)
{
  // Set before the exit call, so that a flush made on the way out returns at the top of
  // write_out_picture instead of failing again.
  output_failed = 1;
  snprintf(error_text, ERROR_TEXT_SIZE, "write_out_picture: cannot write to the output file %.100s: %s",
           inp != nullptr ? inp->output_file : "", reason);
  report_error_and_exit(error_text, 500);
}

// write may accept only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other error, or a call that takes nothing, is fatal.
static void write_all(int fd, const byte *buf, size_t count)
{
  while (count > 0) {
    const ssize_t n = write(fd, buf, count);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      write_failed(strerror(errno));
    }
    if (n == 0)
      write_failed("nothing written");
    buf += n;
    count -= (size_t)n;
  }
}

// One plane, cropped, packed and written with one write.
static void write_plane(int fd, imgpel **plane, byte *buf, int width, int height, long long left, long long right,
                        long long top, long long bottom)
{
  // The sums are made in long long, so large offsets from the stream cannot wrap past this test.
  // After it the offsets fit the plane and can be narrowed to int.
  if (left < 0 || right < 0 || top < 0 || bottom < 0 || left + right > width || top + bottom > height) {
    output_failed = 1;
    report_error_and_exit("write_out_picture: frame cropping exceeds the picture size", 500);
  }
  write_picture_plane(plane, buf, width, height, out_bytes_per_sample, (int)left, (int)right, (int)top, (int)bottom);
  const size_t samples = (size_t)(width - left - right) * (size_t)(height - top - bottom);
  write_all(fd, buf, samples * (size_t)out_bytes_per_sample);
}

void write_out_picture(StorablePicture *p, int fd)
{
  if (p->non_existing || output_failed)
    return;
  const int cfi = (p->chroma_format_idc >= 0 && p->chroma_format_idc <= 3) ? p->chroma_format_idc : 0;
  // Vertical crop offsets count in units of two rows when the sequence may contain field coding,
  // hence the factor 2.
  const int field_factor = 2 - (p->frame_mbs_only_flag ? 1 : 0);

  // Luma cropping, in luma samples. For 4:2:0 with frame macroblocks only, a bottom offset of 4
  // removes 2 * 1 * 4 = 8 rows, so 1088 rows become 1080.
  long long left = 0, right = 0, top = 0, bottom = 0;
  if (p->frame_cropping_flag) {
    left = (long long)SubWidthC[cfi] * p->frame_cropping_rect_left_offset;
    right = (long long)SubWidthC[cfi] * p->frame_cropping_rect_right_offset;
    top = (long long)SubHeightC[cfi] * field_factor * p->frame_cropping_rect_top_offset;
    bottom = (long long)SubHeightC[cfi] * field_factor * p->frame_cropping_rect_bottom_offset;
  }
  // The chroma planes take the same offsets without the subsampling factors: in that example 4 of
  // 544 rows go, leaving 540.
  long long c_left = 0, c_right = 0, c_top = 0, c_bottom = 0;
  if (p->frame_cropping_flag) {
    c_left = p->frame_cropping_rect_left_offset;
    c_right = p->frame_cropping_rect_right_offset;
    c_top = (long long)field_factor * p->frame_cropping_rect_top_offset;
    c_bottom = (long long)field_factor * p->frame_cropping_rect_bottom_offset;
  }

  // Sized for the uncropped luma plane. The chroma planes are no larger, so one buffer serves each
  // plane in turn.
  const size_t buf_bytes = (size_t)(p->size_x > 0 ? p->size_x : 1) * (size_t)(p->size_y > 0 ? p->size_y : 1) *
                           (size_t)out_bytes_per_sample;
  // The buffer only grows. Its old contents are not needed, so it is freed before the new one is
  // allocated, and the size stays 0 until that has succeeded.
  if (buf_bytes > write_buffer_bytes) {
    free(write_buffer);
    write_buffer_bytes = 0;
    write_buffer = (byte *)malloc(buf_bytes);
    if (write_buffer == nullptr)
      exit_out_of_memory("write_out_picture: buf");
    write_buffer_bytes = buf_bytes;
  }
  byte *buf = write_buffer;

  const int has_chroma = cfi != YUV400 && p->imgUV != nullptr;
  // With matrix_coefficients 0 (GBR) the planes are stored as R, G, B: Cr first.
  if (out_matrix_coefficients == 0 && has_chroma) {
    write_plane(fd, p->imgUV[1], buf, p->size_x_cr, p->size_y_cr, c_left, c_right, c_top, c_bottom);
    if (!out_sps_cropping_flag) {
      left = right = top = bottom = 0;
    } else {
      left = (long long)SubWidthC[cfi] * p->frame_cropping_rect_left_offset;
      right = (long long)SubWidthC[cfi] * p->frame_cropping_rect_right_offset;
      top = (long long)SubHeightC[cfi] * field_factor * p->frame_cropping_rect_top_offset;
      bottom = (long long)SubHeightC[cfi] * field_factor * p->frame_cropping_rect_bottom_offset;
    }
  }

  write_plane(fd, p->imgY, buf, p->size_x, p->size_y, left, right, top, bottom);

  if (has_chroma) {
    write_plane(fd, p->imgUV[0], buf, p->size_x_cr, p->size_y_cr, c_left, c_right, c_top, c_bottom);
    if (out_matrix_coefficients != 0)
      write_plane(fd, p->imgUV[1], buf, p->size_x_cr, p->size_y_cr, c_left, c_right, c_top, c_bottom);
  } else if (cfi == YUV400 && inp != nullptr && inp->write_uv) {
    // A picture without chroma gets two flat planes of half width and half height, so the file can
    // be read as 4:2:0. The value is mid-scale: 128 for 8 bits, 512 for 10.
    imgpel **grey;
    get_mem2Dpel(&grey, p->size_y / 2, p->size_x / 2);
    const imgpel value = (imgpel)(1 << (out_bitdepth_luma - 1));
    for (int i = 0; i < p->size_y / 2; i++)
      for (int j = 0; j < p->size_x / 2; j++)
        grey[i][j] = value;
    write_plane(fd, grey, buf, p->size_x / 2, p->size_y / 2, left / 2, right / 2, top / 2, bottom / 2);
    write_plane(fd, grey, buf, p->size_x / 2, p->size_y / 2, left / 2, right / 2, top / 2, bottom / 2);
    free_mem2Dpel(grey);
  }
}

// Sets all planes to the DC prediction value taken over by set_output_format, so the missing lines
// come out as a flat colour.
void fill_missing_field(StorablePicture *p)
{
  const imgpel value = (imgpel)out_dc_pred_value;
  for (int i = 0; i < p->size_y; i++)
    for (int j = 0; j < p->size_x; j++)
      p->imgY[i][j] = value;
  if (p->imgUV != nullptr)
    for (int uv = 0; uv < 2; uv++)
      for (int i = 0; i < p->size_y_cr; i++)
        for (int j = 0; j < p->size_x_cr; j++)
          p->imgUV[uv][i][j] = value;
}

// Completes a store holding one field and writes it as a frame. The new field belongs to the store
// and is released with it. An empty store returns at once with nothing written, which lets
// flush_pending_fields call this unconditionally.
void write_lone_field(FrameStore *fs, int fd)
{
  assert(fs->is_used < 3);
  if (fs->is_used & 1) {
    StorablePicture *top = fs->top_field;
    fs->bottom_field = alloc_picture_with_chroma(BOTTOM_FIELD, top->size_x, 2 * top->size_y, top->size_x_cr,
                                                 2 * top->size_y_cr, top->imgUV != nullptr);
    fs->bottom_field->chroma_format_idc = top->chroma_format_idc;
    fill_missing_field(fs->bottom_field);
  } else if (fs->is_used & 2) {
    StorablePicture *bottom = fs->bottom_field;
    fs->top_field = alloc_picture_with_chroma(TOP_FIELD, bottom->size_x, 2 * bottom->size_y, bottom->size_x_cr,
                                              2 * bottom->size_y_cr, bottom->imgUV != nullptr);
    StorablePicture *top = fs->top_field;
    top->chroma_format_idc = bottom->chroma_format_idc;
    fill_missing_field(top);
    top->frame_cropping_flag = bottom->frame_cropping_flag;
    if (top->frame_cropping_flag) {
      top->frame_cropping_rect_left_offset = bottom->frame_cropping_rect_left_offset;
      top->frame_cropping_rect_right_offset = bottom->frame_cropping_rect_right_offset;
      top->frame_cropping_rect_top_offset = bottom->frame_cropping_rect_top_offset;
      top->frame_cropping_rect_bottom_offset = bottom->frame_cropping_rect_bottom_offset;
    }
  } else {
    return;
  }
  // Has to come after the fill and before the write, since fs->frame is built from both fields.
  combine_field_samples(fs);
  write_out_picture(fs->frame, fd);
  fs->is_used = 3;
}

// Releases the pictures but keeps the store itself for the next fields. Clearing the pointers and
// is_used together keeps a later flush from touching freed pictures.
static void empty_out_buffer(void)
{
  free_storable_picture(out_buffer->frame);
  free_storable_picture(out_buffer->top_field);
  free_storable_picture(out_buffer->bottom_field);
  out_buffer->frame = nullptr;
  out_buffer->top_field = nullptr;
  out_buffer->bottom_field = nullptr;
  out_buffer->is_used = 0;
}

// May be called from within write_store, so the outer value of output_in_progress is saved and put
// back. While the pending fields are being written, an interruption therefore concerns out_buffer
// and not the outer store.
void flush_pending_fields(int fd)
{
  if (out_buffer == nullptr)
    return;
  FrameStore *saved = output_in_progress;
  output_in_progress = out_buffer;
  write_lone_field(out_buffer, fd);
  empty_out_buffer();
  output_in_progress = saved;
}

// The caller keeps the store and its pictures; is_output only records that they have been written.
// Fields waiting in out_buffer came earlier and go out first.
void write_store(FrameStore *fs, int fd)
{
  FrameStore *saved = output_in_progress;
  output_in_progress = fs;
  flush_pending_fields(fd);
  if (fs->is_used < 3)
    write_lone_field(fs, fd);
  else
    write_out_picture(fs->frame, fd);
  fs->is_output = 1;
  output_in_progress = saved;
}

// Takes ownership of p: a frame is freed as soon as it is written, a field is kept in out_buffer
// until its pair is complete or flushed.
void output_directly(StorablePicture *p, int fd)
{
  if (p->structure == FRAME) {
    flush_pending_fields(fd);
    write_out_picture(p, fd);
    if (reference_fd != -1)
      find_snr(snr, p, reference_fd);
    free_storable_picture(p);
    return;
  }

  // A second field of the same parity means that the first will get no partner. For top, top, the
  // first is written with a filled bottom field and the second then waits in the emptied buffer.
  const int bit = p->structure == TOP_FIELD ? 1 : 2;
  if (out_buffer->is_used & bit)
    flush_pending_fields(fd);
  if (bit == 1)
    out_buffer->top_field = p;
  else
    out_buffer->bottom_field = p;
  out_buffer->is_used |= bit;

  if (out_buffer->is_used == 3) {
    FrameStore *saved = output_in_progress;
    output_in_progress = out_buffer;
    combine_field_samples(out_buffer);
    write_out_picture(out_buffer->frame, fd);
    if (reference_fd != -1)
      find_snr(snr, out_buffer->frame, reference_fd);
    empty_out_buffer();
    output_in_progress = saved;
  }
}

// For the fatal exit: gives up the picture whose writing was cut short, so that a final flush does
// not try it again. Waiting fields are discarded, while a store is marked as output. If
// write_store was still flushing fields, only those are dropped and its own store remains
// unwritten.
void abandon_interrupted_output(void)
{
  FrameStore *fs = output_in_progress;
  output_in_progress = nullptr;
  if (fs == nullptr)
    return;
  if (fs == out_buffer)
    empty_out_buffer();
  else
    fs->is_output = 1;
}
