#include "configfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image.h"

void print_encoder_usage(void)
{
  fprintf(stderr,
          "\n   brovan [-h] [-d defenc.cfg] {[-f curenc1.cfg]...[-f curencN.cfg]}"
          " {[-p EncParam1=EncValue1]..[-p EncParamM=EncValueM]}\n\n"
          "## Parameters\n\n"
          "## Options\n"
          "   -h :  prints function usage\n"
          "   -d :  use <defenc.cfg> as default file for parameter initializations.\n"
          "         If not used then file defaults to encoder.cfg in local directory.\n"
          "   -f :  read <curencM.cfg> for reseting selected encoder parameters.\n"
          "         Multiple files could be used that set different parameters\n"
          "   -p :  Set parameter <EncParamM> to <EncValueM>.\n"
          "         See default encoder.cfg file for description of all parameters.\n\n"
          "## Supported video file formats\n"
          "   RAW:  .yuv -> YUV 4:2:0\n\n"
          "## Examples of usage:\n"
          "   brovan\n"
          "   brovan  -h\n"
          "   brovan  -d default.cfg\n"
          "   brovan  -f curenc1.cfg\n"
          "   brovan  -f curenc1.cfg -p InputFile=\"e:\\data\\container_qcif_30.yuv\""
          " -p SourceWidth=176 -p SourceHeight=144\n"
          "   brovan  -f curenc1.cfg -p FramesToBeEncoded=30 -p QPISlice=28 -p QPPSlice=28"
          " -p QPBSlice=30\n");
  exit(-1);
}

static bool is_option(const char *arg, const char *opt)
{
  return strncmp(arg, opt, 2) == 0;
}

void Configure(int ac, char *av[])
{
  // Only the usage is handled so far; reading configuration files comes with the parser.
  int first = 1;
  if (ac == 2 && is_option(av[1], "-h"))
    print_encoder_usage();
  if (ac >= 3) {
    if (is_option(av[1], "-d"))
      first = 3;
    if (is_option(av[1], "-h"))
      print_encoder_usage();
  }
  for (int i = first; i < ac; i++)
    if (is_option(av[i], "-h"))
      print_encoder_usage();
  report_error_and_exit("brovan: reading the configuration is not built yet", 300);
}
