// CABAC slices: context sets, their initialisation at slice start, and the syntax-element
// readers with their binarisations and context selection.
#include "cabac.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/cabac_tables.h"
#include "arideco.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "motion.h"
#include "vlc.h"

// mb_qp_delta of the previous macroblock of the slice, as the first bin of the next one sees it.
static int last_dquant = 0;

// ---------------------------------------------------------------------------------------------
// Context sets

MotionInfoContextSet *create_contexts_MotionInfo(void)
{
  // calloc leaves the contexts zero; init_slice_contexts gives them their starting states at the
  // start of a slice. The caller owns the set until it passes it to release_contexts_MotionInfo.
  MotionInfoContextSet *set = (MotionInfoContextSet *)calloc(1, sizeof(MotionInfoContextSet));
  if (set == nullptr)
    exit_out_of_memory("create_contexts_MotionInfo: deco_ctx");
  return set;
}

TextureInfoContextSet *create_contexts_TextureInfo(void)
{
  TextureInfoContextSet *set = (TextureInfoContextSet *)calloc(1, sizeof(TextureInfoContextSet));
  if (set == nullptr)
    exit_out_of_memory("create_contexts_TextureInfo: deco_ctx");
  return set;
}

void release_contexts_MotionInfo(MotionInfoContextSet *set) { free(set); }
void release_contexts_TextureInfo(TextureInfoContextSet *set) { free(set); }

// The value carries over from one macroblock to the next, so these functions let other code clear
// it, or save it and put it back around a trial read.
void cabac_reset_last_dquant(void) { last_dquant = 0; }
int cabac_last_dquant(void) { return last_dquant; }
void cabac_restore_last_dquant(int value) { last_dquant = value; }

// Each context gets its state from its own pair of table constants and the qp, so the same row
// gives different states at different slice QPs.
static void init_row(ContextModel *ctx, const int (*mn)[2], int count, int qp)
{
  for (int k = 0; k < count; k++)
    arideco_init_context_qp(&ctx[k], mn[k][0], mn[k][1], qp);
}

// Gives the contexts their starting states. The type, cabac_init_idc and qp of the new slice have
// to be in img already, as the table column and the states are derived from them.
void init_slice_contexts(ImageState *img)
{
  int column = (img->type == I_SLICE || img->type == SI_SLICE) ? 0 : 1 + img->cabac_init_idc;
  const CabacInitColumn *t = &cabac_init_columns[column];
  MotionInfoContextSet *mc = img->currentSlice->motion_contexts;
  TextureInfoContextSet *tc = img->currentSlice->texture_contexts;
  int qp = img->qp;

  for (int r = 0; r < 3; r++)   // row 3 is never used
    init_row(mc->mb_type_ctx[r], t->mb_type[r], 11, qp);
  for (int r = 0; r < 2; r++) {
    init_row(mc->sub_mb_type_ctx[r], t->sub_mb_type[r], 9, qp);
    init_row(mc->mvd_ctx[r], t->mvd[r], 10, qp);
    init_row(mc->ref_idx_ctx[r], t->ref_idx[r], 6, qp);
  }
  init_row(mc->qp_delta_ctx, t->qp_delta, 4, qp);
  init_row(mc->field_ctx, t->field, 4, qp);
  init_row(mc->transform_size_ctx, t->transform_size, 3, qp);

  init_row(tc->intra_mode_ctx, t->intra_mode, 2, qp);
  init_row(tc->chroma_mode_ctx, t->chroma_mode, 4, qp);
  for (int r = 0; r < 3; r++)
    init_row(tc->cbp_ctx[r], t->cbp[r], 4, qp);
  // The frame and the field versions of the significance and last contexts are both set, because
  // one MBAFF slice can hold macroblocks of both kinds.
  for (int c = 0; c < NUM_BLOCK_TYPES; c++) {
    init_row(tc->cbf_ctx[c], t->cbf[c], 4, qp);
    init_row(tc->sig_ctx[c], t->sig[c], 15, qp);
    init_row(tc->last_ctx[c], t->last[c], 15, qp);
    init_row(tc->level_one_ctx[c], t->level_one[c], 5, qp);
    init_row(tc->level_abs_ctx[c], t->level_abs[c], 5, qp);
    init_row(tc->field_sig_ctx[c], t->field_sig[c], 15, qp);
    init_row(tc->field_last_ctx[c], t->field_last[c], 15, qp);
  }
}

// Points mb_up and mb_left at the macroblocks whose data select contexts in the readers below;
// null stands for an unavailable neighbour. The availability flags and addresses of the current
// macroblock have to be up to date, which is why the look-ahead at the end calls set_mb_neighbours
// first.
void cabac_set_neighbour_mbs(void)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  if (!dec_picture->MbaffFrameFlag) {
    // a frame macroblock's neighbours above and to the left are mbAddrB and mbAddrA
    mb->mb_up = mb->mbAvailB ? &img->mb_data[mb->mbAddrB] : nullptr;
    mb->mb_left = mb->mbAvailA ? &img->mb_data[mb->mbAddrA] : nullptr;
    return;
  }
  // In an MBAFF frame the neighbour depends on the field or frame coding of both pairs, so the
  // general query is asked for the samples just above and just left of the macroblock's top left
  // corner.
  NeighbourPosition pix;
  getNeighbour(img->current_mb_nr, 0, -1, 1, &pix);
  mb->mb_up = pix.available ? &img->mb_data[pix.mb_addr] : nullptr;
  getNeighbour(img->current_mb_nr, -1, 0, 1, &pix);
  mb->mb_left = pix.available ? &img->mb_data[pix.mb_addr] : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Partition reader and end of slice

void cabac_read_syntax_element(SyntaxElement *se, ImageState *img, DecoderOptions *inp, DataPartition *dp)
{
  DecodingEnvironment *dep = &dp->decoding_engine;
  // data partitions B and C of a CABAC slice (which the standard does not allow) may never
  // have arrived
  if (dep->code_buffer == nullptr)
    report_error_and_exit("CABAC element in a partition without data", 500);
  // An arithmetic-coded element has no fixed bit length, so its length is the difference between
  // the engine's read counts before and after the reader ran.
  int before = arideco_count_read_bits(dep);
  se->read_fn(se, inp, img, dep);
  se->length = arideco_count_read_bits(dep) - before;
}

// Returns 1 at the end of the slice. With eos_bit 0 nothing is read; otherwise the terminate bin
// is consumed, so a second call at the same place would decode the next bin instead of repeating
// the answer.
int cabac_startcode_follows(ImageState *img, DecoderOptions *, int eos_bit)
{
  if (!eos_bit)
    return 0;
  Slice *slice = img->currentSlice;
  DataPartition *dp = &slice->partArr[syntax_element_partition[slice->partition_mode][SE_MBTYPE]];
  return arideco_decode_terminate_bin(&dp->decoding_engine);
}

// ---------------------------------------------------------------------------------------------
// Binarisations

// Damaged data can make unary and Exp-Golomb codes as long as the slice; no valid value needs
// more bins than these.
enum { MAX_UNARY_BINS = 1 << 16, MAX_EXP_GOLOMB_PREFIX = 30 };

// Formats the message into the shared error_text and does not return, so the binarisation readers
// need no return value for a bad code.
[[noreturn]] static void bad_code(const char *what)
{
  snprintf(error_text, ERROR_TEXT_SIZE, "CABAC: %s at mb %d", what, img->current_mb_nr);
  report_error_and_exit(error_text, 600);
}

// Counts ones up to the first zero. The first bin uses ctx and all later ones share ctx + step, so
// the bins 1 1 1 0 give 3, with three of the four bins on the second context.
int cabac_read_unary(DecodingEnvironment *dep, ContextModel *ctx, int step)
{
  if (!arideco_decode_regular_bin(dep, ctx))
    return 0;
  int value = 1;
  while (arideco_decode_regular_bin(dep, ctx + step)) {
    if (++value > MAX_UNARY_BINS)
      bad_code("unary code too long");
  }
  return value;
}

// Like the plain unary code, but a run that reaches max has no closing zero. With max 2 the codes
// are 0, 10 and 11 for the values 0, 1 and 2; reading one bin more after 11 would put the decoder
// out of step. A max of 0 reads nothing.
int cabac_read_truncated_unary(DecodingEnvironment *dep, ContextModel *ctx, int step, int max)
{
  if (max == 0 || !arideco_decode_regular_bin(dep, ctx))
    return 0;
  int value = 1;
  while (value < max && arideco_decode_regular_bin(dep, ctx + step))
    value++;
  return value;
}

// Each one in the prefix adds 2^k and raises k; after the closing zero, k more bins are read,
// highest first. With k = 0, the bins 1 1 0 0 1 add 1 and 2 in the prefix, leave k = 2, and the
// suffix 01 adds 1, which makes 4.
int cabac_read_exp_golomb_bypass(DecodingEnvironment *dep, int k)
{
  int64 value = 0;
  while (arideco_decode_bypass_bin(dep)) {
    value += (int64)1 << k;
    if (++k > MAX_EXP_GOLOMB_PREFIX)
      bad_code("Exp-Golomb suffix too long");
  }
  while (k-- > 0)
    value += (int64)arideco_decode_bypass_bin(dep) << k;
  // The sum is kept in 64 bits until this test. The limit of 2^30 - 1 leaves room for the small
  // offsets the callers add and for the sign, so their int arithmetic does not overflow.
  if (value > 0x3fffffff)
    bad_code("Exp-Golomb suffix too large");
  return (int)value;
}

// The bins of coeff_abs_level_minus1 after the first: at most 13 more ones on ctx, then an
// order-0 Exp-Golomb suffix; returns the ones plus the suffix.
int cabac_read_level_prefix_suffix(DecodingEnvironment *dep, ContextModel *ctx)
{
  int ones = 0;
  while (ones < 13 && arideco_decode_regular_bin(dep, ctx))
    ones++;
  // Fewer than 13 ones means that the closing zero has been read and no suffix follows. After 13
  // ones there is no closing zero: the bypass suffix starts at once, and an empty suffix value of
  // 0 gives 13.
  if (ones < 13)
    return ones;
  return 13 + cabac_read_exp_golomb_bypass(dep, 0);
}

// The bins of an mvd magnitude after the first: up to 8 ones on ctx[0], ctx[1], ctx[2] and
// then ctx[max_increment], then an order-3 Exp-Golomb suffix; returns the ones plus the suffix.
int cabac_read_mvd_prefix_suffix(DecodingEnvironment *dep, ContextModel *ctx, int max_increment)
{
  int ones = 0;
  while (ones < 8) {
    // With max_increment 3 the eight bins use the contexts 0, 1, 2, 3, 3, 3, 3, 3. As in the level
    // code, the suffix is present only when no zero ended the ones.
    int inc = ones < max_increment ? ones : max_increment;
    if (!arideco_decode_regular_bin(dep, ctx + inc))
      return ones;
    ones++;
  }
  return 8 + cabac_read_exp_golomb_bypass(dep, 3);
}

// ---------------------------------------------------------------------------------------------
// Macroblock header elements

static MotionInfoContextSet *motion_ctx(ImageState *img) { return img->currentSlice->motion_contexts; }
static TextureInfoContextSet *texture_ctx(ImageState *img) { return img->currentSlice->texture_contexts; }

// Each neighbour that is present with skip_flag 0 raises the context by one; B slices use entries
// 7 to 9 of row 2, other slices entries 0 to 2 of row 1. The result is inverted: val1 is 0 for a
// skipped macroblock and 1 otherwise, which the look-ahead at the end relies on.
void cabac_read_skip_flag(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int a = mb->mb_left != nullptr && mb->mb_left->skip_flag == 0;
  int b = mb->mb_up != nullptr && mb->mb_up->skip_flag == 0;
  ContextModel *ctx = img->type == B_SLICE ? &motion_ctx(img)->mb_type_ctx[2][7 + a + b]
                                           : &motion_ctx(img)->mb_type_ctx[1][a + b];
  int skipped = arideco_decode_regular_bin(dep, ctx);
  se->val1 = skipped ? 0 : 1;
  if (img->type == B_SLICE)
    se->val2 = se->val1;
  // A skipped macroblock has no mb_qp_delta, so the next one has to see a zero as its
  // predecessor's value.
  if (skipped)
    last_dquant = 0;
}

void cabac_read_field_flag(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  // The context counts neighbouring field macroblocks through mbAddrA and mbAddrB directly, not
  // through mb_left and mb_up, since the flag belongs to a whole pair and not to one macroblock in
  // it.
  int a = mb->mbAvailA ? img->mb_data[mb->mbAddrA].mb_field != 0 : 0;
  int b = mb->mbAvailB ? img->mb_data[mb->mbAddrB].mb_field != 0 : 0;
  se->val1 = arideco_decode_regular_bin(dep, &motion_ctx(img)->field_ctx[a + b]);
}

// The Intra_16x16 suffix: cbp luma, chroma present, chroma 2, two mode bits.
static int read_intra16x16_suffix(DecodingEnvironment *dep, ContextModel *luma, ContextModel *chroma,
                                  ContextModel *chroma2, ContextModel *mode1, ContextModel *mode2)
{
  // The result lies in 0..23. For example, luma 1, chroma 1, chroma 2 0 and the mode bits 1 0 give
  // 12 + 4 + 2 = 18. The chroma 2 bin exists only after a chroma bin of 1, so it must not be read
  // otherwise.
  int value = 12 * arideco_decode_regular_bin(dep, luma);
  if (arideco_decode_regular_bin(dep, chroma))
    value += arideco_decode_regular_bin(dep, chroma2) ? 8 : 4;
  value += 2 * arideco_decode_regular_bin(dep, mode1);
  value += arideco_decode_regular_bin(dep, mode2);
  return value;
}

// The I-slice mb_type tree after its first bin on ctx; returns 0 (I_NxN) .. 25 (I_PCM).
static int read_i_mb_type(ImageState *img, DecodingEnvironment *dep, ContextModel *first)
{
  ContextModel *c = motion_ctx(img)->mb_type_ctx[0];
  if (!arideco_decode_regular_bin(dep, first))
    return 0;
  // I_PCM is signalled by the terminate bin, not by a context-coded one; the remaining types shift
  // the suffix 0..23 to 1..24.
  if (arideco_decode_terminate_bin(dep))
    return 25;
  return 1 + read_intra16x16_suffix(dep, &c[4], &c[5], &c[6], &c[7], &c[8]);
}

// The intra suffix of P and B slices after its first bin: I_NxN 0, the Intra_16x16 types
// 1..24, I_PCM 25.
static int read_inter_slice_intra_suffix(ImageState *img, DecodingEnvironment *dep, ContextModel *first)
{
  ContextModel *c = motion_ctx(img)->mb_type_ctx[1];
  if (!arideco_decode_regular_bin(dep, first))
    return 0;
  if (arideco_decode_terminate_bin(dep))
    return 25;
  return 1 + read_intra16x16_suffix(dep, &c[8], &c[9], &c[9], &c[10], &c[10]);
}

void cabac_read_mb_type(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  MotionInfoContextSet *mc = motion_ctx(img);
  Macroblock *l = mb->mb_left, *u = mb->mb_up;

  if (img->type == I_SLICE) {
    // The context rises by one for each neighbour that is present and is neither of the two I_NxN
    // kinds, so an unavailable neighbour counts the same as an I_NxN one.
    int a = l != nullptr && l->mb_type != MBMODE_INTRA4x4 && l->mb_type != MBMODE_INTRA8x8;
    int b = u != nullptr && u->mb_type != MBMODE_INTRA4x4 && u->mb_type != MBMODE_INTRA8x8;
    se->context = a + b;
    se->val1 = read_i_mb_type(img, dep, &mc->mb_type_ctx[0][a + b]);
  } else if (img->type == SI_SLICE) {
    int a = l != nullptr && l->mb_type != MBMODE_SI4x4;
    int b = u != nullptr && u->mb_type != MBMODE_SI4x4;
    se->context = a + b;
    if (!arideco_decode_regular_bin(dep, &mc->mb_type_ctx[1][a + b])) {
      se->val1 = 0;
      return;
    }
    // The prefix bin was 1, so an ordinary intra type follows. Its context counts a different
    // condition on the same neighbours and is formed anew; the I-slice values 0..25 become 1..26,
    // as 0 stands for the SI type.
    a = l != nullptr && l->mb_type != MBMODE_INTRA4x4;
    b = u != nullptr && u->mb_type != MBMODE_INTRA4x4;
    se->context = a + b;
    se->val1 = 1 + read_i_mb_type(img, dep, &mc->mb_type_ctx[0][a + b]);
  } else if (img->type == B_SLICE) {
    // The B tree reads bins until the type is settled: 0 gives 0, 10x gives 1 or 2, 110xxx gives 3
    // to 10, and 111 starts the longer codes. The neighbours affect the first bin only.
    ContextModel *c = mc->mb_type_ctx[2];
    int a = l != nullptr && l->mb_type != 0;
    int b = u != nullptr && u->mb_type != 0;
    se->context = a + b;
    if (!arideco_decode_regular_bin(dep, &c[a + b])) {
      se->val1 = 0;
      return;
    }
    if (!arideco_decode_regular_bin(dep, &c[4])) {
      se->val1 = 1 + arideco_decode_regular_bin(dep, &c[6]);
      return;
    }
    if (!arideco_decode_regular_bin(dep, &c[5])) {
      int v = 0;
      for (int i = 0; i < 3; i++)
        v = (v << 1) | arideco_decode_regular_bin(dep, &c[6]);
      se->val1 = 3 + v;
      return;
    }
    // Three bins select among the longer codes: 7 and 6 are complete types, 5 announces an intra
    // macroblock numbered from 23, and 0 to 4 need one more bin. For example, t = 3 followed by 1
    // gives 12 + 7 = 19.
    int t = 0;
    for (int i = 0; i < 3; i++)
      t = (t << 1) | arideco_decode_regular_bin(dep, &c[6]);
    if (t == 7)
      se->val1 = 22;
    else if (t == 6)
      se->val1 = 11;
    else if (t == 5)
      se->val1 = 23 + read_inter_slice_intra_suffix(img, dep, &c[6]);
    else
      se->val1 = 12 + ((t << 1) | arideco_decode_regular_bin(dep, &c[6]));
  } else {   // P and SP
    // After a first bin of 0, the two next bins give 00 for 1, 01 for 4, 10 for 3 and 11 for 2.
    // After a first bin of 1, an intra type follows, numbered from 6. The value 0 does not arise,
    // as skipping has its own flag.
    ContextModel *c = mc->mb_type_ctx[1];
    if (!arideco_decode_regular_bin(dep, &c[4])) {
      if (!arideco_decode_regular_bin(dep, &c[5]))
        se->val1 = arideco_decode_regular_bin(dep, &c[6]) ? 4 : 1;
      else
        se->val1 = arideco_decode_regular_bin(dep, &c[7]) ? 2 : 3;
    } else {
      se->val1 = 6 + read_inter_slice_intra_suffix(img, dep, &c[7]);
    }
  }
}

void cabac_read_sub_mb_type(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  MotionInfoContextSet *mc = motion_ctx(img);
  if (img->type != B_SLICE) {
    // The codes are 1 for 0, 00 for 1, 011 for 2 and 010 for 3; the last pair runs against the
    // numeric order of the bins.
    ContextModel *c = mc->sub_mb_type_ctx[0];
    if (arideco_decode_regular_bin(dep, &c[1]))
      se->val1 = 0;
    else if (!arideco_decode_regular_bin(dep, &c[3]))
      se->val1 = 1;
    else
      se->val1 = arideco_decode_regular_bin(dep, &c[4]) ? 2 : 3;
    return;
  }
  // The B codes are 0 for type 0, 10x for 1 and 2, 110xx for 3 to 6, 1110xx for 7 to 10 and 1111x
  // for 11 and 12. Bins of the fixed-length tails come highest first and share context 3.
  ContextModel *c = mc->sub_mb_type_ctx[1];
  if (!arideco_decode_regular_bin(dep, &c[0])) {
    se->val1 = 0;
    return;
  }
  if (!arideco_decode_regular_bin(dep, &c[1])) {
    se->val1 = 1 + arideco_decode_regular_bin(dep, &c[3]);
    return;
  }
  if (!arideco_decode_regular_bin(dep, &c[2])) {
    int v = arideco_decode_regular_bin(dep, &c[3]) << 1;
    v |= arideco_decode_regular_bin(dep, &c[3]);
    se->val1 = 3 + v;
    return;
  }
  if (arideco_decode_regular_bin(dep, &c[3])) {
    se->val1 = 11 + arideco_decode_regular_bin(dep, &c[3]);
    return;
  }
  int v = arideco_decode_regular_bin(dep, &c[3]) << 1;
  v |= arideco_decode_regular_bin(dep, &c[3]);
  se->val1 = 7 + v;
}

void cabac_read_transform8x8_flag(SyntaxElement *se, DecoderOptions *, ImageState *img,
                                  DecodingEnvironment *dep)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int a = mb->mb_left != nullptr && mb->mb_left->luma_transform_size_8x8_flag;
  int b = mb->mb_up != nullptr && mb->mb_up->luma_transform_size_8x8_flag;
  se->val1 = arideco_decode_regular_bin(dep, &motion_ctx(img)->transform_size_ctx[a + b]);
}

void cabac_read_intra_pred_mode(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  TextureInfoContextSet *tc = texture_ctx(img);
  // A first bin of 1 means that the predicted mode is used, which is passed on as -1 so that it
  // cannot be confused with the remaining modes 0..7.
  if (arideco_decode_regular_bin(dep, &tc->intra_mode_ctx[0])) {
    se->val1 = -1;
    return;
  }
  // These three bins come lowest first, unlike those of the B macroblock types: 0 1 1 gives 6.
  int v = arideco_decode_regular_bin(dep, &tc->intra_mode_ctx[1]);
  v |= arideco_decode_regular_bin(dep, &tc->intra_mode_ctx[1]) << 1;
  v |= arideco_decode_regular_bin(dep, &tc->intra_mode_ctx[1]) << 2;
  se->val1 = v;
}

// The flags a and b choose the context of the first bin alone. The rest is a truncated unary code
// on context 3 with step 0, so the result lies in 0..3 and the value 3 (bins 111) has no closing
// zero.
int read_chroma_like_mode(ImageState *img, DecodingEnvironment *dep, int a, int b)
{
  TextureInfoContextSet *tc = texture_ctx(img);
  if (!arideco_decode_regular_bin(dep, &tc->chroma_mode_ctx[a + b]))
    return 0;
  return 1 + cabac_read_truncated_unary(dep, &tc->chroma_mode_ctx[3], 0, 2);
}

void cabac_read_chroma_pred_mode(SyntaxElement *se, DecoderOptions *, ImageState *img,
                                 DecodingEnvironment *dep)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  Macroblock *l = mb->mb_left, *u = mb->mb_up;
  // Inter neighbours are not tested for here, so their chroma_intra_mode has to be 0 to count as
  // they should; an I_PCM neighbour is excluded whatever its field holds.
  int a = l != nullptr && l->mb_type != MBMODE_IPCM && l->chroma_intra_mode != 0;
  int b = u != nullptr && u->mb_type != MBMODE_IPCM && u->chroma_intra_mode != 0;
  se->val1 = read_chroma_like_mode(img, dep, a, b);
}

// condTermFlag of ref_idx for the 4x4 block pix of list `list`.
static int ref_idx_term(ImageState *img, const NeighbourPosition *pix, int list)
{
  if (!pix->available)
    return 0;
  Macroblock *cur = &img->mb_data[img->current_mb_nr];
  Macroblock *n = &img->mb_data[pix->mb_addr];
  if (n->mb_type == MBMODE_IPCM)
    return 0;
  if (img->type == B_SLICE) {
    // In B slices a direct-predicted neighbour counts as 0 even if its stored index is larger,
    // since that index was inferred and not read. The 8x8 block comes from the 4x4 position: x =
    // 3, y = 2 gives 1 + 2 * 1 = 3.
    int b8 = pix->x / 2 + 2 * (pix->y / 2);
    if (n->mb_type == 0 || (n->part8x8_mode[b8] == 0 && n->part8x8_pred_dir[b8] == 2))
      return 0;
  }
  int ref = dec_picture->ref_idx[list][pix->pos_y][pix->pos_x];
  // A field macroblock's indices count single fields, two for each frame, so seen from a frame
  // macroblock the indices 0 and 1 both belong to the first frame. There an index of 1 gives 0 and
  // an index of 2 gives 1.
  int limit = (img->MbaffFrameFlag && !cur->mb_field && n->mb_field) ? 1 : 0;
  return ref > limit;
}

void cabac_read_ref_idx(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  MotionInfoContextSet *mc = motion_ctx(img);
  // val2 is an input here and holds the list. The block position comes from img->element_block_x
  // and element_block_y, which have to be set before the call.
  int list = se->val2;
  FrameBlockNeighbours frame;
  const FrameBlockNeighbours *f = frame_block_neighbours(img, &frame);
  NeighbourPosition left, up;
  block_neighbour(f, img->current_mb_nr, img->element_block_x, img->element_block_y, -1, 0, &left);
  block_neighbour(f, img->current_mb_nr, img->element_block_x, img->element_block_y, 0, -1, &up);
  int inc = ref_idx_term(img, &left, list) + 2 * ref_idx_term(img, &up, list);
  se->context = inc;
  if (!arideco_decode_regular_bin(dep, &mc->ref_idx_ctx[0][inc])) {
    se->val1 = 0;
    return;
  }
  // The first bin uses one of the contexts 0..3, the second context 4 and all later ones context
  // 5. The bins 1 1 0 give 1 + 1 = 2.
  se->val1 = 1 + cabac_read_unary(dep, &mc->ref_idx_ctx[0][4], 1);
}

// Chooses the context of the first mvd bin from the neighbours' magnitudes, after matching their
// vertical units. Sums below 3 give 0, 3 to 32 give 2 and larger ones 3; the value 1 is not used.
// For example, left 10 with scale 1 and up 13 make 20 + 13 = 33, hence 3, whereas unscaled they
// make 23, hence 2.
int mvd_context_increment(int left, int left_scale, int up, int up_scale)
{
  int a = left_scale > 0 ? 2 * left : left_scale < 0 ? left / 2 : left;
  int b = up_scale > 0 ? 2 * up : up_scale < 0 ? up / 2 : up;
  int sum = a + b;
  return sum < 3 ? 0 : sum <= 32 ? 2 : 3;
}

// The stored absMvdComp of a neighbouring 4x4 block (0 where there is none) and the scaling of
// its vertical component between field and frame macroblocks of MBAFF pairs.
static int mvd_term(ImageState *img, const NeighbourPosition *pix, int list, int comp, int *scale)
{
  *scale = 0;
  if (!pix->available)
    return 0;
  const Macroblock *n = &img->mb_data[pix->mb_addr];
  // One line of a field spans two lines of the frame, so a field neighbour's vertical magnitude is
  // doubled for a frame macroblock, and a frame neighbour's is halved for a field macroblock.
  // Horizontal components need no scaling.
  if (comp == 1 && img->MbaffFrameFlag) {
    const Macroblock *cur = &img->mb_data[img->current_mb_nr];
    if (!cur->mb_field && n->mb_field)
      *scale = 1;
    else if (cur->mb_field && !n->mb_field)
      *scale = -1;
  }
  return n->abs_mvd[list][pix->y][pix->x][comp];
}

void cabac_read_mvd(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  MotionInfoContextSet *mc = motion_ctx(img);
  // val2 packs two inputs, the component in bit 1 and the list in bit 0: 3 asks for the vertical
  // component of list 1.
  int comp = se->val2 >> 1, list = se->val2 & 1;
  FrameBlockNeighbours frame;
  const FrameBlockNeighbours *f = frame_block_neighbours(img, &frame);
  NeighbourPosition left, up;
  block_neighbour(f, img->current_mb_nr, img->element_block_x, img->element_block_y, -1, 0, &left);
  block_neighbour(f, img->current_mb_nr, img->element_block_x, img->element_block_y, 0, -1, &up);
  int left_scale, up_scale;
  int a = mvd_term(img, &left, list, comp, &left_scale);
  int b = mvd_term(img, &up, list, comp, &up_scale);
  // Each component has five entries in a row, so the vertical first bin uses 5, 7 or 8, and its
  // later bins use 5 to 8 of the second row.
  int k = 5 * comp + mvd_context_increment(a, left_scale, b, up_scale);
  se->context = k;
  if (!arideco_decode_regular_bin(dep, &mc->mvd_ctx[0][k])) {
    se->val1 = 0;
    return;
  }
  int magnitude = 1 + cabac_read_mvd_prefix_suffix(dep, &mc->mvd_ctx[1][5 * comp], 3);
  // The sign bin is present only for a nonzero magnitude, so the early return above has to come
  // before it.
  se->val1 = arideco_decode_bypass_bin(dep) ? -magnitude : magnitude;
}

void cabac_read_dquant(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  MotionInfoContextSet *mc = motion_ctx(img);
  int k = 0;
  // The first bin looks at the previous macroblock's delta; the second uses context 2 and the rest
  // context 3.
  if (arideco_decode_regular_bin(dep, &mc->qp_delta_ctx[last_dquant != 0 ? 1 : 0])) {
    k = 1 + cabac_read_unary(dep, &mc->qp_delta_ctx[2], 1);
  }
  // The code number k alternates in sign, with odd numbers positive: 1, 2, 3, 4 stand for 1, -1,
  // 2, -2, and 0 stays 0.
  se->val1 = (k + 1) / 2;
  if (k % 2 == 0)
    se->val1 = -se->val1;
  last_dquant = se->val1;
}

void cabac_read_cbp(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  TextureInfoContextSet *tc = texture_ctx(img);
  FrameBlockNeighbours frame;
  const FrameBlockNeighbours *f = frame_block_neighbours(img, &frame);
  // The four luma bits are gathered in order, because blocks 1 to 3 take their contexts partly
  // from bits just read. Both terms are 1 when the neighbouring 8x8 block has no coefficients, and
  // 0 when it has some, is unavailable or belongs to an I_PCM macroblock.
  int cbp = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    int bx = b8 % 2, by = b8 / 2;
    int upper, left;
    if (by == 0) {
      Macroblock *u = mb->mb_up;
      // The blocks above are the lower two of the upper macroblock: bit 2 for block 0 and bit 3
      // for block 1.
      upper = u != nullptr && u->mb_type != MBMODE_IPCM && ((u->cbp >> (2 + bx)) & 1) == 0;
    } else {
      upper = ((cbp >> (b8 - 2)) & 1) == 0;
    }
    if (bx == 0) {
      NeighbourPosition pix;
      block_neighbour(f, img->current_mb_nr, 0, 2 * by, -1, 0, &pix);
      if (pix.available) {
        Macroblock *n = &img->mb_data[pix.mb_addr];
        // The left neighbour is in the right column of its macroblock, so 4x4 rows 0 and 1 give
        // bit 1, and rows 2 and 3 give bit 3. The row comes from the query because in an MBAFF
        // pair it can differ from the current one.
        int b8n = 2 * (pix.y / 2) + 1;
        left = n->mb_type != MBMODE_IPCM && ((n->cbp >> b8n) & 1) == 0;
      } else {
        left = 0;
      }
    } else {
      left = ((cbp >> (b8 - 1)) & 1) == 0;
    }
    if (arideco_decode_regular_bin(dep, &tc->cbp_ctx[0][left + 2 * upper]))
      cbp |= 1 << b8;
  }
  if (dec_picture->chroma_format_idc != YUV400) {
    Macroblock *l = mb->mb_left, *u = mb->mb_up;
    // Chroma lies above the four luma bits: 16 for DC only and 32 for DC and AC, so a neighbour
    // above 15 has some chroma. All luma bits with chroma AC make 15 + 32 = 47. An I_PCM neighbour
    // counts as having everything.
    int a = l != nullptr && (l->mb_type == MBMODE_IPCM || l->cbp > 15);
    int b = u != nullptr && (u->mb_type == MBMODE_IPCM || u->cbp > 15);
    if (arideco_decode_regular_bin(dep, &tc->cbp_ctx[1][a + 2 * b])) {
      a = l != nullptr && (l->mb_type == MBMODE_IPCM || (l->cbp >> 4) == 2);
      b = u != nullptr && (u->mb_type == MBMODE_IPCM || (u->cbp >> 4) == 2);
      cbp += arideco_decode_regular_bin(dep, &tc->cbp_ctx[2][a + 2 * b]) ? 32 : 16;
    }
  }
  se->val1 = cbp;
  // Without coefficients no mb_qp_delta follows for this macroblock, so the value the next one
  // looks at is cleared here.
  if (cbp == 0)
    last_dquant = 0;
}

// ---------------------------------------------------------------------------------------------
// Residual blocks

// Per block type: coefficients, first scanning position, context category of coded_block_flag,
// of the significance and last arrays and of the level arrays, and the level-context cap.
struct BlockTypeInfo {
  // A block with first 1 has its DC coefficient coded elsewhere and covers the scanning positions
  // 1..15. The categories are separate fields because block types that share one kind of context
  // need not share another: types 2 and 3 differ in their map category but not in their flag
  // category.
  int coefficients, first, cbf_cat, map_cat, level_cat, cap;
};

static const BlockTypeInfo block_types[NUM_BLOCK_TYPES] = {
    {16, 0, 0, 0, 0, 4},   {15, 1, 1, 1, 1, 4},    {64, 0, 2, 2, 2, 4},    {32, 0, 2, 3, 3, 4},
    {32, 0, 3, 4, 3, 4},   {16, 0, 4, 5, 4, 4},    {4, 0, 5, 6, 5, 3},     {15, 1, 6, 7, 6, 4},
    {8, 0, 5, 6, 5, 3},    {16, 0, 5, 6, 5, 3},    {16, 0, 10, 10, 10, 4}, {15, 1, 11, 11, 11, 4},
    {64, 0, 12, 12, 12, 4}, {32, 0, 12, 13, 13, 4}, {32, 0, 13, 14, 13, 4}, {16, 0, 14, 15, 14, 4},
    {16, 0, 16, 16, 16, 4}, {15, 1, 17, 17, 17, 4}, {64, 0, 18, 18, 18, 4}, {32, 0, 18, 19, 19, 4},
    {32, 0, 19, 20, 19, 4}, {16, 0, 20, 21, 20, 4},
};

static int is_8x8_type(int t) { return t == 2 || t == 12 || t == 18; }
static int is_luma_dc_type(int t) { return t == 0 || t == 10 || t == 16; }
static int is_chroma_dc_type(int t) { return t == 6 || t == 8 || t == 9; }

// Increments of the other blocks' significance and last flags: by position, 4:2:2 chroma DC
// (two per step), and the 16-entry chroma DC blocks (four per step).
static const byte sig_map_4x4[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14};
static const byte sig_map_chroma_dc_8[8] = {0, 0, 1, 1, 2, 2, 2, 2};
static const byte sig_map_chroma_dc_16[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2};

// The field flag matters for 8x8 blocks alone, whose field scan has its own increments. Type 6,
// with four coefficients, uses the first entries of the by-position table.
static const byte *sig_map_of(int t, int field)
{
  if (is_8x8_type(t))
    return field ? cabac_sig_inc_8x8_field : cabac_sig_inc_8x8_frame;
  if (t == 8)
    return sig_map_chroma_dc_8;
  if (t == 9)
    return sig_map_chroma_dc_16;
  return sig_map_4x4;
}

static const byte *last_map_of(int t)
{
  return is_8x8_type(t) ? cabac_last_inc_8x8 : sig_map_of(t, 0);
}

// The coded_block_flag term of the neighbour left of (n 0) or above (n 1) block (x, y): from
// the macroblock's own flags inside it, from mbAddrA/B at the edge of a frame macroblock, and
// through the general neighbour query in MBAFF frames.
static int neighbour_cbf_term(ImageState *img, const Macroblock *mb, int chroma, int dc, int base, int x, int y,
                              int n)
{
  int inside = n == 0 ? x > 0 : y > 0;
  const Macroblock *nb = mb;
  int nx = n == 0 ? x - 1 : x, ny = n == 0 ? y : y - 1;
  if (!inside) {
    if (!dec_picture->MbaffFrameFlag) {
      int available = n == 0 ? mb->mbAvailA : mb->mbAvailB;
      // A missing neighbour counts as coded for an intra macroblock and as not coded for an inter
      // one.
      if (!available)
        return img->residual_of_intra_mb ? 1 : 0;
      nb = &img->mb_data[n == 0 ? mb->mbAddrA : mb->mbAddrB];
      // Crossing the edge lands on the far column or row of the neighbour: 16 / 4 - 1 = 3 for
      // luma, and 1 for chroma 8 samples wide.
      if (n == 0)
        nx = (chroma ? img->mb_cr_size_x : 16) / 4 - 1;
      else
        ny = (chroma ? img->mb_cr_size_y : 16) / 4 - 1;
    } else {
      NeighbourPosition pix;
      int xN = n == 0 ? -1 : 0, yN = n == 0 ? 0 : -1;
      if (chroma)
        get_neighbour_4x4_chroma(img->current_mb_nr, x, y, xN, yN, &pix);
      else
        get_neighbour_4x4_luma(img->current_mb_nr, x, y, xN, yN, &pix);
      if (!pix.available)
        return img->residual_of_intra_mb ? 1 : 0;
      nb = &img->mb_data[pix.mb_addr];
      nx = pix.x;
      ny = pix.y;
    }
  }
  // I_PCM macroblocks carry no coded_block_flag, and their blocks count as coded whatever cbf_bits
  // holds.
  if (nb->mb_type == MBMODE_IPCM)
    return 1;
  // Rows are four bits apart for chroma as well, even where a row has just two blocks: with base
  // 19, block (1, 3) sits at 19 + 1 + 12 = 32. A DC flag has a single bit, so the position is not
  // added.
  int bit = dc ? base : base + nx + 4 * ny;
  return (int)((nb->cbf_bits >> bit) & 1);
}

// The coded_block_flag term of a neighbour across the edge of a frame macroblock: mbAddrA or
// mbAddrB, whose flag sits at `bit` of its cbf_bits.
static inline int edge_cbf_term(ImageState *img, int available, int addr, int bit)
{
  if (!available)
    return img->residual_of_intra_mb ? 1 : 0;
  const Macroblock *nb = &img->mb_data[addr];
  if (nb->mb_type == MBMODE_IPCM)
    return 1;
  return (int)((nb->cbf_bits >> bit) & 1);
}

// coded_block_flag of block type t: the neighbours' flags from their cbf_bits.
static int read_coded_block_flag(ImageState *img, DecodingEnvironment *dep, int t)
{
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  int chroma = is_chroma_dc_type(t) || t == 7;
  int dc = is_luma_dc_type(t) || is_chroma_dc_type(t);
  // DC blocks have one flag for the whole macroblock; placing them at (0, 0) sends both neighbour
  // lookups across the macroblock edge.
  int x = dc ? 0 : img->element_block_x, y = dc ? 0 : img->element_block_y;
  int base;
  int left, top;
  if (!chroma && !dc && !dec_picture->MbaffFrameFlag) {
    // the 4x4 luma-type blocks of frame macroblocks, most of all blocks: the left neighbour of
    // column 0 is column 3 of mbAddrA, the upper one of row 0 row 3 of mbAddrB
    base = 1;
    int bit = base + x + 4 * y;
    // Block (0, 2) has bit 1 + 8 = 9, its left neighbour is bit 12 of mbAddrA and its upper one is
    // bit 5 of this macroblock. Block (2, 0) has bit 3 and looks above at bit 15 of mbAddrB.
    left = x > 0 ? (int)((mb->cbf_bits >> (bit - 1)) & 1) : edge_cbf_term(img, mb->mbAvailA, mb->mbAddrA, bit + 3);
    top = y > 0 ? (int)((mb->cbf_bits >> (bit - 4)) & 1) : edge_cbf_term(img, mb->mbAvailB, mb->mbAddrB, bit + 12);
  } else {
    if (is_luma_dc_type(t))
      base = 0;
    else if (is_chroma_dc_type(t))
      base = 17 + (img->residual_of_cr ? 1 : 0);
    else if (t == 7)
      base = img->residual_of_cr ? 35 : 19;
    else
      base = 1;
    left = neighbour_cbf_term(img, mb, chroma, dc, base, x, y, 0);
    top = neighbour_cbf_term(img, mb, chroma, dc, base, x, y, 1);
  }
  int flag = arideco_decode_regular_bin(dep, &texture_ctx(img)->cbf_ctx[block_types[t].cbf_cat][left + 2 * top]);
  if (flag) {
    // The flag is stored for blocks and macroblocks decoded later. An 8x8 block marks its four 4x4
    // blocks, as 0x33 has the bits 0, 1, 4 and 5. Bits are set here but not cleared, so cbf_bits
    // has to start from zero for a macroblock.
    int bit = dc ? base : base + x + 4 * y;
    if (is_8x8_type(t))
      mb->cbf_bits |= ((int64)0x33) << bit;
    else
      mb->cbf_bits |= (int64)1 << bit;
  }
  return flag;
}

int cabac_read_residual_block(ImageState *img, DecodingEnvironment *dep, int t, int *levels, int *runs,
                              int capacity)
{
  if (t < 0 || t >= NUM_BLOCK_TYPES)
    bad_code("invalid residual block type");
  if (!read_coded_block_flag(img, dep, t))
    return 0;

  // significance map: the significant coefficients' indices (from the block's first position)
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  const BlockTypeInfo *bt = &block_types[t];
  int field = img->structure != FRAME || mb->mb_field;
  TextureInfoContextSet *tc = texture_ctx(img);
  ContextModel *sig = field ? tc->field_sig_ctx[bt->map_cat] : tc->sig_ctx[bt->map_cat];
  ContextModel *last = field ? tc->field_last_ctx[bt->map_cat] : tc->last_ctx[bt->map_cat];
  const byte *sig_inc = sig_map_of(t, field);   // by scanning position
  const byte *last_inc = last_map_of(t);
  int end = bt->first + bt->coefficients - 1;   // the last scanning position
  // Holds the largest block of the type table, 64 coefficients; a valid t keeps the count within
  // it.
  int index[64];
  int count = 0;
  int pos = bt->first;
  for (; pos < end; pos++) {
    if (arideco_decode_regular_bin(dep, &sig[sig_inc[pos]])) {
      index[count++] = pos - bt->first;
      if (arideco_decode_regular_bin(dep, &last[last_inc[pos]]))
        break;
    }
  }
  // If the loop ran to its end, no last flag was seen, so the coefficient at the final position
  // must be significant and is not coded. A break leaves pos below end, even at the position just
  // before it.
  if (pos == end)
    index[count++] = end - bt->first;
  // The levels are left unread and the output arrays untouched, so a caller has to compare the
  // result with its capacity before using them.
  if (count > capacity)
    return count;

  // levels, from the last significant coefficient back
  ContextModel *one = tc->level_one_ctx[bt->level_cat];
  ContextModel *abs_ctx = tc->level_abs_ctx[bt->level_cat];
  // c1 selects the context of the first bin: it counts up with each level of magnitude 1 and drops
  // to 0 for good after the first larger one. c2 counts the larger ones. Read backwards, the
  // magnitudes 1, 3, 1 use the contexts 1, 2 and 0.
  int c1 = 1, c2 = 0;
  for (int k = count - 1; k >= 0; k--) {
    int magnitude;
    if (arideco_decode_regular_bin(dep, &one[c1 < 4 ? c1 : 4])) {
      magnitude = 2 + cabac_read_level_prefix_suffix(dep, &abs_ctx[c2 < bt->cap ? c2 : bt->cap]);
      c2++;
      c1 = 0;
    } else {
      magnitude = 1;
      if (c1 != 0)
        c1++;
    }
    levels[k] = arideco_decode_bypass_bin(dep) ? -magnitude : magnitude;
    // The run is the number of zeros before the coefficient: the indices 0, 3, 4 give the runs 0,
    // 2, 0. Levels and runs end up in scanning order although they are decoded backwards.
    runs[k] = index[k] - (k > 0 ? index[k - 1] + 1 : 0);
  }
  return count;
}

// The block being handed out pair by pair.
static int run_level_counter = -1;
static int run_level_next = 0;
static int run_level_levels[64];
static int run_level_runs[64];

// Decodes a whole block on the first call and hands out one pair per call, then a pair of zeros as
// the end mark. With two coefficients the counter goes 2, 1, 0, and the third call returns the
// zeros and sets it to -1. A caller has to read up to the zeros, or the next block would start
// with leftover pairs.
void cabac_read_run_level(SyntaxElement *se, DecoderOptions *, ImageState *img, DecodingEnvironment *dep)
{
  if (run_level_counter == -1) {
    run_level_next = 0;
    run_level_counter = cabac_read_residual_block(img, dep, se->context, run_level_levels, run_level_runs, 64);
  }
  if (run_level_counter > 0) {
    se->val1 = run_level_levels[run_level_next];
    se->val2 = run_level_runs[run_level_next];
    run_level_next++;
  } else {
    se->val1 = 0;
    se->val2 = 0;
  }
  if (--run_level_counter == -1)
    run_level_next = 0;
}

// ---------------------------------------------------------------------------------------------
// The MBAFF look-ahead

int cabac_peek_bottom_mb_skip_and_field(SyntaxElement *se, ImageState *img, DecoderOptions *inp,
                                        DataPartition *dp)
{
  int top_nr = img->current_mb_nr;
  Macroblock *top = &img->mb_data[top_nr];
  Macroblock *bottom = &img->mb_data[top_nr + 1];
  MotionInfoContextSet *mc = motion_ctx(img);

  // The readers work on the current macroblock, so the bottom one takes that place for a while.
  // Its slice number and field flag are set first, since the neighbour derivation depends on them;
  // until its own flag is read, it takes over the top one's.
  img->current_mb_nr = top_nr + 1;
  bottom->slice_nr = top->slice_nr;
  bottom->mb_field = top->mb_field;
  set_mb_neighbours();
  cabac_set_neighbour_mbs();

  // Copying the engine does not copy the read position, which lies behind the code_length pointer,
  // so that is saved on its own. Decoding a bin also adapts its context, hence the copies of the
  // two context groups that the skip and field readers use.
  DecodingEnvironment saved_engine = dp->decoding_engine;
  int saved_pos = *dp->decoding_engine.code_length;
  ContextModel saved_mb_type[4][11], saved_field[4];
  memcpy(saved_mb_type, mc->mb_type_ctx, sizeof(saved_mb_type));
  memcpy(saved_field, mc->field_ctx, sizeof(saved_field));
  int saved_dquant = last_dquant;

  last_dquant = 0;
  se->read_fn = cabac_read_skip_flag;
  cabac_read_syntax_element(se, img, inp, dp);
  int skipped = se->val1 == 0;
  if (!skipped) {
    se->read_fn = cabac_read_field_flag;
    cabac_read_syntax_element(se, img, inp, dp);
    // The field flag belongs to the pair, so the top macroblock gets it ahead of time; if the
    // bottom one is skipped too, no flag is read and the top one keeps its value.
    top->mb_field = se->val1;
  }

  // With engine, position, contexts and last_dquant put back, the regular pass decodes the same
  // bins again with the same result. The syntax element is not restored: its read_fn and values
  // are those of the last look-ahead read.
  dp->decoding_engine = saved_engine;
  *dp->decoding_engine.code_length = saved_pos;
  memcpy(mc->mb_type_ctx, saved_mb_type, sizeof(saved_mb_type));
  memcpy(mc->field_ctx, saved_field, sizeof(saved_field));
  last_dquant = saved_dquant;

  img->current_mb_nr = top_nr;
  // The neighbours are derived again after the flag was stored, because the top macroblock's own
  // neighbours can change with its field or frame coding.
  set_mb_neighbours();
  cabac_set_neighbour_mbs();
  return skipped;
}
