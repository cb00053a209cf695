// SEI reading: the message list (extended type and size bytes, the end of the list, sizes
// beyond the unit), the syntax each payload reader follows (measured by the bits it reads),
// and the effects on the decoder: a buffering period activates its SPS, a timing message
// without an active SPS only warns, a marking repetition leaves the marking state alone, and
// the values that stop decoding.
#include <unistd.h>

#include <cstring>
#include <memory>

#include "buffers.h"
#include "control_test_support.h"
#include "header.h"
#include "sei.h"
#include "trelis.h"
#include "vlc.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// payloadType or payloadSize as the standard codes them: 0xFF per 255, then the rest.
void put_sei_number(Bytes &out, int value)
{
  for (; value >= 255; value -= 255)
    out.push_back(0xFF);
  out.push_back((uint8_t)value);
}

struct Message {
  int type;
  Bytes payload;
};

// An SEI unit: header byte, the messages, rbsp_trailing_bits.
Bytes sei_unit(const std::vector<Message> &messages, bool trailing = true)
{
  Bytes u = {0x06};
  for (const Message &m : messages) {
    put_sei_number(u, m.type);
    put_sei_number(u, (int)m.payload.size());
    u.insert(u.end(), m.payload.begin(), m.payload.end());
  }
  if (trailing)
    u.push_back(0x80);
  return u;
}

void parse(Bytes unit)
{
  parse_sei_rbsp(unit.data(), (int)unit.size(), img);
}

// Every reader slot replaced by one that records what it was handed.
struct Seen {
  int slot;
  int size;
  int first_byte;
};
std::vector<Seen> seen;
template <int Slot> void record_reader(byte *payload, int size, ImageState *)
{
  seen.push_back({Slot, size, size > 0 ? payload[0] : -1});
}

class SeiList : public ControlTest {
protected:
  SeiPayloadReader saved_[SEI_READER_COUNT + 1];
  void SetUp() override
  {
    ControlTest::SetUp();
    seen.clear();
    for (int i = 0; i <= SEI_READER_COUNT; i++)
      saved_[i] = sei_payload_readers[i];
    install<0>();
  }
  template <int Slot> void install()
  {
    sei_payload_readers[Slot] = record_reader<Slot>;
    if constexpr (Slot < SEI_READER_COUNT)
      install<Slot + 1>();
  }
  void TearDown() override
  {
    for (int i = 0; i <= SEI_READER_COUNT; i++)
      sei_payload_readers[i] = saved_[i];
    ControlTest::TearDown();
  }
};

TEST_F(SeiList, MessagesReachTheReaderOfTheirType)
{
  Bytes user_data(20, 0x5A);
  Bytes filler(300, 0xFF);
  Bytes recovery = {0xA8};   // ue 0, 1, 0, 10 and the stop bit
  struct Case {
    Bytes unit;
    std::vector<Seen> expected;
  };
  const Case cases[] = {
    // Recovery point, then 20 bytes of user data unregistered; the 0x80 ends the list.
    {sei_unit({{6, recovery}, {5, user_data}}), {{6, 1, 0xA8}, {5, 20, 0x5A}}},
    // Type 300 is coded 0xFF 0x2D and goes to the reserved reader; a size of 300 likewise.
    {sei_unit({{300, {0x01, 0x02}}, {3, filler}}), {{SEI_RESERVED_READER, 2, 0x01}, {3, 300, 0xFF}}},
    // The highest type with a reader of its own, the first without one, and an empty payload.
    {sei_unit({{18, {0x80}}, {19, {}}, {255, {0x33}}}),
     {{18, 1, 0x80}, {SEI_RESERVED_READER, 0, -1}, {SEI_RESERVED_READER, 1, 0x33}}},
    // A 0x80 byte that is not the last byte of the unit is the type of a further message.
    {sei_unit({{1, {0x44}}, {128, {0x80}}}), {{1, 1, 0x44}, {SEI_RESERVED_READER, 1, 0x80}}},
  };
  for (const Case &c : cases) {
    seen.clear();
    parse(c.unit);
    ASSERT_EQ(seen.size(), c.expected.size());
    for (size_t i = 0; i < seen.size(); i++) {
      EXPECT_EQ(seen[i].slot, c.expected[i].slot) << i;
      EXPECT_EQ(seen[i].size, c.expected[i].size) << i;
      EXPECT_EQ(seen[i].first_byte, c.expected[i].first_byte) << i;
    }
  }
}

TEST_F(SeiList, BrokenListsStopWithoutReadingPastTheUnit)
{
  struct Case {
    Bytes unit;
    const char *message;
  };
  Bytes cut_type = {0x06, 0xFF, 0xFF};
  Bytes cut_size = {0x06, 0x05, 0xFF};
  Bytes no_message = {0x06};
  Bytes beyond = {0x06, 0x05, 0x14, 0x11, 0x22, 0x80};   // 20 bytes announced, 2 there
  Bytes far_beyond = {0x06, 0x05, 0xFF, 0xFF, 0xFF, 0x10, 0x80};
  Bytes junk_after_end = sei_unit({{6, {0xA8}}});
  junk_after_end.push_back(0x00);
  const Case cases[] = {
    {no_message, "SEI unit ends inside the payloadType of message 0"},
    {cut_type, "SEI unit ends inside the payloadType of message 0"},
    {cut_size, "SEI unit ends inside the payloadSize of message 0"},
    {beyond, "SEI message 0 of type 5: payloadSize 20 runs past the end of the unit \\(3 bytes left\\)"},
    {far_beyond, "payloadSize 781 runs past the end of the unit \\(1 bytes left\\)"},
    {sei_unit({{6, {0xA8}}}, false), "SEI unit ends after message 0 without its rbsp_trailing_bits"},
    {sei_unit({{6, {0xA8}}, {5, Bytes(16, 1)}}, false), "ends after message 1 without its rbsp_trailing_bits"},
    // Bytes after the trailing bits make a message whose payload runs out.
    {junk_after_end, "SEI unit ends after message 1 without its rbsp_trailing_bits"},
  };
  for (const Case &c : cases) {
    seen.clear();
    EXPECT_EXIT(parse(c.unit), ::testing::ExitedWithCode(244), c.message) << c.message;
  }
}

// ---- The real readers ----

class SeiReaders : public ControlTest {
protected:
  SequenceParameterSet sps_{};
  PictureParameterSet pps_{};
  void TearDown() override
  {
    release_global_buffers();
    active_sps = nullptr;
    active_pps = nullptr;
    ControlTest::TearDown();
  }
  // Runs a reader over the payload of b and returns the bits it read (the payload's own
  // trailing bits are added here and not counted).
  int bits_read(SeiPayloadReader reader, Bits b)
  {
    int expected_end = b.bit_count;
    b.trailing();
    header_bit_count = -1000;
    reader(b.bytes.data(), (int)b.bytes.size(), img);
    EXPECT_LE(header_bit_count, 8 * (int)b.bytes.size());
    return header_bit_count - expected_end;
  }
};

// Each payload as the standard lays it out; the reader must read exactly its syntax elements.
TEST_F(SeiReaders, EachPayloadSyntax)
{
  img->PicWidthInMbs = 3;
  img->PicHeightInMapUnits = 2;   // six map units for the spare picture areas
  struct Case {
    const char *name;
    SeiPayloadReader reader;
    Bits payload;
  };
  std::vector<Case> cases;
  auto add = [&](const char *name, SeiPayloadReader reader, Bits b) { cases.push_back({name, reader, b}); };
  add("recovery point", read_sei_recovery_point, Bits().ue(3).u(1, 1).u(1, 0).u(2, 2));
  add("pan-scan, two rectangles", read_sei_pan_scan_rect,
      Bits().ue(2).u(1, 0).ue(1).se(-3).se(4).se(0).se(7).se(1).se(-1).se(2).se(-2).ue(5));
  add("pan-scan, cancelled", read_sei_pan_scan_rect, Bits().ue(9).u(1, 1));
  add("scene information absent", read_sei_scene_information, Bits().u(1, 0));
  add("scene information with a second scene", read_sei_scene_information, Bits().u(1, 1).ue(4).ue(5).ue(6));
  add("scene information, cut", read_sei_scene_information, Bits().u(1, 1).ue(4).ue(2));
  add("sub-sequence information", read_sei_sub_seq_info, Bits().ue(1).ue(3).u(1, 1).u(1, 0).u(1, 1).u(1, 1).ue(200));
  add("sub-sequence information without frame number", read_sei_sub_seq_info,
      Bits().ue(0).ue(0).u(1, 0).u(1, 0).u(1, 0).u(1, 0));
  add("sub-sequence layers", read_sei_sub_seq_layer_characteristics,
      Bits().ue(1).u(1, 1).u(16, 640).u(16, 25).u(1, 0).u(16, 0).u(16, 0));
  add("sub-sequence characteristics", read_sei_sub_seq_characteristics,
      Bits().ue(1).ue(1).u(1, 1).u(32, 0x87654321).u(1, 1).u(1, 0).u(16, 5).u(16, 6).ue(2).ue(0).ue(0).u(1, 1).ue(1).ue(2).u(1, 0));
  add("sub-sequence characteristics, nothing optional", read_sei_sub_seq_characteristics,
      Bits().ue(0).ue(1).u(1, 0).u(1, 0).ue(0));
  add("spare pictures", read_sei_spare_picture,
      Bits().ue(4).u(1, 1).u(1, 0).ue(2)
          .ue(0).u(1, 1).ue(0)
          .ue(1).u(1, 0).ue(1).bits("101101")
          .ue(2).u(1, 1).ue(2).ue(2).ue(0).ue(2));
  add("spare picture of a frame", read_sei_spare_picture, Bits().ue(0).u(1, 0).ue(0).ue(3).ue(2).ue(5));
  add("full-frame freeze", read_sei_full_frame_freeze, Bits().ue(17));
  add("full-frame snapshot", read_sei_full_frame_snapshot, Bits().ue(6));
  add("refinement start", read_sei_refinement_segment_start, Bits().ue(2).ue(8));
  add("refinement end", read_sei_refinement_segment_end, Bits().ue(2));
  add("motion-constrained slice groups, one group", read_sei_motion_constrained_slice_group_set,
      Bits().ue(0).u(1, 1).u(1, 1).ue(3));
  for (Case &c : cases)
    EXPECT_EQ(bits_read(c.reader, c.payload), 0) << c.name;

  // Without an HRD or picture structure in the active SPS, a timing message holds nothing.
  active_sps = &sps_;
  EXPECT_EQ(bits_read(read_sei_pic_timing, Bits()), 0);
  pps_.num_slice_groups_minus1 = 4;   // three bits per slice_group_id
  active_pps = &pps_;
  EXPECT_EQ(bits_read(read_sei_motion_constrained_slice_group_set,
                      Bits().ue(1).u(3, 4).u(3, 2).u(1, 0).u(1, 0)), 0);
}

TEST_F(SeiReaders, PictureTimingFollowsTheActiveSps)
{
  sps_.vui_parameters_present_flag = 1;
  VuiParameters &v = sps_.vui_seq_parameters;
  v.vcl_hrd_parameters_present_flag = 1;
  v.vcl_hrd_parameters.cpb_removal_delay_length_minus1 = 23;
  v.vcl_hrd_parameters.dpb_output_delay_length_minus1 = 4;
  v.vcl_hrd_parameters.time_offset_length = 0;
  active_sps = &sps_;
  // Delays only (the VCL HRD's lengths when there is no NAL HRD).
  EXPECT_EQ(bits_read(read_sei_pic_timing, Bits().u(24, 77).u(5, 3)), 0);

  // The NAL HRD's lengths come first; picture structure 3 has two clock time stamps: one full,
  // one with seconds and minutes, each with a 10-bit time offset.
  v.nal_hrd_parameters_present_flag = 1;
  v.nal_hrd_parameters.cpb_removal_delay_length_minus1 = 7;
  v.nal_hrd_parameters.dpb_output_delay_length_minus1 = 2;
  v.nal_hrd_parameters.time_offset_length = 10;
  v.pic_struct_present_flag = 1;
  Bits b;
  b.u(8, 1).u(3, 2).u(4, 3);
  b.u(1, 1).u(2, 0).u(1, 1).u(5, 4).u(1, 1).u(1, 0).u(1, 0).u(8, 24).u(6, 59).u(6, 59).u(5, 23).u(10, 1000);
  b.u(1, 1).u(2, 1).u(1, 0).u(5, 0).u(1, 0).u(1, 1).u(1, 1).u(8, 3).u(1, 1).u(6, 7).u(1, 1).u(6, 8).u(1, 0).u(10, 5);
  EXPECT_EQ(bits_read(read_sei_pic_timing, b), 0);

  // Without an HRD: no delays, 24-bit time offsets; structure 5 has three stamps.
  v.nal_hrd_parameters_present_flag = v.vcl_hrd_parameters_present_flag = 0;
  Bits c;
  c.u(4, 5).u(1, 0).u(1, 1).u(2, 0).u(1, 0).u(5, 0).u(1, 0).u(1, 0).u(1, 0).u(8, 0).u(1, 0).u(24, 99).u(1, 0);
  EXPECT_EQ(bits_read(read_sei_pic_timing, c), 0);

  // A reserved structure stops decoding.
  Bits reserved;
  reserved.u(4, 9);
  reserved.trailing();
  EXPECT_EXIT(read_sei_pic_timing(reserved.bytes.data(), (int)reserved.bytes.size(), img),
              ::testing::ExitedWithCode(244), "reserved picture_structure used \\(can't determine NumClockTs\\)");
}

TEST_F(SeiReaders, TimingBeforeAnySliceOnlyWarns)
{
  Bits b;
  b.u(8, 0xAB).trailing();
  header_bit_count = 77;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Bytes unit = sei_unit({{1, b.bytes}});
  parse(unit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no active SPS, timing SEI cannot be parsed\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(header_bit_count, 77);   // nothing of the payload was read
  EXPECT_EQ(active_sps, nullptr);
}

// A timing message before the first slice is read with the one set received; with several it
// waits for the set the next slice activates. Its picture structure shows which set read it.
TEST_F(SeiReaders, TimingBeforeTheFirstSliceIsReadWithItsSet)
{
  SpsFields first, second;
  second.id = 1;
  store_sps(first);
  sps_table[0].vui_parameters_present_flag = 1;
  sps_table[0].vui_seq_parameters.pic_struct_present_flag = 1;
  ASSERT_EQ(active_sps, nullptr);
  // Picture structure 0 (one clock time stamp, its flag 0): five bits.
  Bits frame;
  frame.u(4, 0).u(1, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bits_read(read_sei_pic_timing, frame), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(active_sps, nullptr);   // reading activates nothing
  Bytes reserved = sei_unit({{1, {0x90}}});   // picture structure 9
  EXPECT_EXIT(parse(reserved), ::testing::ExitedWithCode(244),
              "reserved picture_structure used \\(can't determine NumClockTs\\)");

  // Two sets: nothing is read until one is active, then the waiting message with that set, once.
  store_sps(second);
  testing::internal::CaptureStderr();
  parse(reserved);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  active_sps = &sps_table[1];   // no picture structure: the message holds nothing to check
  header_bit_count = 21;
  read_waiting_sei_pic_timing();
  EXPECT_EQ(header_bit_count, 21);   // the slice header's count is kept
  active_sps = nullptr;
  parse(reserved);
  active_sps = &sps_table[0];
  EXPECT_EXIT(read_waiting_sei_pic_timing(), ::testing::ExitedWithCode(244),
              "reserved picture_structure used \\(can't determine NumClockTs\\)");
  active_sps = &sps_table[1];   // the death test ran in a child: the message still waits here
  read_waiting_sei_pic_timing();
  active_sps = nullptr;
}

TEST_F(SeiReaders, BufferingPeriodActivatesItsSps)
{
  SpsFields first, second;
  second.id = 1;
  second.width_mbs = 6;
  second.height_mbs = 5;
  store_sps(first);
  store_sps(second);

  parse(sei_unit({{0, {0x40}}}));   // ue 1 = "010"
  EXPECT_EQ(active_sps, &sps_table[1]);
  EXPECT_EQ(img->width, 96);
  EXPECT_EQ(img->height, 80);
  parse(sei_unit({{0, {0x80}}}));   // ue 0
  EXPECT_EQ(active_sps, &sps_table[0]);
  EXPECT_EQ(img->width, 176);

  // Sets that were never received, ids beyond the table and a message without its id are
  // ignored with a warning; the active set stays.
  struct Case {
    Bytes payload;
    const char *warning;
  };
  const Case cases[] = {
    {{0x38}, "Warning: buffering period SEI names sequence parameter set 6, which was not received, message ignored\n"},
    {{0x04, 0x20}, "Warning: buffering period SEI names seq_parameter_set_id 32, out of range, message ignored\n"},
    {{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
     "Warning: buffering period SEI names seq_parameter_set_id 2147483647, out of range, message ignored\n"},
    {{}, "Warning: buffering period SEI without a readable seq_parameter_set_id, message ignored\n"},
    {{0x00}, "Warning: buffering period SEI without a readable seq_parameter_set_id, message ignored\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    parse(sei_unit({{0, c.payload}}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.warning);
    EXPECT_EQ(active_sps, &sps_table[0]);
  }
}

TEST_F(SeiReaders, BufferingPeriodReadsBothHrds)
{
  SpsFields f;
  f.id = 2;
  f.width_mbs = f.height_mbs = 2;
  store_sps(f);
  SequenceParameterSet &sps = sps_table[2];
  sps.vui_parameters_present_flag = 1;
  VuiParameters &v = sps.vui_seq_parameters;
  v.nal_hrd_parameters_present_flag = v.vcl_hrd_parameters_present_flag = 1;
  v.nal_hrd_parameters.cpb_cnt_minus1 = 1;
  v.nal_hrd_parameters.initial_cpb_removal_delay_length_minus1 = 17;
  v.vcl_hrd_parameters.cpb_cnt_minus1 = 0;
  v.vcl_hrd_parameters.initial_cpb_removal_delay_length_minus1 = 23;
  Bits b;
  b.ue(2).u(18, 1).u(18, 2).u(18, 3).u(18, 4).u(24, 5).u(24, 6);
  EXPECT_EQ(bits_read(read_sei_buffering_period, b), 0);
  EXPECT_EQ(active_sps, &sps);
}

TEST_F(SeiReaders, MarkingRepetitionLeavesTheMarkingStateAlone)
{
  MmcoCommand *list = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
  list->memory_management_control_operation = 5;
  img->dec_ref_pic_marking_buffer = list;
  img->idr_flag = 0;
  img->no_output_of_prior_pics_flag = 1;
  img->long_term_reference_flag = 1;
  img->adaptive_ref_pic_buffering_flag = 0;

  // A non-IDR original with three commands, and an IDR original with its two flags.
  Bits non_idr;
  non_idr.u(1, 0).ue(3).u(1, 1).ue(1).ue(2).ue(2).ue(1).ue(6).ue(0).ue(0);
  Bits idr;
  idr.u(1, 1).ue(0).u(1, 0).u(1, 0);
  for (Bits *b : {&non_idr, &idr}) {
    EXPECT_EQ(bits_read(read_sei_dec_ref_pic_marking_repetition, *b), 0);
    EXPECT_EQ(img->dec_ref_pic_marking_buffer, list);
    EXPECT_EQ(list->memory_management_control_operation, 5);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(img->idr_flag, 0);
    EXPECT_EQ(img->no_output_of_prior_pics_flag, 1);
    EXPECT_EQ(img->long_term_reference_flag, 1);
    EXPECT_EQ(img->adaptive_ref_pic_buffering_flag, 0);
  }

  // In a stream with fields the original picture's field flags come before the marking.
  sps_.frame_mbs_only_flag = 0;
  active_sps = &sps_;
  Bits field;
  field.u(1, 0).ue(2).u(1, 1).u(1, 1).u(1, 0);
  EXPECT_EQ(bits_read(read_sei_dec_ref_pic_marking_repetition, field), 0);
  EXPECT_EQ(img->dec_ref_pic_marking_buffer, list);
  free_mmco_list(&img->dec_ref_pic_marking_buffer);
}

TEST_F(SeiReaders, CountsBeyondThePayloadEndWithIt)
{
  // Counts of 2^32 - 2 (the largest ue) in payloads of a few bytes: the entries end with the
  // payload.
  img->PicWidthInMbs = 100;
  img->PicHeightInMapUnits = 100;
  struct Case {
    const char *name;
    SeiPayloadReader reader;
    Bits payload;
  };
  const Case cases[] = {
    {"sub-sequence", read_sei_sub_seq_characteristics,
     Bits().ue(0).ue(0).u(1, 0).u(1, 0).u(31, 0).u(1, 1).u(31, 0x7fffffff)},
    {"sub-sequence layers", read_sei_sub_seq_layer_characteristics,
     Bits().u(31, 0).u(1, 1).u(31, 0x7fffffff)},
    {"pan-scan", read_sei_pan_scan_rect, Bits().ue(0).u(1, 0).u(31, 0).u(1, 1).u(31, 0x7fffffff)},
    {"spare picture, map", read_sei_spare_picture,
     Bits().ue(0).u(1, 0).u(31, 0).u(1, 1).u(31, 0x7fffffff).ue(0).ue(1)},
    {"spare picture, runs", read_sei_spare_picture,
     Bits().ue(0).u(1, 0).u(31, 0).u(1, 1).u(31, 0x7fffffff).ue(0).ue(2).ue(0)},
    {"slice group set", read_sei_motion_constrained_slice_group_set,
     Bits().u(31, 0).u(1, 1).u(31, 0x7fffffff)},
  };
  pps_.num_slice_groups_minus1 = 7;
  active_pps = &pps_;
  for (const Case &c : cases) {
    Bits b = c.payload;
    b.trailing();
    // The reader must come back soon (an entry loop run to the count takes hours) without
    // touching memory past the payload, which ends its heap block.
    const int size = (int)b.bytes.size();
    std::unique_ptr<byte[]> payload(new byte[size]);
    memcpy(payload.get(), b.bytes.data(), size);
    EXPECT_EXIT(
        {
          alarm(10);
          c.reader(payload.get(), size, img);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST_F(SeiReaders, ValuesThatStopDecoding)
{
  // A spare area that no decoder can interpret is a broken stream: the stream-error status,
  // not the success status.
  img->PicWidthInMbs = img->PicHeightInMapUnits = 1;
  Bits spare;
  spare.ue(0).u(1, 0).ue(1).ue(0).ue(0).ue(0).ue(3).trailing();
  EXPECT_EXIT(read_sei_spare_picture(spare.bytes.data(), (int)spare.bytes.size(), img),
              ::testing::ExitedWithCode(244), "Wrong ref_area_indicator 3!");
  // User data too short for its uuid or its country code.
  Bytes short_user_data = sei_unit({{5, Bytes(15, 0x11)}});
  EXPECT_EXIT(parse(short_user_data), ::testing::ExitedWithCode(244),
              "user data unregistered of 15 bytes, shorter than its 16-byte uuid_iso_iec_11578");
  EXPECT_EXIT(parse(sei_unit({{4, {}}})), ::testing::ExitedWithCode(244),
              "T.35 of 0 bytes, too short for its country code");
  EXPECT_EXIT(parse(sei_unit({{4, {0xFF}}})), ::testing::ExitedWithCode(244),
              "T.35 of 1 bytes, too short for its country code");
  // What the standard allows passes: 16 bytes of uuid alone, a country code alone or with its
  // extension, and reserved payloads of any size.
  parse(sei_unit({{5, Bytes(16, 0x11)}, {4, {0xB5}}, {4, {0xFF, 0x01}}, {137, Bytes(24, 0x42)},
                  {45, Bytes(300, 0x00)}}));
}

}  // namespace
