// The intra road with CABAC: pictures are coded macroblock by macroblock (decision, CABAC writer,
// macroblock end), deblocked and written as an Annex B stream; ffmpeg (when installed) and
// trelis must both reproduce the reconstruction exactly.
#include <gtest/gtest.h>

#include "intra_road_harness.h"

namespace {

class CabacRoad : public IntraRoadHarness, public ::testing::WithParamInterface<CabacRoadCase> {};

TEST_P(CabacRoad, FfmpegDecodesTheReconstruction)
{
  const CabacRoadCase c = GetParam();
  if (!ffmpeg_installed())
    GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_NO_FATAL_FAILURE(code_and_decode(c, nullptr, &c));
  EXPECT_GT(mode_count[I4MB] + mode_count[I16MB], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CabacRoad,
    ::testing::Values(CabacRoadCase{{77, 28, 0, 0, 0, 0, 0, 0, 0, 0}}, CabacRoadCase{{77, 28, 1, 0, 0, 0, 0, 0, 0, 0}},
                      CabacRoadCase{{77, 12, 1, 0, 0, 0, 0, 0, 0, 0}}, CabacRoadCase{{77, 40, 1, 0, 0, 0, 0, 0, 0, 0}},
                      CabacRoadCase{{77, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, CabacRoadCase{{77, 51, 1, 0, 0, 0, 0, 0, 0, 0}},
                      CabacRoadCase{{100, 20, 2, 0, 0, 0, 0, 0, 0, 0}},
                      // several slices
                      CabacRoadCase{{77, 30, 1, 1, 5, 0, 0, 0, 0, 0}}, CabacRoadCase{{77, 30, 0, 1, 3, 2, 0, 0, 0, 0}},
                      CabacRoadCase{{77, 26, 1, 0, 0, 0, 0, 0, 1, 0}},
                      // the models of P and B slices do not change I slices; the setting must not disturb them
                      CabacRoadCase{{77, 28, 1, 1, 4, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 1}, CabacRoadCase{{77, 28, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 2},
                      // chroma formats and bit depths
                      CabacRoadCase{{100, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, CabacRoadCase{{100, 30, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, -7}},
                      CabacRoadCase{{122, 28, 1, 0, 0, 0, 0, 0, 0, 0, 2}}, CabacRoadCase{{122, 14, 0, 0, 0, 0, 0, 0, 0, 0, 2, 8, 5}},
                      CabacRoadCase{{110, 30, 1, 0, 0, 0, 0, 0, 0, 0, 1, 10}}, CabacRoadCase{{122, 4, 1, 0, 0, 0, 0, 0, 0, 0, 2, 10}},
                      // slices limited by size in bytes
                      CabacRoadCase{{77, 28, 0, 2, 300, 0, 0, 0, 0, 0}}, CabacRoadCase{{77, 20, 1, 2, 500, 2, 0, 0, 0, 0}},
                      CabacRoadCase{{100, 36, 2, 2, 120, 0, 0, 0, 1, 0}},
                      // I_PCM between coded macroblocks
                      CabacRoadCase{{77, 28, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 0, 1},
                      CabacRoadCase{{77, 40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0}, 0, 1},
                      CabacRoadCase{{100, 36, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 0, 1},
                      CabacRoadCase{{122, 30, 1, 0, 0, 0, 0, 0, 0, 0, 2, 10, 0, 0}, 0, 1}));

}  // namespace
