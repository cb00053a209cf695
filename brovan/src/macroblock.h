// The macroblock record: one per macroblock of the frame in img->mb_data, re-initialised at
// every trial or final coding of its macroblock.
#pragma once

#include <cstdint>

#include "biaenc.h"
#include "global.h"
#include "sample_clip.h"

// Macroblock modes (values of mb_type and of the mode-decision candidates).
enum {
  MB_SKIP = 0,  // skip in P slices, direct in B slices
  MB_16x16 = 1,
  MB_16x8 = 2,
  MB_8x16 = 3,
  MB_P8x8 = 8,
  I4MB = 9,
  I16MB = 10,
  SI4MB = 12,
  I8MB = 13,
  IPCM = 14,
  // Partition mode of the 8x8 blocks of an intra 4x4 macroblock.
  PART_INTRA4x4 = 11,
};

// Kinds of the bit counters of a macroblock.
enum {
  BITS_HEADER = 0,
  BITS_TOTAL_MB = 1,
  BITS_MB_MODE = 2,
  BITS_INTER_MB = 3,
  BITS_CBP_MB = 4,
  BITS_COEFF_Y_MB = 5,
  BITS_COEFF_UV_MB = 6,
  BITS_COEFF_ADD1_MB = 7,
  BITS_COEFF_ADD2_MB = 8,
  BITS_DELTA_QUANT_MB = 9,
  MAX_BITCOUNTER_MB = 10,
};

struct Macroblock {
  int syntax_element_count;
  int slice_nr;
  int delta_qp;
  int qp;
  int qpsp;
  int bitcounter[MAX_BITCOUNTER_MB];
  Macroblock *mb_up;
  Macroblock *mb_left;
  int mb_type;
  int mvd[2][4][4][2];  // [list][4x4 row][4x4 column][component]
  signed char intra_mode_codes[16];
  signed char luma_add_intra_mode_codes[2][16];
  signed char intra8x8_mode_codes[16];
  signed char luma_add_intra8x8_mode_codes[2][16];
  int cbp;
  uint64_t coded_block_bits;
  int part8x8_mode[4];
  int part8x8_pred_dir[4];
  uint64_t cbf_bits;
  int chroma_intra_mode;
  int is_intra;
  int luma_add_intra16x16_mode[2];
  int mb_field;
  int list_offset;
  int mbAddrA, mbAddrB, mbAddrC, mbAddrD;
  int mbAvailA, mbAvailB, mbAvailC, mbAvailD;
  int luma_transform_size_8x8_flag;
  int no_sub_8x8_partitions;
  short bipred_me;
  int prev_qp;
  int prev_delta_qp;
  int qp_delta_sent;
  int rc_predicted_qp;
  int rc_qp_change;
  int deblock_disable_idc;
  int deblock_alpha_offset;
  int deblock_beta_offset;
  int skip_flag;
  // The extra planes' coded block patterns as written (profile 166), for later macroblocks.
  int written_luma_add_cbp[2];
};

// 1 for the intra macroblock modes (I4MB, I16MB, I8MB, IPCM).
static inline int mb_is_intra_mode(int mb_type)
{
  return mb_type == I4MB || mb_type == I16MB || mb_type == I8MB || mb_type == IPCM;
}

// The header and texture bits of a written macroblock as rate control counts them.
static inline int rc_header_bits_of(const Macroblock *mb)
{
  const int *b = mb->bitcounter;
  return b[BITS_MB_MODE] + b[BITS_INTER_MB] + b[BITS_CBP_MB] + b[BITS_DELTA_QUANT_MB];
}

static inline int rc_texture_bits_of(const Macroblock *mb)
{
  const int *b = mb->bitcounter;
  return b[BITS_COEFF_Y_MB] + b[BITS_COEFF_UV_MB] + b[BITS_COEFF_ADD1_MB] + b[BITS_COEFF_ADD2_MB];
}

// Intra macroblocks counted by the writer in the current picture.
extern int intra_mb_count;
// Coded block patterns of the two extra planes of the 4:4:4 mode of the current macroblock.
extern int luma_add_cbp[2];
// One bit per coded 4x4 block of each extra plane, as coded_block_bits is for luma.
extern uint64_t luma_add_coded_block_bits[2];
// 1 while a CAVLC skip run measured by end_macroblock is out of the bitstream.
extern int skip_run_undone;
// QP values of an MBAFF pair between its macroblocks.
extern int pair_frame_delta_qp, pair_frame_qp, pair_field_delta_qp, pair_field_qp;

// Macroblock start and end.
void set_mb_position(int mb_addr);
void begin_macroblock(int mb_addr, int mb_field);
void end_macroblock(int *end_of_slice, int *recode_macroblock);
int slice_too_big(int rlc_bits);

// Writer state at the start of an MBAFF pair's final coding. A slice of a fixed size holds whole
// pairs: when the pair overflows it, both macroblocks leave the slice together.
enum { PAIR_START_PARTITIONS = 3 };
struct PairStart {
  int byte_count[PAIR_START_PARTITIONS];
  int bits_to_go[PAIR_START_PARTITIONS];
  byte pending_byte[PAIR_START_PARTITIONS];
  int has_data[PAIR_START_PARTITIONS];
  EncodingEnvironment ee[PAIR_START_PARTITIONS];
  int skip_run;
  int num_mb;
};
void save_pair_start(PairStart *s);
// Takes the pair's bits back out of the slice; a pending CAVLC skip run keeps only the
// macroblocks before the pair and is written again, and the slice ends there.
void take_back_pair(const PairStart *s);
// A written macroblock leaves the slice: rate control no longer counts its bits.
void take_back_rc_bits(int mb_addr);
void accumulate_mb_statistics(void);

// The stages that work on the current macroblock.
#include "intra_decision.h"
#include "mb_layer_writer.h"
#include "residual_coding.h"
