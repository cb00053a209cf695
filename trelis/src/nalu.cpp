#include "nalu.h"

#include <cassert>
#include <cstdlib>

NalUnit *AllocNALU(int buffersize)
{
  NalUnit *n = (NalUnit *)calloc(1, sizeof(NalUnit));
  if (n == nullptr)
    exit_out_of_memory("AllocNALU: n");
  n->max_size = buffersize;
  // Readers look at the first len bytes only, which the unit's reader writes: not cleared.
  n->buf = (byte *)malloc(buffersize > 0 ? buffersize : 1);
  if (n->buf == nullptr) {
    free(n);
    exit_out_of_memory("AllocNALU: n->buf");
  }
  return n;
}

void free_nalu(NalUnit *n)
{
  if (n == nullptr)
    return;
  if (n->buf != nullptr) {
    free(n->buf);
    n->buf = nullptr;
  }
  free(n);
}

int nalu_to_rbsp(NalUnit *nalu)
{
  assert(nalu != NULL && "nalu != NULL");
  nalu->len = ebsp_to_rbsp(nalu->buf, nalu->len, 1);
  return nalu->len;
}
