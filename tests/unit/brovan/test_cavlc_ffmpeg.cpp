// The CAVLC code tables and level codes against an independent decoder: a stream of one-
// macroblock Intra_16x16 pictures whose luma DC, luma AC, chroma DC and chroma AC blocks hold
// random coefficients (every TotalCoeff, trailing-one count, coeff_token class, total_zeros row
// and run, levels up to the escape codes) is written with the encoder's CAVLC writers; ffmpeg
// must decode it to exactly the samples the standard's scaling and inverse transforms give.
// Run for 4:2:0 (chroma DC nC = -1) and 4:2:2 (nC = -2). Skipped when ffmpeg is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "global.h"
#include "header.h"
#include "image.h"
#include "nal.h"
#include "parset.h"
#include "slice.h"
#include "vlc.h"

namespace {

const int zigzag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const int norm_adjust[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                               {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

// Chroma QP of the standard's Table 8-15 for qPI 30 to 51.
int chroma_qp(int qpi)
{
  static const int table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  return qpi < 30 ? qpi : table[qpi - 30];
}

int level_scale(int m, int row, int col)
{
  int cls = (row % 2 == 0 && col % 2 == 0) ? 0 : (row % 2 == 1 && col % 2 == 1) ? 1 : 2;
  return 16 * norm_adjust[m][cls];
}

int clip255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// A conforming stream keeps every intermediate value of the scaling and transforms within
// 16 bits (8-bit video); `ok` turns false for data that would leave that range.
struct RangeCheck {
  bool ok = true;
  int operator()(int v)
  {
    if (v < -32768 || v > 32767)
      ok = false;
    return v;
  }
};

// The standard's 4x4 inverse transform of scaled coefficients d[row][col], residual out.
void inverse_transform(const int d[4][4], int r[4][4], RangeCheck &rc)
{
  int f[4][4], h[4][4];
  for (int i = 0; i < 4; i++) {
    int e0 = rc(d[i][0] + d[i][2]), e1 = rc(d[i][0] - d[i][2]);
    int e2 = rc((d[i][1] >> 1) - d[i][3]), e3 = rc(d[i][1] + (d[i][3] >> 1));
    f[i][0] = rc(e0 + e3); f[i][1] = rc(e1 + e2); f[i][2] = rc(e1 - e2); f[i][3] = rc(e0 - e3);
  }
  for (int j = 0; j < 4; j++) {
    int g0 = rc(f[0][j] + f[2][j]), g1 = rc(f[0][j] - f[2][j]);
    int g2 = rc((f[1][j] >> 1) - f[3][j]), g3 = rc(f[1][j] + (f[3][j] >> 1));
    h[0][j] = rc(g0 + g3); h[1][j] = rc(g1 + g2); h[2][j] = rc(g1 - g2); h[3][j] = rc(g0 - g3);
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      r[i][j] = (h[i][j] + 32) >> 6;
}

// Scaling of an AC coefficient (qP below 24 rounds, from 24 on shifts left).
int scale_ac(int c, int qp, int row, int col)
{
  int ls = level_scale(qp % 6, row, col);
  if (qp >= 24)
    return c * ls * (1 << (qp / 6 - 4));
  return (c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}
// One block in scan order (max_coeff entries) written as residual_block_cavlc(); returns
// TotalCoeff. chroma_dc selects the chroma DC coeff_token and total_zeros tables.
int write_block(const std::vector<int> &coeff, int nC, bool chroma_dc, DataPartition *dp)
{
  int max_coeff = (int)coeff.size();
  std::vector<int> levels, runs;  // highest frequency first
  int last = -1;
  for (int k = max_coeff - 1; k >= 0; k--)
    if (coeff[k] != 0) {
      if (last < 0)
        last = k;
      levels.push_back(coeff[k]);
    }
  int total = (int)levels.size();
  // run of zeros below each coefficient, in the same order
  for (int k = max_coeff - 1, n = 0; k >= 0 && n < total; k--)
    if (coeff[k] != 0) {
      int run = 0;
      for (int m = k - 1; m >= 0 && coeff[m] == 0; m--)
        run++;
      runs.push_back(run);
      n++;
    }
  int trailing = 0;
  while (trailing < total && trailing < 3 && abs(levels[trailing]) == 1)
    trailing++;

  SyntaxElement se = {};
  se.val1 = total;
  se.val2 = trailing;
  if (chroma_dc) {
    write_coeff_token_chroma_dc(&se, dp);
  } else {
    se.length = nC < 2 ? 0 : nC < 4 ? 1 : nC < 8 ? 2 : 3;
    write_coeff_token(&se, dp);
  }
  if (total == 0)
    return 0;
  for (int i = 0; i < trailing; i++) {
    se.val1 = levels[i] < 0 ? 1 : 0;
    se.val2 = 1;
    write_vlc_element(&se, dp);
  }
  int suffix_length = (total > 10 && trailing < 3) ? 1 : 0;
  for (int i = trailing; i < total; i++) {
    int level = levels[i];
    int coded = level;
    if (i == trailing && trailing < 3)  // the decoder adds one to the magnitude
      coded = level > 0 ? level - 1 : level + 1;
    se.val1 = coded;
    if (suffix_length == 0)
      write_level_vlc0(&se, dp);
    else
      write_level_vlcn(&se, dp, suffix_length);
    if (suffix_length == 0)
      suffix_length = 1;
    if (abs(level) > (3 << (suffix_length - 1)) && suffix_length < 6)
      suffix_length++;
  }
  int total_zeros = last + 1 - total;
  if (total < max_coeff) {
    se.val1 = total_zeros;
    se.length = total - 1;
    if (chroma_dc)
      write_total_zeros_chroma_dc(&se, dp);
    else
      write_total_zeros(&se, dp);
  }
  int zeros_left = total_zeros;
  for (int i = 0; i < total - 1 && zeros_left > 0; i++) {
    se.val1 = runs[i];
    se.length = std::min(zeros_left, 7) - 1;
    write_run_before(&se, dp);
    zeros_left -= runs[i];
  }
  return total;
}

struct Rng {
  std::mt19937 gen;
  explicit Rng(unsigned seed) : gen(seed) {}
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
  // Mostly small levels, sometimes large ones that reach the escape codes.
  int level()
  {
    int kind = uniform(0, 19);
    int a = kind < 12 ? 1 : kind < 17 ? uniform(2, 8) : kind < 19 ? uniform(9, 40) : uniform(41, 600);
    return uniform(0, 1) ? a : -a;
  }
  std::vector<int> block(int max_coeff)
  {
    std::vector<int> c(max_coeff, 0);
    int total = uniform(0, max_coeff);
    std::vector<int> pos(max_coeff);
    for (int i = 0; i < max_coeff; i++)
      pos[i] = i;
    std::shuffle(pos.begin(), pos.end(), gen);
    for (int i = 0; i < total; i++)
      c[pos[i]] = level();
    return c;
  }
};

// Luma 4x4 block position of luma4x4BlkIdx.
void luma_block_xy(int blk, int *x, int *y)
{
  *x = (blk / 4 % 2) * 8 + (blk % 4 % 2) * 4;
  *y = (blk / 4 / 2) * 8 + (blk % 4 / 2) * 4;
}

struct Macroblock16 {
  std::vector<byte> y, u, v;  // expected samples: luma 16x16, chroma 8 wide, 8 or 16 high
};

// The residual of one Intra_16x16 macroblock, in scan order per block.
struct MacroblockData {
  int qp = 0, luma_ac = 0, chroma_cbp = 0;
  int chroma_blocks = 4;  // 4:2:0 4, 4:2:2 8 per component
  std::vector<int> dc, ac[16], cdc[2], cac[2][8];
};

MacroblockData random_macroblock(Rng &rng, int qp, int chroma_format)
{
  MacroblockData m;
  m.qp = qp;
  m.chroma_blocks = 4 * chroma_format;
  m.luma_ac = rng.uniform(0, 3) != 0;
  m.chroma_cbp = rng.uniform(0, 2);
  m.dc = rng.block(16);
  for (int blk = 0; blk < 16; blk++)
    m.ac[blk] = m.luma_ac ? rng.block(15) : std::vector<int>(15, 0);
  for (int comp = 0; comp < 2; comp++) {
    m.cdc[comp] = m.chroma_cbp ? rng.block(m.chroma_blocks) : std::vector<int>(m.chroma_blocks, 0);
    for (int blk = 0; blk < m.chroma_blocks; blk++)
      m.cac[comp][blk] = m.chroma_cbp == 2 ? rng.block(15) : std::vector<int>(15, 0);
  }
  return m;
}

// The decoder's reconstruction of the macroblock (DC prediction 128 everywhere); false when
// the data would not be conforming.
const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

bool reconstruct(const MacroblockData &m, Macroblock16 &mb)
{
  RangeCheck rc;
  int qp = m.qp, qpc = chroma_qp(qp);
  int c[4][4];
  for (int k = 0; k < 16; k++)
    c[zigzag4[k] / 4][zigzag4[k] % 4] = m.dc[k];
  int t[4][4], dcY[4][4];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      t[i][j] = 0;
      for (int k = 0; k < 4; k++)
        t[i][j] += H[i][k] * c[k][j];
      rc(t[i][j]);
    }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      int f = 0;
      for (int k = 0; k < 4; k++)
        f += t[i][k] * H[k][j];
      rc(f);
      int ls = level_scale(qp % 6, 0, 0);
      dcY[i][j] = rc(qp >= 36 ? f * ls * (1 << (qp / 6 - 6))
                              : (f * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6));
    }
  mb.y.assign(256, 0);
  for (int blk = 0; blk < 16; blk++) {
    int bx, by;
    luma_block_xy(blk, &bx, &by);
    int d[4][4] = {};
    d[0][0] = dcY[by / 4][bx / 4];
    for (int k = 1; k < 16; k++) {
      int row = zigzag4[k] / 4, col = zigzag4[k] % 4;
      d[row][col] = rc(scale_ac(m.ac[blk][k - 1], qp, row, col));
    }
    int r[4][4];
    inverse_transform(d, r, rc);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        mb.y[(by + i) * 16 + bx + j] = (byte)clip255(128 + r[i][j]);
  }
  for (int comp = 0; comp < 2; comp++) {
    const std::vector<int> &cdc = m.cdc[comp];
    int dcC[8];
    if (m.chroma_blocks == 4) {
      int fs[4] = {cdc[0] + cdc[1] + cdc[2] + cdc[3], cdc[0] - cdc[1] + cdc[2] - cdc[3],
                   cdc[0] + cdc[1] - cdc[2] - cdc[3], cdc[0] - cdc[1] - cdc[2] + cdc[3]};
      for (int k = 0; k < 4; k++)
        dcC[k] = rc((rc(fs[k]) * level_scale(qpc % 6, 0, 0) * (1 << (qpc / 6))) >> 5);
    } else {
      // 4:2:2: the 4x2 DC array in its scan order, a 4-point and a 2-point transform, and
      // scaling at QP'c + 3.
      int cm[4][2] = {{cdc[0], cdc[2]}, {cdc[1], cdc[5]}, {cdc[3], cdc[6]}, {cdc[4], cdc[7]}};
      int t2[4][2], f[4][2];
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++) {
          t2[i][j] = 0;
          for (int k = 0; k < 4; k++)
            t2[i][j] += H[i][k] * cm[k][j];
          rc(t2[i][j]);
        }
      for (int i = 0; i < 4; i++) {
        f[i][0] = rc(t2[i][0] + t2[i][1]);
        f[i][1] = rc(t2[i][0] - t2[i][1]);
      }
      int qp_dc = qpc + 3;
      int ls = level_scale(qp_dc % 6, 0, 0);
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++)
          dcC[2 * i + j] = rc(qp_dc >= 36 ? f[i][j] * ls * (1 << (qp_dc / 6 - 6))
                                          : (f[i][j] * ls + (1 << (5 - qp_dc / 6))) >> (6 - qp_dc / 6));
    }
    std::vector<byte> &plane = comp == 0 ? mb.u : mb.v;
    plane.assign(8 * 4 * (m.chroma_blocks / 2), 0);
    for (int blk = 0; blk < m.chroma_blocks; blk++) {
      int d[4][4] = {};
      d[0][0] = dcC[blk];
      for (int k = 1; k < 16; k++) {
        int row = zigzag4[k] / 4, col = zigzag4[k] % 4;
        d[row][col] = rc(scale_ac(m.cac[comp][blk][k - 1], qpc, row, col));
      }
      int r[4][4];
      inverse_transform(d, r, rc);
      int bx = (blk % 2) * 4, by = (blk / 2) * 4;
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
          plane[(by + i) * 8 + bx + j] = (byte)clip255(128 + r[i][j]);
    }
  }
  return rc.ok;
}

int neighbour_nc(int na, int nb)
{
  return na >= 0 && nb >= 0 ? (na + nb + 1) >> 1 : na >= 0 ? na : nb >= 0 ? nb : 0;
}

// macroblock_layer() of the Intra_16x16 macroblock (DC prediction, mb_qp_delta 0).
void write_macroblock(const MacroblockData &m, DataPartition *dp)
{
  Bitstream *bs = dp->bitstream;
  write_ue("mb_type", 1 + 2 + 4 * m.chroma_cbp + (m.luma_ac ? 12 : 0), bs);
  write_ue("intra_chroma_pred_mode", 0, bs);
  write_se("mb_qp_delta", 0, bs);
  write_block(m.dc, 0, false, dp);  // no neighbouring blocks in a one-macroblock picture
  if (m.luma_ac) {
    int totals[4][4] = {};
    for (int blk = 0; blk < 16; blk++) {
      int bx, by;
      luma_block_xy(blk, &bx, &by);
      bx /= 4;
      by /= 4;
      int nC = neighbour_nc(bx > 0 ? totals[by][bx - 1] : -1, by > 0 ? totals[by - 1][bx] : -1);
      totals[by][bx] = write_block(m.ac[blk], nC, false, dp);
    }
  }
  if (m.chroma_cbp)
    for (int comp = 0; comp < 2; comp++)
      write_block(m.cdc[comp], -1, true, dp);
  if (m.chroma_cbp == 2)
    for (int comp = 0; comp < 2; comp++) {
      int totals[4][2] = {};
      for (int blk = 0; blk < m.chroma_blocks; blk++) {
        int bx = blk % 2, by = blk / 2;
        int nC = neighbour_nc(bx > 0 ? totals[by][bx - 1] : -1, by > 0 ? totals[by - 1][bx] : -1);
        totals[by][bx] = write_block(m.cac[comp][blk], nC, false, dp);
      }
    }
}

bool have_ffmpeg() { return system("ffmpeg -version >/dev/null 2>&1") == 0; }

std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == NULL)
    return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p))
    out += buf;
  pclose(p);
  return out;
}

}  // namespace

class CavlcFfmpeg : public testing::TestWithParam<int> {};

TEST_P(CavlcFfmpeg, RandomBlocksDecodeExactly)
{
  const int chroma_format = GetParam();
  if (!have_ffmpeg())
    GTEST_SKIP() << "ffmpeg not installed";
  memset(input, 0, sizeof *input);
  memset(img, 0, sizeof *img);
  memset(stats, 0, sizeof *stats);
  input->ProfileIDC = chroma_format == 1 ? 66 : 122;
  input->LevelIDC = 10;
  input->SourceWidth = input->SourceHeight = 16;
  input->YUVFormat = chroma_format;
  input->BitDepthLuma = input->BitDepthChroma = 8;
  input->NumberReferenceFrames = 1;
  input->LoopFilterParametersFlag = 1;  // deblocking off: the samples are the reconstruction
  img->loop_filter_disable_idc = 1;
  img->yuv_format = chroma_format;
  img->bitdepth_luma = img->bitdepth_chroma = 8;
  img->PicWidthInMbs = img->FrameHeightInMbs = img->PicHeightInMapUnits = 1;
  img->FrameSizeInMbs = img->PicSizeInMbs = 1;
  img->nal_reference_idc = 1;
  log2_max_frame_num_minus4 = 0;
  log2_max_pic_order_cnt_lsb_minus4 = 0;

  std::string base = testing::TempDir() + "brovan_cavlc_" + std::to_string(getpid()) + "_" +
                     std::to_string(chroma_format);
  std::string stream = base + ".264", decoded = base + ".yuv";
  snprintf(input->OutputFile, sizeof input->OutputFile, "%s", stream.c_str());
  alloc_nal_payload_buffer();
  generate_parameter_sets();
  start_output_sequence();

  Rng rng(20261221 + chroma_format);
  std::vector<byte> expected;
  Picture picture;
  const int pictures = 400;
  for (int n = 0; n < pictures; n++) {
    memset(&picture, 0, sizeof picture);
    picture.idr_flag = 1;
    img->currentPicture = &picture;
    img->type = I_SLICE;
    img->number = n;  // consecutive IDR pictures get different idr_pic_id
    // Low QPs let large levels (escape codes) stay conforming, high QPs make every level
    // visible in the samples.
    static const int qps[5] = {0, 12, 20, 28, 40};
    img->qp = qps[n % 5];
    MacroblockData m;
    Macroblock16 mb;
    do
      m = random_macroblock(rng, img->qp, chroma_format);
    while (!reconstruct(m, mb));
    prepare_slice(0);
    write_slice_header();
    DataPartition *dp = &img->currentSlice->partArr[0];
    write_macroblock(m, dp);
    sodb_to_rbsp(dp->bitstream);
    dp->bitstream->byte_count = rbsp_to_ebsp(dp->bitstream->streamBuffer, 0, dp->bitstream->byte_count, 0);
    write_picture_nal_units(&picture);
    free_picture_slices(&picture);
    expected.insert(expected.end(), mb.y.begin(), mb.y.end());
    expected.insert(expected.end(), mb.u.begin(), mb.u.end());
    expected.insert(expected.end(), mb.v.begin(), mb.v.end());
  }
  end_output_sequence();
  free_parameter_sets();
  free_nal_payload_buffer();

  std::string log = run("ffmpeg -v error -xerror -err_detect explode -y -i '" + stream +
                        "' -fps_mode passthrough -f rawvideo -pix_fmt " + std::string(chroma_format == 1 ? "yuv420p" : "yuv422p") + " '" + decoded + "' 2>&1");
  EXPECT_EQ(log, "");
  std::ifstream in(decoded, std::ios::binary);
  std::vector<byte> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), expected.size());
  size_t first = 0;
  while (first < got.size() && got[first] == expected[first])
    first++;
  size_t picture_bytes = 256 + 2 * 64 * chroma_format;
  EXPECT_EQ(first, got.size()) << "picture " << first / picture_bytes << " differs at byte "
                               << first % picture_bytes;
  if (!HasFailure()) {
    remove(stream.c_str());
    remove(decoded.c_str());
  } else {
    std::ofstream out(base + ".expected.yuv", std::ios::binary);
    out.write((const char *)expected.data(), (std::streamsize)expected.size());
  }
}

INSTANTIATE_TEST_SUITE_P(ChromaFormats, CavlcFfmpeg, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::string(info.param == 1 ? "yuv420" : "yuv422");
                         });
