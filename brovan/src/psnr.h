// Distortion and PSNR of a coded picture against its source, with the running averages.
#pragma once

#include "../../common/defines.h"

struct StorablePicture;

// The frame coding of the current frame when it is also coded as a field pair.
extern StorablePicture *enc_frame_picture;
// Reconstruction of a frame coded as two fields (top field rows even, bottom field rows odd).
extern imgpel **field_pair_luma;
extern imgpel ***field_pair_chroma;

// Sums of squared errors of the three planes into snr->psnr_y/u/v.
void compute_distortion(void);
// PSNR of the three planes and the running averages.
void compute_psnr(void);
