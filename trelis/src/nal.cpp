/*
 * Turns a payload into RBSP in place and finds its last nonzero byte; the write position never
 * passes the read position, so no second buffer is needed.
 */
#include "nal.h"

#include <cstdio>

int ebsp_to_rbsp(byte *streamBuffer, int end_bytepos, int begin_bytepos)
{
  if (end_bytepos < begin_bytepos)
    return end_bytepos;
  int out = begin_bytepos;
  int zeros = 0;
  for (int in = begin_bytepos; in < end_bytepos; in++) {
    if (zeros == 2 && streamBuffer[in] == 0x03) {
      // emulation_prevention_three_byte: the byte after it is taken as it is.
      zeros = 0;
      // 00 00 03 01 becomes 00 00 01, and a 03 that ends the range is simply dropped.
      in++;
      if (in >= end_bytepos)
        break;
    }
    streamBuffer[out++] = streamBuffer[in];
    zeros = streamBuffer[in] == 0x00 ? zeros + 1 : 0;
  }
  return out;
}

int find_rbsp_end(const byte *buffer, int count)
{
  for (int i = count - 1; i >= 0; i--)
    if (buffer[i] != 0)
      return i + 1;
  printf(" Panic: All zero data sequence in RBSP \n");
  return 0;
}
