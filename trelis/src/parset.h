// Parameter-set reading, storing and activation.
#pragma once

#include "nalu.h"
#include "parsetcommon.h"

extern SequenceParameterSet sps_table[MAXSPS];
extern PictureParameterSet pps_table[MAXPPS];
extern SequenceParameterSet *active_sps;
extern PictureParameterSet *active_pps;

int read_sps_rbsp(DataPartition *p, SequenceParameterSet *sps);
int read_pps_rbsp(DataPartition *p, PictureParameterSet *pps);
void read_vui_parameters(DataPartition *p, SequenceParameterSet *sps);
void read_hrd_parameters(DataPartition *p, HrdParameters *hrd);
void set_vui_defaults(SequenceParameterSet *sps);
void read_scaling_list(int *scalingList, int sizeOfScalingList, int *UseDefaultScalingMatrix,
                       Bitstream *s);

void process_sps_nalu(NalUnit *nalu);
void process_pps_nalu(NalUnit *nalu);
void StoreSPS(int id, SequenceParameterSet *sps);
void MakePPSavailable(int id, PictureParameterSet *pps);
void use_parameter_sets(int pic_parameter_set_id);
void activate_sps(SequenceParameterSet *sps);
// Flushes (unless the IDR picture says no_output_of_prior_pics_flag) and sets up the picture
// store for a newly activated SPS; called once the slice header has been read.
void finish_sps_activation(void);
void activate_pps(PictureParameterSet *pps);

// Empties both tables and the active pointers (start of run).
void reset_parameter_sets(void);
// Frees the records that read the parameter-set units (end of run).
void release_parameter_set_readers(void);
