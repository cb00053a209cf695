#include "fatal_exit.h"

#include <cstdio>
#include <cstdlib>

FatalExitSteps fatal_exit_steps = {nullptr, nullptr, nullptr};

// Set once the fatal exit has begun: an error raised while it finishes the picture under way
// or flushes the store comes back to the fatal exit, which then only flushes on.
static int fatal_exit_begun = 0;
static int fatal_exit_code = 0;

void reset_fatal_exit(void)
{
  fatal_exit_begun = 0;
}

void report_error_and_exit(const char *text, int code)
{
  if (fatal_exit_steps.abandon_macroblock_past_data_end != nullptr)
    fatal_exit_steps.abandon_macroblock_past_data_end(0);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  if (!fatal_exit_begun) {
    fatal_exit_begun = 1;
    fatal_exit_code = code;
    if (fatal_exit_steps.finish_interrupted_picture != nullptr)
      fatal_exit_steps.finish_interrupted_picture();
  }
  // An error raised inside this flush comes back here; that flush resumes from the store's
  // state at that point, so pictures already written are not written again. The run ends with
  // the status of the error that stopped it, not of one met while finishing.
  if (fatal_exit_steps.flush_picture_store != nullptr)
    fatal_exit_steps.flush_picture_store();
  fflush(stdout);
  exit(fatal_exit_code);
}

void flush_picture_store_and_exit(int code)
{
  if (fatal_exit_steps.flush_picture_store != nullptr)
    fatal_exit_steps.flush_picture_store();
  fflush(stdout);
  exit(code);
}

void report_stream_damage_and_exit(const char *text, int code)
{
  report_error_and_exit(text, code);
}
