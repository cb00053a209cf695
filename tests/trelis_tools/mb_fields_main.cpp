// Test tool: decodes an Annex B stream with trelis and prints, for every picture in decoding
// order, how many of its macroblock pairs are frame pairs and how many field pairs
// ("pairs FRAME FIELD"; "pairs - -" for a picture that is not an MBAFF frame). The pictures go
// to /dev/null.
#include <cstdio>
#include <cstdlib>

#include "annexb.h"
#include "global.h"
#include "image.h"
#include "mbuffer.h"
#include "output.h"
#include "trelis.h"

static int frame_pairs, field_pairs, mbaff_picture;

static void print_picture(void)
{
  if (mbaff_picture)
    printf("pairs %d %d\n", frame_pairs, field_pairs);
  else
    printf("pairs - -\n");
  frame_pairs = field_pairs = 0;
}

int main(int argc, char *argv[])
{
  if (argc != 2) {
    fprintf(stderr, "usage: trelis_mb_fields stream.264\n");
    return 2;
  }
  inp = (DecoderOptions *)calloc(1, sizeof(DecoderOptions));
  snr = (SnrRecord *)calloc(1, sizeof(SnrRecord));
  img = (ImageState *)calloc(1, sizeof(ImageState));
  char prog[] = "trelis", i_opt[] = "-i", o_opt[] = "-o", out[] = "/dev/null";
  char *args[] = {prog, i_opt, argv[1], o_opt, out, nullptr};
  begin_decoder_run();
  parse_command_line(5, args);
  reset_previous_slice_fields();
  AnnexbOpenInputFile(inp->bitstream_file);
  malloc_slice(inp, img);
  init_reference_planes(img);
  dec_picture = nullptr;
  init_out_buffer();
  img->type = I_SLICE;

  int pictures = 0;
  img->current_slice_nr = 0;
  img->current_mb_nr = -4711;
  for (;;) {
    const int header = read_new_slice();
    if (header == EOS || header == SOP) {
      if (pictures > 0)
        print_picture();
      if (header == EOS)
        break;
      pictures++;
    }
    mbaff_picture = img->MbaffFrameFlag;
    decode_slice_data(img, inp, header);
    if (img->MbaffFrameFlag)
      for (int mb = 0; mb + 1 < img->PicSizeInMbs; mb += 2)
        if (img->mb_data[mb].slice_nr == img->current_slice_nr && img->mb_data[mb].error_flag == 0)
          (dec_picture->mb_field[mb] ? field_pairs : frame_pairs)++;
    img->current_slice_nr++;
  }
  finish_picture();
  return 0;
}
