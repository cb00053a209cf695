// Building the sequence and picture parameter sets from the configuration and writing them.
#pragma once

#include "parsetcommon.h"

struct Bitstream;
struct NalUnit;

extern SequenceParameterSet *active_sps;
extern PictureParameterSet *active_pps;
extern PictureParameterSet *pps_table[MAXPPS];

// The weight lists that the scaling-list writer codes belong to the quantisation matrices.
#include "qmatrix.h"

SequenceParameterSet *generate_parameter_sets(void);
void free_parameter_sets(void);
void fill_sequence_parameter_set(SequenceParameterSet *sps);
void GeneratePictureParameterSet(PictureParameterSet *pps, SequenceParameterSet *sps, int id,
                                 int weighted_pred_flag, int weighted_bipred_idc, int cb_offset,
                                 int cr_offset);

// RBSP writers; each returns the RBSP length in bytes.
int SeqParameterSet(SequenceParameterSet *sps, byte *rbsp);
int PicParameterSet(PictureParameterSet *pps, byte *rbsp);

NalUnit *generate_sps_nalu(void);
NalUnit *generate_pps_nalu(int index);

int write_scaling_list(const short *input_list, short *effective_list, int size,
                       short *use_default, Bitstream *bitstream);

// The profiles with the high-profile syntax (chroma format, bit depths, scaling matrices).
int is_frext_profile(int profile_idc);
