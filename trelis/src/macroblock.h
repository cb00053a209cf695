// The decoder's macroblock layer: the per-macroblock cycle, the mb_type mapping, the reading
// of the macroblock syntax (modes, coded block pattern, QP delta, CAVLC residual) and the
// reconstruction of intra and inter macroblocks.
#pragma once

#include "global.h"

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

void interpret_mb_type_p(ImageState *img);
void interpret_mb_type_i(ImageState *img);
void interpret_mb_type_b(ImageState *img);
void interpret_mb_type_si(ImageState *img);
void set_sub_mb_type(ImageState *img, Macroblock *mb, int sub_mb_type, int b8);

int read_macroblock(ImageState *img, DecoderOptions *inp);
void clear_mb_motion_and_modes(ImageState *img);
void clear_mb_coefficients(void);
void infer_mb_field_flag(void);
void read_ipcm_samples(ImageState *img, DecoderOptions *inp, DataPartition *dp);
void restart_decoding_engines(ImageState *img);
void read_intra_pred_modes(ImageState *img, DecoderOptions *inp);
// The Intra4x4 or Intra8x8 modes of the current macroblock's intra blocks read and predicted
// into the picture-wide map modes.
void read_intra_block_modes(ImageState *img, int **modes);
// Reads one element of the given kind through its partition's reader (CAVLC: the mapping,
// CABAC: the element reader); a failed read leaves 0.
void read_element_of_kind(SyntaxElement *se, int kind, MapFunction map, CabacReadFunction cabac_fn = nullptr);
void read_cbp_and_residual(ImageState *img, DecoderOptions *inp);

void readCoeff4x4_CAVLC(ImageState *img, DecoderOptions *inp, int block_type, int i, int j,
                        int levels[16], int runs[16], int *number_of_coefficients);
// CABAC 8x8 blocks of luma.
void read_luma8x8_coeffs_cabac(ImageState *img, DecoderOptions *inp, int b8);

int predict_nnz_luma(ImageState *img, int i, int j);
int predict_nnz_chroma(ImageState *img, int i, int j);

int decode_macroblock(ImageState *img, DecoderOptions *inp);
// The luma pass of the reconstruction (plane -1) or the same pass over extra plane 0 or 1 of
// the 4:4:4 mode, with its own modes, coefficients and residual store; sp rebuilds the luma
// blocks through the SP quantiser. Returns 1 on an illegal intra 4x4 mode, else 0.
int reconstruct_plane_pass(ImageState *img, int plane, int sp);
void decode_ipcm_macroblock(ImageState *img);

// 1 for the intra macroblock modes 9, 10, 12, 13 and 14.
int mb_is_intra(const Macroblock *mb);
