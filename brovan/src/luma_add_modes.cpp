// Build s1: each extra plane of profile 166 keeps intra modes of its own.
#include "luma_add_modes.h"

#include <cstring>

#include "block.h"
#include "brovan.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "memalloc.h"

// The 8x8 candidates of one plane's block at a time, in slots 0 to 8.
void alloc_luma_add_candidates(void)
{
  alloc_luma_add_candidate_slots(9);
}

void free_luma_add_candidates(void)
{
  // Passes the same count as alloc_luma_add_candidates; the two must change together.
  free_luma_add_candidate_slots(9);
}

// The slots hold one block of one plane at a time, so plane and b8 select nothing here: a caller
// must read its samples before another block's predictions replace them.
imgpel luma_add_candidate8x8(int plane, int b8, int mode, int j, int i)
{
  (void)plane;
  (void)b8;
  return luma_add_candidates[mode][j][i];
}

void alloc_luma_add_mode_maps(void)
{
  // Made whatever the profile, though the functions below touch the maps only with profile 166.
  for (int p = 0; p < 2; p++) {
    alloc_intra_mode_map(&img->intra_modes_luma_add[p]);
    alloc_intra_mode_map(&img->intra8x8_modes_luma_add[p]);
  }
}

void free_luma_add_mode_maps(void)
{
  for (int p = 0; p < 2; p++) {
    free_mem2D((byte **)img->intra_modes_luma_add[p]);
    free_mem2D((byte **)img->intra8x8_modes_luma_add[p]);
  }
}

void reset_luma_add_mode_codes(Macroblock *mb)
{
  // memset fills bytes, which works because each code is a single signed char.
  memset(mb->luma_add_intra_mode_codes, 2, sizeof(mb->luma_add_intra_mode_codes));
  memset(mb->luma_add_intra8x8_mode_codes, 2, sizeof(mb->luma_add_intra8x8_mode_codes));
}

void reset_luma_add_intra16x16_modes(Macroblock *mb)
{
  // write_luma_add_mode compares the left and upper neighbours' modes with 2 to choose contexts,
  // so a mode left over from an Intra 16x16 trial would distort later macroblocks.
  if (mb->mb_type != I16MB)
    mb->luma_add_intra16x16_mode[0] = mb->luma_add_intra16x16_mode[1] = 2;
}

// Codes go through mb but the map position comes from img, so mb must be the current macroblock.
void luma_add_modes_from_8x8(Macroblock *mb)
{
  if (input->ProfileIDC != 166)
    return;
  for (int plane = 0; plane < 2; plane++) {
    memcpy(mb->luma_add_intra_mode_codes[plane], mb->luma_add_intra8x8_mode_codes[plane],
           sizeof(mb->luma_add_intra_mode_codes[plane]));
    // The maps count in 4x4 blocks across the picture: with mb_x 3, block_x is 12 and columns 12
    // to 15 are written.
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_modes_luma_add[plane][img->block_y + j][img->block_x + i] =
            img->intra8x8_modes_luma_add[plane][img->block_y + j][img->block_x + i];
  }
}

void luma_add_modes_to_dc(Macroblock *mb)
{
  // Done before the profile test, so the codes are reset in every profile; the 8x8 codes stay as
  // they are.
  memset(mb->luma_add_intra_mode_codes, 2, sizeof(mb->luma_add_intra_mode_codes));
  if (input->ProfileIDC != 166)
    return;
  for (int plane = 0; plane < 2; plane++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_modes_luma_add[plane][img->block_y + j][img->block_x + i] = DC_PRED;
}

void keep_luma_add_modes(LumaAddModes *k)
{
  if (input->ProfileIDC != 166)
    return;
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  // The size is that of the whole member array, 2 planes of 16 codes, 32 bytes.
  memcpy(k->codes, mb->luma_add_intra_mode_codes, sizeof k->codes);
  memcpy(k->codes_8x8, mb->luma_add_intra8x8_mode_codes, sizeof k->codes_8x8);
  memcpy(k->intra16x16_mode, mb->luma_add_intra16x16_mode, sizeof k->intra16x16_mode);
  for (int plane = 0; plane < 2; plane++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        k->map[plane][j][i] = img->intra_modes_luma_add[plane][img->block_y + j][img->block_x + i];
}

// The current macroblock must be the one that was kept. Outside profile 166 k was never filled,
// and the same test keeps it from being read.
void put_back_luma_add_modes(const LumaAddModes *k)
{
  if (input->ProfileIDC != 166)
    return;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  memcpy(mb->luma_add_intra_mode_codes, k->codes, sizeof k->codes);
  memcpy(mb->luma_add_intra8x8_mode_codes, k->codes_8x8, sizeof k->codes_8x8);
  memcpy(mb->luma_add_intra16x16_mode, k->intra16x16_mode, sizeof k->intra16x16_mode);
  for (int plane = 0; plane < 2; plane++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_modes_luma_add[plane][img->block_y + j][img->block_x + i] = k->map[plane][j][i];
}
