// Inter prediction by block and by macroblock (into mb_pred and into rows in the picture's order)
// against the standard's formulas evaluated sample by sample with every coordinate clamped: every
// quarter-sample position, windows inside the picture, across each edge and far outside, 8 and
// 10 bits, partitions of every shape with one and two lists, explicit weights, field macroblocks
// of MBAFF frames, and chroma in 4:2:0, 4:2:2 and 4:4:4 with the field offset.
#include "test_macroblock_fixture.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "colocated.h"
#include "inter_pred.h"
#include "motion.h"
#include "../test_rng.h"

namespace {

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The luma sample at quarter-sample position (xq, yq) of a w x h plane (clause 8.4.2.2.1).
int standard_luma(imgpel **p, int w, int h, int maxv, int xq, int yq)
{
  auto P = [&](int x, int y) { return (int)p[clampi(y, 0, h - 1)][clampi(x, 0, w - 1)]; };
  auto tap = [](int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; };
  auto clip = [&](int v) { return clampi(v, 0, maxv); };
  const int dx = xq & 3, dy = yq & 3;
  const int x = (xq - dx) / 4, y = (yq - dy) / 4;
  auto b1 = [&](int u, int v) { return tap(P(u - 2, v), P(u - 1, v), P(u, v), P(u + 1, v), P(u + 2, v), P(u + 3, v)); };
  auto h1 = [&](int u, int v) { return tap(P(u, v - 2), P(u, v - 1), P(u, v), P(u, v + 1), P(u, v + 2), P(u, v + 3)); };
  const int G = P(x, y);
  const int b = clip((b1(x, y) + 16) >> 5), hh = clip((h1(x, y) + 16) >> 5);
  const int s = clip((b1(x, y + 1) + 16) >> 5), m = clip((h1(x + 1, y) + 16) >> 5);
  const int j = clip((tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3)) + 512) >> 10);
  switch (4 * dy + dx) {
  case 0: return G;
  case 1: return (G + b + 1) >> 1;
  case 2: return b;
  case 3: return (b + P(x + 1, y) + 1) >> 1;
  case 4: return (G + hh + 1) >> 1;
  case 5: return (b + hh + 1) >> 1;
  case 6: return (b + j + 1) >> 1;
  case 7: return (b + m + 1) >> 1;
  case 8: return hh;
  case 9: return (hh + j + 1) >> 1;
  case 10: return j;
  case 11: return (j + m + 1) >> 1;
  case 12: return (hh + P(x, y + 1) + 1) >> 1;
  case 13: return (hh + s + 1) >> 1;
  case 14: return (j + s + 1) >> 1;
  default: return (s + m + 1) >> 1;
  }
}

// The chroma sample at (X, Y) in units of 1/fx1 and 1/fy1 samples (clause 8.4.2.2.2).
int standard_chroma(imgpel **p, int w, int h, int fx1, int fy1, int X, int Y)
{
  const int xf = X & (fx1 - 1), yf = Y & (fy1 - 1);
  const int xi = (X - xf) / fx1, yi = (Y - yf) / fy1;
  auto P = [&](int x, int y) { return (int)p[clampi(y, 0, h - 1)][clampi(x, 0, w - 1)]; };
  return ((fx1 - xf) * (fy1 - yf) * P(xi, yi) + xf * (fy1 - yf) * P(xi + 1, yi) + (fx1 - xf) * yf * P(xi, yi + 1) +
          xf * yf * P(xi + 1, yi + 1) + fx1 * fy1 / 2) / (fx1 * fy1);
}

class InterBlockTest : public PictureTest {
protected:
  static constexpr int kRefs = 2;
  StorablePicture *refs_[6][kRefs] = {};
  int ref_h_[6] = {};

  // A 4 x 3 macroblock picture (4 x 4 with mbaff, two rows of pairs), two references of random
  // samples in lists 0 and 1 (and, with mbaff, field references in lists 2 to 5).
  void make(int slice_type, int chroma_format, int bitdepth, bool mbaff, uint32_t seed)
  {
    make_picture(4, mbaff ? 4 : 3, chroma_format, bitdepth, bitdepth);
    img->type = slice_type;
    img->MbaffFrameFlag = mbaff;
    dec_picture->MbaffFrameFlag = mbaff;
    Rng rng(seed);
    for (int l = 0; l < 6; l++) {
      listX[l] = (StorablePicture **)calloc(MAX_LIST_SIZE, sizeof(StorablePicture *));
      if (l >= 2 && !mbaff)
        continue;
      const int structure = l < 2 ? FRAME : (l % 2 == 0 ? TOP_FIELD : BOTTOM_FIELD);
      const int h = l < 2 ? img->height : img->height / 2, hc = l < 2 ? img->height_cr : img->height_cr / 2;
      ref_h_[l] = h;
      for (int r = 0; r < kRefs; r++) {
        // a field picture is allocated from the frame's size
        StorablePicture *p = alloc_storable_picture(structure, img->width, img->height, img->width_cr, img->height_cr);
        for (int y = 0; y < h; y++)
          for (int x = 0; x < img->width; x++)
            p->imgY[y][x] = (imgpel)rng.range(0, img->max_sample_value);
        if (chroma_format != YUV400)
          for (int uv = 0; uv < 2; uv++)
            for (int y = 0; y < hc; y++)
              for (int x = 0; x < img->width_cr; x++)
                p->imgUV[uv][y][x] = (imgpel)rng.range(0, img->max_sample_value_uv);
        refs_[l][r] = p;
        listX[l][r] = p;
      }
      listXsize[l] = kRefs;
    }
    Co_located = alloc_colocated(img->width, img->height, mbaff);
  }

  void TearDown() override
  {
    for (int l = 0; l < 6; l++)
      for (auto &r : refs_[l]) {
        if (r != nullptr)
          free_storable_picture(r);
        r = nullptr;
      }
    free_lists_and_colocated();
    PictureTest::TearDown();
  }

  // Random motion for every 4x4 block of the current macroblock, in one of the partition
  // shapes, with vectors near the block or far outside the picture.
  void random_motion(Rng &rng, int two_lists)
  {
    Macroblock *mb = &img->mb_data[img->current_mb_nr];
    const int shape = rng.range(0, 4);   // 16x16, 16x8, 8x16, 8x8, 4x4
    int mv[2][4][4][2], ref[2][4][4];
    for (int l = 0; l < 2; l++)
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          int src_i = shape == 0 ? 0 : shape == 1 ? 0 : shape == 2 ? i / 2 * 2 : shape == 3 ? i / 2 * 2 : i;
          int src_j = shape == 0 ? 0 : shape == 1 ? j / 2 * 2 : shape == 2 ? 0 : shape == 3 ? j / 2 * 2 : j;
          if (src_i != i || src_j != j) {
            mv[l][j][i][0] = mv[l][src_j][src_i][0];
            mv[l][j][i][1] = mv[l][src_j][src_i][1];
            ref[l][j][i] = ref[l][src_j][src_i];
            continue;
          }
          const int far = rng.range(0, 5) == 0;
          mv[l][j][i][0] = far ? rng.range(-3000, 3000) : rng.range(-90, 90);
          mv[l][j][i][1] = far ? rng.range(-3000, 3000) : rng.range(-90, 90);
          ref[l][j][i] = rng.range(0, kRefs - 1);
        }
    for (int b8 = 0; b8 < 4; b8++) {
      mb->part8x8_mode[b8] = MBMODE_16x16;
      mb->part8x8_pred_dir[b8] = two_lists ? rng.range(0, 2) : 0;
      if (shape <= 2)   // one direction per partition
        mb->part8x8_pred_dir[b8] = mb->part8x8_pred_dir[shape == 1 ? (b8 & 2) : shape == 2 ? (b8 & 1) : 0];
    }
    for (int l = 0; l < 2; l++)
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          const int bx = img->block_x + i, by = img->block_y + j;
          dec_picture->mv[l][by][bx][0] = (short)mv[l][j][i][0];
          dec_picture->mv[l][by][bx][1] = (short)mv[l][j][i][1];
          dec_picture->ref_idx[l][by][bx] = (signed char)ref[l][j][i];
        }
  }

  // The vertical chroma offset of vectors into reference p: 4:2:0 fields read from a field of
  // the other parity sit a quarter chroma sample away (a field macroblock of an MBAFF frame has
  // the parity of its address).
  int model_chroma_offset(const StorablePicture *p) const
  {
    if (dec_picture->chroma_format_idc != YUV420)
      return 0;
    int current = img->structure;
    if (img->MbaffFrameFlag)
      current = !img->mb_data[img->current_mb_nr].mb_field ? FRAME : img->current_mb_nr % 2 ? BOTTOM_FIELD : TOP_FIELD;
    if (current == FRAME || p->structure == current)
      return 0;
    return current == TOP_FIELD ? -2 : 2;
  }

  int list_offset_now() const
  {
    if (!img->MbaffFrameFlag || !img->mb_data[img->current_mb_nr].mb_field)
      return 0;
    return img->current_mb_nr % 2 ? 4 : 2;
  }

  // The standard's prediction of luma sample (x, y) of the current macroblock, unweighted.
  int expected_luma(int x, int y, int *lists = nullptr)
  {
    const Macroblock *mb = &img->mb_data[img->current_mb_nr];
    const int i = x / 4, j = y / 4, dir = mb->part8x8_pred_dir[i / 2 + 2 * (j / 2)];
    const int bx = img->block_x + i, by = img->block_y + j;
    const int lo = list_offset_now();
    const int field = lo != 0;
    int v[2];
    for (int l = 0; l < 2; l++) {
      if (!(dir == l || dir == 2))
        continue;
      StorablePicture *p = listX[lo + l][dec_picture->ref_idx[l][by][bx]];
      const int row = field ? (img->current_mb_nr % 2 ? img->pix_y - 16 : img->pix_y) / 2 + y : img->pix_y + y;
      v[l] = standard_luma(p->imgY, img->width, field ? img->height / 2 : img->height, img->max_sample_value,
                           4 * (img->pix_x + x) + dec_picture->mv[l][by][bx][0],
                           4 * row + dec_picture->mv[l][by][bx][1]);
      if (lists != nullptr)
        lists[l] = v[l];
    }
    return dir == 2 ? (v[0] + v[1] + 1) >> 1 : v[dir];
  }

  int expected_chroma(int uv, int x, int y, int *lists = nullptr)
  {
    const Macroblock *mb = &img->mb_data[img->current_mb_nr];
    const int bw = img->mb_cr_size_x / 4, bh = img->mb_cr_size_y / 4;
    const int i = x / bw, j = y / bh, dir = mb->part8x8_pred_dir[i / 2 + 2 * (j / 2)];
    const int bx = img->block_x + i, by = img->block_y + j;
    const int lo = list_offset_now();
    const int field = lo != 0;
    const int fx1 = 64 / img->mb_cr_size_x, fy1 = 64 / img->mb_cr_size_y;
    int v[2];
    for (int l = 0; l < 2; l++) {
      if (!(dir == l || dir == 2))
        continue;
      StorablePicture *p = listX[lo + l][dec_picture->ref_idx[l][by][bx]];
      const int row = field ? (img->current_mb_nr % 2 ? img->chroma_pix_y - img->mb_cr_size_y : img->chroma_pix_y) / 2 + y
                            : img->chroma_pix_y + y;
      v[l] = standard_chroma(p->imgUV[uv], img->width_cr, field ? img->height_cr / 2 : img->height_cr, fx1, fy1,
                             (img->chroma_pix_x + x) * fx1 + dec_picture->mv[l][by][bx][0],
                             row * fy1 + dec_picture->mv[l][by][bx][1] + model_chroma_offset(p));
      if (lists != nullptr)
        lists[l] = v[l];
    }
    return dir == 2 ? (v[0] + v[1] + 1) >> 1 : v[dir];
  }

  // The whole prediction of the current macroblock's plane (0 luma, 1 and 2 chroma) into rows,
  // or into mb_pred where rows is null.
  void predict_whole(int plane, imgpel (*rows)[16])
  {
    prepare_inter_macroblock(img);
    set_prediction_rows(rows);
    if (plane == 0)
      predict_inter_macroblock(img, 0);
    else
      predict_inter_chroma_macroblock(img, plane - 1);
    set_prediction_rows(nullptr);
  }

  // ---------------------------------------------------------------------------------------------
  // Reference model, block by block: what a decoder finds for one 4x4 block at a time, from the
  // standard's formulas, into mb_pred.

  struct Motion {
    int use[2], ref[2], mv[2][2];
  };

  // The motion of luma block (i, j) of the current macroblock from the picture's records; a
  // direct block (mode 0 of a B slice) derives its own first where derive is set.
  Motion model_motion(int i, int j, int mode, int dir, bool derive)
  {
    const int bx = img->block_x + i, by = img->block_y + j;
    const bool direct = mode == 0 && img->type == B_SLICE;
    const bool spatial = direct && img->direct_spatial_mv_pred_flag;
    if (direct && derive) {
      DirectSpatialRefs d{};
      if (spatial)
        derive_direct_spatial_refs(img, &d);
      derive_direct_motion_4x4(img, i, j, spatial ? &d : nullptr);
    }
    Motion m;
    for (int l = 0; l < 2; l++) {
      const int r = dec_picture->ref_idx[l][by][bx];
      m.use[l] = spatial ? r >= 0 : dir == l || dir == 2;
      m.ref[l] = r < 0 ? 0 : r;
      m.mv[l][0] = dec_picture->mv[l][by][bx][0];
      m.mv[l][1] = dec_picture->mv[l][by][bx][1];
    }
    return m;
  }

  // The weighted sample prediction of component c from the list predictions v.
  int model_weighted(int c, const Motion &m, const int v[2])
  {
    const bool both = m.use[0] && m.use[1];
    const int l = m.use[0] ? 0 : 1;
    if (!img->apply_weights)
      return both ? (v[0] + v[1] + 1) >> 1 : v[l];
    const int maximum = c ? img->max_sample_value_uv : img->max_sample_value;
    const int log_wd = c ? img->chroma_log2_weight_denom : img->luma_log2_weight_denom;
    const int round = c ? img->wp_round_chroma : img->wp_round_luma;
    const int scale = 1 << ((c ? img->bitdepth_chroma : img->bitdepth_luma) - 8);
    const bool explicit_weights = (pps_.weighted_pred_flag && (img->type == P_SLICE || img->type == SP_SLICE)) ||
                                  (pps_.weighted_bipred_idc == 1 && img->type == B_SLICE);
    auto index = [&](int r) { return clampi(list_offset_now() && explicit_weights ? r >> 1 : r, 0, MAX_REFERENCE_PICTURES - 1); };
    if (!both) {
      const int k = index(m.ref[l]);
      return clampi(((v[l] * img->wp_weights[l][k][c] + round) >> log_wd) + img->wp_offsets[l][k][c] * scale, 0,
                    maximum);
    }
    const int a = pps_.weighted_bipred_idc == 2 ? list_offset_now() : 0;
    const int k0 = index(m.ref[0]), k1 = index(m.ref[1]);
    const int o = (img->wp_offsets[a][k0][c] * scale + img->wp_offsets[a + 1][k1][c] * scale + 1) >> 1;
    const int sum = img->bipred_weights[a][k0][k1][c] * v[0] + img->bipred_weights[a + 1][k0][k1][c] * v[1];
    return clampi(((sum + (1 << log_wd)) >> (log_wd + 1)) + o, 0, maximum);
  }

  // Luma block (i, j) of the current macroblock, partition mode and direction mode and dir.
  void model_luma_block(int i, int j, int mode, int dir)
  {
    const Motion m = model_motion(i, j, mode, dir, true);
    const int lo = list_offset_now();
    const int field = lo != 0;
    for (int y = 4 * j; y < 4 * j + 4; y++)
      for (int x = 4 * i; x < 4 * i + 4; x++) {
        int v[2] = {0, 0};
        for (int l = 0; l < 2; l++) {
          if (!m.use[l])
            continue;
          StorablePicture *p = listX[lo + l][m.ref[l]];
          const int row = field ? (img->current_mb_nr % 2 ? img->pix_y - 16 : img->pix_y) / 2 + y : img->pix_y + y;
          v[l] = standard_luma(p->imgY, img->width, field ? img->height / 2 : img->height, img->max_sample_value,
                               4 * (img->pix_x + x) + m.mv[l][0], 4 * row + m.mv[l][1]);
        }
        img->mb_pred[x][y] = (imgpel)model_weighted(0, m, v);
      }
  }

  // The 4x4 chroma block of component uv at (ioff, joff), of the partition with mode and dir, from
  // the luma blocks' motion.
  void model_chroma_block(int uv, int ioff, int joff, int mode, int dir)
  {
    const int bw = img->mb_cr_size_x / 4, bh = img->mb_cr_size_y / 4;
    const int lo = list_offset_now();
    const int field = lo != 0;
    const int fx1 = 64 / img->mb_cr_size_x, fy1 = 64 / img->mb_cr_size_y;
    for (int y = joff; y < joff + 4; y++)
      for (int x = ioff; x < ioff + 4; x++) {
        const Motion m = model_motion(x / bw, y / bh, mode, dir, false);
        int v[2] = {0, 0};
        for (int l = 0; l < 2; l++) {
          if (!m.use[l])
            continue;
          StorablePicture *p = listX[lo + l][m.ref[l]];
          const int row = field ? (img->current_mb_nr % 2 ? img->chroma_pix_y - img->mb_cr_size_y : img->chroma_pix_y) / 2 + y
                                : img->chroma_pix_y + y;
          v[l] = standard_chroma(p->imgUV[uv], img->width_cr, field ? img->height_cr / 2 : img->height_cr, fx1, fy1,
                                 (img->chroma_pix_x + x) * fx1 + m.mv[l][0],
                                 row * fy1 + m.mv[l][1] + model_chroma_offset(p));
        }
        img->mb_pred[x][y] = (imgpel)model_weighted(uv + 1, m, v);
      }
  }

  // Predicts the current macroblock whole (into mb_pred and into rows) and block by block; each
  // must equal the standard.
  void check_macroblock(const char *what)
  {
    prepare_inter_macroblock(img);
    const Macroblock *mb = &img->mb_data[img->current_mb_nr];
    imgpel rows[16][16];
    memset(rows, 0, sizeof(rows));
    set_prediction_rows(rows);
    predict_inter_macroblock(img, 0);
    set_prediction_rows(nullptr);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        ASSERT_EQ(rows[y][x], expected_luma(x, y)) << what << " mb " << img->current_mb_nr << " luma in rows " << x << "," << y;
    if (dec_picture->chroma_format_idc != YUV400)
      for (int uv = 0; uv < 2; uv++) {
        set_prediction_rows(rows);
        predict_inter_chroma_macroblock(img, uv);
        set_prediction_rows(nullptr);
        for (int y = 0; y < img->mb_cr_size_y; y++)
          for (int x = 0; x < img->mb_cr_size_x; x++)
            ASSERT_EQ(rows[y][x], expected_chroma(uv, x, y)) << what << " chroma " << uv << " in rows " << x << "," << y;
      }
    prepare_inter_macroblock(img);
    predict_inter_macroblock(img, 0);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        ASSERT_EQ(img->mb_pred[x][y], expected_luma(x, y)) << what << " mb " << img->current_mb_nr << " luma " << x << "," << y;
    memset(img->mb_pred, 0, sizeof(img->mb_pred));
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int b8 = i / 2 + 2 * (j / 2);
        model_luma_block(i, j, mb->part8x8_mode[b8], mb->part8x8_pred_dir[b8]);
      }
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        ASSERT_EQ(img->mb_pred[x][y], expected_luma(x, y)) << what << " by 4x4 blocks, luma " << x << "," << y;
    if (dec_picture->chroma_format_idc == YUV400)
      return;
    for (int uv = 0; uv < 2; uv++) {
      predict_inter_chroma_macroblock(img, uv);
      for (int y = 0; y < img->mb_cr_size_y; y++)
        for (int x = 0; x < img->mb_cr_size_x; x++)
          ASSERT_EQ(img->mb_pred[x][y], expected_chroma(uv, x, y)) << what << " mb " << img->current_mb_nr << " chroma " << uv << " " << x << "," << y;
      memset(img->mb_pred, 0, sizeof(img->mb_pred));
      for (int joff = 0; joff < img->mb_cr_size_y; joff += 4)
        for (int ioff = 0; ioff < img->mb_cr_size_x; ioff += 4) {
          const int part = (ioff * 16 / img->mb_cr_size_x) / 8 + 2 * ((joff * 16 / img->mb_cr_size_y) / 8);
          model_chroma_block(uv, ioff, joff, mb->part8x8_mode[part], mb->part8x8_pred_dir[part]);
        }
      for (int y = 0; y < img->mb_cr_size_y; y++)
        for (int x = 0; x < img->mb_cr_size_x; x++)
          ASSERT_EQ(img->mb_pred[x][y], expected_chroma(uv, x, y)) << what << " by 4x4 blocks, chroma " << uv << " " << x << "," << y;
    }
  }
};

TEST_F(InterBlockTest, EveryQuarterPositionInsideAcrossTheEdgesAndFarOutside)
{
  // 9 bits is the deepest that 16-bit sums serve; samples of 0 and the maximum three apart give
  // the largest and the smallest six-tap sums
  for (int run = 0; run < 9; run++) {
    const int depth = 8 + run / 3, pattern = run % 3;
    make(P_SLICE, YUV420, depth, false, 7u + depth);
    if (pattern != 0)
      for (int y = 0; y < img->height; y++)
        for (int x = 0; x < img->width; x++)
          refs_[0][1]->imgY[y][x] =
              (imgpel)(((x % 3 != 1 && y % 3 != 1) == (pattern == 1)) ? img->max_sample_value : 0);
    // columns and rows of the block's first full sample: far outside, where the taps cross an
    // edge, where the window just fits, and inside
    const int xs[] = {-300, -9, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 30, 56, 57, 58, 59, 60, 61, 62, 63, 64, 70, 400};
    const int ys[] = {-200, -7, -3, -2, -1, 0, 1, 2, 3, 20, 40, 41, 42, 43, 44, 45, 47, 48, 55, 300};
    int block[4][4];
    for (int y0 : ys)
      for (int x0 : xs)
        for (int f = 0; f < 16; f++) {
          const int xq = 4 * x0 + f % 4, yq = 4 * y0 + f / 4;
          predict_luma_block_qpel(1, listX[0], xq, yq, img, block);
          for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
              ASSERT_EQ(block[x][y], standard_luma(refs_[0][1]->imgY, img->width, img->height, img->max_sample_value,
                                                   xq + 4 * x, yq + 4 * y))
                  << "depth " << depth << " pattern " << pattern << " at " << xq << "," << yq << " sample " << x
                  << "," << y;
        }
    TearDown();
  }
}

TEST_F(InterBlockTest, MacroblocksOfEveryPartitionShapeEqualTheStandard)
{
  struct Case {
    const char *name;
    int chroma_format, depth, slice_type;
  };
  const Case cases[] = {
      {"4:2:0 P", YUV420, 8, P_SLICE},      {"4:2:0 B", YUV420, 8, B_SLICE},
      {"4:2:0 B 10 bits", YUV420, 10, B_SLICE}, {"4:2:2 B", YUV422, 8, B_SLICE},
      {"4:2:2 B 10 bits", YUV422, 10, B_SLICE}, {"4:4:4 B", YUV444, 8, B_SLICE},
      {"4:0:0 P", YUV400, 8, P_SLICE},
  };
  uint32_t seed = 1;
  for (const Case &c : cases) {
    make(c.slice_type, c.chroma_format, c.depth, false, seed++);
    Rng rng(seed * 31u);
    for (int trial = 0; trial < 60; trial++) {
      start_mb(trial % img->PicSizeInMbs);
      random_motion(rng, c.slice_type == B_SLICE);
      check_macroblock(c.name);
      if (HasFatalFailure())
        return;
    }
    TearDown();
  }
}

// Rectangles of 16, 8 and 4 columns whose six-tap window starts at every column from beyond the
// left edge to beyond the right one, at every fraction and at both sample paths (8 and 10 bits):
// the samples outside repeat the edge columns.
TEST_F(InterBlockTest, RectanglesAtEveryColumnAcrossTheEdges)
{
  for (int shape = 0; shape < 3; shape++) {
    make(P_SLICE, YUV420, 8 + 2 * (shape == 1), false, 40u + shape);
    Macroblock *mb = &img->mb_data[0];
    for (int mb_nr : {0, 3, 9}) {
      start_mb(mb_nr);
      mb = &img->mb_data[img->current_mb_nr];
      for (int b8 = 0; b8 < 4; b8++) {
        mb->part8x8_mode[b8] = MBMODE_16x16;
        mb->part8x8_pred_dir[b8] = 0;
      }
      for (int dx = -90; dx <= 90; dx++)
        for (int f = 0; f < 16; f++) {
          const int dy = (dx % 3 == 0 ? -19 : dx % 3 == 1 ? 1 : 14);
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++) {
              // 16x16, two 8x8 columns of different vectors, or sixteen 4x4 blocks of different ones
              const int part = shape == 0 ? 0 : shape == 1 ? i / 2 : 4 * j + i;
              const int bx = img->block_x + i, by = img->block_y + j;
              dec_picture->mv[0][by][bx][0] = (short)(4 * (dx + 5 * part) + f % 4);
              dec_picture->mv[0][by][bx][1] = (short)(4 * (dy - part) + f / 4);
              dec_picture->ref_idx[0][by][bx] = (signed char)(part % 2);
            }
          check_macroblock("edge sweep");
          if (HasFatalFailure())
            return;
        }
    }
    TearDown();
  }
}

// Whole-sample luma blocks of 16, 8 and 4 columns whose first and last rows and columns lie on
// each picture edge, one sample inside it and one to three beyond it: in frames and in field
// macroblocks of MBAFF frames (whose edge is that of the field), from one list and from two, at
// 8 and 10 bits. Blocks inside are copied from the rows themselves, the others through the
// clamped window; both must give the standard's samples.
TEST_F(InterBlockTest, WholeSamplesOnEveryEdgeOfFramesAndFields)
{
  struct Case {
    const char *what;
    int slice_type, bitdepth;
    bool mbaff;
    std::vector<int> mbs;   // the macroblocks at the corners
  };
  const Case cases[] = {
      {"frame, one list, 8 bits", P_SLICE, 8, false, {0, 11}},
      {"frame, two lists, 10 bits", B_SLICE, 10, false, {0, 11}},
      {"MBAFF field macroblocks, two lists", B_SLICE, 8, true, {0, 1, 14, 15}},
  };
  for (const Case &c : cases) {
    make(c.slice_type, YUV420, c.bitdepth, c.mbaff, 60u + c.bitdepth);
    if (c.mbaff)
      for (int addr = 0; addr < img->PicSizeInMbs; addr++)
        img->mb_data[addr].mb_field = 1;
    for (int addr : c.mbs)
      for (int shape = 0; shape < 3; shape++)
        for (int dy = -3; dy <= 3; dy++)
          for (int dx = -3; dx <= 3; dx++) {
            start_mb(addr);
            Macroblock *mb = &img->mb_data[img->current_mb_nr];
            for (int b8 = 0; b8 < 4; b8++) {
              mb->part8x8_mode[b8] = MBMODE_16x16;
              mb->part8x8_pred_dir[b8] = c.slice_type == B_SLICE ? 2 : 0;
            }
            for (int l = 0; l < 2; l++)
              for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                  // 16x16, two 8x8 columns or sixteen 4x4 blocks; each block's vector keeps the
                  // block at the same offset from the macroblock's edge
                  const int part = shape == 0 ? 0 : shape == 1 ? i / 2 : 4 * j + i;
                  const int bx = img->block_x + i, by = img->block_y + j;
                  dec_picture->mv[l][by][bx][0] = (short)(4 * (l == 0 ? dx : -dy));
                  dec_picture->mv[l][by][bx][1] = (short)(4 * (l == 0 ? dy : dx));
                  dec_picture->ref_idx[l][by][bx] = (signed char)((part + l) % 2);
                }
            check_macroblock(c.what);
            if (HasFatalFailure())
              return;
          }
    TearDown();
  }
}

// Whole-sample chroma positions are copied and positions with one fraction take two taps:
// every fraction of every chroma format, at depths on both sides of the 16-bit sums, inside,
// across the edges and far outside.
TEST_F(InterBlockTest, ChromaAtEveryFractionEqualsTheStandard)
{
  struct Case {
    const char *name;
    int chroma_format, depth;
  };
  const Case cases[] = {{"4:2:0", YUV420, 8},  {"4:2:0 12 bits", YUV420, 12}, {"4:2:2", YUV422, 10},
                        {"4:2:2 12 bits", YUV422, 12}, {"4:4:4", YUV444, 8}, {"4:4:4 12 bits", YUV444, 12}};
  uint32_t seed = 500;
  for (const Case &c : cases) {
    make(P_SLICE, c.chroma_format, c.depth, false, seed++);
    for (int start : {0, 5, 11})
      for (int whole : {0, 64, -72, 2000})
        for (int f = 0; f < 64; f++) {
          start_mb(start);
          Macroblock *mb = &img->mb_data[start];
          for (int b8 = 0; b8 < 4; b8++) {
            mb->part8x8_mode[b8] = MBMODE_16x16;
            mb->part8x8_pred_dir[b8] = 0;
          }
          // a luma vector whose chroma fraction is f in 1/8 samples of 4:2:0 (fewer for the others)
          const int mvx = whole + f % 8, mvy = -whole / 2 + f / 8;
          for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++) {
              dec_picture->mv[0][img->block_y + j][img->block_x + i][0] = (short)mvx;
              dec_picture->mv[0][img->block_y + j][img->block_x + i][1] = (short)mvy;
              dec_picture->ref_idx[0][img->block_y + j][img->block_x + i] = (signed char)(f % kRefs);
            }
          check_macroblock(c.name);
          if (HasFatalFailure())
            return;
        }
    TearDown();
  }
}

// Direct 8x8 blocks (B_8x8 with some direct blocks, and all four as in B_Skip), spatial and
// temporal, with co-located motion spread over each 8x8 block (where the macroblock's
// prediction derives one block and spreads it) and varying by 4x4 block: the samples and the
// picture's motion records equal those of the blocks derived one by one.
TEST_F(InterBlockTest, DirectBlocksEqualTheirBlocksDerivedOneByOne)
{
  struct Case {
    const char *name;
    int spatial, spread;
  };
  const Case cases[] = {{"temporal, spread", 0, 1}, {"temporal, by block", 0, 0},
                        {"spatial, spread", 1, 1},  {"spatial, by block", 1, 0}};
  uint32_t seed = 300;
  for (const Case &c : cases) {
    make(B_SLICE, YUV420, 8, false, seed++);
    Rng rng(seed * 7u);
    img->direct_spatial_mv_pred_flag = c.spatial;
    img->num_ref_idx_active[0] = img->num_ref_idx_active[1] = kRefs;
    for (int l = 0; l < 2; l++)
      for (int r = 0; r < kRefs; r++)
        dec_picture->ref_pic_num[0][l][r] = 1000 + 10 * l + r;
    img->mv_scale[0][0] = 160;
    img->mv_scale[0][1] = 9999;
    const int cols = img->width / 4, rows_n = img->height / 4;
    Co_located->corners_spread = (byte)c.spread;
    for (int y = 0; y < rows_n; y++)
      for (int x = 0; x < cols; x++) {
        // the motion of the block's 8x8 corner where spread
        const int sx = c.spread ? x & ~1 : x, sy = c.spread ? y & ~1 : y;
        if (sx != x || sy != y) {
          for (int l = 0; l < 2; l++) {
            Co_located->ref_idx[l][y][x] = Co_located->ref_idx[l][sy][sx];
            Co_located->ref_pic_id[l][y][x] = Co_located->ref_pic_id[l][sy][sx];
            Co_located->mv[l][y][x][0] = Co_located->mv[l][sy][sx][0];
            Co_located->mv[l][y][x][1] = Co_located->mv[l][sy][sx][1];
          }
          Co_located->moving_block[y][x] = Co_located->moving_block[sy][sx];
          continue;
        }
        for (int l = 0; l < 2; l++) {
          const int r = rng.range(-1, kRefs - 1);
          Co_located->ref_idx[l][y][x] = (short)r;
          Co_located->ref_pic_id[l][y][x] = r < 0 ? 0 : 1000 + r;
          Co_located->mv[l][y][x][0] = (short)rng.range(-60, 60);
          Co_located->mv[l][y][x][1] = (short)rng.range(-60, 60);
        }
        Co_located->moving_block[y][x] = (byte)rng.range(0, 1);
      }
    for (int trial = 0; trial < 40; trial++) {
      // neighbours of random motion for the spatial references
      for (int l = 0; l < 2; l++)
        for (int y = 0; y < rows_n; y++)
          for (int x = 0; x < cols; x++) {
            dec_picture->ref_idx[l][y][x] = (signed char)rng.range(-1, kRefs - 1);
            dec_picture->mv[l][y][x][0] = (short)rng.range(-90, 90);
            dec_picture->mv[l][y][x][1] = (short)rng.range(-90, 90);
          }
      start_mb(trial % img->PicSizeInMbs);
      random_motion(rng, 1);
      Macroblock *mb = &img->mb_data[img->current_mb_nr];
      const int all_direct = trial % 4 == 0;
      for (int b8 = 0; b8 < 4; b8++)
        if (all_direct || rng.range(0, 1)) {
          mb->part8x8_mode[b8] = 0;
          mb->part8x8_pred_dir[b8] = 2;
        }
      prepare_inter_macroblock(img);
      if (c.spatial)
        predict_direct_spatial_refs(img);
      imgpel rows[16][16];
      set_prediction_rows(rows);
      predict_inter_macroblock(img, 0);
      set_prediction_rows(nullptr);
      imgpel chroma[2][16][16];
      for (int uv = 0; uv < 2; uv++) {
        set_prediction_rows(chroma[uv]);
        predict_inter_chroma_macroblock(img, uv);
        set_prediction_rows(nullptr);
      }
      signed char refs[2][4][4];
      int64 ids[2][4][4];
      short mvs[2][4][4][2];
      for (int l = 0; l < 2; l++)
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++) {
            const int bx = img->block_x + i, by = img->block_y + j;
            refs[l][j][i] = dec_picture->ref_idx[l][by][bx];
            ids[l][j][i] = dec_picture->ref_pic_id[l][by][bx];
            mvs[l][j][i][0] = dec_picture->mv[l][by][bx][0];
            mvs[l][j][i][1] = dec_picture->mv[l][by][bx][1];
          }
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          const int b8 = i / 2 + 2 * (j / 2);
          model_luma_block(i, j, mb->part8x8_mode[b8], mb->part8x8_pred_dir[b8]);
        }
      for (int l = 0; l < 2; l++)
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++) {
            const int bx = img->block_x + i, by = img->block_y + j;
            ASSERT_EQ(refs[l][j][i], dec_picture->ref_idx[l][by][bx]) << c.name << " list " << l << " block " << i << "," << j;
            ASSERT_EQ(ids[l][j][i], dec_picture->ref_pic_id[l][by][bx]) << c.name << " list " << l << " block " << i << "," << j;
            ASSERT_EQ(mvs[l][j][i][0], dec_picture->mv[l][by][bx][0]) << c.name << " list " << l << " block " << i << "," << j;
            ASSERT_EQ(mvs[l][j][i][1], dec_picture->mv[l][by][bx][1]) << c.name << " list " << l << " block " << i << "," << j;
          }
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
          ASSERT_EQ(rows[y][x], img->mb_pred[x][y]) << c.name << " trial " << trial << " luma " << x << "," << y;
      for (int uv = 0; uv < 2; uv++) {
        for (int joff = 0; joff < 8; joff += 4)
          for (int ioff = 0; ioff < 8; ioff += 4) {
            const int part = ioff / 4 + 2 * (joff / 4);
            model_chroma_block(uv, ioff, joff, mb->part8x8_mode[part], mb->part8x8_pred_dir[part]);
          }
        for (int y = 0; y < 8; y++)
          for (int x = 0; x < 8; x++)
            ASSERT_EQ(chroma[uv][y][x], img->mb_pred[x][y]) << c.name << " trial " << trial << " chroma " << uv << " " << x << "," << y;
      }
    }
    TearDown();
  }
}

TEST_F(InterBlockTest, FieldMacroblocksOfMbaffFramesReadTheirFields)
{
  for (int chroma_format : {YUV420, YUV422}) {
    make(B_SLICE, chroma_format, 8, true, 99u + chroma_format);
    Rng rng(5u);
    for (int trial = 0; trial < 48; trial++) {
      const int addr = trial % img->PicSizeInMbs;
      img->mb_data[addr].mb_field = 1;
      img->mb_data[addr ^ 1].mb_field = 1;
      start_mb(addr);
      random_motion(rng, 1);
      check_macroblock(chroma_format == YUV420 ? "MBAFF field 4:2:0" : "MBAFF field 4:2:2");
      if (HasFatalFailure())
        return;
    }
    TearDown();
  }
}

TEST_F(InterBlockTest, ChromaOfAFieldFromTheOtherParityIsOffset)
{
  make(P_SLICE, YUV420, 8, false, 3u);
  img->structure = BOTTOM_FIELD;
  refs_[0][0]->structure = refs_[0][1]->structure = TOP_FIELD;
  Rng rng(11u);
  for (int trial = 0; trial < 24; trial++) {
    start_mb(trial % img->PicSizeInMbs);
    random_motion(rng, 0);
    check_macroblock("bottom field from top fields");
    if (HasFatalFailure())
      return;
  }
  EXPECT_EQ(chroma_reference_offset(refs_[0][0]), 2);
}

TEST_F(InterBlockTest, ExplicitWeightsOfWholeMacroblocksEqualThoseOfTheirBlocks)
{
  make(B_SLICE, YUV420, 10, false, 21u);
  pps_.weighted_bipred_idc = 1;
  img->apply_weights = 1;
  img->luma_log2_weight_denom = 5;
  img->chroma_log2_weight_denom = 3;
  img->wp_round_luma = 16;
  img->wp_round_chroma = 4;
  for (int l = 0; l < 2; l++)
    for (int r = 0; r < kRefs; r++)
      for (int c = 0; c < 3; c++) {
        img->wp_weights[l][r][c] = 20 + 7 * l + 5 * r + c;
        img->wp_offsets[l][r][c] = -3 + 4 * l + r - c;
        for (int r1 = 0; r1 < kRefs; r1++)
          img->bipred_weights[l][r][r1][c] = 30 + 9 * l - 4 * r + 3 * r1 + c;
      }
  Rng rng(17u);
  for (int trial = 0; trial < 40; trial++) {
    start_mb(trial % img->PicSizeInMbs);
    random_motion(rng, 1);
    prepare_inter_macroblock(img);
    const Macroblock *mb = &img->mb_data[img->current_mb_nr];
    for (int plane = 0; plane < 3; plane++) {
      imgpel whole[16][16];
      memset(img->mb_pred, 0, sizeof(img->mb_pred));
      predict_whole(plane, nullptr);
      memcpy(whole, img->mb_pred, sizeof(whole));
      // the same into rows
      imgpel rows[16][16];
      predict_whole(plane, rows);
      const int w = plane == 0 ? 16 : img->mb_cr_size_x, h = plane == 0 ? 16 : img->mb_cr_size_y;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          ASSERT_EQ(rows[y][x], whole[x][y]) << "plane " << plane << " trial " << trial << " in rows " << x << "," << y;
      memset(img->mb_pred, 0, sizeof(img->mb_pred));
      if (plane == 0) {
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++) {
            const int b8 = i / 2 + 2 * (j / 2);
            model_luma_block(i, j, mb->part8x8_mode[b8], mb->part8x8_pred_dir[b8]);
          }
      } else {
        for (int joff = 0; joff < 8; joff += 4)
          for (int ioff = 0; ioff < 8; ioff += 4) {
            const int part = ioff / 4 + 2 * (joff / 4);
            model_chroma_block(plane - 1, ioff, joff, mb->part8x8_mode[part], mb->part8x8_pred_dir[part]);
          }
      }
      ASSERT_EQ(memcmp(whole, img->mb_pred, sizeof(whole)), 0) << "plane " << plane << " trial " << trial;
    }
  }
  // one sample by hand: list 0 alone, reference 1, weight 20 + 5 = 25, offset -3 + 1 = -2 (x4 at 10 bits)
  start_mb(5);
  Macroblock *mb = &img->mb_data[5];
  for (int b8 = 0; b8 < 4; b8++) {
    mb->part8x8_mode[b8] = MBMODE_16x16;
    mb->part8x8_pred_dir[b8] = 0;
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      dec_picture->mv[0][img->block_y + j][img->block_x + i][0] = 0;
      dec_picture->mv[0][img->block_y + j][img->block_x + i][1] = 0;
      dec_picture->ref_idx[0][img->block_y + j][img->block_x + i] = 1;
    }
  prepare_inter_macroblock(img);
  predict_inter_macroblock(img, 0);
  const int s = refs_[0][1]->imgY[img->pix_y + 3][img->pix_x + 2];
  EXPECT_EQ(img->mb_pred[2][3], clampi(((s * 25 + 16) >> 5) - 2 * 4, 0, 1023));
}

TEST_F(InterBlockTest, WeightsThatChangeNothingGiveTheUnweightedSamples)
{
  make(B_SLICE, YUV420, 8, false, 41u);
  pps_.weighted_bipred_idc = 1;
  img->apply_weights = 1;
  img->luma_log2_weight_denom = 5;
  for (int l = 0; l < 2; l++)
    for (int r = 0; r < kRefs; r++) {
      img->wp_weights[l][r][0] = 32;
      for (int r1 = 0; r1 < kRefs; r1++)
        img->bipred_weights[l][r][r1][0] = 32;
    }
  Rng rng(43u);
  for (int round : {16, 0, 31, 32}) {
    img->wp_round_luma = round;
    for (int trial = 0; trial < 20; trial++) {
      start_mb(trial % img->PicSizeInMbs);
      random_motion(rng, 1);
      prepare_inter_macroblock(img);
      imgpel rows[16][16];
      set_prediction_rows(rows);
      predict_inter_macroblock(img, 0);
      set_prediction_rows(nullptr);
      prepare_inter_macroblock(img);
      predict_inter_macroblock(img, 0);
      const Macroblock *mb = &img->mb_data[img->current_mb_nr];
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          // one list: ((P * 32 + round) >> 5) is P unless the rounding reaches a whole unit
          const int one = mb->part8x8_pred_dir[x / 8 + 2 * (y / 8)] != 2;
          const int want = one ? clampi(expected_luma(x, y) + (round >> 5), 0, 255) : expected_luma(x, y);
          ASSERT_EQ(img->mb_pred[x][y], want) << "rounding " << round << " sample " << x << "," << y;
          ASSERT_EQ(rows[y][x], want) << "rounding " << round << " sample in rows " << x << "," << y;
        }
    }
  }
}

// Explicit weights against the standard's formulas, into rows and into mb_pred: at 8 bits with
// weights whose sums fit 16 bits and with weights too large for them, every denominator from 0
// to 7 (so every shift), one list and two, and at 10 bits.
TEST_F(InterBlockTest, ExplicitWeightsEqualTheStandardAtEveryDenominator)
{
  struct Case {
    const char *name;
    int depth, denom, weight_base, offset_base;
  };
  const Case cases[] = {
      {"8 bits, denominator 0", 8, 0, 1, -5},      {"8 bits, denominator 1", 8, 1, 2, 3},
      {"8 bits, denominator 5", 8, 5, 28, -20},    {"8 bits, denominator 6", 8, 6, 60, 7},
      {"8 bits, denominator 7", 8, 7, 100, 120},   {"8 bits, negative weights", 8, 5, -40, 10},
      {"8 bits, weights beyond 16 bits", 8, 7, 127, -128}, {"10 bits", 10, 5, 30, -6},
  };
  uint32_t seed = 900;
  for (const Case &c : cases) {
    make(B_SLICE, YUV420, c.depth, false, seed++);
    pps_.weighted_bipred_idc = 1;
    img->apply_weights = 1;
    img->luma_log2_weight_denom = img->chroma_log2_weight_denom = c.denom;
    img->wp_round_luma = img->wp_round_chroma = c.denom ? 1 << (c.denom - 1) : 0;
    for (int l = 0; l < 2; l++)
      for (int r = 0; r < kRefs; r++)
        for (int k = 0; k < 3; k++) {
          img->wp_weights[l][r][k] = c.weight_base - 3 * l + r - k;
          img->wp_offsets[l][r][k] = c.offset_base + 2 * l - r + k;
          for (int r1 = 0; r1 < kRefs; r1++)
            img->bipred_weights[l][r][r1][k] = c.weight_base + 5 * l - 2 * r + r1 - k;
        }
    const int scale = 1 << (c.depth - 8);
    auto weigh = [&](int k, int dir, int by, int bx, const int *v, int maximum) {
      const int r0 = dec_picture->ref_idx[0][by][bx], r1 = dec_picture->ref_idx[1][by][bx];
      const int denom = c.denom;
      if (dir != 2) {
        const int r = dir == 0 ? r0 : r1;
        const int rounded = denom ? (v[dir] * img->wp_weights[dir][r][k] + (1 << (denom - 1))) >> denom
                                  : v[dir] * img->wp_weights[dir][r][k];
        return clampi(rounded + img->wp_offsets[dir][r][k] * scale, 0, maximum);
      }
      const int o = (img->wp_offsets[0][r0][k] * scale + img->wp_offsets[1][r1][k] * scale + 1) >> 1;
      const int sum = img->bipred_weights[0][r0][r1][k] * v[0] + img->bipred_weights[1][r0][r1][k] * v[1];
      return clampi(((sum + (1 << denom)) >> (denom + 1)) + o, 0, maximum);
    };
    Rng rng(seed * 13u);
    for (int trial = 0; trial < 24; trial++) {
      start_mb(trial % img->PicSizeInMbs);
      random_motion(rng, 1);
      const Macroblock *mb = &img->mb_data[img->current_mb_nr];
      for (int plane = 0; plane < 3; plane++) {
        const int w = plane == 0 ? 16 : img->mb_cr_size_x, h = plane == 0 ? 16 : img->mb_cr_size_y;
        imgpel rows[16][16];
        for (int into_rows = 0; into_rows < 2; into_rows++) {
          memset(img->mb_pred, 0, sizeof(img->mb_pred));
          predict_whole(plane, into_rows ? rows : nullptr);
          for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
              const int i = plane == 0 ? x / 4 : x / (img->mb_cr_size_x / 4);
              const int j = plane == 0 ? y / 4 : y / (img->mb_cr_size_y / 4);
              const int dir = mb->part8x8_pred_dir[i / 2 + 2 * (j / 2)];
              int v[2] = {0, 0};
              if (plane == 0)
                expected_luma(x, y, v);
              else
                expected_chroma(plane - 1, x, y, v);
              const int want = weigh(plane, dir, img->block_y + j, img->block_x + i, v,
                                     plane == 0 ? img->max_sample_value : img->max_sample_value_uv);
              ASSERT_EQ(into_rows ? rows[y][x] : img->mb_pred[x][y], want)
                  << c.name << " plane " << plane << (into_rows ? " in rows " : " ") << x << "," << y << " dir " << dir;
            }
        }
      }
    }
    TearDown();
  }
}

// Samples above the maximum (an extra plane's deeper samples, a damaged reference) come out
// clipped while weights apply, even weights that change nothing, and unchanged without them:
// alike into rows, where one-list predictions are made in place, and into mb_pred; at every
// quarter-sample position (whole samples pass into the positions beside them unfiltered) and
// at every chroma fraction.
TEST_F(InterBlockTest, SamplesAboveTheMaximumAreClippedWhileWeightsApply)
{
  // 8 bits take the 16-bit paths, 12 bits the general ones; each chroma format has its own
  // weight area
  struct Case {
    int chroma_format, depth, luma_low, luma_high, chroma_low, chroma_high;
  };
  const Case cases[] = {{YUV420, 8, 200, 300, 100, 290},
                        {YUV420, 12, 3900, 4300, 3000, 4200},
                        {YUV422, 8, 200, 300, 100, 290},
                        {YUV444, 8, 200, 300, 100, 290}};
  for (const Case &c : cases) {
    make(P_SLICE, c.chroma_format, c.depth, false, 61u);
    const int fx1 = 64 / img->mb_cr_size_x, fy1 = 64 / img->mb_cr_size_y;
    img->luma_log2_weight_denom = img->chroma_log2_weight_denom = 5;
    img->wp_round_luma = img->wp_round_chroma = 16;
    for (int r = 0; r < kRefs; r++)
      for (int k = 0; k < 3; k++)
        img->wp_weights[0][r][k] = 32;
    StorablePicture *p = refs_[0][0];
    for (int y = 0; y < img->height; y++)
      for (int x = 0; x < img->width; x++)
        p->imgY[y][x] = (imgpel)(x % 2 ? c.luma_high : c.luma_low);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < img->height_cr; y++)
        for (int x = 0; x < img->width_cr; x++)
          p->imgUV[uv][y][x] = (imgpel)(x % 2 ? c.chroma_high : c.chroma_low);
    start_mb(5);
    Macroblock *mb = &img->mb_data[5];
    for (int b8 = 0; b8 < 4; b8++) {
      mb->part8x8_mode[b8] = MBMODE_16x16;
      mb->part8x8_pred_dir[b8] = 0;
    }
    for (int f = 0; f < 64; f++)
      for (int weights = 0; weights < 2; weights++) {
        img->apply_weights = weights;
        const int maximum = img->max_sample_value;
        const int cap = weights ? maximum : 1 << 14;
        const int mvx = f % 8, mvy = f / 8;
        for (int j = 0; j < 4; j++)
          for (int i = 0; i < 4; i++) {
            dec_picture->mv[0][img->block_y + j][img->block_x + i][0] = (short)mvx;
            dec_picture->mv[0][img->block_y + j][img->block_x + i][1] = (short)mvy;
            dec_picture->ref_idx[0][img->block_y + j][img->block_x + i] = 0;
          }
        for (int plane = 0; plane < 3; plane++) {
          const int w = plane == 0 ? 16 : img->mb_cr_size_x, h = plane == 0 ? 16 : img->mb_cr_size_y;
          imgpel rows[16][16];
          for (int into_rows = 0; into_rows < 2; into_rows++) {
            predict_whole(plane, into_rows ? rows : nullptr);
            for (int y = 0; y < h; y++)
              for (int x = 0; x < w; x++) {
                const int s = plane == 0 ? standard_luma(p->imgY, img->width, img->height, maximum,
                                                         4 * (img->pix_x + x) + mvx, 4 * (img->pix_y + y) + mvy)
                                         : standard_chroma(p->imgUV[plane - 1], img->width_cr, img->height_cr, fx1, fy1,
                                                           fx1 * (img->chroma_pix_x + x) + mvx,
                                                           fy1 * (img->chroma_pix_y + y) + mvy);
                ASSERT_EQ(into_rows ? rows[y][x] : img->mb_pred[x][y], std::min(s, cap))
                    << "chroma format " << c.chroma_format << ", " << c.depth << " bits, weights " << weights << " vector " << mvx << "," << mvy << " plane "
                    << plane << (into_rows ? " in rows " : " ") << x << "," << y;
              }
          }
        }
      }
    TearDown();
  }
}

// Predictions sent straight into rows of a picture equal those made into rows of 16 and then
// clipped to the plane's maximum as they are put into the picture: every partition shape, one
// list and two, without weights, with explicit weights and with bi-predictive weights of the
// implicit kind, references holding samples above the maximum, 4:2:0, 4:2:2 and 4:4:4, 8 to 14
// bits; the samples around the macroblock stay.
TEST_F(InterBlockTest, PredictionsIntoThePictureEqualThoseMadeApartAndPut)
{
  enum { NONE, EXPLICIT, IMPLICIT };
  struct Case {
    int chroma_format, depth, weights, above_maximum;
  };
  const Case cases[] = {{YUV420, 8, NONE, 0},      {YUV420, 8, EXPLICIT, 0}, {YUV420, 8, IMPLICIT, 0},
                        {YUV420, 8, NONE, 1},      {YUV420, 8, EXPLICIT, 1}, {YUV422, 8, EXPLICIT, 0},
                        {YUV422, 10, IMPLICIT, 1}, {YUV444, 8, NONE, 1},     {YUV444, 10, EXPLICIT, 0},
                        {YUV420, 12, EXPLICIT, 1}, {YUV420, 14, NONE, 1},    {YUV420, 14, IMPLICIT, 0}};
  constexpr int kStride = 37, kRows = 20, kX = 5, kY = 2;
  uint32_t seed = 70;
  for (const Case &c : cases) {
    make(B_SLICE, c.chroma_format, c.depth, false, seed++);
    Rng rng(seed * 13u);
    if (c.above_maximum) {
      // samples a damaged stream may leave from a deeper sequence: up to twice the maximum
      for (int l = 0; l < 2; l++)
        for (int r = 0; r < kRefs; r++) {
          StorablePicture *p = refs_[l][r];
          for (int y = 0; y < img->height; y++)
            for (int x = 0; x < img->width; x++)
              if (rng.range(0, 3) == 0)
                p->imgY[y][x] = (imgpel)rng.range(0, 2 * img->max_sample_value);
          for (int uv = 0; uv < 2; uv++)
            for (int y = 0; y < img->height_cr; y++)
              for (int x = 0; x < img->width_cr; x++)
                if (rng.range(0, 3) == 0)
                  p->imgUV[uv][y][x] = (imgpel)rng.range(0, 2 * img->max_sample_value_uv);
        }
    }
    img->apply_weights = c.weights != NONE;
    pps_.weighted_bipred_idc = c.weights == IMPLICIT ? 2 : 1;
    img->luma_log2_weight_denom = c.weights == IMPLICIT ? 5 : rng.range(0, 7);
    img->chroma_log2_weight_denom = c.weights == IMPLICIT ? 5 : rng.range(0, 7);
    img->wp_round_luma = img->luma_log2_weight_denom ? 1 << (img->luma_log2_weight_denom - 1) : 0;
    img->wp_round_chroma = img->chroma_log2_weight_denom ? 1 << (img->chroma_log2_weight_denom - 1) : 0;
    for (int l = 0; l < 2; l++)
      for (int r = 0; r < kRefs; r++)
        for (int k = 0; k < 3; k++) {
          img->wp_weights[l][r][k] = c.weights == IMPLICIT ? 32 : rng.range(-20, 90);
          img->wp_offsets[l][r][k] = c.weights == IMPLICIT ? 0 : rng.range(-30, 30);
          for (int r1 = 0; r1 < kRefs; r1++)
            img->bipred_weights[l][r][r1][k] = c.weights == IMPLICIT ? rng.range(-10, 74) : rng.range(-20, 90);
        }
    if (c.weights == IMPLICIT)
      // the second list's weights complete the first's to 64
      for (int r = 0; r < kRefs; r++)
        for (int r1 = 0; r1 < kRefs; r1++)
          for (int k = 0; k < 3; k++)
            img->bipred_weights[1][r][r1][k] = 64 - img->bipred_weights[0][r][r1][k];
    for (int trial = 0; trial < 40; trial++) {
      start_mb(trial % img->PicSizeInMbs);
      random_motion(rng, 1);
      for (int plane = 0; plane < 3; plane++) {
        const int w = plane == 0 ? 16 : img->mb_cr_size_x, h = plane == 0 ? 16 : img->mb_cr_size_y;
        const int bound = plane == 0 ? img->max_sample_value : img->max_sample_value_uv;
        imgpel rows[16][16];
        predict_whole(plane, rows);
        imgpel picture[kRows][kStride];
        for (int y = 0; y < kRows; y++)
          for (int x = 0; x < kStride; x++)
            picture[y][x] = (imgpel)(0xA000 + 3 * y + x);
        prepare_inter_macroblock(img);
        set_prediction_target(&picture[kY][kX], kStride);
        if (plane == 0)
          predict_inter_macroblock(img, 0);
        else
          predict_inter_chroma_macroblock(img, plane - 1);
        set_prediction_target(nullptr, 0);
        for (int y = 0; y < kRows; y++)
          for (int x = 0; x < kStride; x++) {
            const int inside = y >= kY && y < kY + h && x >= kX && x < kX + w;
            const int want = inside ? std::min((int)rows[y - kY][x - kX], bound) : 0xA000 + 3 * y + x;
            ASSERT_EQ(picture[y][x], want) << "chroma format " << c.chroma_format << ", " << c.depth << " bits, weights "
                                           << c.weights << ", above " << c.above_maximum << ", trial " << trial
                                           << ", plane " << plane << " at " << x - kX << "," << y - kY;
          }
      }
    }
    TearDown();
  }
}

}  // namespace
