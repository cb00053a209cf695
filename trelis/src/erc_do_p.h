// Temporal concealment: lost macroblocks of inter pictures copied from the first picture of
// reference list 0, or predicted with the best-matching vector of their neighbours.
#pragma once

#include "erc_api.h"

int ercConcealInterFrame(ErcPlanes *planes, ErcObject *object_list, int width, int height, ErcState *errorVar,
                         int chroma_format_idc);

// Order in which the k-th visited macroblock column is taken: 0, C - 1, 1, C - 2, ...
int erc_column_of_visit(int k, int C);

void ercCopyColocatedMb(ErcPlanes *planes, int m, ErcObject *object_list, int width);
void ercCopyFromReference(ErcPlanes *planes, int block, int width, int size);
void ercConcealMbByMotion(ErcPlanes *planes, imgpel *predMB, int m, ErcObject *object_list, const int flags[8],
                          int width, int height, int *yCondition);
void ercPredictMbForVector(ImageState *img, const int vector[3], int pixel_x, int pixel_y, imgpel *predMB);
void ercWritePrediction(int block, const imgpel *predMB, ErcPlanes *planes, int width, int size);
int ercBoundaryMismatch(const int flags[8], int block, const imgpel *predMB, imgpel **luma, int width, int size);

// 1 when entry ref of reference list 0 holds a picture to read; the concealment reads no other.
int erc_reference_usable(int ref);

// Set when the picture concealed last had a macroblock filled spatially for want of a
// reference picture.
extern int erc_spatial_fallback_used;
