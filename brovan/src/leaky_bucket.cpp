#include "leaky_bucket.h"

#include <cstdlib>

#include "fatal.h"
#include "global.h"
#include "output.h"

// Bits of every coded frame in coding order. The list starts with room for
// LEAKY_BUCKET_INITIAL_FRAMES entries and grows, so that long runs are measured in full.
static int *frame_bits;
static int frame_bits_count;
static int frame_bits_capacity;

void append_frame_bits(int bits)
{
  if (frame_bits_count == frame_bits_capacity) {
    const int capacity = frame_bits_capacity == 0 ? LEAKY_BUCKET_INITIAL_FRAMES : 2 * frame_bits_capacity;
    int *grown = (int *)realloc(frame_bits, (size_t)capacity * sizeof *grown);
    if (grown == nullptr)
      exit_out_of_memory("append_frame_bits: frame_bits");
    frame_bits = grown;
    frame_bits_capacity = capacity;
  }
  frame_bits[frame_bits_count++] = bits;
}

static void *zeroed(size_t count, size_t size, const char *tag)
{
  void *p = calloc(count == 0 ? 1 : count, size);
  if (p == nullptr)
    exit_out_of_memory(tag);
  return p;
}

void write_be32(unsigned int value, FILE *f)
{
  fputc((int)((value >> 24) & 0xff), f);
  fputc((int)((value >> 16) & 0xff), f);
  fputc((int)((value >> 8) & 0xff), f);
  fputc((int)(value & 0xff), f);
}

int read_leaky_bucket_rates(int count, unsigned int *rates)
{
  FILE *f = fopen(input->LeakyBucketRateFile, "r");
  if (f == nullptr) {
    printf(" LeakyBucketRate File does not exist. Using rate calculated from avg. rate \n");
    return 0;
  }
  for (int i = 0; i < count; i++) {
    long value;
    if (fscanf(f, "%ld", &value) != 1) {
      printf(" Leaky BucketRateFile does not have valid entries.\n Using rate calculated from avg. rate \n");
      fclose(f);
      return 0;
    }
    rates[i] = (unsigned int)value;
  }
  fclose(f);
  return 1;
}

void sort_rates_ascending(int count, unsigned int *rates)
{
  for (int i = 0; i < count; i++)
    for (int j = i + 1; j < count; j++)
      if (rates[j] < rates[i]) {
        const unsigned int t = rates[i];
        rates[i] = rates[j];
        rates[j] = t;
      }
}

void write_leaky_bucket_params(int count, const unsigned int *rates, const int *sizes,
                               const int *fullness)
{
  FILE *f = fopen(input->LeakyBucketParamFile, "wb");
  if (f == nullptr) {
    snprintf(error_text, sizeof error_text, "Error open file %s  \n", input->LeakyBucketParamFile);
    report_error_and_exit(error_text, 1);
  }
  write_be32((unsigned int)count, f);
  if (input->Verbose != 0)
    printf(" Number Leaky Buckets: %ld \n     Rmin     Bmin     Fmin \n", (long)count);
  for (int j = 0; j < count; j++) {
    write_be32(rates[j], f);
    write_be32((unsigned int)sizes[j], f);
    write_be32((unsigned int)fullness[j], f);
    if (input->Verbose != 0)
      printf(" %8ld %8ld %8ld \n", (long)rates[j], (long)sizes[j], (long)fullness[j]);
  }
  close_written_file(f, input->LeakyBucketParamFile);
}

void init_buffer(void)
{
  const int buckets = input->NumberofLeakyBuckets;
  const int pictures = frame_bits_count;
  printf("-------------------------------------------------------------------------------\n");
  printf(" Total Frames:  %ld (%d) \n", (long)pictures, input->FramesToBeEncoded);

  const size_t n = buckets > 0 ? (size_t)buckets : 0;
  unsigned int *Rmin = (unsigned int *)zeroed(n, sizeof *Rmin, "init_buffer: Rmin");
  int *Bmin = (int *)zeroed(n, sizeof *Bmin, "init_buffer: Bmin");
  int *Fmin = (int *)zeroed(n, sizeof *Fmin, "init_buffer: Fmin");
  // Buffer level before each picture is taken out, and after the last.
  long long *buffer_frame = (long long *)zeroed((size_t)pictures + 1, sizeof *buffer_frame,
                                                "init_buffer: buffer_frame");

  unsigned int total = 0;
  for (int k = 0; k < pictures; k++)
    total += (unsigned int)frame_bits[k];
  // Without a coded picture there is no average; every rate and buffer then comes out 0.
  const unsigned int AvgRate = pictures > 0 ? total / (unsigned int)pictures : 0;

  const float f = img->framerate;
  const int s = input->FrameSkip + 1;
  if (!read_leaky_bucket_rates(buckets, Rmin)) {
    if (buckets > 0)
      Rmin[0] = (unsigned int)(AvgRate * f) / (unsigned int)s;
    for (int j = 1; j < buckets; j++)
      Rmin[j] = (unsigned int)(Rmin[j - 1] + (AvgRate / 4) * f / s);
  }
  sort_rates_ascending(buckets, Rmin);

  const long long G = 20LL * AvgRate;
  int kmin = 0;
  for (int j = 0; j < buckets; j++) {
    // A frame rate near 0 (1e-300 becomes 0 in single precision) makes the bits per interval
    // huge or infinite; any amount above the limit G fills the buffer at once, so it is held
    // at a value that the level arithmetic below still carries.
    const float hf = (float)(Rmin[j] * (unsigned int)s) / f;
    const long long h = hf < 0x1p62f ? (long long)hf : 1LL << 62;

    long long level = G, lowest = G;
    buffer_frame[0] = level;
    for (int k = 0; k < pictures; k++) {
      level -= frame_bits[k];
      if (level < lowest) {
        lowest = level;
        kmin = k;
      }
      level += h;
      if (level > G)
        level = G;
      buffer_frame[k + 1] = level;
    }
    Bmin[j] = (int)(G - lowest);

    long long F = pictures > 0 ? frame_bits[0] : 0;
    level = F;
    for (int k = 0; k <= kmin && k < pictures; k++) {
      level -= frame_bits[k];
      if (level < 0) {
        F += -level;
        level = 0;
      }
      level += h;
      if (level > Bmin[j])
        break;
    }
    Fmin[j] = (int)F;
  }

  write_leaky_bucket_params(buckets, Rmin, Bmin, Fmin);

  free(buffer_frame);
  free(Fmin);
  free(Bmin);
  free(Rmin);
  // The list has served its only reader; a later run starts afresh.
  free(frame_bits);
  frame_bits = nullptr;
  frame_bits_count = frame_bits_capacity = 0;
}
