/*
 * Keeps one flag byte per macroblock, resized and zeroed for each new picture; addresses outside
 * the vector are ignored when noted and answered as not written.
 */
#include "motion_records.h"

#include <cstddef>
#include <vector>

static std::vector<unsigned char> motion_written;

void forget_motion_records_written(int mb_count)
{
  // A count of zero or less empties the notes.
  motion_written.assign(mb_count > 0 ? (size_t)mb_count : 0, 0);
}

void note_motion_records_written(int mb_addr)
{
  if (mb_addr >= 0 && (size_t)mb_addr < motion_written.size())
    motion_written[(size_t)mb_addr] = 1;
}

int motion_records_written(int mb_addr)
{
  return mb_addr >= 0 && (size_t)mb_addr < motion_written.size() && motion_written[(size_t)mb_addr];
}

int motion_records_noted(void)
{
  return (int)motion_written.size();
}
