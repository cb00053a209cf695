// The program-wide records and values that global.h declares. They live in a module that uses
// no other, so that every step of the encoder reaches them without depending on the main
// program or on the module that first fills them.
#include "global.h"

#include <cstddef>

#include "parset.h"

static EncoderSettings settings_record;
static ImageState image_state;
static Statistics statistics_record;
static SnrRecord snr_record;

EncoderSettings *input = &settings_record;
ImageState *img = &image_state;
Statistics *stats = &statistics_record;
SnrRecord *snr = &snr_record;

int log2_max_frame_num_minus4;
int log2_max_pic_order_cnt_lsb_minus4;

int p_in = -1;
int p_recon = -1;

int frame_no;
int igop_start_number;
int second_igop_frame_offset;
GopEntry *gop_structure;

imgpel **source_frame_luma;
imgpel ***source_frame_chroma;
imgpel **source_luma;
imgpel ***source_chroma;
imgpel **imgY_org_top;
imgpel **imgY_org_bot;
imgpel ***imgUV_org_top;
imgpel ***imgUV_org_bot;

StorablePicture *enc_picture = NULL;

int ***wp_weight = NULL;
int ***wp_offset = NULL;
int luma_log2_weight_denom = 0;
int chroma_log2_weight_denom = 0;

int total_coding_time;
int me_time_total;

// The active parameter sets.
SequenceParameterSet *active_sps = NULL;
PictureParameterSet *active_pps = NULL;
