// Macroblock pairs of an MBAFF frame: each pair is decided as two frame and as two field
// macroblocks, the chosen decision is put back and written, and after deblocking the field
// pairs are put into frame row order.
#pragma once

// The MBAFF pair in progress is coded as a field pair.
extern int pair_field_chosen;

// The four decision buffers (frame top, frame bottom, field top, field bottom); made with
// MbInterlace only.
void alloc_mb_decision_buffers(void);
void free_mb_decision_buffers(void);

// Decides, puts back and writes the pair (addr, addr + 1); end_of_slice as end_macroblock sets
// it. recode: the pair did not fit its slice of a fixed size and was taken back whole; it starts
// the next slice. Returns the macroblocks coded (2, or 0 when taken back).
int code_mbaff_pair(int addr, int *end_of_slice, int *recode);

// Copies the selected decision buffer back into the current macroblock, the picture and img.
void restore_mb_decision(int bottom);
void restore_mb_motion_vectors(void);

// Field pairs, held during coding as their top field macroblock above their bottom one, are
// interleaved into frame rows.
void interleave_field_mb_pairs(void);
