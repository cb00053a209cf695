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

// Macroblock layer writer (CAVLC).
void write_macroblock(int eos);
int write_mb_layer(int rdopt, int *coeff_bits);
int mb_type_code(const Macroblock *mb);
int sub_mb_type_code(int mode, int dir);
int list0_refs_all_zero(const Macroblock *mb);
// Whether mb_qp_delta is written: a coded residual in any plane, or Intra 16x16.
int mb_qp_delta_is_sent(const Macroblock *mb);
int write_luma_intra_modes(int only_block);
// Extra plane 0 or 1 of the 4:4:4 mode (both entropy coders): its intra 16x16 mode, its 4x4 and
// 8x8 mode codes, its coefficients (pattern cbp0 for plane 0, cbp1 for plane 1) and those of
// one 8x8 block.
int write_luma_add_intra16x16_mode(int plane);
int write_luma_add_intra_modes(int plane, int only_block);
int write_luma_add_coeffs(int plane, int cbp0, int cbp1);
int write_luma_add8x8_coeffs(int plane, int b8, int block_mode, int transform_8x8);
int write_chroma_intra_mode(void);
int write_motion_info(void);
int write_ref_idx(int mode, int block_x4, int block_y4, int is_list0, int ref);
int ref_idx_block_class(int mode);
// Column and row, in 4x4 blocks inside its component, of 4x4 block b4 of chroma 8x8 block b8
// (b8 from 4: the first component's blocks, then the second's).
void chroma_ac_block_position(int b8, int b4, int *x4, int *y4);
int write_mvd_block(int x0, int y0, int x1, int y1, int ref, int list, int mode);
// The vector differences of the blocks, stored per 4x4 block before each is written through
// put_mvd (the entropy coder's own writer of one component of one block's difference).
int write_mvd_block_with(int x0, int y0, int x1, int y1, int ref, int list, int mode,
                         int (*put_mvd)(int d, int list, int component, int block_x, int block_y));
int write_cbp_and_luma_coeffs(void);
int write_luma8x8_coeffs(int b8, int block_mode, int transform_8x8);
int write_chroma_coeffs(void);
int writeCoeff4x4_CAVLC(int block_type, int b8, int b4, int param);
int predict_nnz_luma(int i, int j);
int predict_nnz_chroma(int i, int j);

// Intra mode decisions: builds the chroma candidates (choosing the chroma mode by SATD without
// RD optimisation); rates the 16x16 luma candidates. Outputs may be null; left_available
// receives the upper and the lower half of the left column.
void decide_intra_chroma_mode(int *up_available, int left_available[2], int *up_left_available);
// Build s1 (intra16x16_decision.cpp) measures luma alone; the one-mode build
// (intra16x16_decision_one_mode.cpp) adds, with profile 166, the extra planes' costs of each
// mode (their candidates built by intra16x16_luma_add_predictors), one mode serving all three.
int decide_intra16x16_luma_mode(int *mode);
// Build s1: the same over the candidates of extra plane 0 or 1: the mode goes to the
// macroblock's luma_add_intra16x16_mode; returns its cost.
int decide_intra16x16_luma_add_mode(int plane);
// The 16x16 decision of luma (plane -1) or of an extra plane over the allowed and available
// modes: the cost of the best, halved, and the mode; extra_cost (may be null) adds to each
// mode's SATD before the comparison.
int decide_intra16x16_plane_mode(int plane, int *mode, int (*extra_cost)(int mode));
// The SATD of the 16x16 candidate of mode of extra plane 0 or 1, not halved.
int intra16x16_satd_cost_luma_add(int plane, int mode);

// Inter residual coding.
// The prediction parameters of 8x8 block b8 of the current macroblock: direction from the
// macroblock, references from the picture's reference planes; unused lists get mode 0 and
// reference 0 (-1 for both lists of an intra block in B slices).
void get_block8x8_modes_and_refs(int b8, int *dir, int *l0_mode, int *l1_mode, int *l0_ref,
                                 int *l1_ref);
// Predicts and codes luma 8x8 block b8 (4x4 or 8x8 transform by the macroblock's transform
// size), sets its bits in cbp and coded_block_bits and returns its coefficient cost; a block
// whose cost is 4 or less loses its coefficients (not when lossless).
int code_luma_residual_8x8(int *cbp, uint64_t *coded_block_bits, int b8, int dir, int l0_mode,
                           int l1_mode, int l0_ref, int l1_ref);
// Luma of the current inter macroblock: sets cbp and coded_block_bits of the record; a
// macroblock whose total cost is 5 or less keeps only the prediction (not when lossless).
void code_luma_residual(void);
// The same for extra plane 0 or 1 of the 4:4:4 mode (luma_add_cbp, luma_add_coded_block_bits);
// the plane codes nothing in a B direct macroblock whose luma has no coefficients.
void code_luma_add_residual(int plane);
// Chroma residual of the current macroblock: prediction, residual, transform and
// reconstruction of both components; adds 16 * chroma_cbp to the macroblock's cbp.
void code_chroma_residual(int *chroma_cbp);

// Residue colour transform work arrays of the current macroblock (4:4:4): the transformed
// residual components, their reconstructions and the predictions of the three planes.
extern int rct_y[16][16], rct_cg[16][16], rct_co[16][16];
extern int rct_y_rec[16][16], rct_cg_rec[16][16], rct_co_rec[16][16];
extern int rct_pred[3][16][16];
// The w x w samples at (x0, y0) of an intra macroblock: the predictions (luma_pred with its row
// stride, the chroma ones of the macroblock's chroma mode) into rct_pred and the forward
// transform of the three residuals into rct_y, rct_cg and rct_co.
void rct_forward_intra_block(int x0, int y0, int w, const imgpel *luma_pred, int pred_stride);
// The three planes of the picture at those samples from rct_y_rec, rct_cg_rec, rct_co_rec and
// rct_pred.
void rct_inverse_block(int x0, int y0, int w);
// Squared errors of the three planes there.
int64 rct_block_distortion(int x0, int y0, int w);
