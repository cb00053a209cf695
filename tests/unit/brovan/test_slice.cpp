// Slice records and slice set-up: partitions, the element table in force, slice room,
// list size limits, reference ids and the POC-order reordering commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "global.h"
#include "mbuffer.h"
#include "parset.h"
#include "slice.h"
#include "vlc.h"

namespace {

// Fixture for a picture of a single macroblock. The tests share the globals input, img, the lists
// and dpb, so each starts from zeroed records plus the few fields set here, and calls
// prepare_slice itself once its own fields are in place.
class SliceTest : public testing::Test {
 protected:
  Picture picture;
  void SetUp() override
  {
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    // A zeroed picture holds no slice records, so the first prepare_slice of a test fills
    // slices[0].
    memset(&picture, 0, sizeof picture);
    input->ProfileIDC = 77;
    input->LevelIDC = 30;
    input->SourceWidth = 16;
    input->SourceHeight = 16;
    input->YUVFormat = 1;
    input->BitDepthLuma = input->BitDepthChroma = 8;
    input->NumberReferenceFrames = 4;
    img->yuv_format = 1;
    img->bitdepth_luma = img->bitdepth_chroma = 8;
    img->FrameSizeInMbs = img->PicSizeInMbs = 1;
    img->currentPicture = &picture;
    // Frame numbers take 4 bits and wrap at 16, the max_pic_num that the reordering tests pass to
    // apply_reordering.
    log2_max_frame_num_minus4 = 0;
    // Comes last because the parameter sets are derived from the configuration above.
    generate_parameter_sets();
  }
  void TearDown() override
  {
    free_picture_slices(&picture);
    free_parameter_sets();
    // The list sizes are global and would otherwise carry over into the next test.
    for (int i = 0; i < 6; i++)
      listXsize[i] = 0;
  }
};

}  // namespace

TEST_F(SliceTest, PartitionsAndElementTable)
{
  input->PartitionMode = 1;
  picture.idr_flag = 0;
  img->type = P_SLICE;
  img->qp = 31;
  img->display_number = 300;
  prepare_slice(0);
  Slice *s = img->currentSlice;
  ASSERT_EQ(picture.slices[0], s);
  EXPECT_EQ(s->max_part_nr, 3);
  EXPECT_EQ(s->qp, 31);
  // Only the low 8 bits of the display number are kept: 300 % 256 = 44.
  EXPECT_EQ(s->picture_id, 300 % 256);
  EXPECT_EQ(syntax_element_partition[1], syntax_element_partition_split);
  EXPECT_EQ(syntax_element_partition[1][SE_CHROMA_AC_INTER], 2);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(s->partArr[i].bitstream->bits_to_go, 8);
    EXPECT_EQ(s->partArr[i].write_element, uvlc_write_syntax_element);
    // 256 x 8 + 512 x 8 + 128 + 500 bytes for one macroblock
    s->partArr[i].bitstream->streamBuffer[256 * 8 + 512 * 8 + 128 + 500 - 1] = 1;
  }
  // 2048 + 4096 + 128 + 500 = 6772. The loop above writes the last byte of each partition's
  // buffer, so a buffer shorter than this size would show up under a memory checker.
  EXPECT_EQ(slice_stream_buffer_size(), 6772);
  EXPECT_EQ(s->slice_too_big(1 << 20), 0);

  // The same configuration with an IDR picture gives one partition, and the element table, which
  // is a global pointer, has to switch back with it.
  picture.idr_flag = 1;
  prepare_slice(0);
  EXPECT_EQ(img->currentSlice->max_part_nr, 1);
  EXPECT_EQ(syntax_element_partition[1], syntax_element_partition_plain);

  free_picture_slices(&picture);
  EXPECT_EQ(picture.slices, nullptr);
}

// One slice per macroblock of a large picture (8160 in 1080 lines): no fixed limit, each slice
// keeps its own record; freed, the picture holds none, and the next coding starts afresh.
TEST_F(SliceTest, OneSlicePerMacroblockOfALargePicture)
{
  img->type = I_SLICE;
  std::vector<Slice *> made;
  for (int pass = 0; pass < 2; pass++) {
    // The count is reset by the test; after free_picture_slices only the array and its capacity
    // are checked.
    picture.slice_count = 0;
    made.clear();
    for (int i = 0; i < 8160; i++) {
      prepare_slice(i);
      made.push_back(img->currentSlice);
    }
    ASSERT_EQ(picture.slice_count, 8160);
    ASSERT_GE(picture.slice_capacity, 8160);
    // Compared only after all 8160 are made: growing the array may move the pointers but must not
    // move or replace the records they point to.
    for (int i = 0; i < 8160; i++) {
      ASSERT_EQ(picture.slices[i], made[i]);
      ASSERT_EQ(picture.slices[i]->start_mb_nr, i);
    }
    free_picture_slices(&picture);
    EXPECT_EQ(picture.slices, nullptr);
    EXPECT_EQ(picture.slice_capacity, 0);
  }
}

// An id is twice the POC, plus 1 for a bottom field, so that fields of both parities stay
// distinct: top field 2 x 4 = 8, and the frame's bottom field 2 x 3 + 1 = 7.
TEST_F(SliceTest, ReferenceIdsOfTheLists)
{
  StorablePicture cur = {}, top = {}, bottom = {}, frame = {};
  top.structure = TOP_FIELD;
  top.poc = 4;
  bottom.structure = BOTTOM_FIELD;
  bottom.poc = 5;
  frame.poc = 2;
  frame.frame_poc = 2;
  frame.top_poc = 2;
  frame.bottom_poc = 3;
  StorablePicture *l0[MAX_LIST_SIZE] = {&frame, &bottom};
  StorablePicture *l1[MAX_LIST_SIZE] = {&top};
  // The lists are swapped for arrays on the stack, so the program's own pointers are kept here and
  // put back before the test returns.
  StorablePicture **saved[2] = {listX[0], listX[1]};
  listX[0] = l0;
  listX[1] = l1;
  listXsize[0] = 2;
  listXsize[1] = 1;
  enc_picture = &cur;
  set_ref_pic_num();
  EXPECT_EQ(cur.ref_pic_num[0][0], 4);
  EXPECT_EQ(cur.ref_pic_num[0][1], 11);  // bottom field: 2 x 5 + 1
  EXPECT_EQ(cur.ref_pic_num[1][0], 8);
  EXPECT_EQ(cur.frame_ref_pic_num[0][0], 4);
  EXPECT_EQ(cur.top_ref_pic_num[0][0], 4);
  EXPECT_EQ(cur.bottom_ref_pic_num[0][0], 7);
  enc_picture = NULL;
  listX[0] = saved[0];
  listX[1] = saved[1];
}

namespace {

// The standard's modification process for short-term pictures (8.2.4.3.1) on pic_num values.
std::vector<int> apply_reordering(std::vector<int> list, const int *idc, const int *abs_diff,
                                  int curr_pic_num, int max_pic_num)
{
  // The first difference counts from the current picture, each later one from the picture named
  // before it. With current number 8, differences 0 and 1 under idc 0 name 8 - 1 = 7, then 7 - 2 =
  // 5.
  int pred = curr_pic_num;
  size_t size = list.size();
  // There is no other bound than the closing 3, so idc must contain one.
  for (int i = 0; idc[i] != 3; i++) {
    int no_wrap;
    if (idc[i] == 0) {
      no_wrap = pred - (abs_diff[i] + 1);
      if (no_wrap < 0)
        no_wrap += max_pic_num;
    } else {
      no_wrap = pred + (abs_diff[i] + 1);
      if (no_wrap >= max_pic_num)
        no_wrap -= max_pic_num;
    }
    pred = no_wrap;
    // The prediction keeps the wrapped value, while the list holds signed numbers. With current 3
    // and maximum 16, going 3 below 1 gives -2, wrapped to 14; as 14 > 3, the picture sought is 14
    // - 16 = -2.
    int pic_num = no_wrap > curr_pic_num ? no_wrap - max_pic_num : no_wrap;
    list.insert(list.begin() + i, pic_num);
    // The inserted picture is now in the list twice. The search starts behind the insertion point,
    // so it removes the old copy and not the new one.
    for (size_t k = i + 1; k < list.size(); k++)
      if (list[k] == pic_num) {
        list.erase(list.begin() + k);
        break;
      }
    // Drops the last entry when the picture was not in the list before; otherwise the size is
    // already right.
    list.resize(size);
  }
  return list;
}

// Fills the global dpb with reference frames for as long as the object lives. Stores point into
// frames and refs into stores; both vectors get their full size at construction and never grow, so
// these addresses hold. Only one object may be alive at a time, since the destructor empties dpb.
struct StoreFixture {
  std::vector<StorablePicture> frames;
  std::vector<FrameStore> stores;
  std::vector<FrameStore *> refs;
  std::vector<StorablePicture *> list;
  StoreFixture(const std::vector<int> &pic_nums, const std::vector<int> &pocs)
      : frames(pic_nums.size()), stores(pic_nums.size())
  {
    for (size_t i = 0; i < pic_nums.size(); i++) {
      frames[i] = StorablePicture();
      frames[i].pic_num = pic_nums[i];
      frames[i].poc = pocs[i];
      frames[i].used_for_reference = 1;
      stores[i] = FrameStore();
      stores[i].is_used = 3;
      stores[i].is_reference = 3;
      stores[i].frame_num = pic_nums[i];  // no wrap: picture numbers are frame numbers
      stores[i].frame = &frames[i];
      refs.push_back(&stores[i]);
    }
    dpb.fs_ref = refs.data();
    dpb.ref_frames_in_buffer = (unsigned)refs.size();
  }
  ~StoreFixture()
  {
    // The vectors are about to be destroyed, so dpb must not keep pointing into them.
    dpb.fs_ref = NULL;
    dpb.ref_frames_in_buffer = 0;
  }
};

}  // namespace

TEST_F(SliceTest, PocDistanceReorderingIsNeededOnlyOutOfOrder)
{
  img->type = P_SLICE;
  img->frame_num = 8;
  prepare_slice(0);
  StorablePicture cur = {};
  cur.poc = 16;
  enc_picture = &cur;
  // pic_nums 7, 6, 5, 4 at POC 14, 8, 12, 10: by distance 7, 5, 4, 6
  StoreFixture f({7, 6, 5, 4}, {14, 8, 12, 10});
  StorablePicture *default_list[4] = {&f.frames[0], &f.frames[1], &f.frames[2], &f.frames[3]};
  // One command for each of the four entries and the closing 3.
  int idc[5] = {}, diff[5] = {}, lt[5] = {};
  poc_ref_pic_reorder(default_list, 4, idc, diff, lt, 0);
  EXPECT_EQ(img->currentSlice->ref_pic_list_reordering_flag_l0, 1);
  // Replays the commands as a decoder would, from the same default list, with frame_num 8 as the
  // current picture number. The distances from POC 16 are 2, 8, 4 and 6.
  std::vector<int> result = apply_reordering({7, 6, 5, 4}, idc, diff, 8, 16);
  EXPECT_EQ(result, (std::vector<int>{7, 5, 4, 6}));
  int commands = 0;
  while (idc[commands] != 3)
    commands++;
  EXPECT_LE(commands, 4);

  // Already in POC-distance order: nothing to code.
  reset_reordering_flags();
  // The same frames at distances 2, 4, 6 and 8. The flag was cleared first, because the call
  // before had set it.
  StorablePicture *ordered[4] = {&f.frames[0], &f.frames[2], &f.frames[3], &f.frames[1]};
  poc_ref_pic_reorder(ordered, 4, idc, diff, lt, 0);
  EXPECT_EQ(img->currentSlice->ref_pic_list_reordering_flag_l0, 0);
  enc_picture = NULL;
}

TEST_F(SliceTest, ReorderingOfList1PrefersPicturesBefore)
{
  img->type = B_SLICE;
  img->frame_num = 3;
  prepare_slice(0);
  StorablePicture cur = {};
  cur.poc = 10;
  enc_picture = &cur;
  // POC 12 and 8 are both 2 away; list 1 puts the earlier one (8) first.
  StoreFixture f({2, 1}, {12, 8});
  StorablePicture *default_list[2] = {&f.frames[0], &f.frames[1]};
  int idc[3] = {}, diff[3] = {}, lt[3] = {};
  poc_ref_pic_reorder(default_list, 2, idc, diff, lt, 1);
  EXPECT_EQ(img->currentSlice->ref_pic_list_reordering_flag_l1, 1);
  // One command can do it: 3 - (1 + 1) = 1 moves picture 1 to the front.
  EXPECT_EQ(apply_reordering({2, 1}, idc, diff, 3, 16), (std::vector<int>{1, 2}));
  enc_picture = NULL;
}

TEST_F(SliceTest, ListsAreBuiltAndLimitedByTheConfiguration)
{
  // Four short-term frames in the store: the list holds them all, newest first, until the
  // configured limit cuts it.
  img->frame_num = 5;
  struct Case {
    int type, p_limit, b0_limit, b1_limit, size0, size1;
  } cases[] = {
      {P_SLICE, 0, 0, 0, 4, 0}, {P_SLICE, 2, 0, 0, 2, 0}, {P_SLICE, 9, 0, 0, 4, 0},
      {B_SLICE, 3, 0, 0, 4, 4}, {B_SLICE, 0, 1, 2, 1, 2}, {I_SLICE, 1, 1, 1, 0, 0},
  };
  for (const Case &c : cases) {
    StoreFixture f({4, 3, 2, 1}, {8, 6, 4, 2});
    input->PList0References = c.p_limit;
    input->BList0References = c.b0_limit;
    input->BList1References = c.b1_limit;
    img->type = c.type;
    // POC 20 is later than every stored frame, so a B slice has only past references and both of
    // its lists can still reach four entries.
    img->framepoc = img->ThisPOC = 20;
    prepare_slice(0);
    EXPECT_EQ(listXsize[0], c.size0) << c.type << " " << c.p_limit;
    EXPECT_EQ(img->num_ref_idx_active[0], c.size0);
    EXPECT_EQ(listXsize[1], c.size1);
    if (c.size0 > 0) {
      EXPECT_EQ(listX[0][0], &f.frames[0]);
    }
    free_picture_slices(&picture);
    picture.slice_count = 0;
  }
}

TEST_F(SliceTest, PyramidReorderingPutsPListInPocDistanceOrder)
{
  // The newest frame (pic_num 4) lies farthest in display order: a pyramid anchor after its
  // inner pictures. The list is reordered by POC distance and the commands are coded.
  input->PyramidCoding = 1;
  input->PyramidRefReorder = 1;
  img->type = P_SLICE;
  img->frame_num = 5;
  StorablePicture cur = {};
  cur.poc = 20;
  enc_picture = &cur;
  // The store has to be filled before prepare_slice here, because that call builds the list and
  // reorders it. The distances from POC 20 are 18, 2, 4 and 6, so the first frame goes last.
  StoreFixture f({4, 3, 2, 1}, {2, 18, 16, 14});
  prepare_slice(0);
  Slice *s = img->currentSlice;
  ASSERT_EQ(s->ref_pic_list_reordering_flag_l0, 1);
  ASSERT_EQ(listXsize[0], 4);
  EXPECT_EQ(listX[0][0], &f.frames[1]);
  EXPECT_EQ(listX[0][1], &f.frames[2]);
  EXPECT_EQ(listX[0][2], &f.frames[3]);
  EXPECT_EQ(listX[0][3], &f.frames[0]);
  // The coded commands must lead a decoder from the default list to the very order held in listX,
  // or the two would predict from different pictures.
  EXPECT_EQ(apply_reordering({4, 3, 2, 1}, s->remapping_of_pic_nums_idc_l0,
                             s->abs_diff_pic_num_minus1_l0, 5, 16),
            (std::vector<int>{3, 2, 1, 4}));
  enc_picture = NULL;
}
