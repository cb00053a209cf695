// The decoder's macroblock layer: the per-macroblock cycle and the reading of the macroblock
// syntax. Its stages have modules of their own: the mb_type mapping (mb_type), the intra
// prediction modes (mb_intra_modes), the CAVLC residual blocks (cavlc_residual), the coded
// block pattern, QP delta and residual (mb_residual) and the reconstruction (mb_reconstruct).
#pragma once

#include "global.h"
#include "cavlc_residual.h"
#include "element_reading.h"
#include "mb_intra_modes.h"
#include "mb_reconstruct.h"
#include "mb_residual.h"
#include "mb_type.h"

// Internal macroblock and 8x8 block modes.
enum {
  MBMODE_DIRECT_SKIP = 0,
  MBMODE_16x16 = 1,
  MBMODE_16x8 = 2,
  MBMODE_8x16 = 3,
  BLKMODE_8x8 = 4,
  BLKMODE_8x4 = 5,
  BLKMODE_4x8 = 6,
  BLKMODE_4x4 = 7,
  MBMODE_8x8 = 8,
  MBMODE_INTRA4x4 = 9,
  MBMODE_INTRA16x16 = 10,
  BLKMODE_INTRA4x4 = 11,
  MBMODE_SI4x4 = 12,
  MBMODE_INTRA8x8 = 13,
  MBMODE_IPCM = 14,
};

// Residual block types of readCoeff4x4_CAVLC.
enum { Luma = 0, Lum16DC = 1, Lum16AC = 2, ChrDC = 6, ChrAC = 7 };

void begin_macroblock(ImageState *img, DecoderOptions *inp, int mb_addr);
int end_macroblock(ImageState *img, DecoderOptions *inp, int eos_bit);

int read_macroblock(ImageState *img, DecoderOptions *inp);
void clear_mb_motion_and_modes(ImageState *img);
void clear_mb_coefficients(void);
void infer_mb_field_flag(void);
void read_ipcm_samples(ImageState *img, DecoderOptions *inp, DataPartition *dp);
void restart_decoding_engines(ImageState *img);
// Cell of mb_coeffs that keeps I_PCM sample (x, y) of plane 0 (Y), 1 (Cb) or 2 (Cr).
int *pcm_cell(ImageState *img, int plane, int x, int y);

