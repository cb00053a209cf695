// The decoder's in-loop deblocking filter: over a whole picture once all its macroblocks are
// decoded, or row by row a little behind the decoding.
#pragma once

#include "global.h"

struct StorablePicture;

void deblock_picture(ImageState *img, StorablePicture *p);
// The rows of p that deblock_picture has not filtered yet: begin_deblocking when p is set up,
// deblock_behind_macroblock after each macroblock is decoded, which filters the rows that no
// later macroblock predicts from while the macroblocks come in raster order.
void begin_deblocking(StorablePicture *p);
void deblock_behind_macroblock(ImageState *img, StorablePicture *p, int mb_addr);

// Boundary strengths of the 16 luma sample positions of one edge (dir 0 vertical, 1
// horizontal; edge 0..3, 4 the second upper edge of a frame macroblock under a field pair).
void compute_edge_strength(byte strength[16], ImageState *img, int mb_addr, int dir, int edge,
                           int mv_limit, StorablePicture *p);
// The same strengths with the neighbour of each of the 16 positions located on its own.
void compute_edge_strength_each_sample(byte strength[16], ImageState *img, int mb_addr, int dir, int edge,
                                       int mv_limit, StorablePicture *p);

// Filters one edge of one plane; chroma 0 for luma and the extra planes, 1 for Cb (uv 0) and
// Cr (uv 1).
void filter_edge(imgpel **plane, byte strength[16], ImageState *img, int mb_addr, int alpha_offset,
                 int beta_offset, int dir, int edge, int width, int chroma, int uv,
                 StorablePicture *p);
