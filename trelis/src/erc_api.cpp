/*
 * Keeps the record of what arrived and what was lost in the current picture, which concealment
 * later reads and updates. ercInit makes the global state and the motion records, and ercReset
 * prepares the condition arrays and segment list for a picture. Each run of macroblocks is then
 * reported in the order ercBeginSegment, ercEndSegment, ercFlagSegmentLost or
 * ercFlagSegmentReceived, because flagging acts on the segment ended last. A separate bit mask
 * holds the lost syntax element kinds and is independent of that state.
 */
#include "erc_api.h"

#include <cstdlib>

#include "fatal.h"

ErcState *errorVar = nullptr;
ErcObject *erc_object_list = nullptr;

// At least one entry is asked for, because calloc may return null for a size of zero and null has
// to mean out of memory here. The zeroed entries equal ERC_NOT_CLASSIFIED.
static int *alloc_conditions(int count, const char *tag)
{
  int *a = (int *)calloc(count > 0 ? (size_t)count : 1, sizeof(int));
  if (a == nullptr)
    exit_out_of_memory(tag);
  return a;
}

static ErcSegment *alloc_segments(int count)
{
  ErcSegment *s = (ErcSegment *)calloc(count > 0 ? (size_t)count : 1, sizeof(ErcSegment));
  if (s == nullptr)
    exit_out_of_memory("ercReset: errorVar->segments");
  return s;
}

static int enabled(const ErcState *state) { return state != nullptr && state->concealment_enabled; }

// The 8x8 grid has two rows and two columns per macroblock. With width 176 there are 22 blocks and
// 11 macroblocks per row, so block 3 of macroblock 13 (row 1, column 2) gives (2 + 1) * 22 + 4 + 1
// = 71.
int erc_luma_block_index(int mb, int b, int width)
{
  int w8 = width / 8, w16 = width / 16;
  int r = mb / w16, c = mb % w16;
  return (2 * r + b / 2) * w8 + 2 * c + b % 2;
}

// The luma grid has four entries per macroblock and the other planes one each. All six are set
// together, so reading one luma entry is enough to know the macroblock's state after this call.
static void set_mb_condition(ErcState *state, int mb, int width, int value)
{
  for (int b = 0; b < 4; b++)
    state->yCondition[erc_luma_block_index(mb, b, width)] = value;
  state->uCondition[mb] = value;
  state->vCondition[mb] = value;
}

void ercInit(int width, int height, int enabled_flag)
{
  // Releasing first also drops the old motion records, so a second call with a new picture size
  // leaks nothing.
  ercRelease(errorVar);
  // One record per 8x8 block, four in a row for each macroblock: 176x144 gives 22 * 18 = 396
  // records for 99 macroblocks.
  int blocks = (width / 8) * (height / 8);
  erc_object_list = (ErcObject *)calloc(blocks > 0 ? (size_t)blocks : 1, sizeof(ErcObject));
  if (erc_object_list == nullptr)
    exit_out_of_memory("ercInit: erc_object_list");
  errorVar = ercOpen();
  errorVar->concealment_enabled = enabled_flag;
}

ErcState *ercOpen(void)
{
  ErcState *state = (ErcState *)calloc(1, sizeof(ErcState));
  if (state == nullptr)
    exit_out_of_memory("ercOpen: errorVar");
  state->concealment_enabled = 1;
  return state;
}

// Prepares the state for a new picture and reuses the arrays while the macroblock count stays the
// same. A null or disabled state is returned untouched, with no arrays made.
ErcState *ercReset(ErcState *state, int mb_count, int segment_count)
{
  if (!enabled(state))
    return state;
  // All arrays are sized by the macroblock count, so a change drops them together. The null
  // pointers then send the code into the allocating branch below.
  if (state->mb_count != mb_count && state->yCondition != nullptr) {
    free(state->segments);
    free(state->yCondition);
    free(state->prevFrameYCondition);
    free(state->uCondition);
    free(state->vCondition);
    state->segments = nullptr;
    state->yCondition = state->prevFrameYCondition = state->uCondition = state->vCondition = nullptr;
  }
  if (state->yCondition == nullptr) {
    state->segments = alloc_segments(segment_count);
    state->segment_count = segment_count;
    state->yCondition = alloc_conditions(4 * mb_count, "ercReset: errorVar->yCondition");
    state->prevFrameYCondition = alloc_conditions(4 * mb_count, "ercReset: errorVar->prevFrameYCondition");
    state->uCondition = alloc_conditions(mb_count, "ercReset: errorVar->uCondition");
    state->vCondition = alloc_conditions(mb_count, "ercReset: errorVar->vCondition");
    state->mb_count = mb_count;
  } else {
    // Swapping the two arrays keeps the last picture's luma conditions in prevFrameYCondition
    // without a copy. The array that comes back holds older values, which the loop below
    // overwrites.
    int *t = state->yCondition;
    state->yCondition = state->prevFrameYCondition;
    state->prevFrameYCondition = t;
  }
  for (int i = 0; i < 4 * state->mb_count; i++)
    state->yCondition[i] = ERC_NOT_CLASSIFIED;
  for (int i = 0; i < state->mb_count; i++)
    state->uCondition[i] = state->vCondition[i] = ERC_NOT_CLASSIFIED;
  if (state->segment_count != segment_count) {
    // the list made for another count goes; keeping it would leak it
    free(state->segments);
    state->segments = alloc_segments(segment_count);
    state->segment_count = segment_count;
  }
  // Until it is begun, a segment spans the whole picture and counts as corrupted. The corrupted
  // count still starts at 0, as only flag_segment raises it.
  for (int i = 0; i < state->segment_count; i++) {
    state->segments[i].first_mb = 0;
    state->segments[i].last_mb = state->mb_count - 1;
    state->segments[i].corrupted = 1;
  }
  state->current_segment = 0;
  state->corrupted_segment_count = 0;
  return state;
}

// Frees the state and, whatever state is passed, the global motion records too. Null is accepted
// and then only the records go.
void ercRelease(ErcState *state)
{
  if (state != nullptr) {
    // ercReset makes the segments and the condition arrays together, so yCondition stands for all
    // of them.
    if (state->yCondition != nullptr) {
      free(state->segments);
      free(state->yCondition);
      free(state->prevFrameYCondition);
      free(state->uCondition);
      free(state->vCondition);
    }
    // The global must not keep pointing at freed memory, since ercInit passes it back here.
    if (state == errorVar)
      errorVar = nullptr;
    free(state);
  }
  if (erc_object_list != nullptr) {
    free(erc_object_list);
    erc_object_list = nullptr;
  }
}

// A segment number at or past the list (more runs than macroblocks cannot happen) or a state
// never reset does nothing.
static ErcSegment *segment_at(ErcState *state, int s)
{
  // enabled() also rejects null, so it has to come before the reads of state.
  if (!enabled(state) || state->segments == nullptr || s < 0 || s >= state->segment_count)
    return nullptr;
  return &state->segments[s];
}

void ercBeginSegment(int first_mb, int segment, ErcState *state)
{
  ErcSegment *seg = segment_at(state, segment);
  if (seg == nullptr)
    return;
  // Cleared for each segment so that flag_segment can count the segment as lost once.
  state->current_segment_corrupted = 0;
  seg->corrupted = 0;
  seg->first_mb = first_mb;
}

void ercEndSegment(int last_mb, int segment, ErcState *state)
{
  ErcSegment *seg = segment_at(state, segment);
  if (seg == nullptr)
    return;
  seg->last_mb = last_mb;
  // The counter now points one past the ended segment, which is where flag_segment expects it.
  state->current_segment++;
}

static void flag_segment(int width, ErcState *state, int lost)
{
  // After the first ercEndSegment the counter is 1 and index 0 is flagged. Before it the index is
  // -1, which segment_at turns into null, so nothing happens.
  ErcSegment *seg = segment_at(state, state != nullptr ? state->current_segment - 1 : -1);
  if (seg == nullptr)
    return;
  // Flagging the same segment lost twice raises the count once. Concealment does nothing while
  // this count is 0.
  if (lost && !state->current_segment_corrupted) {
    state->corrupted_segment_count++;
    state->current_segment_corrupted = 1;
  }
  // The run is clamped to the picture, as the condition arrays have no entries outside it.
  int first = seg->first_mb < 0 ? 0 : seg->first_mb;
  int last = seg->last_mb < state->mb_count ? seg->last_mb : state->mb_count - 1;
  for (int mb = first; mb <= last; mb++)
    set_mb_condition(state, mb, width, lost ? ERC_LOST : ERC_RECEIVED);
  seg->corrupted = lost;
}

void ercFlagSegmentLost(int width, ErcState *state) { flag_segment(width, state, 1); }

void ercFlagSegmentReceived(int width, ErcState *state) { flag_segment(width, state, 0); }

// Concealed entries become usable neighbours for the macroblocks concealed after them. Components
// above 2 are ignored.
void ercSetMbConcealed(int mb, int component, int width, ErcState *state)
{
  if (!enabled(state) || state->yCondition == nullptr || mb < 0 || mb >= state->mb_count)
    return;
  if (component < 0) {
    set_mb_condition(state, mb, width, ERC_CONCEALED);
  } else if (component == 0) {
    for (int b = 0; b < 4; b++)
      state->yCondition[erc_luma_block_index(mb, b, width)] = ERC_CONCEALED;
  } else if (component == 1) {
    state->uCondition[mb] = ERC_CONCEALED;
  } else if (component == 2) {
    state->vCondition[mb] = ERC_CONCEALED;
  }
}

// One bit per syntax element kind.
static unsigned lost_kinds = 0;

// kind must be below the bit width of unsigned, as a wider shift is undefined. That holds for
// SE_MAX_ELEMENTS as well, which dependants() passes in.
static unsigned kind_bit(int kind)
{
  return 1u << kind;
}

// The kinds that cannot be read or understood without the given one: the slice header carries
// what every element is read with; the macroblock type decides which elements follow it; a
// coded block pattern decides which residual blocks follow. A picture type that is lost is
// taken as P, so only the elements that B pictures alone have go with it.
static unsigned dependants(int kind)
{
  const unsigned intra_residual =
      kind_bit(SE_LUM_DC_INTRA) | kind_bit(SE_CHR_DC_INTRA) | kind_bit(SE_LUM_AC_INTRA) | kind_bit(SE_CHR_AC_INTRA);
  const unsigned inter_residual =
      kind_bit(SE_LUM_DC_INTER) | kind_bit(SE_CHR_DC_INTER) | kind_bit(SE_LUM_AC_INTER) | kind_bit(SE_CHR_AC_INTER);
  switch (kind) {
  case SE_HEADER:
    // Subtracting one from the bit just past the last kind sets the bits of all kinds.
    return kind_bit(SE_MAX_ELEMENTS) - 1;
  case SE_PTYPE:
    return kind_bit(SE_BFRAME);
  case SE_MBTYPE:
    return (kind_bit(SE_MAX_ELEMENTS) - 1) & ~(kind_bit(SE_HEADER) | kind_bit(SE_PTYPE) | kind_bit(SE_EOS));
  case SE_CBP_INTRA:
    // The sets are already complete: nothing listed here or under the picture type has dependants
    // outside its own set, so lost_element_mark needs no second lookup.
    return intra_residual | kind_bit(SE_DELTA_QUANT_INTRA);
  case SE_CBP_INTER:
    return inter_residual | kind_bit(SE_DELTA_QUANT_INTER);
  default:
    return 0;
  }
}

void lost_elements_clear(void)
{
  lost_kinds = 0;
}

void lost_element_mark(int kind)
{
  if (kind < 0 || kind >= SE_MAX_ELEMENTS)
    return;
  // Marks add up until lost_elements_clear, so losses from several slices of a picture are joined.
  lost_kinds |= kind_bit(kind) | dependants(kind);
}

int lost_element_is_lost(int kind)
{
  return kind >= 0 && kind < SE_MAX_ELEMENTS && (lost_kinds & kind_bit(kind)) != 0;
}
