// Storing reconstructed pictures in the picture store: marking of IDR and other reference
// pictures, output in order-count order when the store is full, direct output of
// non-reference pictures, flushing, and the store's failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "global.h"
#include "global_buffers.h"
#include "memalloc.h"
#include "mbuffer.h"
#include "output.h"
#include "parset.h"

namespace {

// 16x16 4:2:0 pictures whose samples all carry a tag, so the file shows the output order.
constexpr int kFrameBytes = 16 * 16 * 3 / 2;

class StoreTest : public testing::Test {
 protected:
  SequenceParameterSet sps;
  Picture picture{};
  char path[64] = "/tmp/brovan_store_XXXXXX";
  EncoderSettings saved_input;
  ImageState saved_img;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(&sps, 0, sizeof sps);
    active_sps = &sps;
    img->yuv_format = 1;
    img->PicSizeInMbs = 1;
    img->pic_unit_size_on_disk = 8;
    img->structure = FRAME;
    img->currentPicture = &picture;
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    p_recon = fd;
    init_out_buffer();
    // Stored references get their quarter-sample planes, interpolated through this buffer.
    img->max_sample_value = 255;
    get_mem2Dint(&interp_tmp_luma, 16 + 8, 4 * 16 + 32);
  }
  void TearDown() override
  {
    if (dpb.init_done)
      free_dpb();
    free_out_buffer();
    free_mem2Dint(interp_tmp_luma);
    interp_tmp_luma = NULL;
    close(p_recon);
    p_recon = -1;
    unlink(path);
    active_sps = NULL;
    *input = saved_input;
    *img = saved_img;
  }

  // A store of `slots` frames (level 1 holds 4 QCIF, 1 CIF frame) with num_ref_frames refs.
  void make_store(int slots, int refs)
  {
    sps.level_idc = 10;
    sps.frame_mbs_only_flag = 1;
    sps.pic_width_in_mbs_minus1 = (slots == 1 ? 352 : 176) / 16 - 1;
    sps.pic_height_in_map_units_minus1 = (slots == 1 ? 288 : 144) / 16 - 1;
    sps.num_ref_frames = refs;
    img->sps_num_ref_frames = refs;
    input->NumberReferenceFrames = refs;
    init_dpb();
    ASSERT_EQ(dpb.size, (unsigned)slots);
  }

  // Codes nothing: stores a picture with the given order count and frame_num as the frame
  // driver does after coding.
  void store(int poc, int frame_num, int reference, int idr = 0)
  {
    StorablePicture *p = alloc_storable_picture(FRAME, 16, 16, 8, 8);
    p->chroma_format_idc = 1;
    p->frame_mbs_only_flag = 1;
    p->poc = p->frame_poc = p->top_poc = p->bottom_poc = poc;
    p->pic_num = p->frame_num = frame_num;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        p->imgY[y][x] = (imgpel)poc;
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          p->imgUV[uv][y][x] = (imgpel)poc;
    img->nal_reference_idc = reference;
    picture.idr_flag = idr;
    img->frame_num = frame_num;
    store_picture_in_dpb(p);
  }

  // The tags of the pictures written so far, in file order.
  std::vector<int> written()
  {
    std::vector<int> tags;
    FILE *f = fopen(path, "rb");
    unsigned char buf[kFrameBytes];
    while (f && fread(buf, 1, sizeof buf, f) == sizeof buf)
      tags.push_back(buf[0]);
    if (f)
      fclose(f);
    return tags;
  }
};

}  // namespace

TEST_F(StoreTest, FlushWritesInOrderCountOrder)
{
  make_store(4, 3);
  store(0, 0, 1, 1);
  store(8, 1, 1);
  store(4, 2, 1);
  store(6, 3, 1);
  EXPECT_EQ(dpb.used_size, 4u);
  EXPECT_TRUE(written().empty());
  flush_dpb();
  EXPECT_EQ(written(), (std::vector<int>{0, 4, 6, 8}));
  EXPECT_EQ(dpb.used_size, 0u);
  EXPECT_EQ(dpb.last_output_poc, INT_MIN);
}

TEST_F(StoreTest, SlidingWindowUnmarksTheFirstStoredReference)
{
  make_store(4, 2);
  store(0, 0, 1, 1);
  store(2, 1, 1);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 2u);
  store(4, 2, 1);  // the window is full: the first slot loses its mark
  EXPECT_EQ(dpb.ref_frames_in_buffer, 2u);
  EXPECT_EQ(dpb.fs[0]->is_reference, 0);
  EXPECT_EQ(dpb.fs[0]->frame->used_for_reference, 0);
  EXPECT_NE(dpb.fs[1]->is_reference, 0);
  EXPECT_EQ(dpb.fs_ref[0], dpb.fs[1]);
  EXPECT_EQ(dpb.fs_ref[1], dpb.fs[2]);
}

TEST_F(StoreTest, OneSlotStoreWritesEachOldReferenceWhenTheNextArrives)
{
  make_store(1, 1);
  store(0, 0, 1, 1);
  for (int k = 1; k < 4; k++) {
    store(2 * k, k, 1);
    EXPECT_EQ(dpb.used_size, 1u);
    EXPECT_EQ(dpb.fs[0]->frame->poc, 2 * k);
    EXPECT_EQ((int)written().size(), k);
  }
  flush_dpb();
  EXPECT_EQ(written(), (std::vector<int>{0, 2, 4, 6}));
}

TEST_F(StoreTest, NonReferencePictureGoesStraightOutWhenItComesFirst)
{
  make_store(4, 4);
  store(0, 0, 1, 1);
  store(10, 1, 1);
  store(20, 2, 1);
  store(30, 3, 1);
  // Full store, nothing written yet; 5 comes before every waiting picture but 0.
  store(5, 4, 0);
  EXPECT_EQ(written(), (std::vector<int>{0, 5}));
  EXPECT_EQ(dpb.used_size, 4u);
  // Written references keep their slots, so 25 goes out once it precedes every waiting one.
  store(25, 4, 0);
  EXPECT_EQ(written(), (std::vector<int>{0, 5, 10, 20, 25}));
  flush_dpb();
  EXPECT_EQ(written(), (std::vector<int>{0, 5, 10, 20, 25, 30}));
}

TEST_F(StoreTest, NonReferencePictureWaitsOnceASlotIsFree)
{
  make_store(4, 1);
  store(0, 0, 1, 1);
  store(10, 1, 1);
  store(20, 2, 1);
  store(30, 3, 1);  // the window leaves only 30 marked
  // 0 is written and, no longer a reference, frees its slot; 25 waits there.
  store(25, 4, 0);
  EXPECT_EQ(written(), (std::vector<int>{0}));
  EXPECT_EQ(dpb.used_size, 4u);
  flush_dpb();
  EXPECT_EQ(written(), (std::vector<int>{0, 10, 20, 25, 30}));
}

TEST_F(StoreTest, NonReferencePictureMeetsOnlyWrittenReferences)
{
  make_store(1, 1);
  store(0, 0, 1, 1);
  store(2, 1, 1);  // 0 is written and removed; 2 waits
  output_one_store();  // 2 is written but stays as a reference
  EXPECT_EQ(dpb.used_size, 1u);
  store(1, 2, 0);  // no picture waits for output: written at once
  EXPECT_EQ(written(), (std::vector<int>{0, 2, 1}));
}

TEST_F(StoreTest, IdrPictureFlushesThePicturesBeforeIt)
{
  make_store(4, 3);
  store(0, 0, 1, 1);
  store(4, 1, 1);
  store(2, 2, 1);
  store(0, 0, 1, 1);  // a new IDR picture with order count 0 again
  EXPECT_EQ(written(), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(dpb.used_size, 1u);
  store(2, 1, 1);
  flush_dpb();
  EXPECT_EQ(written(), (std::vector<int>{0, 2, 4, 0, 2}));
}

TEST_F(StoreTest, IdrWithoutOutputOfPriorPicturesDropsThem)
{
  make_store(4, 3);
  store(0, 0, 1, 1);
  store(2, 1, 1);
  img->no_output_of_prior_pics_flag = 1;
  store(0, 0, 1, 1);
  img->no_output_of_prior_pics_flag = 0;
  EXPECT_TRUE(written().empty());
  flush_dpb();
  EXPECT_EQ(written(), (std::vector<int>{0}));
}

TEST_F(StoreTest, DuplicateShortTermFrameNum)
{
  make_store(4, 3);
  store(0, 0, 1, 1);
  store(2, 1, 1);
  EXPECT_EXIT(store(4, 1, 1), testing::ExitedWithCode(244),
              "duplicate frame_num im short-term reference picture buffer");
}

TEST_F(StoreTest, OutputFromAnEmptyStore)
{
  make_store(4, 1);
  EXPECT_EXIT(output_one_store(), testing::ExitedWithCode(150), "Cannot output frame, DPB empty.");
  int poc, pos;
  EXPECT_EXIT(find_smallest_poc(&poc, &pos), testing::ExitedWithCode(150),
              "Cannot determine smallest POC, DPB empty.");
}

TEST_F(StoreTest, SmallestOrderCountTiesGoToTheEarlierSlot)
{
  make_store(4, 3);
  store(0, 0, 1, 1);
  store(6, 1, 1);
  store(6, 2, 1);
  int poc, pos;
  find_smallest_poc(&poc, &pos);
  EXPECT_EQ(poc, 0);
  EXPECT_EQ(pos, 0);
  output_one_store();
  find_smallest_poc(&poc, &pos);
  EXPECT_EQ(poc, 6);
  EXPECT_EQ(pos, 1);
  // Writing the second 6 after the first breaks the ascending order.
  output_one_store();
  EXPECT_EXIT(output_one_store(), testing::ExitedWithCode(150), "output POC must be in ascending order");
}

TEST_F(StoreTest, FlushBeforeSetUpDoesNothing)
{
  ASSERT_EQ(dpb.init_done, 0);
  flush_dpb();
  EXPECT_TRUE(written().empty());
}

TEST_F(StoreTest, ReferencesGetQuarterSamplePlanesNonReferencesDoNot)
{
  make_store(4, 2);
  store(0, 0, 1, 1);
  store(1, 1, 0);  // non-reference: waits in the store without planes
  ASSERT_EQ(dpb.used_size, 2u);
  StorablePicture *ref = dpb.fs[0]->frame, *nonref = dpb.fs[1]->frame;
  ASSERT_NE(ref->imgY_qpel, nullptr);
  ASSERT_NE(ref->imgY_11, nullptr);
  EXPECT_EQ(nonref->imgY_qpel, nullptr);
  // A flat picture interpolates to itself everywhere, border included.
  for (int y = 0; y < 4 * 16 + 32; y++)
    for (int x = 0; x < 4 * 16 + 32; x++)
      ASSERT_EQ(ref->imgY_qpel[y][x], 0) << y << "," << x;
  EXPECT_EQ(ref->imgY_11[17], 0);
}

TEST_F(StoreTest, MemoryManagementCommandsOfTheHeaderAreCarriedOut)
{
  // Three references; the fourth comes with "unmark the frame two numbers back" instead of the
  // sliding window, so the oldest (frame_num 0) stays and frame_num 1 goes.
  make_store(4, 3);
  store(0, 0, 1, 1);
  store(2, 1, 1);
  store(4, 2, 1);
  MmcoCommand *end = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
  MmcoCommand *unmark = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
  unmark->memory_management_control_operation = 1;
  unmark->difference_of_pic_nums_minus1 = 1;  // picture number 3 - 2 = 1
  unmark->next = end;
  img->dec_ref_pic_marking_buffer = unmark;
  img->adaptive_ref_pic_buffering_flag = 1;
  store(6, 3, 1);
  img->adaptive_ref_pic_buffering_flag = 0;
  EXPECT_EQ(img->dec_ref_pic_marking_buffer, nullptr);  // carried out and freed
  ASSERT_EQ(dpb.ref_frames_in_buffer, 3u);
  std::vector<int> refs;
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
    refs.push_back(dpb.fs_ref[i]->frame_num);
  EXPECT_EQ(refs, (std::vector<int>{0, 2, 3}));
  // The unmarked frame has lost its planes.
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (dpb.fs[i]->frame_num == 1) {
      EXPECT_EQ(dpb.fs[i]->frame->imgY_qpel, nullptr);
    }
}

TEST_F(StoreTest, SlidingWindowOfAStreamWithoutReferenceFrames)
{
  // num_ref_frames 0 still keeps the latest reference picture: the window is one frame wide.
  make_store(4, 0);
  store(0, 0, 1, 1);
  store(2, 1, 1);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 1u);
  EXPECT_EQ(dpb.fs_ref[0]->frame_num, 1);
}
