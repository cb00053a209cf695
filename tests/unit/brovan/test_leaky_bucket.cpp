// Leaky-bucket parameters: rates from the rate file or from the average picture size, the
// smallest buffer and initial fullness per rate, and the big-endian parameter file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "global.h"
#include "leaky_bucket.h"
#include "test_report_util.h"

namespace {

using reporttest::fixture;
using reporttest::read_file;

struct Triple {
  unsigned rate;
  unsigned size;
  unsigned fullness;
};

class LeakyBucket : public reporttest::ScratchDir {
protected:
  void SetUp() override
  {
    ScratchDir::SetUp();
    input->NumberofLeakyBuckets = 2;
    input->FrameSkip = 0;
    input->FramesToBeEncoded = 4;
    input->Verbose = 0;
    strcpy(input->LeakyBucketRateFile, "rates.txt");
    strcpy(input->LeakyBucketParamFile, "params.bin");
    img->framerate = 10.0f;
  }

  // Records the pictures, runs the computation and returns its console output.
  static std::string run(const std::vector<int> &bits)
  {
    for (int b : bits)
      append_frame_bits(b);
    testing::internal::CaptureStdout();
    init_buffer();
    return testing::internal::GetCapturedStdout();
  }

  static std::vector<Triple> params()
  {
    const std::string s = read_file("params.bin");
    auto be32 = [&](size_t at) {
      return (unsigned)(unsigned char)s[at] << 24 | (unsigned)(unsigned char)s[at + 1] << 16 |
             (unsigned)(unsigned char)s[at + 2] << 8 | (unsigned)(unsigned char)s[at + 3];
    };
    std::vector<Triple> out;
    if (s.size() < 4 || s.size() != 4 + 12 * (size_t)be32(0)) {
      ADD_FAILURE() << "parameter file of " << s.size() << " bytes";
      return out;
    }
    for (size_t j = 0; j < be32(0); j++)
      out.push_back({be32(4 + 12 * j), be32(8 + 12 * j), be32(12 + 12 * j)});
    return out;
  }
};

void expect_triples(const std::vector<Triple> &got, const std::vector<Triple> &want)
{
  ASSERT_EQ(got.size(), want.size());
  for (size_t j = 0; j < want.size(); j++) {
    EXPECT_EQ(got[j].rate, want[j].rate) << "bucket " << j;
    EXPECT_EQ(got[j].size, want[j].size) << "bucket " << j;
    EXPECT_EQ(got[j].fullness, want[j].fullness) << "bucket " << j;
  }
}

TEST_F(LeakyBucket, RateFileGivesSortedBucketsByteForByte)
{
  reporttest::write_file("rates.txt", read_file(fixture("leaky_rates_600000_400000.txt")));
  input->Verbose = 1;
  // Average 55000 bits, so the buffer limit is 1100000; at 400000 bit/s 40000 bits enter per
  // picture and the third picture drains the buffer lowest.
  const std::string out = run({100000, 20000, 90000, 10000});
  EXPECT_EQ(read_file("params.bin"), read_file(fixture("leaky_600000_400000.bin")));
  EXPECT_EQ(out, "-------------------------------------------------------------------------------\n"
                 " Total Frames:  4 (4) \n"
                 " Number Leaky Buckets: 2 \n"
                 "     Rmin     Bmin     Fmin \n"
                 "   400000   130000   130000 \n"
                 "   600000   100000   100000 \n");
}

TEST_F(LeakyBucket, WithoutRateFileRatesGrowFromTheAverageByAQuarter)
{
  input->FrameSkip = 1;  // 10 Hz source, every second frame: 5 pictures per second
  const std::string out = run({30000, 150000, 20000, 20000});
  EXPECT_EQ(out, "-------------------------------------------------------------------------------\n"
                 " Total Frames:  4 (4) \n"
                 " LeakyBucketRate File does not exist. Using rate calculated from avg. rate \n");
  // 55000 x 10 / 2 and that plus 13750 x 10 / 2; the big second picture sets the buffer, and
  // the fullness has to cover it after one (smaller or larger) refill.
  expect_triples(params(), {{275000, 150000, 125000}, {343750, 150000, 111250}});
}

TEST_F(LeakyBucket, ShortRateFileFallsBackToTheAverage)
{
  reporttest::write_file("rates.txt", "500000\n");
  const std::string out = run({12000, 12000, 12000});
  EXPECT_NE(out.find(" Leaky BucketRateFile does not have valid entries.\n Using rate calculated from avg. rate \n"),
            std::string::npos)
      << out;
  // Constant pictures of the average size with the average rate flowing in: buffer and
  // fullness are one picture.
  expect_triples(params(), {{120000, 12000, 12000}, {150000, 12000, 12000}});
}

TEST_F(LeakyBucket, FileHoldsEveryConfiguredBucket)
{
  reporttest::write_file("rates.txt", "5 4 3 2 1 0 junk");
  input->NumberofLeakyBuckets = 5;  // the sixth number and the rest are not read
  run({1000, 1000});
  const std::vector<Triple> got = params();
  ASSERT_EQ(got.size(), 5u);
  for (unsigned j = 0; j < 5; j++)
    EXPECT_EQ(got[j].rate, j + 1);
}

TEST_F(LeakyBucket, NoCodedPictureGivesZeroBuckets)
{
  input->FramesToBeEncoded = 0;
  const std::string out = run({});
  EXPECT_EQ(out.substr(80, 22), " Total Frames:  0 (0) ");
  expect_triples(params(), {{0, 0, 0}, {0, 0, 0}});
}

TEST_F(LeakyBucket, LongRunsAreMeasuredInFull)
{
  reporttest::write_file("rates.txt", "10000 20000");
  // 10000 pictures of 1000 bits, then one of 60000: only the last one strains the buffer.
  std::vector<int> bits(10000, 1000);
  bits.push_back(60000);
  input->FramesToBeEncoded = 10001;
  const std::string out = run(bits);
  EXPECT_NE(out.find(" Total Frames:  10001 (10001) \n"), std::string::npos) << out;
  // Average 1005 bits, limit 20100; 1000 or 2000 bits per picture come in, so the buffer is
  // full before the last picture, which takes it down to 20100 - 60000. At 1000 bits per
  // picture the start fullness must cover the last picture; at 2000 the level passes the
  // buffer size long before it, so one picture's fullness suffices.
  expect_triples(params(), {{10000, 60000, 60000}, {20000, 60000, 1000}});
}

TEST_F(LeakyBucket, RecordedPicturesServeOneComputation)
{
  reporttest::write_file("rates.txt", "400000 600000");
  run({100000, 20000, 90000, 10000});
  EXPECT_NE(run({}).find(" Total Frames:  0 (4) \n"), std::string::npos);
  expect_triples(params(), {{400000, 0, 0}, {600000, 0, 0}});
}

TEST_F(LeakyBucket, ParameterFileThatCannotBeCreatedEndsTheRun)
{
  strcpy(input->LeakyBucketParamFile, "missing/params.bin");
  EXPECT_EXIT(run({1000}), testing::ExitedWithCode(1), "Error open file missing/params.bin");
}

TEST(LeakyBucketHelpers, BigEndianValuesAndAscendingRates)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  write_be32(0x01020304u, f);
  write_be32(0xfffffffeu, f);
  rewind(f);
  unsigned char b[8];
  ASSERT_EQ(fread(b, 1, 8, f), 8u);
  fclose(f);
  const unsigned char want[8] = {1, 2, 3, 4, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_EQ(memcmp(b, want, 8), 0);

  unsigned rates[5] = {30, 10, 0xffffffffu, 20, 10};
  sort_rates_ascending(5, rates);
  const unsigned sorted[5] = {10, 10, 20, 30, 0xffffffffu};
  EXPECT_EQ(memcmp(rates, sorted, sizeof rates), 0);
}

} // namespace
