#include "trelis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mbuffer.h"

void report_error_and_exit(const char *text, int code)
{
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  // An error raised inside this flush comes back here; that flush resumes from the store's
  // state at that point, so pictures already written are not written again.
  flush_dpb();
  exit(code);
}

void print_usage(void)
{
  fprintf(stderr,
          "\n   trelis [-h] {[defdec.cfg] | {[-i bitstream.264]...[-o output.yuv] [-r reference.yuv] [-uv]}}\n\n"
          "## Parameters\n\n"
          "## Options\n"
          "   -h  :  prints function usage\n"
          "       :  parse <defdec.cfg> for decoder operation.\n"
          "   -i  :  Input file name. \n"
          "   -o  :  Output file name. If not specified default output is set as test_dec.yuv\n\n"
          "   -r  :  Reference file name. If not specified default output is set as test_rec.yuv\n\n"
          "   -uv :  write chroma components for monochrome streams(4:2:0)\n\n"
          "## Supported video file formats\n"
          "   Input : .264 -> H.264 bitstream files. \n"
          "   Output: .yuv -> RAW file. Format depends on bitstream information. \n\n"
          "## Examples of usage:\n"
          "   trelis\n"
          "   trelis  -h\n"
          "   trelis  default.cfg\n"
          "   trelis  -i bitstream.264 -o output.yuv -r reference.yuv\n");
  exit(-1);
}

int trelis_main(int argc, char *argv[])
{
  // Only the usage is handled so far; the rest of start-up comes with the option reader.
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "-h", 2) == 0)
      print_usage();
  report_error_and_exit("trelis: decoding is not built yet", 500);
}
