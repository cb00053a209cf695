// A small decoder environment for driving the picture store without a bitstream: an active
// sequence parameter set, the image state, an output file in a temporary directory, and
// helpers that build pictures and read back what was written.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global.h"
#include "mbuffer.h"
#include "output.h"
#include "parsetcommon.h"

class DpbTest : public ::testing::Test {
protected:
  SequenceParameterSet sps_{};
  ImageState img_{};
  DecoderOptions inp_{};
  SnrRecord snr_{};
  std::string out_path_;
  char dir_[64] = "/tmp/trelis_dpb_XXXXXX";

  void SetUp() override
  {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    out_path_ = std::string(dir_) + "/out.yuv";
    output_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(output_fd, 0);
    reference_fd = -1;
    img = &img_;
    inp = &inp_;
    snr = &snr_;
    active_sps = &sps_;
    // 16x16 4:2:0 8-bit frames; three stores unless a test says otherwise.
    sps_.Valid = 1;
    sps_.level_idc = 30;
    sps_.chroma_format_idc = 1;
    sps_.pic_width_in_mbs_minus1 = 0;
    sps_.pic_height_in_map_units_minus1 = 0;
    sps_.frame_mbs_only_flag = 1;
    sps_.num_ref_frames = 2;
    sps_.vui_parameters_present_flag = 1;
    sps_.vui_seq_parameters.matrix_coefficients = 2;
    sps_.vui_seq_parameters.bitstream_restriction_flag = 1;
    sps_.vui_seq_parameters.max_dec_frame_buffering = 3;
    set_format(16, 16, 8);
    init_out_buffer();
  }

  void TearDown() override
  {
    if (dpb.init_done)
      free_dpb();
    free_out_buffer();
    if (output_fd >= 0)
      close(output_fd);
    output_fd = -1;
    unlink(out_path_.c_str());
    rmdir(dir_);
    // The records pointed to belong to this fixture: leave no pointer into it for the next test.
    active_sps = nullptr;
    img = nullptr;
    inp = nullptr;
    snr = nullptr;
  }

  // Sizes and sample depth of img as parameter-set activation leaves them.
  void set_format(int width, int height, int bits)
  {
    img_.width = width;
    img_.height = height;
    const int cfi = (int)sps_.chroma_format_idc;
    img_.width_cr = cfi == 0 ? 0 : (cfi == 3 ? width : width / 2);
    img_.height_cr = cfi == 0 ? 0 : (cfi == 1 ? height / 2 : height);
    img_.bitdepth_luma = bits;
    img_.bitdepth_chroma = cfi == 0 ? 0 : bits;
    img_.sample_bits_on_disk = bits > 8 ? 16 : 8;
    img_.dc_pred_value = 1 << (bits - 1);
    img_.MaxFrameNum = 16;
  }

  void start(unsigned stores, unsigned num_ref_frames)
  {
    sps_.vui_seq_parameters.max_dec_frame_buffering = stores;
    sps_.num_ref_frames = num_ref_frames;
    init_dpb();
  }

  // A picture whose samples all hold tag (luma) and tag + 1, tag + 2 (chroma).
  StorablePicture *picture(int structure, int poc, int frame_num, int reference, int tag)
  {
    StorablePicture *p = alloc_storable_picture(structure, img_.width, img_.height, img_.width_cr, img_.height_cr);
    p->poc = poc;
    p->top_poc = structure == BOTTOM_FIELD ? poc - 1 : poc;
    p->bottom_poc = structure == TOP_FIELD ? poc + 1 : poc;
    p->frame_poc = poc;
    if (structure == FRAME) {
      p->top_poc = poc;
      p->bottom_poc = poc;
    }
    p->frame_num = frame_num;
    p->pic_num = frame_num;
    p->used_for_reference = reference;
    p->chroma_format_idc = (int)sps_.chroma_format_idc;
    p->frame_mbs_only_flag = sps_.frame_mbs_only_flag;
    p->coded_frame = structure == FRAME;
    for (int i = 0; i < p->size_y; i++)
      for (int j = 0; j < p->size_x; j++)
        p->imgY[i][j] = (imgpel)tag;
    if (p->imgUV != nullptr)
      for (int uv = 0; uv < 2; uv++)
        for (int i = 0; i < p->size_y_cr; i++)
          for (int j = 0; j < p->size_x_cr; j++)
            p->imgUV[uv][i][j] = (imgpel)(tag + 1 + uv);
    return p;
  }

  StorablePicture *frame(int poc, int frame_num, int reference, int tag)
  {
    return picture(FRAME, poc, frame_num, reference, tag);
  }

  StorablePicture *idr(int poc, int tag)
  {
    StorablePicture *p = frame(poc, 0, 1, tag);
    p->idr_flag = 1;
    return p;
  }

  // Attaches a marking command list to p (terminated by an operation 0 unless the list
  // already ends with one or end is false).
  static void add_mmco(StorablePicture *p, int op, int a = 0, int b = 0)
  {
    MmcoCommand *c = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
    c->memory_management_control_operation = op;
    switch (op) {
    case 1: c->difference_of_pic_nums_minus1 = a; break;
    case 2: c->long_term_pic_num = a; break;
    case 3: c->difference_of_pic_nums_minus1 = a; c->long_term_frame_idx = b; break;
    case 4: c->max_long_term_frame_idx_plus1 = a; break;
    case 6: c->long_term_frame_idx = a; break;
    default: break;
    }
    p->adaptive_ref_pic_buffering_flag = 1;
    MmcoCommand **tail = &p->dec_ref_pic_marking_buffer;
    while (*tail != nullptr)
      tail = &(*tail)->next;
    *tail = c;
  }

  std::vector<unsigned char> output_bytes()
  {
    std::vector<unsigned char> bytes;
    FILE *f = fopen(out_path_.c_str(), "rb");
    if (f == nullptr)
      return bytes;
    int c;
    while ((c = fgetc(f)) != EOF)
      bytes.push_back((unsigned char)c);
    fclose(f);
    return bytes;
  }

  // The luma tag of each written frame, for 8-bit frames of frame_bytes bytes each.
  std::vector<int> written_tags(size_t frame_bytes)
  {
    std::vector<int> tags;
    const std::vector<unsigned char> bytes = output_bytes();
    for (size_t k = 0; k + frame_bytes <= bytes.size(); k += frame_bytes)
      tags.push_back(bytes[k]);
    EXPECT_EQ(bytes.size() % frame_bytes, 0u);
    return tags;
  }

  static size_t frame_bytes_420(int w, int h) { return (size_t)w * h * 3 / 2; }

  // The store that holds a picture of the given frame_num, or null.
  static FrameStore *store_with_frame_num(int frame_num)
  {
    for (unsigned i = 0; i < dpb.used_size; i++)
      if (dpb.fs[i]->frame_num == frame_num)
        return dpb.fs[i];
    return nullptr;
  }
};
