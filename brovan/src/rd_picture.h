// The RD picture decision: a frame coded up to three times (another picture parameter set for
// weighted prediction, a QP one lower or higher, or a P picture as an I picture) and the coding
// of the smallest Lagrangian cost kept.
#pragma once

struct Picture;
struct StorablePicture;

// Called before the first frame coding: what a coding changes besides its own picture (the
// statistics and the adaptive rounding offsets) is put back before each further coding, and
// the kept coding's is what remains.
void rd_picture_start(void);
// After the first frame coding: the further codings and the choice. Leaves img with the
// winner's type, QP, active PPS and enc_picture, and rd_pass with the winning pass.
void rd_picture_decision(void);
// The reconstruction of the frame coding the decision kept (that of the first coding without
// the decision).
StorablePicture *kept_frame_picture(void);
// 1 when second is the better coding at the given QP.
int compare_frame_codings(const Picture *first, const Picture *second, int qp);
// 1 when d2 + lambda r2 < d1 + lambda r1, or the two are equal and d2 < d1.
int second_coding_is_better(double d1, double d2, double r1, double r2, double lambda);
