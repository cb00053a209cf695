// The program-wide records and values that global.h declares. They live in a module that uses
// no other, so that every step of the decoder reaches them without depending on the main
// program.
#include "global.h"

#include "mbuffer.h"
#include "parset.h"

DecoderOptions *inp = nullptr;
ImageState *img = nullptr;
SnrRecord *snr = nullptr;
StorablePicture *dec_picture = nullptr;

int output_fd = -1;
int reference_fd = -1;
imgpel **ref_plane_y = nullptr;
imgpel ***ref_planes_uv = nullptr;
int total_decode_ms = 0;
int nonref_b_count = 0;
int snr_frame_number = 0;
int global_init_done = 0;
int erc_mean_motion = 0;

int (*nal_startcode_follows)(ImageState *img, DecoderOptions *inp, int eos_bit) = nullptr;

// The active parameter sets and the reference lists of the slice being decoded.
SequenceParameterSet *active_sps = nullptr;
PictureParameterSet *active_pps = nullptr;
StorablePicture **listX[6];
int listXsize[6];
