// A small picture with its records set up for the macroblock coder: 3 x 2 macroblocks of 4:2:0
// (or another chroma format), all in one slice, reconstruction and source planes, coefficient
// lists and flat quantisation tables.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "fmo.h"
#include "global.h"
#include "macroblock.h"
#include "mb_access.h"
#include "memalloc.h"
#include "mbuffer.h"
#include "qmatrix.h"
#include "qoffsets.h"

// The slice group map of one group over the picture that img describes, which the macroblock
// start and end walk.
inline void build_one_slice_group_map()
{
  // The zeroed PPS means one slice group, as the group count is coded minus one.
  PictureParameterSet one_group{};
  SequenceParameterSet frame_only{};
  frame_only.frame_mbs_only_flag = 1;
  // Gives 6 / 3 = 2 rows for the fixture's picture; the test avoids dividing by zero when img has
  // no width yet.
  if (img->PicWidthInMbs > 0)
    img->PicHeightInMapUnits = img->PicSizeInMbs / img->PicWidthInMbs;
  fmo_init(img, &one_group, &frame_only);
}

// A test calls setup() for the picture, then start() for each macroblock it codes. The coder works
// on the globals input, img and enc_picture, so SetUp saves the first two and TearDown puts them
// back for the next test.
class CodingFixture : public ::testing::Test {
 protected:
  enum { MBS_X = 3, MBS_Y = 2, W = 48, H = 32 };
  EncoderSettings saved_input;
  ImageState saved_img;
  std::vector<Macroblock> mbs;
  std::vector<int> intra_block;
  StorablePicture picture;
  // Doubles as the mark that setup() has allocated: release() does nothing while it is null.
  imgpel **src_y = nullptr;
  imgpel ***src_uv = nullptr;
  int w_cr = 0, h_cr = 0;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    alloc_level_scale();
    init_qoffsets();
  }

  void TearDown() override
  {
    // The frees come before img is restored, because release() finds cofAC and cofDC through img
    // and the saved copy would overwrite those pointers.
    fmo_free();
    release();
    free_level_scale();
    free_level_offsets();
    *input = saved_input;
    *img = saved_img;
    // It pointed at the member picture, which dies with the fixture.
    enc_picture = nullptr;
  }

  // Sets up the picture; yuv_format 0..3, bit depth for luma and chroma.
  void setup(int yuv_format = 1, int bitdepth = 8)
  {
    // Lets a test call setup() again with another format. It must precede the new num_blk8x8_uv,
    // which release() needs at its old value to free cofAC.
    release();
    img->yuv_format = yuv_format;
    img->bitdepth_luma = img->bitdepth_chroma = bitdepth;
    // Six QP steps per extra bit: 10-bit video gives an offset of 12, a DC prediction of 512 and a
    // maximum of 1023.
    img->qp_bd_offset_luma = img->qp_bd_offset_chroma = 6 * (bitdepth - 8);
    img->dc_pred_value = 1 << (bitdepth - 1);
    img->max_sample_value = img->max_sample_value_uv = (1 << bitdepth) - 1;
    // Counts the 8x8 blocks of both chroma components together.
    img->num_blk8x8_uv = yuv_format == 1 ? 2 : yuv_format == 2 ? 4 : yuv_format == 3 ? 8 : 0;
    img->mb_cr_size_x = yuv_format == 3 ? 16 : yuv_format ? 8 : 0;
    img->mb_cr_size_y = yuv_format >= 2 ? 16 : yuv_format ? 8 : 0;
    img->chroma_qp_offset[0] = img->chroma_qp_offset[1] = 0;
    img->PicWidthInMbs = MBS_X;
    img->PicSizeInMbs = MBS_X * MBS_Y;
    img->FrameSizeInMbs = MBS_X * MBS_Y;
    // Needs the picture width and size set just above.
    build_one_slice_group_map();
    img->MbaffFrameFlag = 0;
    img->field_picture = 0;
    img->in_loop_filter = 0;
    img->type = I_SLICE;
    img->nal_reference_idc = 1;
    img->residue_transform_flag = 0;
    img->lossless_qpprime_y_zero_flag = 0;
    img->adaptive_rounding = 0;
    input->UseConstrainedIntraPred = 0;
    input->DisableThresholding = 0;
    input->SymbolMode = 0;

    mbs.assign(MBS_X * MBS_Y, Macroblock());
    img->mb_data = mbs.data();
    intra_block.assign(MBS_X * MBS_Y, 1);
    img->intra_block = intra_block.data();

    w_cr = yuv_format == 3 ? W : yuv_format ? W / 2 : 0;
    h_cr = yuv_format >= 2 ? H : yuv_format ? H / 2 : 0;
    picture = StorablePicture();
    get_mem2Dpel(&picture.imgY, H, W);
    // Monochrome still gets 1 x 1 chroma planes, so release() can free them without a special
    // case.
    get_mem3Dpel(&src_uv, 2, h_cr > 0 ? h_cr : 1, w_cr > 0 ? w_cr : 1);
    get_mem3Dpel(&picture.imgUV, 2, h_cr > 0 ? h_cr : 1, w_cr > 0 ? w_cr : 1);
    get_mem2Dpel(&src_y, H, W);
    enc_picture = &picture;
    source_luma = src_y;
    source_chroma = src_uv;

    // The four luma 8x8 blocks come first, then the chroma ones: 6 entries in 4:2:0, 12 in 4:4:4.
    get_mem4Dint(&img->cofAC, 4 + (img->num_blk8x8_uv ? img->num_blk8x8_uv : 0), 4, 2, 65);
    get_mem3Dint(&img->cofDC, 3, 2, 65);
    compute_level_scale_4x4();
    compute_level_offsets_4x4();
  }

  void release()
  {
    if (!src_y)
      return;
    free_mem2Dpel(picture.imgY);
    free_mem3Dpel(picture.imgUV, 2);
    free_mem2Dpel(src_y);
    free_mem3Dpel(src_uv, 2);
    free_mem4Dint(img->cofAC, 4 + img->num_blk8x8_uv, 4);
    free_mem3Dint(img->cofDC, 3);
    src_y = nullptr;
  }

  // Makes macroblock n the current one, at QP qp.
  void start(int n, int qp, int mb_type = 9)
  {
    // Set before set_mb_neighbours(), which takes no macroblock number.
    img->current_mb_nr = n;
    img->qp = qp;
    Macroblock &mb = mbs[n];
    mb.qp = qp;
    mb.mb_type = mb_type;
    mb.coded_block_bits = 0;
    set_mb_neighbours();
    mb_address_to_pixel_position(n, &img->pix_x, &img->pix_y);
    // Source and reconstruction positions coincide, as the fixture codes frame macroblocks only.
    img->opix_x = img->pix_x;
    img->opix_y = img->pix_y;
    // Scales luma to chroma position: at pix_x 32 with 8-wide chroma blocks, 8 * 32 >> 4 = 16;
    // monochrome gives 0.
    img->pix_c_x = (img->mb_cr_size_x * img->pix_x) >> 4;
    img->pix_c_y = (img->mb_cr_size_y * img->pix_y) >> 4;
    img->opix_c_x = img->pix_c_x;
    img->opix_c_y = img->pix_c_y;
  }
};
