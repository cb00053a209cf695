// Deblocking filter tables shared by both programs: the thresholds alpha' and beta' by indexA
// and indexB, and tC0' by indexA and boundary strength, all for 8-bit samples (deeper samples
// scale them by 1 << (bit depth - 8)).
#pragma once

#include "defines.h"

extern const byte alpha_table[52];
extern const byte beta_table[52];
// tC0' by indexA for bS 0 (nothing), 1, 2, 3 and again 3 for bS 4.
extern const byte tc0_table[52][5];
