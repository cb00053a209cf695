// The decoder's decoded picture buffer.
#pragma once

// Writes every frame still waiting, in output order, and empties the store. Does nothing
// before the store is set up.
void flush_dpb(void);
