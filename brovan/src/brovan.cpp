#include "brovan.h"

#include "configfile.h"

int brovan_main(int argc, char *argv[])
{
  Configure(argc, argv);
  return 0;
}
