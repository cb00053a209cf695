// Neighbour addressing of the picture being decoded: which macroblock holds a sample next to
// the current one, and where, in frame and field pictures and MBAFF frames.
#pragma once

#include "global.h"

// The result of every neighbour query.
struct NeighbourPosition {
  int available;
  int mb_addr;
  int x, y;           // inside that macroblock (samples, or 4x4 blocks for the 4x4 queries)
  int pos_x, pos_y;   // in the picture, same units
};

int mb_available(int mb_addr, int current_mb_addr);
void set_mb_neighbours(void);

void mb_address_to_position(int mb_addr, int *x, int *y);
void mb_address_to_pixel_position(int mb_addr, int *x, int *y);

// Location of the sample at (xN, yN) from the top-left sample of macroblock mb_addr, in luma
// samples (is_luma 1) or samples of a chroma component (0).
void getNeighbour(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix);
void get_neighbour_frame(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix);
void get_neighbour_mbaff(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix);

// The same for the sample at (4 block_x + xN, 4 block_y + yN); results in 4x4-block units.
void get_neighbour_4x4_luma(int mb_addr, int block_x, int block_y, int xN, int yN,
                            NeighbourPosition *pix);
void get_neighbour_4x4_chroma(int mb_addr, int block_x, int block_y, int xN, int yN,
                              NeighbourPosition *pix);
