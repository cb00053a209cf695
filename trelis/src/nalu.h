// NAL unit records and the conversion of their payload into RBSP.
#pragma once

#include "global.h"
#include "nal.h"

enum {
  NALU_TYPE_SLICE = 1,
  NALU_TYPE_DPA = 2,
  NALU_TYPE_DPB = 3,
  NALU_TYPE_DPC = 4,
  NALU_TYPE_IDR = 5,
  NALU_TYPE_SEI = 6,
  NALU_TYPE_SPS = 7,
  NALU_TYPE_PPS = 8,
  NALU_TYPE_AUD = 9,
  NALU_TYPE_EOSEQ = 10,
  NALU_TYPE_EOSTREAM = 11,
  NALU_TYPE_FILL = 12,
};

struct NalUnit {
  int startcodeprefix_len;   // 3 or 4 for Annex B, 0 for RTP
  int len;                   // valid bytes in buf, header byte included
  int max_size;              // capacity of buf
  int nal_unit_type;
  int nal_reference_idc;
  int forbidden_bit;
  byte *buf;
};

NalUnit *AllocNALU(int buffersize);
void free_nalu(NalUnit *n);

// Removes the emulation prevention bytes in place; returns the new length.
int nalu_to_rbsp(NalUnit *nalu);
