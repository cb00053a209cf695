// A small picture being decoded, with the program-wide records the macroblock layer, the
// intra predictors, the neighbour addressing and the deblocking filter use, and a one-partition
// CAVLC slice over a bit string built by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffers.h"
#include "colocated.h"
#include "control_test_support.h"
#include "fmo.h"
#include "global.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "parset.h"
#include "transform.h"
#include "trelis.h"
#include "vlc.h"

class PictureTest : public ::testing::Test {
protected:
  SequenceParameterSet sps_{};
  PictureParameterSet pps_{};
  Slice slice_{};
  DataPartition part_[3]{};
  Bitstream bs_{};
  std::vector<uint8_t> buffer_;

  // A frame of w x h macroblocks; chroma_format_idc and bit depths as given.
  void make_picture(int w, int h, int chroma_format = YUV420, int bitdepth_luma = 8, int bitdepth_chroma = 8)
  {
    inp = (DecoderOptions *)calloc(1, sizeof(DecoderOptions));
    img = (ImageState *)calloc(1, sizeof(ImageState));
    sps_.chroma_format_idc = chroma_format;
    sps_.frame_mbs_only_flag = 1;
    active_sps = &sps_;
    active_pps = &pps_;
    img->bitdepth_luma = bitdepth_luma;
    img->bitdepth_chroma = chroma_format ? bitdepth_chroma : 0;
    img->yuv_format = chroma_format;
    set_bit_depth_fields(img);
    img->PicWidthInMbs = w;
    img->FrameHeightInMbs = img->PicHeightInMbs = h;
    img->PicSizeInMbs = img->FrameSizeInMbs = w * h;
    img->width = 16 * w;
    img->height = 16 * h;
    img->width_cr = chroma_format ? w * img->mb_cr_size_x : 0;
    img->height_cr = chroma_format ? h * img->mb_cr_size_y : 0;
    img->type = I_SLICE;
    img->structure = FRAME;
    init_reference_planes(img);
    init_global_buffers();
    dec_picture = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    dec_picture->PicWidthInMbs = w;
    dec_picture->chroma_format_idc = chroma_format;
    dec_picture->slice_type = I_SLICE;
    for (int i = 0; i < img->PicSizeInMbs; i++) {
      img->mb_data[i].slice_nr = 0;
      for (int j = 0; j < 4; j++)
        for (int k = 0; k < 4 + img->num_blk8x8_uv; k++)
          img->nonzero_counts[i][j][k] = -1;
    }
    slice_.partArr = part_;
    img->currentSlice = &slice_;
    for (auto &p : part_) {
      p.bitstream = &bs_;
      p.read_element = uvlc_read_syntax_element;
    }
    nal_startcode_follows = uvlc_startcode_follows;
    select_lists_flat();
    sps_.pic_width_in_mbs_minus1 = w - 1;
    sps_.pic_height_in_map_units_minus1 = h - 1;
    fmo_init(&pps_, &sps_);
  }

  void select_lists_flat() { select_scaling_lists(&pps_, &sps_); }
  // A picture of 2x2 macroblocks at QP 26 with the 8x8 transform allowed and flat scaling lists.
  void make_transform8x8_picture()
  {
    make_picture(2, 2);
    img->qp = 26;
    img->transform_8x8_mode_flag = 1;
    pps_.transform_8x8_mode_flag = 1;
    select_lists_flat();
  }

  // The RBSP the slice reads from, bit position 0.
  void set_bits(const Bits &b)
  {
    buffer_ = b.bytes;
    buffer_.resize(b.bytes.size() + 16, 0);
    bs_.streamBuffer = buffer_.data();
    bs_.bit_offset = 0;
    bs_.code_len = bs_.bitstream_length = (int)b.bytes.size();
  }

  // Places the current macroblock as the slice loop does.
  void start_mb(int addr)
  {
    img->current_mb_nr = addr;
    begin_macroblock(img, inp, addr);
  }

  void fill_plane(imgpel **plane, int width, int height, imgpel value)
  {
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        plane[y][x] = value;
  }

  // The six reference lists of an inter test, empty; freed with the co-located record.
  void make_lists()
  {
    for (int l = 0; l < 6; l++)
      listX[l] = (StorablePicture **)calloc(MAX_LIST_SIZE, sizeof(StorablePicture *));
  }
  // A P-slice set-up over one reference frame whose samples all hold value: the lists (the
  // frame the only entry of list 0, one active entry in each list) and the co-located record.
  StorablePicture *make_flat_reference(imgpel value)
  {
    make_lists();
    StorablePicture *ref = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    ref->used_for_reference = 1;
    fill_plane(ref->imgY, img->width, img->height, value);
    for (int uv = 0; uv < 2; uv++)
      fill_plane(ref->imgUV[uv], img->width_cr, img->height_cr, value);
    listX[0][0] = ref;
    listXsize[0] = 1;
    img->num_ref_idx_active[0] = img->num_ref_idx_active[1] = 1;
    Co_located = alloc_colocated(img->width, img->height, 0);
    return ref;
  }
  void free_lists_and_colocated()
  {
    for (int l = 0; l < 6; l++) {
      free(listX[l]);
      listX[l] = nullptr;
      listXsize[l] = 0;
    }
    free_colocated(Co_located);
    Co_located = nullptr;
  }

  void TearDown() override
  {
    fmo_free();
    if (dec_picture != nullptr)
      free_storable_picture(dec_picture);
    dec_picture = nullptr;
    if (img != nullptr) {
      release_global_buffers();
      free(img);
    }
    img = nullptr;
    free(inp);
    inp = nullptr;
    active_sps = nullptr;
    active_pps = nullptr;
  }
};
