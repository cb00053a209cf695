// The end of a slice's data. A conforming slice ends with its RBSP trailing bits, and no
// syntax element of its macroblocks reaches the stop bit; a slice whose last bytes were lost
// has its "stop bit" somewhere inside its macroblocks, and what is read from there on is
// invented. Such a macroblock is not decoded: the slice ends before it and the rest of the
// slice is concealed with the picture.
#pragma once

#include "global.h"

// The reading of the current macroblock (read_macroblock); this module sits below it.
typedef int (*MacroblockReader)(ImageState *img, DecoderOptions *inp);
// read for the current macroblock; 0 when its reading reached past the end of the slice data
// (the macroblock is then left undecoded, with error_flag 1).
int read_macroblock_within_data(ImageState *img, DecoderOptions *inp, MacroblockReader read);
// Whether the readers of the current slice went past the end of its data: a CAVLC partition
// consumed its stop bit, or would with `lookahead` more bits; the arithmetic decoder loaded
// a byte after the data.
int slice_data_exhausted(int lookahead);
// Called by the fatal exits: while a macroblock is being read from a slice whose data are
// exhausted, the error comes from the invented bits, and reading the macroblock is abandoned
// instead (returns only when that is not so).
void abandon_macroblock_past_data_end(int lookahead);
// A new run begins: no macroblock is being read. A run that ends through the fatal exit while
// a macroblock is read leaves the mark set, which matters where runs follow each other in one
// process.
void forget_macroblock_reading(void);
