/*
 * Passes the command line to brovan_main and returns its result as exit status.
 */
#include "brovan.h"

int main(int argc, char *argv[])
{
  return brovan_main(argc, argv);
}
