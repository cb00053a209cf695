// Concealment state: per-picture conditions of the luma 8x8 blocks and of the two further
// planes, the runs of lost and received macroblocks, and the motion records that the inter
// concealment takes its candidate vectors from.
#pragma once

#include "global.h"

// Conditions of a condition entry; up to ERC_LOST needs concealment, from ERC_CONCEALED on an
// entry is a usable neighbour.
enum { ERC_NOT_CLASSIFIED = 0, ERC_LOST = 1, ERC_CONCEALED = 2, ERC_RECEIVED = 3 };

// Region modes of an ErcObject; from ERC_REGION_PER_BLOCK on the four records of a macroblock
// describe their own 8x8 blocks.
enum {
  ERC_REGION_COPY = 0,
  ERC_REGION_INTER = 1,
  ERC_REGION_INTRA = 2,
  ERC_REGION_PER_BLOCK = 3,
  ERC_REGION_COPY_8x8 = 4,
  ERC_REGION_INTER_8x8 = 5,
  ERC_REGION_INTRA_8x8 = 6,
};

struct ErcSegment {
  int first_mb;
  int last_mb;
  int corrupted;
};

struct ErcState {
  int mb_count;
  int segment_count;
  int *yCondition;
  int *uCondition;
  int *vCondition;
  ErcSegment *segments;
  int current_segment;
  int *prevFrameYCondition;
  int current_segment_corrupted;
  int corrupted_segment_count;
  int concealment_enabled;
};

struct ErcObject {
  uint8_t region_mode;
  int pixel_x;
  int pixel_y;
  int mv[3];   // x, y in quarter samples, reference index in list 0
};

struct ErcPlanes {
  imgpel **y_plane;
  imgpel **u_plane;   // absent in 4:0:0 pictures
  imgpel **v_plane;
};

extern ErcState *errorVar;
extern ErcObject *erc_object_list;

void ercInit(int width, int height, int enabled);
ErcState *ercOpen(void);
ErcState *ercReset(ErcState *errorVar, int mb_count, int segment_count);
void ercRelease(ErcState *errorVar);

void ercBeginSegment(int first_mb, int segment, ErcState *errorVar);
void ercEndSegment(int last_mb, int segment, ErcState *errorVar);
void ercFlagSegmentLost(int width, ErcState *errorVar);
void ercFlagSegmentReceived(int width, ErcState *errorVar);
// component 0 luma, 1 U, 2 V, negative all three
void ercSetMbConcealed(int mb, int component, int width, ErcState *errorVar);

// yCondition index of 8x8 block b (0..3, raster order) of macroblock mb in a picture `width`
// luma samples wide.
int erc_luma_block_index(int mb, int b, int width);


// Syntax element kinds (SE_*) lost in the picture being decoded, for the data-partition
// concealment of its slices: a kind marked lost is not read; residual of a lost kind is taken
// as absent. The record is cleared when a picture begins.
void lost_elements_clear(void);
// Marks the kind as lost, with the kinds that depend on it.
void lost_element_mark(int kind);
int lost_element_is_lost(int kind);
