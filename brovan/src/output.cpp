/*
 * Writes decoded pictures to the reconstruction file in the order they are handed over. Pictures
 * come in through write_store, for slots of the picture store, or output_direct, for pictures that
 * bypass it; both end in write_out_picture, which crops each plane into a byte buffer and writes
 * it. Single fields wait in out_buffer for their partner, and a waiting field is flushed before a
 * later frame or slot is written. init_out_buffer must run before either entry point, as both use
 * out_buffer unchecked.
 */
#include "output.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../../common/chroma_format.h"
#include "../../common/fatal.h"
#include "global.h"
#include "mbuffer.h"

FrameStore *out_buffer;

void init_out_buffer(void)
{
  out_buffer = alloc_frame_store();
}

void free_out_buffer(void)
{
  free_frame_store(out_buffer);
  out_buffer = nullptr;
}

// The crop values count samples of this plane, and the rows are packed without gaps. With size_x
// 32, crop_left 2 and crop_right 6 a row holds 24 samples, so column 5 of the second kept row
// lands at (24 + 3) * 2 = 54 for 2-byte samples.
void write_plane(imgpel **plane, unsigned char *buf, int size_x, int size_y,
                 int symbol_size_in_bytes, int crop_left, int crop_right, int crop_top,
                 int crop_bottom)
{
  const int out_width = size_x - crop_left - crop_right;
  for (int i = crop_top; i < size_y - crop_bottom; i++)
    for (int j = crop_left; j < size_x - crop_right; j++) {
      unsigned char *d =
          buf + ((i - crop_top) * out_width + (j - crop_left)) * symbol_size_in_bytes;
      const imgpel v = plane[i][j];
      d[0] = (unsigned char)(v & 0xFF);
      if (symbol_size_in_bytes == 2)
        d[1] = (unsigned char)(v >> 8);
    }
}

// A reconstruction that could not be written in full would be taken for the whole one: the
// first failed write ends the run with the file's name. The fatal exit then flushes the store,
// which writes nothing more.
static bool recon_write_failed = false;

static void write_bytes(int fd, const unsigned char *buf, long count)
{
  // write may take only part of the data, so the loop goes on from where it stopped.
  while (count > 0 && !recon_write_failed) {
    const ssize_t n = write(fd, buf, (size_t)count);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero bytes written also counts as a failure; otherwise the loop could spin without progress.
    if (n <= 0) {
      // Must be set before the exit call, whose flush of the store comes back into this function.
      recon_write_failed = true;
      snprintf(error_text, sizeof error_text, "Error writing the reconstruction file %s: %s", input->ReconFile,
               n < 0 ? strerror(errno) : "no byte written");
      report_error_and_exit(error_text, 500);
    }
    buf += n;
    count -= n;
  }
}

void close_written_file(FILE *f, const char *name)
{
  // Cleared so that an old error is not reported as the cause. ferror finds an earlier failed
  // write but sets no errno, hence the general text below.
  errno = 0;
  bool failed = ferror(f) != 0;
  // Runs even after an earlier error. Closing flushes the buffered data, so a full disk may show
  // only here.
  if (fclose(f) != 0)
    failed = true;
  if (failed) {
    snprintf(error_text, sizeof error_text, "Error writing file %s: %s", name,
             errno != 0 ? strerror(errno) : "write error");
    report_error_and_exit(error_text, 500);
  }
}

void close_reconstruction_file(void)
{
  if (p_recon == -1)
    return;
  const int result = close(p_recon);
  // Marked closed before a possible exit, so a second call returns at once instead of closing the
  // descriptor again.
  p_recon = -1;
  if (result != 0 && !recon_write_failed) {
    snprintf(error_text, sizeof error_text, "Error writing the reconstruction file %s: %s", input->ReconFile,
             strerror(errno));
    report_error_and_exit(error_text, 500);
  }
}

static void write_one_plane(int fd, imgpel **plane, unsigned char *buf, int size_x, int size_y,
                            int symbol_size, int cl, int cr, int ct, int cb)
{
  write_plane(plane, buf, size_x, size_y, symbol_size, cl, cr, ct, cb);
  // The same size as write_plane has just filled. The cast comes first so that the product is
  // computed as long.
  write_bytes(fd, buf, (long)(size_y - ct - cb) * (size_x - cl - cr) * symbol_size);
}

void write_out_picture(StorablePicture *p, int p_out)
{
  // A negative descriptor means there is no file to write to.
  if (p_out < 0 || p->non_existing)
    return;
  const int symbol_size = img->pic_unit_size_on_disk / 8;
  const int fmt = p->chroma_format_idc;

  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  // The offsets are stored in cropping units, which luma needs scaled to samples. In 4:2:0 with
  // frame_mbs_only_flag 0, a bottom offset of 2 removes 2 * 2 * 2 = 8 luma rows, and chroma_crop
  // removes the matching 2 * 2 = 4 chroma rows.
  auto luma_crop = [&]() {
    if (p->frame_cropping_flag) {
      crop_left = SubWidthC[fmt] * p->frame_crop_left_offset;
      crop_right = SubWidthC[fmt] * p->frame_crop_right_offset;
      crop_top = SubHeightC[fmt] * (2 - p->frame_mbs_only_flag) * p->frame_crop_top_offset;
      crop_bottom = SubHeightC[fmt] * (2 - p->frame_mbs_only_flag) * p->frame_crop_bottom_offset;
    } else {
      crop_left = crop_right = crop_top = crop_bottom = 0;
    }
  };
  auto chroma_crop = [&]() {
    if (p->frame_cropping_flag) {
      crop_left = p->frame_crop_left_offset;
      crop_right = p->frame_crop_right_offset;
      crop_top = (2 - p->frame_mbs_only_flag) * p->frame_crop_top_offset;
      crop_bottom = (2 - p->frame_mbs_only_flag) * p->frame_crop_bottom_offset;
    } else {
      crop_left = crop_right = crop_top = crop_bottom = 0;
    }
  };

  // Sized for the uncropped luma plane and reused for chroma, whose planes are no larger in any of
  // the chroma formats.
  unsigned char *buf = (unsigned char *)malloc((size_t)p->size_x * p->size_y * symbol_size);
  if (buf == nullptr)
    exit_out_of_memory("write_out_picture: buf");

  // RGB input is coded as G, B, R in the Y, U, V planes. Writing the second chroma plane first,
  // then luma, then the first chroma plane gives the file the order R, G, B.
  const int rgb_order = input->RGBInput && input->YUVFormat == 3;
  if (rgb_order && fmt != 0) {
    chroma_crop();
    write_one_plane(p_out, p->imgUV[1], buf, p->size_x_cr, p->size_y_cr, symbol_size, crop_left,
                    crop_right, crop_top, crop_bottom);
  }
  luma_crop();
  write_one_plane(p_out, p->imgY, buf, p->size_x, p->size_y, symbol_size, crop_left, crop_right,
                  crop_top, crop_bottom);
  if (fmt != 0) {
    chroma_crop();
    write_one_plane(p_out, p->imgUV[0], buf, p->size_x_cr, p->size_y_cr, symbol_size, crop_left,
                    crop_right, crop_top, crop_bottom);
    if (!rgb_order)
      write_one_plane(p_out, p->imgUV[1], buf, p->size_x_cr, p->size_y_cr, symbol_size,
                      crop_left, crop_right, crop_top, crop_bottom);
  }
  free(buf);
}

void write_picture(StorablePicture *p, int p_out, int structure)
{
  (void)structure;
  write_out_picture(p, p_out);
}

void fill_dummy_picture(StorablePicture *p)
{
  const imgpel v = (imgpel)img->dc_pred_value;
  for (int i = 0; i < p->size_y; i++)
    for (int j = 0; j < p->size_x; j++)
      p->imgY[i][j] = v;
  if (p->imgUV)
    for (int uv = 0; uv < 2; uv++)
      for (int i = 0; i < p->size_y_cr; i++)
        for (int j = 0; j < p->size_x_cr; j++)
          p->imgUV[uv][i][j] = v;
}

// Bit 0 of is_used stands for the top field and bit 1 for the bottom one; the assert leaves at
// most one set, so at most one branch runs. An empty slot writes nothing. The grey partner and the
// combined frame stay in fs, to be freed by whoever owns the slot.
void write_lone_field(FrameStore *fs, int p_out)
{
  assert(fs->is_used < 3);
  if (fs->is_used & 1) {
    StorablePicture *T = fs->top_field;
    fs->bottom_field = alloc_storable_picture(BOTTOM_FIELD, T->size_x, T->size_y, T->size_x_cr, T->size_y_cr);
    fs->bottom_field->chroma_format_idc = T->chroma_format_idc;
    fill_dummy_picture(fs->bottom_field);
    combine_field_samples(fs);
    write_picture(fs->frame, p_out, FRAME);
  }
  if (fs->is_used & 2) {
    StorablePicture *B = fs->bottom_field;
    fs->top_field = alloc_storable_picture(TOP_FIELD, B->size_x, B->size_y, B->size_x_cr, B->size_y_cr);
    StorablePicture *T = fs->top_field;
    fill_dummy_picture(T);
    T->chroma_format_idc = B->chroma_format_idc;
    T->frame_cropping_flag = B->frame_cropping_flag;
    if (T->frame_cropping_flag) {
      T->frame_crop_left_offset = B->frame_crop_left_offset;
      T->frame_crop_right_offset = B->frame_crop_right_offset;
      T->frame_crop_top_offset = B->frame_crop_top_offset;
      T->frame_crop_bottom_offset = B->frame_crop_bottom_offset;
    }
    combine_field_samples(fs);
    write_picture(fs->frame, p_out, FRAME);
  }
  fs->is_used = 3;
}

void flush_pending_field(int p_out)
{
  write_lone_field(out_buffer, p_out);
  free_storable_picture(out_buffer->frame);
  free_storable_picture(out_buffer->top_field);
  free_storable_picture(out_buffer->bottom_field);
  out_buffer->frame = out_buffer->top_field = out_buffer->bottom_field = nullptr;
  // Needed because write_lone_field leaves the slot marked as full, even when it was empty.
  out_buffer->is_used = 0;
}

// The pictures of fs are not freed here, unlike those passed to output_direct.
void write_store(FrameStore *fs, int p_out)
{
  // A lone field written directly before never comes out after a later picture.
  flush_pending_field(p_out);
  if (fs->is_used == 3)
    write_picture(fs->frame, p_out, FRAME);
  else
    write_lone_field(fs, p_out);
  fs->is_output = 1;
}

// Takes over p: a frame is freed once written, a field is held in out_buffer until its frame is
// complete.
void output_direct(StorablePicture *p, int p_out)
{
  if (p->structure == FRAME) {
    flush_pending_field(p_out);
    write_picture(p, p_out, FRAME);
    free_storable_picture(p);
    return;
  }
  if (p->structure == TOP_FIELD) {
    // A second field of the same parity means the waiting one will get no partner. After top, top,
    // bottom the first top is written with a grey bottom, and the other two form a frame.
    if (out_buffer->is_used & 1)
      flush_pending_field(p_out);
    out_buffer->top_field = p;
    out_buffer->is_used |= 1;
  } else {
    if (out_buffer->is_used & 2)
      flush_pending_field(p_out);
    out_buffer->bottom_field = p;
    out_buffer->is_used |= 2;
  }
  if (out_buffer->is_used == 3) {
    combine_field_samples(out_buffer);
    write_picture(out_buffer->frame, p_out, FRAME);
    free_storable_picture(out_buffer->frame);
    free_storable_picture(out_buffer->top_field);
    free_storable_picture(out_buffer->bottom_field);
    out_buffer->frame = out_buffer->top_field = out_buffer->bottom_field = nullptr;
    out_buffer->is_used = 0;
  }
}
