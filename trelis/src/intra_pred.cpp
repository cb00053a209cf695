/*
 * Builds the intra prediction of the current macroblock from decoded samples around it: neighbours
 * are read from dec_picture and the result goes to img->mb_pred. The luma entry points and their
 * counterparts for the extra planes pick a plane and a mode, then share one worker for 4x4 blocks
 * and one for 16x16, while chroma has a routine of its own. The 4x4 worker finds the neighbours,
 * gathers thirteen reference samples, warns when the mode lacks some, and predicts. Pictures are
 * indexed row first, mb_pred column first. A block must be reconstructed in dec_picture before a
 * block that borrows its samples is predicted.
 */
#include "intra_pred.h"

#include <cstdio>

#include "luma_add_mode_maps.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "parset.h"

// The rows in use come twice over: for chroma_format_idc 1, rows 0 and 1 are equal; for 2, rows
// 0-1 return as 2-3; for 3, rows 0-3 return as 4-7. The remaining rows are zero filler.
// intra_pred_chroma walks just the first num_blk8x8_uv / 2 rows, for either component.
const byte chroma_block_offset_x[3][8][4] = {
  {{0, 4, 0, 4}, {0, 4, 0, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  {{0, 4, 0, 4}, {0, 4, 0, 4}, {0, 4, 0, 4}, {0, 4, 0, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  {{0, 4, 0, 4}, {8, 12, 8, 12}, {0, 4, 0, 4}, {8, 12, 8, 12}, {0, 4, 0, 4}, {8, 12, 8, 12}, {0, 4, 0, 4}, {8, 12, 8, 12}},
};
const byte chroma_block_offset_y[3][8][4] = {
  {{0, 0, 4, 4}, {0, 0, 4, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  {{0, 0, 4, 4}, {8, 8, 12, 12}, {0, 0, 4, 4}, {8, 8, 12, 12}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  {{0, 0, 4, 4}, {0, 0, 4, 4}, {8, 8, 12, 12}, {8, 8, 12, 12}, {0, 0, 4, 4}, {0, 0, 4, 4}, {8, 8, 12, 12}, {8, 8, 12, 12}},
};

// DC rule of each chroma 4x4 block: 0 both sides, 1 upper first, 2 left first, 3 both sides
// with the lower half of the left column.
static const byte chroma_dc_pred_rule[3][4][4] = {
  {{0, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  {{0, 1, 2, 3}, {2, 3, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  {{0, 1, 2, 3}, {1, 1, 3, 3}, {2, 3, 2, 3}, {3, 3, 3, 3}},
};

// The plane modes extrapolate a gradient, which can leave the sample range at the corners; without
// the clip the cast to imgpel would wrap.
static inline int clip_sample(int value, int max_value)
{
  return value < 0 ? 0 : (value > max_value ? max_value : value);
}

// Whether a neighbour may lend its samples: under constrained intra prediction only intra
// macroblocks do, and an SI macroblock only to another SI macroblock.
static inline int usable(const NeighbourPosition *pix)
{
  // This test has to come first, because mb_addr serves as an array index further down. The state
  // is read from the global img, so the img handed to the entry points must be that same object.
  if (!pix->available)
    return 0;
  if (active_pps->constrained_intra_pred_flag) {
    if (img->type == SI_SLICE && img->mb_data[img->current_mb_nr].mb_type != MBMODE_SI4x4) {
      int mx, my;
      mb_address_to_position(pix->mb_addr, &mx, &my);
      if (img->si_macroblock_marks[mx][my])
        return 0;
    }
    return img->intra_block[pix->mb_addr] != 0;
  }
  return 1;
}

// The neighbours of 4x4 block (ioff, joff) of the current macroblock and which of them may
// lend their samples.
struct Intra4x4Neighbours {
  // a[i] is the sample left of row i, b the one above column 0, c the one above and right of the
  // block, d the corner. The flags below can be 0 while the position's own available is 1, when
  // constrained prediction bars the neighbour; vertical and horizontal prediction make use of that
  // difference.
  NeighbourPosition a[4], b, c, d;
  int left, up, up_right, up_left;
};

// Asks getNeighbour for positions one sample outside the block, so for ioff or joff above 0 they
// lie in the current macroblock itself. c.available is cleared before the flags are worked out, so
// that up_right follows from it.
static void find_4x4_neighbours(int mb_nr, int ioff, int joff, Intra4x4Neighbours *n)
{
  for (int i = 0; i < 4; i++)
    getNeighbour(mb_nr, ioff - 1, joff + i, 1, &n->a[i]);
  getNeighbour(mb_nr, ioff, joff - 1, 1, &n->b);
  getNeighbour(mb_nr, ioff + 4, joff - 1, 1, &n->c);
  getNeighbour(mb_nr, ioff - 1, joff - 1, 1, &n->d);

  // Inside the macroblock, the blocks above-right of these four are decoded later.
  if ((ioff == 4 || ioff == 12) && (joff == 4 || joff == 12))
    n->c.available = 0;

  // Each of the four left rows is tested here, since they need not lie in the same macroblock, and
  // one barred row bars the whole side. Without the constraint row 0 answers for all four.
  if (active_pps->constrained_intra_pred_flag) {
    n->left = 1;
    for (int i = 0; i < 4; i++)
      n->left &= usable(&n->a[i]);
  } else {
    n->left = n->a[0].available;
  }
  n->up = usable(&n->b);
  n->up_right = usable(&n->c);
  n->up_left = usable(&n->d);
}

// The thirteen neighbouring samples in one row: L K J I X A B C D E F G H, the value dc in
// place of those that may not be used.
static void gather_4x4_references(imgpel **plane, const Intra4x4Neighbours *n, int dc, int ref[13])
{
  // The row runs from the bottom of the left column up to the corner and on to the right: left row
  // y is ref[3 - y], the corner ref[4], top column x ref[5 + x]. Directional filters can thus step
  // across the corner without a special case.
  int *top = ref + 5;   // top[-1] is X
  if (n->up) {
    imgpel *row = &plane[n->b.pos_y][n->b.pos_x];
    for (int x = 0; x < 4; x++)
      top[x] = row[x];
  } else {
    for (int x = 0; x < 4; x++)
      top[x] = dc;
  }
  // This must follow the filling of top[0..3]: without usable samples above right, top[3] is
  // repeated four times. If the row above is barred as well, top[3] already holds dc, and so do
  // all eight.
  if (n->up_right) {
    imgpel *row = &plane[n->c.pos_y][n->c.pos_x];
    for (int x = 0; x < 4; x++)
      top[4 + x] = row[x];
  } else {
    for (int x = 0; x < 4; x++)
      top[4 + x] = top[3];
  }
  for (int y = 0; y < 4; y++)
    ref[3 - y] = n->left ? plane[n->a[y].pos_y][n->a[y].pos_x] : dc;
  ref[4] = n->up_left ? plane[n->d.pos_y][n->d.pos_x] : dc;
}

// A mode whose neighbours are missing is decoded all the same, with a warning.
static void warn_if_mode_not_allowed(int mode, const Intra4x4Neighbours *n, int mb_nr)
{
  // Indexed directly by mode, so the caller has to reject modes above HOR_UP_PRED before calling.
  static const char *const names[9] = {
    "Vertical", "Horizontal", "DC", "Diagonal_Down_Left", "Diagonal_Down_Right",
    "Vertical_Right", "Horizontal_Down", "Vertical_Left", "Horizontal_Up"};
  int needed;
  switch (mode) {
  case VERT_PRED:
  case DIAG_DOWN_LEFT_PRED:
  case VERT_LEFT_PRED:
    needed = n->up;
    break;
  case HOR_PRED:
  case HOR_UP_PRED:
    needed = n->left;
    break;
  case DC_PRED:
    needed = 1;
    break;
  // The three modes left over, diagonal down right, vertical right and horizontal down, run across
  // the corner and need both sides as well as the corner sample.
  default:
    needed = n->up && n->left && n->up_left;
    break;
  }
  if (!needed)
    printf("warning: Intra_4x4_%s prediction mode not allowed at mb %d\n", names[mode], mb_nr);
}

// The prediction of the block in mode from the reference samples, into img->mb_pred.
static void predict_4x4_block(ImageState *img, imgpel **plane, int mode, const Intra4x4Neighbours *n,
                              const int ref[13], int ioff, int joff)
{
  // The first index is the column and the second the row, the reverse of plane[row][column].
  imgpel (*pred)[16] = img->mb_pred;
  int dc = img->dc_pred_value;
  const NeighbourPosition *pix_a = n->a;
  const NeighbourPosition &pix_b = n->b;
  int block_available_up = n->up;
  int block_available_left = n->left;
// P_TOP(-1) and P_LEFT(-1) both reach ref[4], the corner. The formulas below rely on this when an
// index falls to -1.
#define P_TOP(x) ref[5 + (x)]
#define P_LEFT(y) ref[3 - (y)]
  switch (mode) {
  case VERT_PRED:
    // the samples above as they are, also when only constrained prediction bars them
    for (int x = 0; x < 4; x++) {
      int v = pix_b.available ? plane[pix_b.pos_y][pix_b.pos_x + x] : P_TOP(x);
      for (int y = 0; y < 4; y++)
        pred[ioff + x][joff + y] = (imgpel)v;
    }
    break;
  case HOR_PRED:
    for (int y = 0; y < 4; y++) {
      int v = pix_a[y].available ? plane[pix_a[y].pos_y][pix_a[y].pos_x] : P_LEFT(y);
      for (int x = 0; x < 4; x++)
        pred[ioff + x][joff + y] = (imgpel)v;
    }
    break;
  case DC_PRED: {
    int s;
    // The mean is rounded over the sides that may be used. With a top sum of 400 and a left sum of
    // 200, both sides give (600 + 4) >> 3 = 75, while the left side alone gives (200 + 2) >> 2 =
    // 50.
    if (block_available_up && block_available_left)
      s = (P_TOP(0) + P_TOP(1) + P_TOP(2) + P_TOP(3) + P_LEFT(0) + P_LEFT(1) + P_LEFT(2) + P_LEFT(3) + 4) >> 3;
    else if (block_available_left)
      s = (P_LEFT(0) + P_LEFT(1) + P_LEFT(2) + P_LEFT(3) + 2) >> 2;
    else if (block_available_up)
      s = (P_TOP(0) + P_TOP(1) + P_TOP(2) + P_TOP(3) + 2) >> 2;
    else
      s = dc;
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++)
        pred[ioff + x][joff + y] = (imgpel)s;
    break;
  }
  case DIAG_DOWN_LEFT_PRED:
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        int v;
        // The general formula would read P_TOP(8) here, one past the end of ref, so the last
        // sample H counts three times instead.
        if (x == 3 && y == 3)
          v = (P_TOP(6) + 3 * P_TOP(7) + 2) >> 2;
        else
          v = (P_TOP(x + y) + 2 * P_TOP(x + y + 1) + P_TOP(x + y + 2) + 2) >> 2;
        pred[ioff + x][joff + y] = (imgpel)v;
      }
    break;
  case DIAG_DOWN_RIGHT_PRED:
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        int v;
        // The value depends only on x - y, so it stays constant along each diagonal. For (2, 0)
        // and (3, 1) it is (A + 2B + C + 2) >> 2; at a difference of 1 the first term is the
        // corner, P_TOP(-1).
        if (x > y)
          v = (P_TOP(x - y - 2) + 2 * P_TOP(x - y - 1) + P_TOP(x - y) + 2) >> 2;
        else if (x < y)
          v = (P_LEFT(y - x - 2) + 2 * P_LEFT(y - x - 1) + P_LEFT(y - x) + 2) >> 2;
        else
          v = (P_TOP(0) + 2 * P_TOP(-1) + P_LEFT(0) + 2) >> 2;
        pred[ioff + x][joff + y] = (imgpel)v;
      }
    break;
  case VERT_RIGHT_PRED:
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        // z selects the filter. Even values average two samples of the top row, odd ones weigh
        // three by 1, 2, 1, and -1 bends round the corner. The rest, column 0 in rows 2 and 3, is
        // taken from the left column. For example, (0, 0) gives (X + A + 1) >> 1 and (0, 2) gives
        // (J + 2I + X + 2) >> 2.
        int z = 2 * x - y;
        int v;
        if (z >= 0 && (z & 1) == 0)
          v = (P_TOP(x - (y >> 1) - 1) + P_TOP(x - (y >> 1)) + 1) >> 1;
        else if (z >= 0)
          v = (P_TOP(x - (y >> 1) - 2) + 2 * P_TOP(x - (y >> 1) - 1) + P_TOP(x - (y >> 1)) + 2) >> 2;
        else if (z == -1)
          v = (P_LEFT(0) + 2 * P_LEFT(-1) + P_TOP(0) + 2) >> 2;
        else
          v = (P_LEFT(y - 1) + 2 * P_LEFT(y - 2) + P_LEFT(y - 3) + 2) >> 2;
        pred[ioff + x][joff + y] = (imgpel)v;
      }
    break;
  case HOR_DOWN_PRED:
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        // The mirror image of the vertical right mode, with x and y as well as left and top
        // exchanged. Here (0, 0) gives (X + I + 1) >> 1, and (3, 0), where z is -3, gives (C + 2B
        // + A + 2) >> 2.
        int z = 2 * y - x;
        int v;
        if (z >= 0 && (z & 1) == 0)
          v = (P_LEFT(y - (x >> 1) - 1) + P_LEFT(y - (x >> 1)) + 1) >> 1;
        else if (z >= 0)
          v = (P_LEFT(y - (x >> 1) - 2) + 2 * P_LEFT(y - (x >> 1) - 1) + P_LEFT(y - (x >> 1)) + 2) >> 2;
        else if (z == -1)
          v = (P_LEFT(0) + 2 * P_LEFT(-1) + P_TOP(0) + 2) >> 2;
        else
          v = (P_TOP(x - 1) + 2 * P_TOP(x - 2) + P_TOP(x - 3) + 2) >> 2;
        pred[ioff + x][joff + y] = (imgpel)v;
      }
    break;
  case VERT_LEFT_PRED:
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        // Every second row moves one sample further right along the top row; even rows average two
        // samples and odd rows weigh three. The furthest reach is at (3, 3), where i is 4 and the
        // filter takes E, F and G, so H is not needed.
        int i = x + (y >> 1);
        int v;
        if ((y & 1) == 0)
          v = (P_TOP(i) + P_TOP(i + 1) + 1) >> 1;
        else
          v = (P_TOP(i) + 2 * P_TOP(i + 1) + P_TOP(i + 2) + 2) >> 2;
        pred[ioff + x][joff + y] = (imgpel)v;
      }
    break;
  case HOR_UP_PRED:
    for (int x = 0; x < 4; x++)
      for (int y = 0; y < 4; y++) {
        // The direction points down and away from the left column, so it runs out of samples at L.
        // At z = 4 the average of K and L is still possible, at 5 L has to count three times, and
        // beyond that the block is filled with plain L. The tests for 5 and above must come first,
        // or P_LEFT(4) would index ref[-1].
        int z = x + 2 * y;
        int i = y + (x >> 1);
        int v;
        if (z > 5)
          v = P_LEFT(3);
        else if (z == 5)
          v = (P_LEFT(2) + 3 * P_LEFT(3) + 2) >> 2;
        else if ((z & 1) == 0)
          v = (P_LEFT(i) + P_LEFT(i + 1) + 1) >> 1;
        else
          v = (P_LEFT(i) + 2 * P_LEFT(i + 1) + P_LEFT(i + 2) + 2) >> 2;
        pred[ioff + x][joff + y] = (imgpel)v;
      }
    break;
  }
#undef P_TOP
#undef P_LEFT
}

static int intra4x4_pred(ImageState *img, imgpel **plane, int mode, int ioff, int joff)
{
  int mb_nr = img->current_mb_nr;
  Intra4x4Neighbours n;
  find_4x4_neighbours(mb_nr, ioff, joff, &n);

  // Modes arrive masked to eight bits, so this one comparison also catches a stored -1, which has
  // become 255. It stands before the table lookup in the warning and before anything is written.
  if (mode > HOR_UP_PRED) {
    printf("Error: illegal intra_4x4 prediction mode: %d\n", mode);
    return 1;
  }

  int ref[13];
  gather_4x4_references(plane, &n, img->dc_pred_value, ref);
  warn_if_mode_not_allowed(mode, &n, mb_nr);
  predict_4x4_block(img, plane, mode, &n, ref, ioff, joff);
  return 0;
}

int intra4x4_pred_luma(ImageState *img, int ioff, int joff, int block_x, int block_y)
{
  // The block indices select the mode, while ioff and joff give the place inside the macroblock.
  int mode = img->intra_pred_modes[block_x][block_y] & 0xff;
  return intra4x4_pred(img, dec_picture->imgY, mode, ioff, joff);
}

int intra4x4_pred_luma_add(ImageState *img, int ioff, int joff, int block_x, int block_y, int plane)
{
  // Each extra plane has its own mode map, but its samples go through the same worker with the
  // same luma neighbour positions.
  int mode = luma_add_intra_mode_map(img, plane)[block_x][block_y] & 0xff;
  return intra4x4_pred(img, dec_picture->imgUV[plane], mode, ioff, joff);
}

// left[0] is the corner and left[y + 1] the sample beside row y, hence seventeen entries. An
// illegal mode returns 1 before mb_pred is touched, whereas a legal mode that lacks its neighbours
// goes to report_error_and_exit, unlike the 4x4 case with its warning.
static int intra16x16_pred(ImageState *img, imgpel **plane, int mode)
{
  int mb_nr = img->current_mb_nr;
  NeighbourPosition left[17], up;

  for (int i = 0; i < 17; i++)
    getNeighbour(mb_nr, -1, i - 1, 1, &left[i]);
  getNeighbour(mb_nr, 0, -1, 1, &up);

  int up_avail, left_avail, left_up_avail;
  if (active_pps->constrained_intra_pred_flag) {
    up_avail = usable(&up);
    left_avail = 1;
    // The loop starts at 1 because the corner has its own flag; only the plane mode needs it.
    for (int i = 1; i < 17; i++)
      left_avail &= usable(&left[i]);
    left_up_avail = usable(&left[0]);
  } else {
    up_avail = up.available;
    left_avail = left[1].available;
    left_up_avail = left[0].available;
  }

  if (mode > PLANE_16 || mode < 0) {
    printf("illegal 16x16 intra prediction mode input: %d\n", mode);
    return 1;
  }

  imgpel (*pred)[16] = img->mb_pred;
  switch (mode) {
  case VERT_PRED_16:
    if (!up_avail)
      report_error_and_exit("invalid 16x16 intra pred Mode VERT_PRED_16", 500);
    for (int x = 0; x < 16; x++) {
      imgpel v = plane[up.pos_y][up.pos_x + x];
      for (int y = 0; y < 16; y++)
        pred[x][y] = v;
    }
    break;
  case HOR_PRED_16:
    if (!left_avail)
      report_error_and_exit("invalid 16x16 intra pred Mode VERT_PRED_16", 500);
    for (int y = 0; y < 16; y++) {
      imgpel v = plane[left[y + 1].pos_y][left[y + 1].pos_x];
      for (int x = 0; x < 16; x++)
        pred[x][y] = v;
    }
    break;
  case DC_PRED_16: {
    int s_up = 0, s_left = 0;
    if (up_avail)
      for (int x = 0; x < 16; x++)
        s_up += plane[up.pos_y][up.pos_x + x];
    if (left_avail)
      for (int y = 0; y < 16; y++)
        s_left += plane[left[y + 1].pos_y][left[y + 1].pos_x];
    int s;
    // Two sides make 32 samples, hence 16 >> 5; one side makes 16, hence 8 >> 4. With neither side
    // the preset dc_pred_value fills the macroblock.
    if (up_avail && left_avail)
      s = (s_up + s_left + 16) >> 5;
    else if (up_avail)
      s = (s_up + 8) >> 4;
    else if (left_avail)
      s = (s_left + 8) >> 4;
    else
      s = img->dc_pred_value;
    for (int x = 0; x < 16; x++)
      for (int y = 0; y < 16; y++)
        pred[x][y] = (imgpel)s;
    break;
  }
  case PLANE_16: {
    if (!up_avail || !left_up_avail || !left_avail)
      report_error_and_exit("invalid 16x16 intra pred Mode PLANE_16", 500);
    imgpel *top = &plane[up.pos_y][up.pos_x];
    int corner = plane[left[0].pos_y][left[0].pos_x];
    int ih = 0, iv = 0;
    // Pairs lying symmetrically about sample 7 are subtracted and weighted by their distance. In
    // left[] the index is one higher than the row, so the centre there is 8.
    for (int i = 1; i < 8; i++) {
      ih += i * (top[7 + i] - top[7 - i]);
      iv += i * (plane[left[8 + i].pos_y][left[8 + i].pos_x] - plane[left[8 - i].pos_y][left[8 - i].pos_x]);
    }
    // The eighth pair would need top[-1]. The corner is read through its own neighbour position
    // instead, as it need not lie next to the top row in the picture.
    ih += 8 * (top[15] - corner);
    iv += 8 * (plane[left[16].pos_y][left[16].pos_x] - corner);
    // The scaling turns the weighted sum into 32 times the slope per sample. If the top row and
    // the corner rise by 2 per sample, ih is 4 * 204 = 816 and ib is (4080 + 32) >> 6 = 64; after
    // the final shift by 5 that is 2 per column again.
    int ib = (5 * ih + 32) >> 6;
    int ic = (5 * iv + 32) >> 6;
    int iaa = 16 * (plane[left[16].pos_y][left[16].pos_x] + top[15]);
    // At (7, 7) both gradients drop out, which leaves the rounded mean of the last top and the
    // last left sample.
    for (int x = 0; x < 16; x++)
      for (int y = 0; y < 16; y++)
        pred[x][y] = (imgpel)clip_sample((iaa + (x - 7) * ib + (y - 7) * ic + 16) >> 5, img->max_sample_value);
    break;
  }
  }
  return 0;
}

int intra16x16_pred_luma(ImageState *img, int mode)
{
  return intra16x16_pred(img, dec_picture->imgY, mode);
}

int intra16x16_pred_luma_add(ImageState *img, int mode, int plane)
{
  return intra16x16_pred(img, dec_picture->imgUV[plane], mode);
}

// Uses chroma neighbour positions and the component's own size, cr_w by cr_h. left[] has seventeen
// entries, so cr_h may be 16 at most.
void intra_pred_chroma(ImageState *img, int uv)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  imgpel **plane = dec_picture->imgUV[uv];
  int cr_w = img->mb_cr_size_x;
  int cr_h = img->mb_cr_size_y;
  // Index into the format tables, so chroma_format_idc must be 1 to 3 here.
  int fmt = dec_picture->chroma_format_idc - 1;
  int mode = mb->chroma_intra_mode;
  NeighbourPosition left[17], up;

  for (int i = 0; i < cr_h + 1; i++)
    getNeighbour(img->current_mb_nr, -1, i - 1, 0, &left[i]);
  getNeighbour(img->current_mb_nr, 0, -1, 0, &up);

  int up_avail, left_up_avail, left_avail[2];
  if (active_pps->constrained_intra_pred_flag) {
    up_avail = usable(&up);
    left_up_avail = usable(&left[0]);
    left_avail[0] = left_avail[1] = 1;
    // The left column is judged in two halves, because under constrained prediction one half may
    // be barred while the other is usable. DC prediction can then still work with one half,
    // whereas the horizontal and plane modes insist on both.
    for (int i = 0; i < cr_h / 2; i++) {
      left_avail[0] &= usable(&left[i + 1]);
      left_avail[1] &= usable(&left[i + 1 + cr_h / 2]);
    }
  } else {
    up_avail = up.available;
    left_up_avail = left[0].available;
    left_avail[0] = left_avail[1] = left[1].available;
  }

  imgpel (*pred)[16] = img->mb_pred;
  if (mode == DC_PRED_8) {
    int dc_values[4][4];
    for (int b8 = 0; b8 < img->num_blk8x8_uv / 2; b8++)
      for (int b4 = 0; b4 < 4; b4++) {
        int xo = chroma_block_offset_x[fmt][b8][b4];
        int yo = chroma_block_offset_y[fmt][b8][b4];
        // In a 4:2:0 macroblock the four blocks take rules 0 to 3 in turn: the top left one
        // averages both sides, the top right one prefers the row above, the bottom left one the
        // left column, and the bottom right one averages both sides again.
        int rule = chroma_dc_pred_rule[fmt][b8][b4];
        int half = (rule == 0 || rule == 1) ? 0 : 1;
        int use_left = left_avail[half];
        int s_up = 0, s_left = 0;
        if (up_avail)
          for (int i = 0; i < 4; i++)
            s_up += plane[up.pos_y][up.pos_x + xo + i];
        if (use_left)
          for (int i = 0; i < 4; i++)
            s_left += plane[left[1 + yo + i].pos_y][left[1 + yo + i].pos_x];
        // Stays in force if neither side can be used, whatever the rule.
        int v = img->dc_pred_value;
        switch (rule) {
        case 0:
        case 3:
          if (up_avail && use_left)
            v = (s_up + s_left + 4) >> 3;
          else if (up_avail)
            v = (s_up + 2) >> 2;
          else if (use_left)
            v = (s_left + 2) >> 2;
          break;
        case 1:
          if (up_avail)
            v = (s_up + 2) >> 2;
          else if (use_left)
            v = (s_left + 2) >> 2;
          break;
        case 2:
          if (use_left)
            v = (s_left + 2) >> 2;
          else if (up_avail)
            v = (s_up + 2) >> 2;
          break;
        }
        dc_values[b8][b4] = v;
      }
    for (int b8 = 0; b8 < img->num_blk8x8_uv / 2; b8++)
      for (int b4 = 0; b4 < 4; b4++) {
        int xo = chroma_block_offset_x[fmt][b8][b4];
        int yo = chroma_block_offset_y[fmt][b8][b4];
        for (int x = 0; x < 4; x++)
          for (int y = 0; y < 4; y++)
            pred[xo + x][yo + y] = (imgpel)dc_values[b8][b4];
      }
    return;
  }

  if (mode == PLANE_8) {
    if (!left_up_avail || !left_avail[0] || !left_avail[1] || !up_avail)
      report_error_and_exit("unexpected PLANE_8 chroma intra prediction mode", -1);
    imgpel *top = &plane[up.pos_y][up.pos_x];
    // Row -1 maps to left[0], the corner.
    auto p_left = [&](int y) -> int { return plane[left[y + 1].pos_y][left[y + 1].pos_x]; };
    int corner = p_left(-1);
    int ih = (cr_w / 2) * (top[cr_w - 1] - corner);
    for (int i = 0; i < cr_w / 2 - 1; i++)
      ih += (i + 1) * (top[cr_w / 2 + i] - top[cr_w / 2 - 2 - i]);
    int iv = (cr_h / 2) * (p_left(cr_h - 1) - corner);
    for (int i = 0; i < cr_h / 2 - 1; i++)
      iv += (i + 1) * (p_left(cr_h / 2 + i) - p_left(cr_h / 2 - 2 - i));
    // The factor depends on the length of the side, so that the result is again 32 times the
    // slope. With eight columns rising by 1 per sample, ih is 32 + 28 = 60 and ib is (1020 + 16)
    // >> 5 = 32. Width and height are handled apart, as a component can be 8 wide and 16 high.
    int ib = cr_w == 8 ? (17 * ih + 16) >> 5 : (5 * ih + 32) >> 6;
    int ic = cr_h == 8 ? (17 * iv + 16) >> 5 : (5 * iv + 32) >> 6;
    int iaa = 16 * (p_left(cr_h - 1) + top[cr_w - 1]);
    for (int x = 0; x < cr_w; x++)
      for (int y = 0; y < cr_h; y++)
        pred[x][y] = (imgpel)clip_sample(
            (iaa + (x - cr_w / 2 + 1) * ib + (y - cr_h / 2 + 1) * ic + 16) >> 5,
            img->max_sample_value_uv);
    return;
  }

  // The DC and plane modes have returned by now, so the default branch sees only values that are
  // no chroma mode at all.
  switch (mode) {
  case HOR_PRED_8:
    if (!left_avail[0] || !left_avail[1])
      report_error_and_exit("unexpected HOR_PRED_8 chroma intra prediction mode", -1);
    for (int y = 0; y < cr_h; y++) {
      imgpel v = plane[left[y + 1].pos_y][left[y + 1].pos_x];
      for (int x = 0; x < cr_w; x++)
        pred[x][y] = v;
    }
    break;
  case VERT_PRED_8:
    if (!up_avail)
      report_error_and_exit("unexpected VERT_PRED_8 chroma intra prediction mode", -1);
    for (int x = 0; x < cr_w; x++) {
      imgpel v = plane[up.pos_y][up.pos_x + x];
      for (int y = 0; y < cr_h; y++)
        pred[x][y] = v;
    }
    break;
  default:
    report_error_and_exit("illegal chroma intra prediction mode", 600);
  }
}
