// Stand-ins for the services of other subsystems. Pictures stop with a plain message as soon
// as their macroblocks would have to be decoded; everything before that (parameter sets,
// slice headers, picture order, the picture store) runs for real.
#include "pending.h"

#include <cstdlib>

void lost_element_mark(int) {}
