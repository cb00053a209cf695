// CAVLC residual blocks written by the macroblock writer, read back with the standard's
// residual_block_cavlc() parsing (clause 9.2) over the shared code tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../../../common/cavlc_tables.h"
#include "bitstream_test_util.h"
#include "coding_fixture.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "parset.h"
#include "parsetcommon.h"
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

// P and B macroblocks written by the CAVLC macroblock writer, read back with the standard's
// macroblock_layer() syntax (clause 7.3.5) and its mb_type, sub_mb_type and coded_block_pattern
// tables (Tables 7-13, 7-14, 7-17, 7-18 and 9-4), which are written out here on their own.
namespace {

enum { PRED_L0 = 0, PRED_L1 = 1, PRED_BI = 2, PRED_DIRECT = 3 };

// The standard's inter coded_block_pattern by codeNum, chroma formats 4:2:0 and 4:2:2.
const int inter_cbp_of_code[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                   14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

struct ParsedMb {
  int skip_run = -1;
  int mb_type = -1;  // raw value read (P: 0..4, B: 0..22)
  int sub[4] = {-1, -1, -1, -1};
  std::vector<int> refs[2];
  std::vector<std::pair<int, int>> mvd[2];
  int cbp = -1;
  int t8 = -1;  // -1: not present
  int dqp = 0;
  int luma_totals[16] = {0};  // total coefficients by 4x4 block (raster)
};

struct InterSyntax {
  int b_slice;
  int num_ref[2];
  int direct_8x8_inference;
  int transform_8x8_mode;
};

int read_te(TestBitReader &r, int num_ref)
{
  if (num_ref == 2)
    return !r.u1();
  return r.ue();
}

// Partition prediction modes and shapes of an inter mb_type (not 8x8): count, width, height in
// 4x4 blocks and the mode of each partition.
void partitions_of(const InterSyntax &s, int t, int *count, int *w, int *h, int pred[2])
{
  if (!s.b_slice) {
    *count = t == 0 ? 1 : 2;
    *w = t == 2 ? 2 : 4;
    *h = t == 1 ? 2 : 4;
    pred[0] = pred[1] = PRED_L0;
    return;
  }
  if (t <= 3) {
    *count = 1;
    *w = *h = 4;
    pred[0] = t - 1;
    return;
  }
  static const int modes[9][2] = {{PRED_L0, PRED_L0}, {PRED_L1, PRED_L1}, {PRED_L0, PRED_L1},
                                  {PRED_L1, PRED_L0}, {PRED_L0, PRED_BI}, {PRED_L1, PRED_BI},
                                  {PRED_BI, PRED_L0}, {PRED_BI, PRED_L1}, {PRED_BI, PRED_BI}};
  *count = 2;
  const int vertical = (t - 4) % 2;  // odd values are 8x16
  *w = vertical ? 2 : 4;
  *h = vertical ? 4 : 2;
  pred[0] = modes[(t - 4) / 2][0];
  pred[1] = modes[(t - 4) / 2][1];
}

// Sub-macroblock partitions: count and prediction mode.
void sub_partitions_of(const InterSyntax &s, int t, int *count, int *pred)
{
  if (!s.b_slice) {
    static const int n[4] = {1, 2, 2, 4};
    *count = n[t];
    *pred = PRED_L0;
    return;
  }
  static const int n[13] = {4, 1, 1, 1, 2, 2, 2, 2, 2, 2, 4, 4, 4};
  static const int m[13] = {PRED_DIRECT, PRED_L0, PRED_L1, PRED_BI, PRED_L0, PRED_L0, PRED_L1,
                            PRED_L1,     PRED_BI, PRED_BI, PRED_L0, PRED_L1, PRED_BI};
  *count = n[t];
  *pred = m[t];
}

int read_coeff_token(TestBitReader &r, int nc, int *t1)
{
  const int cls = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  if (cls == 3) {
    const int v = r.u(6);
    if (v == 3) {
      *t1 = 0;
      return 0;
    }
    *t1 = v & 3;
    return (v >> 2) + 1;
  }
  int idx = -1;
  EXPECT_TRUE(read_table(r, 4 * 17, [&](int i, int *len, int *code) {
    *len = coeff_token_len[cls][i / 17][i % 17];
    *code = coeff_token_code[cls][i / 17][i % 17];
  }, &idx));
  *t1 = idx / 17;
  return idx % 17;
}

// The whole residual of a block with nC nc (luma-like, max_coeff 16 or 15); returns its
// total coefficient count. The levels themselves are checked by the random round trip above.
int read_luma_block(TestBitReader &r, int nc, int max_coeff)
{
  const size_t start = r.pos;
  int t1;
  const int total = read_coeff_token(r, nc, &t1);
  r.pos = start;
  (void)t1;
  read_block(r, nc, max_coeff);
  return total;
}

// macroblock_layer() of a P or B slice macroblock at address 0 of a 4:2:0 picture (no
// neighbours, so nC comes from the macroblock's own blocks); a skip run ending at the slice end
// is read when the run is followed by nothing.
ParsedMb parse_inter_mb(TestBitReader &r, const InterSyntax &s)
{
  ParsedMb mb;
  mb.skip_run = r.ue();
  mb.mb_type = r.ue();
  const int p8x8 = s.b_slice ? mb.mb_type == 22 : (mb.mb_type == 3 || mb.mb_type == 4);
  const int direct16 = s.b_slice && mb.mb_type == 0;
  int no_sub_8x8 = 1;
  if (p8x8) {
    for (int i = 0; i < 4; i++)
      mb.sub[i] = r.ue();
    int count[4], pred[4];
    for (int i = 0; i < 4; i++) {
      sub_partitions_of(s, mb.sub[i], &count[i], &pred[i]);
      if (pred[i] == PRED_DIRECT) {
        if (!s.direct_8x8_inference)
          no_sub_8x8 = 0;
      } else if (count[i] > 1) {
        no_sub_8x8 = 0;
      }
    }
    const int ref0 = !s.b_slice && mb.mb_type == 4;
    for (int list = 0; list < 2; list++)
      for (int i = 0; i < 4; i++)
        if (s.num_ref[list] > 1 && !ref0 && pred[i] != PRED_DIRECT &&
            pred[i] != (list == 0 ? PRED_L1 : PRED_L0))
          mb.refs[list].push_back(read_te(r, s.num_ref[list]));
    for (int list = 0; list < 2; list++)
      for (int i = 0; i < 4; i++)
        if (pred[i] != PRED_DIRECT && pred[i] != (list == 0 ? PRED_L1 : PRED_L0))
          for (int k = 0; k < count[i]; k++) {
            const int x = r.se();
            mb.mvd[list].push_back({x, r.se()});
          }
  } else if (!direct16) {
    int count, w, h, pred[2];
    partitions_of(s, mb.mb_type, &count, &w, &h, pred);
    for (int list = 0; list < 2; list++)
      for (int i = 0; i < count; i++)
        if (s.num_ref[list] > 1 && pred[i] != (list == 0 ? PRED_L1 : PRED_L0))
          mb.refs[list].push_back(read_te(r, s.num_ref[list]));
    for (int list = 0; list < 2; list++)
      for (int i = 0; i < count; i++)
        if (pred[i] != (list == 0 ? PRED_L1 : PRED_L0)) {
          const int x = r.se();
          mb.mvd[list].push_back({x, r.se()});
        }
  }
  const int code = r.ue();
  EXPECT_LT(code, 48);
  mb.cbp = inter_cbp_of_code[code < 48 ? code : 0];
  if ((mb.cbp & 15) && s.transform_8x8_mode && no_sub_8x8 &&
      (!direct16 || s.direct_8x8_inference))
    mb.t8 = r.u1();
  if (mb.cbp > 0) {
    mb.dqp = r.se();
    int totals[4][4] = {{0}};  // [row][column]
    for (int b8 = 0; b8 < 4; b8++)
      if (mb.cbp & (1 << b8))
        for (int b4 = 0; b4 < 4; b4++) {
          const int x = 2 * (b8 % 2) + b4 % 2, y = 2 * (b8 / 2) + b4 / 2;
          const int has_a = x > 0, has_b = y > 0;
          const int na = has_a ? totals[y][x - 1] : 0, nb = has_b ? totals[y - 1][x] : 0;
          const int nc = has_a && has_b ? (na + nb + 1) >> 1 : na + nb;
          totals[y][x] = read_luma_block(r, nc, 16);
          mb.luma_totals[4 * y + x] = totals[y][x];
        }
    // Chroma: with no coefficients the DC blocks are "01" (nC -1) and the AC blocks "1".
    if (mb.cbp >> 4) {
      for (int uv = 0; uv < 2; uv++) {
        EXPECT_EQ(r.u(2), 1) << "chroma DC of component " << uv;
      }
      if ((mb.cbp >> 4) == 2) {
        for (int b = 0; b < 8; b++) {
          EXPECT_EQ(r.u1(), 1) << "chroma AC block " << b;
        }
      }
    }
  }
  return mb;
}

class InterReadback : public CodingFixture {
 protected:
  TestStream stream{65536};
  Slice slice{};
  DataPartition part{};
  std::vector<SyntaxElement> elements = std::vector<SyntaxElement>(1200);
  int ***nz = nullptr;
  Picture pic{};
  StorablePicture *saved_picture = nullptr;
  StorablePicture *coded = nullptr;
  SequenceParameterSet sps{};
  SequenceParameterSet *saved_sps = nullptr;
  InterSyntax syntax{};
  enum { REFS = 4 };

  void prepare(int slice_type, int refs0, int refs1)
  {
    reset();
    stream = TestStream(65536);
    setup();
    part.bitstream = &stream.bs;
    part.write_element = uvlc_write_syntax_element;
    slice.max_part_nr = 1;
    slice.partArr = &part;
    img->currentSlice = &slice;
    img->currentPicture = &pic;
    img->syntax_elements = elements.data();
    img->num_cdc_coeff = 4;
    get_mem3Dint(&nz, MBS_X * MBS_Y, 4, 6);
    img->nonzero_counts = nz;
    img->skip_run = 0;
    img->type = slice_type;
    input->PartitionMode = 0;
    input->ProfileIDC = 100;
    input->SymbolMode = 0;
    input->Transform8x8Mode = 0;
    static const int sizes[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16},
                                    {8, 8},   {8, 4},   {4, 8},  {4, 4}};
    for (int m = 0; m < 8; m++)
      for (int c = 0; c < 2; c++) {
        input->block_size_pixels[m][c] = sizes[m][c];
        input->block_size_4x4[m][c] = sizes[m][c] / 4;
      }
    get_mem6Dshort(&img->motion_vectors, 4, 4, 2, REFS, 9, 2);
    get_mem6Dshort(&img->mv_predictors, 4, 4, 2, REFS, 9, 2);
    saved_picture = enc_picture;
    coded = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
    enc_picture = coded;
    listXsize[0] = refs0;
    listXsize[1] = refs1;
    saved_sps = active_sps;
    sps.direct_8x8_inference_flag = 1;
    active_sps = &sps;
    for (int b8 = 0; b8 < 6; b8++)
      for (int b4 = 0; b4 < 4; b4++)
        img->cofAC[b8][b4][0][0] = 0;
    for (int c = 0; c < 3; c++)
      img->cofDC[c][0][0] = 0;
    syntax.b_slice = slice_type == B_SLICE;
    syntax.num_ref[0] = refs0;
    syntax.num_ref[1] = refs1;
    syntax.direct_8x8_inference = 1;
  }
  // Frees what prepare() made, so that a test can prepare again.
  void reset()
  {
    if (coded) {
      free_storable_picture(coded);
      coded = nullptr;
      enc_picture = saved_picture;
      free_mem6Dshort(img->motion_vectors, 4, 4, 2, REFS);
      free_mem6Dshort(img->mv_predictors, 4, 4, 2, REFS);
      listXsize[0] = listXsize[1] = 0;
      active_sps = saved_sps;
    }
    if (nz)
      free_mem3Dint(nz, MBS_X * MBS_Y);
    nz = nullptr;
  }
  void TearDown() override
  {
    reset();
    CodingFixture::TearDown();
  }

  Macroblock &begin(int n, int mb_type)
  {
    start(n, 28, mb_type);
    img->block_x = img->pix_x / 4;
    img->block_y = img->pix_y / 4;
    Macroblock &mb = mbs[n];
    mb.syntax_element_count = 0;
    mb.cbp = 0;
    mb.delta_qp = 0;
    mb.bipred_me = 0;
    mb.luma_transform_size_8x8_flag = 0;
    memset(mb.mvd, 0, sizeof(mb.mvd));
    for (int list = 0; list < 2; list++)
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          enc_picture->ref_idx[list][img->block_y + j][img->block_x + i] = -1;
    return mb;
  }
  // The motion of the 4x4 blocks (x0..x0+w-1, y0..y0+h-1) for one list: reference, vector
  // and predictor at block mode `mode`; the mvd is vector - predictor.
  void motion(int list, int mode, int x0, int y0, int w, int h, int ref, int mvx, int mvy,
              int px = 0, int py = 0)
  {
    for (int y = y0; y < y0 + h; y++)
      for (int x = x0; x < x0 + w; x++) {
        enc_picture->ref_idx[list][img->block_y + y][img->block_x + x] = (signed char)ref;
        img->motion_vectors[y][x][list][ref][mode][0] = (short)mvx;
        img->motion_vectors[y][x][list][ref][mode][1] = (short)mvy;
        img->mv_predictors[y][x][list][ref][mode][0] = (short)px;
        img->mv_predictors[y][x][list][ref][mode][1] = (short)py;
      }
  }
  ParsedMb write_and_parse(int expect_written = 1)
  {
    int coeff_bits;
    const int bits = write_mb_layer(0, &coeff_bits);
    std::vector<byte> data = stream.bytes();
    if (stream.bs.bits_to_go < 8)
      data.push_back((byte)(stream.bs.pending_byte << stream.bs.bits_to_go));
    TestBitReader r(data);
    ParsedMb mb;
    if (expect_written) {
      mb = parse_inter_mb(r, syntax);
      EXPECT_EQ(r.pos, stream.bits().size()) << "the parser read another length than was written";
      EXPECT_EQ((size_t)bits, stream.bits().size());
      EXPECT_FALSE(r.overrun);
    }
    return mb;
  }
};

TEST_F(InterReadback, P16x16WithRefIdxAndMvd)
{
  prepare(P_SLICE, 3, 0);
  Macroblock &mb = begin(0, MB_16x16);
  for (int k = 0; k < 4; k++) {
    mb.part8x8_mode[k] = 1;
    mb.part8x8_pred_dir[k] = 0;
  }
  motion(0, 1, 0, 0, 4, 4, 2, -7, 12, 1, 2);
  ParsedMb p = write_and_parse();
  EXPECT_EQ(p.skip_run, 0);
  EXPECT_EQ(p.mb_type, 0);  // P_L0_16x16
  ASSERT_EQ(p.refs[0].size(), 1u);
  EXPECT_EQ(p.refs[0][0], 2);  // te(v) with three pictures is ue(v)
  ASSERT_EQ(p.mvd[0].size(), 1u);
  EXPECT_EQ(p.mvd[0][0], std::make_pair(-8, 10));
  EXPECT_EQ(p.cbp, 0);
  // Every 4x4 block of the partition keeps the difference for the CABAC contexts.
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(mb.mvd[0][j][i][0], -8);
      EXPECT_EQ(mb.mvd[0][j][i][1], 10);
      EXPECT_EQ(mb.mvd[1][j][i][0], 0);
    }
}

TEST_F(InterReadback, P16x8And8x16WithTwoReferences)
{
  for (int type : {MB_16x8, MB_8x16}) {
    SCOPED_TRACE(type);
    prepare(P_SLICE, 2, 0);
    Macroblock &mb = begin(0, type);
    for (int k = 0; k < 4; k++) {
      mb.part8x8_mode[k] = type;
      mb.part8x8_pred_dir[k] = 0;
    }
    if (type == MB_16x8) {
      motion(0, type, 0, 0, 4, 2, 1, 4, 4);
      motion(0, type, 0, 2, 4, 2, 0, -4, 0);
    } else {
      motion(0, type, 0, 0, 2, 4, 1, 4, 4);
      motion(0, type, 2, 0, 2, 4, 0, -4, 0);
    }
    ParsedMb p = write_and_parse();
    EXPECT_EQ(p.mb_type, type - 1);
    // With two pictures each ref_idx is one inverted bit.
    EXPECT_EQ(p.refs[0], (std::vector<int>{1, 0}));
    ASSERT_EQ(p.mvd[0].size(), 2u);
    EXPECT_EQ(p.mvd[0][0], std::make_pair(4, 4));
    EXPECT_EQ(p.mvd[0][1], std::make_pair(-4, 0));
    EXPECT_EQ(mb.mvd[0][3][3][0], -4);
    EXPECT_EQ(mb.mvd[0][0][0][0], 4);
  }
}

TEST_F(InterReadback, P8x8SubTypesAndRef0)
{
  // Sub-partitions 8x8, 8x4, 4x8 and 4x4 with references 0, 1, 0, 1 and then all 0, which
  // takes P_8x8ref0 and drops the reference indices.
  for (int all_zero = 0; all_zero < 2; all_zero++) {
    SCOPED_TRACE(all_zero);
    prepare(P_SLICE, 2, 0);
    Macroblock &mb = begin(0, MB_P8x8);
    int expected_mvds = 0;
    std::vector<std::pair<int, int>> mvds;
    for (int b8 = 0; b8 < 4; b8++) {
      const int mode = 4 + b8;
      mb.part8x8_mode[b8] = mode;
      mb.part8x8_pred_dir[b8] = 0;
      const int ref = all_zero ? 0 : b8 % 2;
      const int x8 = 2 * (b8 % 2), y8 = 2 * (b8 / 2);
      const int sw = input->block_size_4x4[mode][0], sh = input->block_size_4x4[mode][1];
      for (int y = y8; y < y8 + 2; y += sh)
        for (int x = x8; x < x8 + 2; x += sw) {
          const int v = 10 * b8 + 2 * y + x;
          motion(0, mode, x, y, sw, sh, ref, v, -v, 1, 0);
          mvds.push_back({v - 1, -v});
          expected_mvds++;
        }
    }
    ParsedMb p = write_and_parse();
    EXPECT_EQ(p.mb_type, all_zero ? 4 : 3);
    for (int b8 = 0; b8 < 4; b8++)
      EXPECT_EQ(p.sub[b8], b8);
    const std::vector<int> refs = all_zero ? std::vector<int>() : std::vector<int>({0, 1, 0, 1});
    EXPECT_EQ(p.refs[0], refs);
    EXPECT_EQ((int)p.mvd[0].size(), expected_mvds);
    EXPECT_EQ(p.mvd[0], mvds);
    // The 4x8 block's differences stand in both 4x4 rows of its column.
    EXPECT_EQ(mb.mvd[0][3][1][0], mb.mvd[0][2][1][0]);
  }
}

TEST_F(InterReadback, PSkipRunsAndTheSliceEnd)
{
  prepare(P_SLICE, 1, 0);
  // Two skipped macroblocks, one coded, then three skipped ones up to the slice end.
  for (int n = 0; n < 2; n++) {
    begin(n, 0);
    write_macroblock(0);
  }
  EXPECT_EQ(stream.bits(), "");
  EXPECT_EQ(img->skip_run, 2);
  EXPECT_EQ(mbs[1].skip_flag, 1);
  Macroblock &mb = begin(2, MB_16x16);
  for (int k = 0; k < 4; k++) {
    mb.part8x8_mode[k] = 1;
    mb.part8x8_pred_dir[k] = 0;
  }
  motion(0, 1, 0, 0, 4, 4, 0, 2, 0);
  write_macroblock(0);
  EXPECT_EQ(mb.skip_flag, 0);
  // mb_skip_run ue(2) 011, mb_type ue(0) 1, no ref_idx with one picture, mvd se(2) 00100 and
  // se(0) 1, cbp 0 inter: 1.
  EXPECT_EQ(stream.bits(), "011" "1" "00100" "1" "1");
  input->SliceMode = 0;
  slice.num_mb = 3;
  for (int n = 3; n < 6; n++) {
    begin(n, 0);
    write_macroblock(0);
    int eos = 0, recode = 0;
    end_macroblock(&eos, &recode);
    EXPECT_EQ(eos, n == 5);
  }
  // The run of three is written when the slice ends.
  EXPECT_EQ(stream.bits(), "011" "1" "00100" "1" "1" "00100");
  EXPECT_EQ(img->skip_run, 0);
}

TEST_F(InterReadback, BDirect16x16WithAndWithoutResidual)
{
  prepare(B_SLICE, 2, 2);
  input->Transform8x8Mode = 1;
  syntax.transform_8x8_mode = 1;
  // Without residual: B_Skip, counted in the run.
  Macroblock &mb = begin(0, 0);
  for (int k = 0; k < 4; k++) {
    mb.part8x8_mode[k] = 0;
    mb.part8x8_pred_dir[k] = 2;
  }
  int coeff_bits;
  EXPECT_EQ(write_mb_layer(0, &coeff_bits), 0);
  EXPECT_EQ(img->skip_run, 1);
  EXPECT_EQ(mb.skip_flag, 1);
  // With residual: B_Direct_16x16, no motion elements, the transform flag (direct 8x8
  // inference) and mb_qp_delta.
  begin(1, 0);
  Macroblock &mb1 = mbs[1];
  for (int k = 0; k < 4; k++) {
    mb1.part8x8_mode[k] = 0;
    mb1.part8x8_pred_dir[k] = 2;
  }
  mb1.cbp = 1;
  mb1.luma_transform_size_8x8_flag = 1;
  ParsedMb p = write_and_parse();
  EXPECT_EQ(p.skip_run, 1);
  EXPECT_EQ(p.mb_type, 0);
  EXPECT_TRUE(p.refs[0].empty() && p.refs[1].empty() && p.mvd[0].empty() && p.mvd[1].empty());
  EXPECT_EQ(p.cbp, 1);
  EXPECT_EQ(p.t8, 1);
  EXPECT_EQ(mb1.skip_flag, 0);
}

TEST_F(InterReadback, BDirectWithoutInferenceHasNoTransformFlag)
{
  prepare(B_SLICE, 1, 1);
  input->Transform8x8Mode = 1;
  sps.direct_8x8_inference_flag = 0;
  syntax.transform_8x8_mode = 1;
  syntax.direct_8x8_inference = 0;
  Macroblock &mb = begin(0, 0);
  for (int k = 0; k < 4; k++) {
    mb.part8x8_mode[k] = 0;
    mb.part8x8_pred_dir[k] = 0;
  }
  mb.cbp = 2;
  ParsedMb p = write_and_parse();
  EXPECT_EQ(p.mb_type, 0);
  EXPECT_EQ(p.cbp, 2);
  EXPECT_EQ(p.t8, -1);
  EXPECT_EQ(mb.no_sub_8x8_partitions, 0);
}

TEST_F(InterReadback, B8x8WithDirectSubBlocks)
{
  // Direct, L0 8x8, L1 8x4 and Bi 4x4 sub-macroblocks; references with lists of three and
  // two pictures.
  for (int inference = 0; inference < 2; inference++) {
    SCOPED_TRACE(inference);
    prepare(B_SLICE, 3, 2);
    input->Transform8x8Mode = 1;
    sps.direct_8x8_inference_flag = inference;
    syntax.direct_8x8_inference = inference;
    syntax.transform_8x8_mode = 1;
    Macroblock &mb = begin(0, MB_P8x8);
    const int modes[4] = {0, 4, 5, 7};
    const int dirs[4] = {2, 0, 1, 2};
    for (int b8 = 0; b8 < 4; b8++) {
      mb.part8x8_mode[b8] = modes[b8];
      mb.part8x8_pred_dir[b8] = dirs[b8];
    }
    // The direct block: references set, but nothing is written for it.
    motion(0, 0, 0, 0, 2, 2, 0, 9, 9);
    motion(1, 0, 0, 0, 2, 2, 0, 9, 9);
    motion(0, 4, 2, 0, 2, 2, 2, 5, 6);              // L0 8x8, ref 2
    motion(1, 5, 0, 2, 2, 1, 1, 1, 1);              // L1 8x4 top, ref 1
    motion(1, 5, 0, 3, 2, 1, 1, 2, 2);              // bottom
    for (int y = 2; y < 4; y++)
      for (int x = 2; x < 4; x++) {
        motion(0, 7, x, y, 1, 1, 1, x, y);          // Bi 4x4, L0 ref 1
        motion(1, 7, x, y, 1, 1, 0, -x, -y);        // L1 ref 0
      }
    mb.cbp = 15;
    mb.luma_transform_size_8x8_flag = 0;
    ParsedMb p = write_and_parse();
    EXPECT_EQ(p.mb_type, 22);
    EXPECT_EQ(p.sub[0], 0);   // B_Direct_8x8
    EXPECT_EQ(p.sub[1], 1);   // B_L0_8x8
    EXPECT_EQ(p.sub[2], 6);   // B_L1_8x4
    EXPECT_EQ(p.sub[3], 12);  // B_Bi_4x4
    EXPECT_EQ(p.refs[0], (std::vector<int>{2, 1}));
    EXPECT_EQ(p.refs[1], (std::vector<int>{1, 0}));
    EXPECT_EQ(p.mvd[0], (std::vector<std::pair<int, int>>{{5, 6}, {2, 2}, {3, 2}, {2, 3}, {3, 3}}));
    EXPECT_EQ(p.mvd[1],
              (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {-2, -2}, {-3, -2}, {-2, -3}, {-3, -3}}));
    EXPECT_EQ(p.cbp, 15);
    EXPECT_EQ(p.t8, -1);  // 4x4 sub-partitions forbid the 8x8 transform
    // The direct block's differences stay 0.
    EXPECT_EQ(mb.mvd[0][0][0][0], 0);
    EXPECT_EQ(mb.mvd[1][1][1][1], 0);
    EXPECT_EQ(mb.mvd[1][3][1][0], 2);
  }
}

TEST_F(InterReadback, B8x8DirectAndEightByEightTakesTheTransformFlag)
{
  for (int inference = 0; inference < 2; inference++) {
    SCOPED_TRACE(inference);
    prepare(B_SLICE, 1, 1);
    input->Transform8x8Mode = 1;
    sps.direct_8x8_inference_flag = inference;
    syntax.direct_8x8_inference = inference;
    syntax.transform_8x8_mode = 1;
    Macroblock &mb = begin(0, MB_P8x8);
    const int modes[4] = {4, 0, 4, 0};
    const int dirs[4] = {0, 2, 2, 1};
    for (int b8 = 0; b8 < 4; b8++) {
      mb.part8x8_mode[b8] = modes[b8];
      mb.part8x8_pred_dir[b8] = dirs[b8];
    }
    motion(0, 4, 0, 0, 2, 2, 0, 1, 0);
    motion(0, 4, 0, 2, 2, 2, 0, 2, 0);
    motion(1, 4, 0, 2, 2, 2, 0, 3, 0);
    mb.cbp = 4;
    mb.luma_transform_size_8x8_flag = 1;
    ParsedMb p = write_and_parse();
    EXPECT_EQ(p.sub[0], 1);
    EXPECT_EQ(p.sub[1], 0);
    EXPECT_EQ(p.sub[2], 3);
    EXPECT_EQ(p.sub[3], 0);
    EXPECT_TRUE(p.refs[0].empty() && p.refs[1].empty());  // one picture per list
    EXPECT_EQ(p.mvd[0], (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}));
    EXPECT_EQ(p.mvd[1], (std::vector<std::pair<int, int>>{{3, 0}}));
    EXPECT_EQ(p.t8, inference ? 1 : -1);
  }
}

TEST_F(InterReadback, BL1AndBiPartitions)
{
  // Every pair of directions of 16x8 and 8x16 and the three 16x16 types.
  struct Case {
    int type, d0, d1, expected;
  };
  std::vector<Case> cases;
  for (int d = 0; d < 3; d++)
    cases.push_back({MB_16x16, d, d, 1 + d});
  static const int two[3][3] = {{4, 8, 12}, {10, 6, 14}, {16, 18, 20}};
  for (int type : {MB_16x8, MB_8x16})
    for (int d0 = 0; d0 < 3; d0++)
      for (int d1 = 0; d1 < 3; d1++)
        cases.push_back({type, d0, d1, two[d0][d1] + (type == MB_8x16)});
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " dirs " << c.d0 << " " << c.d1);
    prepare(B_SLICE, 2, 3);
    Macroblock &mb = begin(0, c.type);
    const int w = c.type == MB_8x16 ? 2 : 4, h = c.type == MB_16x8 ? 2 : 4;
    const int second[2] = {c.type == MB_8x16 ? 2 : 0, c.type == MB_16x8 ? 2 : 0};
    for (int b8 = 0; b8 < 4; b8++) {
      mb.part8x8_mode[b8] = c.type;
      const int in_second = c.type == MB_16x8 ? b8 >= 2 : c.type == MB_8x16 ? b8 % 2 : 0;
      mb.part8x8_pred_dir[b8] = in_second ? c.d1 : c.d0;
    }
    std::vector<int> refs[2];
    std::vector<std::pair<int, int>> mvds[2];
    const int parts = c.type == MB_16x16 ? 1 : 2;
    for (int i = 0; i < parts; i++) {
      const int d = i ? c.d1 : c.d0;
      const int x0 = i ? second[0] : 0, y0 = i ? second[1] : 0;
      for (int list = 0; list < 2; list++)
        if (d == 2 || d == list) {
          const int ref = (i + list) % 2 + list;
          motion(list, c.type, x0, y0, w, h, ref, 3 * i + list, -i, 0, 1);
          refs[list].push_back(ref);
          mvds[list].push_back({3 * i + list, -i - 1});
        }
    }
    mb.cbp = 3;
    ParsedMb p = write_and_parse();
    EXPECT_EQ(p.mb_type, c.expected);
    EXPECT_EQ(p.refs[0], refs[0]);
    EXPECT_EQ(p.refs[1], refs[1]);
    EXPECT_EQ(p.mvd[0], mvds[0]);
    EXPECT_EQ(p.mvd[1], mvds[1]);
    EXPECT_EQ(p.cbp, 3);
  }
}

TEST_F(InterReadback, InterCodedBlockPatternMapping)
{
  // Every inter cbp value of 4:2:0 through the standard's table, with a 16x16 P macroblock;
  // luma blocks carry one coefficient each so that the residual is read back too.
  for (int cbp = 0; cbp < 48; cbp++) {
    SCOPED_TRACE(cbp);
    prepare(P_SLICE, 1, 0);
    Macroblock &mb = begin(0, MB_16x16);
    for (int k = 0; k < 4; k++) {
      mb.part8x8_mode[k] = 1;
      mb.part8x8_pred_dir[k] = 0;
    }
    motion(0, 1, 0, 0, 4, 4, 0, 0, 0);
    mb.cbp = cbp;
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++) {
        img->cofAC[b8][b4][0][0] = b4 + 1;
        img->cofAC[b8][b4][1][0] = b8;
        img->cofAC[b8][b4][0][1] = 0;
      }
    ParsedMb p = write_and_parse();
    EXPECT_EQ(p.cbp, cbp);
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++) {
        const int x = 2 * (b8 % 2) + b4 % 2, y = 2 * (b8 / 2) + b4 / 2;
        EXPECT_EQ(p.luma_totals[4 * y + x], (cbp >> b8) & 1);
      }
  }
}

TEST_F(InterReadback, AbsentTransformFlagIsZeroAfterTheMacroblock)
{
  // The mode decision may leave the 8x8 transform set on a macroblock whose flag is not
  // written (no luma coefficients, or a P_Skip); a decoder infers 0, and so must the
  // neighbours' CABAC contexts and the deblocking filter after the macroblock is written.
  struct Case {
    int type, cbp, keeps;
  };
  const Case cases[] = {{MB_16x16, 16, 0}, {MB_16x16, 32 + 1, 1}, {0, 0, 0}, {MB_8x16, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " cbp " << c.cbp);
    prepare(P_SLICE, 1, 0);
    input->Transform8x8Mode = 1;
    syntax.transform_8x8_mode = 1;
    Macroblock &mb = begin(0, c.type);
    for (int k = 0; k < 4; k++) {
      mb.part8x8_mode[k] = c.type;
      mb.part8x8_pred_dir[k] = 0;
    }
    motion(0, c.type, 0, 0, 4, 4, 0, 1, 1);
    mb.cbp = c.cbp;
    mb.luma_transform_size_8x8_flag = 1;
    write_macroblock(0);
    EXPECT_EQ(mb.luma_transform_size_8x8_flag, c.keeps);
    if (c.type != 0) {
      std::vector<byte> data = stream.bytes();
      if (stream.bs.bits_to_go < 8)
        data.push_back((byte)(stream.bs.pending_byte << stream.bs.bits_to_go));
      TestBitReader r(data);
      ParsedMb p = parse_inter_mb(r, syntax);
      EXPECT_EQ(p.t8, c.keeps ? 1 : -1);
      EXPECT_EQ(r.pos, stream.bits().size());
    }
  }
  // Intra 8x8 keeps its flag whatever its coded block pattern.
  prepare(P_SLICE, 1, 0);
  input->Transform8x8Mode = 1;
  Macroblock &mb = begin(0, I8MB);
  for (int k = 0; k < 4; k++) {
    mb.part8x8_mode[k] = I8MB;
    mb.part8x8_pred_dir[k] = -1;
  }
  mb.luma_transform_size_8x8_flag = 1;
  write_macroblock(0);
  EXPECT_EQ(mb.luma_transform_size_8x8_flag, 1);
}

TEST_F(InterReadback, BiPredictiveSearchVectorsAreTheOnesWritten)
{
  // A B_Bi_16x16 macroblock whose vectors came from the joint bi-predictive search: its mvd
  // are those of the search's vector set (bipred_mv_l0 for 1, bipred_mv_l1 for 2).
  short ******sets[2];
  get_mem6Dshort(&sets[0], 4, 4, 2, REFS, 9, 2);
  get_mem6Dshort(&sets[1], 4, 4, 2, REFS, 9, 2);
  for (int which = 1; which <= 2; which++) {
    SCOPED_TRACE(which);
    prepare(B_SLICE, 1, 1);
    img->bipred_mv_l0 = sets[0];
    img->bipred_mv_l1 = sets[1];
    Macroblock &mb = begin(0, MB_16x16);
    for (int k = 0; k < 4; k++) {
      mb.part8x8_mode[k] = 1;
      mb.part8x8_pred_dir[k] = 2;
    }
    motion(0, 1, 0, 0, 4, 4, 0, 50, 50);
    motion(1, 1, 0, 0, 4, 4, 0, 60, 60);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        for (int list = 0; list < 2; list++)
          for (int c = 0; c < 2; c++) {
            sets[0][j][i][list][0][1][c] = (short)(10 + list + c);
            sets[1][j][i][list][0][1][c] = (short)(-20 - list - c);
          }
    mb.bipred_me = (short)which;
    ParsedMb p = write_and_parse();
    EXPECT_EQ(p.mb_type, 3);
    const int base = which == 1 ? 10 : -20, sign = which == 1 ? 1 : -1;
    ASSERT_EQ(p.mvd[0].size(), 1u);
    ASSERT_EQ(p.mvd[1].size(), 1u);
    EXPECT_EQ(p.mvd[0][0], std::make_pair(base, base + sign));
    EXPECT_EQ(p.mvd[1][0], std::make_pair(base + sign, base + 2 * sign));
    EXPECT_EQ(mb.mvd[1][3][3][1], base + 2 * sign);
  }
  free_mem6Dshort(sets[0], 4, 4, 2, REFS);
  free_mem6Dshort(sets[1], 4, 4, 2, REFS);
}

}  // namespace
