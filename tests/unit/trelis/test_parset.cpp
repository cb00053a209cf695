#include "buffers.h"
#include "control_test_support.h"
#include "mbuffer.h"
#include "output.h"
#include "cabac.h"
#include "trelis.h"
#include "vlc.h"

namespace {

class Parset : public ControlTest {
protected:
  DataPartition *dp_ = nullptr;
  void TearDown() override
  {
    if (dp_ != nullptr)
      free_partitions(dp_, 1);
    ControlTest::TearDown();
  }
  DataPartition *partition(const std::vector<uint8_t> &rbsp)
  {
    if (dp_ != nullptr)
      free_partitions(dp_, 1);
    dp_ = AllocPartition(1);
    memcpy(dp_->bitstream->streamBuffer, rbsp.data(), rbsp.size());
    dp_->bitstream->bitstream_length = dp_->bitstream->code_len = (int)rbsp.size();
    return dp_;
  }
};

TEST_F(Parset, MainProfileSpsKeepsTheFRExtDefaults)
{
  img->residue_transform_flag = 1;
  img->lossless_qpprime_y_zero_flag = 1;
  SpsFields f;
  SequenceParameterSet sps{};
  EXPECT_GT(read_sps_rbsp(partition(sps_rbsp(f)), &sps), 0);
  EXPECT_EQ(sps.Valid, 1);
  EXPECT_EQ(sps.profile_idc, 77u);
  EXPECT_EQ(sps.chroma_format_idc, 1u);
  EXPECT_EQ(sps.bit_depth_luma_minus8, 0u);
  EXPECT_EQ(sps.seq_scaling_matrix_present_flag, 0);
  // The 4:4:4 flags belong to the set; the image state takes them only when it is activated.
  EXPECT_EQ(sps.residue_transform_flag, 0);
  EXPECT_EQ(sps.lossless_qpprime_y_zero_flag, 0);
  EXPECT_EQ(img->residue_transform_flag, 1);
  EXPECT_EQ(img->lossless_qpprime_y_zero_flag, 1);
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 10u);
  EXPECT_EQ(sps.pic_height_in_map_units_minus1, 8u);
  EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb_minus4, 2u);
  EXPECT_EQ(sps.vui_seq_parameters.matrix_coefficients, 2u);   // default without VUI
}

TEST_F(Parset, HighProfileMonochrome12Bit)
{
  SpsFields f;
  f.profile_idc = 100;
  f.chroma_format_idc = 0;
  f.bit_depth_luma_minus8 = 4;
  SequenceParameterSet sps{};
  read_sps_rbsp(partition(sps_rbsp(f)), &sps);
  EXPECT_EQ(sps.chroma_format_idc, 0u);
  EXPECT_EQ(sps.bit_depth_luma_minus8, 4u);
  EXPECT_EQ(sps.frame_mbs_only_flag, 1);
}

TEST_F(Parset, ScalingListsUseDefaultAndRepeatTheLastValue)
{
  {
    Bits b;
    b.se(-8).trailing();
    TestStream s(b.bytes);
    int list[16], use_default = 0;
    read_scaling_list(list, 16, &use_default, &s.bs);
    EXPECT_EQ(use_default, 1);
    EXPECT_EQ(s.bs.bit_offset, 9);   // one delta only
    for (int v : list)
      EXPECT_EQ(v, 8);
  }
  {
    Bits b;
    b.se(8).se(-16).se(5).trailing();
    TestStream s(b.bytes);
    int list[64], use_default = 1;
    read_scaling_list(list, 64, &use_default, &s.bs);
    EXPECT_EQ(use_default, 0);
    for (int v : list)
      EXPECT_EQ(v, 16);
    EXPECT_EQ(read_se("t", &s.bs), 5);   // the third delta was not read
  }
  {
    // Raster order: the third transmitted value goes to raster position 4 (x 0, y 1).
    Bits b;
    b.se(1).se(1).se(1);
    for (int i = 3; i < 16; i++)
      b.se(0);
    b.trailing();
    TestStream s(b.bytes);
    int list[16], use_default = 0;
    read_scaling_list(list, 16, &use_default, &s.bs);
    EXPECT_EQ(list[0], 9);
    EXPECT_EQ(list[1], 10);
    EXPECT_EQ(list[4], 11);
    EXPECT_EQ(list[15], 11);
  }
}

TEST_F(Parset, PpsWithAndWithoutTheFRExtTail)
{
  PpsFields f;
  f.chroma_qp_offset = -3;
  PictureParameterSet *pps = AllocPPS();
  read_pps_rbsp(partition(pps_rbsp(f)), pps);
  EXPECT_EQ(pps->transform_8x8_mode_flag, 0);
  EXPECT_EQ(pps->pic_scaling_matrix_present_flag, 0);
  EXPECT_EQ(pps->second_chroma_qp_index_offset, -3);
  free_pps(pps);

  Bits b;
  b.ue(3).ue(1).u(1, 1).u(1, 0).ue(0).ue(2).ue(0).u(1, 1).u(2, 2).se(-4).se(0).se(2).u(1, 1).u(1, 0).u(1, 0);
  b.u(1, 1).u(1, 0).se(-5).trailing();
  pps = AllocPPS();
  read_pps_rbsp(partition(b.bytes), pps);
  EXPECT_EQ(pps->pic_parameter_set_id, 3u);
  EXPECT_EQ(pps->seq_parameter_set_id, 1u);
  EXPECT_EQ(pps->entropy_coding_mode_flag, 1);
  EXPECT_EQ(pps->num_ref_idx_l0_active_minus1, 2u);
  EXPECT_EQ(pps->weighted_pred_flag, 1);
  EXPECT_EQ(pps->weighted_bipred_idc, 2u);
  EXPECT_EQ(pps->pic_init_qp_minus26, -4);
  EXPECT_EQ(pps->chroma_qp_index_offset, 2);
  EXPECT_EQ(pps->transform_8x8_mode_flag, 1);
  EXPECT_EQ(pps->second_chroma_qp_index_offset, -5);
  free_pps(pps);
}

TEST_F(Parset, ExplicitSliceGroupMapOfThreeGroupsUsesTwoBits)
{
  Bits b;
  b.ue(0).ue(0).u(1, 0).u(1, 0).ue(2).ue(6).ue(3);   // 3 groups, type 6, 4 map units
  b.u(2, 2).u(2, 0).u(2, 1).u(2, 2);
  b.ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 0).u(1, 0).u(1, 0).trailing();
  PictureParameterSet *pps = AllocPPS();
  read_pps_rbsp(partition(b.bytes), pps);
  EXPECT_EQ(pps->num_slice_group_map_units_minus1, 3u);
  EXPECT_EQ(pps->slice_group_id[0], 2);
  EXPECT_EQ(pps->slice_group_id[2], 1);
  EXPECT_EQ(pps->slice_group_id[3], 2);
  EXPECT_EQ(pps->redundant_pic_cnt_present_flag, 0);
  free_pps(pps);
}

TEST_F(Parset, OutOfRangeIdsAndCountsAreRefused)
{
  SpsFields f;
  f.id = 32;
  EXPECT_EXIT(store_sps(f), ::testing::ExitedWithCode(88), "Invalid seq_parameter_set_id 32");
  PpsFields g;
  g.id = 256;
  EXPECT_EXIT(store_pps(g), ::testing::ExitedWithCode(88), "Invalid pic_parameter_set_id 256");

  Bits b;   // POC type 1 with a cycle of 300 offsets
  b.u(8, 77).u(8, 0).u(8, 30).ue(0).ue(0).ue(1).u(1, 0).se(0).se(0).ue(300).trailing();
  NalUnit *n = make_nalu(NALU_TYPE_SPS, 3, b.bytes);
  EXPECT_EXIT(process_sps_nalu(n), ::testing::ExitedWithCode(-1011 & 0xff),
              "num_ref_frames_in_pic_order_cnt_cycle too large");
  free_nalu(n);

  Bits h;   // a VUI whose NAL HRD has 33 CPB entries
  h.u(8, 77).u(8, 0).u(8, 30).ue(0).ue(0).ue(0).ue(0).ue(1).u(1, 0).ue(10).ue(8).u(1, 1).u(1, 1).u(1, 0);
  h.u(1, 1);                                   // vui_parameters_present_flag
  h.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0);   // no aspect, overscan, signal type, chroma loc, timing
  h.u(1, 1).ue(32).trailing();                 // nal_hrd_parameters_present_flag, cpb_cnt_minus1
  n = make_nalu(NALU_TYPE_SPS, 3, h.bytes);
  EXPECT_EXIT(process_sps_nalu(n), ::testing::ExitedWithCode(88), "cpb_cnt_minus1 32 too large");
  free_nalu(n);

  Bits c;   // 9 slice groups
  c.ue(0).ue(0).u(1, 0).u(1, 0).ue(8).trailing();
  n = make_nalu(NALU_TYPE_PPS, 3, c.bytes);
  EXPECT_EXIT(process_pps_nalu(n), ::testing::ExitedWithCode(88), "num_slice_groups_minus1 8 too large");
  free_nalu(n);
}

TEST_F(Parset, ReservedBitsAreIgnored)
{
  SpsFields f;
  std::vector<uint8_t> rbsp = sps_rbsp(f);
  rbsp[1] |= 0x0f;   // reserved_zero_4bits set, as later editions' constraint flags may be
  SequenceParameterSet sps{};
  read_sps_rbsp(partition(rbsp), &sps);
  EXPECT_EQ(sps.Valid, 1);
  EXPECT_EQ(sps.level_idc, 30u);
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 10u);
}

// Activation needs the slice, the picture store and an output file.
class Activation : public ControlTest {
protected:
  char out_[64] = "/tmp/trelis_act_XXXXXX";
  void SetUp() override
  {
    ControlTest::SetUp();
    output_fd = mkstemp(out_);
    reference_fd = -1;
    malloc_slice(inp, img);
    init_reference_planes(img);
    init_out_buffer();
  }
  void TearDown() override
  {
    flush_dpb();
    free_dpb();
    free_out_buffer();
    release_global_buffers();
    release_slice(inp, img);
    close(output_fd);
    unlink(out_);
    ControlTest::TearDown();
  }
};

TEST_F(Activation, ResentParameterSets)
{
  SpsFields f;
  store_sps(f);
  store_pps(PpsFields());
  use_parameter_sets(0);
  finish_sps_activation();
  ASSERT_EQ(active_sps, &sps_table[0]);
  EXPECT_EQ(dpb.init_done, 1);
  EXPECT_EQ(img->width, 176);
  EXPECT_EQ(img->height, 144);
  EXPECT_EQ(img->width_cr, 88);
  EXPECT_EQ(img->MaxFrameNum, 16);
  EXPECT_EQ(nal_startcode_follows, uvlc_startcode_follows);

  // The same content again: stored, still active.
  store_sps(f);
  EXPECT_EQ(active_sps, &sps_table[0]);
  use_parameter_sets(0);
  EXPECT_EQ(img->width, 176);

  // An SPS with another id is only stored; the image state keeps the profile of the active set.
  SpsFields other = f;
  other.id = 3;
  other.profile_idc = 100;
  store_sps(other);
  EXPECT_EQ(active_sps, &sps_table[0]);
  EXPECT_EQ(img->profile_idc, 77);
  EXPECT_EQ(sps_table[3].Valid, 1);

  // Another picture size under the active id waits for the next IDR picture: a slice of a P
  // picture keeps the active content, an IDR slice applies it (buffers and store rebuilt).
  SpsFields big = f;
  big.width_mbs = 22;
  big.height_mbs = 18;
  store_sps(big);
  EXPECT_EQ(active_sps, &sps_table[0]);
  EXPECT_EQ(sps_table[0].pic_width_in_mbs_minus1, 10u);
  img->idr_flag = 0;
  use_parameter_sets(0);
  finish_sps_activation();
  EXPECT_EQ(img->width, 176);
  img->idr_flag = 1;
  use_parameter_sets(0);
  finish_sps_activation();
  EXPECT_EQ(sps_table[0].pic_width_in_mbs_minus1, 21u);
  EXPECT_EQ(img->width, 352);
  EXPECT_EQ(img->FrameSizeInMbs, 396);
  EXPECT_EQ(img->allocated_mb_count, 396);

  // A PPS re-sent with other content takes effect with the next picture (none is under way
  // here); CABAC installs the CABAC readers.
  PpsFields cabac;
  cabac.cabac = 1;
  store_pps(cabac);
  EXPECT_EQ(pps_table[0].entropy_coding_mode_flag, 0);
  use_parameter_sets(0);
  EXPECT_EQ(active_pps->entropy_coding_mode_flag, 1);
  EXPECT_EQ(nal_startcode_follows, cabac_startcode_follows);
  EXPECT_EQ(img->currentSlice->partArr[2].read_element, cabac_read_syntax_element);
}

TEST_F(Activation, MissingSetsAndBadOrderCountTypeAreFatal)
{
  // A slice naming a set that was never received says which.
  EXPECT_EXIT(use_parameter_sets(5), ::testing::ExitedWithCode(244),
              "refers to picture parameter set 5, which has not been received");
  PpsFields p;
  p.sps_id = 1;
  store_pps(p);
  EXPECT_EXIT(use_parameter_sets(0), ::testing::ExitedWithCode(244),
              "Picture parameter set 0 refers to sequence parameter set 1, which has not been received");
  SpsFields f;
  f.poc_type = 3;
  store_sps(f);
  store_pps(PpsFields());
  EXPECT_EXIT(use_parameter_sets(0), ::testing::ExitedWithCode(24), "pic_order_cnt_type != 1");
}

TEST_F(Activation, UnsafeSizesAreRefused)
{
  // Refused as the set is read, before it is stored or anything is sized from it.
  SpsFields f;
  f.width_mbs = 2000;
  EXPECT_EXIT(store_sps(f), ::testing::ExitedWithCode(244), "unsupported picture size");
  SpsFields c;
  c.crop = 1;
  c.crop_bottom = 72;   // 144 rows cropped away
  EXPECT_EXIT(store_sps(c), ::testing::ExitedWithCode(244), "unsupported frame cropping");
  struct Case {
    const char *field;
    SpsFields f;
    const char *message;
  } cases[] = {
      {"bit depth", {100, 30, 0, 1, 7, 0}, "bit_depth_luma_minus8 7 is outside the range 0 to 6"},
      {"chroma bit depth", {100, 30, 0, 1, 0, 9}, "bit_depth_chroma_minus8 9 is outside the range 0 to 6"},
      {"chroma format", {100, 30, 0, 4}, "chroma_format_idc 4 is outside the range 0 to 3"},
      {"frame_num", {77, 30, 0, 1, 0, 0, 13}, "log2_max_frame_num_minus4 13 is outside the range 0 to 12"},
      {"order count", {77, 30, 0, 1, 0, 0, 0, 0, 13}, "log2_max_pic_order_cnt_lsb_minus4 13 is outside"},
      {"references", {77, 30, 0, 1, 0, 0, 0, 0, 2, 17}, "num_ref_frames 17 is outside the range 0 to 16"},
  };
  for (const Case &k : cases)
    EXPECT_EXIT(store_sps(k.f), ::testing::ExitedWithCode(88), k.message) << k.field;
  // Over an earlier set of the same id as well: the earlier one stays.
  store_sps(SpsFields());
  EXPECT_EXIT(store_sps(cases[0].f), ::testing::ExitedWithCode(88), cases[0].message);
  // PPS values the slices compute with, likewise.
  struct PpsCase {
    PpsFields f;
    const char *message;
  } pps_cases[] = {
      {{0, 0, 0, 0, 32}, "Picture parameter set 0: num_ref_idx_l0_active_minus1 32 is outside the range 0 to 31"},
      {{0, 0, 0, 0, 0, 0, 0, 3}, "weighted_bipred_idc 3 is outside the range 0 to 2"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 26}, "pic_init_qp_minus26 26 is outside the range -62 to 25"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 13}, "chroma_qp_index_offset 13 is outside the range -12 to 12"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, -100000}, "chroma_qp_index_offset -100000 is outside"},
  };
  for (const PpsCase &k : pps_cases)
    EXPECT_EXIT(store_pps(k.f), ::testing::ExitedWithCode(88), k.message) << k.message;
  // A profile whose syntax this decoder does not read is refused by name.
  SpsFields high444;
  high444.profile_idc = 244;
  EXPECT_EXIT(store_sps(high444), ::testing::ExitedWithCode(244), "profile_idc 244 is not supported");
}

// The extra colour planes of profile 166 are the colour planes at luma size, so they need 4:4:4;
// with the residue colour transform the macroblock layer would combine residuals that the
// planes' passes never keep (and stores an earlier macroblock left): both are refused when the
// set becomes active, before any macroblock.
TEST_F(Activation, Profile166NeedsFourFourFourWithoutTheResidueTransform)
{
  SpsFields f;
  f.profile_idc = 166;
  f.chroma_format_idc = 3;
  f.residue_transform = 1;
  // Refused as the set is read.
  EXPECT_EXIT(store_sps(f), ::testing::ExitedWithCode(244),
              "Sequence parameter set 0: unsupported residue colour transform in profile 166");
  f.chroma_format_idc = 1;
  f.residue_transform = 0;
  EXPECT_EXIT(store_sps(f), ::testing::ExitedWithCode(244),
              "unsupported profile 166 with a chroma format other than 4:4:4");
  // The transform alone (profile 144) and profile 166 alone are accepted; each new set of the
  // active id comes with an IDR picture.
  store_pps(PpsFields());
  img->idr_flag = 1;
  for (int profile : {144, 166}) {
    SpsFields g;
    g.profile_idc = profile;
    g.chroma_format_idc = 3;
    g.residue_transform = profile == 144;
    store_sps(g);
    use_parameter_sets(0);
    finish_sps_activation();
    EXPECT_EQ(active_sps->profile_idc, (unsigned)profile);
    EXPECT_EQ(img->residue_transform_flag, profile == 144);
  }
}

}  // namespace
