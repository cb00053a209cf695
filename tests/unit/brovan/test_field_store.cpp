// Fields in the picture store: a second field joins its first field's slot and the slot gets
// its frame (rows interleaved, motion at the rows of the field pairs), a stored frame of an
// interlaced sequence gets its two fields, a frame chosen over a field pair takes the place of
// the top field stored while the pair was coded, and fields without a partner reach the
// reconstruction file with a constant partner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "field_coding.h"
#include "global.h"
#include "global_buffers.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "output.h"
#include "parset.h"

namespace {

// 16x32 4:2:0 frames (two macroblock rows, one field macroblock row per field).
constexpr int kW = 16, kH = 32;
constexpr int kFrameBytes = kW * kH * 3 / 2;

class FieldStoreTest : public testing::Test {
 protected:
  SequenceParameterSet sps;
  Picture picture{};
  char path[64] = "/tmp/brovan_field_store_XXXXXX";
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
    img->pic_unit_size_on_disk = 8;
    img->dc_pred_value = 128;
    img->max_sample_value = 255;
    img->currentPicture = &picture;
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    p_recon = fd;
    init_out_buffer();
    get_mem2Dint(&interp_tmp_luma, kH + 8, 4 * kW + 32);

    sps.level_idc = 10;
    sps.frame_mbs_only_flag = 0;
    sps.pic_width_in_mbs_minus1 = 176 / 16 - 1;
    sps.pic_height_in_map_units_minus1 = 144 / 32 - 1;
    sps.num_ref_frames = 2;
    img->sps_num_ref_frames = 2;
    input->NumberReferenceFrames = 2;
    init_dpb();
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

  // A picture whose luma rows carry tag + row and whose chroma carries tag.
  static StorablePicture *make(int structure, int tag, int poc, int frame_num)
  {
    const int h = structure == FRAME ? kH : kH / 2;
    StorablePicture *p = alloc_storable_picture(structure, kW, h, kW / 2, h / 2);
    p->chroma_format_idc = 1;
    p->poc = p->frame_poc = poc;
    p->top_poc = poc;
    p->bottom_poc = poc + 1;
    p->pic_num = p->frame_num = frame_num;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < kW; x++)
        p->imgY[y][x] = (imgpel)(tag + y);
    for (int uv = 0; uv < 2; uv++)
      for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < kW / 2; x++)
          p->imgUV[uv][y][x] = (imgpel)tag;
    return p;
  }

  void store(StorablePicture *p, int reference, int idr = 0)
  {
    img->nal_reference_idc = reference;
    picture.idr_flag = idr;
    img->structure = p->structure;
    img->frame_num = p->frame_num;
    store_picture_in_dpb(p);
  }

  // The written frames: luma row 0 and row 1 of each and its first chroma sample.
  struct Written {
    int row0, row1, chroma;
  };
  std::vector<Written> written()
  {
    std::vector<Written> frames;
    FILE *f = fopen(path, "rb");
    unsigned char buf[kFrameBytes];
    while (f && fread(buf, 1, sizeof buf, f) == sizeof buf)
      frames.push_back({buf[0], buf[kW], buf[kW * kH]});
    if (f)
      fclose(f);
    return frames;
  }
};

}  // namespace

TEST_F(FieldStoreTest, SecondFieldJoinsItsFirstFieldAndTheFrameInterleavesThem)
{
  StorablePicture *top = make(TOP_FIELD, 10, 0, 0);
  StorablePicture *bottom = make(BOTTOM_FIELD, 100, 1, 0);
  top->mv[0][1][2][1] = 7;
  bottom->mv[0][1][2][1] = -5;
  bottom->ref_idx[0][1][2] = 0;
  store(top, 1, 1);
  ASSERT_EQ(dpb.used_size, 1u);
  EXPECT_EQ(dpb.fs[0]->is_used, 1);
  EXPECT_EQ(dpb.last_picture, dpb.fs[0]);
  store(bottom, 1);
  ASSERT_EQ(dpb.used_size, 1u);
  FrameStore *fs = dpb.fs[0];
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->is_reference, 3);
  EXPECT_EQ(dpb.last_picture, nullptr);
  ASSERT_NE(fs->frame, nullptr);
  StorablePicture *F = fs->frame;
  for (int i = 0; i < kH / 2; i++) {
    EXPECT_EQ(F->imgY[2 * i][0], 10 + i);
    EXPECT_EQ(F->imgY[2 * i + 1][0], 100 + i);
  }
  EXPECT_EQ(F->imgUV[0][0][0], 10);
  EXPECT_EQ(F->imgUV[0][1][0], 100);
  EXPECT_EQ(F->poc, 0);
  EXPECT_EQ(F->top_poc, 0);
  EXPECT_EQ(F->bottom_poc, 1);
  EXPECT_TRUE(F->used_for_reference);
  EXPECT_EQ(F->coded_frame, 0);
  // Field 4x4 row 1 is frame row 1 of the top and row 5 of the bottom field macroblock.
  EXPECT_EQ(F->mv[0][1][2][1], 7);
  EXPECT_EQ(F->mv[0][5][2][1], -5);
  EXPECT_EQ(F->ref_idx[0][5][2], 0);
  EXPECT_EQ(F->field_frame[5][2], 1);
  EXPECT_NE(F->imgY_qpel, nullptr);  // a reference is predicted from
  flush_dpb();
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0].row0, 10);
  EXPECT_EQ(written()[0].row1, 100);
}

TEST_F(FieldStoreTest, SecondFieldOfAnotherReferenceStatusTakesASlotOfItsOwn)
{
  store(make(TOP_FIELD, 10, 0, 0), 1, 1);
  store(make(BOTTOM_FIELD, 100, 1, 0), 0);
  ASSERT_EQ(dpb.used_size, 2u);
  EXPECT_EQ(dpb.fs[0]->is_used, 1);
  EXPECT_EQ(dpb.fs[1]->is_used, 2);
  // Each lone field is written with a constant partner of the other parity.
  flush_dpb();
  std::vector<Written> w = written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].row0, 10);
  EXPECT_EQ(w[0].row1, 128);
  EXPECT_EQ(w[1].row0, 128);
  EXPECT_EQ(w[1].row1, 100);
}

TEST_F(FieldStoreTest, StoredFrameGetsItsFieldsWithTheMotionOfTheCornerBlocks)
{
  StorablePicture *F = make(FRAME, 0, 4, 1);
  for (int r = 0; r < kH / 4; r++)
    for (int c = 0; c < kW / 4; c++) {
      F->mv[0][r][c][0] = (short)(10 * r + c);
      F->ref_idx[0][r][c] = 0;
      F->ref_idx[1][r][c] = -1;
    }
  F->ref_pic_num[0][0] = 8;
  F->top_ref_pic_num[0][0] = 16;
  F->bottom_ref_pic_num[0][0] = 17;
  store(F, 1, 1);
  FrameStore *fs = dpb.fs[0];
  ASSERT_NE(fs->top_field, nullptr);
  ASSERT_NE(fs->bottom_field, nullptr);
  StorablePicture *T = fs->top_field, *B = fs->bottom_field;
  EXPECT_EQ(T->imgY[3][0], 6);
  EXPECT_EQ(B->imgY[3][0], 7);
  EXPECT_EQ(T->poc, 4);
  EXPECT_EQ(B->poc, 5);
  EXPECT_TRUE(T->used_for_reference && B->used_for_reference);
  EXPECT_EQ(T->coded_frame, 1);
  EXPECT_NE(T->imgY_qpel, nullptr);
  // Field block row 1 takes frame row 0, rows 2 and 3 take frame row 6 (column 1 -> 0, 2 -> 3).
  EXPECT_EQ(T->mv[0][1][1][0], 0);
  EXPECT_EQ(T->mv[0][2][2][0], 63);
  EXPECT_EQ(B->mv[0][3][0][0], 60);
  EXPECT_EQ(T->ref_id[0][2][2], 16);
  EXPECT_EQ(B->ref_id[0][2][2], 17);
  EXPECT_EQ(T->ref_idx[1][0][0], -1);
  EXPECT_EQ(F->ref_id[0][0][0], 8);
  EXPECT_EQ(F->ref_id[1][0][0], -1);
  EXPECT_EQ(F->field_frame[0][0], 0);
}

TEST_F(FieldStoreTest, FrameTakesThePlaceOfTheStoredTopField)
{
  store(make(FRAME, 1, 0, 0), 1, 1);
  StorablePicture *top = make(TOP_FIELD, 10, 2, 1);
  store(top, 1);
  ASSERT_EQ(dpb.used_size, 2u);
  StorablePicture *frame = make(FRAME, 50, 2, 1);
  img->nal_reference_idc = 1;
  img->frame_num = 1;
  replace_top_pic_with_frame(frame);
  FrameStore *fs = dpb.fs[1];
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->is_reference, 3);
  EXPECT_EQ(fs->frame, frame);
  EXPECT_EQ(fs->top_field->imgY[1][0], 52);  // the frame's even rows, not the discarded field
  EXPECT_EQ(dpb.last_picture, nullptr);
  EXPECT_EQ(dpb.ref_frames_in_buffer, 2u);
  flush_dpb();
  ASSERT_EQ(written().size(), 2u);
  EXPECT_EQ(written()[1].row0, 50);
}

TEST_F(FieldStoreTest, FrameReplacesANonReferenceTopFieldThatWentStraightOut)
{
  // Fill the store (level 1 holds 4 interlaced QCIF frames) with waiting references.
  sps.num_ref_frames = 4;
  img->sps_num_ref_frames = 4;
  ASSERT_EQ(dpb.size, 4u);
  for (int k = 0; k < 4; k++)
    store(make(FRAME, 20 * k, 10 + 8 * k, k), 1, k == 0);
  EXPECT_TRUE(written().empty());
  // A non-reference top field before every waiting picture goes straight out, and so does the
  // frame chosen in its place.
  store(make(TOP_FIELD, 5, 4, 9), 0);
  EXPECT_EQ(out_buffer->is_used, 1);
  img->nal_reference_idc = 0;
  img->frame_num = 9;
  replace_top_pic_with_frame(make(FRAME, 7, 4, 9));
  EXPECT_EQ(out_buffer->is_used, 0);
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0].row0, 7);
  EXPECT_EQ(written()[0].row1, 8);
}

TEST_F(FieldStoreTest, ReplacingAMissingTopFieldFails)
{
  img->nal_reference_idc = 1;
  img->frame_num = 3;
  EXPECT_EXIT(replace_top_pic_with_frame(make(FRAME, 7, 4, 3)), testing::ExitedWithCode(244),
              "replace_top_pic_with_frame: error storing reference frame \\(top field not found\\)");
}

TEST_F(FieldStoreTest, DirectlyWrittenFieldsPairUpOrWaitForTheNextStoredPicture)
{
  // A directly written pair comes out as one frame.
  output_direct(make(TOP_FIELD, 10, 0, 0), p_recon);
  EXPECT_TRUE(written().empty());
  output_direct(make(BOTTOM_FIELD, 100, 1, 0), p_recon);
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0].row0, 10);
  EXPECT_EQ(written()[0].row1, 100);
  // A lone direct top field is written, with a constant bottom field, before the next stored
  // picture; a second top field first pushes out the one waiting.
  output_direct(make(TOP_FIELD, 20, 2, 1), p_recon);
  output_direct(make(TOP_FIELD, 30, 4, 2), p_recon);
  ASSERT_EQ(written().size(), 2u);
  EXPECT_EQ(written()[1].row0, 20);
  EXPECT_EQ(written()[1].row1, 128);
  store(make(FRAME, 40, 6, 3), 1, 1);
  flush_dpb();
  std::vector<Written> w = written();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[2].row0, 30);
  EXPECT_EQ(w[3].row0, 40);
}

TEST_F(FieldStoreTest, FlushWritesAFieldStillWaitingToBePaired)
{
  output_direct(make(BOTTOM_FIELD, 60, 1, 0), p_recon);
  flush_dpb();
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0].row0, 128);
  EXPECT_EQ(written()[0].row1, 60);
  EXPECT_EQ(out_buffer->is_used, 0);
}

TEST(FieldCoding, TieChoosesTheFieldPair)
{
  EXPECT_EQ(field_coding_preferred(1000, 1000, 200, 200, 3.5), 1);
  EXPECT_EQ(field_coding_preferred(1000, 1000, 201, 200, 3.5), 0);
  EXPECT_EQ(field_coding_preferred(1000, 300, 400, 200, 3.5), 1);  // 300 + 1400 <= 1000 + 700
  EXPECT_EQ(field_coding_preferred(1000, 300, 500, 200, 3.5), 0);
}

TEST(FieldCoding, FieldParametersGiveTheDoubledValuesBack)
{
  EncoderSettings saved_input = *input;
  ImageState saved_img = *img;
  memset(input, 0, sizeof *input);
  memset(img, 0, sizeof *img);
  input->FrameSkip = 1;
  input->NumberBFrames = 1;
  input->FramesToBeEncoded = 10;
  input->QPISlice = 24;
  input->QPPSlice = 30;
  img->height = 72;
  img->type = P_SLICE;
  img->number = 2 * 2 + 1;  // the bottom field of frame 2
  img->num_reference_frames = 6;
  img->field_parity = 1;
  prepare_field_parameters();
  EXPECT_EQ(img->number, 5);
  EXPECT_EQ(img->num_reference_frames, 6);
  EXPECT_EQ(input->FrameSkip, 1);
  EXPECT_EQ(input->NumberBFrames, 1);
  EXPECT_EQ(img->display_number, (2 * 1 + 2) * 2 + 1);  // field units
  EXPECT_EQ(img->qp, 30);
  *input = saved_input;
  *img = saved_img;
}
