/*
 * Turns finished bit strings into the byte form a NAL unit carries. sodb_to_rbsp closes the last
 * byte first; rbsp_to_ebsp then reads whole bytes from the shared scratch copy while it writes the
 * longer result back over the caller's buffer, which must have room past end for the added bytes.
 */
#include "nal.h"

#include <cassert>
#include <cstdlib>

#include "../../common/fatal.h"
#include "global.h"
#include "vlc.h"

byte *NAL_Payload_buffer = NULL;
int NAL_Payload_buffer_size = 0;

void alloc_nal_payload_buffer(void)
{
  free_nal_payload_buffer();
  NAL_Payload_buffer_size = (input->SourceWidth + img->auto_crop_right) *
                            (input->SourceHeight + img->auto_crop_bottom) * 4;
  NAL_Payload_buffer = (byte *)calloc(NAL_Payload_buffer_size, 1);
  assert(NAL_Payload_buffer != NULL);
}

void free_nal_payload_buffer(void)
{
  free(NAL_Payload_buffer);
  NAL_Payload_buffer = NULL;
  NAL_Payload_buffer_size = 0;
}

void sodb_to_rbsp(Bitstream *bitstream)
{
  // The stop bit follows the pending bits and the shift fills up with zeros: pending 101 with
  // bits_to_go 5 gives 10110000. With nothing pending, a whole byte 0x80 is added.
  bitstream->pending_byte =
      (byte)(((bitstream->pending_byte << 1) | 1) << (bitstream->bits_to_go - 1));
  bitstream->streamBuffer[bitstream->byte_count++] = bitstream->pending_byte;
  bitstream->bits_to_go = 8;
  bitstream->pending_byte = 0;
}

int rbsp_to_ebsp(byte *buffer, int begin, int end, int min_num_bytes)
{
  // The scratch copy is made at the same positions, so it must reach end. A slice of
  // lossless or high bit-depth 4:4:4 macroblocks can outgrow the size chosen at start-up.
  if (end > NAL_Payload_buffer_size) {
    byte *grown = (byte *)realloc(NAL_Payload_buffer, end);
    if (grown == NULL)
      exit_out_of_memory("rbsp_to_ebsp: NAL_Payload_buffer");
    NAL_Payload_buffer = grown;
    NAL_Payload_buffer_size = end;
  }
  for (int i = begin; i < end; i++)
    NAL_Payload_buffer[i] = buffer[i];

  int out = begin;
  int zeros = 0;
  for (int i = begin; i < end; i++) {
    byte b = NAL_Payload_buffer[i];
    // 00 00 01 becomes 00 00 03 01. The count restarts at the inserted byte, so 00 00 00 00
    // becomes 00 00 03 00 00.
    if (zeros == 2 && b < 4) {
      buffer[out++] = 0x03;  // emulation_prevention_three_byte
      zeros = 0;
    }
    buffer[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }

  for (int k = 0; k < min_num_bytes - end; k += 3) {
    buffer[out++] = 0x00;  // cabac_zero_word
    buffer[out++] = 0x00;
    buffer[out++] = 0x03;
    stats->bit_use_stuffing_bits[img->type] += 16;
  }
  return out;
}
