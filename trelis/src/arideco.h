// The binary arithmetic decoder of CABAC slices.
#pragma once

#include "global.h"

void arideco_begin_decoding(DecodingEnvironment *dep, byte *code_buffer, int firstbyte, int *code_len,
                            int slice_type);
int arideco_decode_regular_bin(DecodingEnvironment *dep, ContextModel *ctx);
int arideco_decode_bypass_bin(DecodingEnvironment *dep);
int arideco_decode_terminate_bin(DecodingEnvironment *dep);
int arideco_count_read_bits(const DecodingEnvironment *dep);
void arideco_init_context_state(ImageState *img, ContextModel *ctx, const int mn[2]);
// The same initialisation for a given slice QP.
void arideco_init_context_qp(ContextModel *ctx, int m, int n, int slice_qp);
