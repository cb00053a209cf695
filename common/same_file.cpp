/*
 * Stats both names, then compares file identity, or spelling when neither can be found.
 */
#include "same_file.h"

#include <cstring>
#include <sys/stat.h>

bool names_same_file(const char *a, const char *b)
{
  struct stat sa, sb;
  // Any stat failure counts as missing, whatever its cause.
  const bool a_exists = stat(a, &sa) == 0, b_exists = stat(b, &sb) == 0;
  if (a_exists && b_exists)
    return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return !a_exists && !b_exists && strcmp(a, b) == 0;
}
