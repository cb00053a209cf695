#include "mbuffer.h"

void flush_dpb(void)
{
  // The store is not built yet, so nothing can be waiting in it.
}
