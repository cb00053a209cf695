// The intra road through the coding modules, shared by the 4x4/16x16, the 8x8 and the CABAC road
// tests: a small picture is coded macroblock by macroblock (decision, writer, macroblock end),
// deblocked and written as an Annex B stream, and an independent decoder (ffmpeg, when
// installed) must reproduce the reconstruction exactly. A road with the 8x8 transform adds the
// 8x8 mode map, Transform8x8Mode and the scaling matrices from its case (Road8x8Case); a CABAC
// road adds the context model and forced I_PCM macroblocks (CabacRoadCase) and has trelis decode
// the stream as well.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "annexb.h"
#include "biaenc.h"
#include "cabac.h"
#include "block.h"
#include "fmo.h"
#include "global.h"
#include "global_buffers.h"
#include "header.h"
#include "picture_coding.h"
#include "psnr.h"
#include "image.h"
#include "loopfilter.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "nal.h"
#include "output.h"
#include "parset.h"
#include "qmatrix.h"
#include "qoffsets.h"
#include "rdopt.h"
#include "rdopt_state.h"
#include "slice.h"
#include "transform8x8.h"
#include "vlc.h"

struct RoadCase {
  int profile;
  int qp;
  int rdopt;
  int slice_mode;     // 0 one slice, 1 SliceArgument macroblocks per slice
  int slice_argument;
  int loop_filter;    // LoopFilterDisable
  int alpha, beta;    // LoopFilterAlphaC0Offset, LoopFilterBetaOffset (even: div2 x 2)
  int constrained;
  int ipcm;
  int yuv_format = 1;
  int bit_depth = 8;
  int chroma_offset = 0;  // ChromaQPOffset
  int adaptive_rounding = 0;
};

// A case of the road with the 8x8 transform.
struct Road8x8Case : RoadCase {
  int transform_mode = 1;  // Transform8x8Mode
  int matrix = 0;          // 0 flat, 1 defaults (no file), 2 "all_lists.cfg", 3 "zeros.cfg"
  int where = 1;           // ScalingMatrixPresentFlag: 1 SPS, 2 PPS, 3 both
  int lists = 0xFF;        // lists present (bit i: ScalingListPresentFlag[i] = where)
  int extreme = 0;         // 8x8 checkerboard of black and white below a white row
};

// A case of the road with CABAC.
struct CabacRoadCase : RoadCase {
  int model = 0;      // FixedModelNumber
  int force_pcm = 0;  // intra 16x16 macroblocks of a checkerboard become I_PCM
};

struct RoadOptions {
  const char *tmp_template = "/tmp/brovan_road_XXXXXX";
  bool ramps = false;  // smooth diagonal ramps below the first macroblock row
};

// The fixture of both roads; a road's test class adds ::testing::WithParamInterface of its case.
class IntraRoadHarness : public ::testing::Test {
 protected:
  enum { W = 64, H = 48, FRAMES = 2 };
  RoadOptions options;
  // The 8x8 transform's settings on the 8x8 road (the 8x8 mode map, Transform8x8Mode and the
  // scaling matrices, init_qmatrix in place of the flat alloc_level_scale), else null.
  const Road8x8Case *road8 = nullptr;
  // The CABAC settings on the CABAC road, else null.
  const CabacRoadCase *cabac = nullptr;
  EncoderSettings saved_input;
  ImageState saved_img;
  std::string dir;
  std::vector<Macroblock> mbs;
  std::vector<int> intra_block;
  std::vector<SyntaxElement> elements = std::vector<SyntaxElement>(1200);
  std::vector<int> quad_table;
  signed char **modes = nullptr;
  signed char **modes_8x8 = nullptr;
  bool heavy_noise = false;
  bool extreme = false;
  int mode_count[16] = {};
  int slices = 0;
  int ***nz = nullptr;
  imgpel **src_y = nullptr;
  imgpel ***src_uv = nullptr;
  int fmt = 1, wc = W / 2, hc = H / 2, depth_shift = 0;

  void SetUp() override
  {
    saved_input = *input;
    saved_img = *img;
    std::string name = options.tmp_template;
    ASSERT_NE(mkdtemp(&name[0]), nullptr);
    dir = name;
  }
  void TearDown() override
  {
    if (HasFailure() && getenv("KEEP_ROAD_STREAM")) {
      std::string keep = "cp -r " + dir + " /tmp/road_failed";
      if (system(keep.c_str()) != 0)
        ADD_FAILURE() << "cannot keep " << dir;
    }
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << dir;
    *input = saved_input;
    *img = saved_img;
  }

  // Checks of the parameter sets right after they are made.
  virtual void check_parameter_sets() {}

  static bool ffmpeg_installed() { return system("command -v ffmpeg >/dev/null 2>&1") == 0; }

  void configure(const RoadCase &c)
  {
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    input->ProfileIDC = c.profile;
    input->LevelIDC = 30;
    input->SourceWidth = W;
    input->SourceHeight = H;
    fmt = c.yuv_format;
    wc = fmt == 0 ? 0 : fmt == 3 ? W : W / 2;
    hc = fmt == 0 ? 0 : fmt == 1 ? H / 2 : H;
    input->source_width_cr = wc;
    input->source_height_cr = hc;
    input->YUVFormat = fmt;
    input->BitDepthLuma = input->BitDepthChroma = c.bit_depth;
    input->ChromaQPOffset = c.chroma_offset;
    input->CbQPOffset = input->CrQPOffset = c.chroma_offset;
    input->NumberReferenceFrames = 1;
    input->PicOrderCntType = 0;
    input->RDOptimization = c.rdopt;
    if (cabac) {
      input->SymbolMode = 1;
      input->ContextInitMethod = 0;
      input->FixedModelNumber = cabac->model;
    }
    input->SliceMode = c.slice_mode;
    input->SliceArgument = c.slice_argument;
    input->LoopFilterParametersFlag = c.loop_filter || c.alpha || c.beta;
    input->LoopFilterDisable = c.loop_filter;
    input->LoopFilterAlphaC0Offset = c.alpha;
    input->LoopFilterBetaOffset = c.beta;
    input->UseConstrainedIntraPred = c.constrained;
    input->EnableIPCM = c.ipcm;
    input->UseHadamard = 1;
    input->InterSearch16x16 = 1;
    input->IDRIntraEnable = 1;
    input->AdaptiveRounding = c.adaptive_rounding;
    input->AdaptRndPeriod = 4;
    input->AdaptRndChroma = 1;
    input->AdaptRndWFactor[1][I_SLICE] = 4;
    snprintf(input->OutputFile, sizeof input->OutputFile, "%s/out.264", dir.c_str());
    for (int l = 0; l < 6; l++)
      listXsize[l] = 0;  // intra pictures refer to nothing
    log2_max_frame_num_minus4 = 0;
    log2_max_pic_order_cnt_lsb_minus4 = 2;

    img->yuv_format = fmt;
    img->bitdepth_luma = img->bitdepth_chroma = c.bit_depth;
    img->qp_bd_offset_luma = img->qp_bd_offset_chroma = 6 * (c.bit_depth - 8);
    img->bitdepth_lambda_scale = 2 * (c.bit_depth - 8);
    img->dc_pred_value = 1 << (c.bit_depth - 1);
    img->max_sample_value = img->max_sample_value_uv = (1 << c.bit_depth) - 1;
    img->num_blk8x8_uv = fmt == 1 ? 2 : fmt == 2 ? 4 : fmt == 3 ? 8 : 0;
    img->num_cdc_coeff = 2 * img->num_blk8x8_uv;
    img->mb_cr_size_x = fmt == 3 ? 16 : fmt ? 8 : 0;
    img->mb_cr_size_y = fmt >= 2 ? 16 : fmt ? 8 : 0;
    img->chroma_qp_offset[0] = img->chroma_qp_offset[1] = c.chroma_offset;
    img->width = W;
    img->height = H;
    img->width_cr = wc;
    img->height_cr = img->height_cr_frame = hc;
    img->PicWidthInMbs = W / 16;
    img->FrameHeightInMbs = img->PicHeightInMapUnits = H / 16;
    img->FrameSizeInMbs = img->PicSizeInMbs = (W / 16) * (H / 16);
    img->pic_unit_size_on_disk = c.bit_depth > 8 ? 16 : 8;
    img->adaptive_rounding = c.adaptive_rounding;
    img->structure = FRAME;
    img->type = I_SLICE;
    img->nal_reference_idc = 1;
    // Deblocking settings as the slice header carries them (offsets stored twice div2).
    img->loop_filter_disable_idc = c.loop_filter;
    img->loop_filter_alpha_c0_offset = c.alpha;
    img->loop_filter_beta_offset = c.beta;

    mbs.assign(img->FrameSizeInMbs, Macroblock());
    img->mb_data = mbs.data();
    intra_block.assign(img->FrameSizeInMbs, 1);
    img->intra_block = intra_block.data();
    img->syntax_elements = elements.data();
    const int m = img->max_sample_value;
    quad_table.resize(2 * m + 1);
    for (int d = -m; d <= m; d++)
      quad_table[d + m] = d * d;
    img->quad = &quad_table[m];
    get_mem2D((byte ***)&modes, H / 4, W / 4);
    img->intra_pred_modes = modes;
    if (road8) {
      get_mem2D((byte ***)&modes_8x8, H / 4, W / 4);
      img->intra8x8_pred_modes = modes_8x8;
    }
    get_mem3Dint(&nz, img->FrameSizeInMbs, 4, 4 + img->num_blk8x8_uv);
    img->nonzero_counts = nz;
    get_mem_ACcoeff(&img->cofAC);
    get_mem_DCcoeff(&img->cofDC);
    if (road8)
      input->Transform8x8Mode = road8->transform_mode;
    alloc_rd_buffers();
    if (road8) {
      const Road8x8Case &e = *road8;
      if (e.matrix) {
        input->ScalingMatrixPresentFlag = e.where;
        for (int i = 0; i < 8; i++)
          input->ScalingListPresentFlag[i] = (e.lists >> i) & 1 ? e.where : 0;
        static const char *const files[4] = {"", "missing.cfg", "all_lists.cfg", "zeros.cfg"};
        snprintf(input->QmatrixFile, sizeof input->QmatrixFile, "%s/qmatrix/%s", TEST_FIXTURE_DIR,
                 files[e.matrix]);
      }
      init_qmatrix();
    } else {
      alloc_level_scale();
    }
    init_qoffsets();
    get_mem2Dpel(&src_y, H, W);
    get_mem3Dpel(&src_uv, 2, hc > 0 ? hc : 1, wc > 0 ? wc : 1);
    source_frame_luma = source_luma = src_y;
    source_frame_chroma = source_chroma = src_uv;
    alloc_nal_payload_buffer();
  }

  void release()
  {
    free_mem2D((byte **)modes);
    if (modes_8x8)
      free_mem2D((byte **)modes_8x8);
    modes = modes_8x8 = nullptr;
    free_mem3Dint(nz, img->FrameSizeInMbs);
    free_mem_ACcoeff(img->cofAC);
    free_mem_DCcoeff(img->cofDC);
    free_rd_buffers();
    free_level_scale();
    free_level_offsets();
    free_mem2Dpel(src_y);
    free_mem3Dpel(src_uv, 2);
    free_nal_payload_buffer();
    free_parameter_sets();
    source_frame_luma = source_luma = nullptr;
    source_frame_chroma = source_chroma = nullptr;
  }

  // Textured moving content with noise.
  void make_source(int frame)
  {
    unsigned seed = 12345u + 977u * frame;
    auto noise = [&]() {
      seed = seed * 1103515245u + 12345u;
      return (int)((seed >> 16) % 21) - 10;
    };
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        int v = 128 + (int)(60 * ((x + 3 * frame) % 23) / 23.0) - (y * 2) + (((x / 8 + y / 8) % 2) ? 40 : -30) + noise();
        if (x > 40 && y < 20)
          v = 250 - ((x * y) % 7);  // a flat bright area with a hard edge
        if (options.ramps && y >= 16)
          v = 120 + 12 * ((x + 2 * y + frame) % 9) + noise() / 4;  // smooth diagonal ramps
        if (heavy_noise && (x / 16 + y / 16) % 2 == 1)
          v = (int)((seed = seed * 1103515245u + 12345u) >> 24);  // incompressible macroblocks in a checkerboard
        if (extreme)
          v = y < 16 || (x / 8 + y / 8) % 2 ? 255 : 0;  // levels beyond the CAVLC codes at QP 0
        v = (v < 0 ? 0 : v > 255 ? 255 : v) << depth_shift;
        src_y[y][x] = (imgpel)(v | ((x * 5 + y) & ((1 << depth_shift) - 1)));
      }
    for (int uv = 0; uv < 2 && fmt; uv++)
      for (int y = 0; y < hc; y++)
        for (int x = 0; x < wc; x++) {
          int v = 128 + (uv ? -1 : 1) * (x * 3 - y * 2) + noise() / 2;
          src_uv[uv][y][x] = (imgpel)((v < 0 ? 0 : v > 255 ? 255 : v) << depth_shift);
        }
  }

  // The picture loop with one slice, where the decision's intra 16x16 macroblocks of a
  // checkerboard are turned into I_PCM macroblocks (the mode decision offers none with CABAC).
  void encode_picture_with_pcm(Picture *picture)
  {
    img->currentPicture = picture;
    picture->slice_count = 0;
    fmo_init(img, active_pps, active_sps);
    fmo_start_picture();
    compute_level_scale_4x4();
    compute_level_offsets_4x4();
    reset_picture_bin_count();
    img->bytes_in_picture = 0;
    prepare_slice(0);
    compute_lambda_tables();
    select_context_model();
    stats->bit_picture += begin_slice();
    for (int addr = 0; addr < img->PicSizeInMbs; addr++) {
      begin_macroblock(addr, 0);
      decide_macroblock_mode();
      Macroblock *mb = &img->mb_data[addr];
      if (mb->mb_type == I16MB && ((addr % (W / 16)) + addr / (W / 16)) % 2 == 0) {
        for (int j = 0; j < 16; j++)
          for (int i = 0; i < 16; i++)
            enc_picture->imgY[img->pix_y + j][img->pix_x + i] = source_luma[img->opix_y + j][img->opix_x + i];
        for (int uv = 0; uv < 2 && fmt; uv++)
          for (int j = 0; j < img->mb_cr_size_y; j++)
            for (int i = 0; i < img->mb_cr_size_x; i++)
              enc_picture->imgUV[uv][img->pix_c_y + j][img->pix_c_x + i] =
                  source_chroma[uv][img->opix_c_y + j][img->opix_c_x + i];
        mb->mb_type = IPCM;
        mb->cbp = 0;
        mb->chroma_intra_mode = 0;
        for (int b8 = 0; b8 < 4; b8++)
          mb->part8x8_mode[b8] = IPCM;
      }
      write_macroblock(1);
      int end_of_slice = 0, recode = 0;
      end_macroblock(&end_of_slice, &recode);
      accumulate_mb_statistics();
    }
    finish_slice(1);
    img->current_slice_nr++;
    deblock_picture(img, enc_picture->imgY, enc_picture->imgUV);
  }

  void code_frame(int frame, int qp, int recon_fd)
  {
    make_source(frame);
    Picture picture{};
    picture.idr_flag = 1;
    img->currentPicture = &picture;
    img->number = frame;
    img->frame_num = 0;
    img->toppoc = img->bottompoc = img->framepoc = img->ThisPOC = 0;
    img->qp = qp;
    enc_picture = alloc_storable_picture(FRAME, W, H, wc, hc);
    enc_picture->chroma_format_idc = fmt;
    enc_picture->frame_mbs_only_flag = 1;
    for (Macroblock &m : mbs)
      m.slice_nr = -1;
    for (int y = 0; y < H / 4; y++)
      for (int x = 0; x < W / 4; x++) {
        modes[y][x] = -1;
        if (modes_8x8)
          modes_8x8[y][x] = -1;
      }
    img->current_slice_nr = 0;
    if (cabac && cabac->force_pcm)
      encode_picture_with_pcm(&picture);
    else
      encode_picture_slices(&picture);
    EXPECT_EQ(picture.idr_flag, 1);
    slices += picture.slice_count;
    for (Macroblock &m : mbs)
      mode_count[m.mb_type]++;
    write_picture_nal_units(&picture);
    write_out_picture(enc_picture, recon_fd);
    free_picture_slices(&picture);
    free_storable_picture(enc_picture);
    enc_picture = nullptr;
  }

  // Codes the case's pictures, has ffmpeg decode the stream and compares the decoded pictures
  // with the reconstruction; the caller checks the macroblock types in mode_count. with_8x8 is
  // the case itself on the 8x8 road, with_cabac on the CABAC road. Call it through
  // ASSERT_NO_FATAL_FAILURE.
  void code_and_decode(const RoadCase &c, const Road8x8Case *with_8x8 = nullptr,
                       const CabacRoadCase *with_cabac = nullptr)
  {
    road8 = with_8x8;
    cabac = with_cabac;
    configure(c);
    heavy_noise = c.ipcm != 0;
    extreme = road8 && road8->extreme;
    depth_shift = c.bit_depth - 8;
    generate_parameter_sets();
    check_parameter_sets();
    start_output_sequence();
    const std::string recon = dir + "/rec.yuv";
    int fd = open(recon.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (int f = 0; f < FRAMES; f++)
      code_frame(f, c.qp, fd);
    if (c.adaptive_rounding && c.rdopt) {
      // The RD decision moved the intra luma offsets of I slices (of the 8x8 transform on the
      // 8x8 road) away from their default.
      bool moved = false;
      if (road8) {
        for (int t = 0; t < 64; t++)
          moved |= qoffset_8x8[0][t] != 682;
      } else {
        for (int t = 0; t < 16; t++)
          moved |= qoffset_4x4[0][t] != 682;
      }
      EXPECT_TRUE(moved);
    }
    close(fd);
    end_output_sequence();
    release();

    // ffmpeg decodes monochrome streams to 4:2:0 with flat chroma; converting that to "gray"
    // changes the luma samples, so the luma planes are compared instead.
    std::string pix_fmt = c.yuv_format == 2 ? "yuv422p" : "yuv420p";
    if (c.bit_depth > 8)
      pix_fmt += std::to_string(c.bit_depth) + "le";
    const std::string cmd = "ffmpeg -v error -xerror -err_detect explode -i " + dir +
                            "/out.264 -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " " +
                            dir + "/dec.yuv 2>" + dir + "/ffmpeg.err";
    const int status = system(cmd.c_str());
    std::string err;
    if (FILE *f = fopen((dir + "/ffmpeg.err").c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, f))
        err += buf;
      fclose(f);
    }
    ASSERT_EQ(status, 0) << err;
    auto file_size = [](const std::string &path) {
      FILE *f = fopen(path.c_str(), "rb");
      if (!f)
        return -1L;
      fseek(f, 0, SEEK_END);
      const long n = ftell(f);
      fclose(f);
      return n;
    };
    const int sample = c.bit_depth > 8 ? 2 : 1;
    const long frame_bytes = (long)(W * H + 2 * wc * hc) * sample;
    ASSERT_EQ(file_size(recon), FRAMES * frame_bytes);
    if (c.yuv_format == 0) {
      // Keep the luma plane of each decoded 4:2:0 frame.
      const long decoded_frame = (long)W * H * 3 / 2 * sample;
      ASSERT_EQ(file_size(dir + "/dec.yuv"), FRAMES * decoded_frame);
      std::vector<char> buf(decoded_frame);
      FILE *in = fopen((dir + "/dec.yuv").c_str(), "rb");
      FILE *out = fopen((dir + "/dec_luma.yuv").c_str(), "wb");
      ASSERT_TRUE(in && out);
      for (int f = 0; f < FRAMES; f++) {
        ASSERT_EQ(fread(buf.data(), 1, decoded_frame, in), (size_t)decoded_frame);
        fwrite(buf.data(), 1, (size_t)W * H * sample, out);
      }
      fclose(in);
      fclose(out);
      ASSERT_EQ(rename((dir + "/dec_luma.yuv").c_str(), (dir + "/dec.yuv").c_str()), 0);
    }
    ASSERT_EQ(file_size(dir + "/dec.yuv"), FRAMES * frame_bytes);
    const std::string cmp = "cmp -s " + dir + "/dec.yuv " + recon;
    EXPECT_EQ(system(cmp.c_str()), 0) << "decoded pictures differ from the reconstruction";
    if (cabac && c.yuv_format != 0) {
      // trelis appends its report files to the working directory: it runs in the test's own.
      const std::string trelis = "cd " + dir + " && '" TRELIS_PROGRAM "' -i " + dir + "/out.264 -o " + dir +
                                 "/trelis.yuv -r /nonexistent/reference.yuv >" + dir + "/trelis.log 2>&1";
      EXPECT_EQ(system(trelis.c_str()), 0);
      const std::string cmp2 = "cmp -s " + dir + "/trelis.yuv " + recon;
      EXPECT_EQ(system(cmp2.c_str()), 0) << "trelis decodes the stream differently";
    }
    // The content makes every intra macroblock type appear where it is allowed.
    if (c.ipcm || (cabac && cabac->force_pcm)) {
      EXPECT_GT(mode_count[IPCM], 0);
    }
    if (c.slice_mode == 2) {
      EXPECT_GT(slices, FRAMES);  // slices really were cut by size
    }
  }
};
