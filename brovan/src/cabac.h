// CABAC of the encoder: the context sets of a slice, their initialisation and model choice,
// and the writers of the macroblock-header and residual elements.
#pragma once

#include "biaenc.h"

struct SyntaxElement;
struct DataPartition;
struct Macroblock;

enum { CABAC_CATEGORIES = 22 };

struct MotionInfoContextSet {
  ContextModel mb_type_contexts[3][11];
  ContextModel b8_type_contexts[2][9];
  ContextModel mv_res_contexts[2][10];
  ContextModel ref_no_contexts[2][6];
  ContextModel delta_qp_contexts[4];
  ContextModel mb_aff_contexts[4];
  ContextModel transform_size_contexts[3];
};

struct TextureInfoContextSet {
  ContextModel ipr_contexts[2];
  ContextModel cipr_contexts[4];
  ContextModel cbp_contexts[3][4];
  ContextModel bcbp_contexts[CABAC_CATEGORIES][4];
  ContextModel map_contexts[CABAC_CATEGORIES][15];
  ContextModel last_contexts[CABAC_CATEGORIES][15];
  ContextModel one_contexts[CABAC_CATEGORIES][5];
  ContextModel abs_contexts[CABAC_CATEGORIES][5];
  ContextModel fld_map_contexts[CABAC_CATEGORIES][15];
  ContextModel fld_last_contexts[CABAC_CATEGORIES][15];
};

MotionInfoContextSet *create_contexts_MotionInfo(void);
TextureInfoContextSet *create_contexts_TextureInfo(void);
void release_contexts_MotionInfo(MotionInfoContextSet *set);
void release_contexts_TextureInfo(TextureInfoContextSet *set);

// Model choice and initialisation. The adaptive choice (ContextInitMethod 1) keeps its memory
// from create_context_memory to release_context_memory; without it the fixed model is used.
void create_context_memory(void);
void release_context_memory(void);
void select_context_model(void);
void store_context_models(void);
void copy_frame_field_context_models(int field_chosen);
void init_slice_contexts(void);
// The (m, n) table of a column (0 I, 1 + model) into the two sets.
void init_contexts_from_column(MotionInfoContextSet *mot, TextureInfoContextSet *tex, int column);

// The partition element writer of CABAC slices.
int cabac_write_syntax_element(SyntaxElement *se, DataPartition *dp);
void cabac_set_neighbour_mbs(void);
void cabac_reset_last_dquant(void);
extern int last_dquant;

// Element writers (write_fn of SyntaxElement).
void cabac_write_field_flag(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_skip_flag(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_transform8x8_flag(SyntaxElement *se, EncodingEnvironment *eep);
void writeMB_typeInfo_CABAC(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_sub_mb_type(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_intra_pred_mode(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_ref_idx(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_dquant(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_mvd(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_chroma_pred_mode(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_cbp(SyntaxElement *se, EncodingEnvironment *eep);
void cabac_write_cbp_bit(int b8, int bit, int cbp, Macroblock *mb, EncodingEnvironment *eep);

// Binarisations.
// An Intra 16x16-like mode 0..3 on the chroma-mode contexts: the first bin's context from the
// neighbour terms a and b, the rest truncated unary. The extra planes' own modes use it too.
void write_intra16_like_mode(EncodingEnvironment *eep, int v, int a, int b);
void cabac_write_unary(EncodingEnvironment *eep, unsigned value, ContextModel *ctx, int step);
void cabac_write_truncated_unary(EncodingEnvironment *eep, unsigned value, ContextModel *ctx, int step,
                                 unsigned max);
void cabac_write_exp_golomb_bypass(EncodingEnvironment *eep, unsigned value, int k);
void cabac_write_mvd_prefix_suffix(EncodingEnvironment *eep, unsigned value, ContextModel *ctx);

// Residual writers.
void cabac_write_run_level(SyntaxElement *se, EncodingEnvironment *eep);
// What cabac_write_run_level does with a nonzero level: it joins the block's list, no bits yet.
void cabac_collect_level(int level, int run);
void cabac_write_coded_block_flag(Macroblock *mb, EncodingEnvironment *eep, int category, int flag);
void cabac_write_significance_map(Macroblock *mb, EncodingEnvironment *eep, int category,
                                  const int *coeff, int count);
// last: the last position of coeff that may hold a level.
void cabac_write_levels(Macroblock *mb, EncodingEnvironment *eep, int category, const int *coeff,
                        int last);
void cabac_write_level_prefix_suffix(EncodingEnvironment *eep, unsigned value, ContextModel *ctx);
