// clipgen: writes a deterministic raw planar test clip.
//
// The picture is a textured background under global motion (a slow pan), a few objects that
// move on paths of their own with textures of their own, and mild noise, so that motion search
// and mode decision meet real work. Same arguments, same bytes, on every machine: all
// randomness comes from a fixed integer generator and the samples are rounded from doubles
// computed in a fixed order.
//
//   clipgen -o FILE [-w W] [-h H] [-n FRAMES] [-c 400|420|422|444] [-b BITS] [--rgb] [-s SEED]
//
// Samples above 8 bits take two bytes, least significant first. --rgb (4:4:4 only) writes the
// planes R, G, B instead of Y, Cb, Cr.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The output name is the one option without a usable default; parse ends the run when it is left
// empty.
struct Options {
  int width = 176;
  int height = 144;
  int frames = 10;
  int chroma = 420;
  int bits = 8;
  bool rgb = false;
  uint32_t seed = 1;
  std::string out;
};

// A null reason is the --help case: just the synopsis is printed, and the exit status is 2 there
// too.
[[noreturn]] void usage(const char *why)
{
  if (why)
    fprintf(stderr, "clipgen: %s\n", why);
  fprintf(stderr,
          "usage: clipgen -o FILE [-w WIDTH] [-h HEIGHT] [-n FRAMES] [-c 400|420|422|444]\n"
          "               [-b BITS 8..12] [--rgb] [-s SEED]\n");
  exit(2);
}

int int_arg(const char *text, int lo, int hi, const char *what)
{
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  // end == text catches an argument with no digits, *end one with trailing characters such as 12x.
  // On overflow strtol saturates, which the range test then refuses for the limits used in parse.
  if (end == text || *end != '\0' || v < lo || v > hi) {
    fprintf(stderr, "clipgen: %s must be a whole number from %d to %d\n", what, lo, hi);
    exit(2);
  }
  return (int)v;
}

Options parse(int argc, char **argv)
{
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Moves i past the value as well, so the loop does not take it for the next option.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc)
        usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "-o")
      o.out = value();
    else if (a == "-w")
      o.width = int_arg(value(), 1, 8192, "width");
    else if (a == "-h")
      o.height = int_arg(value(), 1, 8192, "height");
    else if (a == "-n")
      o.frames = int_arg(value(), 0, 100000, "frame count");
    else if (a == "-c")
      o.chroma = int_arg(value(), 400, 444, "chroma format");
    else if (a == "-b")
      o.bits = int_arg(value(), 8, 12, "bit depth");
    else if (a == "-s")
      o.seed = (uint32_t)int_arg(value(), 0, 1 << 30, "seed");
    else if (a == "--rgb")
      o.rgb = true;
    else if (a == "--help")
      usage(nullptr);
    else
      usage(("unknown argument " + a).c_str());
  }
  if (o.out.empty())
    usage("no output file (-o)");
  // int_arg has only bounded the number to 400..444, so values in between such as 410 are caught
  // here.
  if (o.chroma != 400 && o.chroma != 420 && o.chroma != 422 && o.chroma != 444)
    usage("chroma format must be 400, 420, 422 or 444");
  // Tested after the loop so that --rgb may come before -c.
  if (o.rgb && o.chroma != 444)
    usage("--rgb needs -c 444");
  return o;
}

// Small integer hash: the source of all texture detail and noise.
uint32_t hash3(uint32_t a, uint32_t b, uint32_t c)
{
  // The products bind tighter than ^, so each input is scrambled by itself before the mix.
  // Unsigned arithmetic wraps modulo 2^32, which the repeatable output relies on.
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

double lattice(int x, int y, uint32_t seed)
{
  // The low 16 bits give a value from 0 to 1, both ends included. Negative coordinates wrap in the
  // cast and still name a fixed grid value.
  return (hash3((uint32_t)x, (uint32_t)y, seed) & 0xFFFF) / 65535.0;
}

// Smooth value noise on a grid of the given cell size.
double value_noise(double x, double y, double cell, uint32_t seed)
{
  double gx = x / cell, gy = y / cell;
  // floor goes down for negative positions too, which keeps tx and ty in 0..1. For x = 30 and cell
  // = 24, gx is 1.25, so ix is 1 and tx 0.25.
  double fx = std::floor(gx), fy = std::floor(gy);
  int ix = (int)fx, iy = (int)fy;
  double tx = gx - fx, ty = gy - fy;
  // Smoothstep: the slope is zero at both ends, so neighbouring cells join without a crease. 0.25
  // becomes 0.0625 * 2.5 = 0.15625.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  double a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
  double c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
  // Blends along the top edge (a, b) and the bottom edge (c, d) by tx, then between the two by ty.
  return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

struct Sample {
  double y, cb, cr;  // 0..1, chroma centred on 0.5
};

// stripe is the horizontal angular frequency of the luma stripes, in radians per sample; the
// angular speeds are in radians per frame.
struct Object {
  double cx, cy, ax, ay, wx, wy, phase;  // path: centre, amplitude, angular speeds, phase
  double rx, ry;                         // half sizes
  bool ellipse;
  double luma, cb, cr, stripe;
};

Sample background(double x, double y, uint32_t seed)
{
  // The swings of all the luma terms add up to 0.41 at most, so v stays between 0.04 and 0.86.
  // Each noise layer has a seed offset of its own; without it the two chroma layers, equal in cell
  // size, would be the same.
  double v = 0.45 + 0.12 * std::sin(0.09 * x + 0.05 * y) + 0.08 * std::sin(0.023 * x - 0.041 * y);
  v += 0.22 * (value_noise(x, y, 24.0, seed) - 0.5);
  v += 0.10 * (value_noise(x, y, 5.0, seed + 1) - 0.5);
  // A checkerboard of 16-sample squares adds hard edges; x and y already include the pan, so the
  // edges move with the background.
  int cx = (int)std::floor(x / 16.0), cy = (int)std::floor(y / 16.0);
  v += ((cx + cy) & 1) ? 0.05 : -0.05;
  Sample s;
  s.y = v;
  s.cb = 0.5 + 0.10 * std::sin(0.013 * x + 0.5) + 0.06 * (value_noise(x, y, 32.0, seed + 2) - 0.5);
  s.cr = 0.5 + 0.10 * std::cos(0.017 * y + 0.3) + 0.06 * (value_noise(x, y, 32.0, seed + 3) - 0.5);
  return s;
}

std::vector<Object> make_objects(const Options &o)
{
  std::vector<Object> objs;
  const double w = o.width, h = o.height;
  const int count = 3;
  for (int i = 0; i < count; i++) {
    Object b;
    // k numbers the property drawn: reusing a number would tie two properties together, and
    // renumbering would change the clips of existing seeds.
    auto r = [&](int k) { return (hash3(o.seed, (uint32_t)i, (uint32_t)k) & 0xFFFF) / 65535.0; };
    b.cx = w * (0.25 + 0.5 * r(0));
    b.cy = h * (0.25 + 0.5 * r(1));
    // The centre lies in the middle half and the amplitude is at most a quarter of the size, so an
    // object's centre never leaves the picture: 0.25 - 0.25 = 0 and 0.75 + 0.25 = 1.
    b.ax = w * (0.10 + 0.15 * r(2));
    b.ay = h * (0.10 + 0.15 * r(3));
    b.wx = 0.05 + 0.10 * r(4);
    b.wy = 0.04 + 0.09 * r(5);
    b.phase = 6.28318 * r(6);
    // The floor of 2 samples keeps objects visible in tiny pictures, and the divisions by rx and
    // ry well away from zero.
    b.rx = std::max(2.0, w * (0.06 + 0.06 * r(7)));
    b.ry = std::max(2.0, h * (0.06 + 0.06 * r(8)));
    b.ellipse = (i % 2) == 0;
    b.luma = 0.15 + 0.7 * r(9);
    b.cb = 0.25 + 0.5 * r(10);
    b.cr = 0.25 + 0.5 * r(11);
    b.stripe = 0.2 + 0.6 * r(12);
    objs.push_back(b);
  }
  return objs;
}

// Depends on its arguments alone, with no state carried between frames. Objects are painted in
// list order, so a later one covers an earlier one.
Sample picture_sample(const Options &o, const std::vector<Object> &objs, int frame, double x, double y)
{
  // Global motion: a pan with sub-sample steps and a slow change of direction.
  const double px = 1.25 * frame + 3.0 * std::sin(0.07 * frame);
  const double py = 0.5 * frame + 2.0 * std::cos(0.05 * frame);
  Sample s = background(x + px, y + py, o.seed);
  for (const Object &b : objs) {
    double ox = b.cx + b.ax * std::sin(b.wx * frame + b.phase);
    double oy = b.cy + b.ay * std::cos(b.wy * frame + b.phase);
    double dx = (x - ox) / b.rx, dy = (y - oy) / b.ry;
    // dx and dy are in units of the half sizes, so the outline is the unit circle or the unit
    // square.
    bool inside = b.ellipse ? (dx * dx + dy * dy <= 1.0) : (std::fabs(dx) <= 1.0 && std::fabs(dy) <= 1.0);
    if (inside) {
      // The phase is measured from the object's centre, so the stripes travel with it. They change
      // the luma by at most 0.09 either way.
      double stripes = 0.5 + 0.5 * std::sin(b.stripe * (x - ox) + 0.3 * (y - oy));
      s.y = b.luma + 0.18 * (stripes - 0.5);
      s.cb = b.cb;
      s.cr = b.cr;
    }
  }
  return s;
}

// f is borrowed: main opens and closes it. row is a member so that its memory is reused from plane
// to plane.
struct Writer {
  FILE *f;
  int bytes;
  std::vector<unsigned char> row;
  void put(const std::vector<int> &plane)
  {
    row.resize(plane.size() * bytes);
    for (size_t i = 0; i < plane.size(); i++) {
      // The low byte goes first whatever the byte order of the machine: 1023 is written as FF 03.
      row[i * bytes] = (unsigned char)(plane[i] & 0xFF);
      if (bytes == 2)
        row[i * bytes + 1] = (unsigned char)(plane[i] >> 8);
    }
    if (fwrite(row.data(), 1, row.size(), f) != row.size()) {
      perror("clipgen: write");
      exit(1);
    }
  }
};

int quantise(double v, int max_value)
{
  long q = std::lround(v * max_value);
  if (q < 0)
    q = 0;
  if (q > max_value)
    q = max_value;
  return (int)q;
}

}  // namespace

int main(int argc, char **argv)
{
  const Options o = parse(argc, argv);
  const int max_value = (1 << o.bits) - 1;
  const int sx = (o.chroma == 420 || o.chroma == 422) ? 2 : 1;
  const int sy = (o.chroma == 420) ? 2 : 1;
  // Rounded up, so that an odd size keeps its last column or row: width 5 in 4:2:0 gives (5 + 1) /
  // 2 = 3.
  const int cw = (o.width + sx - 1) / sx, ch = (o.height + sy - 1) / sy;
  const std::vector<Object> objs = make_objects(o);

  FILE *f = fopen(o.out.c_str(), "wb");
  if (!f) {
    perror(("clipgen: " + o.out).c_str());
    return 1;
  }
  Writer w{f, o.bits > 8 ? 2 : 1, {}};
  const size_t n = (size_t)o.width * o.height;
  std::vector<double> Y(n), Cb(n), Cr(n);
  std::vector<int> plane;

  for (int t = 0; t < o.frames; t++) {
    for (int y = 0; y < o.height; y++)
      for (int x = 0; x < o.width; x++) {
        Sample s = picture_sample(o, objs, t, x, y);
        // Mild noise, about one 8-bit step.
        uint32_t h = hash3((uint32_t)(x + 7919 * y), (uint32_t)t, o.seed + 99);
        // The cast comes before the subtraction because h is unsigned and would wrap below 2. The
        // result runs from -1/255 to 1/255 and is added to luma only.
        double noise = ((int)(h % 5) - 2) / 255.0 * 0.5;
        const size_t i = (size_t)y * o.width + x;
        Y[i] = s.y + noise;
        Cb[i] = s.cb;
        Cr[i] = s.cr;
      }

    if (o.rgb) {
      std::vector<int> r(n), g(n), b(n);
      for (size_t i = 0; i < n; i++) {
        // Full-range BT.601 conversion, which needs chroma centred on zero.
        double cb = Cb[i] - 0.5, cr = Cr[i] - 0.5;
        r[i] = quantise(Y[i] + 1.402 * cr, max_value);
        g[i] = quantise(Y[i] - 0.344136 * cb - 0.714136 * cr, max_value);
        b[i] = quantise(Y[i] + 1.772 * cb, max_value);
      }
      w.put(r);
      w.put(g);
      w.put(b);
      continue;
    }

    plane.resize(n);
    for (size_t i = 0; i < n; i++)
      plane[i] = quantise(Y[i], max_value);
    w.put(plane);
    if (o.chroma == 400)
      continue;
    for (const std::vector<double> *c : {&Cb, &Cr}) {
      plane.assign((size_t)cw * ch, 0);
      for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) {
          double sum = 0;
          int count = 0;
          for (int j = 0; j < sy; j++)
            for (int k = 0; k < sx; k++) {
              // Clamping repeats the last column or row at an odd size: with width 5, x = 2 covers
              // columns 4 and 5, and 5 is read as 4.
              int yy = std::min(o.height - 1, y * sy + j), xx = std::min(o.width - 1, x * sx + k);
              sum += (*c)[(size_t)yy * o.width + xx];
              count++;
            }
          plane[(size_t)y * cw + x] = quantise(sum / count, max_value);
        }
      w.put(plane);
    }
  }
  // Buffered data may reach the disk only now, so a full disk can first show up here.
  if (fclose(f) != 0) {
    perror("clipgen: close");
    return 1;
  }
  return 0;
}
