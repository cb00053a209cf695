#include "motion.h"

#include <cstdio>
#include <cstring>

#include "cabac.h"
#include "colocated.h"
#include "lost_refs.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "parset.h"
#include "vlc.h"

// Partition steps in 4x4 blocks (width, height) by partition mode 0..8; mode 0 (a direct 8x8
// block) and 8 (four 8x8 blocks) walk 8x8 blocks.
static const int block_step[9][2] = {{2, 2}, {4, 4}, {4, 2}, {2, 4}, {2, 2}, {2, 1}, {1, 2}, {1, 1}, {2, 2}};

static const int64 NO_REFERENCE_ID = INT64_MIN;

int current_list_offset(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  if (img->MbaffFrameFlag && mb->mb_field)
    return img->current_mb_nr % 2 ? 4 : 2;
  return 0;
}

static int64 reference_id(ImageState *img, int list, int ref)
{
  if (ref < 0 || ref >= MAX_LIST_SIZE)
    return NO_REFERENCE_ID;
  return dec_picture->ref_pic_num[img->current_slice_nr][list][ref];
}

// ---------------------------------------------------------------------------------------------
// Motion-vector prediction

static int median3(int a, int b, int c)
{
  int lo = a < b ? a : b, hi = a > b ? a : b;
  lo = lo < c ? lo : c;
  hi = hi > c ? hi : c;
  return a + b + c - lo - hi;
}

// The reference indices and vectors of a partition's neighbours A, B and C (D already standing
// in for an unavailable C) in one list, as its current macroblock mb sees them: -1 and a zero
// vector for a neighbour that is not available.
struct NeighbourMotion {
  int r[3];
  int mv[3][2];
  int b_or_c_available;
};

static inline void gather_neighbour_motion(ImageState *img, const Macroblock *mb, const NeighbourPosition *const nb[3],
                                           int list, signed char ***ref_idx, short ****mv, NeighbourMotion *out)
{
  const int mbaff = img->MbaffFrameFlag;
  const int cur_field = mb->mb_field;
  for (int k = 0; k < 3; k++) {
    const NeighbourPosition *p = nb[k];
    if (!p->available) {
      out->r[k] = -1;
      out->mv[k][0] = out->mv[k][1] = 0;
      continue;
    }
    int r = ref_idx[list][p->pos_y][p->pos_x];
    const short *v = block_mv(mv, list, p->pos_y, p->pos_x);
    int mvx = v[0], mvy = v[1];
    if (mbaff) {
      int nb_field = img->mb_data[p->mb_addr].mb_field;
      if (!cur_field && nb_field) {
        r >>= 1;
        mvy *= 2;
      } else if (cur_field && !nb_field) {
        r = r < 0 ? r : r * 2;
        mvy /= 2;
      }
    }
    out->r[k] = r;
    out->mv[k][0] = mvx;
    out->mv[k][1] = mvy;
  }
  out->b_or_c_available = nb[1]->available || nb[2]->available;
}

// The predictor for reference ref of the partition of width x height samples at sample (x, y)
// of its macroblock, from its neighbours' motion n.
static inline void choose_predictor(const NeighbourMotion *n, int ref, int x, int y, int width, int height,
                                    short *pred_x, short *pred_y)
{
  const int *r = n->r;
  enum { MEDIAN, USE_A, USE_B, USE_C };
  int type = MEDIAN;
  int matches = (r[0] == ref) + (r[1] == ref) + (r[2] == ref);
  if (matches == 1)
    type = r[0] == ref ? USE_A : r[1] == ref ? USE_B : USE_C;
  if (width == 8 && height == 16) {
    if (x == 0) {
      if (r[0] == ref)
        type = USE_A;
    } else if (r[2] == ref) {
      type = USE_C;
    }
  } else if (width == 16 && height == 8) {
    if (y == 0) {
      if (r[1] == ref)
        type = USE_B;
    } else if (r[0] == ref) {
      type = USE_A;
    }
  }

  int out[2];
  for (int comp = 0; comp < 2; comp++) {
    switch (type) {
    case USE_A: out[comp] = n->mv[0][comp]; break;
    case USE_B: out[comp] = n->mv[1][comp]; break;
    case USE_C: out[comp] = n->mv[2][comp]; break;
    default:
      if (!n->b_or_c_available)
        out[comp] = n->mv[0][comp];
      else
        out[comp] = median3(n->mv[0][comp], n->mv[1][comp], n->mv[2][comp]);
    }
  }
  *pred_x = (short)out[0];
  *pred_y = (short)out[1];
}

// The predictor of the partition of width x height samples at sample (x, y) of the current
// macroblock mb for reference ref of list, from its neighbours a, b and c (D already standing in
// for an unavailable C).
static void predict_from_neighbours(ImageState *img, const Macroblock *mb, const NeighbourPosition *a,
                                    const NeighbourPosition *b, const NeighbourPosition *c, signed char ref,
                                    int list, signed char ***ref_idx, short ****mv, int x, int y, int width,
                                    int height, short *pred_x, short *pred_y)
{
  const NeighbourPosition *const nb[3] = {a, b, c};
  NeighbourMotion n;
  gather_neighbour_motion(img, mb, nb, list, ref_idx, mv, &n);
  choose_predictor(&n, ref, x, y, width, height, pred_x, pred_y);
}

void predict_motion_vector(ImageState *img, short *pred_x, short *pred_y, signed char ref, int list,
                           signed char ***ref_idx, short ****mv, int block_x, int block_y, int width,
                           int height)
{
  const int n = img->current_mb_nr;
  const Macroblock *mb = &img->mb_data[n];
  FrameBlockNeighbours frame;
  const FrameBlockNeighbours *f = frame_block_neighbours(img, &frame);
  NeighbourPosition a, b, c;
  block_neighbour(f, n, block_x, block_y, -1, 0, &a);
  block_neighbour(f, n, block_x, block_y, 0, -1, &b);
  block_neighbour(f, n, block_x, block_y, width, -1, &c);

  const int x = 4 * block_x, y = 4 * block_y;
  if (y > 0) {
    if (x < 8) {
      if ((y == 8 && width == 16) || (y != 8 && x + width == 8))
        c.available = 0;
    } else if (x + width == 16) {
      c.available = 0;
    }
  }
  if (!c.available)   // D stands in for C
    block_neighbour(f, n, block_x, block_y, -1, -1, &c);
  predict_from_neighbours(img, mb, &a, &b, &c, ref, list, ref_idx, mv, x, y, width, height, pred_x, pred_y);
}

// The neighbours A, B and C (or D) of a partition as wide as the macroblock from its first
// block: those of a 16x16 partition, of P_Skip and of spatial direct mode, found once for them.
struct WholeMbNeighbours {
  NeighbourPosition a, b, c;
};

static void whole_mb_neighbours(ImageState *img, WholeMbNeighbours *nb)
{
  const int n = img->current_mb_nr;
  FrameBlockNeighbours frame;
  const FrameBlockNeighbours *f = frame_block_neighbours(img, &frame);
  block_neighbour(f, n, 0, 0, -1, 0, &nb->a);
  block_neighbour(f, n, 0, 0, 0, -1, &nb->b);
  block_neighbour(f, n, 0, 0, 16, -1, &nb->c);
  if (!nb->c.available)   // D stands in for C
    block_neighbour(f, n, 0, 0, -1, -1, &nb->c);
}

// predict_motion_vector of the 16x16 partition, from its neighbours nb.
static void predict_whole_mb(ImageState *img, const WholeMbNeighbours *nb, signed char ref, int list, short *pred_x,
                             short *pred_y)
{
  predict_from_neighbours(img, &img->mb_data[img->current_mb_nr], &nb->a, &nb->b, &nb->c, ref, list,
                          dec_picture->ref_idx, dec_picture->mv, 0, 0, 16, 16, pred_x, pred_y);
}

// The records of list l of the macroblock whose first block is (bx, by) all become one vector,
// reference index and identifier: a row of four records at a time, the rows looked up first
// (a store through a narrow type could otherwise alias the pointers).
static void write_whole_mb_motion(int l, int bx, int by, short mvx, short mvy, signed char ref, int64 id)
{
  short *mv_rows[4];
  signed char *ref_rows[4];
  int64 *id_rows[4];
  for (int j = 0; j < 4; j++) {
    mv_rows[j] = block_mv(dec_picture->mv, l, by + j, bx);
    ref_rows[j] = dec_picture->ref_idx[l][by + j] + bx;
    id_rows[j] = dec_picture->ref_pic_id[l][by + j] + bx;
  }
  short mvs[8];
  signed char refs[4];
  int64 ids[4];
  for (int i = 0; i < 4; i++) {
    mvs[2 * i] = mvx;
    mvs[2 * i + 1] = mvy;
    refs[i] = ref;
    ids[i] = id;
  }
  for (int j = 0; j < 4; j++) {
    memcpy(mv_rows[j], mvs, sizeof mvs);
    memcpy(ref_rows[j], refs, sizeof refs);
    memcpy(id_rows[j], ids, sizeof ids);
  }
}

// ---------------------------------------------------------------------------------------------
// P_Skip

void set_p_skip_motion(ImageState *img)
{
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  const int list_offset = current_list_offset(img);
  WholeMbNeighbours nb;
  whole_mb_neighbours(img, &nb);

  int zero = !nb.a.available || !nb.b.available;
  const NeighbourPosition *ab[2] = {&nb.a, &nb.b};
  for (int k = 0; k < 2 && !zero; k++) {
    const NeighbourPosition *p = ab[k];
    const short *v = block_mv(dec_picture->mv, 0, p->pos_y, p->pos_x);
    int mvx = v[0];
    int mvy = v[1];
    int r = dec_picture->ref_idx[0][p->pos_y][p->pos_x];
    if (img->MbaffFrameFlag) {
      int nb_field = img->mb_data[p->mb_addr].mb_field;
      if (mb->mb_field && !nb_field) {
        mvy /= 2;
        r = r < 0 ? r : r * 2;
      } else if (!mb->mb_field && nb_field) {
        mvy *= 2;
        r >>= 1;
      }
    }
    if (r == 0 && mvx == 0 && mvy == 0)
      zero = 1;
  }

  short px = 0, py = 0;
  if (!zero)
    predict_whole_mb(img, &nb, 0, 0, &px, &py);
  write_whole_mb_motion(0, img->block_x, img->block_y, px, py, 0, reference_id(img, list_offset, 0));
}

// ---------------------------------------------------------------------------------------------
// Direct motion

static int min_positive(int a, int b)
{
  return (a >= 0 && b >= 0) ? (a < b ? a : b) : (a > b ? a : b);
}

struct ColView {
  short ***ref_idx;
  int64 ***ref_pic_id;
  short ****mv;
  byte **moving_block;
  int row_base;
};

static ColView colocated_view(ImageState *img)
{
  ColocatedParams *p = Co_located;
  ColView v = {p->ref_idx, p->ref_pic_id, p->mv, p->moving_block, img->block_y};
  int off = current_list_offset(img);
  if (off == 2)
    v = {p->top_ref_idx, p->top_ref_pic_id, p->top_mv, p->top_moving_block, 0};
  else if (off == 4)
    v = {p->bottom_ref_idx, p->bottom_ref_pic_id, p->bottom_mv, p->bottom_moving_block, 0};
  if (off != 0)
    v.row_base = (img->block_y - 4 * (img->current_mb_nr % 2)) / 2;
  return v;
}

void derive_direct_spatial_refs(ImageState *img, DirectSpatialRefs *d)
{
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  WholeMbNeighbours nb;
  whole_mb_neighbours(img, &nb);
  // the reference of each list is the least of its neighbours' that is not negative, and
  // their motion gives its predictor as well
  const NeighbourPosition *const abc[3] = {&nb.a, &nb.b, &nb.c};
  for (int l = 0; l < 2; l++) {
    NeighbourMotion n;
    gather_neighbour_motion(img, mb, abc, l, dec_picture->ref_idx, dec_picture->mv, &n);
    d->ref[l] = (signed char)min_positive(min_positive(n.r[0], n.r[1]), n.r[2]);
    d->pmv[l][0] = d->pmv[l][1] = 0;
    if (d->ref[l] >= 0)
      choose_predictor(&n, d->ref[l], 0, 0, 16, 16, &d->pmv[l][0], &d->pmv[l][1]);
  }

  // The blocks of the macroblock differ only in whether their co-located block moves: both
  // outcomes now, with their identifiers, and the co-located rows they are chosen by.
  const int list_offset = current_list_offset(img);
  StorablePicture *first1 = listX[list_offset + 1][0];
  const int first1_long = first1 != nullptr && first1->is_long_term;
  for (int moving = 0; moving < 2; moving++) {
    DirectBlockMotion *m = &d->motion[moving];
    for (int l = 0; l < 2; l++) {
      const int r = d->ref[l];
      m->mv[l][0] = m->mv[l][1] = 0;
      if (r < 0) {
        m->ref[l] = -1;
      } else if (r == 0 && !moving && !first1_long) {
        m->ref[l] = 0;
      } else {
        m->ref[l] = (signed char)r;
        m->mv[l][0] = d->pmv[l][0];
        m->mv[l][1] = d->pmv[l][1];
      }
    }
    if (d->ref[0] < 0 && d->ref[1] < 0)
      m->ref[0] = m->ref[1] = 0;
    for (int l = 0; l < 2; l++)
      m->id[l] = m->ref[l] < 0 ? NO_REFERENCE_ID : reference_id(img, list_offset + l, m->ref[l]);
  }
  d->moving_block = nullptr;
  d->row_base = 0;
  if (Co_located != nullptr) {
    ColView col = colocated_view(img);
    d->moving_block = col.moving_block;
    d->row_base = col.row_base;
  }
}

// Direct spatial motion of block (i, j) of the current macroblock from the outcomes in d.
static void derive_direct_spatial_4x4(ImageState *img, int i, int j, const DirectSpatialRefs *d)
{
  const int bx = img->block_x + i, by = img->block_y + j;
  byte **moving_block = d->moving_block;
  int row_base = d->row_base;
  if (moving_block == nullptr) {
    const ColView col = colocated_view(img);
    moving_block = col.moving_block;
    row_base = col.row_base;
  }
  const DirectBlockMotion *m = &d->motion[colocated_moving(Co_located, moving_block, row_base + j, bx) != 0];
  // every value and every record's place first: the stores through narrow types may alias them
  const short mv00 = m->mv[0][0], mv01 = m->mv[0][1], mv10 = m->mv[1][0], mv11 = m->mv[1][1];
  const signed char ref0 = m->ref[0], ref1 = m->ref[1];
  const int64 id0 = m->id[0], id1 = m->id[1];
  const StorablePicture *pic = dec_picture;
  short *v0 = block_mv(pic->mv, 0, by, bx);
  short *v1 = block_mv(pic->mv, 1, by, bx);
  int64 *p0 = pic->ref_pic_id[0][by];
  int64 *p1 = pic->ref_pic_id[1][by];
  signed char *r0 = pic->ref_idx[0][by];
  signed char *r1 = pic->ref_idx[1][by];
  v0[0] = mv00;
  v0[1] = mv01;
  v1[0] = mv10;
  v1[1] = mv11;
  p0[bx] = id0;
  p1[bx] = id1;
  r0[bx] = ref0;
  r1[bx] = ref1;
}

// Index in list 0 of the co-located block's reference picture.
static int map_colocated_reference(ImageState *img, int64 id, int list_offset)
{
  int limit = img->num_ref_idx_active[0] < listXsize[list_offset] ? img->num_ref_idx_active[0] : listXsize[list_offset];
  if (limit > MAX_LIST_SIZE)
    limit = MAX_LIST_SIZE;
  if (limit <= 0)
    return 0;
  for (int k = 0; k < limit; k++)
    if (dec_picture->ref_pic_num[img->current_slice_nr][list_offset][k] == id)
      return k;
  if (dpb.pictures_lost) {
    warn_lost_reference("a co-located block refers to a picture that is not in list 0 (lost pictures); its "
                        "direct blocks predict from reference index 0");
    return 0;
  }
  report_error_and_exit("temporal direct error\ncolocated block has ref that is unavailable", -1111);
}

// Temporal direct motion of block (i, j) of the current macroblock.
static void derive_direct_temporal_4x4(ImageState *img, int i, int j)
{
  const int list_offset = current_list_offset(img);
  const int bx = img->block_x + i, by = img->block_y + j;
  ColView col = colocated_view(img);
  const int cy = col.row_base + j;
  int mv[2][2] = {{0, 0}, {0, 0}};
  int ref[2];
  {
    int ref_list = col.ref_idx[0][cy][bx] == -1 ? 1 : 0;
    if (col.ref_idx[ref_list][cy][bx] == -1) {
      ref[0] = ref[1] = 0;
    } else {
      int m = map_colocated_reference(img, col.ref_pic_id[ref_list][cy][bx], list_offset);
      int mvc[2] = {block_mv(col.mv, ref_list, cy, bx)[0], block_mv(col.mv, ref_list, cy, bx)[1]};
      int s = img->mv_scale[list_offset][m < 32 ? m : 31];
      StorablePicture *r0 = listX[list_offset][m];
      if (s == 9999 || (r0 != nullptr && r0->is_long_term)) {
        mv[0][0] = mvc[0];
        mv[0][1] = mvc[1];
      } else {
        for (int c = 0; c < 2; c++) {
          mv[0][c] = (s * mvc[c] + 128) >> 8;
          mv[1][c] = mv[0][c] - mvc[c];
        }
      }
      ref[0] = m;
      ref[1] = 0;
    }
  }

  for (int l = 0; l < 2; l++) {
    block_mv(dec_picture->mv, l, by, bx)[0] = (short)mv[l][0];
    block_mv(dec_picture->mv, l, by, bx)[1] = (short)mv[l][1];
    dec_picture->ref_idx[l][by][bx] = (signed char)ref[l];
    dec_picture->ref_pic_id[l][by][bx] = ref[l] < 0 ? NO_REFERENCE_ID : reference_id(img, list_offset + l, ref[l]);
  }
}

void derive_direct_motion_4x4(ImageState *img, int i, int j, const DirectSpatialRefs *spatial)
{
  if (img->direct_spatial_mv_pred_flag)
    derive_direct_spatial_4x4(img, i, j, spatial);
  else
    derive_direct_temporal_4x4(img, i, j);
}

// ---------------------------------------------------------------------------------------------
// Reading

// CAVLC maps the code through map; CABAC slices read through se->read_fn, which the caller
// sets (the CABAC ref_idx and mvd readers take list and component from val2 and the block
// from element_block_x and element_block_y).
static void read_motion_element(SyntaxElement *se, int kind, MapFunction map)
{
  Slice *slice = img->currentSlice;
  DataPartition *dp = &slice->partArr[syntax_element_partition[slice->partition_mode][kind]];
  se->kind = kind;
  se->map_fn = map;
  se->val1 = se->info = se->length = 0;   // val2 and context carry the list and component
  dp->read_element(se, img, inp, dp);
}

static int read_ref_idx(ImageState *img, int list, int b8_mode)
{
  SyntaxElement se;
  memset(&se, 0, sizeof(se));
  se.val2 = list;
  se.context = b8_mode > 3 ? 1 : 0;
  se.read_fn = cabac_read_ref_idx;
  int count = img->num_ref_idx_active[list];
  int value;
  if (!active_pps->entropy_coding_mode_flag && count == 2) {
    Slice *slice = img->currentSlice;
    DataPartition *dp = &slice->partArr[syntax_element_partition[slice->partition_mode][SE_REFFRAME]];
    se.kind = SE_REFFRAME;
    se.length = 1;
    if (read_fixed_length(&se, dp->bitstream) < 0)
      se.val1 = 1;   // beyond the data: index 0
    value = 1 - se.val1;
  } else {
    read_motion_element(&se, SE_REFFRAME, code_to_ue);
    value = se.val1;
  }
  if (value < 0 || value >= count) {
    snprintf(error_text, ERROR_TEXT_SIZE, "read_motion_info: ref_idx %d out of range 0..%d", value, count - 1);
    report_error_and_exit(error_text, 600);
  }
  return value;
}

static int uses_list(int dir, int list) { return dir == 2 || dir == list; }

void read_motion_info(ImageState *img, DecoderOptions *inp)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  const int is_b = img->type == B_SLICE;
  const int list_offset = current_list_offset(img);
  const int step_h0 = block_step[mb->mb_type][0], step_v0 = block_step[mb->mb_type][1];

  if (mb->mb_type == MBMODE_8x8 && is_b) {
    int has_direct = 0;
    for (int k = 0; k < 4; k++)
      has_direct |= mb->part8x8_mode[k] == 0;
    if (has_direct) {
      DirectSpatialRefs sp;
      if (img->direct_spatial_mv_pred_flag)
        derive_direct_spatial_refs(img, &sp);
      for (int k = 0; k < 4; k++) {
        if (mb->part8x8_mode[k] != 0)
          continue;
        for (int j = 2 * (k / 2); j < 2 * (k / 2) + 2; j++)
          for (int i = 2 * (k % 2); i < 2 * (k % 2) + 2; i++) {
            if (img->direct_spatial_mv_pred_flag) {
              derive_direct_motion_4x4(img, i, j, &sp);
            } else {
              // the references now, the vectors in the list-0 pass below
              derive_direct_motion_4x4(img, i, j, nullptr);
              const int bx = img->block_x + i, by = img->block_y + j;
              for (int l = 0; l < 2; l++) {
                dec_picture->mv[l][by][bx][0] = 0;
                dec_picture->mv[l][by][bx][1] = 0;
              }
            }
          }
      }
    }
  }

  // reference indices
  for (int list = 0; list < (is_b ? 2 : 1); list++) {
    for (int j0 = 0; j0 < 4; j0 += step_v0)
      for (int i0 = 0; i0 < 4; i0 += step_h0) {
        int k = (j0 & 2) + (i0 >> 1);
        int dir = mb->part8x8_pred_dir[k], mode = mb->part8x8_mode[k];
        if (!uses_list(dir, list) || (is_b && mode == 0))
          continue;
        int ref = 0;
        if (img->num_ref_idx_active[list] > 1) {
          img->element_block_x = i0;
          img->element_block_y = j0;
          if (!(list == 0 && !is_b && mb->mb_type == MBMODE_8x8 && img->ref_idx_all_zero))
            ref = read_ref_idx(img, list, mode);
        }
        // (rows and position in locals: a store through signed char may alias any of them;
        // a row of the partition is one store of its width, not a call of memset)
        signed char **rows = dec_picture->ref_idx[list];
        const int bx = img->block_x, by = img->block_y;
        const signed char same[4] = {(signed char)ref, (signed char)ref, (signed char)ref, (signed char)ref};
        for (int j = j0; j < j0 + step_v0; j++) {
          signed char *row = rows[by + j] + bx + i0;
          if (step_h0 == 4)
            memcpy(row, same, 4);
          else if (step_h0 == 2)
            memcpy(row, same, 2);
          else
            memcpy(row, same, (size_t)step_h0);
        }
      }
  }

  // vectors (a 16x16 partition finds its neighbours once for both lists)
  WholeMbNeighbours whole;
  int whole_found = 0;
  for (int list = 0; list < (is_b ? 2 : 1); list++) {
    for (int j0 = 0; j0 < 4; j0 += step_v0)
      for (int i0 = 0; i0 < 4; i0 += step_h0) {
        int k = (j0 & 2) + (i0 >> 1);
        int dir = mb->part8x8_pred_dir[k], mode = mb->part8x8_mode[k];
        if (!uses_list(dir, list))
          continue;
        if (is_b && mode == 0) {
          if (list == 0 && !img->direct_spatial_mv_pred_flag)
            for (int j = j0; j < j0 + step_v0; j++)
              for (int i = i0; i < i0 + step_h0; i++)
                derive_direct_motion_4x4(img, i, j, nullptr);
          continue;
        }
        int sub_h = mb->mb_type == MBMODE_8x8 ? block_step[mode][0] : step_h0;
        int sub_v = mb->mb_type == MBMODE_8x8 ? block_step[mode][1] : step_v0;
        signed char ref = dec_picture->ref_idx[list][img->block_y + j0][img->block_x + i0];
        for (int j = j0; j < j0 + step_v0; j += sub_v)
          for (int i = i0; i < i0 + step_h0; i += sub_h) {
            short px, py;
            if (sub_h == 4 && sub_v == 4) {
              if (!whole_found) {
                whole_mb_neighbours(img, &whole);
                whole_found = 1;
              }
              predict_whole_mb(img, &whole, ref, list, &px, &py);
            } else {
              predict_motion_vector(img, &px, &py, ref, list, dec_picture->ref_idx, dec_picture->mv, i, j,
                                    4 * sub_h, 4 * sub_v);
            }
            int mvd[2];
            long long vec[2];
            for (int c = 0; c < 2; c++) {
              SyntaxElement se;
              memset(&se, 0, sizeof(se));
              se.val2 = 2 * c + list;
              se.read_fn = cabac_read_mvd;
              img->element_block_x = i;
              img->element_block_y = j;
              read_motion_element(&se, SE_MVD, code_to_se);
              mvd[c] = se.val1;
              vec[c] = (long long)mvd[c] + (c ? py : px);
              if (vec[c] < -32768 || vec[c] > 32767) {
                snprintf(error_text, ERROR_TEXT_SIZE, "read_motion_info: motion vector %lld out of range", vec[c]);
                report_error_and_exit(error_text, 600);
              }
            }
            for (int jj = j; jj < j + sub_v; jj++)
              for (int ii = i; ii < i + sub_h; ii++) {
                block_mv(dec_picture->mv, list, img->block_y + jj, img->block_x + ii)[0] = (short)vec[0];
                block_mv(dec_picture->mv, list, img->block_y + jj, img->block_x + ii)[1] = (short)vec[1];
                mb->abs_mvd[list][jj][ii][0] = stored_abs_mvd(mvd[0]);
                mb->abs_mvd[list][jj][ii][1] = stored_abs_mvd(mvd[1]);
              }
          }
      }
  }

  // Each of the macroblock's 32 blocks looks its identifier up: the list rows are found once,
  // and a row of four equal indices (a partition as wide as the macroblock) looks up once.
  for (int l = 0; l < 2; l++) {
    const int64 *ids = dec_picture->ref_pic_num[img->current_slice_nr][l + list_offset];
    for (int j = img->block_y; j < img->block_y + 4; j++) {
      const signed char *refs = dec_picture->ref_idx[l][j] + img->block_x;
      int64 *out = dec_picture->ref_pic_id[l][j] + img->block_x;
      uint32_t row;
      memcpy(&row, refs, sizeof row);
      if (row == (row & 0xffu) * 0x01010101u) {
        const int r = refs[0];
        const int64 id = r < 0 || r >= MAX_LIST_SIZE ? NO_REFERENCE_ID : ids[r];
        const int64 four[4] = {id, id, id, id};
        memcpy(out, four, sizeof four);
        continue;
      }
      for (int i = 0; i < 4; i++) {
        const int r = refs[i];
        out[i] = r < 0 || r >= MAX_LIST_SIZE ? NO_REFERENCE_ID : ids[r];
      }
    }
  }
}
