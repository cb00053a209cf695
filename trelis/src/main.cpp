/*
 * Hands the command line to trelis_main, whose result becomes the process's exit status.
 */
#include "trelis.h"

int main(int argc, char *argv[])
{
  return trelis_main(argc, argv);
}
