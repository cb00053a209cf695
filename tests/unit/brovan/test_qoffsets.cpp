// The quantisation offset file and the rounding offsets: defaults, lists from the file, the
// level offsets per slice class, and the refusal of values that would overflow the offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "global.h"
#include "qoffsets.h"

namespace {

// Loads rounding offsets from defaults or a fixture file and checks the level offsets derived from
// them. init_qoffsets fills qoffset_4x4 and qoffset_8x8 and allocates the level tables; the
// compute functions then pick lists by slice type and shift them up with the QP. They also set
// adaptive_rounding_weight. Results hold for the slice type at the time of the call, so the tests
// compute again after changing img->type.
std::string fixture(const char *name)
{
  return std::string(TEST_FIXTURE_DIR) + "/qmatrix/" + name;
}

class QoffsetTest : public ::testing::Test {
 protected:
  EncoderSettings saved_input;
  ImageState saved_img;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    input->OffsetMatrixPresentFlag = 0;
    input->Transform8x8Mode = 1;
    img->type = I_SLICE;
    img->nal_reference_idc = 1;
  }
  void TearDown() override
  {
    // init_qoffsets allocates the tables, and a test whose calls to it all run in a child process
    // leaves the pointer null here.
    if (level_offset_4x4_luma)
      free_level_offsets();
    *input = saved_input;
    *img = saved_img;
  }
  std::string init_with(const std::string &file)
  {
    input->OffsetMatrixPresentFlag = 1;
    snprintf(input->QOffsetMatrixFile, sizeof input->QOffsetMatrixFile, "%s", file.c_str());
    testing::internal::CaptureStdout();
    init_qoffsets();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(QoffsetTest, DefaultOffsets)
{
  init_qoffsets();
  compute_level_offsets_4x4();
  compute_level_offsets_8x8();
  // QP 28: q = 4.
  EXPECT_EQ(level_offset_4x4_luma[1][4][2][3], 682 << 8);
  EXPECT_EQ(level_offset_4x4_chroma[1][1][4][0][0], 682 << 8);
  EXPECT_EQ(level_offset_4x4_luma[0][4][1][1], 342 << 8);
  // The 8x8 shift is one larger, 5 + q: 9 at q = 4 and 17 at q = 12.
  EXPECT_EQ(level_offset_8x8_luma[1][4][7][0], 682 << 9);
  EXPECT_EQ(level_offset_8x8_luma[0][12][3][3], 342 << 17);
  img->type = P_SLICE;
  compute_level_offsets_4x4();
  compute_level_offsets_8x8();
  EXPECT_EQ(level_offset_4x4_luma[1][4][2][3], 342 << 8);
  EXPECT_EQ(level_offset_8x8_luma[1][4][2][3], 342 << 9);
}

TEST_F(QoffsetTest, FileWithOneListLeavesTheOthersAtZero)
{
  const std::string out = init_with(fixture("offsets_intra_luma.cfg"));
  EXPECT_EQ(out, "Parsing Quantization Offset Matrix file " + fixture("offsets_intra_luma.cfg") + " .\n");
  compute_level_offsets_4x4();
  compute_level_offsets_8x8();
  // Entry t = u + 4v; the last one is negative and used as it is.
  EXPECT_EQ(level_offset_4x4_luma[1][0][1][2], (100 + 1 + 8) << 4);
  // The expected value multiplies because shifting a negative number left is not defined in older
  // C++ standards: -5 * 64 = -320.
  EXPECT_EQ(level_offset_4x4_luma[1][2][3][3], -5 * (1 << 6));
  // Once a file has been read, lists it does not name are 0 and do not keep their defaults.
  EXPECT_EQ(level_offset_4x4_chroma[0][1][4][0][0], 0);
  EXPECT_EQ(level_offset_4x4_luma[0][4][0][0], 0);
  EXPECT_EQ(level_offset_8x8_luma[1][4][0][0], 0);
}

TEST_F(QoffsetTest, EightByEightListsBySliceClass)
{
  init_with(fixture("offsets_8x8.cfg"));
  // An SP slice counts as P: the intra table from INTRA8X8_LUMA_INTERP.
  img->type = SP_SLICE;
  compute_level_offsets_8x8();
  // Entry 5 + 8 * 2 = 21 holds 321, shifted by 5 at q = 0.
  EXPECT_EQ(level_offset_8x8_luma[1][0][5][2], (300 + 5 + 8 * 2) << 5);
  EXPECT_EQ(level_offset_8x8_luma[0][0][5][2], 0);
  // B slices: the inter table from INTER8X8_LUMA_INTERB, whose limits do not overflow at q 12.
  img->type = B_SLICE;
  compute_level_offsets_8x8();
  // 16383 << 17 is 2147352576, just within an int; 16384 would reach 2^31 and overflow. The lower
  // limit -16384 gives exactly -2^31, which still fits.
  EXPECT_EQ(level_offset_8x8_luma[0][12][0][0], 16383 << 17);
  EXPECT_EQ(level_offset_8x8_luma[0][12][7][7], -16384 * (1 << 17));
  EXPECT_EQ(level_offset_8x8_luma[1][12][7][7], 0);
}

TEST_F(QoffsetTest, RoundingWeightByClassAndReference)
{
  init_qoffsets();
  input->AdaptRndWFactor[0][B_SLICE] = 7;
  input->AdaptRndWFactor[1][B_SLICE] = 3;
  input->AdaptRndWFactor[1][P_SLICE] = 5;
  img->type = B_SLICE;
  img->nal_reference_idc = 0;
  compute_level_offsets_4x4();
  EXPECT_EQ(adaptive_rounding_weight, 7);
  // A value of 2 selects row 1, so the row depends on nal_reference_idc being nonzero and is not
  // indexed by it.
  img->nal_reference_idc = 2;
  compute_level_offsets_4x4();
  EXPECT_EQ(adaptive_rounding_weight, 3);
  img->type = SP_SLICE;
  compute_level_offsets_4x4();
  // SP slices read the P_SLICE column, as they do for the offset lists.
  EXPECT_EQ(adaptive_rounding_weight, 5);
}

TEST_F(QoffsetTest, MissingFileFallsBackToTheDefaults)
{
  const std::string out = init_with(fixture("missing.cfg"));
  EXPECT_EQ(out, "Parsing Quantization Offset Matrix file " + fixture("missing.cfg") +
                     " \nError: Cannot open configuration file " + fixture("missing.cfg") +
                     ".\nProceeding with default values for all matrices.\n");
  // The flag is cleared along with loading the defaults, so later code sees the run as having no
  // offset file.
  EXPECT_EQ(input->OffsetMatrixPresentFlag, 0);
  EXPECT_EQ(qoffset_4x4[0][5], 682);
  EXPECT_EQ(qoffset_8x8[4][63], 342);
}

TEST_F(QoffsetTest, BadFilesEndTheRun)
{
  EXPECT_EXIT(init_with(fixture("offsets_unknown_keyword.cfg")), ::testing::ExitedWithCode(44),
              "Parameter Name 'INTRA8X8_CHROMAU_INTRA' not recognized\\.");
  // The keyword is checked before the equals sign, and a weight list name is unknown here, so this
  // file fails on its name.
  EXPECT_EXIT(init_with(fixture("no_equals.cfg")), ::testing::ExitedWithCode(44),
              "Parameter Name 'INTER4X4_LUMA' not recognized\\.");
  EXPECT_EXIT(init_with(fixture("too_many_tokens.cfg")), ::testing::ExitedWithCode(44),
              "more than 1000 items");
  // Values that the level offsets cannot hold.
  EXPECT_EXIT(init_with(fixture("offsets_8x8_overflow.cfg")), ::testing::ExitedWithCode(244),
              "offset 16384 of INTER8X8_LUMA_INTERP out of range \\(-16384 to 16383\\)\\.");
  // The 4x4 shift reaches 16 at q = 12, so the limit is 32767: 40000 << 16 would exceed an int.
  EXPECT_EXIT(init_with(fixture("offsets_4x4_overflow.cfg")), ::testing::ExitedWithCode(244),
              "offset 40000 of INTER4X4_LUMA_INTERB out of range \\(-32768 to 32767\\)\\.");
}

TEST_F(QoffsetTest, OffsetSyntaxErrors)
{
  // This needs a file with a valid offset keyword, or the name check would stop the run first.
  EXPECT_EXIT(init_with(fixture("offsets_no_equals.cfg")), ::testing::ExitedWithCode(44),
              "'=' expected as the second token in each item\\.");
  EXPECT_EXIT(init_with(fixture("offsets_not_a_number.cfg")), ::testing::ExitedWithCode(44),
              "Expected numerical value for Parameter of INTRA4X4_LUMA_INTERB, found 'abc'\\.");
  EXPECT_EXIT(init_with(fixture("offsets_short_list.cfg")), ::testing::ExitedWithCode(44),
              "the values of INTER8X8_LUMA_INTERB run past the end of the file\\.");
}

}  // namespace
