// The intra road with the 8x8 transform: intra 8x8 macroblocks beside the 4x4 and 16x16 ones
// (Transform8x8Mode 1) or in their place (2), with flat weights, default scaling matrices and
// matrices from a quantisation matrix file signalled in the SPS, the PPS or both. The pictures
// are coded through the decision, the writer and the deblocking filter, and an independent
// decoder (ffmpeg, when installed) must reproduce the reconstruction exactly.
#include <gtest/gtest.h>

#include "intra_road_harness.h"

namespace {

class Intra8x8Road : public IntraRoadHarness, public ::testing::WithParamInterface<Road8x8Case> {
 protected:
  Intra8x8Road()
  {
    options.tmp_template = "/tmp/brovan_road8_XXXXXX";
    options.ramps = true;
  }

  void check_parameter_sets() override
  {
    const Road8x8Case &c = GetParam();
    // The matrices are signalled where configured, the 8x8 lists with the 8x8 transform.
    EXPECT_EQ(active_sps->seq_scaling_matrix_present_flag, c.matrix ? c.where & 1 : 0);
    EXPECT_EQ(active_pps->pic_scaling_matrix_present_flag, c.matrix ? (c.where >> 1) & 1 : 0);
    EXPECT_EQ(active_pps->transform_8x8_mode_flag, 1);
  }
};

TEST_P(Intra8x8Road, FfmpegDecodesTheReconstruction)
{
  const Road8x8Case c = GetParam();
  if (!ffmpeg_installed())
    GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_NO_FATAL_FAILURE(code_and_decode(c, &c));
  // (At QP 0 the noise makes I_PCM and intra 16x16 cheaper than intra 8x8.)
  if (!c.ipcm) {
    EXPECT_GT(mode_count[I8MB], 0);
  }
  if (c.transform_mode == 2) {
    EXPECT_EQ(mode_count[I4MB], 0);
  }
}

// Fields: profile, qp, rdopt, slice mode and argument, loop filter, alpha, beta, constrained,
// ipcm, yuv_format, bit depth, chroma offset, adaptive rounding, Transform8x8Mode, matrix,
// where, lists, extreme.
INSTANTIATE_TEST_SUITE_P(
    Cases, Intra8x8Road,
    ::testing::Values(
        // flat weights, both transform modes, both decisions
        Road8x8Case{{100, 28, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 1},
        Road8x8Case{{100, 28, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 1},
        Road8x8Case{{100, 24, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2},
        Road8x8Case{{100, 32, 2, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2},
        Road8x8Case{{100, 8, 1, 0, 0, 0, 0, 0, 1, 0, 1, 8, 0, 0}, 1},
        Road8x8Case{{100, 45, 1, 1, 5, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2},
        Road8x8Case{{100, 36, 0, 0, 0, 0, 4, -2, 0, 0, 1, 8, 0, 0}, 1},
        Road8x8Case{{100, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 8, 0, 0}, 1},
        // default matrices (the file is missing), in the SPS, the PPS and both
        Road8x8Case{{100, 26, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 1, 1, 1},
        Road8x8Case{{100, 26, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2, 1, 2},
        Road8x8Case{{100, 30, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 1, 1, 3},
        // matrices from the file, in the SPS, the PPS and both, some lists left to fall back
        Road8x8Case{{100, 22, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 1, 2, 1},
        Road8x8Case{{100, 22, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2, 2, 2},
        Road8x8Case{{100, 14, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2, 2, 3},
        Road8x8Case{{100, 10, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2, 2, 1, 0x41},
        Road8x8Case{{100, 28, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 1, 2, 2, 0x13},
        Road8x8Case{{100, 28, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2, 2, 3, 0x85},
        Road8x8Case{{100, 20, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 1, 3, 3},
        Road8x8Case{{100, 20, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2, 3, 1},
        // 4:2:2, 10 bits, 4:0:0 and the high profiles
        Road8x8Case{{122, 28, 1, 0, 0, 0, 0, 0, 0, 0, 2, 8, 0, 0}, 1},
        Road8x8Case{{122, 24, 0, 0, 0, 0, 0, 0, 0, 0, 2, 8, 3, 0}, 2, 2, 3},
        Road8x8Case{{122, 12, 1, 0, 0, 0, 0, 0, 0, 0, 2, 10, 0, 0}, 2, 2, 1},
        Road8x8Case{{110, 30, 1, 0, 0, 0, 0, 0, 0, 0, 1, 10, 0, 0}, 1},
        Road8x8Case{{110, 12, 0, 0, 0, 0, 0, 0, 0, 0, 1, 10, -4, 0}, 2, 1, 2},
        Road8x8Case{{110, 40, 1, 0, 0, 0, 0, 0, 0, 0, 1, 10, 0, 0}, 2, 2, 3},
        Road8x8Case{{100, 28, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 2, 2, 1},
        Road8x8Case{{122, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 10, 0, 0}, 1},
        Road8x8Case{{100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2, 0, 1, 0xFF, 1},
        Road8x8Case{{100, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2, 0, 1, 0xFF, 1},
        // adaptive rounding of the 8x8 offsets
        Road8x8Case{{100, 26, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 1}, 1},
        Road8x8Case{{122, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 8, 0, 1}, 2, 2, 1}));

}  // namespace
