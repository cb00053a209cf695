#include "mb_access.h"

#include "mbuffer.h"

int mb_available(int mb_addr, int current_mb_addr)
{
  if (mb_addr < 0 || mb_addr > dec_picture->PicSizeInMbs - 1)
    return 0;
  // While deblocking, macroblocks of other slices count: the filter has its own slice rule.
  if (img->in_loop_filter == 0 && img->mb_data[mb_addr].slice_nr != img->mb_data[current_mb_addr].slice_nr)
    return 0;
  return 1;
}

// pos % w for the macroblock (or pair) number pos: decoding and the filter behind it set up the
// neighbours of runs of consecutive numbers (each pair number twice in MBAFF frames), and the
// column stays or steps on from the last one without a division.
static inline int grid_column(int pos, int w)
{
  static int last_pos = -1, last_w = 0, last_column = 0;
  if (pos >= 0 && w == last_w && (pos == last_pos || pos == last_pos + 1)) {
    if (pos != last_pos && ++last_column == w)
      last_column = 0;
  } else {
    last_column = pos % w;
    last_w = w;
  }
  last_pos = pos;
  return last_column;
}

void set_mb_neighbours(void)
{
  int n = img->current_mb_nr;
  int w = dec_picture->PicWidthInMbs;
  Macroblock *mb = &img->mb_data[n];

  mb->mb_up = nullptr;
  mb->mb_left = nullptr;

  // the four addresses and availabilities are formed in registers and stored once: the record's
  // line is often not in the cache yet, and reading a field back waits for it
  int col_pos;   // the macroblock (or pair) number whose column decides the edge tests
  int addr_a, addr_b, addr_c, addr_d;
  if (dec_picture->MbaffFrameFlag) {
    int p = n / 2;
    addr_a = 2 * (p - 1);
    addr_b = 2 * (p - w);
    addr_c = 2 * (p - w + 1);
    addr_d = 2 * (p - w - 1);
    col_pos = p;
  } else {
    addr_a = n - 1;
    addr_b = n - w;
    addr_c = n - w + 1;
    addr_d = n - w - 1;
    col_pos = n;
  }
  // mb_available for the four, with what they share looked up once
  const int size = dec_picture->PicSizeInMbs;
  const int any_slice = img->in_loop_filter != 0;
  const int slice = mb->slice_nr;
  const Macroblock *mbs = img->mb_data;
  auto available = [&](int addr) {
    return addr >= 0 && addr < size && (any_slice || mbs[addr].slice_nr == slice);
  };
  const int column = grid_column(col_pos, w);
  const int avail_a = column != 0 && available(addr_a);
  const int avail_b = available(addr_b);
  const int avail_c = column + 1 != w && available(addr_c);
  const int avail_d = column != 0 && available(addr_d);
  mb->mbAddrA = addr_a;
  mb->mbAddrB = addr_b;
  mb->mbAddrC = addr_c;
  mb->mbAddrD = addr_d;
  mb->mbAvailA = avail_a;
  mb->mbAvailB = avail_b;
  mb->mbAvailC = avail_c;
  mb->mbAvailD = avail_d;
}

void mb_address_to_position(int mb_addr, int *x, int *y)
{
  int w = dec_picture->PicWidthInMbs;
  if (dec_picture->MbaffFrameFlag) {
    *x = (mb_addr / 2) % w;
    *y = 2 * ((mb_addr / 2) / w) + (mb_addr % 2);
  } else {
    *x = mb_addr % w;
    *y = mb_addr / w;
  }
}

void mb_address_to_pixel_position(int mb_addr, int *x, int *y)
{
  mb_address_to_position(mb_addr, x, y);
  *x *= 16;
  *y *= 16;
}

// (v + size) % size, without a division for the positions next to a macroblock.
static inline int wrap(int v, int size)
{
  if (v >= -size && v < 0)
    return v + size;
  if (v >= 0 && v < size)
    return v;
  if (v >= size && v < 2 * size)
    return v - size;
  return (v + size) % size;
}

// wrap(v, size) for a power of two size: (v + size) % size keeps v's low bits from -size on.
template <int SIZE>
static inline int wrap_pow2(int v)
{
  static_assert((SIZE & (SIZE - 1)) == 0, "a power of two");
  return v >= -SIZE ? (v & (SIZE - 1)) : (v + SIZE) % SIZE;
}

// v / (16 / size): a chroma position from a luma one (size 8 halves it).
static inline int to_chroma(int v, int size)
{
  if (size == 16)
    return v;
  if (size == 8 && v >= 0)
    return v >> 1;
  return v / (16 / size);
}

static void fill_positions(NeighbourPosition *pix, int xN, int yM, int is_luma, int maxW, int maxH)
{
  pix->x = wrap(xN, maxW);
  pix->y = wrap(yM, maxH);
  mb_address_to_pixel_position(pix->mb_addr, &pix->pos_x, &pix->pos_y);
  if (is_luma) {
    pix->pos_x += pix->x;
    pix->pos_y += pix->y;
  } else {
    pix->pos_x = to_chroma(pix->pos_x, img->mb_cr_size_x) + pix->x;
    pix->pos_y = to_chroma(pix->pos_y, img->mb_cr_size_y) + pix->y;
  }
}

static void plane_size(int is_luma, int *maxW, int *maxH)
{
  if (is_luma) {
    *maxW = 16;
    *maxH = 16;
  } else {
    *maxW = img->mb_cr_size_x;
    *maxH = img->mb_cr_size_y;
  }
}

// The macroblock of frame neighbour position (xN, yN) of macroblock mb_addr and whether it is
// available; no macroblock (-1) below or right of it.
static inline void frame_neighbour_mb(const Macroblock *mb, int mb_addr, int xN, int yN, int maxW, int maxH,
                                      NeighbourPosition *pix)
{
  pix->available = 0;
  pix->mb_addr = -1;
  if (xN < 0) {
    if (yN < 0) {
      pix->mb_addr = mb->mbAddrD;
      pix->available = mb->mbAvailD;
    } else if (yN < maxH) {
      pix->mb_addr = mb->mbAddrA;
      pix->available = mb->mbAvailA;
    }
  } else if (xN < maxW) {
    if (yN < 0) {
      pix->mb_addr = mb->mbAddrB;
      pix->available = mb->mbAvailB;
    } else if (yN < maxH) {
      pix->mb_addr = mb_addr;
      pix->available = 1;
    }
  } else if (yN < 0) {
    pix->mb_addr = mb->mbAddrC;
    pix->available = mb->mbAvailC;
  }
}

void get_neighbour_frame(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix)
{
  Macroblock *mb = &img->mb_data[mb_addr];
  int maxW, maxH;
  plane_size(is_luma, &maxW, &maxH);

  frame_neighbour_mb(mb, mb_addr, xN, yN, maxW, maxH, pix);

  // The deblocking filter asks for positions across slice edges as well; only addresses
  // inside the picture have positions.
  if (pix->available || (img->in_loop_filter && pix->mb_addr >= 0 &&
                         pix->mb_addr < dec_picture->PicSizeInMbs))
    fill_positions(pix, xN, yN, is_luma, maxW, maxH);
}

// get_neighbour_frame for a plane whose macroblocks hold W x H samples, known when compiled.
template <int W, int H>
static void frame_neighbour(int mb_addr, int xN, int yN, NeighbourPosition *pix)
{
  const int w = dec_picture->PicWidthInMbs;
  if ((unsigned)xN < (unsigned)W && (unsigned)yN < (unsigned)H) {   // inside the macroblock
    pix->available = 1;
    pix->mb_addr = mb_addr;
    pix->x = xN;
    pix->y = yN;
    pix->pos_x = W * (mb_addr % w) + xN;
    pix->pos_y = H * (mb_addr / w) + yN;
    return;
  }
  frame_neighbour_mb(&img->mb_data[mb_addr], mb_addr, xN, yN, W, H, pix);
  const int a = pix->mb_addr;
  if (!(pix->available || (img->in_loop_filter && a >= 0 && a < dec_picture->PicSizeInMbs)))
    return;
  // Only addresses inside the picture come here.
  pix->x = wrap_pow2<W>(xN);
  pix->y = wrap_pow2<H>(yN);
  pix->pos_x = W * (a % w) + pix->x;
  pix->pos_y = H * (a / w) + pix->y;
}

// Field flag of the neighbouring pair X (its top macroblock); tested only when available.
static inline int pair_field(int x)
{
  return img->mb_data[x].mb_field;
}

// The steps below name the neighbouring macroblock of sample (xN, yN) of an MBAFF pair member
// in one region around it and give the row inside that macroblock; a tested pair that is
// missing keeps yN. have_addr is set when an address was named (positions may be filled).

// Above and to the left: xN < 0, yN < 0.
static inline int neighbour_above_left_mbaff(const Macroblock *mb, int curr_field, int top, int yN, int maxH,
                                             NeighbourPosition *pix, int *have_addr)
{
  int yM = yN;
  if (!curr_field) {
    if (top) {
      pix->mb_addr = mb->mbAddrD + 1;
      pix->available = mb->mbAvailD;
      yM = yN;
      *have_addr = 1;
    } else {
      pix->mb_addr = mb->mbAddrA;
      pix->available = mb->mbAvailA;
      *have_addr = 1;
      if (mb->mbAvailA) {
        if (!pair_field(mb->mbAddrA)) {
          yM = yN;
        } else {
          pix->mb_addr++;
          yM = (yN + maxH) >> 1;
        }
      }
    }
  } else {
    if (top) {
      pix->mb_addr = mb->mbAddrD;
      pix->available = mb->mbAvailD;
      *have_addr = 1;
      if (mb->mbAvailD) {
        if (!pair_field(mb->mbAddrD)) {
          pix->mb_addr++;
          yM = 2 * yN;
        } else {
          yM = yN;
        }
      }
    } else {
      pix->mb_addr = mb->mbAddrD + 1;
      pix->available = mb->mbAvailD;
      yM = yN;
      *have_addr = 1;
    }
  }
  return yM;
}

// To the left: xN < 0, 0 <= yN < maxH.
static inline int neighbour_left_mbaff(const Macroblock *mb, int curr_field, int top, int yN, int maxH,
                                       NeighbourPosition *pix, int *have_addr)
{
  int yM = yN;
  pix->mb_addr = mb->mbAddrA;
  pix->available = mb->mbAvailA;
  *have_addr = 1;
  if (mb->mbAvailA) {
    int a_field = pair_field(mb->mbAddrA);
    if (!curr_field) {
      if (top) {
        if (!a_field) {
          yM = yN;
        } else {
          if (yN % 2 != 0)
            pix->mb_addr++;
          yM = yN >> 1;
        }
      } else {
        if (!a_field) {
          pix->mb_addr++;
          yM = yN;
        } else {
          if (yN % 2 != 0)
            pix->mb_addr++;
          yM = (yN + maxH) >> 1;
        }
      }
    } else {
      if (top) {
        if (!a_field) {
          if (yN < maxH / 2) {
            yM = yN << 1;
          } else {
            pix->mb_addr++;
            yM = (yN << 1) - maxH;
          }
        } else {
          yM = yN;
        }
      } else {
        if (!a_field) {
          if (yN < maxH / 2) {
            yM = (yN << 1) + 1;
          } else {
            pix->mb_addr++;
            yM = (yN << 1) + 1 - maxH;
          }
        } else {
          pix->mb_addr++;
          yM = yN;
        }
      }
    }
  }
  return yM;
}

// Above: 0 <= xN < maxW, yN < 0.
static inline int neighbour_above_mbaff(const Macroblock *mb, int mb_addr, int curr_field, int top, int yN,
                                       NeighbourPosition *pix, int *have_addr)
{
  int yM = yN;
  if (!curr_field) {
    if (top) {
      pix->mb_addr = mb->mbAddrB;
      pix->available = mb->mbAvailB;
      *have_addr = 1;
      if (mb->mbAvailB) {
        // the deblocking filter reaches the top field macroblock of a field pair above
        if (!(img->in_loop_filter == 1 && pair_field(mb->mbAddrB)))
          pix->mb_addr++;
        yM = yN;
      }
    } else {
      pix->mb_addr = mb_addr - 1;
      pix->available = 1;
      yM = yN;
      *have_addr = 1;
    }
  } else {
    if (top) {
      pix->mb_addr = mb->mbAddrB;
      pix->available = mb->mbAvailB;
      *have_addr = 1;
      if (mb->mbAvailB) {
        if (!pair_field(mb->mbAddrB)) {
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
      *have_addr = 1;
    }
  }
  return yM;
}

// Inside the macroblock, where the deblocking filter may also ask for the pair above.
static inline int neighbour_inside_mbaff(const Macroblock *mb, int mb_addr, int yN, NeighbourPosition *pix,
                                         int *have_addr)
{
  int yM = yN;
  if (yN == 0 && img->in_loop_filter == 2) {
    // second upper edge of a frame macroblock under a field pair: the bottom field
    // macroblock of the upper pair, at its last row
    pix->mb_addr = mb->mbAddrB + 1;
    pix->available = 1;
    yM = yN - 1;
  } else {
    pix->mb_addr = mb_addr;
    pix->available = 1;
    yM = yN;
  }
  *have_addr = 1;
  return yM;
}

// Above and to the right: xN > maxW - 1, yN < 0.
static inline int neighbour_above_right_mbaff(const Macroblock *mb, int curr_field, int top, int yN,
                                              NeighbourPosition *pix, int *have_addr)
{
  int yM = yN;
  if (!curr_field) {
    if (top) {
      pix->mb_addr = mb->mbAddrC + 1;
      pix->available = mb->mbAvailC;
      yM = yN;
      *have_addr = 1;
    } else {
      pix->available = 0;
    }
  } else {
    if (top) {
      pix->mb_addr = mb->mbAddrC;
      pix->available = mb->mbAvailC;
      *have_addr = 1;
      if (mb->mbAvailC) {
        if (!pair_field(mb->mbAddrC)) {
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
      *have_addr = 1;
    }
  }
  return yM;
}

void get_neighbour_mbaff(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix)
{
  Macroblock *mb = &img->mb_data[mb_addr];
  int maxW, maxH;
  plane_size(is_luma, &maxW, &maxH);

  pix->available = 0;
  pix->mb_addr = -1;
  if (yN > maxH - 1)
    return;
  if (xN > maxW - 1 && yN >= 0)
    return;

  int curr_field = mb->mb_field;
  int top = (mb_addr % 2 == 0);
  int yM;              // row inside the chosen macroblock
  int have_addr = 0;   // a macroblock address was named (positions may be filled)

  if (xN < 0) {
    if (yN < 0)
      yM = neighbour_above_left_mbaff(mb, curr_field, top, yN, maxH, pix, &have_addr);
    else
      yM = neighbour_left_mbaff(mb, curr_field, top, yN, maxH, pix, &have_addr);
  } else if (xN < maxW) {
    if (yN < 0)
      yM = neighbour_above_mbaff(mb, mb_addr, curr_field, top, yN, pix, &have_addr);
    else
      yM = neighbour_inside_mbaff(mb, mb_addr, yN, pix, &have_addr);
  } else {
    yM = neighbour_above_right_mbaff(mb, curr_field, top, yN, pix, &have_addr);
  }

  // Unavailable tested pairs give no row; only addresses inside the picture get positions.
  if (pix->available || (img->in_loop_filter && have_addr && pix->mb_addr >= 0 &&
                         pix->mb_addr < dec_picture->PicSizeInMbs))
    fill_positions(pix, xN, yM, is_luma, maxW, maxH);
}

// get_neighbour_mbaff for a plane whose macroblocks hold W x H samples, known when compiled: the
// deblocking filter of MBAFF frames asks for every sample of every edge. mb_addr is not negative.
template <int W, int H>
static void mbaff_neighbour(int mb_addr, int xN, int yN, NeighbourPosition *pix)
{
  const int w = dec_picture->PicWidthInMbs;
  if ((unsigned)xN < (unsigned)W && (unsigned)yN < (unsigned)H && !(yN == 0 && img->in_loop_filter == 2)) {
    // inside the macroblock, as neighbour_inside_mbaff finds it: the inner edges' queries
    const int pair = mb_addr >> 1;
    pix->available = 1;
    pix->mb_addr = mb_addr;
    pix->x = xN;
    pix->y = yN;
    pix->pos_x = W * (pair % w) + xN;
    pix->pos_y = H * (2 * (pair / w) + (mb_addr & 1)) + yN;
    return;
  }
  const Macroblock *mb = &img->mb_data[mb_addr];
  pix->available = 0;
  pix->mb_addr = -1;
  if (yN > H - 1 || (xN > W - 1 && yN >= 0))
    return;
  const int curr_field = mb->mb_field;
  const int top = (mb_addr & 1) == 0;
  int yM;
  int have_addr = 0;
  if (xN < 0) {
    if (yN < 0)
      yM = neighbour_above_left_mbaff(mb, curr_field, top, yN, H, pix, &have_addr);
    else
      yM = neighbour_left_mbaff(mb, curr_field, top, yN, H, pix, &have_addr);
  } else if (xN < W) {
    if (yN < 0)
      yM = neighbour_above_mbaff(mb, mb_addr, curr_field, top, yN, pix, &have_addr);
    else
      yM = neighbour_inside_mbaff(mb, mb_addr, yN, pix, &have_addr);
  } else {
    yM = neighbour_above_right_mbaff(mb, curr_field, top, yN, pix, &have_addr);
  }
  const int a = pix->mb_addr;
  if (!(pix->available || (img->in_loop_filter && have_addr && a >= 0 && a < dec_picture->PicSizeInMbs)))
    return;
  if (a < 0) {   // a pair above the picture, which only a damaged stream names
    fill_positions(pix, xN, yM, W == 16 && H == 16, W, H);
    return;
  }
  // The pair's column and row, and the macroblock's row inside the pair: a position in samples
  // of this plane without the luma detour.
  const int pair = a >> 1;
  pix->x = wrap_pow2<W>(xN);
  pix->y = wrap_pow2<H>(yM);
  pix->pos_x = W * (pair % w) + pix->x;
  pix->pos_y = H * (2 * (pair / w) + (a & 1)) + pix->y;
}

void getNeighbour(int mb_addr, int xN, int yN, int is_luma, NeighbourPosition *pix)
{
  if (mb_addr < 0)
    report_error_and_exit("getNeighbour: invalid macroblock number", 100);
  const int w = is_luma ? 16 : img->mb_cr_size_x, h = is_luma ? 16 : img->mb_cr_size_y;
  if (!dec_picture->MbaffFrameFlag) {
    if (w == 16 && h == 16)
      frame_neighbour<16, 16>(mb_addr, xN, yN, pix);
    else if (w == 8 && h == 8)
      frame_neighbour<8, 8>(mb_addr, xN, yN, pix);
    else if (w == 8 && h == 16)
      frame_neighbour<8, 16>(mb_addr, xN, yN, pix);
    else
      get_neighbour_frame(mb_addr, xN, yN, is_luma, pix);
    return;
  }
  if (w == 16 && h == 16)
    mbaff_neighbour<16, 16>(mb_addr, xN, yN, pix);
  else if (w == 8 && h == 8)
    mbaff_neighbour<8, 8>(mb_addr, xN, yN, pix);
  else if (w == 8 && h == 16)
    mbaff_neighbour<8, 16>(mb_addr, xN, yN, pix);
  else
    get_neighbour_mbaff(mb_addr, xN, yN, is_luma, pix);
}

static void to_block_units(NeighbourPosition *pix)
{
  if (pix->available) {
    pix->x /= 4;
    pix->y /= 4;
    pix->pos_x /= 4;
    pix->pos_y /= 4;
  }
}

void get_neighbour_4x4_luma(int mb_addr, int block_x, int block_y, int xN, int yN,
                            NeighbourPosition *pix)
{
  const int x = 4 * block_x + xN, y = 4 * block_y + yN;
  if (dec_picture->MbaffFrameFlag || mb_addr < 0 || x < -16 || y < -16) {
    getNeighbour(mb_addr, x, y, 1, pix);
    to_block_units(pix);
    return;
  }
  // get_neighbour_frame for luma, in 4x4 block units at once
  frame_neighbour_mb(&img->mb_data[mb_addr], mb_addr, x, y, 16, 16, pix);
  if (!pix->available && !(img->in_loop_filter && pix->mb_addr >= 0 && pix->mb_addr < dec_picture->PicSizeInMbs))
    return;
  // x and y lie in -16 .. 31 here, where (v + 16) % 16 keeps the low four bits; the address
  // named is not negative, so every value is, and the block units are shifts.
  const int w = dec_picture->PicWidthInMbs;
  const int mb_x = pix->mb_addr % w, mb_y = pix->mb_addr / w;
  const int sx = x & 15, sy = y & 15;
  if (pix->available) {
    pix->x = sx >> 2;
    pix->y = sy >> 2;
    pix->pos_x = 4 * mb_x + pix->x;
    pix->pos_y = 4 * mb_y + pix->y;
  } else {   // positions for the deblocking filter stay in samples
    pix->x = sx;
    pix->y = sy;
    pix->pos_x = 16 * mb_x + sx;
    pix->pos_y = 16 * mb_y + sy;
  }
}

void get_neighbour_4x4_chroma(int mb_addr, int block_x, int block_y, int xN, int yN,
                              NeighbourPosition *pix)
{
  getNeighbour(mb_addr, 4 * block_x + xN, 4 * block_y + yN, 0, pix);
  to_block_units(pix);
}
