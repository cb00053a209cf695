// Limits of the parameter map, derived settings and consistency checks.
#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_config_util.h"

using namespace cfgtest;

namespace {

// Each test lists settings as "key=value" strings. The helpers turn them into "-p" arguments and
// run the complete configuration through configure(), so a check is reached the same way as from a
// real command line. Results are read afterwards from the globals input, img, p_in and p_recon.
class ChecksTest : public ScratchDir {
protected:
  // One table row: a configuration that has to end the process. The message passes through re()
  // and is matched against what the dying process writes to stderr. The status is compared
  // exactly, because the checks use different exit codes.
  struct Refusal {
    const char *what;
    std::vector<std::string> settings;  // each one "-p" setting
    std::string message;
    int status;
  };

  // Gives each setting its own "-p", so {"A=1", "B=2"} becomes -p A=1 -p B=2. Arguments that
  // follow a single "-p" are joined into one text, and two settings in one group would run into
  // each other.
  static std::vector<std::string> as_args(const std::vector<std::string> &settings)
  {
    std::vector<std::string> args;
    for (const std::string &s : settings) {
      args.push_back("-p");
      args.push_back(s);
    }
    return args;
  }

  void set(const std::vector<std::string> &settings) { configure(as_args(settings)); }

  // EXPECT_EXIT runs set() in a child process. The exit and any changed globals stay there, so the
  // rows do not influence one another. SCOPED_TRACE adds the row's name to a failure, as the rows
  // share one source line.
  void expect_refusals(const std::vector<Refusal> &cases)
  {
    for (const Refusal &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EXIT(set(c.settings), testing::ExitedWithCode(c.status), re(c.message));
    }
  }

  // Capturing starts before set(), so the result holds the progress lines as well as warnings and
  // notices. Callers therefore search for a piece of text in it and do not compare the whole.
  std::string captured_run(const std::vector<std::string> &settings)
  {
    testing::internal::CaptureStdout();
    set(settings);
    return testing::internal::GetCapturedStdout();
  }
};

// The bounds are inserted as ready text, because integer keys print them like "0, 51" and double
// keys with two decimals like "0.00, 100.00".
const char *const kRange = "Error in input parameter %s. Check configuration file. Value should be in [%s] range.";

std::string range_message(const std::string &key, const std::string &bounds)
{
  // snprintf cuts the text at 399 characters plus the terminator. The fixed wording takes fewer
  // than 100 of them, which leaves ample room for a key and its bounds.
  char text[400];
  snprintf(text, sizeof text, kRange, key.c_str(), bounds.c_str());
  return text;
}

// Covers the limits of single keys. A value on the wrong side of its limit ends the run with
// status 144 and a message naming the key and the permitted values.
TEST_F(ChecksTest, LimitMessagesEndWithStatus144)
{
  // This file leaves SliceArgument out, so its default of 0 stands and fails the lower limit of 1.
  // It goes in through "-d" with run_configure, in place of the base file that set() would use.
  write_file(path("noslicearg.cfg"), "ProfileIDC = 77\nInputFile = " + path("src.yuv") + "\n");
  EXPECT_EXIT(run_configure({"-d", path("noslicearg.cfg")}), testing::ExitedWithCode(144),
              re("Error in input parameter SliceArgument. Check configuration file. Value should not be smaller "
                 "than 1."));
  // The lower QP bound is -6 * (BitDepthLuma - 8): 0 at 8 bits, -12 at 10 and -24 at 12, while the
  // upper bound stays at 51. Rows with two bad keys fix the order of testing: FrameRate is named
  // before SliceMode although it was set later, since it stands earlier in the map. In the
  // oversized frame, 16880 / 16 = 1055 macroblocks a side and 1055 * 1055 = 1113025, although both
  // sizes pass their own limits.
  expect_refusals({
      {"QP at 8 bits", {"QPISlice=-6"}, range_message("QPISlice", "0, 51"), 144},
      {"QP lowered by 10-bit luma", {"QPBSlice=-13", "BitDepthLuma=10"}, range_message("QPBSlice", "-12, 51"), 144},
      {"QP above 51", {"QPPSlice=52", "BitDepthLuma=12"}, range_message("QPPSlice", "-24, 51"), 144},
      {"key named as the map spells it", {"qpspslice=60"}, range_message("QPSPSlice", "0, 51"), 144},
      {"open GOP flag tested as a QP key", {"EnableOpenGOP=2"}, range_message("EnableOpenGOP", "0, 1"), 144},
      {"double range", {"FrameRate=100.5"}, range_message("FrameRate", "0.00, 100.00"), 144},
      {"double lower bound",
       {"LambdaWeightPslice=-1"},
       "Error in input parameter LambdaWeightPslice. Check configuration file. Value should not be smaller than  0.",
       144},
      {"integer range", {"SliceMode=4"}, range_message("SliceMode", "0, 3"), 144},
      {"integer lower bound",
       {"SearchRange=-1"},
       "Error in input parameter SearchRange. Check configuration file. Value should not be smaller than 0.",
       144},
      {"first failure in map order", {"SliceMode=7", "FrameRate=101"}, range_message("FrameRate", "0.00, 100.00"),
       144},
      {"bit depth out of range", {"BitDepthLuma=13"}, range_message("BitDepthLuma", "8, 12"), 144},
      // The bit depths are tested before every other key: a depth below 8 would raise the QP
      // bounds of the QP keys above their values, and one of them would be named instead.
      {"bit depth below 8", {"BitDepthLuma=7"}, range_message("BitDepthLuma", "8, 12"), 144},
      {"luma bit depth 6", {"BitDepthLuma=6"}, range_message("BitDepthLuma", "8, 12"), 144},
      {"chroma bit depth before the keys above it", {"BitDepthChroma=13", "FrameRate=101"},
       range_message("BitDepthChroma", "8, 12"), 144},
      // Counts that are multiplied or added have upper bounds: frame numbers and order counts
      // stay within int, sizes within the largest level.
      {"frame skip", {"FrameSkip=2147483647"}, range_message("FrameSkip", "0, 255"), 144},
      {"frame count", {"FramesToBeEncoded=1000001"}, range_message("FramesToBeEncoded", "1, 1000000"), 144},
      {"start frame", {"StartFrame=1000000001"}, range_message("StartFrame", "0, 1000000000"), 144},
      {"intra period", {"IntraPeriod=2000000"}, range_message("IntraPeriod", "0, 1000000"), 144},
      {"last frame", {"LastFrameNumber=300000000"}, range_message("LastFrameNumber", "0, 256000000"), 144},
      {"width", {"SourceWidth=16896"}, range_message("SourceWidth", "16, 16880"), 144},
      {"search range", {"SearchRange=1025"}, range_message("SearchRange", "0, 1024"), 144},
      {"slice argument", {"SliceArgument=100000001"}, range_message("SliceArgument", "1, 100000000"), 144},
      {"frame_num bits", {"Log2MaxFrameNum=17"}, range_message("Log2MaxFrameNum", "0, 16"), 144},
      {"lambda weight", {"LambdaWeightBslice=1000.5"}, range_message("LambdaWeightBslice", "0.00, 1000.00"), 144},
      {"level", {"LevelIDC=25"},
       "Error in input parameter LevelIDC. Check configuration file. Value should be one of the levels 10, 11, 12, "
       "13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50 and 51.",
       144},
      {"frame beyond every level", {"SourceWidth=16880", "SourceHeight=16880"},
       "SourceWidth x SourceHeight 16880x16880: the coded frame of 1113025 macroblocks is larger than any level "
       "allows (139264 macroblocks)",
       144},
      {"leaky buckets", {"NumberofLeakyBuckets=1"}, range_message("NumberofLeakyBuckets", "2, 255"), 144},
      {"stored B offset beyond the QP range", {"BRefPicQPOffset=-100"}, range_message("BRefPicQPOffset", "-51, 51"),
       144},
  });
}

// The accepting side of the bounds refused in LimitMessagesEndWithStatus144. At 9 bits the lowest
// QP is -6 * (9 - 8) = -6, so the value tested here lies exactly on the limit; at 8 bits the same
// setting is refused.
TEST_F(ChecksTest, QpBoundFollowsLumaBitDepth)
{
  set({"QPISlice=-6", "BitDepthLuma=9", "ProfileIDC=110"});
  EXPECT_EQ(input->QPISlice, -6);
  set({"EnableOpenGOP=-6", "BitDepthLuma=9", "ProfileIDC=110"});
  EXPECT_EQ(input->PyramidRefReorder, 1);  // any value but 0 enables the open GOP
  set({"BRefPicQPOffset=-51"});
  // -51 is the lowest offset of the range -51 to 51 and must still pass.
  EXPECT_EQ(input->BRefPicQPOffset, -51);
}

// These settings break a rule between several keys, or name a file that cannot be used. The status
// depends on the check that fires: 144, 244 or 24. Many rows carry extra keys that satisfy other
// checks, so that the one under test is reached.
TEST_F(ChecksTest, ConsistencyRefusalsAndTheirStatuses)
{
  // Contents for map type 6, which lists one slice group id per line. The first file holds an id
  // below zero. The second ends after three ids, far short of the 99 macroblocks of a 176x144
  // picture.
  write_file(path("sg_bad6.cfg"), "0\n-1\n");
  write_file(path("sg_short6.cfg"), "0\n1\n0\n");
  // Nothing writes this file, so opening it as the input has to fail.
  const std::string missing = path("missing.yuv");
  // Some neighbouring rows differ in one key to aim at one check. BasicUnit=7 does not divide the
  // 99 macroblocks of the picture, while 11 does (99 / 11 = 9), so the row with 11 gets past that
  // check and fails on the bit rate. One B picture with FrameSkip=1 fails on temporal direct mode;
  // the baseline row adds DirectModeType=1 to avoid that and is refused for its B pictures
  // instead. When checks are added or reordered, a row may start to report another message.
  expect_refusals({
      {"B pictures beyond the skipped frames", {"NumberBFrames=2", "FrameSkip=1"},
       "Number of B-frames 2 can not exceed the number of frames skipped", 144},
      {"input file missing", {"InputFile=" + missing}, "Input file " + missing + " does not exist", 244},
      {"reconstruction not creatable", {"ReconFile=" + path("no/such/dir.yuv")},
       "Error open file " + path("no/such/dir.yuv"), 244},
      {"odd height with interlace", {"SourceHeight=145", "PicInterlace=1"},
       "even number of lines required for interlaced coding", 244},
      {"MBAFF without RD optimisation", {"MbInterlace=1"}, "MB AFF is not compatible with non-rd-optimized coding.",
       244},
      {"fast mode decision in FRExt", {"RDOptimization=2", "ProfileIDC=100"},
       "Fast Mode Decision methods does not support FREX Profiles", 244},
      {"Hadamard 2 with FME", {"UseHadamard=2", "UseFME=1"}, "UseHadamard=2 is not allowed when UseFME is set to 1.",
       244},
      {"enhancement layer beyond the references", {"NumberFramesInEnhancementLayerSubSequence=1"},
       "NumFramesInELSubSeq (1) is out of range [0,1).", 244},
      {"spare pictures need RTP", {"SparePictureOption=1"},
       "Only RTP output mode is compatible with spare picture features.", 244},
      {"weighted prediction with MBAFF", {"WeightedPrediction=1", "MbInterlace=1", "RDOptimization=1"},
       "Weighted prediction coding is not supported for MB AFF currently.", 244},
      {"basic unit not dividing the picture", {"RateControlEnable=1", "BasicUnit=7", "Bitrate=64000"},
       "Basic unit is not defined correctly.", 244},
      {"basic unit 0", {"RateControlEnable=1", "BasicUnit=0", "Bitrate=64000"}, "Basic unit is not defined correctly.",
       244},
      {"bit rate 0", {"RateControlEnable=1", "BasicUnit=11"},
       "Bitrate must be above 0 when RateControlEnable is set.", 244},
      {"stored B with IDR outside POC type 0",
       {"NumberBFrames=1", "FrameSkip=1", "BReferencePictures=1", "IDRIntraEnable=1", "IntraPeriod=2",
        "PicOrderCntType=1", "DirectModeType=1"},
       "Stored B pictures combined with IDR pictures only supported in Picture Order Count type 0\n", 24},
      {"temporal direct with one reference", {"NumberBFrames=1", "FrameSkip=1"},
       "temporal direct needs at least 2 ref frames\n", 24},
      {"8x8 transform outside FRExt", {"Transform8x8Mode=1"},
       "\nTransform8x8Mode may be used only with ProfileIDC 100 to 166.", 244},
      {"8x8 transform with SP", {"Transform8x8Mode=1", "SPPicturePeriodicity=2", "ProfileIDC=100"},
       "\nThe new 8x8 mode is not implemented for sp-frames.", 244},
      {"4:2:2 below 122", {"YUVFormat=2", "ProfileIDC=110"},
       "\nFRExt Profile(YUV Format) Error!\nYUV422 can be used only with ProfileIDC 122 or 144\n", 244},
      {"4:4:4 below 144", {"YUVFormat=3", "ProfileIDC=122"},
       "\nFRExt Profile(YUV Format) Error!\nYUV444 can be used only with ProfileIDC 144. or 166\n", 244},
      {"residue transform outside 4:4:4", {"ResidueTransformFlag=1", "ProfileIDC=144"},
       "\nResidue color transform is supported only in YUV444.", 244},
      // The extra colour planes of profile 166 are the colour planes at luma size, coded and
      // clipped as luma; no SP reconstruction and no residue colour transform is defined for them.
      {"extra planes outside 4:4:4", {"ProfileIDC=166", "YUVFormat=1"},
       "\nProfileIDC 166 (extra colour planes) needs YUVFormat 3 (4:4:4).", 244},
      {"extra planes with the residue transform", {"ProfileIDC=166", "YUVFormat=3", "ResidueTransformFlag=1"},
       "\nThe residue colour transform cannot be combined with ProfileIDC 166 (extra colour planes).", 244},
      {"extra planes deeper than luma", {"ProfileIDC=166", "YUVFormat=3", "BitDepthChroma=10"},
       "\nProfileIDC 166 (extra colour planes) needs BitDepthChroma equal to BitDepthLuma.", 244},
      {"extra planes with SP pictures", {"ProfileIDC=166", "YUVFormat=3", "SPPicturePeriodicity=2"},
       "\nSP pictures cannot be coded with ProfileIDC 166 (extra colour planes).", 244},
      {"bi-predictive range above the search range", {"BiPredMESearchRange=17"},
       "\nBiPredMESearchRange must be smaller or equal SearchRange.", 244},
      {"unknown profile", {"ProfileIDC=99"},
       "Profile must be baseline(66)/main(77)/extended(88) or FRExt (100 to 144).", 244},
      {"baseline with B pictures", {"ProfileIDC=66", "NumberBFrames=1", "FrameSkip=1", "DirectModeType=1"},
       "B pictures are not allowed in baseline.", 244},
      {"baseline with CABAC", {"ProfileIDC=66", "SymbolMode=1"}, "CABAC is not allowed in baseline.", 244},
      {"main with FMO", {"num_slice_groups_minus1=1", "slice_group_map_type=1"},
       "num_slice_groups_minus1>0 (FMO) is not allowed in main.", 244},
      {"high profile with SP", {"ProfileIDC=100", "SPPicturePeriodicity=2"},
       "SP pictures are not allowed in high profiles.", 244},
      {"high profile with partitions", {"ProfileIDC=100", "PartitionMode=1"},
       "Data partitioning is not allowed in high profiles.", 244},
      {"high profile with FMO", {"ProfileIDC=110", "num_slice_groups_minus1=1", "slice_group_map_type=1"},
       "num_slice_groups_minus1>0 (FMO) is not allowed in high profiles.", 244},
      {"high profile with redundant pictures", {"ProfileIDC=144", "UseRedundantSlice=1"},
       "Redundant pictures are not allowed in high profiles.", 244},
      {"extended without direct inference", {"ProfileIDC=88"},
       "direct_8x8_inference flag must be equal to 1 in extended.", 244},
      {"open GOP with field pictures", {"EnableOpenGOP=1", "PicInterlace=1"},
       "Open Gop currently not supported for Field coded pictures.", 244},
      {"slice group file missing", {"num_slice_groups_minus1=1", "SliceGroupConfigFileName=" + path("none.cfg"),
                                    "ProfileIDC=66"},
       "Error open file " + path("none.cfg"), 244},
      {"slice group file not named", {"num_slice_groups_minus1=1", "slice_group_map_type=2", "ProfileIDC=66"},
       "slice_group_map_type 2 needs a slice group configuration file, but SliceGroupConfigFileName is empty", 244},
      {"slice group file short", {"num_slice_groups_minus1=3", "SliceGroupConfigFileName=" + fixture("sg_short.cfg"),
                                  "ProfileIDC=66"},
       "Error read slice group information from file " + fixture("sg_short.cfg"), 244},
      {"explicit map holding -1",
       {"num_slice_groups_minus1=1", "slice_group_map_type=6", "SliceGroupConfigFileName=" + path("sg_bad6.cfg"),
        "ProfileIDC=66"},
       "Error read slice group information from file " + path("sg_bad6.cfg"), 244},
      {"explicit map too short",
       {"num_slice_groups_minus1=1", "slice_group_map_type=6", "SliceGroupConfigFileName=" + path("sg_short6.cfg"),
        "ProfileIDC=66"},
       "Error read slice group information from file " + path("sg_short6.cfg"), 244},
  });
}

// The numbers in these files are well-formed integers except in the last one, but they do not
// describe areas of the picture. A 176x144 picture has 11 x 9 = 99 macroblocks, addressed 0 to 98
// row by row.
TEST_F(ChecksTest, SliceGroupEntriesOutsideThePictureAreRefused)
{
  // For type 0 the two lines are the run lengths minus 1 of the two slice groups, and a run cannot
  // be negative.
  write_file(path("sg_neg_run.cfg"), "0\n-1\n");
  // 99 stands for a run of 100 macroblocks, more than the 99 in the picture.
  write_file(path("sg_big_run.cfg"), "0\n99\n");
  // For type 2 the two lines are the top left and bottom right corner of one rectangle. Address 99
  // is one past the last macroblock.
  write_file(path("sg_rect_out.cfg"), "0\n99\n");
  // The top left corner 30 lies behind the bottom right corner 20.
  write_file(path("sg_rect_order.cfg"), "30\n20\n");
  // The addresses ascend, so comparing them alone would accept the pair. Address 5 is row 0,
  // column 5 and address 12 is row 1, column 1, which puts the right edge left of the left edge.
  write_file(path("sg_rect_cols.cfg"), "5\n12\n");  // columns 5 and 1
  write_file(path("sg_words.cfg"), "0\nnone\n");
  struct Case {
    int type;
    const char *file;
  } cases[] = {{0, "sg_neg_run.cfg"}, {0, "sg_big_run.cfg"},   {2, "sg_rect_out.cfg"},
               {2, "sg_rect_order.cfg"}, {2, "sg_rect_cols.cfg"}, {0, "sg_words.cfg"}};
  // The rows share one message and differ only in the file named in it, so the path in the
  // expected text ties a refusal to its own file.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EXIT(set({"ProfileIDC=66", "num_slice_groups_minus1=1", "slice_group_map_type=" + std::to_string(c.type),
                     "SliceGroupConfigFileName=" + path(c.file)}),
                testing::ExitedWithCode(244), re("Error read slice group information from file " + path(c.file)));
  }
}

// Reads valid files of types 0, 2 and 6 and checks the array that belongs to each type. The
// configurations follow one another in the same process, so the test also covers replacing one by
// the next.
TEST_F(ChecksTest, SliceGroupFilesFillTheirArrays)
{
  set({"ProfileIDC=66", "num_slice_groups_minus1=2", "slice_group_map_type=0",
       "SliceGroupConfigFileName=" + fixture("sg_type0.cfg")});
  // ASSERT stops the test here when the array is missing; the lines below would otherwise read
  // through a null pointer.
  ASSERT_NE(input->run_length_minus1, nullptr);
  // The values are stored as the file gives them, one less than the run: 3 means four macroblocks.
  EXPECT_EQ(input->run_length_minus1[0], 3);  // text after the number is skipped
  EXPECT_EQ(input->run_length_minus1[1], 5);
  EXPECT_EQ(input->run_length_minus1[2], 0);  // the blank line is passed over

  set({"ProfileIDC=66", "num_slice_groups_minus1=2", "slice_group_map_type=2",
       "SliceGroupConfigFileName=" + fixture("sg_type2.cfg")});
  // Three slice groups of type 2 need two rectangles, so indexes 0 and 1 are filled.
  ASSERT_NE(input->top_left, nullptr);
  // In rows of 11 macroblocks, 12 is row 1, column 1 and 25 is row 2, column 3, so this rectangle
  // is 3 wide and 2 high.
  EXPECT_EQ(input->top_left[0], 12);
  EXPECT_EQ(input->bottom_right[0], 25);
  EXPECT_EQ(input->top_left[1], 0);
  // 98 is the last macroblock, so the second rectangle spans the complete picture. It is accepted
  // although it overlaps the first.
  EXPECT_EQ(input->bottom_right[1], 98);

  // Map type 6 with interlace: 11 x (160 / 16 / 2) = 55 map units; 256 reads as 0.
  std::string ids;
  // The ids alternate 0, 1, 0, 1. Index 7 would hold 1, so finding 0 there shows that the value
  // 256 was cut to its low 8 bits and not mistaken for a neighbour.
  for (int i = 0; i < 55; i++)
    ids += std::to_string(i == 7 ? 256 : i % 2) + "\n";
  write_file(path("sg6.cfg"), ids);
  set({"ProfileIDC=66", "num_slice_groups_minus1=1", "slice_group_map_type=6", "PicInterlace=1",
       "SliceGroupConfigFileName=" + path("sg6.cfg")});
  ASSERT_NE(input->slice_group_id, nullptr);
  EXPECT_EQ(input->slice_group_id[0], 0);
  EXPECT_EQ(input->slice_group_id[1], 1);
  EXPECT_EQ(input->slice_group_id[7], 0);
  // 54 is the last of the 55 entries, which shows the file was read to its end.
  EXPECT_EQ(input->slice_group_id[54], 0);

  // Types 3 to 5 run with two slice groups and read no file.
  set({"ProfileIDC=66", "num_slice_groups_minus1=3", "slice_group_map_type=4"});
  // The 3 from the settings is replaced by 1 without a refusal, so code that runs later must use
  // the stored value.
  EXPECT_EQ(input->num_slice_groups_minus1, 1);
  // The first configuration in this test filled this array. A null pointer here shows that nothing
  // of it is carried into a new configuration.
  EXPECT_EQ(input->run_length_minus1, nullptr);
}

// ceil_log2 gives the smallest n for which 2^n is at least the argument. Exact powers are not
// rounded up further.
TEST(CeilLog2, RoundsUp)
{
  // Pairs of argument and result. The interesting ones sit next to a power of two: 8 gives 3 and 9
  // gives 4. 300 lies between 256 and 512 and gives 9.
  const int cases[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {300, 9}, {600, 10}, {65536, 16}};
  for (const auto &c : cases)
    EXPECT_EQ(ceil_log2(c[0]), c[1]) << c[0];
}

// Both counters are stored as their number of bits minus 4, with 0 as the smallest stored value.
// 300 frames need 9 bits for frame_num, stored as 5. The order count advances by 2 per frame, so
// 600 values need 10 bits, stored as 6.
TEST_F(ChecksTest, CounterSizesAreDerivedFromTheFrameCount)
{
  struct Case {
    std::vector<std::string> settings;
    // Stored B pictures count for frame_num: 10 frames with 3 of them each make 40, which needs 6
    // bits and gives 2. When they are not stored, 10 frames fit in 4 bits and give 0. The order
    // count covers skipped frames either way: 2 * 10 * (3 + 1) = 80 needs 7 bits and gives 3. For
    // 3 frames with FrameSkip=4 an anchor interval is 2 * 5 = 10 counts, and two of them both ways
    // make 40, so 6 bits and 2.
    int frame_num_minus4, poc_lsb_minus4;
  } cases[] = {
      {{"FramesToBeEncoded=300"}, 5, 6},
      {{"FramesToBeEncoded=10"}, 0, 1},
      {{"FramesToBeEncoded=1"}, 0, 0},
      {{"FramesToBeEncoded=10", "Log2MaxFrameNum=8"}, 4, 1},
      {{"FramesToBeEncoded=10", "Log2MaxFrameNum=3"}, 0, 1},
      {{"FramesToBeEncoded=10", "FrameSkip=3", "NumberBFrames=3", "BReferencePictures=1", "DirectModeType=1"}, 2, 3},
      {{"FramesToBeEncoded=10", "FrameSkip=3", "NumberBFrames=3", "DirectModeType=1"}, 0, 3},
      // Few frames with stored B pictures: the lsb still covers two anchor intervals both ways.
      {{"FramesToBeEncoded=3", "FrameSkip=4", "NumberBFrames=3", "BReferencePictures=1", "DirectModeType=1"}, 0, 2},
      {{"FramesToBeEncoded=2", "FrameSkip=7"}, 0, 2},
      // The stored B pictures of a pyramid count whatever BReferencePictures says.
      {{"FramesToBeEncoded=10", "FrameSkip=5", "NumberBFrames=5", "PyramidCoding=1", "DirectModeType=1"}, 2, 3},
      // Counters never grow beyond the 16 bits a stream may use for them.
      {{"FramesToBeEncoded=100000"}, 12, 12},
      {{"FramesToBeEncoded=1000000", "FrameSkip=255"}, 12, 12},
  };
  // The rows run in one process without a reset between them, so the two derived values must be
  // computed anew by each configuration.
  for (const Case &c : cases) {
    set(c.settings);
    // Several rows begin with the same setting; printing the number of settings as well helps to
    // tell them apart when one fails.
    EXPECT_EQ(log2_max_frame_num_minus4, c.frame_num_minus4) << c.settings[0] << " " << c.settings.size();
    EXPECT_EQ(log2_max_pic_order_cnt_lsb_minus4, c.poc_lsb_minus4) << c.settings[0] << " " << c.settings.size();
  }
  // Above 16 bits the map's limit refuses it (LimitMessagesEndWithStatus144).
  set({"Log2MaxFrameNum=16"});
  // 16 is the largest value the key accepts, and 16 - 4 = 12 equals the cap of the derived sizes
  // above.
  EXPECT_EQ(log2_max_frame_num_minus4, 12);
}

// The coded size is the source size rounded up to whole macroblocks, and the cropping is the
// difference: width 180 becomes 192, which leaves 12. With interlace the height is rounded to a
// multiple of 32, so that each field has whole macroblock rows: 144 becomes 160 and leaves 16,
// while 160 stays as it is.
TEST_F(ChecksTest, CroppingToWholeMacroblocks)
{
  struct Case {
    std::vector<std::string> settings;
    // Pixels cut from the right and bottom edge of the coded frame, in luma samples.
    int right, bottom;
    std::string warning;
  } cases[] = {
      {{}, 0, 0, ""},
      {{"SourceWidth=180"}, 12, 0, "Warning: Automatical cropping activated: Coded frame Size: 192x144\n"},
      {{"SourceHeight=140", "SourceWidth=16"}, 0, 4, "Warning: Automatical cropping activated: Coded frame Size: 16x144\n"},
      {{"PicInterlace=1"}, 0, 16, "Warning: Automatical cropping activated: Coded frame Size: 176x160\n"},
      {{"MbInterlace=2", "RDOptimization=1", "SourceHeight=160"}, 0, 0, ""},
  };
  for (const Case &c : cases) {
    const std::string out = captured_run(c.settings);
    EXPECT_EQ(img->auto_crop_right, c.right);
    EXPECT_EQ(img->auto_crop_bottom, c.bottom);
    // An empty warning means that no warning at all may appear, so sizes that already fit stay
    // quiet.
    if (c.warning.empty())
      EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    else
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
  }
}

// Values that the configuration fills in or changes after reading the settings, and the text it
// prints when it does so.
TEST_F(ChecksTest, DerivedValuesAndNotices)
{
  // A frame rate of 0 passes its limits and stands for the default of 30.
  std::string out = captured_run({"FrameRate=0"});
  EXPECT_DOUBLE_EQ(input->FrameRate, 30.0);
  EXPECT_EQ(input->DirectInferenceFlag, 0);
  EXPECT_EQ(out.find("DirectInferenceFlag"), std::string::npos);
  // Width and height of the eight block modes in pixels. Entries 0 and 1 are both 16x16, so index
  // 1 is the first step of the real partition list.
  const int pixels[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(input->block_size_pixels[i][0], pixels[i][0]);
    EXPECT_EQ(input->block_size_pixels[i][1], pixels[i][1]);
    // The second table holds the same sizes counted in 4x4 blocks: 16x8 becomes 4x2 and 4x4
    // becomes 1x1.
    EXPECT_EQ(input->block_size_4x4[i][0], pixels[i][0] / 4);
    EXPECT_EQ(input->block_size_4x4[i][1], pixels[i][1] / 4);
  }

  // Interlace forces the flag and says so. In the next run the flag is already 1, nothing has to
  // be changed, and the notice must stay away.
  out = captured_run({"PicInterlace=2"});
  EXPECT_EQ(input->DirectInferenceFlag, 1);
  EXPECT_NE(out.find("\nDirectInferenceFlag set to 1 due to interlace coding."), std::string::npos);
  out = captured_run({"PicInterlace=2", "DirectInferenceFlag=1"});
  EXPECT_EQ(out.find("DirectInferenceFlag set"), std::string::npos);

  // Level 30 is the first that forces the flag; the frame is still progressive here, so the level
  // alone is the cause.
  out = captured_run({"LevelIDC=30"});
  EXPECT_EQ(input->DirectInferenceFlag, 1);
  EXPECT_NE(out.find("\nLevelIDC 3.0 and above require direct_8x8_inference to be set to 1. Please check your "
                     "settings.\n"),
            std::string::npos);

  set({"EnableOpenGOP=1"});
  EXPECT_EQ(input->PyramidRefReorder, 1);
  // The profile's message names 100 to 144, but 166 is accepted.
  set({"ProfileIDC=166", "YUVFormat=3"});
  EXPECT_EQ(input->ProfileIDC, 166);
  // None of the settings passed here names a reconstruction file, and -1 marks that no such file
  // is open.
  EXPECT_EQ(p_recon, -1);
}

// The descriptor p_recon comes from the configuration itself, which creates the file. The test
// looks at the file from outside with stat().
TEST_F(ChecksTest, ReconstructionFileIsCreatedForTheOwnerOnly)
{
  set({"ReconFile=" + path("rec.yuv")});
  ASSERT_GE(p_recon, 0);
  struct stat st;
  ASSERT_EQ(stat(path("rec.yuv").c_str(), &st), 0);
  // The mask leaves the nine permission bits: read and write for the owner and nothing for group
  // and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // An existing file is truncated.
  ASSERT_EQ(write(p_recon, "abc", 3), 3);
  set({"ReconFile=" + path("rec.yuv")});
  // Three bytes were written through the first descriptor. Size 0 after configuring the same path
  // again shows that the old content was dropped when the file was opened.
  ASSERT_EQ(stat(path("rec.yuv").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_GE(p_in, 0);
}

// Calls the scaling step directly, without a configuration run, and sets the three fields it works
// with by hand. The step changes the record in place, so running it twice on one record would
// stretch the counts twice.
TEST(SubSequenceScaling, StretchesTheFrameCounts)
{
  input->FramesToBeEncoded = 10;
  input->NumberOfFrameInSecondIGOP = 4;
  input->NumberFramesInEnhancementLayerSubSequence = 0;
  scale_frame_counts_for_subsequences();
  EXPECT_EQ(input->FramesToBeEncoded, 10);
  EXPECT_EQ(input->NumberOfFrameInSecondIGOP, 4);
  input->NumberFramesInEnhancementLayerSubSequence = 2;
  scale_frame_counts_for_subsequences();
  // The first frame stays single and each later one brings 2 enhancement frames: 1 + (10 - 1) * (2
  // + 1) = 28. In the same way 4 becomes 1 + 3 * 3 = 10.
  EXPECT_EQ(input->FramesToBeEncoded, 28);
  EXPECT_EQ(input->NumberOfFrameInSecondIGOP, 10);
}

// The table is printed before derived values are filled in. FrameRate=0 and an interlaced picture
// make that visible, because both lead to a value that differs from the one configured.
TEST_F(ChecksTest, DisplayShowsEveryKeyAsConfigured)
{
  const std::string out = captured_run({"DisplayEncParams=1", "FrameRate=0", "TraceFile=t.txt", "PicInterlace=1"});
  const std::string head = "******************************************************\n"
                           "*               Encoder Parameters                   *\n"
                           "******************************************************\n";
  const size_t start = out.find(head);
  ASSERT_NE(start, std::string::npos) << out;
  // The text is cut right behind the heading, so a match at position 0 below means that the first
  // key follows it directly.
  const std::string table = out.substr(start + head.size());
  int lines = 0;
  // Advancing p by one after a match makes the next search start behind it; without that the loop
  // would find the same line forever.
  for (size_t p = 0; (p = table.find("Parameter ", p)) != std::string::npos; p++)
    lines++;
  // One line for each of the 164 rows of the parameter map. A new key changes this number and the
  // one in the ParameterMap test.
  EXPECT_EQ(lines, 164);
  // The frame rate is shown as 0.00, the configured value, and not as the 30 that replaces it
  // later.
  EXPECT_EQ(table.find("Parameter ProfileIDC = 77\nParameter LevelIDC = 21\nParameter FrameRate = 0.00\n"), 0u);
  EXPECT_NE(table.find("Parameter TraceFile = t.txt\n"), std::string::npos);
  EXPECT_NE(table.find("Parameter DirectInferenceFlag = 0\n"), std::string::npos);  // before being forced
  EXPECT_NE(table.find("Parameter LambdaWeightPslice = 0.68\n"), std::string::npos);
  // The closing line of stars must follow the last key of the map directly.
  EXPECT_NE(table.find("Parameter AdaptRndWFactorBNRef = 4\n******************************************************\n"),
            std::string::npos);
  // The table showed 0 for this flag; by the end of the same run interlace has set it to 1.
  EXPECT_EQ(input->DirectInferenceFlag, 1);
}

} // namespace
