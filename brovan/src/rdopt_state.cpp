#include "rdopt_state.h"

#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "cabac.h"
#include "global.h"
#include "macroblock.h"
#include "memalloc.h"
#include "slice.h"
#include "vlc.h"

CodingState *cs_candidate;
CodingState *cs_partition;
CodingState *cs_block;

int ***best_cofDC;
int ****best_cofAC;
int ****p8x8_coeffs_4x4;
int ****p8x8_coeffs_8x8;
int ****i4x4_cofAC;
int **i4x4_levels;

int get_mem_ACcoeff(int *****cofAC)
{
  return get_mem4Dint(cofAC, 4 + img->num_blk8x8_uv, 4, 2, 65);
}

int get_mem_DCcoeff(int ****cofDC)
{
  return get_mem3Dint(cofDC, 3, 2, 65);
}

void free_mem_ACcoeff(int ****cofAC)
{
  free_mem4Dint(cofAC, 4 + img->num_blk8x8_uv, 4);
}

void free_mem_DCcoeff(int ***cofDC)
{
  free_mem3Dint(cofDC, 3);
}

CodingState *init_coding_state(void)
{
  CodingState *cs = (CodingState *)calloc(1, sizeof(CodingState));
  if (cs == nullptr)
    exit_out_of_memory("init_coding_state: cs");
  cs->partition_count = input->PartitionMode != 0 ? 3 : 1;
  cs->encenv = nullptr;
  if (input->SymbolMode == 1) {
    cs->encenv = (EncodingEnvironment *)calloc(cs->partition_count, sizeof(EncodingEnvironment));
    if (cs->encenv == nullptr)
      exit_out_of_memory("init_coding_state: cs->encenv");
  }
  cs->bitstream = (Bitstream *)calloc(cs->partition_count, sizeof(Bitstream));
  if (cs->bitstream == nullptr)
    exit_out_of_memory("init_coding_state: cs->bitstream");
  cs->symbol_mode = input->SymbolMode;
  cs->motion_contexts = nullptr;
  cs->texture_contexts = nullptr;
  if (input->SymbolMode == 1) {
    cs->motion_contexts = create_contexts_MotionInfo();
    cs->texture_contexts = create_contexts_TextureInfo();
  }
  return cs;
}

void delete_coding_state(CodingState *cs)
{
  if (cs == nullptr)
    return;
  free(cs->encenv);
  release_contexts_MotionInfo(cs->motion_contexts);
  release_contexts_TextureInfo(cs->texture_contexts);
  free(cs->bitstream);
  free(cs);
}

// Partitions covered: IDR slices are never partitioned.
static int covered_partitions(const CodingState *cs)
{
  return (img->currentPicture != nullptr && img->currentPicture->idr_flag) ? 1 : cs->partition_count;
}

void store_coding_state(CodingState *cs)
{
  if (input->RDOptimization == 0)
    return;
  const Slice *slice = img->currentSlice;
  const int n = covered_partitions(cs);
  for (int i = 0; i < n; i++)
    cs->bitstream[i] = *slice->partArr[i].bitstream;
  if (cs->symbol_mode == 1) {
    for (int i = 0; i < n; i++)
      cs->encenv[i] = slice->partArr[i].ee_cabac;
    *cs->motion_contexts = *slice->mot_ctx;
    *cs->texture_contexts = *slice->tex_ctx;
  }
  const Macroblock *mb = &img->mb_data[img->current_mb_nr];
  cs->syntax_element_count = mb->syntax_element_count;
  memcpy(cs->bitcounter, mb->bitcounter, sizeof(cs->bitcounter));
  memcpy(cs->mvd, mb->mvd, sizeof(cs->mvd));
  cs->cbf_bits = mb->cbf_bits;
}

void restore_coding_state(CodingState *cs)
{
  if (input->RDOptimization == 0)
    return;
  Slice *slice = img->currentSlice;
  const int n = covered_partitions(cs);
  for (int i = 0; i < n; i++)
    *slice->partArr[i].bitstream = cs->bitstream[i];
  if (cs->symbol_mode == 1) {
    for (int i = 0; i < n; i++)
      slice->partArr[i].ee_cabac = cs->encenv[i];
    *slice->mot_ctx = *cs->motion_contexts;
    *slice->tex_ctx = *cs->texture_contexts;
  }
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  mb->syntax_element_count = cs->syntax_element_count;
  memcpy(mb->bitcounter, cs->bitcounter, sizeof(cs->bitcounter));
  memcpy(mb->mvd, cs->mvd, sizeof(cs->mvd));
  mb->cbf_bits = cs->cbf_bits;
}

void alloc_rd_buffers(void)
{
  get_mem_DCcoeff(&best_cofDC);
  get_mem_ACcoeff(&best_cofAC);
  get_mem_ACcoeff(&p8x8_coeffs_4x4);
  get_mem_ACcoeff(&i4x4_cofAC);
  i4x4_levels = i4x4_cofAC[0][0];
  if (input->Transform8x8Mode)
    get_mem_ACcoeff(&p8x8_coeffs_8x8);
  cs_partition = init_coding_state();
  cs_block = init_coding_state();
  cs_candidate = init_coding_state();
}

void free_rd_buffers(void)
{
  free_mem_DCcoeff(best_cofDC);
  free_mem_ACcoeff(best_cofAC);
  free_mem_ACcoeff(p8x8_coeffs_4x4);
  free_mem_ACcoeff(i4x4_cofAC);
  if (input->Transform8x8Mode)
    free_mem_ACcoeff(p8x8_coeffs_8x8);
  delete_coding_state(cs_partition);
  delete_coding_state(cs_block);
  delete_coding_state(cs_candidate);
  best_cofDC = nullptr;
  best_cofAC = p8x8_coeffs_4x4 = p8x8_coeffs_8x8 = i4x4_cofAC = nullptr;
  i4x4_levels = nullptr;
  cs_partition = cs_block = cs_candidate = nullptr;
}
