// NAL units of the encoder: the NalUnit record and its making from an RBSP.
#pragma once

#include "../../common/defines.h"

enum {
  MAXRBSPSIZE = 64000,
  NALU_TYPE_SLICE = 1,
  NALU_TYPE_DPA = 2,
  NALU_TYPE_DPB = 3,
  NALU_TYPE_DPC = 4,
  NALU_TYPE_IDR = 5,
  NALU_TYPE_SEI = 6,
  NALU_TYPE_SPS = 7,
  NALU_TYPE_PPS = 8,
  NALU_PRIORITY_HIGHEST = 3,
  NALU_PRIORITY_HIGH = 2,
  NALU_PRIORITY_DISPOSABLE = 0
};

struct NalUnit {
  int startcodeprefix_len;  // Annex B start code length, 3 or 4
  int len;                  // valid bytes of buf, the header byte included
  int max_size;             // capacity of buf
  int nal_unit_type;
  int nal_reference_idc;
  int forbidden_bit;
  byte *buf;                // header byte, then the payload with emulation prevention
};

NalUnit *AllocNALU(int max_size);
void free_nalu(NalUnit *nalu);

// Fills nalu from an RBSP (header byte, emulation prevention, cabac_zero_words up to
// min_num_bytes) and returns its len.
int rbsp_to_nalu(byte *rbsp, NalUnit *nalu, int rbsp_size, int nal_unit_type,
                 int nal_reference_idc, int min_num_bytes, int long_start_code);
