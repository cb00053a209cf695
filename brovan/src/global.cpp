// The program-wide records and values that global.h and the modules' headers declare. They
// live in a module that uses no other, so that every step of the encoder reaches them without
// depending on the main program or on the module that first fills them.
#include "global.h"

#include <cstddef>

#include "block.h"
#include "brovan.h"
#include "fast_me.h"
#include "global_buffers.h"
#include "image.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "mv_search.h"
#include "parset.h"
#include "rdopt.h"
#include "rdopt_inter.h"
#include "rdopt_p8x8.h"
#include "rdopt_setup.h"
#include "rdopt_state.h"
#include "transform8x8.h"

static EncoderSettings settings_record;
static ImageState image_state;
static Statistics statistics_record;
static SnrRecord snr_record;

EncoderSettings *input = &settings_record;
ImageState *img = &image_state;
Statistics *stats = &statistics_record;
SnrRecord *snr = &snr_record;

int log2_max_frame_num_minus4;
int log2_max_pic_order_cnt_lsb_minus4;

int p_in = -1;
int p_recon = -1;

int frame_no;
int igop_start_number;
int second_igop_frame_offset;
GopEntry *gop_structure;

imgpel **source_frame_luma;
imgpel ***source_frame_chroma;
imgpel **source_luma;
imgpel ***source_chroma;
imgpel **imgY_org_top;
imgpel **imgY_org_bot;
imgpel ***imgUV_org_top;
imgpel ***imgUV_org_bot;

StorablePicture *enc_picture = NULL;

int ***wp_weight = NULL;
int ***wp_offset = NULL;
int luma_log2_weight_denom = 0;
int chroma_log2_weight_denom = 0;

int total_coding_time;
int me_time_total;

// The active parameter sets.
SequenceParameterSet *active_sps = NULL;
PictureParameterSet *active_pps = NULL;

// Declared in mbuffer.h.
DecodedPictureBuffer dpb;
// Outside the life of the picture store the lists are empty arrays, never null pointers, so a
// slice can be prepared (and its lists found empty) before init_dpb or after free_dpb.
StorablePicture *empty_lists[6][MAX_LIST_SIZE];
StorablePicture **listX[6] = {empty_lists[0], empty_lists[1], empty_lists[2],
                              empty_lists[3], empty_lists[4], empty_lists[5]};
int listXsize[6];
ColocatedParams *colocated;

// Declared in global_buffers.h.
int ****wbp_weight;
byte ***direct_ref_idx;
short **direct_pdir;
int **interp_tmp_luma;
int **interp_tmp_add1;
int **interp_tmp_add2;
byte **pixel_map;
byte **refresh_map;

// Declared in brovan.h.
int initial_number_b_frames;
int second_igop_started;
imgpel ***luma_add_candidates;

// Declared in mv_search.h.
short *spiral_search_x;
short *spiral_search_y;
short *spiral_hpel_search_x;
short *spiral_hpel_search_y;
int *mvbits;
int mvbits_half_width;
int *refbits;
int refbits_size;
int *byte_abs;
int ****partition_motion_cost;
int me_time_frame;
imgpel orig_block[16][16];
int spiral_search_positions;

// Declared in rdopt.h.
short best_mode;
short partition_bipred_me;
int rc_residual[16][16];
imgpel rc_mb_pred[16][16];

// Declared in rdopt_inter.h.
byte **reliability_map;
MbResult mb_results[4];
MbResult *mb_result_copy;

// Declared in rdopt_p8x8.h.
P8x8Result p8x8_result_4x4;
P8x8Result p8x8_result_8x8;
int p8x8_coeff_cost;
int p8x8_cbp;
int p8x8_cbp_blk;
int p8x8_coeff_cost_8x8;
int p8x8_cbp_8x8;
uint64_t p8x8_cbp_blk_8x8;
int rounding_adjust_luma_p8x8[2][16][16];
int rounding_adjust_chroma_p8x8[2][2][16][16];

// Declared in block.h.
imgpel intra4x4_candidates[9][16][16];
imgpel intra16x16_candidates[5][16][16];
imgpel chroma_intra_candidates[2][4][16][16];
imgpel ***intra4x4_candidates_luma_add;
int rounding_adjust_luma[3][16][16];
int rounding_adjust_chroma[2][2][16][16];
int rct_dc_levels[2][4][4];
int rct_dc_levels_chosen[2][4][4];

// Declared in transform8x8.h.
imgpel intra8x8_candidates[9][8][8];
int rounding_adjust_8x8[2][16][16];

// Declared in fast_me.h.
float fme_threshold[8];
float fme_factor_second[8];
float fme_factor_third[8];
byte *flag_intra;
byte **fme_visited;
byte **fme_subpel_visited;
int ****fme_ref_cost;
int ***fme_l0_cost;
int ***fme_l1_cost;
int fme_block_type;
int fme_pred_mv_uplayer[2];
int fme_pred_mv_ref[2];
int fme_pred_sad_uplayer;
int fme_pred_sad_ref;
int fme_pred_sad_space;
int fme_intra_neighbour;

// Declared in image.h.
Picture *frame_pic;
Picture *frame_pic_pass1;
Picture *frame_pic_pass2;
Picture *top_pic;
Picture *bottom_pic;
StorablePicture *enc_frame_picture2;
StorablePicture *enc_frame_picture3;
StorablePicture *enc_top_picture;
StorablePicture *enc_bottom_picture;
int me_time;

// Declared in rdopt_setup.h.
short best_part8x8_mode[4];
short best_part8x8_pred_dir[15][4];
short best_part8x8_ref[2][15][4];
short saved_8x8_mvs[2][2][4][4][2];
short saved_8x8_mv_predictors[2][2][4][4][2];

// Declared in rdopt_state.h.
CodingState *cs_candidate;
CodingState *cs_partition;
CodingState *cs_block;
int ***best_cofDC;
int ****best_cofAC;
int ****p8x8_coeffs_4x4;
int ****p8x8_coeffs_8x8;
int ****i4x4_cofAC;
int **i4x4_levels;

// Declared in macroblock.h.
int intra_mb_count;
int luma_add_cbp[2];
uint64_t luma_add_coded_block_bits[2];
int skip_run_undone;
