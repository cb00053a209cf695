// The motion of whole macroblocks (spatial direct, P_Skip, partitions as wide as the
// macroblock) against a model that follows the standard's formulas block by block: random
// neighbour motion, slices that take neighbours away, picture edges, still and moving
// co-located blocks (alike over each 8x8 block, as the 8x8 inference gives, or not), a
// long-term first picture of list 1, extreme vectors.
#include "test_macroblock_fixture.h"

#include "../test_rng.h"
#include "colocated.h"
#include "motion.h"

namespace {

class WholeMbMotionTest : public PictureTest {
protected:
  static const int W = 3, H = 3;   // macroblocks
  StorablePicture *refs_[2][3] = {};

  void SetUp() override
  {
    PictureTest::SetUp();
    make_picture(W, H);
    make_lists();
    for (int l = 0; l < 2; l++) {
      for (int k = 0; k < 3; k++) {
        refs_[l][k] = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
        refs_[l][k]->used_for_reference = 1;
        refs_[l][k]->poc = 2 * (3 * l + k + 1);
        listX[l][k] = refs_[l][k];
        dec_picture->ref_pic_num[0][l][k] = 1000 + 10 * l + k;
      }
      listXsize[l] = 3;
    }
    img->num_ref_idx_active[0] = img->num_ref_idx_active[1] = 3;
    Co_located = alloc_colocated(img->width, img->height, 0);
  }

  void TearDown() override
  {
    for (auto &list : refs_)
      for (auto &r : list) {
        if (r != nullptr)
          free_storable_picture(r);
        r = nullptr;
      }
    free_lists_and_colocated();
    PictureTest::TearDown();
  }

  int random_vector(Rng &rng)
  {
    switch (rng.range(0, 7)) {
    case 0: return -32768;
    case 1: return 32767;
    case 2: return rng.range(-2048, 2047);
    default: return rng.range(-1, 1);
    }
  }

  // Random motion in both lists of every block, random slices (neighbours of another slice are
  // not available), random co-located movement; a long-term list-1 picture now and then.
  void randomise(Rng &rng)
  {
    for (int l = 0; l < 2; l++)
      for (int y = 0; y < 4 * H; y++)
        for (int x = 0; x < 4 * W; x++) {
          dec_picture->ref_idx[l][y][x] = (signed char)rng.range(-1, 2);
          dec_picture->mv[l][y][x][0] = (short)random_vector(rng);
          dec_picture->mv[l][y][x][1] = (short)random_vector(rng);
          dec_picture->ref_pic_id[l][y][x] = 7;
        }
    const int slices = rng.range(0, 2);
    for (int k = 0; k < W * H; k++)
      img->mb_data[k].slice_nr = slices == 0 ? 0 : slices == 1 ? (k >= 4) : rng.range(0, 1);
    const int per_8x8 = rng.range(0, 1);
    for (int y = 0; y < 4 * H; y++)
      for (int x = 0; x < 4 * W; x++)
        Co_located->moving_block[y][x] =
            per_8x8 && (x & 1 || y & 1) ? Co_located->moving_block[y & ~1][x & ~1] : (byte)rng.range(0, 1);
    refs_[1][0]->is_long_term = rng.range(0, 3) == 0;
  }

  struct Nb {
    int available, ref, mv[2];
  };

  // Neighbour (xN, yN) of the current macroblock's first block in list l.
  Nb neighbour(int l, int xN, int yN)
  {
    NeighbourPosition p;
    get_neighbour_4x4_luma(img->current_mb_nr, 0, 0, xN, yN, &p);
    Nb n = {p.available, -1, {0, 0}};
    if (p.available) {
      n.ref = dec_picture->ref_idx[l][p.pos_y][p.pos_x];
      n.mv[0] = dec_picture->mv[l][p.pos_y][p.pos_x][0];
      n.mv[1] = dec_picture->mv[l][p.pos_y][p.pos_x][1];
    }
    return n;
  }

  // A, B and C (D where C is not available) of the 16x16 partition.
  void neighbours(int l, Nb nb[3])
  {
    nb[0] = neighbour(l, -1, 0);
    nb[1] = neighbour(l, 0, -1);
    nb[2] = neighbour(l, 16, -1);
    if (!nb[2].available)
      nb[2] = neighbour(l, -1, -1);
  }

  static int median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

  // The 16x16 predictor of reference ref in list l: with only A there, B and C take its
  // motion; one neighbour of that reference gives its vector, else the median.
  void model_predictor(int l, int ref, int pmv[2])
  {
    Nb nb[3];
    neighbours(l, nb);
    if (!nb[1].available && !nb[2].available && nb[0].available)
      nb[1] = nb[2] = nb[0];
    int matching = 0, which = 0;
    for (int k = 0; k < 3; k++)
      if (nb[k].ref == ref) {
        matching++;
        which = k;
      }
    for (int c = 0; c < 2; c++)
      pmv[c] = matching == 1 ? nb[which].mv[c] : median(nb[0].mv[c], nb[1].mv[c], nb[2].mv[c]);
  }

  static int min_positive(int a, int b) { return a >= 0 && b >= 0 ? std::min(a, b) : std::max(a, b); }

  struct Record {
    int ref, mv[2];
    int64 id;
  };
  Record expected_[2][4][4];

  // Spatial direct motion of every block of the current macroblock.
  void model_spatial(int refs[2], int pmv[2][2])
  {
    for (int l = 0; l < 2; l++) {
      Nb nb[3];
      neighbours(l, nb);
      refs[l] = min_positive(nb[0].ref, min_positive(nb[1].ref, nb[2].ref));
      pmv[l][0] = pmv[l][1] = 0;
      if (refs[l] >= 0)
        model_predictor(l, refs[l], pmv[l]);
    }
    const bool none = refs[0] < 0 && refs[1] < 0;
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int col_zero =
            !Co_located->moving_block[img->block_y + j][img->block_x + i] && !refs_[1][0]->is_long_term;
        for (int l = 0; l < 2; l++) {
          Record &e = expected_[l][j][i];
          e.ref = none ? 0 : refs[l];
          const bool zero = none || refs[l] < 0 || (refs[l] == 0 && col_zero);
          e.mv[0] = zero ? 0 : pmv[l][0];
          e.mv[1] = zero ? 0 : pmv[l][1];
          e.id = e.ref < 0 ? INT64_MIN : dec_picture->ref_pic_num[0][l][e.ref];
        }
      }
  }

  // P_Skip: a zero vector without A or B or with either still at index 0, else the predictor.
  void model_p_skip()
  {
    const Nb a = neighbour(0, -1, 0), b = neighbour(0, 0, -1);
    int pmv[2] = {0, 0};
    const bool zero = !a.available || !b.available || (a.ref == 0 && a.mv[0] == 0 && a.mv[1] == 0) ||
                      (b.ref == 0 && b.mv[0] == 0 && b.mv[1] == 0);
    if (!zero)
      model_predictor(0, 0, pmv);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        expected_[0][j][i] = {0, {pmv[0], pmv[1]}, dec_picture->ref_pic_num[0][0][0]};
        const int bx = img->block_x + i, by = img->block_y + j;
        expected_[1][j][i] = {dec_picture->ref_idx[1][by][bx],
                              {dec_picture->mv[1][by][bx][0], dec_picture->mv[1][by][bx][1]},
                              dec_picture->ref_pic_id[1][by][bx]};
      }
  }

  // The current macroblock's records against expected_; the number of differing blocks.
  int compare(const char *what, int trial)
  {
    int bad = 0;
    for (int l = 0; l < 2; l++)
      for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
          const int bx = img->block_x + i, by = img->block_y + j;
          const Record &e = expected_[l][j][i];
          if (dec_picture->ref_idx[l][by][bx] != e.ref || dec_picture->mv[l][by][bx][0] != e.mv[0] ||
              dec_picture->mv[l][by][bx][1] != e.mv[1] || dec_picture->ref_pic_id[l][by][bx] != e.id) {
            if (bad++ == 0)
              ADD_FAILURE() << what << " trial " << trial << " mb " << img->current_mb_nr << " list " << l
                            << " block " << i << "," << j << ": ref " << (int)dec_picture->ref_idx[l][by][bx]
                            << " mv " << dec_picture->mv[l][by][bx][0] << "," << dec_picture->mv[l][by][bx][1]
                            << ", expected ref " << e.ref << " mv " << e.mv[0] << "," << e.mv[1];
          }
        }
    return bad;
  }
};

TEST_F(WholeMbMotionTest, SpatialDirectAsTheModelBlockByBlock)
{
  img->type = B_SLICE;
  img->direct_spatial_mv_pred_flag = 1;
  Rng rng(20261228);
  int failures = 0;
  int outcomes[3] = {0, 0, 0};   // both lists, one list, neither from the neighbours
  for (int trial = 0; trial < 400 && failures < 3; trial++) {
    for (int mb = 0; mb < W * H; mb++) {
      randomise(rng);   // afresh: each derivation writes records that later macroblocks see
      start_mb(mb);
      int refs[2], pmv[2][2];
      model_spatial(refs, pmv);
      outcomes[(refs[0] < 0) + (refs[1] < 0)]++;
      DirectSpatialRefs d;
      memset(&d, 0x5a, sizeof d);
      derive_direct_spatial_refs(img, &d);
      for (int l = 0; l < 2; l++) {
        EXPECT_EQ(d.ref[l], refs[l]) << "trial " << trial << " mb " << mb << " list " << l;
        if (refs[l] >= 0) {
          EXPECT_TRUE(d.pmv[l][0] == pmv[l][0] && d.pmv[l][1] == pmv[l][1])
              << "trial " << trial << " mb " << mb << " list " << l;
        }
      }
      // in the order a decoder meets them: 8x8 block by 8x8 block
      for (int k = 0; k < 16; k++)
        derive_direct_motion_4x4(img, 2 * ((k >> 2) & 1) + (k & 1), 2 * (k >> 3) + ((k >> 1) & 1), &d);
      failures += compare("spatial direct", trial) != 0;
    }
  }
  EXPECT_EQ(failures, 0);
  for (int k = 0; k < 3; k++)
    EXPECT_GT(outcomes[k], 0) << "outcome " << k << " never met";
}

TEST_F(WholeMbMotionTest, PSkipAsTheModel)
{
  img->type = P_SLICE;
  Rng rng(1228);
  int failures = 0, zero = 0, moving = 0;
  for (int trial = 0; trial < 400 && failures < 3; trial++) {
    for (int mb = 0; mb < W * H; mb++) {
      randomise(rng);   // afresh: each derivation writes records that later macroblocks see
      start_mb(mb);
      model_p_skip();
      (expected_[0][0][0].mv[0] | expected_[0][0][0].mv[1]) ? moving++ : zero++;
      set_p_skip_motion(img);
      failures += compare("P_Skip", trial) != 0;
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(zero, 0);
  EXPECT_GT(moving, 0);
}

// The 16x16 predictor the readers use against the model, for every reference index.
TEST_F(WholeMbMotionTest, SixteenBySixteenPredictorAsTheModel)
{
  img->type = B_SLICE;
  Rng rng(5);
  int failures = 0;
  for (int trial = 0; trial < 200 && failures < 3; trial++) {
    for (int mb = 0; mb < W * H; mb++) {
      randomise(rng);   // afresh: each derivation writes records that later macroblocks see
      start_mb(mb);
      for (int l = 0; l < 2; l++)
        for (int ref = 0; ref < 3; ref++) {
          int pmv[2];
          model_predictor(l, ref, pmv);
          short px, py;
          predict_motion_vector(img, &px, &py, (signed char)ref, l, dec_picture->ref_idx, dec_picture->mv, 0, 0, 16,
                                16);
          if (px != pmv[0] || py != pmv[1])
            failures++;
        }
    }
  }
  EXPECT_EQ(failures, 0);
}

// The identifiers read_motion_info writes with the reference indices: rows of one index and
// rows of two, in every partition shape of a P macroblock with three references.
TEST_F(WholeMbMotionTest, ReadReferenceIdentifiersFollowTheIndices)
{
  struct Case {
    int mb_type, sub_mode, refs[4];
  };
  const Case cases[] = {
      {MBMODE_16x16, MBMODE_16x16, {2}},       {MBMODE_16x8, MBMODE_16x8, {1, 2}},
      {MBMODE_16x8, MBMODE_16x8, {0, 0}},      {MBMODE_8x16, MBMODE_8x16, {2, 0}},
      {MBMODE_8x16, MBMODE_8x16, {1, 1}},      {MBMODE_8x8, 4, {0, 2, 1, 0}},
      {MBMODE_8x8, 4, {2, 2, 2, 2}},
  };
  img->type = P_SLICE;
  img->ref_idx_all_zero = 0;
  for (const Case &c : cases) {
    start_mb(4);
    Macroblock *mb = &img->mb_data[4];
    mb->mb_type = c.mb_type;
    for (int k = 0; k < 4; k++) {
      mb->part8x8_mode[k] = c.sub_mode;
      mb->part8x8_pred_dir[k] = 0;
    }
    const int parts = c.mb_type == MBMODE_16x16 ? 1 : c.mb_type == MBMODE_8x8 ? 4 : 2;
    Bits bits;
    for (int k = 0; k < parts; k++)
      bits.ue(c.refs[k]);
    for (int k = 0; k < parts; k++)
      bits.se(k + 1).se(-k);
    set_bits(bits.trailing());
    clear_mb_motion_and_modes(img);
    read_motion_info(img, inp);
    for (int l = 0; l < 2; l++)
      for (int y = img->block_y; y < img->block_y + 4; y++)
        for (int x = img->block_x; x < img->block_x + 4; x++) {
          const int r = dec_picture->ref_idx[l][y][x];
          const int j = y - img->block_y, i = x - img->block_x;
          const int part = c.mb_type == MBMODE_16x8 ? j / 2 : c.mb_type == MBMODE_8x16 ? i / 2
                           : c.mb_type == MBMODE_8x8 ? 2 * (j / 2) + i / 2 : 0;
          EXPECT_EQ(r, l == 0 ? c.refs[part] : -1) << "type " << c.mb_type << " block " << i << "," << j;
          EXPECT_EQ(dec_picture->ref_pic_id[l][y][x], r < 0 ? INT64_MIN : dec_picture->ref_pic_num[0][l][r])
              << "type " << c.mb_type << " list " << l << " block " << i << "," << j;
        }
  }
}

} // namespace
