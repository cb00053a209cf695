/*
 * Conceals lost macroblocks of inter pictures from the first reference list. ercConcealInterFrame
 * walks the macroblock columns, finds runs of lost macroblocks and hands each one to conceal_mb.
 * That picks a spatial fill when list 0 has no usable first entry, a plain copy when
 * erc_mean_motion is small, and otherwise a search over the neighbours' vectors. The search
 * predicts the macroblock for each candidate and keeps the one that fits the surrounding samples
 * best. Conditions and motion records are updated on the way, so later macroblocks build on
 * earlier ones.
 */
#include "erc_do_p.h"

#include <cstdio>
#include <cstdlib>

#include "erc_do_i.h"
#include "fatal.h"
#include "inter_pred.h"
#include "mbuffer.h"

int erc_spatial_fallback_used = 0;

static inline int clip_to(int low, int high, int v) { return v < low ? low : v > high ? high : v; }

// Visits the columns from both edges inwards: for C = 11 the order is 0, 10, 1, 9 and so on,
// ending with 5.
int erc_column_of_visit(int k, int C) { return k % 2 == 0 ? k / 2 : C - 1 - k / 2; }

int erc_reference_usable(int ref)
{
  // After an I or SI slice list 0 is empty while its entries still name pictures that may
  // have been freed since; a vector recorded in a B picture may name a list-1 entry.
  if (ref < 0 || ref >= listXsize[0] || ref >= MAX_LIST_SIZE || listX[0] == nullptr)
    return 0;
  // The size must match because the copy reads the reference at the current picture's own
  // coordinates, without clipping.
  const StorablePicture *p = listX[0][ref];
  if (p == nullptr || p->imgY == nullptr || p->size_x != dec_picture->size_x || p->size_y != dec_picture->size_y)
    return 0;
  return dec_picture->chroma_format_idc == YUV400 || p->imgUV != nullptr;
}

// Chroma shifts of a luma position by chroma format: (sx, sy).
static void chroma_shifts(int *sx, int *sy)
{
  switch (dec_picture->chroma_format_idc) {
  case YUV420: *sx = 1, *sy = 1; break;
  case YUV422: *sx = 1, *sy = 0; break;
  default: *sx = 0, *sy = 0; break;
  }
}

// Inverse of erc_luma_block_index: with width 176, block 71 is column 5 of row 3, at sample (40,
// 24).
static void block_position(int block, int width, int *x0, int *y0)
{
  *x0 = 8 * (block % (width / 8));
  *y0 = 8 * (block / (width / 8));
}

// Copies the size x size luma area and its chroma from entry 0 of list 0. The caller must have
// checked that entry with erc_reference_usable, as nothing is tested here.
void ercCopyFromReference(ErcPlanes *planes, int block, int width, int size)
{
  const StorablePicture *ref = listX[0][0];
  int x0, y0;
  block_position(block, width, &x0, &y0);
  for (int y = y0; y < y0 + size; y++)
    for (int x = x0; x < x0 + size; x++)
      planes->y_plane[y][x] = ref->imgY[y][x];
  if (planes->u_plane == nullptr || planes->v_plane == nullptr)
    return;
  int sx, sy;
  chroma_shifts(&sx, &sy);
  for (int y = y0 >> sy; y <= ((y0 + size) >> sy) - 1; y++)
    for (int x = x0 >> sx; x <= ((x0 + size) >> sx) - 1; x++) {
      planes->u_plane[y][x] = ref->imgUV[0][y][x];
      planes->v_plane[y][x] = ref->imgUV[1][y][x];
    }
}

void ercCopyColocatedMb(ErcPlanes *planes, int m, ErcObject *object_list, int width)
{
  const int C = width / 16;
  // A region mode below ERC_REGION_PER_BLOCK makes the first of the four records speak for the
  // whole macroblock. Its vector is left as it was, since the motion search takes a zero vector
  // for copied regions.
  ErcObject *rec = &object_list[4 * m];
  rec->region_mode = ERC_REGION_COPY;
  rec->pixel_x = 16 * (m % C);
  rec->pixel_y = 16 * (m / C);
  ercCopyFromReference(planes, erc_luma_block_index(m, 0, width), width, 16);
}

// Builds a whole macroblock in predMB: 256 luma samples in rows of 16, then the U block and the V
// block, each mb_cr_size_x * mb_cr_size_y samples. The reference index must be usable, and predMB
// must have room for chroma unless the picture is 4:0:0.
void ercPredictMbForVector(ImageState *img, const int vector[3], int pixel_x, int pixel_y, imgpel *predMB)
{
  const int vx = vector[0], vy = vector[1], ref = vector[2];
  int block[4][4];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      // Positions are in quarter samples, so whole samples are multiplied by 4 before the vector
      // is added.
      predict_luma_block_qpel(ref, listX[0], 4 * (pixel_x + 4 * i) + vx, 4 * (pixel_y + 4 * j) + vy, img, block);
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
          predMB[(4 * j + y) * 16 + 4 * i + x] = (imgpel)block[x][y];
    }
  if (dec_picture->chroma_format_idc == YUV400)
    return;

  const int W = img->mb_cr_size_x, H = img->mb_cr_size_y;
  // Steps per chroma sample for a vector in quarter luma samples: a chroma width of 8 gives
  // eighths, a width of 16 gives quarters.
  const int fx = 64 / W, fy = 64 / H;
  const int cx = (pixel_x / 16) * W, cy = (pixel_y / 16) * H;
  const int max_x = dec_picture->size_x_cr - 1, max_y = dec_picture->size_y_cr - 1;
  for (int uv = 0; uv < 2; uv++) {
    imgpel **Q = listX[0][ref]->imgUV[uv];
    imgpel *out = predMB + 256 + uv * W * H;
    for (int v = 0; v < H; v++)
      for (int u = 0; u < W; u++) {
        const int i1 = (cx + u) * fx + vx, j1 = (cy + v) * fy + vy;
        // With fx = 8, chroma column 10 and vx = 5, i1 is 85: columns 10 and 11 are blended with
        // weights 3 and 5. For vx = 0 both columns are 10, so a whole position reads no extra
        // column. Clipping repeats the edge samples for vectors that leave the picture.
        const int x0 = clip_to(0, max_x, i1 / fx), x1 = clip_to(0, max_x, (i1 + fx - 1) / fx);
        const int y0 = clip_to(0, max_y, j1 / fy), y1 = clip_to(0, max_y, (j1 + fy - 1) / fy);
        // The mask gives a fraction from 0 to fx - 1 for negative positions too, as fx and fy are
        // powers of two. The four weights add up to fx * fy, and half of that is added for
        // rounding.
        const int ax = i1 & (fx - 1), ay = j1 & (fy - 1);
        const int bx = fx - ax, by = fy - ay;
        out[v * W + u] = (imgpel)((bx * by * Q[y0][x0] + ax * by * Q[y0][x1] + bx * ay * Q[y1][x0] +
                                   ax * ay * Q[y1][x1] + fx * fy / 2) /
                                  (fx * fy));
      }
  }
}

// The prediction is read from its start, so a size of 8 writes the top-left quarter of predMB. The
// planes' chroma offsets must match the layout made by ercPredictMbForVector.
void ercWritePrediction(int block, const imgpel *predMB, ErcPlanes *planes, int width, int size)
{
  int x0, y0;
  block_position(block, width, &x0, &y0);
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++)
      planes->y_plane[y0 + y][x0 + x] = predMB[y * 16 + x];
  if (planes->u_plane == nullptr || planes->v_plane == nullptr)
    return;
  int sx, sy;
  chroma_shifts(&sx, &sy);
  const int W = img->mb_cr_size_x, H = img->mb_cr_size_y;
  const int cx = x0 >> sx, cy = y0 >> sy;
  for (int j = cy; j <= (y0 + size - 1) >> sy; j++)
    for (int k = cx; k <= (x0 + size - 1) >> sx; k++) {
      planes->u_plane[j][k] = predMB[256 + (j - cy) * W + (k - cx)];
      planes->v_plane[j][k] = predMB[256 + W * H + (j - cy) * W + (k - cx)];
    }
}

// Measures how well a prediction continues the picture around it, as the sum of absolute luma
// differences along a 16-sample side, averaged over the sides used. Lower is better, and sides
// summing to 160 and 100 give 130.
int ercBoundaryMismatch(const int flags[8], int block, const imgpel *predMB, imgpel **luma, int width, int)
{
  int x0, y0;
  block_position(block, width, &x0, &y0);
  // Received sides (3) are used alone if there is one; concealed sides (2) join only when no side
  // was received, as their samples are estimates themselves.
  for (int threshold = 3; threshold >= 2; threshold--) {
    int sum = 0, n = 0;
    if (flags[4] >= threshold) {
      for (int x = 0; x < 16; x++)
        sum += abs(predMB[x] - luma[y0 - 1][x0 + x]);
      n++;
    }
    if (flags[5] >= threshold) {
      for (int y = 0; y < 16; y++)
        sum += abs(predMB[16 * y] - luma[y0 + y][x0 - 1]);
      n++;
    }
    if (flags[6] >= threshold) {
      for (int x = 0; x < 16; x++)
        sum += abs(predMB[15 * 16 + x] - luma[y0 + 16][x0 + x]);
      n++;
    }
    if (flags[7] >= threshold) {
      for (int y = 0; y < 16; y++)
        sum += abs(predMB[16 * y + 15] - luma[y0 + y][x0 + 16]);
      n++;
    }
    if (n > 0)
      return sum / n;
  }
  // Without a usable side there is nothing to compare, so every vector scores 0.
  return 0;
}

// The neighbour of macroblock m in direction 4 (up), 5 (left), 6 (down), 7 (right), and its two
// 8x8 blocks next to m.
static void neighbour_blocks(int direction, int m, int C, int *nb, int *a, int *b)
{
  // Blocks are numbered 0 and 1 on top, 2 and 3 below, so the upper neighbour touches m with 2 and
  // 3. The neighbour's existence is not checked; the caller asks only for directions whose flag is
  // set.
  switch (direction) {
  case 4: *nb = m - C, *a = 2, *b = 3; break;
  case 5: *nb = m - 1, *a = 1, *b = 3; break;
  case 6: *nb = m + C, *a = 0, *b = 1; break;
  default: *nb = m + 1, *a = 0, *b = 2; break;
  }
}

// Tries the vectors of the four neighbours and the zero vector, and keeps the best fit in the
// picture and in the macroblock's record. Entry 0 of list 0 must be usable, because the zero
// vector refers to it. predMB is scratch space and ends up holding the last vector tried, not
// necessarily the best.
void ercConcealMbByMotion(ErcPlanes *planes, imgpel *predMB, int m, ErcObject *object_list, const int flags[8],
                          int width, int, int *yCondition)
{
  const int C = width / 16;
  ErcObject *rec = &object_list[4 * m];
  const int B = erc_luma_block_index(m, 0, width);
  rec->pixel_x = 16 * (m % C);
  rec->pixel_y = 16 * (m / C);

  int found = 0, best_d = 0, best[3] = {0, 0, 0}, tried_zero = 0;
  auto try_vector = [&](const int vec[3], int copy) {
    ercPredictMbForVector(img, vec, rec->pixel_x, rec->pixel_y, predMB);
    int d = ercBoundaryMismatch(flags, B, predMB, planes->y_plane, width, 16);
    // The first candidate is taken whatever its score, and on a tie the earlier one stays. A
    // better one is written to the picture at once, which does not disturb later scores because
    // those read only samples outside the macroblock.
    if (!found || d < best_d) {
      found = 1;
      best_d = d;
      for (int k = 0; k < 3; k++)
        best[k] = vec[k];
      rec->region_mode = copy ? ERC_REGION_COPY : ERC_REGION_INTER;
      ercWritePrediction(B, predMB, planes, width, 16);
    }
  };

  int threshold = 3;
  // The first pass takes vectors from received neighbours. Concealed neighbours are asked only if
  // that pass tried no vector at all.
  do {
    found = 0;
    tried_zero = 0;
    for (int dir = 4; dir <= 7; dir++) {
      if (flags[dir] < threshold)
        continue;
      int nb, a, b;
      neighbour_blocks(dir, m, C, &nb, &a, &b);
      const ErcObject *nrec = &object_list[4 * nb];
      const int per_block = nrec[0].region_mode >= ERC_REGION_PER_BLOCK;
      auto is_intra = [&](int k) {
        return per_block ? nrec[k].region_mode == ERC_REGION_INTRA_8x8 : nrec[0].region_mode == ERC_REGION_INTRA;
      };
      auto is_copy = [&](int k) {
        return per_block ? nrec[k].region_mode == ERC_REGION_COPY_8x8 : nrec[0].region_mode == ERC_REGION_COPY;
      };
      // A neighbour with an intra block on the shared side is skipped as a whole, even if its
      // other block has a vector.
      if (is_intra(a) || is_intra(b))
        continue;
      // A neighbour with one motion for the macroblock offers record 0 alone; one split into 8x8
      // blocks offers both blocks on the shared side.
      const int candidates[2] = {per_block ? a : 0, b};
      for (int n = 0; n < (per_block ? 2 : 1); n++) {
        const int k = candidates[n];
        if (is_copy(k)) {
          // Copied blocks all stand for the same zero vector, so it is predicted and scored once.
          if (tried_zero)
            continue;
          tried_zero = 1;
          const int zero[3] = {0, 0, 0};
          try_vector(zero, 1);
        } else if (erc_reference_usable(nrec[k].mv[2])) {
          try_vector(nrec[k].mv, 0);
        }
      }
    }
    threshold--;
  } while (threshold >= 2 && !found);

  // The zero vector always gets its turn. It also guarantees a result when no neighbour gave a
  // candidate, since it is then written whatever its score.
  if (!tried_zero) {
    const int zero[3] = {0, 0, 0};
    int was_found = found, old_d = best_d;
    ercPredictMbForVector(img, zero, rec->pixel_x, rec->pixel_y, predMB);
    int d = ercBoundaryMismatch(flags, B, predMB, planes->y_plane, width, 16);
    if (!was_found || d < old_d) {
      found = 1;
      best_d = d;
      best[0] = best[1] = best[2] = 0;
      rec->region_mode = ERC_REGION_COPY;
      ercWritePrediction(B, predMB, planes, width, 16);
    }
  }
  // The record is stored for the macroblocks concealed later, which take this vector as a
  // candidate.
  for (int k = 0; k < 3; k++)
    rec->mv[k] = best[k];
  yCondition[B] = ERC_CONCEALED;
}

// Without a reference picture the macroblock is filled like a lost macroblock of an intra
// picture, from its usable neighbours.
static void conceal_mb_spatially(ErcPlanes *planes, int m, int r, int column, const int flags[8])
{
  ErcObject *rec = &erc_object_list[4 * m];
  // Marked as intra so that the motion search takes no vector from this macroblock.
  rec->region_mode = ERC_REGION_INTRA;
  rec->mv[0] = rec->mv[1] = rec->mv[2] = 0;
  // The flags name sides, not grid entries, so those collected on the luma grid serve chroma too.
  // Only the coordinates and the step change, from 2 to 1.
  ercInterpolateMb(planes->y_plane, 2 * r, 2 * column, flags, 16, 16, 2, erc_flat_value(0));
  if (planes->u_plane != nullptr && planes->v_plane != nullptr) {
    ercInterpolateMb(planes->u_plane, r, column, flags, img->mb_cr_size_x, img->mb_cr_size_y, 1, erc_flat_value(1));
    ercInterpolateMb(planes->v_plane, r, column, flags, img->mb_cr_size_x, img->mb_cr_size_y, 1, erc_flat_value(2));
  }
  erc_spatial_fallback_used = 1;
}

// What the column walk hands to its helpers. R and C count macroblock rows and columns, width and
// height are luma samples, and the pointers are borrowed from ercConcealInterFrame or its caller.
struct InterWalk {
  ErcPlanes *planes;
  ErcObject *object_list;
  imgpel *predMB;
  ErcState *state;
  int width, height, R, C;
};

// The top-left 8x8 block answers for the macroblock, as segments are flagged with all four blocks
// alike.
static int to_conceal(const InterWalk *w, int r, int column)
{
  return w->state->yCondition[erc_luma_block_index(r * w->C + column, 0, w->width)] <= ERC_LOST;
}

static void conceal_mb(InterWalk *w, int r, int column)
{
  const int m = r * w->C + column;
  int flags[8];
  ercCollectNeighbours(flags, 2 * r, 2 * column, w->state->yCondition, 2 * w->R, 2 * w->C, 2, 0);
  // This test comes first because both other ways read entry 0 of list 0.
  if (!erc_reference_usable(0))
    conceal_mb_spatially(w->planes, m, r, column, flags);
  else if (erc_mean_motion < 8)
    ercCopyColocatedMb(w->planes, m, w->object_list, w->width);
  else
    ercConcealMbByMotion(w->planes, w->predMB, m, w->object_list, flags, w->width, w->height, w->state->yCondition);
  // The motion search marks just one luma block. This sets all four and the other planes, so that
  // each neighbour sees the macroblock as concealed.
  ercSetMbConcealed(m, -1, w->width, w->state);
}

// Returns 0 if concealment is off, otherwise 1, also when nothing was lost.
int ercConcealInterFrame(ErcPlanes *planes, ErcObject *object_list, int width, int height, ErcState *state,
                         int chroma_format_idc)
{
  if (state == nullptr || !state->concealment_enabled)
    return 0;
  erc_spatial_fallback_used = 0;
  if (state->corrupted_segment_count == 0 || state->yCondition == nullptr || object_list == nullptr)
    return 1;

  // 4:2:0 needs 256 + 2 * 8 * 8 = 384 samples.
  size_t samples = 256 + (chroma_format_idc != YUV400 ? 2 * (size_t)img->mb_cr_size_x * img->mb_cr_size_y : 0);
  imgpel *predMB = (imgpel *)calloc(samples, sizeof(imgpel));
  if (predMB == nullptr)
    exit_out_of_memory("ercConcealInterFrame: predMB");

  // The picture concealed is never an MBAFF frame, while the flag may already be the next
  // picture's: the interpolation must not take these macroblocks for field macroblocks.
  const int saved_mbaff = img->MbaffFrameFlag;
  img->MbaffFrameFlag = 0;

  InterWalk w = {planes, object_list, predMB, state, width, height, height / 16, width / 16};
  for (int k = 0; k < w.C; k++) {
    const int column = erc_column_of_visit(k, w.C);
    for (int r = 0; r < w.R; r++) {
      if (!to_conceal(&w, r, column))
        continue;
      // Finds the last lost macroblock of the run that starts at r. If no usable one follows, last
      // ends at R.
      int first = r, last = r + 1;
      while (last < w.R) {
        if (!to_conceal(&w, last, column)) {
          last--;
          break;
        }
        last++;
      }
      if (last >= w.R) {
        // Down to the bottom edge there is support only from above, so the run is filled downwards
        // and the column is finished.
        for (int k2 = first; k2 < w.R; k2++)
          conceal_mb(&w, k2, column);
        break;
      }
      const int run_last = last;
      if (first == 0) {
        // A run that begins in the top row is filled upwards from the usable macroblock below it.
        for (int k2 = last; k2 >= 0; k2--)
          conceal_mb(&w, k2, column);
      } else {
        // Between two usable macroblocks the fill alternates from both ends, so errors carried
        // from one estimate to the next meet in the middle: rows 3 to 6 are done in the order 3,
        // 6, 4, 5.
        const int h = last - first + 1;
        for (int j = 0; j < h; j++) {
          if (j % 2 == 0)
            conceal_mb(&w, first++, column);
          else
            conceal_mb(&w, last--, column);
        }
      }
      // last has moved during the alternation, so the saved end is used to go on behind the run.
      r = run_last;
    }
  }

  img->MbaffFrameFlag = saved_mbaff;
  free(predMB);
  // One warning per picture, however many macroblocks were filled this way.
  if (erc_spatial_fallback_used)
    printf("warning: no reference picture in list 0 to conceal lost macroblocks from; they are filled "
           "from their neighbours\n");
  return 1;
}
