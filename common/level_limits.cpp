/*
 * Looks up a level's picture-store capacity with a switch in which stacked cases share the next
 * return, so 12, 13 and 20 all give 2376.
 */
#include "level_limits.h"

int level_max_dpb_mbs(int level_idc)
{
  switch (level_idc) {
  case 10: return 396;
  case 11: return 900;
  case 12:
  case 13:
  case 20: return 2376;
  case 21: return 4752;
  case 22:
  case 30: return 8100;
  case 31: return 18000;
  case 32: return 20480;
  case 40:
  case 41: return 32768;
  case 42: return 34816;
  case 50: return 110400;
  case 51:
  case 52: return 184320;
  case 60:
  case 61:
  case 62: return 696320;
  default: return 0;
  }
}
