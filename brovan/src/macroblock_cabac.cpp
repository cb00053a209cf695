// The macroblock layer of CABAC slices: the same elements as the CAVLC writer, each handed to
// its CABAC element writer through the partition's write_element.
#include <cstdio>
#include <cstdlib>

#include "macroblock_cabac.h"

#include "../../common/fatal.h"
#include "cabac.h"
#include "global.h"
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

static int put_cabac(int kind, int val1, int val2, int context,
                     void (*fn)(SyntaxElement *, EncodingEnvironment *), int counter,
                     DataPartition *dp = nullptr)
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

int write_luma_intra_modes_cabac(int only_block)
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
      bits += put_cabac(SE_INTRA_PRED_MODE, mb->intra_mode_codes[index], 0, index,
                        cabac_write_intra_pred_mode, BITS_MB_MODE);
    }
  }
  return bits;
}

// The (level, run) list of one block ended by its level 0, as run-level elements.
static int write_block_cabac(int *levels, int *runs, int max_k, int category, int first_kind,
                             int kind, int counter, DataPartition *fixed_dp = nullptr)
{
  int bits = 0;
  for (int k = 0; k <= max_k; k++) {
    const int level = k < max_k ? levels[k] : 0;
    bits += put_cabac(k == 0 ? first_kind : kind, level, level != 0 ? runs[k] : 0, category,
                      cabac_write_run_level, counter, fixed_dp);
    if (level == 0)
      break;
  }
  return bits;
}

int write_luma4x4_coeffs_cabac(int b8, int b4, int intra)
{
  img->cur_block_x = 2 * (b8 % 2) + (b4 % 2);
  img->cur_block_y = 2 * (b8 / 2) + b4 / 2;
  img->cur_block_is_intra = intra;
  return write_block_cabac(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 17, 5,
                           intra ? SE_LUMA_DC_INTRA : SE_LUMA_FIRST_INTER,
                           intra ? SE_LUMA_INTRA : SE_LUMA_INTER, BITS_COEFF_Y_MB);
}

int write_luma8x8_coeffs_cabac(int b8, int intra)
{
  img->cur_block_x = 2 * (b8 % 2);
  img->cur_block_y = b8 < 2 ? 0 : 2;
  img->cur_block_is_intra = intra;
  DataPartition *dp = img->type == B_SLICE ? cabac_partition_of(SE_LUMA_8x8_B) : nullptr;
  return write_block_cabac(img->cofAC[b8][0][0], img->cofAC[b8][0][1], 65, 2,
                           intra ? SE_LUMA_DC_INTRA : SE_LUMA_FIRST_INTER,
                           intra ? SE_LUMA_INTRA : SE_LUMA_INTER, BITS_COEFF_Y_MB, dp);
}

static int write_cbp_and_luma_coeffs_cabac(void)
{
  Macroblock *mb = cabac_mb();
  const int m = mb->mb_type;
  const int intra = mb_is_intra_mode(m) || m == SI4MB;
  int bits = 0;
  int last_kind = SE_MB_HEADER;
  if (m != I16MB) {
    const int kind = (m == I4MB || m == SI4MB || m == I8MB) ? SE_CBP_INTRA : SE_CBP_INTER;
    bits += put_cabac(kind, mb->cbp, 0, 0, cabac_write_cbp, BITS_CBP_MB);
    last_kind = kind;
    const int direct_inference = active_sps && active_sps->direct_8x8_inference_flag;
    const int shape_ok = (m >= 1 && m <= 3) || (m == 0 && img->type == B_SLICE && direct_inference) ||
                         mb->no_sub_8x8_partitions;
    if (shape_ok && m != I4MB && m != I8MB && (mb->cbp & 15) && input->Transform8x8Mode)
      bits += put_cabac(SE_TRANSFORM_SIZE_FLAG, mb->luma_transform_size_8x8_flag, 0, 0,
                        cabac_write_transform8x8_flag, BITS_MB_MODE, cabac_partition_of(last_kind));
  }
  if (mb->cbp != 0 || m == I16MB) {
    const int kind = (m == I4MB || m == I16MB || m == I8MB) ? SE_DELTA_QUANT_INTRA : SE_DELTA_QUANT_INTER;
    bits += put_cabac(kind, mb->delta_qp, 0, 0, cabac_write_dquant, BITS_DELTA_QUANT_MB);
    if (mb->delta_qp != 0)
      printf("error_delta_qp\n");
  }
  if (m != I16MB) {
    for (int b8 = 0; b8 < 4; b8++)
      if (mb->cbp & (1 << b8)) {
        if (mb->luma_transform_size_8x8_flag)
          bits += write_luma8x8_coeffs_cabac(b8, intra);
        else
          for (int b4 = 0; b4 < 4; b4++)
            bits += write_luma4x4_coeffs_cabac(b8, b4, intra);
      }
  } else {
    img->cur_block_x = img->cur_block_y = 0;
    img->cur_block_is_intra = 1;
    bits += write_block_cabac(img->cofDC[0][0], img->cofDC[0][1], 17, 0, SE_LUMA_DC_INTRA,
                              SE_LUMA_DC_INTRA, BITS_COEFF_Y_MB);
    if (mb->cbp & 15)
      for (int b8 = 0; b8 < 4; b8++)
        for (int b4 = 0; b4 < 4; b4++) {
          img->cur_block_x = 2 * (b8 % 2) + (b4 % 2);
          img->cur_block_y = 2 * (b8 / 2) + b4 / 2;
          bits += write_block_cabac(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 16, 1, SE_LUMA_INTRA,
                                    SE_LUMA_INTRA, BITS_COEFF_Y_MB);
        }
  }
  return bits;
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
      const int c8 = (b8 - 4) % half;
      for (int b4 = 0; b4 < 4; b4++) {
        int x4, y4;
        if (img->yuv_format == 3) {
          x4 = 2 * (c8 % 2) + b4 % 2;
          y4 = 2 * (c8 / 2) + b4 / 2;
        } else {
          x4 = b4 % 2;
          y4 = 2 * c8 + b4 / 2;
        }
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

int write_mb_layer_cabac(int rdopt, int *coeff_bits)
{
  Macroblock *mb = cabac_mb();
  const int n = img->current_mb_nr;
  const int m = mb->mb_type;
  int bits = 0;
  *coeff_bits = 0;
  const int write_field = img->MbaffFrameFlag && ((n % 2) == 0 || img->mb_data[n - 1].skip_flag);
  mb->is_intra = mb_is_intra_mode(m);
  cabac_set_neighbour_mbs();

  if (img->type == I_SLICE || img->type == SI_SLICE) {
    if (write_field)
      bits += put_cabac(SE_MB_HEADER, mb->mb_field != 0, 0, 0, cabac_write_field_flag, BITS_MB_MODE);
    bits += put_cabac(SE_MB_HEADER, mb_type_code(mb), 0, 0, writeMB_typeInfo_CABAC, BITS_MB_MODE);
  } else {
    bits += put_cabac(SE_MB_HEADER, mb_type_code(mb), mb->cbp, 0, cabac_write_skip_flag, BITS_MB_MODE);
    const int skip = mb->skip_flag;
    if (img->MbaffFrameFlag && !skip && write_field)
      bits += put_cabac(SE_MB_HEADER, mb->mb_field != 0, 0, 0, cabac_write_field_flag, BITS_MB_MODE);
    if (skip) {
      last_dquant = 0;
      return bits;
    }
    bits += put_cabac(SE_MB_HEADER, mb_type_code(mb), 0, 0, writeMB_typeInfo_CABAC, BITS_MB_MODE);
  }
  if (img->type == I_SLICE || img->type == SI_SLICE)
    mb->skip_flag = 0;

  const int direct_inference = active_sps && active_sps->direct_8x8_inference_flag;
  mb->no_sub_8x8_partitions = (m == 0 && img->type == B_SLICE && !direct_inference) ? 0 : 1;

  if (m == IPCM) {
    bits += write_pcm_samples_cabac();
    return bits;
  }
  if (!mb->is_intra)
    report_error_and_exit("write_mb_layer: CABAC inter macroblocks cannot be written yet", 600);

  if ((m == I4MB || m == I8MB) && input->Transform8x8Mode)
    bits += put_cabac(SE_TRANSFORM_SIZE_FLAG, mb->luma_transform_size_8x8_flag, 0, 0,
                      cabac_write_transform8x8_flag, BITS_MB_MODE, cabac_partition_of(SE_MB_HEADER));
  bits += write_luma_intra_modes_cabac(-1);
  if (input->ProfileIDC != 166) {
    if (img->yuv_format != 0)
      bits += put_cabac(SE_INTRA_PRED_MODE, mb->chroma_intra_mode, 0, 0, cabac_write_chroma_pred_mode,
                        BITS_COEFF_UV_MB);
  } else {
    report_error_and_exit("write_mb_layer: CABAC 4:4:4 macroblocks cannot be written yet", 600);
  }
  (void)rdopt;
  *coeff_bits = write_cbp_and_luma_coeffs_cabac();
  if (img->yuv_format != 0)
    *coeff_bits += write_chroma_coeffs_cabac();
  bits += *coeff_bits;
  return bits;
}
