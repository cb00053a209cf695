// The intra road through the coding modules: a small picture is coded macroblock by macroblock
// (decision, writer, macroblock end), deblocked and written as an Annex B stream, and an
// independent decoder (ffmpeg, when installed) must reproduce the reconstruction exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "intra_road_harness.h"

namespace {

// Two kinds of test share the global coding state. The parameterised one hands each RoadCase to
// the harness, which codes a picture and compares it with ffmpeg's decoding, and then checks which
// macroblock types were chosen. The set-up test clears the global input and img, fills in a 4:2:2
// configuration with 10-bit luma, and runs parameter sets, image state, coding options and buffers
// in that order. It checks the derived values after these steps, then releases everything and
// restores both structs.
class IntraRoad : public IntraRoadHarness, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(IntraRoad, FfmpegDecodesTheReconstruction)
{
  const RoadCase c = GetParam();
  // The skip comes before any coding, so without ffmpeg a case does not exercise the encoder
  // either.
  if (!ffmpeg_installed())
    GTEST_SKIP() << "ffmpeg is not installed";
  // A fatal assertion inside the harness only leaves the harness function; the wrapper ends the
  // test here too, before the mode counts of a half-coded picture are read.
  ASSERT_NO_FATAL_FAILURE(code_and_decode(c));
  EXPECT_GT(mode_count[I4MB] + mode_count[I16MB], 0);
}

// Values follow the field order of RoadCase: {77, 30, 1, 1, 5, ...} is profile 77, QP 30, rdopt 1
// and slice mode 1 with argument 5. Trailing fields left out take the struct's initial values.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntraRoad,
    ::testing::Values(RoadCase{77, 28, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{77, 28, 1, 0, 0, 0, 0, 0, 0, 0},
                      RoadCase{66, 12, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{66, 40, 1, 0, 0, 0, 0, 0, 0, 0},
                      RoadCase{77, 0, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{77, 51, 1, 0, 0, 0, 0, 0, 0, 0},
                      RoadCase{100, 20, 2, 0, 0, 0, 0, 0, 0, 0}, RoadCase{77, 30, 1, 1, 5, 0, 0, 0, 0, 0},
                      RoadCase{77, 30, 0, 1, 3, 2, 0, 0, 0, 0}, RoadCase{77, 30, 1, 0, 0, 1, 0, 0, 0, 0},
                      RoadCase{77, 34, 0, 0, 0, 0, 6, -4, 0, 0}, RoadCase{77, 26, 1, 0, 0, 0, 0, 0, 1, 0},
                      RoadCase{77, 4, 1, 0, 0, 0, 0, 0, 0, 1}, RoadCase{77, 0, 1, 0, 0, 0, 0, 0, 0, 1},
                      RoadCase{66, 0, 2, 0, 0, 0, 0, 0, 0, 1}, RoadCase{77, 6, 1, 0, 0, 0, 12, 12, 0, 1},
                      // chroma formats, bit depths and chroma QP offsets of the high profiles
                      RoadCase{100, 24, 1, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{100, 30, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, -7},
                      RoadCase{122, 28, 1, 0, 0, 0, 0, 0, 0, 0, 2}, RoadCase{122, 14, 0, 0, 0, 0, 0, 0, 0, 0, 2, 8, 5},
                      RoadCase{122, 45, 1, 0, 0, 0, 0, 0, 0, 0, 2, 8, 12}, RoadCase{110, 30, 1, 0, 0, 0, 0, 0, 0, 0, 1, 10},
                      RoadCase{110, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 10, -12}, RoadCase{122, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 10},
                      RoadCase{110, 22, 1, 0, 0, 0, 0, 0, 0, 0, 0, 10},
                      // more QPs, around the low-QP level limits and the dequantisation shifts
                      RoadCase{66, 3, 2, 0, 0, 0, 0, 0, 0, 0}, RoadCase{77, 9, 1, 0, 0, 0, 0, 0, 0, 0},
                      RoadCase{66, 16, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{100, 36, 1, 0, 0, 0, 0, 0, 0, 0},
                      RoadCase{77, 44, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{66, 48, 2, 0, 0, 0, 0, 0, 0, 0},
                      // slices limited by size in bytes
                      RoadCase{77, 28, 0, 2, 300, 0, 0, 0, 0, 0}, RoadCase{66, 20, 1, 2, 500, 2, 0, 0, 0, 0},
                      RoadCase{100, 36, 2, 2, 120, 0, 0, 0, 1, 0},
                      // adaptive rounding offsets, SATD and RD decisions
                      RoadCase{77, 26, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 1}, RoadCase{122, 18, 1, 0, 0, 0, 0, 0, 0, 0, 2, 8, 0, 1}));

}  // namespace

namespace {

// The coding state and frame buffers as start-up makes them.
TEST(IntraRoadSetup, CodingStateFromSettings)
{
  // Copies by value, pointers included, taken before the clearing below so that later tests get
  // their state back.
  EncoderSettings saved_input = *input;
  ImageState saved_img = *img;
  memset(input, 0, sizeof *input);
  memset(img, 0, sizeof *img);
  input->ProfileIDC = 100;
  input->LevelIDC = 30;
  input->SourceWidth = 176;
  input->SourceHeight = 144;
  input->YUVFormat = 2;
  input->BitDepthLuma = 10;
  input->BitDepthChroma = 8;
  input->NumberReferenceFrames = 2;
  input->CbQPOffset = 3;
  input->CrQPOffset = -2;
  input->UseConstrainedIntraPred = 1;
  input->LoopFilterParametersFlag = 1;
  input->LoopFilterAlphaC0Offset = 2;
  input->LoopFilterBetaOffset = -1;
  input->PicInterlace = 1;
  img->yuv_format = 2;
  img->bitdepth_luma = 10;
  img->bitdepth_chroma = 8;
  // listXsize lies outside both structs, so the memsets do not reach it.
  for (int l = 0; l < 6; l++)
    listXsize[l] = 0;
  generate_parameter_sets();
  init_img();
  init_img_coding_options();
  // Six per bit above 8: 6 * (10 - 8) = 12 for luma, 0 for 8-bit chroma.
  EXPECT_EQ(img->qp_bd_offset_luma, 12);
  EXPECT_EQ(img->qp_bd_offset_chroma, 0);
  EXPECT_EQ(img->bitdepth_lambda_scale, 4);
  EXPECT_EQ(img->dc_pred_value, 512);
  EXPECT_EQ(img->max_sample_value, 1023);
  EXPECT_EQ(img->max_sample_value_uv, 255);
  // A 4:2:2 macroblock has 8x16 chroma samples per plane: two 8x8 blocks, so four over both
  // planes, and eight 4x4 blocks with one DC each.
  EXPECT_EQ(img->num_blk8x8_uv, 4);
  EXPECT_EQ(img->num_cdc_coeff, 8);
  EXPECT_EQ(img->mb_cr_size_x, 8);
  EXPECT_EQ(img->mb_cr_size_y, 16);
  EXPECT_EQ(img->pic_unit_size_on_disk, 16);
  EXPECT_EQ(img->width_cr, 88);
  EXPECT_EQ(img->height_cr, 144);
  EXPECT_EQ(input->source_width_cr, 88);
  EXPECT_EQ(img->FrameSizeInMbs, 99);
  EXPECT_EQ(img->PicHeightInMapUnits, active_sps->frame_mbs_only_flag ? 9 : 4);
  EXPECT_EQ(img->chroma_qp_offset[0], 3);
  EXPECT_EQ(img->chroma_qp_offset[1], -2);
  // quad points inside its table, so a negative sample difference indexes it directly.
  EXPECT_EQ(img->quad[-1023], 1023 * 1023);
  EXPECT_EQ(img->quad[7], 49);
  // The last entry of the map: 144 / 4 = 36 rows and 176 / 4 = 44 columns.
  EXPECT_EQ(img->intra_pred_modes[35][43], -1);
  EXPECT_NE(img->intra_block, nullptr);
  // Set-up doubles both offsets in place, 2 to 4 and -1 to -2, so repeating it on the same input
  // would start from the doubled values.
  EXPECT_EQ(input->LoopFilterAlphaC0Offset, 4);
  EXPECT_EQ(input->LoopFilterBetaOffset, -2);
  EXPECT_EQ(img->max_reference_pictures, active_sps->num_ref_frames * (active_sps->frame_mbs_only_flag ? 1 : 2));
  // 176 * 144 * 2 = 50688 is the sample count of one 4:2:2 picture, luma plus two 88x144 planes.
  EXPECT_GT(init_global_buffers(), 176 * 144 * 2);
  EXPECT_NE(source_frame_chroma, nullptr);
  if (!active_sps->frame_mbs_only_flag) {
    EXPECT_NE(imgY_org_top, nullptr);
    EXPECT_NE(field_pair_luma, nullptr);
    // Equal pointers, not equal samples: bottom field row 3 is frame row 2 * 3 + 1 = 7, shared
    // without a copy.
    EXPECT_EQ(imgY_org_bot[3], source_frame_luma[7]);
  }
  Picture *pic = malloc_picture();
  EXPECT_EQ(pic->slice_count, 0);
  free_picture(pic);
  free_picture(nullptr);
  alloc_level_scale();
  init_qoffsets();
  // The releases must precede the restore below, which overwrites the pointers img holds to this
  // test's allocations.
  release_global_buffers();
  release_img();
  release_img_tables();
  free_parameter_sets();
  *input = saved_input;
  *img = saved_img;
}

}  // namespace
