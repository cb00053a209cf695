/*
 * Limits samples to 0 up to the maximum in img, separately for luma and chroma.
 */
#include "sample_clip.h"

#include "global.h"

int clip_luma_sample(int v)
{
  return v < 0 ? 0 : v > img->max_sample_value ? img->max_sample_value : v;
}

int clip_chroma_sample(int v)
{
  return v < 0 ? 0 : v > img->max_sample_value_uv ? img->max_sample_value_uv : v;
}
