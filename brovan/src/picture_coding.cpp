#include "picture_coding.h"

#include <cstdio>

#include "../../common/fatal.h"
#include "biaenc.h"
#include "cabac.h"
#include "fmo.h"
#include "global.h"
#include "global_buffers.h"
#include "header.h"
#include "intra_refresh.h"
#include "loopfilter.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "macroblock_cabac.h"
#include "mbaff_pair.h"
#include "nal.h"
#include "parset.h"
#include "qmatrix.h"
#include "qoffsets.h"
#include "ratectl.h"
#include "rdopt.h"
#include "rtp.h"
#include "slice.h"
#include "vlc.h"

int rd_intra_recoding = 0;

void encode_picture_slices(Picture *picture)
{
  img->currentPicture = picture;
  // An IDR picture holds I or SI slices only: an SP picture, which predicts from earlier
  // pictures, stays a non-IDR picture with IDRIntraEnable too. So does an I picture between two
  // anchors, since the pictures after it still refer to the anchor before it.
  // Field coding counts fields in img->number; an intra GOP starts at a frame.
  const int frame_number = img->structure == FRAME ? img->number : img->number / 2;
  picture->idr_flag = img->structure != BOTTOM_FIELD && !rd_intra_recoding &&
                      (frame_number == igop_start_number ||
                       (input->IDRIntraEnable && img->b_frame_to_code == 0 &&
                        (img->type == I_SLICE || img->type == SI_SLICE)));
  picture->slice_count = 0;
  picture->distortion_y = picture->distortion_u = picture->distortion_v = 0;

  random_intra_select_for_picture();
  img->slice_group_change_cycle = 1;
  fmo_init(img, active_pps, active_sps);
  fmo_start_picture();
  // With slice groups a macroblock below the current address may not be coded yet; it must not
  // keep the slice number of an earlier coding (the other field, the frame trial of a field pair)
  // and so pass for a neighbour.
  for (int i = 0; i < img->FrameSizeInMbs; i++)
    img->mb_data[i].slice_nr = -1;
  compute_level_scale_4x4();
  compute_level_offsets_4x4();
  if (input->Transform8x8Mode) {
    compute_level_scale_8x8();
    compute_level_offsets_8x8();
  }
  reset_picture_bin_count();
  img->bytes_in_picture = 0;

  // Slice after slice, each group's slices taking its macroblocks in address order, the groups
  // one after the other.
  int coded = 0;
  for (int group = 0; group < 8 && coded < img->PicSizeInMbs; group++) {
    while (!fmo_group_completely_coded(group)) {
      coded += code_one_slice(group, picture, coded);
      fmo_set_last_mb_in_slice(img->current_mb_nr);
      img->current_slice_nr++;
      stats->bit_picture = 0;
    }
  }
  fmo_end_picture();

  deblock_picture(img, enc_picture->imgY, enc_picture->imgUV);
  if (img->MbaffFrameFlag)
    interleave_field_mb_pairs();
}

int coded_picture_bits(const Picture *picture)
{
  int bytes = 0;
  for (int s = 0; s < picture->slice_count; s++) {
    const Slice *slice = picture->slices[s];
    for (int part = 0; part < slice->max_part_nr; part++)
      bytes += slice->partArr[part].bitstream->byte_count;
  }
  return 8 * bytes;
}

int begin_slice(void)
{
  Slice *slice = img->currentSlice;
  int bits = 0;
  RTPAdvanceTimestamp(img->display_number);
  for (int p = 0; p < slice->max_part_nr; p++) {
    slice->partArr[p].bitstream->has_data = 0;
    bits += p == 0 ? write_slice_header() : write_partition_header(p);
    if (input->SymbolMode == 1)
      bits += begin_cabac_partition(&slice->partArr[p]);
  }
  if (input->SymbolMode == 1)
    init_slice_contexts();
  else
    clear_nonzero_counts();
  return bits;
}

void finish_slice(int last_slice)
{
  Slice *slice = img->currentSlice;
  if (input->SymbolMode == 1)
    write_slice_end_bit(1);
  for (int p = 0; p < slice->max_part_nr; p++) {
    Bitstream *bs = slice->partArr[p].bitstream;
    int min_bytes = 0;
    if (input->SymbolMode == 1)
      min_bytes = finish_cabac_partition(&slice->partArr[p], last_slice && p == slice->max_part_nr - 1);
    else
      sodb_to_rbsp(bs);
    const int before = bs->byte_count;
    bs->byte_count = rbsp_to_ebsp(bs->streamBuffer, 0, bs->byte_count, min_bytes);
    if (stats->em_prev_bits)
      *stats->em_prev_bits += 8 * (bs->byte_count - before);
  }
  if (input->SymbolMode == 1)
    store_context_models();
}

// A macroblock (or MBAFF pair) taken back out of its slice starts the next one: the slice ends
// at the macroblock before it.
static void end_slice_before(int addr)
{
  img->current_mb_nr = fmo_prev_mb_in_group(addr);
  if (img->current_mb_nr < 0)
    report_error_and_exit(
        "Error encoding first MB with spcified parameter, bits of current MB may be too big", 300);
}

int code_one_slice(int slice_group, Picture *picture, int coded_before)
{
  (void)picture;
  img->skip_run = 0;
  const int first = fmo_first_mb_in_group(slice_group);
  prepare_slice(first);
  compute_lambda_tables();
  if (input->SymbolMode == 1)
    select_context_model();
  img->use_restricted_refs = (short)(input->RDOptimization && input->RestrictRefFrames &&
                                     (img->type == P_SLICE || img->type == SP_SLICE));

  const int header_bits = begin_slice();
  if (input->RateControlEnable)
    rc_count_slice_header(header_bits);
  stats->bit_picture += header_bits;
  stats->bit_use_header[img->type] += header_bits;

  int addr = first;
  int coded = 0;
  int end_of_slice = 0;
  while (!end_of_slice) {
    if (img->adaptive_rounding && input->AdaptRndPeriod && img->current_mb_nr % input->AdaptRndPeriod == 0) {
      compute_level_offsets_4x4();
      if (input->Transform8x8Mode)
        compute_level_offsets_8x8();
    }
    if (img->MbaffFrameFlag) {
      int recode = 0;
      coded += code_mbaff_pair(addr, &end_of_slice, &recode);
      if (recode) {
        // The pair starts the next slice of its group.
        end_slice_before(addr);
        continue;
      }
      addr = fmo_next_mb_in_group(addr);
      if (addr >= 0)
        addr = fmo_next_mb_in_group(addr);
      if (addr < 0)
        end_of_slice = 1;
      continue;
    }
    int recode = 0;
    begin_macroblock(addr, 0);
    decide_macroblock_mode();
    write_macroblock(1);
    end_macroblock(&end_of_slice, &recode);
    if (recode) {
      // The macroblock starts the next slice of its group.
      end_slice_before(addr);
    } else {
      coded++;
      accumulate_mb_statistics();
      addr = fmo_next_mb_in_group(addr);
      if (addr < 0)
        end_of_slice = 1;
    }
  }
  finish_slice(coded_before + coded >= img->PicSizeInMbs);
  return coded;
}

// ---------------------------------------------------------------------------------------------
// CABAC slice start and end

int begin_cabac_partition(DataPartition *dp)
{
  Bitstream *bs = dp->bitstream;
  int bits = 0;
  if (bs->bits_to_go != 8) {
    bits = bs->bits_to_go;  // cabac_alignment_one_bits
    align_with_one_bits(bs);
  }
  arienco_begin_encoding(&dp->ee_cabac, bs->streamBuffer, &bs->byte_count);
  cabac_reset_last_dquant();
  return bits;
}

int finish_cabac_partition(DataPartition *dp, int last_of_picture)
{
  Bitstream *bs = dp->bitstream;
  arienco_finish_encoding(&dp->ee_cabac);
  bs->bits_to_go = 8;
  bs->pending_byte = 0;
  img->bytes_in_picture += bs->byte_count;
  if (!last_of_picture)
    return 0;
  static const int mb_width_c[4] = {0, 8, 8, 16};
  static const int mb_height_c[4] = {0, 8, 16, 16};
  const int cf = active_sps != nullptr ? (int)active_sps->chroma_format_idc : img->yuv_format;
  const int raw_mb_bits = 256 * img->bitdepth_luma + 2 * mb_width_c[cf] * mb_height_c[cf] * img->bitdepth_chroma;
  const int min = (96 * get_picture_bin_count() - raw_mb_bits * img->PicSizeInMbs * 3 + 1023) / 1024;
  if (img->bytes_in_picture >= min)
    return 0;
  const int stuffing = min - img->bytes_in_picture;
  printf("CABAC stuffing words = %6d\n", stuffing / 3);
  return bs->byte_count + stuffing;
}
