// CABAC tables shared by brovan and trelis: the arithmetic coder's range and state-transition
// tables, the (m, n) initialisation pairs of every ctxIdx, and those pairs laid out in the
// shape of the context arrays of both programs.
#pragma once

#include <cstdint>

// rangeTabLPS [pStateIdx][(codIRange >> 6) & 3], transIdxMPS and transIdxLPS.
extern const uint8_t cabac_range_lps[64][4];
extern const uint16_t cabac_next_state_mps[64];
extern const uint16_t cabac_next_state_lps[64];

// ctxIdxInc of significant_coeff_flag (frame and field macroblocks) and of
// last_significant_coeff_flag by scanning position in an 8x8 block.
extern const uint8_t cabac_sig_inc_8x8_frame[64];
extern const uint8_t cabac_sig_inc_8x8_field[64];
extern const uint8_t cabac_last_inc_8x8[64];

// Columns of every (m, n) table: 0 for I and SI slices, 1 + cabac_init_idc for the others.
enum { CABAC_INIT_COLUMNS = 4, CABAC_NUM_CTXIDX = 460 };

// (m, n) of ctxIdx 0..459 by column. A column without values for a ctxIdx (the I column at
// 11..59, every column at 276) holds (0, 64).
extern const int8_t cabac_ctxidx_mn[CABAC_INIT_COLUMNS][CABAC_NUM_CTXIDX][2];

enum { CABAC_BLOCK_TYPES = 22 };

// The pairs of one column in the shape of the context arrays; entry [..][0] is m, [..][1] n.
// Elements that no syntax element uses, or that the standard gives no pair, hold (0, 64).
// Residual arrays are indexed by context category (rows 10..15 and 16..21 are the two extra
// planes of the 4:4:4 mode). The field significance and last rows of all 22 categories are
// filled already: categories 0..7 from their own column, the others from the run of rows
// that follows, as both programs share it.
struct CabacInitColumn {
  int mb_type[3][11][2];        // rows 0 I-slice mb_type, 1 P mb_type / SI prefix, 2 B mb_type
  int sub_mb_type[2][9][2];     // rows 0 P, 1 B
  int mvd[2][10][2];            // rows 0 first bins, 1 later bins; horizontal at 0.., vertical at 5..
  int ref_idx[2][6][2];
  int qp_delta[4][2];
  int field[4][2];              // mb_field_decoding_flag
  int transform_size[3][2];     // transform_size_8x8_flag
  int intra_mode[2][2];         // prev_intra_pred_mode_flag, rem_intra_pred_mode
  int chroma_mode[4][2];        // intra_chroma_pred_mode
  int cbp[3][4][2];             // rows 0 luma, 1 chroma bin 0, 2 chroma bin 1
  int cbf[CABAC_BLOCK_TYPES][4][2];
  int sig[CABAC_BLOCK_TYPES][15][2];
  int last[CABAC_BLOCK_TYPES][15][2];
  int level_one[CABAC_BLOCK_TYPES][5][2];
  int level_abs[CABAC_BLOCK_TYPES][5][2];
  int field_sig[CABAC_BLOCK_TYPES][15][2];
  int field_last[CABAC_BLOCK_TYPES][15][2];
};

extern const CabacInitColumn cabac_init_columns[CABAC_INIT_COLUMNS];

// The arrays of CabacInitColumn, in its field order. A field row of an extra-plane category
// takes its pairs from another column than its own.
enum {
  CABAC_ARR_MB_TYPE, CABAC_ARR_SUB_MB_TYPE, CABAC_ARR_MVD, CABAC_ARR_REF_IDX, CABAC_ARR_QP_DELTA,
  CABAC_ARR_FIELD, CABAC_ARR_TRANSFORM_SIZE, CABAC_ARR_INTRA_MODE, CABAC_ARR_CHROMA_MODE, CABAC_ARR_CBP,
  CABAC_ARR_CBF, CABAC_ARR_SIG, CABAC_ARR_LAST, CABAC_ARR_LEVEL_ONE, CABAC_ARR_LEVEL_ABS,
  CABAC_ARR_FIELD_SIG, CABAC_ARR_FIELD_LAST
};
