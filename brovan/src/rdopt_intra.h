// Intra 4x4 mode decision: each luma 4x4 block is predicted, its mode chosen by SATD or by
// rate-distortion cost, and coded at once so that the next block predicts from it.
#pragma once

// The luma pattern; the int at cost receives the summed SATD costs. Build s1 decides luma alone
// (intra4x4_decision.cpp); the one-mode build (intra4x4_decision_one_mode.cpp) codes the two
// extra planes of profile 166 with each chosen mode too and leaves their patterns in
// luma_add_cbp.
int decide_intra4x4_mb(double lambda, int *cost);
// Build s1: one block.
int decide_intra4x4_block_mode(int b8, int b4, double lambda, int *cost);
// One-mode build: the four blocks of one 8x8 block, and one block, with the nonzero flags of the
// extra planes' blocks.
int decide_intra4x4_8x8_block(int b8, double lambda, int *cost, int *nonzero_plane0, int *nonzero_plane1);
int decide_intra4x4_block_mode(int b8, int b4, double lambda, int *cost, int *nonzero_plane0,
                               int *nonzero_plane1);
int rd_rate_chroma4x4_block(int c, int b4, int plane);

// The same decisions for extra plane 0 or 1 of the 4:4:4 mode, each plane with modes of its own
// (build s1): the plane's pattern goes to luma_add_cbp[plane].
void decide_intra4x4_mb_luma_add(double lambda, int *cost, int plane);
int decide_intra4x4_block_mode_luma_add(int b8, int b4, double lambda, int *cost, int plane);
struct Macroblock;
// The plane's Intra 16x16 predictions, its own mode and its coding with it; returns its pattern
// (0 or 15), also left in luma_add_cbp[plane].
int code_intra16x16_luma_add(Macroblock *mb, int plane);
#include "../../common/defines.h"

// The plane an intra decision codes: luma (plane -1) or extra plane 0 or 1 of profile 166, with
// its source and reconstruction, its mode maps (of the coded macroblocks, and the 8x8 modes of
// the current one), the macroblock's mode codes, its first coefficient list and its CAVLC block
// type.
struct IntraPlane {
  int plane;
  imgpel **source;
  imgpel **recon;
  signed char **modes;
  signed char **modes_8x8;
  signed char *codes;
  signed char *codes_8x8;
  int list_b8;
  int cavlc_block_type;
};
IntraPlane intra_plane(int plane);
// The mode symbol of a trial block (-1 for the predicted mode, else the remaining mode) written
// with the slice's entropy coder; returns its bits.
int write_trial_intra_mode(int mode, int predicted, int context);
// Residue colour transform: both transformed chroma components of 4x4 block b4 of 8x8 block b8,
// at (x0, y0) of the macroblock, coded (their bits measured and returned when measure is set)
// and their reconstructed residuals kept; their nonzero flags into nonzero.
int code_rct_chroma4x4(int b8, int b4, int x0, int y0, int measure, int nonzero[2]);
// mb_type of an Intra 16x16 macroblock (Table 7-11 without the I slice offset).
int intra16x16_mb_type(int cbp, int mode);

// Residue colour transform: nonzero flags of the chroma 4x4 blocks, of the last coded blocks
// and of the chosen modes, [plane][column][row].
extern int rct_chroma_nonzero[2][4][4];
extern int rct_chroma_nonzero_best[2][4][4];

// Steps of the intra 4x4 decision of one block, shared by the decisions of both builds.
struct Intra4x4Block {
  int b8, b4;
  int block_x, block_y;  // sample offset in the macroblock
  int pic_x, pic_y;      // sample position in the picture
  int predicted;         // predicted mode, from the plane's own mode map
  int left_ok, up_ok, all_ok;
};
// The best rate-distortion trial of a block so far and what its coding left behind.
struct Intra4x4Trial {
  double rd;
  int mode;
  int nonzero;
  imgpel rec[3][4][4];
  int adjust[4][4];
  int chroma_lists[2][2][18];
  int chroma_nonzero[2];
  int dc[2];
};
// The four 8x8 blocks of the macroblock decided and coded by decide (the one-mode build's joint
// intra 4x4 or 8x8 decision of one 8x8 block): returns the luma pattern, adds the blocks' costs
// to *cost and sets the extra planes' patterns in luma_add_cbp from their nonzero flags. Only
// the one-mode build has it (with its intra 8x8 decision).
int decide_joint_8x8_blocks(int (*decide)(int b8, double lambda, int *cost, int *nonzero_plane0, int *nonzero_plane1),
                            double lambda, int *cost);
// The cost of the mode symbol in the SATD decisions.
int intra_mode_cost(int mode, int predicted, double lambda);
// Positions and predicted mode of block (b8, b4) of plane p, and p's nine candidates.
void begin_intra4x4_block(const IntraPlane &p, int b8, int b4, Intra4x4Block *blk);
// Whether mode may be tried: its neighbours, and the disabling settings.
int intra4x4_mode_allowed(const Intra4x4Block &blk, int mode);
// SATD of plane p's source minus its candidate of mode.
int intra4x4_candidate_satd(const IntraPlane &p, const Intra4x4Block &blk, int mode);
void start_intra4x4_trials(Intra4x4Trial *best);
// The block coded in mode and costed; kept in best when cheaper. The coding state is put back.
void intra4x4_rd_trial(const IntraPlane &p, const Intra4x4Block &blk, int mode, double lambda, Intra4x4Trial *best);
// The block's mode: by SATD, the cost of the mode symbol and the SATD of p and of the also_count
// planes also (the lowest total, the first of equal ones; into *cost), or, with RDOptimization,
// by rate-distortion trials of p (the best kept in best).
int choose_intra4x4_mode(const IntraPlane &p, const IntraPlane *also, int also_count, const Intra4x4Block &blk,
                         double lambda, int *cost, Intra4x4Trial *best);
// The mode into p's map and its symbol into p's codes of the macroblock.
void intra4x4_store_mode(const IntraPlane &p, const Intra4x4Block &blk, int mode);
// The kept trial put back as the block's coding; returns its nonzero flag.
int intra4x4_take_trial(const IntraPlane &p, const Intra4x4Block &blk, const Intra4x4Trial &best);
// The block of plane p predicted in mode and coded; returns its nonzero flag.
int intra4x4_code_block(const IntraPlane &p, const Intra4x4Block &blk, int mode, double lambda);
