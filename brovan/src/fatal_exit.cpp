#include "fatal_exit.h"

#include <cstdio>
#include <cstdlib>

void (*fatal_exit_flush)(void) = NULL;

// Set while the fatal exit flushes the picture store: an error raised by that flush must not
// flush again (it would write pictures twice or loop), it only reports and ends.
static bool fatal_flush_running = false;

void report_error_and_exit(const char *text, int code)
{
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  if (!fatal_flush_running && fatal_exit_flush != NULL) {
    fatal_flush_running = true;
    fatal_exit_flush();
  }
  exit(code);
}
