/*
 * Builds the intra predictions of both chroma planes from the neighbouring samples and, without
 * rate-distortion optimisation, picks one chroma mode for the two by SATD. A second part rates the
 * 16x16 modes of luma or of an extra plane, but builds no predictions: those must already lie in
 * intra16x16_candidates or chroma_intra_candidates. Both parts first settle which neighbours may
 * be used, and a mode whose neighbours are missing is neither built nor rated. Since extra planes
 * and chroma share chroma_intra_candidates, filling it for one use overwrites the other.
 */
#include "intra_decision.h"

#include <cstdlib>

#include "block.h"
#include "distortion.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"

static inline Macroblock *current_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

// With constrained intra prediction an available neighbour counts only if its macroblock is marked
// in intra_block; otherwise availability alone decides.
static int intra_usable(const NeighbourPosition &p)
{
  if (!p.available)
    return 0;
  return input->UseConstrainedIntraPred ? img->intra_block[p.mb_addr] != 0 : 1;
}

void decide_intra_chroma_mode(int *up_available, int left_available[2], int *up_left_available)
{
  Macroblock *mb = current_mb();
  const int W = img->mb_cr_size_x, H = img->mb_cr_size_y;
  const int n = img->current_mb_nr;
  // Entry 0 is the corner above the left column and entry y + 1 is row y, hence the + 1 in the
  // uses below.
  NeighbourPosition left[17], up;
  for (int y = -1; y < H; y++)
    getNeighbour(n, -1, y, 0, &left[y + 1]);
  getNeighbour(n, 0, -1, 0, &up);

  int avail_up, avail_up_left, avail_left[2];
  if (input->UseConstrainedIntraPred) {
    avail_up = intra_usable(up);
    avail_up_left = intra_usable(left[0]);
    // Both halves start usable and a single unusable row clears its half: with H 8, rows 0 to 3
    // decide the first flag and rows 4 to 7 the second.
    avail_left[0] = avail_left[1] = 1;
    for (int y = 0; y < H; y++)
      avail_left[y < H / 2 ? 0 : 1] &= intra_usable(left[y + 1]);
  } else {
    avail_up = up.available;
    avail_up_left = left[0].available;
    avail_left[0] = avail_left[1] = left[1].available;
  }
  if (up_available)
    *up_available = avail_up;
  if (left_available) {
    left_available[0] = avail_left[0];
    left_available[1] = avail_left[1];
  }
  if (up_left_available)
    *up_left_available = avail_up_left;

  const int dc_default = img->dc_pred_value;
  for (int uv = 0; uv < 2; uv++) {
    imgpel **plane = enc_picture->imgUV[uv];
    int top[16], side[16], corner = 0;
    // These samples are read on plain availability; the stricter avail flags decide below which of
    // them a prediction may use.
    for (int x = 0; x < W; x++)
      top[x] = up.available ? plane[up.pos_y][up.pos_x + x] : dc_default;
    for (int y = 0; y < H; y++)
      side[y] = left[y + 1].available ? plane[left[y + 1].pos_y][left[y + 1].pos_x] : dc_default;
    if (left[0].available)
      corner = plane[left[0].pos_y][left[0].pos_x];

    imgpel (*cand)[16][16] = chroma_intra_candidates[uv];
    // DC per 4x4 block.
    for (int yO = 0; yO < H; yO += 4)
      for (int xO = 0; xO < W; xO += 4) {
        const int l_ok = avail_left[yO == 0 ? 0 : 1];
        int st = 0, sl = 0;
        for (int i = 0; i < 4; i++) {
          st += top[xO + i];
          sl += side[yO + i];
        }
        int v = dc_default;
        // Blocks on this diagonal average both sides when they can: sums of 400 above and 440 at
        // the left give (840 + 4) >> 3 = 105. The other blocks use one side only, preferring the
        // one they touch: top row the samples above, left column those at the left.
        if ((xO == 0 && yO == 0) || (xO > 0 && yO > 0)) {
          if (avail_up && l_ok)
            v = (st + sl + 4) >> 3;
          else if (avail_up)
            v = (st + 2) >> 2;
          else if (l_ok)
            v = (sl + 2) >> 2;
        } else if (xO > 0) {
          if (avail_up)
            v = (st + 2) >> 2;
          else if (l_ok)
            v = (sl + 2) >> 2;
        } else {
          if (l_ok)
            v = (sl + 2) >> 2;
          else if (avail_up)
            v = (st + 2) >> 2;
        }
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++)
            cand[DC_PRED_8][yO + j][xO + i] = (imgpel)v;
      }
    // A candidate without its neighbours is not written and keeps old contents, so the conditions
    // here must match the skips in the mode loop below.
    if (avail_up)
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          cand[VERT_PRED_8][y][x] = (imgpel)top[x];
    if (avail_left[0] && avail_left[1])
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          cand[HOR_PRED_8][y][x] = (imgpel)side[y];
    if (avail_up && avail_left[0] && avail_left[1] && avail_up_left) {
      // The outermost term is taken out of the loop because its far sample is the corner, which
      // would be top[-1].
      int ih = (W / 2) * (top[W - 1] - corner);
      for (int i = 0; i < W / 2 - 1; i++)
        ih += (i + 1) * (top[W / 2 + i] - top[W / 2 - 2 - i]);
      int iv = (H / 2) * (side[H - 1] - corner);
      for (int i = 0; i < H / 2 - 1; i++)
        iv += (i + 1) * (side[H / 2 + i] - side[H / 2 - 2 - i]);
      // 2 * W is half the divisor for either width, so the shift rounds. A row of 8 rising by 2
      // per sample, corner included, gives ih 120 and b 64, which the final shift by 5 turns back
      // into 2.
      const int b = W == 8 ? (17 * ih + 2 * W) >> 5 : (5 * ih + 2 * W) >> 6;
      const int c = H == 8 ? (17 * iv + 2 * H) >> 5 : (5 * iv + 2 * H) >> 6;
      const int a = 16 * (top[W - 1] + side[H - 1]);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          cand[PLANE_8][y][x] = (imgpel)clip_chroma_sample(
              (a + b * (x - W / 2 + 1) + c * (y - H / 2 + 1) + 16) >> 5);
    }
  }

  // With rate-distortion optimisation the job ends once the candidates are built, and
  // chroma_intra_mode is left as it was.
  if (input->RDOptimization != 0)
    return;
  int best_mode = DC_PRED_8, best_cost = 2147483647;
  for (int mode = 0; mode < 4; mode++) {
    if (!(input->ChromaIntraDisable != 1 || mode == DC_PRED_8 ||
          (img->type == I_SLICE && input->IntraDisableInterOnly)))
      continue;
    if (mode == VERT_PRED_8 && !avail_up)
      continue;
    if (mode == HOR_PRED_8 && !(avail_left[0] && avail_left[1]))
      continue;
    if (mode == PLANE_8 && !(avail_up && avail_left[0] && avail_left[1] && avail_up_left))
      continue;
    int cost = 0;
    for (int uv = 0; uv < 2; uv++)
      for (int yO = 0; yO < H; yO += 4)
        for (int xO = 0; xO < W; xO += 4) {
          int diff[16];
          for (int j = 0; j < 4; j++) {
            NeighbourPosition row;
            getNeighbour(n, 0, yO + j, 0, &row);
            for (int i = 0; i < 4; i++)
              diff[4 * j + i] = source_chroma[uv][row.pos_y][row.pos_x + xO + i] -
                                chroma_intra_candidates[uv][mode][yO + j][xO + i];
          }
          cost += compute_satd_4x4(diff, input->UseHadamard);
        }
    if (cost < best_cost) {
      best_cost = cost;
      best_mode = mode;
    }
  }
  mb->chroma_intra_mode = best_mode;
}

// The Hadamard butterflies of a 4-sample line in place.
static void hadamard4_line(int *v, int step)
{
  const int a = v[0] + v[3 * step], b = v[step] + v[2 * step];
  const int c = v[step] - v[2 * step], d = v[0] - v[3 * step];
  v[0] = a + b;
  v[step] = d + c;
  v[2 * step] = a - b;
  v[3 * step] = d - c;
}

// The SATD of the 16x16 candidate of mode of luma (plane -1) or of an extra plane, not halved.
int intra16x16_satd(int plane, int mode)
{
  imgpel **source = plane < 0 ? source_luma : source_chroma[plane];
  imgpel (*cand)[16] = plane < 0 ? intra16x16_candidates[mode] : chroma_intra_candidates[plane][mode];
  int dc[16];
  int cost = 0;
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      int m[16];
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          const int y = 4 * by + j, x = 4 * bx + i;
          m[4 * j + i] = source[img->opix_y + y][img->opix_x + x] - cand[y][x];
        }
      for (int j = 0; j < 4; j++)
        hadamard4_line(m + 4 * j, 1);
      for (int i = 0; i < 4; i++)
        hadamard4_line(m + i, 4);
      for (int i = 1; i < 16; i++)
        cost += abs(m[i]);
      // The block's DC is left out of the sum above and goes through a second transform with the
      // other fifteen. A constant difference of 3 gives m[0] 48 and dc 12 in each block, then a
      // single 192 as the whole cost.
      dc[4 * by + bx] = m[0] / 4;
    }
  for (int j = 0; j < 4; j++)
    hadamard4_line(dc + 4 * j, 1);
  for (int i = 0; i < 4; i++)
    hadamard4_line(dc + i, 4);
  for (int i = 0; i < 16; i++)
    cost += abs(dc[i]);
  return cost;
}

int decide_intra16x16_plane_mode(int plane, int *mode, int (*extra_cost)(int mode))
{
  const int n = img->current_mb_nr;
  NeighbourPosition left[17], up;
  for (int y = -1; y < 16; y++)
    getNeighbour(n, -1, y, 1, &left[y + 1]);
  getNeighbour(n, 0, -1, 1, &up);
  int avail_up, avail_left, avail_up_left;
  if (input->UseConstrainedIntraPred) {
    avail_up = intra_usable(up);
    avail_up_left = intra_usable(left[0]);
    avail_left = 1;
    for (int y = 0; y < 16; y++)
      avail_left &= intra_usable(left[y + 1]);
  } else {
    avail_up = up.available;
    avail_up_left = left[0].available;
    avail_left = left[1].available;
  }

  int best = 999999;
  *mode = DC_PRED_16;
  const int all_modes = img->type == I_SLICE && input->IntraDisableInterOnly;
  for (int k = 0; k < 4; k++) {
    if (!all_modes && ((input->Intra16x16ParDisable && k <= 1) ||
                       (input->Intra16x16PlaneDisable && k == 3)))
      continue;
    if ((k == VERT_PRED_16 && !avail_up) || (k == HOR_PRED_16 && !avail_left) ||
        (k == PLANE_16 && !(avail_up && avail_left && avail_up_left)))
      continue;
    int cost = intra16x16_satd(plane, k);
    if (extra_cost)
      cost += extra_cost(k);
    if (cost < best) {
      best = cost;
      *mode = k;
    }
  }
  return best / 2;
}
