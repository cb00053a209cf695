/*
 * Allocates NAL units and packs an RBSP into one: the payload is copied behind the header byte and
 * expanded there by rbsp_to_ebsp, so buf needs room for the inserted bytes too. A unit from
 * AllocNALU owns its buf and is released with free_nalu.
 */
#include "nalu.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "nal.h"

NalUnit *AllocNALU(int max_size)
{
  NalUnit *n = (NalUnit *)calloc(1, sizeof(NalUnit));
  if (n == NULL)
    exit_out_of_memory("AllocNALU: n");
  n->max_size = max_size;
  n->buf = (byte *)calloc(max_size, 1);
  if (n->buf == NULL) {
    free(n);
    exit_out_of_memory("AllocNALU: n->buf");
  }
  return n;
}

void free_nalu(NalUnit *nalu)
{
  if (nalu == NULL)
    return;
  free(nalu->buf);
  free(nalu);
}

int rbsp_to_nalu(byte *rbsp, NalUnit *nalu, int rbsp_size, int nal_unit_type,
                 int nal_reference_idc, int min_num_bytes, int long_start_code)
{
  assert(nalu != NULL);
  assert(nal_reference_idc <=3 && nal_reference_idc >=0);
  assert(nal_unit_type > 0 && nal_unit_type <= 10);
  assert(rbsp_size < MAXRBSPSIZE);

  nalu->forbidden_bit = 0;
  nalu->nal_reference_idc = nal_reference_idc;
  nalu->nal_unit_type = nal_unit_type;
  nalu->startcodeprefix_len = long_start_code ? 4 : 3;
  // One forbidden bit (0), two bits of reference idc, five of type: idc 3 with type 7 gives 0x67.
  nalu->buf[0] = (byte)(nal_reference_idc << 5 | nal_unit_type);

  memcpy(&nalu->buf[1], rbsp, rbsp_size);
  int end = rbsp_to_ebsp(&nalu->buf[1], 0, rbsp_size, min_num_bytes);
  nalu->len = end + 1;
  return nalu->len;
}
