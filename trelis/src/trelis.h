// The decoder's main program: start-up, options and shut-down.
#pragma once

#include "../../common/fatal.h"

int trelis_main(int argc, char *argv[]);

// Writes the usage text to standard error and ends the process with status -1.
[[noreturn]] void print_usage(void);
