// Weighted-prediction estimation: explicit weights (or offsets) of each reference from the mean
// luma level of the source and of the reference, implicit bi-prediction weights from order
// counts, and the weighted reference copies that the motion search may search on.
#pragma once

// P and SP slices: weights (offset_only 0) or offsets (offset_only 1) of every reference.
void estimate_weighted_prediction_p(int offset_only);
// B slices: explicit (weighted_bipred_idc 1) or implicit (2) weights of the active PPS.
void estimate_weighted_prediction_b(void);
// The same estimates for the RD picture decision, without the weighted copies: 1 when the
// weighting would differ from the default, else 0.
int test_wp_p_slice(int offset_only);
int test_wp_b_slice(int method);

// Implicit weights of one reference pair from the order counts of the current picture and of
// the two references (the standard's derivation); long-term references and a zero distance give
// default_weight for both.
void implicit_weights(int current_poc, int poc0, int poc1, int long_term, int default_weight,
                      int *w0, int *w1);
