// The per-picture lines on standard output.
#include <gtest/gtest.h>

#include <string>

#include "global.h"
#include "macroblock.h"
#include "picture_lines.h"

namespace {

// Prints picture lines from fixed global counters and compares the captured text character by
// character, so a changed column width fails a test. The print functions take two numbers as
// arguments and read the rest from input, img, snr, stats and frame_no, which SetUp fills and the
// tests adjust between calls. Verbose selects no line, the short form or the long form.
class PictureLines : public ::testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;
  SnrRecord saved_snr;
  Statistics saved_stats;
  Picture picture{};
  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    saved_snr = *snr;
    saved_stats = *stats;
    frame_no = 0;
    stats->bit_ctr = 12345;
    stats->bit_ctr_n = 0;
    img->qp = 28;
    snr->psnr_y = 36.1f;
    snr->psnr_u = 38.2f;
    snr->psnr_v = 39.3f;
    img->fld_flag = 0;
    img->currentPicture = &picture;
  }
  void TearDown() override
  {
    *input = saved_input;
    *img = saved_img;
    *snr = saved_snr;
    *stats = saved_stats;
  }
  template <typename F>
  std::string capture(F f)
  {
    // Captures cannot be nested, so f must not start one itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(PictureLines, ShortAndLongForms)
{
  input->Verbose = 1;
  EXPECT_EQ(capture([] { print_first_picture_line(250, 180); }),
            "0000(IDR)   12345   28  36.100  38.200  39.300       250     180    FRM\n");
  frame_no = 7;
  img->fld_flag = 1;
  EXPECT_EQ(capture([] { print_p_picture_line(1, 2); }),
            "0007(P)     12345   28  36.100  38.200  39.300         1       2    FLD\n");
  picture.idr_flag = 0;
  EXPECT_EQ(capture([] { print_i_picture_line(1, 2); }).substr(0, 9), "0007(I)  ");
  picture.idr_flag = 1;
  EXPECT_EQ(capture([] { print_i_picture_line(1, 2); }).substr(0, 9), "0007(IDR)");

  input->Verbose = 2;
  img->fld_flag = 0;
  intra_mb_count = 99;
  img->num_ref_idx_active[0] = 2;
  img->num_ref_idx_active[1] = 1;
  img->rd_pass = 1;
  img->direct_spatial_mv_pred_flag = 1;
  EXPECT_EQ(capture([] { print_i_picture_line(10, 0); }),
            "0007(IDR)   12345 0 28  36.100  38.200  39.300        10       0    FRM    99    2  1  1\n");
  EXPECT_EQ(capture([] { print_b_picture_line(10, 0); }),
            "0007(B)     12345 0 28  36.100  38.200  39.300        10       0    FRM    99 1  2  1  1\n");
}

TEST_F(PictureLines, VerboseZeroAndParameterSetBits)
{
  input->Verbose = 0;
  EXPECT_EQ(capture([] { print_p_picture_line(1, 2); }), "");
  EXPECT_EQ(capture([] { print_b_picture_line(1, 2); }), "");
  // Stored B pictures keep their long line.
  EXPECT_EQ(capture([] { print_rb_picture_line(1, 2); }).substr(0, 9), "0000(RB) ");
  input->Verbose = 1;
  // With no parameter set bits the NVB line is left out even though Verbose is 1.
  stats->bit_ctr_parametersets_n = 0;
  EXPECT_EQ(capture([] { print_nvb_line(0, 0); }), "");
  stats->bit_ctr_parametersets_n = 184;
  EXPECT_EQ(capture([] { print_nvb_line(0, 0); }), "0000(NVB)     184 \n");
}

}  // namespace
