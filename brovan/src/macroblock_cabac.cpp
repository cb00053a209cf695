// The macroblock layer of CABAC slices: the same elements as the CAVLC writer, each handed to
// its CABAC element writer through the partition's write_element.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "macroblock_cabac.h"

#include "../../common/fatal.h"
#include "cabac.h"
#include "global.h"
#include "luma_add_modes.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "parset.h"
#include "slice.h"
#include "vlc.h"

static inline Macroblock *cabac_mb(void)
{
  return &img->mb_data[img->current_mb_nr];
}

static inline DataPartition *cabac_partition_of(int kind)
{
  return &img->currentSlice->partArr[syntax_element_partition[input->PartitionMode][kind]];
}

int put_cabac(int kind, int val1, int val2, int context, void (*fn)(SyntaxElement *, EncodingEnvironment *),
              int counter, DataPartition *dp)
{
  Macroblock *mb = cabac_mb();
  SyntaxElement *se = &img->syntax_elements[mb->syntax_element_count];
  se->kind = kind;
  se->val1 = val1;
  se->val2 = val2;
  se->context = context;
  se->write_fn = fn;
  if (dp == nullptr)
    dp = cabac_partition_of(kind);
  dp->write_element(se, dp);
  mb->bitcounter[counter] += se->length;
  mb->syntax_element_count++;
  return se->length;
}

void write_slice_end_bit(int bit)
{
  DataPartition *dp = cabac_partition_of(SE_MB_HEADER);
  arienco_encode_terminate_bin(&dp->ee_cabac, bit);
}

// The intra 4x4 and 8x8 mode codes of luma or of an extra plane: codes4 for the 4x4 blocks,
// entry 4 b8 of codes8 for an 8x8 block.
int write_intra_modes_with(const signed char *codes4, const signed char *codes8, int only_block)
{
  Macroblock *mb = cabac_mb();
  int bits = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    if (only_block >= 0 && b8 != only_block)
      continue;
    const int pm = mb->part8x8_mode[b8];
    if (pm != PART_INTRA4x4 && pm != I8MB)
      continue;
    const int count = pm == PART_INTRA4x4 ? 4 : 1;
    for (int b4 = 0; b4 < count; b4++) {
      const int index = 4 * b8 + b4;
      mb->is_intra = 1;
      bits += put_cabac(SE_INTRA_PRED_MODE, pm == PART_INTRA4x4 ? codes4[index] : codes8[index], 0, index,
                        cabac_write_intra_pred_mode, BITS_MB_MODE);
    }
  }
  return bits;
}

int write_luma_intra_modes_cabac(int only_block)
{
  const Macroblock *mb = cabac_mb();
  return write_intra_modes_with(mb->intra_mode_codes, mb->intra_mode_codes, only_block);
}

// The (level, run) list of one block ended by its level 0, as run-level elements.
static int write_block_cabac(int *levels, int *runs, int max_k, int category, int first_kind,
                             int kind, int counter, DataPartition *fixed_dp = nullptr)
{
  int bits = 0;
  Macroblock *mb = cabac_mb();
  for (int k = 0; k <= max_k; k++) {
    const int level = k < max_k ? levels[k] : 0;
    const int element_kind = k == 0 ? first_kind : kind;
    DataPartition *dp = fixed_dp != nullptr ? fixed_dp : cabac_partition_of(element_kind);
    if (level != 0 && dp->write_element == cabac_write_syntax_element) {
      // the element as the writer leaves it, without its calls: a level writes no bits yet
      SyntaxElement *se = &img->syntax_elements[mb->syntax_element_count];
      se->kind = element_kind;
      se->val1 = level;
      se->val2 = runs[k];
      se->context = category;
      se->write_fn = cabac_write_run_level;
      cabac_collect_level(level, runs[k]);
      if (element_kind != SE_HEADER)
        dp->bitstream->has_data = 1;
      se->length = 0;
      mb->syntax_element_count++;
      continue;
    }
    bits += put_cabac(element_kind, level, level != 0 ? runs[k] : 0, category, cabac_write_run_level, counter, dp);
    if (level == 0)
      break;
  }
  return bits;
}

// Luma (plane -1) or extra plane 0 or 1: their coefficient lists, categories and bit counters.
static int plane_list(int plane, int b8)
{
  return plane < 0 ? b8 : 4 + 4 * plane + b8;
}

static int plane_category(int plane, int luma_category)
{
  return plane < 0 ? luma_category : luma_category + 10 + 6 * plane;
}

static int plane_counter(int plane)
{
  return plane < 0 ? BITS_COEFF_Y_MB : plane == 0 ? BITS_COEFF_ADD1_MB : BITS_COEFF_ADD2_MB;
}

static int write_plane4x4_coeffs_cabac(int plane, int b8, int b4, int intra)
{
  img->cur_block_x = 2 * (b8 % 2) + (b4 % 2);
  img->cur_block_y = 2 * (b8 / 2) + b4 / 2;
  img->cur_block_is_intra = intra;
  int **list = img->cofAC[plane_list(plane, b8)][b4];
  return write_block_cabac(list[0], list[1], 17, plane_category(plane, 5),
                           intra ? SE_LUMA_DC_INTRA : SE_LUMA_FIRST_INTER,
                           intra ? SE_LUMA_INTRA : SE_LUMA_INTER, plane_counter(plane));
}

static int write_plane8x8_coeffs_cabac(int plane, int b8, int intra)
{
  img->cur_block_x = 2 * (b8 % 2);
  img->cur_block_y = b8 < 2 ? 0 : 2;
  img->cur_block_is_intra = intra;
  DataPartition *dp = img->type == B_SLICE ? cabac_partition_of(SE_LUMA_8x8_B) : nullptr;
  int **list = img->cofAC[plane_list(plane, b8)][0];
  return write_block_cabac(list[0], list[1], 65, plane_category(plane, 2),
                           intra ? SE_LUMA_DC_INTRA : SE_LUMA_FIRST_INTER,
                           intra ? SE_LUMA_INTRA : SE_LUMA_INTER, plane_counter(plane), dp);
}

int write_luma4x4_coeffs_cabac(int b8, int b4, int intra)
{
  return write_plane4x4_coeffs_cabac(-1, b8, b4, intra);
}

int write_luma8x8_coeffs_cabac(int b8, int intra)
{
  return write_plane8x8_coeffs_cabac(-1, b8, intra);
}

int write_luma_add4x4_coeffs_cabac(int plane, int b8, int b4, int intra)
{
  return write_plane4x4_coeffs_cabac(plane, b8, b4, intra);
}

int write_luma_add8x8_coeffs_cabac(int plane, int b8, int intra)
{
  return write_plane8x8_coeffs_cabac(plane, b8, intra);
}

// The residual of luma (plane -1, pattern the luma bits of cbp) or of an extra plane: the
// coded 8x8 blocks, or the DC block and, with a pattern, the AC blocks of Intra 16x16.
static int write_plane_coeffs_cabac(int plane, int pattern)
{
  const Macroblock *mb = cabac_mb();
  const int m = mb->mb_type;
  const int intra = mb_is_intra_mode(m) || m == SI4MB;
  int bits = 0;
  if (m != I16MB) {
    for (int b8 = 0; b8 < 4; b8++)
      if (pattern & (1 << b8)) {
        if (mb->luma_transform_size_8x8_flag)
          bits += write_plane8x8_coeffs_cabac(plane, b8, intra);
        else
          for (int b4 = 0; b4 < 4; b4++)
            bits += write_plane4x4_coeffs_cabac(plane, b8, b4, intra);
      }
    return bits;
  }
  img->cur_block_x = img->cur_block_y = 0;
  img->cur_block_is_intra = 1;
  const int dc = plane < 0 ? 0 : 1 + plane;
  bits += write_block_cabac(img->cofDC[dc][0], img->cofDC[dc][1], 17, plane_category(plane, 0), SE_LUMA_DC_INTRA,
                            SE_LUMA_DC_INTRA, plane_counter(plane));
  if (pattern & 15)
    for (int b8 = 0; b8 < 4; b8++)
      for (int b4 = 0; b4 < 4; b4++) {
        img->cur_block_x = 2 * (b8 % 2) + (b4 % 2);
        img->cur_block_y = 2 * (b8 / 2) + b4 / 2;
        int **list = img->cofAC[plane_list(plane, b8)][b4];
        bits += write_block_cabac(list[0], list[1], 16, plane_category(plane, 1), SE_LUMA_INTRA, SE_LUMA_INTRA,
                                  plane_counter(plane));
      }
  return bits;
}

int write_luma_add_coeffs_cabac(int plane, int cbp0, int cbp1)
{
  return write_plane_coeffs_cabac(plane, plane == 0 ? cbp0 : cbp1);
}

static int write_cbp_and_luma_coeffs_cabac(void)
{
  Macroblock *mb = cabac_mb();
  const int m = mb->mb_type;
  int bits = 0;
  int last_kind = SE_MB_HEADER;
  if (m != I16MB) {
    const int kind = (m == I4MB || m == SI4MB || m == I8MB) ? SE_CBP_INTRA : SE_CBP_INTER;
    bits += put_cabac(kind, mb->cbp, 0, 0, cabac_write_cbp, BITS_CBP_MB);
    last_kind = kind;
  }
  if (input->ProfileIDC == 166)
    for (int plane = 0; plane < 2; plane++) {
      const int kind = mb_is_intra_mode(m) ? SE_CBP_INTRA : SE_CBP_INTER;
      bits += put_cabac(kind, luma_add_cbp[plane], 0, 0, cabac_write_cbp, BITS_CBP_MB);
      last_kind = kind;
    }
  if (m != I16MB) {
    const int direct_inference = active_sps && active_sps->direct_8x8_inference_flag;
    const int shape_ok = (m >= 1 && m <= 3) || (m == 0 && img->type == B_SLICE && direct_inference) ||
                         mb->no_sub_8x8_partitions;
    const int luma_coded = (mb->cbp & 15) || (luma_add_cbp[0] & 15) || (luma_add_cbp[1] & 15);
    if (shape_ok && m != I4MB && m != I8MB && luma_coded && input->Transform8x8Mode)
      bits += put_cabac(SE_TRANSFORM_SIZE_FLAG, mb->luma_transform_size_8x8_flag, 0, 0,
                        cabac_write_transform8x8_flag, BITS_MB_MODE, cabac_partition_of(last_kind));
  }
  if (mb_qp_delta_is_sent(mb)) {
    const int kind = (m == I4MB || m == I16MB || m == I8MB) ? SE_DELTA_QUANT_INTRA : SE_DELTA_QUANT_INTER;
    bits += put_cabac(kind, mb->delta_qp, 0, 0, cabac_write_dquant, BITS_DELTA_QUANT_MB);
    if (mb->delta_qp != 0)
      printf("error_delta_qp\n");
  }
  return bits + write_plane_coeffs_cabac(-1, mb->cbp & 15);
}

static int write_chroma_coeffs_cabac(void)
{
  const Macroblock *mb = cabac_mb();
  const int intra = mb_is_intra_mode(mb->mb_type) || mb->mb_type == SI4MB;
  img->cur_block_is_intra = intra;
  int bits = 0;
  if (mb->cbp > 15) {
    const int cat = img->yuv_format == 1 ? 6 : img->yuv_format == 2 ? 8 : 9;
    for (int uv = 0; uv < 2; uv++) {
      img->cur_chroma_plane = uv;
      img->cur_block_x = img->cur_block_y = 0;
      const int kind = intra ? SE_CHROMA_DC_INTRA : SE_CHROMA_DC_INTER;
      bits += write_block_cabac(img->cofDC[uv + 1][0], img->cofDC[uv + 1][1], img->num_cdc_coeff + 1,
                                cat, kind, kind, BITS_COEFF_UV_MB);
    }
  }
  if ((mb->cbp >> 4) == 2) {
    const int half = img->num_blk8x8_uv / 2;
    for (int b8 = 4; b8 < 4 + img->num_blk8x8_uv; b8++) {
      const int uv = (b8 - 4) / half;
      for (int b4 = 0; b4 < 4; b4++) {
        int x4, y4;
        chroma_ac_block_position(b8, b4, &x4, &y4);
        img->cur_chroma_plane = uv;
        img->cur_block_x = x4;
        img->cur_block_y = y4;
        const int kind = intra ? SE_CHROMA_AC_INTRA : SE_CHROMA_AC_INTER;
        bits += write_block_cabac(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 16, 7, kind, kind,
                                  BITS_COEFF_UV_MB);
      }
    }
  }
  return bits;
}

// The I_PCM samples after the terminating bin: the engine is flushed (its last bit is the 1 the
// standard asks for), the byte is filled with pcm_alignment_zero_bits, the samples follow as
// fixed fields, and the engine starts again on the next byte.
static int write_pcm_samples_cabac(void)
{
  Macroblock *mb = cabac_mb();
  DataPartition *dp = cabac_partition_of(SE_MB_HEADER);
  EncodingEnvironment *eep = &dp->ee_cabac;
  Bitstream *bs = dp->bitstream;
  const int before = arienco_count_written_bits(eep);
  arienco_flush_for_pcm(eep);
  bs->bits_to_go = 8;
  bs->pending_byte = 0;
  int bits = 8 * bs->byte_count - before;
  SyntaxElement se{};
  se.kind = SE_MB_HEADER;
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) {
      se.bit_pattern = (unsigned)enc_picture->imgY[img->pix_y + j][img->pix_x + i];
      se.length = img->bitdepth_luma;
      write_fixed_to_stream(&se, bs);
      mb->bitcounter[BITS_COEFF_Y_MB] += se.length;
      bits += se.length;
    }
  if (img->yuv_format != 0)
    for (int uv = 0; uv < 2; uv++)
      for (int j = 0; j < img->mb_cr_size_y; j++)
        for (int i = 0; i < img->mb_cr_size_x; i++) {
          se.bit_pattern = (unsigned)enc_picture->imgUV[uv][img->pix_c_y + j][img->pix_c_x + i];
          se.length = img->bitdepth_chroma;
          write_fixed_to_stream(&se, bs);
          mb->bitcounter[BITS_COEFF_UV_MB] += se.length;
          bits += se.length;
        }
  bs->has_data = 1;
  // Samples always fill whole bytes (256 x depth and the chroma block sizes are multiples of 8).
  arienco_begin_encoding(eep, bs->streamBuffer, &bs->byte_count);
  return bits;
}

// ref_idx of one partition: nothing when the list holds one picture.
int write_ref_idx_cabac(int mode, int block_x4, int block_y4, int is_list0, int ref)
{
  const Macroblock *mb = cabac_mb();
  if (listXsize[mb->list_offset + (is_list0 ? 0 : 1)] == 1)
    return 0;
  img->cur_block_x = block_x4;
  img->cur_block_y = block_y4;
  return put_cabac(SE_REF_IDX, ref, is_list0 ? 0 : 1, ref_idx_block_class(mode), cabac_write_ref_idx,
                   BITS_INTER_MB);
}

// The mvd of every block of one partition. Each difference is stored for the block's 4x4
// positions before it is coded, so that the blocks after it (in this macroblock and in the next
// ones) take their contexts from it.
static int put_mvd_cabac(int d, int list, int component, int block_x, int block_y)
{
  img->cur_block_x = block_x;
  img->cur_block_y = block_y;
  return put_cabac(SE_MVD, d, list + 2 * component, 0, cabac_write_mvd, BITS_INTER_MB);
}

int write_mvd_block_cabac(int x0, int y0, int x1, int y1, int ref, int list, int mode)
{
  return write_mvd_block_with(x0, y0, x1, y1, ref, list, mode, put_mvd_cabac);
}

// All ref_idx of list 0, then of list 1, then the mvd of list 0 and of list 1, partition by
// partition; direct 8x8 blocks carry none.
static int write_motion_info_cabac(void)
{
  Macroblock *mb = cabac_mb();
  if (mb_is_intra_mode(mb->mb_type) || mb->mb_type == 0)
    return 0;
  const int m = mb->mb_type == MB_P8x8 ? 4 : mb->mb_type;
  const int sx = input->block_size_pixels[m][0] / 4;
  const int sy = input->block_size_pixels[m][1] / 4;
  const int lists = img->type == B_SLICE ? 2 : 1;
  int bits = 0;
  for (int pass = 0; pass < 2; pass++)
    for (int list = 0; list < lists; list++)
      for (int y0 = 0; y0 < 4; y0 += sy)
        for (int x0 = 0; x0 < 4; x0 += sx) {
          const int k = y0 + x0 / 2;
          const int dir = mb->part8x8_pred_dir[k];
          const int uses = list == 0 ? (dir == 0 || dir == 2) : (dir == 1 || dir == 2);
          if (!uses || mb->part8x8_mode[k] == 0)
            continue;
          const int ref = enc_picture->ref_idx[list][img->block_y + y0][img->block_x + x0];
          if (pass == 0)
            bits += write_ref_idx_cabac(mb->part8x8_mode[k], x0, y0, list == 0, ref);
          else
            bits += write_mvd_block_cabac(x0, y0, x0 + sx, y0 + sy, ref, list, mb->part8x8_mode[k]);
        }
  return bits;
}

// The field flag that a skipped pair would be given, for the neighbours of its skip flag.
static int inferred_field_flag(const Macroblock *mb)
{
  if (mb->mbAvailA)
    return img->mb_data[mb->mbAddrA].mb_field;
  if (mb->mbAvailB)
    return img->mb_data[mb->mbAddrB].mb_field;
  return 0;
}

int write_mb_layer_cabac(int rdopt, int *coeff_bits)
{
  Macroblock *mb = cabac_mb();
  const int n = img->current_mb_nr;
  const int m = mb->mb_type;
  const int bslice = img->type == B_SLICE;
  int bits = 0;
  *coeff_bits = 0;
  const int write_field = img->MbaffFrameFlag && ((n % 2) == 0 || img->mb_data[n - 1].skip_flag);
  mb->is_intra = mb_is_intra_mode(m);
  // Only the mvd written below count for the contexts of later blocks: skipped and direct
  // blocks, unused lists and intra macroblocks leave 0.
  memset(mb->mvd, 0, sizeof(mb->mvd));
  cabac_set_neighbour_mbs();

  if (img->type == I_SLICE || img->type == SI_SLICE) {
    if (write_field)
      bits += put_cabac(SE_MB_HEADER, mb->mb_field != 0, 0, 0, cabac_write_field_flag, BITS_MB_MODE);
    bits += put_cabac(SE_MB_HEADER, mb_type_code(mb), 0, 0, writeMB_typeInfo_CABAC, BITS_MB_MODE);
    mb->skip_flag = 0;
  } else {
    if (write_field) {
      const int field = mb->mb_field;
      mb->mb_field = inferred_field_flag(mb);
      cabac_set_neighbour_mbs();
      mb->mb_field = field;
    }
    bits += put_cabac(SE_MB_HEADER, mb_type_code(mb), mb->cbp, 0, cabac_write_skip_flag, BITS_MB_MODE);
    cabac_set_neighbour_mbs();
    const int skip = mb->skip_flag;
    if (img->MbaffFrameFlag && !skip && write_field)
      bits += put_cabac(SE_MB_HEADER, mb->mb_field != 0, 0, 0, cabac_write_field_flag, BITS_MB_MODE);
    if (skip) {
      last_dquant = 0;
      return bits;
    }
    bits += put_cabac(SE_MB_HEADER, mb_type_code(mb), 0, 0, writeMB_typeInfo_CABAC, BITS_MB_MODE);
  }

  const int direct_inference = active_sps && active_sps->direct_8x8_inference_flag;
  mb->no_sub_8x8_partitions = (m == 0 && bslice && !direct_inference) ? 0 : 1;

  if (m == IPCM) {
    bits += write_pcm_samples_cabac();
    return bits;
  }
  if (m == MB_P8x8) {
    for (int i = 0; i < 4; i++) {
      const int pm = mb->part8x8_mode[i];
      bits += put_cabac(SE_MB_HEADER, sub_mb_type_code(pm, mb->part8x8_pred_dir[i]), 0, 0,
                        cabac_write_sub_mb_type, BITS_MB_MODE);
      mb->no_sub_8x8_partitions &= (pm == 0 && direct_inference) || pm == 4;
    }
    bits += write_motion_info_cabac();
  }

  if ((m == I4MB || m == I8MB) && input->Transform8x8Mode)
    bits += put_cabac(SE_TRANSFORM_SIZE_FLAG, mb->luma_transform_size_8x8_flag, 0, 0,
                      cabac_write_transform8x8_flag, BITS_MB_MODE, cabac_partition_of(SE_MB_HEADER));
  bits += write_luma_add_intra16x16_modes();
  bits += write_luma_intra_modes_cabac(-1);
  bits += write_luma_add_block_modes();
  if (input->ProfileIDC == 166) {
    // The extra planes carry no chroma mode; neighbours' contexts read 0.
    if (!rdopt)
      mb->chroma_intra_mode = 0;
  } else if (mb->is_intra && img->yuv_format != 0) {
    bits += put_cabac(SE_INTRA_PRED_MODE, mb->chroma_intra_mode, 0, 0, cabac_write_chroma_pred_mode,
                      BITS_COEFF_UV_MB);
  }
  if (m != 0 && m != MB_P8x8)
    bits += write_motion_info_cabac();

  // The skip flag above follows mb_type and the luma pattern: an extra plane never has
  // coefficients where luma has none in a B direct macroblock (code_luma_add_residual), so the
  // two agree in both builds.
  if (m != 0 || (bslice && b_direct_carries_residual(mb))) {
    *coeff_bits = write_cbp_and_luma_coeffs_cabac();
    if (input->ProfileIDC == 166)
      for (int plane = 0; plane < 2; plane++)
        *coeff_bits += write_luma_add_coeffs_cabac(plane, luma_add_cbp[0], luma_add_cbp[1]);
    else if (img->yuv_format != 0)
      *coeff_bits += write_chroma_coeffs_cabac();
  }
  bits += *coeff_bits;
  return bits;
}
