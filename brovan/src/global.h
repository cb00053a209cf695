// The encoder's program-wide records and the pointers every module reaches them through:
// the settings (input), the coding state (img), the statistics counters (stats) and the
// PSNR record (snr), with the few program-wide values that sit beside them.
#pragma once

#include "../../common/defines.h"

enum {
  // Characters of a string setting, the terminating zero included.
  INPUT_FILE_NAME_SIZE = 200,
  // Room for slice pointers in a Picture; a picture holds at most one less.
  // Slice-type indices of the per-type arrays (the picture type codes of img->type).
  P_SLICE = 0,
  B_SLICE = 1,
  I_SLICE = 2,
  SP_SLICE = 3,
  SI_SLICE = 4,
  // Macroblock mode codes that index the per-mode statistics arrays.
  MAXMODE = 15,
  // Picture structures.
  FRAME = 0,
  TOP_FIELD = 1,
  BOTTOM_FIELD = 2,
};

// Records defined by the modules that create them.
struct Macroblock;
struct Slice;
struct SyntaxElement;
struct MmcoCommand;
struct StorablePicture;

// One field per configuration key of the parameter map (in record order), plus the derived
// fields that no key sets directly.
struct EncoderSettings {
  int ProfileIDC;
  int LevelIDC;
  int FramesToBeEncoded;
  int QPISlice;
  int QPPSlice;
  int FrameSkip;
  int UseHadamard;
  int DisableSubpelME;
  int SearchRange;
  int NumberReferenceFrames;
  int PList0References;
  int BList0References;
  int BList1References;
  int Log2MaxFrameNum;
  int ResendPPS;
  int GenerateMultiplePPS;
  int SourceWidth;
  int SourceHeight;
  int YUVFormat;
  int MbLineIntraUpdate;
  // Width and height in samples, and in 4x4 blocks, of the prediction block of each
  // macroblock partition mode 0 to 7.
  int block_size_pixels[8][2];
  int block_size_4x4[8][2];
  int SliceMode;
  int SliceArgument;
  int UseConstrainedIntraPred;
  int InputHeaderLength;
  char InputFile[INPUT_FILE_NAME_SIZE];
  char OutputFile[INPUT_FILE_NAME_SIZE];
  char ReconFile[INPUT_FILE_NAME_SIZE];
  char TraceFile[INPUT_FILE_NAME_SIZE];
  char QmatrixFile[INPUT_FILE_NAME_SIZE];
  int IntraPeriod;
  int EnableOpenGOP;
  int IDRIntraEnable;
  int StartFrame;
  int NumberBFrames;
  int QPBSlice;
  int BRefPicQPOffset;
  int DirectModeType;
  int DirectInferenceFlag;
  int BiPredMotionEstimation;
  int BiPredMERefinements;
  int BiPredMESearchRange;
  int BiPredMESubPel;
  int SPPicturePeriodicity;
  int QPSPSlice;
  int QPSP2Slice;
  int WeightedPrediction;
  int WeightedBiprediction;
  int UseWeightedReferenceME;
  int RDPictureDecision;
  int RDPictureIntra;
  int RDPSliceWeightOnly;
  int RDBSliceWeightOnly;
  int SkipIntraInInterSlices;
  int BReferencePictures;
  int PyramidCoding;
  char ExplicitPyramidFormat[INPUT_FILE_NAME_SIZE];
  int PyramidRefReorder;
  int PocMemoryManagement;
  int SymbolMode;
  int OutFileMode;
  int PartitionMode;
  int InterSearch16x16;
  int InterSearch16x8;
  int InterSearch8x16;
  int InterSearch8x8;
  int InterSearch8x4;
  int InterSearch4x8;
  int InterSearch4x4;
  int IntraDisableInterOnly;
  int Intra4x4ParDisable;
  int Intra4x4DiagDisable;
  int Intra4x4DirDisable;
  int Intra16x16ParDisable;
  int Intra16x16PlaneDisable;
  int ChromaIntraDisable;
  int EnableIPCM;
  double FrameRate;
  int ChromaQPOffset;
  int RestrictSearchRange;
  int LastFrameNumber;
  int ChangeQPP;
  int ChangeQPB;
  int ChangeQPStart;
  int ChangeQPI;
  int ChangeQPBSRefOffset;
  int RDOptimization;
  int DisableThresholding;
  int DisableBSkipRDO;
  int NumberofLeakyBuckets;
  char LeakyBucketRateFile[INPUT_FILE_NAME_SIZE];
  char LeakyBucketParamFile[INPUT_FILE_NAME_SIZE];
  int PicInterlace;
  int MbInterlace;
  int IntraBottom;
  int LossRateA;
  int LossRateB;
  int LossRateC;
  int NumberOfDecoders;
  int RestrictRefFrames;
  int NumberFramesInEnhancementLayerSubSequence;
  int NumberOfFrameInSecondIGOP;
  int RandomIntraMBRefresh;
  int LoopFilterParametersFlag;
  int LoopFilterDisable;
  int LoopFilterAlphaC0Offset;
  int LoopFilterBetaOffset;
  int SparePictureOption;
  int SparePictureDetectionThr;
  int SparePicturePercentageThr;
  char SliceGroupConfigFileName[INPUT_FILE_NAME_SIZE];
  int num_slice_groups_minus1;
  int slice_group_map_type;
  // From the slice group configuration file: rectangle corners (map type 2,
  // num_slice_groups_minus1 entries each), one group per map unit (map type 6) and the run
  // lengths (map type 0, num_slice_groups_minus1 + 1 entries).
  int *top_left;
  int *bottom_right;
  byte *slice_group_id;
  int *run_length_minus1;
  int slice_group_change_direction_flag;
  int slice_group_change_rate_minus1;
  int UseRedundantSlice;
  int PicOrderCntType;
  int ContextInitMethod;
  int FixedModelNumber;
  int Transform8x8Mode;
  int ReportFrameStats;
  int DisplayEncParams;
  int Verbose;
  int RateControlEnable;
  int Bitrate;
  int InitialQP;
  int BasicUnit;
  int ChannelType;
  int ScalingMatrixPresentFlag;
  int ScalingListPresentFlag[8];
  int UseFME;
  int BitDepthLuma;
  int BitDepthChroma;
  // Chroma plane size of the source (set when the coding state is set up).
  int source_width_cr;
  int source_height_cr;
  int RGBInput;
  int CbQPOffset;
  int CrQPOffset;
  int QPPrimeYZeroTransformBypassFlag;
  int ResidueTransformFlag;
  int UseExplicitLambdaParams;
  // Lambda weights by slice type P, B, I, SP, SI, then the stored-B weight
  // (keys LambdaWeightPslice .. LambdaWeightRefBslice).
  double LambdaWeight[6];
  char QOffsetMatrixFile[INPUT_FILE_NAME_SIZE];
  int OffsetMatrixPresentFlag;
  int AdaptiveRounding;
  int AdaptRndPeriod;
  int AdaptRndChroma;
  // Adaptive-rounding weights [reference picture 0/1][slice type P, B, I, SP, SI]; the SP
  // and SI entries have no key and stay 0.
  int AdaptRndWFactor[2][5];
  int EarlySkipEnable;
  int SelectiveIntraEnable;
};

// The slices of one coding of a frame or field.
struct Picture {
  int slice_count;
  int idr_flag;
  Slice **slices;       // [slice_capacity]: grown by prepare_slice, freed with the slices
  int slice_capacity;
  int bits_per_picture;
  float distortion_y;
  float distortion_u;
  float distortion_v;
};

// The coding state of the picture and macroblock under way.
struct ImageState {
  // counters and order
  int number;
  int frame_num;
  int toppoc;
  int bottompoc;
  int framepoc;
  int ThisPOC;
  int delta_pic_order_cnt[2];
  int display_number;
  int b_frame_to_code;
  double b_interval;
  int layer;
  int nal_reference_idc;
  int open_gop_poc;

  // picture kind
  int type;
  int structure;
  int fld_flag;
  int field_parity;
  int field_picture;
  int MbaffFrameFlag;
  int rd_pass;

  // position of the current macroblock
  int current_mb_nr;
  int current_slice_nr;
  int mb_x;
  int mb_y;
  int block_x;
  int block_y;
  int pix_x;
  int pix_y;
  int pix_c_x;
  int pix_c_y;
  int opix_x;
  int opix_y;
  int opix_c_x;
  int opix_c_y;
  int mb_field_mode;
  int mb_top_field;

  // quantisation
  int qp;
  int qpsp;
  int adaptive_rounding;

  // sizes
  int width;
  int height;
  int width_cr;
  int height_cr;
  int height_cr_frame;
  int PicWidthInMbs;
  int FrameHeightInMbs;
  int FrameSizeInMbs;
  int PicHeightInMapUnits;
  int PicSizeInMbs;

  // sample format
  int yuv_format;
  int bitdepth_luma;
  int bitdepth_chroma;
  int qp_bd_offset_luma;
  int qp_bd_offset_chroma;
  int bitdepth_lambda_scale;
  int dc_pred_value;
  int max_sample_value;
  int max_sample_value_uv;
  int num_blk8x8_uv;
  int num_cdc_coeff;
  int mb_cr_size_x;
  int mb_cr_size_y;
  int chroma_qp_offset[2];
  int pic_unit_size_on_disk;
  int residue_transform_flag;
  int lossless_qpprime_y_zero_flag;
  float framerate;

  // samples added at the right and bottom to reach whole macroblocks (pairs with interlace)
  int auto_crop_right;
  int auto_crop_bottom;

  // references
  int sps_num_ref_frames;
  int max_reference_pictures;
  int num_reference_frames;
  int num_ref_idx_active[2];
  int level_index;

  // POC and header values
  int pic_order_cnt_type;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  int num_ref_frames_in_pic_order_cnt_cycle;
  int offset_for_ref_frame[1];
  int pic_order_present_flag;
  int delta_pic_order_cnt_bottom;
  int pic_order_cnt_lsb;
  int redundant_pic_cnt;
  int direct_spatial_mv_pred_flag;
  int loop_filter_disable_idc;
  int loop_filter_alpha_c0_offset;
  int loop_filter_beta_offset;
  int cabac_init_idc;
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  MmcoCommand *dec_ref_pic_marking_buffer;
  int slice_group_change_cycle;

  // intra refresh
  int intra_update_row;
  int previous_intra_update_row;

  // lambdas
  double lambda_mode[6][52];
  double lambda_motion[6][52];
  int lambda_motion_fp[6][52];

  // per slice
  short use_restricted_refs;
  int bytes_in_picture;

  // kept for the picture store, deblocking, direct prediction and the macroblock coder
  int last_has_mmco_5;
  int last_pic_bottom_field;
  int in_loop_filter;
  int direct_mv_scale[6][32];
  int skip_run;
  int i16_type_offset;
  int direct_without_residual;
  int cur_block_x;
  int cur_block_y;
  int cur_block_is_intra;
  int cur_chroma_plane;
  imgpel mb_pred[16][16];
  int mb_residual[16][16];

  // arrays
  Macroblock *mb_data;
  int *intra_block;
  signed char **intra_pred_modes;
  signed char **intra8x8_pred_modes;
  signed char **intra_modes_luma_add[2];
  signed char **intra8x8_modes_luma_add[2];
  int ***nonzero_counts;
  int *quad;
  // [4][4][2 lists][max_reference_pictures][9 block types][2 components]
  short ******motion_vectors;
  short ******mv_predictors;
  short ******bipred_mv_l0;
  short ******bipred_mv_l1;
  // [4 + num_blk8x8_uv][4][2 level/run][65] and [3][2][65]
  int ****cofAC;
  int ***cofDC;
  SyntaxElement *syntax_elements;
  Picture *currentPicture;
  Slice *currentSlice;

  // inter mode decision: the per-slice reference restriction and the bi-predictive pair
  // chosen per mode (1 the pair of bipred_mv_l0, 2 that of bipred_mv_l1)
  short restrict_ref_check;
  short bi_pred_me[15];

  // rate control (ratectl): bits of the picture and of the basic unit under way, the
  // macroblocks coded in the picture, counts of the sequence and the GOP, the basic unit used
  // for this picture, the field and GOP-start flags, and the mean absolute residuals per
  // macroblock and per basic unit (current and previous frame; the FC pair for field pictures)
  int rc_header_bits;
  int rc_texture_bits;
  int rc_unit_header_bits;
  int rc_unit_texture_bits;
  int rc_coded_mbs;
  double rc_unit_mad_sum;
  int rc_coded_p;
  int rc_coded_b;
  int rc_gop_count;
  int rc_p_qp_sum;
  int rc_p_in_gop;
  int rc_mbs_per_frame;
  int rc_basic_unit;
  int rc_field_control;
  int rc_frame_chosen;
  int rc_after_intra;
  int rc_top_field;
  int rc_unit_qp;
  double *MADofMB;
  double *BUCFMAD;
  double *BUPFMAD;
  double *FCBUCFMAD;
  double *FCBUPFMAD;
};

// Bit and mode counters, arrays per slice type P, B, I, SP, SI.
struct Statistics {
  int quant0;
  int quant1;
  float bitrate;
  int bit_ctr;
  int bit_ctr_n;
  int bit_picture;
  int bit_use_emulation;
  int b8_direct_use[5][2];
  int mode_use_transform_8x8[5][MAXMODE];
  int mode_use_transform_4x4[5][MAXMODE];
  int intra_chroma_mode_use[4];
  int successive_Bframe;
  int bit_ctr_I;
  int bit_ctr_P;
  int bit_ctr_B;
  float bitrate_I;
  float bitrate_P;
  float bitrate_B;
  int mode_use[5][MAXMODE];
  int bit_use_mode[5][MAXMODE];
  int bit_use_stuffing_bits[5];
  int bit_use_mb_type[5];
  int bit_use_header[5];
  int bit_use_cb_pattern[5];
  int bit_use_coeff_y[5];
  int bit_use_coeff_c[5];
  int bit_use_coeff_add1[5];
  int bit_use_coeff_add2[5];
  int bit_use_delta_quant[5];
  int em_prev_bits_frame;
  int em_prev_bits_field;
  int *em_prev_bits;
  int bit_ctr_parametersets;
  int bit_ctr_parametersets_n;
};

// PSNR of the last measured picture (or its sums of squared errors after a distortion
// measurement), of the first picture, and running averages per slice type and overall.
struct SnrRecord {
  float psnr_y;
  float psnr_u;
  float psnr_v;
  float psnr_first_y;
  float psnr_first_u;
  float psnr_first_v;
  float psnr_by_type_y[5];
  float psnr_by_type_u[5];
  float psnr_by_type_v[5];
  float psnr_avg_y;
  float psnr_avg_u;
  float psnr_avg_v;
};

// One inner picture of a GOP structure.
struct GopEntry {
  int slice_type;
  int display_no;
  int reference_idc;
  int slice_qp;
  int hierarchy_layer;
};

extern EncoderSettings *input;
extern ImageState *img;
extern Statistics *stats;
extern SnrRecord *snr;

// Counter sizes for frame_num and the POC lsb, derived from the configuration.
extern int log2_max_frame_num_minus4;
extern int log2_max_pic_order_cnt_lsb_minus4;

// Source file (read) and reconstruction file (written); -1 when not open.
extern int p_in;
extern int p_recon;

// Source frame index of the picture being coded.
extern int frame_no;

// Start of the current intra-GOP part in coding order, and the source frame offset of the
// second intra GOP.
extern int igop_start_number;
extern int second_igop_frame_offset;

// The inner pictures of a pyramid or explicit GOP, in coding order (none without one).
extern GopEntry *gop_structure;

// The source planes of the whole frame ([row][column]; chroma [plane][row][column]) and the
// planes the coder reads the source of the current picture from (the frame planes or the
// field views).
extern imgpel **source_frame_luma;
extern imgpel ***source_frame_chroma;
extern imgpel **source_luma;
extern imgpel ***source_chroma;
extern imgpel **imgY_org_top;
extern imgpel **imgY_org_bot;
extern imgpel ***imgUV_org_top;
extern imgpel ***imgUV_org_bot;

// The picture being coded (a frame or a field).
extern StorablePicture *enc_picture;

// Weighted-prediction tables [list][reference index][Y, Cb, Cr] and their log2 denominators.
extern int ***wp_weight;
extern int ***wp_offset;
extern int luma_log2_weight_denom;
extern int chroma_log2_weight_denom;

// Pictures coded so far per slice type (P, B, I, SP, SI), counted before each is coded.
extern int pictures_by_type[5];

// Milliseconds spent coding pictures and, within that, searching motion, over the whole run.
extern int total_coding_time;
extern int me_time_total;
