// CABAC slices: the context sets with their initialisation, and the syntax-element readers
// that the macroblock layer installs as read_fn.
#pragma once

#include "global.h"

MotionInfoContextSet *create_contexts_MotionInfo(void);
TextureInfoContextSet *create_contexts_TextureInfo(void);
void release_contexts_MotionInfo(MotionInfoContextSet *set);
void release_contexts_TextureInfo(TextureInfoContextSet *set);
void init_slice_contexts(ImageState *img);
void cabac_reset_last_dquant(void);
// The QP delta that the next mb_qp_delta's context sees, kept across the reading of elements
// that do not decide it (the extra planes' coded block patterns).
int cabac_last_dquant(void);
void cabac_restore_last_dquant(int value);
void cabac_set_neighbour_mbs(void);

// The partition reader of CABAC slices and the end-of-slice test.
void cabac_read_syntax_element(SyntaxElement *se, ImageState *img, DecoderOptions *inp, DataPartition *dp);
int cabac_startcode_follows(ImageState *img, DecoderOptions *inp, int eos_bit);

// Element readers (read_fn).
void cabac_read_skip_flag(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
void cabac_read_field_flag(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
void cabac_read_mb_type(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
void cabac_read_sub_mb_type(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
void cabac_read_transform8x8_flag(SyntaxElement *se, DecoderOptions *inp, ImageState *img,
                                  DecodingEnvironment *dep);
void cabac_read_intra_pred_mode(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
void cabac_read_chroma_pred_mode(SyntaxElement *se, DecoderOptions *inp, ImageState *img,
                                 DecodingEnvironment *dep);
// The Intra_16x16-like mode 0..3 on the chroma-mode contexts: the first bin's context from the
// neighbour terms a and b, the rest truncated unary. The extra planes' own modes read it too.
int read_chroma_like_mode(ImageState *img, DecodingEnvironment *dep, int a, int b);
void cabac_read_ref_idx(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
// The first bin's context increment of an mvd from its neighbours' absMvdComp as stored, each
// with the scaling of its vertical component: 1 doubles, -1 halves, 0 none.
int mvd_context_increment(int left, int left_scale, int up, int up_scale);
void cabac_read_mvd(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
void cabac_read_dquant(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
void cabac_read_cbp(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
void cabac_read_run_level(SyntaxElement *se, DecoderOptions *inp, ImageState *img, DecodingEnvironment *dep);
// A whole residual block of CABAC block type t (the pairs cabac_read_run_level hands out one by
// one): levels and runs in scanning order; returns their count, which exceeds capacity (with
// nothing stored) only for a block type larger than the caller's store.
int cabac_read_residual_block(ImageState *img, DecodingEnvironment *dep, int t, int *levels, int *runs,
                              int capacity);

// The MBAFF look-ahead of a skipped top macroblock.
int cabac_peek_bottom_mb_skip_and_field(SyntaxElement *se, ImageState *img, DecoderOptions *inp,
                                        DataPartition *dp);

// Binarisations on one engine.
int cabac_read_unary(DecodingEnvironment *dep, ContextModel *ctx, int step);
int cabac_read_truncated_unary(DecodingEnvironment *dep, ContextModel *ctx, int step, int max);
int cabac_read_exp_golomb_bypass(DecodingEnvironment *dep, int k);
int cabac_read_level_prefix_suffix(DecodingEnvironment *dep, ContextModel *ctx);
int cabac_read_mvd_prefix_suffix(DecodingEnvironment *dep, ContextModel *ctx, int max_increment);
