// Services that decoder control calls but that other subsystems provide: reference lists,
// co-located motion, deblocking, the macroblock layer, concealment and CABAC. Until those
// modules exist, pending.cpp stands in for them; each declaration moves to its module's header
// when that module is built.
#pragma once

#include "global.h"
#include "parsetcommon.h"

// Reference lists and co-located motion have their modules.
#include "colocated.h"
#include "lists.h"

// Deblocking, the macroblock layer and the scaling lists have their modules.
#include "loopFilter.h"
#include "macroblock.h"
#include "transform.h"

void lost_element_mark(int kind);

// Concealment.
struct ErcState;
struct ErcObject {
  uint8_t region_mode;
  int pixel_x;
  int pixel_y;
  int mv[3];   // x, y in quarter samples, reference index
};
struct ErcPlanes {
  imgpel **y_plane;
  imgpel **u_plane;
  imgpel **v_plane;
};
extern ErcState *errorVar;
extern ErcObject *erc_object_list;
void ercInit(int pic_sizex, int pic_sizey, int flag);
void ercRelease(ErcState *errorVar);
ErcState *ercReset(ErcState *errorVar, int nOfMBs, int numOfSegments);
void ercBeginSegment(int currMBNum, int segment, ErcState *errorVar);
void ercEndSegment(int currMBNum, int segment, ErcState *errorVar);
void ercFlagSegmentLost(int picSizeX, ErcState *errorVar);
void ercFlagSegmentReceived(int picSizeX, ErcState *errorVar);
int ercConcealIntraFrame(ErcPlanes *planes, int picSizeX, int picSizeY, ErcState *errorVar);
int ercConcealInterFrame(ErcPlanes *planes, ErcObject *object_list, int picSizeX, int picSizeY,
                         ErcState *errorVar, int chroma_format_idc);

// CABAC has its modules.
#include "arideco.h"
#include "cabac.h"
