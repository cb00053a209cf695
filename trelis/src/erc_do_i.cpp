/*
 * Fills lost blocks by blending the border samples of usable neighbours. ercConcealIntraFrame runs
 * ercSpatialConcealComponent on luma and, where present, the two other planes. That walk goes down
 * each column, finds runs of lost macroblocks and conceals them one at a time, marking each as
 * concealed so that the next can lean on it. The order within a run therefore affects the picture.
 */
#include "erc_do_i.h"

#include "mbuffer.h"

int erc_flat_value(int component)
{
  // The further planes of profile 166 are coded like luma; chroma has its own mid value,
  // which differs from luma's when the bit depths differ (luma's could exceed the chroma
  // range).
  if (component == 0 || img->profile_idc == 166 || img->bitdepth_chroma <= 0)
    return img->dc_pred_value;
  // A chroma depth of 8 bits gives 1 << 7 = 128.
  return 1 << (img->bitdepth_chroma - 1);
}

void ercWeightedMeanBlock(imgpel **plane, int x0, int y0, int block_w, int block_h, int up, int left, int down,
                          int right, int dc)
{
  // For an 8x16 block the vertical scale is 1 and the horizontal scale 2, so the left weight
  // starts at 8 * 2 = 16, just as the upper weight starts at 16 * 1.
  const int longer = block_w > block_h ? block_w : block_h;
  const int scale_v = longer / block_h, scale_h = longer / block_w;
  for (int y = 0; y < block_h; y++)
    for (int x = 0; x < block_w; x++) {
      // Only samples outside the block are read, so filling it in place does not feed back into
      // later samples. In a 16x16 block with 100 above, 50 below and no side neighbours, row 3 has
      // weights 13 and 4 and becomes (1300 + 200) / 17 = 88.
      int sum = 0, weight = 0, w;
      if (up) {
        w = (block_h - y) * scale_v;
        sum += w * plane[y0 - 1][x0 + x];
        weight += w;
      }
      if (left) {
        w = (block_w - x) * scale_h;
        sum += w * plane[y0 + y][x0 - 1];
        weight += w;
      }
      if (down) {
        w = (y + 1) * scale_v;
        sum += w * plane[y0 + block_h][x0 + x];
        weight += w;
      }
      if (right) {
        w = (x + 1) * scale_h;
        sum += w * plane[y0 + y][x0 + block_w];
        weight += w;
      }
      plane[y0 + y][x0 + x] = (imgpel)(weight > 0 ? sum / weight : dc);
    }
}

void ercInterpolateMb(imgpel **plane, int r, int c, const int flags[8], int block_w, int block_h, int n, int dc)
{
  // Grid entries become sample positions here: luma column 6 with step 2 starts at 6 * 16 / 2 =
  // 48, and chroma column 3 with step 1 and width 8 starts at 24.
  ercWeightedMeanBlock(plane, c * block_w / n, r * block_h / n, block_w, block_h, flags[4] != 0, flags[5] != 0,
                       flags[6] != 0, flags[7] != 0, dc);
}

int ercCollectNeighbours(int flags[8], int r, int c, const int *condition, int R, int C, int n, int no_corners)
{
  for (int i = 0; i < 8; i++)
    flags[i] = 0;
  // The condition itself is kept, not just a yes or no, because the inter concealment prefers
  // received neighbours to concealed ones.
  auto usable = [&](int rr, int cc) {
    int v = condition[rr * C + cc];
    return v >= ERC_CONCEALED ? v : 0;
  };
  if (r > 0)
    flags[4] = usable(r - 1, c);
  // (r, c) is the macroblock's top-left entry, so the one below lies n rows on, while the one
  // above is a single row back. The last macroblock row, r = R - n, has none below.
  if (r < R - n)
    flags[6] = usable(r + n, c);
  if (c > 0)
    flags[5] = usable(r, c - 1);
  if (c < C - n)
    flags[7] = usable(r, c + n);
  if (!no_corners) {
    if (r > 0 && c > 0)
      flags[1] = usable(r - 1, c - 1);
    if (r < R - n && c > 0)
      flags[2] = usable(r + n, c - 1);
    if (r > 0 && c < C - n)
      flags[0] = usable(r - 1, c + n);
    if (r < R - n && c < C - n)
      flags[3] = usable(r + n, c + n);
  }
  int count = 0;
  for (int i = 0; i < 8; i++)
    count += flags[i] != 0;
  return count;
}

static void conceal_entry(int r, int c, int component, ErcPlanes *planes, int *condition, int R, int C)
{
  const int n = component == 0 ? 2 : 1;
  int flags[8];
  // The flags are collected afresh for each macroblock, so those concealed just before already
  // count as neighbours.
  ercCollectNeighbours(flags, r, c, condition, R, C, n, 1);
  if (component == 0) {
    ercInterpolateMb(planes->y_plane, r, c, flags, 16, 16, 2, erc_flat_value(0));
    condition[r * C + c] = condition[r * C + c + 1] = ERC_CONCEALED;
    condition[(r + 1) * C + c] = condition[(r + 1) * C + c + 1] = ERC_CONCEALED;
  } else {
    // The real chroma block of a macroblock (8x8, 8x16 or 16x16, the planes of profile 166
    // included), not the 4:2:0 layout for every format.
    imgpel **plane = component == 1 ? planes->u_plane : planes->v_plane;
    ercInterpolateMb(plane, r, c, flags, img->mb_cr_size_x, img->mb_cr_size_y, 1, erc_flat_value(component));
    condition[r * C + c] = ERC_CONCEALED;
  }
}

void ercSpatialConcealComponent(int C, int R, int component, ErcPlanes *planes, int, int *condition)
{
  const int n = component == 0 ? 2 : 1;
  for (int c = 0; c < C; c += n) {
    for (int r = 0; r < R; r += n) {
      if (condition[r * C + c] > ERC_LOST)
        continue;
      // Looks for the end of the run; last becomes its final lost macroblock, or reaches R when
      // the run goes down to the picture's bottom edge.
      int first = r, last = r + n;
      while (last < R) {
        if (condition[last * C + c] > ERC_LOST) {
          last -= n;
          break;
        }
        last += n;
      }
      if (last >= R) {
        // With nothing usable below, the fill goes downwards from the upper neighbour. A column
        // lost as a whole is also handled here.
        for (int k = first; k <= R - n; k += n)
          conceal_entry(k, c, component, planes, condition, R, C);
        break;
      }
      const int run_last = last;
      if (first == 0) {
        // A run at the top edge has support only from below, so it is filled upwards.
        for (int k = last; k >= 0; k -= n)
          conceal_entry(k, c, component, planes, condition, R, C);
      } else {
        const int h = last - first + n;
        for (int i = 0; i < h; i += n) {
          if (i % 2) {
            conceal_entry(last, c, component, planes, condition, R, C);
            last -= n;
          } else {
            conceal_entry(first, c, component, planes, condition, R, C);
            first += n;
          }
        }
      }
      r = run_last;   // the loop's step moves past the run
    }
  }
}

int ercConcealIntraFrame(ErcPlanes *planes, int width, int height, ErcState *state)
{
  // 0 means that concealment is off, while 1 is returned even when nothing was lost.
  if (state == nullptr || !state->concealment_enabled)
    return 0;
  if (state->corrupted_segment_count == 0 || state->yCondition == nullptr)
    return 1;
  ercSpatialConcealComponent(width / 8, height / 8, 0, planes, width, state->yCondition);
  if (planes->u_plane != nullptr && planes->v_plane != nullptr) {
    ercSpatialConcealComponent(width / 16, height / 16, 1, planes, width, state->uCondition);
    ercSpatialConcealComponent(width / 16, height / 16, 2, planes, width, state->vCondition);
  }
  return 1;
}
