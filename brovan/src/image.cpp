#include "image.h"

#include <cstdio>
#include <cstdlib>

#include "mbuffer.h"

// Set while the fatal exit flushes the picture store: an error raised by that flush must not
// flush again (it would write pictures twice or loop), it only reports and ends.
static bool fatal_flush_running = false;

void report_error_and_exit(const char *text, int code)
{
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  if (!fatal_flush_running) {
    fatal_flush_running = true;
    flush_dpb();
  }
  exit(code);
}

// ---- Output sequence: parameter sets and the NAL units of coded pictures ----

#include <cassert>
#include <cstring>

#include "annexb.h"
#include "global.h"
#include "nalu.h"
#include "parset.h"
#include "slice.h"
#include "vlc.h"

int (*WriteNALU)(NalUnit *n) = NULL;

int start_output_sequence(void)
{
  switch (input->OutFileMode) {
  case 0:
    AnnexbOpenOutputFile(input->OutputFile);
    WriteNALU = AnnexbWriteNALU;
    break;
  default:
    // The RTP packet file writer (mode 1) is installed here once it exists.
    snprintf(error_text, ERROR_TEXT_SIZE, "Output File Mode %d not supported", input->OutFileMode);
    report_error_and_exit(error_text, 1);
  }

  NalUnit *sps = generate_sps_nalu();
  int bits = WriteNALU(sps);
  free_nalu(sps);

  bits = write_pps_nal_unit(bits, 0);
  if (input->GenerateMultiplePPS) {
    bits = write_pps_nal_unit(bits, 1);
    bits = write_pps_nal_unit(bits, 2);
  }
  stats->bit_ctr_parametersets_n = bits;
  return 0;
}

int write_pps_nal_unit(int bits_so_far, int id)
{
  NalUnit *pps = generate_pps_nalu(id);
  int bits = WriteNALU(pps);
  free_nalu(pps);
  return bits_so_far + bits;
}

int end_output_sequence(void)
{
  switch (input->OutFileMode) {
  case 0:
    AnnexbCloseOutputFile();
    return 1;
  default:
    snprintf(error_text, ERROR_TEXT_SIZE, "Output File Mode %d not supported", input->OutFileMode);
    report_error_and_exit(error_text, 1);
  }
}

int write_picture_nal_units(Picture *picture)
{
  img->currentPicture = picture;
  for (int s = 0; s < picture->slice_count; s++) {
    Slice *slice = picture->slices[s];
    for (int part = 0; part < slice->max_part_nr; part++) {
      Bitstream *currStream = slice->partArr[part].bitstream;
      assert(currStream->bits_to_go == 8);
      write_partition_nal_unit(currStream, part);
    }
  }
  return 0;
}

void write_partition_nal_unit(Bitstream *stream, int part)
{
  int capacity = slice_stream_buffer_size();
  // The header byte comes on top of the payload.
  if (capacity < stream->byte_count + 1)
    capacity = stream->byte_count + 1;
  NalUnit *n = AllocNALU(capacity);

  n->startcodeprefix_len = 4;
  n->len = stream->byte_count + 1;
  memcpy(&n->buf[1], stream->streamBuffer, stream->byte_count);

  if (img->currentPicture->idr_flag) {
    n->nal_unit_type = NALU_TYPE_IDR;
    n->nal_reference_idc = NALU_PRIORITY_HIGHEST;
  } else {
    n->nal_unit_type = input->PartitionMode ? NALU_TYPE_DPA + part : NALU_TYPE_SLICE;
    n->nal_reference_idc = img->nal_reference_idc ? NALU_PRIORITY_HIGH : NALU_PRIORITY_DISPOSABLE;
  }
  n->forbidden_bit = 0;

  stats->bit_ctr += WriteNALU(n);
  free_nalu(n);
}
