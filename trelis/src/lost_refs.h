// References that lost pictures took with them: the decoder names them once per slice and
// predicts from what is there instead.
#pragma once

#include "global.h"

struct StorablePicture;

// A new picture begins: the next warning is that picture's first.
void lost_refs_begin_picture(void);
// Prints "Warning: slice S of the picture with frame_num F (POC P): <what>" on standard error,
// once per slice whatever the number of blocks concerned.
void warn_lost_reference(const char *what);
// Fills the empty entries 0 .. active - 1 of reference list l (0 or 1) with the nearest
// picture in the same list (list 0's first entry for an empty list 1); a list without any
// picture stays as it is.
void fill_lost_list_entries(int l);
