// Coding-state snapshots taken and restored around each trial coding of a macroblock, and the
// buffers of the rate-distortion mode decision.
#pragma once

#include <cstdint>

struct Bitstream;
struct ContextModel;
struct EncodingEnvironment;
struct MotionInfoContextSet;
struct TextureInfoContextSet;

struct CodingState {
  int partition_count;
  EncodingEnvironment *encenv;  // CABAC only
  Bitstream *bitstream;
  int symbol_mode;
  MotionInfoContextSet *motion_contexts;    // CABAC only
  TextureInfoContextSet *texture_contexts;  // CABAC only
  int syntax_element_count;
  int bitcounter[10];
  int mvd[2][4][4][2];
  uint64_t cbf_bits;
  // Where the context journal stood at the store (CABAC): a restore puts back the contexts
  // noted since. A snapshot whose notes were cut or forgotten is restored whole.
  int journal_epoch;
  int journal_position;
  // A registered snapshot copies its contexts only when the journal can no longer undo back to
  // it (CABAC): 1 once motion_contexts and texture_contexts hold them. The sets it was taken of.
  int contexts_copied;
  const MotionInfoContextSet *stored_motion_contexts;
  const TextureInfoContextSet *stored_texture_contexts;
  // A registered snapshot whose notes a restore of an earlier one cut keeps what they did: the
  // contexts they changed, each with its value after its bin, to be done again on the state the
  // journal held at redo_position of redo_epoch (CABAC; redo_epoch -1: none).
  int redo_epoch;
  int redo_position;
  int redo_first;
  int redo_count;
  ContextModel **redo_context;
  ContextModel *redo_value;
};

// The candidate, partition and 8x8-block snapshots.
extern CodingState *cs_candidate;
extern CodingState *cs_partition;
extern CodingState *cs_block;

// Coefficient lists kept for the best candidate and during the 8x8 and intra 4x4 decisions.
extern int ***best_cofDC;
extern int ****best_cofAC;
extern int ****p8x8_coeffs_4x4;
extern int ****p8x8_coeffs_8x8;
extern int ****i4x4_cofAC;
extern int **i4x4_levels;  // the level and run lists of the best intra 4x4 block so far

CodingState *init_coding_state(void);
void delete_coding_state(CodingState *cs);
void store_coding_state(CodingState *cs);
void restore_coding_state(CodingState *cs);

void alloc_rd_buffers(void);
void free_rd_buffers(void);

// Coefficient list arrays of the image state's shapes: [4 + num_blk8x8_uv][4][2][65] and
// [3][2][65]. They return their bytes.
int get_mem_ACcoeff(int *****cofAC);
int get_mem_DCcoeff(int ****cofDC);
void free_mem_ACcoeff(int ****cofAC);
void free_mem_DCcoeff(int ***cofDC);
