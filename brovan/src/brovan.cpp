#include "brovan.h"

#include <cstdio>

#include "configfile.h"
#include "global.h"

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

int brovan_main(int argc, char *argv[])
{
  p_in = -1;
  p_recon = -1;
  Configure(argc, argv);
  fprintf(stderr, "brovan: the configuration is valid, but encoding is not built yet\n");
  return 1;
}
