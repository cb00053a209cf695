/*
 * Finds which macroblock, and which sample or 4x4 block in it, lies at an offset from a given
 * macroblock. set_mb_neighbours stores the addresses and availability of neighbours A (left), B
 * (above), C (above right) and D (above left) in the current macroblock's record. getNeighbour
 * reads that record, so it must be filled first, and picks the frame or MBAFF rules. Both end in
 * finish_position, which wraps the offset into the neighbour and adds its picture position.
 * img->in_loop_filter relaxes the slice test and changes some MBAFF choices.
 */
#include "mb_access.h"

#include <cassert>

#include "../../common/fatal.h"
#include "global.h"
#include "macroblock.h"

int mb_available(int mb_addr, int current_addr)
{
  // This catches the negative addresses that the subtractions in set_mb_neighbours give in the
  // first row.
  if (mb_addr < 0 || mb_addr > img->PicSizeInMbs - 1)
    return 0;
  // The deblocking filter reaches across slice boundaries; only the picture bounds count.
  if (img->in_loop_filter)
    return 1;
  return img->mb_data[mb_addr].slice_nr == img->mb_data[current_addr].slice_nr;
}

void set_mb_neighbours(void)
{
  const int n = img->current_mb_nr;
  const int W = img->PicWidthInMbs;
  Macroblock *mb = &img->mb_data[n];

  mb->mb_up = nullptr;
  mb->mb_left = nullptr;

  if (img->MbaffFrameFlag) {
    const int p = n / 2;
    mb->mbAddrA = 2 * (p - 1);
    mb->mbAddrB = 2 * (p - W);
    mb->mbAddrC = 2 * (p - W + 1);
    mb->mbAddrD = 2 * (p - W - 1);
    // In MBAFF frames A to D name the top macroblock of a pair, and get_neighbour_mbaff adds 1 for
    // the bottom one. One availability flag therefore serves the whole pair.
    mb->mbAvailA = mb_available(mb->mbAddrA, n) && (p % W != 0);
    mb->mbAvailB = mb_available(mb->mbAddrB, n);
    mb->mbAvailC = mb_available(mb->mbAddrC, n) && ((p + 1) % W != 0);
    mb->mbAvailD = mb_available(mb->mbAddrD, n) && (p % W != 0);
  } else {
    mb->mbAddrA = n - 1;
    mb->mbAddrB = n - W;
    mb->mbAddrC = n - W + 1;
    mb->mbAddrD = n - W - 1;
    // Addresses run on from row to row, so the column must be tested too. With W = 11 and n = 11,
    // address 10 exists and may share the slice, yet it ends the row above. B needs no such test.
    mb->mbAvailA = mb_available(mb->mbAddrA, n) && (n % W != 0);
    mb->mbAvailB = mb_available(mb->mbAddrB, n);
    mb->mbAvailC = mb_available(mb->mbAddrC, n) && ((n + 1) % W != 0);
    mb->mbAvailD = mb_available(mb->mbAddrD, n) && (n % W != 0);
  }

  if (mb->mbAvailA)
    mb->mb_left = &img->mb_data[mb->mbAddrA];
  if (mb->mbAvailB)
    mb->mb_up = &img->mb_data[mb->mbAddrB];
}

// MBAFF addresses count down a pair before moving right. With 11 macroblocks per row, address 25
// is the bottom of pair 12, giving x = 1 and y = 3.
void mb_address_to_position(int mb_addr, int *x, int *y)
{
  if (img->MbaffFrameFlag) {
    *x = (mb_addr / 2) % img->PicWidthInMbs;
    *y = 2 * ((mb_addr / 2) / img->PicWidthInMbs) + (mb_addr % 2);
  } else {
    *x = mb_addr % img->PicWidthInMbs;
    *y = mb_addr / img->PicWidthInMbs;
  }
}

void mb_address_to_pixel_position(int mb_addr, int *x, int *y)
{
  mb_address_to_position(mb_addr, x, y);
  *x *= 16;
  *y *= 16;
}

// Fills x, y and the picture position once the neighbour macroblock and its row yM are known.
static void finish_position(NeighbourPosition *pix, int xN, int yM, int is_luma, int maxW,
                            int maxH)
{
  // Outside the loop filter an unavailable neighbour leaves x, y, pos_x and pos_y untouched, so
  // callers must test available before reading them.
  if (!pix->available && !img->in_loop_filter)
    return;
  // Offsets wrap into the neighbour: for luma, -1 becomes 15 and 16 becomes 0.
  pix->x = (xN + maxW) % maxW;
  pix->y = (yM + maxH) % maxH;
  // In a field macroblock pos_y still counts rows as if the pair's two macroblocks were stacked,
  // not interleaved.
  mb_address_to_pixel_position(pix->mb_addr, &pix->pos_x, &pix->pos_y);
  if (is_luma) {
    pix->pos_x += pix->x;
    pix->pos_y += pix->y;
  } else {
    pix->pos_x = ((img->mb_cr_size_x * pix->pos_x) >> 4) + pix->x;
    pix->pos_y = ((img->mb_cr_size_y * pix->pos_y) >> 4) + pix->y;
  }
}

static void neighbour_size(int is_luma, int *maxW, int *maxH)
{
  if (is_luma) {
    *maxW = 16;
    *maxH = 16;
  } else {
    // finish_position takes remainders by these sizes, so chroma must not be requested for a
    // picture without it.
    assert(img->yuv_format != 0);
    *maxW = img->mb_cr_size_x;
    *maxH = img->mb_cr_size_y;
  }
}

void get_neighbour_frame(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix)
{
  int maxW, maxH;
  neighbour_size(is_luma, &maxW, &maxH);
  const Macroblock *mb = &img->mb_data[mb_addr];

  pix->available = 0;
  if (xN < 0) {
    if (yN < 0) {
      pix->mb_addr = mb->mbAddrD;
      pix->available = mb->mbAvailD;
    } else if (yN < maxH) {
      pix->mb_addr = mb->mbAddrA;
      pix->available = mb->mbAvailA;
    } else {
      // Positions below, or to the right at yN >= 0, stay unavailable and mb_addr is not set.
      return;
    }
  } else if (xN < maxW) {
    if (yN < 0) {
      pix->mb_addr = mb->mbAddrB;
      pix->available = mb->mbAvailB;
    } else if (yN < maxH) {
      pix->mb_addr = mb_addr;
      pix->available = 1;
    } else {
      return;
    }
  } else {
    if (yN < 0) {
      pix->mb_addr = mb->mbAddrC;
      pix->available = mb->mbAvailC;
    } else {
      return;
    }
  }
  finish_position(pix, xN, yN, is_luma, maxW, maxH);
}

void get_neighbour_mbaff(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix)
{
  int maxW, maxH;
  neighbour_size(is_luma, &maxW, &maxH);
  const Macroblock *mb = &img->mb_data[mb_addr];
  const int frame = !mb->mb_field;
  const int top = (mb_addr % 2) == 0;
  int yM = -1;

  pix->available = 0;
  if (yN > maxH - 1)
    return;
  if (xN > maxW - 1 && yN >= 0)
    return;

  if (xN < 0) {
    if (yN < 0) {
      if (frame && top) {
        pix->mb_addr = mb->mbAddrD + 1;
        pix->available = mb->mbAvailD;
        yM = yN;
      } else if (frame) {
        pix->mb_addr = mb->mbAddrA;
        pix->available = mb->mbAvailA;
        // The row above a bottom frame macroblock is row 15 of the left pair in luma. That is row
        // 15 of a top frame macroblock, or row 7 of the bottom field.
        if (mb->mbAvailA) {
          if (!img->mb_data[mb->mbAddrA].mb_field) {
            yM = yN;
          } else {
            pix->mb_addr++;
            yM = (yN + maxH) >> 1;
          }
        }
      } else if (top) {
        pix->mb_addr = mb->mbAddrD;
        pix->available = mb->mbAvailD;
        if (mb->mbAvailD) {
          if (!img->mb_data[mb->mbAddrD].mb_field) {
            pix->mb_addr++;
            // A top field macroblock continues the even rows of the frame pair above: yN = -1
            // gives -2, row 14 of its bottom macroblock.
            yM = 2 * yN;
          } else {
            yM = yN;
          }
        }
      } else {
        pix->mb_addr = mb->mbAddrD + 1;
        pix->available = mb->mbAvailD;
        yM = yN;
      }
    } else {  // 0 <= yN < maxH
      pix->mb_addr = mb->mbAddrA;
      pix->available = mb->mbAvailA;
      if (mb->mbAvailA) {
        const int left_frame = !img->mb_data[mb->mbAddrA].mb_field;
        if (frame) {
          if (left_frame) {
            if (!top)
              pix->mb_addr++;
            yM = yN;
          } else {
            // Even rows lie in the top field, odd rows in the bottom one. For a bottom frame
            // macroblock, luma yN = 5 is pair row 21, found at row (5 + 16) >> 1 = 10 of the
            // bottom field.
            pix->mb_addr += yN % 2;
            yM = top ? yN >> 1 : (yN + maxH) >> 1;
          }
        } else {
          if (left_frame) {
            // Field row yN is pair row 2 * yN + odd. In a bottom field macroblock, luma yN = 10 is
            // pair row 21, so row 5 of the lower frame macroblock.
            const int odd = top ? 0 : 1;
            if (yN < maxH / 2) {
              yM = 2 * yN + odd;
            } else {
              pix->mb_addr++;
              yM = 2 * yN + odd - maxH;
            }
          } else {
            if (!top)
              pix->mb_addr++;
            yM = yN;
          }
        }
      }
    }
  } else if (xN < maxW) {
    if (yN < 0) {
      if (frame && top) {
        pix->mb_addr = mb->mbAddrB;
        pix->available = mb->mbAvailB;
        yM = yN;
        // The deblocking filter takes the top field of a field pair above first.
        if (!(mb->mbAvailB && img->in_loop_filter == 1 && img->mb_data[mb->mbAddrB].mb_field))
          pix->mb_addr++;
      } else if (frame) {
        // The upper macroblock of the same pair lies directly above, so no availability test is
        // needed.
        pix->mb_addr = mb_addr - 1;
        pix->available = 1;
        yM = yN;
      } else if (top) {
        pix->mb_addr = mb->mbAddrB;
        pix->available = mb->mbAvailB;
        if (mb->mbAvailB) {
          if (!img->mb_data[mb->mbAddrB].mb_field) {
            pix->mb_addr++;
            yM = 2 * yN;
          } else {
            yM = yN;
          }
        }
      } else {
        pix->mb_addr = mb->mbAddrB + 1;
        pix->available = mb->mbAvailB;
        yM = yN;
      }
    } else if (yN == 0 && img->in_loop_filter == 2) {
      // In this filter mode row 0 maps to the last row of the pair above. mbAvailB is not
      // consulted, so the caller must know that pair exists.
      pix->mb_addr = mb->mbAddrB + 1;
      pix->available = 1;
      yM = -1;
    } else {
      pix->mb_addr = mb_addr;
      pix->available = 1;
      yM = yN;
    }
  } else {  // xN >= maxW, yN < 0
    if (frame && top) {
      pix->mb_addr = mb->mbAddrC + 1;
      pix->available = mb->mbAvailC;
      yM = yN;
    } else if (frame) {
      // The position falls in the pair to the right, which comes later in coding order.
      return;
    } else if (top) {
      pix->mb_addr = mb->mbAddrC;
      pix->available = mb->mbAvailC;
      if (mb->mbAvailC) {
        if (!img->mb_data[mb->mbAddrC].mb_field) {
          pix->mb_addr++;
          yM = 2 * yN;
        } else {
          yM = yN;
        }
      }
    } else {
      pix->mb_addr = mb->mbAddrC + 1;
      pix->available = mb->mbAvailC;
      yM = yN;
    }
  }
  finish_position(pix, xN, yM, is_luma, maxW, maxH);
}

void getNeighbour(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix)
{
  if (mb_addr < 0)
    report_error_and_exit("getNeighbour: invalid macroblock number", 100);
  if (img->MbaffFrameFlag)
    get_neighbour_mbaff(mb_addr, xN, yN, is_luma, pix);
  else
    get_neighbour_frame(mb_addr, xN, yN, is_luma, pix);
}

static void to_4x4_units(NeighbourPosition *pix)
{
  // Without this test the shifts would work on fields that finish_position may never have set.
  if (pix->available) {
    pix->x >>= 2;
    pix->y >>= 2;
    pix->pos_x >>= 2;
    pix->pos_y >>= 2;
  }
}

void get_neighbour_4x4_luma(int mb_addr, int block_x, int block_y, int xN, int yN,
                            NeighbourPosition *pix)
{
  // The block is given in 4x4 units but xN and yN in samples from its corner: block_x = 2 with xN
  // = -1 is sample 7, hence block column 1.
  getNeighbour(mb_addr, 4 * block_x + xN, 4 * block_y + yN, 1, pix);
  to_4x4_units(pix);
}

void get_neighbour_4x4_chroma(int mb_addr, int block_x, int block_y, int xN, int yN,
                              NeighbourPosition *pix)
{
  getNeighbour(mb_addr, 4 * block_x + xN, 4 * block_y + yN, 0, pix);
  to_4x4_units(pix);
}
