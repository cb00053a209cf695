// Stand-ins for the services of other subsystems. Pictures stop with a plain message as soon
// as their macroblocks would have to be decoded; everything before that (parameter sets,
// slice headers, picture order, the picture store) runs for real.
#include "pending.h"

#include <cstdlib>

ErcState *errorVar = nullptr;
ErcObject *erc_object_list = nullptr;

void lost_element_mark(int) {}

void ercInit(int, int, int) {}
void ercRelease(ErcState *) {}
ErcState *ercReset(ErcState *errorVar, int, int) { return errorVar; }
void ercBeginSegment(int, int, ErcState *) {}
void ercEndSegment(int, int, ErcState *) {}
void ercFlagSegmentLost(int, ErcState *) {}
void ercFlagSegmentReceived(int, ErcState *) {}
int ercConcealIntraFrame(ErcPlanes *, int, int, ErcState *) { return 1; }
int ercConcealInterFrame(ErcPlanes *, ErcObject *, int, int, ErcState *, int) { return 1; }
