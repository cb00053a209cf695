// Slice headers and partition headers, parsed back with the standard's slice_header() syntax
// against the parameter sets in force.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bitstream_test_util.h"
#include "global.h"
#include "header.h"
#include "mbuffer.h"
#include "nal.h"
#include "parset.h"
#include "slice.h"

namespace {

// The fields of a slice header as a decoder reads them.
struct ParsedHeader {
  // A value of -1 tells that the field was not in the header, so tests can check absence too.
  // Fields that start at 0 are those where a test does not tell absence from zero.
  int first_mb_in_slice = -1, slice_type = -1, pps_id = -1, frame_num = -1;
  int field_pic_flag = 0, bottom_field_flag = 0, idr_pic_id = -1;
  int poc_lsb = -1, delta_poc_bottom = 0, delta_poc[2] = {0, 0};
  int redundant_pic_cnt = -1, direct_spatial = -1, override = -1;
  int num_ref_idx_active[2] = {-1, -1};
  int reorder_l0 = -1, reorder_l1 = -1;
  // Flattened in syntax order: each idc followed by its value, and the closing 3 without one.
  std::vector<int> reorder_cmds[2];
  int luma_denom = -1, chroma_denom = -1;
  std::vector<int> weights[2];  // every weight/offset/flag value in syntax order
  int no_output_of_prior_pics = -1, long_term_reference = -1, adaptive = -1;
  std::vector<int> mmco;
  int cabac_init_idc = -1, slice_qp_delta = 0, sp_for_switch = -1, slice_qs_delta = 0;
  int disable_deblocking = -1, alpha = 0, beta = 0;
  int slice_group_change_cycle = -1;
  int slice_id = -1;
};

// Reads the fields in the order of the syntax. Nearly every condition depends on the active
// parameter sets or on a field read earlier, so a writer that adds or omits one field shifts all
// that follows. The sets must still be those the header was written with.
ParsedHeader parse_slice_header(TestBitReader &r, bool idr, int nal_ref_idc, bool partition_a)
{
  SequenceParameterSet *sps = active_sps;
  PictureParameterSet *pps = active_pps;
  ParsedHeader h;
  h.first_mb_in_slice = r.ue();
  h.slice_type = r.ue();
  int type = h.slice_type % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  h.pps_id = r.ue();
  h.frame_num = r.u(sps->log2_max_frame_num_minus4 + 4);
  if (!sps->frame_mbs_only_flag) {
    h.field_pic_flag = r.u1();
    if (h.field_pic_flag)
      h.bottom_field_flag = r.u1();
  }
  if (idr)
    h.idr_pic_id = r.ue();
  if (sps->pic_order_cnt_type == 0) {
    h.poc_lsb = r.u(sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
    // A field has just one order count, so the bottom field's difference exists only for frames.
    if (pps->pic_order_present_flag && !h.field_pic_flag)
      h.delta_poc_bottom = r.se();
  }
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    h.delta_poc[0] = r.se();
    if (pps->pic_order_present_flag && !h.field_pic_flag)
      h.delta_poc[1] = r.se();
  }
  if (pps->redundant_pic_cnt_present_flag)
    h.redundant_pic_cnt = r.ue();
  if (type == 1)
    h.direct_spatial = r.u1();
  // The counts of the picture parameter set hold unless the slice overrides them. They must be
  // settled before the weight table, which has one entry for each active reference.
  h.num_ref_idx_active[0] = pps->num_ref_idx_l0_active_minus1 + 1;
  h.num_ref_idx_active[1] = pps->num_ref_idx_l1_active_minus1 + 1;
  if (type == 0 || type == 3 || type == 1) {
    h.override = r.u1();
    if (h.override) {
      h.num_ref_idx_active[0] = r.ue() + 1;
      if (type == 1)
        h.num_ref_idx_active[1] = r.ue() + 1;
    }
  }
  // ref_pic_list_reordering()
  for (int list = 0; list < 2; list++) {
    if ((list == 0 && type != 2 && type != 4) || (list == 1 && type == 1)) {
      int flag = r.u1();
      (list == 0 ? h.reorder_l0 : h.reorder_l1) = flag;
      if (flag) {
        int idc;
        do {
          idc = r.ue();
          h.reorder_cmds[list].push_back(idc);
          if (idc == 0 || idc == 1 || idc == 2)
            h.reorder_cmds[list].push_back(r.ue());
        } while (idc != 3 && !r.overrun);
      }
    }
  }
  // pred_weight_table()
  if ((pps->weighted_pred_flag && (type == 0 || type == 3)) || (pps->weighted_bipred_idc == 1 && type == 1)) {
    int chroma_array_type = sps->chroma_format_idc;
    h.luma_denom = r.ue();
    if (chroma_array_type != 0)
      h.chroma_denom = r.ue();
    for (int list = 0; list < (type == 1 ? 2 : 1); list++)
      for (int i = 0; i < h.num_ref_idx_active[list]; i++) {
        int f = r.u1();
        h.weights[list].push_back(f);
        // A flag of 0 carries no values: the reference then uses the default weight. With the flag
        // set, weight and offset follow for luma, and two such pairs for chroma.
        if (f) {
          h.weights[list].push_back(r.se());
          h.weights[list].push_back(r.se());
        }
        if (chroma_array_type != 0) {
          int cf = r.u1();
          h.weights[list].push_back(cf);
          if (cf)
            for (int j = 0; j < 4; j++)
              h.weights[list].push_back(r.se());
        }
      }
  }
  // dec_ref_pic_marking()
  if (nal_ref_idc != 0) {
    if (idr) {
      h.no_output_of_prior_pics = r.u1();
      h.long_term_reference = r.u1();
    } else {
      h.adaptive = r.u1();
      if (h.adaptive) {
        int op;
        do {
          op = r.ue();
          h.mmco.push_back(op);
          // Operation 3 takes two operands, first the picture number difference and then the
          // long-term index, which is why it appears in two of these conditions. Operation 5 has
          // none, and 0 closes the list.
          if (op == 1 || op == 3)
            h.mmco.push_back(r.ue());
          if (op == 2)
            h.mmco.push_back(r.ue());
          if (op == 3 || op == 6)
            h.mmco.push_back(r.ue());
          if (op == 4)
            h.mmco.push_back(r.ue());
        } while (op != 0 && !r.overrun);
      }
    }
  }
  if (pps->entropy_coding_mode_flag && type != 2 && type != 4)
    h.cabac_init_idc = r.ue();
  h.slice_qp_delta = r.se();
  if (type == 3 || type == 4) {
    if (type == 3)
      h.sp_for_switch = r.u1();
    h.slice_qs_delta = r.se();
  }
  if (pps->deblocking_filter_control_present_flag) {
    h.disable_deblocking = r.ue();
    // With the filter switched off (1) no offsets are coded.
    if (h.disable_deblocking != 1) {
      h.alpha = r.se();
      h.beta = r.se();
    }
  }
  // Only map types 3 to 5 change from picture to picture and need a cycle.
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
    int size = (sps->pic_width_in_mbs_minus1 + 1) * (sps->pic_height_in_map_units_minus1 + 1);
    int rate = pps->slice_group_change_rate_minus1 + 1;
    int bits = 0;
    // Finds the width in whole numbers. For 99 units at rate 1, 63 is too small and 127 is enough:
    // 7 bits. At rate 3, 31 x 3 = 93 falls short and 63 x 3 is enough: 6 bits.
    while (((1 << bits) - 1) * rate < size)  // Ceil(Log2(size / rate + 1))
      bits++;
    h.slice_group_change_cycle = r.u(bits);
  }
  if (partition_a)
    h.slice_id = r.ue();
  return h;
}

// Fixture for a picture of 176 x 144, which is 11 x 9 = 99 macroblocks. A test sets its
// configuration, calls start_slice, changes what the slice set-up would overwrite, and then lets
// write_and_parse write the header and read it back.
class SliceHeaderTest : public testing::Test {
 protected:
  Picture picture;
  // The program's table shape: 6 lists of 32 references.
  int weights[6][32][3], offsets[6][32][3];
  // The program reaches its tables through three levels of pointers, so the plain arrays need rows
  // and lists of pointers in front of them.
  int *weight_rows[6][32], *offset_rows[6][32];
  int **weight_lists[6], **offset_lists[6];

  void SetUp() override
  {
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(&picture, 0, sizeof picture);
    input->ProfileIDC = 77;
    input->LevelIDC = 30;
    input->SourceWidth = 176;
    input->SourceHeight = 144;
    input->YUVFormat = 1;
    input->BitDepthLuma = input->BitDepthChroma = 8;
    input->NumberReferenceFrames = 2;
    input->PicOrderCntType = 0;
    log2_max_frame_num_minus4 = 0;
    // The order count's low part takes 2 + 4 = 6 bits, so it wraps at 64.
    log2_max_pic_order_cnt_lsb_minus4 = 2;
    img->yuv_format = 1;
    img->bitdepth_luma = img->bitdepth_chroma = 8;
    img->PicWidthInMbs = 11;
    img->FrameHeightInMbs = img->PicHeightInMapUnits = 9;
    img->FrameSizeInMbs = img->PicSizeInMbs = 99;
    img->currentPicture = &picture;
    for (int l = 0; l < 6; l++) {
      for (int i = 0; i < 32; i++) {
        weight_rows[l][i] = weights[l][i];
        offset_rows[l][i] = offsets[l][i];
        for (int c = 0; c < 3; c++) {
          // With a denominator of 5, weight 32 = 1 << 5 and offset 0 leave the prediction
          // unchanged. Such entries are written as a flag of 0.
          weights[l][i][c] = 32;
          offsets[l][i][c] = 0;
        }
      }
      weight_lists[l] = weight_rows[l];
      offset_lists[l] = offset_rows[l];
    }
    wp_weight = weight_lists;
    wp_offset = offset_lists;
    luma_log2_weight_denom = 5;
    chroma_log2_weight_denom = 5;
  }
  void TearDown() override
  {
    free_picture_slices(&picture);
    // A test that ends before start_slice has no sets to free.
    if (active_sps)
      free_parameter_sets();
    // These globals point into the fixture, and the marking buffer may point to a test's local
    // commands; both are gone after the test.
    wp_weight = wp_offset = NULL;
    img->dec_ref_pic_marking_buffer = NULL;
  }
  // Builds the parameter sets and a slice of the given type; call after configuring.
  void start_slice(int type, bool idr)
  {
    // Type and IDR flag come before prepare_slice, which picks partitions and lists by them, and
    // the parameter sets before it as well.
    img->type = type;
    picture.idr_flag = idr;
    generate_parameter_sets();
    img->qp = 28;
    prepare_slice(img->current_mb_nr);
    // No reference frames are stored, so the slice set-up finds empty lists. The counts are set to
    // the defaults of the picture parameter set, so a header has no override unless a test changes
    // them.
    img->num_ref_idx_active[0] = active_pps->num_ref_idx_l0_active_minus1 + 1;
    img->num_ref_idx_active[1] = active_pps->num_ref_idx_l1_active_minus1 + 1;
  }
  Bitstream *stream(int part = 0) { return img->currentSlice->partArr[part].bitstream; }
  // Writes the header and parses it back; the parse must use exactly the bits written.
  ParsedHeader write_and_parse()
  {
    int bits = write_slice_header();
    Bitstream *bs = stream();
    // Whole bytes plus the bits used in the pending one: 3 bytes with 5 bits to go make 24 + 3 =
    // 27 bits.
    EXPECT_EQ(bits, bs->byte_count * 8 + 8 - bs->bits_to_go);
    std::vector<byte> data(bs->streamBuffer, bs->streamBuffer + bs->byte_count);
    // The pending byte holds its bits at the low end. They are shifted to the top, where the
    // reader starts: 101 with 5 bits to go becomes 10100000.
    if (bs->bits_to_go < 8)
      data.push_back((byte)(bs->pending_byte << bs->bits_to_go));
    TestBitReader r(data);
    // slice_id belongs only to a partitioned slice, and an IDR picture is not partitioned even
    // when the mode is on.
    ParsedHeader h = parse_slice_header(r, picture.idr_flag, img->nal_reference_idc,
                                        input->PartitionMode && !picture.idr_flag);
    EXPECT_FALSE(r.overrun);
    // Catches a field that is missing or too many even when all the values compared by a test
    // happen to agree.
    EXPECT_EQ(r.pos, (size_t)bits) << "the parse read a different number of bits";
    return h;
  }
};

}  // namespace

TEST_F(SliceHeaderTest, IdrPicture)
{
  img->nal_reference_idc = 1;
  img->number = 3;
  img->frame_num = 0;
  // 70 & 63 = 6 is what fits.
  img->toppoc = 70;  // lsb masked to 6 bits
  img->long_term_reference_flag = 1;
  start_slice(I_SLICE, true);
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.first_mb_in_slice, 0);
  EXPECT_EQ(h.slice_type, 7);
  EXPECT_EQ(h.pps_id, 0);
  EXPECT_EQ(h.idr_pic_id, 1);  // odd number
  EXPECT_EQ(h.poc_lsb, 70 & 63);
  EXPECT_EQ(h.reorder_l0, -1);  // no reordering syntax in I slices
  EXPECT_EQ(h.no_output_of_prior_pics, 0);
  EXPECT_EQ(h.long_term_reference, 1);
  // The difference is taken from 26: 28 - 26 = 2.
  EXPECT_EQ(h.slice_qp_delta, 2);
  EXPECT_EQ(h.redundant_pic_cnt, -1);

  // IDR pictures that follow each other need different ids, so the id follows the parity of the
  // picture number.
  img->number = 4;
  free_picture_slices(&picture);
  picture.slice_count = 0;
  // start_slice generates the parameter sets anew, so the old ones are freed before every second
  // start in a test, together with the slice records.
  free_parameter_sets();
  start_slice(I_SLICE, true);
  EXPECT_EQ(write_and_parse().idr_pic_id, 0);
}

TEST_F(SliceHeaderTest, PSliceListSizeOverride)
{
  img->nal_reference_idc = 1;
  img->frame_num = 5;
  img->current_mb_nr = 33;
  start_slice(P_SLICE, false);
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.first_mb_in_slice, 33);
  EXPECT_EQ(h.slice_type, 5);
  EXPECT_EQ(h.frame_num, 5);
  EXPECT_EQ(h.override, 0);
  // Both references of the configuration are active, which matches the parameter set and needs no
  // override.
  EXPECT_EQ(h.num_ref_idx_active[0], 2);
  EXPECT_EQ(h.reorder_l0, 0);
  EXPECT_EQ(h.adaptive, 0);

  free_picture_slices(&picture);
  picture.slice_count = 0;
  free_parameter_sets();
  start_slice(P_SLICE, false);
  // Has to come after start_slice, which resets the count to the default of 2.
  img->num_ref_idx_active[0] = 1;
  h = write_and_parse();
  EXPECT_EQ(h.override, 1);
  EXPECT_EQ(h.num_ref_idx_active[0], 1);
}

TEST_F(SliceHeaderTest, MbaffFirstMacroblockIsHalved)
{
  // With frame and field macroblocks mixed, macroblocks are addressed in pairs: macroblock 22
  // opens pair 11. The 128 lines are 8 macroblock rows, so 4 rows of pairs.
  input->MbInterlace = 1;
  img->pic_order_present_flag = 1;
  img->MbaffFrameFlag = 1;
  img->current_mb_nr = 22;
  img->delta_pic_order_cnt_bottom = -1;
  img->PicHeightInMapUnits = 4;
  input->SourceHeight = 128;
  start_slice(I_SLICE, false);
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.first_mb_in_slice, 11);
  EXPECT_EQ(h.field_pic_flag, 0);
  EXPECT_EQ(h.delta_poc_bottom, -1);
}

TEST_F(SliceHeaderTest, BottomFieldWithReordering)
{
  input->PicInterlace = 1;
  input->SourceHeight = 128;
  img->pic_order_present_flag = 1;
  img->structure = BOTTOM_FIELD;
  img->toppoc = 8;
  img->bottompoc = 9;
  img->nal_reference_idc = 1;
  start_slice(P_SLICE, false);
  // The value beside the closing 3 is not written, so three commands give five numbers in the
  // header.
  int idc[3] = {0, 1, 3}, diff[3] = {4, 2, 0}, lt[3] = {0, 0, 0};
  img->currentSlice->ref_pic_list_reordering_flag_l0 = 1;
  img->currentSlice->remapping_of_pic_nums_idc_l0 = idc;
  img->currentSlice->abs_diff_pic_num_minus1_l0 = diff;
  img->currentSlice->long_term_pic_idx_l0 = lt;
  ParsedHeader h = write_and_parse();
  // The arrays are on the stack. They are detached before TearDown, so that free_picture_slices
  // does not find them in the slice.
  img->currentSlice->remapping_of_pic_nums_idc_l0 = NULL;
  img->currentSlice->abs_diff_pic_num_minus1_l0 = NULL;
  img->currentSlice->long_term_pic_idx_l0 = NULL;
  EXPECT_EQ(h.field_pic_flag, 1);
  EXPECT_EQ(h.bottom_field_flag, 1);
  // A bottom field sends its own order count, 9, not the top field's 8.
  EXPECT_EQ(h.poc_lsb, 9);
  EXPECT_EQ(h.reorder_l0, 1);
  EXPECT_EQ(h.reorder_cmds[0], (std::vector<int>{0, 4, 1, 2, 3}));
}

TEST_F(SliceHeaderTest, DeblockingOffsetsAreHalved)
{
  input->LoopFilterParametersFlag = 1;
  img->loop_filter_disable_idc = 0;
  // The header carries half of each offset, so both are even here: -6 becomes -3 and 4 becomes 2.
  img->loop_filter_alpha_c0_offset = -6;
  img->loop_filter_beta_offset = 4;
  start_slice(I_SLICE, false);
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.disable_deblocking, 0);
  EXPECT_EQ(h.alpha, -3);
  EXPECT_EQ(h.beta, 2);

  free_picture_slices(&picture);
  picture.slice_count = 0;
  free_parameter_sets();
  img->loop_filter_disable_idc = 1;
  start_slice(I_SLICE, false);
  h = write_and_parse();
  // Since the parser reads no offsets after a 1, the bit count in write_and_parse also proves that
  // none were written.
  EXPECT_EQ(h.disable_deblocking, 1);
}

TEST_F(SliceHeaderTest, SliceGroupChangeCycleBits)
{
  input->num_slice_groups_minus1 = 1;
  input->slice_group_map_type = 4;
  input->slice_group_change_rate_minus1 = 0;
  img->slice_group_change_cycle = 1;
  start_slice(I_SLICE, false);
  // Measures the field by difference: the second header has the same fields except the cycle, so
  // the lengths differ by its width alone.
  int before = write_slice_header();
  free_picture_slices(&picture);
  picture.slice_count = 0;
  free_parameter_sets();
  input->num_slice_groups_minus1 = 0;
  start_slice(I_SLICE, false);
  EXPECT_EQ(before - write_slice_header(), 7);  // Ceil(Log2(99 + 1))

  free_picture_slices(&picture);
  picture.slice_count = 0;
  free_parameter_sets();
  input->num_slice_groups_minus1 = 1;
  input->slice_group_change_rate_minus1 = 2;  // 99 / 3 + 1 = 34: 6 bits
  start_slice(I_SLICE, false);
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.slice_group_change_cycle, 1);
}

// Weighted prediction in a monochrome stream: the standard has no chroma denominator and no
// chroma weights there, and a decoder that reads the header must land on the same bit.
TEST_F(SliceHeaderTest, MonochromeWeightTableHasNoChroma)
{
  input->ProfileIDC = 100;
  input->YUVFormat = 0;
  img->yuv_format = 0;
  input->WeightedPrediction = 1;
  img->nal_reference_idc = 1;
  start_slice(P_SLICE, false);
  // Set after start_slice, because the slice set-up makes its own estimate of the weights.
  weights[0][1][0] = 40;
  offsets[0][1][0] = -3;
  weights[0][0][1] = 20;  // chroma values that a monochrome stream must not carry
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.luma_denom, 5);
  EXPECT_EQ(h.chroma_denom, -1);
  // Reference 0 keeps the default luma weight and gives a single 0; reference 1 gives the flag,
  // weight 40 and offset -3. The changed chroma weight of reference 0 leaves no trace.
  EXPECT_EQ(h.weights[0], (std::vector<int>{0, 1, 40, -3}));
  EXPECT_EQ(h.adaptive, 0);
}

TEST_F(SliceHeaderTest, ChromaWeightsWithChroma)
{
  input->WeightedPrediction = 1;
  input->WeightedBiprediction = 1;
  img->nal_reference_idc = 0;
  start_slice(B_SLICE, false);
  img->direct_spatial_mv_pred_flag = 1;
  // One active reference in each list differs from the parameter set's default, hence the
  // override, and keeps the weight lists to one entry each.
  img->num_ref_idx_active[0] = 1;
  img->num_ref_idx_active[1] = 1;
  // The table to write replaces the estimate of the slice set-up (denominator 6, no references).
  luma_log2_weight_denom = chroma_log2_weight_denom = 5;
  for (int l = 0; l < 2; l++)
    for (int c = 0; c < 3; c++)
      weights[l][0][c] = 32;
  weights[0][0][2] = 16;
  offsets[1][0][1] = 2;
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.slice_type, 6);
  EXPECT_EQ(h.direct_spatial, 1);
  EXPECT_EQ(h.override, 1);
  EXPECT_EQ(h.reorder_l1, 0);
  EXPECT_EQ(h.chroma_denom, 5);
  // Luma is at its default and gives a 0. One changed chroma component is enough to send both, so
  // the first one's 32 and 0 come along with the second one's 16 and 0.
  EXPECT_EQ(h.weights[0], (std::vector<int>{0, 1, 32, 0, 16, 0}));
  EXPECT_EQ(h.weights[1], (std::vector<int>{0, 1, 32, 2, 32, 0}));
  EXPECT_EQ(h.adaptive, -1);  // non-reference picture: no marking
}

// redundant_pic_cnt exists in a slice header exactly when the PPS announces it.
TEST_F(SliceHeaderTest, RedundantPicCntFollowsThePps)
{
  input->UseRedundantSlice = 1;
  start_slice(I_SLICE, false);
  ASSERT_EQ(active_pps->redundant_pic_cnt_present_flag, 1);
  ParsedHeader h = write_and_parse();
  // The slice belongs to the primary picture, so the count is present but 0.
  EXPECT_EQ(h.redundant_pic_cnt, 0);

  free_picture_slices(&picture);
  picture.slice_count = 0;
  free_parameter_sets();
  input->UseRedundantSlice = 0;
  start_slice(I_SLICE, false);
  ASSERT_EQ(active_pps->redundant_pic_cnt_present_flag, 0);
  h = write_and_parse();
  EXPECT_EQ(h.redundant_pic_cnt, -1);
}

TEST_F(SliceHeaderTest, PartitionHeaders)
{
  input->PartitionMode = 1;
  input->UseRedundantSlice = 1;
  // This number comes back as slice_id, by which a decoder matches the three partitions of a
  // slice.
  img->current_slice_nr = 5;
  start_slice(P_SLICE, false);
  ASSERT_EQ(img->currentSlice->max_part_nr, 3);
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.slice_id, 5);
  for (int part = 1; part < 3; part++) {
    // The number 5 is coded as 00110 and 0 as 1, together 6 bits.
    EXPECT_EQ(write_partition_header(part), 5 + 1);  // ue(5), ue(0)
    // The header alone does not count as data of the partition.
    EXPECT_EQ(stream(part)->has_data, 0);
    // Six bits do not fill a byte, so the whole header is still in the pending byte: 001101 with 2
    // bits to go becomes 00110100.
    TestBitReader r(std::vector<byte>{(byte)(stream(part)->pending_byte << stream(part)->bits_to_go)});
    EXPECT_EQ(r.ue(), 5);  // slice_id
    EXPECT_EQ(r.ue(), 0);  // redundant_pic_cnt
  }
}

TEST_F(SliceHeaderTest, IdrPictureIsNotPartitioned)
{
  input->PartitionMode = 1;
  start_slice(I_SLICE, true);
  EXPECT_EQ(img->currentSlice->max_part_nr, 1);
  EXPECT_EQ(syntax_element_partition[1], syntax_element_partition_plain);
  // The parser expects no slice_id in an IDR picture, so a writer that sent one would fail the bit
  // count here.
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.slice_id, -1);
}

TEST_F(SliceHeaderTest, MemoryManagementCommands)
{
  img->nal_reference_idc = 1;
  // The chain is built from its end, as each command points to the next. It must close with
  // operation 0, which is written too.
  MmcoCommand end = {0, 0, 0, 0, 0, NULL};
  MmcoCommand assign = {3, 2, 0, 1, 0, &end};
  MmcoCommand unmark = {1, 4, 0, 0, 0, &assign};
  img->dec_ref_pic_marking_buffer = &unmark;
  start_slice(P_SLICE, false);
  ParsedHeader h = write_and_parse();
  EXPECT_EQ(h.adaptive, 1);
  // Operation 1 with 4, operation 3 with 2 and 1, then the closing 0. Fields that an operation
  // does not use stay out of the stream.
  EXPECT_EQ(h.mmco, (std::vector<int>{1, 4, 3, 2, 1, 0}));
  EXPECT_EQ(img->adaptive_ref_pic_buffering_flag, 1);
}

TEST_F(SliceHeaderTest, SpSlice)
{
  img->qpsp = 30;
  start_slice(SP_SLICE, false);
  ParsedHeader h = write_and_parse();
  // Type 3 plus 5, as in the other slices. The second quantiser difference is also taken from 26:
  // 30 - 26 = 4.
  EXPECT_EQ(h.slice_type, 8);
  EXPECT_EQ(h.sp_for_switch, 0);
  EXPECT_EQ(h.slice_qs_delta, 4);
}

TEST_F(SliceHeaderTest, CabacInitIdc)
{
  input->SymbolMode = 1;
  img->cabac_init_idc = 2;
  start_slice(P_SLICE, false);
  EXPECT_EQ(write_and_parse().cabac_init_idc, 2);
}

TEST_F(SliceHeaderTest, PocType1)
{
  input->PicOrderCntType = 1;
  img->delta_pic_order_cnt[0] = -4;
  start_slice(I_SLICE, false);
  ParsedHeader h = write_and_parse();
  // Order count type 1 sends differences instead of a low part. The second difference would need
  // pic_order_present_flag, which is zero here.
  EXPECT_EQ(h.poc_lsb, -1);
  EXPECT_EQ(h.delta_poc[0], -4);
}

// The chain stops at a null pointer without operation 0, which the writer treats as fatal.
static void marking_without_end()
{
  static MmcoCommand unmark = {1, 0, 0, 0, 0, NULL};
  img->nal_reference_idc = 1;
  img->dec_ref_pic_marking_buffer = &unmark;
  write_dec_ref_pic_marking();
}

TEST_F(SliceHeaderTest, DeathOnBadInput)
{
  // The parent process needs a current slice first. EXPECT_EXIT then runs each statement in a
  // child process, so the exit ends only the child and the marking buffer set there does not reach
  // this test.
  start_slice(P_SLICE, false);
  EXPECT_EXIT(marking_without_end(), testing::ExitedWithCode(244), "Error encoding MMCO commands");
  // SI slices are not coded, so asking for their type number ends the program.
  img->type = SI_SLICE;
  EXPECT_EXIT(get_coded_slice_type(), testing::ExitedWithCode(1), "Picture Type not supported!");
}
