// Slice group maps of the encoder: the map of every map type on small pictures, the macroblock
// map of frames, fields and MBAFF frames, the walk of the slice loop through a group, and the
// refusals of maps that do not fit the picture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../slice_group_map_cases.h"
#include "fmo.h"
#include "global.h"
#include "parsetcommon.h"

namespace {

class FmoTest : public testing::Test {
 protected:
  ImageState saved_img;
  PictureParameterSet pps{};
  SequenceParameterSet sps{};
  std::vector<byte> ids;

  void SetUp() override
  {
    saved_img = *img;
    sps.frame_mbs_only_flag = 1;
    img->structure = FRAME;
    img->slice_group_change_cycle = 1;
  }
  void TearDown() override
  {
    fmo_free();
    *img = saved_img;
  }
  // A frame of width x height map units; with fields each unit is a macroblock pair.
  void picture(int width, int height_in_units)
  {
    img->PicWidthInMbs = width;
    img->PicHeightInMapUnits = height_in_units;
    img->PicSizeInMbs = width * height_in_units;
  }
  void groups(int type, int groups_minus1)
  {
    pps.num_slice_groups_minus1 = groups_minus1;
    pps.slice_group_map_type = type;
  }
  // The groups of all macroblocks, row by row.
  std::string map()
  {
    fmo_init(img, &pps, &sps);
    std::string s;
    for (int mb = 0; mb < img->PicSizeInMbs; mb++) {
      if (mb > 0 && mb % img->PicWidthInMbs == 0)
        s += '/';
      s += (char)('0' + fmo_slice_group_of_mb(mb));
    }
    return s;
  }
};

}  // namespace

TEST_F(FmoTest, OneGroupIsThePictureInAddressOrder)
{
  picture(11, 9);
  groups(0, 0);
  fmo_init(img, &pps, &sps);
  fmo_start_picture();
  EXPECT_EQ(fmo_first_mb_in_group(0), 0);
  EXPECT_EQ(fmo_last_mb_in_group(0), 98);
  for (int mb = 0; mb < 98; mb++)
    ASSERT_EQ(fmo_next_mb_in_group(mb), mb + 1);
  EXPECT_EQ(fmo_next_mb_in_group(98), -1);
  EXPECT_EQ(fmo_prev_mb_in_group(0), -1);
  EXPECT_EQ(fmo_prev_mb_in_group(50), 49);
  for (int g = 1; g < 8; g++) {
    EXPECT_TRUE(fmo_group_completely_coded(g)) << g;
    EXPECT_EQ(fmo_last_mb_in_group(g), -1) << g;
  }
}

TEST_F(FmoTest, MapTypesOnSmallPictures)
{
  for (const SliceGroupMapCase &c : slice_group_map_cases()) {
    SCOPED_TRACE(c.name);
    pps = PictureParameterSet{};
    picture(c.width, c.height);
    groups(c.type, c.groups_minus1);
    pps.slice_group_change_direction_flag = c.flag;
    pps.slice_group_change_rate_minus1 = c.rate_minus1;
    img->slice_group_change_cycle = c.cycle;
    for (size_t i = 0; i < c.a.size(); i++)
      pps.run_length_minus1[i] = pps.top_left[i] = c.a[i];
    for (size_t i = 0; i < c.b.size(); i++)
      pps.bottom_right[i] = c.b[i];
    EXPECT_EQ(map(), c.expected);
  }
}

// The edge cases on QCIF: type 1 on 11 columns, types 4 and 5 with 10 units in group 0, type 3
// with the whole picture in group 0.
TEST_F(FmoTest, QcifEdgeCases)
{
  picture(11, 9);
  groups(1, 1);
  std::string m = map();
  EXPECT_EQ(m.substr(0, 24), "01010101010/10101010101/");

  groups(4, 1);
  pps.slice_group_change_rate_minus1 = 9;
  m = map();
  EXPECT_EQ(m.substr(0, 12), "00000000001/");
  EXPECT_EQ(m.find('0', 12), std::string::npos);

  groups(5, 1);
  fmo_init(img, &pps, &sps);
  for (int mb = 0; mb < 99; mb++) {
    const int column_order = (mb % 11) * 9 + mb / 11;
    ASSERT_EQ(fmo_slice_group_of_mb(mb), column_order < 10 ? 1 : 0) << mb;
  }

  groups(3, 1);
  pps.slice_group_change_rate_minus1 = 49;
  img->slice_group_change_cycle = 2;
  m = map();
  EXPECT_EQ(m.find('1'), std::string::npos);
}

// The spiral reaches every unit of any picture shape exactly once, in both directions: with n
// units asked for, n units are group 0 and they are the first n of the next larger request.
TEST_F(FmoTest, BoxOutCoversEveryPictureShape)
{
  groups(3, 1);
  for (int w = 1; w <= 7; w++)
    for (int h = 1; h <= 7; h++)
      for (int flag = 0; flag < 2; flag++) {
        picture(w, h);
        pps.slice_group_change_direction_flag = flag;
        std::string previous;
        for (int n = 1; n <= w * h; n++) {
          pps.slice_group_change_rate_minus1 = n - 1;
          std::string m = map();
          int zeros = 0;
          for (char g : m)
            zeros += g == '0';
          ASSERT_EQ(zeros, n) << w << "x" << h << " flag " << flag;
          for (size_t i = 0; i < previous.size(); i++)
            ASSERT_TRUE(previous[i] != '0' || m[i] == '0') << w << "x" << h << " flag " << flag << " n " << n;
          previous = m;
        }
      }
}

TEST_F(FmoTest, ExplicitMap)
{
  picture(4, 2);
  groups(6, 2);
  ids = {2, 2, 0, 1, 1, 0, 0, 2};
  pps.slice_group_id = ids.data();
  pps.pic_size_in_map_units_minus1 = 7;
  EXPECT_EQ(map(), "2201/1002");
}

// Frames with fields: a field takes the units as they are, an MBAFF frame gives both
// macroblocks of a pair one unit, any other frame spreads each unit row over two macroblock rows.
TEST_F(FmoTest, MacroblockMapsOfFieldsAndFrames)
{
  sps.frame_mbs_only_flag = 0;
  groups(1, 1);  // units: 0101 / 1010
  picture(4, 2);

  img->structure = TOP_FIELD;
  EXPECT_EQ(map(), "0101/1010");

  img->structure = FRAME;
  img->PicSizeInMbs = 16;
  EXPECT_EQ(map(), "0101/0101/1010/1010");

  sps.mb_adaptive_frame_field_flag = 1;
  fmo_init(img, &pps, &sps);
  const int units[8] = {0, 1, 0, 1, 1, 0, 1, 0};
  for (int mb = 0; mb < 16; mb++)
    EXPECT_EQ(fmo_slice_group_of_mb(mb), units[mb / 2]) << mb;
  EXPECT_EQ(fmo_next_mb_in_group(0), 1);  // the bottom macroblock of the pair
  EXPECT_EQ(fmo_next_mb_in_group(1), 4);
}

// The slice loop's walk: slices of a group start where the previous one ended; the groups of a
// foreground map come one after the other.
TEST_F(FmoTest, SliceStartsMoveThroughTheGroup)
{
  picture(5, 3);
  groups(2, 1);
  pps.top_left[0] = 6;
  pps.bottom_right[0] = 8;  // units 6, 7, 8 in group 0
  fmo_init(img, &pps, &sps);
  fmo_start_picture();
  EXPECT_EQ(fmo_first_mb_in_group(0), 6);
  EXPECT_EQ(fmo_first_mb_in_group(1), 0);
  EXPECT_EQ(fmo_last_mb_in_group(0), 8);
  EXPECT_EQ(fmo_last_mb_in_group(1), 14);
  EXPECT_EQ(fmo_next_mb_in_group(5), 9);
  EXPECT_EQ(fmo_prev_mb_in_group(9), 5);
  EXPECT_EQ(fmo_prev_mb_in_group(6), -1);

  EXPECT_EQ(fmo_set_last_mb_in_slice(7), 8);  // a slice of 6 and 7
  EXPECT_FALSE(fmo_group_completely_coded(0));
  EXPECT_EQ(fmo_set_last_mb_in_slice(8), -1);
  EXPECT_TRUE(fmo_group_completely_coded(0));
  EXPECT_EQ(fmo_set_last_mb_in_slice(4), 5);
  EXPECT_EQ(fmo_first_mb_in_group(1), 5);
}

TEST_F(FmoTest, MapsThatDoNotFitThePictureAreRefused)
{
  picture(5, 3);
  groups(6, 1);
  ids = std::vector<byte>(16, 0);
  pps.slice_group_id = ids.data();
  pps.pic_size_in_map_units_minus1 = 15;
  EXPECT_EXIT(fmo_init(img, &pps, &sps), testing::ExitedWithCode(244),
              "wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6");

  struct Rect {
    int tl, br;
  } rects[] = {{0, 15}, {8, 6}, {4, 5}, {-1, 3}};  // beyond the picture, reversed, columns reversed
  groups(2, 1);
  for (const Rect &r : rects) {
    pps.top_left[0] = r.tl;
    pps.bottom_right[0] = r.br;
    EXPECT_EXIT(fmo_init(img, &pps, &sps), testing::ExitedWithCode(244),
                "slice group 0: the rectangle from map unit " + std::to_string(r.tl) + " to " +
                    std::to_string(r.br) + " does not fit the picture of 5 x 3 map units")
        << r.tl << " " << r.br;
  }

  groups(7, 1);
  EXPECT_EXIT(fmo_init(img, &pps, &sps), testing::ExitedWithCode(255), "");
}
