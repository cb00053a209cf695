// Inter macroblocks of P and B slices written by the CABAC macroblock layer and read back by an
// independent parser of the standard's CABAC macroblock syntax: its own arithmetic decoder,
// contexts addressed by ctxIdx and initialised from the shared (m, n) table, and context
// increments derived from the syntax values it has read itself (never from the encoder's
// records). Every value read must be the one the macroblock carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../../common/cabac_tables.h"
#include "block.h"
#include "cabac.h"
#include "coding_fixture.h"
#include "macroblock.h"
#include "macroblock_cabac.h"
#include "parset.h"
#include "qmatrix.h"
#include "qoffsets.h"
#include "rdopt_intra.h"
#include "rdopt_state.h"
#include "slice.h"
#include "transform8x8.h"
#include "vlc.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The reading side

struct Ctx {
  int state, mps;
};

struct Decoder {
  const std::vector<byte> &data;
  size_t bit = 0;
  unsigned range = 510, offset = 0;
  Ctx ctx[CABAC_NUM_CTXIDX];

  Decoder(const std::vector<byte> &d, int column, int qp) : data(d)
  {
    for (int i = 0; i < CABAC_NUM_CTXIDX; i++) {
      int pre = ((cabac_ctxidx_mn[column][i][0] * qp) >> 4) + cabac_ctxidx_mn[column][i][1];
      pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
      ctx[i] = pre <= 63 ? Ctx{63 - pre, 0} : Ctx{pre - 64, 1};
    }
    for (int i = 0; i < 9; i++)
      offset = (offset << 1) | read_bit();
  }
  unsigned read_bit()
  {
    const size_t i = bit++;
    return i / 8 < data.size() ? (data[i / 8] >> (7 - i % 8)) & 1 : 0;
  }
  int decision(int ctx_idx)
  {
    Ctx &c = ctx[ctx_idx];
    const unsigned lps = cabac_range_lps[c.state][(range >> 6) & 3];
    range -= lps;
    int bin;
    if (offset >= range) {
      bin = !c.mps;
      offset -= range;
      range = lps;
      if (c.state == 0)
        c.mps = 1 - c.mps;
      c.state = cabac_next_state_lps[c.state];
    } else {
      bin = c.mps;
      c.state = cabac_next_state_mps[c.state];
    }
    while (range < 256) {
      range <<= 1;
      offset = (offset << 1) | read_bit();
    }
    return bin;
  }
  int bypass()
  {
    offset = (offset << 1) | read_bit();
    if (offset >= range) {
      offset -= range;
      return 1;
    }
    return 0;
  }
  int terminate()
  {
    range -= 2;
    if (offset >= range)
      return 1;
    while (range < 256) {
      range <<= 1;
      offset = (offset << 1) | read_bit();
    }
    return 0;
  }
};

// What the parser knows of each macroblock it has read, in the standard's terms.
struct ReadMb {
  int skip = 0;
  int type = 0;          // mb_type of the slice type's table
  int sub[4] = {0, 0, 0, 0};
  int cbp = 0;
  int dqp = 0;
  int t8 = 0;            // transform_size_8x8_flag
  int pred[4] = {0, 0, 0, 0};   // per 8x8: bit 0 uses list 0, bit 1 list 1; 0 for direct
  int direct[4] = {0, 0, 0, 0};
  int ref[2][4][4];      // [list][y4][x4], -1 unused
  int mvd[2][4][4][2];   // [list][y4][x4][component]
  ReadMb()
  {
    memset(ref, -1, sizeof ref);
    memset(mvd, 0, sizeof mvd);
  }
};

// The B two-partition types 4..21: the prediction of each partition (1 L0, 2 L1, 3 Bi).
const int b_pair[9][2] = {{1, 1}, {2, 2}, {1, 2}, {2, 1}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 3}};

struct Parser {
  Decoder d;
  bool bslice;
  int mbs_x;
  std::vector<ReadMb> mbs;
  int refs[2];
  bool transform8x8 = false;  // the PPS allows the 8x8 transform
  // Our coded_block_flag of 8x8 luma blocks has a context of its own, initialised to (0, 64).
  Ctx cbf8x8{0, 1};

  Parser(const std::vector<byte> &data, bool b, int column, int qp, int mbs_x_, int count, int refs0,
         int refs1)
      : d(data, column, qp), bslice(b), mbs_x(mbs_x_), mbs(count), refs{refs0, refs1}
  {
  }

  // The macroblock and 4x4 block left of (dx -1) or above (dy -1) block (x4, y4) of n.
  const ReadMb *neighbour(int n, int x4, int y4, int dx, int dy, int *nx, int *ny)
  {
    int x = x4 + dx, y = y4 + dy, m = n;
    if (x < 0) {
      if (n % mbs_x == 0)
        return nullptr;
      m = n - 1;
      x += 4;
    }
    if (y < 0) {
      if (n < mbs_x)
        return nullptr;
      m = n - mbs_x;
      y += 4;
    }
    *nx = x;
    *ny = y;
    return &mbs[m];
  }

  int read_skip(int n)
  {
    int inc = 0, x, y;
    for (int side = 0; side < 2; side++) {
      const ReadMb *m = neighbour(n, 0, 0, side == 0 ? -1 : 0, side == 0 ? 0 : -1, &x, &y);
      inc += m != nullptr && !m->skip;
    }
    return d.decision((bslice ? 24 : 11) + inc);
  }

  int read_mb_type(int n)
  {
    if (!bslice) {
      EXPECT_EQ(d.decision(14), 0) << "an intra prefix where an inter type was written";
      if (d.decision(15) == 0)
        return d.decision(16) ? 3 : 0;
      return d.decision(17) ? 1 : 2;
    }
    int inc = 0, x, y;
    for (int side = 0; side < 2; side++) {
      const ReadMb *m = neighbour(n, 0, 0, side == 0 ? -1 : 0, side == 0 ? 0 : -1, &x, &y);
      inc += m != nullptr && !m->skip && m->type != 0;
    }
    if (!d.decision(27 + inc))
      return 0;
    if (!d.decision(30))
      return 1 + d.decision(32);
    int bits = d.decision(31) << 3;
    for (int i = 2; i >= 0; i--)
      bits |= d.decision(32) << i;
    if (bits < 8)
      return bits + 3;
    if (bits == 13) {
      ADD_FAILURE() << "an intra prefix where an inter type was written";
      return -1;
    }
    if (bits == 14)
      return 11;
    if (bits == 15)
      return 22;
    return ((bits << 1) | d.decision(32)) - 4;
  }

  int read_sub_type()
  {
    if (!bslice) {
      if (d.decision(21))
        return 0;
      if (!d.decision(22))
        return 1;
      return d.decision(23) ? 2 : 3;
    }
    if (!d.decision(36))
      return 0;
    if (!d.decision(37))
      return 1 + d.decision(39);
    int type = 3;
    if (d.decision(38)) {
      if (d.decision(39))
        return 11 + d.decision(39);
      type += 4;
    }
    type += 2 * d.decision(39);
    type += d.decision(39);
    return type;
  }

  int read_ref(int n, int list, int x4, int y4)
  {
    int inc = 0, x, y;
    for (int side = 0; side < 2; side++) {
      const ReadMb *m = neighbour(n, x4, y4, side == 0 ? -1 : 0, side == 0 ? 0 : -1, &x, &y);
      if (m == nullptr || m->skip || m->direct[2 * (y / 2) + x / 2])
        continue;
      inc += (m->ref[list][y][x] > 0) << side;
    }
    if (!d.decision(54 + inc))
      return 0;
    int v = 1;
    int c = 58;
    while (d.decision(c)) {
      v++;
      c = 59;
      if (v > 32)
        break;
    }
    return v;
  }

  int read_mvd(int n, int list, int comp, int x4, int y4)
  {
    int sum = 0, x, y;
    for (int side = 0; side < 2; side++) {
      const ReadMb *m = neighbour(n, x4, y4, side == 0 ? -1 : 0, side == 0 ? 0 : -1, &x, &y);
      if (m != nullptr)
        sum += abs(m->mvd[list][y][x][comp]);
    }
    const int base = comp == 0 ? 40 : 47;
    const int inc = sum < 3 ? 0 : sum <= 32 ? 1 : 2;
    if (!d.decision(base + inc))
      return 0;
    int prefix = 1;
    while (prefix < 9 && d.decision(base + (prefix < 4 ? prefix + 2 : 6)))
      prefix++;
    int v = prefix;
    if (prefix == 9) {
      int k = 3;
      while (d.bypass()) {
        v += 1 << k;
        k++;
        if (k > 24)
          break;
      }
      int suffix = 0;
      while (k-- > 0)
        suffix = (suffix << 1) | d.bypass();
      v += suffix;
    }
    return d.bypass() ? -v : v;
  }

  int read_cbp(int n)
  {
    int cbp = 0;
    for (int b8 = 0; b8 < 4; b8++) {
      const int x4 = 2 * (b8 % 2), y4 = 2 * (b8 / 2);
      int inc = 0, x, y;
      for (int side = 0; side < 2; side++) {
        int cond;
        if ((side == 0 && b8 % 2 == 1) || (side == 1 && b8 >= 2)) {
          const int other = side == 0 ? b8 - 1 : b8 - 2;
          cond = ((cbp >> other) & 1) == 0;
        } else {
          const ReadMb *m = neighbour(n, x4, y4, side == 0 ? -1 : 0, side == 0 ? 0 : -1, &x, &y);
          cond = m != nullptr && (m->skip || ((m->cbp >> (2 * (y / 2) + x / 2)) & 1) == 0);
        }
        inc += cond << side;
      }
      cbp |= d.decision(73 + inc) << b8;
    }
    int inc = 0, x, y;
    for (int side = 0; side < 2; side++) {
      const ReadMb *m = neighbour(n, 0, 0, side == 0 ? -1 : 0, side == 0 ? 0 : -1, &x, &y);
      inc += (m != nullptr && !m->skip && m->cbp > 15) << side;
    }
    if (d.decision(77 + inc)) {
      ADD_FAILURE() << "a chroma coded block pattern where none was written";
    }
    return cbp;
  }

  // coded_block_flag of every luma block of the 8x8 blocks in cbp, all written as 0 here: the
  // neighbours' flags are 0 too, so the context increment is 0 throughout.
  void read_empty_luma_blocks(int cbp, int t8)
  {
    for (int b8 = 0; b8 < 4; b8++) {
      if (!(cbp & (1 << b8)))
        continue;
      if (t8) {
        Ctx saved = d.ctx[0];
        d.ctx[0] = cbf8x8;
        EXPECT_EQ(d.decision(0), 0) << "8x8 block " << b8;
        cbf8x8 = d.ctx[0];
        d.ctx[0] = saved;
        continue;
      }
      for (int b4 = 0; b4 < 4; b4++) {
        EXPECT_EQ(d.decision(85 + 8), 0) << "8x8 block " << b8 << ", 4x4 block " << b4;
      }
    }
  }

  int read_transform_flag(int n)
  {
    int inc = 0, x, y;
    for (int side = 0; side < 2; side++) {
      const ReadMb *m = neighbour(n, 0, 0, side == 0 ? -1 : 0, side == 0 ? 0 : -1, &x, &y);
      inc += m != nullptr && !m->skip && m->t8;
    }
    return d.decision(399 + inc);
  }

  // Shape and prediction of 8x8 block b8 of a macroblock: sub-block width and height in 4x4
  // blocks and the lists used.
  void partitions(const ReadMb &m, std::vector<std::array<int, 5>> *parts)
  {
    // entries: x4, y4, w4, h4, pred (bits)
    const int t = m.type;
    if (!bslice || t != 22) {
      if (!bslice && t == 3)
        return;
      int w = 4, h = 4, count = 1;
      int p[2] = {1, 1};
      if (bslice) {
        if (t >= 1 && t <= 3)
          p[0] = t;
        else if (t >= 4 && t <= 21) {
          p[0] = b_pair[(t - 4) / 2][0];
          p[1] = b_pair[(t - 4) / 2][1];
          count = 2;
          if (t % 2 == 0)
            h = 2;
          else
            w = 2;
        }
      } else if (t == 1) {
        count = 2;
        h = 2;
      } else if (t == 2) {
        count = 2;
        w = 2;
      }
      for (int i = 0; i < count; i++)
        parts->push_back({w == 2 ? 2 * i : 0, h == 2 ? 2 * i : 0, w, h, p[i]});
    }
  }

  void read_mb(int n)
  {
    ReadMb &m = mbs[n];
    m.skip = read_skip(n);
    if (m.skip) {
      if (!bslice)
        for (int y = 0; y < 4; y++)
          for (int x = 0; x < 4; x++)
            m.ref[0][y][x] = 0;
      for (int i = 0; i < 4; i++)
        m.direct[i] = bslice;
      return;
    }
    m.type = read_mb_type(n);
    const bool eight = (!bslice && m.type == 3) || (bslice && m.type == 22);
    if (bslice && m.type == 0)
      for (int i = 0; i < 4; i++)
        m.direct[i] = 1;
    if (eight) {
      for (int i = 0; i < 4; i++)
        m.sub[i] = read_sub_type();
      // per 8x8: the sub-partitions (x4, y4, w4, h4) and prediction
      static const int b_sub_pred[13] = {0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 1, 2, 3};
      static const int b_sub_shape[13][2] = {{2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 1}, {1, 2}, {2, 1},
                                             {1, 2}, {2, 1}, {1, 2}, {1, 1}, {1, 1}, {1, 1}};
      static const int p_sub_shape[4][2] = {{2, 2}, {2, 1}, {1, 2}, {1, 1}};
      int w[4], h[4];
      for (int i = 0; i < 4; i++) {
        const int s = m.sub[i];
        m.direct[i] = bslice && s == 0;
        m.pred[i] = bslice ? b_sub_pred[s] : 1;
        w[i] = bslice ? b_sub_shape[s][0] : p_sub_shape[s][0];
        h[i] = bslice ? b_sub_shape[s][1] : p_sub_shape[s][1];
      }
      for (int list = 0; list < 2; list++)
        for (int i = 0; i < 4; i++) {
          if (m.direct[i] || !(m.pred[i] & (1 << list)))
            continue;
          const int x4 = 2 * (i % 2), y4 = 2 * (i / 2);
          const int r = refs[list] > 1 ? read_ref(n, list, x4, y4) : 0;
          for (int y = y4; y < y4 + 2; y++)
            for (int x = x4; x < x4 + 2; x++)
              m.ref[list][y][x] = r;
        }
      for (int list = 0; list < 2; list++)
        for (int i = 0; i < 4; i++) {
          if (m.direct[i] || !(m.pred[i] & (1 << list)))
            continue;
          const int x0 = 2 * (i % 2), y0 = 2 * (i / 2);
          for (int y4 = y0; y4 < y0 + 2; y4 += h[i])
            for (int x4 = x0; x4 < x0 + 2; x4 += w[i])
              for (int c = 0; c < 2; c++) {
                const int v = read_mvd(n, list, c, x4, y4);
                for (int y = y4; y < y4 + h[i]; y++)
                  for (int x = x4; x < x4 + w[i]; x++)
                    m.mvd[list][y][x][c] = v;
              }
        }
    } else if (!(bslice && m.type == 0)) {
      std::vector<std::array<int, 5>> parts;
      partitions(m, &parts);
      for (const auto &p : parts)
        for (int y = p[1]; y < p[1] + p[3]; y++)
          for (int x = p[0]; x < p[0] + p[2]; x++)
            m.pred[2 * (y / 2) + x / 2] = p[4];
      for (int list = 0; list < 2; list++)
        for (const auto &p : parts) {
          if (!(p[4] & (1 << list)))
            continue;
          const int r = refs[list] > 1 ? read_ref(n, list, p[0], p[1]) : 0;
          for (int y = p[1]; y < p[1] + p[3]; y++)
            for (int x = p[0]; x < p[0] + p[2]; x++)
              m.ref[list][y][x] = r;
        }
      for (int list = 0; list < 2; list++)
        for (const auto &p : parts) {
          if (!(p[4] & (1 << list)))
            continue;
          for (int c = 0; c < 2; c++) {
            const int v = read_mvd(n, list, c, p[0], p[1]);
            for (int y = p[1]; y < p[1] + p[3]; y++)
              for (int x = p[0]; x < p[0] + p[2]; x++)
                m.mvd[list][y][x][c] = v;
          }
        }
    }
    m.cbp = read_cbp(n);
    // The 8x8 transform needs 8x8 partitions or larger (direct 8x8 blocks infer 8x8 vectors).
    bool big = true;
    if (eight)
      for (int i = 0; i < 4; i++)
        big = big && (bslice ? m.sub[i] <= 3 : m.sub[i] == 0);
    if (transform8x8 && (m.cbp & 15) && big)
      m.t8 = read_transform_flag(n);
    if (m.cbp != 0) {
      // The macroblock before in decoding order has a zero delta (all do here): ctxIdxInc 0.
      EXPECT_EQ(d.decision(60), 0) << "mb_qp_delta";
      read_empty_luma_blocks(m.cbp, m.t8);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// The writing side

// One macroblock as the mode decision would leave it. mode: brovan's mb_type; pm / dir: per
// 8x8 block part8x8_mode and part8x8_pred_dir; ref[list][b8]; mvd[list][4x4 y][4x4 x][c] at the
// top-left 4x4 block of every (sub-)partition.
struct Hand {
  int mode;
  int pm[4];
  int dir[4];
  int ref[2][4];
  int cbp;
  std::vector<std::array<int, 5>> mvds;  // list, x4, y4, horizontal, vertical
  int t8 = 0;                            // luma_transform_size_8x8_flag
};

class CabacInterLayer : public CodingFixture {
 protected:
  std::vector<byte> buffer = std::vector<byte>(8192);
  Bitstream bs{};
  DataPartition part{};
  Slice slice{};
  SequenceParameterSet sps{};
  SequenceParameterSet *saved_sps = nullptr;
  std::vector<SyntaxElement> elements = std::vector<SyntaxElement>(4000);
  short ******mv = nullptr, ******pred = nullptr;
  signed char ***ref_idx = nullptr;
  int saved_list_size[6];
  Picture pic{};

  void TearDown() override
  {
    if (mv) {
      free_mem6Dshort(mv, 4, 4, 2, 4);
      free_mem6Dshort(pred, 4, 4, 2, 4);
      free_mem3D((byte ***)ref_idx, 2);
      mv = pred = nullptr;
      ref_idx = nullptr;
    }
    if (slice.mot_ctx) {
      release_contexts_MotionInfo(slice.mot_ctx);
      release_contexts_TextureInfo(slice.tex_ctx);
      slice.mot_ctx = nullptr;
      slice.tex_ctx = nullptr;
    }
    memcpy(listXsize, saved_list_size, sizeof saved_list_size);
    active_sps = saved_sps;
    CodingFixture::TearDown();
  }

  // Writes the macroblocks of one slice (QP 28, model) and returns the slice data bytes.
  int transform8x8_mode = 0;

  // A CABAC slice of the given type and model at QP 28 with its engine started.
  void start_slice(int type, int model, int refs0, int refs1)
  {
    setup();
    memcpy(saved_list_size, listXsize, sizeof saved_list_size);
    saved_sps = active_sps;
    sps.direct_8x8_inference_flag = 1;
    active_sps = &sps;
    img->type = type;
    img->width = W;
    img->height = H;
    img->structure = FRAME;
    img->cabac_init_idc = model;
    img->qp = 28;
    input->SymbolMode = 1;
    input->PartitionMode = 0;
    input->Transform8x8Mode = transform8x8_mode;
    input->ProfileIDC = 77;
    static const int sizes[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (int i = 0; i < 8; i++)
      for (int c = 0; c < 2; c++) {
        input->block_size_pixels[i][c] = sizes[i][c];
        input->block_size_4x4[i][c] = sizes[i][c] / 4;
      }
    listXsize[0] = refs0;
    listXsize[1] = refs1;
    get_mem6Dshort(&mv, 4, 4, 2, 4, 9, 2);
    get_mem6Dshort(&pred, 4, 4, 2, 4, 9, 2);
    get_mem3D((byte ****)&ref_idx, 2, H / 4, W / 4);
    picture.ref_idx = ref_idx;
    img->motion_vectors = mv;
    img->mv_predictors = pred;
    img->syntax_elements = elements.data();
    img->currentPicture = &pic;

    bs = Bitstream{};
    part = DataPartition{};
    std::fill(buffer.begin(), buffer.end(), 0);
    bs.streamBuffer = buffer.data();
    bs.bits_to_go = 8;
    part.bitstream = &bs;
    part.write_element = cabac_write_syntax_element;
    slice.max_part_nr = 1;
    slice.partArr = &part;
    slice.start_mb_nr = 0;
    slice.mot_ctx = create_contexts_MotionInfo();
    slice.tex_ctx = create_contexts_TextureInfo();
    img->currentSlice = &slice;
    init_slice_contexts();
    cabac_reset_last_dquant();
    arienco_begin_encoding(&part.ee_cabac, bs.streamBuffer, &bs.byte_count);
  }

  // Writes the macroblocks of one slice (QP 28, model) and returns the slice data bytes.
  std::vector<byte> write(int type, int model, int refs0, int refs1, const std::vector<Hand> &hand)
  {
    start_slice(type, model, refs0, refs1);
    for (int n = 0; n < (int)hand.size(); n++) {
      const Hand &h = hand[n];
      start(n, 28, h.mode);
      Macroblock &mb = mbs[n];
      img->block_x = img->pix_x / 4;
      img->block_y = img->pix_y / 4;
      mb.slice_nr = 0;
      mb.cbp = h.cbp;
      mb.delta_qp = 0;
      mb.prev_delta_qp = 0;
      mb.cbf_bits = 0;
      mb.syntax_element_count = 0;
      mb.luma_transform_size_8x8_flag = h.t8;
      mb.bipred_me = 0;
      mb.list_offset = 0;
      mb.chroma_intra_mode = 0;
      for (int i = 0; i < 4; i++) {
        mb.part8x8_mode[i] = h.pm[i];
        mb.part8x8_pred_dir[i] = h.dir[i];
      }
      // References per 4x4 block as the decision leaves them: the direct blocks of B slices
      // get a reference of 1, which the ref_idx contexts of their neighbours must not see.
      for (int list = 0; list < 2; list++)
        for (int y = 0; y < 4; y++)
          for (int x = 0; x < 4; x++)
            ref_idx[list][img->block_y + y][img->block_x + x] = (signed char)h.ref[list][2 * (y / 2) + x / 2];
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
          for (int l = 0; l < 2; l++)
            for (int r = 0; r < 4; r++)
              for (int m = 0; m < 9; m++)
                for (int c = 0; c < 2; c++) {
                  mv[y][x][l][r][m][c] = (short)(3 * x - y + 7 * l + r);  // predictor + difference
                  pred[y][x][l][r][m][c] = mv[y][x][l][r][m][c];
                }
      for (const auto &e : h.mvds) {
        const int b8 = 2 * (e[2] / 2) + e[1] / 2;
        const int m = h.mode == MB_P8x8 ? h.pm[b8] : h.mode;
        const int r = h.ref[e[0]][b8];
        mv[e[2]][e[1]][e[0]][r][m][0] = (short)(pred[e[2]][e[1]][e[0]][r][m][0] + e[3]);
        mv[e[2]][e[1]][e[0]][r][m][1] = (short)(pred[e[2]][e[1]][e[0]][r][m][1] + e[4]);
      }
      int coeff_bits = 0;
      write_mb_layer_cabac(0, &coeff_bits);
      if (n + 1 < (int)hand.size())
        write_slice_end_bit(0);
    }
    write_slice_end_bit(1);
    arienco_finish_encoding(&part.ee_cabac);
    return std::vector<byte>(buffer.begin(), buffer.begin() + bs.byte_count);
  }

  // Reads the slice back and compares each macroblock with what was written.
  void read_back(const std::vector<byte> &data, bool b, int model, int refs0, int refs1,
                 const std::vector<Hand> &hand, const std::vector<int> &types)
  {
    Parser p(data, b, 1 + model, 28, MBS_X, (int)hand.size(), refs0, refs1);
    p.transform8x8 = transform8x8_mode != 0;
    for (int n = 0; n < (int)hand.size(); n++) {
      SCOPED_TRACE(testing::Message() << "macroblock " << n);
      const Hand &h = hand[n];
      p.read_mb(n);
      const ReadMb &m = p.mbs[n];
      const bool skip = h.mode == 0 && (!b || h.cbp == 0);
      ASSERT_EQ(m.skip, skip);
      if (!skip) {
        ASSERT_EQ(m.type, types[n]);
        EXPECT_EQ(m.cbp, h.cbp);
        EXPECT_EQ(m.t8, h.t8);
      }
      // References and differences of every block that carries them.
      for (int list = 0; list < 2; list++)
        for (int y = 0; y < 4; y++)
          for (int x = 0; x < 4; x++) {
            const int b8 = 2 * (y / 2) + x / 2;
            if (skip || m.direct[b8] || !(m.pred[b8] & (1 << list)))
              continue;
            EXPECT_EQ(m.ref[list][y][x], h.ref[list][b8]) << "list " << list << " block " << x << "," << y;
          }
      for (const auto &e : h.mvds) {
        EXPECT_EQ(m.mvd[e[0]][e[2]][e[1]][0], e[3]) << "list " << e[0] << " block " << e[1] << "," << e[2];
        EXPECT_EQ(m.mvd[e[0]][e[2]][e[1]][1], e[4]) << "list " << e[0] << " block " << e[1] << "," << e[2];
      }
      EXPECT_EQ(p.d.terminate(), n + 1 == (int)hand.size() ? 1 : 0) << "end_of_slice_flag";
    }
  }
};

TEST_F(CabacInterLayer, PSliceMacroblocksReadBack)
{
  // 3 x 2 macroblocks, two list-0 references.
  const std::vector<Hand> hand = {
      // P_L0_16x16, reference 1
      {1, {1, 1, 1, 1}, {0, 0, 0, 0}, {{1, 1, 1, 1}, {-1, -1, -1, -1}}, 0, {{0, 0, 0, 4, -4}}},
      // P_Skip
      {0, {0, 0, 0, 0}, {0, 0, 0, 0}, {{0, 0, 0, 0}, {-1, -1, -1, -1}}, 0, {}},
      // P_L0_L0_16x8, references 0 and 1, coded luma blocks 0 and 3
      {2, {2, 2, 2, 2}, {0, 0, 0, 0}, {{0, 0, 1, 1}, {-1, -1, -1, -1}}, 9, {{0, 0, 0, -20, 7}, {0, 0, 2, 40, 0}}},
      // P_8x8: 8x8, 8x4, 4x8, 4x4 sub-partitions with references 1, 0, 1, 0
      {8, {4, 5, 6, 7}, {0, 0, 0, 0}, {{1, 0, 1, 0}, {-1, -1, -1, -1}}, 5,
       {{0, 0, 0, 1, 1}, {0, 2, 0, -2, 3}, {0, 2, 1, 0, -33}, {0, 0, 2, 5, 5}, {0, 1, 2, -6, 0},
        {0, 2, 2, 8, 9}, {0, 3, 2, 0, 0}, {0, 2, 3, -1, 2}, {0, 3, 3, 300, -2000}}},
      // P_L0_L0_8x16 with large differences (the Exp-Golomb suffix)
      {3, {3, 3, 3, 3}, {0, 0, 0, 0}, {{0, 0, 0, 0}, {-1, -1, -1, -1}}, 15, {{0, 0, 0, 100, -70}, {0, 2, 0, -9, 8}}},
      // P_8x8 with every reference 0: CABAC writes them all
      {8, {4, 4, 4, 4}, {0, 0, 0, 0}, {{0, 0, 0, 0}, {-1, -1, -1, -1}}, 0,
       {{0, 0, 0, 2, 2}, {0, 2, 0, 0, 0}, {0, 0, 2, -3, 0}, {0, 2, 2, 0, 1}}},
  };
  const std::vector<int> types = {0, 0, 1, 3, 2, 3};
  for (int model = 0; model < 3; model++) {
    SCOPED_TRACE(testing::Message() << "model " << model);
    const std::vector<byte> data = write(P_SLICE, model, 2, 0, hand);
    read_back(data, false, model, 2, 0, hand, types);
    TearDown();
    SetUp();
  }
}

TEST_F(CabacInterLayer, BSliceMacroblocksReadBack)
{
  // Direct blocks carry reference 1 in the picture's arrays.
  const std::vector<Hand> hand = {
      // B_L0_16x16, reference 1
      {1, {1, 1, 1, 1}, {0, 0, 0, 0}, {{1, 1, 1, 1}, {-1, -1, -1, -1}}, 0, {{0, 0, 0, -5, 12}}},
      // B_Skip
      {0, {0, 0, 0, 0}, {2, 2, 2, 2}, {{1, 1, 1, 1}, {1, 1, 1, 1}}, 0, {}},
      // B_Bi_16x16, references 0 and 1
      {1, {1, 1, 1, 1}, {2, 2, 2, 2}, {{0, 0, 0, 0}, {1, 1, 1, 1}}, 0, {{0, 0, 0, 3, 3}, {1, 0, 0, -40, 1}}},
      // B_Direct_16x16 with coded luma
      {0, {0, 0, 0, 0}, {2, 2, 2, 2}, {{1, 1, 1, 1}, {1, 1, 1, 1}}, 6, {}},
      // B_L1_Bi_16x8
      {2, {2, 2, 2, 2}, {1, 1, 2, 2}, {{-1, -1, 1, 1}, {1, 1, 0, 0}}, 0,
       {{0, 0, 2, 7, -7}, {1, 0, 0, 0, 16}, {1, 0, 2, 2, 2}}},
      // B_8x8: direct, L0 8x8, Bi 4x8, L1 4x4
      {8, {0, 4, 6, 7}, {2, 0, 2, 1}, {{1, 1, 0, -1}, {1, -1, 1, 1}}, 10,
       {{0, 2, 0, 4, 0}, {0, 0, 2, -1, -1}, {0, 1, 2, 0, 6}, {1, 0, 2, 9, 0}, {1, 1, 2, -3, -3},
        {1, 2, 2, 1, 0}, {1, 3, 2, 0, 1}, {1, 2, 3, 50, 2}, {1, 3, 3, -2, -60}}},
  };
  const std::vector<int> types = {1, 0, 3, 0, 14, 22};
  for (int model = 0; model < 3; model++) {
    SCOPED_TRACE(testing::Message() << "model " << model);
    const std::vector<byte> data = write(B_SLICE, model, 2, 2, hand);
    read_back(data, true, model, 2, 2, hand, types);
    TearDown();
    SetUp();
  }
}

TEST_F(CabacInterLayer, SingleReferenceListsCarryNoRefIdx)
{
  // With one picture per list no ref_idx is written; the parser reads none either.
  const std::vector<Hand> hand = {
      {3, {3, 3, 3, 3}, {0, 0, 0, 0}, {{0, 0, 0, 0}, {-1, -1, -1, -1}}, 0, {{0, 0, 0, 1, -1}, {0, 2, 0, 2, -2}}},
      {8, {7, 6, 5, 4}, {0, 0, 0, 0}, {{0, 0, 0, 0}, {-1, -1, -1, -1}}, 0,
       {{0, 0, 0, 1, 0}, {0, 1, 0, 0, 1}, {0, 0, 1, 1, 1}, {0, 1, 1, -1, 0}, {0, 2, 0, 3, 0}, {0, 3, 0, 0, 3},
        {0, 0, 2, 4, 4}, {0, 0, 3, -4, 4}, {0, 2, 2, 9, 9}}},
  };
  const std::vector<byte> data = write(P_SLICE, 0, 1, 0, hand);
  read_back(data, false, 0, 1, 0, hand, {2, 3});
}

TEST_F(CabacInterLayer, TransformSizeFlagOfInterMacroblocks)
{
  // The flag follows the coded_block_pattern when the luma part is coded and no partition is
  // below 8x8; an 8x8-transformed block then carries one coded_block_flag (ours).
  transform8x8_mode = 1;
  const std::vector<Hand> p_hand = {
      {1, {1, 1, 1, 1}, {0, 0, 0, 0}, {{0, 0, 0, 0}, {-1, -1, -1, -1}}, 3, {{0, 0, 0, 1, 2}}, 1},
      {2, {2, 2, 2, 2}, {0, 0, 0, 0}, {{1, 1, 0, 0}, {-1, -1, -1, -1}}, 12, {{0, 0, 0, 0, 0}, {0, 0, 2, 3, 0}}, 0},
      {8, {4, 4, 4, 4}, {0, 0, 0, 0}, {{0, 1, 0, 1}, {-1, -1, -1, -1}}, 15,
       {{0, 0, 0, 1, 1}, {0, 2, 0, 2, 2}, {0, 0, 2, 3, 3}, {0, 2, 2, 4, 4}}, 1},
      // a sub-partition below 8x8: no flag, 4x4 blocks
      {8, {4, 5, 4, 4}, {0, 0, 0, 0}, {{0, 0, 0, 0}, {-1, -1, -1, -1}}, 1,
       {{0, 0, 0, 1, 0}, {0, 2, 0, 0, 1}, {0, 2, 1, 1, 1}, {0, 0, 2, 2, 0}, {0, 2, 2, 0, 2}}, 0},
      // no coded luma: no flag
      {3, {3, 3, 3, 3}, {0, 0, 0, 0}, {{0, 0, 0, 0}, {-1, -1, -1, -1}}, 0, {{0, 0, 0, 5, 5}, {0, 2, 0, 6, 6}}, 0},
      {1, {1, 1, 1, 1}, {0, 0, 0, 0}, {{1, 1, 1, 1}, {-1, -1, -1, -1}}, 8, {{0, 0, 0, -1, -2}}, 1},
  };
  read_back(write(P_SLICE, 1, 2, 0, p_hand), false, 1, 2, 0, p_hand, {0, 1, 3, 3, 2, 0});
  TearDown();
  SetUp();
  transform8x8_mode = 1;
  const std::vector<Hand> b_hand = {
      // B_Direct_16x16 with coded luma and the 8x8 transform (direct 8x8 inference)
      {0, {0, 0, 0, 0}, {2, 2, 2, 2}, {{0, 0, 0, 0}, {0, 0, 0, 0}}, 5, {}, 1},
      // B_8x8 of direct and 8x8 blocks
      {8, {0, 4, 4, 0}, {2, 1, 2, 2}, {{1, -1, 0, 1}, {1, 0, 1, 1}}, 2,
       {{0, 0, 2, 3, 4}, {1, 2, 0, -3, 1}, {1, 0, 2, 5, 0}}, 1},
      {1, {1, 1, 1, 1}, {1, 1, 1, 1}, {{-1, -1, -1, -1}, {1, 1, 1, 1}}, 1, {{1, 0, 0, 2, 2}}, 0},
  };
  read_back(write(B_SLICE, 2, 2, 2, b_hand), true, 2, 2, 2, b_hand, {0, 22, 2});
}

TEST_F(CabacInterLayer, IntraBlockRatesComeFromTheArithmeticCoder)
{
  // In a CABAC slice the rate of an intra 4x4 or 8x8 candidate is what the arithmetic coder
  // produced for the mode symbol and the coefficients; nothing goes out as CAVLC bits. The
  // trials run as the mode decision runs them, with RDOptimization 0 so that the coding state
  // is neither stored nor put back and what a trial wrote stays in the coder to be counted.
  start_slice(I_SLICE, 0, 1, 0);
  compute_level_scale_8x8();
  compute_level_offsets_8x8();
  std::vector<int> squares(2 * 256 + 1);
  for (int d = -256; d <= 256; d++)
    squares[d + 256] = d * d;
  img->quad = squares.data() + 256;
  input->Transform8x8Mode = 1;
  input->RDOptimization = 0;
  int level_lists[2][18];
  int *level_rows[2] = {level_lists[0], level_lists[1]};
  int **saved_levels = i4x4_levels;
  i4x4_levels = level_rows;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      src_y[y][x] = (imgpel)((x * 37 + y * 91 + (x * y) % 13) & 255);
  const int mode = 4, predicted = 2;
  for (int transform8x8 = 0; transform8x8 < 2; transform8x8++) {
    start(4, 28, transform8x8 ? I8MB : I4MB);
    Macroblock &mb = mbs[4];
    mb.syntax_element_count = 0;
    mb.cbf_bits = 0;
    mb.luma_transform_size_8x8_flag = transform8x8;
    const int size = transform8x8 ? 8 : 4;
    // A flat prediction of the tried mode: the residual is the source less 100.
    for (int j = 0; j < size; j++)
      for (int i = 0; i < size; i++) {
        if (transform8x8)
          intra8x8_candidates[mode][j][i] = 100;
        else
          intra4x4_candidates[mode][j][i] = 100;
      }
    const int before = arienco_count_written_bits(&part.ee_cabac);
    const int bits_to_go = bs.bits_to_go;
    const IntraPlane luma = intra_plane(-1);
    double cost;
    int nonzero, kept_mode;
    if (transform8x8) {
      Intra8x8Block blk{};
      blk.pic_x = img->pix_x;
      blk.pic_y = img->pix_y;
      blk.predicted = predicted;
      Intra8x8Trial best;
      start_intra8x8_trials(&best);
      intra8x8_rd_trial(luma, blk, mode, 1.0, &best);
      cost = best.rd;
      nonzero = best.nonzero;
      kept_mode = best.mode;
      EXPECT_EQ(memcmp(best.lists[0][0], img->cofAC[0][0][0], 65 * sizeof(int)), 0) << "kept levels";
    } else {
      Intra4x4Block blk{};
      blk.pic_x = img->pix_x;
      blk.pic_y = img->pix_y;
      blk.predicted = predicted;
      Intra4x4Trial best;
      start_intra4x4_trials(&best);
      intra4x4_rd_trial(luma, blk, mode, 1.0, &best);
      cost = best.rd;
      nonzero = best.nonzero;
      kept_mode = best.mode;
      EXPECT_EQ(memcmp(level_lists[0], img->cofAC[0][0][0], 18 * sizeof(int)), 0) << "kept levels";
    }
    EXPECT_EQ(kept_mode, mode) << "transform " << transform8x8;
    int64 distortion = 0;
    for (int j = 0; j < size; j++)
      for (int i = 0; i < size; i++) {
        EXPECT_EQ(img->mb_pred[j][i], 100) << "prediction of the tried mode";
        const int d = src_y[img->pix_y + j][img->pix_x + i] - picture.imgY[img->pix_y + j][img->pix_x + i];
        distortion += d * d;
      }
    const int rate = (int)(cost - (double)distortion + 0.5);
    EXPECT_EQ(nonzero, 1) << "transform " << transform8x8;
    EXPECT_EQ(rate, arienco_count_written_bits(&part.ee_cabac) - before) << "transform " << transform8x8;
    EXPECT_GT(rate, 10) << "transform " << transform8x8;
    EXPECT_EQ(bs.bits_to_go, bits_to_go) << "CAVLC bits were written, transform " << transform8x8;
    // The mode, each level of the block's one list (64 entries for an 8x8 block under CABAC)
    // and the list's end.
    int levels = 0;
    while (img->cofAC[0][0][0][levels] != 0)
      levels++;
    EXPECT_EQ(mb.syntax_element_count, 1 + levels + 1) << "elements, transform " << transform8x8;
    if (transform8x8) {
      EXPECT_GT(levels, 16) << "the 8x8 block is one list";
    }
  }
  i4x4_levels = saved_levels;
}

}  // namespace
