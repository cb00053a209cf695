// The decoder's program-wide records and the global pointers through which every module
// reaches them.
#pragma once

#include <cstdint>

#include "defines.h"
#include "fatal.h"
#include "memalloc.h"

enum {
  MAX_LIST_SIZE = 33,            // entries of one reference list
  MAX_REFERENCE_PICTURES = 32,   // references per list in the weight tables
  MAX_CODED_FRAME_SIZE = 8000000,// bytes of one NAL unit / one partition's stream buffer
  MAXSPS = 32,
  MAXPPS = 256,
  MAX_MB_QUANT_BLOCKS = 4,
};

enum { FRAME = 0, TOP_FIELD = 1, BOTTOM_FIELD = 2 };
enum { P_SLICE = 0, B_SLICE = 1, I_SLICE = 2, SP_SLICE = 3, SI_SLICE = 4 };
enum { YUV400 = 0, YUV420 = 1, YUV422 = 2, YUV444 = 3 };

struct StorablePicture;     // picture store record (mbuffer.h)
struct MmcoCommand;
struct ImageState;
struct DecoderOptions;
struct DataPartition;
struct SyntaxElement;

// ---------------------------------------------------------------------------------------------
// Entropy-coding state

struct ContextModel {
  uint16_t state;   // pStateIdx 0..63
  uint16_t mps;     // valMPS (not a char type: stores to it would alias the engine state)
};

struct MotionInfoContextSet {
  ContextModel mb_type_ctx[4][11];
  ContextModel sub_mb_type_ctx[2][9];
  ContextModel mvd_ctx[2][10];
  ContextModel ref_idx_ctx[2][6];
  ContextModel qp_delta_ctx[4];
  ContextModel field_ctx[4];
  ContextModel transform_size_ctx[3];
};

enum { NUM_BLOCK_TYPES = 22 };

struct TextureInfoContextSet {
  ContextModel intra_mode_ctx[2];
  ContextModel chroma_mode_ctx[4];
  ContextModel cbp_ctx[3][4];
  ContextModel cbf_ctx[NUM_BLOCK_TYPES][4];
  ContextModel sig_ctx[NUM_BLOCK_TYPES][15];
  ContextModel last_ctx[NUM_BLOCK_TYPES][15];
  ContextModel level_one_ctx[NUM_BLOCK_TYPES][5];
  ContextModel level_abs_ctx[NUM_BLOCK_TYPES][5];
  ContextModel field_sig_ctx[NUM_BLOCK_TYPES][15];
  ContextModel field_last_ctx[NUM_BLOCK_TYPES][15];
};

// One binary arithmetic decoding engine.
struct DecodingEnvironment {
  uint32_t low;
  uint32_t range;
  uint32_t value;
  uint32_t current_byte;
  int bits_left;
  byte *code_buffer;
  int *code_length;   // byte position cell of the partition's bitstream
  int data_length;    // bytes of slice data; damaged data that drive the engine past them fail
};

// ---------------------------------------------------------------------------------------------
// Bitstreams, syntax elements, partitions, slices

// The bytes of one data partition as the reader sees them.
struct Bitstream {
  int read_pos;           // bytes consumed by the arithmetic decoder
  int code_len;           // bytes of data
  int bit_offset;         // read position in bits (CAVLC and headers)
  int bitstream_length;   // bytes up to and including the last byte of the RBSP data
  byte *streamBuffer;     // MAX_CODED_FRAME_SIZE bytes
  int error_flag;         // the partition's data are missing
};

// Element kinds: they choose the data partition that carries an element.
enum {
  SE_HEADER = 0,
  SE_PTYPE = 1,
  SE_MBTYPE = 2,
  SE_REFFRAME = 3,
  SE_INTRAPREDMODE = 4,
  SE_MVD = 5,
  SE_CBP_INTRA = 6,
  SE_LUM_DC_INTRA = 7,
  SE_CHR_DC_INTRA = 8,
  SE_LUM_AC_INTRA = 9,
  SE_CHR_AC_INTRA = 10,
  SE_CBP_INTER = 11,
  SE_LUM_DC_INTER = 12,
  SE_CHR_DC_INTER = 13,
  SE_LUM_AC_INTER = 14,
  SE_CHR_AC_INTER = 15,
  SE_DELTA_QUANT_INTER = 16,
  SE_DELTA_QUANT_INTRA = 17,
  SE_BFRAME = 18,
  SE_EOS = 19,
  SE_TRANSFORM_SIZE_FLAG = 20,
  SE_MAX_ELEMENTS = 21
};

typedef void (*MapFunction)(int length, int info, int *value1, int *value2);
typedef void (*CabacReadFunction)(SyntaxElement *se, DecoderOptions *inp, ImageState *img,
                                  DecodingEnvironment *dep);

// One syntax element being read.
struct SyntaxElement {
  int kind;
  int val1;
  int val2;
  int length;
  int info;
  int bit_pattern;
  int context;
  int aux;
  MapFunction map_fn;
  CabacReadFunction read_fn;
};

typedef void (*ReadElementFunction)(SyntaxElement *se, ImageState *img, DecoderOptions *inp,
                                    DataPartition *dp);

struct DataPartition {
  Bitstream *bitstream;
  DecodingEnvironment decoding_engine;
  ReadElementFunction read_element;
};

// The run's single slice record.
struct Slice {
  int error_flag;
  int qp;
  int slice_qp_delta;
  int slice_type;
  int structure;
  int start_mb_nr;
  int max_part_nr;
  int partition_mode;     // 0 one partition, 1 partitions A, B, C
  DataPartition *partArr;
  MotionInfoContextSet *motion_contexts;
  TextureInfoContextSet *texture_contexts;
  int ref_pic_list_reordering_flag_l0;
  int *remapping_of_pic_nums_idc_l0;
  int *abs_diff_pic_num_minus1_l0;
  int *long_term_pic_idx_l0;
  int ref_pic_list_reordering_flag_l1;
  int *remapping_of_pic_nums_idc_l1;
  int *abs_diff_pic_num_minus1_l1;
  int *long_term_pic_idx_l1;
  int disable_deblocking_filter_idc;
  int alpha_c0_offset;   // twice the coded div2 value
  int beta_offset;
  int pic_parameter_set_id;
};

// One memory management control operation; the list ends with an operation 0 node.
struct MmcoCommand {
  int memory_management_control_operation;
  int difference_of_pic_nums_minus1;
  int long_term_pic_num;
  int long_term_frame_idx;
  int max_long_term_frame_idx_plus1;
  MmcoCommand *next;
};

// ---------------------------------------------------------------------------------------------
// Macroblocks

// A stored absMvdComp (see stored_abs_mvd). A type of its own rather than a character type: a
// store of characters may alias anything, and the loop that writes a partition's differences
// would load every pointer again after each.
enum AbsMvd : unsigned char {};

struct Macroblock {
  // What parsing, prediction and deblocking read of most macroblocks comes first, in as few cache
  // lines as may be: a picture start touches slice_nr and error_flag of every record. The
  // vector differences, read by CABAC only, come last. Flags and small modes take a byte each,
  // so that the record fills three cache lines.
  int qp;
  int slice_nr;
  int error_flag;
  int delta_qp;
  Macroblock *mb_up;
  Macroblock *mb_left;
  int mb_type;
  int cbp;
  int64 coded_block_bits;
  int64 cbf_bits;
  signed char skip_flag;
  signed char mb_field;
  signed char luma_transform_size_8x8_flag;
  signed char noSubMbPartSizeLessThan8x8Flag;
  signed char part8x8_mode[4];
  signed char part8x8_pred_dir[4];
  signed char filter_disable_idc;
  signed char filter_alpha_c0_offset;
  signed char filter_beta_offset;
  signed char switching_slice;   // in an SP or SI slice: the filter treats it as intra
  signed char mbAvailA, mbAvailB, mbAvailC, mbAvailD;
  signed char ipred16x16_mode;
  signed char luma_add_ipred16x16_mode[2];   // unused by the one-mode build
  int chroma_intra_mode;
  int mbAddrA, mbAddrB, mbAddrC, mbAddrD;
  int luma_add_cbp[2];
  int64 luma_add_coded_block_bits[2];
  AbsMvd abs_mvd[2][4][4][2];   // [list][row][column][component]: see stored_abs_mvd
};
static_assert(sizeof(Macroblock) <= 192, "a macroblock record fits three cache lines");

// CABAC reads a neighbour's vector difference only as absMvdComp, and only through the class of
// the sum of two of them (below 3, 3 to 32, above 32), the vertical one first doubled or halved
// (rounded down) between frame and field macroblocks of an MBAFF pair. So a macroblock keeps
// min(|mvd|, 66): each scaling f is nondecreasing with f(66) >= 33, so a value of 66 or more
// puts the sum above 32 whether taken exact or capped, whatever the other term; below 66 the
// value is exact. 65 would not do: halved it gives 32, in the middle class, where 66 halved
// (33) is above it.
const int ABS_MVD_CAP = 66;

inline AbsMvd stored_abs_mvd(int mvd)
{
  if (mvd >= ABS_MVD_CAP || mvd <= -ABS_MVD_CAP)
    return (AbsMvd)ABS_MVD_CAP;
  return (AbsMvd)(mvd < 0 ? -mvd : mvd);
}

// ---------------------------------------------------------------------------------------------
// Program-wide state

struct DecoderOptions {
  char bitstream_file[100];
  char output_file[100];
  char reference_file[100];
  int nal_mode;           // 0 Annex B, 1 RTP
  int ref_frame_offset;
  int poc_scale;          // 1 to 10
  int write_uv;
};

struct SnrRecord {
  int frame_count;
  int frames_not_compared;   // counted in frame_count, but beyond the end of the reference file
  float snr_y, snr_u, snr_v;
  float snr_y_first, snr_u_first, snr_v_first;
  float snr_y_avg, snr_u_avg, snr_v_avg;
};

struct ImageState {
  int number;
  int current_mb_nr;
  int decoded_mb_count;
  int current_slice_nr;
  int *intra_block;
  int qp;
  int qpsp;
  int sp_switch;
  int direct_spatial_mv_pred_flag;
  int type;
  int width, height;
  int width_cr, height_cr;
  int mb_x, mb_y;
  int block_x, block_y;
  int pix_x, pix_y;
  int chroma_pix_x, chroma_pix_y;
  imgpel mb_pred[16][16];        // [column][row]
  int mv_scale[6][32];
  int mb_residual[16][16];       // [column][row]
  int mb_residual_clean;         // bit b8: 8x8 block b8 of mb_residual holds only zeros
  int luma_add_residual[2][16][16];
  int mb_coeffs[4][12][4][4];
  uint64_t coeff_blocks_written;   // bit 4 * j + i: block [i][j] of mb_coeffs may hold a nonzero value
  int chroma_dc_levels[4];
  int element_block_x, element_block_y;   // block whose CABAC element is read next
  int residual_of_intra_mb, residual_of_cr;
  int **intra_pred_modes;        // [4*PicWidthInMbs][4*FrameHeightInMbs]
  int ***intra_modes_luma_add;   // [2][..][..]; not made by the one-mode build
  int *quad;
  int ***nonzero_counts;         // [FrameSizeInMbs][4][4 + num_blk8x8_uv]
  int **si_macroblock_marks;     // [PicWidthInMbs][FrameHeightInMbs]
  int skip_run;
  int structure;
  Slice *currentSlice;
  Macroblock *mb_data;
  int MbaffFrameFlag;
  int in_loop_filter;
  MmcoCommand *dec_ref_pic_marking_buffer;
  int non_reference;
  int num_ref_idx_active[2];
  int slice_group_change_cycle;
  int last_frame_num;
  int toppoc, bottompoc, framepoc;
  int frame_num;
  int field_pic_flag;
  int bottom_field_flag;
  int pic_order_cnt_lsb;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[3];
  // picture order count state
  unsigned int PrevPicOrderCntMsb;
  unsigned int PrevPicOrderCntLsb;
  int PicOrderCntMsb;
  unsigned int AbsFrameNum;
  int ExpectedPicOrderCnt;
  int PicOrderCntCycleCnt;
  int FrameNumInPicOrderCntCycle;
  unsigned int PreviousFrameNum;
  unsigned int FrameNumOffset;
  int ExpectedDeltaPerPicOrderCntCycle;
  unsigned int PreviousFrameNumOffset;
  int ThisPOC;
  // weighted prediction
  int luma_log2_weight_denom;
  int chroma_log2_weight_denom;
  int ***wp_weights;        // [2][32][3]
  int ***wp_offsets;        // [6][32][3]
  int ****bipred_weights;   // [6][32][32][3]
  int wp_round_luma;
  int wp_round_chroma;
  int apply_weights;
  int idr_flag;
  int nal_reference_idc;
  int idr_pic_id;
  int MaxFrameNum;
  int PicWidthInMbs;
  int PicHeightInMapUnits;
  int FrameHeightInMbs;
  int PicHeightInMbs;
  int PicSizeInMbs;
  int FrameSizeInMbs;
  int allocated_mb_count;
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  int adaptive_ref_pic_buffering_flag;
  int previous_pic_had_mmco5;
  int last_stored_bottom_field;
  int cabac_init_idc;
  int sample_bits_on_disk;
  int bitdepth_luma;
  int bitdepth_chroma;
  int bitdepth_luma_qp_scale;
  int bitdepth_chroma_qp_scale;
  int dc_pred_value;
  int max_sample_value;
  int max_sample_value_uv;
  int transform_8x8_mode_flag;
  int profile_idc;
  int yuv_format;
  int lossless_qpprime_y_zero_flag;
  int num_blk8x8_uv;
  int num_cdc_coeff;
  int mb_cr_size_x;
  int mb_cr_size_y;
  int snr_frame_offset;
  int snr_max_frame;
  int snr_frame_measured;  // 1 once find_snr has measured a frame (a later frame 0 starts an IDR period)
  int snr_reference_end_reported;  // 1 once find_snr has said that the reference file ends
  long picture_start_time;     // seconds
  int picture_start_ms;
  long picture_end_time;
  int picture_end_ms;
  int residue_transform_flag;
  int redundant_pic_cnt;         // of the current slice; above 0 for a redundant coded picture

  // --- macroblock layer ---
  int ref_idx_all_zero;   // P_8x8ref0: the macroblock reads no reference indices
};

extern DecoderOptions *inp;
extern ImageState *img;
extern SnrRecord *snr;
extern StorablePicture *dec_picture;

// Files and measurement state of the run.
extern int output_fd;            // decoded YUV file
extern int reference_fd;         // reference YUV file, -1 when absent
extern imgpel **ref_plane_y;     // one reference frame as read for PSNR
extern imgpel ***ref_planes_uv;  // null for 4:0:0
extern int total_decode_ms;
extern int nonref_b_count;
extern int snr_frame_number;
extern int global_init_done;
extern int erc_mean_motion;      // motion recorded for the concealment of the picture

// The end-of-slice test of the current slice's entropy coding.
extern int (*nal_startcode_follows)(ImageState *img, DecoderOptions *inp, int eos_bit);
