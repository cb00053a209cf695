/*
 * Builds slice headers bit by bit, runs them through the header reader and compares the fields it
 * leaves in img and in the current slice. The fixture points the active parameter sets at its own
 * sps_ and pps_, so a test first adjusts these, then writes bits that fit them, then calls read().
 * Bits that do not fit shift the later fields, which is why tests also check values near the end
 * of the header or the final bit offset. Refused headers run as death tests that expect an exit
 * code and a message.
 */
#include "control_test_support.h"
#include "header.h"
#include "trelis.h"

namespace {

// Slice headers read against hand-made parameter sets.
class SliceHeader : public ControlTest {
protected:
  SequenceParameterSet sps_{};
  PictureParameterSet pps_{};
  int **weights_[2];
  void SetUp() override
  {
    ControlTest::SetUp();
    malloc_slice(inp, img);
    sps_.Valid = 1;
    sps_.chroma_format_idc = 1;
    // Sets the field widths the tests write by hand: frame_num takes 0 + 4 = 4 bits and, below,
    // the lsb takes 2 + 4 = 6.
    sps_.log2_max_frame_num_minus4 = 0;
    sps_.pic_order_cnt_type = 0;
    sps_.log2_max_pic_order_cnt_lsb_minus4 = 2;
    sps_.frame_mbs_only_flag = 1;
    sps_.pic_width_in_mbs_minus1 = 10;
    sps_.pic_height_in_map_units_minus1 = 8;
    pps_.Valid = 1;
    // Makes the deblocking idc and its offsets part of the header; the bit strings that carry them
    // rely on this flag.
    pps_.deblocking_filter_control_present_flag = 1;
    active_sps = &sps_;
    active_pps = &pps_;
    img->PicWidthInMbs = 11;
    img->FrameHeightInMbs = 9;
    // Indexed by list, reference and colour component. TearDown must pass the same first
    // dimension, 2 here and 6 for the offsets.
    get_mem3Dint(&img->wp_weights, 2, 32, 3);
    get_mem3Dint(&img->wp_offsets, 6, 32, 3);
  }
  void TearDown() override
  {
    free_mem3Dint(img->wp_weights, 2);
    free_mem3Dint(img->wp_offsets, 6);
    free_mmco_list(&img->dec_ref_pic_marking_buffer);
    release_slice(inp, img);
    // The parameter sets are members of the fixture, so the globals must not outlive it.
    active_sps = nullptr;
    active_pps = nullptr;
    ControlTest::TearDown();
  }
  // The IDR flag and the reference idc belong to the NAL unit header, not to these bits, so the
  // caller supplies them. They decide whether idr_pic_id and the marking syntax are expected.
  void read(const Bits &b, int idr, int ref_idc)
  {
    Bitstream *bs = img->currentSlice->partArr[0].bitstream;
    memcpy(bs->streamBuffer, b.bytes.data(), b.bytes.size());
    bs->bitstream_length = bs->code_len = (int)b.bytes.size();
    bs->bit_offset = 0;
    img->idr_flag = idr;
    img->nal_reference_idc = ref_idc;
    // The second call goes on at the bit where the first stopped, so the order is fixed.
    read_slice_header_first_part();
    read_slice_header_rest();
  }
  int bit_offset() { return img->currentSlice->partArr[0].bitstream->bit_offset; }
};

TEST_F(SliceHeader, IdrIntraSlice)
{
  Bits b;
  b.ue(0).ue(7).ue(0).u(4, 0).ue(3).u(6, 0);   // first_mb, I (7), pps, frame_num, idr_pic_id, lsb
  b.u(1, 0).u(1, 1);                           // no_output_of_prior_pics, long_term_reference
  b.se(-2).ue(1);                              // slice_qp_delta, deblocking idc 1: no offsets
  // Taken before trailing() adds its bits, so it can be compared exactly with the reader's final
  // offset.
  int header_bits = b.bit_count;
  b.trailing();
  read(b, 1, 3);
  EXPECT_EQ(img->type, I_SLICE);
  EXPECT_EQ(img->currentSlice->slice_type, I_SLICE);
  EXPECT_EQ(img->idr_pic_id, 3);
  EXPECT_EQ(img->long_term_reference_flag, 1);
  // 26 + pic_init_qp_minus26 (0) + slice_qp_delta (-2) = 24.
  EXPECT_EQ(img->qp, 24);
  EXPECT_EQ(img->currentSlice->slice_qp_delta, -2);
  EXPECT_EQ(img->currentSlice->disable_deblocking_filter_idc, 1);
  EXPECT_EQ(img->currentSlice->alpha_c0_offset, 0);
  EXPECT_EQ(img->num_ref_idx_active[1], 0);
  EXPECT_EQ(img->PicSizeInMbs, 99);
  EXPECT_EQ(img->last_frame_num, 0);
  EXPECT_EQ(bit_offset(), header_bits);
}

TEST_F(SliceHeader, PSliceWithReorderingMarkingAndDeblockingOffsets)
{
  pps_.num_ref_idx_l1_active_minus1 = 3;
  Bits b;
  b.ue(5).ue(0).ue(0).u(4, 3).u(6, 6);   // first_mb 5, P, frame_num 3, lsb 6
  b.u(1, 1).ue(2);                       // override: 3 references
  b.u(1, 1).ue(0).ue(1).ue(2).ue(4).ue(3);   // reordering: (0, 1), (2, lt 4), end
  b.u(1, 1).ue(1).ue(0).ue(5).ue(0);     // adaptive marking: 1 (diff 0), 5, 0
  b.se(3).ue(2).se(-2).se(3).trailing(); // qp delta, idc 2 with offsets
  read(b, 0, 2);
  EXPECT_EQ(img->type, P_SLICE);
  EXPECT_EQ(img->currentSlice->start_mb_nr, 5);
  EXPECT_EQ(img->frame_num, 3);
  EXPECT_EQ(img->pic_order_cnt_lsb, 6);
  EXPECT_EQ(img->num_ref_idx_active[0], 3);
  EXPECT_EQ(img->num_ref_idx_active[1], 0);   // P slice: list 1 unused whatever the PPS says
  Slice *s = img->currentSlice;
  EXPECT_EQ(s->ref_pic_list_reordering_flag_l0, 1);
  EXPECT_EQ(s->remapping_of_pic_nums_idc_l0[0], 0);
  EXPECT_EQ(s->abs_diff_pic_num_minus1_l0[0], 1);
  EXPECT_EQ(s->remapping_of_pic_nums_idc_l0[1], 2);
  EXPECT_EQ(s->long_term_pic_idx_l0[1], 4);
  EXPECT_EQ(s->remapping_of_pic_nums_idc_l0[2], 3);
  // Commands are linked in stream order, and the closing 0 is kept as the last node.
  MmcoCommand *m = img->dec_ref_pic_marking_buffer;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->memory_management_control_operation, 1);
  ASSERT_NE(m->next, nullptr);
  EXPECT_EQ(m->next->memory_management_control_operation, 5);
  ASSERT_NE(m->next->next, nullptr);
  EXPECT_EQ(m->next->next->memory_management_control_operation, 0);
  EXPECT_EQ(m->next->next->next, nullptr);
  EXPECT_EQ(img->qp, 29);
  EXPECT_EQ(s->disable_deblocking_filter_idc, 2);
  // The stream carries half the offset: -2 becomes -4, and 3 becomes 6.
  EXPECT_EQ(s->alpha_c0_offset, -4);
  EXPECT_EQ(s->beta_offset, 6);
}

// pred_weight_table of a P slice with two references; monochrome streams carry no chroma
// denominator, flags or weights.
static Bits weighted_p_slice(bool chroma)
{
  Bits b;
  // Slice type 5 means P, as 0 does; the override then codes 1 for two references, and no
  // reordering follows.
  b.ue(0).ue(5).ue(0).u(4, 1).u(6, 2).u(1, 1).ue(1).u(1, 0);
  b.ue(5);
  if (chroma)
    b.ue(3);
  // Reference 0 has explicit weights: luma 40 with offset -3, then, if chroma is present, 7 with 1
  // and 9 with -1.
  b.u(1, 1).se(40).se(-3);
  if (chroma)
    b.u(1, 1).se(7).se(1).se(9).se(-1);
  // Reference 1 clears its flags and so gets the default weights, 1 << 5 = 32 for luma and 1 << 3
  // = 8 for chroma.
  b.u(1, 0);
  if (chroma)
    b.u(1, 0);
  b.u(1, 0);               // adaptive_ref_pic_buffering_flag
  b.se(-4).ue(0).se(1).se(-1).trailing();
  return b;
}

TEST_F(SliceHeader, WeightTableOf420Stream)
{
  pps_.weighted_pred_flag = 1;
  read(weighted_p_slice(true), 0, 1);
  EXPECT_EQ(img->apply_weights, 1);
  EXPECT_EQ(img->luma_log2_weight_denom, 5);
  EXPECT_EQ(img->chroma_log2_weight_denom, 3);
  // Half of the luma denominator: 1 << (5 - 1) = 16.
  EXPECT_EQ(img->wp_round_luma, 16);
  EXPECT_EQ(img->wp_weights[0][0][0], 40);
  EXPECT_EQ(img->wp_offsets[0][0][0], -3);
  EXPECT_EQ(img->wp_weights[0][0][1], 7);
  EXPECT_EQ(img->wp_offsets[0][0][2], -1);
  EXPECT_EQ(img->wp_weights[0][1][0], 32);
  EXPECT_EQ(img->wp_weights[0][1][2], 8);
  EXPECT_EQ(img->qp, 22);
  EXPECT_EQ(img->currentSlice->alpha_c0_offset, 2);
  EXPECT_EQ(img->currentSlice->beta_offset, -2);
}

TEST_F(SliceHeader, WeightTableOfMonochromeStreamHasNoChromaPart)
{
  sps_.chroma_format_idc = 0;
  pps_.weighted_pred_flag = 1;
  read(weighted_p_slice(false), 0, 1);
  EXPECT_EQ(img->luma_log2_weight_denom, 5);
  EXPECT_EQ(img->wp_weights[0][0][0], 40);
  EXPECT_EQ(img->wp_offsets[0][0][0], -3);
  EXPECT_EQ(img->wp_weights[0][1][0], 32);
  // The values after the table come out right only when no chroma bits were read.
  EXPECT_EQ(img->qp, 22);
  EXPECT_EQ(img->currentSlice->disable_deblocking_filter_idc, 0);
  EXPECT_EQ(img->currentSlice->alpha_c0_offset, 2);
  EXPECT_EQ(img->currentSlice->beta_offset, -2);
}

TEST_F(SliceHeader, BSliceListOneAndPocDelta)
{
  pps_.pic_order_present_flag = 1;
  pps_.num_ref_idx_l1_active_minus1 = 1;
  Bits b;
  b.ue(0).ue(1).ue(0).u(4, 2).u(6, 4).se(-1);   // B, delta_pic_order_cnt_bottom -1
  b.u(1, 1).u(1, 0);                            // direct spatial, no override
  b.u(1, 0).u(1, 0);                            // no reordering in either list
  b.se(0).ue(0).se(0).se(0).trailing();
  read(b, 0, 0);
  EXPECT_EQ(img->type, B_SLICE);
  EXPECT_EQ(img->direct_spatial_mv_pred_flag, 1);
  EXPECT_EQ(img->delta_pic_order_cnt_bottom, -1);
  // Without an override the list sizes come from the parameter set: 0 + 1 and 1 + 1.
  EXPECT_EQ(img->num_ref_idx_active[0], 1);
  EXPECT_EQ(img->num_ref_idx_active[1], 2);
  // With a reference idc of 0 the header holds no marking syntax, so no command list is built.
  EXPECT_EQ(img->dec_ref_pic_marking_buffer, nullptr);
}

TEST_F(SliceHeader, BadValuesAreRefused)
{
  {
    Bits b;   // IDR with frame_num 2
    b.ue(0).ue(7).ue(0).u(4, 2).ue(0).u(6, 0).u(1, 0).u(1, 0).se(0).ue(0).se(0).se(0).trailing();
    // Exit statuses keep 8 bits: -1020 & 0xff is 4. The death test reads in a child process, so
    // img here stays unchanged for the next block.
    EXPECT_EXIT(read(b, 1, 3), ::testing::ExitedWithCode(-1020 & 0xff), "frame_num != 0 in idr pix");
  }
  {
    Bits b;   // first_mb_in_slice 99 in a picture of 99 macroblocks
    b.ue(99).ue(7).ue(0).u(4, 1).u(6, 0).u(1, 0).se(0).ue(0).se(0).se(0).trailing();
    EXPECT_EXIT(read(b, 0, 1), ::testing::ExitedWithCode(88), "Invalid first_mb_in_slice 99");
  }
  {
    Bits b;   // 33 references
    b.ue(0).ue(0).ue(0).u(4, 1).u(6, 0).u(1, 1).ue(32).trailing();
    EXPECT_EXIT(read(b, 0, 1), ::testing::ExitedWithCode(88), "Invalid num_ref_idx_l0_active_minus1 32");
  }
  {
    Bits b;   // QP 26 + 30
    b.ue(0).ue(7).ue(0).u(4, 1).u(6, 0).u(1, 0).se(30).ue(0).se(0).se(0).trailing();
    EXPECT_EXIT(read(b, 0, 1), ::testing::ExitedWithCode(88), "Invalid slice QP 56");
  }
  {
    Bits b;   // five reordering commands for a list of one reference
    // No override, then the reordering flag. None of the five commands is the closing idc 3, so
    // the count has to stop the loop.
    b.ue(0).ue(0).ue(0).u(4, 1).u(6, 0).u(1, 0).u(1, 1);
    for (int i = 0; i < 5; i++)
      b.ue(0).ue(0);
    b.trailing();
    EXPECT_EXIT(read(b, 0, 1), ::testing::ExitedWithCode(88), "Too many ref_pic_list_reordering commands");
  }
}

TEST(SliceHeaderHelpers, CeilLog2)
{
  EXPECT_EQ(ceil_log2(1), 0);
  EXPECT_EQ(ceil_log2(2), 1);
  EXPECT_EQ(ceil_log2(3), 2);
  EXPECT_EQ(ceil_log2(4), 2);
  EXPECT_EQ(ceil_log2(5), 3);
  // 2^6 = 64 is too small and 2^7 = 128 is enough, while an exact power such as 4 is not rounded
  // up.
  EXPECT_EQ(ceil_log2(100), 7);
}

}  // namespace

// The change rate of map types 3 to 5 sizes slice_group_change_cycle; a rate beyond the
// picture and a cycle beyond Ceil(PicSizeInMapUnits / rate) are refused.
TEST_F(SliceHeader, SliceGroupChangeCycle)
{
  // For valid rates, bits is ceil_log2(Ceil(99 / rate) + 1): a rate of 10 gives ceil_log2(11) = 4.
  // Four bits can also hold 11, so the range needs a check of its own.
  struct Case {
    unsigned rate_minus1, cycle;
    int bits;
    bool valid;
  } cases[] = {
      {0, 99, 7, true},   {0, 100, 7, false},  // 99 units: 7 bits, cycles up to 99
      {9, 10, 4, true},   {9, 11, 4, false},   // Ceil(99 / 10) = 10
      {98, 1, 1, true},   {99, 0, 1, false},   // a rate of the whole picture; one beyond it
      {4294967295u, 0, 1, false},              // a rate whose + 1 is 0 in 32 bits
  };
  // The header carries the cycle only with more than one group and a map type from 3 to 5.
  pps_.num_slice_groups_minus1 = 1;
  pps_.slice_group_map_type = 4;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate_minus1) + " " + std::to_string(c.cycle));
    pps_.slice_group_change_rate_minus1 = c.rate_minus1;
    Bits b;
    b.ue(0).ue(7).ue(0).u(4, 0).ue(0).u(6, 0).u(1, 0).u(1, 0).se(0).ue(1);  // IDR I slice
    // The cycle ends the header, so the offset check below proves that its width was derived
    // correctly.
    b.u(c.bits, c.cycle);
    const int header_bits = b.bit_count;
    b.trailing();
    if (c.valid) {
      read(b, 1, 3);
      EXPECT_EQ(img->slice_group_change_cycle, (int)c.cycle);
      EXPECT_EQ(bit_offset(), header_bits);
    } else {
      // The pattern is the common start of the rate's and the cycle's names, so it fits a refusal
      // of either.
      EXPECT_EXIT(read(b, 1, 3), testing::ExitedWithCode(88), "slice_group_change");
    }
  }
}
