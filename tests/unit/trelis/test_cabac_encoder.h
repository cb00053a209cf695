// The standard's arithmetic encoding process, for tests that need CABAC bit strings.
#pragma once

#include <cstdint>
#include <vector>

#include "../../../common/cabac_tables.h"
#include "global.h"

// The standard's arithmetic encoder (codILow, codIRange, bitsOutstanding, firstBitFlag).
struct TestEncoder {
  // Between bins, range stays within 256 to 510 and low below 1024.
  uint32_t low = 0, range = 510;
  int outstanding = 0;
  bool first = true;
  std::vector<int> bits;

  void put_bit(int b)
  {
    // The very first bit is always 0, as low + range starts at 510, so it is dropped.
    if (first)
      first = false;
    else
      bits.push_back(b);
    // Settles the postponed carry: with two outstanding, b = 1 writes 1, 0, 0 and b = 0 writes 0,
    // 1, 1.
    for (; outstanding > 0; outstanding--)
      bits.push_back(1 - b);
  }
  void renorm()
  {
    while (range < 256) {
      if (low < 256) {
        put_bit(0);
      } else if (low >= 512) {
        low -= 512;
        put_bit(1);
      } else {
        // From 256 to 511 the next bit still depends on a later carry, so it is only counted.
        low -= 256;
        outstanding++;
      }
      range <<= 1;
      low <<= 1;
    }
  }
  void decision(ContextModel *ctx, int bin)
  {
    uint32_t q = cabac_range_lps[ctx->state][(range >> 6) & 3];
    range -= q;
    if (bin != ctx->mps) {
      low += range;
      range = q;
      // The flip must test the state before the table replaces it.
      if (ctx->state == 0)
        ctx->mps = (uint8_t)(1 - ctx->mps);
      ctx->state = cabac_next_state_lps[ctx->state];
    } else {
      ctx->state = cabac_next_state_mps[ctx->state];
    }
    renorm();
  }
  void bypass(int bin)
  {
    // Doubling low replaces halving range, hence limits of 1024 and 512 and no renorm.
    low <<= 1;
    if (bin)
      low += range;
    if (low >= 1024) {
      put_bit(1);
      low -= 1024;
    } else if (low < 512) {
      put_bit(0);
    } else {
      low -= 512;
      outstanding++;
    }
  }
  // A terminating bin 1 flushes, with the stop bit; the bytes are then padded with zeros.
  void terminate(int bin)
  {
    range -= 2;
    if (bin) {
      low += range;
      // Range 2 makes renorm shift seven times, up to 256.
      range = 2;
      renorm();
      put_bit((low >> 9) & 1);
      // Can skip put_bit because the call before it has already released the outstanding bits.
      bits.push_back((low >> 8) & 1);
      bits.push_back(1);
    } else {
      renorm();
    }
  }
  std::vector<uint8_t> bytes() const
  {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
      if (bits[i])
        out[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    return out;
  }
};
