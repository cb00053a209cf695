/*
 * Allocates and frees the arrays of the image state whose size follows from the picture
 * dimensions, and the explicit weight tables beside them. init_global_buffers drops the previous
 * picture-size set if global_init_done says there is one, builds the new set and records its
 * dimensions in global_buffer_sizes. The weight tables are made by whichever of
 * prepare_weight_tables and init_global_buffers runs first, and stay until release_global_buffers.
 * The nonzero counts keep their shape in two file-level variables, which let the fill treat them
 * as one flat block.
 */
#include "buffers.h"

#include <climits>
#include <cstdlib>

#include "luma_add_mode_maps.h"
#include "parset.h"

GlobalBufferSizes global_buffer_sizes = {0, 0, 0, 0, -1};

// The explicit weights are read with the slice header, before the picture-size arrays of a newly
// activated set are made: their tables, which have no picture size, are kept across activations.
static int alloc_weight_tables(void)
{
  // This one pointer stands for all three tables, as they are made together and cleared together;
  // if they exist, no new bytes are counted.
  if (img->wp_weights != nullptr)
    return 0;
  int bytes = get_mem3Dint(&img->wp_weights, 2, MAX_REFERENCE_PICTURES, 3);
  bytes += get_mem3Dint(&img->wp_offsets, 6, MAX_REFERENCE_PICTURES, 3);
  bytes += get_mem4Dint(&img->bipred_weights, 6, MAX_REFERENCE_PICTURES, MAX_REFERENCE_PICTURES, 3);
  return bytes;
}

void prepare_weight_tables(void)
{
  alloc_weight_tables();
}

static void release_picture_size_arrays(void);

// The counts of all macroblocks lie in one block, so that marking them unknown at the start of
// each picture is a single fill rather than one small fill per row of blocks.
static int nonzero_count_mbs = 0, nonzero_count_columns = 0;

int alloc_nonzero_counts(int ****counts, int mbs, int columns)
{
  const char *tag = "get_mem3Dint: array3D";
  // The product is formed in 64 bits so that it can be compared with INT_MAX, since the byte count
  // is returned as an int. For example, 396 macroblocks with 12 columns take 4 * 396 * 4 * 12 =
  // 76032 bytes.
  long long total = (long long)sizeof(int) * mbs * 4 * columns;
  if (mbs < 0 || columns < 0 || total > INT_MAX)
    exit_out_of_memory(tag);
  // At least one element is requested per level, because a zero-sized request may yield null,
  // which the test below would take for exhausted memory.
  const size_t mb_count = mbs > 0 ? (size_t)mbs : 1;
  const size_t elements = mbs > 0 && columns > 0 ? (size_t)mbs * 4 * (size_t)columns : 1;
  int ***mb_rows = (int ***)array_calloc(mb_count, sizeof(int **));
  int **rows = mb_rows != nullptr ? (int **)array_calloc(mb_count * 4, sizeof(int *)) : nullptr;
  int *data = rows != nullptr ? (int *)array_calloc(elements, sizeof(int)) : nullptr;
  if (data == nullptr)
    exit_out_of_memory(tag);
  // Row j of macroblock mb is row 4 * mb + j of the block: with 12 columns, counts[2][1] starts at
  // entry 9 * 12 = 108.
  for (int mb = 0; mb < mbs; mb++) {
    mb_rows[mb] = rows + 4 * (size_t)mb;
    for (int j = 0; j < 4; j++)
      rows[4 * (size_t)mb + j] = data + (4 * (size_t)mb + j) * (size_t)columns;
  }
  if (mbs == 0) {   // the blocks are still reached through the first entries, to be freed
    mb_rows[0] = rows;
    rows[0] = data;
  }
  *counts = mb_rows;
  nonzero_count_mbs = mbs;
  nonzero_count_columns = columns;
  return (int)total;
}

void free_nonzero_counts(int ***counts)
{
  if (counts == nullptr)
    return;
  // Each level is reached through the one above it, so the data goes first and the macroblock
  // pointers last.
  free(counts[0][0]);
  free(counts[0]);
  free(counts);
  nonzero_count_mbs = nonzero_count_columns = 0;
}

void mark_nonzero_counts_unknown(int ***counts, int mbs, int blocks)
{
  // The flat fill needs rows of exactly `blocks` entries; fewer macroblocks are still a prefix of
  // the store. A narrower fill goes row by row, so that the remaining columns keep their values.
  if (mbs <= nonzero_count_mbs && blocks == nonzero_count_columns) {
    int *all = counts[0][0];
    const size_t n = (size_t)mbs * 4 * (size_t)blocks;
    for (size_t i = 0; i < n; i++)
      all[i] = -1;
    return;
  }
  for (int mb = 0; mb < mbs; mb++)
    for (int j = 0; j < 4; j++) {
      int *row = counts[mb][j];
      for (int k = 0; k < blocks; k++)
        row[k] = -1;
    }
}

int init_global_buffers(void)
{
  if (global_init_done)
    release_picture_size_arrays();

  int bytes = 0;
  bytes += get_mem2Dpel(&ref_plane_y, img->height, img->width);
  if (img->yuv_format != YUV400)
    bytes += get_mem3Dpel(&ref_planes_uv, 2, img->height_cr, img->width_cr);
  else
    ref_planes_uv = nullptr;

  img->mb_data = (Macroblock *)calloc(img->FrameSizeInMbs, sizeof(Macroblock));
  if (img->mb_data == nullptr)
    exit_out_of_memory("init_global_buffers: img->mb_data");
  img->intra_block = (int *)calloc(img->FrameSizeInMbs, sizeof(int));
  if (img->intra_block == nullptr)
    exit_out_of_memory("init_global_buffers: img->intra_block");

  // The horizontal position is the first index here, in units of 4x4 blocks, whereas the sample
  // planes above take the height first.
  bytes += get_mem2Dint(&img->intra_pred_modes, 4 * img->PicWidthInMbs, 4 * img->FrameHeightInMbs);
  bytes += alloc_luma_add_mode_maps();
  bytes += alloc_weight_tables();
  bytes += alloc_nonzero_counts(&img->nonzero_counts, img->FrameSizeInMbs, 4 + img->num_blk8x8_uv);
  bytes += get_mem2Dint(&img->si_macroblock_marks, img->PicWidthInMbs, img->FrameHeightInMbs);

  // One table serves luma and chroma, so it reaches the larger maximum: 8-bit luma with 10-bit
  // chroma gives m = 1023 and 1024 entries.
  int m = img->max_sample_value;
  if (img->yuv_format != YUV400 && img->max_sample_value_uv >= img->max_sample_value)
    m = img->max_sample_value_uv;
  img->quad = (int *)calloc(m + 1, sizeof(int));
  if (img->quad == nullptr)
    exit_out_of_memory("init_img: img->quad");
  for (int i = 0; i <= m; i++)
    img->quad[i] = i * i;

  global_init_done = 1;
  img->allocated_mb_count = img->FrameSizeInMbs;
  global_buffer_sizes.width = img->width;
  global_buffer_sizes.height = img->height;
  global_buffer_sizes.width_cr = img->yuv_format != YUV400 ? img->width_cr : 0;
  global_buffer_sizes.height_cr = img->yuv_format != YUV400 ? img->height_cr : 0;
  global_buffer_sizes.quad_max = m;
  return bytes;
}

void release_global_buffers(void)
{
  release_picture_size_arrays();
  // The tables are tested on their own, because prepare_weight_tables can have made them before
  // any picture-size array existed.
  if (img->wp_weights != nullptr) {
    free_mem3Dint(img->wp_weights, 2);
    free_mem3Dint(img->wp_offsets, 6);
    free_mem4Dint(img->bipred_weights, 6, MAX_REFERENCE_PICTURES);
  }
  img->wp_weights = nullptr;
  img->wp_offsets = nullptr;
  img->bipred_weights = nullptr;
}

static void release_picture_size_arrays(void)
{
  // Without a finished initialisation there is nothing to free, which also makes a repeated call
  // do nothing.
  if (!global_init_done)
    return;
  if (ref_plane_y != nullptr)
    free_mem2Dpel(ref_plane_y);
  ref_plane_y = nullptr;
  if (ref_planes_uv != nullptr)
    free_mem3Dpel(ref_planes_uv, 2);
  ref_planes_uv = nullptr;

  if (img->mb_data != nullptr)
    free(img->mb_data);
  img->mb_data = nullptr;
  free(img->intra_block);
  img->intra_block = nullptr;
  free_mem2Dint(img->intra_pred_modes);
  img->intra_pred_modes = nullptr;
  free_luma_add_mode_maps();
  free_nonzero_counts(img->nonzero_counts);
  img->nonzero_counts = nullptr;
  free_mem2Dint(img->si_macroblock_marks);
  img->si_macroblock_marks = nullptr;
  free(img->quad);
  img->quad = nullptr;
  global_init_done = 0;
  // A quad_max of -1 says that no index of the square table is valid, not even 0.
  global_buffer_sizes = GlobalBufferSizes{0, 0, 0, 0, -1};
}
