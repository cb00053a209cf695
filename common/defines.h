// Basic types shared by brovan and trelis.
#pragma once

#include <cstdint>

typedef uint16_t imgpel;   // one picture sample, up to 12 bits used
typedef unsigned char byte;
typedef int64_t int64;
