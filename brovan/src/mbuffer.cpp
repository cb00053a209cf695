#include "mbuffer.h"

#include <cassert>
#include <climits>
#include <cstdlib>

#include "../../common/fatal.h"
#include "global.h"
#include "memalloc.h"
#include "output.h"
#include "parset.h"

DecodedPictureBuffer dpb;
StorablePicture **listX[6];
int listXsize[6];

StorablePicture *alloc_storable_picture(int structure, int size_x, int size_y, int size_x_cr,
                                        int size_y_cr)
{
  StorablePicture *s = (StorablePicture *)calloc(1, sizeof(StorablePicture));
  if (s == NULL)
    exit_out_of_memory("alloc_storable_picture: s");

  get_mem2Dpel(&s->imgY, size_y, size_x);
  if (img->yuv_format != 0)
    get_mem3Dpel(&s->imgUV, 2, size_y_cr, size_x_cr);

  s->mb_field = (byte *)calloc(img->PicSizeInMbs > 0 ? img->PicSizeInMbs : 1, 1);
  if (s->mb_field == NULL)
    exit_out_of_memory("alloc_storable_picture: s->mb_field");

  int rows = size_y / 4, cols = size_x / 4;
  // signed and unsigned bytes share one layout; the byte helper makes the array
  get_mem3D((byte ****)&s->ref_idx, 2, rows, cols);
  get_mem3Dint64(&s->ref_pic_id, 6, rows, cols);
  get_mem3Dint64(&s->ref_id, 6, rows, cols);
  get_mem4Dshort(&s->mv, 2, rows, cols, 2);
  get_mem2D(&s->field_frame, rows, cols);

  s->structure = structure;
  s->size_x = size_x;
  s->size_y = size_y;
  s->size_x_cr = size_x_cr;
  s->size_y_cr = size_y_cr;
  s->top_field = s->bottom_field = s->frame = NULL;
  return s;
}

void free_storable_picture(StorablePicture *p)
{
  if (p == NULL)
    return;
  if (p->ref_idx)
    free_mem3D((byte ***)p->ref_idx, 2);
  if (p->ref_pic_id)
    free_mem3Dint64(p->ref_pic_id, 6);
  if (p->ref_id)
    free_mem3Dint64(p->ref_id, 6);
  if (p->mv)
    free_mem4Dshort(p->mv, 2, p->size_y / 4);
  if (p->field_frame)
    free_mem2D(p->field_frame);
  if (p->imgY)
    free_mem2Dpel(p->imgY);
  free(p->imgY_11);
  if (p->imgY_qpel)
    free_mem2Dpel(p->imgY_qpel);
  free(p->imgAD1_11);
  if (p->imgAD1_qpel)
    free_mem2Dpel(p->imgAD1_qpel);
  free(p->imgAD2_11);
  if (p->imgAD2_qpel)
    free_mem2Dpel(p->imgAD2_qpel);
  if (p->imgUV)
    free_mem3Dpel(p->imgUV, 2);
  if (input->WeightedPrediction || input->WeightedBiprediction || input->GenerateMultiplePPS) {
    free(p->imgY_11_w);
    if (p->imgY_qpel_w)
      free_mem2Dpel(p->imgY_qpel_w);
  }
  free(p->mb_field);
  free(p);
}

FrameStore *alloc_frame_store(void)
{
  FrameStore *f = (FrameStore *)calloc(1, sizeof(FrameStore));
  if (f == NULL)
    exit_out_of_memory("alloc_frame_store: f");
  f->frame = f->top_field = f->bottom_field = NULL;
  return f;
}

void free_frame_store(FrameStore *f)
{
  if (f == NULL)
    return;
  free_storable_picture(f->frame);
  free_storable_picture(f->top_field);
  free_storable_picture(f->bottom_field);
  free(f);
}

// MaxDPB of the standard's Table A-1 in bytes, by level_idc.
static long max_dpb_bytes(int level_idc)
{
  switch (level_idc) {
  case 10: return 152064;
  case 11: return 345600;
  case 12:
  case 13:
  case 20: return 912384;
  case 21: return 1824768;
  case 22:
  case 30: return 3110400;
  case 31: return 6912000;
  case 32: return 7864320;
  case 40:
  case 41: return 12582912;
  case 42: return 13369344;
  case 50: return 42393600;
  case 51: return 70778880;
  default: report_error_and_exit("undefined level", 500);
  }
}

int get_dpb_size(void)
{
  long frame_size = (long)(active_sps->pic_width_in_mbs_minus1 + 1) *
                    (active_sps->pic_height_in_map_units_minus1 + 1) *
                    (2 - active_sps->frame_mbs_only_flag) * 384;
  long size = max_dpb_bytes(active_sps->level_idc) / frame_size;
  return size >= 16 ? 16 : (int)size;
}

void init_dpb(void)
{
  if (dpb.init_done)
    free_dpb();

  dpb.size = get_dpb_size();
  if (dpb.size < (unsigned)input->NumberReferenceFrames)
    report_error_and_exit("DPB size at specified level is smaller than the specified number of "
                          "reference frames. This is not allowed.\n",
                          1000);

  dpb.used_size = 0;
  dpb.last_picture = NULL;
  dpb.ref_frames_in_buffer = 0;
  dpb.ltref_frames_in_buffer = 0;

  dpb.fs = (FrameStore **)calloc(dpb.size, sizeof(FrameStore *));
  if (dpb.fs == NULL)
    exit_out_of_memory("init_dpb: dpb->fs");
  dpb.fs_ref = (FrameStore **)calloc(dpb.size, sizeof(FrameStore *));
  if (dpb.fs_ref == NULL)
    exit_out_of_memory("init_dpb: dpb->fs_ref");
  dpb.fs_ltref = (FrameStore **)calloc(dpb.size, sizeof(FrameStore *));
  if (dpb.fs_ltref == NULL)
    exit_out_of_memory("init_dpb: dpb->fs_ltref");
  for (unsigned i = 0; i < dpb.size; i++) {
    dpb.fs[i] = alloc_frame_store();
    dpb.fs_ref[i] = NULL;
    dpb.fs_ltref[i] = NULL;
  }

  for (int i = 0; i < 6; i++) {
    listX[i] = (StorablePicture **)calloc(MAX_LIST_SIZE, sizeof(StorablePicture *));
    if (listX[i] == NULL)
      exit_out_of_memory("init_dpb: listX[i]");
    listXsize[i] = 0;
  }

  dpb.last_output_poc = INT_MIN;
  img->last_has_mmco_5 = 0;
  dpb.init_done = 1;
}

void free_dpb(void)
{
  if (dpb.fs) {
    for (unsigned i = 0; i < dpb.size; i++)
      free_frame_store(dpb.fs[i]);
    free(dpb.fs);
    dpb.fs = NULL;
  }
  free(dpb.fs_ref);
  dpb.fs_ref = NULL;
  free(dpb.fs_ltref);
  dpb.fs_ltref = NULL;
  dpb.last_output_poc = INT_MIN;
  for (int i = 0; i < 6; i++) {
    free(listX[i]);
    listX[i] = NULL;
  }
  dpb.init_done = 0;
}

void check_num_ref(void)
{
  unsigned limit = img->sps_num_ref_frames < 1 ? 1 : (unsigned)img->sps_num_ref_frames;
  if (dpb.ref_frames_in_buffer + dpb.ltref_frames_in_buffer > limit)
    report_error_and_exit("Max. number of reference frames exceeded. Invalid stream.", 500);
}

int is_short_term_reference(StorablePicture *s)
{
  return s->used_for_reference && !s->is_long_term;
}

int is_long_term_reference(StorablePicture *s)
{
  return s->used_for_reference && s->is_long_term;
}


// ---- Reference marking: the IDR and sliding-window pieces ----
// Only what intra coding needs: an IDR picture empties the store, any other reference picture
// pushes the oldest short-term reference out of the window.

void rebuild_fs_ref(void)
{
  unsigned n = 0;
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (is_short_term_store(dpb.fs[i]))
      dpb.fs_ref[n++] = dpb.fs[i];
  dpb.ref_frames_in_buffer = n;
  while (n < dpb.size)
    dpb.fs_ref[n++] = NULL;
}

void rebuild_fs_ltref(void)
{
  unsigned n = 0;
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (is_long_term_store(dpb.fs[i]))
      dpb.fs_ltref[n++] = dpb.fs[i];
  dpb.ltref_frames_in_buffer = n;
  while (n < dpb.size)
    dpb.fs_ltref[n++] = NULL;
}

// Frees what only a reference needs; the samples stay for output.
static void release_reference_planes(StorablePicture *p, int frame)
{
  if (p == NULL)
    return;
  if (p->imgY_qpel_w) {
    free_mem2Dpel(p->imgY_qpel_w);
    p->imgY_qpel_w = NULL;
  }
  if (p->imgY_qpel) {
    free_mem2Dpel(p->imgY_qpel);
    p->imgY_qpel = NULL;
  }
  if (frame) {
    if (p->imgAD1_qpel) {
      free_mem2Dpel(p->imgAD1_qpel);
      p->imgAD1_qpel = NULL;
    }
    if (p->imgAD2_qpel) {
      free_mem2Dpel(p->imgAD2_qpel);
      p->imgAD2_qpel = NULL;
    }
  }
  free(p->imgY_11_w);
  p->imgY_11_w = NULL;
  if (p->ref_pic_id) {
    free_mem3Dint64(p->ref_pic_id, 6);
    p->ref_pic_id = NULL;
  }
  if (p->ref_id) {
    free_mem3Dint64(p->ref_id, 6);
    p->ref_id = NULL;
  }
}

void unmark_store(FrameStore *fs)
{
  if ((fs->is_used & 1) && fs->top_field)
    fs->top_field->used_for_reference = 0;
  if ((fs->is_used & 2) && fs->bottom_field)
    fs->bottom_field->used_for_reference = 0;
  if (fs->is_used == 3) {
    if (fs->top_field && fs->bottom_field) {
      fs->top_field->used_for_reference = 0;
      fs->bottom_field->used_for_reference = 0;
    }
    fs->frame->used_for_reference = 0;
  }
  fs->is_reference = 0;

  release_reference_planes(fs->frame, 1);
  release_reference_planes(fs->top_field, 0);
  release_reference_planes(fs->bottom_field, 0);
}

void idr_marking(StorablePicture *p)
{
  assert(img->currentPicture->idr_flag);
  if (img->no_output_of_prior_pics_flag) {
    for (unsigned i = 0; i < dpb.used_size; i++) {
      free_frame_store(dpb.fs[i]);
      dpb.fs[i] = alloc_frame_store();
    }
    for (unsigned i = 0; i < dpb.size; i++)
      dpb.fs_ref[i] = dpb.fs_ltref[i] = NULL;
    dpb.used_size = 0;
  } else {
    flush_dpb();
  }
  dpb.last_picture = NULL;
  rebuild_fs_ref();
  rebuild_fs_ltref();
  dpb.last_output_poc = INT_MIN;

  if (img->long_term_reference_flag) {
    dpb.max_long_term_pic_idx = 0;
    p->is_long_term = 1;
    p->long_term_frame_idx = 0;
  } else {
    dpb.max_long_term_pic_idx = -1;
    p->is_long_term = 0;
  }
}

void sliding_window_marking(StorablePicture *p)
{
  assert(!img->currentPicture->idr_flag);
  if (dpb.ref_frames_in_buffer == (unsigned)active_sps->num_ref_frames - dpb.ltref_frames_in_buffer) {
    for (unsigned i = 0; i < dpb.used_size; i++)
      if (dpb.fs[i]->is_reference && dpb.fs[i]->is_long_term == 0) {
        unmark_store(dpb.fs[i]);
        rebuild_fs_ref();
        break;
      }
  }
  p->is_long_term = 0;
}

// ---- Field and frame views: the progressive piece ----

void dpb_split_field(FrameStore *fs)
{
  StorablePicture *frame = fs->frame;
  fs->poc = frame->poc;
  if (!active_sps->frame_mbs_only_flag)
    report_error_and_exit("dpb_split_field: field views of stored frames cannot be made yet", 600);

  fs->top_field = fs->bottom_field = NULL;
  frame->top_field = frame->bottom_field = frame->frame = NULL;
  // The ids of the pictures each block refers to, -1 where it refers to none.
  if (frame->ref_id) {
    for (int r = 0; r < frame->size_y / 4; r++)
      for (int c = 0; c < frame->size_x / 4; c++)
        for (int l = 0; l < 2; l++) {
          const int idx = frame->ref_idx[l][r][c];
          frame->ref_id[l][r][c] = idx >= 0 ? frame->ref_pic_num[l][idx] : -1;
        }
  }
  for (int r = 0; r < frame->size_y / 4; r++)
    for (int c = 0; c < frame->size_x / 4; c++)
      frame->field_frame[r][c] = 0;
}

// ---- Storing pictures, output order and flushing ----

int is_short_term_store(FrameStore *fs)
{
  if (fs->is_used == 3 && fs->frame->used_for_reference && !fs->frame->is_long_term)
    return 1;
  if ((fs->is_used & 1) && fs->top_field && fs->top_field->used_for_reference &&
      !fs->top_field->is_long_term)
    return 1;
  if ((fs->is_used & 2) && fs->bottom_field && fs->bottom_field->used_for_reference &&
      !fs->bottom_field->is_long_term)
    return 1;
  return 0;
}

int is_long_term_store(FrameStore *fs)
{
  if (fs->is_used == 3 && fs->frame->used_for_reference && fs->frame->is_long_term)
    return 1;
  if ((fs->is_used & 1) && fs->top_field && fs->top_field->used_for_reference &&
      fs->top_field->is_long_term)
    return 1;
  if ((fs->is_used & 2) && fs->bottom_field && fs->bottom_field->used_for_reference &&
      fs->bottom_field->is_long_term)
    return 1;
  return 0;
}

int is_store_used_for_reference(FrameStore *fs)
{
  if (fs->is_reference)
    return 1;
  if (fs->is_used == 3 && fs->frame->used_for_reference)
    return 1;
  if ((fs->is_used & 1) && fs->top_field && fs->top_field->used_for_reference)
    return 1;
  if ((fs->is_used & 2) && fs->bottom_field && fs->bottom_field->used_for_reference)
    return 1;
  return 0;
}

void dump_dpb(void)
{
}

void insert_picture_in_dpb(FrameStore *fs, StorablePicture *p)
{
  assert(p != NULL);
  assert(fs != NULL);
  // The quarter-sample planes of a reference join here with the interpolation.
  switch (p->structure) {
  case FRAME:
    fs->frame = p;
    fs->is_used = 3;
    if (p->used_for_reference) {
      fs->is_reference = 3;
      fs->is_orig_reference = 3;
      if (p->is_long_term) {
        fs->is_long_term = 3;
        fs->long_term_frame_idx = p->long_term_frame_idx;
      }
    }
    dpb_split_field(fs);
    break;
  default:
    report_error_and_exit("insert_picture_in_dpb: fields cannot be stored yet", 600);
  }
  fs->frame_num = p->pic_num;
  fs->is_output = p->is_output;
}

void remove_store(unsigned i)
{
  FrameStore *fs = dpb.fs[i];
  switch (fs->is_used) {
  case 0:
    break;
  case 1:
    free_storable_picture(fs->top_field);
    fs->top_field = NULL;
    break;
  case 2:
    free_storable_picture(fs->bottom_field);
    fs->bottom_field = NULL;
    break;
  case 3:
    free_storable_picture(fs->frame);
    free_storable_picture(fs->top_field);
    free_storable_picture(fs->bottom_field);
    fs->frame = fs->top_field = fs->bottom_field = NULL;
    break;
  default:
    report_error_and_exit("invalid frame store type", 500);
  }
  fs->is_used = 0;
  fs->is_reference = 0;
  fs->is_long_term = 0;
  fs->is_orig_reference = 0;

  for (unsigned j = i; j + 1 < dpb.used_size; j++)
    dpb.fs[j] = dpb.fs[j + 1];
  dpb.fs[dpb.used_size - 1] = fs;
  dpb.used_size--;
}

int remove_idle_store(void)
{
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (dpb.fs[i]->is_output && !is_store_used_for_reference(dpb.fs[i])) {
      remove_store(i);
      return 1;
    }
  return 0;
}

void find_smallest_poc(int *poc, int *pos)
{
  if (dpb.used_size < 1)
    report_error_and_exit("Cannot determine smallest POC, DPB empty.", 150);
  *pos = -1;
  *poc = INT_MAX;
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (*poc > dpb.fs[i]->poc && !dpb.fs[i]->is_output) {
      *poc = dpb.fs[i]->poc;
      *pos = (int)i;
    }
}

void output_one_store(void)
{
  if (dpb.used_size < 1)
    report_error_and_exit("Cannot output frame, DPB empty.", 150);
  int poc, pos;
  find_smallest_poc(&poc, &pos);
  if (pos == -1)
    report_error_and_exit("no frames for output available", 150);

  FrameStore *fs = dpb.fs[pos];
  write_store(fs, p_recon);
  // Written before the order check, so a violating picture still reaches the file.
  if (dpb.last_output_poc >= poc)
    report_error_and_exit("output POC must be in ascending order", 150);
  dpb.last_output_poc = poc;
  if (!is_store_used_for_reference(fs))
    remove_store((unsigned)pos);
}

void flush_dpb(void)
{
  // The fatal exit may run before the store is set up.
  if (!dpb.init_done)
    return;
  for (unsigned i = 0; i < dpb.used_size; i++)
    unmark_store(dpb.fs[i]);
  while (remove_idle_store())
    ;
  while (dpb.used_size > 0)
    output_one_store();
  dpb.last_output_poc = INT_MIN;
}

void store_picture_in_dpb(StorablePicture *p)
{
  assert(p != NULL);
  p->used_for_reference = img->nal_reference_idc != 0;
  img->last_has_mmco_5 = 0;
  img->last_pic_bottom_field = img->structure == BOTTOM_FIELD;

  const int idr = img->currentPicture->idr_flag;
  if (idr) {
    idr_marking(p);
  } else if (p->used_for_reference && img->adaptive_ref_pic_buffering_flag) {
    report_error_and_exit("store_picture_in_dpb: marking by memory management operations is not built yet", 600);
  }

  if (p->structure != FRAME && dpb.last_picture != NULL)
    report_error_and_exit("store_picture_in_dpb: second fields cannot be stored yet", 600);

  if (!idr && p->used_for_reference && !img->adaptive_ref_pic_buffering_flag)
    sliding_window_marking(p);

  if (dpb.used_size == dpb.size)
    remove_idle_store();

  while (dpb.used_size == dpb.size) {
    if (!p->used_for_reference) {
      int poc, pos;
      find_smallest_poc(&poc, &pos);
      if (pos == -1 || p->poc < poc) {
        output_direct(p, p_recon);
        return;
      }
    }
    output_one_store();
  }

  if (p->used_for_reference && !p->is_long_term) {
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
      if (dpb.fs_ref[i]->frame_num == p->frame_num)
        report_error_and_exit("duplicate frame_num im short-term reference picture buffer", 500);
  }

  insert_picture_in_dpb(dpb.fs[dpb.used_size], p);
  dpb.last_picture = p->structure == FRAME ? NULL : dpb.fs[dpb.used_size];
  dpb.used_size++;

  rebuild_fs_ref();
  rebuild_fs_ltref();
  check_num_ref();
  dump_dpb();
}

void replace_top_pic_with_frame(StorablePicture *p)
{
  assert(p != NULL);
  assert(p->structure == FRAME);
  (void)p;
  report_error_and_exit("replace_top_pic_with_frame: field pairs cannot be coded yet", 600);
}
