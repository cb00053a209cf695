/*
 * Sets up and tears down the memory and derived values the encoder keeps for a whole sequence.
 * init_img turns the settings and the active parameter sets into the sample format, picture sizes
 * and macroblock tables of img. init_global_buffers then relies on those sizes for the source
 * planes, weight tables and work arrays, so it has to run second. Ownership crosses over on
 * release: release_global_buffers also frees the macroblock data, intra mode maps and coefficient
 * counts that init_img allocated, while release_img and release_img_tables free the rest. Several
 * releases repeat the test or size used for allocation, so settings and dimensions must stay
 * unchanged in between.
 */
#include "global_buffers.h"
#include "luma_add_modes.h"

#include "rdopt_inter.h"

#include <cstdlib>

#include "../../common/fatal.h"
#include "global.h"
#include "intra_refresh.h"
#include "macroblock.h"
#include "memalloc.h"
#include "parset.h"
#include "psnr.h"
#include "qmatrix.h"
#include "qoffsets.h"
#include "rdopt_state.h"
#include "sei.h"
#include "vlc.h"

// Squares by signed difference; img->quad points at index 0 inside this block.
static int *quad_block;

// The elements of the largest macroblock: in CAVLC a 4x4 block takes at most 34 (coeff_token,
// trailing-one signs, 16 levels, total_zeros and a run_before for each level but the last, zero
// runs included); 4:4:4 with the 16x16 DC blocks has 3 x 17 of them, all full in lossless coding.
// The header (types, reference indices, 64 motion vector differences, the intra modes of three
// planes, patterns, QP) takes fewer than 160.
enum { SYNTAX_ELEMENTS_PER_MB = 34 * 3 * 17 + 160 };

// The reference dimension comes from img->max_reference_pictures, which must be set before the
// call and still hold the same value in free_mem_mv and copy_mem_mv.
int get_mem_mv(short *******mv)
{
  return get_mem6Dshort(mv, 4, 4, 2, img->max_reference_pictures, 9, 2);
}

void free_mem_mv(short ******mv)
{
  free_mem6Dshort(mv, 4, 4, 2, img->max_reference_pictures);
}

// Copies the vector values and leaves both pointer trees separate, so either array can be freed or
// changed alone. Both must have been allocated for the current reference count; with 4 references
// this moves 4 x 4 x 2 x 4 x 9 x 2 = 2304 shorts.
void copy_mem_mv(short ******dst, short ******src)
{
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      for (int list = 0; list < 2; list++)
        for (int ref = 0; ref < img->max_reference_pictures; ref++)
          for (int t = 0; t < 9; t++) {
            dst[j][i][list][ref][t][0] = src[j][i][list][ref][t][0];
            dst[j][i][list][ref][t][1] = src[j][i][list][ref][t][1];
          }
}

// Makes one entry per 4x4 block of the padded picture, so img->width and img->height must be set
// first. Entries start at -1 because 0 is already a valid intra mode.
void alloc_intra_mode_map(signed char ***map)
{
  get_mem2D((byte ***)map, img->height / 4, img->width / 4);
  for (int y = 0; y < img->height / 4; y++)
    for (int x = 0; x < img->width / 4; x++)
      (*map)[y][x] = -1;
}

// Each macroblock has 4 rows of 4 luma columns followed by the chroma columns. In 4:2:0 that is 4
// + 2 = 6 columns, the last two holding the 8 chroma blocks.
void clear_nonzero_counts(void)
{
  for (int mb = 0; mb < img->FrameSizeInMbs; mb++)
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4 + img->num_blk8x8_uv; j++)
        img->nonzero_counts[mb][i][j] = 0;
}

// Needs active_sps, active_pps, the auto-crop amounts and residue_transform_flag in place
// beforehand. Inside, the order matters too: the format and reference counts size the vector
// arrays, and the picture sizes the per-macroblock arrays.
void init_img(void)
{
  img->yuv_format = input->YUVFormat;
  img->bitdepth_luma = input->BitDepthLuma;
  // Each bit above 8 extends the QP range by 6: 10-bit luma gives an offset of 12, a DC prediction
  // of 512 and a largest sample of 1023.
  img->qp_bd_offset_luma = 6 * (img->bitdepth_luma - 8);
  img->bitdepth_lambda_scale = 2 * (img->bitdepth_luma - 8);
  img->dc_pred_value = 1 << (img->bitdepth_luma - 1);
  img->max_sample_value = (1 << img->bitdepth_luma) - 1;

  if (img->yuv_format != 0) {
    img->bitdepth_chroma = input->BitDepthChroma;
    img->max_sample_value_uv = (1 << img->bitdepth_chroma) - 1;
    // Counts the 8x8 blocks of both chroma planes together, while num_cdc_coeff, twice that, is
    // the number of DC coefficients in one plane: 2 and 4 for 4:2:0, 4 and 8 for 4:2:2, 8 and 16
    // for 4:4:4.
    img->num_blk8x8_uv = img->yuv_format == 1 ? 2 : img->yuv_format == 2 ? 4 : 8;
    img->num_cdc_coeff = 2 * img->num_blk8x8_uv;
    img->mb_cr_size_x = img->yuv_format == 3 ? 16 : 8;
    img->mb_cr_size_y = img->yuv_format == 1 ? 8 : 16;
    // The residue transform widens the chroma residual by one bit, hence the additional 6.
    img->qp_bd_offset_chroma = 6 * (img->bitdepth_chroma - 8) + (img->residue_transform_flag ? 6 : 0);
    img->chroma_qp_offset[0] = active_pps->cb_qp_index_offset;
    img->chroma_qp_offset[1] = active_pps->cr_qp_index_offset;
  } else {
    img->bitdepth_chroma = 0;
    img->max_sample_value_uv = 0;
    img->num_blk8x8_uv = img->num_cdc_coeff = 0;
    img->mb_cr_size_x = img->mb_cr_size_y = 0;
    img->qp_bd_offset_chroma = 0;
    img->chroma_qp_offset[0] = img->chroma_qp_offset[1] = 0;
  }

  // One sample size serves all planes, so the deeper one decides: 8-bit luma with 10-bit chroma
  // gives 16 bits.
  int widest = img->bitdepth_luma;
  if (img->yuv_format != 0 && img->bitdepth_chroma > widest)
    widest = img->bitdepth_chroma;
  img->pic_unit_size_on_disk = widest > 8 ? 16 : 8;

  img->sps_num_ref_frames = active_sps->num_ref_frames;
  // When field coding is possible, each reference frame can also be addressed as two fields, which
  // doubles the count.
  img->max_reference_pictures = active_sps->num_ref_frames * (active_sps->frame_mbs_only_flag ? 1 : 2);
  img->num_reference_frames = input->NumberReferenceFrames;
  img->framerate = (float)input->FrameRate;

  get_mem_mv(&img->motion_vectors);
  get_mem_mv(&img->mv_predictors);
  if (input->BiPredMotionEstimation) {
    get_mem_mv(&img->bipred_mv_l0);
    get_mem_mv(&img->bipred_mv_l1);
  }
  get_mem_ACcoeff(&img->cofAC);
  get_mem_DCcoeff(&img->cofDC);

  int max = img->max_sample_value > img->max_sample_value_uv ? img->max_sample_value
                                                             : img->max_sample_value_uv;
  // Differences run from -max to max, so the pointer is moved to the middle to allow negative
  // indices. With 8-bit samples max is 255: quad[-255] is element 0 and quad[255] is element 510
  // of the 512 allocated.
  quad_block = (int *)calloc(2 * max + 2, sizeof(int));
  if (quad_block == nullptr)
    exit_out_of_memory("init_img: img->quad");
  img->quad = quad_block + max;
  for (int d = -max; d <= max; d++)
    img->quad[d] = d * d;

  img->width = input->SourceWidth + img->auto_crop_right;
  img->height = input->SourceHeight + img->auto_crop_bottom;
  // Without chroma the macroblock chroma sizes are 0, and the divisions below would divide by
  // zero. The img sizes include the padding; the source sizes in input do not.
  if (img->yuv_format != 0) {
    img->width_cr = img->width / (16 / img->mb_cr_size_x);
    img->height_cr = img->height / (16 / img->mb_cr_size_y);
    input->source_width_cr = input->SourceWidth / (16 / img->mb_cr_size_x);
    input->source_height_cr = input->SourceHeight / (16 / img->mb_cr_size_y);
  } else {
    img->width_cr = img->height_cr = 0;
    input->source_width_cr = input->source_height_cr = 0;
  }
  img->height_cr_frame = img->height_cr;

  img->PicWidthInMbs = (input->SourceWidth + img->auto_crop_right) / 16;
  img->FrameHeightInMbs = (input->SourceHeight + img->auto_crop_bottom) / 16;
  img->FrameSizeInMbs = img->PicWidthInMbs * img->FrameHeightInMbs;
  // With field coding possible a map unit spans two macroblock rows, so 68 rows make 34 map units.
  img->PicHeightInMapUnits = active_sps->frame_mbs_only_flag ? img->FrameHeightInMbs
                                                             : img->FrameHeightInMbs / 2;
  img->PicSizeInMbs = img->FrameSizeInMbs;

  img->mb_data = (Macroblock *)calloc(img->FrameSizeInMbs, sizeof(Macroblock));
  if (img->mb_data == nullptr)
    exit_out_of_memory("init_img: img->mb_data");
  if (input->UseConstrainedIntraPred) {
    img->intra_block = (int *)calloc(img->FrameSizeInMbs, sizeof(int));
    if (img->intra_block == nullptr)
      exit_out_of_memory("init_img: img->intra_block");
  }
  img->syntax_elements = (SyntaxElement *)calloc(SYNTAX_ELEMENTS_PER_MB, sizeof(SyntaxElement));
  if (img->syntax_elements == nullptr)
    exit_out_of_memory("init_img: img->syntax_elements");

  alloc_intra_mode_map(&img->intra_pred_modes);
  alloc_intra_mode_map(&img->intra8x8_pred_modes);
  alloc_luma_add_mode_maps();

  get_mem3Dint(&img->nonzero_counts, img->FrameSizeInMbs, 4, 4 + img->num_blk8x8_uv);
  clear_nonzero_counts();
}

// Runs after init_img, whose picture size it uses, and only once per configuration: the filter
// offsets are doubled in place, so a second call would turn 3 into 12 instead of 6.
void init_img_coding_options(void)
{
  img->intra_update_row = 0;
  RandomIntraInit(img->width / 16, img->height / 16, input->RandomIntraMBRefresh);
  InitSEIMessages();

  if (input->LoopFilterParametersFlag) {
    input->LoopFilterAlphaC0Offset *= 2;
    input->LoopFilterBetaOffset *= 2;
  } else {
    input->LoopFilterDisable = 0;
    input->LoopFilterAlphaC0Offset = 0;
    input->LoopFilterBetaOffset = 0;
  }
}

// The vector arrays are freed by img->max_reference_pictures and the bi-predictive pair by its
// setting, so neither may change before this call.
void release_img(void)
{
  FreeSEIMessages();
  free_mem_mv(img->motion_vectors);
  free_mem_mv(img->mv_predictors);
  if (input->BiPredMotionEstimation) {
    free_mem_mv(img->bipred_mv_l0);
    free_mem_mv(img->bipred_mv_l1);
  }
  free_mem_ACcoeff(img->cofAC);
  free_mem_DCcoeff(img->cofDC);
}

void release_img_tables(void)
{
  // img->quad points into the middle of the block, so only quad_block can be passed to free.
  free(quad_block);
  quad_block = nullptr;
  img->quad = nullptr;
  free(img->syntax_elements);
  img->syntax_elements = nullptr;
}

int alloc_source_planes(void)
{
  int bytes = get_mem2Dpel(&source_frame_luma, img->height, img->width);
  if (img->yuv_format != 0)
    bytes += get_mem3Dpel(&source_frame_chroma, 2, img->height_cr, img->width_cr);
  // The coder starts out reading the frame planes through these aliases, which own nothing. In
  // monochrome source_frame_chroma stays null, and so does source_chroma.
  source_luma = source_frame_luma;
  source_chroma = source_frame_chroma;
  if (!active_sps->frame_mbs_only_flag) {
    bytes += init_top_bot_planes(source_frame_luma, img->height, img->width, &imgY_org_top,
                                 &imgY_org_bot);
    if (img->yuv_format != 0) {
      imgUV_org_top = (imgpel ***)calloc(2, sizeof(imgpel **));
      if (imgUV_org_top == nullptr)
        exit_out_of_memory("init_global_buffers: imgUV_org_top");
      imgUV_org_bot = (imgpel ***)calloc(2, sizeof(imgpel **));
      if (imgUV_org_bot == nullptr)
        exit_out_of_memory("init_global_buffers: imgUV_org_bot");
      for (int uv = 0; uv < 2; uv++)
        bytes += init_top_bot_planes(source_frame_chroma[uv], img->height_cr, img->width_cr,
                                     &imgUV_org_top[uv], &imgUV_org_bot[uv]);
    }
  }
  return bytes;
}

// Tests the pointers rather than the settings, and resets them so that the tests hold on a later
// call. The field views go before the frame planes they were built on.
void free_source_planes(void)
{
  if (imgY_org_top) {
    free_top_bot_planes(imgY_org_top, imgY_org_bot);
    imgY_org_top = imgY_org_bot = nullptr;
  }
  if (imgUV_org_top) {
    for (int uv = 0; uv < 2; uv++)
      free_top_bot_planes(imgUV_org_top[uv], imgUV_org_bot[uv]);
    free(imgUV_org_top);
    free(imgUV_org_bot);
    imgUV_org_top = imgUV_org_bot = nullptr;
  }
  free_mem2Dpel(source_frame_luma);
  source_frame_luma = nullptr;
  if (source_frame_chroma) {
    free_mem3Dpel(source_frame_chroma, 2);
    source_frame_chroma = nullptr;
  }
  source_luma = nullptr;
  source_chroma = nullptr;
}

// Asked both when allocating and when releasing the weight tables, so these settings must not
// change in between.
static int uses_weights(void)
{
  return input->WeightedPrediction || input->WeightedBiprediction || input->GenerateMultiplePPS;
}

static int uses_direct(void)
{
  return input->NumberBFrames > 0 || input->BReferencePictures > 0;
}

int init_global_buffers(void)
{
  int bytes = alloc_source_planes();
  if (uses_weights()) {
    // The first dimension matches the six lists of listX, the second is the reference index;
    // wbp_weight has an entry for each pair of references.
    bytes += get_mem3Dint(&wp_weight, 6, 32, 3);
    bytes += get_mem3Dint(&wp_offset, 6, 32, 3);
    bytes += get_mem4Dint(&wbp_weight, 6, 32, 32, 3);
  }
  if (uses_direct()) {
    bytes += get_mem3D(&direct_ref_idx, 2, img->height / 4, img->width / 4);
    bytes += get_mem2Dshort(&direct_pdir, img->height / 4, img->width / 4);
  }
  // The row length equals 4 * (width + 8): four entries per sample, with eight samples to spare,
  // as in the height. A width of 176 gives 736 entries.
  bytes += get_mem2Dint(&interp_tmp_luma, img->height + 8, 4 * img->width + 32);
  bytes += get_mem2Dint(&interp_tmp_add1, img->height + 8, 4 * img->width + 32);
  bytes += get_mem2Dint(&interp_tmp_add2, img->height + 8, 4 * img->width + 32);
  if (input->RestrictRefFrames) {
    bytes += get_mem2D(&pixel_map, img->height, img->width);
    bytes += get_mem2D(&refresh_map, img->height / 8, img->width / 8);
    // The mode decision reads the per-sample reliability under this name.
    reliability_map = pixel_map;
  }
  if (!active_sps->frame_mbs_only_flag) {
    bytes += get_mem2Dpel(&field_pair_luma, img->height, img->width);
    if (img->yuv_format != 0)
      bytes += get_mem3Dpel(&field_pair_chroma, 2, img->height_cr, img->width_cr);
  }
  return bytes;
}

// Must run while img->FrameSizeInMbs still has its allocation value, since the coefficient counts
// are freed by it.
void release_global_buffers(void)
{
  free_source_planes();
  free_level_scale();
  free_level_offsets();
  if (uses_weights()) {
    free_mem3Dint(wp_weight, 6);
    free_mem3Dint(wp_offset, 6);
    free_mem4Dint(wbp_weight, 6, 32);
    wp_weight = wp_offset = nullptr;
    wbp_weight = nullptr;
  }
  if (direct_ref_idx) {
    free_mem3D(direct_ref_idx, 2);
    free_mem2Dshort(direct_pdir);
    direct_ref_idx = nullptr;
    direct_pdir = nullptr;
  }
  free_mem2Dint(interp_tmp_luma);
  free_mem2Dint(interp_tmp_add1);
  free_mem2Dint(interp_tmp_add2);
  interp_tmp_luma = interp_tmp_add1 = interp_tmp_add2 = nullptr;
  free_mem2D((byte **)img->intra_pred_modes);
  free_mem2D((byte **)img->intra8x8_pred_modes);
  free_luma_add_mode_maps();
  free(img->mb_data);
  img->mb_data = nullptr;
  if (input->UseConstrainedIntraPred) {
    free(img->intra_block);
    img->intra_block = nullptr;
  }
  if (input->RestrictRefFrames) {
    free_mem2D(pixel_map);
    free_mem2D(refresh_map);
    pixel_map = refresh_map = nullptr;
    // Only an alias of pixel_map, so it is cleared and not freed a second time.
    reliability_map = nullptr;
  }
  if (field_pair_luma) {
    free_mem2Dpel(field_pair_luma);
    field_pair_luma = nullptr;
  }
  if (field_pair_chroma) {
    free_mem3Dpel(field_pair_chroma, 2);
    field_pair_chroma = nullptr;
  }
  free_mem3Dint(img->nonzero_counts, img->FrameSizeInMbs);
  img->nonzero_counts = nullptr;
}
