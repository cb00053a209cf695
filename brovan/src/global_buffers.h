// Setting up the coding state (img) from the settings and the active parameter sets, and the
// frame-sized buffers made once at start-up.
#pragma once

#include "../../common/defines.h"

// Bi-predictive weights [list][reference][reference][component].
extern int ****wbp_weight;
// Direct-mode reference indices [list][4x4 row][4x4 column] and directions [row][column].
extern byte ***direct_ref_idx;
extern short **direct_pdir;
// Interpolation work planes of the quarter-sample reference planes.
extern int **interp_tmp_luma;
extern int **interp_tmp_add1;
extern int **interp_tmp_add2;
// Reference-restriction maps: per sample and per 8x8 block.
extern byte **pixel_map;
extern byte **refresh_map;

// The coding state and its per-macroblock arrays; init_img_coding_options follows once the
// MBAFF pair's decision buffers are made (the intra refresh order, the SEI messages and the
// loop filter offsets as the slice header carries them). release_img and release_img_tables
// free them in the same two steps around the decision buffers.
void init_img(void);
void init_img_coding_options(void);
void release_img(void);
void release_img_tables(void);
void clear_nonzero_counts(void);
// A picture-wide intra mode map ([4x4 row][4x4 column]), every entry -1.
void alloc_intra_mode_map(signed char ***map);

int init_global_buffers(void);
void release_global_buffers(void);
int alloc_source_planes(void);
void free_source_planes(void);

// [4][4][2 lists][max_reference_pictures][9 block types][2]
int get_mem_mv(short *******mv);
void free_mem_mv(short ******mv);
// Copies every vector of one get_mem_mv array into another.
void copy_mem_mv(short ******dst, short ******src);
