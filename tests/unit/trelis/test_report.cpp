#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <fstream>
#include <sstream>

#include "control_test_support.h"
#include "mbuffer.h"
#include "buffers.h"
#include "report.h"

namespace {

class Report : public ControlTest {
protected:
  SequenceParameterSet sps_{};
  std::vector<int> quad_;
  char dir_[64] = "/tmp/trelis_rep_XXXXXX";
  char cwd_[4096];
  std::string ref_path_;
  StorablePicture *pic_ = nullptr;

  void SetUp() override
  {
    ControlTest::SetUp();
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_NE(mkdtemp(dir_), nullptr);
    ASSERT_EQ(chdir(dir_), 0);
    sps_.Valid = 1;
    sps_.chroma_format_idc = 1;
    sps_.frame_mbs_only_flag = 1;
    sps_.vui_seq_parameters.matrix_coefficients = 2;
    active_sps = &sps_;
    inp->poc_scale = 1;
    img->sample_bits_on_disk = 8;
    img->width = 176;
    img->height = 144;
    img->width_cr = 88;
    img->height_cr = 72;
    img->max_sample_value = img->max_sample_value_uv = 255;
    quad_.resize(256);
    for (int i = 0; i < 256; i++)
      quad_[i] = i * i;
    img->quad = quad_.data();
    get_mem2Dpel(&ref_plane_y, 144, 176);
    get_mem3Dpel(&ref_planes_uv, 2, 72, 88);
    global_buffer_sizes = GlobalBufferSizes{176, 144, 88, 72, 255};
    pic_ = alloc_storable_picture(FRAME, 176, 144, 88, 72);
    pic_->chroma_format_idc = 1;
    pic_->frame_mbs_only_flag = 1;
    fill(pic_, 100);
  }
  void TearDown() override
  {
    free_storable_picture(pic_);
    free_mem2Dpel(ref_plane_y);
    free_mem3Dpel(ref_planes_uv, 2);
    ref_plane_y = nullptr;
    ref_planes_uv = nullptr;
    global_buffer_sizes = GlobalBufferSizes{0, 0, 0, 0, -1};
    img->quad = nullptr;
    active_sps = nullptr;
    ASSERT_EQ(chdir(cwd_), 0);
    std::string cmd = std::string("rm -rf ") + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
    ControlTest::TearDown();
  }
  static void fill(StorablePicture *p, int value)
  {
    for (int y = 0; y < p->size_y; y++)
      for (int x = 0; x < p->size_x; x++)
        p->imgY[y][x] = (imgpel)value;
    for (int c = 0; c < 2; c++)
      for (int y = 0; y < p->size_y_cr; y++)
        for (int x = 0; x < p->size_x_cr; x++)
          p->imgUV[c][y][x] = (imgpel)value;
  }
  // A reference file of frames of one value each, with an optional changed first luma sample.
  int reference(int frames, int first_sample_delta = 0)
  {
    std::vector<uint8_t> data;
    for (int f = 0; f < frames; f++) {
      std::vector<uint8_t> frame(176 * 144 * 3 / 2, 100);
      if (f == frames - 1)
        frame[0] = (uint8_t)(100 + first_sample_delta);
      data.insert(data.end(), frame.begin(), frame.end());
    }
    std::ofstream("ref.yuv", std::ios::binary).write((const char *)data.data(), data.size());
    return open("ref.yuv", O_RDONLY);
  }
};

TEST_F(Report, IdenticalFrameGivesZeroAndOneSampleOffGivesItsPsnr)
{
  int fd = reference(1);
  pic_->poc = 0;
  find_snr(snr, pic_, fd);
  EXPECT_EQ(snr->snr_y, 0.0f);
  EXPECT_EQ(snr->snr_u, 0.0f);
  EXPECT_EQ(snr_frame_number, 0);
  close(fd);

  fd = reference(1, 1);
  img->snr_frame_measured = 0;   // the same frame measured afresh, not a second IDR picture
  find_snr(snr, pic_, fd);
  EXPECT_NEAR(snr->snr_y, 10 * log10(255.0 * 255 * 176 * 144), 1e-3);
  EXPECT_NEAR(snr->snr_y, 92.17, 0.01);
  EXPECT_EQ(snr->snr_u, 0.0f);
  EXPECT_EQ(snr->snr_y_first, snr->snr_y);   // number 0: the first measured frame
  close(fd);
}

TEST_F(Report, ReferenceFrameNumbersFollowThePocAcrossIdrPeriods)
{
  int fd = reference(12, 1);
  img->snr_frame_offset = 0;
  for (int poc = 0; poc < 20; poc += 2) {   // frames 0 to 9 with POC 2k (poc_scale 1: POC / 2)
    pic_->poc = poc;
    find_snr(snr, pic_, fd);
    img->number++;
    snr->frame_count++;
  }
  EXPECT_EQ(snr_frame_number, 9);
  pic_->poc = 0;   // a new IDR period
  find_snr(snr, pic_, fd);
  EXPECT_EQ(snr_frame_number, 10);
  pic_->poc = 2;
  find_snr(snr, pic_, fd);
  EXPECT_EQ(snr_frame_number, 11);
  // Reference frame 11 has its first sample changed: the average moves from 0 towards it.
  EXPECT_GT(snr->snr_y, 90.0f);
  EXPECT_NEAR(snr->snr_y_avg, snr->snr_y / (snr->frame_count + 1), 1e-3);
  close(fd);
}

TEST_F(Report, IdrPicturesInARowAreMeasuredAgainstSuccessiveFrames)
{
  // Every picture an IDR picture: each has frame number 0, and the largest number so far stays
  // 0 after the first; still each must be compared with the next reference frame.
  int fd = reference(3, 1);
  img->snr_frame_offset = 0;
  for (int k = 0; k < 3; k++) {
    pic_->poc = 0;
    find_snr(snr, pic_, fd);
    EXPECT_EQ(snr_frame_number, k);
    img->number++;
    snr->frame_count++;
  }
  close(fd);
}

TEST_F(Report, FrameLargerThanTheReferencePlanesIsNotMeasured)
{
  int fd = reference(1, 1);
  img->width = 176;
  img->height = 144;
  img->width_cr = 88;
  img->height_cr = 72;
  StorablePicture *big = alloc_storable_picture(FRAME, 352, 288, 176, 144);
  big->chroma_format_idc = 1;
  big->frame_mbs_only_flag = 1;
  snr->snr_y = 5.0f;
  find_snr(snr, big, fd);
  EXPECT_EQ(snr->snr_y, 5.0f);
  find_snr(snr, pic_, fd);   // a frame of the current size is
  EXPECT_NEAR(snr->snr_y, 92.17, 0.01);
  // A larger SPS activated, its planes not made yet (the slice header is still being read): the
  // planes are still those of the old size, and so is the square table.
  img->width = 352;
  img->height = 288;
  img->width_cr = 176;
  img->height_cr = 144;
  img->max_sample_value = img->max_sample_value_uv = 1023;
  snr->snr_y = 5.0f;
  find_snr(snr, big, fd);
  EXPECT_EQ(snr->snr_y, 5.0f);
  fill(pic_, 1000);   // samples above the table's range count with its largest error
  img->snr_frame_measured = 0;   // against reference frame 0 again, the only one the file holds
  find_snr(snr, pic_, fd);
  EXPECT_GT(snr->snr_y, 0.0f);
  free_storable_picture(big);
  close(fd);
}

TEST_F(Report, SeekFailureKeepsTheValues)
{
  int fd = reference(1, 1);
  pic_->poc = 0;
  find_snr(snr, pic_, fd);
  float kept = snr->snr_y;
  close(fd);
  testing::internal::CaptureStderr();
  img->snr_frame_measured = 0;   // the same frame measured afresh
  find_snr(snr, pic_, fd);   // closed descriptor: the seek fails
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error in seeking frame number: 0\n");
  EXPECT_EQ(snr->snr_y, kept);
}

TEST_F(Report, LogFilesAreCreatedThenAppended)
{
  strcpy(inp->bitstream_file, "clip.264");
  img->number = 8;
  img->width = 176;
  img->height = 144;
  img->yuv_format = 1;
  img->qp = 28;
  total_decode_ms = 800;
  nonref_b_count = 0;
  testing::internal::CaptureStdout();
  write_final_report(inp, img, snr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Total decoding time : 0.800 sec \n"), std::string::npos);
  EXPECT_NE(out.find(" Exit Orvel 9 (FRExt) decoder, ver 9.5 \n"), std::string::npos);

  std::ifstream log("log.dec");
  std::stringstream text;
  text << log.rdbuf();
  std::string s = text.str();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 6);
  EXPECT_EQ(s.find(" -------------------------------------------------------------------------------------------------------------------\n"
                   "|  Decoder statistics. This file is made first time, later runs are appended               |\n"),
            0u);
  EXPECT_NE(s.find("|9.5/(FRExt)| "), std::string::npos);
  EXPECT_NE(s.find("|            clip.264|  8 | 176x144 | 420 | CAVLC| 0.000| 0.000| 0.000| 0.000| 0.000| 0.000|\n"),
            std::string::npos);

  nonref_b_count = 3;   // 10 frames timed over number + nonref - 1
  testing::internal::CaptureStdout();
  write_final_report(inp, img, snr);
  testing::internal::GetCapturedStdout();
  std::ifstream log2("log.dec");
  std::stringstream text2;
  text2 << log2.rdbuf();
  s = text2.str();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 7);

  std::ifstream data("dataDec.txt");
  std::string line1, line2;
  std::getline(data, line1);
  std::getline(data, line2);
  EXPECT_EQ(line1, "  8  0 28 0.00 0.00 0.00     0 0.00 0.00 0.00     0 0.00 0.00 0.00     0 0.100");
  EXPECT_EQ(line2, "  8  0 28 0.00 0.00 0.00     0 0.00 0.00 0.00     0 0.00 0.00 0.00     0 0.080");
}

}  // namespace

// A reference file of two frames and pictures of frames 0 to 3 in decoding order 0, 3, 1, 2:
// frames 2 and 3 are beyond its end and not compared (their values read 0), with one warning;
// frame 1, measured after frame 3, still is, and the average is that of the frames compared.
TEST_F(Report, PicturesBeyondAShortReferenceFileAreNotCompared)
{
  int fd = reference(2, 1);   // frame 1 has one sample off
  strcpy(inp->reference_file, "ref.yuv");
  img->snr_frame_offset = 0;
  const double one_off = 10 * log10(255.0 * 255 * 176 * 144);
  struct Step {
    int poc;
    double psnr_y;   // 0: identical, or not compared
  };
  const Step steps[] = {{0, 0.0}, {6, 0.0}, {2, one_off}, {4, 0.0}};
  testing::internal::CaptureStderr();
  for (const Step &s : steps) {
    pic_->poc = s.poc;
    snr->snr_y = 5.0f;
    find_snr(snr, pic_, fd);
    EXPECT_EQ(snr_frame_number, s.poc / 2);
    EXPECT_NEAR(snr->snr_y, s.psnr_y, 1e-3) << s.poc;
    img->number++;
    snr->frame_count++;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: the reference file ref.yuv ends after 2 frames: from frame 3 on, pictures beyond its end are "
            "not compared\n");
  // Frame 1 differs in one sample: the average is half its PSNR.
  EXPECT_NEAR(snr->snr_y_avg, one_off / 2, 1e-3);
  close(fd);
}
