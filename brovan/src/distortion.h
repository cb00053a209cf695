// Transformed-difference distortion measures of the mode decision and the motion search.
#pragma once

// 16 differences in raster order: with use_hadamard the halved sum of the absolute 4x4
// Hadamard coefficients, else the sum of absolute differences.
int compute_satd_4x4(const int *diff, int use_hadamard);
// 64 differences in raster order: the 8x8 Hadamard sum divided by 4, or the absolute sum.
int compute_satd_8x8(const int *diff, int use_hadamard);
