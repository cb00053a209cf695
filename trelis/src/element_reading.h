// Reading the macroblock layer's syntax elements by kind: each kind travels in the data
// partition its row of the partition table names, so the layer's readers ask for a kind, not
// for a partition.
#pragma once

#include "global.h"

// Reads one element of the given kind through its partition's reader (CAVLC: the mapping,
// CABAC: the element reader); a failed read leaves 0.
void read_element_of_kind(SyntaxElement *se, int kind, MapFunction map, CabacReadFunction cabac_fn = nullptr);
// The data partition that carries elements of the given kind in the current slice.
DataPartition *partition_of_kind(int kind);
// n bits read as one fixed-length element of the given kind; a failed read gives 0.
int read_bits_of_kind(int kind, int n);

// 1 for the intra macroblock modes 9, 10, 12, 13 and 14.
int mb_is_intra(const Macroblock *mb);
