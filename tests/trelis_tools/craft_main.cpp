// Test tool: writes small hand-made Annex B streams (parameter sets and slice headers, with no
// macroblock data) for situations that x264 does not produce: field pictures, lone last
// fields, frame_num gaps. The test-only decoder trelis_poc_marks reads them.
//   trelis_craft SCENARIO FILE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Bits {
  std::vector<uint8_t> bytes;
  int count = 0;
  void bit(int b)
  {
    if (count % 8 == 0)
      bytes.push_back(0);
    if (b)
      bytes.back() |= (uint8_t)(0x80 >> (count % 8));
    count++;
  }
  void u(int n, uint32_t v)
  {
    for (int i = n - 1; i >= 0; i--)
      bit((v >> i) & 1);
  }
  void ue(uint32_t v)
  {
    uint64_t code = (uint64_t)v + 1;
    int len = 0;
    while ((code >> len) > 1)
      len++;
    u(len, 0);
    for (int i = len; i >= 0; i--)
      bit((code >> i) & 1);
  }
  void se(int v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
  void trailing()
  {
    bit(1);
    while (count % 8)
      bit(0);
  }
};

std::vector<uint8_t> stream;

void nal(int ref_idc, int type, const Bits &rbsp)
{
  const uint8_t start[4] = {0, 0, 0, 1};
  stream.insert(stream.end(), start, start + 4);
  stream.push_back((uint8_t)((ref_idc << 5) | type));
  int zeros = 0;
  for (uint8_t b : rbsp.bytes) {
    if (zeros == 2 && b <= 3) {
      stream.push_back(3);
      zeros = 0;
    }
    stream.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

bool frame_mbs_only = true;
int no_output_of_prior_pics = 0;
int width_mbs = 1;
int first_mb = 0;
int redundant_present = 0;
int redundant_pic_cnt = 0;

void sps(int gaps_allowed)
{
  Bits b;
  b.u(8, 77);
  b.u(8, 0);
  b.u(8, 30);
  b.ue(0);
  b.ue(0);             // log2_max_frame_num_minus4: MaxFrameNum 16
  b.ue(0);             // pic_order_cnt_type 0
  b.ue(0);             // MaxPicOrderCntLsb 16
  b.ue(2);             // num_ref_frames
  b.u(1, gaps_allowed);
  b.ue(width_mbs - 1);
  b.ue(0);             // one map unit high
  b.u(1, frame_mbs_only);
  if (!frame_mbs_only)
    b.u(1, 0);         // no MBAFF
  b.u(1, 1);
  b.u(1, 0);
  b.u(1, 0);
  b.trailing();
  nal(3, 7, b);
}

void pps()
{
  Bits b;
  b.ue(0);
  b.ue(0);
  b.u(1, 0);
  b.u(1, 0);
  b.ue(0);
  b.ue(0);
  b.ue(0);
  b.u(1, 0);
  b.u(2, 0);
  b.se(0);
  b.se(0);
  b.se(0);
  b.u(1, 0);
  b.u(1, 0);
  b.u(1, redundant_present);
  b.trailing();
  nal(3, 8, b);
}

// structure: 0 frame, 1 top field, 2 bottom field. nal_type 0 picks 1 or 5; 2 makes a
// partition A, which carries slice_id after the header.
void slice(bool idr, int ref_idc, bool intra, int frame_num, int structure, int poc_lsb, int nal_type = 0)
{
  Bits b;
  b.ue(first_mb);
  b.ue(intra ? 7 : 5);
  b.ue(0);
  b.u(4, frame_num);
  if (!frame_mbs_only) {
    b.u(1, structure != 0);
    if (structure != 0)
      b.u(1, structure == 2);
  }
  if (idr)
    b.ue(0);
  b.u(4, poc_lsb);
  if (redundant_present)
    b.ue(redundant_pic_cnt);
  if (!intra) {
    b.u(1, 0);   // num_ref_idx_override_flag
    b.u(1, 0);   // ref_pic_list_reordering_flag_l0
  }
  if (ref_idc) {
    if (idr) {
      b.u(1, no_output_of_prior_pics);
      b.u(1, 0);
    } else {
      b.u(1, 0);
    }
  }
  b.se(0);       // slice_qp_delta
  if (nal_type == 2)
    b.ue(0);     // slice_id
  b.trailing();
  nal(ref_idc, nal_type ? nal_type : idr ? 5 : 1, b);
}

// Partition B (3) or C (4): slice_id and some data bits.
void partition(int ref_idc, int type)
{
  Bits b;
  b.ue(0);
  b.u(8, 0xa5);
  b.trailing();
  nal(ref_idc, type, b);
}


// Whole one-macroblock pictures for the inter paths of the real decoder: an IDR picture of one
// I_PCM macroblock and P and B pictures whose macroblock is skipped.
void pcm_idr()
{
  Bits b;
  b.ue(0);   // first_mb_in_slice
  b.ue(7);   // I
  b.ue(0);
  b.u(4, 0);
  b.ue(0);   // idr_pic_id
  b.u(4, 0);
  b.u(1, 0);
  b.u(1, 0);
  b.se(0);
  b.ue(25);  // I_PCM
  while (b.count % 8)
    b.bit(0);
  for (int i = 0; i < 384; i++)
    b.u(8, (uint32_t)(64 + (i * 7) % 128));
  b.trailing();
  nal(3, 5, b);
}

// A skipped P picture; active0 above 1 overrides the count of active references.
void skipped_p(int frame_num, int poc_lsb, int active0)
{
  Bits b;
  b.ue(0);
  b.ue(5);   // P
  b.ue(0);
  b.u(4, frame_num);
  b.u(4, poc_lsb);
  b.u(1, active0 > 1);
  if (active0 > 1)
    b.ue(active0 - 1);
  b.u(1, 0);   // no reordering
  b.u(1, 0);   // sliding window
  b.se(0);
  b.ue(1);     // mb_skip_run
  b.trailing();
  nal(2, 1, b);
}

// A skipped non-reference B picture with temporal direct; reorder_to names, when not 0, the
// picture number that list 0 gets in front.
void skipped_temporal_b(int frame_num, int poc_lsb, int reorder_to)
{
  Bits b;
  b.ue(0);
  b.ue(6);   // B
  b.ue(0);
  b.u(4, frame_num);
  b.u(4, poc_lsb);
  b.u(1, 0);   // temporal direct
  b.u(1, 0);   // no override
  b.u(1, reorder_to != 0);
  if (reorder_to != 0) {
    b.ue(0);
    b.ue(frame_num - reorder_to - 1);
    b.ue(3);
  }
  b.u(1, 0);
  b.se(0);
  b.ue(1);     // mb_skip_run
  b.trailing();
  nal(0, 1, b);
}


// A picture parameter set with weighted_pred_flag set and weighted_bipred_idc as given (id 0;
// CAVLC, one default reference per list).
void pps_weighted(int bipred_idc = 0)
{
  Bits b;
  b.ue(0);
  b.ue(0);
  b.u(1, 0);
  b.u(1, 0);
  b.ue(0);
  b.ue(0);
  b.ue(0);
  b.u(1, 1);   // weighted_pred_flag
  b.u(2, (uint32_t)bipred_idc);
  b.se(0);
  b.se(0);
  b.se(0);
  b.u(1, 0);
  b.u(1, 0);
  b.u(1, 0);
  b.trailing();
  nal(3, 8, b);
}

// An IDR picture of width_mbs textured I_PCM macroblocks, marked long-term when asked.
void pcm_idr_row(int long_term)
{
  Bits b;
  b.ue(0);
  b.ue(7);
  b.ue(0);
  b.u(4, 0);
  b.ue(0);
  b.u(4, 0);
  b.u(1, 0);
  b.u(1, long_term);
  b.se(0);
  for (int m = 0; m < width_mbs; m++) {
    b.ue(25);
    while (b.count % 8)
      b.bit(0);
    for (int i = 0; i < 256; i++)
      b.u(8, (uint32_t)(16 + ((i % 16) * 13 + (i / 16) * 7 + m * 50) % 220));
    for (int i = 0; i < 128; i++)
      b.u(8, (uint32_t)(40 + (i * 11 + m * 30) % 180));
  }
  b.trailing();
  nal(3, 5, b);
}

struct MotionMb {
  int ref;        // list-0 index, read when two references are active
  int mvd_x, mvd_y;
};

// A P picture whose macroblocks are P_L0_16x16 without residual, with explicit weights (flags
// set for every reference when weighted) and, when lt_first, a reordering that puts long-term
// picture 0 first.
void motion_p(int frame_num, int poc_lsb, int active0, int lt_first, int weighted, const MotionMb *mbs)
{
  Bits b;
  b.ue(0);
  b.ue(5);
  b.ue(0);
  b.u(4, frame_num);
  b.u(4, poc_lsb);
  b.u(1, active0 > 1);
  if (active0 > 1)
    b.ue(active0 - 1);
  b.u(1, lt_first);
  if (lt_first) {
    b.ue(2);
    b.ue(0);
    b.ue(3);
  }
  b.ue(5);   // luma_log2_weight_denom
  b.ue(4);   // chroma_log2_weight_denom
  for (int i = 0; i < active0; i++) {
    b.u(1, weighted);
    if (weighted) {
      b.se(40 - 6 * i);
      b.se(-3 + 5 * i);
    }
    b.u(1, weighted);
    if (weighted)
      for (int c = 0; c < 2; c++) {
        b.se(14 + 3 * c);
        b.se(2 - 4 * c);
      }
  }
  b.u(1, 0);   // sliding window
  b.se(0);
  for (int m = 0; m < width_mbs; m++) {
    b.ue(0);   // mb_skip_run
    b.ue(0);   // P_L0_16x16
    if (active0 == 2)
      b.u(1, mbs[m].ref == 0);
    else if (active0 > 2)
      b.ue((uint32_t)mbs[m].ref);
    b.se(mbs[m].mvd_x);
    b.se(mbs[m].mvd_y);
    b.ue(0);   // coded_block_pattern 0
  }
  b.trailing();
  nal(2, 1, b);
}

// A non-reference B picture with explicit weights for one reference per list: macroblock 0
// B_Bi_16x16, macroblock 1 B_L1_16x16, the last one skipped (spatial direct).
void weighted_b(int frame_num, int poc_lsb)
{
  Bits b;
  b.ue(0);
  b.ue(6);
  b.ue(0);
  b.u(4, frame_num);
  b.u(4, poc_lsb);
  b.u(1, 1);   // spatial direct
  b.u(1, 0);
  b.u(1, 0);
  b.u(1, 0);
  b.ue(6);     // luma_log2_weight_denom
  b.ue(3);     // chroma_log2_weight_denom
  for (int l = 0; l < 2; l++) {
    b.u(1, 1);
    b.se(l ? 70 : 50);   // w0 + w1 stays within 128
    b.se(l ? 6 : -10);
    b.u(1, 1);
    for (int c = 0; c < 2; c++) {
      b.se(l ? 5 + c : 11 - c);
      b.se(l ? -3 : 4 + c);
    }
  }
  b.se(0);
  b.ue(0);
  b.ue(3);     // B_Bi_16x16
  b.se(6);
  b.se(-5);
  b.se(-9);
  b.se(3);
  b.ue(0);
  b.ue(0);
  b.ue(2);     // B_L1_16x16
  b.se(13);
  b.se(7);
  b.ue(0);
  b.ue(1);     // the last macroblock skipped
  b.trailing();
  nal(0, 1, b);
}

// Field coding with chroma 4:2:0 (profile 77) or 4:2:2 (profile 122): an IDR top field of
// textured I_PCM macroblocks and a P bottom field whose macroblocks are skipped, so that they
// copy the top field with the chroma offset between fields of opposite parity.
void sps_fields(int chroma_format)
{
  Bits b;
  b.u(8, chroma_format == 2 ? 122 : 77);
  b.u(8, 0);
  b.u(8, 30);
  b.ue(0);
  if (chroma_format == 2) {
    b.ue(2);
    b.ue(0);
    b.ue(0);
    b.u(1, 0);
    b.u(1, 0);
  }
  b.ue(0);
  b.ue(0);
  b.ue(0);
  b.ue(2);
  b.u(1, 0);
  b.ue(width_mbs - 1);
  b.ue(0);
  b.u(1, 0);   // fields
  b.u(1, 0);   // no MBAFF
  b.u(1, 1);
  b.u(1, 0);
  b.u(1, 0);
  b.trailing();
  nal(3, 7, b);
}

void field_pair_copy(int chroma_format)
{
  const int chroma_samples = chroma_format == 2 ? 128 : 64;   // per component
  Bits t;
  t.ue(0);
  t.ue(7);
  t.ue(0);
  t.u(4, 0);
  t.u(1, 1);   // field
  t.u(1, 0);   // top
  t.ue(0);
  t.u(4, 0);
  t.u(1, 0);
  t.u(1, 0);
  t.se(0);
  for (int m = 0; m < width_mbs; m++) {
    t.ue(25);
    while (t.count % 8)
      t.bit(0);
    for (int i = 0; i < 256; i++)
      t.u(8, (uint32_t)(16 + ((i % 16) * 5 + (i / 16) * 13 + m * 40) % 220));
    for (int c = 0; c < 2; c++)
      for (int i = 0; i < chroma_samples; i++)
        t.u(8, (uint32_t)(30 + ((i % 8) * 3 + (i / 8) * 17 + c * 50 + m * 20) % 190));
  }
  t.trailing();
  nal(3, 5, t);

  Bits b;
  b.ue(0);
  b.ue(5);
  b.ue(0);
  b.u(4, 0);
  b.u(1, 1);
  b.u(1, 1);   // bottom
  b.u(4, 1);
  b.u(1, 0);
  b.u(1, 0);
  b.u(1, 0);
  b.se(0);
  b.ue((uint32_t)width_mbs);   // every macroblock skipped
  b.trailing();
  nal(2, 1, b);
}

// A field whose macroblocks are all skipped: P (reference) or B (temporal direct, non-reference).
void skipped_field(int b_slice, int frame_num, int bottom, int poc_lsb)
{
  Bits b;
  b.ue(0);
  b.ue(b_slice ? 6 : 5);
  b.ue(0);
  b.u(4, frame_num);
  b.u(1, 1);
  b.u(1, bottom);
  b.u(4, poc_lsb);
  if (b_slice)
    b.u(1, 0);   // temporal direct
  b.u(1, 0);     // no override
  b.u(1, 0);     // no reordering of list 0
  if (b_slice)
    b.u(1, 0);
  if (!b_slice)
    b.u(1, 0);   // sliding window
  b.se(0);
  b.ue((uint32_t)width_mbs);
  b.trailing();
  nal(b_slice ? 0 : 2, 1, b);
}

}  // namespace

int main(int argc, char *argv[])
{
  if (argc != 3) {
    fprintf(stderr, "usage: trelis_craft SCENARIO FILE\n");
    return 2;
  }
  std::string s = argv[1];
  if (s == "lone_top_field") {
    // One IDR top field and the end of the stream.
    frame_mbs_only = false;
    sps(0);
    pps();
    slice(true, 3, true, 0, 1, 0);
  } else if (s == "field_pair_then_lone_field") {
    // An IDR frame, a reference field pair, then a lone non-reference top field at the end.
    frame_mbs_only = false;
    sps(0);
    pps();
    slice(true, 3, true, 0, 0, 0);
    slice(false, 2, false, 1, 1, 4);
    slice(false, 2, false, 1, 2, 5);
    slice(false, 0, false, 2, 1, 2);
  } else if (s == "frame_num_gap") {
    sps(0);
    pps();
    slice(true, 3, true, 0, 0, 0);
    slice(false, 2, false, 2, 0, 4);
  } else if (s == "frame_num_gap_allowed") {
    sps(1);
    pps();
    slice(true, 3, true, 0, 0, 0);
    slice(false, 2, false, 3, 0, 8);
    slice(false, 0, false, 4, 0, 6);
  } else if (s == "partitions") {
    // An IDR frame, a P frame in partitions A, B, C, and a partition A alone at the end.
    sps(0);
    pps();
    slice(true, 3, true, 0, 0, 0);
    slice(false, 2, false, 1, 0, 2, 2);
    partition(2, 3);
    partition(2, 4);
    slice(false, 2, false, 2, 0, 4, 2);
  } else if (s == "sps_change_keep" || s == "sps_change_drop") {
    // Two frames waiting in the store when an IDR picture brings an SPS of another size; its
    // no_output_of_prior_pics_flag says whether they are written. The first IDR picture has
    // the opposite flag, so a decoder that looks at a stale flag goes wrong either way.
    int drop = s == "sps_change_drop";
    sps(0);
    pps();
    no_output_of_prior_pics = !drop;
    slice(true, 3, true, 0, 0, 0);
    slice(false, 2, false, 1, 0, 2);
    width_mbs = 2;
    sps(0);
    pps();
    no_output_of_prior_pics = drop;
    slice(true, 3, true, 0, 0, 0);
  } else if (s == "mixed_ref_idc") {
    // One IDR picture of two slices with nal_ref_idc 3 and 2.
    width_mbs = 2;
    sps(0);
    pps();
    slice(true, 3, true, 0, 0, 0);
    first_mb = 1;
    slice(true, 2, true, 0, 0, 0);
  } else if (s == "redundant_slices") {
    // A primary IDR picture followed by 60 redundant copies of its slice.
    redundant_present = 1;
    sps(0);
    pps();
    slice(true, 3, true, 0, 0, 0);
    for (redundant_pic_cnt = 1; redundant_pic_cnt <= 60; redundant_pic_cnt++)
      slice(true, 3, true, 0, 0, 0);
  } else if (s == "other_units") {
    // Units that carry no slice around one IDR frame: delimiter, filler, an undefined type,
    // end of sequence and end of stream, and a slice with the forbidden bit set.
    Bits data;
    data.u(8, 0x5a);
    data.trailing();
    nal(0, 9, data);
    sps(0);
    pps();
    slice(true, 3, true, 0, 0, 0);
    nal(0, 12, data);
    nal(0, 13, data);
    size_t header = stream.size() + 4;
    slice(false, 0, false, 1, 0, 2);
    stream[header] |= 0x80;
    nal(0, 10, data);
    nal(0, 11, data);
  } else if (s == "long_term_weighted_motion") {
    // A long-term IDR picture, a P picture predicting from it at quarter-sample vectors, and a
    // weighted P picture with two references whose list puts the long-term picture first.
    width_mbs = 3;
    sps(0);
    pps_weighted();
    pcm_idr_row(1);
    const MotionMb first[3] = {{0, 5, -3}, {0, -7, 2}, {0, 18, 11}};
    motion_p(1, 4, 1, 0, 0, first);
    const MotionMb second[3] = {{1, 3, 1}, {0, -2, -9}, {1, -30, 6}};
    motion_p(2, 8, 2, 1, 1, second);
  } else if (s == "weighted_bipred_motion") {
    // IDR, a weighted P picture, and an explicitly weighted B picture between them.
    width_mbs = 3;
    sps(0);
    pps_weighted(1);
    pcm_idr_row(0);
    const MotionMb first[3] = {{0, 5, -3}, {0, -7, 2}, {0, 18, 11}};
    motion_p(1, 8, 1, 0, 1, first);
    weighted_b(2, 4);
  } else if (s == "field_copy_420" || s == "field_copy_422") {
    width_mbs = 2;
    int cf = s == "field_copy_422" ? 2 : 1;
    sps_fields(cf);
    pps();
    field_pair_copy(cf);
  } else if (s == "field_b_temporal") {
    // Field pairs: IDR top and P bottom, a P pair, then a temporal-direct B pair between them.
    // The P bottom field of the first pair copies the top field with the chroma offset, so the
    // two parities differ and every list must pick the right one.
    width_mbs = 2;
    sps_fields(1);
    pps();
    field_pair_copy(1);
    skipped_field(0, 1, 0, 8);
    skipped_field(0, 1, 1, 9);
    skipped_field(1, 2, 0, 4);
    skipped_field(1, 2, 1, 5);
  } else if (s == "inter_empty_last_entry") {
    // A P picture with two active references when only one picture is stored.
    sps(0);
    pps();
    pcm_idr();
    skipped_p(1, 8, 2);
  } else if (s == "temporal_direct_ok" || s == "temporal_direct_missing") {
    // IDR, P, then a temporal-direct B picture between them. In the "missing" form the B
    // picture's list 0 holds only the P picture, so the co-located block's reference (the IDR
    // picture) is not in it.
    sps(0);
    pps();
    pcm_idr();
    skipped_p(1, 8, 1);
    skipped_temporal_b(2, 4, s == "temporal_direct_missing" ? 1 : 0);
  } else {
    fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
  }
  FILE *f = fopen(argv[2], "wb");
  if (f == nullptr || fwrite(stream.data(), 1, stream.size(), f) != stream.size())
    return 1;
  fclose(f);
  return 0;
}
