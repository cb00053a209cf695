// Build s1: each extra plane of profile 166 carries intra modes of its own.
#include "luma_add_modes.h"

#include "cabac.h"
#include "intra_pred.h"
#include "macroblock.h"
#include "vlc.h"

// The extra planes' Intra_16x16 modes share the chroma-mode contexts; their neighbour term is
// a mode other than DC.
static void read_luma_add_mode(SyntaxElement *se, ImageState *img, DecodingEnvironment *dep, int plane)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  Macroblock *l = mb->mb_left, *u = mb->mb_up;
  // A missing or I_PCM neighbour counts as 0. begin_macroblock resets these modes to DC, so a
  // neighbour that read no Intra16x16 mode also gives 0. Left mode 0 and upper mode 2 give a = 1,
  // b = 0.
  int a = l != nullptr && l->mb_type != MBMODE_IPCM && l->luma_add_ipred16x16_mode[plane] != 2;
  int b = u != nullptr && u->mb_type != MBMODE_IPCM && u->luma_add_ipred16x16_mode[plane] != 2;
  se->val1 = read_chroma_like_mode(img, dep, a, b);
}

// The reader signature has no plane argument, so each plane needs its own entry point.
void cabac_read_luma_add1_pred_mode(SyntaxElement *se, DecoderOptions *, ImageState *img,
                                    DecodingEnvironment *dep)
{
  read_luma_add_mode(se, img, dep, 0);
}

void cabac_read_luma_add2_pred_mode(SyntaxElement *se, DecoderOptions *, ImageState *img,
                                    DecodingEnvironment *dep)
{
  read_luma_add_mode(se, img, dep, 1);
}

void read_luma_add_intra_modes(ImageState *img)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  // Plane 0's mode comes before plane 1's in the stream, so the loop order must stay.
  if (mb->mb_type == MBMODE_INTRA16x16) {
    for (int p = 0; p < 2; p++) {
      SyntaxElement se;
      read_element_of_kind(&se, SE_INTRAPREDMODE, code_to_ue,
                           p == 0 ? cabac_read_luma_add1_pred_mode : cabac_read_luma_add2_pred_mode);
      mb->luma_add_ipred16x16_mode[p] = se.val1;
      // A ue code can exceed 3, and reconstruction later picks the predictor by this value.
      if (se.val1 < 0 || se.val1 > 3)
        report_error_and_exit("illegal luma_add 16x16 intra pred mode!\n", 600);
    }
  } else {
    // Here the modes are per block and go into the picture-wide maps, which must be allocated and
    // already set to DC for this macroblock.
    read_intra_block_modes(img, img->intra_modes_luma_add[0]);
    read_intra_block_modes(img, img->intra_modes_luma_add[1]);
  }
}
