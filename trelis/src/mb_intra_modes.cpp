/*
 * Decodes the intra prediction modes of the current macroblock. Luma block modes come first, then
 * the chroma mode or, for profile 166, the modes of the extra planes. Each luma mode is predicted
 * from the modes stored left of and above the block in a picture-wide map, so blocks must go in
 * decoding order: later ones read what earlier ones have just written.
 */
#include "mb_intra_modes.h"
#include "macroblock.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/transform_tables.h"
#include "inter_pred.h"
#include "intra8x8_pred.h"
#include "intra_pred.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "motion.h"
#include "parset.h"
#include "erc_api.h"
#include "arideco.h"
#include "residue_transform.h"
#include "luma_add_modes.h"
#include "luma_add_reconstruct.h"
#include "sp_reconstruct.h"
#include "transform.h"
#include "transform8x8.h"
#include "vlc.h"
#include "fmo.h"
#include "cabac.h"

// A result of 0 makes the caller use mode -1 for this side, which turns the prediction into
// DC_PRED. The availability test must come first, as mb_addr indexes the picture arrays below.
static int neighbour_mode_usable(ImageState *img, const NeighbourPosition *pix, const Macroblock *mb)
{
  if (!pix->available)
    return 0;
  if (active_pps->constrained_intra_pred_flag && !img->intra_block[pix->mb_addr])
    return 0;
  if (img->type == SI_SLICE && mb->mb_type == MBMODE_INTRA4x4) {
    int mx, my;
    mb_address_to_position(pix->mb_addr, &mx, &my);
    if (img->si_macroblock_marks[mx][my])
      return 0;
  }
  return 1;
}

void read_intra_block_modes(ImageState *img, int **modes)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  for (int b8 = 0; b8 < 4; b8++) {
    int mode8 = mb->part8x8_mode[b8];
    if (mode8 != BLKMODE_INTRA4x4 && mode8 != MBMODE_INTRA8x8)
      continue;
    int step = mode8 == BLKMODE_INTRA4x4 ? 1 : 2;
    for (int j = 0; j < 2; j += step)
      for (int i = 0; i < 2; i += step) {
        SyntaxElement se;
        memset(&se, 0, sizeof(se));
        se.kind = SE_INTRAPREDMODE;
        DataPartition *dp = partition_of_kind(SE_INTRAPREDMODE);
        if (active_pps->entropy_coding_mode_flag) {
          // Block number in decoding order: b8 2, j 1, i 0 gives 10.
          se.context = 4 * b8 + 2 * j + i;
          se.read_fn = cabac_read_intra_pred_mode;
          dp->read_element(&se, img, inp, dp);
        } else if (uvlc_read_intra_pred_mode(&se, img, inp, dp) < 0) {
          se.val1 = -1;
        }
        int bx = 2 * (b8 % 2) + i, by = 2 * (b8 / 2) + j;
        NeighbourPosition left, up;
        get_neighbour_4x4_luma(img->current_mb_nr, bx, by, -1, 0, &left);
        get_neighbour_4x4_luma(img->current_mb_nr, bx, by, 0, -1, &up);
        int up_mode = neighbour_mode_usable(img, &up, mb) ? modes[up.pos_x][up.pos_y] : -1;
        int left_mode = neighbour_mode_usable(img, &left, mb) ? modes[left.pos_x][left.pos_y] : -1;
        int predicted = (up_mode < 0 || left_mode < 0) ? DC_PRED : (up_mode < left_mode ? up_mode : left_mode);
        // The predicted mode has no code of its own among the others, so values from it upwards
        // move up by one: with predicted 2, a coded 1 stays 1, a coded 2 becomes 3, and -1 gives
        // 2.
        int mode = se.val1 == -1 ? predicted : (se.val1 < predicted ? se.val1 : se.val1 + 1);
        // An 8x8 block fills all four of its 4x4 cells, so neighbours can look up the map without
        // knowing the block size.
        for (int jj = 0; jj < step; jj++)
          for (int ii = 0; ii < step; ii++)
            modes[img->block_x + bx + ii][img->block_y + by + jj] = mode;
      }
  }
}

void read_intra_pred_modes(ImageState *img, DecoderOptions *inp)
{
  (void)inp;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  read_intra_block_modes(img, img->intra_pred_modes);

  int intra = mb->mb_type == MBMODE_INTRA4x4 || mb->mb_type == MBMODE_INTRA16x16 ||
              mb->mb_type == MBMODE_SI4x4 || mb->mb_type == MBMODE_INTRA8x8 || mb->mb_type == MBMODE_IPCM;
  // A macroblock of another type can still hold intra 8x8 blocks, and one is enough to bring a
  // chroma mode.
  for (int b8 = 0; b8 < 4; b8++)
    intra |= mb->part8x8_mode[b8] == BLKMODE_INTRA4x4 || mb->part8x8_mode[b8] == MBMODE_INTRA8x8;

  if (intra && dec_picture->chroma_format_idc != YUV400 && img->profile_idc != 166) {
    SyntaxElement se;
    read_element_of_kind(&se, SE_INTRAPREDMODE, code_to_ue, cabac_read_chroma_pred_mode);
    mb->chroma_intra_mode = se.val1;
    if (mb->chroma_intra_mode < 0 || mb->chroma_intra_mode > 3)
      report_error_and_exit("illegal chroma intra pred mode!\n", 600);
  }
  if (img->profile_idc == 166)
    read_luma_add_intra_modes(img);
}
