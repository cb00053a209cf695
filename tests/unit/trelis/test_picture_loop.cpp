#include <fstream>
#include <unistd.h>

#include "control_test_support.h"
#include "image.h"
#include "trelis.h"

namespace {

class NewPicture : public ControlTest {
protected:
  SequenceParameterSet sps_{};
  Slice slice_{};
  void SetUp() override
  {
    ControlTest::SetUp();
    active_sps = &sps_;
    img->currentSlice = &slice_;
    reset_previous_slice_fields();
  }
  void TearDown() override
  {
    active_sps = nullptr;
    img->currentSlice = nullptr;
    ControlTest::TearDown();
  }
  void slice(int pps, int frame_num, int ref_idc, int lsb, int idr = 0, int idr_pic_id = 0)
  {
    slice_.pic_parameter_set_id = pps;
    img->frame_num = frame_num;
    img->nal_reference_idc = ref_idc;
    img->pic_order_cnt_lsb = lsb;
    img->idr_flag = idr;
    img->idr_pic_id = idr_pic_id;
  }
};

TEST_F(NewPicture, FirstSliceOfEachPicture)
{
  slice(0, 0, 3, 0, 1, 0);
  EXPECT_EQ(is_new_picture(), 1);   // nothing decoded yet
  save_previous_slice_fields();
  EXPECT_EQ(is_new_picture(), 0);   // a second slice with the same values
  slice(0, 0, 3, 0, 1, 1);
  EXPECT_EQ(is_new_picture(), 1);   // another IDR picture
  slice(0, 1, 2, 4);
  save_previous_slice_fields();
  slice(0, 1, 1, 4);
  EXPECT_EQ(is_new_picture(), 0);   // nal_ref_idc 2 against 1: still the same picture
  slice(0, 1, 0, 4);
  EXPECT_EQ(is_new_picture(), 1);   // reference against non-reference
  slice(0, 1, 2, 6);
  EXPECT_EQ(is_new_picture(), 1);   // pic_order_cnt_lsb
  slice(1, 1, 2, 4);
  EXPECT_EQ(is_new_picture(), 1);   // another PPS
  slice(0, 1, 2, 4);
  img->field_pic_flag = 1;
  EXPECT_EQ(is_new_picture(), 1);   // field against frame
  img->field_pic_flag = 0;
  sps_.pic_order_cnt_type = 2;
  slice(0, 1, 2, 9);
  EXPECT_EQ(is_new_picture(), 0);   // lsb is not compared for POC type 2
}

TEST(Startup, RtpInputFromTheConfigurationFile)
{
  // NAL mode 1 opens the bitstream as an RTP packet file.
  char dir[] = "/tmp/trelis_rtp_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string cfg = std::string(dir) + "/rtp.cfg";
  std::ofstream(cfg) << dir << "/in.rtp\n" << dir << "/out.yuv\n" << dir << "/ref.yuv\n0\n1\n0\n1\n";
  std::vector<char *> argv = {(char *)"trelis", &cfg[0]};
  EXPECT_EXIT(trelis_main(2, argv.data()), ::testing::ExitedWithCode(244), "Cannot open RTP file '.*/in.rtp'");
  ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

}  // namespace
