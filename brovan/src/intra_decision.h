// Intra chroma and intra 16x16 mode decisions by SATD.
#pragma once

#include "../../common/defines.h"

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
// The SATD of the 16x16 candidate of mode of luma (plane -1) or of extra plane 0 or 1, not halved.
int intra16x16_satd(int plane, int mode);
