// Helpers for the decoder-control tests: a bit writer that builds RBSPs and NAL units, and a
// fixture that gives the readers the program-wide records they use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "global.h"
#include "nalu.h"
#include "parset.h"

// Builds H.264 parameter sets bit by bit and feeds them to the decoder's own parsers. The bit
// writer appends syntax elements to a byte vector; the two RBSP builders turn plain field structs
// into such vectors, which make_nalu wraps in a unit with its header byte. The fixture points the
// decoder's global records at its own members, and its store functions run a unit through the
// matching process call and free it.
class Bits {
public:
  std::vector<uint8_t> bytes;
  int bit_count = 0;

  Bits &u(int n, uint32_t value)
  {
    for (int i = n - 1; i >= 0; i--)
      bit((value >> i) & 1);
    return *this;
  }
  Bits &ue(uint32_t value)
  {
    // Widened to 64 bits so that adding 1 to 0xFFFFFFFF does not wrap to 0. Value 4 gives code 5
    // (101), so len is 2 and the bits are 00101.
    uint64_t code = (uint64_t)value + 1;
    int len = 0;
    while ((code >> len) > 1)
      len++;
    u(len, 0);
    for (int i = len; i >= 0; i--)
      bit((code >> i) & 1);
    return *this;
  }
  // Maps signed values to code numbers 0, 1, -1, 2, -2 -> 0, 1, 2, 3, 4.
  Bits &se(int value) { return ue(value > 0 ? 2 * (uint32_t)value - 1 : 2 * (uint32_t)(-value)); }
  Bits &bits(const char *text)
  {
    // Other characters are skipped, so a pattern may be spaced out for reading.
    for (const char *c = text; *c; c++)
      if (*c == '0' || *c == '1')
        bit(*c == '1');
    return *this;
  }
  Bits &trailing()
  {
    // The stop bit is written even on a byte boundary, where it adds a whole byte 0x80.
    bit(1);
    while (bit_count % 8)
      bit(0);
    return *this;
  }
  void bit(int b)
  {
    // A new byte starts as zero, so only one bits need to be stored.
    if (bit_count % 8 == 0)
      bytes.push_back(0);
    if (b)
      bytes.back() |= (uint8_t)(0x80 >> (bit_count % 8));
    bit_count++;
  }
};

// A bitstream record over a copy of the bytes, as the readers see an RBSP.
struct TestStream {
  std::vector<uint8_t> buffer;
  Bitstream bs{};
  explicit TestStream(const std::vector<uint8_t> &data, int length = -1)
  {
    buffer = data;
    // The zero padding keeps short reads past the end inside the buffer; the default length leaves
    // it out.
    buffer.resize(data.size() + 8, 0);
    // Points into this object's buffer, which must therefore outlive bs and not be reallocated.
    bs.streamBuffer = buffer.data();
    bs.bitstream_length = bs.code_len = length < 0 ? (int)data.size() : length;
  }
};

// A new temporary file holding bytes; returns its name ("" when it cannot be made).
inline std::string temp_file_with(const std::vector<uint8_t> &bytes, const char *stem)
{
  // mkstemp overwrites the six X characters in place, so name holds the real path afterwards.
  std::string name = std::string("/tmp/") + stem + "_XXXXXX";
  int fd = mkstemp(&name[0]);
  if (fd < 0)
    return "";
  bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
  close(fd);
  return ok ? name : "";
}

// A NAL unit record holding the header byte and the given RBSP.
inline NalUnit *make_nalu(int type, int ref_idc, const std::vector<uint8_t> &rbsp)
{
  // The caller releases the unit with free_nalu.
  NalUnit *n = AllocNALU((int)rbsp.size() + 16);
  n->buf[0] = (uint8_t)((ref_idc << 5) | type);
  if (!rbsp.empty())
    memcpy(&n->buf[1], rbsp.data(), rbsp.size());
  // The length counts the header byte as well as the RBSP.
  n->len = (int)rbsp.size() + 1;
  n->nal_unit_type = type;
  n->nal_reference_idc = ref_idc;
  return n;
}

// A baseline-like SPS: 176x144, frame-only, POC type 0, no VUI unless asked.
struct SpsFields {
  int profile_idc = 77, level_idc = 30, id = 0;
  int chroma_format_idc = 1, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
  int log2_max_frame_num_minus4 = 0, poc_type = 0, log2_max_poc_lsb_minus4 = 2;
  int num_ref_frames = 1, width_mbs = 11, height_mbs = 9, frame_mbs_only = 1;
  int crop = 0, crop_right = 0, crop_bottom = 0;
  int residue_transform = 0;
};

inline std::vector<uint8_t> sps_rbsp(const SpsFields &f)
{
  Bits b;
  b.u(8, f.profile_idc).u(4, 0).u(4, 0).u(8, f.level_idc).ue(f.id);
  // Only these profiles carry the chroma format and bit depth fields; for others, such as the
  // default 77, those settings are ignored.
  if (f.profile_idc == 100 || f.profile_idc == 110 || f.profile_idc == 122 || f.profile_idc == 144 ||
      f.profile_idc == 166) {
    b.ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3)
      b.u(1, f.residue_transform);
    b.ue(f.bit_depth_luma_minus8).ue(f.bit_depth_chroma_minus8).u(1, 0).u(1, 0);
  }
  // Complete for POC types 0 and 2; type 1 needs further elements that are not written.
  b.ue(f.log2_max_frame_num_minus4).ue(f.poc_type);
  if (f.poc_type == 0)
    b.ue(f.log2_max_poc_lsb_minus4);
  // Sizes are coded minus 1: 11 by 9 macroblocks are written as 10 and 8.
  b.ue(f.num_ref_frames).u(1, 0).ue(f.width_mbs - 1).ue(f.height_mbs - 1).u(1, f.frame_mbs_only);
  if (!f.frame_mbs_only)
    b.u(1, 0);
  // direct_8x8_inference_flag stays 1, which the standard demands once frame_mbs_only is 0.
  b.u(1, 1).u(1, f.crop);
  if (f.crop)
    b.ue(0).ue(f.crop_right).ue(0).ue(f.crop_bottom);
  b.u(1, 0).trailing();
  return b.bytes;
}

struct PpsFields {
  int id = 0, sps_id = 0, cabac = 0, pic_order_present = 0;
  int num_ref_idx_l0_minus1 = 0, num_ref_idx_l1_minus1 = 0, weighted_pred = 0, weighted_bipred = 0;
  int init_qp_minus26 = 0, chroma_qp_offset = 0, deblocking_control = 1;
};

inline std::vector<uint8_t> pps_rbsp(const PpsFields &f)
{
  Bits b;
  // The last 0 means one slice group, so no slice group map syntax follows.
  b.ue(f.id).ue(f.sps_id).u(1, f.cabac).u(1, f.pic_order_present).ue(0);
  b.ue(f.num_ref_idx_l0_minus1).ue(f.num_ref_idx_l1_minus1).u(1, f.weighted_pred).u(2, f.weighted_bipred);
  b.se(f.init_qp_minus26).se(0).se(f.chroma_qp_offset).u(1, f.deblocking_control).u(1, 0).u(1, 0);
  b.trailing();
  return b.bytes;
}

class ControlTest : public ::testing::Test {
protected:
  ImageState img_{};
  DecoderOptions inp_{};
  SnrRecord snr_{};

  void SetUp() override
  {
    img = &img_;
    inp = &inp_;
    snr = &snr_;
    // Parameter sets are global state; clearing them before and after keeps one test's sets from
    // reaching the next.
    reset_parameter_sets();
  }
  void TearDown() override
  {
    reset_parameter_sets();
    img = nullptr;
    inp = nullptr;
    snr = nullptr;
  }
  void store_sps(const SpsFields &f)
  {
    NalUnit *n = make_nalu(NALU_TYPE_SPS, 3, sps_rbsp(f));
    process_sps_nalu(n);
    free_nalu(n);
  }
  void store_pps(const PpsFields &f)
  {
    NalUnit *n = make_nalu(NALU_TYPE_PPS, 3, pps_rbsp(f));
    process_pps_nalu(n);
    free_nalu(n);
  }
};
