/*
 * Codes syntax elements with context-adaptive binary arithmetic coding: a writer turns a value
 * into bins, picks a context model for them from the left and upper neighbours, and hands them to
 * the arithmetic coder. Before a slice, select_context_model chooses the initial model and
 * init_slice_contexts loads it; after it, store_context_models can remember which model would have
 * suited the slice best. cabac_set_neighbour_mbs must run for a macroblock before its elements are
 * written. Residual levels gather in static buffers until a terminating element writes the whole
 * block, so just one block can be in progress at a time.
 */
#include "cabac.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/cabac_tables.h"
#include "../../common/fatal.h"
#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "slice.h"
#include "vlc.h"

// Copy of prev_delta_qp from the macroblock whose QP difference was written last. The context
// choice in cabac_write_dquant reads the macroblock field and not this copy.
int last_dquant = 0;

// The set comes back zeroed and must be filled by init_contexts_from_column before coding. The
// caller owns it and returns it through release_contexts_MotionInfo; running out of memory ends
// the program.
MotionInfoContextSet *create_contexts_MotionInfo(void)
{
  MotionInfoContextSet *s = (MotionInfoContextSet *)calloc(1, sizeof(MotionInfoContextSet));
  if (s == nullptr)
    exit_out_of_memory("create_contexts_MotionInfo: enco_ctx");
  return s;
}

TextureInfoContextSet *create_contexts_TextureInfo(void)
{
  TextureInfoContextSet *s = (TextureInfoContextSet *)calloc(1, sizeof(TextureInfoContextSet));
  if (s == nullptr)
    exit_out_of_memory("create_contexts_TextureInfo: enco_ctx");
  return s;
}

void release_contexts_MotionInfo(MotionInfoContextSet *set)
{
  free(set);
}

void release_contexts_TextureInfo(TextureInfoContextSet *set)
{
  free(set);
}

// ---------------------------------------------------------------------------------------------
// Initialisation and model choice

static void init_array(ContextModel *ctx, const int (*mn)[2], int count)
{
  for (int i = 0; i < count; i++)
    arienco_init_context(&ctx[i], mn[i]);
}

// Treats an array of whatever dimensions as one flat run of contexts. The count comes from sizeof,
// so dst has to be a real array member, not a pointer, and src must have the same shape.
#define INIT_ARRAY(dst, src) \
  init_array((ContextModel *)(dst), (const int(*)[2])(src), (int)(sizeof(dst) / sizeof(ContextModel)))

void init_contexts_from_column(MotionInfoContextSet *mot, TextureInfoContextSet *tex, int column)
{
  context_journal_forget();   // no restore may put back contexts of before
  const CabacInitColumn &t = cabac_init_columns[column];
  INIT_ARRAY(mot->mb_type_contexts, t.mb_type);
  INIT_ARRAY(mot->b8_type_contexts, t.sub_mb_type);
  INIT_ARRAY(mot->mv_res_contexts, t.mvd);
  INIT_ARRAY(mot->ref_no_contexts, t.ref_idx);
  INIT_ARRAY(mot->delta_qp_contexts, t.qp_delta);
  INIT_ARRAY(mot->mb_aff_contexts, t.field);
  INIT_ARRAY(mot->transform_size_contexts, t.transform_size);
  INIT_ARRAY(tex->ipr_contexts, t.intra_mode);
  INIT_ARRAY(tex->cipr_contexts, t.chroma_mode);
  INIT_ARRAY(tex->cbp_contexts, t.cbp);
  INIT_ARRAY(tex->bcbp_contexts, t.cbf);
  INIT_ARRAY(tex->map_contexts, t.sig);
  INIT_ARRAY(tex->last_contexts, t.last);
  INIT_ARRAY(tex->one_contexts, t.level_one);
  INIT_ARRAY(tex->abs_contexts, t.level_abs);
  INIT_ARRAY(tex->fld_map_contexts, t.field_sig);
  INIT_ARRAY(tex->fld_last_contexts, t.field_last);
}

// Adaptive model memory: per picture kind (frame, field, unused), slice type and slice slot.
static int ***model_initialized = nullptr;
// The remembered cabac_init_idc, 0 to 2. An entry has meaning only where model_initialized is set
// at the same indices.
static int ***model_stored = nullptr;
static int model_slots = 0;
// Probability that a bin is 0, over one scale of 128 steps that joins both values of the most
// probable symbol; model_lg holds its base-2 logarithm. Index 127 - f gives the probability of a
// 1.
static double model_p[128];
static double model_lg[128];

// Macroblocks covered by one memory slot: the slice length when slices have a fixed number of
// macroblocks, otherwise the whole picture, which leaves one slot.
static int slot_size(void)
{
  return input->SliceMode == 1 && input->SliceArgument > 0 ? input->SliceArgument : img->FrameSizeInMbs;
}

// Needs the picture size in img. An earlier memory is released first, so the call can be repeated.
// The slot count rounds up: 396 macroblocks in slices of 100 give 4 slots, the last one partly
// filled.
void create_context_memory(void)
{
  release_context_memory();
  const int n = slot_size();
  model_slots = n > 0 ? (img->FrameSizeInMbs + n - 1) / n : 1;
  if (model_slots < 1)
    model_slots = 1;
  if (get_mem3Dint(&model_initialized, 3, 4, model_slots) <= 0 || model_initialized == nullptr)
    exit_out_of_memory("create_context_memory: initialized");
  if (get_mem3Dint(&model_stored, 3, 4, model_slots) <= 0 || model_stored == nullptr)
    exit_out_of_memory("create_context_memory: model_number");
  // Per-state factor that takes the probability of the less probable symbol from 0.5 in state 0
  // down to 0.01875 in state 63.
  const double a = pow(0.01875 / 0.5, 1.0 / 63.0);
  // The upper half is for contexts whose probable symbol is 1, where a 0 has the small
  // probability; the lower half mirrors it for probable symbol 0. State 0 therefore sits at 63 and
  // 64, both 0.5, and the ends are near certainty.
  for (int st = 0; st < 64; st++) {
    model_p[64 + st] = floor(0.5 * pow(a, st) * 1e6 + 0.5) / 1e6;
    model_p[63 - st] = 1.0 - model_p[64 + st];
  }
  for (int k = 0; k < 128; k++)
    model_lg[k] = log2(model_p[k]);
}

// The null pointers left behind also tell the selecting, storing and copying functions that there
// is no memory, so they fall back or do nothing.
void release_context_memory(void)
{
  if (model_initialized != nullptr)
    free_mem3Dint(model_initialized, 3);
  if (model_stored != nullptr)
    free_mem3Dint(model_stored, 3);
  model_initialized = model_stored = nullptr;
  model_slots = 0;
}

// The bound keeps a start address past the last slot inside the arrays.
static int current_slot(void)
{
  const int k = img->currentSlice->start_mb_nr / slot_size();
  return k < model_slots ? k : model_slots - 1;
}

void select_context_model(void)
{
  if (img->type == I_SLICE || img->type == SI_SLICE) {
    img->cabac_init_idc = 0;
    return;
  }
  if (input->ContextInitMethod == 0 || model_initialized == nullptr || img->type > SP_SLICE) {
    img->cabac_init_idc = input->FixedModelNumber;
    return;
  }
  // Takes the model of the same slot, picture kind and slice type if one was stored, else that of
  // the slot before it, else 0.
  const int s = img->field_picture ? 1 : 0, t = img->type, k = current_slot();
  if (model_initialized[s][t][k])
    img->cabac_init_idc = model_stored[s][t][k];
  else if (k > 0 && model_initialized[s][t][k - 1])
    img->cabac_init_idc = model_stored[s][t][k - 1];
  else
    img->cabac_init_idc = 0;
}

enum { MOTION_CONTEXTS = sizeof(MotionInfoContextSet) / sizeof(ContextModel),
       TEXTURE_CONTEXTS = sizeof(TextureInfoContextSet) / sizeof(ContextModel) };
// model_cost walks a column as one flat list beside the two context sets, which works only while
// both have the same number of entries.
static_assert(sizeof(CabacInitColumn) == (MOTION_CONTEXTS + TEXTURE_CONTEXTS) * 2 * sizeof(int),
              "the (m, n) column and the context sets have one shape");

// Estimates how many bits a slice would cost if its final statistics were coded with the starting
// probabilities of a column: a cross entropy summed over the contexts. Lower is better. It reads
// the live contexts of the slice, so they must still be in their end-of-slice state.
static double model_cost(int column)
{
  const int(*mn)[2] = (const int(*)[2])&cabac_init_columns[column];
  const ContextModel *sets[2] = {(const ContextModel *)img->currentSlice->mot_ctx,
                                 (const ContextModel *)img->currentSlice->tex_ctx};
  const int counts[2] = {MOTION_CONTEXTS, TEXTURE_CONTEXTS};
  const int qp = img->qp > 0 ? img->qp : 0;
  double cost = 0;
  for (int set = 0; set < 2; set++)
    for (int i = 0; i < counts[set]; i++, mn++) {
      const ContextModel &c = sets[set][i];
      // A context counts in proportion to its use, up to 32 bins: 8 bins weigh 0.25, and unused
      // contexts are skipped.
      const double w = c.count >= 32 ? 1.0 : c.count / 32.0;
      if (w == 0)
        continue;
      // Both indices lie on the scale of model_p: f is where the context ended, e where the column
      // would start it. With a pair of (20, -15) and QP 28, e is (560 >> 4) - 15 = 20, that is
      // state 43 with probable symbol 0.
      const int f = c.MPS ? 64 + c.state : 63 - c.state;
      int e = (((*mn)[0] * qp) >> 4) + (*mn)[1];
      e = e < 0 ? 0 : e > 127 ? 127 : e;
      cost += -w * (model_p[f] * model_lg[e] + model_p[127 - f] * model_lg[127 - e]);
    }
  return cost;
}

void store_context_models(void)
{
  if (input->ContextInitMethod != 1 || model_initialized == nullptr || img->type > SP_SLICE)
    return;
  const int s = img->field_picture ? 1 : 0, t = img->type, k = current_slot();
  const int intra = img->type == I_SLICE;
  double best = 1e30;
  int best_model = 0;
  for (int model = 0; model < (intra ? 1 : 3); model++) {
    const double cost = model_cost(intra ? 0 : 1 + model);
    if (cost < best) {
      best = cost;
      best_model = model;
    }
  }
  model_initialized[s][t][k] = 1;
  model_stored[s][t][k] = best_model;
}

// Carries the memory over to the picture kind that was not chosen, so that a later switch finds
// recent models. A field slot stands for two frame slots: with 4 slots, frame slots 0 to 3 take
// field slots 0, 0, 1, 1, and field slots 0 and 1 take frame slots 0 and 2. An odd count rounds
// up, so the last frame slot is used too.
void copy_frame_field_context_models(int field_chosen)
{
  if (model_initialized == nullptr)
    return;
  for (int t = 0; t < 4; t++) {
    if (field_chosen) {
      for (int j = 0; j < model_slots; j++) {
        model_initialized[0][t][j] = model_initialized[1][t][j / 2];
        model_stored[0][t][j] = model_stored[1][t][j / 2];
      }
    } else {
      for (int j = 0; j < (model_slots + 1) / 2; j++) {
        model_initialized[1][t][j] = model_initialized[0][t][2 * j];
        model_stored[1][t][j] = model_stored[0][t][2 * j];
      }
    }
  }
}

void init_slice_contexts(void)
{
  Slice *slice = img->currentSlice;
  const int column = (img->type == I_SLICE || img->type == SI_SLICE) ? 0 : 1 + img->cabac_init_idc;
  init_contexts_from_column(slice->mot_ctx, slice->tex_ctx, column);
}

// ---------------------------------------------------------------------------------------------
// Element writer and neighbours

int cabac_write_syntax_element(SyntaxElement *se, DataPartition *dp)
{
  EncodingEnvironment *eep = &dp->ee_cabac;
  // The length is the growth of the coder's bit count across the element. Arithmetic coding has no
  // separate code word per element, so this is a share of the stream and not a fixed code size.
  const int before = arienco_count_written_bits(eep);
  se->write_fn(se, eep);
  // Header elements alone do not mark the partition as carrying data.
  if (se->kind != SE_HEADER)
    dp->bitstream->has_data = 1;
  se->length = arienco_count_written_bits(eep) - before;
  return se->length;
}

// Looks one sample above and one to the left of the macroblock's corner and leaves null where no
// neighbour is available. The context choices below test for that null.
void cabac_set_neighbour_mbs(void)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  NeighbourPosition up, left;
  getNeighbour(img->current_mb_nr, 0, -1, 1, &up);
  getNeighbour(img->current_mb_nr, -1, 0, 1, &left);
  mb->mb_up = up.available ? &img->mb_data[up.mb_addr] : nullptr;
  mb->mb_left = left.available ? &img->mb_data[left.mb_addr] : nullptr;
}

void cabac_reset_last_dquant(void)
{
  last_dquant = 0;
}

static inline Macroblock *cur_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

static inline MotionInfoContextSet *mot(void)
{
  return img->currentSlice->mot_ctx;
}

static inline TextureInfoContextSet *tex(void)
{
  return img->currentSlice->tex_ctx;
}

// ---------------------------------------------------------------------------------------------
// Binarisations

void cabac_write_unary(EncodingEnvironment *eep, unsigned value, ContextModel *ctx, int step)
{
  // Writes value ones and a closing zero; the first bin uses ctx and the rest ctx + step. A value
  // of 3 becomes 1 1 1 0.
  if (value == 0) {
    arienco_encode_bin(eep, 0, ctx);
    return;
  }
  arienco_encode_bin(eep, 1, ctx);
  ctx += step;
  while (--value > 0)
    arienco_encode_bin(eep, 1, ctx);
  arienco_encode_bin(eep, 0, ctx);
}

// Like the unary form, but the closing zero is dropped at max, where the reader needs no end mark:
// with max 2, the values 0, 1 and 2 become 0, 1 0 and 1 1. The value must not exceed max.
void cabac_write_truncated_unary(EncodingEnvironment *eep, unsigned value, ContextModel *ctx, int step,
                                 unsigned max)
{
  if (value == 0) {
    arienco_encode_bin(eep, 0, ctx);
    return;
  }
  arienco_encode_bin(eep, 1, ctx);
  ctx += step;
  unsigned v = value;
  while (--v > 0)
    arienco_encode_bin(eep, 1, ctx);
  if (value < max)
    arienco_encode_bin(eep, 0, ctx);
}

// A one in the prefix removes 2^k from the value and widens the suffix by a bit; the suffix then
// goes out highest bit first. For k = 3, the value 10 gives 1, leaves 2 with k = 4, and ends as 0
// 0010.
void cabac_write_exp_golomb_bypass(EncodingEnvironment *eep, unsigned value, int k)
{
  while (value >= (1u << k)) {
    arienco_encode_bypass_bin(eep, 1);
    value -= 1u << k;
    k++;
  }
  arienco_encode_bypass_bin(eep, 0);
  while (k-- > 0)
    arienco_encode_bypass_bin(eep, (value >> k) & 1);
}

// Takes the magnitude less 1, because cabac_write_mvd has already coded whether it is zero. Up to
// 8 ones use contexts 0, 1, 2 and then 3 repeatedly. From 8 on the closing zero is omitted and the
// rest follows as bypass bins: 10 gives eight ones and the suffix 0 010.
void cabac_write_mvd_prefix_suffix(EncodingEnvironment *eep, unsigned value, ContextModel *ctx)
{
  if (value == 0) {
    arienco_encode_bin(eep, 0, &ctx[0]);
    return;
  }
  const unsigned ones = value < 8 ? value : 8;
  for (unsigned i = 0; i < ones; i++)
    arienco_encode_bin(eep, 1, &ctx[i < 3 ? i : 3]);
  if (value < 8)
    arienco_encode_bin(eep, 0, &ctx[ones < 3 ? ones : 3]);
  else
    cabac_write_exp_golomb_bypass(eep, value - 8, 3);
}

// Same scheme as for vectors, with one context for the whole prefix, a limit of 13 and k = 0. The
// value 15 gives thirteen ones, then 2 as 1 0 1.
void cabac_write_level_prefix_suffix(EncodingEnvironment *eep, unsigned value, ContextModel *ctx)
{
  if (value == 0) {
    arienco_encode_bin(eep, 0, ctx);
    return;
  }
  const unsigned ones = value < 13 ? value : 13;
  for (unsigned i = 0; i < ones; i++)
    arienco_encode_bin(eep, 1, ctx);
  if (value < 13)
    arienco_encode_bin(eep, 0, ctx);
  else
    cabac_write_exp_golomb_bypass(eep, value - 13, 0);
}

// ---------------------------------------------------------------------------------------------
// Macroblock-header elements

void cabac_write_field_flag(SyntaxElement *se, EncodingEnvironment *eep)
{
  // This flag takes its neighbours from mbAddrA and mbAddrB with their availability flags, not
  // from mb_left and mb_up.
  const Macroblock *mb = cur_mb();
  const int a = mb->mbAvailA && img->mb_data[mb->mbAddrA].mb_field;
  const int b = mb->mbAvailB && img->mb_data[mb->mbAddrB].mb_field;
  se->context = a + b;
  arienco_encode_bin(eep, se->val1 != 0, &mot()->mb_aff_contexts[a + b]);
}

// Also records the result in skip_flag, which macroblocks to the right and below read for their
// own context. A neighbour raises the context when it is present and not skipped.
void cabac_write_skip_flag(SyntaxElement *se, EncodingEnvironment *eep)
{
  Macroblock *mb = cur_mb();
  const int a = mb->mb_left != nullptr && mb->mb_left->skip_flag == 0;
  const int b = mb->mb_up != nullptr && mb->mb_up->skip_flag == 0;
  if (img->type == B_SLICE) {
    // In a B slice type 0 alone is not a skip; val2 has to be zero as well.
    const int skip = se->val1 == 0 && se->val2 == 0;
    se->context = 7 + a + b;
    arienco_encode_bin(eep, skip, &mot()->mb_type_contexts[2][7 + a + b]);
    mb->skip_flag = skip;
  } else {
    const int skip = se->val1 == 0;
    se->context = a + b;
    arienco_encode_bin(eep, skip, &mot()->mb_type_contexts[1][a + b]);
    mb->skip_flag = skip;
  }
}

// The flag of a neighbour as a decoder knows it: where the macroblock layer carried none (no
// coded luma in an inter macroblock, skipped macroblocks, I_16x16, I_PCM) it is 0, whatever the
// decision left in the record.
static int transform_flag_as_coded(const Macroblock *n)
{
  if (n == nullptr || !n->luma_transform_size_8x8_flag)
    return 0;
  if (n->mb_type == I8MB)
    return 1;
  // The flag is coded with luma coefficients in any plane (the extra planes of profile 166).
  const int luma_coded = (n->cbp & 15) || (n->written_luma_add_cbp[0] & 15) || (n->written_luma_add_cbp[1] & 15);
  if (mb_is_intra_mode(n->mb_type) || !luma_coded)
    return 0;
  // Types 1 to 3 can carry the flag as they are; the remaining inter types carry it only if no 8x8
  // block is divided further.
  return (n->mb_type >= 1 && n->mb_type <= 3) || n->no_sub_8x8_partitions;
}

void cabac_write_transform8x8_flag(SyntaxElement *se, EncodingEnvironment *eep)
{
  const Macroblock *mb = cur_mb();
  const int a = transform_flag_as_coded(mb->mb_left);
  const int b = transform_flag_as_coded(mb->mb_up);
  se->context = a + b;
  arienco_encode_bin(eep, mb->luma_transform_size_8x8_flag != 0, &mot()->transform_size_contexts[a + b]);
}

// The intra part after the prefix in P, SP and B slices (d = 24 is I_PCM).
static void write_intra_suffix(EncodingEnvironment *eep, int d)
{
  ContextModel *c = mot()->mb_type_contexts[1];
  if (d == 24) {
    arienco_encode_terminate_bin(eep, 1);
    return;
  }
  // This terminate bin separates I_PCM from the 24 Intra 16x16 types. Below, d is 12 * luma flag +
  // 4 * chroma pattern + prediction mode: d = 18 gives luma 1, chroma 1 (bins 1 0) and mode 2
  // (bins 1 0).
  arienco_encode_terminate_bin(eep, 0);
  arienco_encode_bin(eep, d / 12, &c[8]);
  const int m = d % 12;
  arienco_encode_bin(eep, m / 4 != 0, &c[9]);
  if (m / 4 != 0)
    arienco_encode_bin(eep, m / 4 != 1, &c[9]);
  arienco_encode_bin(eep, (m >> 1) & 1, &c[10]);
  arienco_encode_bin(eep, m & 1, &c[10]);
}

// Uses a different binarisation and row of contexts for each slice kind. In P slices intra types
// follow a prefix bin of 1, and in B slices the prefix 1 1 1 1 0 1; both then share
// write_intra_suffix.
void writeMB_typeInfo_CABAC(SyntaxElement *se, EncodingEnvironment *eep)
{
  const Macroblock *mb = cur_mb();
  const int v = se->val1;
  ContextModel (*c)[11] = mot()->mb_type_contexts;
  if (img->type == I_SLICE || img->type == SI_SLICE) {
    const int a = mb->mb_left != nullptr && mb->mb_left->mb_type != I4MB && mb->mb_left->mb_type != I8MB;
    const int b = mb->mb_up != nullptr && mb->mb_up->mb_type != I4MB && mb->mb_up->mb_type != I8MB;
    se->context = a + b;
    if (v == 0) {
      arienco_encode_bin(eep, 0, &c[0][a + b]);
    } else if (v == 25) {
      arienco_encode_bin(eep, 1, &c[0][a + b]);
      arienco_encode_terminate_bin(eep, 1);
    } else {
      const int t = v - 1;
      arienco_encode_bin(eep, 1, &c[0][a + b]);
      arienco_encode_terminate_bin(eep, 0);
      arienco_encode_bin(eep, t / 12, &c[0][4]);
      const int m = t % 12;
      if (m / 4 != 0) {
        arienco_encode_bin(eep, 1, &c[0][5]);
        arienco_encode_bin(eep, m / 4 != 1, &c[0][6]);
      } else {
        arienco_encode_bin(eep, 0, &c[0][5]);
      }
      arienco_encode_bin(eep, (m >> 1) & 1, &c[0][7]);
      arienco_encode_bin(eep, m & 1, &c[0][8]);
    }
  } else if (img->type == B_SLICE) {
    const int a = mb->mb_left != nullptr && mb->mb_left->mb_type != 0;
    const int b = mb->mb_up != nullptr && mb->mb_up->mb_type != 0;
    se->context = a + b;
    if (v == 0) {
      arienco_encode_bin(eep, 0, &c[2][a + b]);
      return;
    }
    arienco_encode_bin(eep, 1, &c[2][a + b]);
    if (v <= 2) {
      arienco_encode_bin(eep, 0, &c[2][4]);
      arienco_encode_bin(eep, v == 2, &c[2][6]);
      return;
    }
    arienco_encode_bin(eep, 1, &c[2][4]);
    // Types 3 to 10 are 1 1 0 and three bits of v - 3, highest first: type 7 becomes 1 1 0 1 0 0.
    if (v <= 10) {
      arienco_encode_bin(eep, 0, &c[2][5]);
      const int t = v - 3;
      for (int i = 2; i >= 0; i--)
        arienco_encode_bin(eep, (t >> i) & 1, &c[2][6]);
      return;
    }
    arienco_encode_bin(eep, 1, &c[2][5]);
    if (v == 11 || v >= 22) {
      // after 1 1 1: 1 1 0 (11), 1 1 1 (22) or 1 0 1 (intra), then the intra suffix
      const int tail = v == 11 ? 6 : v == 22 ? 7 : 5;
      for (int i = 2; i >= 0; i--)
        arienco_encode_bin(eep, (tail >> i) & 1, &c[2][6]);
      if (v >= 23) {
        arienco_encode_bin(eep, v != 23, &c[2][6]);
        if (v != 23)
          write_intra_suffix(eep, v - 24);
      }
      return;
    }
    // Types 12 to 21 send v - 12 in four bits, 0000 to 1001. None of these begins with 101, 110 or
    // 111, so the three-bit tails above stay distinguishable.
    const int t = v - 12;
    for (int i = 3; i >= 0; i--)
      arienco_encode_bin(eep, (t >> i) & 1, &c[2][6]);
  } else {
    if (v < 0) {
      printf("Unsupported MB-MODE in writeMB_typeInfo_CABAC!\n");
      exit(1);
    }
    // Type 6 ends after the second bin as 1 0; higher ones continue with the Intra 16x16 or I_PCM
    // suffix for v - 7.
    if (v >= 6) {
      arienco_encode_bin(eep, 1, &c[1][4]);
      arienco_encode_bin(eep, v != 6, &c[1][7]);
      if (v != 6)
        write_intra_suffix(eep, v - 7);
      return;
    }
    arienco_encode_bin(eep, 0, &c[1][4]);
    switch (v) {
    case 1:
      arienco_encode_bin(eep, 0, &c[1][5]);
      arienco_encode_bin(eep, 0, &c[1][6]);
      break;
    case 2:
      arienco_encode_bin(eep, 1, &c[1][5]);
      arienco_encode_bin(eep, 1, &c[1][7]);
      break;
    case 3:
      arienco_encode_bin(eep, 1, &c[1][5]);
      arienco_encode_bin(eep, 0, &c[1][7]);
      break;
    default:  // 4 and 5: P_8x8
      arienco_encode_bin(eep, 0, &c[1][5]);
      arienco_encode_bin(eep, 1, &c[1][6]);
      break;
    }
  }
}

void cabac_write_sub_mb_type(SyntaxElement *se, EncodingEnvironment *eep)
{
  const int v = se->val1;
  // Outside B slices the four types are 1, 0 0, 0 1 1 and 0 1 0; the last two share a prefix and
  // differ in their final bin. Values beyond 3 write nothing.
  if (img->type != B_SLICE) {
    ContextModel *c = mot()->b8_type_contexts[0];
    switch (v) {
    case 0:
      arienco_encode_bin(eep, 1, &c[1]);
      break;
    case 1:
      arienco_encode_bin(eep, 0, &c[1]);
      arienco_encode_bin(eep, 0, &c[3]);
      break;
    case 2:
      arienco_encode_bin(eep, 0, &c[1]);
      arienco_encode_bin(eep, 1, &c[3]);
      arienco_encode_bin(eep, 1, &c[4]);
      break;
    case 3:
      arienco_encode_bin(eep, 0, &c[1]);
      arienco_encode_bin(eep, 1, &c[3]);
      arienco_encode_bin(eep, 0, &c[4]);
      break;
    default:
      break;
    }
    return;
  }
  ContextModel *c = mot()->b8_type_contexts[1];
  if (v == 0) {
    arienco_encode_bin(eep, 0, &c[0]);
    return;
  }
  arienco_encode_bin(eep, 1, &c[0]);
  // The prefix grows with the type: 1 0 for 1 and 2, 1 1 0 for 3 to 6, 1 1 1 0 for 7 to 10 and 1 1
  // 1 1 for the last pair. The offset inside a group follows, so type 8 is 1 1 1 0 0 1.
  if (v <= 2) {
    arienco_encode_bin(eep, 0, &c[1]);
    arienco_encode_bin(eep, v != 1, &c[3]);
  } else if (v <= 6) {
    arienco_encode_bin(eep, 1, &c[1]);
    arienco_encode_bin(eep, 0, &c[2]);
    arienco_encode_bin(eep, ((v - 3) >> 1) & 1, &c[3]);
    arienco_encode_bin(eep, (v - 3) & 1, &c[3]);
  } else if (v <= 10) {
    arienco_encode_bin(eep, 1, &c[1]);
    arienco_encode_bin(eep, 1, &c[2]);
    arienco_encode_bin(eep, 0, &c[3]);
    arienco_encode_bin(eep, ((v - 7) >> 1) & 1, &c[3]);
    arienco_encode_bin(eep, (v - 7) & 1, &c[3]);
  } else {
    arienco_encode_bin(eep, 1, &c[1]);
    arienco_encode_bin(eep, 1, &c[2]);
    arienco_encode_bin(eep, 1, &c[3]);
    arienco_encode_bin(eep, v != 11, &c[3]);
  }
}

void cabac_write_intra_pred_mode(SyntaxElement *se, EncodingEnvironment *eep)
{
  ContextModel *c = tex()->ipr_contexts;
  // The value -1 stands for the predicted mode and costs a single bin. Another mode follows a 0 as
  // three bits, lowest first: 6 becomes 0, then 0 1 1.
  if (se->val1 == -1) {
    arienco_encode_bin(eep, 1, &c[0]);
    return;
  }
  arienco_encode_bin(eep, 0, &c[0]);
  for (int i = 0; i < 3; i++)
    arienco_encode_bin(eep, (se->val1 >> i) & 1, &c[1]);
}

void cabac_write_ref_idx(SyntaxElement *se, EncodingEnvironment *eep)
{
  const Macroblock *mb = cur_mb();
  const int list = se->val2;
  int flags[2];
  for (int side = 0; side < 2; side++) {
    NeighbourPosition p;
    get_neighbour_4x4_luma(img->current_mb_nr, img->cur_block_x, img->cur_block_y, side == 0 ? -1 : 0,
                           side == 0 ? 0 : -1, &p);
    flags[side] = 0;
    if (!p.available)
      continue;
    const Macroblock *n = &img->mb_data[p.mb_addr];
    // In B slices direct blocks count as index 0, because their reference was derived and not
    // sent. The 8x8 block is found from 4x4 coordinates: x = 1, y = 3 is block 2.
    if (img->type == B_SLICE && (n->mb_type == 0 || n->part8x8_mode[2 * (p.y / 2) + p.x / 2] == 0))
      continue;
    // Field indices 0 and 1 both belong to frame 0, so seen from a frame macroblock a field
    // neighbour must have at least 2 to count as non-zero.
    const int t = (img->MbaffFrameFlag && !mb->mb_field && n->mb_field) ? 2 : 1;
    flags[side] = enc_picture->ref_idx[list][p.pos_y][p.pos_x] >= t;
  }
  const int ctx = flags[0] + 2 * flags[1];
  se->context = ctx;
  ContextModel *c = mot()->ref_no_contexts[0];
  if (se->val1 == 0) {
    arienco_encode_bin(eep, 0, &c[ctx]);
    return;
  }
  // Index 3 is sent as a 1 in the neighbour context, then 2 in unary: 1 with context 4, 1 and 0
  // with context 5.
  arienco_encode_bin(eep, 1, &c[ctx]);
  cabac_write_unary(eep, (unsigned)(se->val1 - 1), &c[4], 1);
}

void cabac_write_dquant(SyntaxElement *se, EncodingEnvironment *eep)
{
  const Macroblock *mb = cur_mb();
  last_dquant = mb->prev_delta_qp;
  const int ctx = mb->prev_delta_qp != 0;
  const int v = se->val1;
  // Folds the signed difference into one count with positive values first: 0, 1, -1, 2, -2 become
  // 0, 1, 2, 3, 4.
  const unsigned k = v > 0 ? (unsigned)(2 * v - 1) : (unsigned)(-2 * v);
  ContextModel *c = mot()->delta_qp_contexts;
  if (k == 0) {
    arienco_encode_bin(eep, 0, &c[ctx]);
    return;
  }
  arienco_encode_bin(eep, 1, &c[ctx]);
  cabac_write_unary(eep, k - 1, &c[2], 1);
}

void cabac_write_mvd(SyntaxElement *se, EncodingEnvironment *eep)
{
  const Macroblock *mb = cur_mb();
  // val2 packs the list in bit 0 and the component above it: 3 is the vertical component of list
  // 1.
  const int list = se->val2 & 1;
  const int comp = se->val2 >> 1;
  int s = 0;
  for (int side = 0; side < 2; side++) {
    NeighbourPosition p;
    get_neighbour_4x4_luma(img->current_mb_nr, img->cur_block_x, img->cur_block_y, side == 0 ? -1 : 0,
                           side == 0 ? 0 : -1, &p);
    if (!p.available)
      continue;
    const Macroblock *n = &img->mb_data[p.mb_addr];
    int v = abs(n->mvd[list][p.y][p.x][comp]);
    // Field vectors count lines of one field, half as many as in the frame, so vertical neighbour
    // values are brought to the current macroblock's unit before they are summed. Horizontal ones
    // need no change.
    if (comp == 1 && img->MbaffFrameFlag) {
      if (!mb->mb_field && n->mb_field)
        v *= 2;
      else if (mb->mb_field && !n->mb_field)
        v /= 2;
    }
    s += v;
  }
  // Small, medium and large neighbour motion select contexts 0, 2 and 3, with vertical ones 5
  // higher: a sum of 10 in the vertical component gives 7.
  const int ctx = 5 * comp + (s < 3 ? 0 : s <= 32 ? 2 : 3);
  se->context = ctx;
  const int d = se->val1;
  if (d == 0) {
    arienco_encode_bin(eep, 0, &mot()->mv_res_contexts[0][ctx]);
    return;
  }
  arienco_encode_bin(eep, 1, &mot()->mv_res_contexts[0][ctx]);
  cabac_write_mvd_prefix_suffix(eep, (unsigned)(abs(d) - 1), &mot()->mv_res_contexts[1][5 * comp]);
  // The sign goes out without a context and only for a non-zero difference; a zero returned above.
  arienco_encode_bypass_bin(eep, d < 0);
}

// Amounts to a truncated unary code with a maximum of 3: 0, 1 0, 1 1 0 and 1 1 1. The neighbours
// affect the first bin alone; the others share context 3.
void write_intra16_like_mode(EncodingEnvironment *eep, int v, int a, int b)
{
  ContextModel *c = tex()->cipr_contexts;
  if (v == 0) {
    arienco_encode_bin(eep, 0, &c[a + b]);
    return;
  }
  arienco_encode_bin(eep, 1, &c[a + b]);
  cabac_write_truncated_unary(eep, (unsigned)(v - 1), &c[3], 0, 2);
}

static int chroma_mode_counts(const Macroblock *n)
{
  return n != nullptr && mb_is_intra_mode(n->mb_type) && n->mb_type != IPCM && n->chroma_intra_mode != 0;
}

void cabac_write_chroma_pred_mode(SyntaxElement *se, EncodingEnvironment *eep)
{
  const Macroblock *mb = cur_mb();
  // Inter and I_PCM neighbours count as DC whatever mode their decision left behind.
  const int a = chroma_mode_counts(mb->mb_left);
  const int b = chroma_mode_counts(mb->mb_up);
  write_intra16_like_mode(eep, se->val1, a, b);
}

void cabac_write_cbp_bit(int b8, int bit, int cbp, Macroblock *mb, EncodingEnvironment *eep)
{
  int a, b;
  // The context counts neighbours whose bit is clear. Blocks 1 and 3 have their left neighbour in
  // this macroblock, blocks 2 and 3 the one above, and those bits come from the cbp argument being
  // written. A neighbour that is not available, or is I_PCM, counts as coded and gives 0.
  if (b8 == 1 || b8 == 3) {
    a = ((cbp >> (b8 - 1)) & 1) == 0;
  } else {
    NeighbourPosition p;
    get_neighbour_4x4_luma(img->current_mb_nr, 0, 2 * (b8 / 2), -1, 0, &p);
    if (!p.available || img->mb_data[p.mb_addr].mb_type == IPCM)
      a = 0;
    else
      a = ((img->mb_data[p.mb_addr].cbp >> (2 * (p.y / 2) + 1)) & 1) == 0;
  }
  if (b8 >= 2) {
    b = ((cbp >> (b8 - 2)) & 1) == 0;
  } else {
    if (mb->mb_up == nullptr || mb->mb_up->mb_type == IPCM)
      b = 0;
    else
      b = ((mb->mb_up->cbp >> (b8 + 2)) & 1) == 0;
  }
  arienco_encode_bin(eep, bit != 0, &tex()->cbp_contexts[0][a + 2 * b]);
}

void cabac_write_cbp(SyntaxElement *se, EncodingEnvironment *eep)
{
  Macroblock *mb = cur_mb();
  const int cbp = se->val1;
  for (int i = 0; i < 4; i++)
    cabac_write_cbp_bit(i, (cbp >> i) & 1, cbp, mb, eep);
  if (img->yuv_format == 0)
    return;
  const Macroblock *l = mb->mb_left, *u = mb->mb_up;
  // The chroma part, cbp >> 4, is 0, 1 or 2 and takes up to two bins: whether it is non-zero, then
  // whether it is 2. A cbp of 31 gives 1 0 and 47 gives 1 1. Here a missing neighbour counts as 0
  // and I_PCM as fully coded.
  int a = l != nullptr && (l->mb_type == IPCM || l->cbp > 15);
  int b = u != nullptr && (u->mb_type == IPCM || u->cbp > 15);
  arienco_encode_bin(eep, cbp > 15, &tex()->cbp_contexts[1][a + 2 * b]);
  if (cbp > 15) {
    a = l != nullptr && (l->mb_type == IPCM || (l->cbp >> 4) == 2);
    b = u != nullptr && (u->mb_type == IPCM || (u->cbp >> 4) == 2);
    arienco_encode_bin(eep, (cbp >> 4) == 2, &tex()->cbp_contexts[2][a + 2 * b]);
  }
}

// ---------------------------------------------------------------------------------------------
// Residual blocks

struct CategoryInfo {
  // first is 1 for kinds without their DC coefficient, which shifts scan positions against the
  // level array. The rows index the context tables, and cap is the highest context used for
  // magnitudes above 1.
  int coefficients, first, cbf_row, map_row, one_row, cap;
};

static CategoryInfo category_info(int cat)
{
  static const int coeffs[10] = {16, 15, 64, 32, 32, 16, 4, 15, 8, 16};
  static const int first[10] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
  static const int cbf_row[10] = {0, 1, 2, 2, 3, 4, 5, 6, 5, 5};
  static const int map_row[10] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 6};
  static const int one_row[10] = {0, 1, 2, 3, 3, 4, 5, 6, 5, 5};
  static const int cap[10] = {4, 4, 4, 4, 4, 4, 3, 4, 3, 3};
  // Categories 10 to 15 and 16 to 21 repeat kinds 0 to 5 for the two extra planes with context
  // rows of their own. Category 14 has base 10 and k = 4: 32 coefficients, coded-block row 13, map
  // row 14 and level row 13.
  static const int add_cbf[6] = {0, 1, 2, 2, 3, 4};
  static const int add_one[6] = {0, 1, 2, 3, 3, 4};
  CategoryInfo c;
  if (cat < 10) {
    c = {coeffs[cat], first[cat], cbf_row[cat], map_row[cat], one_row[cat], cap[cat]};
  } else {
    const int base = cat < 16 ? 10 : 16;
    const int k = cat - base;
    c = {coeffs[k], first[k], base + add_cbf[k], cat, base + add_one[k], 4};
  }
  return c;
}

static int base_category(int cat)
{
  return cat < 10 ? cat : cat < 16 ? cat - 10 : cat - 16;
}

// Scan position to context offset. The chroma DC kinds with 8 and 16 coefficients spread their
// positions over three contexts: position 5 of 8 gives 2, and position 5 of 16 gives 1. The 8x8
// kind uses tables because it has more positions than contexts.
static int sig_index(int cat, int i, int field)
{
  switch (base_category(cat)) {
  case 2:
    return field ? cabac_sig_inc_8x8_field[i] : cabac_sig_inc_8x8_frame[i];
  case 8:
    return i / 2 < 2 ? i / 2 : 2;
  case 9:
    return i / 4 < 2 ? i / 4 : 2;
  default:
    return i;
  }
}

static int last_index(int cat, int i)
{
  switch (base_category(cat)) {
  case 2:
    return cabac_last_inc_8x8[i];
  case 8:
    return i / 2 < 2 ? i / 2 : 2;
  case 9:
    return i / 4 < 2 ? i / 4 : 2;
  default:
    return i;
  }
}

// Levels of the block being gathered, by scan position. It must be zero between blocks, since
// gathering skips over the zero runs without writing them.
static int collect_buffer[64];
static int collect_position = 0;
static int collect_count = 0;

// The run is the number of zeros before the level: (5, run 0) and (-1, run 2) land at positions 0
// and 3 and leave the position at 4. A position outside the 64 is not stored, yet it still
// advances the counters.
void cabac_collect_level(int level, int run)
{
  collect_position += run;
  if (collect_position >= 0 && collect_position < 64)
    collect_buffer[collect_position] = level;
  collect_position++;
  collect_count++;
}

void cabac_write_run_level(SyntaxElement *se, EncodingEnvironment *eep)
{
  // A non-zero level is just gathered and writes no bins; the element with level 0 ends the block
  // and triggers all its output.
  if (se->val1 != 0) {
    cabac_collect_level(se->val1, se->val2);
    return;
  }
  Macroblock *mb = cur_mb();
  const int cat = se->context;
  // An empty block is a cleared coded block flag and nothing more. Otherwise the map follows, then
  // the levels; the level pass starts at collect_position - 1, the last non-zero coefficient.
  if (collect_count == 0) {
    cabac_write_coded_block_flag(mb, eep, cat, 0);
  } else {
    cabac_write_coded_block_flag(mb, eep, cat, 1);
    cabac_write_significance_map(mb, eep, cat, collect_buffer, collect_count);
    cabac_write_levels(mb, eep, cat, collect_buffer, collect_position - 1);
  }
  // nothing was stored at or beyond collect_position
  memset(collect_buffer, 0, sizeof(int) * (size_t)(collect_position < 64 ? (collect_position > 0 ? collect_position : 0) : 64));
  collect_position = 0;
  collect_count = 0;
}

void cabac_write_coded_block_flag(Macroblock *mb, EncodingEnvironment *eep, int cat, int flag)
{
  const int bc = base_category(cat);
  const int is_dc = bc == 0 || bc == 6 || bc == 8 || bc == 9;
  const int is_chroma = bc >= 6;
  const int x = is_dc ? 0 : img->cur_block_x;
  const int y = is_dc ? 0 : img->cur_block_y;
  const int plane = img->cur_chroma_plane;
  int bit;       // the block's own bit
  int base = 0;  // the bit of 4x4 block (0, 0) of this kind, for the neighbours
  // Layout of cbf_bits: 0 is luma DC, 1 to 16 the luma 4x4 blocks, 17 and 18 chroma DC, 19 to 34
  // and 35 to 50 the chroma AC blocks of the two components. Luma block x = 2, y = 1 has bit 1 + 2
  // + 4 = 7.
  if (bc == 0) {
    bit = 0;
  } else if (is_chroma && is_dc) {
    bit = 17 + plane;
  } else if (is_chroma) {
    base = plane ? 35 : 19;
    bit = base + x + 4 * y;
  } else {
    base = 1;
    bit = base + x + 4 * y;
  }
  // Larger transforms mark each 4x4 block they cover, so that a later neighbour of another size
  // finds the right answer: four for 8x8, two side by side or two stacked for the half sizes. Bits
  // are set here but not cleared, so cbf_bits has to start a macroblock at zero.
  if (flag) {
    mb->cbf_bits |= (uint64_t)1 << bit;
    if (bc == 2)
      mb->cbf_bits |= ((uint64_t)1 << (bit + 1)) | ((uint64_t)1 << (bit + 4)) | ((uint64_t)1 << (bit + 5));
    else if (bc == 3)
      mb->cbf_bits |= (uint64_t)1 << (bit + 1);
    else if (bc == 4)
      mb->cbf_bits |= (uint64_t)1 << (bit + 4);
  }
  int cond[2];
  for (int side = 0; side < 2; side++) {
    const int dx = side == 0 ? -1 : 0, dy = side == 0 ? 0 : -1;
    // A neighbour block inside the macroblock is the macroblock's own.
    if (!is_dc && x + dx >= 0 && y + dy >= 0) {
      cond[side] = mb->mb_type == IPCM ? 1 : (int)((mb->cbf_bits >> (base + x + dx + 4 * (y + dy))) & 1);
      continue;
    }
    NeighbourPosition p;
    if (is_chroma)
      get_neighbour_4x4_chroma(img->current_mb_nr, x, y, dx, dy, &p);
    else
      get_neighbour_4x4_luma(img->current_mb_nr, x, y, dx, dy, &p);
    // With no neighbour the flag is assumed set for intra blocks and clear for inter blocks.
    if (!p.available) {
      cond[side] = img->cur_block_is_intra;
      continue;
    }
    const Macroblock *n = &img->mb_data[p.mb_addr];
    if (n->mb_type == IPCM) {
      cond[side] = 1;
      continue;
    }
    // A DC block compares with the same DC bit of the neighbour; other blocks use the 4x4 block
    // found there, such as bit 1 + 3 + 4 = 8 for luma x = 3, y = 1.
    const int nbit = is_dc ? bit : base + p.x + 4 * p.y;
    cond[side] = (int)((n->cbf_bits >> nbit) & 1);
  }
  const CategoryInfo ci = category_info(cat);
  arienco_encode_bin(eep, flag != 0, &tex()->bcbp_contexts[ci.cbf_row][cond[0] + 2 * cond[1]]);
}

// sig_index and last_index of every coefficient of a category's kind: frame, field.
struct MapIndices {
  uint8_t sig[2][64], last[64];
};

static MapIndices make_map_indices(int cat)
{
  MapIndices m{};
  for (int i = 0; i < 64; i++) {
    m.sig[0][i] = (uint8_t)sig_index(cat, i, 0);
    m.sig[1][i] = (uint8_t)sig_index(cat, i, 1);
    m.last[i] = (uint8_t)last_index(cat, i);
  }
  return m;
}

// For each position sends whether the coefficient is non-zero and, if so, whether it is the last
// one. count must equal the number of non-zero levels in coeff. The levels 3, 0, -1, 0 with count
// 2 give 1 0, then 0, then 1 1, and the rest is left out.
void cabac_write_significance_map(Macroblock *mb, EncodingEnvironment *eep, int cat, const int *coeff,
                                  int count)
{
  // the indices depend only on the base category (2, 8, 9 and the rest)
  static const MapIndices indices[4] = {make_map_indices(0), make_map_indices(2), make_map_indices(8),
                                        make_map_indices(9)};
  const int field = img->structure != FRAME || mb->mb_field;
  const CategoryInfo ci = category_info(cat);
  ContextModel *map = field ? tex()->fld_map_contexts[ci.map_row] : tex()->map_contexts[ci.map_row];
  ContextModel *last = field ? tex()->fld_last_contexts[ci.map_row] : tex()->last_contexts[ci.map_row];
  const int bc = base_category(cat);
  const MapIndices &ix = indices[bc == 2 ? 1 : bc == 8 ? 2 : bc == 9 ? 3 : 0];
  const uint8_t *sig_of = ix.sig[field], *last_of = ix.last;
  const int start = ci.first;
  // The final position is not sent: if no earlier one was marked last, it must be non-zero. For
  // kinds with first = 1, i runs from 1 to 14 and reads coeff 0 to 13, leaving entry 14 to be
  // inferred.
  const int end = ci.first ? ci.coefficients : ci.coefficients - 1;  // exclusive
  int remaining = count;
  for (int i = start; i < end; i++) {
    const int c = coeff[i - ci.first];
    const int sig = c != 0;
    arienco_encode_bin(eep, sig, &map[sig_of[i]]);
    if (sig) {
      arienco_encode_bin(eep, remaining == 1, &last[last_of[i]]);
      if (remaining == 1)
        return;
      remaining--;
    }
  }
}

void cabac_write_levels(Macroblock *mb, EncodingEnvironment *eep, int cat, const int *coeff, int last)
{
  (void)mb;
  const CategoryInfo ci = category_info(cat);
  ContextModel *one = tex()->one_contexts[ci.one_row];
  ContextModel *abs_ctx = tex()->abs_contexts[ci.one_row];
  // c1 selects the context for "greater than 1": it rises with each level of magnitude 1 and drops
  // to 0 for good after a larger one. c2 counts the larger ones. Read backwards, the magnitudes 1,
  // 1, 3, 1 use contexts 1, 2, 3 and 0.
  int c1 = 1, c2 = 0;
  // Levels go out from the last coefficient to the first, because the high-frequency end tends to
  // hold the small ones and the contexts adapt to that run of ones.
  for (int i = last < ci.coefficients - 1 ? last : ci.coefficients - 1; i >= 0; i--) {
    const int level = coeff[i];
    if (level == 0)
      continue;
    const int a = abs(level);
    arienco_encode_bin(eep, a > 1, &one[c1 < 4 ? c1 : 4]);
    if (a == 1) {
      if (c1 != 0)
        c1++;
    } else {
      // The magnitude is sent less 2, as the bin above has already told that it exceeds 1: a level
      // of 3 passes 1 here.
      cabac_write_level_prefix_suffix(eep, (unsigned)(a - 2), &abs_ctx[c2 < ci.cap ? c2 : ci.cap]);
      c2++;
      c1 = 0;
    }
    arienco_encode_bypass_bin(eep, level < 0);
  }
}
