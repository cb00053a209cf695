// Motion information of inter macroblocks: reference indices and vector differences, the
// motion-vector predictor, P_Skip motion and the motion of direct blocks.
#pragma once

#include <cstdint>

#include "global.h"
#include "mb_access.h"
#include "mbuffer.h"

// The parsers' view of the 4x4 luma block neighbours of macroblock mb_addr in a picture without
// MBAFF: get_neighbour_4x4_luma's answer, from the macroblock's own neighbour record and its
// first block (mb_block_x, mb_block_y) in the picture, for block offsets of -16 to 31 samples.
// The general query divides by the picture width on every call; the predictors ask three or
// four times per partition. Not for the deblocking filter, which also sees other slices.
struct FrameBlockNeighbours {
  const Macroblock *mb;
  int mb_addr;
  int mb_block_x, mb_block_y;
};

// Null when the picture is an MBAFF frame (or the filter is running): the general query then.
inline const FrameBlockNeighbours *frame_block_neighbours(ImageState *img, FrameBlockNeighbours *f)
{
  if (dec_picture->MbaffFrameFlag || img->in_loop_filter || img->current_mb_nr < 0)
    return nullptr;
  const int n = img->current_mb_nr, w = dec_picture->PicWidthInMbs;
  f->mb = &img->mb_data[n];
  f->mb_addr = n;
  f->mb_block_x = 4 * (n % w);
  f->mb_block_y = 4 * (n / w);
  return f;
}

inline void frame_block_neighbour(const FrameBlockNeighbours *f, int block_x, int block_y, int xN, int yN,
                                  NeighbourPosition *pix)
{
  const int x = 4 * block_x + xN, y = 4 * block_y + yN;
  const Macroblock *mb = f->mb;
  int addr = -1, available = 0;
  if (x < 0) {
    if (y < 0) {
      addr = mb->mbAddrD;
      available = mb->mbAvailD;
    } else if (y < 16) {
      addr = mb->mbAddrA;
      available = mb->mbAvailA;
    }
  } else if (x < 16) {
    if (y < 0) {
      addr = mb->mbAddrB;
      available = mb->mbAvailB;
    } else if (y < 16) {
      addr = f->mb_addr;
      available = 1;
    }
  } else if (y < 0) {
    addr = mb->mbAddrC;
    available = mb->mbAvailC;
  }
  pix->available = available;
  pix->mb_addr = addr;
  if (!available)
    return;
  // neighbours lie beside the macroblock itself, so their blocks continue its block grid
  pix->x = (x & 15) >> 2;
  pix->y = (y & 15) >> 2;
  pix->pos_x = f->mb_block_x + (x >> 2);
  pix->pos_y = f->mb_block_y + (y >> 2);
}

// frame_block_neighbour where f is given, get_neighbour_4x4_luma otherwise.
inline void block_neighbour(const FrameBlockNeighbours *f, int mb_addr, int block_x, int block_y, int xN, int yN,
                            NeighbourPosition *pix)
{
  if (f != nullptr)
    frame_block_neighbour(f, block_x, block_y, xN, yN, pix);
  else
    get_neighbour_4x4_luma(mb_addr, block_x, block_y, xN, yN, pix);
}

void read_motion_info(ImageState *img, DecoderOptions *inp);

void predict_motion_vector(ImageState *img, short *pred_x, short *pred_y, signed char ref, int list,
                           signed char ***ref_idx, short ****mv, int block_x, int block_y, int width,
                           int height);

// P_Skip: writes the skip vector, reference 0 and its identifier to the macroblock's blocks.
void set_p_skip_motion(ImageState *img);

// 0, or 2 / 4 for the top / bottom macroblock of a field pair in an MBAFF frame.
int current_list_offset(ImageState *img);

// The motion of a spatial direct block: its vectors, reference indices and their identifiers.
struct DirectBlockMotion {
  short mv[2][2];
  signed char ref[2];
  int64 id[2];
};
// Reference indices and 16x16 predictors of spatial direct mode for the current macroblock;
// with them the motion of its blocks whose co-located block is still (motion[0]) or moving
// (motion[1]), and the co-located rows that tell which (null where there was no co-located
// record when they were derived).
struct DirectSpatialRefs {
  signed char ref[2];
  short pmv[2][2];
  DirectBlockMotion motion[2];
  byte **moving_block;
  int row_base;
};
void derive_direct_spatial_refs(ImageState *img, DirectSpatialRefs *d);

// Direct motion of the 4x4 block in column i, row j of the current macroblock, written to
// dec_picture (vectors, reference indices, identifiers). spatial may be null in temporal mode.
void derive_direct_motion_4x4(ImageState *img, int i, int j, const DirectSpatialRefs *spatial);
