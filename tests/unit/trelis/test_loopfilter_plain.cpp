// The deblocking filter of pictures without MBAFF takes each edge's neighbour and strengths
// straight from the macroblock grid; on random pictures (every macroblock kind, coefficient
// pattern, motion near the strength thresholds, QPs, filter offsets, slice edges with idc 2,
// frames and fields, every chroma format, 8 to 14 bits) it must filter exactly as the
// sample-by-sample edge strength and edge filter do.
#include "loopFilter.h"
#include "mb_access.h"

#include <cstdint>
#include <cstdio>

#include "test_macroblock_fixture.h"
#include "../test_rng.h"

namespace {

class PlainDeblockTest : public PictureTest {
protected:
  int64 list_ids[3][2][3];   // [slice][list][reference index]: the picture's identity

  struct Planes {
    std::vector<imgpel> y, u, v;
  };

  Planes save()
  {
    Planes s;
    for (int r = 0; r < img->height; r++)
      s.y.insert(s.y.end(), dec_picture->imgY[r], dec_picture->imgY[r] + img->width);
    if (dec_picture->chroma_format_idc != YUV400)
      for (int r = 0; r < img->height_cr; r++) {
        s.u.insert(s.u.end(), dec_picture->imgUV[0][r], dec_picture->imgUV[0][r] + img->width_cr);
        s.v.insert(s.v.end(), dec_picture->imgUV[1][r], dec_picture->imgUV[1][r] + img->width_cr);
      }
    return s;
  }

  void restore(const Planes &s)
  {
    for (int r = 0; r < img->height; r++)
      memcpy(dec_picture->imgY[r], &s.y[(size_t)r * img->width], img->width * sizeof(imgpel));
    if (dec_picture->chroma_format_idc != YUV400)
      for (int r = 0; r < img->height_cr; r++) {
        memcpy(dec_picture->imgUV[0][r], &s.u[(size_t)r * img->width_cr], img->width_cr * sizeof(imgpel));
        memcpy(dec_picture->imgUV[1][r], &s.v[(size_t)r * img->width_cr], img->width_cr * sizeof(imgpel));
      }
  }

  // Smooth samples with small steps at random 4x4 blocks: most edges are filtered.
  void random_samples(Rng &rng, imgpel **plane, int w, int h, int maxv)
  {
    const int scale = (maxv + 1) / 256;
    for (int by = 0; by < h; by += 4)
      for (int bx = 0; bx < w; bx += 4) {
        const int step = rng.range(-6, 6) * scale;
        for (int y = by; y < by + 4; y++)
          for (int x = bx; x < bx + 4; x++) {
            int v = (100 + x + 2 * y) * scale + step + rng.range(-2, 2) * scale;
            plane[y][x] = (imgpel)(v < 0 ? 0 : v > maxv ? maxv : v);
          }
      }
  }

  void random_picture(Rng &rng, int structure, int profile)
  {
    dec_picture->structure = structure;
    img->profile_idc = profile;
    dec_picture->chroma_qp_index_offset = rng.range(-4, 4);
    // equal offsets let Cb and Cr share one pass
    dec_picture->second_chroma_qp_index_offset =
        rng.range(0, 1) ? dec_picture->chroma_qp_index_offset : rng.range(-4, 4);
    const int slices = rng.range(1, 3);
    for (int n = 0; n < img->PicSizeInMbs; n++) {
      Macroblock *mb = &img->mb_data[n];
      *mb = Macroblock{};
      mb->slice_nr = n * slices / img->PicSizeInMbs;
      const int kind = rng.range(0, 9);
      mb->mb_type = kind == 0 ? 9 : kind == 1 ? 10 : kind == 2 ? 13 : kind == 3 ? 14 : 1;
      mb->luma_transform_size_8x8_flag = mb->mb_type == 13 || (mb->mb_type == 1 && rng.range(0, 2) == 0);
      mb->switching_slice = rng.range(0, 30) == 0;
      mb->coded_block_bits = rng.range(0, 3) == 0 ? 0 : (int64)(rng.next() & 0xFFFF);
      mb->qp = rng.range(14, 51) - (img->bitdepth_luma - 8) * 6 * rng.range(0, 1);
      mb->filter_disable_idc = rng.range(0, 7) == 0 ? 2 : rng.range(0, 15) == 0 ? 1 : 0;
      mb->filter_alpha_c0_offset = 2 * rng.range(-6, 6);
      mb->filter_beta_offset = 2 * rng.range(-6, 6);
      // the availabilities found while decoding, which respect slice edges
      img->current_mb_nr = n;
      set_mb_neighbours();
    }
    // Each slice's lists name the pictures of its indices, as the decoder records them: a
    // picture may stand at two indices of a list, or in both lists, and slices may differ.
    for (auto &slice_lists : list_ids)
      for (auto &list : slice_lists)
        for (int64 &id : list)
          id = 1000 + rng.range(0, 2);
    for (int by = 0; by < img->height / 4; by++)
      for (int bx = 0; bx < img->width / 4; bx++)
        for (int l = 0; l < 2; l++) {
          const int r = rng.range(-1, 2);
          dec_picture->ref_idx[l][by][bx] = (signed char)r;
          const int slice = img->mb_data[(by / 4) * img->PicWidthInMbs + bx / 4].slice_nr;
          // an unused list keeps the identity of whatever it referred to before
          dec_picture->ref_pic_id[l][by][bx] = r < 0 ? 1000 + rng.range(0, 2) : list_ids[slice][l][r];
          dec_picture->mv[l][by][bx][0] = (short)rng.range(-5, 5);
          dec_picture->mv[l][by][bx][1] = (short)rng.range(-5, 5);
        }
    random_samples(rng, dec_picture->imgY, img->width, img->height, img->max_sample_value);
    if (dec_picture->chroma_format_idc != YUV400)
      for (int uv = 0; uv < 2; uv++)
        random_samples(rng, dec_picture->imgUV[uv], img->width_cr, img->height_cr, img->max_sample_value_uv);
  }

  // The motion of low-rate inter pictures: most macroblocks hold one motion, often the one of
  // the macroblock to the left or above (so that edges between them have no motion step), and
  // no coefficients. The exceptions are the cases the shortcuts must see through: one block of
  // the sixteen apart, two indices of a list that name one picture, the same indices across a
  // slice edge naming other pictures, and unused lists whose vectors or indices still differ.
  void still_motion(Rng &rng)
  {
    StorablePicture *p = dec_picture;
    const int w = img->PicWidthInMbs;
    for (int n = 0; n < img->PicSizeInMbs; n++) {
      Macroblock *mb = &img->mb_data[n];
      if (rng.range(0, 3) != 0) {
        mb->mb_type = 1;
        mb->switching_slice = 0;
        mb->luma_transform_size_8x8_flag = rng.range(0, 3) == 0;
      }
      mb->coded_block_bits = rng.range(0, 3) != 0 ? 0 : (int64)1 << rng.range(0, 15);
      const int x0 = 4 * (n % w), y0 = 4 * (n / w);
      // the block whose motion the macroblock takes
      int sy = -1, sx = -1;
      const int from = rng.range(0, 4);
      if (from == 0 && x0 > 0)
        sy = y0 + rng.range(0, 3), sx = x0 - 1;
      else if (from == 1 && y0 > 0)
        sy = y0 - 1, sx = x0 + rng.range(0, 3);
      signed char ref[2];
      short mv[2][2];
      for (int l = 0; l < 2; l++) {
        if (sy >= 0) {
          ref[l] = p->ref_idx[l][sy][sx];
          mv[l][0] = p->mv[l][sy][sx][0];
          mv[l][1] = p->mv[l][sy][sx][1];
        } else {
          ref[l] = (signed char)rng.range(-1, 2);
          mv[l][0] = (short)rng.range(-5, 5);
          mv[l][1] = (short)rng.range(-5, 5);
        }
      }
      if (ref[0] < 0 && ref[1] < 0)
        ref[rng.range(0, 1)] = 0;
      const int odd = rng.range(0, 4) == 0 ? rng.range(0, 15) : -1;   // a block apart
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
          for (int l = 0; l < 2; l++) {
            int r = ref[l];
            short v[2] = {mv[l][0], mv[l][1]};
            if (4 * j + i == odd) {
              if (rng.range(0, 1))
                r = rng.range(-1, 2);
              else
                v[rng.range(0, 1)] += (short)rng.range(-4, 4);
            }
            const int by = y0 + j, bx = x0 + i;
            p->ref_idx[l][by][bx] = (signed char)r;
            p->mv[l][by][bx][0] = v[0];
            p->mv[l][by][bx][1] = v[1];
            p->ref_pic_id[l][by][bx] = r < 0 ? 1000 + rng.range(0, 2) : list_ids[mb->slice_nr][l][r];
          }
    }
  }

  // deblock_picture against general_deblock_macroblock on every macroblock, from the same
  // picture; the number of pictures that the filter changed is counted in changed.
  void expect_filtered_as_the_general_path(const char *what, int *changed)
  {
    const Planes before = save();
    std::vector<Macroblock> decoded(img->mb_data, img->mb_data + img->PicSizeInMbs);

    deblock_picture(img, dec_picture);
    const Planes fast = save();

    restore(before);
    std::copy(decoded.begin(), decoded.end(), img->mb_data);
    for (int n = 0; n < img->PicSizeInMbs; n++)
      general_deblock_macroblock(n);
    const Planes general = save();

    ASSERT_EQ(fast.y, general.y) << what;
    ASSERT_EQ(fast.u, general.u) << what;
    ASSERT_EQ(fast.v, general.v) << what;
    *changed += fast.y != before.y;
  }

  // deblock_macroblock with every edge from compute_edge_strength_each_sample and filter_edge.
  void general_deblock_macroblock(int mb_addr)
  {
    static const signed char chroma_edge[2][4][4] = {
        {{-1, 0, 0, 0}, {-1, -1, -1, 1}, {-1, 1, 1, 2}, {-1, -1, -1, 3}},
        {{-1, 0, 0, 0}, {-1, -4, 1, 1}, {-1, 1, 2, 2}, {-1, -4, 3, 3}}};
    StorablePicture *p = dec_picture;
    Macroblock *mb = &img->mb_data[mb_addr];
    int pix_x, pix_y;
    mb_address_to_pixel_position(mb_addr, &pix_x, &pix_y);
    int filter_left = pix_x != 0, filter_top = pix_y != 0;
    const int mv_limit = p->structure != FRAME ? 2 : 4;
    if (mb->filter_disable_idc == 1)
      return;
    if (mb->filter_disable_idc == 2) {
      filter_left = filter_left && mb->mbAvailA;
      filter_top = filter_top && mb->mbAvailB;
    }
    img->in_loop_filter = 1;
    img->current_mb_nr = mb_addr;
    set_mb_neighbours();
    byte strength[16];
    const int a = mb->filter_alpha_c0_offset, b = mb->filter_beta_offset;
    for (int dir = 0; dir < 2; dir++)
      for (int edge = 0; edge < 4; edge++) {
        if (edge == 0 && !(dir == 0 ? filter_left : filter_top))
          continue;
        const int ce = chroma_edge[dir][edge][p->chroma_format_idc];
        compute_edge_strength_each_sample(strength, img, mb_addr, dir, edge, mv_limit, p);
        int any = 0;
        for (int i = 0; i < 16; i++)
          any |= strength[i];
        if (!any)
          continue;
        if (!(mb->luma_transform_size_8x8_flag && (edge & 1))) {
          filter_edge(p->imgY, strength, img, mb_addr, a, b, dir, edge, p->size_x, 0, 0, p);
          // the extra planes of profile 166 are filtered as luma
          if (img->profile_idc == 166)
            for (int uv = 0; uv < 2; uv++)
              filter_edge(p->imgUV[uv], strength, img, mb_addr, a, b, dir, edge, p->size_x, 0, 0, p);
        }
        if (img->profile_idc != 166 && p->chroma_format_idc != YUV400 && ce >= 0) {
          filter_edge(p->imgUV[0], strength, img, mb_addr, a, b, dir, ce, p->size_x_cr, 1, 0, p);
          filter_edge(p->imgUV[1], strength, img, mb_addr, a, b, dir, ce, p->size_x_cr, 1, 1, p);
        }
      }
    img->in_loop_filter = 0;
  }

  struct Case {
    int chroma_format, depth, structure, profile;
  };

  // trials random pictures of mb_w x mb_h macroblocks per case, with the motion of still_motion
  // where still is set, each filtered against the general path; returns how many the filter
  // changed.
  template <size_t n>
  int filter_cases(const Case (&cases)[n], int mb_w, int mb_h, int trials, uint32_t seed, bool still)
  {
    int changed = 0;
    for (const Case &c : cases) {
      make_picture(mb_w, mb_h, c.chroma_format, c.depth, c.depth);
      for (int trial = 0; trial < trials; trial++) {
        Rng rng(seed++);
        random_picture(rng, c.structure, c.profile);
        if (still)
          still_motion(rng);
        char what[96];
        snprintf(what, sizeof what, "format %d depth %d profile %d trial %d", c.chroma_format, c.depth, c.profile,
                 trial);
        expect_filtered_as_the_general_path(what, &changed);
        if (::testing::Test::HasFatalFailure())
          return changed;
      }
      TearDown();
    }
    return changed;
  }
};

TEST_F(PlainDeblockTest, FiltersExactlyAsTheSampleBySampleEdges)
{
  const Case cases[] = {{YUV420, 8, FRAME, 100},  {YUV420, 8, TOP_FIELD, 100}, {YUV422, 8, FRAME, 122},
                        {YUV444, 8, BOTTOM_FIELD, 144}, {YUV420, 10, FRAME, 110}, {YUV422, 10, TOP_FIELD, 122},
                        {YUV400, 8, FRAME, 100},
                        // the widest samples of 16-bit filter lanes, and the first past them
                        {YUV420, 12, FRAME, 144}, {YUV444, 12, FRAME, 144}, {YUV422, 13, FRAME, 144},
                        {YUV420, 14, TOP_FIELD, 144},
                        // three planes filtered as luma
                        {YUV444, 8, FRAME, 166}, {YUV444, 10, BOTTOM_FIELD, 166}, {YUV444, 14, FRAME, 166}};
  EXPECT_GT(filter_cases(cases, 5, 4, 12, 3, false), 70);   // the pictures really were filtered
}

TEST_F(PlainDeblockTest, StillMacroblocksFilterExactlyAsTheSampleBySampleEdges)
{
  const Case cases[] = {{YUV420, 8, FRAME, 100},      {YUV420, 8, TOP_FIELD, 100}, {YUV422, 10, FRAME, 122},
                        {YUV444, 8, BOTTOM_FIELD, 144}, {YUV420, 14, FRAME, 144},  {YUV444, 10, FRAME, 166}};
  EXPECT_GT(filter_cases(cases, 6, 5, 20, 1000, true), 60);   // the pictures really were filtered
}

}  // namespace
