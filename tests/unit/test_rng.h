// A small deterministic generator for randomised unit tests, so that a failure repeats with
// the same seed on every machine and compiler.
#pragma once

#include <cstdint>

struct Rng {
  uint32_t s;
  explicit Rng(uint32_t seed) : s(seed) {}
  uint32_t next()
  {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
};
