#include "rdopt_state.h"

#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "cabac.h"
#include "global.h"
#include "macroblock.h"
#include "memalloc.h"
#include "slice.h"
#include "vlc.h"

CodingState *cs_candidate;
CodingState *cs_partition;
CodingState *cs_block;

int ***best_cofDC;
int ****best_cofAC;
int ****p8x8_coeffs_4x4;
int ****p8x8_coeffs_8x8;
int ****i4x4_cofAC;
int **i4x4_levels;

int get_mem_ACcoeff(int *****cofAC)
{
  return get_mem4Dint(cofAC, 4 + img->num_blk8x8_uv, 4, 2, 65);
}

int get_mem_DCcoeff(int ****cofDC)
{
  return get_mem3Dint(cofDC, 3, 2, 65);
}

void free_mem_ACcoeff(int ****cofAC)
{
  free_mem4Dint(cofAC, 4 + img->num_blk8x8_uv, 4);
}

void free_mem_DCcoeff(int ***cofDC)
{
  free_mem3Dint(cofDC, 3);
}

// The snapshots in use, whose journal positions a restore that cuts the journal checks.
enum { MAX_SNAPSHOTS = 16 };
static CodingState *snapshots[MAX_SNAPSHOTS];
static int snapshot_count;

static void register_snapshot(CodingState *cs)
{
  cs->journal_epoch = -1;
  if (snapshot_count < MAX_SNAPSHOTS)
    snapshots[snapshot_count++] = cs;
}

static int registered(const CodingState *cs)
{
  for (int i = 0; i < snapshot_count; i++)
    if (snapshots[i] == cs)
      return 1;
  return 0;
}

static void unregister_snapshot(const CodingState *cs)
{
  for (int i = 0; i < snapshot_count; i++)
    if (snapshots[i] == cs) {
      snapshots[i] = snapshots[--snapshot_count];
      return;
    }
}

// Back to the state of a store at `position`: the notes after it describe nothing any longer,
// nor do the snapshots stored after it.
static void cut_journal(int position)
{
  context_journal_length = position;
  for (int i = 0; i < snapshot_count; i++)
    if (snapshots[i]->journal_epoch == context_journal_epoch && snapshots[i]->journal_position > position)
      snapshots[i]->journal_epoch = -1;
}

static const int TEXTURE_CONTEXTS = (int)(sizeof(TextureInfoContextSet) / sizeof(ContextModel));
static const int MOTION_CONTEXTS = (int)(sizeof(MotionInfoContextSet) / sizeof(ContextModel));
static_assert(sizeof(TextureInfoContextSet) % sizeof(ContextModel) == 0, "a context set is an array of contexts");
static_assert(sizeof(MotionInfoContextSet) % sizeof(ContextModel) == 0, "a context set is an array of contexts");
// Beyond this many notes the whole sets are copied instead.
enum { PARTIAL_RESTORE_LIMIT = 512 };

static void restore_contexts(CodingState *cs, Slice *slice)
{
  const int valid = cs->journal_epoch == context_journal_epoch && cs->journal_position <= context_journal_length;
  if (valid && context_journal_length - cs->journal_position <= PARTIAL_RESTORE_LIMIT) {
    ContextModel *mot = (ContextModel *)slice->mot_ctx, *tex = (ContextModel *)slice->tex_ctx;
    const ContextModel *saved_mot = (const ContextModel *)cs->motion_contexts;
    const ContextModel *saved_tex = (const ContextModel *)cs->texture_contexts;
    const uintptr_t mot0 = (uintptr_t)mot, mot1 = (uintptr_t)(mot + MOTION_CONTEXTS);
    const uintptr_t tex0 = (uintptr_t)tex, tex1 = (uintptr_t)(tex + TEXTURE_CONTEXTS);
    for (int k = cs->journal_position; k < context_journal_length; k++) {
      ContextModel *c = context_journal[k];
      const uintptr_t a = (uintptr_t)c;
      // contexts outside the slice's sets are in no snapshot either
      if (a >= tex0 && a < tex1)
        *c = saved_tex[c - tex];
      else if (a >= mot0 && a < mot1)
        *c = saved_mot[c - mot];
    }
  } else {
    *slice->mot_ctx = *cs->motion_contexts;
    *slice->tex_ctx = *cs->texture_contexts;
  }
  if (valid) {
    cut_journal(cs->journal_position);
  } else {
    // the live sets equal this snapshot now, and nothing is known of any other
    context_journal_forget();
    cs->journal_epoch = registered(cs) ? context_journal_epoch : -1;
    cs->journal_position = 0;
  }
}

CodingState *init_coding_state(void)
{
  CodingState *cs = (CodingState *)calloc(1, sizeof(CodingState));
  if (cs == nullptr)
    exit_out_of_memory("init_coding_state: cs");
  cs->partition_count = input->PartitionMode != 0 ? 3 : 1;
  cs->encenv = nullptr;
  if (input->SymbolMode == 1) {
    cs->encenv = (EncodingEnvironment *)calloc(cs->partition_count, sizeof(EncodingEnvironment));
    if (cs->encenv == nullptr)
      exit_out_of_memory("init_coding_state: cs->encenv");
  }
  cs->bitstream = (Bitstream *)calloc(cs->partition_count, sizeof(Bitstream));
  if (cs->bitstream == nullptr)
    exit_out_of_memory("init_coding_state: cs->bitstream");
  cs->symbol_mode = input->SymbolMode;
  cs->motion_contexts = nullptr;
  cs->texture_contexts = nullptr;
  if (input->SymbolMode == 1) {
    cs->motion_contexts = create_contexts_MotionInfo();
    cs->texture_contexts = create_contexts_TextureInfo();
  }
  register_snapshot(cs);
  return cs;
}

void delete_coding_state(CodingState *cs)
{
  if (cs == nullptr)
    return;
  unregister_snapshot(cs);
  free(cs->encenv);
  release_contexts_MotionInfo(cs->motion_contexts);
  release_contexts_TextureInfo(cs->texture_contexts);
  free(cs->bitstream);
  free(cs);
}

// Partitions covered: IDR slices are never partitioned.
static int covered_partitions(const CodingState *cs)
{
  return (img->currentPicture != nullptr && img->currentPicture->idr_flag) ? 1 : cs->partition_count;
}

void store_coding_state(CodingState *cs)
{
  if (input->RDOptimization == 0)
    return;
  const Slice *slice = img->currentSlice;
  const int n = covered_partitions(cs);
  for (int i = 0; i < n; i++)
    cs->bitstream[i] = *slice->partArr[i].bitstream;
  if (cs->symbol_mode == 1) {
    for (int i = 0; i < n; i++)
      cs->encenv[i] = slice->partArr[i].ee_cabac;
    *cs->motion_contexts = *slice->mot_ctx;
    *cs->texture_contexts = *slice->tex_ctx;
    cs->journal_epoch = registered(cs) ? context_journal_epoch : -1;
    cs->journal_position = context_journal_length;
  }
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  cs->syntax_element_count = mb->syntax_element_count;
  memcpy(cs->bitcounter, mb->bitcounter, sizeof(cs->bitcounter));
  memcpy(cs->mvd, mb->mvd, sizeof(cs->mvd));
  cs->cbf_bits = mb->cbf_bits;
}

void restore_coding_state(CodingState *cs)
{
  if (input->RDOptimization == 0)
    return;
  Slice *slice = img->currentSlice;
  const int n = covered_partitions(cs);
  for (int i = 0; i < n; i++)
    *slice->partArr[i].bitstream = cs->bitstream[i];
  if (cs->symbol_mode == 1) {
    for (int i = 0; i < n; i++)
      slice->partArr[i].ee_cabac = cs->encenv[i];
    restore_contexts(cs, slice);
  }
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  mb->syntax_element_count = cs->syntax_element_count;
  memcpy(mb->bitcounter, cs->bitcounter, sizeof(cs->bitcounter));
  memcpy(mb->mvd, cs->mvd, sizeof(cs->mvd));
  mb->cbf_bits = cs->cbf_bits;
}

void alloc_rd_buffers(void)
{
  get_mem_DCcoeff(&best_cofDC);
  get_mem_ACcoeff(&best_cofAC);
  get_mem_ACcoeff(&p8x8_coeffs_4x4);
  get_mem_ACcoeff(&i4x4_cofAC);
  i4x4_levels = i4x4_cofAC[0][0];
  if (input->Transform8x8Mode)
    get_mem_ACcoeff(&p8x8_coeffs_8x8);
  cs_partition = init_coding_state();
  cs_block = init_coding_state();
  cs_candidate = init_coding_state();
}

void free_rd_buffers(void)
{
  free_mem_DCcoeff(best_cofDC);
  free_mem_ACcoeff(best_cofAC);
  free_mem_ACcoeff(p8x8_coeffs_4x4);
  free_mem_ACcoeff(i4x4_cofAC);
  if (input->Transform8x8Mode)
    free_mem_ACcoeff(p8x8_coeffs_8x8);
  delete_coding_state(cs_partition);
  delete_coding_state(cs_block);
  delete_coding_state(cs_candidate);
  best_cofDC = nullptr;
  best_cofAC = p8x8_coeffs_4x4 = p8x8_coeffs_8x8 = i4x4_cofAC = nullptr;
  i4x4_levels = nullptr;
  cs_partition = cs_block = cs_candidate = nullptr;
}
