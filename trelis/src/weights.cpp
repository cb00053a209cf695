/*
 * Fills the bi-predictive weight tables of a B slice, one pair of weights for each pairing of a
 * list 0 and a list 1 reference. Explicit mode copies weights already in the image state, while
 * implicit mode derives them from picture order distances. The reference lists, their active
 * counts and the picture order counts must therefore be set first. MBAFF frames get further tables
 * for field references.
 */
#include "weights.h"

#include <cstdlib>

#include "mbuffer.h"
#include "parset.h"

static int clip3(int low, int high, int x) { return x < low ? low : x > high ? high : x; }

// Implicit weights of one list pair; returns 0 when the pair falls back to equal weights
// with zero offsets, 2 when it uses equal weights only, 1 otherwise.
static int implicit_weights(int current_poc, StorablePicture *p0, StorablePicture *p1, int *w0, int *w1)
{
  if (p0 == nullptr || p1 == nullptr) {
    *w0 = *w1 = 32;
    return 2;
  }
  int td = clip3(-128, 127, p1->poc - p0->poc);
  // Equal distances must leave here, since td is the divisor below.
  if (td == 0 || p0->is_long_term || p1->is_long_term) {
    *w0 = *w1 = 32;
    return 2;
  }
  int tb = clip3(-128, 127, current_poc - p0->poc);
  int tx = (16384 + abs(td / 2)) / td;
  // With p0 at 0, p1 at 8 and the current picture at 2, tx is 2048 and the factor 64, giving
  // weights 48 and 16: the nearer picture counts more.
  int dist_scale_factor = clip3(-1024, 1023, (tx * tb + 32) >> 6);
  *w1 = dist_scale_factor >> 2;
  *w0 = 64 - *w1;
  if (*w1 < -64 || *w1 > 128) {
    *w0 = *w1 = 32;
    return 0;
  }
  return 1;
}

void build_weight_tables(ImageState *img)
{
  if (img->type != B_SLICE)
    return;
  int idc = active_pps->weighted_bipred_idc;
  int count0 = img->num_ref_idx_active[0];
  int count1 = img->num_ref_idx_active[1];

  if (idc == 2) {
    // Weight 32 is unity at denominator 5, and 16 is the matching rounding half.
    img->luma_log2_weight_denom = img->chroma_log2_weight_denom = 5;
    img->wp_round_luma = img->wp_round_chroma = 16;
    for (int list = 0; list < 2; list++)
      for (int i = 0; i < MAX_REFERENCE_PICTURES; i++)
        for (int c = 0; c < 3; c++) {
          img->wp_weights[list][i][c] = 32;
          img->wp_offsets[list][i][c] = 0;
        }
  }

  for (int i = 0; i < count0; i++)
    for (int j = 0; j < count1; j++)
      for (int c = 0; c < 3; c++) {
        if (idc == 1) {
          img->bipred_weights[0][i][j][c] = img->wp_weights[0][i][c];
          img->bipred_weights[1][i][j][c] = img->wp_weights[1][j][c];
        } else if (idc == 2) {
          int w0, w1;
          if (implicit_weights(img->ThisPOC, listX[0][i], listX[1][j], &w0, &w1) == 0)
            img->wp_offsets[0][i][c] = img->wp_offsets[1][i][c] = 0;
          img->bipred_weights[0][i][j][c] = w0;
          img->bipred_weights[1][i][j][c] = w1;
        }
      }

  if (!img->MbaffFrameFlag)
    return;
  // Lists 2 and 3 serve the top field, 4 and 5 the bottom. Each frame reference yields two field
  // entries, so field index 5 takes the explicit weights of frame index 2.
  for (int l = 2; l <= 4; l += 2) {
    int current_poc = l == 2 ? img->toppoc : img->bottompoc;
    for (int i = 0; i < 2 * count0 && i < MAX_REFERENCE_PICTURES; i++)
      for (int j = 0; j < 2 * count1 && j < MAX_REFERENCE_PICTURES; j++)
        for (int c = 0; c < 3; c++) {
          img->wp_offsets[l][i][c] = img->wp_offsets[0][i / 2][c];
          img->wp_offsets[l + 1][i][c] = img->wp_offsets[1][i / 2][c];
          if (idc == 1) {
            img->bipred_weights[l][i][j][c] = img->wp_weights[0][i / 2][c];
            img->bipred_weights[l + 1][i][j][c] = img->wp_weights[1][j / 2][c];
          } else if (idc == 2) {
            int w0, w1;
            if (implicit_weights(current_poc, listX[l][i], listX[l + 1][j], &w0, &w1) == 0)
              img->wp_offsets[l][i][c] = img->wp_offsets[l + 1][i][c] = 0;
            img->bipred_weights[l][i][j][c] = w0;
            img->bipred_weights[l + 1][i][j][c] = w1;
          }
        }
  }
}
