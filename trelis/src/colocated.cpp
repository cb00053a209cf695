/*
 * Prepares the motion of the co-located picture, the first entry of list 1, on the 4x4 block grid
 * for direct prediction. compute_colocated has three ways to fill a record: it keeps only pointers
 * to the source motion and leaves make_moving_row to test rows when wanted, it copies 8x8 corner
 * blocks in one fast sweep, or it takes the general steps for fields and mixed frames. Spatial
 * direct prediction gets moving_block; temporal gets reference identifiers, vertical vectors in
 * the right units and img->mv_scale. The current picture, its parameter set and its reference
 * lists must be in place before the call.
 */
#include "colocated.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "mbuffer.h"
#include "parset.h"

ColocatedParams *Co_located = nullptr;

static inline int iabs(int x) { return x < 0 ? -x : x; }
static inline int clip3(int low, int high, int x) { return x < low ? low : x > high ? high : x; }

// Corner block of a 4x4 row or column index inside its 8x8 block: 0, 0, 3, 3, 4, 4, 7, 7, ...
static inline int corner(int k) { return (k & 2) ? (k | 1) : (k & ~1); }

// Sizes are in luma samples and the arrays hold one entry per 4x4 block. The field sets, of half
// height, exist only when the MBAFF flag is given. The zeroed row stamps match no deferred fill,
// since on_demand raises fill_stamp to at least 1 before any row is made.
ColocatedParams *alloc_colocated(int size_x, int size_y, int mb_adaptive_frame_field_flag)
{
  ColocatedParams *s = (ColocatedParams *)calloc(1, sizeof(ColocatedParams));
  if (s == nullptr)
    exit_out_of_memory("alloc_colocated: s");
  s->size_x = size_x;
  s->size_y = size_y;
  get_mem3Dshort(&s->ref_idx, 2, size_y / 4, size_x / 4);
  get_mem3Dint64(&s->ref_pic_id, 2, size_y / 4, size_x / 4);
  get_mem4Dshort(&s->mv, 2, size_y / 4, size_x / 4, 2);
  get_mem2D(&s->moving_block, size_y / 4, size_x / 4);
  s->row_stamp = (int *)calloc((size_t)(size_y / 16 + 1), sizeof(int));
  if (s->row_stamp == nullptr)
    exit_out_of_memory("alloc_colocated: row_stamp");
  if (mb_adaptive_frame_field_flag) {
    get_mem3Dshort(&s->top_ref_idx, 2, size_y / 8, size_x / 4);
    get_mem3Dint64(&s->top_ref_pic_id, 2, size_y / 8, size_x / 4);
    get_mem4Dshort(&s->top_mv, 2, size_y / 8, size_x / 4, 2);
    get_mem2D(&s->top_moving_block, size_y / 8, size_x / 4);
    get_mem3Dshort(&s->bottom_ref_idx, 2, size_y / 8, size_x / 4);
    get_mem3Dint64(&s->bottom_ref_pic_id, 2, size_y / 8, size_x / 4);
    get_mem4Dshort(&s->bottom_mv, 2, size_y / 8, size_x / 4, 2);
    get_mem2D(&s->bottom_moving_block, size_y / 8, size_x / 4);
  }
  s->mb_adaptive_frame_field_flag = mb_adaptive_frame_field_flag;
  return s;
}

// The heights and the choice of field sets are taken from the record itself, so size_y and the
// MBAFF flag must still be those of the allocation.
void free_colocated(ColocatedParams *p)
{
  if (p == nullptr)
    return;
  free_mem3Dshort(p->ref_idx, 2);
  free_mem3Dint64(p->ref_pic_id, 2);
  free_mem4Dshort(p->mv, 2, p->size_y / 4);
  free_mem2D(p->moving_block);
  free(p->row_stamp);
  if (p->mb_adaptive_frame_field_flag) {
    free_mem3Dshort(p->top_ref_idx, 2);
    free_mem3Dint64(p->top_ref_pic_id, 2);
    free_mem4Dshort(p->top_mv, 2, p->size_y / 8);
    free_mem2D(p->top_moving_block);
    free_mem3Dshort(p->bottom_ref_idx, 2);
    free_mem3Dint64(p->bottom_ref_pic_id, 2);
    free_mem4Dshort(p->bottom_mv, 2, p->size_y / 8);
    free_mem2D(p->bottom_moving_block);
  }
  free(p);
}

// One set of the record: the frame set or a field set of an MBAFF frame.
struct ColSet {
  // Arrays are indexed by list, row and column, with the vector component last in mv. The pointers
  // are borrowed from the record, so a ColSet owns nothing.
  short ***ref_idx;
  int64 ***ref_pic_id;
  short ****mv;
  byte **moving_block;
};

static ColSet frame_set(ColocatedParams *p) { return {p->ref_idx, p->ref_pic_id, p->mv, p->moving_block}; }
static ColSet top_set(ColocatedParams *p) { return {p->top_ref_idx, p->top_ref_pic_id, p->top_mv, p->top_moving_block}; }
static ColSet bottom_set(ColocatedParams *p)
{
  return {p->bottom_ref_idx, p->bottom_ref_pic_id, p->bottom_mv, p->bottom_moving_block};
}

// An identifier of -1 stands for a picture whose identifiers were not made.
static int64 id_of(const StorablePicture *src, int list, int r, int c)
{
  return src->ref_id != nullptr ? src->ref_id[list][r][c] : -1;
}

// Copies motion of src at (sr, sc) into the set at (j, i); the identifiers come from
// id_src at row id_row.
static void copy_block(ColSet *d, int j, int i, const StorablePicture *src, int sr, int sc,
                       const StorablePicture *id_src, int id_row)
{
  for (int l = 0; l < 2; l++) {
    block_mv(d->mv, l, j, i)[0] = block_mv(src->mv, l, sr, sc)[0];
    block_mv(d->mv, l, j, i)[1] = block_mv(src->mv, l, sr, sc)[1];
    d->ref_idx[l][j][i] = src->ref_idx[l][sr][sc];
    d->ref_pic_id[l][j][i] = id_of(id_src, l, id_row, sc);
  }
}

// Works on the motion already copied into the set, so it must follow copy_block. Under temporal
// direct prediction it leaves moving_block untouched.
static void moving_test(ColSet *d, int j, int i, int long_term)
{
  if (!img->direct_spatial_mv_pred_flag)
    return;
  short *mv0 = block_mv(d->mv, 0, j, i), *mv1 = block_mv(d->mv, 1, j, i);
  d->moving_block[j][i] =
      (byte)colocated_block_moves(long_term, d->ref_idx[0][j][i], d->ref_idx[1][j][i], mv0[0], mv0[1], mv1[0], mv1[1]);
}

static void temporal_scales(StorablePicture **list[6]);

// Copies no motion: the record borrows the rows of fs, which must stay alive and unchanged until
// the last row has been made. In this mode the record's own ref_idx and mv are not refreshed.
static void on_demand(ColocatedParams *p, const StorablePicture *fs, int corners)
{
  p->moving_on_demand = 1;
  p->on_demand_corners = (byte)corners;
  for (int l = 0; l < 2; l++) {
    p->source_ref_idx[l] = fs->ref_idx[l];
    p->source_mv[l] = fs->mv[l];
  }
  if (p->fill_stamp == INT_MAX) {   // every row made again from here on
    p->fill_stamp = 0;
    memset(p->row_stamp, 0, (size_t)(p->size_y / 16 + 1) * sizeof(int));
  }
  // Raising the stamp makes every row stale at once without touching the rows; a row is current
  // again when make_moving_row gives it the new value.
  p->fill_stamp++;
}

// A row at a time in one sweep over the co-located rows, which the loads of the next blocks
// find already on their way.
void make_moving_row(ColocatedParams *p, int mb_row)
{
  // One macroblock row is four block rows. Stamping it with the current fill is what marks it as
  // made.
  p->row_stamp[mb_row] = p->fill_stamp;
  const int cols = p->size_x / 4, long_term = p->is_long_term;
  const int step = p->on_demand_corners ? 2 : 1;
  for (int j = 4 * mb_row; j < 4 * mb_row + 4; j += step) {
    // With corners, rows 0 and 1 read source row 0 while rows 2 and 3 read source row 3, so only
    // every second row is computed and the other is copied.
    const int sj = p->on_demand_corners ? corner(j) : j;
    const signed char *ref0 = p->source_ref_idx[0][sj], *ref1 = p->source_ref_idx[1][sj];
    // The vectors of a row are used as one flat run of shorts, horizontal at 2 * i and vertical at
    // 2 * i + 1, which relies on each row being contiguous.
    const short *mv0 = p->source_mv[0][sj][0], *mv1 = p->source_mv[1][sj][0];
    byte *moving = p->moving_block[j];
    if (p->on_demand_corners) {
      for (int i = 0; i < cols; i += 2) {
        const int si = corner(i);
        moving[i] = moving[i + 1] = (byte)colocated_block_moves(long_term, ref0[si], ref1[si], mv0[2 * si],
                                                                mv0[2 * si + 1], mv1[2 * si], mv1[2 * si + 1]);
      }
      memcpy(p->moving_block[j + 1], moving, (size_t)cols);
    } else {
      for (int i = 0; i < cols; i++)
        moving[i] = (byte)colocated_block_moves(long_term, ref0[i], ref1[i], mv0[2 * i], mv0[2 * i + 1], mv1[2 * i],
                                                mv1[2 * i + 1]);
    }
  }
}

// A frame of frame macroblocks with the 8x8 inference: every block takes the motion of its 8x8
// block's corner block. Made a row pair at a time, the lower row a copy of the upper, since
// this runs over the whole picture for every B slice.
static void copy_frame_corners(ColSet *fr, const StorablePicture *fs, int rows, int cols, int long_term)
{
  // The moving test is needed for spatial direct prediction only; temporal prediction uses the
  // copied vectors and identifiers instead.
  const int spatial = img->direct_spatial_mv_pred_flag;
  for (int j8 = 0; j8 < rows; j8 += 2) {
    const int cj = corner(j8);
    const signed char *src_ref0 = fs->ref_idx[0][cj], *src_ref1 = fs->ref_idx[1][cj];
    const short *src_mv0 = fs->mv[0][cj][0], *src_mv1 = fs->mv[1][cj][0];
    const int64 *src_id0 = fs->ref_id != nullptr ? fs->ref_id[0][cj] : nullptr;
    const int64 *src_id1 = fs->ref_id != nullptr ? fs->ref_id[1][cj] : nullptr;
    short *ref0 = fr->ref_idx[0][j8], *ref1 = fr->ref_idx[1][j8];
    short *mv0 = fr->mv[0][j8][0], *mv1 = fr->mv[1][j8][0];
    int64 *id0 = fr->ref_pic_id[0][j8], *id1 = fr->ref_pic_id[1][j8];
    byte *moving = fr->moving_block[j8];
    for (int i8 = 0; i8 < cols; i8 += 2) {
      const int ci = corner(i8);
      const short r0 = src_ref0[ci], r1 = src_ref1[ci];
      const short x0 = src_mv0[2 * ci], y0 = src_mv0[2 * ci + 1];
      const short x1 = src_mv1[2 * ci], y1 = src_mv1[2 * ci + 1];
      const int64 v0 = src_id0 != nullptr ? src_id0[ci] : -1;
      const int64 v1 = src_id1 != nullptr ? src_id1[ci] : -1;
      // Keeps the pair inside the row when the number of columns is odd.
      const int last = i8 + 1 < cols ? i8 + 1 : i8;
      for (int i = i8; i <= last; i++) {
        ref0[i] = r0;
        ref1[i] = r1;
        mv0[2 * i] = x0;
        mv0[2 * i + 1] = y0;
        mv1[2 * i] = x1;
        mv1[2 * i + 1] = y1;
        id0[i] = v0;
        id1[i] = v1;
      }
      if (spatial) {
        moving[i8] = moving[last] = (byte)colocated_block_moves(long_term, r0, r1, x0, y0, x1, y1);
      }
    }
    // The lower row has the same corner blocks, so it is copied whole; for the vectors this again
    // needs contiguous rows.
    if (j8 + 1 < rows) {
      for (int l = 0; l < 2; l++) {
        memcpy(fr->ref_idx[l][j8 + 1], fr->ref_idx[l][j8], (size_t)cols * sizeof(short));
        memcpy(fr->mv[l][j8 + 1][0], fr->mv[l][j8][0], (size_t)cols * 2 * sizeof(short));
        memcpy(fr->ref_pic_id[l][j8 + 1], fr->ref_pic_id[l][j8], (size_t)cols * sizeof(int64));
      }
      if (spatial)
        memcpy(fr->moving_block[j8 + 1], moving, (size_t)cols);
    }
  }
}

// may_defer: the moving test of spatial direct prediction may be left to the readers.
static void fill_colocated(ColocatedParams *p, StorablePicture **list[6], int may_defer)
{
  StorablePicture *fs = list[1][0];
  if (fs == nullptr)
    report_error_and_exit("compute_colocated: list 1 has no first picture", 500);
  StorablePicture *fs_top = fs, *fs_bottom = fs;
  // In an MBAFF frame, lists 3 and 5 are the list 1 of top and bottom field macroblocks, and their
  // first entries supply the two field sets.
  if (img->MbaffFrameFlag) {
    fs_top = list[3][0];
    fs_bottom = list[5][0];
    if (fs_top == nullptr || fs_bottom == nullptr)
      report_error_and_exit("compute_colocated: list 1 has no first field pair", 500);
  } else if (img->field_pic_flag && img->structure != fs->structure && fs->coded_frame) {
    // A field picture whose co-located picture was coded as a frame uses that frame's field of its
    // own parity. If that field is absent, the frame itself stays in use.
    StorablePicture *f = img->structure == TOP_FIELD ? fs->top_field : fs->bottom_field;
    if (f != nullptr)
      fs = fs_top = fs_bottom = f;
  }
  if (img->MbaffFrameFlag && !p->mb_adaptive_frame_field_flag)
    report_error_and_exit("compute_colocated: MBAFF frame without field co-located sets", 500);
  // Only temporal direct prediction reads the identifiers.
  if (!img->direct_spatial_mv_pred_flag) {
    frame_reference_ids(list[1][0]);
    frame_reference_ids(fs);
    frame_reference_ids(fs_top);
    frame_reference_ids(fs_bottom);
  }

  // Limited to the smaller of the picture and the record, so that neither is overrun when their
  // sizes differ.
  const int rows = fs->size_y / 4 < p->size_y / 4 ? fs->size_y / 4 : p->size_y / 4;
  const int cols = fs->size_x / 4 < p->size_x / 4 ? fs->size_x / 4 : p->size_x / 4;
  // Streams that allow field coding must use the 8x8 inference, so it is taken as on whenever
  // frame_mbs_only_flag is 0.
  const int inference = !active_sps->frame_mbs_only_flag || active_sps->direct_8x8_inference_flag;
  ColSet fr = frame_set(p);
  const int cur_poc = dec_picture->poc;
  p->corners_spread = 0;
  p->moving_on_demand = 0;
  const int frame_of_frames = !img->MbaffFrameFlag && img->structure == FRAME;
  // (blocks the co-located frame lacks keep what the record held)
  const int whole = rows == p->size_y / 4 && cols == p->size_x / 4;
  // Deferral needs matching sizes because make_moving_row runs over the record's full width and
  // would otherwise read beyond the source rows.
  const int defer = may_defer && img->direct_spatial_mv_pred_flag && frame_of_frames && whole;
  if (defer && !inference) {
    p->is_long_term = (byte)fs->is_long_term;
    on_demand(p, fs, 0);
    return;
  }

  // A frame of frame macroblocks with the 8x8 inference: every block takes the motion of its
  // 8x8 block's corner block, which the general steps below copy first and spread after.
  int frame_corners = inference && frame_of_frames;
  // One field-coded block anywhere is enough to rule out the corner shortcut, since its motion has
  // to come from a field picture.
  for (int j = 0; j < rows && frame_corners; j++) {
    unsigned any_field = 0;
    for (int i = 0; i < cols; i++)
      any_field |= fs->field_frame[j][i];
    frame_corners = any_field == 0;
  }
  if (frame_corners && defer) {
    p->is_long_term = (byte)fs->is_long_term;
    p->corners_spread = 1;
    on_demand(p, fs, 1);
    return;
  }
  if (frame_corners) {
    p->is_long_term = (byte)fs->is_long_term;
    copy_frame_corners(&fr, fs, rows, cols, p->is_long_term);
    p->corners_spread = 1;
    if (!img->direct_spatial_mv_pred_flag)
      temporal_scales(list);
    return;
  }

  if (inference) {
    for (int j = 0; j < rows; j++) {
      // Maps a frame row to its row in the top field macroblock of the pair; adding 4 gives the
      // bottom one. Row 10 belongs to the pair on rows 8 to 15 and maps to 9 or 13, while the
      // field pictures hold its motion in row 5. This is why copy_block takes a separate row for
      // identifiers.
      const int jj = j / 2 + 4 * (j / 8);
      for (int i = 0; i < cols; i++) {
        if (!img->MbaffFrameFlag || !fs->field_frame[j][i]) {
          copy_block(&fr, j, i, fs, j, i, fs, j);
          p->is_long_term = (byte)fs->is_long_term;
        } else if (iabs(cur_poc - fs_top->poc) < iabs(cur_poc - fs_bottom->poc)) {
          copy_block(&fr, j, i, fs_top, j / 2, i, fs, jj);
          p->is_long_term = (byte)fs_top->is_long_term;
        } else {
          copy_block(&fr, j, i, fs_bottom, j / 2, i, fs, jj + 4);
          p->is_long_term = (byte)fs_bottom->is_long_term;
        }
      }
    }
  }

  // Field pictures refresh the frame set here, while MBAFF frames fill both field sets, because
  // any of their macroblock pairs may be field coded.
  if (img->structure != FRAME || img->MbaffFrameFlag) {
    const int half_rows = fs->size_y / 8;
    for (int j = 0; j < half_rows; j++) {
      const int jj2 = corner(j);
      for (int i = 0; i < cols; i++) {
        const int ii = corner(i);
        if (!img->MbaffFrameFlag) {
          copy_block(&fr, j, i, fs, jj2, ii, fs, jj2);
          // A list the block does not use gets -1 as its identifier too, whatever the source held
          // there.
          for (int l = 0; l < 2; l++)
            if (fs->ref_idx[l][jj2][ii] == -1) {
              fr.ref_idx[l][j][i] = -1;
              fr.ref_pic_id[l][j][i] = -1;
            }
          p->is_long_term = (byte)fs->is_long_term;
          moving_test(&fr, j, i, p->is_long_term);
        } else {
          ColSet bs = bottom_set(p), ts = top_set(p);
          copy_block(&bs, j, i, fs_bottom, jj2, ii, fs_bottom, jj2);
          moving_test(&bs, j, i, fs_bottom->is_long_term);
          copy_block(&ts, j, i, fs_top, jj2, ii, fs_top, jj2);
          moving_test(&ts, j, i, fs_top->is_long_term);
          // Field row j corresponds to frame rows 2 * j and 2 * j + 1. Where those were frame
          // coded, the vertical vectors are in frame lines and are halved for use by field
          // macroblocks; the division truncates towards zero, so -5 becomes -2.
          if (!img->direct_spatial_mv_pred_flag && 2 * j < fs->size_y / 4 && !fs->field_frame[2 * j][i]) {
            for (int l = 0; l < 2; l++) {
              block_mv(ts.mv, l, j, i)[1] = (short)(block_mv(ts.mv, l, j, i)[1] / 2);
              block_mv(bs.mv, l, j, i)[1] = (short)(block_mv(bs.mv, l, j, i)[1] / 2);
            }
          }
        }
      }
    }
  }

  // Replaces what the first pass copied for field-coded blocks with the motion of the nearer
  // field. Where either field picture is absent, the earlier copy stands.
  if (inference && img->structure == FRAME) {
    for (int j = 0; j < rows; j++) {
      const int jj = j / 2 + 4 * (j / 8);
      for (int i = 0; i < cols; i++) {
        if (!fs->field_frame[j][i] || fs->top_field == nullptr || fs->bottom_field == nullptr)
          continue;
        if (iabs(cur_poc - fs->top_field->poc) < iabs(cur_poc - fs->bottom_field->poc))
          copy_block(&fr, j, i, fs->top_field, j / 2, i, fs, jj);
        else
          copy_block(&fr, j, i, fs->bottom_field, j / 2, i, fs, jj + 4);
      }
    }
  }

  // Set before the loop below, whose moving tests use it for the whole frame set.
  p->is_long_term = (byte)fs->is_long_term;

  for (int j = 0; j < rows; j++)
    for (int i = 0; i < cols; i++) {
      if (inference) {
        // Spreading in place works because a corner block maps to itself: corner(3) is 3 and
        // corner(2) is 3, so no corner is changed before its 8x8 block has read it.
        const int cj = corner(j), ci = corner(i);
        for (int l = 0; l < 2; l++) {
          block_mv(fr.mv, l, j, i)[0] = block_mv(fr.mv, l, cj, ci)[0];
          block_mv(fr.mv, l, j, i)[1] = block_mv(fr.mv, l, cj, ci)[1];
          fr.ref_idx[l][j][i] = fr.ref_idx[l][cj][ci];
          fr.ref_pic_id[l][j][i] = fr.ref_pic_id[l][cj][ci];
        }
      } else {
        copy_block(&fr, j, i, fs, j, i, fs, j);
      }
      moving_test(&fr, j, i, p->is_long_term);
    }

  // Brings vertical vectors to the units of the current picture: a field vector of 5 becomes 10 in
  // a frame, and a frame vector of 10 becomes 5 in a field. This must wait until the corners are
  // spread, or a corner already scaled would be copied and scaled again.
  if (!img->direct_spatial_mv_pred_flag) {
    for (int j = 0; j < rows; j++)
      for (int i = 0; i < cols; i++) {
        if (img->structure == FRAME && fs->field_frame[j][i]) {
          for (int l = 0; l < 2; l++)
            block_mv(fr.mv, l, j, i)[1] = (short)(block_mv(fr.mv, l, j, i)[1] * 2);
        } else if (img->structure != FRAME && !fs->field_frame[j][i]) {
          for (int l = 0; l < 2; l++)
            block_mv(fr.mv, l, j, i)[1] = (short)(block_mv(fr.mv, l, j, i)[1] / 2);
        }
      }
    temporal_scales(list);
  }
}

// Nonzero lets compute_colocated leave the spatial moving test to make_moving_row where the
// picture permits it; 0 makes it fill moving_block at once.
int colocated_moving_on_demand = 1;

void compute_colocated(ColocatedParams *p, StorablePicture **list[6])
{
  fill_colocated(p, list, colocated_moving_on_demand);
}

// The temporal direct scale factors of every list 0 entry (9999 where there is none).
static void temporal_scales(StorablePicture **list[6])
{
  // Even L are list 0 and L + 1 the matching list 1. The pairs from 2 and 4 serve top and bottom
  // fields, each measured from that field's own output order count, and the last pair is used in
  // MBAFF frames only.
  for (int L = 0; L < (img->MbaffFrameFlag ? 6 : 4); L += 2) {
    int this_poc = L == 0 ? dec_picture->poc : L == 2 ? dec_picture->top_poc : dec_picture->bottom_poc;
    StorablePicture *first1 = list[L + 1][0];
    for (int k = 0; k < listXsize[L] && k < 32; k++) {
      StorablePicture *ref = list[L][k];
      if (ref == nullptr || first1 == nullptr) {
        img->mv_scale[L][k] = 9999;
        continue;
      }
      // tb is the distance from the reference to the current picture and td the distance to the
      // co-located one. With counts 0, 4 and 8 they are 4 and 8, tx is 2048 and the scale is 128,
      // which is half of 256.
      int tb = clip3(-128, 127, this_poc - ref->poc);
      int td = clip3(-128, 127, first1->poc - ref->poc);
      // Equal counts would divide by zero below, so the entry is marked 9999 like a missing
      // picture.
      if (td == 0) {
        img->mv_scale[L][k] = 9999;
      } else {
        int tx = (16384 + iabs(td / 2)) / td;
        img->mv_scale[L][k] = clip3(-1024, 1023, (tb * tx + 32) >> 6);
      }
    }
  }
}
