// Random intra refresh: every picture codes a fixed number of macroblocks in intra mode, taken
// in turn from one pseudo-random order of all macroblock addresses.
#pragma once

// Builds the order for a frame of width x height macroblocks; refresh macroblocks per picture.
void RandomIntraInit(int width, int height, int refresh);
// Takes the next refresh macroblocks of the order for the picture about to be coded.
void random_intra_select_for_picture(void);
// 1 when the macroblock is to be refreshed in the current picture.
int random_intra_mb_selected(int mb_addr);
void random_intra_free(void);
