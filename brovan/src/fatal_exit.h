// The encoder's fatal exit. It sits below every module that reports through it; the picture
// store it flushes on the way out is reached through a hook that the main program installs.
#pragma once

#include "../../common/fatal.h"

// Called once by the fatal exit before it ends the process, to write out the pictures still
// held. NULL until the main program installs it: then nothing is flushed.
extern void (*fatal_exit_flush)(void);
