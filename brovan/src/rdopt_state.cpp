#include "rdopt_state.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "cabac.h"
#include "global.h"
#include "macroblock.h"
#include "memalloc.h"
#include "slice.h"
#include "vlc.h"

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

static const int TEXTURE_CONTEXTS = (int)(sizeof(TextureInfoContextSet) / sizeof(ContextModel));
static const int MOTION_CONTEXTS = (int)(sizeof(MotionInfoContextSet) / sizeof(ContextModel));
static_assert(sizeof(TextureInfoContextSet) % sizeof(ContextModel) == 0, "a context set is an array of contexts");
static_assert(sizeof(MotionInfoContextSet) % sizeof(ContextModel) == 0, "a context set is an array of contexts");
// Beyond this many notes a snapshot with copied contexts is put back whole.
enum { PARTIAL_RESTORE_LIMIT = 512 };

static int journal_reaches(const CodingState *cs)
{
  return cs->journal_epoch == context_journal_epoch && cs->journal_position <= context_journal_length;
}

// The notes from the last back to `position` undone onto `mot` and `tex`, which hold the live
// sets `live_mot` and `live_tex` or a copy of them; notes of contexts outside them are passed
// over (they are in no snapshot either).
static void undo_notes(int position, ContextModel *mot, ContextModel *tex, const ContextModel *live_mot,
                       const ContextModel *live_tex)
{
  const uintptr_t mot0 = (uintptr_t)live_mot, mot1 = (uintptr_t)(live_mot + MOTION_CONTEXTS);
  const uintptr_t tex0 = (uintptr_t)live_tex, tex1 = (uintptr_t)(live_tex + TEXTURE_CONTEXTS);
  for (int k = context_journal_length - 1; k >= position; k--) {
    const ContextModel *c = context_journal[k];
    const uintptr_t a = (uintptr_t)c;
    if (a >= tex0 && a < tex1)
      tex[c - live_tex] = context_journal_old[k];
    else if (a >= mot0 && a < mot1)
      mot[c - live_mot] = context_journal_old[k];
  }
}

// The contexts of a snapshot the journal still reaches, copied before the notes go.
static void copy_snapshot_contexts(CodingState *cs)
{
  const Slice *slice = img->currentSlice;
  assert(slice != nullptr && slice->mot_ctx == cs->stored_motion_contexts &&
         slice->tex_ctx == cs->stored_texture_contexts);
  *cs->motion_contexts = *slice->mot_ctx;
  *cs->texture_contexts = *slice->tex_ctx;
  undo_notes(cs->journal_position, (ContextModel *)cs->motion_contexts, (ContextModel *)cs->texture_contexts,
             (const ContextModel *)slice->mot_ctx, (const ContextModel *)slice->tex_ctx);
  cs->contexts_copied = 1;
}

static int redo_reaches(const CodingState *cs)
{
  return cs->redo_epoch == context_journal_epoch && cs->redo_position <= context_journal_length;
}

// The contexts of a snapshot with a redo list, copied before the notes its list starts from go:
// the state at its start, then the list done again.
static void copy_redo_contexts(CodingState *cs)
{
  const Slice *slice = img->currentSlice;
  ContextModel *mot = (ContextModel *)cs->motion_contexts, *tex = (ContextModel *)cs->texture_contexts;
  const ContextModel *live_mot = (const ContextModel *)slice->mot_ctx;
  const ContextModel *live_tex = (const ContextModel *)slice->tex_ctx;
  *cs->motion_contexts = *slice->mot_ctx;
  *cs->texture_contexts = *slice->tex_ctx;
  undo_notes(cs->redo_position, mot, tex, live_mot, live_tex);
  const uintptr_t tex0 = (uintptr_t)live_tex, tex1 = (uintptr_t)(live_tex + TEXTURE_CONTEXTS);
  for (int i = cs->redo_first; i < cs->redo_first + cs->redo_count; i++) {
    const ContextModel *c = cs->redo_context[i];
    const uintptr_t a = (uintptr_t)c;
    if (a >= tex0 && a < tex1)
      tex[c - live_tex] = cs->redo_value[i];
    else
      mot[c - live_mot] = cs->redo_value[i];
  }
  cs->contexts_copied = 1;
  cs->redo_epoch = -1;
}

// Snapshots of other sets than the current slice's are never restored (every trial stores
// first): they need no copy.
static int of_current_sets(const CodingState *cs)
{
  const Slice *slice = img->currentSlice;
  return slice != nullptr && slice->mot_ctx == cs->stored_motion_contexts &&
         slice->tex_ctx == cs->stored_texture_contexts;
}

static void copy_snapshots_before_forget(void)
{
  for (int i = 0; i < snapshot_count; i++) {
    CodingState *cs = snapshots[i];
    if (!of_current_sets(cs))
      continue;
    if (!cs->contexts_copied && journal_reaches(cs))
      copy_snapshot_contexts(cs);
    else if (redo_reaches(cs))
      copy_redo_contexts(cs);
  }
}

// Back to the state of a store at `position`: the notes after it describe nothing any longer,
// nor do the snapshots stored after it (their contexts are copied or their redo lists kept
// first, while the notes still describe them).
static void cut_journal(int position)
{
  context_journal_length = position;
  for (int i = 0; i < snapshot_count; i++) {
    CodingState *cs = snapshots[i];
    if (cs->journal_epoch == context_journal_epoch && cs->journal_position > position)
      cs->journal_epoch = -1;
    if (cs->redo_epoch == context_journal_epoch && cs->redo_position > position)
      cs->redo_epoch = -1;
  }
}

// Before a cut to `position`: snapshots whose redo lists start above it copy their contexts,
// and those stored after it copy theirs, unless `keep` may list them for a redo list (then
// they are returned in it, at most MAX_SNAPSHOTS).
static int prepare_cut(int position, CodingState **keep)
{
  int kept = 0;
  for (int i = 0; i < snapshot_count; i++) {
    CodingState *cs = snapshots[i];
    if (!of_current_sets(cs))
      continue;
    if (redo_reaches(cs) && cs->redo_position > position) {
      copy_redo_contexts(cs);
    } else if (!cs->contexts_copied && journal_reaches(cs) && cs->journal_position > position) {
      if (keep != nullptr)
        keep[kept++] = cs;
      else
        copy_snapshot_contexts(cs);
    }
  }
  return kept;
}

// The notes from the last back to `position` undone on the live sets; the snapshots in `keep`
// (stored after `position`) note on the way what the notes before their stores did.
static void undo_live_notes(int position, Slice *slice, CodingState **keep, int kept)
{
  ContextModel *mot = (ContextModel *)slice->mot_ctx, *tex = (ContextModel *)slice->tex_ctx;
  if (kept == 0) {
    // The common restore, with no snapshot to note for: each note a range test and a store.
    const uintptr_t mot0 = (uintptr_t)mot, mot_span = sizeof(MotionInfoContextSet);
    const uintptr_t tex0 = (uintptr_t)tex, tex_span = sizeof(TextureInfoContextSet);
    ContextModel *const *const journal = context_journal;
    const ContextModel *const old = context_journal_old;
    for (int k = context_journal_length - 1; k >= position; k--) {
      const uintptr_t a = (uintptr_t)journal[k];
      if (a - tex0 < tex_span || a - mot0 < mot_span)
        *journal[k] = old[k];
    }
    return;
  }
  for (int i = 0; i < kept; i++)
    keep[i]->redo_first = keep[i]->journal_position - position;  // filled downwards
  const uintptr_t mot0 = (uintptr_t)mot, mot1 = (uintptr_t)(mot + MOTION_CONTEXTS);
  const uintptr_t tex0 = (uintptr_t)tex, tex1 = (uintptr_t)(tex + TEXTURE_CONTEXTS);
  for (int k = context_journal_length - 1; k >= position; k--) {
    ContextModel *c = context_journal[k];
    const uintptr_t a = (uintptr_t)c;
    if (!((a >= tex0 && a < tex1) || (a >= mot0 && a < mot1)))
      continue;
    for (int i = 0; i < kept; i++)
      if (k < keep[i]->journal_position) {
        const int at = --keep[i]->redo_first;
        keep[i]->redo_context[at] = c;
        keep[i]->redo_value[at] = *c;
      }
    *c = context_journal_old[k];
  }
  for (int i = 0; i < kept; i++) {
    CodingState *cs = keep[i];
    cs->redo_count = cs->journal_position - position - cs->redo_first;
    cs->redo_epoch = context_journal_epoch;
    cs->redo_position = position;
  }
}

// The live sets back to the state of a store at `position` that the journal reaches.
static void undo_to(int position, Slice *slice)
{
  CodingState *keep[MAX_SNAPSHOTS];
  const int kept = prepare_cut(position, keep);
  undo_live_notes(position, slice, keep, kept);
  cut_journal(position);
}

static void restore_contexts(CodingState *cs, Slice *slice)
{
  const int valid = journal_reaches(cs);
  if (valid && (!cs->contexts_copied || context_journal_length - cs->journal_position <= PARTIAL_RESTORE_LIMIT)) {
    undo_to(cs->journal_position, slice);
    return;
  }
  if (valid) {
    prepare_cut(cs->journal_position, nullptr);
    *slice->mot_ctx = *cs->motion_contexts;
    *slice->tex_ctx = *cs->texture_contexts;
    cut_journal(cs->journal_position);
    return;
  }
  if (redo_reaches(cs)) {
    // back to where the list starts, then the list done again as notes of the journal: the
    // snapshot is one the journal reaches once more
    undo_to(cs->redo_position, slice);
    for (int i = cs->redo_first; i < cs->redo_first + cs->redo_count; i++) {
      ContextModel *c = cs->redo_context[i];
      assert(context_journal_length < CONTEXT_JOURNAL_SIZE - 1);
      context_journal[context_journal_length] = c;
      context_journal_old[context_journal_length] = *c;
      context_journal_length++;
      *c = cs->redo_value[i];
    }
    cs->redo_epoch = -1;
    cs->journal_epoch = context_journal_epoch;
    cs->journal_position = context_journal_length;
    cs->contexts_copied = 0;
    return;
  }
  // the live sets equal this snapshot now, and nothing is known of any other (the others take
  // their copies first, from the live sets as they still are)
  assert(cs->contexts_copied);
  context_journal_forget();
  *slice->mot_ctx = *cs->motion_contexts;
  *slice->tex_ctx = *cs->texture_contexts;
  cs->journal_epoch = registered(cs) ? context_journal_epoch : -1;
  cs->journal_position = 0;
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
    cs->redo_context = (ContextModel **)calloc(CONTEXT_JOURNAL_SIZE, sizeof(ContextModel *));
    cs->redo_value = (ContextModel *)calloc(CONTEXT_JOURNAL_SIZE, sizeof(ContextModel));
    if (cs->redo_context == nullptr || cs->redo_value == nullptr)
      exit_out_of_memory("init_coding_state: cs->redo_context");
  }
  cs->redo_epoch = -1;
  register_snapshot(cs);
  context_journal_before_forget = copy_snapshots_before_forget;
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
  free(cs->redo_context);
  free(cs->redo_value);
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
    cs->stored_motion_contexts = slice->mot_ctx;
    cs->stored_texture_contexts = slice->tex_ctx;
    cs->journal_position = context_journal_length;
    cs->redo_epoch = -1;
    if (registered(cs)) {
      cs->journal_epoch = context_journal_epoch;
      cs->contexts_copied = 0;
    } else {
      cs->journal_epoch = -1;
      *cs->motion_contexts = *slice->mot_ctx;
      *cs->texture_contexts = *slice->tex_ctx;
      cs->contexts_copied = 1;
    }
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
