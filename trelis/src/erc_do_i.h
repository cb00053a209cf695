// Spatial concealment: lost macroblocks of intra pictures filled from the border samples of
// their usable neighbours, weighted by closeness; the inter concealment falls back on it when
// it has no reference picture.
#pragma once

#include "erc_api.h"

int ercConcealIntraFrame(ErcPlanes *planes, int width, int height, ErcState *errorVar);

// Conceals one component over its condition grid (C entries per row, R rows): component 0
// luma on the 8x8-block grid, 1 U and 2 V on the macroblock grid.
void ercSpatialConcealComponent(int C, int R, int component, ErcPlanes *planes, int width, int *condition);

// Flags 4 up, 5 left, 6 down, 7 right (and 0 up-right, 1 up-left, 2 down-left, 3 down-right
// unless no_corners) get the condition of the neighbouring entry when it is usable, else 0;
// returns how many are set. n is the grid step of one macroblock.
int ercCollectNeighbours(int flags[8], int r, int c, const int *condition, int R, int C, int n, int no_corners);

// Fills the block_w x block_h macroblock block whose top-left condition entry is (r, c) of a
// grid with step n from the neighbours the flags name; dc is the value of a block without any.
void ercInterpolateMb(imgpel **plane, int r, int c, const int flags[8], int block_w, int block_h, int n, int dc);

// The weighted mean itself, for the block at sample (x0, y0): each sample is the mean of the
// facing border samples of the used sides, weights falling linearly from the facing edge to 1
// at the far edge, both directions on the scale of the block's longer side.
void ercWeightedMeanBlock(imgpel **plane, int x0, int y0, int block_w, int block_h, int up, int left, int down,
                          int right, int dc);

// Value of a concealed block without usable neighbours in a plane (0 luma, 1 and 2 the others).
int erc_flat_value(int component);
