// Parameter sets and slice headers against an independent decoder: for each configuration a
// stream of I_PCM macroblocks is written through the encoder's parameter-set, slice-header,
// NAL and Annex B writers; ffprobe must report the configured profile, level, size and pixel
// format, and ffmpeg must decode the samples bit-exactly (cropping, field and MBAFF placement
// included). Skipped when ffmpeg is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "global.h"
#include "header.h"
#include "image.h"
#include "memalloc.h"
#include "nal.h"
#include "parset.h"
#include "slice.h"
#include "vlc.h"

namespace {

// One row describes one stream to encode and what ffprobe must then report. width and height are
// the cropped output size; adding crop_right and crop_bottom gives the coded size, which must be a
// multiple of 16. list_flags is copied to all eight scaling list flags. The last three members
// have defaults, so rows without a P picture can leave them out.
struct StreamConfig {
  const char *name;
  int profile, level;
  int width, height, crop_right, crop_bottom;
  int yuv, bit_depth;
  int pic_interlace, mb_interlace, poc_type;
  int scaling_matrix_flag, list_flags, transform8x8;
  const char *profile_name, *pix_fmt;
  // A second, P picture (all I_PCM) with explicit weighted prediction; redundant_pic_cnt in
  // the headers.
  int p_picture = 0, weighted = 0, redundant = 0;
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in place
// of a dump of its bytes.
void PrintTo(const StreamConfig &c, std::ostream *os) { *os << c.name; }

// The field and MBAFF rows crop 16 lines because their macroblock rows must pair up: 144 lines
// give 9 rows, while 144 + 16 give 10. Rows with yuv 0 still name a 4:2:0 pixel format, since the
// decoded output is compared with chroma planes present.
const StreamConfig stream_configs[] = {
    {"baseline", 66, 20, 176, 144, 0, 0, 1, 8, 0, 0, 0, 0, 0, 0, "Baseline", "yuv420p"},
    {"main_field_pairs", 77, 30, 176, 144, 0, 16, 1, 8, 1, 0, 0, 0, 0, 0, "Main", "yuv420p"},
    {"main_mbaff_poc1", 77, 31, 176, 144, 0, 16, 1, 8, 0, 1, 1, 0, 0, 0, "Main", "yuv420p"},
    {"extended_poc2", 88, 21, 352, 288, 0, 0, 1, 8, 0, 0, 2, 0, 0, 0, "Extended", "yuv420p"},
    {"high_crop_lists", 100, 40, 180, 140, 12, 4, 1, 8, 0, 0, 0, 3, 3, 1, "High", "yuv420p"},
    {"high_field_default_lists", 100, 41, 176, 144, 0, 16, 1, 8, 1, 0, 1, 1, 1, 0, "High", "yuv420p"},
    {"high10_mono_poc1", 110, 30, 168, 144, 8, 0, 0, 10, 0, 0, 1, 0, 0, 0, "High 10", "yuv420p10le"},
    {"high10_9bit_mbaff_poc2", 110, 32, 176, 144, 0, 16, 1, 9, 0, 1, 2, 0, 0, 0, "High 10", "yuv420p9le"},
    {"high422_10bit_crop", 122, 31, 172, 140, 4, 4, 2, 10, 0, 0, 0, 2, 2, 1, "High 4:2:2", "yuv422p10le"},
    {"high422_12bit_fields", 122, 40, 176, 144, 0, 16, 2, 12, 1, 0, 0, 0, 0, 0, "High 4:2:2", "yuv422p12le"},
    // The weight table of a monochrome stream has no chroma part, that of 4:2:0 has one.
    {"high10_mono_weighted_p", 110, 30, 176, 144, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, "High 10", "yuv420p10le", 1, 1, 0},
    {"main_weighted_p", 77, 30, 176, 144, 0, 0, 1, 8, 0, 0, 2, 0, 0, 0, "Main", "yuv420p", 1, 1, 0},
    {"baseline_redundant_pic_cnt", 66, 30, 176, 144, 0, 0, 1, 8, 0, 0, 2, 0, 0, 0, "Baseline", "yuv420p", 1, 0, 1},
};

bool have_ffmpeg()
{
  return system("ffprobe -version >/dev/null 2>&1") == 0 && system("ffmpeg -version >/dev/null 2>&1") == 0;
}

// Returns what the command prints on stdout; stderr is included only if the command redirects it.
// The exit status is not returned, so a caller that needs it has the shell echo it.
std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == NULL)
    return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p))
    out += buf;
  pclose(p);
  return out;
}

// A file that cannot be opened gives an empty vector, which then shows up as a size or content
// mismatch in the test.
std::vector<byte> read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<byte>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The test picture's sample at frame position (x, y) of a plane.
int sample(int plane, int x, int y, int bit_depth, int picture = 0)
{
  // The remainder lies in 0 to 2^depth - 2, so the result runs from 1 to 2^depth - 1 and is never
  // 0. For plane 0 at (3, 2) with 8 bits: 15 + 6 + 0 + 6 = 27, giving 28; the same position in
  // plane 1 gives 78. The x * y term keeps the pattern from being a plain ramp.
  return 1 + (x * 5 + y * 3 + plane * 50 + (x * y) % 7 + picture * 11) % ((1 << bit_depth) - 1);
}

// Call configure(), then write(); expected() also needs configure() first, because it divides by
// the chroma block sizes set there. The class works through the encoder's globals, so only one
// instance can be in use at a time.
class PcmStream {
 public:
  explicit PcmStream(const StreamConfig &c) : c_(c) {}

  void configure()
  {
    // The three globals must already point to storage here. Clearing them keeps settings of the
    // previous configuration in the same process from leaking into this one.
    memset(input, 0, sizeof *input);
    memset(img, 0, sizeof *img);
    memset(stats, 0, sizeof *stats);
    input->ProfileIDC = c_.profile;
    input->LevelIDC = c_.level;
    input->SourceWidth = c_.width;
    input->SourceHeight = c_.height;
    input->YUVFormat = c_.yuv;
    input->BitDepthLuma = input->BitDepthChroma = c_.bit_depth;
    input->PicInterlace = c_.pic_interlace;
    input->MbInterlace = c_.mb_interlace;
    input->PicOrderCntType = c_.poc_type;
    input->NumberReferenceFrames = 1;
    input->ScalingMatrixPresentFlag = c_.scaling_matrix_flag;
    for (int i = 0; i < 8; i++)
      input->ScalingListPresentFlag[i] = c_.list_flags;
    input->Transform8x8Mode = c_.transform8x8;
    input->DirectInferenceFlag = 1;
    input->WeightedPrediction = c_.weighted;
    input->UseRedundantSlice = c_.redundant;
    // Both syntax elements get 4 bits, enough for values up to 15; the streams here use frame_num
    // 0 and 1 and order counts up to 3.
    log2_max_frame_num_minus4 = 0;
    log2_max_pic_order_cnt_lsb_minus4 = 0;
    // Entries stay within 4 to 253, so they are non-zero and fit 8 bits; list 1, entry 10 is 4 +
    // 297 % 250 = 51. I_PCM samples bypass scaling, so the lists exercise parameter-set parsing
    // without changing the expected picture.
    for (int i = 0; i < 6; i++)
      for (int k = 0; k < 16; k++)
        qmatrix_input_4x4[i][k] = (short)(4 + (k * 29 + i * 7) % 250);
    qmatrix_input_4x4[2][0] = 0;  // this list falls back to the default list
    for (int i = 0; i < 2; i++)
      for (int k = 0; k < 64; k++)
        qmatrix_input_8x8[i][k] = (short)(6 + (k * 41 + i * 3) % 240);

    img->auto_crop_right = c_.crop_right;
    img->auto_crop_bottom = c_.crop_bottom;
    img->yuv_format = c_.yuv;
    img->bitdepth_luma = c_.bit_depth;
    img->bitdepth_chroma = c_.yuv ? c_.bit_depth : 0;
    img->pic_order_cnt_type = c_.poc_type;
    // Field and MBAFF streams carry the bottom field's order count difference in the slice header
    // of a frame picture, which this flag enables.
    img->pic_order_present_flag = (c_.pic_interlace || c_.mb_interlace) ? 1 : 0;
    img->num_ref_frames_in_pic_order_cnt_cycle = 1;
    img->offset_for_ref_frame[0] = 2;
    img->nal_reference_idc = 1;
    img->qp = 26;
    // From here on sizes are the coded ones: 180 + 12 = 192 samples make 12 macroblocks across,
    // and 140 + 4 = 144 make 9 down.
    width_ = c_.width + c_.crop_right;
    height_ = c_.height + c_.crop_bottom;
    img->PicWidthInMbs = width_ / 16;
    img->FrameHeightInMbs = height_ / 16;
    img->FrameSizeInMbs = img->PicWidthInMbs * img->FrameHeightInMbs;
    int frame_only = !(c_.pic_interlace || c_.mb_interlace);
    // A map unit covers two macroblock rows once field coding is allowed, so 160 lines give 10
    // rows but 5 map units.
    img->PicHeightInMapUnits = img->FrameHeightInMbs / (frame_only ? 1 : 2);
    // Chroma block size per macroblock: 8x8 for 4:2:0, 8x16 for 4:2:2, 16x16 for 4:4:4. It is 0
    // for monochrome, where the plane loops stop after luma and so never divide by it.
    mb_cr_w_ = c_.yuv == 0 ? 0 : (c_.yuv == 3 ? 16 : 8);
    mb_cr_h_ = c_.yuv == 0 ? 0 : (c_.yuv == 1 ? 8 : 16);
  }

  void write(const std::string &path)
  {
    snprintf(input->OutputFile, sizeof input->OutputFile, "%s", path.c_str());
    alloc_nal_payload_buffer();
    generate_parameter_sets();
    start_output_sequence();
    if (c_.pic_interlace) {
      code_picture(TOP_FIELD, true);
      code_picture(BOTTOM_FIELD, false);
    } else {
      code_picture(FRAME, true);
    }
    if (c_.p_picture)
      code_p_picture();
    end_output_sequence();
    free_parameter_sets();
    free_nal_payload_buffer();
  }

  // The decoder's expected output: planar, cropped, little-endian above 8 bits.
  std::vector<byte> expected() const
  {
    std::vector<byte> out;
    for (int pic = 0; pic < (c_.p_picture ? 2 : 1); pic++)
      expected_picture(pic, out);
    return out;
  }

 private:
  void expected_picture(int pic, std::vector<byte> &out) const
  {
    int planes = c_.yuv == 0 ? 1 : 3;
    for (int p = 0; p < planes; p++) {
      // Subsampling factors of the plane: 4:2:0 chroma gives 2 and 2, 4:2:2 gives 2 and 1.
      int sx = p == 0 ? 1 : 16 / mb_cr_w_, sy = p == 0 ? 1 : 16 / mb_cr_h_;
      // Cropping removes samples only at the right and bottom, so output coordinates equal coded
      // frame coordinates and need no offset.
      for (int y = 0; y < c_.height / sy; y++)
        for (int x = 0; x < c_.width / sx; x++) {
          int v = sample(p, x, y, c_.bit_depth, pic);
          out.push_back((byte)(v & 0xFF));
          if (c_.bit_depth > 8)
            out.push_back((byte)(v >> 8));
        }
    }
    // ffmpeg presents a monochrome stream as 4:2:0 with mid-grey chroma.
    if (c_.yuv == 0)
      for (int i = 0; i < 2 * (c_.width / 2) * (c_.height / 2); i++) {
        // Both chroma planes hold the same value, so one loop fills them. At 10 bits it is 512,
        // written as bytes 0 and 2.
        int v = 1 << (c_.bit_depth - 1);
        out.push_back((byte)(v & 0xFF));
        if (c_.bit_depth > 8)
          out.push_back((byte)(v >> 8));
      }
  }

  // Held by reference, so the configuration must outlive this object.
  const StreamConfig &c_;
  int width_ = 0, height_ = 0, mb_cr_w_ = 0, mb_cr_h_ = 0;
  // Reused for each coded picture and cleared before each one; img->currentPicture points at it
  // while a picture is being coded.
  Picture picture_ = {};

  // Frame row of row y of a macroblock whose plane block is bh rows high.
  int frame_row(int structure, int addr, int y, int bh, bool mbaff, int *x0) const
  {
    // x0 receives the macroblock column, not a sample position; the caller multiplies it by the
    // block width.
    int w = img->PicWidthInMbs;
    if (mbaff) {
      int pair = addr / 2, bottom = addr % 2;
      // This must agree with the mb_field_decoding_flag that code_picture() writes, or the samples
      // land on other rows than the decoder puts them.
      bool field_pair = (pair % 2) == 1;  // every other pair is coded as field macroblocks
      *x0 = (pair % w);
      int top_row = (pair / w) * 2 * bh;
      // With 11 macroblocks per row and luma row y = 5, address 1 (frame pair, bottom) gives 16 +
      // 5 = 21, while address 3 (field pair, bottom) gives 2 * 5 + 1 = 11.
      return field_pair ? top_row + 2 * y + bottom : top_row + bottom * bh + y;
    }
    *x0 = addr % w;
    int row = (addr / w) * bh + y;
    if (structure == FRAME)
      return row;
    // Field rows interleave in the frame: row 19 of the bottom field is frame row 39.
    return 2 * row + (structure == BOTTOM_FIELD ? 1 : 0);
  }

  // A P frame of I_PCM macroblocks (each after a zero mb_skip_run) whose header carries the
  // weight table, with chroma weights that a monochrome stream must not carry.
  void code_p_picture()
  {
    // The tables must exist before prepare_slice(), whose set-up estimates weights into them.
    get_mem3Dint(&wp_weight, 6, 32, 3);
    get_mem3Dint(&wp_offset, 6, 32, 3);
    img->structure = FRAME;
    img->type = P_SLICE;
    img->MbaffFrameFlag = 0;
    img->PicSizeInMbs = img->FrameSizeInMbs;
    // The preceding picture is a reference, so frame_num advances by one; order count 2 is also
    // what type 2 derives from it, as 2 * frame_num.
    img->frame_num = 1;
    img->number = 1;
    img->toppoc = 2;
    img->bottompoc = 3;
    img->delta_pic_order_cnt[0] = 0;
    // Clearing also resets idr_flag, left set by the first picture.
    memset(&picture_, 0, sizeof picture_);
    img->currentPicture = &picture_;
    prepare_slice(0);
    // The slice set-up estimates weights from the references (there are none here): the table
    // to write is set afterwards.
    const int weight[3] = {40, 20, 16}, offset[3] = {-3, 2, 1};
    // Only list 0, reference 0 is filled. With the denominators below, the luma weight is 40/32 =
    // 1.25 and the first chroma weight 20/16 = 1.25. I_PCM samples are not predicted, so the
    // weights test header parsing and leave the decoded samples alone.
    for (int c = 0; c < 3; c++) {
      wp_weight[0][0][c] = weight[c];
      wp_offset[0][0][c] = offset[c];
    }
    luma_log2_weight_denom = 5;
    chroma_log2_weight_denom = 4;
    img->num_ref_idx_active[0] = active_pps->num_ref_idx_l0_active_minus1 + 1;
    write_slice_header();
    Bitstream *bs = img->currentSlice->partArr[0].bitstream;
    for (int addr = 0; addr < img->PicSizeInMbs; addr++) {
      write_ue("mb_skip_run", 0, bs);
      // In a P slice the intra types follow the five inter types, so I_PCM is 25 + 5 = 30.
      write_pcm_macroblock(FRAME, addr, false, 30, 1, bs);  // I_PCM in a P slice
    }
    finish_picture(bs);
    free_mem3Dint(wp_weight, 6);
    free_mem3Dint(wp_offset, 6);
    wp_weight = wp_offset = NULL;
  }

  // Writes luma, then each chroma plane, in macroblock raster order. Each sample is taken at its
  // frame position, the same one expected_picture() uses, so a misplaced macroblock or field shows
  // up as a mismatch.
  void write_pcm_macroblock(int structure, int addr, bool mbaff, int mb_type, int pic, Bitstream *bs)
  {
    write_ue("mb_type", mb_type, bs);
    // bits_to_go is 8 when the current byte is still empty; PCM samples must start on a byte
    // boundary, and nothing is written if they already do.
    while (bs->bits_to_go != 8)
      write_u1("pcm_alignment_zero_bit", 0, bs);
    int planes = c_.yuv == 0 ? 1 : 3;
    for (int p = 0; p < planes; p++) {
      int bw = p == 0 ? 16 : mb_cr_w_, bh = p == 0 ? 16 : mb_cr_h_;
      for (int y = 0; y < bh; y++)
        for (int x = 0; x < bw; x++) {
          int mbx;
          int fy = frame_row(structure, addr, y, bh, mbaff, &mbx);
          write_un(c_.bit_depth, "pcm_sample", sample(p, mbx * bw + x, fy, c_.bit_depth, pic), bs);
        }
    }
  }

  // The order matters: trailing bits complete the payload, then emulation prevention runs over the
  // finished bytes and changes the byte count, and only then is the picture written and its slices
  // freed.
  void finish_picture(Bitstream *bs)
  {
    sodb_to_rbsp(bs);
    bs->byte_count = rbsp_to_ebsp(bs->streamBuffer, 0, bs->byte_count, 0);
    write_picture_nal_units(&picture_);
    free_picture_slices(&picture_);
  }

  void code_picture(int structure, bool idr)
  {
    bool mbaff = structure == FRAME && c_.mb_interlace;
    img->structure = structure;
    img->type = I_SLICE;
    img->MbaffFrameFlag = mbaff;
    // A field holds half of the frame's macroblocks, for example 55 of 110.
    img->PicSizeInMbs = structure == FRAME ? img->FrameSizeInMbs : img->FrameSizeInMbs / 2;
    img->frame_num = 0;
    img->number = 0;
    img->toppoc = 0;
    img->bottompoc = 1;
    // The bottom field's order count is one above the top's; this element carries that difference
    // for type 0, and delta_pic_order_cnt[1] for type 1.
    img->delta_pic_order_cnt_bottom = 1;
    img->delta_pic_order_cnt[1] = 1;
    memset(&picture_, 0, sizeof picture_);
    picture_.idr_flag = idr;
    img->currentPicture = &picture_;
    prepare_slice(0);
    write_slice_header();
    Bitstream *bs = img->currentSlice->partArr[0].bitstream;

    for (int addr = 0; addr < img->PicSizeInMbs; addr++) {
      // The flag is sent once per macroblock pair, ahead of its top macroblock, and alternates 0,
      // 1 from pair to pair.
      if (mbaff && addr % 2 == 0)
        write_u1("mb_field_decoding_flag", (addr / 2) % 2, bs);
      write_pcm_macroblock(structure, addr, mbaff, 25, 0, bs);  // I_PCM
    }
    finish_picture(bs);
  }
};

class FfprobeTest : public testing::TestWithParam<StreamConfig> {};

}  // namespace

TEST_P(FfprobeTest, IndependentDecoderReadsTheStream)
{
  if (!have_ffmpeg())
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const StreamConfig &c = GetParam();
  // The process id and configuration name keep parallel test runs from overwriting each other's
  // files.
  std::string base = testing::TempDir() + "brovan_pcm_" + std::to_string(getpid()) + "_" + c.name;
  std::string stream = base + ".264", decoded = base + ".yuv";
  PcmStream s(c);
  s.configure();
  s.write(stream);

  std::string probe = run("ffprobe -v error -select_streams v:0 -show_entries "
                          "stream=profile,level,width,height,pix_fmt -of default=nw=1 '" + stream + "' 2>&1");
  // The newline in each search string forces a full match, so level=3 cannot match level=30.
  EXPECT_NE(probe.find(std::string("profile=") + c.profile_name + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("level=" + std::to_string(c.level) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=" + std::to_string(c.width) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=" + std::to_string(c.height) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find(std::string("pix_fmt=") + c.pix_fmt + "\n"), std::string::npos) << probe;

  // Errors abort the decode and only errors are logged, so a good stream prints nothing.
  // Passthrough keeps ffmpeg from duplicating or dropping frames, which would change the output
  // size.
  std::string log = run(std::string("ffmpeg -v error -xerror -err_detect explode -y -i '") + stream +
                        "' -fps_mode passthrough -f rawvideo -pix_fmt " + c.pix_fmt + " '" + decoded + "' 2>&1");
  EXPECT_EQ(log, "");
  std::vector<byte> got = read_file(decoded);
  std::vector<byte> want = s.expected();
  // Stops the test on a mismatch, because the loop below indexes both vectors up to got.size(). A
  // 176x144 4:2:0 8-bit picture takes 38016 bytes, and a P picture doubles that.
  ASSERT_EQ(got.size(), want.size()) << "one decoded frame of the cropped size";
  size_t first_diff = 0;
  while (first_diff < got.size() && got[first_diff] == want[first_diff])
    first_diff++;
  EXPECT_EQ(first_diff, got.size()) << "decoded samples differ from byte " << first_diff;

  // Our own decoder reads the same parameter sets and pictures (with grey chroma planes for a
  // monochrome stream, as ffmpeg gives them).
  std::string ours = base + "_trelis.yuv";
  {
    // The redirections sends stderr to the pipe and discards stdout, and the echo appends the exit
    // status. The comparison below therefore fails on a non-zero status and on any message on
    // stderr.
    std::string trelis_log = run(std::string("cd '") + testing::TempDir() + "' && '" TRELIS_PROGRAM "' -i '" +
                                 stream + "' -o '" + ours + "' -r /nonexistent/reference.yuv" +
                                 (c.yuv == 0 ? " -uv" : "") + " 2>&1 >/dev/null; echo status $?");
    EXPECT_EQ(trelis_log, "status 0\n");
    EXPECT_TRUE(read_file(ours) == want) << "trelis decodes the stream differently";
  }
  // After a failure the stream and decoded files stay in the temporary directory for inspection.
  if (!HasFailure()) {
    remove(stream.c_str());
    remove(decoded.c_str());
    remove(ours.c_str());
  }
}

// The row names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Configurations, FfprobeTest, testing::ValuesIn(stream_configs),
                         [](const testing::TestParamInfo<StreamConfig> &info) { return std::string(info.param.name); });
