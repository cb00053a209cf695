// The intra road with CABAC: pictures are coded macroblock by macroblock (decision, CABAC writer,
// macroblock end), deblocked and written as an Annex B stream; ffmpeg (when installed) and
// trelis must both reproduce the reconstruction exactly.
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
#include "vlc.h"

namespace {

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
  int model = 0;  // FixedModelNumber
  int force_pcm = 0;  // intra 16x16 macroblocks of a checkerboard become I_PCM
};

class CabacRoad : public ::testing::TestWithParam<RoadCase> {
 protected:
  enum { W = 64, H = 48, FRAMES = 2 };
  int force_pcm = 0;
  EncoderSettings saved_input;
  ImageState saved_img;
  std::string dir;
  std::vector<Macroblock> mbs;
  std::vector<int> intra_block;
  std::vector<SyntaxElement> elements = std::vector<SyntaxElement>(1200);
  std::vector<int> quad_table;
  signed char **modes = nullptr;
  bool heavy_noise = false;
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
    char name[] = "/tmp/brovan_road_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override
  {
    if (HasFailure() && getenv("KEEP_ROAD_STREAM")) {
      std::string keep = "cp -r " + dir + " /tmp/cabac_road_failed";
      if (system(keep.c_str()) != 0)
        ADD_FAILURE() << "cannot keep " << dir;
    }
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << dir;
    *input = saved_input;
    *img = saved_img;
  }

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
    input->SymbolMode = 1;
    input->ContextInitMethod = 0;
    input->FixedModelNumber = c.model;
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
    get_mem3Dint(&nz, img->FrameSizeInMbs, 4, 4 + img->num_blk8x8_uv);
    img->nonzero_counts = nz;
    get_mem_ACcoeff(&img->cofAC);
    get_mem_DCcoeff(&img->cofDC);
    alloc_rd_buffers();
    alloc_level_scale();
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
        if (heavy_noise && (x / 16 + y / 16) % 2 == 1)
          v = (int)((seed = seed * 1103515245u + 12345u) >> 24);  // incompressible macroblocks in a checkerboard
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
      for (int x = 0; x < W / 4; x++)
        modes[y][x] = -1;
    img->current_slice_nr = 0;
    if (force_pcm)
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
};

TEST_P(CabacRoad, FfmpegDecodesTheReconstruction)
{
  const RoadCase c = GetParam();
  if (system("command -v ffmpeg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  configure(c);
  force_pcm = c.force_pcm;
  heavy_noise = c.ipcm != 0;
  depth_shift = c.bit_depth - 8;
  generate_parameter_sets();
  start_output_sequence();
  const std::string recon = dir + "/rec.yuv";
  int fd = open(recon.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  for (int f = 0; f < FRAMES; f++)
    code_frame(f, c.qp, fd);
  if (c.adaptive_rounding && c.rdopt) {
    // The RD decision moved the intra luma offsets of I slices away from their default.
    bool moved = false;
    for (int t = 0; t < 16; t++)
      moved |= qoffset_4x4[0][t] != 682;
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
  if (c.yuv_format != 0) {
    // trelis appends its report files to the working directory: it runs in the test's own.
    const std::string trelis = "cd " + dir + " && '" TRELIS_PROGRAM "' -i " + dir + "/out.264 -o " + dir +
                               "/trelis.yuv -r /nonexistent/reference.yuv >" + dir + "/trelis.log 2>&1";
    EXPECT_EQ(system(trelis.c_str()), 0);
    const std::string cmp2 = "cmp -s " + dir + "/trelis.yuv " + recon;
    EXPECT_EQ(system(cmp2.c_str()), 0) << "trelis decodes the stream differently";
  }
  // The content makes every intra macroblock type appear where it is allowed.
  if (c.ipcm || c.force_pcm) {
    EXPECT_GT(mode_count[IPCM], 0);
  }
  EXPECT_GT(mode_count[I4MB] + mode_count[I16MB], 0);
  if (c.slice_mode == 2) {
    EXPECT_GT(slices, FRAMES);  // slices really were cut by size
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CabacRoad,
    ::testing::Values(RoadCase{77, 28, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{77, 28, 1, 0, 0, 0, 0, 0, 0, 0},
                      RoadCase{77, 12, 1, 0, 0, 0, 0, 0, 0, 0}, RoadCase{77, 40, 1, 0, 0, 0, 0, 0, 0, 0},
                      RoadCase{77, 0, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{77, 51, 1, 0, 0, 0, 0, 0, 0, 0},
                      RoadCase{100, 20, 2, 0, 0, 0, 0, 0, 0, 0},
                      // several slices
                      RoadCase{77, 30, 1, 1, 5, 0, 0, 0, 0, 0}, RoadCase{77, 30, 0, 1, 3, 2, 0, 0, 0, 0},
                      RoadCase{77, 26, 1, 0, 0, 0, 0, 0, 1, 0},
                      // the models of P and B slices do not change I slices; the setting must not disturb them
                      RoadCase{77, 28, 1, 1, 4, 0, 0, 0, 0, 0, 1, 8, 0, 0, 1}, RoadCase{77, 28, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0, 2},
                      // chroma formats and bit depths
                      RoadCase{100, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0}, RoadCase{100, 30, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, -7},
                      RoadCase{122, 28, 1, 0, 0, 0, 0, 0, 0, 0, 2}, RoadCase{122, 14, 0, 0, 0, 0, 0, 0, 0, 0, 2, 8, 5},
                      RoadCase{110, 30, 1, 0, 0, 0, 0, 0, 0, 0, 1, 10}, RoadCase{122, 4, 1, 0, 0, 0, 0, 0, 0, 0, 2, 10},
                      // slices limited by size in bytes
                      RoadCase{77, 28, 0, 2, 300, 0, 0, 0, 0, 0}, RoadCase{77, 20, 1, 2, 500, 2, 0, 0, 0, 0},
                      RoadCase{100, 36, 2, 2, 120, 0, 0, 0, 1, 0},
                      // I_PCM between coded macroblocks
                      RoadCase{77, 28, 1, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0, 0, 1},
                      RoadCase{77, 40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 0, 0, 0, 1},
                      RoadCase{100, 36, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1},
                      RoadCase{122, 30, 1, 0, 0, 0, 0, 0, 0, 0, 2, 10, 0, 0, 0, 1}));

}  // namespace
