// Inter mode decision: the best reference per list and the prediction direction of a
// partition from the motion costs, and the reliability of the samples a vector reads.
#pragma once

#include "../../common/defines.h"

struct ModeDecisionParams;

// Per luma sample: the sample may be referenced through reference indices 0 .. value - 1.
extern byte **reliability_map;

// list 0 or 1: the cheapest reference; 2: both lists with the separately searched vectors;
// 3, 4: the bi-predictive pairs of bipred_mv_l0 and bipred_mv_l1.
void select_best_reference(int list, int block, int mode, const ModeDecisionParams *params,
                           int bmcost[5], signed char best_ref[2]);
void select_prediction_direction(int mode, int bmcost[5], signed char best_ref[2], short *best_pdir,
                                 int *cost, short *bipred);
int reference_is_reliable(int block, int list, int ref, int mode);
