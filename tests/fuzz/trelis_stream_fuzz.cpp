// libFuzzer target: each input is an Annex B byte stream that trelis decodes, as
// `trelis -i stream.264 -o /dev/null` would, in-process. A run that ends through the fatal exit
// comes back here (run_exit.h); then everything the run left allocated is freed, so that
// millions of runs fit in one process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "annexb.h"
#include "global.h"
#include "image.h"
#include "lists.h"
#include "mbuffer.h"
#include "output.h"
#include "trelis.h"

#include "run_exit.h"

static const char *const stream_name = "stream.264";

// The run's Slice (three partitions of 8 MB) is kept from one input to the next, and so are the
// NAL unit and the parameter-set readers: made and freed per input they would cost more than
// the decoding of a small stream. Otherwise this is trelis_main, step by step.
static Slice *kept_slice = nullptr;

static void decode_stream(void)
{
  inp = (DecoderOptions *)calloc(1, sizeof(DecoderOptions));
  snr = (SnrRecord *)calloc(1, sizeof(SnrRecord));
  img = (ImageState *)calloc(1, sizeof(ImageState));
  if (inp == nullptr || snr == nullptr || img == nullptr)
    abort();
  char arg0[] = "trelis", arg1[] = "-i", arg3[] = "-o", arg4[] = "/dev/null", arg5[] = "-r",
       arg6[] = "no-reference.yuv";
  char arg2[100];
  snprintf(arg2, sizeof arg2, "%s", scratch_file(stream_name));
  char *argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, arg6, nullptr};

  begin_decoder_run();
  parse_command_line(7, argv);
  reset_previous_slice_fields();
  AnnexbOpenInputFile(inp->bitstream_file);
  if (kept_slice != nullptr)
    img->currentSlice = kept_slice;
  else
    malloc_slice(inp, img);
  kept_slice = nullptr;
  init_reference_planes(img);
  dec_picture = nullptr;
  init_out_buffer();
  img->snr_frame_offset = inp->ref_frame_offset;
  img->type = I_SLICE;

  while (decode_next_picture(img, inp, snr) != 1)
    ;
  // The report files would be appended to in the working folder: left out.
  flush_dpb();
}

// Frees what the run left, whether it ended normally or through the fatal exit; the Slice stays.
static void release_run(void)
{
  if (img != nullptr) {
    kept_slice = img->currentSlice;
    img->currentSlice = nullptr;
    if (kept_slice != nullptr)
      free_ref_pic_list_reordering_buffer(kept_slice);
  }
  release_decoder_state();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  make_scratch_folder("trelis_fuzz");
  silence_program_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FILE *f = fopen(scratch_file(stream_name), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
    abort();
  run_in_process(decode_stream);
  release_run();
  return 0;
}
