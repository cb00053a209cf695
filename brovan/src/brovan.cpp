#include "brovan.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "configfile.h"
#include "global.h"
#include "image.h"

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

int stat_frame_first_line = 1;

int brovan_main(int argc, char *argv[])
{
  p_in = -1;
  p_recon = -1;
  stat_frame_first_line = 1;
  Configure(argc, argv);
  fprintf(stderr, "brovan: the configuration is valid, but encoding is not built yet\n");
  return 1;
}

void close_sequence_on_input_end(void)
{
  // Nothing is coded yet, so there is no sequence to close.
}

void print_start_banner(void)
{
  if (input->Verbose != 0 && input->Verbose != 1)
    printf("------------------------------- " ENCODER_FAMILY " %s %s ------------------------------------------\n",
           VERSION, EXT_VERSION);
  else
    printf("------------------------------- " ENCODER_FAMILY " %s %s --------------------------------\n",
           VERSION, EXT_VERSION);
  printf(" Input YUV file                    : %s \n", input->InputFile);
  printf(" Output H.264 bitstream            : %s \n", input->OutputFile);
  if (p_recon != -1)
    printf(" Output YUV file                   : %s \n", input->ReconFile);

  static const char *const formats[4] = {"YUV 4:0:0", "YUV 4:2:0", "YUV 4:2:2", "YUV 4:4:4"};
  const int f = img->yuv_format;
  printf(" YUV Format                        : %s \n", (f >= 0 && f < 4) ? formats[f] : "");
  printf(" Frames to be encoded I-P/B        : %d/%d\n", input->FramesToBeEncoded,
         (input->FramesToBeEncoded - 1) * input->NumberBFrames);
  printf(" PicInterlace / MbInterlace        : %d/%d\n", input->PicInterlace, input->MbInterlace);
  printf(" Transform8x8Mode                  : %d\n", input->Transform8x8Mode);

  switch (input->Verbose) {
  case 1:
    printf("-------------------------------------------------------------------------------\n");
    printf("  Frame  Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld      \n");
    printf("-------------------------------------------------------------------------------\n");
    break;
  case 2:
    printf("-----------------------------------------------------------------------------------------\n");
    printf("  Frame  Bit/pic WP QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP\n");
    printf("-----------------------------------------------------------------------------------------\n");
    break;
  case 0:
  default:
    printf("-------------------------------------------------------------------------------\n");
    printf("\nEncoding. Please Wait.\n\n");
    break;
  }
}

// Counter values at the previous line of "stat_frame.dat"; the counter columns print the
// change since then.
static int last_mode_use[5][MAXMODE];
static int last_intra_chroma_mode_use[4];
static int last_b8_direct_use[5][2];
static int last_bit_ctr_n;

static void stat_frame_rule(FILE *f)
{
  fprintf(f, " ");
  for (int i = 0; i < 465; i++)
    fputc('-', f);
  fprintf(f, " \n");
}

void append_frame_statistics(void)
{
  const char *name = "stat_frame.dat";
  FILE *f = fopen(name, "r");
  if (f != nullptr) {
    fclose(f);
    f = fopen(name, "a");
    if (f == nullptr) {
      snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
      report_error_and_exit(error_text, 500);
    }
  } else {
    f = fopen(name, "a");
    if (f == nullptr) {
      snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
      report_error_and_exit(error_text, 500);
    }
    stat_frame_rule(f);
    fprintf(f, "%-466s|\n",
            "|            Encoder statistics. This file is generated during first encoding session,"
            " new sessions will be appended");
    stat_frame_rule(f);
  }

  if (stat_frame_first_line) {
    fprintf(f, "|  ver   | Date  | Time  |    Sequence        |Frm | QP |P/MbInt|   Bits   |  SNRY  |  SNRU  |  SNRV  "
               "|  I4  |  I8  | I16  | IC0  | IC1  | IC2  | IC3  | PI4  | PI8  | PI16 |  P0  |  P1  |  P2  |  P3  "
               "| P1*8*| P1*4*| P2*8*| P2*4*| P3*8*| P3*4*|  P8  | P8:4 | P4*8*| P4*4*| P8:5 | P8:6 | P8:7 "
               "| BI4  | BI8  | BI16 |  B0  |  B1  |  B2  |  B3  | B0*8*| B0*4*| B1*8*| B1*4*| B2*8*| B2*4*"
               "| B3*8*| B3*4*|  B8  | B8:0 |B80*8*|B80*4*| B8:4 | B4*8*| B4*4*| B8:5 | B8:6 | B8:7 |\n");
    stat_frame_rule(f);
    stat_frame_first_line = 0;
  }

  char date[32], clock_time[32];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, sizeof date, "%m/%d/%y", &local);
  strftime(clock_time, sizeof clock_time, "%H:%M:%S", &local);

  const char *seq = input->InputFile;
  size_t len = strlen(seq);
  if (len > 20)
    seq += len - 20;

  int bits;
  if (img->frame_num == 0) {
    bits = stats->bit_ctr_I;
  } else {
    bits = stats->bit_ctr_n - last_bit_ctr_n;
    last_bit_ctr_n = stats->bit_ctr_n;
  }

  fprintf(f, "|%4s/%s", VERSION, EXT_VERSION);
  fprintf(f, "| %1.5s |", date);
  fprintf(f, " %1.5s |", clock_time);
  fprintf(f, "%20.20s|", seq);
  fprintf(f, "%3d |", frame_no);
  fprintf(f, "%3d |", img->qp);
  fprintf(f, "  %d/%d  |", input->PicInterlace, input->MbInterlace);
  fprintf(f, " %9d|", bits);
  fprintf(f, " %2.4f| %2.4f| %2.4f|", snr->psnr_y, snr->psnr_u, snr->psnr_v);

  auto mode = [&](int type, int m) { return stats->mode_use[type][m] - last_mode_use[type][m]; };
  auto col = [&](int v) { fprintf(f, " %5d|", v); };

  col(mode(I_SLICE, 9));
  col(mode(I_SLICE, 13));
  col(mode(I_SLICE, 10));
  for (int i = 0; i < 4; i++)
    col(stats->intra_chroma_mode_use[i] - last_intra_chroma_mode_use[i]);

  col(mode(P_SLICE, 9));
  col(mode(P_SLICE, 13));
  col(mode(P_SLICE, 10));
  for (int m = 0; m < 4; m++)
    col(mode(P_SLICE, m));
  for (int m = 1; m < 4; m++) {
    col(stats->mode_use_transform_8x8[P_SLICE][m]);
    col(stats->mode_use_transform_4x4[P_SLICE][m]);
  }
  col(mode(P_SLICE, 8));
  col(mode(P_SLICE, 4));
  col(stats->mode_use_transform_8x8[P_SLICE][4]);
  col(stats->mode_use_transform_4x4[P_SLICE][4]);
  for (int m = 5; m < 8; m++)
    col(mode(P_SLICE, m));

  col(mode(B_SLICE, 9));
  col(mode(B_SLICE, 13));
  col(mode(B_SLICE, 10));
  for (int m = 0; m < 4; m++)
    col(mode(B_SLICE, m));
  for (int m = 0; m < 4; m++) {
    col(stats->mode_use_transform_8x8[B_SLICE][m]);
    col(stats->mode_use_transform_4x4[B_SLICE][m]);
  }
  col(mode(B_SLICE, 8));
  const int direct_4x4 = stats->b8_direct_use[B_SLICE][0] - last_b8_direct_use[B_SLICE][0];
  const int direct_8x8 = stats->b8_direct_use[B_SLICE][1] - last_b8_direct_use[B_SLICE][1];
  col(direct_4x4 + direct_8x8);
  col(direct_8x8);
  col(direct_4x4);
  col(mode(B_SLICE, 4));
  col(stats->mode_use_transform_8x8[B_SLICE][4]);
  col(stats->mode_use_transform_4x4[B_SLICE][4]);
  for (int m = 5; m < 8; m++)
    col(mode(B_SLICE, m));
  fprintf(f, "\n");
  fclose(f);

  memcpy(last_mode_use, stats->mode_use, sizeof last_mode_use);
  memcpy(last_intra_chroma_mode_use, stats->intra_chroma_mode_use, sizeof last_intra_chroma_mode_use);
  memcpy(last_b8_direct_use, stats->b8_direct_use, sizeof last_b8_direct_use);
  for (int t = P_SLICE; t <= B_SLICE; t++)
    for (int m = 0; m < MAXMODE; m++) {
      stats->mode_use_transform_8x8[t][m] = 0;
      stats->mode_use_transform_4x4[t][m] = 0;
    }
}
