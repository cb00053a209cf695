// Installing a candidate macroblock mode before it is coded: its type, the modes, directions
// and references of its 8x8 blocks, the kept result of the 8x8 sub-partition decision, and the
// motion vectors of its 4x4 blocks; and the two saved vector sets that swap between the
// vectors of the two transform variants of the 8x8 partition.
#pragma once

struct Macroblock;
struct P8x8Result;

// Decision tables of the inter candidates, written by the macroblock mode decision: the
// sub-partition mode of each 8x8 block of P8x8, and the direction and references of each
// 8x8 block of candidates 1, 2, 3 and 8 ([mode][block], [list][mode][block]).
extern short best_part8x8_mode[4];
extern short best_part8x8_pred_dir[15][4];
extern short best_part8x8_ref[2][15][4];

// [set][list][4x4 row][4x4 column][component]: set 0 holds the vectors of the 8x8-transform
// P8x8 result, set 1 those that installing it displaced.
extern short saved_8x8_mvs[2][2][4][4][2];
extern short saved_8x8_mv_predictors[2][2][4][4][2];

void SetModesAndRefframeForBlocks(int mode);
void set_p8x8_result(Macroblock *mb);
void set_candidate_mvs(Macroblock *mb, int bframe);
void store_8x8_block_mvs(int set, int block, int mode, int ref_l0, int ref_l1, int pred_dir, int bframe);
void restore_8x8_block_mvs(int set, int block, const P8x8Result *result, int bframe);
void store_all_8x8_mvs(int set);
// Set 1 is put back only when installing the 8x8-transform result displaced vectors in the
// current macroblock (and then once); the 8x8 sub-partition decision forgets it at its start.
void restore_all_8x8_mvs(int set);
void forget_displaced_8x8_mvs(void);
