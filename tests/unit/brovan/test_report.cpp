// The end-of-run report: the console summary, "stats.dat", "log.dat", "data.txt" and the
// closing of "stat_frame.dat", over two runs in one working directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "brovan.h"
#include "stats_report.h"
#include "fatal.h"
#include "global.h"
#include "test_report_util.h"

namespace {

using reporttest::file_exists;
using reporttest::fixture;
using reporttest::mask_date_time;
using reporttest::read_file;

// The records as start-up leaves them: everything zero, the settings of a plain IPPP run.
void reset_records()
{
  // stats and snr are pointers, so the size comes from what they point to, while pictures_by_type
  // is an array and gives its own size. Clearing stats also sets successive_Bframe and all bit
  // totals to 0, so a test must make its own settings after this call.
  memset(stats, 0, sizeof *stats);
  memset(snr, 0, sizeof *snr);
  memset(pictures_by_type, 0, sizeof pictures_by_type);
  total_coding_time = 0;
  me_time_total = 0;
  stat_frame_first_line = 1;

  // input is not cleared as a whole: a field that is not assigned below keeps its value from the
  // run before. A test that changes a further setting has to add its default here, or the change
  // leaks into later runs.
  strcpy(input->InputFile, "foreman_qcif.yuv");
  input->ProfileIDC = 77;
  input->LevelIDC = 30;
  input->FramesToBeEncoded = 0;
  input->QPISlice = 28;
  input->QPPSlice = 30;
  input->QPBSlice = 32;
  input->FrameSkip = 0;
  input->UseHadamard = 1;
  input->SearchRange = 16;
  input->NumberReferenceFrames = 5;
  input->PList0References = 0;
  input->BList0References = 0;
  input->BList1References = 0;
  input->SourceWidth = 176;
  input->SourceHeight = 144;
  input->MbLineIntraUpdate = 0;
  input->IntraPeriod = 0;
  input->NumberBFrames = 0;
  input->BRefPicQPOffset = 0;
  input->SPPicturePeriodicity = 0;
  input->QPSPSlice = 28;
  input->QPSP2Slice = 27;
  input->BReferencePictures = 0;
  input->PyramidCoding = 0;
  input->SymbolMode = 0;
  input->OutFileMode = 0;
  input->PartitionMode = 0;
  input->RestrictSearchRange = 2;
  input->RDOptimization = 1;
  input->PicInterlace = 0;
  input->MbInterlace = 0;
  input->Transform8x8Mode = 0;
  input->ReportFrameStats = 0;
  input->Verbose = 1;
  input->UseFME = 0;
  input->ResidueTransformFlag = 0;
  img->framerate = 30.0f;
  img->frame_num = 0;
  img->qp = 28;
  frame_no = 0;
}

// Runs the report and returns what it wrote to stdout. The report files appear in the working
// directory as a side effect, so a test reads them after this call.
std::string final_report()
{
  // Text still waiting in the stdout buffer would otherwise come out during the capture and be
  // taken for part of the report.
  fflush(stdout);
  testing::internal::CaptureStdout();
  print_final_report();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// One coded picture as the coder leaves the counters: its macroblock and bit counts added,
// its PSNR current, then its line in "stat_frame.dat".
struct Picture {
  // The pictures are written as brace lists, so the order of the fields matters. type is the index
  // into the counters by slice type, and bits is the whole picture, header included.
  int type, frame, frame_num, qp, bits;
  float y, u, v;
};

void code_picture(const Picture &p, int mb_mode, int mbs, int header_bits)
{
  pictures_by_type[p.type]++;
  stats->mode_use[p.type][mb_mode] += mbs;
  stats->bit_use_header[p.type] += header_bits;
  stats->bit_use_coeff_y[p.type] += p.bits - header_bits;
  stats->bit_ctr += p.bits;
  if (p.type == I_SLICE && pictures_by_type[I_SLICE] == 1)
    move_first_picture_bits();
  else if (p.type == B_SLICE)
    stats->bit_ctr_B += p.bits;
  else
    stats->bit_ctr_P += p.bits;
  // Taken after the move, so that it matches the running count as the move leaves it, and before
  // the row for "stat_frame.dat" is written.
  stats->bit_ctr_n = stats->bit_ctr;
  snr->psnr_y = p.y;
  snr->psnr_u = p.u;
  snr->psnr_v = p.v;
  frame_no = p.frame;
  img->frame_num = p.frame_num;
  img->qp = p.qp;
  if (input->ReportFrameStats)
    append_frame_statistics();
}

// First run: IPPP, CAVLC, 3 frames, Verbose 1, a source name longer than 30 characters.
void first_run()
{
  reset_records();
  strcpy(input->InputFile, "/data/sequences/akiyo_and_foreman_qcif_176x144.yuv");
  input->FramesToBeEncoded = 3;
  input->ReportFrameStats = 1;
  stats->bit_ctr_parametersets = 184;
  stats->intra_chroma_mode_use[0] += 99;
  // 99 macroblocks are a full QCIF picture, 176/16 by 144/16 or 11 by 9. The P pictures below
  // count fewer, as each call fills in one mode.
  code_picture({I_SLICE, 0, 0, 28, 20000, 36.1f, 38.2f, 39.3f}, 9, 99, 300);
  code_picture({P_SLICE, 1, 1, 30, 4000, 35.0f, 37.5f, 38.75f}, 0, 60, 120);
  code_picture({P_SLICE, 2, 2, 30, 5000, 34.5f, 37.0f, 38.5f}, 1, 40, 130);
  stats->bit_use_mode[P_SLICE][1] = 700;
  // Two P pictures of 99 macroblocks give 198, and quant1 holds 30 for each of them, so the mean
  // QP is 30.
  stats->quant0 = 198;
  stats->quant1 = 198 * 30;
  stats->bit_use_emulation = 16;
  snr->psnr_first_y = 36.1f;
  snr->psnr_first_u = 38.2f;
  snr->psnr_first_v = 39.3f;
  // The averages are set by hand and have to fit the pictures above: (36.1 + 35.0 + 34.5) / 3 =
  // 35.2 for luma. The P values further down are the mean of the two P pictures, (35.0 + 34.5) / 2
  // = 34.75.
  snr->psnr_avg_y = 35.2f;
  snr->psnr_avg_u = 37.57f;
  snr->psnr_avg_v = 38.85f;
  snr->psnr_by_type_y[I_SLICE] = 36.1f;
  snr->psnr_by_type_u[I_SLICE] = 38.2f;
  snr->psnr_by_type_v[I_SLICE] = 39.3f;
  snr->psnr_by_type_y[P_SLICE] = 34.75f;
  snr->psnr_by_type_u[P_SLICE] = 37.25f;
  snr->psnr_by_type_v[P_SLICE] = 38.625f;
  total_coding_time = 1234;
  me_time_total = 456;
}

// Second run: I-RB-P with CABAC, 4:4:4 profile 166, every second source frame, MBAFF,
// Verbose 0, and settings that pick the other text of every settings line.
void second_run()
{
  reset_records();
  strcpy(input->InputFile, "short.yuv");
  input->ProfileIDC = 166;
  input->LevelIDC = 40;
  input->FramesToBeEncoded = 2;
  input->NumberBFrames = 1;
  input->BReferencePictures = 1;
  input->BRefPicQPOffset = -1;
  input->FrameSkip = 1;
  input->UseHadamard = 2;
  input->UseFME = 1;
  input->SearchRange = 32;
  input->NumberReferenceFrames = 3;
  input->PList0References = 2;
  input->BList1References = 1;
  input->SymbolMode = 1;
  input->OutFileMode = 1;
  input->PartitionMode = 1;
  input->RestrictSearchRange = 0;
  input->RDOptimization = 0;
  input->MbLineIntraUpdate = 1;
  input->IntraPeriod = 10;
  input->MbInterlace = 1;
  input->Transform8x8Mode = 2;
  input->ResidueTransformFlag = 1;
  input->ReportFrameStats = 1;
  input->Verbose = 0;
  // The sequence type line takes its pattern from this counter, which the reset has cleared, so
  // setting NumberBFrames alone is not enough.
  stats->successive_Bframe = 1;
  stats->bit_ctr_parametersets = 200;
  code_picture({I_SLICE, 0, 0, 28, 30000, 40.0f, 41.0f, 42.0f}, 13, 99, 400);
  code_picture({P_SLICE, 4, 1, 30, 8000, 39.0f, 40.5f, 41.5f}, 8, 30, 150);
  stats->bit_use_mode[P_SLICE][8] = 1234;
  // QP 31 is QPBSlice 32 plus the offset of -1 for stored B pictures.
  code_picture({B_SLICE, 2, 2, 31, 3000, 38.0f, 40.0f, 41.0f}, 0, 70, 90);
  stats->bit_use_mode[B_SLICE][0] = 150;
  stats->bit_use_mode[B_SLICE][2] = 45;
  // Each of these counters gets a value of its own, so a number printed in the wrong row or column
  // no longer agrees with the fixture.
  stats->bit_use_coeff_add1[I_SLICE] = 5000;
  stats->bit_use_coeff_add2[P_SLICE] = 777;
  stats->bit_use_stuffing_bits[B_SLICE] = 9;
  stats->bit_use_delta_quant[P_SLICE] = 33;
  stats->bit_use_cb_pattern[B_SLICE] = 66;
  stats->bit_use_mb_type[I_SLICE] = 99;
  stats->mode_use[P_SLICE][14] = 1;
  stats->quant0 = 99;
  stats->quant1 = 99 * 30;
  snr->psnr_first_y = 40.0f;
  snr->psnr_first_u = 41.0f;
  snr->psnr_first_v = 42.0f;
  snr->psnr_avg_y = 39.0f;
  snr->psnr_avg_u = 40.5f;
  snr->psnr_avg_v = 41.5f;
  snr->psnr_by_type_y[I_SLICE] = 40.0f;
  snr->psnr_by_type_y[P_SLICE] = 39.0f;
  snr->psnr_by_type_y[B_SLICE] = 38.0f;
  total_coding_time = 2500;
  me_time_total = 1999;
}

// The tests open the report files by bare name, and some need a name to be still unused, so they
// rely on ScratchDir for the working directory.
class FinalReport : public reporttest::ScratchDir {};

TEST_F(FinalReport, TwoRunsInOneFolder)
{
  // The second run must follow the first report in the same directory, as the fixtures for the
  // appended files hold the lines of both runs. The files are read after both reports.
  first_run();
  const std::string console1 = final_report();
  second_run();
  const std::string console2 = final_report();

  EXPECT_EQ(console1, read_file(fixture("console_run1.txt")));
  EXPECT_EQ(console2, read_file(fixture("console_run2.txt")));
  // "stats.dat" holds the last run only; the others are appended to, with one title.
  EXPECT_EQ(read_file("stats.dat"), read_file(fixture("stats_run2.dat")));
  // The date and time differ on every execution, so they are masked before the text is compared
  // with the fixture.
  EXPECT_EQ(mask_date_time(read_file("log.dat")), read_file(fixture("log.dat")));
  EXPECT_EQ(read_file("data.txt"), read_file(fixture("data.txt")));
  EXPECT_EQ(mask_date_time(read_file("stat_frame.dat")), read_file(fixture("stat_frame.dat")));
}

// The test with two runs sees "stats.dat" after the second run has replaced it, so the first run's
// tables are checked here.
TEST_F(FinalReport, FirstRunStatsFile)
{
  first_run();
  final_report();
  EXPECT_EQ(read_file("stats.dat"), read_file(fixture("stats_run1.dat")));
}

// The console's settings block names every variant of its lines.
TEST_F(FinalReport, ConsoleSettingsVariants)
{
  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work on
    // the global records.
    void (*set)();
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"B pictures with references of their own",
       [] {
         stats->successive_Bframe = 2;
         // BList1References stays 0, and the line expected for List1 shows 5, the value of
         // NumberReferenceFrames: 0 means no limit of its own. List0 shows the 4 set here.
         input->BList0References = 4;
         input->MbLineIntraUpdate = 2;
         input->SymbolMode = 1;
         input->ResidueTransformFlag = 1;
         input->UseHadamard = 0;
         input->RestrictSearchRange = 1;
         input->PartitionMode = 2;
         input->OutFileMode = 2;
       },
       {" List0 references for B slices     : 4\n", " List1 references for B slices     : 5\n",
        " Error robustness                  : On\n", " Entropy coding method             : CABAC\n",
        " Residue Color Transform           : used\n", " Hadamard transform                : Not used\n",
        " Search range restrictions         : older reference frames\n",
        " Data Partitioning Mode            : not supported\n", " Output File Format                : not supported\n",
        " Sequence type                     : I-B-B-P-B-B-P (QP: I 28, P 30, B 32) \n"}},
      {"pyramid", [] { stats->successive_Bframe = 3; input->PyramidCoding = 1; },
       {" Sequence type                     : Pyramid (QP: I 28, P 30, B 32) \n"}},
      {"SP pictures", [] { input->SPPicturePeriodicity = 3; },
       {" Sequence type                     : I-P-P-SP-P (QP: I 28, P 30, SP (28, 27)) \n"}},
      {"stored B pictures, QP clipped",
       [] {
         stats->successive_Bframe = 1;
         input->BReferencePictures = 1;
         // 32 + 30 would be 62, and the report shows 51, the highest QP of H.264 at 8 bits.
         input->BRefPicQPOffset = 30;
       },
       {" Sequence type                     : I-RB-P-RB-P (QP: I 28, P 30, RB 51) \n"}},
      {"long pattern cut at 79 characters", [] { stats->successive_Bframe = 40; },
       {" Sequence type                     : I" + [] {
          std::string p;
          // "I" and 39 times "-B" make 1 + 78 = 79 characters. All 40 B pictures would need 81, so
          // the last one and the P are lost, while the QP part still follows.
          for (int i = 0; i < 39; i++)
            p += "-B";
          return p;
        }() + " (QP: I 28, P 30, B 32) \n"}},
  };
  for (const Case &c : cases) {
    reset_records();
    input->FramesToBeEncoded = 1;
    pictures_by_type[I_SLICE] = 1;
    // The case's settings go in after the reset, which would otherwise overwrite them.
    c.set();
    const std::string out = final_report();
    for (const std::string &line : c.lines)
      EXPECT_NE(out.find(line), std::string::npos) << c.what << ": " << line << "in\n" << out;
  }
}

// Nothing coded: every quotient whose divisor is a picture count or the coding time is 0,
// and "data.txt" gets no line.
TEST_F(FinalReport, NoCodedPictureDividesByNothing)
{
  // Both console forms are tried. "log.dat" is appended to, so the second pass searches the lines
  // of the first again.
  for (int verbose : {0, 1}) {
    reset_records();
    input->Verbose = verbose;
    const std::string out = final_report();
    const std::string stats_file = read_file("stats.dat");
    for (const std::string &text : {out, stats_file, read_file("log.dat")}) {
      // printf writes 0/0 as "nan" and other divisions by zero as "inf". The search covers the
      // whole text, so no label or file name in the reports may contain these letters.
      EXPECT_EQ(text.find("nan"), std::string::npos) << text;
      EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    }
    EXPECT_NE(out.find(" Total encoding time for the seq.  : 0.000 sec (0.00 fps)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Bit rate (kbit/s)  @ 30.00 Hz     :  0.00\n"), std::string::npos) << out;
    EXPECT_NE(stats_file.find(" average bits/frame   |       0.00     |       0.00     |       0.00     |\n"),
              std::string::npos);
    EXPECT_FALSE(file_exists("data.txt"));
  }
}

// Only an I picture: the P cells divide by one picture.
TEST_F(FinalReport, PicturesCountAtLeastOnePPicture)
{
  reset_records();
  input->FramesToBeEncoded = 1;
  pictures_by_type[I_SLICE] = 1;
  // No P picture is counted, yet 77 bits are expected as 77.00 and the 10 mode bits as 10.00, so
  // the divisor is 1 and not 0.
  stats->bit_use_header[P_SLICE] = 77;  // cannot happen, but shows the divisor
  stats->bit_use_mode[P_SLICE][1] = 10;
  final_report();
  const std::string s = read_file("stats.dat");
  EXPECT_NE(s.find(" Header               |       0.00     |      77.00     |       0.00     |\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\n Mode  1  (16x16)     |      0         |       10.00     |"), std::string::npos) << s;
}

TEST_F(FinalReport, ReportFilesThatCannotBeWrittenEndTheRun)
{
  struct Case {
    const char *file;
    const char *message;
  };
  const Case cases[] = {
      {"stats.dat", "Error open file stats.dat\n"},
      {"log.dat", "Error open file log.dat  \n\n"},
      {"data.txt", "Error open file data.txt  \n\n"},
  };
  // Keep the order of the table: a child process leaves behind the files it wrote before it
  // failed, and mkdir needs the name of each later case to be free.
  for (const Case &c : cases) {
    reset_records();
    input->FramesToBeEncoded = 1;
    pictures_by_type[I_SLICE] = 1;
    // A directory under the file's name makes opening it for writing fail, even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir(c.file, 0700), 0);
    // The report runs in a child process, so its exit does not end the test program. The message
    // is matched against the child's stderr.
    EXPECT_EXIT(final_report(), testing::ExitedWithCode(244), std::string("^") + c.message + "$") << c.file;
    ASSERT_EQ(rmdir(c.file), 0);
  }
}

TEST_F(FinalReport, FrameStatisticsThatCannotBeClosedLeaveTheRunGoing)
{
  reset_records();
  input->FramesToBeEncoded = 1;
  input->ReportFrameStats = 1;
  pictures_by_type[I_SLICE] = 1;
  ASSERT_EQ(mkdir("stat_frame.dat", 0700), 0);
  // Emptied first, so that the text compared below comes from this report.
  error_text[0] = '\0';
  // That this call returns at all shows that the run was not ended, and "data.txt" below shows
  // that the report went on.
  final_report();
  EXPECT_STREQ(error_text, "Error open file stat_frame.dat  \n");
  EXPECT_TRUE(file_exists("data.txt"));
}

// A second intra GOP starts with another first picture: its bits join the I total and the
// totals still add up to the bits of every picture.
TEST_F(FinalReport, TotalsStayRightAfterASecondIntraGop)
{
  reset_records();
  input->ReportFrameStats = 1;
  input->FramesToBeEncoded = 5;  // 3 in the first part, 2 in the second
  stats->bit_ctr_parametersets = 100;
  code_picture({I_SLICE, 0, 0, 28, 20000, 36.0f, 38.0f, 39.0f}, 9, 99, 300);
  code_picture({P_SLICE, 1, 1, 30, 4000, 35.0f, 37.0f, 38.0f}, 0, 60, 120);
  code_picture({P_SLICE, 2, 2, 30, 5000, 35.0f, 37.0f, 38.0f}, 0, 60, 120);
  // The first picture of the second part: the frame driver moves its bits like the first's.
  pictures_by_type[I_SLICE]++;
  stats->bit_ctr += 18000;
  move_first_picture_bits();
  stats->bit_ctr_n = stats->bit_ctr;
  frame_no = 3;
  img->qp = 28;
  img->frame_num = 0;
  append_frame_statistics();
  code_picture({P_SLICE, 4, 1, 30, 3000, 35.0f, 37.0f, 38.0f}, 0, 60, 120);

  EXPECT_EQ(stats->bit_ctr_I, 38000);
  EXPECT_EQ(stats->bit_ctr_P, 12000);
  const std::string out = final_report();
  EXPECT_NE(out.find(" Total bits                        : 50100 (I 38000, P 12000, NVB 100) \n"), std::string::npos)
      << out;
  // (I + running count) / 5 pictures = 50000 / 5.
  EXPECT_NE(read_file("data.txt").find(" 38000 0.00 0.00 0.00     0 0.00 0.00 0.00 10000     0 "), std::string::npos)
      << read_file("data.txt");
  // The rows go on counting from the pictures before the second part: the row of its first
  // picture (frame_num 0) shows the I total, the next one its own bits.
  const std::string frames = read_file("stat_frame.dat");
  EXPECT_NE(frames.find("|  3 | 28 |  0/0  |     38000|"), std::string::npos) << frames;
  EXPECT_NE(frames.find("|  4 | 30 |  0/0  |      3000|"), std::string::npos) << frames;
}

} // namespace
