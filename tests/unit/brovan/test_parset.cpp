// Parameter sets: each configuration of the table is built, written as NAL units and parsed
// back field by field with the standard's SPS and PPS syntax.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bitstream_test_util.h"
#include "global.h"
#include "nal.h"
#include "nalu.h"
#include "parset.h"

namespace {

// Builds parameter sets from many encoder settings, writes them as NAL units and reads them back
// bit by bit. A Config row holds the settings and the expected picture size and cropping fields.
// configure() copies a row into the globals, generate_parameter_sets builds the active sets, and
// check_sps and check_pps read the generated units in syntax order. The scaling lists, multiple
// PPS, RGB signalling, slice groups, lossless flag and impossible croppings have tests of their
// own. The tests share global state, so each one has to free its sets and the payload buffer.
struct Config {
  const char *name;
  int profile, level;
  // The crop values are the samples added to the source to fill whole macroblocks, or whole
  // macroblock pairs with interlaced coding: 180 + 12 = 192 columns.
  int width, height, crop_right, crop_bottom;  // source size and the automatic extension
  int yuv, bd_luma, bd_chroma;
  // A non-zero value of either interlace setting means frame_mbs_only_flag 0.
  int pic_interlace, mb_interlace, poc_type, num_ref;
  // In scaling_matrix_flag and list_flags, bit 0 asks for lists in the SPS and bit 1 for lists in
  // the PPS, so 3 means both.
  int scaling_matrix_flag, list_flags, transform8x8;  // list_flags: value of every list key
  int symbol_mode, weighted_pred, weighted_bipred;
  int cb_offset, cr_offset, chroma_offset;
  int redundant, residue, bypass;
  // expected
  int width_mbs_minus1, map_units_minus1, crop_right_offset, crop_bottom_offset;
};

// googletest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const Config &c, std::ostream *os) { *os << c.name; }

// The expected columns can be worked out by hand. For main_mbaff_poc1_1080, 1080 + 8 = 1088 rows
// are 34 macroblock pairs, so mu is 33, and 8 rows in crop units of 4 give cbo 2. In
// high422_10bit_crop the unit is 2 columns by 1 row, so 4 and 4 become 2 and 4. Other tests pick
// rows 0, 2, 5 and 11 by position, so adding or moving a row before them changes what they test.
const Config configs[] = {
    // name                 prof lvl  w     h    cr cb yuv bdl bdc pi mi poc ref sm lf t8 sym wp wb  cb  cr  cq  red res byp  wmb mu  cro cbo
    {"baseline_qcif",        66, 10, 176,  144,  0, 0, 1, 8,  8,  0, 0, 0,  1, 0, 0, 0, 0,  0, 0,  0,  0,  0,  0,  0,  0,  10,  8,  0, 0},
    {"baseline_redundant",   66, 30, 352,  288,  0, 0, 1, 8,  8,  0, 0, 2,  3, 0, 0, 0, 0,  0, 0,  0,  0,  -3, 1,  0,  0,  21, 17, 0, 0},
    {"main_field_pairs",     77, 30, 720,  576,  0, 0, 1, 8,  8,  1, 0, 0,  2, 0, 0, 0, 1,  1, 1,  0,  0,  2,  0,  0,  0,  44, 17, 0, 0},
    {"main_mbaff_poc1_1080", 77, 40, 1920, 1080, 0, 8, 1, 8,  8,  0, 1, 1,  4, 0, 0, 0, 1,  0, 2,  0,  0,  0,  0,  0,  0, 119, 33, 0, 2},
    {"extended_poc2",        88, 21, 352,  288,  0, 0, 1, 8,  8,  0, 0, 2,  1, 0, 0, 0, 0,  0, 0,  0,  0,  0,  0,  0,  0,  21, 17, 0, 0},
    {"high_crop_lists",     100, 31, 180,  144, 12, 0, 1, 8,  8,  0, 0, 0,  2, 3, 3, 1, 1,  0, 0,  -2, 4,  0,  0,  0,  0,  11,  8, 6, 0},
    {"high_sps_lists_no8x8",100, 31, 176,  136,  0, 8, 1, 8,  8,  0, 0, 0,  1, 1, 1, 0, 0,  0, 0,  1,  1,  0,  0,  0,  0,  10,  8, 0, 4},
    {"high_pps_lists",      100, 40, 352,  288,  0, 0, 1, 8,  8,  2, 0, 0,  1, 2, 2, 1, 1,  0, 0,  0,  -1, 0,  0,  0,  0,  21, 8,  0, 0},
    {"high10_mono",         110, 41, 168,  144,  8, 0, 0, 10, 8,  0, 0, 0,  1, 0, 0, 1, 0,  0, 0,  0,  0,  0,  0,  0,  0,  10,  8, 8, 0},
    {"high10_420_9bit_mbaff",110, 30, 176,  144,  0,16, 1, 9,  9,  0, 1, 2,  1, 0, 0, 0, 1,  0, 0,  3,  -3, 0,  0,  0,  0,  10,  4, 0, 4},
    {"high422_10bit_crop",  122, 31, 172,  140,  4, 4, 2, 10, 10, 0, 0, 0,  2, 3, 1, 1, 0,  0, 0,  0,  0,  0,  0,  0,  0,  10,  8, 2, 4},
    {"high444_12bit",       144, 40, 176,  144,  0, 0, 3, 12, 12, 0, 0, 0,  1, 0, 0, 0, 1,  0, 0,  0,  0,  0,  0,  1,  1,  10,  8, 0, 0},
};

class ParsetTest : public testing::TestWithParam<Config> {
 protected:
  void SetUp() override
  {
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    input->SourceWidth = 176;
    input->SourceHeight = 144;
    alloc_nal_payload_buffer();
  }
  void TearDown() override
  {
    // Skips the release when no set is active, for instance when a test stopped before generating
    // any.
    if (active_sps)
      free_parameter_sets();
    free_nal_payload_buffer();
  }
};

// Starts by zeroing both global structures, so a test that wants a different setting must assign
// it after this call. The payload buffer should be allocated afterwards too, once the source size
// is in place.
void configure(const Config &c)
{
  memset(input, 0, sizeof *input);
  memset(img, 0, sizeof *img);
  input->ProfileIDC = c.profile;
  input->LevelIDC = c.level;
  input->SourceWidth = c.width;
  input->SourceHeight = c.height;
  img->auto_crop_right = c.crop_right;
  img->auto_crop_bottom = c.crop_bottom;
  input->YUVFormat = c.yuv;
  img->yuv_format = c.yuv;
  input->BitDepthLuma = c.bd_luma;
  input->BitDepthChroma = c.bd_chroma;
  input->PicInterlace = c.pic_interlace;
  input->MbInterlace = c.mb_interlace;
  img->pic_order_present_flag = (c.pic_interlace || c.mb_interlace) ? 1 : 0;
  input->PicOrderCntType = c.poc_type;
  img->pic_order_cnt_type = c.poc_type;
  // These order-count values reach the SPS only with type 1, where check_sps expects the same
  // numbers.
  img->num_ref_frames_in_pic_order_cnt_cycle = 1;
  img->offset_for_non_ref_pic = -2;
  img->offset_for_ref_frame[0] = 2;
  img->offset_for_top_to_bottom_field = 0;
  input->NumberReferenceFrames = c.num_ref;
  input->ScalingMatrixPresentFlag = c.scaling_matrix_flag;
  for (int i = 0; i < 8; i++)
    input->ScalingListPresentFlag[i] = c.list_flags;
  input->Transform8x8Mode = c.transform8x8;
  input->SymbolMode = c.symbol_mode;
  input->WeightedPrediction = c.weighted_pred;
  input->WeightedBiprediction = c.weighted_bipred;
  input->CbQPOffset = c.cb_offset;
  input->CrQPOffset = c.cr_offset;
  input->ChromaQPOffset = c.chroma_offset;
  input->UseRedundantSlice = c.redundant;
  input->ResidueTransformFlag = c.residue;
  input->QPPrimeYZeroTransformBypassFlag = c.bypass;
  input->DirectInferenceFlag = 1;
  input->LoopFilterParametersFlag = 1;
  // Distinct values, so that swapping the two fields would show in check_sps.
  log2_max_frame_num_minus4 = 4;
  log2_max_pic_order_cnt_lsb_minus4 = 2;

  // Explicit lists with values across the 1..255 range, large jumps included (the delta
  // wraps); list 1 starts with 0 in scan order, which selects the default list.
  for (int i = 0; i < 6; i++)
    for (int k = 0; k < 16; k++)
      qmatrix_input_4x4[i][k] = (short)(1 + (k * 37 + i * 53) % 255);
  // Raster entry 0 is also scan position 0. The checks therefore expect the default for 4x4 list 1
  // alone.
  qmatrix_input_4x4[1][0] = 0;
  // The formula gives 1 to 255 and never 0, so the 8x8 lists are coded in full.
  for (int i = 0; i < 2; i++)
    for (int k = 0; k < 64; k++)
      qmatrix_input_8x8[i][k] = (short)(1 + (k * 91 + i * 17) % 255);
  // These flags outlive a test, so marks left by an earlier configuration are cleared.
  memset(use_default_scaling_matrix, 0, sizeof use_default_scaling_matrix);
}

// Maps scan position to raster index: position 4 is raster entry 5.
const int zigzag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// The standard's 8x8 frame zig-zag, walked here rather than copied.
std::vector<int> zigzag8()
{
  std::vector<int> order;
  // Walks the 15 diagonals on which row + column equals s. Odd ones run downwards and even ones
  // upwards, which starts the scan 0, 1, 8, 16, 9, 2. From s = 8 on, the bounds test drops cells
  // outside the block, leaving 64 entries.
  for (int s = 0; s < 15; s++)
    for (int i = 0; i <= s; i++) {
      int r = (s % 2) ? i : s - i;
      int c = s - r;
      if (r < 8 && c < 8)
        order.push_back(r * 8 + c);
    }
  return order;
}

// scaling_list() of the standard; checks the list against its input in raster order.
void parse_scaling_list(TestBitReader &r, const short *expected, int size, bool expect_default,
                        const std::string &what)
{
  std::vector<int> scan = size == 16 ? std::vector<int>(zigzag4, zigzag4 + 16) : zigzag8();
  // Both start at 8, so a first delta of -8 makes next 0 and selects the default list.
  int last = 8, next = 8;
  bool use_default = false;
  std::vector<int> list(size);
  for (int j = 0; j < size; j++) {
    if (next != 0) {
      int delta = r.se();
      EXPECT_GE(delta, -128) << what;
      EXPECT_LE(delta, 127) << what;
      // Steps outside -128..127 are coded modulo 256. In 4x4 list 0 the step from 42 (raster 8) to
      // 186 (raster 5) is +144, sent as -112: (42 - 112 + 256) % 256 = 186.
      next = (last + delta + 256) % 256;
      // Once next is 0 this line is not reached again, so a default found at the first entry stays
      // set, while a zero further on leaves it false.
      use_default = j == 0 && next == 0;
    }
    // After a zero no more deltas are read and the last value fills the rest.
    list[scan[j]] = next == 0 ? last : next;
    last = list[scan[j]];
  }
  EXPECT_EQ(use_default, expect_default) << what;
  // With the default selected, the input values were not sent, so there is nothing to compare.
  if (!expect_default) {
    for (int k = 0; k < size; k++)
      EXPECT_EQ(list[k], expected[k]) << what << " entry " << k;
  }
}

// Decides whether the SPS carries chroma format, bit depths and scaling matrix flag, and whether
// the PPS has its extra tail.
bool is_high(int profile)
{
  return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

// Parses the SPS NAL unit with the standard's syntax and checks every field.
void check_sps(const Config &c, NalUnit *n)
{
  // A failed ASSERT leaves only this function. The calling test goes on and still frees the unit.
  ASSERT_EQ(n->buf[0], 0x67);
  ASSERT_EQ(n->startcodeprefix_len, 4);
  TestBitReader r = TestBitReader::from_nal_payload(n->buf, n->len);
  int frame_mbs_only = !(c.pic_interlace || c.mb_interlace);

  // Every read consumes bits, so the order below must match the writer. One field added or dropped
  // shifts all that follow.
  EXPECT_EQ(r.u(8), c.profile);
  EXPECT_EQ(r.u(4), 0);  // constraint_set0..3
  EXPECT_EQ(r.u(4), 0);  // reserved_zero_4bits
  EXPECT_EQ(r.u(8), c.level);
  EXPECT_EQ(r.ue(), 0);  // seq_parameter_set_id
  if (is_high(c.profile)) {
    int chroma_format_idc = r.ue();
    EXPECT_EQ(chroma_format_idc, c.yuv);
    if (chroma_format_idc == 3) {
      EXPECT_EQ(r.u1(), c.residue);  // residue_transform_flag
    }
    EXPECT_EQ(r.ue(), c.bd_luma - 8);
    EXPECT_EQ(r.ue(), c.bd_chroma - 8);
    EXPECT_EQ(r.u1(), c.profile == 144 ? c.bypass : 0);  // qpprime_y_zero_transform_bypass_flag
    int seq_scaling_matrix_present_flag = r.u1();
    EXPECT_EQ(seq_scaling_matrix_present_flag, c.scaling_matrix_flag & 1);
    if (seq_scaling_matrix_present_flag)
      for (int i = 0; i < 8; i++) {
        // The SPS has eight present flags even without the 8x8 transform. In that case the last
        // two must be 0, which high_sps_lists_no8x8 covers by asking for every list.
        int present = r.u1();
        EXPECT_EQ(present, (i < 6 || c.transform8x8) ? (c.list_flags & 1) : 0) << "SPS list " << i;
        if (present) {
          if (i < 6)
            parse_scaling_list(r, qmatrix_input_4x4[i], 16, i == 1, "SPS 4x4 list " + std::to_string(i));
          else
            parse_scaling_list(r, qmatrix_input_8x8[i - 6], 64, false, "SPS 8x8 list " + std::to_string(i));
        }
      }
  }
  EXPECT_EQ(r.ue(), 4);  // log2_max_frame_num_minus4
  EXPECT_EQ(r.ue(), c.poc_type);
  // Type 2 adds no fields, so the next item is the number of reference frames.
  if (c.poc_type == 0) {
    EXPECT_EQ(r.ue(), 2);  // log2_max_pic_order_cnt_lsb_minus4
  } else if (c.poc_type == 1) {
    EXPECT_EQ(r.u1(), 0);   // delta_pic_order_always_zero_flag
    EXPECT_EQ(r.se(), -2);  // offset_for_non_ref_pic
    EXPECT_EQ(r.se(), 0);   // offset_for_top_to_bottom_field
    EXPECT_EQ(r.ue(), 1);   // num_ref_frames_in_pic_order_cnt_cycle
    EXPECT_EQ(r.se(), 2);   // offset_for_ref_frame[0]
  }
  EXPECT_EQ(r.ue(), c.num_ref);
  EXPECT_EQ(r.u1(), 0);  // gaps_in_frame_num_value_allowed_flag
  EXPECT_EQ(r.ue(), c.width_mbs_minus1);
  // Counts macroblock rows for frame coding and row pairs otherwise: 288 lines give 17 or 8.
  EXPECT_EQ(r.ue(), c.map_units_minus1);
  EXPECT_EQ(r.u1(), frame_mbs_only);
  if (!frame_mbs_only) {
    EXPECT_EQ(r.u1(), c.mb_interlace ? 1 : 0);
  }
  EXPECT_EQ(r.u1(), 1);  // direct_8x8_inference_flag
  int cropping = r.u1();
  EXPECT_EQ(cropping, (c.crop_right || c.crop_bottom) ? 1 : 0);
  // The extension is at the right and bottom, so the left and top offsets are 0.
  if (cropping) {
    EXPECT_EQ(r.ue(), 0);
    EXPECT_EQ(r.ue(), c.crop_right_offset);
    EXPECT_EQ(r.ue(), 0);
    EXPECT_EQ(r.ue(), c.crop_bottom_offset);
  }
  EXPECT_EQ(r.u1(), 0);  // vui_parameters_present_flag
  // Anything but the stop bit and alignment here means the writer and this parse disagree on
  // length.
  EXPECT_TRUE(r.trailing_bits_at_end());
}

// The weights are parameters rather than taken from the Config because several PPS built from one
// configuration differ in them.
void check_pps(const Config &c, NalUnit *n, int id, int weighted_pred, int weighted_bipred)
{
  ASSERT_EQ(n->buf[0], 0x68);
  TestBitReader r = TestBitReader::from_nal_payload(n->buf, n->len);
  // With field or macroblock-pair coding each reference frame counts as two fields: 4 frames give
  // 4 x 2 - 1 = 7 as the coded index limit.
  int fields = (c.pic_interlace || c.mb_interlace) ? 2 : 1;
  EXPECT_EQ(r.ue(), id);
  EXPECT_EQ(r.ue(), 0);  // seq_parameter_set_id
  EXPECT_EQ(r.u1(), c.symbol_mode);
  EXPECT_EQ(r.u1(), fields == 2 ? 1 : 0);  // bottom_field_pic_order_in_frame_present_flag
  EXPECT_EQ(r.ue(), 0);  // num_slice_groups_minus1
  EXPECT_EQ(r.ue(), c.num_ref * fields - 1);
  EXPECT_EQ(r.ue(), c.num_ref * fields - 1);
  EXPECT_EQ(r.u1(), weighted_pred);
  EXPECT_EQ(r.u(2), weighted_bipred);
  EXPECT_EQ(r.se(), 0);  // pic_init_qp_minus26
  EXPECT_EQ(r.se(), 0);  // pic_init_qs_minus26
  // The High profiles have separate Cb and Cr offsets, with Cr read at the very end. The others
  // have this single offset for both.
  EXPECT_EQ(r.se(), c.profile >= 100 ? c.cb_offset : c.chroma_offset);
  EXPECT_EQ(r.u1(), 1);  // deblocking_filter_control_present_flag
  EXPECT_EQ(r.u1(), 0);  // constrained_intra_pred_flag
  EXPECT_EQ(r.u1(), c.redundant);
  if (!is_high(c.profile)) {
    // Without the High tail, the redundant picture flag is the last field.
    EXPECT_FALSE(r.more_rbsp_data());
  } else {
    ASSERT_TRUE(r.more_rbsp_data());
    int t8 = r.u1();
    EXPECT_EQ(t8, c.transform8x8 ? 1 : 0);
    int pic_scaling_matrix_present_flag = r.u1();
    EXPECT_EQ(pic_scaling_matrix_present_flag, (c.scaling_matrix_flag >> 1) & 1);
    if (pic_scaling_matrix_present_flag)
      for (int i = 0; i < 6 + 2 * t8; i++) {
        // Unlike the SPS, the PPS leaves out the flags of the 8x8 lists when the transform is off,
        // so there are 6 or 8 flags.
        int present = r.u1();
        EXPECT_EQ(present, (c.list_flags >> 1) & 1) << "PPS list " << i;
        if (present) {
          if (i < 6)
            parse_scaling_list(r, qmatrix_input_4x4[i], 16, i == 1, "PPS 4x4 list " + std::to_string(i));
          else
            parse_scaling_list(r, qmatrix_input_8x8[i - 6], 64, false, "PPS 8x8 list " + std::to_string(i));
        }
      }
    EXPECT_EQ(r.se(), c.cr_offset);  // second_chroma_qp_index_offset
  }
  EXPECT_TRUE(r.trailing_bits_at_end());
}

}  // namespace

TEST_P(ParsetTest, WrittenSetsParseBack)
{
  const Config &c = GetParam();
  configure(c);
  // SetUp allocated for 176x144. The buffer is made again now that configure() has set this row's
  // size.
  free_nal_payload_buffer();
  alloc_nal_payload_buffer();
  generate_parameter_sets();
  ASSERT_NE(active_sps, nullptr);
  ASSERT_EQ(active_pps, pps_table[0]);

  NalUnit *sps = generate_sps_nalu();
  check_sps(c, sps);
  free_nalu(sps);
  NalUnit *pps = generate_pps_nalu(0);
  check_pps(c, pps, 0, c.weighted_pred, c.weighted_bipred);
  free_nalu(pps);
  // Without GenerateMultiplePPS there is just the PPS in slot 0.
  EXPECT_EQ(pps_table[1], nullptr);
  EXPECT_EQ(active_pps->redundant_pic_cnt_present_flag, c.redundant);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Configurations, ParsetTest, testing::ValuesIn(configs),
                         [](const testing::TestParamInfo<Config> &info) { return std::string(info.param.name); });

TEST(Parset, MultiplePpsDifferOnlyInWeights)
{
  Config c = configs[0];
  configure(c);
  input->GenerateMultiplePPS = 1;
  alloc_nal_payload_buffer();
  generate_parameter_sets();
  // Pairs of weighted_pred_flag and weighted_bipred_idc for PPS 0, 1 and 2.
  const int weights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(pps_table[i], nullptr);
    NalUnit *n = generate_pps_nalu(i);
    check_pps(c, n, i, weights[i][0], weights[i][1]);
    free_nalu(n);
  }
  EXPECT_EQ(pps_table[3], nullptr);
  free_parameter_sets();
  // Freeing must also clear the table, or stale pointers would be taken for valid sets.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(pps_table[i], nullptr);
  free_nal_payload_buffer();
}

TEST(Parset, BaselineQcifBytes)
{
  configure(configs[0]);
  // Assigned after configure(), which sets it to 1. It turns the deblocking control bit of the PPS
  // to 0.
  input->LoopFilterParametersFlag = 0;
  alloc_nal_payload_buffer();
  generate_parameter_sets();
  NalUnit *sps = generate_sps_nalu();
  // 66, flags 0, level 10, id 0 (1), log2_max_frame_num 4 (00101), poc 0 (1), lsb 2 (011),
  // refs 1 (010), gaps 0, 10 (0001011), 8 (0001001), frame_mbs_only 1, direct_8x8 1, no
  // cropping, no VUI, stop bit.
  EXPECT_EQ(std::vector<byte>(sps->buf, sps->buf + sps->len),
            (std::vector<byte>{0x67, 0x42, 0x00, 0x0A, 0x96, 0xD0, 0x58, 0x9C, 0x80}));
  free_nalu(sps);
  // In bits, the payload is 1100 1110, 0011 1000 and 1000 0000, the last byte holding just the
  // stop bit and alignment.
  NalUnit *pps = generate_pps_nalu(0);
  // id 0, sps 0, cavlc, no bottom poc, 1 group, refs 0, 0, no weights, qp 0, qs 0, offset 0,
  // no deblocking control, no constrained intra, no redundant_pic_cnt, stop bit.
  EXPECT_EQ(std::vector<byte>(pps->buf, pps->buf + pps->len),
            (std::vector<byte>{0x68, 0xCE, 0x38, 0x80}));
  free_nalu(pps);
  free_parameter_sets();
  free_nal_payload_buffer();
}

TEST(Parset, ScalingListWithLeadingZeroUsesDefault)
{
  TestStream t;
  short in[16] = {0, 20, 30};
  short eff[16];
  short use_default = 0;
  int bits = write_scaling_list(in, eff, 16, &use_default, &t.bs);
  // se(v) maps -8 to code number 16, and ue(v) writes 16 as four zeros followed by 10001, nine
  // bits in all.
  EXPECT_EQ(t.bits(), "000010001");  // a single delta_scale of -8
  EXPECT_EQ(bits, 9);
  EXPECT_EQ(use_default, 1);
  // No later value is sent, so the effective list keeps the starting value 8 throughout and 20 and
  // 30 are ignored.
  for (int k = 0; k < 16; k++)
    EXPECT_EQ(eff[k], 8);
}

TEST(Parset, ScalingListZeroLaterRepeatsTheLastValue)
{
  TestStream t;
  short in[16];
  for (int k = 0; k < 16; k++)
    in[k] = 16;
  in[5] = 0;  // scan position 4 (raster 5): the rest of the list repeats 16
  short eff[16];
  short use_default = 0;
  write_scaling_list(in, eff, 16, &use_default, &t.bs);
  // A zero counts as a request for the default only in the first scan position.
  EXPECT_EQ(use_default, 0);
  // +8, then 0, 0, 0, then -16.
  EXPECT_EQ(t.bits(), "000010000" "1" "1" "1" "00000100001");
  // The entry given as 0 also becomes 16, which is what a decoder would reconstruct.
  for (int k = 0; k < 16; k++)
    EXPECT_EQ(eff[k], 16);
}

TEST(ParsetDeathTest, CroppingThatTheChromaFormatCannotExpress)
{
  Config c = configs[0];
  // 177 + 15 = 192 fills whole macroblocks, but 15 columns cannot be expressed in 4:2:0 crop units
  // of 2.
  c.width = 177;
  c.crop_right = 15;
  configure(c);
  SequenceParameterSet *sps = AllocSPS();
  EXPECT_EXIT(fill_sequence_parameter_set(sps), testing::ExitedWithCode(244),
              "automatic frame cropping \\(width\\) not possible");
  c = configs[2];  // field coding: vertical crop unit 4 in 4:2:0
  c.height = 570;
  // 570 + 6 = 576 is a whole number of macroblock pairs, yet 6 is not a multiple of 4.
  c.crop_bottom = 6;
  configure(c);
  EXPECT_EXIT(fill_sequence_parameter_set(sps), testing::ExitedWithCode(244),
              "automatic frame cropping \\(height\\) not possible");
  free_sps(sps);
}

// The 4:4:4 profiles carry the transform bypass: 144 and the extra-plane profile 166, whose
// plane coders bypass the transform as luma does (a 166 run asking for lossless coding must not
// be coded lossily without a word).
TEST(Parset, LosslessFlagOnlyForThe444Profiles)
{
  // Row 5 is profile 100, where the request for lossless coding must leave the flag at 0.
  Config c = configs[5];
  configure(c);
  input->QPPrimeYZeroTransformBypassFlag = 1;
  SequenceParameterSet *sps = AllocSPS();
  fill_sequence_parameter_set(sps);
  EXPECT_EQ(img->lossless_qpprime_y_zero_flag, 0);
  for (int profile : {144, 166}) {
    input->ProfileIDC = profile;
    fill_sequence_parameter_set(sps);
    EXPECT_EQ(img->lossless_qpprime_y_zero_flag, 1) << profile;
  }
  free_sps(sps);
}

TEST(Parset, RgbInputGetsTheVui)
{
  Config c = configs[11];  // profile 144, 4:4:4
  configure(c);
  input->RGBInput = 1;
  alloc_nal_payload_buffer();
  generate_parameter_sets();
  ASSERT_EQ(active_sps->vui_parameters_present_flag, 1);
  // The message is expected while the SPS is being written, so only that call is captured.
  testing::internal::CaptureStdout();
  NalUnit *n = generate_sps_nalu();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "test: writing Sequence Parameter VUI to signal RGB format\n");
  TestBitReader r = TestBitReader::from_nal_payload(n->buf, n->len);
  // Skip to the VUI flag with the same parse as above, then read vui_parameters().
  EXPECT_EQ(r.u(8), 144);
  // Reads without a check skip fields that check_sps covers. They still have to be made to stay
  // aligned with the stream.
  r.u(8);
  r.u(8);
  r.ue();
  EXPECT_EQ(r.ue(), 3);
  r.u1();  // residue_transform_flag
  r.ue();
  r.ue();
  r.u1();
  EXPECT_EQ(r.u1(), 0);  // no scaling matrix
  r.ue();
  EXPECT_EQ(r.ue(), 0);
  r.ue();
  r.ue();
  r.u1();
  r.ue();
  r.ue();
  EXPECT_EQ(r.u1(), 1);  // frame_mbs_only_flag
  r.u1();
  EXPECT_EQ(r.u1(), 0);  // no cropping
  EXPECT_EQ(r.u1(), 1);  // vui_parameters_present_flag
  EXPECT_EQ(r.u1(), 0);  // aspect_ratio_info_present_flag
  EXPECT_EQ(r.u1(), 0);  // overscan_info_present_flag
  EXPECT_EQ(r.u1(), 1);  // video_signal_type_present_flag
  EXPECT_EQ(r.u(3), 2);  // video_format
  EXPECT_EQ(r.u1(), 1);  // video_full_range_flag
  EXPECT_EQ(r.u1(), 1);  // colour_description_present_flag
  // In the standard, 2 means unspecified for primaries and transfer, while matrix coefficients of
  // 0 signal that the planes hold G, B and R.
  EXPECT_EQ(r.u(8), 2);  // colour_primaries
  EXPECT_EQ(r.u(8), 2);  // transfer_characteristics
  EXPECT_EQ(r.u(8), 0);  // matrix_coefficients
  EXPECT_EQ(r.u1(), 0);  // chroma_loc_info_present_flag
  EXPECT_EQ(r.u1(), 0);  // timing_info_present_flag
  EXPECT_EQ(r.u1(), 0);  // nal_hrd_parameters_present_flag
  EXPECT_EQ(r.u1(), 0);  // vcl_hrd_parameters_present_flag
  EXPECT_EQ(r.u1(), 0);  // pic_struct_present_flag
  EXPECT_EQ(r.u1(), 0);  // bitstream_restriction_flag
  EXPECT_TRUE(r.trailing_bits_at_end());
  free_nalu(n);
  free_parameter_sets();
  free_nal_payload_buffer();
}

// The slice-group part of the PPS for each map type that carries parameters.
TEST(Parset, SliceGroupSyntax)
{
  // Type 1 carries no parameters, so its case checks that the reference counts follow the map type
  // directly.
  struct {
    int groups_minus1, type;
  } cases[] = {{2, 0}, {1, 1}, {2, 2}, {1, 4}, {4, 6}, {1, 6}};
  // input only points to these arrays, so they are declared outside the loop and stay alive while
  // the PPS is built and written.
  int run_lengths[3] = {4, 9, 20};
  int top_left[2] = {0, 12}, bottom_right[2] = {24, 40};
  byte ids[99];
  for (auto &t : cases) {
    configure(configs[0]);
    input->num_slice_groups_minus1 = t.groups_minus1;
    input->slice_group_map_type = t.type;
    input->run_length_minus1 = run_lengths;
    input->top_left = top_left;
    input->bottom_right = bottom_right;
    input->slice_group_change_direction_flag = 1;
    input->slice_group_change_rate_minus1 = 5;
    for (int i = 0; i < 99; i++)
      ids[i] = (byte)((i * 7) % (t.groups_minus1 + 1));
    input->slice_group_id = ids;
    // configure() has just zeroed and refilled the settings, so the buffer is allocated per case
    // and freed at the end of each pass.
    alloc_nal_payload_buffer();
    generate_parameter_sets();
    NalUnit *n = generate_pps_nalu(0);
    TestBitReader r = TestBitReader::from_nal_payload(n->buf, n->len);
    r.ue();
    r.ue();
    r.u1();
    r.u1();
    EXPECT_EQ(r.ue(), t.groups_minus1);
    EXPECT_EQ(r.ue(), t.type);
    // One run length per group, the last included: three for groups_minus1 of 2.
    if (t.type == 0) {
      for (int i = 0; i <= t.groups_minus1; i++)
        EXPECT_EQ(r.ue(), run_lengths[i]);
    }
    if (t.type == 2)
      for (int i = 0; i < t.groups_minus1; i++) {
        EXPECT_EQ(r.ue(), top_left[i]);
        EXPECT_EQ(r.ue(), bottom_right[i]);
      }
    if (t.type >= 3 && t.type <= 5) {
      EXPECT_EQ(r.u1(), 1);
      EXPECT_EQ(r.ue(), 5);
    }
    if (t.type == 6) {
      EXPECT_EQ(r.ue(), 98);  // pic_size_in_map_units_minus1 for 11 x 9 macroblocks
      // Each id takes just enough bits for the group count: 1 for two groups, 3 for five.
      int bits = t.groups_minus1 >= 4 ? 3 : t.groups_minus1 >= 2 ? 2 : 1;
      for (int i = 0; i < 99; i++)
        EXPECT_EQ(r.u(bits), ids[i]) << i;
    }
    EXPECT_EQ(r.ue(), 0);  // num_ref_idx_l0_active_minus1
    EXPECT_EQ(r.ue(), 0);
    // The remaining fields are read only to reach the end, where the trailing bits show whether
    // the slice-group part had the right length.
    r.u1();
    r.u(2);
    r.se();
    r.se();
    r.se();
    r.u1();
    r.u1();
    r.u1();
    EXPECT_TRUE(r.trailing_bits_at_end()) << t.type;
    free_nalu(n);
    free_parameter_sets();
    free_nal_payload_buffer();
  }
}
