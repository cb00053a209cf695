/*
 * Measures how far a reconstructed picture is from its source and keeps the quality averages. Each
 * entry point picks a reconstruction, either enc_picture or the interleaved field pair, and
 * plane_sums turns it into three squared-error sums. compute_distortion leaves those raw sums in
 * snr, while compute_psnr converts them to decibels and updates the averages; both write the same
 * psnr_y/u/v fields, so the later call wins. For a frame they also repoint source_luma and
 * source_chroma at the frame source, and that setting outlasts the call.
 */
#include "psnr.h"

#include <cmath>

#include "global.h"
#include "mbuffer.h"

StorablePicture *enc_frame_picture;
imgpel **field_pair_luma;
imgpel ***field_pair_chroma;
// Counted by the frame driver before each picture is coded.
int pictures_by_type[5];

// Only the source area counts, never the samples added to reach whole macroblocks.
static int64 plane_sse(imgpel **src, imgpel **rec, int width, int height)
{
  // The sum is 64 bits wide because a large plane of squared differences can pass the range of an
  // int.
  int64 sse = 0;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      sse += img->quad[(int)src[y][x] - (int)rec[y][x]];
  return sse;
}

static void plane_sums(imgpel **rec_y, imgpel ***rec_uv, int64 sse[3])
{
  sse[0] = plane_sse(source_luma, rec_y, input->SourceWidth, input->SourceHeight);
  // Without chroma planes both sums stay 0 and the chroma pointers are not touched.
  sse[1] = sse[2] = 0;
  if (img->yuv_format != 0) {
    sse[1] = plane_sse(source_chroma[0], rec_uv[0], input->source_width_cr, input->source_height_cr);
    sse[2] = plane_sse(source_chroma[1], rec_uv[1], input->source_width_cr, input->source_height_cr);
  }
}

void compute_distortion(void)
{
  int64 sse[3];
  if (img->structure != FRAME) {
    // The source pointers are used as they stand here, so the caller must have them on the source
    // that matches the field pair.
    plane_sums(field_pair_luma, field_pair_chroma, sse);
  } else {
    source_luma = source_frame_luma;
    source_chroma = source_frame_chroma;
    plane_sums(enc_picture->imgY, enc_picture->imgUV, sse);
  }
  snr->psnr_y = (float)sse[0];
  snr->psnr_u = (float)sse[1];
  snr->psnr_v = (float)sse[2];
}

static float psnr_of(int64 sse, int max, int64 samples)
{
  // An exact reconstruction gets the finite PSNR of one squared error.
  if (sse == 0)
    sse = 1;
  const unsigned max2 = (unsigned)max * (unsigned)max;
  // With 8-bit samples and an average squared error of 1, this gives 10 * log10(65025), about
  // 48.13 dB.
  return (float)(10.0 * log10(max2 * ((double)samples / (double)sse)));
}

void compute_psnr(void)
{
  int64 sse[3];
  if (img->fld_flag) {
    plane_sums(field_pair_luma, field_pair_chroma, sse);
  } else {
    source_luma = source_frame_luma;
    source_chroma = source_frame_chroma;
    plane_sums(enc_picture->imgY, enc_picture->imgUV, sse);
  }

  snr->psnr_y = psnr_of(sse[0], img->max_sample_value,
                        (int64)input->SourceWidth * input->SourceHeight);
  if (img->yuv_format != 0) {
    const int64 n_c = (int64)input->source_width_cr * input->source_height_cr;
    snr->psnr_u = psnr_of(sse[1], img->max_sample_value_uv, n_c);
    snr->psnr_v = psnr_of(sse[2], img->max_sample_value_uv, n_c);
  } else {
    snr->psnr_u = snr->psnr_v = 0;
  }

  if (img->number != 0) {
    // n is the weight of the old average: with n = 1, an average of 40 and a new value of 38 give
    // 39.
    const int n = img->number + pictures_by_type[B_SLICE];
    snr->psnr_avg_y = (snr->psnr_avg_y * n + snr->psnr_y) / (n + 1);
    snr->psnr_avg_u = (snr->psnr_avg_u * n + snr->psnr_u) / (n + 1);
    snr->psnr_avg_v = (snr->psnr_avg_v * n + snr->psnr_v) / (n + 1);
  } else {
    snr->psnr_first_y = snr->psnr_avg_y = snr->psnr_y;
    snr->psnr_first_u = snr->psnr_avg_u = snr->psnr_u;
    snr->psnr_first_v = snr->psnr_avg_v = snr->psnr_v;
    // The per-type averages are cleared before the update below, so the first picture still enters
    // its own type.
    for (int t = 0; t < 5; t++)
      snr->psnr_by_type_y[t] = snr->psnr_by_type_u[t] = snr->psnr_by_type_v[t] = 0;
  }

  const int t = img->type;
  // The driver counts the picture before coding it; a count of 0 would divide by zero.
  const int c = pictures_by_type[t] > 0 ? pictures_by_type[t] : 1;
  snr->psnr_by_type_y[t] = (snr->psnr_by_type_y[t] * (c - 1) + snr->psnr_y) / c;
  snr->psnr_by_type_u[t] = (snr->psnr_by_type_u[t] * (c - 1) + snr->psnr_u) / c;
  snr->psnr_by_type_v[t] = (snr->psnr_by_type_v[t] * (c - 1) + snr->psnr_v) / c;
}
