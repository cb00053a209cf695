// The decoder's fatal exit. It sits below every module that reports through it, so the steps
// it takes on the way out (leaving a macroblock read past the data end, finishing the picture
// under way, flushing the picture store) belong to higher modules and are reached through
// pointers that the run installs at start-up; a step not installed is skipped.
#pragma once

#include "../../common/fatal.h"

struct FatalExitSteps {
  // Returns only when the error does not come from reading past the end of the slice data.
  void (*abandon_macroblock_past_data_end)(int lookahead);
  void (*finish_interrupted_picture)(void);
  void (*flush_picture_store)(void);
};

extern FatalExitSteps fatal_exit_steps;

// A new run: the next fatal exit is again the first one of the run.
void reset_fatal_exit(void);

// Flushes the picture store (the pictures decoded so far reach the output file) and ends the
// process with code, finishing no picture.
[[noreturn]] void flush_picture_store_and_exit(int code);

// The fatal exit for a damaged unit between pictures (a broken RTP record, a broken SEI unit).
// Every fatal exit now finishes the picture under way first, so that it reaches the output file
// with those before it: this is report_error_and_exit.
[[noreturn]] void report_stream_damage_and_exit(const char *text, int code);
