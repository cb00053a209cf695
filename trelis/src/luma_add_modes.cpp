// Build s1: each extra plane of profile 166 carries intra modes of its own.
#include "luma_add_modes.h"

#include "cabac.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "vlc.h"

int alloc_luma_add_mode_maps(void)
{
  return get_mem3Dint(&img->intra_modes_luma_add, 2, 4 * img->PicWidthInMbs, 4 * img->FrameHeightInMbs);
}

void free_luma_add_mode_maps(void)
{
  free_mem3Dint(img->intra_modes_luma_add, 2);
  img->intra_modes_luma_add = nullptr;
}

void reset_luma_add_intra16x16_modes(Macroblock *mb)
{
  mb->luma_add_ipred16x16_mode[0] = mb->luma_add_ipred16x16_mode[1] = DC_PRED_16;
}

void set_luma_add_modes_dc(ImageState *img, int i, int j)
{
  // Only pictures of the 4:4:4 mode read these maps, each for its own macroblocks.
  if (img->intra_modes_luma_add && img->profile_idc == 166) {
    img->intra_modes_luma_add[0][i][j] = DC_PRED;
    img->intra_modes_luma_add[1][i][j] = DC_PRED;
  }
}

void read_luma_add_intra_modes(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  if (mb->mb_type == MBMODE_INTRA16x16) {
    for (int p = 0; p < 2; p++) {
      SyntaxElement se;
      read_element_of_kind(&se, SE_INTRAPREDMODE, code_to_ue,
                           p == 0 ? cabac_read_luma_add1_pred_mode : cabac_read_luma_add2_pred_mode);
      mb->luma_add_ipred16x16_mode[p] = se.val1;
      if (se.val1 < 0 || se.val1 > 3)
        report_error_and_exit("illegal luma_add 16x16 intra pred mode!\n", 600);
    }
  } else {
    read_intra_block_modes(img, img->intra_modes_luma_add[0]);
    read_intra_block_modes(img, img->intra_modes_luma_add[1]);
  }
}

int luma_add_intra16x16_mode(const Macroblock *mb, int plane)
{
  return mb->luma_add_ipred16x16_mode[plane];
}

int **luma_add_intra_mode_map(ImageState *img, int plane)
{
  return img->intra_modes_luma_add[plane];
}
