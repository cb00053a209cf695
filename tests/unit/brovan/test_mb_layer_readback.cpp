// CAVLC residual blocks written by the macroblock writer, read back with the standard's
// residual_block_cavlc() parsing (clause 9.2) over the shared code tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../../../common/cavlc_tables.h"
#include "bitstream_test_util.h"
#include "coding_fixture.h"
#include "macroblock.h"
#include "slice.h"
#include "vlc.h"

namespace {

// Reads one code of a (len, code) table row set: the entry whose code matches the next bits.
template <typename F>
bool read_table(TestBitReader &r, int entries, F entry, int *index)
{
  const size_t start = r.pos;
  for (int i = 0; i < entries; i++) {
    int len, code;
    entry(i, &len, &code);
    if (len == 0)
      continue;
    r.pos = start;
    r.overrun = false;
    if (r.u(len) == code && !r.overrun) {
      *index = i;
      return true;
    }
  }
  r.pos = start;
  return false;
}

// residual_block_cavlc() of a 4x4 (max 16 or 15) block with its nC; returns the coefficients
// in scan order (max_coeff entries).
std::vector<int> read_block(TestBitReader &r, int nc, int max_coeff)
{
  int total = 0, t1 = 0;
  if (nc >= 8) {
    const int v = r.u(6);
    if (v == 3) {
      total = 0;
    } else {
      total = (v >> 2) + 1;
      t1 = v & 3;
    }
  } else {
    const int cls = nc < 2 ? 0 : nc < 4 ? 1 : 2;
    int idx = -1;
    EXPECT_TRUE(read_table(r, 4 * 17, [&](int i, int *len, int *code) {
      *len = coeff_token_len[cls][i / 17][i % 17];
      *code = coeff_token_code[cls][i / 17][i % 17];
    }, &idx));
    t1 = idx / 17;
    total = idx % 17;
  }
  std::vector<int> coeff(max_coeff, 0);
  if (total == 0)
    return coeff;
  std::vector<int> level(total);
  int suffix_length = (total > 10 && t1 < 3) ? 1 : 0;
  for (int i = 0; i < total; i++) {
    if (i < t1) {
      level[i] = r.u1() ? -1 : 1;
      continue;
    }
    int prefix = 0;
    while (r.u1() == 0 && !r.overrun)
      prefix++;
    int code = (prefix < 15 ? prefix : 15) << suffix_length;
    int suffix_size = prefix == 14 && suffix_length == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffix_length;
    if (suffix_size > 0)
      code += r.u(suffix_size);
    if (prefix >= 15 && suffix_length == 0)
      code += 15;
    if (prefix >= 16)
      code += (1 << (prefix - 3)) - 4096;
    if (i == t1 && t1 < 3)
      code += 2;
    level[i] = (code % 2 == 0) ? (code + 2) >> 1 : (-code - 1) >> 1;
    if (suffix_length == 0)
      suffix_length = 1;
    if ((level[i] < 0 ? -level[i] : level[i]) > (3 << (suffix_length - 1)) && suffix_length < 6)
      suffix_length++;
  }
  int zeros_left = 0;
  if (total < max_coeff) {
    int idx = -1;
    EXPECT_TRUE(read_table(r, 16, [&](int i, int *len, int *code) {
      *len = total_zeros_len[total - 1][i];
      *code = total_zeros_code[total - 1][i];
    }, &idx));
    zeros_left = idx;
  }
  std::vector<int> run(total, 0);
  for (int i = 0; i < total - 1; i++) {
    if (zeros_left > 0) {
      int idx = -1;
      const int row = (zeros_left < 7 ? zeros_left : 7) - 1;
      EXPECT_TRUE(read_table(r, 16, [&](int k, int *len, int *code) {
        *len = run_before_len[row][k];
        *code = run_before_code[row][k];
      }, &idx));
      run[i] = idx;
    }
    zeros_left -= run[i];
  }
  run[total - 1] = zeros_left;
  int pos = -1;
  for (int i = total - 1; i >= 0; i--) {
    pos += run[i] + 1;
    if (pos < max_coeff)
      coeff[pos] = level[i];
  }
  return coeff;
}

class CavlcReadback : public CodingFixture {
 protected:
  TestStream stream{65536};
  Slice slice{};
  DataPartition part{};
  std::vector<SyntaxElement> elements = std::vector<SyntaxElement>(1200);
  int ***nz = nullptr;
  Picture pic{};
  void TearDown() override
  {
    if (nz)
      free_mem3Dint(nz, MBS_X * MBS_Y);
    CodingFixture::TearDown();
  }
};

TEST_F(CavlcReadback, RandomBlocksRoundTrip)
{
  setup();
  part.bitstream = &stream.bs;
  part.write_element = uvlc_write_syntax_element;
  slice.max_part_nr = 1;
  slice.partArr = &part;
  img->currentSlice = &slice;
  img->currentPicture = &pic;
  img->syntax_elements = elements.data();
  get_mem3Dint(&nz, MBS_X * MBS_Y, 4, 6);
  img->nonzero_counts = nz;
  input->PartitionMode = 0;
  std::mt19937 rng(99);
  for (int trial = 0; trial < 3000; trial++) {
    start(4, 28);
    mbs[4].syntax_element_count = 0;
    const int nc_left = (int)(rng() % 17), nc_up = (int)(rng() % 17);
    nz[3][3][0] = nc_left;  // left neighbour of block (0, 0)
    nz[1][0][3] = nc_up;    // upper neighbour
    const int nc = (nc_left + nc_up + 1) / 2;
    const int max_coeff = 16;
    // A random block: density and magnitude vary from sparse ones to full large ones.
    std::vector<int> c(max_coeff, 0);
    const int density = (int)(rng() % 17);
    const int magnitude = trial % 3 == 0 ? 2 : trial % 3 == 1 ? 20 : 2000;
    for (int k = 0; k < max_coeff; k++)
      if ((int)(rng() % 16) < density) {
        int v = 1 + (int)(rng() % magnitude);
        c[k] = rng() % 2 ? v : -v;
      }
    int *levels = img->cofAC[0][0][0], *runs = img->cofAC[0][0][1];
    int n = 0, run = -1;
    for (int k = 0; k < max_coeff; k++) {
      run++;
      if (c[k]) {
        levels[n] = c[k];
        runs[n] = run;
        n++;
        run = -1;
      }
    }
    levels[n] = 0;
    stream = TestStream(65536);
    part.bitstream = &stream.bs;
    writeCoeff4x4_CAVLC(0, 0, 0, 0);
    TestBitReader r(stream.bytes());
    // flush the pending bits into the reader's data
    std::vector<byte> data = stream.bytes();
    if (stream.bs.bits_to_go < 8)
      data.push_back((byte)(stream.bs.pending_byte << stream.bs.bits_to_go));
    r = TestBitReader(data);
    std::string cs;
    for (int v : c) cs += std::to_string(v) + " ";
    SCOPED_TRACE(testing::Message() << "trial " << trial << " nc " << nc << " bits " << stream.bits() << " c " << cs);
    std::vector<int> back = read_block(r, nc, max_coeff);
    ASSERT_EQ(back, c) << "trial " << trial << " nC " << nc;
    ASSERT_EQ(r.pos, stream.bits().size()) << "trial " << trial;
  }
}

}  // namespace
