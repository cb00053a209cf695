/*
 * Turns the mb_type and sub_mb_type numbers of I, SI, P and B slices into the decoder's internal
 * modes. The interpret functions read the raw number from the current macroblock's mb_type and
 * overwrite it there with the internal mode, so one call per macroblock is the limit. They also
 * fill the four part8x8 entries, except for 8x8 macroblocks, whose entries set_sub_mb_type
 * supplies block by block. The slice types differ mainly in the offset at which their intra types
 * begin. A number outside the table ends in the fatal exit.
 */
#include "mb_type.h"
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

// Intra16x16 coded block patterns by (mb_type offset) >> 2.
static const int ICBPTAB[6] = {0, 16, 32, 15, 31, 47};

void set_all_blocks(Macroblock *mb, int mode, int dir)
{
  for (int i = 0; i < 4; i++) {
    mb->part8x8_mode[i] = mode;
    mb->part8x8_pred_dir[i] = dir;
  }
}

// Takes v from 0 to 23, the slice type's offset already subtracted. The low two bits are the
// prediction mode and the rest picks the coded block pattern: v = 13 gives ICBPTAB[3] = 15 and
// mode 1.
static void set_intra16x16(Macroblock *mb, int v)
{
  mb->mb_type = MBMODE_INTRA16x16;
  set_all_blocks(mb, 0, -1);
  mb->cbp = ICBPTAB[v >> 2];
  mb->ipred16x16_mode = v & 3;
}

static void set_ipcm(Macroblock *mb)
{
  mb->mb_type = MBMODE_IPCM;
  set_all_blocks(mb, 0, -1);
  // All bits set, so a test of any block's bit finds it coded.
  mb->cbp = -1;
  mb->ipred16x16_mode = 0;
}

void invalid_mb_type(int v)
{
  snprintf(error_text, ERROR_TEXT_SIZE, "invalid mb_type %d for this slice type", v);
  report_error_and_exit(error_text, 600);
}

void interpret_mb_type_i(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int v = mb->mb_type;
  if (v == 0) {
    mb->mb_type = MBMODE_INTRA4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
  } else if (v >= 1 && v <= 24) {
    set_intra16x16(mb, v - 1);
  } else if (v == 25) {
    set_ipcm(mb);
  } else {
    invalid_mb_type(v);
  }
}

void interpret_mb_type_si(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int v = mb->mb_type;
  if (v == 0) {
    mb->mb_type = MBMODE_SI4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
    // Marks the macroblock as SI by its position, since its block modes are the same as those of
    // plain intra 4x4.
    img->si_macroblock_marks[img->mb_x][img->mb_y] = 1;
  } else if (v == 1) {
    mb->mb_type = MBMODE_INTRA4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
  } else if (v >= 2 && v <= 25) {
    set_intra16x16(mb, v - 2);
  } else if (v == 26) {
    set_ipcm(mb);
  } else {
    invalid_mb_type(v);
  }
}

void interpret_mb_type_p(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int v = mb->mb_type;
  if (v >= 0 && v <= 3) {
    mb->mb_type = v;
    set_all_blocks(mb, v, 0);
  } else if (v == 4 || v == 5) {
    mb->mb_type = MBMODE_8x8;
    // Types 4 and 5 differ only here: 5 sets the flag that all reference indices are zero. The
    // part8x8 entries stay as they were until set_sub_mb_type fills them.
    img->ref_idx_all_zero = v == 5;
  } else if (v == 6) {
    mb->mb_type = MBMODE_INTRA4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
  } else if (v >= 7 && v <= 30) {
    set_intra16x16(mb, v - 7);
  } else if (v == 31) {
    set_ipcm(mb);
  } else {
    invalid_mb_type(v);
  }
}

// Directions of the two partitions of B 16x8 and 8x16 macroblocks, by (v - 4) / 2.
static const signed char b_partition_dirs[9][2] = {
  {0, 0}, {1, 1}, {0, 1}, {1, 0}, {0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};

void interpret_mb_type_b(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int v = mb->mb_type;
  if (v == 0) {
    mb->mb_type = MBMODE_DIRECT_SKIP;
    set_all_blocks(mb, 0, 2);
  } else if (v >= 1 && v <= 3) {
    mb->mb_type = MBMODE_16x16;
    set_all_blocks(mb, MBMODE_16x16, v - 1);
  } else if (v >= 4 && v <= 21) {
    // Two neighbouring types share a row and the parity picks the shape. For v = 12 the row is 4,
    // {0, 2}, and even means 16x8: the upper half predicts from list 0, the lower from both lists.
    const signed char *d = b_partition_dirs[(v - 4) / 2];
    if (v % 2 == 0) {
      mb->mb_type = MBMODE_16x8;
      set_all_blocks(mb, MBMODE_16x8, 0);
      mb->part8x8_pred_dir[0] = mb->part8x8_pred_dir[1] = d[0];
      mb->part8x8_pred_dir[2] = mb->part8x8_pred_dir[3] = d[1];
    } else {
      mb->mb_type = MBMODE_8x16;
      set_all_blocks(mb, MBMODE_8x16, 0);
      mb->part8x8_pred_dir[0] = mb->part8x8_pred_dir[2] = d[0];
      mb->part8x8_pred_dir[1] = mb->part8x8_pred_dir[3] = d[1];
    }
  } else if (v == 22) {
    mb->mb_type = MBMODE_8x8;
  } else if (v == 23) {
    mb->mb_type = MBMODE_INTRA4x4;
    set_all_blocks(mb, BLKMODE_INTRA4x4, -1);
  } else if (v >= 24 && v <= 47) {
    set_intra16x16(mb, v - 24);
  } else if (v == 48) {
    set_ipcm(mb);
  } else {
    invalid_mb_type(v);
  }
}

// Both tables hold {mode, direction} pairs, with 0 for list 0, 1 for list 1, 2 for both and -1 for
// intra. Any slice type other than B uses the P table. The range is checked before the lookup, so
// a bad number leaves the block unchanged and takes the fatal exit.
void set_sub_mb_type(ImageState *img, Macroblock *mb, int sub_mb_type, int b8)
{
  static const signed char p_modes[5][2] = {{4, 0}, {5, 0}, {6, 0}, {7, 0}, {11, -1}};
  static const signed char b_modes[14][2] = {
    {0, 2}, {4, 0}, {4, 1}, {4, 2}, {5, 0}, {6, 0}, {5, 1},
    {6, 1}, {5, 2}, {6, 2}, {7, 0}, {7, 1}, {7, 2}, {11, -1}};
  const signed char *m;
  if (img->type == B_SLICE) {
    if (sub_mb_type < 0 || sub_mb_type > 13)
      goto invalid;
    m = b_modes[sub_mb_type];
  } else {
    if (sub_mb_type < 0 || sub_mb_type > 4)
      goto invalid;
    m = p_modes[sub_mb_type];
  }
  mb->part8x8_mode[b8] = m[0];
  mb->part8x8_pred_dir[b8] = m[1];
  return;
invalid:
  snprintf(error_text, ERROR_TEXT_SIZE, "invalid sub_mb_type %d", sub_mb_type);
  report_error_and_exit(error_text, 600);
}
