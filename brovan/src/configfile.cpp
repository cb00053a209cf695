#include "configfile.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "../../common/same_file.h"
#include "image.h"

EncoderSettings configinput;

ParameterMapEntry Map[] = {
    {"ProfileIDC", &configinput.ProfileIDC, 0, 88.0, 0, 0.0, 0.0},
    {"LevelIDC", &configinput.LevelIDC, 0, 21.0, 0, 0.0, 0.0},
    {"FrameRate", &configinput.FrameRate, 2, 30.0, 1, 0.0, 100.0},
    {"IDRIntraEnable", &configinput.IDRIntraEnable, 0, 0.0, 1, 0.0, 1.0},
    {"StartFrame", &configinput.StartFrame, 0, 0.0, 2, 0.0, 1000000000.0},
    {"IntraPeriod", &configinput.IntraPeriod, 0, 0.0, 2, 0.0, 1000000.0},
    {"EnableOpenGOP", &configinput.EnableOpenGOP, 0, 0.0, 3, 0.0, 1.0},
    {"FramesToBeEncoded", &configinput.FramesToBeEncoded, 0, 1.0, 2, 1.0, 1000000.0},
    {"QPISlice", &configinput.QPISlice, 0, 24.0, 3, 0.0, 51.0},
    {"QPPSlice", &configinput.QPPSlice, 0, 24.0, 3, 0.0, 51.0},
    {"QPBSlice", &configinput.QPBSlice, 0, 24.0, 3, 0.0, 51.0},
    {"FrameSkip", &configinput.FrameSkip, 0, 0.0, 2, 0.0, 255.0},
    {"UseHadamard", &configinput.UseHadamard, 0, 0.0, 1, 0.0, 2.0},
    {"DisableSubpelME", &configinput.DisableSubpelME, 0, 0.0, 1, 0.0, 1.0},
    {"SearchRange", &configinput.SearchRange, 0, 16.0, 2, 0.0, 1024.0},
    {"NumberReferenceFrames", &configinput.NumberReferenceFrames, 0, 1.0, 1, 1.0, 16.0},
    {"PList0References", &configinput.PList0References, 0, 0.0, 1, 0.0, 16.0},
    {"BList0References", &configinput.BList0References, 0, 0.0, 1, 0.0, 16.0},
    {"BList1References", &configinput.BList1References, 0, 1.0, 1, 0.0, 16.0},
    {"Log2MaxFrameNum", &configinput.Log2MaxFrameNum, 0, 0.0, 2, 0.0, 16.0},
    {"GenerateMultiplePPS", &configinput.GenerateMultiplePPS, 0, 0.0, 1, 0.0, 1.0},
    {"ResendPPS", &configinput.ResendPPS, 0, 0.0, 1, 0.0, 1.0},
    {"SourceWidth", &configinput.SourceWidth, 0, 176.0, 2, 16.0, 16880.0},
    {"SourceHeight", &configinput.SourceHeight, 0, 144.0, 2, 16.0, 16880.0},
    {"MbLineIntraUpdate", &configinput.MbLineIntraUpdate, 0, 0.0, 1, 0.0, 1.0},
    {"SliceMode", &configinput.SliceMode, 0, 0.0, 1, 0.0, 3.0},
    {"SliceArgument", &configinput.SliceArgument, 0, 0.0, 2, 1.0, 100000000.0},
    {"UseConstrainedIntraPred", &configinput.UseConstrainedIntraPred, 0, 0.0, 1, 0.0, 1.0},
    {"InputFile", &configinput.InputFile, 1, 0.0, 0, 0.0, 0.0},
    {"InputHeaderLength", &configinput.InputHeaderLength, 0, 0.0, 2, 0.0, 2147483647.0},
    {"OutputFile", &configinput.OutputFile, 1, 0.0, 0, 0.0, 0.0},
    {"ReconFile", &configinput.ReconFile, 1, 0.0, 0, 0.0, 0.0},
    {"TraceFile", &configinput.TraceFile, 1, 0.0, 0, 0.0, 0.0},
    {"NumberBFrames", &configinput.NumberBFrames, 0, 0.0, 2, 0.0, 255.0},
    {"BRefPicQPOffset", &configinput.BRefPicQPOffset, 0, 0.0, 1, -51.0, 51.0},
    {"DirectModeType", &configinput.DirectModeType, 0, 0.0, 1, 0.0, 1.0},
    {"DirectInferenceFlag", &configinput.DirectInferenceFlag, 0, 0.0, 1, 0.0, 1.0},
    {"SPPicturePeriodicity", &configinput.SPPicturePeriodicity, 0, 0.0, 2, 0.0, 1000000.0},
    {"QPSPSlice", &configinput.QPSPSlice, 0, 24.0, 3, 0.0, 51.0},
    {"QPSP2Slice", &configinput.QPSP2Slice, 0, 24.0, 3, 0.0, 51.0},
    {"SymbolMode", &configinput.SymbolMode, 0, 0.0, 1, 0.0, 1.0},
    {"OutFileMode", &configinput.OutFileMode, 0, 0.0, 1, 0.0, 1.0},
    {"PartitionMode", &configinput.PartitionMode, 0, 0.0, 1, 0.0, 1.0},
    {"InterSearch16x16", &configinput.InterSearch16x16, 0, 1.0, 1, 0.0, 1.0},
    {"InterSearch16x8", &configinput.InterSearch16x8, 0, 1.0, 1, 0.0, 1.0},
    {"InterSearch8x16", &configinput.InterSearch8x16, 0, 1.0, 1, 0.0, 1.0},
    {"InterSearch8x8", &configinput.InterSearch8x8, 0, 1.0, 1, 0.0, 1.0},
    {"InterSearch8x4", &configinput.InterSearch8x4, 0, 1.0, 1, 0.0, 1.0},
    {"InterSearch4x8", &configinput.InterSearch4x8, 0, 1.0, 1, 0.0, 1.0},
    {"InterSearch4x4", &configinput.InterSearch4x4, 0, 1.0, 1, 0.0, 1.0},
    {"IntraDisableInterOnly", &configinput.IntraDisableInterOnly, 0, 0.0, 1, 0.0, 1.0},
    {"Intra4x4ParDisable", &configinput.Intra4x4ParDisable, 0, 0.0, 1, 0.0, 1.0},
    {"Intra4x4DiagDisable", &configinput.Intra4x4DiagDisable, 0, 0.0, 1, 0.0, 1.0},
    {"Intra4x4DirDisable", &configinput.Intra4x4DirDisable, 0, 0.0, 1, 0.0, 1.0},
    {"Intra16x16ParDisable", &configinput.Intra16x16ParDisable, 0, 0.0, 1, 0.0, 1.0},
    {"Intra16x16PlaneDisable", &configinput.Intra16x16PlaneDisable, 0, 0.0, 1, 0.0, 1.0},
    {"EnableIPCM", &configinput.EnableIPCM, 0, 0.0, 1, 0.0, 1.0},
    {"ChromaIntraDisable", &configinput.ChromaIntraDisable, 0, 0.0, 1, 0.0, 1.0},
    {"RestrictSearchRange", &configinput.RestrictSearchRange, 0, 2.0, 1, 0.0, 2.0},
    {"LastFrameNumber", &configinput.LastFrameNumber, 0, 0.0, 2, 0.0, 256000000.0},
    {"ChangeQPI", &configinput.ChangeQPI, 0, 24.0, 3, 0.0, 51.0},
    {"ChangeQPP", &configinput.ChangeQPP, 0, 24.0, 3, 0.0, 51.0},
    {"ChangeQPB", &configinput.ChangeQPB, 0, 24.0, 3, 0.0, 51.0},
    {"ChangeQPBSRefOffset", &configinput.ChangeQPBSRefOffset, 0, 0.0, 1, -51.0, 51.0},
    {"ChangeQPStart", &configinput.ChangeQPStart, 0, 0.0, 2, 0.0, 2147483647.0},
    {"RDOptimization", &configinput.RDOptimization, 0, 0.0, 1, 0.0, 2.0},
    {"DisableThresholding", &configinput.DisableThresholding, 0, 0.0, 1, 0.0, 1.0},
    {"DisableBSkipRDO", &configinput.DisableBSkipRDO, 0, 0.0, 1, 0.0, 1.0},
    {"LossRateA", &configinput.LossRateA, 0, 0.0, 2, 0.0, 2147483647.0},
    {"LossRateB", &configinput.LossRateB, 0, 0.0, 2, 0.0, 2147483647.0},
    {"LossRateC", &configinput.LossRateC, 0, 0.0, 2, 0.0, 2147483647.0},
    {"NumberOfDecoders", &configinput.NumberOfDecoders, 0, 0.0, 2, 0.0, 2147483647.0},
    {"RestrictRefFrames", &configinput.RestrictRefFrames, 0, 0.0, 1, 0.0, 1.0},
    {"NumberofLeakyBuckets", &configinput.NumberofLeakyBuckets, 0, 2.0, 1, 2.0, 255.0},
    {"LeakyBucketRateFile", &configinput.LeakyBucketRateFile, 1, 0.0, 0, 0.0, 0.0},
    {"LeakyBucketParamFile", &configinput.LeakyBucketParamFile, 1, 0.0, 0, 0.0, 0.0},
    {"PicInterlace", &configinput.PicInterlace, 0, 0.0, 1, 0.0, 2.0},
    {"MbInterlace", &configinput.MbInterlace, 0, 0.0, 1, 0.0, 2.0},
    {"IntraBottom", &configinput.IntraBottom, 0, 0.0, 1, 0.0, 1.0},
    {"NumberFramesInEnhancementLayerSubSequence", &configinput.NumberFramesInEnhancementLayerSubSequence, 0, 0.0, 2, 0.0, 15.0},
    {"NumberOfFrameInSecondIGOP", &configinput.NumberOfFrameInSecondIGOP, 0, 0.0, 2, 0.0, 1000000.0},
    {"RandomIntraMBRefresh", &configinput.RandomIntraMBRefresh, 0, 0.0, 2, 0.0, 139264.0},
    {"WeightedPrediction", &configinput.WeightedPrediction, 0, 0.0, 1, 0.0, 1.0},
    {"WeightedBiprediction", &configinput.WeightedBiprediction, 0, 0.0, 1, 0.0, 2.0},
    {"UseWeightedReferenceME", &configinput.UseWeightedReferenceME, 0, 0.0, 1, 0.0, 1.0},
    {"RDPictureDecision", &configinput.RDPictureDecision, 0, 0.0, 1, 0.0, 1.0},
    {"RDPictureIntra", &configinput.RDPictureIntra, 0, 0.0, 1, 0.0, 1.0},
    {"RDPSliceWeightOnly", &configinput.RDPSliceWeightOnly, 0, 1.0, 1, 0.0, 1.0},
    {"RDBSliceWeightOnly", &configinput.RDBSliceWeightOnly, 0, 0.0, 1, 0.0, 1.0},
    {"SkipIntraInInterSlices", &configinput.SkipIntraInInterSlices, 0, 0.0, 1, 0.0, 1.0},
    {"BReferencePictures", &configinput.BReferencePictures, 0, 0.0, 1, 0.0, 1.0},
    {"PyramidCoding", &configinput.PyramidCoding, 0, 0.0, 1, 0.0, 3.0},
    {"ExplicitPyramidFormat", &configinput.ExplicitPyramidFormat, 1, 0.0, 0, 0.0, 0.0},
    {"PyramidRefReorder", &configinput.PyramidRefReorder, 0, 0.0, 1, 0.0, 1.0},
    {"PocMemoryManagement", &configinput.PocMemoryManagement, 0, 0.0, 1, 0.0, 1.0},
    {"BiPredMotionEstimation", &configinput.BiPredMotionEstimation, 0, 0.0, 1, 0.0, 1.0},
    {"BiPredMERefinements", &configinput.BiPredMERefinements, 0, 0.0, 1, 0.0, 5.0},
    {"BiPredMESearchRange", &configinput.BiPredMESearchRange, 0, 8.0, 2, 0.0, 1024.0},
    {"BiPredMESubPel", &configinput.BiPredMESubPel, 0, 1.0, 1, 0.0, 2.0},
    {"LoopFilterParametersFlag", &configinput.LoopFilterParametersFlag, 0, 0.0, 1, 0.0, 1.0},
    {"LoopFilterDisable", &configinput.LoopFilterDisable, 0, 0.0, 1, 0.0, 2.0},
    {"LoopFilterAlphaC0Offset", &configinput.LoopFilterAlphaC0Offset, 0, 0.0, 1, -6.0, 6.0},
    {"LoopFilterBetaOffset", &configinput.LoopFilterBetaOffset, 0, 0.0, 1, -6.0, 6.0},
    {"SparePictureOption", &configinput.SparePictureOption, 0, 0.0, 1, 0.0, 1.0},
    {"SparePictureDetectionThr", &configinput.SparePictureDetectionThr, 0, 0.0, 2, 0.0, 2147483647.0},
    {"SparePicturePercentageThr", &configinput.SparePicturePercentageThr, 0, 0.0, 2, 0.0, 100.0},
    {"num_slice_groups_minus1", &configinput.num_slice_groups_minus1, 0, 0.0, 1, 0.0, 7.0},
    {"slice_group_map_type", &configinput.slice_group_map_type, 0, 0.0, 1, 0.0, 6.0},
    {"slice_group_change_direction_flag", &configinput.slice_group_change_direction_flag, 0, 0.0, 1, 0.0, 2.0},
    {"slice_group_change_rate_minus1", &configinput.slice_group_change_rate_minus1, 0, 0.0, 2, 0.0, 139263.0},
    {"SliceGroupConfigFileName", &configinput.SliceGroupConfigFileName, 1, 0.0, 0, 0.0, 0.0},
    {"UseRedundantSlice", &configinput.UseRedundantSlice, 0, 0.0, 1, 0.0, 1.0},
    {"PicOrderCntType", &configinput.PicOrderCntType, 0, 0.0, 1, 0.0, 2.0},
    {"ContextInitMethod", &configinput.ContextInitMethod, 0, 0.0, 1, 0.0, 1.0},
    {"FixedModelNumber", &configinput.FixedModelNumber, 0, 0.0, 1, 0.0, 2.0},
    {"Transform8x8Mode", &configinput.Transform8x8Mode, 0, 0.0, 1, 0.0, 2.0},
    {"ReportFrameStats", &configinput.ReportFrameStats, 0, 0.0, 1, 0.0, 1.0},
    {"DisplayEncParams", &configinput.DisplayEncParams, 0, 0.0, 1, 0.0, 1.0},
    {"Verbose", &configinput.Verbose, 0, 1.0, 1, 0.0, 2.0},
    {"RateControlEnable", &configinput.RateControlEnable, 0, 0.0, 1, 0.0, 1.0},
    {"Bitrate", &configinput.Bitrate, 0, 0.0, 2, 0.0, 2147483647.0},
    {"InitialQP", &configinput.InitialQP, 0, 0.0, 3, 0.0, 51.0},
    {"BasicUnit", &configinput.BasicUnit, 0, 0.0, 2, 0.0, 139264.0},
    {"ChannelType", &configinput.ChannelType, 0, 0.0, 1, 0.0, 1.0},
    {"QmatrixFile", &configinput.QmatrixFile, 1, 0.0, 0, 0.0, 0.0},
    {"ScalingMatrixPresentFlag", &configinput.ScalingMatrixPresentFlag, 0, 0.0, 1, 0.0, 3.0},
    {"ScalingListPresentFlag0", &configinput.ScalingListPresentFlag[0], 0, 0.0, 1, 0.0, 3.0},
    {"ScalingListPresentFlag1", &configinput.ScalingListPresentFlag[1], 0, 0.0, 1, 0.0, 3.0},
    {"ScalingListPresentFlag2", &configinput.ScalingListPresentFlag[2], 0, 0.0, 1, 0.0, 3.0},
    {"ScalingListPresentFlag3", &configinput.ScalingListPresentFlag[3], 0, 0.0, 1, 0.0, 3.0},
    {"ScalingListPresentFlag4", &configinput.ScalingListPresentFlag[4], 0, 0.0, 1, 0.0, 3.0},
    {"ScalingListPresentFlag5", &configinput.ScalingListPresentFlag[5], 0, 0.0, 1, 0.0, 3.0},
    {"ScalingListPresentFlag6", &configinput.ScalingListPresentFlag[6], 0, 0.0, 1, 0.0, 3.0},
    {"ScalingListPresentFlag7", &configinput.ScalingListPresentFlag[7], 0, 0.0, 1, 0.0, 3.0},
    {"UseFME", &configinput.UseFME, 0, 0.0, 1, 0.0, 1.0},
    {"ChromaQPOffset", &configinput.ChromaQPOffset, 0, 0.0, 1, -12.0, 12.0},
    {"BitDepthLuma", &configinput.BitDepthLuma, 0, 8.0, 1, 8.0, 12.0},
    {"BitDepthChroma", &configinput.BitDepthChroma, 0, 8.0, 1, 8.0, 12.0},
    {"YUVFormat", &configinput.YUVFormat, 0, 1.0, 1, 0.0, 3.0},
    {"RGBInput", &configinput.RGBInput, 0, 0.0, 1, 0.0, 1.0},
    {"CbQPOffset", &configinput.CbQPOffset, 0, 0.0, 1, -12.0, 12.0},
    {"CrQPOffset", &configinput.CrQPOffset, 0, 0.0, 1, -12.0, 12.0},
    {"QPPrimeYZeroTransformBypassFlag", &configinput.QPPrimeYZeroTransformBypassFlag, 0, 0.0, 1, 0.0, 1.0},
    {"ResidueTransformFlag", &configinput.ResidueTransformFlag, 0, 0.0, 1, 0.0, 1.0},
    {"UseExplicitLambdaParams", &configinput.UseExplicitLambdaParams, 0, 0.0, 1, 0.0, 3.0},
    {"LambdaWeightPslice", &configinput.LambdaWeight[0], 2, 0.68, 2, 0.0, 1000.0},
    {"LambdaWeightBslice", &configinput.LambdaWeight[1], 2, 2.0, 2, 0.0, 1000.0},
    {"LambdaWeightIslice", &configinput.LambdaWeight[2], 2, 0.65, 2, 0.0, 1000.0},
    {"LambdaWeightSPslice", &configinput.LambdaWeight[3], 2, 1.5, 2, 0.0, 1000.0},
    {"LambdaWeightSIslice", &configinput.LambdaWeight[4], 2, 0.65, 2, 0.0, 1000.0},
    {"LambdaWeightRefBslice", &configinput.LambdaWeight[5], 2, 1.5, 2, 0.0, 1000.0},
    {"QOffsetMatrixFile", &configinput.QOffsetMatrixFile, 1, 0.0, 0, 0.0, 0.0},
    {"OffsetMatrixPresentFlag", &configinput.OffsetMatrixPresentFlag, 0, 0.0, 1, 0.0, 1.0},
    {"EarlySkipEnable", &configinput.EarlySkipEnable, 0, 0.0, 1, 0.0, 1.0},
    {"SelectiveIntraEnable", &configinput.SelectiveIntraEnable, 0, 0.0, 1, 0.0, 1.0},
    {"AdaptiveRounding", &configinput.AdaptiveRounding, 0, 0.0, 1, 0.0, 1.0},
    {"AdaptRndPeriod", &configinput.AdaptRndPeriod, 0, 16.0, 2, 0.0, 2147483647.0},
    {"AdaptRndChroma", &configinput.AdaptRndChroma, 0, 0.0, 1, 0.0, 1.0},
    {"AdaptRndWFactorIRef", &configinput.AdaptRndWFactor[1][I_SLICE], 0, 4.0, 1, 0.0, 1024.0},
    {"AdaptRndWFactorPRef", &configinput.AdaptRndWFactor[1][P_SLICE], 0, 4.0, 1, 0.0, 1024.0},
    {"AdaptRndWFactorBRef", &configinput.AdaptRndWFactor[1][B_SLICE], 0, 4.0, 1, 0.0, 1024.0},
    {"AdaptRndWFactorINRef", &configinput.AdaptRndWFactor[0][I_SLICE], 0, 4.0, 1, 0.0, 1024.0},
    {"AdaptRndWFactorPNRef", &configinput.AdaptRndWFactor[0][P_SLICE], 0, 4.0, 1, 0.0, 1024.0},
    {"AdaptRndWFactorBNRef", &configinput.AdaptRndWFactor[0][B_SLICE], 0, 4.0, 1, 0.0, 1024.0},
    {nullptr, nullptr, -1, 0.0, 0, 0.0, 0.0},
};

void print_encoder_usage(void)
{
  fprintf(stderr,
          "\n   brovan [-h] [-d defenc.cfg] {[-f curenc1.cfg]...[-f curencN.cfg]}"
          " {[-p EncParam1=EncValue1]..[-p EncParamM=EncValueM]}\n\n"
          "## Parameters\n\n"
          "## Options\n"
          "   -h :  prints function usage\n"
          "   -d :  use <defenc.cfg> as default file for parameter initializations.\n"
          "         If not used then file defaults to encoder.cfg in local directory.\n"
          "   -f :  read <curencM.cfg> for reseting selected encoder parameters.\n"
          "         Multiple files could be used that set different parameters\n"
          "   -p :  Set parameter <EncParamM> to <EncValueM>.\n"
          "         See default encoder.cfg file for description of all parameters.\n\n"
          "## Supported video file formats\n"
          "   RAW:  .yuv -> YUV 4:2:0\n\n"
          "## Examples of usage:\n"
          "   brovan\n"
          "   brovan  -h\n"
          "   brovan  -d default.cfg\n"
          "   brovan  -f curenc1.cfg\n"
          "   brovan  -f curenc1.cfg -p InputFile=\"e:\\data\\container_qcif_30.yuv\""
          " -p SourceWidth=176 -p SourceHeight=144\n"
          "   brovan  -f curenc1.cfg -p FramesToBeEncoded=30 -p QPISlice=28 -p QPPSlice=28"
          " -p QPBSlice=30\n");
  exit(-1);
}

// Options are told apart by their first two characters only ("-hx" counts as "-h").
static bool is_option(const char *arg, const char *opt)
{
  return strncmp(arg, opt, 2) == 0;
}

// Where the text being parsed comes from, for the messages: a file name, or null for a "-p"
// setting.
static const char *config_source = nullptr;

// The text being parsed; a fatal error while it is parsed leaves it here, and the next text
// frees it (a process that configures more than once, as the tests do, does not lose it).
static char *config_text = nullptr;

static void take_config_text(char *content)
{
  free(config_text);
  config_text = content;
}

// Reads, parses and frees one configuration file; any failure ends the run with code 300.
// The default file is announced before it is read, the "-f" files once they are read.
static void parse_config_file(const char *name, bool announce_first)
{
  if (announce_first)
    printf("Parsing Configfile %s", name);
  char *content = GetConfigFileContent(name);
  if (content == nullptr)
    report_error_and_exit(error_text, 300);
  take_config_text(content);
  if (!announce_first)
    printf("Parsing Configfile %s", name);
  config_source = name;
  parse_config_content(content, (int)strlen(content));
  config_source = nullptr;
  printf("\n");
  take_config_text(nullptr);
}

// Joins the arguments of one "-p" group (av[first] up to, not including, av[end]) into one
// setting, every "=" written as " = ".
static char *join_command_line_setting(char *av[], int first, int end)
{
  size_t total = 0, equals = 0;
  for (int i = first; i < end; i++) {
    total += strlen(av[i]);
    for (const char *c = av[i]; *c; c++)
      equals += (*c == '=');
  }
  // Each "=" grows the text by two characters and the buffer keeps 1000 to spare; a group
  // that would outgrow it is refused rather than written past its end.
  const size_t spare = 1000;
  if (2 * equals >= spare) {
    snprintf(error_text, sizeof error_text,
             "Error in command line, ac %d, the setting after -p holds too many '=' (%zu, at most %zu).",
             first - 1, equals, (spare - 1) / 2);
    report_error_and_exit(error_text, 300);
  }
  char *content = (char *)malloc(total + spare);
  if (content == nullptr)
    exit_out_of_memory("Configure: content");
  char *out = content;
  for (int i = first; i < end; i++)
    for (const char *c = av[i]; *c; c++) {
      if (*c == '=') {
        memcpy(out, " = ", 3);
        out += 3;
      } else {
        *out++ = *c;
      }
    }
  *out = '\0';
  return content;
}

void Configure(int ac, char *av[])
{
  const char *filename = "encoder.cfg";
  int CLcount = 1;

  memset(&configinput, 0, sizeof configinput);
  printf("Setting Default Parameters...\n");
  init_default_parameters();

  if (ac == 2 && is_option(av[1], "-h"))
    print_encoder_usage();
  if (ac >= 3) {
    if (is_option(av[1], "-d")) {
      filename = av[2];
      CLcount = 3;
    }
    if (is_option(av[1], "-h"))
      print_encoder_usage();
  }

  parse_config_file(filename, true);

  while (CLcount < ac) {
    if (is_option(av[CLcount], "-h")) {
      print_encoder_usage();
    } else if (is_option(av[CLcount], "-f")) {
      if (CLcount + 1 >= ac) {
        snprintf(error_text, sizeof error_text,
                 "Error in command line, ac %d, '%s' is not followed by a configuration file name.",
                 CLcount, av[CLcount]);
        report_error_and_exit(error_text, 300);
      }
      parse_config_file(av[CLcount + 1], false);
      CLcount += 2;
    } else if (is_option(av[CLcount], "-p")) {
      int first = CLcount + 1, end = first;
      while (end < ac && av[end][0] != '-')
        end++;
      char *content = join_command_line_setting(av, first, end);
      take_config_text(content);
      printf("Parsing command line string '%s'", content);
      config_source = nullptr;
      parse_config_content(content, (int)strlen(content));
      take_config_text(nullptr);
      printf("\n");
      CLcount = end;
    } else {
      snprintf(error_text, sizeof error_text,
               "Error in command line, ac %d, around string '%s', missing -f or -p parameters?",
               CLcount, av[CLcount]);
      report_error_and_exit(error_text, 300);
    }
  }
  printf("\n");

  PatchInp();
  if (input->DisplayEncParams)
    display_encoder_parameters();
}

char *GetConfigFileContent(const char *Filename)
{
  FILE *f = fopen(Filename, "r");
  if (f == nullptr) {
    snprintf(error_text, sizeof error_text, "Cannot open configuration file %s.", Filename);
    return nullptr;
  }
  if (fseek(f, 0, SEEK_END) != 0) {
    snprintf(error_text, sizeof error_text, "Cannot fseek in configuration file %s.", Filename);
    fclose(f);
    return nullptr;
  }
  long FileSize = ftell(f);
  if (FileSize < 0 || FileSize > MAX_CONFIG_FILE_SIZE) {
    snprintf(error_text, sizeof error_text,
             "Unreasonable Filesize %ld reported by ftell for configuration file %s.", FileSize,
             Filename);
    fclose(f);
    return nullptr;
  }
  if (fseek(f, 0, SEEK_SET) != 0) {
    snprintf(error_text, sizeof error_text, "Cannot fseek in configuration file %s.", Filename);
    fclose(f);
    return nullptr;
  }
  char *buf = (char *)malloc((size_t)FileSize + 1);
  if (buf == nullptr)
    exit_out_of_memory("GetConfigFileContent: buf");
  size_t n = fread(buf, 1, (size_t)FileSize, f);
  fclose(f);

  // A text-mode read delivers a CR LF pair as one line end; the host does not, so the
  // pairs are folded here and files written on either kind of system read alike.
  size_t out = 0;
  for (size_t i = 0; i < n; i++) {
    if (buf[i] == '\r' && i + 1 < n && buf[i + 1] == '\n')
      continue;
    buf[out++] = buf[i];
  }
  buf[out] = '\0';
  // The text is handled as a C string: a NUL byte would end it there, silently dropping the rest.
  const char *nul = (const char *)memchr(buf, '\0', out);
  if (nul != nullptr) {
    int line = 1;
    for (const char *c = buf; c < nul; c++)
      line += *c == '\n';
    snprintf(error_text, sizeof error_text, "Configuration file %s holds a NUL byte on line %d.", Filename, line);
    free(buf);
    return nullptr;
  }
  return buf;
}

int parameter_name_to_map_index(const char *s)
{
  for (int i = 0; Map[i].name != nullptr; i++)
    if (strcasecmp(Map[i].name, s) == 0)
      return i;
  return -1;
}

void init_default_parameters(void)
{
  for (int i = 0; Map[i].name != nullptr; i++) {
    if (Map[i].type == 0)
      *(int *)Map[i].place = (int)Map[i].default_value;
    else if (Map[i].type == 2)
      *(double *)Map[i].place = Map[i].default_value;
  }
}

static char *config_items[MAX_CONFIG_ITEMS];
static int config_item_lines[MAX_CONFIG_ITEMS];


// Registers the token that starts at p, on line `line` of the text; a text with more tokens
// than the list holds is refused.
static void add_config_item(int *item, char *p, int line)
{
  if (*item >= MAX_CONFIG_ITEMS) {
    snprintf(error_text, sizeof error_text,
             " Parsing error in config file: more than %d items in one configuration text.",
             MAX_CONFIG_ITEMS);
    report_error_and_exit(error_text, 300);
  }
  config_item_lines[*item] = line;
  config_items[(*item)++] = p;
}

// A value that is not wholly a number of the key's type: named with the key and where it stands.
[[noreturn]] static void refuse_value(const char *key, const char *value, const char *kind, int line)
{
  if (config_source != nullptr)
    snprintf(error_text, sizeof error_text,
             " Parsing error in config file %s, line %d: the value '%s' of Parameter %s is not %s.", config_source,
             line, value, key, kind);
  else
    snprintf(error_text, sizeof error_text,
             " Parsing error in the command line setting after -p: the value '%s' of Parameter %s is not %s.", value, key,
             kind);
  report_error_and_exit(error_text, 300);
}

// The value as a whole decimal integer of 32 bits ("+" or "-" allowed in front); 0 when it does not
// even begin with one (the parser's own message), -1 when more follows or the number does not fit.
static int read_whole_int(const char *value, int *out)
{
  int leading;
  if (sscanf(value, "%d", &leading) != 1)
    return 0;
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || v < INT_MIN || v > INT_MAX)
    return -1;
  *out = (int)v;
  return 1;
}

// The same for doubles: the whole token, and a finite value.
static int read_whole_double(const char *value, double *out)
{
  double leading;
  if (sscanf(value, "%lf", &leading) != 1)
    return 0;
  errno = 0;
  char *end = nullptr;
  double v = strtod(value, &end);
  if (errno == ERANGE || end == value || *end != '\0' || !std::isfinite(v))
    return -1;
  *out = v;
  return 1;
}

// A quote must be closed on its own line; an open one would take the line's end into a value.
[[noreturn]] static void refuse_open_quote(int line)
{
  if (config_source != nullptr)
    snprintf(error_text, sizeof error_text,
             " Parsing error in config file %s, line %d: a quoted value is not closed on its line.", config_source,
             line);
  else
    snprintf(error_text, sizeof error_text,
             " Parsing error in the command line setting after -p: a quoted value is not closed.");
  report_error_and_exit(error_text, 300);
}

void parse_config_content(char *buf, int bufsize)
{
  char *p = buf;
  char *bufend = buf + bufsize;
  int item = 0;
  int line = 1;
  bool InString = false, InItem = false;

  while (p < bufend) {
    switch (*p) {
    case '\r':
      p++;
      break;
    case '#':
      *p = '\0';
      while (p < bufend && *p != '\n')
        p++;
      InString = false;
      InItem = false;
      break;
    case '\n':
      if (InString)
        refuse_open_quote(line);
      InItem = false;
      InString = false;
      *p++ = '\0';
      line++;
      break;
    case ' ':
    case '\t':
      if (InString) {
        p++;
      } else {
        *p++ = '\0';
        InItem = false;
      }
      break;
    case '"':
      *p++ = '\0';
      if (!InString) {
        add_config_item(&item, p, line);
        InItem = !InItem;
      } else {
        InItem = false;
      }
      InString = !InString;
      break;
    default:
      if (!InItem && !InString) {
        add_config_item(&item, p, line);
        InItem = true;
      }
      p++;
    }
  }
  if (InString)
    refuse_open_quote(line);

  for (int i = 0; i < item - 1; i += 3) {
    int MapIdx = parameter_name_to_map_index(config_items[i]);
    if (MapIdx < 0) {
      snprintf(error_text, sizeof error_text,
               " Parsing error in config file: Parameter Name '%s' not recognized.",
               config_items[i]);
      report_error_and_exit(error_text, 300);
    }
    if (strcmp("=", config_items[i + 1]) != 0) {
      snprintf(error_text, sizeof error_text,
               " Parsing error in config file: '=' expected as the second token in each line.");
      report_error_and_exit(error_text, 300);
    }
    if (i + 2 >= item) {
      snprintf(error_text, sizeof error_text,
               " Parsing error in config file: Parameter %s has no value after '='.",
               Map[MapIdx].name);
      report_error_and_exit(error_text, 300);
    }
    const char *value = config_items[i + 2];
    switch (Map[MapIdx].type) {
    case 0: {
      int IntContent = 0;
      int read = read_whole_int(value, &IntContent);
      if (read == 0) {
        snprintf(error_text, sizeof error_text,
                 " Parsing error: Expected numerical value for Parameter of %s, found '%s'.",
                 config_items[i], value);
        report_error_and_exit(error_text, 300);
      }
      if (read < 0)
        refuse_value(Map[MapIdx].name, value, "an integer of 32 bits", config_item_lines[i + 2]);
      *(int *)Map[MapIdx].place = IntContent;
      printf(".");
      break;
    }
    case 1:
      // The field keeps 199 characters and the terminating zero; a longer value would be
      // cut to a different name, so it is refused.
      if (strlen(value) >= INPUT_FILE_NAME_SIZE) {
        snprintf(error_text, sizeof error_text,
                 " Parsing error in config file: Value of Parameter %s is longer than %d characters.",
                 Map[MapIdx].name, INPUT_FILE_NAME_SIZE - 1);
        report_error_and_exit(error_text, 300);
      }
      strcpy((char *)Map[MapIdx].place, value);
      printf(".");
      break;
    case 2: {
      double DoubleContent = 0.0;
      int read = read_whole_double(value, &DoubleContent);
      if (read == 0) {
        snprintf(error_text, sizeof error_text,
                 " Parsing error: Expected numerical value for Parameter of %s, found '%s'.",
                 config_items[i], value);
        report_error_and_exit(error_text, 300);
      }
      if (read < 0)
        refuse_value(Map[MapIdx].name, value, "a finite number", config_item_lines[i + 2]);
      *(double *)Map[MapIdx].place = DoubleContent;
      printf(".");
      break;
    }
    default:
      break;
    }
  }
  *input = configinput;
}

void display_encoder_parameters(void)
{
  printf("******************************************************\n");
  printf("*               Encoder Parameters                   *\n");
  printf("******************************************************\n");
  for (int i = 0; Map[i].name != nullptr; i++) {
    if (Map[i].type == 0)
      printf("Parameter %s = %d\n", Map[i].name, *(int *)Map[i].place);
    else if (Map[i].type == 1)
      printf("Parameter %s = %s\n", Map[i].name, (char *)Map[i].place);
    else if (Map[i].type == 2)
      printf("Parameter %s = %.2f\n", Map[i].name, *(double *)Map[i].place);
  }
  printf("******************************************************\n");
}

[[noreturn]] static void refuse_range(const ParameterMapEntry &m, double low, double high)
{
  if (m.type == 0)
    snprintf(error_text, sizeof error_text,
             "Error in input parameter %s. Check configuration file. Value should be in [%d, %d] range.", m.name,
             (int)low, (int)high);
  else
    snprintf(error_text, sizeof error_text,
             "Error in input parameter %s. Check configuration file. Value should be in [%.2f, %.2f] range.",
             m.name, low, high);
  report_error_and_exit(error_text, 400);
}

[[noreturn]] static void refuse_lower_bound(const ParameterMapEntry &m)
{
  if (m.type == 0)
    snprintf(error_text, sizeof error_text,
             "Error in input parameter %s. Check configuration file. Value should not be smaller than %d.", m.name,
             (int)m.min_limit);
  else
    snprintf(error_text, sizeof error_text,
             "Error in input parameter %s. Check configuration file. Value should not be smaller than %2.f.",
             m.name, m.min_limit);
  report_error_and_exit(error_text, 400);
}

// One row of the limit test; stops the run at a failure. Integer bounds are the row's bounds
// truncated to int.
static void test_parameter_limits(const ParameterMapEntry &m, int bitdepth_qp_scale)
{
  if (m.type != 0 && m.type != 2)
    return;
  const double v = m.type == 0 ? (double)*(int *)m.place : *(double *)m.place;
  const double low = m.type == 0 ? (double)(int)m.min_limit : m.min_limit;
  const double high = m.type == 0 ? (double)(int)m.max_limit : m.max_limit;
  switch (m.param_limits) {
  case 1:
    if (v < low || v > high)
      refuse_range(m, low, high);
    break;
  case 2:
    // The lower bound with its own message; above the row's maximum (the largest value the
    // encoder's arithmetic and the standard's levels allow) the range message.
    if (v < low)
      refuse_lower_bound(m);
    if (v > high)
      refuse_range(m, low, high);
    break;
  case 3:
    if (m.type == 0) {
      const double lower = (double)(int)(m.min_limit - bitdepth_qp_scale);
      if (v < lower || v > high)
        refuse_range(m, lower, high);
    }
    break;
  default:
    break;
  }
}

static bool is_bit_depth_key(const char *name)
{
  return strcmp(name, "BitDepthLuma") == 0 || strcmp(name, "BitDepthChroma") == 0;
}

void test_encoder_params(int bitdepth_qp_scale)
{
  // The bit depths first: the QP bounds of class 3 are derived from BitDepthLuma, and a depth
  // out of range would otherwise be reported as some QP key out of its range.
  for (int i = 0; Map[i].name != nullptr; i++)
    if (is_bit_depth_key(Map[i].name))
      test_parameter_limits(Map[i], bitdepth_qp_scale);
  for (int i = 0; Map[i].name != nullptr; i++)
    if (!is_bit_depth_key(Map[i].name))
      test_parameter_limits(Map[i], bitdepth_qp_scale);
}

int ceil_log2(int n)
{
  unsigned int tmp = (unsigned int)n - 1;
  int r = 0;
  while (tmp != 0) {
    tmp >>= 1;
    r++;
  }
  return r;
}

// 6 x (BitDepthLuma - 8), kept inside int for any configured depth; depths out of range
// are refused later by their own limit.
static int luma_qp_bitdepth_offset(void)
{
  long long off = 6LL * ((long long)input->BitDepthLuma - 8);
  if (off > INT_MAX / 2)
    off = INT_MAX / 2;
  if (off < -(INT_MAX / 2))
    off = -(INT_MAX / 2);
  return (int)off;
}

static void fail(int code)
{
  report_error_and_exit(error_text, code);
}

// Reads one number at the start of a line and passes over the rest of the line; blank
// lines before it are skipped. A missing or unreadable number refuses the file.
static int read_slice_group_number(FILE *fp, const char *name)
{
  int value;
  if (fscanf(fp, "%d", &value) != 1) {
    fclose(fp);
    snprintf(error_text, sizeof error_text, "Error read slice group information from file %s", name);
    fail(500);
  }
  int c;
  while ((c = fgetc(fp)) != EOF && c != '\n')
    ;
  return value;
}

// The map units of the coded picture: macroblocks, or macroblock pairs with interlace.
static long long picture_map_units(void)
{
  const int pic_width_in_mbs = (input->SourceWidth + img->auto_crop_right) / 16;
  const int frame_height_in_mbs = (input->SourceHeight + img->auto_crop_bottom) / 16;
  const int map_unit_height =
      (input->PicInterlace || input->MbInterlace) ? frame_height_in_mbs / 2 : frame_height_in_mbs;
  return (long long)pic_width_in_mbs * map_unit_height;
}

static void read_slice_group_file(void)
{
  const int N = input->num_slice_groups_minus1;
  const char *name = input->SliceGroupConfigFileName;
  const int type = input->slice_group_map_type;
  const int pic_width_in_mbs = (input->SourceWidth + img->auto_crop_right) / 16;
  const long long map_units = picture_map_units();

  if (name[0] == '\0') {
    snprintf(error_text, sizeof error_text,
             "slice_group_map_type %d needs a slice group configuration file, but SliceGroupConfigFileName is empty",
             type);
    fail(500);
  }
  FILE *fp = fopen(name, "r");
  if (fp == nullptr) {
    snprintf(error_text, sizeof error_text, "Error open file %s", name);
    fail(500);
  }

  // Entries that would point outside the picture are refused here, so the slice-group map
  // built from them stays inside it.
  auto refuse = [&]() {
    fclose(fp);
    snprintf(error_text, sizeof error_text, "Error read slice group information from file %s", name);
    fail(500);
  };

  if (type == 0) {
    input->run_length_minus1 = (int *)calloc((size_t)N + 1, sizeof(int));
    if (input->run_length_minus1 == nullptr)
      exit_out_of_memory("PatchInp: input->run_length_minus1");
    for (int i = 0; i <= N; i++) {
      int v = read_slice_group_number(fp, name);
      if (v < 0 || v >= map_units)
        refuse();
      input->run_length_minus1[i] = v;
    }
  } else if (type == 2) {
    input->top_left = (int *)calloc((size_t)N, sizeof(int));
    if (input->top_left == nullptr)
      exit_out_of_memory("PatchInp: input->top_left");
    input->bottom_right = (int *)calloc((size_t)N, sizeof(int));
    if (input->bottom_right == nullptr)
      exit_out_of_memory("PatchInp: input->bottom_right");
    for (int i = 0; i < N; i++) {
      int tl = read_slice_group_number(fp, name);
      int br = read_slice_group_number(fp, name);
      if (tl < 0 || br < 0 || br >= map_units || tl > br ||
          tl % pic_width_in_mbs > br % pic_width_in_mbs)
        refuse();
      input->top_left[i] = tl;
      input->bottom_right[i] = br;
    }
  } else {
    input->slice_group_id = (byte *)calloc((size_t)(map_units > 0 ? map_units : 1), sizeof(byte));
    if (input->slice_group_id == nullptr)
      exit_out_of_memory("PatchInp: input->slice_group_id");
    for (long long i = 0; i < map_units; i++) {
      byte v = (byte)read_slice_group_number(fp, name);
      if (v > N)
        refuse();
      input->slice_group_id[i] = v;
    }
  }
  fclose(fp);
}

// Outputs are created with truncation, before a single frame is read: one that is the source
// would destroy it, and two outputs through one name would interleave in one file.
static void refuse_same_file(const char *key, const char *name, const char *other_key, const char *other,
                             const char *consequence)
{
  if (!names_same_file(name, other))
    return;
  snprintf(error_text, sizeof error_text, "%s %s is the same file as %s %s: %s", key, name, other_key, other,
           consequence);
  fail(500);
}

static void refuse_output_naming_input(const char *key, const char *name)
{
  refuse_same_file(key, name, "InputFile", input->InputFile, "writing it would destroy the source");
}

// The levels whose limits (the picture store's size among them) the encoder knows.
static bool is_known_level(int level)
{
  static const int levels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
  for (int l : levels)
    if (l == level)
      return true;
  return false;
}

// The levels whose limits the encoder knows.
static void refuse_unknown_level(void)
{
  if (!is_known_level(input->LevelIDC)) {
    snprintf(error_text, sizeof error_text,
             "Error in input parameter LevelIDC. Check configuration file. Value should be one of the levels 10, "
             "11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50 and 51.");
    fail(400);
  }
}

// The default frame rate and the sizes of the partition modes in samples and in 4x4 blocks.
static void set_frame_rate_and_block_sizes(void)
{
  if (input->FrameRate == 0.0)
    input->FrameRate = 30.0;

  static const int block_sizes[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16},
                                        {8, 8},   {8, 4},   {4, 8},  {4, 4}};
  for (int i = 0; i < 8; i++) {
    input->block_size_pixels[i][0] = block_sizes[i][0];
    input->block_size_pixels[i][1] = block_sizes[i][1];
    input->block_size_4x4[i][0] = block_sizes[i][0] / 4;
    input->block_size_4x4[i][1] = block_sizes[i][1] / 4;
  }
}

// The lengths of frame_num and of pic_order_cnt_lsb.
static void set_frame_num_and_poc_lsb_lengths(void)
{
  // frame_num and pic_order_cnt_lsb may use at most 16 bits (log2 ... minus4 at most 12, the
  // map's limit of Log2MaxFrameNum); counters derived from long runs are capped there and wrap.
  if (input->Log2MaxFrameNum >= 4) {
    log2_max_frame_num_minus4 = input->Log2MaxFrameNum - 4;
  } else {
    // Stored B pictures take frame numbers too; a pyramid stores some of them whatever
    // BReferencePictures says, and an explicit one takes its pictures from the skipped frames.
    long long m = input->BReferencePictures ? (long long)input->NumberBFrames + 1 : 1;
    if (input->PyramidCoding)
      m = (long long)input->FrameSkip + 1;
    long long frames = (long long)input->FramesToBeEncoded * m;
    int bits = frames > INT_MAX ? 31 : ceil_log2((int)frames);
    log2_max_frame_num_minus4 = bits - 4 < 0 ? 0 : (bits - 4 > 12 ? 12 : bits - 4);
  }
  {
    long long pocs = 2LL * input->FramesToBeEncoded * ((long long)input->FrameSkip + 1);
    // A decoder recovers the order count from its distance to the previous reference picture,
    // which must stay within half the lsb range. After stored B pictures that distance nears
    // two anchor intervals (the next anchor follows the lowest stored B of the last gap).
    const long long span = 8LL * ((long long)input->FrameSkip + 1);
    if (pocs < span)
      pocs = span;
    int bits = pocs > INT_MAX ? 31 : ceil_log2((int)pocs);
    log2_max_pic_order_cnt_lsb_minus4 = bits - 4 < 0 ? 0 : (bits - 4 > 12 ? 12 : bits - 4);
  }
}

// B frames, direct mode, interlace and the entropy coder.
static void check_b_frames_interlace_and_entropy_coder(void)
{
  if (input->NumberBFrames > input->FrameSkip) {
    snprintf(error_text, sizeof error_text,
             "Number of B-frames %d can not exceed the number of frames skipped", input->NumberBFrames);
    fail(400);
  }
  if (input->NumberBFrames && input->DirectModeType != 0 && input->DirectModeType != 1) {
    snprintf(error_text, sizeof error_text, "Unsupported direct mode=%d, use TEMPORAL=0 or SPATIAL=1",
             input->DirectModeType);
    fail(400);
  }
  if (input->PicInterlace > 0 || input->MbInterlace > 0) {
    if (input->DirectInferenceFlag == 0)
      printf("\nDirectInferenceFlag set to 1 due to interlace coding.");
    input->DirectInferenceFlag = 1;
  }
  if (input->PicInterlace > 0 && input->IntraBottom != 0 && input->IntraBottom != 1) {
    snprintf(error_text, sizeof error_text,
             "Incorrect value %d for IntraBottom. Use 0 (disable) or 1 (enable).", input->IntraBottom);
    fail(400);
  }
  if (input->SymbolMode != 0 && input->SymbolMode != 1) {
    snprintf(error_text, sizeof error_text, "Unsupported symbol mode=%d, use UVLC=0 or CABAC=1",
             input->SymbolMode);
    fail(400);
  }
  // Data partitions belong to the Extended profile, which codes CAVLC only; no profile has both,
  // and decoders read partitions of CAVLC slices only.
  if (input->PartitionMode && input->SymbolMode == 1) {
    snprintf(error_text, sizeof error_text,
             "Data partitioning (PartitionMode 1) cannot be combined with CABAC (SymbolMode 1): no profile "
             "allows both");
    fail(500);
  }
}

// Opens the source and the reconstruction; no output may name the source, nor the two outputs
// each other.
static void open_input_and_recon_files(void)
{
  p_in = open(input->InputFile, O_RDONLY);
  if (p_in < 0) {
    snprintf(error_text, sizeof error_text, "Input file %s does not exist", input->InputFile);
    fail(500);
  }
  refuse_output_naming_input("OutputFile", input->OutputFile);
  if (input->ReconFile[0] != '\0') {
    refuse_output_naming_input("ReconFile", input->ReconFile);
    refuse_same_file("ReconFile", input->ReconFile, "OutputFile", input->OutputFile,
                     "the two outputs would overwrite each other");
  }
  refuse_output_naming_input("LeakyBucketParamFile", input->LeakyBucketParamFile);
  if (input->ReconFile[0] != '\0') {
    p_recon = open(input->ReconFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (p_recon < 0) {
      snprintf(error_text, sizeof error_text, "Error open file %s", input->ReconFile);
      fail(500);
    }
  }
}

// Pads the coded frame to whole macroblocks (pairs under interlace) and refuses frames larger
// than any level allows.
static void set_auto_cropping(void)
{
  img->auto_crop_right = input->SourceWidth % 16 ? 16 - input->SourceWidth % 16 : 0;
  int height_unit = 16;
  if (input->PicInterlace || input->MbInterlace) {
    if (input->SourceHeight % 2) {
      snprintf(error_text, sizeof error_text, "even number of lines required for interlaced coding");
      fail(500);
    }
    height_unit = 32;
  }
  img->auto_crop_bottom = input->SourceHeight % height_unit ? height_unit - input->SourceHeight % height_unit : 0;
  if (img->auto_crop_right || img->auto_crop_bottom)
    printf("Warning: Automatical cropping activated: Coded frame Size: %lldx%lld\n",
           (long long)input->SourceWidth + img->auto_crop_right,
           (long long)input->SourceHeight + img->auto_crop_bottom);
  // No level of the standard allows a larger frame (MaxFS of levels 6 to 6.2).
  const long long frame_mbs = ((long long)input->SourceWidth + img->auto_crop_right) / 16 *
                              (((long long)input->SourceHeight + img->auto_crop_bottom) / 16);
  if (frame_mbs > 139264) {
    snprintf(error_text, sizeof error_text,
             "SourceWidth x SourceHeight %dx%d: the coded frame of %lld macroblocks is larger than any level "
             "allows (139264 macroblocks)",
             input->SourceWidth, input->SourceHeight, frame_mbs);
    fail(400);
  }
}

// Combinations of the GOP structure, interlace, mode decision, sub-sequences, spare pictures and
// weighted prediction that the encoder does not code.
static void check_gop_and_tool_combinations(void)
{
  // An explicit GOP has the regular gap's display positions: a shorter last gap has no room for it.
  if (input->PyramidCoding == 3 && input->LastFrameNumber &&
      input->LastFrameNumber % (input->FrameSkip + 1) != 0) {
    snprintf(error_text, sizeof error_text,
             "LastFrameNumber must be a multiple of FrameSkip+1 with ExplicitPyramidFormat.");
    fail(500);
  }
  if (input->PyramidRefReorder && input->PyramidCoding && (input->PicInterlace || input->MbInterlace)) {
    snprintf(error_text, sizeof error_text, "PyramidRefReorder Not supported with Interlace encoding methods\n");
    fail(400);
  }
  if (input->PocMemoryManagement && input->PyramidCoding && (input->PicInterlace || input->MbInterlace)) {
    snprintf(error_text, sizeof error_text, "PocMemoryManagement not supported with Interlace encoding methods\n");
    fail(400);
  }
  if (input->PicInterlace != 0 && input->PicInterlace != 1 && input->PicInterlace != 2) {
    snprintf(error_text, sizeof error_text,
             "Unsupported PicInterlace=%d, use frame based coding=0 or field based coding=1 or adaptive=2",
             input->PicInterlace);
    fail(400);
  }
  if (input->MbInterlace != 0 && input->MbInterlace != 1 && input->MbInterlace != 2) {
    snprintf(error_text, sizeof error_text,
             "Unsupported MbInterlace=%d, use frame based coding=0 or field based coding=1 or adaptive=2",
             input->MbInterlace);
    fail(400);
  }
  if (input->RDOptimization == 0 && input->MbInterlace) {
    snprintf(error_text, sizeof error_text, "MB AFF is not compatible with non-rd-optimized coding.");
    fail(500);
  }
  if (input->RDOptimization > 2) {
    snprintf(error_text, sizeof error_text,
             "RDOptimization=3 mode has been deactivated do to diverging of real and simulated decoders.");
    fail(500);
  }
  if (input->RDOptimization == 2 && input->ProfileIDC > 99) {
    snprintf(error_text, sizeof error_text, "Fast Mode Decision methods does not support FREX Profiles");
    fail(500);
  }
  if (input->UseHadamard == 2 && input->UseFME) {
    snprintf(error_text, sizeof error_text, "UseHadamard=2 is not allowed when UseFME is set to 1.");
    fail(500);
  }
  if (input->NumberFramesInEnhancementLayerSubSequence < 0 ||
      input->NumberFramesInEnhancementLayerSubSequence >= input->NumberReferenceFrames) {
    snprintf(error_text, sizeof error_text, "NumFramesInELSubSeq (%d) is out of range [0,%d).",
             input->NumberFramesInEnhancementLayerSubSequence, input->NumberReferenceFrames);
    fail(500);
  }
  if (input->NumberFramesInEnhancementLayerSubSequence > 0 && input->OutFileMode == 0) {
    snprintf(error_text, sizeof error_text, "Enhanced GOP is not supported in bitstream mode and RTP mode yet.");
    fail(500);
  }
  if ((input->PicInterlace || input->MbInterlace) && input->SparePictureOption == 1) {
    snprintf(error_text, sizeof error_text, "AFF is not compatible with spare picture.");
    fail(500);
  }
  if (input->OutFileMode != 1 && input->SparePictureOption == 1) {
    snprintf(error_text, sizeof error_text, "Only RTP output mode is compatible with spare picture features.");
    fail(500);
  }
  if ((input->WeightedPrediction > 0 || input->WeightedBiprediction > 0) && input->MbInterlace) {
    snprintf(error_text, sizeof error_text, "Weighted prediction coding is not supported for MB AFF currently.");
    fail(500);
  }
  if (input->NumberFramesInEnhancementLayerSubSequence > 0 && input->WeightedPrediction > 0) {
    snprintf(error_text, sizeof error_text, "Enhanced GOP is not supported in weighted prediction coding mode yet.");
    fail(500);
  }
}

// Slice groups of map types 3 to 5 (box-out, raster and wipe) are two, with a direction and a
// change rate that a decoder derives the same map from.
static void check_changing_slice_groups(void)
{
  if (input->num_slice_groups_minus1 > 0 &&
      (input->slice_group_map_type == 3 || input->slice_group_map_type == 4 ||
       input->slice_group_map_type == 5))
    input->num_slice_groups_minus1 = 1;
  // The direction flag is one bit of the picture parameter set, and the change rate stays within
  // the picture (the standard's ranges): a map made from other values would not be the map a
  // decoder derives from the stream.
  if (input->num_slice_groups_minus1 > 0 && input->slice_group_map_type >= 3 && input->slice_group_map_type <= 5) {
    if (input->slice_group_change_direction_flag > 1) {
      snprintf(error_text, sizeof error_text, "slice_group_change_direction_flag %d: use 0 or 1",
               input->slice_group_change_direction_flag);
      fail(400);
    }
    if (input->slice_group_change_rate_minus1 >= picture_map_units()) {
      snprintf(error_text, sizeof error_text,
               "slice_group_change_rate_minus1 %d is beyond the picture's %lld map units",
               input->slice_group_change_rate_minus1, picture_map_units());
      fail(400);
    }
  }
}

static void check_rate_control_parameters(void)
{
  if (input->RateControlEnable) {
    // The basic unit divides the picture and the bit rate divides the rate-control budget;
    // neither may be 0.
    const long long mbs = ((long long)input->SourceHeight + img->auto_crop_bottom) *
                          ((long long)input->SourceWidth + img->auto_crop_right) / 256;
    if (input->BasicUnit <= 0 || mbs % input->BasicUnit != 0) {
      snprintf(error_text, sizeof error_text, "Basic unit is not defined correctly.");
      fail(500);
    }
    if (input->Bitrate <= 0) {
      snprintf(error_text, sizeof error_text, "Bitrate must be above 0 when RateControlEnable is set.");
      fail(500);
    }
  }
}

// Stored B pictures with IDR pictures, and the references that temporal direct needs.
static void check_b_picture_references(void)
{
  if (input->NumberBFrames && input->BReferencePictures && input->IDRIntraEnable &&
      input->IntraPeriod && input->PicOrderCntType != 0) {
    snprintf(error_text, sizeof error_text,
             "Stored B pictures combined with IDR pictures only supported in Picture Order Count type 0\n");
    fail(-1000);
  }
  if (input->DirectModeType == 0 && input->NumberReferenceFrames < 2 && input->NumberBFrames > 0) {
    snprintf(error_text, sizeof error_text, "temporal direct needs at least 2 ref frames\n");
    fail(-1000);
  }
}

// The tools that the profile, the chroma format and the bit depths allow.
static void check_profile_and_format_tools(void)
{
  // No SP reconstruction of the extra colour planes is defined.
  if (input->ProfileIDC == 166 && input->SPPicturePeriodicity) {
    snprintf(error_text, sizeof error_text, "\nSP pictures cannot be coded with ProfileIDC 166 (extra colour planes).");
    fail(500);
  }
  if (input->Transform8x8Mode && input->SPPicturePeriodicity) {
    snprintf(error_text, sizeof error_text, "\nThe new 8x8 mode is not implemented for sp-frames.");
    fail(500);
  }
  // The requantisation of SP slices is defined for 8-bit 4:2:0 video with flat scaling only.
  if (input->SPPicturePeriodicity &&
      (input->YUVFormat != 1 || input->BitDepthLuma != 8 || input->BitDepthChroma != 8)) {
    snprintf(error_text, sizeof error_text, "\nSP pictures can be coded only in 4:2:0 with 8-bit samples.");
    fail(500);
  }
  if (input->SPPicturePeriodicity && input->ScalingMatrixPresentFlag) {
    snprintf(error_text, sizeof error_text, "\nSP pictures cannot be coded with scaling matrices.");
    fail(500);
  }
  if (input->Transform8x8Mode && (input->ProfileIDC < 100 || input->ProfileIDC > 166)) {
    snprintf(error_text, sizeof error_text, "\nTransform8x8Mode may be used only with ProfileIDC %d to %d.",
             100, 166);
    fail(500);
  }
  if (input->ScalingMatrixPresentFlag && (input->ProfileIDC < 100 || input->ProfileIDC > 166)) {
    snprintf(error_text, sizeof error_text,
             "\nScalingMatrixPresentFlag may be used only with ProfileIDC %d to %d.", 100, 166);
    fail(500);
  }
  if (input->YUVFormat == 2 && input->ProfileIDC < 122) {
    snprintf(error_text, sizeof error_text,
             "\nFRExt Profile(YUV Format) Error!\nYUV422 can be used only with ProfileIDC %d or %d\n", 122, 144);
    fail(500);
  }
  if (input->YUVFormat == 3 && input->ProfileIDC < 144) {
    snprintf(error_text, sizeof error_text,
             "\nFRExt Profile(YUV Format) Error!\nYUV444 can be used only with ProfileIDC %d. or %d\n", 144, 166);
    fail(500);
  }
  if (input->ResidueTransformFlag && input->YUVFormat != 3) {
    snprintf(error_text, sizeof error_text, "\nResidue color transform is supported only in YUV444.");
    fail(500);
  }
  // The extra planes are the colour planes at luma size.
  if (input->ProfileIDC == 166 && input->YUVFormat != 3) {
    snprintf(error_text, sizeof error_text, "\nProfileIDC 166 (extra colour planes) needs YUVFormat 3 (4:4:4).");
    fail(500);
  }
  // The extra planes are quantised and clipped as luma: a deeper colour plane would be cut to
  // the luma range.
  if (input->ProfileIDC == 166 && input->BitDepthChroma != input->BitDepthLuma) {
    snprintf(error_text, sizeof error_text,
             "\nProfileIDC 166 (extra colour planes) needs BitDepthChroma equal to BitDepthLuma.");
    fail(500);
  }
  // The colour transform would combine residuals that the extra planes' coding never forms.
  if (input->ProfileIDC == 166 && input->ResidueTransformFlag) {
    snprintf(error_text, sizeof error_text,
             "\nThe residue colour transform cannot be combined with ProfileIDC 166 (extra colour planes).");
    fail(500);
  }
}

// The bi-predictive search within the search range, and both ranges within the picture's
// reach.
static void check_and_limit_search_ranges(void)
{
  if (input->BiPredMESearchRange > input->SearchRange) {
    snprintf(error_text, sizeof error_text, "\nBiPredMESearchRange must be smaller or equal SearchRange.");
    fail(500);
  }

  // A vector longer than the picture points every block wholly into the replicated border,
  // where a shorter one already points: a window beyond that reach finds nothing more but costs
  // memory and time by its square (gigabytes for a range of 1024), so it is cut to the reach.
  {
    const int coded_w = input->SourceWidth + img->auto_crop_right;
    const int coded_h = input->SourceHeight + img->auto_crop_bottom;
    const int reach = (coded_w > coded_h ? coded_w : coded_h) + 16;
    if (input->SearchRange > reach) {
      printf("Warning: SearchRange %d reaches beyond the %dx%d picture; searching within %d instead\n",
             input->SearchRange, coded_w, coded_h, reach);
      input->SearchRange = reach;
    }
    if (input->BiPredMESearchRange > reach) {
      printf("Warning: BiPredMESearchRange %d reaches beyond the %dx%d picture; searching within %d instead\n",
             input->BiPredMESearchRange, coded_w, coded_h, reach);
      input->BiPredMESearchRange = reach;
    }
  }
}

void PatchInp(void)
{
  test_encoder_params(luma_qp_bitdepth_offset());
  refuse_unknown_level();
  set_frame_rate_and_block_sizes();
  set_frame_num_and_poc_lsb_lengths();
  check_b_frames_interlace_and_entropy_coder();
  open_input_and_recon_files();
  set_auto_cropping();
  if (input->num_slice_groups_minus1 > 0 &&
      (input->slice_group_map_type == 0 || input->slice_group_map_type == 2 ||
       input->slice_group_map_type == 6))
    read_slice_group_file();
  check_gop_and_tool_combinations();
  check_changing_slice_groups();
  check_rate_control_parameters();
  check_b_picture_references();
  check_profile_and_format_tools();
  check_and_limit_search_ranges();
  check_profile_constraints();
  check_level_constraints();
}

static void profile_error(const char *text)
{
  snprintf(error_text, sizeof error_text, "%s", text);
  fail(500);
}

void check_profile_constraints(void)
{
  const int p = input->ProfileIDC;
  if (p != 66 && p != 77 && p != 88 && p != 100 && p != 110 && p != 122 && p != 144 && p != 166) {
    snprintf(error_text, sizeof error_text,
             "Profile must be baseline(66)/main(77)/extended(88) or FRExt (%d to %d).", 100, 144);
    fail(500);
  }
  // The parameter sets of these profiles carry neither chroma_format_idc nor the bit depths:
  // decoders read their streams as 8-bit 4:2:0 whatever was coded.
  if (p == 66 || p == 77 || p == 88) {
    const char *profile = p == 66 ? "baseline" : p == 77 ? "main" : "extended";
    if (input->YUVFormat != 1) {
      snprintf(error_text, sizeof error_text, "YUVFormat %d is not allowed in %s: it codes 4:2:0 only.",
               input->YUVFormat, profile);
      fail(500);
    }
    if (input->BitDepthLuma != 8 || input->BitDepthChroma != 8) {
      const bool luma = input->BitDepthLuma != 8;
      snprintf(error_text, sizeof error_text, "%s %d is not allowed in %s: it codes 8-bit samples only.",
               luma ? "BitDepthLuma" : "BitDepthChroma", luma ? input->BitDepthLuma : input->BitDepthChroma,
               profile);
      fail(500);
    }
  }
  if (p == 66) {
    if (input->NumberBFrames)
      profile_error("B pictures are not allowed in baseline.");
    if (input->SPPicturePeriodicity)
      profile_error("SP pictures are not allowed in baseline.");
    if (input->PartitionMode)
      profile_error("Data partitioning is not allowed in baseline.");
    // The RD picture decision with three parameter sets codes P pictures with weights.
    if (input->WeightedPrediction || input->WeightedBiprediction ||
        (input->GenerateMultiplePPS && input->RDPictureDecision))
      profile_error("Weighted prediction is not allowed in baseline.");
    if (input->SymbolMode == 1)
      profile_error("CABAC is not allowed in baseline.");
  }
  if (p == 77) {
    if (input->SPPicturePeriodicity)
      profile_error("SP pictures are not allowed in main.");
    if (input->PartitionMode)
      profile_error("Data partitioning is not allowed in main.");
    if (input->num_slice_groups_minus1)
      profile_error("num_slice_groups_minus1>0 (FMO) is not allowed in main.");
    if (input->UseRedundantSlice)
      profile_error("Redundant pictures are not allowed in main.");
  }
  if (p == 88) {
    if (input->DirectInferenceFlag == 0)
      profile_error("direct_8x8_inference flag must be equal to 1 in extended.");
    if (input->SymbolMode == 1)
      profile_error("CABAC is not allowed in extended.");
  }
  // The high profiles leave out the error-resilience tools of the extended profile; a stream
  // that uses them under a high profile_idc is one that decoders of that profile need not read.
  if (p >= 100) {
    if (input->SPPicturePeriodicity)
      profile_error("SP pictures are not allowed in high profiles.");
    if (input->PartitionMode)
      profile_error("Data partitioning is not allowed in high profiles.");
    if (input->num_slice_groups_minus1)
      profile_error("num_slice_groups_minus1>0 (FMO) is not allowed in high profiles.");
    if (input->UseRedundantSlice)
      profile_error("Redundant pictures are not allowed in high profiles.");
  }
  if (input->EnableOpenGOP) {
    input->PyramidRefReorder = 1;
    if (input->PicInterlace)
      profile_error("Open Gop currently not supported for Field coded pictures.");
  }
}

void check_level_constraints(void)
{
  if (input->LevelIDC >= 30 && input->DirectInferenceFlag == 0) {
    printf("\nLevelIDC 3.0 and above require direct_8x8_inference to be set to 1. Please check your settings.\n");
    input->DirectInferenceFlag = 1;
  }
}

void scale_frame_counts_for_subsequences(void)
{
  const int N = input->NumberFramesInEnhancementLayerSubSequence;
  input->FramesToBeEncoded = (input->FramesToBeEncoded - 1) * (N + 1) + 1;
  if (input->NumberOfFrameInSecondIGOP)
    input->NumberOfFrameInSecondIGOP = (input->NumberOfFrameInSecondIGOP - 1) * (N + 1) + 1;
}
