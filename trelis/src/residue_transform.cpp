/*
 * Undoes the colour transform on a macroblock's residuals, adds the prediction and writes finished
 * samples to the current picture. apply_residue_colour_transform goes block by block, and
 * lift_block completes each block before the next is predicted. The two global arrays must hold
 * the current macroblock's data beforehand; only intra 4x4 and 8x8 luma predictions are replaced
 * here.
 */
#include "residue_transform.h"

#include <cassert>

#include "intra8x8_pred.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "mbuffer.h"

int rct_residual[3][16][16];
int rct_prediction[3][16][16];

// Raster numbers of the 4x4 blocks, one 8x8 quarter after another: entry 4 is 2, so column 2, row
// 0, in the upper right quarter.
static const byte block_order[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// For rY 10, rU 4, rV -6, t is 8 and s becomes 12, 11, 5.
void inverse_residue_lifting(int rY, int rU, int rV, int s[3])
{
  const int t = rY - (rU >> 1);
  s[0] = rU + t;
  s[1] = t - (rV >> 1);
  s[2] = s[1] + rV;
}

static inline int clip_to(int v, int max_value)
{
  return v < 0 ? 0 : (v > max_value ? max_value : v);
}

// The block of w x w samples at (x0, y0) of the macroblock into the three planes.
static void lift_block(ImageState *img, int x0, int y0, int w)
{
  for (int y = y0; y < y0 + w; y++)
    for (int x = x0; x < x0 + w; x++) {
      int s[3];
      inverse_residue_lifting(rct_residual[0][x][y], rct_residual[1][x][y], rct_residual[2][x][y], s);
      const int py = img->pix_y + y, px = img->pix_x + x;
      // Clipping waits until the prediction is added, because a residual alone may be negative.
      dec_picture->imgY[py][px] = (imgpel)clip_to(s[0] + rct_prediction[0][x][y], img->max_sample_value);
      dec_picture->imgUV[0][py][px] = (imgpel)clip_to(s[1] + rct_prediction[1][x][y], img->max_sample_value_uv);
      dec_picture->imgUV[1][py][px] = (imgpel)clip_to(s[2] + rct_prediction[2][x][y], img->max_sample_value_uv);
    }
}

int apply_residue_colour_transform(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  if (mb->mb_type == MBMODE_INTRA8x8) {
    for (int b8 = 0; b8 < 4; b8++) {
      const int ioff = 8 * (b8 % 2), joff = 8 * (b8 / 2);
      intra8x8_pred_luma(img, b8);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          rct_prediction[0][ioff + x][joff + y] = img->mb_pred[ioff + x][joff + y];
      lift_block(img, ioff, joff, 8);
    }
    return 0;
  }
  for (int k = 0; k < 16; k++) {
    const int i = block_order[k] & 3, j = block_order[k] >> 2;
    const int ioff = 4 * i, joff = 4 * j;
    const int b8 = i / 2 + 2 * (j / 2);
    assert(mb->part8x8_pred_dir[b8] <= 2 && "pred_dir<=2");
    // Blocks of other modes keep the prediction already stored in rct_prediction.
    if (mb->part8x8_mode[b8] == BLKMODE_INTRA4x4) {
      if (intra4x4_pred_luma(img, ioff, joff, img->block_x + i, img->block_y + j))
        return 1;
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
          rct_prediction[0][ioff + x][joff + y] = img->mb_pred[ioff + x][joff + y];
    }
    lift_block(img, ioff, joff, 4);
  }
  return 0;
}
