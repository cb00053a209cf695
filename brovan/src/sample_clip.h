// Clipping of reconstructed and predicted samples to the range of the current bit depths.
#pragma once

int clip_luma_sample(int v);
int clip_chroma_sample(int v);
