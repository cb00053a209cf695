// Distortion sums and PSNR of a coded picture, with the running averages.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "global.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "psnr.h"

namespace {

// Measures known errors with compute_distortion and compute_psnr and compares the sums, PSNR
// values and running averages kept in snr. The fixture points the global source and enc_picture at
// small 4:2:0 planes, and a test then changes single samples, so the planes have to start out
// equal. The averages build on the previous call's results, which makes the order of compute_psnr
// calls within a test matter.
class Psnr : public ::testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  SnrRecord saved_snr;
  std::vector<int> quad_table;
  imgpel **src_y = nullptr;
  imgpel ***src_uv = nullptr;
  StorablePicture *pic = nullptr;

  // A 176x144 source inside a coded 176x160 picture (16 padding rows).
  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    saved_snr = *snr;
    *snr = SnrRecord();
    input->SourceWidth = 176;
    input->SourceHeight = 144;
    input->source_width_cr = 88;
    input->source_height_cr = 72;
    input->PicInterlace = 0;
    img->yuv_format = 1;
    img->max_sample_value = img->max_sample_value_uv = 255;
    img->structure = FRAME;
    img->fld_flag = 0;
    img->PicSizeInMbs = 110;
    quad_table.resize(2 * 255 + 1);
    for (int d = -255; d <= 255; d++)
      quad_table[d + 255] = d * d;
    // The pointer sits on the entry for difference 0, so negative differences index backwards:
    // quad[-3] reads quad_table[252], which is 9. The vector must not be resized after this.
    img->quad = &quad_table[255];
    get_mem2Dpel(&src_y, 160, 176);
    get_mem3Dpel(&src_uv, 2, 80, 88);
    source_frame_luma = src_y;
    source_frame_chroma = src_uv;
    pic = alloc_storable_picture(FRAME, 176, 160, 88, 80);
    enc_picture = pic;
    for (int t = 0; t < 5; t++)
      pictures_by_type[t] = 0;
  }
  void TearDown() override
  {
    free_storable_picture(pic);
    enc_picture = nullptr;
    free_mem2Dpel(src_y);
    free_mem3Dpel(src_uv, 2);
    // compute_distortion leaves source_luma pointing at src_y, which has just been freed, so these
    // pointers are cleared as well.
    source_frame_luma = source_luma = nullptr;
    source_frame_chroma = source_chroma = nullptr;
    *input = saved_input;
    *img = saved_img;
    *snr = saved_snr;
  }
};

TEST_F(Psnr, DistortionSumsCoverOnlyTheSourceArea)
{
  pic->imgY[0][0] = 3;      // error 3
  pic->imgY[143][175] = 10; // error 10
  pic->imgY[150][5] = 200;  // padding row: ignored
  pic->imgUV[1][71][87] = 4;
  pic->imgUV[0][75][0] = 9;  // padding
  compute_distortion();
  // Squares add up without scaling: 3 * 3 + 10 * 10 = 109. The padding sample would have added 200
  // * 200 = 40000.
  EXPECT_EQ(snr->psnr_y, 9.0f + 100.0f);
  EXPECT_EQ(snr->psnr_u, 0.0f);
  EXPECT_EQ(snr->psnr_v, 16.0f);
  EXPECT_EQ(source_luma, src_y);

  // A field pair is measured on the interleaved frame.
  imgpel **pair_y;
  imgpel ***pair_uv;
  get_mem2Dpel(&pair_y, 160, 176);
  get_mem3Dpel(&pair_uv, 2, 80, 88);
  field_pair_luma = pair_y;
  field_pair_chroma = pair_uv;
  // The frame errors above would still give 109, so a result of 2 * 2 = 4 shows that the sum comes
  // from the pair.
  pair_y[1][1] = 2;
  img->structure = BOTTOM_FIELD;
  compute_distortion();
  EXPECT_EQ(snr->psnr_y, 4.0f);
  free_mem2Dpel(pair_y);
  free_mem3Dpel(pair_uv, 2);
  field_pair_luma = nullptr;
  field_pair_chroma = nullptr;
}

TEST_F(Psnr, ExactReconstructionHasAFinitePsnr)
{
  img->number = 0;
  img->type = I_SLICE;
  pictures_by_type[I_SLICE] = 1;
  compute_psnr();
  // A distortion of 0 is counted as 1 to keep the logarithm finite, which gives about 92.17 dB for
  // 176x144 samples.
  const float expected = (float)(10.0 * log10(255.0 * 255.0 * 176 * 144));
  EXPECT_FLOAT_EQ(snr->psnr_y, expected);
  EXPECT_FLOAT_EQ(snr->psnr_u, (float)(10.0 * log10(255.0 * 255.0 * 88 * 72)));
  EXPECT_FLOAT_EQ(snr->psnr_first_y, expected);
  EXPECT_FLOAT_EQ(snr->psnr_avg_y, expected);
  EXPECT_FLOAT_EQ(snr->psnr_by_type_y[I_SLICE], expected);
  EXPECT_EQ(snr->psnr_by_type_y[P_SLICE], 0.0f);
}

TEST_F(Psnr, MonochromeHasNoChromaPsnr)
{
  img->yuv_format = 0;
  img->number = 0;
  img->type = I_SLICE;
  pictures_by_type[I_SLICE] = 1;
  compute_psnr();
  // Without the format check, matching chroma planes would give about 86.15 dB here.
  EXPECT_EQ(snr->psnr_u, 0.0f);
  EXPECT_EQ(snr->psnr_v, 0.0f);
  EXPECT_EQ(snr->psnr_avg_u, 0.0f);
}

TEST_F(Psnr, RunningAverages)
{
  // Picture 0 (I) exact; picture 1 (P) with one error of 16 in luma.
  img->number = 0;
  img->type = I_SLICE;
  pictures_by_type[I_SLICE] = 1;
  compute_psnr();
  const float first = snr->psnr_y;

  pic->imgY[10][10] = 16;
  img->number = 1;
  img->type = P_SLICE;
  pictures_by_type[P_SLICE] = 1;
  compute_psnr();
  // One error of 16 gives a distortion of 256, and 25344 / 256 = 99, so the result is about 68.09
  // dB.
  const float second = (float)(10.0 * log10(255.0 * 255.0 * (176.0 * 144 / 256.0)));
  EXPECT_FLOAT_EQ(snr->psnr_y, second);
  EXPECT_FLOAT_EQ(snr->psnr_avg_y, (first * 1 + second) / 2);
  EXPECT_FLOAT_EQ(snr->psnr_first_y, first);
  EXPECT_FLOAT_EQ(snr->psnr_by_type_y[P_SLICE], second);
  EXPECT_FLOAT_EQ(snr->psnr_by_type_y[I_SLICE], first);

  // A B picture: n counts the anchors and the B pictures so far (number 1 + 1 B picture).
  img->type = B_SLICE;
  pictures_by_type[B_SLICE] = 1;
  compute_psnr();
  const float avg2 = (first + second) / 2;
  // The picture is unchanged, so its PSNR is second again: (80.13 * 2 + 68.09) / 3 is about 76.11
  // dB.
  EXPECT_FLOAT_EQ(snr->psnr_avg_y, (avg2 * 2 + second) / 3);
  EXPECT_FLOAT_EQ(snr->psnr_by_type_y[B_SLICE], second);
}

}  // namespace
