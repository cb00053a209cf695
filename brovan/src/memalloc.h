// The encoder's array helpers: the shared family plus the members only the encoder needs
// (3D byte arrays, 5 and 6 dimensions, the field view of a frame plane).
#pragma once

#include "../../common/memalloc.h"

int get_mem3D(byte ****array3D, int frames, int rows, int columns);
int get_mem5Dshort(short ******array5D, int d0, int d1, int d2, int rows, int columns);
int get_mem5Dint(int ******array5D, int d0, int d1, int d2, int rows, int columns);
int get_mem6Dshort(short *******array6D, int d0, int d1, int d2, int d3, int rows, int columns);

void free_mem3D(byte ***array3D, int frames);
void free_mem5Dshort(short *****array5D, int d0, int d1, int d2);
void free_mem5Dint(int *****array5D, int d0, int d1, int d2);
void free_mem6Dshort(short ******array6D, int d0, int d1, int d2, int d3);

// Presents a frame plane as two field planes sharing its samples: top holds the even rows,
// bottom the odd ones. Returns the bytes of the two pointer arrays (rows x pointer width).
int init_top_bot_planes(imgpel **imgFrame, int rows, int columns, imgpel ***imgTopField,
                        imgpel ***imgBotField);
void free_top_bot_planes(imgpel **imgTopField, imgpel **imgBotField);
