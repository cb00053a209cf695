/*
 * Manages the decoded picture buffer, from storing a coded picture to its output and release.
 * store_picture_in_dpb applies the reference marking, makes room by removing or writing out
 * stores, and inserts the picture, which also derives its field or frame counterpart. dpb.fs owns
 * the stores, the used ones in front; fs_ref and fs_ltref merely point to them and have to be
 * rebuilt after marking changes. For a slice, init_lists numbers the references and fills listX,
 * which the reordering functions rearrange. compute_colocated prepares the motion data of the
 * first list 1 picture for direct prediction.
 */
#include "mbuffer.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "../../common/level_limits.h"
#include "global.h"
#include "memalloc.h"
#include "output.h"
#include "refplanes.h"
#include "parset.h"
#include "slice.h"

// The structure starts zeroed, so planes that are not made here, such as the quarter-sample ones,
// are NULL until they are built. free_storable_picture relies on that to know what to release.
StorablePicture *alloc_storable_picture(int structure, int size_x, int size_y, int size_x_cr,
                                        int size_y_cr)
{
  StorablePicture *s = (StorablePicture *)calloc(1, sizeof(StorablePicture));
  if (s == NULL)
    exit_out_of_memory("alloc_storable_picture: s");

  get_mem2Dpel(&s->imgY, size_y, size_x);
  if (img->yuv_format != 0)
    get_mem3Dpel(&s->imgUV, 2, size_y_cr, size_x_cr);

  // One flag per macroblock of the picture itself, whatever is being coded when it is made.
  const int mbs = (size_x / 16) * (size_y / 16);
  s->mb_field = (byte *)calloc(mbs > 0 ? mbs : 1, 1);
  if (s->mb_field == NULL)
    exit_out_of_memory("alloc_storable_picture: s->mb_field");

  // Motion data is kept per 4x4 block: a picture of 64x48 samples has 12 rows and 16 columns.
  int rows = size_y / 4, cols = size_x / 4;
  // signed and unsigned bytes share one layout; the byte helper makes the array
  get_mem3D((byte ****)&s->ref_idx, 2, rows, cols);
  // Six lists are kept: 0 and 1 for the picture's own lists, 2 and 3 for the top field macroblocks
  // of an MBAFF frame, 4 and 5 for the bottom field ones.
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

// Accepts NULL. The links to the frame and field views are not followed, so whoever holds the
// views must free each of them. size_y must still have its value from the allocation, because it
// gives the number of motion vector rows to free.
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

// The frame and its two fields are separate allocations, even when one was derived from the other,
// so all three are freed. Views that were never made are NULL and are skipped.
void free_frame_store(FrameStore *f)
{
  if (f == NULL)
    return;
  free_storable_picture(f->frame);
  free_storable_picture(f->top_field);
  free_storable_picture(f->bottom_field);
  free(f);
}

// MaxDPB in bytes, by level_idc.
static long max_dpb_bytes(int level_idc)
{
  const int mbs = level_max_dpb_mbs(level_idc);
  if (mbs == 0) {
    snprintf(error_text, ERROR_TEXT_SIZE, "undefined level (level_idc %d)", level_idc);
    report_error_and_exit(error_text, 500);
  }
  // A macroblock takes 384 bytes in 4:2:0 with 8-bit samples: 256 for luma and 2 * 64 for chroma.
  return 384L * mbs;
}

// Gives the number of whole frames that fit the level's memory, at most 16. With room for 32768
// macroblocks and frames of 120 * 68 = 8160 macroblocks, the division yields 4.
int get_dpb_size(void)
{
  // When field coding is allowed (frame_mbs_only_flag 0), a map unit covers two macroblock rows,
  // hence the factor 2 - flag.
  long frame_size = (long)(active_sps->pic_width_in_mbs_minus1 + 1) *
                    (active_sps->pic_height_in_map_units_minus1 + 1) *
                    (2 - active_sps->frame_mbs_only_flag) * 384;
  long size = max_dpb_bytes(active_sps->level_idc) / frame_size;
  return size >= 16 ? 16 : (int)size;
}

// Needs the active sequence parameter set and the input settings. It may be called again for a new
// sequence: whatever the old buffer held is freed first and is not written out, so a caller that
// still wants those pictures has to flush beforehand.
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
  // The stores themselves live in dpb.fs from here until free_dpb and are reused from picture to
  // picture. The two reference arrays only borrow pointers to them.
  for (unsigned i = 0; i < dpb.size; i++) {
    dpb.fs[i] = alloc_frame_store();
    dpb.fs_ref[i] = NULL;
    dpb.fs_ltref[i] = NULL;
  }

  for (int i = 0; i < 6; i++) {
    // This replaces the placeholder rows of empty_lists that free_dpb puts into listX.
    listX[i] = (StorablePicture **)calloc(MAX_LIST_SIZE, sizeof(StorablePicture *));
    if (listX[i] == NULL)
      exit_out_of_memory("init_dpb: listX[i]");
    listXsize[i] = 0;
  }

  // The lowest possible value lets the first picture pass the ascending order check in
  // output_one_store.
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
  // Only the pointer arrays are freed here, since the stores they point to went with dpb.fs above.
  free(dpb.fs_ref);
  dpb.fs_ref = NULL;
  free(dpb.fs_ltref);
  dpb.fs_ltref = NULL;
  // Nothing is held any more: a flush or list set-up after this must find an empty store.
  dpb.size = dpb.used_size = dpb.ref_frames_in_buffer = dpb.ltref_frames_in_buffer = 0;
  dpb.last_output_poc = INT_MIN;
  for (int i = 0; i < 6; i++) {
    // After an earlier free_dpb the entry is a row of empty_lists, which init_dpb did not allocate
    // and which must not be passed to free.
    if (listX[i] != empty_lists[i])
      free(listX[i]);
    // listX never becomes NULL this way: code that reads a list after this call finds valid rows
    // full of NULL entries and a length of 0.
    listX[i] = empty_lists[i];
    for (int k = 0; k < MAX_LIST_SIZE; k++)
      empty_lists[i][k] = NULL;
    listXsize[i] = 0;
  }
  dpb.init_done = 0;
}

void check_num_ref(void)
{
  // A sequence that announces no reference frames still gets a limit of one, in line with
  // sliding_window_marking.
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


// ---- Field and frame views ----

static inline int corner_block(int x)
{
  // Maps a block index to the outer corner of its 8x8 block within the macroblock: 0, 1, 2, 3
  // become 0, 0, 3, 3, and likewise 5 becomes 4 and 6 becomes 7.
  return (x & 2) ? (x | 1) : (x & ~1);
}

// A negative index marks an unused list, for which the caller's substitute id is returned instead
// of reading outside the table.
static inline int64 id_or(const int64 *ids, int idx, int64 none)
{
  return idx >= 0 ? ids[idx] : none;
}

// Serves a field that is stored while its partner is still missing; once both are there,
// dpb_combine_field fills in the ids of the two fields and the frame. After the reference memory
// is released ref_id is NULL and nothing is done.
void gen_field_ref_ids(StorablePicture *p)
{
  if (p->ref_id == NULL)
    return;
  for (int r = 0; r < p->size_y / 4; r++)
    for (int c = 0; c < p->size_x / 4; c++) {
      for (int l = 0; l < 2; l++)
        p->ref_id[l][r][c] = id_or(p->ref_pic_num[l], p->ref_idx[l][r][c], 0);
      p->field_frame[r][c] = 1;
    }
}

// Weaves two stored fields into a newly allocated frame, the top field on the even rows and the
// bottom field on the odd ones. The frame belongs to fs->frame, whose old pointer is overwritten,
// so the store must not hold a frame yet.
void combine_field_samples(FrameStore *fs)
{
  StorablePicture *T = fs->top_field, *B = fs->bottom_field;
  StorablePicture *F = alloc_storable_picture(FRAME, T->size_x, 2 * T->size_y, T->size_x_cr, 2 * T->size_y_cr);
  fs->frame = F;
  for (int i = 0; i < T->size_y; i++) {
    memcpy(F->imgY[2 * i], T->imgY[i], (size_t)T->size_x * sizeof(imgpel));
    memcpy(F->imgY[2 * i + 1], B->imgY[i], (size_t)T->size_x * sizeof(imgpel));
  }
  if (F->imgUV != NULL && T->imgUV != NULL && B->imgUV != NULL)
    for (int uv = 0; uv < 2; uv++)
      for (int i = 0; i < T->size_y_cr; i++) {
        memcpy(F->imgUV[uv][2 * i], T->imgUV[uv][i], (size_t)T->size_x_cr * sizeof(imgpel));
        memcpy(F->imgUV[uv][2 * i + 1], B->imgUV[uv][i], (size_t)T->size_x_cr * sizeof(imgpel));
      }

  // The store is sorted and written by the earlier of the two fields: order counts 8 and 9 give 8.
  fs->poc = F->poc = T->poc < B->poc ? T->poc : B->poc;
  F->top_poc = T->poc;
  F->frame_poc = T->frame_poc = B->frame_poc = B->top_poc = T->poc;
  F->bottom_poc = T->bottom_poc = B->poc;

  // One unmarked field is enough to keep the whole frame from being a reference; the remaining
  // field can still serve on its own.
  F->used_for_reference = T->used_for_reference && B->used_for_reference;
  F->is_long_term = T->is_long_term && B->is_long_term;
  if (F->is_long_term)
    F->long_term_frame_idx = fs->long_term_frame_idx;

  F->top_field = T;
  F->bottom_field = B;
  F->coded_frame = 0;
  F->chroma_format_idc = T->chroma_format_idc;
  F->frame_mbs_only_flag = T->frame_mbs_only_flag;
  F->frame_cropping_flag = T->frame_cropping_flag;
  if (F->frame_cropping_flag) {
    F->frame_crop_left_offset = T->frame_crop_left_offset;
    F->frame_crop_right_offset = T->frame_crop_right_offset;
    F->frame_crop_top_offset = T->frame_crop_top_offset;
    F->frame_crop_bottom_offset = T->frame_crop_bottom_offset;
  }
  T->frame = B->frame = F;
}

// The quarter-sample planes a reference is predicted from: luma, and with profile 166 the two
// extra planes, which are predicted like luma (also from the fields of a frame and from the
// frame of a field pair).
static void build_reference_planes(StorablePicture *p)
{
  build_quarter_pel_luma(p);
  if (input->ProfileIDC == 166) {
    build_quarter_pel_luma_add1(p);
    build_quarter_pel_luma_add2(p);
  }
}

void dpb_combine_field(FrameStore *fs)
{
  combine_field_samples(fs);
  StorablePicture *F = fs->frame, *T = fs->top_field, *B = fs->bottom_field;
  // Only a reference is ever predicted from.
  if (F->used_for_reference)
    build_reference_planes(F);

  // Frame entry j comes from entry 2 * j of both field lists. The ids are rounded down to an even
  // number, which removes the parity, and the smaller one is taken: 9 and 12 become 8 and 12, so 8
  // is kept. A field list of 3 entries gives 2 frame entries.
  for (int l = 1; l >= 0; l--) {
    const int n = (listXsize[l] + 1) / 2;
    for (int j = 0; j < n && 2 * j < MAX_LIST_SIZE; j++) {
      const int64 t = T->ref_pic_num[l][2 * j] / 2 * 2, b = B->ref_pic_num[l][2 * j] / 2 * 2;
      F->ref_pic_num[l][j] = t < b ? t : b;
    }
  }

  // Motion of the fields at the rows of the field macroblock pairs they form in the frame.
  const int ids = T->ref_id != NULL && B->ref_id != NULL && F->ref_id != NULL;
  for (int i = 0; i < T->size_y / 4; i++) {
    // Four block rows of each field form one macroblock row, stored in the frame as a pair with
    // the top field macroblock first. Field row 5 goes to frame row 8 * 1 + 1 = 9 for the top
    // field and to row 13 for the bottom one.
    const int jj = 8 * (i / 4) + i % 4;
    for (int c = 0; c < T->size_x / 4; c++) {
      F->field_frame[jj][c] = F->field_frame[jj + 4][c] = 1;
      T->field_frame[i][c] = B->field_frame[i][c] = 1;
      for (int l = 0; l < 2; l++) {
        F->mv[l][jj][c][0] = T->mv[l][i][c][0];
        F->mv[l][jj][c][1] = T->mv[l][i][c][1];
        F->ref_idx[l][jj][c] = T->ref_idx[l][i][c];
        F->mv[l][jj + 4][c][0] = B->mv[l][i][c][0];
        F->mv[l][jj + 4][c][1] = B->mv[l][i][c][1];
        F->ref_idx[l][jj + 4][c] = B->ref_idx[l][i][c];
        if (!ids)
          continue;
        const int ti = T->ref_idx[l][i][c], bi = B->ref_idx[l][i][c];
        T->ref_id[l][i][c] = id_or(T->ref_pic_num[l], ti, 0);
        B->ref_id[l][i][c] = id_or(B->ref_pic_num[l], bi, 0);
        // The frame's ids name whole reference frames, taken from frame_ref_pic_num, while the ids
        // of the fields above name single fields.
        F->ref_id[l][jj][c] = id_or(T->frame_ref_pic_num[l], ti, 0);
        F->ref_id[l][jj + 4][c] = id_or(B->frame_ref_pic_num[l], bi, -1);
      }
    }
  }
}

// Derives the two fields of a stored frame as new pictures owned by the store: samples, order
// counts, marking, reference ids and motion. The old field pointers of the store are overwritten,
// so any field still held must be freed before the call.
void dpb_split_field(FrameStore *fs)
{
  StorablePicture *F = fs->frame;
  fs->poc = F->poc;
  const int fields = !active_sps->frame_mbs_only_flag;
  StorablePicture *T = NULL, *B = NULL;

  // A sequence of frame macroblocks only never needs field views. For it, only the frame's
  // reference ids and its field_frame flags are set below.
  if (!fields) {
    fs->top_field = fs->bottom_field = NULL;
    F->top_field = F->bottom_field = F->frame = NULL;
  } else {
    T = alloc_storable_picture(TOP_FIELD, F->size_x, F->size_y / 2, F->size_x_cr, F->size_y_cr / 2);
    B = alloc_storable_picture(BOTTOM_FIELD, F->size_x, F->size_y / 2, F->size_x_cr, F->size_y_cr / 2);
    fs->top_field = T;
    fs->bottom_field = B;
    for (int i = 0; i < F->size_y / 2; i++) {
      memcpy(T->imgY[i], F->imgY[2 * i], (size_t)F->size_x * sizeof(imgpel));
      memcpy(B->imgY[i], F->imgY[2 * i + 1], (size_t)F->size_x * sizeof(imgpel));
    }
    if (F->imgUV != NULL)
      for (int uv = 0; uv < 2; uv++)
        for (int i = 0; i < F->size_y_cr / 2; i++) {
          memcpy(T->imgUV[uv][i], F->imgUV[uv][2 * i], (size_t)F->size_x_cr * sizeof(imgpel));
          memcpy(B->imgUV[uv][i], F->imgUV[uv][2 * i + 1], (size_t)F->size_x_cr * sizeof(imgpel));
        }
    // Only a reference is ever predicted from.
    if (F->used_for_reference) {
      build_reference_planes(T);
      build_reference_planes(B);
    }

    T->poc = F->top_poc;
    B->poc = F->bottom_poc;
    for (StorablePicture *f : {T, B}) {
      f->top_poc = F->top_poc;
      f->bottom_poc = F->bottom_poc;
      f->frame_poc = F->frame_poc;
      f->used_for_reference = F->used_for_reference;
      f->is_long_term = F->is_long_term;
      f->long_term_frame_idx = F->long_term_frame_idx;
      f->coded_frame = 1;
      f->MbaffFrameFlag = F->MbaffFrameFlag;
      // The back link and coded_frame tell compute_colocated that this field was not coded as one,
      // so that it can switch to the field of the other parity.
      f->frame = F;
      f->chroma_format_idc = F->chroma_format_idc;
      f->frame_mbs_only_flag = F->frame_mbs_only_flag;
      f->frame_cropping_flag = F->frame_cropping_flag;
      f->frame_crop_left_offset = F->frame_crop_left_offset;
      f->frame_crop_right_offset = F->frame_crop_right_offset;
      f->frame_crop_top_offset = F->frame_crop_top_offset;
      f->frame_crop_bottom_offset = F->frame_crop_bottom_offset;
      f->pic_num = F->pic_num;
      f->frame_num = F->frame_num;
    }
    fs->long_term_frame_idx = T->long_term_frame_idx;
    F->top_field = T;
    F->bottom_field = B;
    T->bottom_field = B;
    B->top_field = T;
    // Each frame entry stands for two fields, so the field lists are twice as long, cut off at the
    // size of the tables.
    const int n0 = 2 * listXsize[0] < MAX_LIST_SIZE ? 2 * listXsize[0] : MAX_LIST_SIZE;
    const int n1 = 2 * listXsize[1] < MAX_LIST_SIZE ? 2 * listXsize[1] : MAX_LIST_SIZE;
    for (int j = 0; j < n0; j++) {
      // The frame's lists 2 and 3 were made for its top field macroblocks and 4 and 5 for its
      // bottom ones, so they become lists 0 and 1 of the field of that parity.
      T->ref_pic_num[0][j] = F->ref_pic_num[2][j];
      B->ref_pic_num[0][j] = F->ref_pic_num[4][j];
    }
    for (int j = 0; j < n1; j++) {
      T->ref_pic_num[1][j] = F->ref_pic_num[3][j];
      B->ref_pic_num[1][j] = F->ref_pic_num[5][j];
    }
  }

  // The ids of the pictures each block refers to.
  const int W = F->size_x / 4, H = F->size_y / 4;
  if (F->ref_id != NULL) {
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) {
        const int i0 = F->ref_idx[0][r][c], i1 = F->ref_idx[1][r][c];
        // The address in MBAFF order, where the two macroblocks of a pair are numbered one after
        // the other. With size_x 64, block row 13 and column 6 give 8 * 1 + 2 * 1 + 1 = 11, the
        // bottom macroblock of the second pair in the second pair row.
        const int mb = 2 * F->size_x / 16 * (r / 8) + 2 * (c / 4) + (r / 4) % 2;
        if (F->MbaffFrameFlag && F->mb_field[mb]) {
          // The top macroblock of a field pair refers through lists 2 and 3, the bottom one
          // through 4 and 5. Those slots keep the field ids, and slots 0 and 1 get the ids of the
          // frames these fields belong to.
          const int L = (r / 4) % 2 ? 4 : 2;
          F->ref_id[L][r][c] = id_or(F->ref_pic_num[L], i0, 0);
          F->ref_id[L + 1][r][c] = id_or(F->ref_pic_num[L + 1], i1, 0);
          F->ref_id[0][r][c] = id_or(F->frame_ref_pic_num[L], i0, 0);
          F->ref_id[1][r][c] = id_or(F->frame_ref_pic_num[L + 1], i1, 0);
        } else {
          F->ref_id[0][r][c] = id_or(F->ref_pic_num[0], i0, -1);
          F->ref_id[1][r][c] = id_or(F->ref_pic_num[1], i1, -1);
        }
      }
  }

  if (!fields) {
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++)
        F->field_frame[r][c] = 0;
    return;
  }

  const int ids = F->ref_id != NULL && T->ref_id != NULL && B->ref_id != NULL;
  for (int i = 0; i < F->size_y / 8; i++) {
    // The layout is the one dpb_combine_field writes: field row 5 belongs to frame rows 9 (top)
    // and 13 (bottom). The row jj lies in the upper half of its pair, so mb below is the address
    // of the pair's top macroblock.
    const int jj = 8 * (i / 4) + i % 4;
    for (int c = 0; c < W; c++) {
      const int mb = 2 * F->size_x / 16 * (jj / 8) + 2 * (c / 4);
      if (F->MbaffFrameFlag && F->mb_field[mb]) {
        T->field_frame[i][c] = B->field_frame[i][c] = 1;
        F->field_frame[2 * i][c] = F->field_frame[2 * i + 1][c] = 1;
        for (int l = 0; l < 2; l++) {
          // A field macroblock already has field vectors and field reference indices, so they move
          // to the field of its parity unchanged.
          T->mv[l][i][c][0] = F->mv[l][jj][c][0];
          T->mv[l][i][c][1] = F->mv[l][jj][c][1];
          T->ref_idx[l][i][c] = F->ref_idx[l][jj][c];
          B->mv[l][i][c][0] = F->mv[l][jj + 4][c][0];
          B->mv[l][i][c][1] = F->mv[l][jj + 4][c][1];
          B->ref_idx[l][i][c] = F->ref_idx[l][jj + 4][c];
          if (ids) {
            T->ref_id[l][i][c] = F->ref_id[2 + l][jj][c];
            B->ref_id[l][i][c] = F->ref_id[4 + l][jj + 4][c];
          }
        }
      } else {
        F->field_frame[2 * i][c] = F->field_frame[2 * i + 1][c] = 0;
        T->field_frame[i][c] = B->field_frame[i][c] = 0;
        // Both fields take the motion of a frame macroblock from the corner blocks of its 8x8
        // blocks. Field row 6 reads frame row 2 * 7 = 14, and column 2 reads column 3.
        const int si = 2 * corner_block(i), sc = corner_block(c);
        for (int l = 0; l < 2; l++) {
          // The vertical component is still in frame units here. compute_colocated halves it where
          // temporal direct prediction needs field units.
          T->mv[l][i][c][0] = B->mv[l][i][c][0] = F->mv[l][si][sc][0];
          T->mv[l][i][c][1] = B->mv[l][i][c][1] = F->mv[l][si][sc][1];
          const int idx = F->ref_idx[l][si][sc];
          T->ref_idx[l][i][c] = B->ref_idx[l][i][c] = (signed char)idx;
          // The reference index stays that of the frame, while the id is looked up per parity, so
          // each field names the reference field of its own parity.
          if (idx >= 0 && ids) {
            T->ref_id[l][i][c] = F->top_ref_pic_num[l][idx];
            B->ref_id[l][i][c] = F->bottom_ref_pic_num[l][idx];
          }
        }
      }
    }
  }
}

// ---- Storing pictures, output order and flushing ----

int is_short_term_store(FrameStore *fs)
{
  // In is_used, bit 1 stands for the top field and bit 2 for the bottom one; 3 means that the
  // combined frame exists too. One short-term field is enough here, so a store with one short-term
  // and one long-term field is found by this test and by is_long_term_store, and can stand in both
  // reference arrays.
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
  // The store's own mark is checked first, then those of its pictures, so a store counts as idle
  // only when both agree that nothing refers to it.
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

// The store takes over the picture and later frees it. A frame is split into its fields at once; a
// field waits in the store until its partner arrives and both are combined into a frame.
void insert_picture_in_dpb(FrameStore *fs, StorablePicture *p)
{
  assert(p != NULL);
  assert(fs != NULL);
  // Motion search and compensation read a reference only through its quarter-sample planes.
  if (p->used_for_reference) {
    build_quarter_pel_luma(p);
    build_inserted_luma_add_planes(p);
  }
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
  case TOP_FIELD:
  case BOTTOM_FIELD: {
    const int bit = p->structure == TOP_FIELD ? 1 : 2;
    if (bit == 1)
      fs->top_field = p;
    else
      fs->bottom_field = p;
    // Setting the bit brings is_used to 3 when the other field is already there. Either field may
    // come first.
    fs->is_used |= bit;
    if (p->used_for_reference) {
      fs->is_reference |= bit;
      fs->is_orig_reference |= bit;
      if (p->is_long_term) {
        fs->is_long_term |= bit;
        fs->long_term_frame_idx = p->long_term_frame_idx;
      }
    }
    // Combining reads both fields, so the pointer and the marks of the new one must be in place
    // before this.
    if (fs->is_used == 3) {
      dpb_combine_field(fs);
    } else {
      fs->poc = p->poc;
      gen_field_ref_ids(p);
    }
    break;
  }
  default:
    report_error_and_exit("invalid frame store type", 500);
  }
  // The store's frame number is taken from pic_num at this moment. init_lists later rewrites the
  // pic_num of the pictures, but fs->frame_num stays, and new fields are matched against it.
  fs->frame_num = p->pic_num;
  fs->is_output = p->is_output;
}

// Frees the pictures of store i and moves the emptied store behind the used ones, keeping the
// others in order. With four used stores and i = 1 the order becomes 0, 2, 3, 1 and used_size
// drops to 3. sliding_window_marking depends on the order, since it takes the first match as the
// oldest picture.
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

// Removes at most one store, because the removal shifts the indices of those behind it. Callers
// that want all of them gone repeat the call until it returns 0.
int remove_idle_store(void)
{
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (dpb.fs[i]->is_output && !is_store_used_for_reference(dpb.fs[i])) {
      remove_store(i);
      return 1;
    }
  return 0;
}

// Stores that were already written are passed over. If nothing waits for output, pos stays -1,
// which the callers have to check; an empty buffer is a fatal error.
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
  // A picture that is still a reference keeps its slot after it was written, so this call does not
  // necessarily make room.
  if (!is_store_used_for_reference(fs))
    remove_store((unsigned)pos);
}

void flush_dpb(void)
{
  // The fatal exit may run before the store is set up.
  if (!dpb.init_done)
    return;
  // With every reference mark gone, no store can hold its slot any longer. This is what lets the
  // loops below end: each picture written is also removed.
  for (unsigned i = 0; i < dpb.used_size; i++)
    unmark_store(dpb.fs[i]);
  while (remove_idle_store())
    ;
  while (dpb.used_size > 0)
    output_one_store();
  // A field written directly whose partner never came is not lost at the end.
  if (out_buffer != NULL)
    flush_pending_field(p_recon);
  // After a flush the order counts may start again from a lower value.
  dpb.last_output_poc = INT_MIN;
}

// The order of steps matters: marking comes first, because it can free slots and, after operation
// 5, changes the numbers of p itself. Then a second field joins its first one, and only then is
// room made for a new store.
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
    adaptive_marking(p);
  }

  // A second field joins the slot of its first field when both agree on being a reference.
  if (p->structure != FRAME && dpb.last_picture != NULL) {
    // fs_used bits are compared with the opposite parity, so two fields of the same parity never
    // share a store, and the frame number must match as well.
    FrameStore *fs = dpb.last_picture;
    const int opposite = p->structure == TOP_FIELD ? 2 : 1;
    if (fs->frame_num == p->pic_num && fs->is_used == opposite &&
        ((p->used_for_reference && fs->is_orig_reference != 0) ||
         (!p->used_for_reference && fs->is_orig_reference == 0))) {
      insert_picture_in_dpb(fs, p);
      rebuild_fs_ref();
      rebuild_fs_ltref();
      dump_dpb();
      dpb.last_picture = NULL;
      return;
    }
  }

  // A second field that joined its partner has returned above, so the window slides once per frame
  // and not once per field. Pictures with explicit marking commands were handled by
  // adaptive_marking.
  if (!idr && p->used_for_reference && !img->adaptive_ref_pic_buffering_flag)
    sliding_window_marking(p);

  // Dropping a picture that is both written and unreferenced costs nothing, so it is tried before
  // any output is forced.
  if (dpb.used_size == dpb.size)
    remove_idle_store();

  // One pass may not be enough: output_one_store leaves a written picture in its slot while it is
  // still a reference.
  while (dpb.used_size == dpb.size) {
    if (!p->used_for_reference) {
      int poc, pos;
      find_smallest_poc(&poc, &pos);
      // A non-reference picture that precedes all waiting ones is written without taking a slot.
      // With 8 and 12 waiting, order count 6 goes straight out, while 10 first forces the output
      // of 8.
      if (pos == -1 || p->poc < poc) {
        output_direct(p, p_recon);
        return;
      }
    }
    output_one_store();
  }

  // Two short-term references with the same frame number could not be told apart by their picture
  // numbers, so this is fatal. A second field does not get here.
  if (p->used_for_reference && !p->is_long_term) {
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
      if (dpb.fs_ref[i]->frame_num == p->frame_num)
        report_error_and_exit("duplicate frame_num im short-term reference picture buffer", 500);
  }

  // The store behind the used ones is empty: remove_store clears a store before it moves it there.
  insert_picture_in_dpb(dpb.fs[dpb.used_size], p);
  // Only a field leaves its store open for a partner; after a frame there is nothing to wait for.
  dpb.last_picture = p->structure == FRAME ? NULL : dpb.fs[dpb.used_size];
  dpb.used_size++;

  rebuild_fs_ref();
  rebuild_fs_ltref();
  check_num_ref();
  dump_dpb();
}

// Puts a whole frame in the slot where the top field of the same frame number was stored before.
// The store must hold the top field alone; if none is found, neither in the buffer nor waiting for
// direct output, this is fatal.
void replace_top_pic_with_frame(StorablePicture *p)
{
  assert(p != NULL);
  assert(p->structure == FRAME);
  p->used_for_reference = img->nal_reference_idc != 0;
  if (p->used_for_reference)
    build_reference_planes(p);

  FrameStore *fs = NULL;
  for (unsigned i = 0; i < dpb.used_size && fs == NULL; i++)
    if (dpb.fs[i]->frame_num == img->frame_num && dpb.fs[i]->is_used == 1)
      fs = dpb.fs[i];
  if (fs == NULL && out_buffer != NULL && out_buffer->is_used == 1 && out_buffer->top_field != NULL &&
      out_buffer->top_field->frame_num == img->frame_num && !p->used_for_reference) {
    // A non-reference top field that went straight to the output: the frame, stored in its
    // place, would have gone the same way.
    free_storable_picture(out_buffer->top_field);
    out_buffer->top_field = NULL;
    out_buffer->is_used = 0;
    output_direct(p, p_recon);
    return;
  }
  if (fs == NULL)
    report_error_and_exit("replace_top_pic_with_frame: error storing reference frame (top field not found)", 500);

  // dpb_split_field overwrites the field pointers of the store, so the old top field has to be
  // freed before it is called.
  free_storable_picture(fs->top_field);
  fs->top_field = NULL;
  fs->frame = p;
  fs->is_used = 3;
  if (p->used_for_reference) {
    fs->is_reference = 3;
    if (p->is_long_term)
      fs->is_long_term = 3;
  }
  // The slot holds a whole frame now: no second field is awaited.
  if (dpb.last_picture == fs)
    dpb.last_picture = NULL;
  dpb_split_field(fs);
  rebuild_fs_ref();
  rebuild_fs_ltref();
}

// ---------------------------------------------------------------------------------------------
// Reference list construction

static int max_frame_num(void)
{
  // The number at which frame_num wraps to 0: a coded value of 0 gives 16, and 4 gives 256.
  return 1 << (log2_max_frame_num_minus4 + 4);
}

static int cmp_pic_num_desc(const void *a, const void *b)
{
  // qsort passes pointers to the list elements, which are pointers themselves, hence the double
  // step. Comparing instead of subtracting avoids overflow, also in the comparisons below.
  int x = (*(StorablePicture *const *)a)->pic_num, y = (*(StorablePicture *const *)b)->pic_num;
  return x < y ? 1 : (x > y ? -1 : 0);
}

static int cmp_long_term_pic_num_asc(const void *a, const void *b)
{
  int x = (*(StorablePicture *const *)a)->long_term_pic_num;
  int y = (*(StorablePicture *const *)b)->long_term_pic_num;
  return x < y ? -1 : (x > y ? 1 : 0);
}

static int cmp_store_frame_num_wrap_desc(const void *a, const void *b)
{
  int x = (*(FrameStore *const *)a)->frame_num_wrap, y = (*(FrameStore *const *)b)->frame_num_wrap;
  return x < y ? 1 : (x > y ? -1 : 0);
}

static int cmp_store_long_term_frame_idx_asc(const void *a, const void *b)
{
  int x = (*(FrameStore *const *)a)->long_term_frame_idx;
  int y = (*(FrameStore *const *)b)->long_term_frame_idx;
  return x < y ? -1 : (x > y ? 1 : 0);
}

static int cmp_poc_asc(const void *a, const void *b)
{
  int x = (*(StorablePicture *const *)a)->poc, y = (*(StorablePicture *const *)b)->poc;
  return x < y ? -1 : (x > y ? 1 : 0);
}

static int cmp_poc_desc(const void *a, const void *b)
{
  return -cmp_poc_asc(a, b);
}

static int cmp_store_poc_asc(const void *a, const void *b)
{
  int x = (*(FrameStore *const *)a)->poc, y = (*(FrameStore *const *)b)->poc;
  return x < y ? -1 : (x > y ? 1 : 0);
}

static int cmp_store_poc_desc(const void *a, const void *b)
{
  return -cmp_store_poc_asc(a, b);
}

// Takes fields alternately from the stores, beginning with the parity of the current field. A
// store without a suitable field is skipped, and when one parity runs out the rest of the other
// follows in order. If A, B and C have the same parity but only A the opposite one, the result is
// A same, A opposite, B same, C same.
void field_list_from_stores(int structure, FrameStore **stores, int n, StorablePicture **list,
                            int *length, int long_term)
{
  int (*passes)(StorablePicture *) = long_term ? is_long_term_reference : is_short_term_reference;
  const int same_bit = structure == TOP_FIELD ? 1 : 2;
  // The two parity bits add up to 3, so this turns 1 into 2 and 2 into 1.
  const int other_bit = 3 - same_bit;
  int i = 0, j = 0;
  while (i < n || j < n) {
    for (; i < n; i++) {
      StorablePicture *f = same_bit == 1 ? stores[i]->top_field : stores[i]->bottom_field;
      if ((stores[i]->is_used & same_bit) && f != NULL && passes(f)) {
        list[(*length)++] = f;
        i++;
        break;
      }
    }
    for (; j < n; j++) {
      StorablePicture *f = other_bit == 1 ? stores[j]->top_field : stores[j]->bottom_field;
      if ((stores[j]->is_used & other_bit) && f != NULL && passes(f)) {
        list[(*length)++] = f;
        j++;
        break;
      }
    }
  }
}

static FrameStore **alloc_store_list(const char *tag)
{
  // At least one element is requested, because calloc may return NULL for a size of zero, which
  // would be taken for a lack of memory.
  FrameStore **l = (FrameStore **)calloc(dpb.size > 0 ? dpb.size : 1, sizeof(FrameStore *));
  if (l == NULL)
    exit_out_of_memory(tag);
  return l;
}

static int is_short_term_frame(const FrameStore *fs)
{
  return fs->is_used == 3 && fs->frame->used_for_reference && !fs->frame->is_long_term;
}

static int is_long_term_frame(const FrameStore *fs)
{
  return fs->is_used == 3 && fs->frame->is_long_term;
}

// Long-term field numbers by parity of the current field.
static void set_long_term_field_numbers(FrameStore *fs, int structure)
{
  // A field of the current parity gets the odd number: frame index 3 gives 7 for the same parity
  // and 6 for the opposite one.
  if (fs->is_long_term & 1)
    fs->top_field->long_term_pic_num = 2 * fs->top_field->long_term_frame_idx + (structure == TOP_FIELD);
  if (fs->is_long_term & 2)
    fs->bottom_field->long_term_pic_num =
        2 * fs->bottom_field->long_term_frame_idx + (structure == BOTTOM_FIELD);
}

// Numbers the reference pictures relative to the current one and builds the initial lists 0 and 1.
// The reference arrays must be up to date, and img must already hold the frame number and order
// counts of the current picture.
void init_lists(int slice_type, int structure)
{
  const int max_fn = max_frame_num();

  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
    FrameStore *fs = dpb.fs_ref[i];
    if (structure == FRAME) {
      if (fs->is_used == 3 && fs->frame->used_for_reference && !fs->frame->is_long_term) {
        // A stored number above the current one comes from before the wrap and is made negative.
        // With a range of 16 and current frame 2, the stored 14 becomes -2, so it sorts as older
        // than 0 and 1.
        fs->frame_num_wrap = fs->frame_num > img->frame_num ? fs->frame_num - max_fn : fs->frame_num;
        fs->frame->pic_num = fs->frame_num_wrap;
      }
    } else if (fs->is_reference) {
      // Field numbers are built on the wrapped value: for -2, the field of the current parity gets
      // 2 * -2 + 1 = -3 and the other one -4.
      fs->frame_num_wrap = fs->frame_num > img->frame_num ? fs->frame_num - max_fn : fs->frame_num;
      if (fs->is_reference & 1)
        fs->top_field->pic_num = 2 * fs->frame_num_wrap + (structure == TOP_FIELD);
      if (fs->is_reference & 2)
        fs->bottom_field->pic_num = 2 * fs->frame_num_wrap + (structure == BOTTOM_FIELD);
    }
  }

  // Intra slices have no lists, but the numbering above still had to be done, because the marking
  // operations find their pictures by pic_num.
  if (slice_type == I_SLICE || slice_type == SI_SLICE) {
    listXsize[0] = listXsize[1] = 0;
    return;
  }

  if (slice_type == P_SLICE || slice_type == SP_SLICE) {
    int n = 0;
    if (structure == FRAME) {
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
        if (is_short_term_frame(dpb.fs_ref[i]))
          listX[0][n++] = dpb.fs_ref[i]->frame;
      // The short-term frames come first, the most recently coded in front. The long-term frames
      // follow, sorted separately from short_count on by ascending number.
      qsort(listX[0], n, sizeof(StorablePicture *), cmp_pic_num_desc);
      const int short_count = n;
      for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
        if (is_long_term_frame(dpb.fs_ltref[i])) {
          dpb.fs_ltref[i]->frame->long_term_pic_num = dpb.fs_ltref[i]->frame->long_term_frame_idx;
          listX[0][n++] = dpb.fs_ltref[i]->frame;
        }
      qsort(listX[0] + short_count, n - short_count, sizeof(StorablePicture *),
            cmp_long_term_pic_num_asc);
    } else {
      // For fields the stores are sorted first, and the fields are then drawn from them in
      // alternating parity, so the list order follows frames and not single fields.
      FrameStore **fs_list0 = alloc_store_list("init_lists: fs_list0");
      FrameStore **fs_listlt = alloc_store_list("init_lists: fs_listlt");
      int n0 = 0, nlt = 0;
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
        if (dpb.fs_ref[i]->is_reference)
          fs_list0[n0++] = dpb.fs_ref[i];
      qsort(fs_list0, n0, sizeof(FrameStore *), cmp_store_frame_num_wrap_desc);
      field_list_from_stores(structure, fs_list0, n0, listX[0], &n, 0);
      for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
        set_long_term_field_numbers(dpb.fs_ltref[i], structure);
        fs_listlt[nlt++] = dpb.fs_ltref[i];
      }
      qsort(fs_listlt, nlt, sizeof(FrameStore *), cmp_store_long_term_frame_idx_asc);
      field_list_from_stores(structure, fs_listlt, nlt, listX[0], &n, 1);
      free(fs_list0);
      free(fs_listlt);
    }
    listXsize[0] = n;
    listXsize[1] = 0;
  } else {
    int n0 = 0, n1 = 0;
    if (structure == FRAME) {
      // List 0 holds the earlier frames, nearest first, and then the later ones, nearest first;
      // list 1 has the two groups swapped. For order count 8 and references 0, 4, 12 and 16, list
      // 0 is 4, 0, 12, 16 and list 1 is 12, 16, 4, 0.
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
        if (is_short_term_frame(dpb.fs_ref[i]) && dpb.fs_ref[i]->frame->poc < img->framepoc)
          listX[0][n0++] = dpb.fs_ref[i]->frame;
      qsort(listX[0], n0, sizeof(StorablePicture *), cmp_poc_desc);
      const int before = n0;
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
        if (is_short_term_frame(dpb.fs_ref[i]) && dpb.fs_ref[i]->frame->poc > img->framepoc)
          listX[0][n0++] = dpb.fs_ref[i]->frame;
      qsort(listX[0] + before, n0 - before, sizeof(StorablePicture *), cmp_poc_asc);
      for (int k = before; k < n0; k++)
        listX[1][n1++] = listX[0][k];
      for (int k = 0; k < before; k++)
        listX[1][n1++] = listX[0][k];
      const int short_count = n0;
      for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
        if (is_long_term_frame(dpb.fs_ltref[i])) {
          StorablePicture *f = dpb.fs_ltref[i]->frame;
          f->long_term_pic_num = f->long_term_frame_idx;
          listX[0][n0++] = f;
          listX[1][n1++] = f;
        }
      // Both lists have the same length here, so short_count marks the start of the long-term part
      // in either of them.
      qsort(listX[0] + short_count, n0 - short_count, sizeof(StorablePicture *),
            cmp_long_term_pic_num_asc);
      qsort(listX[1] + short_count, n1 - short_count, sizeof(StorablePicture *),
            cmp_long_term_pic_num_asc);
    } else {
      FrameStore **fs_list0 = alloc_store_list("init_lists: fs_list0");
      FrameStore **fs_list1 = alloc_store_list("init_lists: fs_list1");
      FrameStore **fs_listlt = alloc_store_list("init_lists: fs_listlt");
      int m0 = 0, m1 = 0, nlt = 0;
      // Equal order counts go with the earlier pictures, so the first field of the current frame
      // is available to the second one even when both have the same count. Long-term fields are
      // filtered out later by field_list_from_stores.
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
        if (dpb.fs_ref[i]->is_used && dpb.fs_ref[i]->poc <= img->ThisPOC)
          fs_list0[m0++] = dpb.fs_ref[i];
      qsort(fs_list0, m0, sizeof(FrameStore *), cmp_store_poc_desc);
      const int before = m0;
      for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
        if (dpb.fs_ref[i]->is_used && dpb.fs_ref[i]->poc > img->ThisPOC)
          fs_list0[m0++] = dpb.fs_ref[i];
      qsort(fs_list0 + before, m0 - before, sizeof(FrameStore *), cmp_store_poc_asc);
      for (int k = before; k < m0; k++)
        fs_list1[m1++] = fs_list0[k];
      for (int k = 0; k < before; k++)
        fs_list1[m1++] = fs_list0[k];
      field_list_from_stores(structure, fs_list0, m0, listX[0], &n0, 0);
      field_list_from_stores(structure, fs_list1, m1, listX[1], &n1, 0);
      for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
        set_long_term_field_numbers(dpb.fs_ltref[i], structure);
        fs_listlt[nlt++] = dpb.fs_ltref[i];
      }
      qsort(fs_listlt, nlt, sizeof(FrameStore *), cmp_store_long_term_frame_idx_asc);
      field_list_from_stores(structure, fs_listlt, nlt, listX[0], &n0, 1);
      field_list_from_stores(structure, fs_listlt, nlt, listX[1], &n1, 1);
      free(fs_list0);
      free(fs_list1);
      free(fs_listlt);
    }
    listXsize[0] = n0;
    listXsize[1] = n1;
  }

  // If list 1 would equal list 0 and has more than one entry, its first two entries are swapped,
  // so that both lists do not start with the same picture. This looks at the full lists, so it
  // must come before they are shortened.
  if (listXsize[0] == listXsize[1] && listXsize[0] > 1) {
    int same = 1;
    for (int k = 0; k < listXsize[0]; k++)
      if (listX[0][k] != listX[1][k])
        same = 0;
    if (same) {
      StorablePicture *t = listX[1][0];
      listX[1][0] = listX[1][1];
      listX[1][1] = t;
    }
  }

  for (int l = 0; l < 2; l++) {
    if (listXsize[l] > img->num_ref_idx_active[l])
      listXsize[l] = img->num_ref_idx_active[l];
    // Clearing the tail keeps pictures of an earlier slice, which may have been freed since, out
    // of the list.
    for (int k = listXsize[l]; k < MAX_LIST_SIZE; k++)
      listX[l][k] = NULL;
  }
}

// Builds the lists for field macroblocks from the frame lists, so it must run after lists 0 and 1
// are final, and their frames must have been split into fields. Frames A, B become A top, A
// bottom, B top, B bottom in lists 2 and 3, and A bottom, A top, B bottom, B top in lists 4 and 5.
void init_mbaff_field_lists(void)
{
  for (int l = 2; l < 6; l++) {
    for (int k = 0; k < MAX_LIST_SIZE; k++)
      listX[l][k] = NULL;
    listXsize[l] = 0;
  }
  for (int src = 0; src < 2; src++) {
    StorablePicture **top_first = listX[2 + src], **bottom_first = listX[4 + src];
    for (int i = 0; i < listXsize[src]; i++) {
      top_first[2 * i] = listX[src][i]->top_field;
      top_first[2 * i + 1] = listX[src][i]->bottom_field;
      bottom_first[2 * i] = listX[src][i]->bottom_field;
      bottom_first[2 * i + 1] = listX[src][i]->top_field;
    }
    listXsize[2 + src] = listXsize[4 + src] = 2 * listXsize[src];
  }
}

// ---------------------------------------------------------------------------------------------
// Reference list reordering

static int *alloc_command_array(int n, const char *tag)
{
  int *a = (int *)calloc(n, sizeof(int));
  if (a == NULL)
    exit_out_of_memory(tag);
  return a;
}

void alloc_ref_pic_list_reordering_buffer(Slice *slice)
{
  if (img->type != I_SLICE && img->type != SI_SLICE) {
    // There can be one command per active entry, and one more element is needed for the closing 3
    // at which reorder_ref_pic_list stops. The arrays start as zeros, so that 3 has to be written
    // before they are used.
    const int n = img->num_ref_idx_active[0] + 1;
    slice->remapping_of_pic_nums_idc_l0 =
        alloc_command_array(n, "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l0");
    slice->abs_diff_pic_num_minus1_l0 =
        alloc_command_array(n, "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l0");
    slice->long_term_pic_idx_l0 =
        alloc_command_array(n, "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l0");
  } else {
    slice->remapping_of_pic_nums_idc_l0 = NULL;
    slice->abs_diff_pic_num_minus1_l0 = NULL;
    slice->long_term_pic_idx_l0 = NULL;
  }
  if (img->type == B_SLICE) {
    const int n = img->num_ref_idx_active[1] + 1;
    slice->remapping_of_pic_nums_idc_l1 =
        alloc_command_array(n, "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l1");
    slice->abs_diff_pic_num_minus1_l1 =
        alloc_command_array(n, "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l1");
    slice->long_term_pic_idx_l1 =
        alloc_command_array(n, "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l1");
  } else {
    slice->remapping_of_pic_nums_idc_l1 = NULL;
    slice->abs_diff_pic_num_minus1_l1 = NULL;
    slice->long_term_pic_idx_l1 = NULL;
  }
}

// Compares with the pic_num values that init_lists assigned last, so it must follow that call. For
// a frame both fields must still be references; for a field one is enough. Returns NULL if nothing
// matches.
StorablePicture *find_short_term_pic(int pic_num)
{
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
    FrameStore *fs = dpb.fs_ref[i];
    if (img->structure == FRAME) {
      if (fs->is_reference == 3 && !fs->frame->is_long_term && fs->frame->pic_num == pic_num)
        return fs->frame;
    } else {
      if ((fs->is_reference & 1) && !fs->top_field->is_long_term && fs->top_field->pic_num == pic_num)
        return fs->top_field;
      if ((fs->is_reference & 2) && !fs->bottom_field->is_long_term &&
          fs->bottom_field->pic_num == pic_num)
        return fs->bottom_field;
    }
  }
  return NULL;
}

StorablePicture *find_long_term_pic(int long_term_pic_num)
{
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
    FrameStore *fs = dpb.fs_ltref[i];
    if (img->structure == FRAME) {
      if (fs->is_reference == 3 && fs->frame->is_long_term &&
          fs->frame->long_term_pic_num == long_term_pic_num)
        return fs->frame;
    } else {
      if ((fs->is_reference & 1) && fs->top_field->is_long_term &&
          fs->top_field->long_term_pic_num == long_term_pic_num)
        return fs->top_field;
      if ((fs->is_reference & 2) && fs->bottom_field->is_long_term &&
          fs->bottom_field->long_term_pic_num == long_term_pic_num)
        return fs->bottom_field;
    }
  }
  return NULL;
}

// Moves the picture to position refIdxLX and shifts the others back. The list needs one spare
// element behind its active ones, as the shift writes list[n]. Moving C to the front of A, B, C
// first gives C, A, B, C; the second loop then drops the later C.
void reorder_short_term_entry(StorablePicture **list, int num_ref_idx_lX_active_minus1,
                              int picNumLX, int *refIdxLX)
{
  const int n = num_ref_idx_lX_active_minus1 + 1;
  StorablePicture *p = find_short_term_pic(picNumLX);
  for (int c = n; c > *refIdxLX; c--)
    list[c] = list[c - 1];
  list[(*refIdxLX)++] = p;
  int nIdx = *refIdxLX;
  // Closes the gap by copying down everything but the moved picture. A long-term picture is kept
  // whatever its pic_num, since that number means nothing for it.
  for (int c = *refIdxLX; c <= n; c++)
    if (list[c] != NULL && (list[c]->is_long_term || list[c]->pic_num != picNumLX))
      list[nIdx++] = list[c];
}

void reorder_long_term_entry(StorablePicture **list, int num_ref_idx_lX_active_minus1,
                             int LongTermPicNum, int *refIdxLX)
{
  const int n = num_ref_idx_lX_active_minus1 + 1;
  StorablePicture *p = find_long_term_pic(LongTermPicNum);
  for (int c = n; c > *refIdxLX; c--)
    list[c] = list[c - 1];
  list[(*refIdxLX)++] = p;
  int nIdx = *refIdxLX;
  // The counterpart of the short-term case: short-term pictures are kept here whatever their
  // long_term_pic_num says.
  for (int c = *refIdxLX; c <= n; c++)
    if (list[c] != NULL && (!list[c]->is_long_term || list[c]->long_term_pic_num != LongTermPicNum))
      list[nIdx++] = list[c];
}

void reorder_ref_pic_list(StorablePicture **list, int *length, int num_ref_idx_lX_active_minus1,
                          int *remapping_of_pic_nums_idc, int *abs_diff_pic_num_minus1,
                          int *long_term_pic_idx)
{
  // Fields count twice as finely: in a field of frame 5 the current number is 11, and the range is
  // twice that of frames.
  const int max_pic_num = img->structure == FRAME ? max_frame_num() : 2 * max_frame_num();
  const int curr_pic_num = img->structure == FRAME ? img->frame_num : 2 * img->frame_num + 1;
  // Each short-term command gives a difference to the picture number of the previous one, and the
  // first to the current picture. Long-term commands leave the prediction untouched.
  int pred = curr_pic_num;
  int refIdxLX = 0;
  for (int k = 0; remapping_of_pic_nums_idc[k] != 3; k++) {
    const int idc = remapping_of_pic_nums_idc[k];
    if (idc > 3)
      report_error_and_exit("Invalid remapping_of_pic_nums_idc command", 500);
    if (idc < 2) {
      int no_wrap;
      if (idc == 0) {
        // With a range of 16, current number 5 and a coded 6, the result is 5 - 7 = -2, which
        // wraps to 14.
        no_wrap = pred - (abs_diff_pic_num_minus1[k] + 1);
        if (no_wrap < 0)
          no_wrap += max_pic_num;
      } else {
        no_wrap = pred + (abs_diff_pic_num_minus1[k] + 1);
        if (no_wrap >= max_pic_num)
          no_wrap -= max_pic_num;
      }
      pred = no_wrap;
      // The prediction keeps the wrapped value, but the search needs the signed number that
      // init_lists gave: 14 lies above the current 5 and becomes -2.
      const int pic_num = no_wrap > curr_pic_num ? no_wrap - max_pic_num : no_wrap;
      reorder_short_term_entry(list, num_ref_idx_lX_active_minus1, pic_num, &refIdxLX);
    } else {
      reorder_long_term_entry(list, num_ref_idx_lX_active_minus1, long_term_pic_idx[k], &refIdxLX);
    }
  }
  *length = num_ref_idx_lX_active_minus1 + 1;
}

// ---------------------------------------------------------------------------------------------
// Reference marking

void rebuild_fs_ref(void)
{
  // Collects the stores with a short-term picture in their storage order. The rest of the array is
  // set to NULL, so that no pointer to a store that lost its mark remains behind the count.
  unsigned n = 0;
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (is_short_term_store(dpb.fs[i]))
      dpb.fs_ref[n++] = dpb.fs[i];
  dpb.ref_frames_in_buffer = n;
  for (unsigned i = n; i < dpb.size; i++)
    dpb.fs_ref[i] = NULL;
}

void rebuild_fs_ltref(void)
{
  unsigned n = 0;
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (is_long_term_store(dpb.fs[i]))
      dpb.fs_ltref[n++] = dpb.fs[i];
  dpb.ltref_frames_in_buffer = n;
  for (unsigned i = n; i < dpb.size; i++)
    dpb.fs_ltref[i] = NULL;
}

// Memory that only a reference needs.
static void release_reference_planes(StorablePicture *p)
{
  if (p->imgY_qpel_w) {
    free_mem2Dpel(p->imgY_qpel_w);
    p->imgY_qpel_w = NULL;
  }
  if (p->imgY_qpel) {
    free_mem2Dpel(p->imgY_qpel);
    p->imgY_qpel = NULL;
  }
  if (p->imgAD1_qpel) {
    free_mem2Dpel(p->imgAD1_qpel);
    p->imgAD1_qpel = NULL;
  }
  if (p->imgAD2_qpel) {
    free_mem2Dpel(p->imgAD2_qpel);
    p->imgAD2_qpel = NULL;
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

// Takes the reference mark from the store and all its pictures and releases the memory only a
// reference needs. The reference arrays are not changed here: the caller has to rebuild them,
// after any loop that runs over them.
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

  if (fs->frame)
    release_reference_planes(fs->frame);
  if (fs->top_field)
    release_reference_planes(fs->top_field);
  if (fs->bottom_field)
    release_reference_planes(fs->bottom_field);
}

// Unlike unmark_store this clears the long-term marks too, and it leaves the interpolated planes
// in place until the picture itself is freed.
void unmark_long_term_store(FrameStore *fs)
{
  if ((fs->is_used & 1) && fs->top_field) {
    fs->top_field->used_for_reference = 0;
    fs->top_field->is_long_term = 0;
  }
  if ((fs->is_used & 2) && fs->bottom_field) {
    fs->bottom_field->used_for_reference = 0;
    fs->bottom_field->is_long_term = 0;
  }
  if (fs->is_used == 3) {
    if (fs->top_field && fs->bottom_field) {
      fs->top_field->used_for_reference = 0;
      fs->top_field->is_long_term = 0;
      fs->bottom_field->used_for_reference = 0;
      fs->bottom_field->is_long_term = 0;
    }
    fs->frame->used_for_reference = 0;
    fs->frame->is_long_term = 0;
  }
  fs->is_reference = 0;
  fs->is_long_term = 0;
}

// Empties the buffer before an IDR picture, which no later picture may refer across. Earlier
// pictures are either dropped unwritten or flushed to the output, depending on
// no_output_of_prior_pics_flag.
void idr_marking(StorablePicture *p)
{
  assert(img->currentPicture->idr_flag);
  if (img->no_output_of_prior_pics_flag) {
    for (unsigned i = 0; i < dpb.used_size; i++) {
      free_frame_store(dpb.fs[i]);
      // The slots must never be NULL, so each freed store is replaced by a new empty one.
      dpb.fs[i] = alloc_frame_store();
    }
    // These pointers lead to stores that were just freed.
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
  // An IDR picture marked as long-term takes index 0, which is then the highest one allowed.
  // Otherwise -1 states that no long-term index is in use.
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
  // A stream may announce no reference frames at all; a reference picture still needs its slot.
  const unsigned window = active_sps->num_ref_frames > 1 ? active_sps->num_ref_frames : 1;
  // Short-term and long-term references share the window: with 4 reference frames and one
  // long-term among them, the oldest short-term one goes as soon as 3 are held.
  if (dpb.ref_frames_in_buffer == window - dpb.ltref_frames_in_buffer) {
    // Stores are kept in the order in which they were filled, so the first match is the oldest. A
    // store with a long-term field is left alone.
    for (unsigned i = 0; i < dpb.used_size; i++)
      if (dpb.fs[i]->is_reference && !dpb.fs[i]->is_long_term) {
        unmark_store(dpb.fs[i]);
        rebuild_fs_ref();
        break;
      }
  }
  p->is_long_term = 0;
}

static int curr_pic_num_of(const StorablePicture *p)
{
  // The same numbering as in reorder_ref_pic_list: a field of frame 5 has number 11.
  return p->structure == FRAME ? p->frame_num : 2 * p->frame_num + 1;
}

// The coded value is the distance to the current picture number less one, so for frame 5 a 0 means
// picture 4. If no picture has that number, nothing changes.
void mmco_unmark_short_term(StorablePicture *p, int difference_of_pic_nums_minus1)
{
  const int picNumX = curr_pic_num_of(p) - (difference_of_pic_nums_minus1 + 1);
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
    FrameStore *fs = dpb.fs_ref[i];
    if (p->structure == FRAME) {
      if (fs->is_reference == 3 && fs->is_long_term == 0 && fs->frame->pic_num == picNumX) {
        unmark_store(fs);
        return;
      }
    } else {
      if ((fs->is_reference & 1) && !(fs->is_long_term & 1) && fs->top_field->pic_num == picNumX) {
        fs->top_field->used_for_reference = 0;
        // Only this field loses its mark; the other one stays a reference, and with it the store's
        // interpolated planes. The combined frame is unmarked because it needs both fields.
        fs->is_reference &= 2;
        if (fs->is_used == 3)
          fs->frame->used_for_reference = 0;
        return;
      }
      if ((fs->is_reference & 2) && !(fs->is_long_term & 2) &&
          fs->bottom_field->pic_num == picNumX) {
        fs->bottom_field->used_for_reference = 0;
        fs->is_reference &= 1;
        if (fs->is_used == 3)
          fs->frame->used_for_reference = 0;
        return;
      }
    }
  }
}

// In field coding a single field is released and the other one may remain long-term, while the
// combined frame loses both marks as soon as one field goes.
void mmco_unmark_long_term(StorablePicture *p, int long_term_pic_num)
{
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
    FrameStore *fs = dpb.fs_ltref[i];
    if (p->structure == FRAME) {
      if (fs->is_reference == 3 && fs->is_long_term == 3 &&
          fs->frame->long_term_pic_num == long_term_pic_num)
        unmark_long_term_store(fs);
    } else {
      for (int bit = 1; bit <= 2; bit++) {
        StorablePicture *f = bit == 1 ? fs->top_field : fs->bottom_field;
        if ((fs->is_reference & bit) && (fs->is_long_term & bit) &&
            f->long_term_pic_num == long_term_pic_num) {
          f->used_for_reference = 0;
          f->is_long_term = 0;
          fs->is_reference &= ~bit;
          fs->is_long_term &= ~bit;
          if (fs->is_used == 3) {
            fs->frame->used_for_reference = 0;
            fs->frame->is_long_term = 0;
          }
          return;
        }
      }
    }
  }
}

void unmark_long_term_frame_by_idx(int long_term_frame_idx)
{
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
    if (dpb.fs_ltref[i]->long_term_frame_idx == long_term_frame_idx)
      unmark_long_term_store(dpb.fs_ltref[i]);
}

// Frees a long-term index before a field receives it. Two fields of one frame may share the index,
// so the store that holds it is spared if it is the frame of the field about to be marked and only
// the opposite parity has the index so far.
void unmark_long_term_field_by_idx(int structure, int long_term_frame_idx, int mark_current,
                                   unsigned curr_frame_num, int curr_pic_num)
{
  assert(structure != FRAME);
  // Undoes the wrap of init_lists, so that half the number is the stored frame number again. With
  // a range of 16 frames, -3 becomes 29, and 29 / 2 = 14.
  if (curr_pic_num < 0)
    curr_pic_num += 2 * (1 << (log2_max_frame_num_minus4 + 4));
  const int own_bit = structure == TOP_FIELD ? 1 : 2;
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
    FrameStore *fs = dpb.fs_ltref[i];
    if (fs->long_term_frame_idx != long_term_frame_idx)
      continue;
    // If the same parity already has the index, the store cannot be the one waiting for this
    // field, and it is released as a whole.
    if (fs->is_long_term == 3 || fs->is_long_term == own_bit) {
      unmark_long_term_store(fs);
    } else if (mark_current) {
      // The current field is not in the buffer yet. Its partner can only be the store of the last
      // picture, and the frame number has to agree.
      if (dpb.last_picture == NULL || dpb.last_picture != fs ||
          (unsigned)fs->frame_num != curr_frame_num)
        unmark_long_term_store(fs);
    } else if (fs->frame_num != curr_pic_num / 2) {
      unmark_long_term_store(fs);
    }
  }
}

// picNumX names a short-term reference, and the store's index, its pictures and its flags change
// together. The reference arrays are left for the caller to rebuild. A missing picture only causes
// a warning.
void mark_pic_long_term(StorablePicture *p, int long_term_frame_idx, int picNumX)
{
  if (p->structure == FRAME) {
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
      FrameStore *fs = dpb.fs_ref[i];
      if (fs->is_reference == 3 && !fs->frame->is_long_term && fs->frame->pic_num == picNumX) {
        fs->long_term_frame_idx = fs->frame->long_term_frame_idx = long_term_frame_idx;
        fs->frame->long_term_pic_num = long_term_frame_idx;
        fs->frame->is_long_term = 1;
        // The fields are marked along with their frame, because a later field picture refers to
        // them singly. Their numbers are set again by parity in set_long_term_field_numbers.
        if (fs->top_field && fs->bottom_field) {
          for (StorablePicture *f : {fs->top_field, fs->bottom_field}) {
            f->long_term_frame_idx = long_term_frame_idx;
            f->long_term_pic_num = long_term_frame_idx;
            f->is_long_term = 1;
          }
        }
        fs->is_long_term = 3;
        return;
      }
    }
    printf("Warning: reference frame for long term marking not found\n");
    return;
  }
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
    FrameStore *fs = dpb.fs_ref[i];
    for (int bit = 1; bit <= 2; bit++) {
      StorablePicture *f = bit == 1 ? fs->top_field : fs->bottom_field;
      if ((fs->is_reference & bit) && !f->is_long_term && f->pic_num == picNumX) {
        if (fs->is_long_term && fs->long_term_frame_idx != long_term_frame_idx)
          printf("Warning: assigning long_term_frame_idx different from other field\n");
        fs->long_term_frame_idx = f->long_term_frame_idx = long_term_frame_idx;
        f->long_term_pic_num = 2 * long_term_frame_idx + (p->structure == TOP_FIELD ? 1 : 0);
        f->is_long_term = 1;
        fs->is_long_term |= bit;
        // The combined frame becomes long-term only once both of its fields are.
        if (fs->is_long_term == 3) {
          fs->frame->is_long_term = 1;
          fs->frame->long_term_frame_idx = fs->frame->long_term_pic_num = long_term_frame_idx;
        }
        return;
      }
    }
  }
  printf("Warning: reference field for long term marking not found\n");
}

// The index must be released by its old holder before it is given to the new picture, or two
// stores would share it.
void mmco_assign_long_term(StorablePicture *p, int difference_of_pic_nums_minus1,
                           int long_term_frame_idx)
{
  const int picNumX = curr_pic_num_of(p) - (difference_of_pic_nums_minus1 + 1);
  if (p->structure == FRAME) {
    unmark_long_term_frame_by_idx(long_term_frame_idx);
  } else {
    int structure = -1;
    // The release depends on the parity of the field to be marked, which need not be that of the
    // current picture, so the field is looked up first.
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer && structure < 0; i++) {
      FrameStore *fs = dpb.fs_ref[i];
      if ((fs->is_reference & 1) && fs->top_field->pic_num == picNumX)
        structure = TOP_FIELD;
      else if ((fs->is_reference & 2) && fs->bottom_field->pic_num == picNumX)
        structure = BOTTOM_FIELD;
    }
    if (structure < 0)
      report_error_and_exit("field for long term marking not found", 200);
    unmark_long_term_field_by_idx(structure, long_term_frame_idx, 0, 0, picNumX);
  }
  mark_pic_long_term(p, long_term_frame_idx, picNumX);
}

void set_max_long_term_frame_idx(int max_long_term_frame_idx_plus1)
{
  // The argument is one more than the highest index allowed. With 0 the limit becomes -1, so that
  // every long-term store exceeds it; unmark_all_long_term uses just that.
  dpb.max_long_term_pic_idx = max_long_term_frame_idx_plus1 - 1;
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
    if (dpb.fs_ltref[i]->long_term_frame_idx > dpb.max_long_term_pic_idx)
      unmark_long_term_store(dpb.fs_ltref[i]);
}

void unmark_all_long_term(void)
{
  set_max_long_term_frame_idx(0);
}

void unmark_all_short_term(void)
{
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
    unmark_store(dpb.fs_ref[i]);
  // The loop runs over fs_ref itself, which unmark_store leaves unchanged, so the array is rebuilt
  // only after it.
  rebuild_fs_ref();
}

void mark_current_long_term(StorablePicture *p, int long_term_frame_idx)
{
  // pic_num is passed as the frame number, since insert_picture_in_dpb also took the store's
  // frame_num from it.
  if (p->structure != FRAME)
    unmark_long_term_field_by_idx(p->structure, long_term_frame_idx, 1, p->pic_num, 0);
  else
    unmark_long_term_frame_by_idx(long_term_frame_idx);
  // Only the picture is marked here. Its store gets the long-term flags when insert_picture_in_dpb
  // runs.
  p->is_long_term = 1;
  p->long_term_frame_idx = long_term_frame_idx;
}

// Carries out the queued commands in order and frees each one, so the queue is empty afterwards.
// The reference arrays are rebuilt between commands, because the next command searches them.
void adaptive_marking(StorablePicture *p)
{
  img->last_has_mmco_5 = 0;
  assert(!img->currentPicture->idr_flag);
  assert(img->adaptive_ref_pic_buffering_flag);
  while (img->dec_ref_pic_marking_buffer != NULL) {
    MmcoCommand *c = img->dec_ref_pic_marking_buffer;
    switch (c->memory_management_control_operation) {
    case 0:
      if (c->next != NULL)
        report_error_and_exit("memory_management_control_operation = 0 not last operation in buffer", 500);
      break;
    case 1:
      mmco_unmark_short_term(p, c->difference_of_pic_nums_minus1);
      rebuild_fs_ref();
      break;
    case 2:
      mmco_unmark_long_term(p, c->long_term_pic_num);
      rebuild_fs_ltref();
      break;
    case 3:
      mmco_assign_long_term(p, c->difference_of_pic_nums_minus1, c->long_term_frame_idx);
      rebuild_fs_ref();
      rebuild_fs_ltref();
      break;
    case 4:
      set_max_long_term_frame_idx(c->max_long_term_frame_idx_plus1);
      rebuild_fs_ltref();
      break;
    case 5:
      unmark_all_short_term();
      unmark_all_long_term();
      // The remaining commands are still carried out; the renumbering and the flush wait until the
      // queue is empty.
      img->last_has_mmco_5 = 1;
      break;
    case 6:
      mark_current_long_term(p, c->long_term_frame_idx);
      check_num_ref();
      break;
    default:
      report_error_and_exit("invalid memory_management_control_operation in buffer", 500);
    }
    img->dec_ref_pic_marking_buffer = c->next;
    free(c);
  }
  if (img->last_has_mmco_5) {
    // After operation 5 the picture counts as if it had frame number 0, so later pictures are
    // numbered from it.
    p->pic_num = p->frame_num = 0;
    if (p->structure == TOP_FIELD) {
      img->toppoc = p->top_poc = p->poc = 0;
    } else if (p->structure == BOTTOM_FIELD) {
      img->bottompoc = p->bottom_poc = p->poc = 0;
    } else {
      // The order counts are shifted so that the earlier field lands on 0: 20 and 21 with poc 20
      // become 0 and 1.
      p->top_poc -= p->poc;
      p->bottom_poc -= p->poc;
      img->toppoc = p->top_poc;
      img->bottompoc = p->bottom_poc;
      p->poc = p->top_poc < p->bottom_poc ? p->top_poc : p->bottom_poc;
      img->framepoc = p->poc;
    }
    img->ThisPOC = p->poc;
    // The older pictures go out under their old order counts, before the current one is stored
    // with its new low count.
    flush_dpb();
  }
}

// ---------------------------------------------------------------------------------------------
// Co-located motion data for direct prediction

ColocatedParams *alloc_colocated(int size_x, int size_y, int mb_adaptive_frame_field_flag)
{
  // Holds motion data per 4x4 block for the whole picture and, for MBAFF, a second set per field
  // with half as many rows. free_colocated uses the stored size and flag to tell what was
  // allocated.
  ColocatedParams *s = (ColocatedParams *)calloc(1, sizeof(ColocatedParams));
  if (s == NULL)
    exit_out_of_memory("alloc_colocated: s");
  s->size_x = size_x;
  s->size_y = size_y;
  s->mb_adaptive_frame_field_flag = mb_adaptive_frame_field_flag;
  const int rows = size_y / 4, cols = size_x / 4;
  get_mem3D((byte ****)&s->ref_idx, 2, rows, cols);
  get_mem3Dint64(&s->ref_pic_id, 2, rows, cols);
  get_mem4Dshort(&s->mv, 2, rows, cols, 2);
  get_mem2D(&s->moving_block, rows, cols);
  get_mem2D(&s->field_frame, rows, cols);
  if (mb_adaptive_frame_field_flag) {
    get_mem3D((byte ****)&s->top_ref_idx, 2, rows / 2, cols);
    get_mem3Dint64(&s->top_ref_pic_id, 2, rows / 2, cols);
    get_mem4Dshort(&s->top_mv, 2, rows / 2, cols, 2);
    get_mem2D(&s->top_moving_block, rows / 2, cols);
    get_mem3D((byte ****)&s->bottom_ref_idx, 2, rows / 2, cols);
    get_mem3Dint64(&s->bottom_ref_pic_id, 2, rows / 2, cols);
    get_mem4Dshort(&s->bottom_mv, 2, rows / 2, cols, 2);
    get_mem2D(&s->bottom_moving_block, rows / 2, cols);
  }
  return s;
}

void free_colocated(ColocatedParams *p)
{
  if (p == NULL)
    return;
  free_mem3D((byte ***)p->ref_idx, 2);
  free_mem3Dint64(p->ref_pic_id, 2);
  free_mem4Dshort(p->mv, 2, p->size_y / 4);
  free_mem2D(p->moving_block);
  free_mem2D(p->field_frame);
  if (p->mb_adaptive_frame_field_flag) {
    free_mem3D((byte ***)p->top_ref_idx, 2);
    free_mem3Dint64(p->top_ref_pic_id, 2);
    free_mem4Dshort(p->top_mv, 2, p->size_y / 8);
    free_mem2D(p->top_moving_block);
    free_mem3D((byte ***)p->bottom_ref_idx, 2);
    free_mem3Dint64(p->bottom_ref_pic_id, 2);
    free_mem4Dshort(p->bottom_mv, 2, p->size_y / 8);
    free_mem2D(p->bottom_moving_block);
  }
  free(p);
}

// The corner 4x4 block of the 8x8 block holding block x.
static inline int corner(int x)
{
  return (x & 2) ? (x | 1) : (x & ~1);
}

static inline int small_vector(const short *mv)
{
  // Both components may differ from zero by at most one quarter sample.
  return mv[0] >= -1 && mv[0] <= 1 && mv[1] >= -1 && mv[1] <= 1;
}

// colZeroFlag: only a short-term co-located picture has still blocks, whichever list the
// co-located block used.
static byte moving_test(signed char r0, signed char r1, const short *mv0, const short *mv1,
                        int long_term)
{
  // List 1 counts only if list 0 is unused (-1). A list 0 reference other than 0 means the block
  // moves, however small its vector.
  const int still = !long_term && ((r0 == 0 && small_vector(mv0)) || (r0 == -1 && r1 == 0 && small_vector(mv1)));
  return (byte)!still;
}

// Copies one block's motion in both lists. The reference ids may come from another picture and row
// than the vectors, because the ids wanted for a field block are kept in its frame; the column is
// the same.
static void copy_block(ColocatedParams *c, int i, int j, StorablePicture *src, int si, int sj,
                       StorablePicture *id_src, int id_row)
{
  for (int l = 0; l < 2; l++) {
    c->mv[l][i][j][0] = src->mv[l][si][sj][0];
    c->mv[l][i][j][1] = src->mv[l][si][sj][1];
    c->ref_idx[l][i][j] = src->ref_idx[l][si][sj];
    c->ref_pic_id[l][i][j] = id_src->ref_id[l][id_row][sj];
  }
}

// The field of fs's frame nearer in order count to the current picture (the top one only when
// strictly nearer).
static StorablePicture *nearer_field(StorablePicture *top, StorablePicture *bottom, int *is_top)
{
  const int poc = enc_picture->poc;
  *is_top = abs(poc - top->poc) < abs(poc - bottom->poc);
  return *is_top ? top : bottom;
}

// Needs a first entry in list 1, and in an MBAFF frame the field lists of init_mbaff_field_lists
// as well. Motion is first collected from the frame or the nearer field, then spread from the
// corner blocks, scaled for temporal prediction, and last come the scale factors for every
// reference.
void compute_colocated(ColocatedParams *p, StorablePicture **list[6])
{
  StorablePicture *fs = list[1][0], *fs_top = fs, *fs_bottom = fs;
  const int structure = img->structure;
  const int mbaff = img->MbaffFrameFlag;
  const int spatial = img->direct_spatial_mv_pred_flag;
  // Sequences that allow field coding take one motion per 8x8 block, whatever the flag says.
  const int inference = !active_sps->frame_mbs_only_flag || active_sps->direct_8x8_inference_flag;

  if (mbaff) {
    // Lists 3 and 5 start with the top and bottom field of the first frame in list 1.
    fs_top = list[3][0];
    fs_bottom = list[5][0];
  } else if (structure != FRAME && structure != fs->structure && fs->coded_frame) {
    // A field of the other parity that was split from a coded frame is replaced by the field with
    // the parity of the current picture.
    fs = fs_top = fs_bottom = structure == TOP_FIELD ? fs->top_field : fs->bottom_field;
  }

  const int rows = fs->size_y / 4, cols = fs->size_x / 4;

  if (inference) {
    for (int i = 0; i < rows; i++)
      for (int j = 0; j < cols; j++) {
        if (!mbaff || !fs->field_frame[i][j]) {
          copy_block(p, i, j, fs, i, j, fs, i);
          p->is_long_term = (byte)fs->is_long_term;
        } else {
          int is_top;
          StorablePicture *f = nearer_field(fs_top, fs_bottom, &is_top);
          // The ids stand in the frame at the rows of a field macroblock pair. Frame row 9 reads
          // field row 4, whose ids are in row 4 + 4 = 8 for the top field and in row 12 for the
          // bottom one.
          const int id_row = i / 2 + 4 * (i / 8) + (is_top ? 0 : 4);
          copy_block(p, i, j, f, i / 2, j, fs, id_row);
          p->is_long_term = (byte)f->is_long_term;
        }
      }
  }

  if (structure != FRAME || mbaff) {
    for (int i = 0; i < fs->size_y / 8; i++)
      for (int j = 0; j < cols; j++) {
        // Motion is read at the corner of each 8x8 block, so the four blocks of an 8x8 block share
        // one vector per list.
        const int si = corner(i), sj = corner(j);
        if (!mbaff) {
          for (int l = 0; l < 2; l++) {
            p->mv[l][i][j][0] = fs->mv[l][si][sj][0];
            p->mv[l][i][j][1] = fs->mv[l][si][sj][1];
            if (fs->ref_idx[l][si][sj] == -1) {
              p->ref_idx[l][i][j] = -1;
              p->ref_pic_id[l][i][j] = -1;
            } else {
              p->ref_idx[l][i][j] = fs->ref_idx[l][si][sj];
              p->ref_pic_id[l][i][j] = fs->ref_id[l][si][sj];
            }
          }
          p->is_long_term = (byte)fs->is_long_term;
          if (spatial)
            p->moving_block[i][j] = moving_test(p->ref_idx[0][i][j], p->ref_idx[1][i][j],
                                                p->mv[0][i][j], p->mv[1][i][j], p->is_long_term);
        } else {
          for (int l = 0; l < 2; l++) {
            p->bottom_mv[l][i][j][0] = fs_bottom->mv[l][si][sj][0];
            p->bottom_mv[l][i][j][1] = fs_bottom->mv[l][si][sj][1];
            p->bottom_ref_idx[l][i][j] = fs_bottom->ref_idx[l][si][sj];
            p->bottom_ref_pic_id[l][i][j] = fs_bottom->ref_id[l][si][sj];
            p->top_mv[l][i][j][0] = fs_top->mv[l][si][sj][0];
            p->top_mv[l][i][j][1] = fs_top->mv[l][si][sj][1];
            p->top_ref_idx[l][i][j] = fs_top->ref_idx[l][si][sj];
            p->top_ref_pic_id[l][i][j] = fs_top->ref_id[l][si][sj];
          }
          if (spatial) {
            p->bottom_moving_block[i][j] =
                moving_test(p->bottom_ref_idx[0][i][j], p->bottom_ref_idx[1][i][j],
                            p->bottom_mv[0][i][j], p->bottom_mv[1][i][j], fs_bottom->is_long_term);
            p->top_moving_block[i][j] =
                moving_test(p->top_ref_idx[0][i][j], p->top_ref_idx[1][i][j], p->top_mv[0][i][j],
                            p->top_mv[1][i][j], fs_top->is_long_term);
          } else if (!fs->field_frame[2 * i][j]) {
            // These vectors come from a frame macroblock, and a field has half as many rows: a
            // vertical 6 becomes 3. The spatial mode tests the unscaled values for motion instead.
            for (int l = 0; l < 2; l++) {
              p->top_mv[l][i][j][1] /= 2;
              p->bottom_mv[l][i][j][1] /= 2;
            }
          }
        }
      }
  }

  if (inference && structure == FRAME) {
    // A frame whose reference was coded as fields takes each such block from the nearer field,
    // found through the links from the frame to its fields.
    for (int i = 0; i < rows; i++)
      for (int j = 0; j < cols; j++)
        if (fs->field_frame[i][j]) {
          int is_top;
          StorablePicture *f = nearer_field(fs->top_field, fs->bottom_field, &is_top);
          const int id_row = i / 2 + 4 * (i / 8) + (is_top ? 0 : 4);
          copy_block(p, i, j, f, i / 2, j, fs, id_row);
          p->is_long_term = (byte)f->is_long_term;
        }
  }

  // The loops above leave the flag of whichever block came last. It is settled to that of the
  // whole picture before moving_test reads it below.
  p->is_long_term = (byte)fs->is_long_term;

  if (inference) {
    // Spreading works in place because a corner block maps to itself, so a source is never
    // overwritten with another block's motion.
    for (int i = 0; i < p->size_y / 4; i++)
      for (int j = 0; j < p->size_x / 4; j++) {
        const int si = corner(i), sj = corner(j);
        for (int l = 0; l < 2; l++) {
          p->mv[l][i][j][0] = p->mv[l][si][sj][0];
          p->mv[l][i][j][1] = p->mv[l][si][sj][1];
          p->ref_idx[l][i][j] = p->ref_idx[l][si][sj];
          p->ref_pic_id[l][i][j] = p->ref_pic_id[l][si][sj];
        }
        if (spatial)
          p->moving_block[i][j] = moving_test(p->ref_idx[0][i][j], p->ref_idx[1][i][j],
                                              p->mv[0][i][j], p->mv[1][i][j], p->is_long_term);
      }
  } else {
    for (int i = 0; i < rows; i++)
      for (int j = 0; j < cols; j++) {
        copy_block(p, i, j, fs, i, j, fs, i);
        if (spatial)
          p->moving_block[i][j] = moving_test(p->ref_idx[0][i][j], p->ref_idx[1][i][j],
                                              p->mv[0][i][j], p->mv[1][i][j], p->is_long_term);
      }
  }

  // Temporal prediction needs vertical vectors in the units of the current picture: field motion
  // is doubled for a frame, and frame motion is halved for a field.
  if (!spatial) {
    for (int i = 0; i < rows; i++)
      for (int j = 0; j < cols; j++) {
        if (fs->field_frame[i][j] && structure == FRAME) {
          p->mv[0][i][j][1] *= 2;
          p->mv[1][i][j][1] *= 2;
        } else if (structure != FRAME && !fs->field_frame[i][j]) {
          p->mv[0][i][j][1] /= 2;
          p->mv[1][i][j][1] /= 2;
        }
      }
  }

  // k steps over pairs of lists: 0 for the picture itself, then 2 and 4 for the top and bottom
  // field macroblocks of an MBAFF frame. Each pair is measured from the order count of the
  // matching frame or field.
  for (int k = 0; k < (mbaff ? 6 : 2); k += 2) {
    const int cur = k == 0 ? enc_picture->poc : (k == 2 ? enc_picture->top_poc : enc_picture->bottom_poc);
    for (int e = 0; e < listXsize[k]; e++) {
      const int poc0 = list[k][e]->poc;
      int tb = cur - poc0, td = list[k + 1][0]->poc - poc0;
      tb = tb < -128 ? -128 : (tb > 127 ? 127 : tb);
      td = td < -128 ? -128 : (td > 127 ? 127 : td);
      if (td == 0) {
        // Both pictures have the same order count, so no ratio exists. The value lies outside the
        // clipped range of -1024 to 1023 and cannot be mistaken for a scale.
        img->direct_mv_scale[k][e] = 9999;
      } else {
        // The scale is tb / td in units of 1/256. For order count 4 between references 0 and 8, tx
        // is (16384 + 4) / 8 = 2048 and s is (4 * 2048 + 32) >> 6 = 128, one half.
        const int tx = (16384 + abs(td / 2)) / td;
        int s = (tb * tx + 32) >> 6;
        img->direct_mv_scale[k][e] = s < -1024 ? -1024 : (s > 1023 ? 1023 : s);
      }
    }
  }
}
