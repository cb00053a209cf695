// The quantisation matrix file and the level scales: reading and checking the weight lists
// (messages and exit codes on small fixture files) and the forward and inverse scales that the
// parameter sets' lists give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../common/transform_tables.h"
#include "global.h"
#include "parset.h"
#include "qmatrix.h"

namespace {

// Runs the weight list reader on fixture files and compares the computed level scales with the
// plain coefficient tables. Reading goes from the file through parsing and range checking into
// qmatrix_input_4x4 and qmatrix_input_8x8. The scale tests bypass the file: they fill
// scaling_list_4x4 and scaling_list_8x8 and set flags in a local SPS and PPS, to which active_sps
// and active_pps point. Scale tables have to be allocated before they are computed, and a change
// of flags shows after the next compute call.
std::string fixture(const char *name)
{
  return std::string(TEST_FIXTURE_DIR) + "/qmatrix/" + name;
}

class QmatrixTest : public ::testing::Test {
 protected:
  EncoderSettings saved_input;
  SequenceParameterSet sps;
  PictureParameterSet pps;
  SequenceParameterSet *saved_sps;
  PictureParameterSet *saved_pps;

  void SetUp() override
  {
    saved_input = *input;
    saved_sps = active_sps;
    saved_pps = active_pps;
    // With every flag at 0 the sets signal no matrices, so a test turns on just what it needs.
    memset(&sps, 0, sizeof sps);
    memset(&pps, 0, sizeof pps);
    active_sps = &sps;
    active_pps = &pps;
    // Zeros make an untouched list recognisable, since the default and fixture lists start with
    // other values.
    memset(qmatrix_input_4x4, 0, sizeof qmatrix_input_4x4);
    memset(qmatrix_input_8x8, 0, sizeof qmatrix_input_8x8);
    memset(use_default_scaling_matrix, 0, sizeof use_default_scaling_matrix);
    input->ScalingMatrixPresentFlag = 0;
    for (int i = 0; i < 8; i++)
      input->ScalingListPresentFlag[i] = 0;
  }
  void TearDown() override
  {
    // Tests that only read files allocate no scales, so the pointer tells whether there is
    // anything to free.
    if (level_scale_4x4_luma)
      free_level_scale();
    *input = saved_input;
    // The local sets end with the fixture, so the globals must stop pointing at them here.
    active_sps = saved_sps;
    active_pps = saved_pps;
  }

  // Runs init_qmatrix on the file with lists configured (bit i: ScalingListPresentFlag[i]);
  // returns what it printed.
  std::string init_with(const std::string &file, int lists, int where = 1)
  {
    input->ScalingMatrixPresentFlag = where;
    // Lists 0 to 5 are the 4x4 ones, 6 and 7 the 8x8 ones. For example 0xC9 has bits 0, 3, 6 and 7
    // set.
    for (int i = 0; i < 8; i++)
      input->ScalingListPresentFlag[i] = (lists >> i) & 1 ? where : 0;
    snprintf(input->QmatrixFile, sizeof input->QmatrixFile, "%s", file.c_str());
    testing::internal::CaptureStdout();
    init_qmatrix();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(QmatrixTest, FileListsAreReadInRasterOrder)
{
  const std::string out = init_with(fixture("all_lists.cfg"), 0xFF);
  // The parser prints one dot for an item it has read, here eight for eight lists.
  EXPECT_EQ(out, "Parsing QMatrix file " + fixture("all_lists.cfg") + " ........\n");
  // First and last values of a 4x4 list, of the comma-separated list and of an 8x8 list.
  EXPECT_EQ(qmatrix_input_4x4[0][0], 8);
  EXPECT_EQ(qmatrix_input_4x4[0][15], 32);
  EXPECT_EQ(qmatrix_input_4x4[1][0], 11);
  EXPECT_EQ(qmatrix_input_4x4[1][1], 18);
  EXPECT_EQ(qmatrix_input_8x8[0][0], 11);
  EXPECT_EQ(qmatrix_input_8x8[1][63], 44);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(use_default_scaling_matrix[i], 0);
}

TEST_F(QmatrixTest, NoFlagReadsNothing)
{
  // A where of 0 clears the flags in spite of the mask 0xFF. The file does not exist, so the empty
  // output also shows that no attempt was made to open it.
  const std::string out = init_with(fixture("missing.cfg"), 0xFF, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(qmatrix_input_4x4[0][0], 0);
}

TEST_F(QmatrixTest, MissingFileGivesEveryConfiguredListItsDefault)
{
  const std::string out = init_with(fixture("missing.cfg"), 0xC9);  // lists 0, 3, 6, 7
  // The open error does not end the run. The four configured lists are then reported in index
  // order, and the other four are not mentioned.
  EXPECT_EQ(out, "Parsing QMatrix file " + fixture("missing.cfg") +
                     " \nError: Cannot open configuration file " + fixture("missing.cfg") +
                     ".\nProceeding with default values for all matrices."
                     "\nINTRA4X4_LUMA matrix definition not found. Setting default values."
                     "\nINTER4X4_LUMA matrix definition not found. Setting default values."
                     "\nINTRA8X8_LUMA matrix definition not found. Setting default values."
                     "\nINTER8X8_LUMA matrix definition not found. Setting default values.\n");
  EXPECT_EQ(0, memcmp(qmatrix_input_4x4[0], Default_4x4_Intra, sizeof Default_4x4_Intra));
  EXPECT_EQ(0, memcmp(qmatrix_input_4x4[3], Default_4x4_Inter, sizeof Default_4x4_Inter));
  EXPECT_EQ(0, memcmp(qmatrix_input_8x8[0], Default_8x8_Intra, sizeof Default_8x8_Intra));
  EXPECT_EQ(0, memcmp(qmatrix_input_8x8[1], Default_8x8_Inter, sizeof Default_8x8_Inter));
  EXPECT_EQ(qmatrix_input_4x4[1][0], 0);  // not configured: untouched
}

TEST_F(QmatrixTest, OutOfRangeListsGetTheirDefaultAndZeroPasses)
{
  const std::string out = init_with(fixture("out_of_range.cfg"), 0x1B);  // lists 0, 1, 3, 4
  // Five dots for four lists: one list occurs twice in the file, and dots count items.
  EXPECT_EQ(out, "Parsing QMatrix file " + fixture("out_of_range.cfg") +
                     " ....."
                     "\nINTRA4X4_LUMA value exceed range. (Value must be 1 to 255)\n"
                     "Setting default values for this matrix."
                     "\nINTER4X4_LUMA value exceed range. (Value must be 1 to 255)\n"
                     "Setting default values for this matrix.\n");
  EXPECT_EQ(0, memcmp(qmatrix_input_4x4[0], Default_4x4_Intra, sizeof Default_4x4_Intra));
  EXPECT_EQ(0, memcmp(qmatrix_input_4x4[3], Default_4x4_Inter, sizeof Default_4x4_Inter));
  EXPECT_EQ(qmatrix_input_4x4[1][6], 0);
  EXPECT_EQ(qmatrix_input_4x4[4][0], 6);  // the later item replaced the earlier one
}

TEST_F(QmatrixTest, ValuesBeyondSixteenBitsStayOutOfRange)
{
  // 65552 is 65536 + 16, so cutting it to sixteen bits would leave a valid looking 16. The text is
  // a char array because the parser takes a writable buffer.
  char text[] = "INTRA4X4_LUMA = 65552 16 16 16 16 16 16 16 16 16 16 16 16 16 16 16";
  input->ScalingListPresentFlag[0] = 1;
  testing::internal::CaptureStdout();
  parse_qmatrix_file(text);
  // The check looks at what parsing stored and replaces a bad list by its default, so it has to
  // come second.
  check_qmatrix_lists();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INTRA4X4_LUMA value exceed range."), std::string::npos);
  EXPECT_EQ(qmatrix_input_4x4[0][0], Default_4x4_Intra[0]);
}

TEST_F(QmatrixTest, SyntaxErrorsEndTheRunWithCode300)
{
  struct Bad {
    const char *file;
    const char *message;
  } cases[] = {
      {"lower_case_keyword.cfg", "Parameter Name 'intra4x4_luma' not recognized\\."},
      {"no_equals.cfg", "'=' expected as the second token in each item\\."},
      {"not_a_number.cfg", "Expected numerical value for Parameter of INTER4X4_LUMA, found 'x8'\\."},
      {"short_list.cfg", "the values of INTRA4X4_CHROMAV run past the end of the file\\."},
      {"too_many_tokens.cfg", "more than 1000 items"},
  };
  // An exit status keeps eight bits, so code 300 arrives as 300 - 256 = 44. EXPECT_EXIT runs the
  // statement in a child process, which leaves the fixture usable for the next case, and matches
  // the message as a regular expression against standard error.
  for (const Bad &b : cases)
    EXPECT_EXIT(init_with(fixture(b.file), 0xFF), ::testing::ExitedWithCode(44), b.message)
        << b.file;
}

TEST_F(QmatrixTest, FlatScalesWithoutMatrices)
{
  alloc_level_scale();
  compute_level_scale_4x4();
  compute_level_scale_8x8();
  for (int intra = 0; intra < 2; intra++)
    for (int k = 0; k < 6; k++)
      for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
          EXPECT_EQ(level_scale_8x8_luma[intra][k][u][v], quant_coef_8x8[k][u][v]);
          // Flat means a weight of 16, which the inverse scale contains as a factor: a coefficient
          // of 10 becomes 160. The forward scale multiplies by 16 and divides by the weight, so it
          // stays at the plain coefficient.
          EXPECT_EQ(inv_level_scale_8x8_luma[intra][k][u][v], dequant_coef_8x8[k][u][v] << 4);
          // The 4x4 tables end at index 3, while the loops run to 7 for the 8x8 ones.
          if (u < 4 && v < 4) {
            EXPECT_EQ(level_scale_4x4_luma[intra][k][u][v], quant_coef_4x4[k][u][v]);
            EXPECT_EQ(inv_level_scale_4x4_chroma[1][intra][k][u][v], dequant_coef_4x4[k][u][v] << 4);
          }
        }
}

TEST_F(QmatrixTest, SignalledWeightsAndFallbacks)
{
  alloc_level_scale();
  // A different weight for each list, 16 to 21, lets a result show which list it was computed
  // from.
  for (int i = 0; i < 6; i++)
    for (int t = 0; t < 16; t++)
      scaling_list_4x4[i][t] = (short)(16 + i);
  // Position 0 of the luma intra list stands out, so a scale at u = v = 0 tells list 0 from a flat
  // 16.
  scaling_list_4x4[0][0] = 6;
  for (int t = 0; t < 64; t++)
    scaling_list_8x8[0][t] = scaling_list_8x8[1][t] = (short)(10 + t);
  sps.seq_scaling_matrix_present_flag = 1;
  sps.seq_scaling_list_present_flag[0] = 1;
  sps.seq_scaling_list_present_flag[1] = 0;  // Cb intra falls back to luma intra
  sps.seq_scaling_list_present_flag[2] = 1;
  sps.seq_scaling_list_present_flag[6] = 1;
  compute_level_scale_4x4();
  compute_level_scale_8x8();
  // W = 6 at k = 0 and a both-even position: 13107 * 16 / 6, truncated.
  EXPECT_EQ(level_scale_4x4_luma[1][0][0][0], 34952);
  // The inverse scale is the coefficient times the weight, 60 here where flat weights would give
  // 160.
  EXPECT_EQ(inv_level_scale_4x4_luma[1][0][0][0], 10 * 6);
  EXPECT_EQ(level_scale_4x4_chroma[0][1][3][1][2], level_scale_4x4_luma[1][3][1][2]);
  // List 2 is present, so Cr intra uses its own weight 16 + 2 = 18 and does not fall back.
  EXPECT_EQ(inv_level_scale_4x4_chroma[1][1][2][1][0], dequant_coef_4x4[2][1][0] * 18);
  // Inter lists not present: the defaults; list 5 falls back through 4 to 3.
  EXPECT_EQ(inv_level_scale_4x4_luma[0][0][3][2], dequant_coef_4x4[0][3][2] * Default_4x4_Inter[3 + 4 * 2]);
  EXPECT_EQ(inv_level_scale_4x4_chroma[1][0][0][3][2], inv_level_scale_4x4_luma[0][0][3][2]);
  // The 8x8 intra list by column u and row v; the 8x8 inter list defaults.
  EXPECT_EQ(inv_level_scale_8x8_luma[1][4][5][2], dequant_coef_8x8[4][5][2] * (10 + 5 + 8 * 2));
  // The last entry is 7 + 8 * 7 = 63, with weight 10 + 63 = 73.
  EXPECT_EQ(level_scale_8x8_luma[1][0][7][7], quant_coef_8x8[0][7][7] * 16 / 73);
  EXPECT_EQ(inv_level_scale_8x8_luma[0][1][6][1], dequant_coef_8x8[1][6][1] * Default_8x8_Inter[6 + 8]);

  // A use-default flag selects the default list even when the list is present.
  use_default_scaling_matrix[6] = 1;
  compute_level_scale_8x8();
  // Entry 21 now comes from the default list and no longer from the signalled 31.
  EXPECT_EQ(inv_level_scale_8x8_luma[1][4][5][2], dequant_coef_8x8[4][5][2] * Default_8x8_Intra[5 + 16]);

  // A PPS replaces the chroma flags and adds to the luma flags of the SPS.
  use_default_scaling_matrix[6] = 0;
  pps.pic_scaling_matrix_present_flag = 1;
  pps.pic_scaling_list_present_flag[1] = 1;
  pps.pic_scaling_list_present_flag[2] = 0;  // now Cr falls back to Cb
  pps.pic_scaling_list_present_flag[3] = 1;
  compute_level_scale_4x4();
  // The PPS does not flag list 0, but the SPS does, and for luma one of the two is enough.
  EXPECT_EQ(inv_level_scale_4x4_luma[1][0][0][0], 10 * 6);
  EXPECT_EQ(inv_level_scale_4x4_chroma[0][1][0][1][1], dequant_coef_4x4[0][1][1] * 17);
  // The SPS still flags list 2, so a weight of 18 here would mean that the chroma flags were added
  // and not replaced.
  EXPECT_EQ(inv_level_scale_4x4_chroma[1][1][0][1][1], dequant_coef_4x4[0][1][1] * 17);
  // List 3 is now present through the PPS alone and gives 16 + 3 = 19 where the inter default
  // stood before.
  EXPECT_EQ(inv_level_scale_4x4_luma[0][0][1][1], dequant_coef_4x4[0][1][1] * 19);
}

TEST_F(QmatrixTest, SixteensInEveryListGiveTheFlatScales)
{
  alloc_level_scale();
  for (int i = 0; i < 6; i++)
    for (int t = 0; t < 16; t++)
      scaling_list_4x4[i][t] = 16;
  sps.seq_scaling_matrix_present_flag = 1;
  for (int i = 0; i < 6; i++)
    sps.seq_scaling_list_present_flag[i] = 1;
  compute_level_scale_4x4();
  for (int k = 0; k < 6; k++)
    for (int u = 0; u < 4; u++)
      for (int v = 0; v < 4; v++)
        for (int intra = 0; intra < 2; intra++) {
          // A signalled 16 cancels out, coefficient * 16 / 16, so the path through the lists must
          // meet the flat path exactly.
          EXPECT_EQ(level_scale_4x4_luma[intra][k][u][v], quant_coef_4x4[k][u][v]);
          EXPECT_EQ(inv_level_scale_4x4_chroma[0][intra][k][u][v], 16 * dequant_coef_4x4[k][u][v]);
        }
}

}  // namespace
