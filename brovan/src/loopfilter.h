// The in-loop deblocking filter run over every reconstructed picture before it is stored.
#pragma once

#include "global.h"

extern const signed char chroma_edge_map[2][4][4];
extern const byte chroma_edge_samples[2][4];

// Set by the last boundary-strength position: it joined a field and a frame macroblock.
extern int mixedModeEdgeFlag;
// Set by the last filtered position: either macroblock is a field macroblock.
extern int field_mode_filtering;

void deblock_picture(ImageState *p, imgpel **imgY, imgpel ***imgUV);
void deblock_macroblock(ImageState *p, imgpel **imgY, imgpel ***imgUV, int MbQAddr);
void compute_edge_strength(byte strengths[16], ImageState *p, int MbQAddr, int dir, int edge,
                           int mvlimit);
void filter_edge(imgpel **plane, const byte strengths[16], ImageState *p, int MbQAddr,
                 int alpha_offset, int beta_offset, int dir, int edge, int width, int yuv, int uv);
