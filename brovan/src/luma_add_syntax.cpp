// Build s1: the macroblock layer carries the extra planes' own intra modes.
#include "luma_add_modes.h"

#include "cabac.h"
#include "global.h"
#include "macroblock.h"
#include "macroblock_cabac.h"
#include "mb_layer_writer.h"
#include "vlc.h"

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// The extra planes' Intra 16x16 modes share the chroma-mode contexts; their neighbour term is
// a mode other than DC.
static void write_luma_add_mode(SyntaxElement *se, EncodingEnvironment *eep, int plane)
{
  const Macroblock *mb = current_mb();
  const int a = mb->mb_left != nullptr && mb->mb_left->luma_add_intra16x16_mode[plane] != 2;
  const int b = mb->mb_up != nullptr && mb->mb_up->luma_add_intra16x16_mode[plane] != 2;
  write_intra16_like_mode(eep, se->val1, a, b);
}

static void cabac_write_luma_add1_pred_mode(SyntaxElement *se, EncodingEnvironment *eep)
{
  write_luma_add_mode(se, eep, 0);
}

static void cabac_write_luma_add2_pred_mode(SyntaxElement *se, EncodingEnvironment *eep)
{
  write_luma_add_mode(se, eep, 1);
}

static int write_luma_add_intra_modes_cabac(int plane, int only_block)
{
  const Macroblock *mb = current_mb();
  return write_intra_modes_with(mb->luma_add_intra_mode_codes[plane], mb->luma_add_intra8x8_mode_codes[plane],
                                only_block);
}

static int write_luma_add_intra16x16_mode_cabac(int plane)
{
  const Macroblock *mb = current_mb();
  return put_cabac(SE_INTRA_PRED_MODE, mb->luma_add_intra16x16_mode[plane], 0, 0,
                   plane == 0 ? cabac_write_luma_add1_pred_mode : cabac_write_luma_add2_pred_mode, BITS_MB_MODE);
}

// The extra plane's 4x4 and 8x8 mode codes (all 8x8 blocks, or only only_block).
static int write_luma_add_intra_modes(int plane, int only_block)
{
  if (input->SymbolMode == 1)
    return write_luma_add_intra_modes_cabac(plane, only_block);
  // The 8x8 codes have a field of their own, so that the 4x4 codes of an earlier candidate of
  // the decision survive an intra 8x8 trial.
  const Macroblock *mb = current_mb();
  return write_intra_modes_cavlc(mb->luma_add_intra_mode_codes[plane], mb->luma_add_intra8x8_mode_codes[plane],
                                 only_block);
}

static int write_luma_add_intra16x16_mode(int plane)
{
  const Macroblock *mb = current_mb();
  if (input->SymbolMode == 1)
    return write_luma_add_intra16x16_mode_cabac(plane);
  return put_ue(SE_INTRA_PRED_MODE, mb->luma_add_intra16x16_mode[plane], BITS_MB_MODE);
}

int write_luma_add_intra16x16_modes(void)
{
  if (input->ProfileIDC != 166 || img->mb_data[img->current_mb_nr].mb_type != I16MB)
    return 0;
  int bits = 0;
  for (int plane = 0; plane < 2; plane++)
    bits += write_luma_add_intra16x16_mode(plane);
  return bits;
}

int write_luma_add_block_modes(void)
{
  if (input->ProfileIDC != 166)
    return 0;
  int bits = 0;
  for (int plane = 0; plane < 2; plane++)
    bits += write_luma_add_intra_modes(plane, -1);
  return bits;
}

int b_direct_carries_residual(const Macroblock *mb)
{
  return mb->cbp != 0;
}
