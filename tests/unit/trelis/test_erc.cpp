// Concealment of lost macroblocks: the runs of lost and received macroblocks, the spatial fill
// of intra pictures (weights, walk order, the real chroma blocks of every format), the copy and
// the motion search of inter pictures (candidates, ties, chroma interpolation, the walk), the
// fallback without a reference picture, the motion records and the state's life cycle.
#include "test_macroblock_fixture.h"

#include <initializer_list>
#include <string>

#include "erc_api.h"
#include "erc_do_i.h"
#include "erc_do_p.h"
#include "image.h"

namespace {

class ErcTest : public PictureTest {
protected:
  StorablePicture *ref_ = nullptr;

  void make(int w, int h, int slice_type, int fmt = YUV420, int bitdepth_luma = 8, int bitdepth_chroma = 8)
  {
    make_picture(w, h, fmt, bitdepth_luma, bitdepth_chroma);
    img->type = slice_type;
    dec_picture->slice_type = slice_type;
    for (int l = 0; l < 6; l++)
      listX[l] = (StorablePicture **)calloc(MAX_LIST_SIZE, sizeof(StorablePicture *));
    ercInit(img->width, img->height, 1);
    ercReset(errorVar, img->PicSizeInMbs, img->PicSizeInMbs);
    erc_mean_motion = 0;
    for (int i = 0; i < img->PicSizeInMbs; i++)
      img->mb_data[i].error_flag = 0;
  }

  // A reference picture in list 0 with luma f(x, y) and chroma g(x, y).
  template <class F, class G>
  void add_reference(F f, G g)
  {
    ref_ = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    for (int y = 0; y < img->height; y++)
      for (int x = 0; x < img->width; x++)
        ref_->imgY[y][x] = (imgpel)f(x, y);
    for (int uv = 0; uv < 2 && img->width_cr > 0; uv++)
      for (int y = 0; y < img->height_cr; y++)
        for (int x = 0; x < img->width_cr; x++)
          ref_->imgUV[uv][y][x] = (imgpel)(g(x, y) + uv);
    listX[0][0] = ref_;
    listXsize[0] = 1;
  }

  void lose(std::initializer_list<int> mbs)
  {
    for (int m : mbs)
      img->mb_data[m].error_flag = 1;
  }

  // Every sample of macroblock m (luma, or plane 1 / 2) set to v.
  void fill_mb(int m, int plane, int v)
  {
    int bw = plane ? img->mb_cr_size_x : 16, bh = plane ? img->mb_cr_size_y : 16;
    int x0 = (m % img->PicWidthInMbs) * bw, y0 = (m / img->PicWidthInMbs) * bh;
    imgpel **p = plane ? dec_picture->imgUV[plane - 1] : dec_picture->imgY;
    for (int y = 0; y < bh; y++)
      for (int x = 0; x < bw; x++)
        p[y0 + y][x0 + x] = (imgpel)v;
  }
  void fill_mb_all(int m, int v)
  {
    fill_mb(m, 0, v);
    if (dec_picture->chroma_format_idc != YUV400) {
      fill_mb(m, 1, v);
      fill_mb(m, 2, v);
    }
  }
  int luma(int m, int x, int y) { return dec_picture->imgY[(m / img->PicWidthInMbs) * 16 + y][(m % img->PicWidthInMbs) * 16 + x]; }
  int chroma(int plane, int m, int x, int y)
  {
    return dec_picture->imgUV[plane - 1][(m / img->PicWidthInMbs) * img->mb_cr_size_y + y]
                                        [(m % img->PicWidthInMbs) * img->mb_cr_size_x + x];
  }

  // The received picture: the reference's luma moved left by 4 samples, so that the vector
  // (16, 0) predicts it.
  void picture_is_reference_moved(void)
  {
    for (int y = 0; y < img->height; y++)
      for (int x = 0; x < img->width; x++)
        dec_picture->imgY[y][x] = ref_->imgY[y][x + 4 < img->width ? x + 4 : img->width - 1];
  }

  // The motion record of a received macroblock as a whole (region mode below 3).
  void set_record(int m, int mode, int mvx = 0, int mvy = 0, int ref = 0)
  {
    for (int b = 0; b < 4; b++) {
      ErcObject *o = &erc_object_list[4 * m + b];
      o->region_mode = (uint8_t)mode;
      o->mv[0] = mvx, o->mv[1] = mvy, o->mv[2] = ref;
    }
  }

  void TearDown() override
  {
    ercRelease(errorVar);
    if (ref_ != nullptr)
      free_storable_picture(ref_);
    ref_ = nullptr;
    for (int l = 0; l < 6; l++) {
      free(listX[l]);
      listX[l] = nullptr;
      listXsize[l] = 0;
    }
    erc_mean_motion = 0;
    PictureTest::TearDown();
  }
};

// ---------------------------------------------------------------------------------------------
// Runs of lost and received macroblocks

TEST_F(ErcTest, PicturesAreSplitIntoRunsOfLostAndReceivedMacroblocks)
{
  struct Case {
    const char *name;
    const char *lost;   // one character per macroblock of a 4 x 2 picture
    std::vector<std::vector<int>> segments;   // first, last, corrupted
    int corrupted;
  } cases[] = {
    {"all received", "00000000", {{0, 7, 0}}, 0},
    {"first slice lost", "11100000", {{0, 2, 1}, {3, 7, 0}}, 1},
    {"alternating runs", "11001101", {{0, 1, 1}, {2, 3, 0}, {4, 5, 1}, {6, 6, 0}, {7, 7, 1}}, 3},
    {"last macroblock alone", "00000001", {{0, 6, 0}, {7, 7, 1}}, 1},
  };
  for (const Case &c : cases) {
    make(4, 2, I_SLICE);
    for (int m = 0; m < 8; m++) {
      fill_mb_all(m, 50 + m);
      img->mb_data[m].error_flag = c.lost[m] == '1';
    }
    conceal_lost_macroblocks();
    ASSERT_EQ(errorVar->current_segment, (int)c.segments.size()) << c.name;
    EXPECT_EQ(errorVar->corrupted_segment_count, c.corrupted) << c.name;
    for (size_t s = 0; s < c.segments.size(); s++) {
      EXPECT_EQ(errorVar->segments[s].first_mb, c.segments[s][0]) << c.name << " segment " << s;
      EXPECT_EQ(errorVar->segments[s].last_mb, c.segments[s][1]) << c.name << " segment " << s;
      EXPECT_EQ(errorVar->segments[s].corrupted, c.segments[s][2]) << c.name << " segment " << s;
    }
    // received macroblocks keep their samples and condition; lost ones end concealed
    for (int m = 0; m < 8; m++) {
      int want = c.lost[m] == '1' ? ERC_CONCEALED : ERC_RECEIVED;
      for (int b = 0; b < 4; b++)
        EXPECT_EQ(errorVar->yCondition[erc_luma_block_index(m, b, 64)], want) << c.name << " mb " << m;
      EXPECT_EQ(errorVar->uCondition[m], want) << c.name << " mb " << m;
      EXPECT_EQ(errorVar->vCondition[m], want) << c.name << " mb " << m;
      if (c.lost[m] == '0') {
        EXPECT_EQ(luma(m, 3, 11), 50 + m) << c.name;
        EXPECT_EQ(chroma(2, m, 7, 0), 50 + m) << c.name;
      }
    }
    TearDown();
  }
}

TEST_F(ErcTest, LumaBlocksOfAMacroblockInTheConditionArray)
{
  // 64 samples wide: 8 blocks per row, 4 macroblocks per row
  EXPECT_EQ(erc_luma_block_index(0, 0, 64), 0);
  EXPECT_EQ(erc_luma_block_index(0, 3, 64), 9);
  EXPECT_EQ(erc_luma_block_index(5, 0, 64), 18);
  EXPECT_EQ(erc_luma_block_index(5, 1, 64), 19);
  EXPECT_EQ(erc_luma_block_index(5, 2, 64), 26);
  EXPECT_EQ(erc_luma_block_index(7, 3, 64), 31);
}

// ---------------------------------------------------------------------------------------------
// State life cycle

TEST_F(ErcTest, ResetSizesTheArraysForThePicture)
{
  make(4, 2, I_SLICE);
  EXPECT_EQ(errorVar->mb_count, 8);
  EXPECT_EQ(errorVar->segment_count, 8);
  // a field picture halves the macroblocks: arrays made anew, conditions cleared
  errorVar->yCondition[0] = ERC_RECEIVED;
  ercReset(errorVar, 4, 4);
  EXPECT_EQ(errorVar->mb_count, 4);
  EXPECT_EQ(errorVar->segment_count, 4);
  EXPECT_EQ(errorVar->yCondition[0], ERC_NOT_CLASSIFIED);
  // another segment count with the same macroblocks: a new list (the old one freed, which the
  // sanitizer build checks), every segment set to the whole picture, lost
  ercReset(errorVar, 4, 2);
  EXPECT_EQ(errorVar->segment_count, 2);
  for (int s = 0; s < 2; s++) {
    EXPECT_EQ(errorVar->segments[s].first_mb, 0);
    EXPECT_EQ(errorVar->segments[s].last_mb, 3);
    EXPECT_EQ(errorVar->segments[s].corrupted, 1);
  }
  // the previous picture's luma conditions are kept aside
  errorVar->yCondition[1] = ERC_LOST;
  ercReset(errorVar, 4, 2);
  EXPECT_EQ(errorVar->prevFrameYCondition[1], ERC_LOST);
  EXPECT_EQ(errorVar->yCondition[1], ERC_NOT_CLASSIFIED);
}

TEST_F(ErcTest, ConcealmentOffOrAbsentDoesNothing)
{
  make(2, 1, I_SLICE);
  ErcPlanes planes = {dec_picture->imgY, dec_picture->imgUV[0], dec_picture->imgUV[1]};
  EXPECT_EQ(ercConcealIntraFrame(&planes, 32, 16, nullptr), 0);
  EXPECT_EQ(ercConcealInterFrame(&planes, erc_object_list, 32, 16, nullptr, YUV420), 0);
  errorVar->concealment_enabled = 0;
  EXPECT_EQ(ercConcealIntraFrame(&planes, 32, 16, errorVar), 0);
  EXPECT_EQ(ercReset(errorVar, 8, 8)->mb_count, 2);   // untouched
}

// ---------------------------------------------------------------------------------------------
// Spatial concealment

class SpatialTest : public ErcTest {
protected:
  // 3 x 3 macroblocks, the centre lost; borders: above luma 10 + column, left 100 + row,
  // below 200, right 50; chroma above 40, left 80, below 160, right 0.
  void borders(int fmt)
  {
    make(3, 3, I_SLICE, fmt);
    for (int m = 0; m < 9; m++)
      fill_mb_all(m, 0);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        dec_picture->imgY[y][16 + x] = (imgpel)(10 + x);        // macroblock 1
        dec_picture->imgY[16 + y][x] = (imgpel)(100 + y);       // macroblock 3
      }
    fill_mb(7, 0, 200);
    fill_mb(5, 0, 50);
    for (int p = 1; p <= 2; p++) {
      fill_mb(1, p, 40);
      fill_mb(3, p, 80);
      fill_mb(7, p, 160);
      fill_mb(5, p, 0);
    }
    fill_mb_all(4, 1);
    lose({4});
  }
};

TEST_F(SpatialTest, SamplesAreWeightedByClosenessToEachBorder)
{
  borders(YUV420);
  conceal_lost_macroblocks();
  // luma: weights 16 - y, 16 - x, y + 1, x + 1, 34 in all
  EXPECT_EQ(luma(4, 0, 0), 59);     // (16*10 + 16*100 + 200 + 50) / 34
  EXPECT_EQ(luma(4, 15, 0), 44);    // (16*25 + 100 + 200 + 16*50) / 34
  EXPECT_EQ(luma(4, 0, 15), 150);   // (10 + 16*115 + 16*200 + 50) / 34
  EXPECT_EQ(luma(4, 15, 15), 121);  // (25 + 115 + 16*200 + 16*50) / 34
  EXPECT_EQ(luma(4, 7, 8), 97);     // (8*17 + 9*108 + 9*200 + 8*50) / 34
  // chroma 8 x 8: weights 8 - y, 8 - x, y + 1, x + 1
  EXPECT_EQ(chroma(1, 4, 0, 0), 62);   // (8*40 + 8*80 + 160) / 18
  EXPECT_EQ(chroma(2, 4, 7, 7), 77);   // (40 + 80 + 8*160) / 18
}

TEST_F(SpatialTest, ChromaOf422And444PicturesUsesTheirOwnBlocks)
{
  for (int fmt : {YUV422, YUV444}) {
    borders(fmt);
    conceal_lost_macroblocks();
    if (fmt == YUV422) {
      // 8 x 16: the horizontal weights on the scale of the longer side, 2 (8 - x) and 2 (x + 1)
      EXPECT_EQ(chroma(1, 4, 0, 0), 59);    // (16*40 + 16*80 + 160) / 35
      EXPECT_EQ(chroma(1, 4, 7, 15), 78);   // (40 + 2*80 + 16*160) / 35
      EXPECT_EQ(chroma(2, 4, 0, 8), 86);    // (8*40 + 16*80 + 9*160 + 2*0) / 35
    } else {
      EXPECT_EQ(chroma(1, 4, 0, 0), 61);    // (16*40 + 16*80 + 160) / 34
      EXPECT_EQ(chroma(2, 4, 15, 15), 78);  // (40 + 80 + 16*160) / 34
    }
    // no received chroma sample is touched, and the whole lost block is filled
    for (int m = 0; m < 9; m++)
      for (int y = 0; y < img->mb_cr_size_y; y++)
        for (int x = 0; x < img->mb_cr_size_x; x++) {
          int want = m == 1 ? 40 : m == 3 ? 80 : m == 7 ? 160 : 0;
          if (m != 4)
            ASSERT_EQ(chroma(1, m, x, y), want) << "format " << fmt << " mb " << m;
          else
            ASSERT_GT(chroma(1, m, x, y), 1) << "format " << fmt;
        }
    TearDown();
  }
}

TEST_F(ErcTest, MacroblocksWithoutUsableNeighboursBecomeFlat)
{
  struct Case {
    int w, h, bitdepth_luma, bitdepth_chroma, flat_luma, flat_chroma;
  } cases[] = {
    {1, 1, 8, 8, 128, 128},
    {3, 2, 8, 8, 128, 128},      // a wholly lost picture ends flat
    {2, 2, 10, 10, 512, 512},
    {2, 1, 10, 8, 512, 128},     // chroma at its own depth: 512 lies outside 8-bit chroma
  };
  for (const Case &c : cases) {
    make(c.w, c.h, I_SLICE, YUV420, c.bitdepth_luma, c.bitdepth_chroma);
    for (int m = 0; m < c.w * c.h; m++) {
      fill_mb_all(m, 7);
      lose({m});
    }
    conceal_lost_macroblocks();
    for (int m = 0; m < c.w * c.h; m++) {
      EXPECT_EQ(luma(m, 0, 0), c.flat_luma);
      EXPECT_EQ(luma(m, 15, 9), c.flat_luma);
      EXPECT_EQ(chroma(1, m, 3, 7), c.flat_chroma);
      EXPECT_EQ(chroma(2, m, 0, 0), c.flat_chroma);
    }
    TearDown();
  }
}

TEST_F(ErcTest, LumaRunsAreWalkedFromTheirReceivedEndAndChromaFromBothEnds)
{
  // a run at the top of a 1 x 4 column is filled bottom up, each macroblock from the one below
  make(1, 4, I_SLICE);
  fill_mb_all(2, 200);
  fill_mb_all(3, 200);
  lose({0, 1});
  conceal_lost_macroblocks();
  EXPECT_EQ(luma(0, 5, 0), 200);
  EXPECT_EQ(luma(1, 5, 15), 200);
  TearDown();

  // a run over rows 2 to 5 of a 1 x 8 column: luma top down, U and V in the order 2, 5, 3, 4
  make(1, 8, I_SLICE);
  for (int m = 0; m < 8; m++)
    fill_mb_all(m, m < 2 ? 40 : 160);
  lose({2, 3, 4, 5});
  conceal_lost_macroblocks();
  EXPECT_EQ(luma(4, 0, 15), 40);              // rows 2, 3, 4 only have the row above
  EXPECT_EQ(luma(5, 0, 0), (16 * 40 + 160) / 17);
  EXPECT_EQ(chroma(1, 3, 0, 7), 40);          // row 3 after row 2, before row 4
  EXPECT_EQ(chroma(1, 5, 0, 0), 160);         // row 5 second, from below only
  EXPECT_EQ(chroma(2, 4, 0, 0), (8 * 40 + 160) / 9);   // row 4 last, between rows 3 and 5
  EXPECT_EQ(chroma(2, 4, 0, 7), (40 + 8 * 160) / 9);
}

TEST_F(ErcTest, MonochromePicturesConcealLumaOnly)
{
  for (int type : {I_SLICE, P_SLICE}) {
    make(2, 2, type, YUV400);
    add_reference([](int, int) { return 90; }, [](int, int) { return 0; });
    fill_mb(0, 0, 30);
    fill_mb(1, 0, 30);
    lose({2, 3});
    conceal_lost_macroblocks();
    EXPECT_EQ(luma(2, 4, 4), type == I_SLICE ? 30 : 90);
    EXPECT_EQ(luma(3, 15, 15), type == I_SLICE ? 30 : 90);
    TearDown();
  }
}

// ---------------------------------------------------------------------------------------------
// Temporal concealment

auto ref_luma = [](int x, int y) { return (7 * x + 3 * y) % 251; };
auto ref_chroma = [](int x, int y) { return (5 * x + 11 * y) % 241; };

TEST_F(ErcTest, MeanMotionBelowEightCopiesTheColocatedMacroblock)
{
  make(3, 3, P_SLICE);
  add_reference(ref_luma, ref_chroma);
  for (int m = 0; m < 9; m++)
    set_record(m, ERC_REGION_INTER, 64, 0);   // vectors that the copy ignores
  lose({4});
  erc_mean_motion = 7 * 9 + 8;   // 71 / 9 = 7
  conceal_lost_macroblocks();
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      ASSERT_EQ(luma(4, x, y), ref_luma(16 + x, 16 + y));
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      ASSERT_EQ(chroma(1, 4, x, y), ref_chroma(8 + x, 8 + y));
      ASSERT_EQ(chroma(2, 4, x, y), ref_chroma(8 + x, 8 + y) + 1);
    }
  EXPECT_EQ(erc_object_list[16].region_mode, ERC_REGION_COPY);
  EXPECT_EQ(erc_object_list[16].pixel_x, 16);
  EXPECT_EQ(erc_object_list[16].pixel_y, 16);
}

TEST_F(ErcTest, MeanMotionEightSearchesTheNeighboursVectors)
{
  make(3, 3, P_SLICE);
  add_reference(ref_luma, ref_chroma);
  picture_is_reference_moved();
  for (int m = 0; m < 9; m++)
    set_record(m, ERC_REGION_INTER, 16, 0);
  lose({4});
  erc_mean_motion = 8 * 9;
  conceal_lost_macroblocks();
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      ASSERT_EQ(luma(4, x, y), ref_luma(20 + x, 16 + y));
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      ASSERT_EQ(chroma(2, 4, x, y), ref_chroma(10 + x, 8 + y) + 1);   // 2 chroma samples
  EXPECT_EQ(erc_object_list[16].region_mode, ERC_REGION_INTER);
  EXPECT_EQ(erc_object_list[16].mv[0], 16);
  EXPECT_EQ(erc_object_list[16].mv[1], 0);
  EXPECT_EQ(errorVar->yCondition[erc_luma_block_index(4, 3, 48)], ERC_CONCEALED);
}

TEST_F(ErcTest, ChromaPredictionInterpolatesBetweenFourSamples)
{
  make(2, 2, P_SLICE, YUV420);
  add_reference(ref_luma, [](int x, int y) { return 4 * x + 64 * y; });
  std::vector<imgpel> pred(256 + 2 * 64);
  const int vector[3] = {6, 2, 0};   // 3/4 and 1/4 of a chroma sample
  ercPredictMbForVector(img, vector, 16, 16, pred.data());
  // U sample (1, 2) of macroblock 3: i1 = 9 * 8 + 6, j1 = 10 * 8 + 2; ax 6, ay 2
  auto q = [](int x, int y) { return 4 * x + 64 * y; };
  int want = (2 * 6 * q(9, 10) + 6 * 6 * q(10, 10) + 2 * 2 * q(9, 11) + 6 * 2 * q(10, 11) + 32) / 64;
  EXPECT_EQ(pred[256 + 2 * 8 + 1], want);
  // past the picture edge the positions are clipped
  const int far[3] = {400, -400, 0};
  ercPredictMbForVector(img, far, 16, 0, pred.data());
  EXPECT_EQ(pred[256 + 64 + 0], q(15, 0) + 1);
  TearDown();

  // 4:2:2: eighth samples across, quarter samples down
  make(2, 2, P_SLICE, YUV422);
  add_reference(ref_luma, [](int x, int y) { return 4 * x + 8 * y; });
  std::vector<imgpel> pred422(256 + 2 * 128);
  const int v422[3] = {8, 1, 0};   // one sample across, a quarter down
  ercPredictMbForVector(img, v422, 0, 0, pred422.data());
  EXPECT_EQ(pred422[256 + 3 * 8 + 2], (3 * (4 * 3 + 8 * 3) + (4 * 3 + 8 * 4) + 2) / 4);
}

TEST_F(ErcTest, EqualMeasuresKeepTheDirectionTriedFirst)
{
  make(3, 3, P_SLICE);
  add_reference([](int, int) { return 100; }, [](int, int) { return 100; });
  for (int m = 0; m < 9; m++)
    fill_mb_all(m, 100);
  set_record(1, ERC_REGION_INTER, 4, 0);    // up
  set_record(3, ERC_REGION_INTER, 8, 0);    // left
  set_record(5, ERC_REGION_INTER, 12, 0);   // right
  set_record(7, ERC_REGION_INTER, 20, 0);   // down
  lose({4});
  erc_mean_motion = 100 * 9;
  conceal_lost_macroblocks();
  EXPECT_EQ(erc_object_list[16].mv[0], 4);
  EXPECT_EQ(erc_object_list[16].region_mode, ERC_REGION_INTER);
}

TEST_F(ErcTest, PerBlockNeighboursGiveTwoCandidatesAndIntraOnesNone)
{
  make(3, 3, P_SLICE);
  add_reference(ref_luma, ref_chroma);
  picture_is_reference_moved();
  for (int m = 0; m < 9; m++)
    set_record(m, ERC_REGION_INTRA);
  // above: per 8x8 block, its bottom blocks 2 (a poor vector) and 3 (the right one)
  set_record(1, ERC_REGION_INTER_8x8, -16, 8);
  erc_object_list[4 * 1 + 3].mv[0] = 16;
  erc_object_list[4 * 1 + 3].mv[1] = 0;
  lose({4});
  erc_mean_motion = 8 * 9;
  conceal_lost_macroblocks();
  EXPECT_EQ(erc_object_list[16].mv[0], 16);
  EXPECT_EQ(erc_object_list[16].mv[1], 0);
  EXPECT_EQ(luma(4, 3, 3), ref_luma(23, 19));
  TearDown();

  // only intra neighbours: the zero vector from reference 0
  make(3, 3, P_SLICE);
  add_reference(ref_luma, ref_chroma);
  for (int m = 0; m < 9; m++)
    set_record(m, ERC_REGION_INTRA);
  set_record(1, ERC_REGION_INTER_8x8, 16, 0);
  erc_object_list[4 * 1 + 2].region_mode = ERC_REGION_INTRA_8x8;   // one intra block: no candidate
  lose({4});
  erc_mean_motion = 8 * 9;
  conceal_lost_macroblocks();
  EXPECT_EQ(erc_object_list[16].region_mode, ERC_REGION_COPY);
  EXPECT_EQ(erc_object_list[16].mv[0], 0);
  EXPECT_EQ(luma(4, 9, 2), ref_luma(25, 18));
}

TEST_F(ErcTest, ConcealedMacroblocksLendTheirVectorsInTheSecondPass)
{
  // 3 x 2: the left column lost; macroblock 1 received with vector (16, 0), 4 intra
  make(3, 2, P_SLICE);
  add_reference(ref_luma, ref_chroma);
  picture_is_reference_moved();
  for (int m = 0; m < 6; m++)
    set_record(m, ERC_REGION_INTRA);
  set_record(1, ERC_REGION_INTER, 16, 0);
  lose({0, 3});
  erc_mean_motion = 8 * 6;
  conceal_lost_macroblocks();
  EXPECT_EQ(erc_object_list[0].mv[0], 16);    // from macroblock 1 in the first pass
  EXPECT_EQ(erc_object_list[12].mv[0], 16);   // from concealed macroblock 0 in the second
  EXPECT_EQ(erc_object_list[12].region_mode, ERC_REGION_INTER);
  EXPECT_EQ(luma(3, 0, 0), ref_luma(4, 16));
}

TEST_F(ErcTest, ColumnsAreVisitedFromBothEdgesAndRunsFromBothEnds)
{
  for (int C : {4, 5})
    for (int k = 0; k < C; k++)
      EXPECT_EQ(erc_column_of_visit(k, C), (C == 4 ? std::vector<int>{0, 3, 1, 2} : std::vector<int>{0, 4, 1, 3, 2})[k]);

  // The order shows in the fill without a reference picture (each macroblock from the
  // neighbours usable at its turn). 5 x 1 with column 2 received: 0 and 4 come before 1 and 3,
  // so both edges have no usable neighbour.
  make(5, 1, P_SLICE);
  fill_mb_all(2, 200);
  lose({0, 1, 3, 4});
  testing::internal::CaptureStdout();
  conceal_lost_macroblocks();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("warning: no reference picture in list 0"), std::string::npos) << out;
  EXPECT_EQ(luma(0, 8, 8), 128);
  EXPECT_EQ(luma(4, 8, 8), 128);
  EXPECT_EQ(luma(1, 0, 0), (16 * 128 + 200) / 17);
  EXPECT_EQ(luma(3, 15, 0), (200 + 16 * 128) / 17);
  TearDown();

  // 4 x 1 with column 1 received: 0, 3, then 2 between 1 and 3
  make(4, 1, P_SLICE);
  fill_mb_all(1, 200);
  lose({0, 2, 3});
  testing::internal::CaptureStdout();
  conceal_lost_macroblocks();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(luma(0, 0, 0), 200);
  EXPECT_EQ(luma(3, 0, 0), 128);
  EXPECT_EQ(luma(2, 0, 0), (16 * 200 + 128) / 17);
  TearDown();

  // a run over rows 2 to 5 is concealed in the order 2, 5, 3, 4
  make(1, 8, P_SLICE);
  for (int m = 0; m < 8; m++)
    fill_mb_all(m, m < 2 ? 40 : 160);
  lose({2, 3, 4, 5});
  testing::internal::CaptureStdout();
  conceal_lost_macroblocks();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(luma(3, 0, 15), 40);
  EXPECT_EQ(luma(5, 0, 0), 160);
  EXPECT_EQ(luma(4, 0, 0), (16 * 40 + 160) / 17);
  EXPECT_EQ(luma(4, 0, 15), (40 + 16 * 160) / 17);
}

TEST_F(ErcTest, NoPictureIsReadThatListZeroDoesNotHold)
{
  // list 0 emptied by a last I slice: its entry still names a picture, which is not read
  make(3, 3, P_SLICE);
  add_reference([](int, int) { return 77; }, [](int, int) { return 77; });
  listXsize[0] = 0;
  for (int m = 0; m < 9; m++) {
    fill_mb_all(m, 100);
    set_record(m, ERC_REGION_INTER, 16, 0);
  }
  lose({4});
  for (int mean : {0, 8 * 9}) {
    erc_mean_motion = mean;
    fill_mb_all(4, 1);
    errorVar = ercReset(errorVar, 9, 9);
    testing::internal::CaptureStdout();
    conceal_lost_macroblocks();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("filled from their neighbours"), std::string::npos);
    EXPECT_EQ(luma(4, 5, 5), 100);
    EXPECT_EQ(chroma(1, 4, 5, 5), 100);
  }
  TearDown();

  // a candidate whose reference index names no picture of list 0 is not tried
  make(3, 3, P_SLICE);
  add_reference(ref_luma, ref_chroma);
  for (int m = 0; m < 9; m++)
    set_record(m, ERC_REGION_INTER, 16, 0, 3);
  lose({4});
  erc_mean_motion = 8 * 9;
  testing::internal::CaptureStdout();
  conceal_lost_macroblocks();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(erc_object_list[16].mv[0], 0);
  EXPECT_EQ(erc_object_list[16].region_mode, ERC_REGION_COPY);
  EXPECT_EQ(luma(4, 2, 2), ref_luma(18, 18));
}

// ---------------------------------------------------------------------------------------------
// Motion records

TEST_F(ErcTest, DecodedMacroblocksRecordTheirMotionPerBlock)
{
  make(2, 1, P_SLICE);
  auto set_mv = [&](int list, int bx, int by, int ref, int x, int y) {
    dec_picture->ref_idx[list][by][bx] = (signed char)ref;
    dec_picture->mv[list][by][bx][0] = (short)x;
    dec_picture->mv[list][by][bx][1] = (short)y;
  };
  // macroblock 0: P 8x8, block 0 in 4x4 sub-blocks (averaged), the others 8x8
  Macroblock *mb = &img->mb_data[0];
  mb->mb_type = 8;
  mb->part8x8_mode[0] = 7;
  mb->part8x8_mode[1] = mb->part8x8_mode[2] = mb->part8x8_mode[3] = 4;
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++)
      set_mv(0, bx, by, 1, 10 * bx, by);
  set_mv(0, 0, 0, 1, -2, 3);
  set_mv(0, 1, 0, 1, -2, 3);
  set_mv(0, 0, 1, 1, -2, 3);
  set_mv(0, 1, 1, 1, -1, 2);
  img->current_mb_nr = 0;
  ercRecordMbMotion(img, inp);
  EXPECT_EQ(erc_object_list[0].region_mode, ERC_REGION_INTER_8x8);
  EXPECT_EQ(erc_object_list[0].mv[0], -1);   // (-7 + 2) / 4 toward zero
  EXPECT_EQ(erc_object_list[0].mv[1], 3);    // (11 + 2) / 4
  EXPECT_EQ(erc_object_list[0].mv[2], 1);
  EXPECT_EQ(erc_object_list[1].mv[0], 20);   // block 1: its top-left 4x4 block (column 2)
  EXPECT_EQ(erc_object_list[3].mv[1], 2);
  int sum = (1 + 3) + (20 + 0) + (0 + 2) + (20 + 2);

  // macroblock 1: Intra_16x16, recorded with no motion
  img->mb_data[1].mb_type = 10;
  img->current_mb_nr = 1;
  ercRecordMbMotion(img, inp);
  EXPECT_EQ(erc_object_list[4].region_mode, ERC_REGION_INTRA);
  EXPECT_EQ(erc_object_list[4].mv[0], 0);
  EXPECT_EQ(erc_mean_motion, sum);

  // B slice: list 1 where list 0 has no reference
  img->type = B_SLICE;
  img->mb_data[1].mb_type = 1;
  for (int b = 0; b < 4; b++)
    img->mb_data[1].part8x8_mode[b] = 1;
  for (int by = 0; by < 4; by++)
    for (int bx = 4; bx < 8; bx++) {
      set_mv(0, bx, by, -1, 99, 99);
      set_mv(1, bx, by, 0, -5, 6);
    }
  ercRecordMbMotion(img, inp);
  EXPECT_EQ(erc_object_list[4].region_mode, ERC_REGION_INTER_8x8);
  EXPECT_EQ(erc_object_list[5].mv[0], -4);   // (-20 + 2) / 4 toward zero
  EXPECT_EQ(erc_object_list[5].mv[1], 6);
  EXPECT_EQ(erc_object_list[5].mv[2], 0);
  EXPECT_EQ(erc_mean_motion, sum + 4 * 10);
}

// The record of lost syntax element kinds: each mark takes the kinds that depend on it along,
// and nothing else; a new picture starts with none lost.
TEST(LostElements, MarksCarryTheirDependants)
{
  struct Case {
    int kind;
    std::initializer_list<int> lost, kept;
  };
  const Case cases[] = {
      {SE_HEADER, {SE_HEADER, SE_PTYPE, SE_MBTYPE, SE_LUM_AC_INTER, SE_EOS, SE_TRANSFORM_SIZE_FLAG}, {}},
      {SE_PTYPE, {SE_PTYPE, SE_BFRAME}, {SE_HEADER, SE_MBTYPE, SE_CBP_INTER, SE_LUM_DC_INTER, SE_LUM_AC_INTRA}},
      {SE_MBTYPE,
       {SE_MBTYPE, SE_REFFRAME, SE_INTRAPREDMODE, SE_MVD, SE_CBP_INTRA, SE_CHR_AC_INTRA, SE_CBP_INTER,
        SE_CHR_DC_INTER, SE_DELTA_QUANT_INTER, SE_BFRAME, SE_TRANSFORM_SIZE_FLAG},
       {SE_HEADER, SE_PTYPE, SE_EOS}},
      {SE_CBP_INTRA,
       {SE_CBP_INTRA, SE_LUM_DC_INTRA, SE_CHR_DC_INTRA, SE_LUM_AC_INTRA, SE_CHR_AC_INTRA, SE_DELTA_QUANT_INTRA},
       {SE_MBTYPE, SE_CBP_INTER, SE_LUM_DC_INTER, SE_LUM_AC_INTER, SE_DELTA_QUANT_INTER}},
      {SE_CBP_INTER,
       {SE_CBP_INTER, SE_LUM_DC_INTER, SE_CHR_DC_INTER, SE_LUM_AC_INTER, SE_CHR_AC_INTER, SE_DELTA_QUANT_INTER},
       {SE_CBP_INTRA, SE_LUM_DC_INTRA, SE_CHR_AC_INTRA, SE_DELTA_QUANT_INTRA}},
      {SE_LUM_AC_INTER, {SE_LUM_AC_INTER}, {SE_LUM_DC_INTER, SE_CHR_AC_INTER, SE_CBP_INTER}},
  };
  for (const Case &c : cases) {
    lost_elements_clear();
    lost_element_mark(c.kind);
    for (int k : c.lost)
      EXPECT_TRUE(lost_element_is_lost(k)) << "mark " << c.kind << ", kind " << k;
    for (int k : c.kept)
      EXPECT_FALSE(lost_element_is_lost(k)) << "mark " << c.kind << ", kind " << k;
  }
  // Marks add up, kinds outside the table are never lost, and clearing forgets them all.
  lost_elements_clear();
  lost_element_mark(SE_PTYPE);
  lost_element_mark(SE_CBP_INTRA);
  lost_element_mark(-1);
  lost_element_mark(SE_MAX_ELEMENTS);
  EXPECT_TRUE(lost_element_is_lost(SE_BFRAME));
  EXPECT_TRUE(lost_element_is_lost(SE_LUM_DC_INTRA));
  EXPECT_FALSE(lost_element_is_lost(SE_LUM_DC_INTER));
  EXPECT_FALSE(lost_element_is_lost(-1));
  EXPECT_FALSE(lost_element_is_lost(SE_MAX_ELEMENTS));
  lost_elements_clear();
  for (int k = 0; k < SE_MAX_ELEMENTS; k++)
    EXPECT_FALSE(lost_element_is_lost(k)) << k;
}

}   // namespace
