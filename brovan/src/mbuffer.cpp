#include "mbuffer.h"

#include <climits>
#include <cstdlib>

#include "../../common/fatal.h"
#include "global.h"
#include "memalloc.h"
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

void flush_dpb(void)
{
  // Storing and output order are not built yet, so nothing can be waiting in the store.
}
