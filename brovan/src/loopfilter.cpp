/*
 * Deblocks a reconstructed picture in place, macroblock by macroblock in address order, vertical
 * edges before horizontal ones. For each edge compute_edge_strength fills sixteen strengths, one
 * per luma sample along it, and filter_planes hands them to filter_edge for the planes concerned.
 * Filtered samples feed the edges that follow, so changing the order changes the picture. The
 * steps also share state: in_loop_filter is nonzero while a macroblock is being filtered, and
 * mixedModeEdgeFlag carries a result from the strength step back to deblock_macroblock.
 */
#include "loopfilter.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "../../common/deblock_tables.h"
#include "../../common/transform_tables.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"

// A block's reference as the strength rules compare it. The identities are 2 * POC + parity, so
// a bottom field of order count -1 has identity -1: "no reference" takes a value that no
// identity takes.
static const int64 NO_FILTER_REFERENCE = INT64_MIN;

// Chroma edge of each luma edge [dir][edge][yuv_format], -1 for none.
const signed char chroma_edge_map[2][4][4] = {
    {{-1, 0, 0, 0}, {-1, -1, -1, 1}, {-1, 1, 1, 2}, {-1, -1, -1, 3}},
    {{-1, 0, 0, 0}, {-1, -1, 1, 1}, {-1, 1, 2, 2}, {-1, -1, 3, 3}},
};
// Samples along a chroma edge, by direction and yuv_format: 4:2:2 chroma is 16 high but 8 wide, so
// its vertical edges have 16 samples and its horizontal ones 8.
const byte chroma_edge_samples[2][4] = {{0, 8, 16, 16}, {0, 8, 8, 16}};

// Rewritten for each sample by compute_edge_strength, so after a call it holds the answer for the
// last of the sixteen.
int mixedModeEdgeFlag;
int field_mode_filtering;

static inline int clip3(int low, int high, int v)
{
  return v < low ? low : v > high ? high : v;
}

// Whether two vectors differ by a horizontal step of 4 or more or a vertical one of mvlimit.
static inline int far_apart(const short *a, const short *b, int mvlimit)
{
  // Vectors are in quarter samples, so the horizontal limit of 4 is one whole sample.
  return abs(a[0] - b[0]) >= 4 || abs(a[1] - b[1]) >= mvlimit;
}

// The tests run from strongest to weakest and the first that applies settles the sample: 4 or 3
// for intra, 2 for coefficients, 1 for mixed, differing references or distant vectors, 0 for no
// filtering.
void compute_edge_strength(byte S[16], ImageState *p, int MbQAddr, int dir, int edge, int mvlimit)
{
  Macroblock *MbQ = &p->mb_data[MbQAddr];
  int mbq_x, mbq_y;
  mb_address_to_position(MbQAddr, &mbq_x, &mbq_y);

  for (int idx = 0; idx < 16; idx++) {
    const int xQ = dir ? idx : 4 * edge;
    // Edge 4 is no further inner edge but the second pass over the top edge: it puts Q on row 1
    // and asks for the neighbour at row 0, while the caller holds in_loop_filter at 2.
    const int yQ = dir ? (edge < 4 ? 4 * edge : 1) : idx;
    NeighbourPosition P;
    getNeighbour(MbQAddr, xQ - (1 - dir), yQ - dir, 1, &P);
    Macroblock *MbP = &p->mb_data[P.mb_addr];
    mixedModeEdgeFlag = MbQ->mb_field != MbP->mb_field;

    const int blkQ = 4 * (yQ / 4) + xQ / 4;
    const int blkP = 4 * (P.y / 4) + P.x / 4;

    int StrValue;
    // Strength 4 needs a macroblock edge. Horizontal ones in field pictures, or with a field
    // macroblock on either side, stay at 3, as does the second top pass, whose edge number is 4.
    if (edge == 0 && ((p->structure == FRAME && !p->MbaffFrameFlag) ||
                      (p->MbaffFrameFlag && !MbQ->mb_field && !MbP->mb_field) ||
                      ((p->MbaffFrameFlag || p->structure != FRAME) && dir == 0)))
      StrValue = 4;
    else
      StrValue = 3;

    if (p->type == SP_SLICE || p->type == SI_SLICE) {
      S[idx] = (byte)StrValue;
      continue;
    }
    if (mb_is_intra_mode(MbQ->mb_type) || mb_is_intra_mode(MbP->mb_type)) {
      S[idx] = (byte)StrValue;
      continue;
    }
    if (((MbQ->coded_block_bits >> blkQ) & 1) || ((MbP->coded_block_bits >> blkP) & 1)) {
      S[idx] = 2;
      continue;
    }
    // Motion of a field and a frame macroblock is not comparable, so a mixed edge gets 1 without
    // looking at vectors.
    if (mixedModeEdgeFlag) {
      S[idx] = 1;
      continue;
    }

    int mbp_x, mbp_y;
    mb_address_to_position(P.mb_addr, &mbp_x, &mbp_y);
    // Motion is stored per 4x4 block of the picture: macroblock column 3 with blkQ 6 gives qx 14,
    // and qy one row below the macroblock's first.
    const int qx = 4 * mbq_x + blkQ % 4, qy = 4 * mbq_y + blkQ / 4;
    const int px = 4 * mbp_x + blkP % 4, py = 4 * mbp_y + blkP / 4;
    const StorablePicture *pic = enc_picture;
    const int64 q0 = pic->ref_idx[0][qy][qx] < 0 ? NO_FILTER_REFERENCE : pic->ref_pic_id[0][qy][qx];
    const int64 q1 = pic->ref_idx[1][qy][qx] < 0 ? NO_FILTER_REFERENCE : pic->ref_pic_id[1][qy][qx];
    const int64 p0 = pic->ref_idx[0][py][px] < 0 ? NO_FILTER_REFERENCE : pic->ref_pic_id[0][py][px];
    const int64 p1 = pic->ref_idx[1][py][px] < 0 ? NO_FILTER_REFERENCE : pic->ref_pic_id[1][py][px];

    // The two references are compared as an unordered pair, so a block predicted from A and B
    // matches one predicted from B and A.
    if (!((q0 == p0 && q1 == p1) || (q0 == p1 && q1 == p0))) {
      S[idx] = 1;
      continue;
    }
    const short *mvq0 = pic->mv[0][qy][qx], *mvq1 = pic->mv[1][qy][qx];
    const short *mvp0 = pic->mv[0][py][px], *mvp1 = pic->mv[1][py][px];
    int s;
    // With both references equal either pairing of the vectors is valid, so the edge is filtered
    // only if both pairings are too far apart. Otherwise the matching reference fixes which
    // vectors belong together.
    if (q0 == q1)
      s = (far_apart(mvq0, mvp0, mvlimit) || far_apart(mvq1, mvp1, mvlimit)) &&
          (far_apart(mvq0, mvp1, mvlimit) || far_apart(mvq1, mvp0, mvlimit));
    else if (q0 == p0)
      s = far_apart(mvq0, mvp0, mvlimit) || far_apart(mvq1, mvp1, mvlimit);
    else
      s = far_apart(mvq0, mvp1, mvlimit) || far_apart(mvq1, mvp0, mvlimit);
    S[idx] = (byte)s;
  }
}

// QPc of a macroblock for its chroma edges. Above 8 bits the luma QP reaches below 0, and so
// does QPc: the index is clipped to -QpBdOffsetC, as when the residual is scaled.
static int chroma_qp_for_filter(int index, int bitdepth_chroma)
{
  index = clip3(-6 * (bitdepth_chroma - 8), 51, index);
  // The table starts at index 0, so negative values pass through unchanged: at 10 bits an index of
  // -15 is clipped to -12 and returned as is.
  return index < 0 ? index : chroma_qp_table[index];
}

// The standard filters I_PCM and lossless macroblocks as if their QP were 0.
static int filter_qp(const ImageState *p, const Macroblock *mb)
{
  if (mb->mb_type == IPCM)
    return 0;
  if (p->lossless_qpprime_y_zero_flag && mb->qp + p->qp_bd_offset_luma == 0)
    return 0;
  return mb->qp;
}

void filter_edge(imgpel **plane, const byte S[16], ImageState *p, int MbQAddr, int alpha_offset,
                 int beta_offset, int dir, int edge, int width, int yuv, int uv)
{
  (void)width;  // rows are reached through the row pointers
  Macroblock *MbQ = &p->mb_data[MbQAddr];
  // The thresholds are tabled for 8-bit samples; 10-bit video multiplies them by 4.
  const int scale = 1 << ((yuv ? p->bitdepth_chroma : p->bitdepth_luma) - 8);
  const int PelNum = yuv ? chroma_edge_samples[dir][p->yuv_format] : 16;
  const int max = yuv ? p->max_sample_value_uv : p->max_sample_value;
  const int is_luma = !yuv;

  for (int pel = 0; pel < PelNum; pel++) {
    const int xQ = dir ? pel : 4 * edge;
    const int yQ = dir ? (edge < 4 ? 4 * edge : 1) : pel;
    NeighbourPosition Q, P;
    getNeighbour(MbQAddr, xQ, yQ, is_luma, &Q);
    getNeighbour(MbQAddr, xQ - (1 - dir), yQ - dir, is_luma, &P);
    Macroblock *MbP = &p->mb_data[P.mb_addr];
    field_mode_filtering = MbQ->mb_field || MbP->mb_field;

    int strength_idx;
    // Eight chroma samples share sixteen luma strengths. Normally two samples fall to each luma
    // block (0, 1, 4, 5, 8, 9, 12, 13); a field macroblock beside a frame one takes every second
    // entry, since the strength can change inside a group of four.
    if (yuv && PelNum == 8)
      strength_idx = (MbQ->mb_field && !MbP->mb_field) ? pel * 2 : 4 * (pel / 2) + pel % 2;
    else
      strength_idx = pel;
    const int Strng = S[strength_idx];
    // With deblock_disable_idc 0 a neighbour that is not available, such as one in another slice,
    // is still filtered against.
    if (!(P.available || MbQ->deblock_disable_idc == 0) || Strng == 0)
      continue;

    // Sample i away from the edge on either side.
    const int stepQ = dir ? ((field_mode_filtering && !MbQ->mb_field) ? 2 : 1) : 0;
    // On a horizontal edge that involves a field macroblock, the frame side steps two rows at a
    // time and so stays within the lines of one field.
    const int stepP = dir ? ((field_mode_filtering && !MbP->mb_field) ? 2 : 1) : 0;
    const int hstep = dir ? 0 : 1;
    auto q_at = [&](int i) -> imgpel & { return plane[Q.pos_y + i * stepQ][Q.pos_x + i * hstep]; };
    auto p_at = [&](int i) -> imgpel & { return plane[P.pos_y - i * stepP][P.pos_x - i * hstep]; };

    const int qp_p = filter_qp(p, MbP), qp_q = filter_qp(p, MbQ);
    int QP;
    if (yuv) {
      const int qpc_p = chroma_qp_for_filter(qp_p + p->chroma_qp_offset[uv], p->bitdepth_chroma);
      const int qpc_q = chroma_qp_for_filter(qp_q + p->chroma_qp_offset[uv], p->bitdepth_chroma);
      // Each side is mapped to its chroma QP before averaging; the mapping is not linear, so
      // averaging first could give another result.
      QP = (qpc_p + qpc_q + 1) >> 1;
    } else {
      QP = (qp_p + qp_q + 1) >> 1;
    }
    const int indexA = clip3(0, 51, QP + alpha_offset);
    const int indexB = clip3(0, 51, QP + beta_offset);
    const int Alpha = alpha_table[indexA] * scale;
    const int Beta = beta_table[indexB] * scale;
    const int C0 = tc0_table[indexA][Strng] * scale;

    // The samples are copied before any write, because the accessors refer straight into the plane
    // and the formulas below need unfiltered values.
    const int p0 = p_at(0), q0 = q_at(0), p1 = p_at(1), q1 = q_at(1);
    // A step as large as the thresholds is taken for picture content and kept. The comparisons are
    // strict, so an Alpha or Beta of 0 turns the filter off.
    if (!(abs(q0 - p0) < Alpha && abs(q0 - q1) < Beta && abs(p0 - p1) < Beta))
      continue;

    if (yuv) {
      if (Strng == 4) {
        p_at(0) = (imgpel)((2 * p1 + p0 + q1 + 2) >> 2);
        q_at(0) = (imgpel)((2 * q1 + q0 + p1 + 2) >> 2);
      } else {
        const int tc = C0 + 1;
        // With 60, 60 on one side and 68, 68 on the other, delta is (32 - 8 + 4) >> 3 = 3; a tc of
        // 2 limits it to 2, giving 62 and 66.
        const int delta = clip3(-tc, tc, (4 * (q0 - p0) + (p1 - q1) + 4) >> 3);
        p_at(0) = (imgpel)clip3(0, max, p0 + delta);
        q_at(0) = (imgpel)clip3(0, max, q0 - delta);
      }
      continue;
    }

    const int p2 = p_at(2), q2 = q_at(2);
    int ap = abs(p2 - p0) < Beta;
    int aq = abs(q2 - q0) < Beta;
    if (Strng == 4) {
      // The long filter also needs a small step: with Alpha 40 it must be below 12. Otherwise only
      // the sample next to the edge changes.
      const int small_gap = abs(q0 - p0) < ((Alpha >> 2) + 2);
      ap &= small_gap;
      aq &= small_gap;
      if (ap) {
        const int p3 = p_at(3);
        p_at(0) = (imgpel)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        p_at(1) = (imgpel)((p2 + p1 + p0 + q0 + 2) >> 2);
        p_at(2) = (imgpel)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
      } else {
        p_at(0) = (imgpel)((2 * p1 + p0 + q1 + 2) >> 2);
      }
      if (aq) {
        const int q3 = q_at(3);
        q_at(0) = (imgpel)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        q_at(1) = (imgpel)((p0 + q0 + q1 + q2 + 2) >> 2);
        q_at(2) = (imgpel)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
      } else {
        q_at(0) = (imgpel)((2 * q1 + q0 + p1 + 2) >> 2);
      }
    } else {
      // Each smooth side widens the limit by one: C0 2 with both smooth allows a change of 4.
      const int tc = C0 + ap + aq;
      const int delta = clip3(-tc, tc, (4 * (q0 - p0) + (p1 - q1) + 4) >> 3);
      p_at(0) = (imgpel)clip3(0, max, p0 + delta);
      q_at(0) = (imgpel)clip3(0, max, q0 - delta);
      // No clip to max is needed: the change moves p1 towards the mean of p2 and the edge average,
      // at most reaching it.
      if (ap)
        p_at(1) = (imgpel)(p1 + clip3(-C0, C0, (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1));
      if (aq)
        q_at(1) = (imgpel)(q1 + clip3(-C0, C0, (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1));
    }
  }
}

// The luma edge on the luma plane (and the extra planes of the 4:4:4 mode), or the chroma edge
// edge_cr on both chroma planes.
static void filter_planes(ImageState *p, imgpel **imgY, imgpel ***imgUV, const byte S[16],
                          int MbQAddr, int dir, int edge, int edge_cr, int luma)
{
  const Macroblock *MbQ = &p->mb_data[MbQAddr];
  const int a = MbQ->deblock_alpha_offset, b = MbQ->deblock_beta_offset;
  if (luma) {
    filter_edge(imgY, S, p, MbQAddr, a, b, dir, edge, p->width, 0, 0);
    // The extra planes reuse luma's strengths and, with yuv 0, its QP, thresholds and filters.
    if (input->ProfileIDC == 166) {
      filter_edge(imgUV[0], S, p, MbQAddr, a, b, dir, edge, p->width, 0, 0);
      filter_edge(imgUV[1], S, p, MbQAddr, a, b, dir, edge, p->width, 0, 0);
    }
  }
  if (input->ProfileIDC != 166 && p->yuv_format != 0 && edge_cr >= 0) {
    filter_edge(imgUV[0], S, p, MbQAddr, a, b, dir, edge_cr, p->width_cr, 1, 0);
    filter_edge(imgUV[1], S, p, MbQAddr, a, b, dir, edge_cr, p->width_cr, 1, 1);
  }
}

void deblock_macroblock(ImageState *p, imgpel **imgY, imgpel ***imgUV, int MbQAddr)
{
  Macroblock *MbQ = &p->mb_data[MbQAddr];
  p->in_loop_filter = 1;
  int filterNon8x8LumaEdges[4] = {1, 1, 1, 1};
  int mvlimit = 4;

  int mb_x, mb_y;
  mb_address_to_pixel_position(MbQAddr, &mb_x, &mb_y);
  int filterLeftMbEdge = mb_x != 0;
  int filterTopMbEdge = mb_y != 0;

  if (MbQ->mb_type == I8MB)
    assert(MbQ->luma_transform_size_8x8_flag);
  // Inside an 8x8 transform there is no block boundary at edges 1 and 3.
  filterNon8x8LumaEdges[1] = filterNon8x8LumaEdges[3] = !MbQ->luma_transform_size_8x8_flag;

  // The bottom field macroblock of the first pair row begins at the picture's top line, so nothing
  // lies above it.
  if (p->MbaffFrameFlag && mb_y == 16 && MbQ->mb_field)
    filterTopMbEdge = 0;
  // Two quarter samples between field lines equal four in the frame, hence the halved vertical
  // limit.
  if (p->structure != FRAME || (p->MbaffFrameFlag && MbQ->mb_field))
    mvlimit = 2;

  if (MbQ->deblock_disable_idc == 1) {
    p->in_loop_filter = 0;
    return;
  }
  if (MbQ->deblock_disable_idc == 2) {
    // Slice boundaries as they were when the macroblock was coded.
    filterLeftMbEdge = MbQ->mbAvailA;
    // The lower frame macroblock of a pair has its top edge inside the pair, so no slice boundary
    // can lie there.
    filterTopMbEdge = (p->MbaffFrameFlag && !MbQ->mb_field && (MbQAddr % 2)) ? 1 : MbQ->mbAvailB;
  }

  p->current_mb_nr = MbQAddr;
  set_mb_neighbours();

  byte S[16];
  for (int dir = 0; dir < 2; dir++)
    for (int edge = 0; edge < 4; edge++) {
      if (edge == 0 && !(dir == 0 ? filterLeftMbEdge : filterTopMbEdge))
        continue;
      const int edge_cr = chroma_edge_map[dir][edge][p->yuv_format];
      compute_edge_strength(S, p, MbQAddr, dir, edge, mvlimit);
      int any = 0;
      for (int i = 0; i < 16; i++)
        any |= S[i];
      if (!any)
        continue;
      // With the 8x8 transform luma skips edges 1 and 3, but chroma may still use the strengths:
      // in 4:2:2 horizontal edge 1 maps to chroma edge 1.
      filter_planes(p, imgY, imgUV, S, MbQAddr, dir, edge, edge_cr, filterNon8x8LumaEdges[edge]);

      // A frame macroblock below a field pair: its top edge a second time, against the other
      // field of the pair.
      if (dir == 1 && edge == 0 && !MbQ->mb_field && mixedModeEdgeFlag) {
        p->in_loop_filter = 2;
        compute_edge_strength(S, p, MbQAddr, 1, 4, mvlimit);
        if (S[0] || S[1] || S[2] || S[3])
          filter_planes(p, imgY, imgUV, S, MbQAddr, 1, 4, edge_cr >= 0 ? 4 : -1, 1);
        p->in_loop_filter = 1;
      }
    }
  p->in_loop_filter = 0;
}

void deblock_picture(ImageState *p, imgpel **imgY, imgpel ***imgUV)
{
  for (int mb = 0; mb < p->PicSizeInMbs; mb++)
    deblock_macroblock(p, imgY, imgUV, mb);
}
