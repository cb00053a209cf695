#include "intra_refresh.h"

#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"

static int frame_mbs;  // N
static int refresh;    // n
static int *RefreshPattern = nullptr;
static int *IntraMBs = nullptr;
static int refresh_position;
// One mark per macroblock of the current picture's set, so that the question of every
// macroblock does not search the set.
static unsigned char *intra_mb_marks = nullptr;

// The generator whose sequence decides the order: the linear congruential generator of the C
// library the order was first made with, kept here so that every platform gives the same order.
static unsigned generator_state;

static void seed_generator(unsigned seed)
{
  generator_state = seed;
}

static int draw(void)
{
  generator_state = generator_state * 214013u + 2531011u;
  return (int)((generator_state >> 16) & 32767);
}

void RandomIntraInit(int width, int height, int refresh_per_picture)
{
  seed_generator(1);
  frame_mbs = width * height;
  refresh = refresh_per_picture;
  refresh_position = 0;
  if (refresh == 0)
    return;

  RefreshPattern = (int *)malloc(sizeof(int) * (size_t)frame_mbs);
  if (RefreshPattern == nullptr)
    exit_out_of_memory("RandomIntraInit: RefreshPattern");
  IntraMBs = (int *)malloc(sizeof(int) * (size_t)refresh);
  if (IntraMBs == nullptr)
    exit_out_of_memory("RandomIntraInit: IntraMBs");
  intra_mb_marks = (unsigned char *)calloc((size_t)frame_mbs, 1);
  if (intra_mb_marks == nullptr)
    exit_out_of_memory("RandomIntraInit: IntraMBs");
  for (int i = 0; i < frame_mbs; i++)
    RefreshPattern[i] = -1;

  if (frame_mbs <= 32768) {
    for (int i = 0; i < frame_mbs; i++) {
      int pos;
      do
        pos = draw() % frame_mbs;
      while (RefreshPattern[pos] != -1);
      RefreshPattern[pos] = i;
    }
    return;
  }
  // A draw reaches only 32768 positions, so larger frames take two draws per position, and a
  // position already taken passes on to the next free one: every entry is filled after at most
  // frame_mbs steps.
  for (int i = 0; i < frame_mbs; i++) {
    int pos = (int)((((long long)draw() << 15) | draw()) % frame_mbs);
    while (RefreshPattern[pos] != -1)
      pos = pos + 1 < frame_mbs ? pos + 1 : 0;
    RefreshPattern[pos] = i;
  }
}

void random_intra_select_for_picture(void)
{
  if (refresh == 0)
    return;
  memset(intra_mb_marks, 0, (size_t)frame_mbs);
  refresh_position = (int)(((long long)refresh_position + refresh) % frame_mbs);
  for (int j = 0; j < refresh; j++) {
    IntraMBs[j] = RefreshPattern[((long long)refresh_position + j) % frame_mbs];
    intra_mb_marks[IntraMBs[j]] = 1;
  }
}

int random_intra_mb_selected(int mb_addr)
{
  return refresh > 0 && mb_addr >= 0 && mb_addr < frame_mbs && intra_mb_marks[mb_addr];
}

void random_intra_free(void)
{
  if (refresh > 0) {
    free(RefreshPattern);
    free(IntraMBs);
    free(intra_mb_marks);
  }
  RefreshPattern = IntraMBs = nullptr;
  intra_mb_marks = nullptr;
  refresh = 0;
}
