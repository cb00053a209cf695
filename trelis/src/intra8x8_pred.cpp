/*
 * Builds the 8x8 intra prediction of one block from the samples around it. A public entry picks
 * the picture plane and the stored mode, and the shared routine gathers 25 neighbouring samples,
 * smooths them, then computes each predicted sample from the smoothed set. Neighbours are read
 * from dec_picture itself, so a macroblock's earlier blocks must be reconstructed there before the
 * next one is predicted.
 */
#include "intra8x8_pred.h"

#include <cstdio>

#include "luma_add_mode_maps.h"
#include "intra_pred.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "parset.h"

void filter_intra8x8_refs(int refs[25], int up_left, int up, int left)
{
  // Each filter tap needs unfiltered neighbours, so the input is copied first; filtering directly
  // in place would feed results into the next sample.
  int in[25];
  for (int k = 0; k < 25; k++)
    in[k] = refs[k];
  const int *top = in + 1, *lft = in + 17;
  int corner = in[0];

  if (up) {
    // Without a corner the first sample stands in for it, giving (3 * top[0] + top[1] + 2) >> 2.
    int c = up_left ? corner : top[0];
    refs[1] = (c + 2 * top[0] + top[1] + 2) >> 2;
    for (int x = 1; x < 15; x++)
      refs[1 + x] = (top[x - 1] + 2 * top[x] + top[x + 1] + 2) >> 2;
    refs[16] = (top[14] + 3 * top[15] + 2) >> 2;
  }
  if (up_left) {
    // The corner is smoothed with whichever sides exist; with neither it stays unchanged.
    if (up && left)
      refs[0] = (lft[0] + 2 * corner + top[0] + 2) >> 2;
    else if (up)
      refs[0] = (3 * corner + top[0] + 2) >> 2;
    else if (left)
      refs[0] = (3 * corner + lft[0] + 2) >> 2;
  }
  if (left) {
    int c = up_left ? corner : lft[0];
    refs[17] = (c + 2 * lft[0] + lft[1] + 2) >> 2;
    for (int y = 1; y < 7; y++)
      refs[17 + y] = (lft[y - 1] + 2 * lft[y] + lft[y + 1] + 2) >> 2;
    refs[24] = (lft[6] + 3 * lft[7] + 2) >> 2;
  }
}

// Under constrained intra prediction only intra macroblocks lend their samples.
static inline int usable(const NeighbourPosition *pix)
{
  if (!pix->available)
    return 0;
  if (active_pps->constrained_intra_pred_flag)
    return img->intra_block[pix->mb_addr] != 0;
  return 1;
}

static int intra8x8_pred(ImageState *img, imgpel **plane, int mode, int b8)
{
  int mb_nr = img->current_mb_nr;
  int ioff = 8 * (b8 % 2), joff = 8 * (b8 / 2);
  NeighbourPosition pix_a[8], pix_b, pix_c, pix_d;

  // Each row has its own lookup because in macroblock-adaptive frames the left column need not be
  // contiguous.
  for (int y = 0; y < 8; y++)
    getNeighbour(mb_nr, ioff - 1, joff + y, 1, &pix_a[y]);
  getNeighbour(mb_nr, ioff, joff - 1, 1, &pix_b);
  getNeighbour(mb_nr, ioff + 8, joff - 1, 1, &pix_c);
  getNeighbour(mb_nr, ioff - 1, joff - 1, 1, &pix_d);

  // The block above-right of the last block is decoded later.
  if (b8 == 3)
    pix_c.available = 0;

  int left;
  if (active_pps->constrained_intra_pred_flag) {
    // One unusable row rules out the whole left column.
    left = 1;
    for (int y = 0; y < 8; y++)
      left &= usable(&pix_a[y]);
  } else {
    left = pix_a[0].available;
  }
  int up = usable(&pix_b);
  int up_right = usable(&pix_c);
  int up_left = usable(&pix_d);

  int dc = img->dc_pred_value;
  int refs[25];
  int *top = refs + 1, *lft = refs + 17;
  for (int x = 0; x < 8; x++)
    top[x] = up ? plane[pix_b.pos_y][pix_b.pos_x + x] : dc;
  // Must follow the loop above: a missing above-right repeats top[7], which is itself dc when the
  // row above is missing.
  for (int x = 8; x < 16; x++)
    top[x] = up_right ? plane[pix_c.pos_y][pix_c.pos_x + x - 8] : top[7];
  for (int y = 0; y < 8; y++)
    lft[y] = left ? plane[pix_a[y].pos_y][pix_a[y].pos_x] : dc;
  refs[0] = up_left ? plane[pix_d.pos_y][pix_d.pos_x] : dc;

  filter_intra8x8_refs(refs, up_left, up, left);

  // Leaves before mb_pred is written, and also keeps mode within the nine entries of warnings.
  if (mode > HOR_UP_PRED) {
    printf("Error: illegal intra_4x4 prediction mode: %d\n", mode);
    return 1;
  }

  static const char *const warnings[9] = {
    "Intra_8x8_Vertical", "Intra_8x8_Horizontal", "", "Intra_8x8_Diagonal_Down_Left",
    "Intra_8x8_Diagonal_Down_Right", "Intra_8x8_Vertical_Right", "Intra_8x8_Horizontal_Down",
    "Intra_4x4_Vertical_Left", "Intra_8x8_Horizontal_Up"};
  int needed;
  switch (mode) {
  case VERT_PRED:
  case DIAG_DOWN_LEFT_PRED:
  case VERT_LEFT_PRED:
    needed = up;
    break;
  case HOR_PRED:
  case HOR_UP_PRED:
    needed = left;
    break;
  case DC_PRED:
    needed = 1;
    break;
  // The three remaining modes run down and to the right, so they read both sides and the corner.
  default:
    needed = up && left && up_left;
    break;
  }
  // This only warns; prediction continues with dc in place of the missing samples.
  if (!needed)
    printf("warning: %s prediction mode not allowed at mb %d\n", warnings[mode], mb_nr);

  // T(x) is p'[x, -1] and L(y) p'[-1, y]; T(-1) and L(-1) are both the corner.
#define T(x) refs[1 + (x)]
// L needs the test because lft[-1] would be refs[16], the last above-right sample.
#define L(y) ((y) < 0 ? refs[0] : lft[(y)])
  imgpel (*pred)[16] = img->mb_pred;
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      int v;
      switch (mode) {
      case VERT_PRED:
        v = T(x);
        break;
      case HOR_PRED:
        v = L(y);
        break;
      case DC_PRED: {
        int s_up = 0, s_left = 0;
        for (int k = 0; k < 8; k++) {
          s_up += T(k);
          s_left += lft[k];
        }
        // Averages 16 filtered samples with rounding: sums of 800 and 888 give 1696 >> 4 = 106.
        if (up && left)
          v = (s_up + s_left + 8) >> 4;
        else if (left)
          v = (s_left + 4) >> 3;
        else if (up)
          v = (s_up + 4) >> 3;
        else
          v = dc;
        break;
      }
      case DIAG_DOWN_LEFT_PRED:
        // The general formula would read T(16) here, which is refs[17], the first left sample.
        if (x == 7 && y == 7)
          v = (T(14) + 3 * T(15) + 2) >> 2;
        else
          v = (T(x + y) + 2 * T(x + y + 1) + T(x + y + 2) + 2) >> 2;
        break;
      case DIAG_DOWN_RIGHT_PRED:
        if (x > y)
          v = (T(x - y - 2) + 2 * T(x - y - 1) + T(x - y) + 2) >> 2;
        else if (x < y)
          v = (L(y - x - 2) + 2 * L(y - x - 1) + L(y - x) + 2) >> 2;
        else
          v = (T(0) + 2 * refs[0] + L(0) + 2) >> 2;
        break;
      case VERT_RIGHT_PRED: {
        // z tells which edge the direction meets: x=3, y=2 gives 4, the mean of T(1) and T(2);
        // x=0, y=3 gives -3, filtering L(2), L(1) and L(0).
        int z = 2 * x - y;
        if (z >= 0 && (z & 1) == 0)
          v = (T(x - (y >> 1) - 1) + T(x - (y >> 1)) + 1) >> 1;
        else if (z >= 0)
          v = (T(x - (y >> 1) - 2) + 2 * T(x - (y >> 1) - 1) + T(x - (y >> 1)) + 2) >> 2;
        else if (z == -1)
          v = (L(0) + 2 * refs[0] + T(0) + 2) >> 2;
        else
          v = (L(y - 2 * x - 1) + 2 * L(y - 2 * x - 2) + L(y - 2 * x - 3) + 2) >> 2;
        break;
      }
      case HOR_DOWN_PRED: {
        // Mirror of the vertical-right case, with x and y, and T and L, exchanged.
        int z = 2 * y - x;
        if (z >= 0 && (z & 1) == 0)
          v = (L(y - (x >> 1) - 1) + L(y - (x >> 1)) + 1) >> 1;
        else if (z >= 0)
          v = (L(y - (x >> 1) - 2) + 2 * L(y - (x >> 1) - 1) + L(y - (x >> 1)) + 2) >> 2;
        else if (z == -1)
          v = (L(0) + 2 * refs[0] + T(0) + 2) >> 2;
        else
          v = (T(x - 2 * y - 1) + 2 * T(x - 2 * y - 2) + T(x - 2 * y - 3) + 2) >> 2;
        break;
      }
      case VERT_LEFT_PRED: {
        // i reaches at most 10, so the reads end at T(12).
        int i = x + (y >> 1);
        if ((y & 1) == 0)
          v = (T(i) + T(i + 1) + 1) >> 1;
        else
          v = (T(i) + 2 * T(i + 1) + T(i + 2) + 2) >> 2;
        break;
      }
      default: {   // HOR_UP_PRED
        int z = x + 2 * y;
        int i = y + (x >> 1);
        // Past the left column's end L(7) is repeated; at z == 13, i is 6 and the general formula
        // would read beyond refs.
        if (z > 13)
          v = L(7);
        else if (z == 13)
          v = (L(6) + 3 * L(7) + 2) >> 2;
        else if ((z & 1) == 0)
          v = (L(i) + L(i + 1) + 1) >> 1;
        else
          v = (L(i) + 2 * L(i + 1) + L(i + 2) + 2) >> 2;
        break;
      }
      }
      // mb_pred is indexed column first, unlike the picture planes. No clipping is needed, as
      // every v is a weighted mean of its inputs.
      pred[ioff + x][joff + y] = (imgpel)v;
    }
#undef T
#undef L
  return 0;
}

static inline int block_mode(int **modes, ImageState *img, int b8)
{
  // The map holds one entry per 4x4 block, column first, hence the steps of 2: mb_x = 2 with b8 =
  // 1 reads column 10.
  return modes[4 * img->mb_x + 2 * (b8 % 2)][4 * img->mb_y + 2 * (b8 / 2)] & 0xff;
}

int intra8x8_pred_luma(ImageState *img, int b8)
{
  return intra8x8_pred(img, dec_picture->imgY, block_mode(img->intra_pred_modes, img, b8), b8);
}

int intra8x8_pred_luma_add(ImageState *img, int b8, int plane)
{
  return intra8x8_pred(img, dec_picture->imgUV[plane], block_mode(luma_add_intra_mode_map(img, plane), img, b8), b8);
}
