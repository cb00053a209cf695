// Services that decoder control calls but that other subsystems provide: reference lists,
// co-located motion, deblocking, the macroblock layer, concealment and CABAC. Until those
// modules exist, pending.cpp stands in for them; each declaration moves to its module's header
// when that module is built.
#pragma once

#include "global.h"
#include "parsetcommon.h"

// Reference lists of the current slice.
void init_lists(int currSliceType, int currPicStructure);
void init_mbaff_field_lists(void);
void reorder_ref_pic_list(StorablePicture **list, int *list_size, int num_ref_idx_lX_active_minus1,
                          int *remapping_of_pic_nums_idc, int *abs_diff_pic_num_minus1,
                          int *long_term_pic_idx);
void alloc_ref_pic_list_reordering_buffer(Slice *currSlice);
void free_ref_pic_list_reordering_buffer(Slice *currSlice);

// Co-located motion for direct prediction.
struct ColocatedParams;
extern ColocatedParams *Co_located;
ColocatedParams *alloc_colocated(int size_x, int size_y, int mb_adaptive_frame_field_flag);
void free_colocated(ColocatedParams *p);
void compute_colocated(ColocatedParams *p, StorablePicture **listX[6]);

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
