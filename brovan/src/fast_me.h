// The fast (predictive) motion estimation of UseFME 1: predicted start points, early termination
// against predicted costs, cross / square / hexagon-grid search and hexagon and diamond
// refinement at full samples, and a small quarter-sample diamond for 8x8 and smaller blocks.
#pragma once

#include "../../common/defines.h"

// Per block type 1..7: the cost scale of the early-termination tests.
extern float fme_threshold[8];
extern float fme_factor_second[8];
extern float fme_factor_third[8];

// One byte per macroblock column: the last macroblock coded there was Intra 4x4 or 16x16.
extern byte *flag_intra;
// [2 SearchRange + 1][2 SearchRange + 1]: the integer positions checked in the current search.
extern byte **fme_visited;
// [7][7]: the quarter-sample vectors checked in the current sub-sample search.
extern byte **fme_subpel_visited;
// Integer-search costs: [reference][block type][4x4 row][4x4 column] of the macroblock (list 0),
// and [block type][4x4 row][4x4 column] of the picture for list 0 reference 0 and for list 1.
extern int ****fme_ref_cost;
extern int ***fme_l0_cost;
extern int ***fme_l1_cost;

// Predictions of the block being searched (vectors in quarter samples).
extern int fme_block_type;
extern int fme_pred_mv_uplayer[2];
extern int fme_pred_mv_ref[2];
extern int fme_pred_sad_uplayer;
extern int fme_pred_sad_ref;
// Written by the motion-vector prediction of 16x16 blocks at reference 0 or below.
extern int fme_pred_sad_space;
extern int fme_intra_neighbour;

void fme_set_thresholds(void);
void fme_set_mb_thresholds(void);
int get_mem_FME(void);
void free_mem_FME(void);

void fme_decide_intra_neighbour(void);
void fme_record_intra_mb(int best_mode, int ref_count);

// mvs is the image state's motion_vectors; (by, bx) the block's top-left 4x4 block in the MB.
void fme_setup_block(int ref, int list, int by, int bx, int blocktype, short ******mvs);

// The start vector and the result are in full samples; returns the best cost.
int fme_integer_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                       int blocktype, int pred_x, int pred_y, short *mv_x, short *mv_y, int sr,
                       int min_cost, int lambda_factor);

// Vectors in quarter samples; search_pos2 and search_pos4 are not read.
int fme_subpel_search(imgpel orig[16][16], int ref, int list, int pic_pix_x, int pic_pix_y,
                      int blocktype, int pred_x, int pred_y, short *mv_x, short *mv_y,
                      int search_pos2, int search_pos4, int min_cost, int lambda_factor,
                      int use_8x8);
