// Where the neighbours of a macroblock and of its samples lie, in frame, field and MBAFF
// pictures, for luma and chroma.
#pragma once

struct NeighbourPosition {
  int available;
  int mb_addr;
  int x;  // position inside mb_addr (samples, or 4x4 blocks for the 4x4 variants)
  int y;
  int pos_x;  // position in the picture, same units
  int pos_y;
};

// 1 when mb_addr lies in the picture and, outside deblocking, in the slice of current_addr.
int mb_available(int mb_addr, int current_addr);

// Fills the neighbour addresses, availabilities and links of macroblock img->current_mb_nr.
void set_mb_neighbours(void);

// Macroblock column and row of an address, and the luma sample of its top-left corner.
void mb_address_to_position(int mb_addr, int *x, int *y);
void mb_address_to_pixel_position(int mb_addr, int *x, int *y);

// The location of sample (xN, yN) relative to the top-left sample of macroblock mb_addr
// (xN, yN from -1 to past the right edge); is_luma 0 asks for chroma samples.
void getNeighbour(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix);
void get_neighbour_frame(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix);
void get_neighbour_mbaff(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix);

// The same for sample (4 block_x + xN, 4 block_y + yN), the result in 4x4-block units.
void get_neighbour_4x4_luma(int mb_addr, int block_x, int block_y, int xN, int yN,
                            NeighbourPosition *pix);
void get_neighbour_4x4_chroma(int mb_addr, int block_x, int block_y, int xN, int yN,
                              NeighbourPosition *pix);
