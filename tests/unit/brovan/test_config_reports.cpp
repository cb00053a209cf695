// The start banner and the frame statistics file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "brovan.h"
#include "stats_report.h"
#include "global.h"

namespace {

// Pins down two text reports by comparing them with literal text: the banner printed on standard
// output and the table appended to stat_frame.dat. The banner tests fill the global settings and
// call banner(), which sets the verbosity and the reconstruction descriptor, captures the printed
// text and puts the descriptor back to -1. The statistics tests work in a scratch directory: they
// load the global counters, append rows and read the file back through lines() and counters(). The
// settings and counters are process-wide, so values set in one step carry over to the next.
std::string banner(int verbose, int recon_fd)
{
  input->Verbose = verbose;
  p_recon = recon_fd;
  testing::internal::CaptureStdout();
  print_start_banner();
  std::string out = testing::internal::GetCapturedStdout();
  p_recon = -1;
  return out;
}

TEST(StartBanner, ShowsFilesFormatAndColumnHeads)
{
  // These globals feed the three banner calls below; between the calls just the verbosity, the
  // descriptor and finally yuv_format change.
  strcpy(input->InputFile, "in.yuv");
  strcpy(input->OutputFile, "out.264");
  strcpy(input->ReconFile, "rec.yuv");
  input->FramesToBeEncoded = 5;
  input->NumberBFrames = 2;
  input->PicInterlace = 1;
  input->MbInterlace = 0;
  input->Transform8x8Mode = 1;
  img->yuv_format = 2;

  const std::string common = " Input YUV file                    : in.yuv \n"
                             " Output H.264 bitstream            : out.264 \n";
  // The 8 counts the B frames: two in each gap between the 5 I/P frames, so (5 - 1) * 2.
  const std::string tail = " YUV Format                        : YUV 4:2:2 \n"
                           " Frames to be encoded I-P/B        : 5/8\n"
                           " PicInterlace / MbInterlace        : 1/0\n"
                           " Transform8x8Mode                  : 1\n";
  const std::string dash79 = std::string(79, '-') + "\n";
  // Descriptor 5 is not opened here; being non-negative, it makes the reconstruction line appear
  // between the common lines and the tail.
  EXPECT_EQ(banner(1, 5), "------------------------------- Orvel 9.5 (FRExt) --------------------------------\n" + common +
                              " Output YUV file                   : rec.yuv \n" + tail + dash79 +
                              "  Frame  Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld      \n" + dash79);
  const std::string dash89 = std::string(89, '-') + "\n";
  // A descriptor of -1 drops the reconstruction line although ReconFile is still set, and
  // verbosity 2 widens the table from 79 to 89 dashes.
  EXPECT_EQ(banner(2, -1), "------------------------------- Orvel 9.5 (FRExt) ------------------------------------------\n" +
                               common + tail + dash89 +
                               "  Frame  Bit/pic WP QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP\n" +
                               dash89);
  img->yuv_format = 0;
  const std::string quiet = banner(0, -1);
  EXPECT_NE(quiet.find(" YUV Format                        : YUV 4:0:0 \n"), std::string::npos);
  // The closing message is 25 characters: a newline, 22 characters of text and two newlines. With
  // the 80 of dash79, the last 105 characters must be a rule directly followed by the message, so
  // no column heads come between them.
  EXPECT_EQ(quiet.substr(quiet.size() - dash79.size() - 25), dash79 + "\nEncoding. Please Wait.\n\n");
}

// Gives each test its own empty working directory, because the statistics file goes by a bare
// relative name and a file left from another test would be appended to instead of started afresh.
class FrameStatistics : public ::testing::Test {
protected:
  std::string dir;
  char old[4096];

  void SetUp() override
  {
    // mkdtemp fills in the X's in place, so the template has to be a writable array and is copied
    // to dir afterwards.
    char tmpl[] = "/tmp/brovan_stat_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    memset(stats, 0, sizeof *stats);
    // A value of 1 asks for column heads before the next row. Appending that row clears it, so
    // further rows follow without heads.
    stat_frame_first_line = 1;
    strcpy(input->InputFile, "/some/long/directory/foreman_cif_352x288.yuv");
    input->PicInterlace = 0;
    input->MbInterlace = 2;
  }

  void TearDown() override
  {
    // The relative name resolves just while the scratch directory is current, so the unlink comes
    // before the chdir; rmdir then needs the directory to be empty.
    unlink("stat_frame.dat");
    ASSERT_EQ(chdir(old), 0);
    rmdir(dir.c_str());
  }

  static std::vector<std::string> lines()
  {
    std::ifstream f("stat_frame.dat");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);)
      out.push_back(l);
    return out;
  }

  // The counter columns of a row (after the SNR columns), as numbers.
  static std::vector<int> counters(const std::string &row)
  {
    std::vector<int> out;
    std::stringstream s(row);
    std::string cell;
    // A row starts with '|', so cell 0 is empty, cells 1 to 11 run from the version to SnrV, and
    // the counters begin at cell 12. atoi skips the padding blanks.
    for (int i = 0; std::getline(s, cell, '|'); i++)
      if (i >= 12)
        out.push_back(atoi(cell.c_str()));
    return out;
  }
};

TEST_F(FrameStatistics, NewFileGetsTitleAndEachRunAColumnHeader)
{
  frame_no = 0;
  img->qp = 28;
  img->frame_num = 0;
  stats->bit_ctr_I = 12345;
  snr->psnr_y = 38.5f;
  snr->psnr_u = 40.25f;
  snr->psnr_v = 41.0f;
  append_frame_statistics();

  frame_no = 2;
  img->frame_num = 1;
  // Rows after the first take their bits from bit_ctr_n, which is a running total: 20000 here,
  // then 26000 - 20000 = 6000 in the last row, even though that row opens a new run.
  stats->bit_ctr_n = 20000;
  append_frame_statistics();

  stat_frame_first_line = 1;  // a second run
  frame_no = 4;
  img->frame_num = 2;
  stats->bit_ctr_n = 26000;
  append_frame_statistics();

  const std::vector<std::string> l = lines();
  // Five heading lines (rule, title, rule, column heads, rule) and two rows, then the second run's
  // column heads, rule and row: 5 + 2 + 3 = 10. The title is not repeated.
  ASSERT_EQ(l.size(), 10u);
  const std::string rule = " " + std::string(465, '-') + " ";
  EXPECT_EQ(l[0], rule);
  EXPECT_EQ(l[1].size(), rule.size());
  // Searching backwards from position 0 can match at the start of the line and nowhere else, which
  // makes this a prefix test.
  EXPECT_EQ(l[1].rfind("|            Encoder statistics. This file is generated during first encoding session, new "
                       "sessions will be appended   ",
                       0),
            0u);
  EXPECT_EQ(l[1].back(), '|');
  EXPECT_EQ(l[2], rule);
  EXPECT_EQ(l[3].rfind("|  ver   | Date  | Time  |    Sequence        |Frm | QP |P/MbInt|   Bits   |", 0), 0u);
  EXPECT_EQ(l[3].size(), rule.size());
  EXPECT_EQ(l[4], rule);
  // Version, date and time, the last 20 characters of the source name, frame, QP, interlace.
  EXPECT_EQ(l[5].substr(0, 13), "| 9.5/(FRExt)");
  // Date and time differ from run to run, so just their separators are checked, at fixed offsets.
  EXPECT_EQ(l[5][13], '|');  // "| MM/DD |"
  EXPECT_EQ(l[5][17], '/');
  EXPECT_EQ(l[5][21], '|');
  EXPECT_EQ(l[5][25], ':');  // " HH:MM |"
  EXPECT_EQ(l[5][29], '|');
  EXPECT_NE(l[5].find("|eman_cif_352x288.yuv|  0 | 28 |  0/2  |     12345| 38.5000| 40.2500| 41.0000|"),
            std::string::npos)
      << l[5];
  EXPECT_EQ(counters(l[5]).size(), 52u);
  // Later frames show the bits since the previous line.
  EXPECT_NE(l[6].find("|  2 | 28 |  0/2  |     20000|"), std::string::npos) << l[6];
  EXPECT_EQ(l[7].rfind("|  ver   |", 0), 0u);
  EXPECT_EQ(l[8], rule);
  EXPECT_NE(l[9].find("|  4 | 28 |  0/2  |      6000|"), std::string::npos) << l[9];
}

TEST_F(FrameStatistics, CounterColumnsCoverThePicturesSinceThePreviousLine)
{
  img->frame_num = 1;
  // The values differ from one another so that a count printed in the wrong column shows up; mode
  // slots 9, 13 and 10 belong to I4, I8 and I16.
  stats->mode_use[I_SLICE][9] = 10;
  stats->mode_use[I_SLICE][13] = 11;
  stats->mode_use[I_SLICE][10] = 12;
  stats->intra_chroma_mode_use[3] = 4;
  stats->mode_use[P_SLICE][0] = 20;
  stats->mode_use[P_SLICE][7] = 27;
  stats->mode_use_transform_8x8[P_SLICE][1] = 5;
  stats->mode_use_transform_4x4[P_SLICE][3] = 6;
  stats->mode_use[B_SLICE][8] = 30;
  // Entry 0 goes to the 4x4 transform column and entry 1 to the 8x8 one, while B8:0 shows their
  // sum, 3 + 4 = 7.
  stats->b8_direct_use[B_SLICE][0] = 3;
  stats->b8_direct_use[B_SLICE][1] = 4;
  stats->mode_use_transform_4x4[B_SLICE][4] = 9;
  append_frame_statistics();

  // These tables hold running totals, so the second row prints 15 - 10 = 5 and 5 - 4 = 1, and an
  // untouched total such as P mode 0 prints 20 - 20 = 0.
  stats->mode_use[I_SLICE][9] = 15;  // five more
  stats->b8_direct_use[B_SLICE][1] = 5;
  append_frame_statistics();

  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 7u);
  const std::vector<int> first = counters(l[5]), second = counters(l[6]);
  ASSERT_EQ(first.size(), 52u);
  const std::vector<int> expected_first = {
      10, 11, 12, 0, 0, 0, 4,                       // I4 I8 I16 IC0..IC3
      0,  0,  0,  20, 0, 0, 0,                      // PI4 PI8 PI16 P0..P3
      5,  0,  0,  0,  0, 6,                         // P1*8* .. P3*4*
      0,  0,  0,  0,  0, 0, 27,                     // P8 P8:4 P4*8* P4*4* P8:5 P8:6 P8:7
      0,  0,  0,  0,  0, 0, 0,                      // BI4 BI8 BI16 B0..B3
      0,  0,  0,  0,  0, 0, 0, 0,                   // B0*8* .. B3*4*
      30, 7,  4,  3,  0, 0, 9, 0, 0, 0,             // B8 B8:0 B80*8* B80*4* B8:4 B4*8* B4*4* B8:5..B8:7
  };
  EXPECT_EQ(first, expected_first);
  std::vector<int> expected_second(52, 0);
  expected_second[0] = 5;
  // One more direct block with the 8x8 transform counts twice, in the sum and in its own column.
  expected_second[43] = 1;  // B8:0
  expected_second[44] = 1;  // B80*8*
  EXPECT_EQ(second, expected_second);
  EXPECT_EQ(stats->mode_use_transform_8x8[P_SLICE][1], 0);  // reset after each line
}

TEST_F(FrameStatistics, ShortSourceNamesAreRightAligned)
{
  // Five characters need 15 blanks in front to fill the 20-character column.
  strcpy(input->InputFile, "a.yuv");
  append_frame_statistics();
  EXPECT_NE(lines()[5].find("|               a.yuv|"), std::string::npos);
}

} // namespace
