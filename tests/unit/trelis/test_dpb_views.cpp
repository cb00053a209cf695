// Frame and field views of stored pictures: samples, order counts, marking, motion and
// reference identifiers.
#include "test_dpb_support.h"

#include "colocated.h"

namespace {

class ViewTest : public DpbTest {
protected:
  FrameStore *fs_ = nullptr;

  void TearDown() override
  {
    free_frame_store(fs_);
    DpbTest::TearDown();
  }

  // Motion and identifiers that tell each block and each table entry apart.
  static void fill_motion(StorablePicture *p)
  {
    for (int list = 0; list < 2; list++)
      for (int j = 0; j < p->size_y / 4; j++)
        for (int i = 0; i < p->size_x / 4; i++) {
          p->mv[list][j][i][0] = (short)(100 * list + i);
          p->mv[list][j][i][1] = (short)(10 * j + 1);
          p->ref_idx[list][j][i] = (signed char)((i + j) % 4 == 3 ? -1 : (i + j) % 4);
        }
    for (int l = 0; l < 6; l++)
      for (int k = 0; k < MAX_LIST_SIZE; k++) {
        p->ref_pic_num[0][l][k] = 1000 * l + k;
        p->frame_ref_pic_num[0][l][k] = 1000 * l + 100 + k;
        p->top_ref_pic_num[0][l][k] = 1000 * l + 200 + k;
        p->bottom_ref_pic_num[0][l][k] = 1000 * l + 300 + k;
      }
  }

  static int corner(int k) { return (k & 2) ? (k | 1) : (k & ~1); }
};

TEST_F(ViewTest, FrameOfAFrameOnlyStreamHasNoFields)
{
  start(3, 2);
  StorablePicture *p = frame(0, 0, 1, 1);
  p->field_frame[1][2] = 1;
  fs_ = alloc_frame_store();
  insert_picture_in_dpb(fs_, p);
  EXPECT_EQ(fs_->top_field, nullptr);
  EXPECT_EQ(fs_->bottom_field, nullptr);
  EXPECT_EQ(p->top_field, nullptr);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(p->field_frame[j][i], 0);
}

TEST_F(ViewTest, SplitOfAFrameInAnInterlacedStream)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 64, 8);
  start(3, 2);
  StorablePicture *p = frame(4, 0, 1, 0);
  p->top_poc = 4;
  p->bottom_poc = 5;
  p->frame_poc = 4;
  for (int row = 0; row < 64; row++)
    p->imgY[row][0] = (imgpel)row;
  for (int row = 0; row < 32; row++)
    p->imgUV[1][row][3] = (imgpel)(100 + row);
  fill_motion(p);
  fs_ = alloc_frame_store();
  insert_picture_in_dpb(fs_, p);
  StorablePicture *top = fs_->top_field, *bottom = fs_->bottom_field;
  ASSERT_NE(top, nullptr);
  ASSERT_NE(bottom, nullptr);
  EXPECT_EQ(top->size_y, 32);
  EXPECT_EQ(top->poc, 4);
  EXPECT_EQ(bottom->poc, 5);
  EXPECT_EQ(top->frame, p);
  EXPECT_EQ(p->bottom_field, bottom);
  EXPECT_EQ(top->bottom_field, bottom);
  EXPECT_EQ(bottom->top_field, top);
  EXPECT_EQ(top->used_for_reference, 1);
  EXPECT_EQ(top->coded_frame, 1);
  for (int row = 0; row < 32; row++) {
    EXPECT_EQ(top->imgY[row][0], 2 * row);
    EXPECT_EQ(bottom->imgY[row][0], 2 * row + 1);
  }
  for (int row = 0; row < 16; row++) {
    EXPECT_EQ(top->imgUV[1][row][3], 100 + 2 * row);
    EXPECT_EQ(bottom->imgUV[1][row][3], 101 + 2 * row);
  }
  // Field block rows take the frame's corner rows 0, 0, 6, 6, 8, 8, 14, 14 and corner columns.
  const int source_row[8] = {0, 0, 6, 6, 8, 8, 14, 14};
  for (int j = 0; j < 8; j++) {
    for (int i = 0; i < 4; i++) {
      const int fr = source_row[j], fc = corner(i);
      for (StorablePicture *f : {top, bottom}) {
        EXPECT_EQ(f->mv[0][j][i][0], p->mv[0][fr][fc][0]) << j << "," << i;
        EXPECT_EQ(f->mv[0][j][i][1], p->mv[0][fr][fc][1]) << j << "," << i;   // not scaled
        EXPECT_EQ(f->ref_idx[1][j][i], p->ref_idx[1][fr][fc]);
        EXPECT_EQ(f->field_frame[j][i], 0);
      }
      const int r = p->ref_idx[0][fr][fc];
      if (r >= 0) {
        EXPECT_EQ(top->ref_id[0][j][i], 200 + r);
        EXPECT_EQ(bottom->ref_id[0][j][i], 300 + r);
      }
    }
  }
  // The frame's own identifiers: list entries of its slice, -1 for no reference.
  frame_reference_ids(p);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 4; i++) {
      const int r = p->ref_idx[1][j][i];
      EXPECT_EQ(p->ref_id[1][j][i], r < 0 ? -1 : 1000 + r);
    }
}

TEST_F(ViewTest, SplitOfAnMbaffFrameWithAFieldPair)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *p = frame(0, 0, 1, 0);
  p->MbaffFrameFlag = 1;
  p->mb_field[0] = p->mb_field[1] = 1;
  fill_motion(p);
  fs_ = alloc_frame_store();
  insert_picture_in_dpb(fs_, p);
  StorablePicture *top = fs_->top_field, *bottom = fs_->bottom_field;
  for (int j = 0; j < 4; j++) {
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(top->mv[0][j][i][1], p->mv[0][j][i][1]);          // top macroblock rows
      EXPECT_EQ(bottom->mv[0][j][i][1], p->mv[0][j + 4][i][1]);   // bottom macroblock rows
      EXPECT_EQ(top->field_frame[j][i], 1);
      EXPECT_EQ(p->field_frame[2 * j][i], 1);
      const int rt = p->ref_idx[0][j][i], rb = p->ref_idx[0][j + 4][i];
      EXPECT_EQ(top->ref_id[0][j][i], rt < 0 ? 0 : 2000 + rt);
      EXPECT_EQ(bottom->ref_id[0][j][i], rb < 0 ? 0 : 4000 + rb);
      EXPECT_EQ(p->ref_id[0][j][i], rt < 0 ? 0 : 2100 + rt);
    }
  }
}

TEST_F(ViewTest, CombinedFrameTakesSamplesAndOrderCountsFromTheFields)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *t = picture(TOP_FIELD, 5, 0, 1, 30);
  StorablePicture *b = picture(BOTTOM_FIELD, 4, 0, 1, 31);
  t->frame_cropping_flag = 1;
  t->frame_cropping_rect_right_offset = 2;
  fs_ = alloc_frame_store();
  insert_picture_in_dpb(fs_, t);
  EXPECT_EQ(fs_->poc, 5);
  insert_picture_in_dpb(fs_, b);
  StorablePicture *f = fs_->frame;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fs_->poc, 4);
  EXPECT_EQ(f->poc, 4);
  EXPECT_EQ(f->top_poc, 5);
  EXPECT_EQ(f->bottom_poc, 4);
  EXPECT_EQ(f->frame_poc, 5);
  EXPECT_EQ(t->bottom_poc, 4);
  EXPECT_EQ(b->top_poc, 5);
  EXPECT_EQ(f->used_for_reference, 1);
  EXPECT_EQ(f->coded_frame, 0);
  EXPECT_EQ(f->frame_cropping_rect_right_offset, 2);
  EXPECT_EQ(f->imgY[0][0], 30);
  EXPECT_EQ(f->imgY[1][0], 31);
  EXPECT_EQ(f->imgUV[0][0][0], 31);
  EXPECT_EQ(f->imgUV[0][1][0], 32);
  EXPECT_EQ(t->frame, f);
  EXPECT_EQ(f->bottom_field, b);
}

TEST_F(ViewTest, PairWithOneReferenceFieldIsNotAReferenceFrame)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  fs_ = alloc_frame_store();
  insert_picture_in_dpb(fs_, picture(TOP_FIELD, 0, 0, 1, 1));
  insert_picture_in_dpb(fs_, picture(BOTTOM_FIELD, 1, 0, 0, 1));
  EXPECT_EQ(fs_->frame->used_for_reference, 0);
  EXPECT_EQ(fs_->is_reference, 1);
}

TEST_F(ViewTest, CombinedMotionFollowsThePairLayout)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *t = picture(TOP_FIELD, 0, 0, 1, 1);
  StorablePicture *b = picture(BOTTOM_FIELD, 1, 0, 1, 1);
  fill_motion(t);
  fill_motion(b);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      b->mv[0][j][i][1] = (short)(-5 - j);
  listXsize[0] = 4;
  listXsize[1] = 2;
  t->ref_pic_num[0][0][2] = 7;    // made even: 6
  b->ref_pic_num[0][0][2] = 9;    // made even: 8
  fs_ = alloc_frame_store();
  insert_picture_in_dpb(fs_, t);
  // The lone field's own identifiers.
  EXPECT_EQ(t->field_frame[0][0], 1);
  insert_picture_in_dpb(fs_, b);
  StorablePicture *f = fs_->frame;
  EXPECT_EQ(f->ref_pic_num[0][0][1], 6);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(f->mv[0][j][i][1], t->mv[0][j][i][1]);
      EXPECT_EQ(f->mv[0][j + 4][i][1], -5 - j);
      EXPECT_EQ(f->field_frame[j][i], 1);
      const int rb = b->ref_idx[0][j][i];
      EXPECT_EQ(f->ref_id[0][j + 4][i], rb < 0 ? -1 : 100 + rb);
      EXPECT_EQ(b->ref_id[0][j][i], rb < 0 ? 0 : (rb == 2 ? 9 : rb));
    }
}

// A picture of many slices: each block's identifiers come from its own slice's tables, grown
// to hold slice 300, and the split fields get room for every slice of the frame.
TEST_F(ViewTest, IdentifiersOfManySlices)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *p = frame(0, 0, 1, 0);
  fill_motion(p);
  EXPECT_GE(p->ref_id_slices, 1);
  reserve_slice_reference_ids(p, 301);
  ASSERT_GE(p->ref_id_slices, 301);
  EXPECT_EQ(p->ref_pic_num[0][1][3], 1003);  // kept by the growth
  EXPECT_EQ(p->ref_pic_num[300][1][3], 0);   // new rows are zero
  for (int l = 0; l < 6; l++)
    for (int k = 0; k < MAX_LIST_SIZE; k++) {
      p->ref_pic_num[300][l][k] = 50000 + 1000 * l + k;
      p->top_ref_pic_num[300][l][k] = 60000 + 1000 * l + k;
      p->bottom_ref_pic_num[300][l][k] = 70000 + 1000 * l + k;
    }
  p->slice_id[1][0] = 300;   // the lower macroblock: block rows 4 to 7
  p->max_slice_id = 300;
  p->ref_idx[0][4][0] = 2;
  p->ref_idx[0][0][0] = 2;
  listXsize[0] = listXsize[1] = 2;
  fs_ = alloc_frame_store();
  insert_picture_in_dpb(fs_, p);
  frame_reference_ids(p);
  EXPECT_EQ(p->ref_id[0][4][0], 50002);
  EXPECT_EQ(p->ref_id[0][0][0], 2);
  ASSERT_NE(fs_->top_field, nullptr);
  EXPECT_GE(fs_->top_field->ref_id_slices, 301);
  EXPECT_EQ(fs_->top_field->ref_pic_num[300][0][1], 52001);   // from the frame's list 2
  EXPECT_EQ(fs_->bottom_field->ref_pic_num[300][1][3], 55003); // from the frame's list 5
  // Field block row 2 takes the frame's block row 2 x corner(2) = 6 (slice 300, index 2), row 0
  // the frame's row 0 (slice 0, index 2).
  ASSERT_EQ(p->ref_idx[0][6][0], 2);
  EXPECT_EQ(fs_->top_field->ref_id[0][2][0], 60002);
  EXPECT_EQ(fs_->bottom_field->ref_id[0][2][0], 70002);
  EXPECT_EQ(fs_->top_field->ref_id[0][0][0], 202);
  EXPECT_EQ(fs_->bottom_field->ref_id[0][0][0], 302);
}

// Values beyond the identifier tables (reference index, slice number, list length, slice
// count) never index past them.
TEST_F(ViewTest, OutOfRangeIndicesStayInsideTheTables)
{
  sps_.frame_mbs_only_flag = 0;
  set_format(16, 32, 8);
  start(3, 2);
  StorablePicture *p = frame(0, 0, 1, 0);
  fill_motion(p);
  p->ref_idx[0][0][0] = 100;
  p->slice_id[0][0] = 60;
  p->max_slice_id = 70;
  listXsize[0] = listXsize[1] = 33;
  fs_ = alloc_frame_store();
  insert_picture_in_dpb(fs_, p);
  frame_reference_ids(p);
  EXPECT_EQ(p->ref_id[0][0][0], -1);
  FrameStore *pair = alloc_frame_store();
  StorablePicture *t = picture(TOP_FIELD, 0, 1, 1, 1);
  t->ref_idx[1][0][0] = 127;
  t->max_slice_id = 200;
  insert_picture_in_dpb(pair, t);
  insert_picture_in_dpb(pair, picture(BOTTOM_FIELD, 1, 1, 1, 1));
  EXPECT_EQ(t->ref_id[1][0][0], 0);
  free_frame_store(pair);
}

// A stored reference frame of frame macroblocks has its identifiers written at its first use as
// the co-located picture of temporal direct prediction. Whatever the direct mode of the slices
// before that use, temporal direct reads the list entries of each block's own slice (-1 for
// no reference), never what a reused picture held before.
TEST_F(ViewTest, TemporalDirectReadsTheIdentifiersOfEachBlocksSlice)
{
  struct Case {
    int frame_mbs_only, inference;
    const char *modes;   // direct mode of each B slice in turn: s spatial, t temporal
  };
  const Case cases[] = {
      {1, 1, "t"}, {1, 0, "t"}, {0, 1, "t"}, {1, 1, "st"}, {1, 0, "sst"}, {0, 1, "stst"}, {1, 1, "tt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.frame_mbs_only << c.inference << c.modes);
    sps_.frame_mbs_only_flag = (unsigned)c.frame_mbs_only;
    sps_.direct_8x8_inference_flag = (unsigned)c.inference;
    set_format(32, 32, 8);
    start(3, 2);
    StorablePicture *p = frame(8, 0, 1, 0);
    fill_motion(p);
    reserve_slice_reference_ids(p, 2);
    for (int l = 0; l < 6; l++)
      for (int k = 0; k < MAX_LIST_SIZE; k++)
        p->ref_pic_num[1][l][k] = 7000 + 1000 * l + k;
    p->slice_id[1][1] = 1;   // the lower right macroblock
    p->max_slice_id = 1;
    for (int l = 0; l < 2; l++)
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++)
          p->ref_id[l][j][i] = 0x5a5a;   // what the picture held before it was reused
    listXsize[0] = listXsize[1] = 1;
    fs_ = alloc_frame_store();
    insert_picture_in_dpb(fs_, p);

    StorablePicture *cur = frame(4, 1, 0, 0);
    StorablePicture *saved = dec_picture;
    dec_picture = cur;
    img->type = B_SLICE;
    img->structure = FRAME;
    img->MbaffFrameFlag = 0;
    img->field_pic_flag = 0;
    listX[0][0] = nullptr;
    listXsize[0] = 0;
    listX[1][0] = p;
    listXsize[1] = 1;
    Co_located = alloc_colocated(32, 32, 0);
    for (const char *m = c.modes; *m != '\0'; m++) {
      img->direct_spatial_mv_pred_flag = *m == 's';
      compute_colocated(Co_located, listX);
    }
    for (int l = 0; l < 2; l++)
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) {
          const int sj = c.inference ? corner(j) : j, si = c.inference ? corner(i) : i;
          const int r = p->ref_idx[l][sj][si];
          const int slice = sj >= 4 && si >= 4 ? 1 : 0;
          EXPECT_EQ(Co_located->ref_pic_id[l][j][i], r < 0 ? -1 : p->ref_pic_num[slice][l][r]) << l << j << i;
        }
    free_colocated(Co_located);
    Co_located = nullptr;
    dec_picture = saved;
    free_storable_picture(cur);
    listX[1][0] = nullptr;
    free_frame_store(fs_);
    fs_ = nullptr;
    free_dpb();
  }
}

}  // namespace
