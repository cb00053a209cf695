// Direct evaluation of the luma quarter-sample interpolation (six-tap half samples, rounded
// averages for quarter samples) with reference coordinates clamped into the picture.
#pragma once

#include "../../../common/defines.h"

namespace qpel_reference {

struct Reference {
  imgpel **p;
  int width, height, max;
  int at(int y, int x) const
  {
    y = y < 0 ? 0 : (y >= height ? height - 1 : y);
    x = x < 0 ? 0 : (x >= width ? width - 1 : x);
    return p[y][x];
  }
  int clip(int v) const { return v < 0 ? 0 : (v > max ? max : v); }
  static int tap(int a, int b, int c, int d, int e, int f)
  {
    return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
  }
  // Unrounded horizontal half sample between (y, x) and (y, x + 1).
  int b1(int y, int x) const
  {
    return tap(at(y, x - 2), at(y, x - 1), at(y, x), at(y, x + 1), at(y, x + 2), at(y, x + 3));
  }
  int h1(int y, int x) const
  {
    return tap(at(y - 2, x), at(y - 1, x), at(y, x), at(y + 1, x), at(y + 2, x), at(y + 3, x));
  }
  int b(int y, int x) const { return clip((b1(y, x) + 16) >> 5); }
  int h(int y, int x) const { return clip((h1(y, x) + 16) >> 5); }
  int j(int y, int x) const
  {
    int j1 = tap(b1(y - 2, x), b1(y - 1, x), b1(y, x), b1(y + 1, x), b1(y + 2, x), b1(y + 3, x));
    return clip((j1 + 512) >> 10);
  }
  static int avg(int a, int c) { return (a + c + 1) >> 1; }
  // The sample at integer position (x, y) with fraction (fx, fy) in quarters.
  int sample(int y, int x, int fy, int fx) const
  {
    const int G = at(y, x), H = at(y, x + 1), M = at(y + 1, x);
    const int bb = b(y, x), hh = h(y, x), jj = j(y, x);
    const int m = h(y, x + 1), s = b(y + 1, x);
    static const char pos[4][4] = {
        {'G', 'a', 'b', 'c'}, {'d', 'e', 'f', 'g'}, {'h', 'i', 'j', 'k'}, {'n', 'p', 'q', 'r'}};
    switch (pos[fy][fx]) {
    case 'G': return G;
    case 'a': return avg(G, bb);
    case 'b': return bb;
    case 'c': return avg(H, bb);
    case 'd': return avg(G, hh);
    case 'e': return avg(bb, hh);
    case 'f': return avg(bb, jj);
    case 'g': return avg(bb, m);
    case 'h': return hh;
    case 'i': return avg(hh, jj);
    case 'j': return jj;
    case 'k': return avg(jj, m);
    case 'n': return avg(M, hh);
    case 'p': return avg(hh, s);
    case 'q': return avg(jj, s);
    default: return avg(m, s);  // 'r'
    }
  }
};

}  // namespace qpel_reference
