#include "loopFilter.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../common/deblock_tables.h"
#include "../../common/transform_tables.h"
#include "mb_access.h"
#include "mbuffer.h"

// A block's reference as the strength rules compare it. The identities are 2 * POC + parity, so
// a bottom field of order count -1 has identity -1: "no reference" takes a value that no
// identity takes.
static const int64 NO_FILTER_REFERENCE = INT64_MIN;

// Chroma edge of each luma edge, [dir][edge][chroma_format_idc], -1 none.
static const signed char chroma_edge[2][4][4] = {
  {{-1, 0, 0, 0}, {-1, -1, -1, 1}, {-1, 1, 1, 2}, {-1, -1, -1, 3}},
  {{-1, 0, 0, 0}, {-1, -4, 1, 1}, {-1, 1, 2, 2}, {-1, -4, 3, 3}}};

// State shared by the steps of one macroblock.
static int mixed_edge;
static int field_filtering;

static inline int clip3(int lo, int hi, int v)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// QPc of a macroblock for its chroma edges. Above 8 bits the luma QP reaches below 0, and so
// does QPc: the index is clipped to -QpBdOffsetC, as when the residual is scaled.
static int chroma_qp_for_filter(int index, int bitdepth_chroma)
{
  index = clip3(-6 * (bitdepth_chroma - 8), 51, index);
  return index < 0 ? index : chroma_qp_table[index];
}

static inline int is_intra_for_filter(const Macroblock *mb)
{
  return mb->mb_type == 9 || mb->mb_type == 10 || mb->mb_type == 13 || mb->mb_type == 14;
}

// step 1 asks for the neighbour of every sample; step 4 only for the first of each four, whose
// strength the other three then share: the caller knows that they face the same 4x4 block.
static void edge_strength_in_steps(byte strength[16], ImageState *img, int mb_addr, int dir, int edge,
                                   int mv_limit, StorablePicture *p, int step)
{
  Macroblock *mb_q = &img->mb_data[mb_addr];
  int mb_x, mb_y;
  mb_address_to_position(mb_addr, &mb_x, &mb_y);

  for (int i = 0; i < 16; i += step) {
    int x = dir ? i : 4 * edge;
    int y = dir ? (edge < 4 ? 4 * edge : 1) : i;
    NeighbourPosition pix_p;
    getNeighbour(mb_addr, x - (1 - dir), y - dir, 1, &pix_p);
    if (pix_p.mb_addr < 0 || pix_p.mb_addr >= p->PicSizeInMbs) {
      strength[i] = 0;
      continue;
    }
    Macroblock *mb_p = &img->mb_data[pix_p.mb_addr];
    mixed_edge = mb_q->mb_field != mb_p->mb_field;

    int blk_q = 4 * (y / 4) + x / 4;
    int blk_p = 4 * (pix_p.y / 4) + pix_p.x / 4;

    int intra_value = 3;
    if (edge == 0) {
      if (!p->MbaffFrameFlag && p->structure == FRAME)
        intra_value = 4;
      else if (p->MbaffFrameFlag && !mb_q->mb_field && !mb_p->mb_field)
        intra_value = 4;
      else if (dir == 0)
        intra_value = 4;
    }

    // A macroblock of an SP or SI slice counts as intra, slice by slice: a picture may mix
    // slice types.
    if (mb_p->switching_slice || mb_q->switching_slice) {
      strength[i] = (byte)intra_value;
      continue;
    }
    if (is_intra_for_filter(mb_p) || is_intra_for_filter(mb_q)) {
      strength[i] = (byte)intra_value;
      continue;
    }
    if (((mb_q->coded_block_bits >> blk_q) & 1) || ((mb_p->coded_block_bits >> blk_p) & 1)) {
      strength[i] = 2;
      continue;
    }
    if (mixed_edge) {
      strength[i] = 1;
      continue;
    }

    int qy = 4 * mb_y + blk_q / 4, qx = 4 * mb_x + blk_q % 4;
    int py = pix_p.pos_y / 4, px = pix_p.pos_x / 4;
    int64 ref_q[2], ref_p[2];
    for (int l = 0; l < 2; l++) {
      ref_q[l] = p->ref_idx[l][qy][qx] < 0 ? NO_FILTER_REFERENCE : p->ref_pic_id[l][qy][qx];
      ref_p[l] = p->ref_idx[l][py][px] < 0 ? NO_FILTER_REFERENCE : p->ref_pic_id[l][py][px];
    }
    auto differ = [&](int lq, int lp) {
      return abs(block_mv(p->mv, lq, qy, qx)[0] - block_mv(p->mv, lp, py, px)[0]) >= 4 ||
             abs(block_mv(p->mv, lq, qy, qx)[1] - block_mv(p->mv, lp, py, px)[1]) >= mv_limit;
    };
    int s;
    if (!((ref_q[0] == ref_p[0] && ref_q[1] == ref_p[1]) || (ref_q[0] == ref_p[1] && ref_q[1] == ref_p[0]))) {
      s = 1;
    } else if (ref_q[0] != ref_q[1]) {
      if (ref_q[0] == ref_p[0])
        s = differ(0, 0) || differ(1, 1);
      else
        s = differ(0, 1) || differ(1, 0);
    } else {
      s = (differ(0, 0) || differ(1, 1)) && (differ(0, 1) || differ(1, 0));
    }
    strength[i] = (byte)s;
  }
  if (step > 1)
    for (int i = 0; i < 16; i += step)
      memset(strength + i, strength[i], step);
}

void compute_edge_strength_each_sample(byte strength[16], ImageState *img, int mb_addr, int dir, int edge,
                                       int mv_limit, StorablePicture *p)
{
  edge_strength_in_steps(strength, img, mb_addr, dir, edge, mv_limit, p, 1);
}

// Four samples in a row along an edge face one 4x4 block of one macroblock: across a horizontal
// edge the macroblock above and its row do not depend on the column; inside a macroblock, and
// beside a left pair of the same field/frame kind, the left neighbour keeps the row. Only a
// frame macroblock beside a field pair, or a field one beside a frame pair, alternates between
// the two macroblocks of the left pair from row to row.
void compute_edge_strength(byte strength[16], ImageState *img, int mb_addr, int dir, int edge,
                           int mv_limit, StorablePicture *p)
{
  const Macroblock *mb_q = &img->mb_data[mb_addr];
  const int mixed_left = p->MbaffFrameFlag && dir == 0 && edge == 0 && mb_q->mbAvailA &&
                         img->mb_data[mb_q->mbAddrA].mb_field != mb_q->mb_field;
  if (mixed_left)
    compute_edge_strength_each_sample(strength, img, mb_addr, dir, edge, mv_limit, p);
  else
    edge_strength_in_steps(strength, img, mb_addr, dir, edge, mv_limit, p, 4);
}

// Filters the samples across one position of an edge: sp and sq point at p0 and q0, inc_p and
// inc_q step away from the edge on each side; tc0 is tC0 of the position's strength (bS < 4).
static inline void filter_sample(imgpel *sp, imgpel *sq, int inc_p, int inc_q, int bs, int alpha, int beta,
                                 int tc0, int max_value, int chroma)
{
  int p0 = sp[0], q0 = sq[0];
  int p1 = sp[-inc_p], q1 = sq[inc_q];
  if (abs(q0 - p0) >= alpha || abs(q1 - q0) >= beta || abs(p1 - p0) >= beta)
    return;

  if (chroma) {
    if (bs == 4) {
      sp[0] = (imgpel)((2 * p1 + p0 + q1 + 2) >> 2);
      sq[0] = (imgpel)((2 * q1 + q0 + p1 + 2) >> 2);
    } else {
      int tc = tc0 + 1;
      int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
      sp[0] = (imgpel)clip3(0, max_value, p0 + delta);
      sq[0] = (imgpel)clip3(0, max_value, q0 - delta);
    }
    return;
  }

  int p2 = sp[-2 * inc_p], q2 = sq[2 * inc_q];
  int ap = abs(p2 - p0) < beta;
  int aq = abs(q2 - q0) < beta;
  if (bs == 4) {
    int small_gap = abs(p0 - q0) < ((alpha >> 2) + 2);
    if (ap && small_gap) {
      int p3 = sp[-3 * inc_p];
      sp[0] = (imgpel)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      sp[-inc_p] = (imgpel)((p2 + p1 + p0 + q0 + 2) >> 2);
      sp[-2 * inc_p] = (imgpel)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      sp[0] = (imgpel)((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (aq && small_gap) {
      int q3 = sq[3 * inc_q];
      sq[0] = (imgpel)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      sq[inc_q] = (imgpel)((p0 + q0 + q1 + q2 + 2) >> 2);
      sq[2 * inc_q] = (imgpel)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      sq[0] = (imgpel)((2 * q1 + q0 + p1 + 2) >> 2);
    }
  } else {
    int tc = tc0 + ap + aq;
    int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
    sp[0] = (imgpel)clip3(0, max_value, p0 + delta);
    sq[0] = (imgpel)clip3(0, max_value, q0 - delta);
    if (ap)
      sp[-inc_p] = (imgpel)(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1));
    if (aq)
      sq[inc_q] = (imgpel)(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1));
  }
}

void filter_edge(imgpel **plane, byte strength[16], ImageState *img, int mb_addr, int alpha_offset,
                 int beta_offset, int dir, int edge, int width, int chroma, int uv,
                 StorablePicture *p)
{
  Macroblock *mb_q = &img->mb_data[mb_addr];
  int bit_scale = 1 << ((chroma ? img->bitdepth_chroma : img->bitdepth_luma) - 8);
  int max_value = chroma ? img->max_sample_value_uv : img->max_sample_value;
  int fmt = p->chroma_format_idc;
  int samples = 16;
  if (chroma)
    samples = dir == 0 ? (fmt == YUV420 ? 8 : 16) : (fmt == YUV444 ? 16 : 8);
  int is_luma = chroma ? 0 : 1;

  for (int i = 0; i < samples; i++) {
    int x = dir ? i : 4 * edge;
    int y = dir ? (edge < 4 ? 4 * edge : 1) : i;
    NeighbourPosition pix_q, pix_p;
    getNeighbour(mb_addr, x, y, is_luma, &pix_q);
    getNeighbour(mb_addr, x - (1 - dir), y - dir, is_luma, &pix_p);
    if (pix_p.mb_addr < 0 || pix_p.mb_addr >= p->PicSizeInMbs)
      continue;
    Macroblock *mb_p = &img->mb_data[pix_p.mb_addr];
    Macroblock *mb_qq = &img->mb_data[pix_q.mb_addr];
    field_filtering = mb_qq->mb_field || mb_p->mb_field;

    int str_idx = i;
    if (samples == 8)
      str_idx = (mb_q->mb_field && !mb_p->mb_field) ? 2 * i : 4 * (i / 2) + i % 2;
    int bs = strength[str_idx];
    if (!(pix_p.available || mb_q->filter_disable_idc == 0))
      continue;
    if (bs == 0)
      continue;

    int inc_q = dir ? width : 1;
    int inc_p = inc_q;
    if (dir && field_filtering) {
      if (!mb_qq->mb_field)
        inc_q *= 2;
      if (!mb_p->mb_field)
        inc_p *= 2;
    }
    imgpel *sq = &plane[pix_q.pos_y][pix_q.pos_x];
    imgpel *sp = &plane[pix_p.pos_y][pix_p.pos_x];

    int qp;
    if (chroma) {
      int off = uv == 0 ? p->chroma_qp_index_offset : p->second_chroma_qp_index_offset;
      int qpc_p = chroma_qp_for_filter(mb_p->qp + off, img->bitdepth_chroma);
      int qpc_q = chroma_qp_for_filter(mb_qq->qp + off, img->bitdepth_chroma);
      qp = (qpc_p + qpc_q + 1) >> 1;
    } else {
      qp = (mb_p->qp + mb_qq->qp + 1) >> 1;
    }
    int index_a = clip3(0, 51, qp + alpha_offset);
    int index_b = clip3(0, 51, qp + beta_offset);
    int alpha = alpha_table[index_a] * bit_scale;
    int beta = beta_table[index_b] * bit_scale;

    filter_sample(sp, sq, inc_p, inc_q, bs, alpha, beta, tc0_table[index_a][bs] * bit_scale, max_value, chroma);
  }
}

// ---------------------------------------------------------------------------------------------
// Pictures without MBAFF: the macroblock across an edge is the left or upper one, its samples
// and 4x4 blocks lie next to the current macroblock's in the picture, and the four samples
// that face one 4x4 block share its strength. The functions below give exactly what
// compute_edge_strength and filter_edge give there, without locating each sample.

// The macroblock across edge 0 in direction dir, or the macroblock itself.
static int plain_neighbour(StorablePicture *p, int mb_addr, int dir, int edge)
{
  if (edge != 0)
    return mb_addr;
  return dir == 0 ? mb_addr - 1 : mb_addr - p->PicWidthInMbs;
}

// A frame macroblock pair on both sides (the general code decides anything else).
static int plain_edge(ImageState *img, StorablePicture *p, int mb_addr, int p_addr)
{
  return !p->MbaffFrameFlag && p_addr >= 0 && p_addr < p->PicSizeInMbs && !img->mb_data[mb_addr].mb_field &&
         !img->mb_data[p_addr].mb_field;
}

// The motion of the 4x4 blocks that the strengths of one macroblock compare, read once: its
// own sixteen at [1 + row][1 + column], the last column of the left macroblock at [1 + row][0]
// and the last row of the upper one at [0][1 + column]. Within one slice a reference index of a
// list names one picture, so blocks of one slice with the same indices and vectors are the same
// motion; only blocks that differ there need the pictures' identities, read from the picture
// when asked.
struct EdgeBlock {
  short mv[2][2];          // packed so that one word compares both lists' vectors
  signed char ref_idx[2];  // likewise, in one half-word
};
static_assert(sizeof(EdgeBlock::mv) == sizeof(uint64_t) && sizeof(EdgeBlock::mv[0]) == sizeof(uint32_t) &&
                  sizeof(EdgeBlock::ref_idx) == sizeof(uint16_t),
              "the motion of a block is read and compared as words");
// without padding, so that a row of blocks compares as its bytes
static_assert(sizeof(EdgeBlock) == sizeof(EdgeBlock::mv) + sizeof(EdgeBlock::ref_idx), "blocks are packed");
struct EdgeBlocks {
  int mb_addr;    // the macroblock its own blocks were read for, -1 none
  int mb_x, mb_y;
  int read_left, read_top;   // the neighbours' blocks are read only for an edge that needs them
  EdgeBlock b[5][5];
};

// n blocks of row y from column x, with the rows' pointers taken once. Both lists' vectors of a
// block go in as one store, so that the word same_motion reads next comes straight from it.
static void read_edge_row(StorablePicture *p, int y, int x, int n, EdgeBlock *e)
{
  const signed char *ref_idx0 = p->ref_idx[0][y] + x, *ref_idx1 = p->ref_idx[1][y] + x;
  const short *mv0 = block_mv(p->mv, 0, y, x), *mv1 = block_mv(p->mv, 1, y, x);
  for (int i = 0; i < n; i++) {
    const signed char refs[2] = {ref_idx0[i], ref_idx1[i]};
    memcpy(e[i].ref_idx, refs, sizeof refs);
    uint32_t both[2];   // each list's two components at once
    memcpy(&both[0], mv0 + 2 * i, sizeof both[0]);
    memcpy(&both[1], mv1 + 2 * i, sizeof both[1]);
    memcpy(e[i].mv, both, sizeof both);
  }
}

// The macroblock's own sixteen blocks (mb_x, mb_y set).
static void read_edge_blocks(StorablePicture *p, int mb_addr, EdgeBlocks *eb)
{
  const int x0 = 4 * eb->mb_x, y0 = 4 * eb->mb_y;
  for (int j = 0; j < 4; j++)
    read_edge_row(p, y0 + j, x0, 4, &eb->b[1 + j][1]);
  eb->mb_addr = mb_addr;
}

// The blocks across edge 0 of direction dir.
static void read_neighbour_blocks(StorablePicture *p, int dir, EdgeBlocks *eb)
{
  const int x0 = 4 * eb->mb_x, y0 = 4 * eb->mb_y;
  if (dir == 0 && !eb->read_left) {
    for (int j = 0; j < 4; j++)
      read_edge_row(p, y0 + j, x0 - 1, 1, &eb->b[1 + j][0]);
    eb->read_left = 1;
  } else if (dir == 1 && !eb->read_top) {
    read_edge_row(p, y0 - 1, x0, 4, &eb->b[0][1]);
    eb->read_top = 1;
  }
}

static inline int same_indices(const EdgeBlock &a, const EdgeBlock &b)
{
  uint16_t ra, rb;
  memcpy(&ra, a.ref_idx, sizeof ra);
  memcpy(&rb, b.ref_idx, sizeof rb);
  return ra == rb;
}

static inline int same_vectors(const EdgeBlock &a, const EdgeBlock &b)
{
  uint64_t ma, mb;
  memcpy(&ma, a.mv, sizeof ma);
  memcpy(&mb, b.mv, sizeof mb);
  return ma == mb;
}

// The same indices and vectors: for two blocks of one slice, the same motion.
static inline int same_motion(const EdgeBlock &a, const EdgeBlock &b)
{
  return same_indices(a, b) & same_vectors(a, b);
}

// Whether vector lq of block q and vector lp of block pb lie apart by the strength's limits.
static inline int vectors_differ(const EdgeBlock &q, const EdgeBlock &pb, int lq, int lp, int mv_limit)
{
  return abs(q.mv[lq][0] - pb.mv[lp][0]) >= 4 || abs(q.mv[lq][1] - pb.mv[lp][1]) >= mv_limit;
}

// The motion strength of two blocks whose two lists all name one picture: either pairing of
// their vectors may match.
static inline int either_pairing_differs(const EdgeBlock &q, const EdgeBlock &pb, int mv_limit)
{
  return (vectors_differ(q, pb, 0, 0, mv_limit) || vectors_differ(q, pb, 1, 1, mv_limit)) &&
         (vectors_differ(q, pb, 0, 1, mv_limit) || vectors_differ(q, pb, 1, 0, mv_limit));
}

// An inter macroblock of a frame macroblock grid without luma coefficients whose sixteen blocks
// share one motion has strength 0 on every inner edge (the strengths compare blocks that are the
// same): those edges need no look.
static int inner_edges_still(ImageState *img, StorablePicture *p, int mb_addr, EdgeBlocks *eb)
{
  const Macroblock *mb = &img->mb_data[mb_addr];
  if (p->MbaffFrameFlag || mb->mb_field || mb->switching_slice || is_intra_for_filter(mb) ||
      (mb->coded_block_bits & 0xFFFF) != 0)
    return 0;
  if (eb->mb_addr != mb_addr)
    read_edge_blocks(p, mb_addr, eb);
  for (int j = 1; j <= 4; j++)
    for (int i = 1; i <= 4; i++)
      if (!same_motion(eb->b[j][i], eb->b[1][1]))
        return 0;
  return 1;
}

// The motion part of the strength of block q at picture block (qy, qx) and block pb at (py, px)
// (0 or 1), with the pictures their indices name.
static int motion_strength(StorablePicture *p, const EdgeBlock &q, int qy, int qx, const EdgeBlock &pb, int py,
                           int px, int mv_limit)
{
  // a block that uses one list more than the other cannot name the same pictures
  if ((q.ref_idx[0] >= 0) + (q.ref_idx[1] >= 0) != (pb.ref_idx[0] >= 0) + (pb.ref_idx[1] >= 0))
    return 1;
  int64 ref_q[2], ref_p[2];
  for (int l = 0; l < 2; l++) {
    ref_q[l] = q.ref_idx[l] < 0 ? NO_FILTER_REFERENCE : p->ref_pic_id[l][qy][qx];
    ref_p[l] = pb.ref_idx[l] < 0 ? NO_FILTER_REFERENCE : p->ref_pic_id[l][py][px];
  }
  uint64_t mq, mp;
  memcpy(&mq, q.mv, sizeof mq);
  memcpy(&mp, pb.mv, sizeof mp);
  if (((ref_q[0] ^ ref_p[0]) | (ref_q[1] ^ ref_p[1]) | (int64)(mq ^ mp)) == 0)
    return 0;   // the same motion through other indices, and the rules below give 0 for it
  auto differ = [&](int lq, int lp) { return vectors_differ(q, pb, lq, lp, mv_limit); };
  if (!((ref_q[0] == ref_p[0] && ref_q[1] == ref_p[1]) || (ref_q[0] == ref_p[1] && ref_q[1] == ref_p[0])))
    return 1;
  if (ref_q[0] != ref_q[1])
    return ref_q[0] == ref_p[0] ? differ(0, 0) || differ(1, 1) : differ(0, 1) || differ(1, 0);
  return either_pairing_differs(q, pb, mv_limit);
}

// motion_strength of two blocks of one slice with the same indices, whose lists then name the
// same pictures on both sides: only whether q's two lists name one picture is left to look up.
static inline int indexed_motion_strength(StorablePicture *p, const EdgeBlock &q, int qy, int qx, const EdgeBlock &pb,
                                          int mv_limit)
{
  const int used0 = q.ref_idx[0] >= 0, used1 = q.ref_idx[1] >= 0;
  const int one_picture =
      used0 == used1 && (!used0 || p->ref_pic_id[0][qy][qx] == p->ref_pic_id[1][qy][qx]);
  if (!one_picture)
    return vectors_differ(q, pb, 0, 0, mv_limit) || vectors_differ(q, pb, 1, 1, mv_limit);
  return either_pairing_differs(q, pb, mv_limit);
}

// The bits of the four 4x4 blocks of column (dir 0) or row (dir 1) `line` of a macroblock's
// sixteen coded-block bits, as bits 0..3.
static inline int edge_bits(int64 coded_block_bits, int dir, int line)
{
  const unsigned c = (unsigned)coded_block_bits & 0xFFFF;
  if (dir)
    return (c >> (4 * line)) & 0xF;
  const unsigned x = (c >> line) & 0x1111;
  return (x | x >> 3 | x >> 6 | x >> 9) & 0xF;
}

// q_intra: the macroblock counts as intra for the filter. Returns whether any strength is above
// 0, known here without reading back what was just written. One copy a direction, whose
// block steps are then constants.
template <int dir>
static int plain_edge_strength(byte strength[16], ImageState *img, int mb_addr, int p_addr, int q_intra, int edge,
                               int mv_limit, StorablePicture *p, EdgeBlocks *eb)
{
  Macroblock *mb_q = &img->mb_data[mb_addr], *mb_p = &img->mb_data[p_addr];
  mixed_edge = 0;
  const int intra_value = edge == 0 && (p->structure == FRAME || dir == 0) ? 4 : 3;
  if (q_intra || (edge == 0 && (mb_p->switching_slice || is_intra_for_filter(mb_p)))) {
    memset(strength, intra_value, 16);
    return 1;
  }
  if (eb->mb_addr != mb_addr)
    read_edge_blocks(p, mb_addr, eb);
  if (edge == 0)
    read_neighbour_blocks(p, dir, eb);
  // which of the four block pairs along the edge have coefficients, bit k for block k
  const int coded = edge_bits(mb_q->coded_block_bits, dir, edge) |
                    edge_bits(mb_p->coded_block_bits, dir, edge ? edge - 1 : 3);
  // indices name the same pictures on both sides
  const int one_slice = mb_q->slice_nr == mb_p->slice_nr;
  // block k along the edge, and the block before it across the edge
  const EdgeBlock *q = dir ? &eb->b[1 + edge][1] : &eb->b[1][1 + edge];
  const int step = dir ? 1 : 5, across = dir ? 5 : 1;
  // the picture block of q[0], and the steps to q[k] and to the block across
  const int qy = 4 * eb->mb_y + (dir ? edge : 0), qx = 4 * eb->mb_x + (dir ? 0 : edge);
  if (coded == 0 && one_slice) {
    // the usual edge: the same motion on both sides all along, whose strengths are all 0
    const int still = dir ? memcmp(q, q - across, 4 * sizeof *q) == 0
                          : same_motion(q[0], q[-1]) & same_motion(q[5], q[4]) & same_motion(q[10], q[9]) &
                                same_motion(q[15], q[14]);
    if (still) {
      memset(strength, 0, 16);
      return 0;
    }
  }
  int any = 0;
  for (int k = 0; k < 4; k++) {
    const EdgeBlock &bq = q[k * step], &bp = q[k * step - across];
    int s;
    if ((coded >> k) & 1)
      s = 2;
    else if (one_slice && same_indices(bq, bp))
      s = same_vectors(bq, bp) ? 0 : indexed_motion_strength(p, bq, qy + (dir ? 0 : k), qx + (dir ? k : 0), bp, mv_limit);
    else if (dir)
      s = motion_strength(p, bq, qy, qx + k, bp, qy - 1, qx + k, mv_limit);
    else
      s = motion_strength(p, bq, qy + k, qx, bp, qy + k, qx - 1, mv_limit);
    memset(strength + 4 * k, s, 4);
    any |= s;
  }
  return any;
}

// The lines across one edge, held as [p3 p2 p1 p0 q0 q1 q2 q3][line] so that each step of the
// filter runs over all lines at once: the tests of each line become masks and the compiler
// vectorises the loops. Up to 12 bits every sum the filter forms fits in 16 bits, which doubles
// the lanes; deeper samples take 32-bit lanes.
template <typename Lane>
struct EdgeLines {
  Lane s[8][16];
  Lane tc0[16];   // tC0 of each line's strength, -1 where the strength is 0
};

// Every step is cast back to the lane type, and the tests are masks (all ones or 0) rather than
// branches: so the compiler keeps 16-bit lanes and vectorises each loop whole.
template <typename L>
static inline L absl(L v)
{
  return std::max(v, (L)-v);
}

template <typename L>
static inline L clampl(L v, L lo, L hi)
{
  return std::min(std::max(v, lo), hi);
}

// a where mask is all ones, b where it is 0
template <typename L>
static inline L selectl(L mask, L a, L b)
{
  return (L)((a & mask) | (b & ~mask));
}

template <typename L>
static inline L maskl(bool c)
{
  return (L)-(L)c;
}

// Luma, or the extra planes, bS below 4.
template <typename L, int n>
static inline void filter_lines_normal(EdgeLines<L> &e, L alpha, L beta, L max_value)
{
  for (int i = 0; i < n; i++) {
    const L p2 = e.s[1][i], p1 = e.s[2][i], p0 = e.s[3][i];
    const L q0 = e.s[4][i], q1 = e.s[5][i], q2 = e.s[6][i];
    const L tc0 = e.tc0[i];
    const L on = (L)(maskl<L>(tc0 >= 0) & maskl<L>(absl<L>((L)(q0 - p0)) < alpha) &
                     maskl<L>(absl<L>((L)(q1 - q0)) < beta) & maskl<L>(absl<L>((L)(p1 - p0)) < beta));
    const L ap = maskl<L>(absl<L>((L)(p2 - p0)) < beta), aq = maskl<L>(absl<L>((L)(q2 - q0)) < beta);
    const L tc = (L)(tc0 - ap - aq);   // a mask is -1 where its test holds
    const L delta = clampl<L>((L)((L)((L)(q0 - p0) * 4 + (L)(p1 - q1) + 4) >> 3), (L)-tc, tc);
    const L avg = (L)((L)(p0 + q0 + 1) >> 1);
    const L np1 = (L)(p1 + clampl<L>((L)((L)(p2 + avg - 2 * p1) >> 1), (L)-tc0, tc0));
    const L nq1 = (L)(q1 + clampl<L>((L)((L)(q2 + avg - 2 * q1) >> 1), (L)-tc0, tc0));
    e.s[3][i] = selectl<L>(on, clampl<L>((L)(p0 + delta), 0, max_value), p0);
    e.s[4][i] = selectl<L>(on, clampl<L>((L)(q0 - delta), 0, max_value), q0);
    e.s[2][i] = selectl<L>((L)(on & ap), np1, p1);
    e.s[5][i] = selectl<L>((L)(on & aq), nq1, q1);
  }
}

// Luma, or the extra planes, bS 4 on every line.
template <typename L, int n>
static inline void filter_lines_strong(EdgeLines<L> &e, L alpha, L beta)
{
  for (int i = 0; i < n; i++) {
    const L p3 = e.s[0][i], p2 = e.s[1][i], p1 = e.s[2][i], p0 = e.s[3][i];
    const L q0 = e.s[4][i], q1 = e.s[5][i], q2 = e.s[6][i], q3 = e.s[7][i];
    const L on = (L)(maskl<L>(absl<L>((L)(q0 - p0)) < alpha) & maskl<L>(absl<L>((L)(q1 - q0)) < beta) &
                     maskl<L>(absl<L>((L)(p1 - p0)) < beta));
    const L small_gap = maskl<L>(absl<L>((L)(p0 - q0)) < (L)((alpha >> 2) + 2));
    const L sp = (L)(on & small_gap & maskl<L>(absl<L>((L)(p2 - p0)) < beta));
    const L sq = (L)(on & small_gap & maskl<L>(absl<L>((L)(q2 - q0)) < beta));
    const L weak_p0 = selectl<L>(on, (L)((L)(2 * p1 + p0 + q1 + 2) >> 2), p0);
    const L weak_q0 = selectl<L>(on, (L)((L)(2 * q1 + q0 + p1 + 2) >> 2), q0);
    e.s[3][i] = selectl<L>(sp, (L)((L)(p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3), weak_p0);
    e.s[2][i] = selectl<L>(sp, (L)((L)(p2 + p1 + p0 + q0 + 2) >> 2), p1);
    e.s[1][i] = selectl<L>(sp, (L)((L)(2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3), p2);
    e.s[4][i] = selectl<L>(sq, (L)((L)(p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3), weak_q0);
    e.s[5][i] = selectl<L>(sq, (L)((L)(p0 + q0 + q1 + q2 + 2) >> 2), q1);
    e.s[6][i] = selectl<L>(sq, (L)((L)(2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3), q2);
  }
}

// Chroma, any bS (strong: bS 4 on every line).
template <typename L, int n, int strong>
static inline void filter_lines_chroma(EdgeLines<L> &e, L alpha, L beta, L max_value)
{
  for (int i = 0; i < n; i++) {
    const L p1 = e.s[2][i], p0 = e.s[3][i], q0 = e.s[4][i], q1 = e.s[5][i];
    const L tc0 = e.tc0[i];
    const L on = (L)(maskl<L>(tc0 >= 0) & maskl<L>(absl<L>((L)(q0 - p0)) < alpha) &
                     maskl<L>(absl<L>((L)(q1 - q0)) < beta) & maskl<L>(absl<L>((L)(p1 - p0)) < beta));
    L np0, nq0;
    if (strong) {
      np0 = (L)((L)(2 * p1 + p0 + q1 + 2) >> 2);
      nq0 = (L)((L)(2 * q1 + q0 + p1 + 2) >> 2);
    } else {
      const L tc = (L)(tc0 + 1);
      const L delta = clampl<L>((L)((L)((L)(q0 - p0) * 4 + (L)(p1 - q1) + 4) >> 3), (L)-tc, tc);
      np0 = clampl<L>((L)(p0 + delta), 0, max_value);
      nq0 = clampl<L>((L)(q0 - delta), 0, max_value);
    }
    e.s[3][i] = selectl<L>(on, np0, p0);
    e.s[4][i] = selectl<L>(on, nq0, q0);
  }
}

// The eight samples p3..q3 of each of the sixteen lines of a vertical edge lie side by side in
// their row: each row is copied whole, and the copies become lanes in one transposition that the
// compiler vectorises.
template <typename Lane>
static inline void gather_rows(EdgeLines<Lane> &e, const imgpel *q0, int along)
{
  imgpel t[16][8];
  for (int i = 0; i < 16; i++)
    memcpy(t[i], q0 - 4 + i * along, sizeof t[i]);
  for (int r = 0; r < 8; r++)
    for (int i = 0; i < 16; i++)
      e.s[r][i] = (Lane)t[i][r];
}

// The way back, after gather_rows: every sample of the eight returns to its row, the ones the
// filter left alone unchanged.
template <typename Lane>
static inline void scatter_rows(const EdgeLines<Lane> &e, imgpel *q0, int along)
{
  imgpel t[16][8];
  for (int i = 0; i < 16; i++)
    for (int r = 0; r < 8; r++)
      t[i][r] = (imgpel)e.s[r][i];
  for (int i = 0; i < 16; i++)
    memcpy(q0 - 4 + i * along, t[i], sizeof t[i]);
}

// The same for the 8-line vertical edges of Cb (lanes 0-7) and Cr (lanes 8-15), whose filter
// reads p1..q1 and writes p0 and q0.
template <typename Lane>
static inline void gather_chroma_rows(EdgeLines<Lane> &e, const imgpel *q0_cb, const imgpel *q0_cr, int along)
{
  imgpel t[16][4];
  for (int i = 0; i < 8; i++) {
    memcpy(t[i], q0_cb - 2 + i * along, sizeof t[i]);
    memcpy(t[8 + i], q0_cr - 2 + i * along, sizeof t[i]);
  }
  for (int i = 0; i < 16; i++)
    for (int r = 0; r < 4; r++)
      e.s[2 + r][i] = (Lane)t[i][r];
}

template <typename Lane>
static inline void scatter_chroma_rows(const EdgeLines<Lane> &e, imgpel *q0_cb, imgpel *q0_cr, int along)
{
  imgpel t[16][4];
  for (int i = 0; i < 16; i++)
    for (int r = 0; r < 4; r++)
      t[i][r] = (imgpel)e.s[2 + r][i];
  for (int i = 0; i < 8; i++) {
    memcpy(q0_cb - 2 + i * along, t[i], sizeof t[i]);
    memcpy(q0_cr - 2 + i * along, t[8 + i], sizeof t[i]);
  }
}

// Rows first..last of the eight around the edge (p3 = 0), n lines from `first` (the q0 of line 0),
// `along` from line to line and `inc` across the edge.
template <typename Lane>
static inline void gather_lines(EdgeLines<Lane> &e, const imgpel *q0, int along, int inc, int n, int first, int last,
                                int lane0 = 0)
{
  if (along == 1) {
    for (int r = first; r <= last; r++) {
      const imgpel *row = q0 + (r - 4) * inc;
      for (int i = 0; i < n; i++)
        e.s[r][lane0 + i] = (Lane)row[i];
    }
    return;
  }
  for (int i = 0; i < n; i++) {
    const imgpel *line = q0 + i * along;
    for (int r = first; r <= last; r++)
      e.s[r][lane0 + i] = (Lane)line[r - 4];
  }
}

template <typename Lane>
static inline void scatter_lines(const EdgeLines<Lane> &e, imgpel *q0, int along, int inc, int n, int first, int last,
                                 int lane0 = 0)
{
  if (along == 1) {
    for (int r = first; r <= last; r++) {
      imgpel *row = q0 + (r - 4) * inc;
      for (int i = 0; i < n; i++)
        row[i] = (imgpel)e.s[r][lane0 + i];
    }
    return;
  }
  for (int i = 0; i < n; i++) {
    imgpel *line = q0 + i * along;
    for (int r = first; r <= last; r++)
      line[r - 4] = (imgpel)e.s[r][lane0 + i];
  }
}

// One edge of one plane whose strengths come in runs of four, one a 4x4 block along the edge;
// all four are 4 or none is.
template <typename Lane, int samples>
static inline void fill_tc0(EdgeLines<Lane> &e, const byte strength[16], const byte *tc0_by_bs, int bit_scale)
{
  const int per_block = samples / 4;
  for (int k = 0; k < 4; k++) {
    const int bs = strength[4 * k];
    const Lane tc0 = (Lane)(bs == 0 ? -1 : tc0_by_bs[bs] * bit_scale);
    for (int i = 0; i < per_block; i++)
      e.tc0[per_block * k + i] = tc0;
  }
}

template <typename Lane>
static void filter_plain_lines(imgpel *q0, int along, int inc, int samples, int chroma, const byte strength[16],
                               int index_a, int bit_scale, int alpha, int beta, int max_value)
{
  EdgeLines<Lane> e;
  const int strong = strength[0] == 4;
  // the strong luma filter takes no tC0
  if (samples == 16 && (chroma || !strong))
    fill_tc0<Lane, 16>(e, strength, tc0_table[index_a], bit_scale);
  else if (samples == 8)
    fill_tc0<Lane, 8>(e, strength, tc0_table[index_a], bit_scale);
  const Lane a = (Lane)alpha, b = (Lane)beta, m = (Lane)max_value;
  if (chroma) {
    gather_lines(e, q0, along, inc, samples, 2, 5);
    if (samples == 16) {
      if (strong)
        filter_lines_chroma<Lane, 16, 1>(e, a, b, m);
      else
        filter_lines_chroma<Lane, 16, 0>(e, a, b, m);
    } else {
      if (strong)
        filter_lines_chroma<Lane, 8, 1>(e, a, b, m);
      else
        filter_lines_chroma<Lane, 8, 0>(e, a, b, m);
    }
    scatter_lines(e, q0, along, inc, samples, 3, 4);
    return;
  }
  if (along != 1) {
    gather_rows(e, q0, along);
    if (strong)
      filter_lines_strong<Lane, 16>(e, a, b);
    else
      filter_lines_normal<Lane, 16>(e, a, b, m);
    scatter_rows(e, q0, along);
  } else if (strong) {
    gather_lines(e, q0, along, inc, 16, 0, 7);
    filter_lines_strong<Lane, 16>(e, a, b);
    scatter_lines(e, q0, along, inc, 16, 1, 6);
  } else {
    gather_lines(e, q0, along, inc, 16, 1, 6);
    filter_lines_normal<Lane, 16>(e, a, b, m);
    scatter_lines(e, q0, along, inc, 16, 2, 5);
  }
}

// The 8-line edges of Cb (lanes 0-7) and Cr (lanes 8-15) in one pass, for thresholds they share.
template <typename Lane>
static void filter_chroma_pair(imgpel *q0_cb, imgpel *q0_cr, int along, int inc, const byte strength[16], int index_a,
                               int bit_scale, int alpha, int beta, int max_value)
{
  EdgeLines<Lane> e;
  fill_tc0<Lane, 8>(e, strength, tc0_table[index_a], bit_scale);
  for (int i = 0; i < 8; i++)
    e.tc0[8 + i] = e.tc0[i];
  const Lane a = (Lane)alpha, b = (Lane)beta, m = (Lane)max_value;
  if (along != 1) {
    gather_chroma_rows(e, q0_cb, q0_cr, along);
  } else {
    gather_lines(e, q0_cb, along, inc, 8, 2, 5);
    gather_lines(e, q0_cr, along, inc, 8, 2, 5, 8);
  }
  if (strength[0] == 4)
    filter_lines_chroma<Lane, 16, 1>(e, a, b, m);
  else
    filter_lines_chroma<Lane, 16, 0>(e, a, b, m);
  if (along != 1) {
    scatter_chroma_rows(e, q0_cb, q0_cr, along);
  } else {
    scatter_lines(e, q0_cb, along, inc, 8, 3, 4);
    scatter_lines(e, q0_cr, along, inc, 8, 3, 4, 8);
  }
}

// The thresholds of one edge of one plane kind, from the QP across it.
struct PlainThresholds {
  int index_a, alpha, beta, bit_scale, max_value, bitdepth;
};

// 0 where no position of the edge can pass |q0 - p0| < alpha and |q1 - q0| < beta.
static inline int plain_thresholds(PlainThresholds *t, int qp, int alpha_offset, int beta_offset, int bitdepth,
                                   int max_value)
{
  t->bitdepth = bitdepth;
  t->bit_scale = 1 << (bitdepth - 8);
  t->max_value = max_value;
  t->index_a = clip3(0, 51, qp + alpha_offset);
  t->alpha = alpha_table[t->index_a] * t->bit_scale;
  t->beta = beta_table[clip3(0, 51, qp + beta_offset)] * t->bit_scale;
  return t->alpha != 0 && t->beta != 0;
}

// The edge of one plane whose first line's q0 is at (x0, y0).
static void plain_filter_plane(imgpel **plane, const PlainThresholds &t, const byte strength[16], int x0, int y0,
                               int dir, int width, int samples, int chroma)
{
  imgpel *q0 = &plane[y0][x0];
  const int inc = dir ? width : 1;     // across the edge
  const int along = dir ? 1 : width;   // from line to line
  if (t.bitdepth <= 12)
    filter_plain_lines<int16_t>(q0, along, inc, samples, chroma, strength, t.index_a, t.bit_scale, t.alpha, t.beta,
                                t.max_value);
  else
    filter_plain_lines<int>(q0, along, inc, samples, chroma, strength, t.index_a, t.bit_scale, t.alpha, t.beta,
                            t.max_value);
}

static void filter_planes(ImageState *img, StorablePicture *p, int mb_addr, int mb_x, int mb_y, byte strength[16],
                          int dir, int luma_edge, int luma_filtered, int chroma_e, int plain_p_addr)
{
  Macroblock *mb = &img->mb_data[mb_addr];
  int a_off = mb->filter_alpha_c0_offset, b_off = mb->filter_beta_offset;
  if (plain_p_addr >= 0) {
    const Macroblock *mb_p = &img->mb_data[plain_p_addr];
    PlainThresholds t;
    // the extra planes of profile 166 are filtered as luma, with its thresholds
    if (luma_filtered && plain_thresholds(&t, (mb_p->qp + mb->qp + 1) >> 1, a_off, b_off, img->bitdepth_luma,
                                          img->max_sample_value)) {
      const int x0 = 16 * mb_x + (dir ? 0 : 4 * luma_edge), y0 = 16 * mb_y + (dir ? 4 * luma_edge : 0);
      plain_filter_plane(p->imgY, t, strength, x0, y0, dir, p->size_x, 16, 0);
      if (img->profile_idc == 166) {
        plain_filter_plane(p->imgUV[0], t, strength, x0, y0, dir, p->size_x, 16, 0);
        plain_filter_plane(p->imgUV[1], t, strength, x0, y0, dir, p->size_x, 16, 0);
      }
    }
    if (img->profile_idc != 166 && p->chroma_format_idc != YUV400 && chroma_e >= 0) {
      const int fmt = p->chroma_format_idc;
      const int samples = dir == 0 ? (fmt == YUV420 ? 8 : 16) : (fmt == YUV444 ? 16 : 8);
      const int x0 = img->mb_cr_size_x * mb_x + (dir ? 0 : 4 * chroma_e);
      const int y0 = img->mb_cr_size_y * mb_y + (dir ? 4 * chroma_e : 0);
      const int depth = img->bitdepth_chroma;
      PlainThresholds tuv[2];
      int pass[2];
      for (int uv = 0; uv < 2; uv++) {
        const int off = uv == 0 ? p->chroma_qp_index_offset : p->second_chroma_qp_index_offset;
        const int qp = (chroma_qp_for_filter(mb_p->qp + off, depth) + chroma_qp_for_filter(mb->qp + off, depth) + 1) >> 1;
        pass[uv] = plain_thresholds(&tuv[uv], qp, a_off, b_off, depth, img->max_sample_value_uv);
      }
      if (samples == 8 && pass[0] && pass[1] && tuv[0].index_a == tuv[1].index_a && tuv[0].beta == tuv[1].beta) {
        const PlainThresholds &c = tuv[0];
        const int w = p->size_x_cr, inc = dir ? w : 1, along = dir ? 1 : w;
        imgpel *cb = &p->imgUV[0][y0][x0], *cr = &p->imgUV[1][y0][x0];
        if (c.bitdepth <= 12)
          filter_chroma_pair<int16_t>(cb, cr, along, inc, strength, c.index_a, c.bit_scale, c.alpha, c.beta, c.max_value);
        else
          filter_chroma_pair<int>(cb, cr, along, inc, strength, c.index_a, c.bit_scale, c.alpha, c.beta, c.max_value);
      } else {
        for (int uv = 0; uv < 2; uv++)
          if (pass[uv])
            plain_filter_plane(p->imgUV[uv], tuv[uv], strength, x0, y0, dir, p->size_x_cr, samples, 1);
      }
    }
    return;
  }
  if (luma_filtered) {
    filter_edge(p->imgY, strength, img, mb_addr, a_off, b_off, dir, luma_edge, p->size_x, 0, 0, p);
    if (img->profile_idc == 166) {
      filter_edge(p->imgUV[0], strength, img, mb_addr, a_off, b_off, dir, luma_edge, p->size_x, 0, 0, p);
      filter_edge(p->imgUV[1], strength, img, mb_addr, a_off, b_off, dir, luma_edge, p->size_x, 0, 0, p);
    }
  }
  if (img->profile_idc != 166 && p->chroma_format_idc != YUV400 && chroma_e >= 0) {
    filter_edge(p->imgUV[0], strength, img, mb_addr, a_off, b_off, dir, chroma_e, p->size_x_cr, 1, 0, p);
    filter_edge(p->imgUV[1], strength, img, mb_addr, a_off, b_off, dir, chroma_e, p->size_x_cr, 1, 1, p);
  }
}

// A macroblock of a slice that never arrived holds no decoded samples and the records of an
// earlier picture; concealment fills it after the filter.
static int mb_lost(ImageState *img, int mb_addr) { return mb_addr >= 0 && img->mb_data[mb_addr].error_flag != 0; }

// The left (dir 0) or upper (dir 1) neighbour of the macroblock was lost; for MBAFF frames by
// the top macroblock of the neighbouring pair (both of a pair come in one slice).
static int neighbour_lost(ImageState *img, StorablePicture *p, int mb_addr, int dir)
{
  const int w = p->PicWidthInMbs;
  if (!p->MbaffFrameFlag)
    return mb_lost(img, dir == 0 ? mb_addr - 1 : mb_addr - w);
  const int pair = mb_addr / 2;
  if (dir == 0)
    return mb_lost(img, 2 * (pair - 1));
  if (mb_addr % 2 == 1 && !img->mb_data[mb_addr].mb_field)
    return 0;   // the top macroblock of its own pair
  return mb_lost(img, 2 * (pair - w));   // none above the first row of pairs
}

// eb carries the blocks of the macroblock filtered just before, when the caller filters a run of
// them: the left macroblock's last column is then already read.
static void deblock_macroblock_after(ImageState *img, StorablePicture *p, int mb_addr, EdgeBlocks *eb)
{
  Macroblock *mb = &img->mb_data[mb_addr];
  img->in_loop_filter = 1;

  EdgeBlocks &edge_blocks = *eb;
  mb_address_to_position(mb_addr, &edge_blocks.mb_x, &edge_blocks.mb_y);
  const int pix_x = 16 * edge_blocks.mb_x, pix_y = 16 * edge_blocks.mb_y;
  int filter_left = pix_x != 0;
  int filter_top = pix_y != 0;
  // Received samples are not filtered against a lost neighbour's.
  filter_left = filter_left && !neighbour_lost(img, p, mb_addr, 0);
  filter_top = filter_top && !neighbour_lost(img, p, mb_addr, 1);

  // An Intra_8x8 macroblock always carries the 8x8 transform; the flag alone decides.
  Macroblock *MbQ = mb;
  if (MbQ->mb_type == 13)
    assert(MbQ->luma_transform_size_8x8_flag);
  int transform_8x8 = MbQ->luma_transform_size_8x8_flag;

  if (p->MbaffFrameFlag && mb->mb_field && pix_y == 16)
    filter_top = 0;

  int mv_limit = (p->structure != FRAME || (p->MbaffFrameFlag && mb->mb_field)) ? 2 : 4;

  if (mb->filter_disable_idc == 1) {
    img->in_loop_filter = 0;
    return;
  }
  if (mb->filter_disable_idc == 2) {
    // the availabilities found while decoding, which respect slice edges
    filter_left = filter_left && mb->mbAvailA;
    int bottom_of_frame_pair = p->MbaffFrameFlag && (mb_addr % 2) == 1 && !mb->mb_field;
    if (!bottom_of_frame_pair)
      filter_top = filter_top && mb->mbAvailB;
  }

  img->current_mb_nr = mb_addr;
  set_mb_neighbours();

  byte strength[16];
  const int carried = eb->mb_addr >= 0 && eb->mb_addr == mb_addr - 1;
  edge_blocks.read_left = carried && edge_blocks.mb_x > 0;
  if (edge_blocks.read_left)
    for (int j = 1; j <= 4; j++)
      edge_blocks.b[j][0] = edge_blocks.b[j][4];
  edge_blocks.read_top = 0;
  edge_blocks.mb_addr = -1;
  const int last_edge = inner_edges_still(img, p, mb_addr, &edge_blocks) ? 0 : 3;
  const int plain_mb = !p->MbaffFrameFlag && !mb->mb_field;
  const int q_intra = mb->switching_slice || is_intra_for_filter(mb);
  for (int dir = 0; dir < 2; dir++) {
    for (int edge = 0; edge <= last_edge; edge++) {
      if (edge == 0 && !(dir == 0 ? filter_left : filter_top))
        continue;
      int chroma_e = chroma_edge[dir][edge][p->chroma_format_idc];
      int luma_filtered = !(transform_8x8 && (edge & 1));
      int p_addr = -1;
      if (plain_mb) {
        p_addr = plain_neighbour(p, mb_addr, dir, edge);
        if (edge == 0 && !plain_edge(img, p, mb_addr, p_addr))
          p_addr = -1;
      }
      int any;
      if (p_addr >= 0) {
        any = dir ? plain_edge_strength<1>(strength, img, mb_addr, p_addr, q_intra, edge, mv_limit, p, &edge_blocks)
                  : plain_edge_strength<0>(strength, img, mb_addr, p_addr, q_intra, edge, mv_limit, p, &edge_blocks);
      } else {
        compute_edge_strength(strength, img, mb_addr, dir, edge, mv_limit, p);
        uint64_t half[2];
        memcpy(half, strength, sizeof half);
        any = (half[0] | half[1]) != 0;
      }
      if (any)
        filter_planes(img, p, mb_addr, edge_blocks.mb_x, edge_blocks.mb_y, strength, dir, edge, luma_filtered, chroma_e,
                      p_addr);

      if (dir == 1 && edge == 0 && !mb->mb_field && mixed_edge) {
        // the top edge a second time, against the other field of the field pair above
        img->in_loop_filter = 2;
        compute_edge_strength(strength, img, mb_addr, dir, 4, mv_limit, p);
        if (strength[0] || strength[1] || strength[2] || strength[3])
          filter_planes(img, p, mb_addr, edge_blocks.mb_x, edge_blocks.mb_y, strength, dir, 4, 1,
                        chroma_e >= 0 ? 4 : -1, -1);
        img->in_loop_filter = 1;
      }
    }
  }
  img->in_loop_filter = 0;
}

// Rows filtered while the picture is being decoded, as long as its macroblocks arrive in
// raster order from the first one: a row is filtered once the row below it is decoded, while its
// samples and motion are still in the cache. By then no later macroblock predicts from its
// samples (intra prediction reads only the row just above), and every edge is filtered in the
// order deblock_picture follows, so the result is the same.
static StorablePicture *rows_picture;   // the picture the two counts below belong to
static int rows_filtered;               // macroblock rows filtered
static int rows_next_mb;                // the macroblock raster order expects next, -1 once it broke

void begin_deblocking(StorablePicture *p)
{
  rows_picture = p;
  rows_filtered = 0;
  rows_next_mb = 0;   // MBAFF frames, found at their first macroblock, keep to the whole-picture filter
}

void deblock_behind_macroblock(ImageState *img, StorablePicture *p, int mb_addr)
{
  if (p != rows_picture || rows_next_mb < 0)
    return;
  if (mb_addr != rows_next_mb || p->MbaffFrameFlag) {
    rows_next_mb = -1;
    return;
  }
  rows_next_mb++;
  const int w = p->PicWidthInMbs;
  if ((mb_addr + 1) % w != 0 || mb_addr / w < 1)
    return;
  const int current = img->current_mb_nr;
  const int done = mb_addr / w - 1;   // the row above the row just completed
  EdgeBlocks run;
  run.mb_addr = -1;
  for (int i = rows_filtered * w; i < (done + 1) * w; i++)
    if (!mb_lost(img, i))
      deblock_macroblock_after(img, p, i, &run);
  rows_filtered = done + 1;
  img->current_mb_nr = current;
}

void deblock_picture(ImageState *img, StorablePicture *p)
{
  const int first = p == rows_picture ? rows_filtered * p->PicWidthInMbs : 0;
  rows_picture = nullptr;
  EdgeBlocks run;
  run.mb_addr = -1;
  for (int i = first; i < p->PicSizeInMbs; i++)
    if (!mb_lost(img, i))
      deblock_macroblock_after(img, p, i, &run);
}
