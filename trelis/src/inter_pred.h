// Motion-compensated prediction: quarter-sample luma interpolation, eighth-sample chroma
// interpolation, direct-mode blocks and weighted prediction of inter macroblocks.
#pragma once

#include "global.h"

#include <cstddef>

struct StorablePicture;

// 4x4 luma prediction from entry ref of list at quarter-sample position (x_pos, y_pos).
void predict_luma_block_qpel(int ref, StorablePicture **list, int x_pos, int y_pos, ImageState *img,
                             int block[4][4]);

void prepare_inter_macroblock(ImageState *img);
// The vertical offset, in chroma vector units, that the macroblock prepared last adds to its
// vectors into reference p: in 4:2:0, fields read from a field of the other parity.
int chroma_reference_offset(const StorablePicture *p);
// Until it is called again with null, the inter predictions go into rows ([row][column], the
// picture's own order, at the same offsets) instead of mb_pred.
void set_prediction_rows(imgpel (*rows)[16]);
// The same into the rows of a picture, stride samples apart from base (the macroblock's first
// sample) on, each sample clipped to its maximum as the picture takes it; null base ends it.
void set_prediction_target(imgpel *base, ptrdiff_t stride);
void predict_direct_spatial_refs(ImageState *img);

// The whole prediction of an inter macroblock, of luma (plane 0) or an extra plane, or of
// chroma component uv, into mb_pred or the rows set: the blocks that share a motion are
// predicted as one rectangle, which reads their reference samples once.
void predict_inter_macroblock(ImageState *img, int plane);
void predict_inter_chroma_macroblock(ImageState *img, int uv);
