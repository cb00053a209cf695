// Slice group maps of the decoder: every map type from hand-made parameter sets, the macroblock
// maps of frames, fields and MBAFF frames, the map rebuilt from each slice's change cycle, and
// the refusal of parameters that do not fit the picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_test_support.h"
#include "../slice_group_map_cases.h"
#include "fmo.h"

namespace {

class Fmo : public ControlTest {
 protected:
  SequenceParameterSet sps{};
  PictureParameterSet pps{};
  std::vector<int> ids;

  void SetUp() override
  {
    ControlTest::SetUp();
    sps.frame_mbs_only_flag = 1;
    img->slice_group_change_cycle = 1;
  }
  void TearDown() override
  {
    fmo_free();
    ControlTest::TearDown();
  }
  // A picture of width x height map units; frame_mbs_only_flag decides what a unit is.
  void picture(int width, int height, int mbs)
  {
    sps.pic_width_in_mbs_minus1 = width - 1;
    sps.pic_height_in_map_units_minus1 = height - 1;
    img->PicWidthInMbs = width;
    img->PicHeightInMapUnits = height;
    img->PicSizeInMbs = mbs;
  }
  void groups(int type, int groups_minus1)
  {
    pps.num_slice_groups_minus1 = groups_minus1;
    pps.slice_group_map_type = type;
  }
  // The groups of all macroblocks, a row of PicWidthInMbs after the other.
  std::string map()
  {
    fmo_init(&pps, &sps);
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

TEST_F(Fmo, OneGroup)
{
  picture(11, 9, 99);
  groups(0, 0);
  fmo_init(&pps, &sps);
  for (int mb = 0; mb < 98; mb++)
    ASSERT_EQ(fmo_next_mb_in_group(mb), mb + 1);
  EXPECT_EQ(fmo_next_mb_in_group(98), -1);
}

TEST_F(Fmo, MapTypes)
{
  for (const SliceGroupMapCase &c : slice_group_map_cases()) {
    SCOPED_TRACE(c.name);
    pps = PictureParameterSet{};
    picture(c.width, c.height, c.width * c.height);
    groups(c.type, c.groups_minus1);
    pps.slice_group_change_direction_flag = c.flag;
    pps.slice_group_change_rate_minus1 = c.rate_minus1;
    img->slice_group_change_cycle = c.cycle;
    for (size_t i = 0; i < c.a.size(); i++)
      pps.run_length_minus1[i] = pps.top_left[i] = (unsigned)c.a[i];
    for (size_t i = 0; i < c.b.size(); i++)
      pps.bottom_right[i] = (unsigned)c.b[i];
    EXPECT_EQ(map(), c.expected);
  }
}

TEST_F(Fmo, ExplicitMapAndTheGroupWalk)
{
  picture(4, 2, 8);
  groups(6, 2);
  ids = {2, 2, 0, 1, 1, 0, 0, 2};
  pps.slice_group_id = ids.data();
  pps.num_slice_group_map_units_minus1 = 7;
  EXPECT_EQ(map(), "2201/1002");
  EXPECT_EQ(fmo_next_mb_in_group(0), 1);
  EXPECT_EQ(fmo_next_mb_in_group(1), 7);
  EXPECT_EQ(fmo_next_mb_in_group(2), 5);
  EXPECT_EQ(fmo_next_mb_in_group(5), 6);
  EXPECT_EQ(fmo_next_mb_in_group(6), -1);
}

// A field of a sequence with fields takes the units as they are; a frame without MBAFF spreads
// each unit row over two macroblock rows; an MBAFF frame gives both macroblocks of a pair one unit.
TEST_F(Fmo, FieldsFramesAndMbaffPairs)
{
  sps.frame_mbs_only_flag = 0;
  groups(1, 1);  // units 0101 / 1010

  picture(4, 2, 8);
  img->field_pic_flag = 1;
  EXPECT_EQ(map(), "0101/1010");

  img->field_pic_flag = 0;
  picture(4, 2, 16);
  EXPECT_EQ(map(), "0101/0101/1010/1010");

  sps.mb_adaptive_frame_field_flag = 1;
  fmo_init(&pps, &sps);
  const int units[8] = {0, 1, 0, 1, 1, 0, 1, 0};
  for (int mb = 0; mb < 16; mb++)
    EXPECT_EQ(fmo_slice_group_of_mb(mb), units[mb / 2]) << mb;
  EXPECT_EQ(fmo_next_mb_in_group(0), 1);
  EXPECT_EQ(fmo_next_mb_in_group(1), 4);
  EXPECT_EQ(fmo_next_mb_in_group(15), -1);
}

// Every slice rebuilds the maps: a later slice of the picture may carry another change cycle.
TEST_F(Fmo, EachSliceUsesItsOwnCycle)
{
  picture(4, 3, 12);
  groups(4, 1);
  pps.slice_group_change_rate_minus1 = 1;
  img->slice_group_change_cycle = 1;
  EXPECT_EQ(map(), "0011/1111/1111");
  img->slice_group_change_cycle = 4;
  EXPECT_EQ(map(), "0000/0000/1111");
  img->slice_group_change_cycle = 0;
  EXPECT_EQ(map(), "1111/1111/1111");
}

TEST_F(Fmo, ParametersBeyondThePictureAreRefused)
{
  struct Case {
    const char *name;
    int type, groups_minus1;
    unsigned a0, b0;
    const char *message;
  } cases[] = {
      {"run beyond the picture", 0, 1, 15, 0, "run_length_minus1\\[0\\] 15 is beyond the picture's 15 map units"},
      {"huge run", 0, 1, 4294967295u, 0, "run_length_minus1\\[0\\] 4294967295 is beyond"},
      {"rectangle corner beyond the picture", 2, 1, 3, 15,
       "slice group 0: the rectangle from map unit 3 to 15 does not fit the picture of 5 x 3 map units"},
      {"top-left after bottom-right", 2, 1, 9, 7, "the rectangle from map unit 9 to 7 does not fit"},
      {"columns the wrong way round", 2, 1, 4, 5, "the rectangle from map unit 4 to 5 does not fit"},
      {"change rate beyond the picture", 4, 1, 0, 0,
       "slice_group_change_rate_minus1 15 is beyond the picture's 15 map units"},
  };
  picture(5, 3, 15);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pps = PictureParameterSet{};
    groups(c.type, c.groups_minus1);
    pps.run_length_minus1[0] = pps.top_left[0] = c.a0;
    pps.bottom_right[0] = c.b0;
    pps.slice_group_change_rate_minus1 = 15;
    EXPECT_EXIT(fmo_init(&pps, &sps), testing::ExitedWithCode(88), c.message);
  }

  // An explicit map with a group beyond the groups of the set (3 groups, 2 bits per entry).
  groups(6, 2);
  ids = std::vector<int>(15, 1);
  ids[9] = 3;
  pps.slice_group_id = ids.data();
  pps.num_slice_group_map_units_minus1 = 14;
  EXPECT_EXIT(fmo_init(&pps, &sps), testing::ExitedWithCode(88), "slice_group_id\\[9\\] 3 is beyond num_slice_groups_minus1 2");
  pps.num_slice_group_map_units_minus1 = 13;
  EXPECT_EXIT(fmo_init(&pps, &sps), testing::ExitedWithCode(244),
              "wrong pps->num_slice_group_map_units_minus1 for used SPS and FMO type 6");

  groups(7, 1);
  EXPECT_EXIT(fmo_init(&pps, &sps), testing::ExitedWithCode(255), "");
}
