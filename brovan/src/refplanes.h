// Quarter-sample reference planes: every quarter-sample luma position of a reference picture
// computed once, with a border of four full samples, plus a flat copy of the full samples.
#pragma once

#include "../../common/defines.h"

struct StorablePicture;

// imgY -> imgY_qpel and imgY_11 (and the weighted copies' storage when weighting may be used).
void build_quarter_pel_luma(StorablePicture *p);
// luma_add plane 1 (imgUV[0]) -> imgAD1_qpel, imgAD1_11; plane 2 (imgUV[1]) -> imgAD2_*.
void build_quarter_pel_luma_add1(StorablePicture *p);
void build_quarter_pel_luma_add2(StorablePicture *p);
// dest[y * size_x + x] = plane[4y + 16][4x + 16].
void copy_full_samples(imgpel **plane, imgpel *dest, int size_x, int size_y);
