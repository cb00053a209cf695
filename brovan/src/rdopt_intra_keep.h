// The luma trials of the intra candidates, kept through one macroblock's rate-distortion
// decision. The decision codes every intra candidate once for each chroma
// prediction mode, and nothing a luma trial reads changes between those codings: the
// neighbours, the QP and lambda are the macroblock's, and every trial write of the entropy coder
// is undone. Each later trial is answered by putting back what the first one left.
#pragma once

// Forgets the kept trials and chroma codings; called when a macroblock's decision begins.
void forget_intra_luma_trials(void);
// The luma of candidate mode (I4MB or I8MB) put back from its kept trial with lambda; the trial's
// luma pattern into *cbp. 0 when no such trial is kept.
int reuse_intra_luma_trial(int mode, double lambda, int *cbp);
// Keeps what the luma trial of candidate mode with lambda just left, with its pattern cbp.
void keep_intra_luma_trial(int mode, double lambda, int cbp);
// Keeps what the chroma coding of an intra candidate with the current chroma mode just left, and
// its chroma pattern: every intra candidate codes the same chroma with that mode.
void keep_intra_chroma_trial(int chroma_cbp);
// The chroma of the intra 4x4 or 8x8 candidate put back from the kept coding of the current
// chroma mode, its pattern into *chroma_cbp and added to the macroblock's. 0 when none is kept.
int repeat_intra_chroma_trial(int mode, int *chroma_cbp);
// Whether the intra 4x4 or 8x8 candidate whose luma was just coded loses to the best cost
// already: its luma distortion alone reaches it, so its chroma and rate need no measuring. It
// stops there only where the chroma coding it skips repeats one an earlier candidate made, and
// then leaves the macroblock's pattern as that coding would.
int intra_candidate_loses(double lambda, double best);
// The same for the intra 16x16 candidate, whose luma trial also chooses its prediction mode
// (into *mode).
int reuse_intra16x16_trial(double lambda, int *cbp, int *mode);
void keep_intra16x16_trial(double lambda, int cbp, int mode);
