#include "image.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "annexb.h"
#include "buffers.h"
#include "fmo.h"
#include "header.h"
#include "lost_refs.h"
#include "mbuffer.h"
#include "nalu.h"
#include "parset.h"
#include "colocated.h"
#include "lists.h"
#include "loopFilter.h"
#include "macroblock.h"
#include "transform.h"
#include "erc_do_i.h"
#include "erc_api.h"
#include "erc_do_p.h"
#include "arideco.h"
#include "cabac.h"
#include "poc.h"
#include "rtp.h"
#include "sei.h"
#include "slice_end.h"
#include "vlc.h"
#include "weights.h"

// The concealment motion record is only read when a picture has lost macroblocks, so it is made
// from the decoded picture at its end, not per macroblock. The record of a macroblock depends on
// the kind of its slice; a macroblock decoded twice (a broken stream) counts twice in the mean
// motion, so from the first such macroblock on the picture is recorded as it decodes.
static std::vector<unsigned char> slice_is_b;   // per slice of the picture being decoded
static int motion_recorded_per_mb = 0;
// Per macroblock of the picture: its error_flag is 0 (it was read whole). The slice loop asks
// here instead of the macroblock's record, which is not yet in the cache at that point.
static std::vector<unsigned char> mb_read_whole;
static void note_mb_read_whole(int mb_nr, unsigned char whole)
{
  if (mb_nr >= 0 && (size_t)mb_nr < mb_read_whole.size())
    mb_read_whole[(size_t)mb_nr] = whole;
}
static int last_decoded_mb = -1;                 // finished decoding, so counted in the record
static void record_mb_motion(ImageState *img, int mb_nr, int b_slice);
static void record_picture_motion(ImageState *img);

// Identifying values of the last decoded slice, for the first-slice-of-a-picture test.
static PictureIdentity previous_slice;

void reset_previous_slice_fields(void)
{
  previous_slice.field_pic_flag = 0;
  previous_slice.pic_parameter_set_id = INT_MAX;
  previous_slice.frame_num = INT_MAX;
  previous_slice.nal_ref_idc = INT_MAX;
  previous_slice.idr_flag = 0;
  previous_slice.pic_order_cnt_lsb = -1;
  previous_slice.delta_pic_order_cnt_bottom = INT_MAX;
  previous_slice.delta_pic_order_cnt[0] = INT_MAX;
  previous_slice.delta_pic_order_cnt[1] = INT_MAX;
  previous_slice.bottom_field_flag = 0;
  previous_slice.idr_pic_id = 0;
}

void save_previous_slice_fields(void)
{
  previous_slice.pic_parameter_set_id = img->currentSlice->pic_parameter_set_id;
  previous_slice.frame_num = img->frame_num;
  previous_slice.field_pic_flag = img->field_pic_flag;
  if (img->field_pic_flag)
    previous_slice.bottom_field_flag = img->bottom_field_flag;
  previous_slice.nal_ref_idc = img->nal_reference_idc;
  previous_slice.idr_flag = img->idr_flag;
  if (img->idr_flag)
    previous_slice.idr_pic_id = img->idr_pic_id;
  if (active_sps->pic_order_cnt_type == 0) {
    previous_slice.pic_order_cnt_lsb = img->pic_order_cnt_lsb;
    previous_slice.delta_pic_order_cnt_bottom = img->delta_pic_order_cnt_bottom;
  }
  if (active_sps->pic_order_cnt_type == 1) {
    previous_slice.delta_pic_order_cnt[0] = img->delta_pic_order_cnt[0];
    previous_slice.delta_pic_order_cnt[1] = img->delta_pic_order_cnt[1];
  }
}

static int begins_new_picture(const PictureIdentity *s, int pic_order_cnt_type)
{
  const PictureIdentity *p = &previous_slice;
  int result = 0;
  result |= p->pic_parameter_set_id != s->pic_parameter_set_id;
  result |= p->frame_num != s->frame_num;
  result |= p->field_pic_flag != s->field_pic_flag;
  if (s->field_pic_flag && p->field_pic_flag)
    result |= p->bottom_field_flag != s->bottom_field_flag;
  // Slices of one picture may carry different non-zero nal_ref_idc values; only a change
  // between reference and non-reference starts a new picture.
  result |= (p->nal_ref_idc == 0) != (s->nal_ref_idc == 0);
  result |= p->idr_flag != s->idr_flag;
  if (s->idr_flag && p->idr_flag)
    result |= p->idr_pic_id != s->idr_pic_id;
  if (pic_order_cnt_type == 0) {
    result |= p->pic_order_cnt_lsb != s->pic_order_cnt_lsb;
    result |= p->delta_pic_order_cnt_bottom != s->delta_pic_order_cnt_bottom;
  }
  if (pic_order_cnt_type == 1) {
    result |= p->delta_pic_order_cnt[0] != s->delta_pic_order_cnt[0];
    result |= p->delta_pic_order_cnt[1] != s->delta_pic_order_cnt[1];
  }
  return result;
}

int is_new_picture(void)
{
  PictureIdentity s;
  s.pic_parameter_set_id = img->currentSlice->pic_parameter_set_id;
  s.frame_num = img->frame_num;
  s.field_pic_flag = img->field_pic_flag;
  s.bottom_field_flag = img->bottom_field_flag;
  s.nal_ref_idc = img->nal_reference_idc;
  s.idr_flag = img->idr_flag;
  s.idr_pic_id = img->idr_pic_id;
  s.pic_order_cnt_lsb = img->pic_order_cnt_lsb;
  s.delta_pic_order_cnt_bottom = img->delta_pic_order_cnt_bottom;
  s.delta_pic_order_cnt[0] = img->delta_pic_order_cnt[0];
  s.delta_pic_order_cnt[1] = img->delta_pic_order_cnt[1];
  return begins_new_picture(&s, active_sps->pic_order_cnt_type);
}

int slice_continues_pending_picture(int pic_parameter_set_id)
{
  if (dec_picture == nullptr || active_sps == nullptr || active_pps == nullptr ||
      (int)active_pps->pic_parameter_set_id != pic_parameter_set_id)
    return 0;
  Slice *slice = img->currentSlice;
  // Read ahead on a copy of the header's partition: the header is read for real afterwards.
  Bitstream ahead = *slice->partArr[syntax_element_partition[slice->partition_mode][SE_HEADER]].bitstream;
  PictureIdentity s = {};
  s.pic_parameter_set_id = pic_parameter_set_id;
  s.nal_ref_idc = img->nal_reference_idc;
  s.idr_flag = img->idr_flag;
  int bits_before = header_bit_count;
  read_picture_identity(&ahead, active_sps, active_pps, &s);
  header_bit_count = bits_before;
  return !begins_new_picture(&s, active_sps->pic_order_cnt_type);
}

// Copies the unit's bytes after the header into partition k and finds the RBSP end.
static void load_partition(DataPartition *dp, const NalUnit *nalu)
{
  Bitstream *bs = dp->bitstream;
  bs->error_flag = 0;
  bs->read_pos = 0;
  bs->bit_offset = 0;
  int len = nalu->len - 1;
  if (len < 0)
    len = 0;
  memcpy(bs->streamBuffer, &nalu->buf[1], len);
  bs->code_len = bs->bitstream_length = find_rbsp_end(bs->streamBuffer, len);
}

// A partition that did not arrive: nothing to read, and the macroblock layer takes the
// residual it would have carried as absent.
static void mark_partition_missing(DataPartition *dp)
{
  Bitstream *bs = dp->bitstream;
  bs->error_flag = 1;
  bs->read_pos = 0;
  bs->bit_offset = 0;
  bs->code_len = bs->bitstream_length = 0;
}

// slice_id of the pending partition A, which its partitions B and C must repeat.
static int partition_a_slice_id = -1;

static void start_arithmetic_decoder(DataPartition *dp)
{
  Bitstream *bs = dp->bitstream;
  arideco_begin_decoding(&dp->decoding_engine, bs->streamBuffer, (bs->bit_offset + 7) / 8,
                         &bs->read_pos, img->type);
  dp->decoding_engine.data_length = bs->code_len;
}

// A slice of the picture under way whose first macroblock is already decoded: the network
// delivered it twice (slices in any order and slice groups never cover a macroblock twice).
static int repeats_decoded_macroblocks(void)
{
  if (dec_picture == nullptr || is_new_picture())
    return 0;
  Slice *slice = img->currentSlice;
  int first = slice->start_mb_nr * (img->MbaffFrameFlag ? 2 : 1);
  if (first < 0 || first >= dec_picture->PicSizeInMbs || img->mb_data[first].error_flag != 0)
    return 0;
  fprintf(stderr, "Warning: a slice of the picture with frame_num %d (POC %d) begins at macroblock %d, which is "
          "already decoded: the slice is a repeat, dropped\n", dec_picture->frame_num, dec_picture->poc, first);
  fflush(stderr);
  return 1;
}

// Reads the slice header of partition 0 and makes the slice ready; returns SOP or SOS, or 0
// for a slice of a redundant coded picture, which is skipped.
static int set_up_slice(NalUnit *nalu, int partitioned)
{
  Slice *slice = img->currentSlice;
  read_slice_header_first_part();
  use_parameter_sets(slice->pic_parameter_set_id);
  // Data partitions belong to the Extended profile, which codes CAVLC only.
  if (partitioned && active_pps->entropy_coding_mode_flag) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             "Data partition A of a CABAC slice (picture parameter set %d): data partitions are read in CAVLC "
             "slices only, as no profile has both",
             slice->pic_parameter_set_id);
    report_error_and_exit(error_text, 500);
  }
  read_slice_header_rest();
  finish_sps_activation();
  // Redundant coded pictures repeat parts of the primary one, which is decoded in full; they
  // would only overwrite it.
  if (img->redundant_pic_cnt > 0)
    return 0;
  if (repeats_decoded_macroblocks())
    return 0;
  fmo_init(active_pps, active_sps);
  if (!partitioned)
    select_scaling_lists(active_pps, active_sps);

  int header;
  // Without a picture under way (a parameter set that changed between pictures finished it)
  // the slice begins one.
  if (dec_picture == nullptr || is_new_picture()) {
    begin_picture(img, inp);
    warn_missing_zero_byte_vcl(nalu);
    header = SOP;
  } else {
    header = SOS;
  }
  // After the previous picture is finished, so that it still reaches the output.
  refuse_unsupported_sp_si(active_pps);

  init_lists(img->type, slice->structure);
  reorder_reference_lists(img->type, slice);
  if (slice->structure == FRAME)
    init_mbaff_field_lists();

  img->current_mb_nr = slice->start_mb_nr;
  if (img->MbaffFrameFlag)
    img->current_mb_nr <<= 1;

  if (partitioned) {
    partition_a_slice_id = read_ue("NALU:SLICE_A slice_idr", slice->partArr[0].bitstream);
    // B and C of an earlier slice must not be read as this slice's.
    mark_partition_missing(&slice->partArr[1]);
    mark_partition_missing(&slice->partArr[2]);
  }
  if (active_pps->entropy_coding_mode_flag)
    start_arithmetic_decoder(&slice->partArr[0]);
  return header;
}

// Every NAL unit of the run is read into this one record, allocated with the first unit.
static NalUnit *slice_nal_unit = nullptr;

void release_nal_unit_buffer(void)
{
  free_nalu(slice_nal_unit);
  slice_nal_unit = nullptr;
}

// Pictures begun in this run, and the slice whose macroblocks are being read (-1 when none).
static int pictures_begun = 0;
static int slice_data_in_progress = 0;
// The last picture begun was a top field: its bottom field is timed from its start.
static int top_field_timed = 0;

void reset_picture_loop(void)
{
  pictures_begun = 0;
  slice_data_in_progress = 0;
  top_field_timed = 0;
}

static void drop_pending_partition_a(int *partition_a_header)
{
  if (*partition_a_header != 0)
    printf("Warning: data partition A of slice_id %d without its partition C: dropped (its slice is lost)\n",
           partition_a_slice_id);
  *partition_a_header = 0;
}

// A slice NAL unit cut down to its header byte (or whose bytes are all zero) carries no slice
// header to decode it by; the slice is lost.
static void warn_slice_without_data(const NalUnit *nalu)
{
  fprintf(stderr, "Warning: a NAL unit of type %d (coded slice) of %d bytes holds no slice data: the slice is "
          "lost\n", nalu->nal_unit_type, nalu->len);
  fflush(stderr);
}

int read_new_slice(void)
{
  Slice *slice = img->currentSlice;
  if (slice_nal_unit == nullptr)
    slice_nal_unit = AllocNALU(MAX_CODED_FRAME_SIZE);
  NalUnit *nalu = slice_nal_unit;
  int partition_a_header = 0;   // header result of a pending partition A, 0 when none

  for (;;) {
    int ret = inp->nal_mode == 0 ? GetAnnexbNALU(nalu) : GetRTPNALU(nalu);
    if (ret < 0) {
      printf("Error while getting the NALU in file format %s, exit\n", inp->nal_mode == 0 ? "Annex B" : "RTP");
      // The unit record still holds an earlier unit; it is neither checked nor processed again.
      continue;
    }
    if (ret == 0)
      return EOS;
    warn_missing_zero_byte_non_vcl(nalu);
    nalu_to_rbsp(nalu);
    if (nalu->len == 0)
      continue;
    if (nalu->forbidden_bit)
      printf("Found NALU w/ forbidden_bit set, bit error?  Let's try...\n");

    switch (nalu->nal_unit_type) {
    case NALU_TYPE_SLICE:
    case NALU_TYPE_IDR: {
      // The slice takes the place of a partition A still waiting for its C.
      drop_pending_partition_a(&partition_a_header);
      img->idr_flag = nalu->nal_unit_type == NALU_TYPE_IDR;
      img->nal_reference_idc = nalu->nal_reference_idc;
      img->non_reference = nalu->nal_reference_idc == 0;
      slice->partition_mode = 0;
      slice->max_part_nr = 1;
      slice->error_flag = 0;
      load_partition(&slice->partArr[0], nalu);
      if (slice->partArr[0].bitstream->bitstream_length == 0) {
        warn_slice_without_data(nalu);
        continue;
      }
      int header = set_up_slice(nalu, 0);
      if (header == 0)
        continue;
      return header;
    }
    case NALU_TYPE_DPA:
      drop_pending_partition_a(&partition_a_header);
      img->idr_flag = 0;
      img->nal_reference_idc = nalu->nal_reference_idc;
      img->non_reference = nalu->nal_reference_idc == 0;
      slice->partition_mode = 1;
      slice->max_part_nr = 3;
      slice->error_flag = 0;
      load_partition(&slice->partArr[0], nalu);
      if (slice->partArr[0].bitstream->bitstream_length == 0) {
        warn_slice_without_data(nalu);
        continue;
      }
      partition_a_header = set_up_slice(nalu, 1);
      // Should its partition C never come, the next slice of the same picture must still be
      // seen as one: the values of this slice stand for the picture begun.
      if (partition_a_header != 0)
        save_previous_slice_fields();
      break;
    case NALU_TYPE_DPB:
    case NALU_TYPE_DPC: {
      const char name = nalu->nal_unit_type == NALU_TYPE_DPB ? 'B' : 'C';
      // Without a partition A before it the unit has no slice to belong to.
      if (partition_a_header == 0) {
        printf("Warning: data partition %c without its partition A: dropped (its slice is lost)\n", name);
        break;
      }
      int k = nalu->nal_unit_type == NALU_TYPE_DPB ? 1 : 2;
      DataPartition *dp = &slice->partArr[k];
      load_partition(dp, nalu);
      if (dp->bitstream->bitstream_length > 0) {
        int slice_id = read_ue(k == 1 ? "NALU:SLICE_B slice_idr" : "NALU:SLICE_C slice_idr", dp->bitstream);
        // A partition of another slice (this slice's own B or C and the next slice's A were
        // lost) would be decoded with the wrong macroblocks.
        if (slice_id != partition_a_slice_id) {
          printf("Warning: data partition %c of slice_id %d follows partition A of slice_id %d: dropped\n",
                 name, slice_id, partition_a_slice_id);
          mark_partition_missing(dp);
          break;
        }
        if (active_pps->redundant_pic_cnt_present_flag)
          (void)read_ue(k == 1 ? "NALU:SLICE_B redudand_pic_cnt" : "NALU:SLICE_C redudand_pic_cnt",
                        dp->bitstream);
        if (active_pps->entropy_coding_mode_flag)
          start_arithmetic_decoder(dp);
      } else {
        mark_partition_missing(dp);
      }
      if (k == 2) {
        // A picture finished since its A came (a buffering period SEI that activated another
        // SPS) has no place for the slice any more.
        if (dec_picture == nullptr) {
          drop_pending_partition_a(&partition_a_header);
          break;
        }
        return partition_a_header;
      }
      break;
    }
    case NALU_TYPE_SEI:
      printf("read_new_slice: Found NALU_TYPE_SEI, len %d\n", nalu->len);
      parse_sei_rbsp(nalu->buf, nalu->len, img);
      break;
    case NALU_TYPE_SPS:
      process_sps_nalu(nalu);
      break;
    case NALU_TYPE_PPS:
      process_pps_nalu(nalu);
      break;
    case NALU_TYPE_AUD:
    case NALU_TYPE_EOSEQ:
    case NALU_TYPE_EOSTREAM:
      break;
    case NALU_TYPE_FILL:
      printf("read_new_slice: Found NALU_TYPE_FILL, len %d\n", nalu->len);
      printf("Skipping these filling bits, proceeding w/ next NALU\n");
      break;
    default:
      printf("Found NALU type %d, len %d undefined, ignore NALU, moving on\n", nalu->nal_unit_type, nalu->len);
      break;
    }
  }
}

int decode_next_picture(ImageState *img, DecoderOptions *inp, SnrRecord *)
{
  img->current_slice_nr = 0;
  img->current_mb_nr = -4711;
  img->decoded_mb_count = 0;
  for (;;) {
    int header = read_new_slice();
    if (header == EOS) {
      finish_picture();
      if (pictures_begun == 0)
        report_error_and_exit("No picture decoded: the bitstream holds no coded slice", 500);
      return 1;
    }
    decode_slice_data(img, inp, header);
    img->current_slice_nr++;
  }
}

void reorder_reference_lists(int currSliceType, Slice *currSlice)
{
  if (currSliceType != I_SLICE && currSliceType != SI_SLICE) {
    if (currSlice->ref_pic_list_reordering_flag_l0)
      reorder_ref_pic_list(listX[0], &listXsize[0], img->num_ref_idx_active[0] - 1,
                           currSlice->remapping_of_pic_nums_idc_l0, currSlice->abs_diff_pic_num_minus1_l0,
                           currSlice->long_term_pic_idx_l0);
    // After lost pictures an entry may name a picture that never came: it is stood in for.
    if (dpb.pictures_lost)
      fill_lost_list_entries(0);
    if (listX[0][img->num_ref_idx_active[0] - 1] == nullptr)
      report_error_and_exit("RefPicList0[ num_ref_idx_l0_active_minus1 ] is equal to 'no reference picture', "
                            "invalid bitstream", 500);
    listXsize[0] = img->num_ref_idx_active[0];
  }
  if (currSliceType == B_SLICE) {
    if (currSlice->ref_pic_list_reordering_flag_l1)
      reorder_ref_pic_list(listX[1], &listXsize[1], img->num_ref_idx_active[1] - 1,
                           currSlice->remapping_of_pic_nums_idc_l1, currSlice->abs_diff_pic_num_minus1_l1,
                           currSlice->long_term_pic_idx_l1);
    if (dpb.pictures_lost)
      fill_lost_list_entries(1);
    if (listX[1][img->num_ref_idx_active[1] - 1] == nullptr)
      report_error_and_exit("RefPicList1[ num_ref_idx_l1_active_minus1 ] is equal to 'no reference picture', "
                            "invalid bitstream", 500);
    listXsize[1] = img->num_ref_idx_active[1];
  }
  free_ref_pic_list_reordering_buffer(currSlice);
}

void decode_slice_data(ImageState *img, DecoderOptions *inp, int header)
{
  if (active_pps->entropy_coding_mode_flag) {
    init_slice_contexts(img);
    cabac_reset_last_dquant();
  }
  if ((active_pps->weighted_bipred_idc > 0 && img->type == B_SLICE) ||
      (active_pps->weighted_pred_flag && img->type != I_SLICE))
    build_weight_tables(img);
  if ((header == SOP || header == SOS) && img->currentSlice->error_flag == 0)
    decode_slice_macroblocks(img, inp);
}

void record_slice_reference_ids(void)
{
  int s = img->current_slice_nr;
  int lists = (!active_sps->frame_mbs_only_flag && img->structure == FRAME) ? 6 : 2;
  for (int list = 0; list < lists; list++) {
    for (int i = 0; i < listXsize[list]; i++) {
      StorablePicture *p = listX[list][i];
      if (p == nullptr)
        continue;
      dec_picture->ref_pic_num[s][list][i] = 2 * (int64)p->poc + (p->structure == BOTTOM_FIELD ? 1 : 0);
      dec_picture->frame_ref_pic_num[s][list][i] = 2 * (int64)p->frame_poc;
      dec_picture->top_ref_pic_num[s][list][i] = 2 * (int64)p->top_poc;
      dec_picture->bottom_ref_pic_num[s][list][i] = 2 * (int64)p->bottom_poc + 1;
    }
  }
}

// The slice's data ended inside macroblock mb_nr (-1: in the end-of-slice flag after the last
// macroblock read): what it would have carried is concealed with the picture.
static void warn_slice_cut_short(int mb_nr)
{
  Slice *slice = img->currentSlice;
  fprintf(stderr, "Warning: slice %d (first macroblock %d) of the picture with frame_num %d (POC %d) is cut short: "
          "its data end ", img->current_slice_nr, slice->start_mb_nr, dec_picture->frame_num, dec_picture->poc);
  if (mb_nr >= 0)
    fprintf(stderr, "inside macroblock %d, which is concealed with the rest of the slice\n", mb_nr);
  else
    fprintf(stderr, "before its end of slice flag; the macroblocks after it are concealed\n");
  fflush(stderr);
}

void decode_slice_macroblocks(ImageState *img, DecoderOptions *inp)
{
  img->skip_run = -1;
  // Every slice of a picture holds at least one macroblock of its own; more slices than
  // macroblocks can only come from a broken stream.
  if (img->current_slice_nr >= dec_picture->PicSizeInMbs) {
    snprintf(error_text, ERROR_TEXT_SIZE, "slice %d of a picture of %d macroblocks: more slices than macroblocks",
             img->current_slice_nr, dec_picture->PicSizeInMbs);
    report_error_and_exit(error_text, 500);
  }
  reserve_slice_reference_ids(dec_picture, img->current_slice_nr + 1);
  record_slice_reference_ids();
  if (img->type == B_SLICE)
    compute_colocated(Co_located, listX);

  const size_t slice = (size_t)img->current_slice_nr;
  if (slice_is_b.size() <= slice)
    slice_is_b.resize(slice + 1);
  slice_is_b[slice] = img->type == B_SLICE;

  int end_of_slice = 0;
  slice_data_in_progress = 1;
  while (!end_of_slice) {
    const int n = img->current_mb_nr;
    if (!motion_recorded_per_mb && n >= 0 && (size_t)n < mb_read_whole.size() && mb_read_whole[(size_t)n]) {
      record_picture_motion(img);
      motion_recorded_per_mb = 1;
    }
    begin_macroblock(img, inp, img->current_mb_nr);
    if (!read_macroblock_within_data(img, inp, read_macroblock)) {
      note_mb_read_whole(img->current_mb_nr, 0);
      warn_slice_cut_short(img->current_mb_nr);
      break;
    }
    note_mb_read_whole(img->current_mb_nr, 1);
    decode_macroblock(img, inp);
    if (img->MbaffFrameFlag && dec_picture->mb_field[img->current_mb_nr]) {
      img->num_ref_idx_active[0] >>= 1;
      img->num_ref_idx_active[1] >>= 1;
    }
    if (motion_recorded_per_mb)
      ercRecordMbMotion(img, inp);
    last_decoded_mb = img->current_mb_nr;
    deblock_behind_macroblock(img, dec_picture, img->current_mb_nr);
    int eos_bit = (!img->MbaffFrameFlag || img->current_mb_nr % 2 == 1);
    end_of_slice = end_macroblock(img, inp, eos_bit);
    // The end of a CABAC slice is itself coded: one read from past the data is no end.
    if (end_of_slice && slice_data_exhausted(0))
      warn_slice_cut_short(-1);
  }
  slice_data_in_progress = 0;
  save_previous_slice_fields();
}

// ------------------------------------------------------------------------------------------
// Picture begin and finish

static void wall_clock(long *seconds, int *milliseconds)
{
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  *seconds = (long)now.tv_sec;
  *milliseconds = (int)(now.tv_nsec / 1000000);
}

// Reference pictures were lost (the stream allows no gaps in frame_num): named here, then
// stood in for by frames that are never written.
static void warn_lost_frames(const ImageState *img)
{
  const int max = img->MaxFrameNum;
  const int first = (int)((((long long)img->last_frame_num + 1) % max + max) % max);
  const int count = (img->frame_num - first + max) % max;
  const int last = (img->frame_num - 1 + max) % max;
  if (count == 1)
    fprintf(stderr, "Warning: a reference picture was lost: no picture came with frame_num %d", first);
  else
    fprintf(stderr, "Warning: %d reference pictures were lost: no picture came with frame_num %d to %d", count,
            first, last);
  fprintf(stderr, " (before the picture with frame_num %d); the last reference picture received stands in for "
                  "%s\n", img->frame_num, count == 1 ? "it" : "them");
}

// The picture being decoded, when it came without zeroed motion records (the macroblocks whose
// records were written are noted while it is decoded).
static StorablePicture *records_picture = nullptr;

void begin_picture(ImageState *img, DecoderOptions *)
{
  if (dec_picture != nullptr)
    finish_picture();

  // last_frame_num is the frame_num of the last reference picture: a non-reference picture
  // takes the next value without using it up.
  int lost_across_zero = 0;
  if (img->frame_num != img->last_frame_num &&
      img->frame_num != (img->last_frame_num + 1) % img->MaxFrameNum) {
    if (active_sps->gaps_in_frame_num_value_allowed_flag) {
      fill_frame_num_gap(img);
    } else {
      warn_lost_frames(img);
      lost_across_zero = img->frame_num <= img->last_frame_num;
      conceal_lost_frames(img);
    }
  }
  if (img->nal_reference_idc != 0)
    img->last_frame_num = img->frame_num;
  img->decoded_mb_count = 0;
  lost_refs_begin_picture();
  note_lost_second_field(img);

  compute_picture_order_count(img);
  const int poc = img->structure == TOP_FIELD ? img->toppoc
                  : img->structure == BOTTOM_FIELD ? img->bottompoc
                                                   : img->framepoc;
  if (lost_across_zero)
    restart_output_after_lost_idr(poc);
  restart_output_after_lost_order(poc);

  // A bottom field is timed from its top field; one without a top field before it (a lost or
  // damaged top field) from its own start.
  if (img->structure == FRAME || img->structure == TOP_FIELD || !top_field_timed)
    wall_clock(&img->picture_start_time, &img->picture_start_ms);
  top_field_timed = img->structure == TOP_FIELD;

  // Reconstruction writes every sample of a decoded macroblock, and concealment every sample of
  // a lost one; reading a macroblock's type writes its motion records. The samples of lost
  // macroblocks and the records of macroblocks never read are zeroed when the picture is
  // finished. MBAFF frames are not concealed: they show what decoding left, so they start from
  // zeros.
  dec_picture = alloc_picture_to_decode(img->structure, img->width, img->height, img->width_cr, img->height_cr,
                                        img->MbaffFrameFlag);
  forget_motion_records_written(img->PicSizeInMbs);
  records_picture = img->MbaffFrameFlag ? nullptr : dec_picture;
  pictures_begun++;
  begin_deblocking(dec_picture);
  dec_picture->top_poc = img->toppoc;
  dec_picture->bottom_poc = img->bottompoc;
  dec_picture->frame_poc = img->framepoc;
  dec_picture->qp = img->qp;
  dec_picture->slice_qp_delta = img->currentSlice->slice_qp_delta;
  dec_picture->chroma_qp_index_offset = active_pps->chroma_qp_index_offset;
  dec_picture->second_chroma_qp_index_offset = active_pps->second_chroma_qp_index_offset;

  errorVar = ercReset(errorVar, img->PicSizeInMbs, img->PicSizeInMbs);
  lost_elements_clear();
  erc_mean_motion = 0;
  motion_recorded_per_mb = 0;
  last_decoded_mb = -1;

  switch (img->structure) {
  case TOP_FIELD:
    dec_picture->poc = img->toppoc;
    img->number *= 2;
    break;
  case BOTTOM_FIELD:
    dec_picture->poc = img->bottompoc;
    img->number = img->number * 2 + 1;
    break;
  case FRAME:
    dec_picture->poc = img->framepoc;
    break;
  default:
    report_error_and_exit("img->structure not initialized", 235);
  }

  img->current_slice_nr = 0;
  // A picture type that no slice type names is lost: the picture is decoded as P.
  if (img->type > SI_SLICE)
    lost_element_mark(SE_PTYPE);
  if (lost_element_is_lost(SE_PTYPE))
    img->type = P_SLICE;

  // (the count in a local: the stores may alias img's fields as far as the compiler knows)
  const int mbs = img->PicSizeInMbs;
  mark_nonzero_counts_unknown(img->nonzero_counts, mbs, 4 + img->num_blk8x8_uv);
  if (active_pps->constrained_intra_pred_flag) {
    int *intra = img->intra_block;
    for (int mb = 0; mb < mbs; mb++)
      intra[mb] = 1;
  }
  Macroblock *mb_data = img->mb_data;
  for (int mb = 0; mb < mbs; mb++) {
    mb_data[mb].slice_nr = -1;
    mb_data[mb].error_flag = 1;
  }
  mb_read_whole.assign((size_t)mbs, 0);
  img->mb_x = img->mb_y = 0;
  img->block_x = img->block_y = 0;
  img->pix_x = img->pix_y = 0;
  img->chroma_pix_x = img->chroma_pix_y = 0;

  dec_picture->slice_type = img->type;
  dec_picture->used_for_reference = img->nal_reference_idc != 0;
  dec_picture->idr_flag = img->idr_flag;
  dec_picture->no_output_of_prior_pics_flag = img->no_output_of_prior_pics_flag;
  dec_picture->long_term_reference_flag = img->long_term_reference_flag;
  dec_picture->adaptive_ref_pic_buffering_flag = img->adaptive_ref_pic_buffering_flag;
  dec_picture->dec_ref_pic_marking_buffer = img->dec_ref_pic_marking_buffer;
  img->dec_ref_pic_marking_buffer = nullptr;
  dec_picture->MbaffFrameFlag = img->MbaffFrameFlag;
  dec_picture->PicWidthInMbs = img->PicWidthInMbs;
  dec_picture->pic_num = img->frame_num;
  dec_picture->frame_num = img->frame_num;
  dec_picture->coded_frame = img->structure == FRAME;
  dec_picture->chroma_format_idc = active_sps->chroma_format_idc;
  dec_picture->frame_mbs_only_flag = active_sps->frame_mbs_only_flag;
  dec_picture->frame_cropping_flag = active_sps->frame_cropping_flag;
  if (dec_picture->frame_cropping_flag) {
    dec_picture->frame_cropping_rect_left_offset = active_sps->frame_cropping_rect_left_offset;
    dec_picture->frame_cropping_rect_right_offset = active_sps->frame_cropping_rect_right_offset;
    dec_picture->frame_cropping_rect_top_offset = active_sps->frame_cropping_rect_top_offset;
    dec_picture->frame_cropping_rect_bottom_offset = active_sps->frame_cropping_rect_bottom_offset;
  }
}

void interleave_mbaff_field_pairs(void)
{
  StorablePicture *p = dec_picture;
  imgpel tmp[32][16];
  for (int mb = 0; mb < p->PicSizeInMbs; mb += 2) {
    if (!p->mb_field[mb])
      continue;
    int x0 = 16 * ((mb / 2) % p->PicWidthInMbs);
    int y0 = 32 * ((mb / 2) / p->PicWidthInMbs);
    for (int plane = 0; plane < 3; plane++) {
      imgpel **img_plane;
      int w, h, x, y;
      if (plane == 0) {
        img_plane = p->imgY;
        w = 16, h = 32, x = x0, y = y0;
      } else {
        if (p->chroma_format_idc == YUV400)
          break;
        img_plane = p->imgUV[plane - 1];
        w = img->mb_cr_size_x;
        h = 2 * img->mb_cr_size_y;
        x = x0 / (16 / img->mb_cr_size_x);
        y = y0 / (16 / img->mb_cr_size_y);
      }
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
          tmp[r][c] = img_plane[y + r][x + c];
      for (int r = 0; r < h / 2; r++)
        for (int c = 0; c < w; c++) {
          img_plane[y + 2 * r][x + c] = tmp[r][c];
          img_plane[y + 2 * r + 1][x + c] = tmp[h / 2 + r][c];
        }
    }
  }
}

void conceal_lost_macroblocks(void)
{
  StorablePicture *p = dec_picture;
  int count = p->PicSizeInMbs;
  Macroblock *mbs = img->mb_data;
  int segment = 0;
  ercBeginSegment(0, segment, errorVar);
  for (int i = 1; i < count; i++) {
    if (mbs[i].error_flag != mbs[i - 1].error_flag) {
      ercEndSegment(i - 1, segment, errorVar);
      if (mbs[i - 1].error_flag)
        ercFlagSegmentLost(p->size_x, errorVar);
      else
        ercFlagSegmentReceived(p->size_x, errorVar);
      segment++;
      ercBeginSegment(i, segment, errorVar);
    }
  }
  ercEndSegment(count - 1, segment, errorVar);
  if (mbs[count - 1].error_flag)
    ercFlagSegmentLost(p->size_x, errorVar);
  else
    ercFlagSegmentReceived(p->size_x, errorVar);

  erc_mean_motion = (int)((unsigned)erc_mean_motion / (unsigned)count);

  ErcPlanes planes;
  planes.y_plane = p->imgY;
  planes.u_plane = p->chroma_format_idc != YUV400 ? p->imgUV[0] : nullptr;
  planes.v_plane = p->chroma_format_idc != YUV400 ? p->imgUV[1] : nullptr;
  if (p->slice_type == I_SLICE || p->slice_type == SI_SLICE)
    ercConcealIntraFrame(&planes, p->size_x, p->size_y, errorVar);
  else
    ercConcealInterFrame(&planes, erc_object_list, p->size_x, p->size_y, errorVar, p->chroma_format_idc);
}

static const char *const yuv_format_text[4] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};

void finish_picture(void)
{
  if (dec_picture == nullptr)
    return;

  // Macroblocks that no slice brought (slices lost, or data that ended early) are named.
  int lost = 0;
  const int unset_records =
      records_picture == dec_picture && motion_records_noted() == dec_picture->PicSizeInMbs;
  records_picture = nullptr;
  for (int mb = 0; mb < dec_picture->PicSizeInMbs; mb++) {
    const int mb_x = mb % dec_picture->PicWidthInMbs, mb_y = mb / dec_picture->PicWidthInMbs;
    if (unset_records && !motion_records_written(mb))
      zero_macroblock_motion(dec_picture, mb_x, mb_y);
    if (img->mb_data[mb].error_flag == 0)
      continue;
    lost++;
    if (!dec_picture->MbaffFrameFlag)
      zero_macroblock_samples(dec_picture, mb_x, mb_y);
  }
  if (lost > 0)
    printf("Warning: %d of %d macroblocks of the picture with frame_num %d (POC %d) were not decoded%s\n", lost,
           dec_picture->PicSizeInMbs, dec_picture->frame_num, dec_picture->poc,
           dec_picture->MbaffFrameFlag ? " (an MBAFF frame is not concealed)" : ": they are concealed");

  if (lost > 0 && !motion_recorded_per_mb && !dec_picture->MbaffFrameFlag)
    record_picture_motion(img);
  deblock_picture(img, dec_picture);
  if (dec_picture->MbaffFrameFlag)
    interleave_mbaff_field_pairs();
  else
    conceal_lost_macroblocks();

  int structure = dec_picture->structure;
  int slice_type = dec_picture->slice_type;
  int frame_poc = dec_picture->frame_poc;
  int used_for_reference = dec_picture->used_for_reference;
  int qp = dec_picture->qp;
  int pic_num = dec_picture->pic_num;
  int chroma_format_idc = dec_picture->chroma_format_idc;

  StorablePicture *p = dec_picture;
  dec_picture = nullptr;
  store_picture_in_dpb(p);

  if (img->previous_pic_had_mmco5)
    img->last_frame_num = 0;

  if (structure == TOP_FIELD || structure == BOTTOM_FIELD)
    img->number /= 2;

  if (structure == FRAME || structure == BOTTOM_FIELD) {
    wall_clock(&img->picture_end_time, &img->picture_end_ms);
    long long elapsed = (img->picture_end_time * 1000LL + img->picture_end_ms) -
                        (img->picture_start_time * 1000LL + img->picture_start_ms);
    int ms = elapsed < 0 ? 0 : elapsed > INT_MAX ? INT_MAX : (int)elapsed;
    total_decode_ms = total_decode_ms > INT_MAX - ms ? INT_MAX : total_decode_ms + ms;

    const char *kind;
    switch (slice_type) {
    case I_SLICE: kind = "(I) "; break;
    case P_SLICE: kind = "(P) "; break;
    case SP_SLICE: kind = "(SP)"; break;
    case SI_SLICE: kind = "(SI)"; break;
    default: kind = used_for_reference ? "(RB)" : "(B) "; break;
    }
    printf("%04d%s %8d %5d %5d %7.4f %7.4f %7.4f  %s %5d\n", snr_frame_number, kind, frame_poc, pic_num, qp,
           snr->snr_y, snr->snr_u, snr->snr_v, yuv_format_text[chroma_format_idc & 3], ms);
    fflush(stdout);

    if (slice_type == I_SLICE || slice_type == SI_SLICE || slice_type == P_SLICE || used_for_reference)
      img->number++;
    else
      nonref_b_count++;
    snr->frame_count++;
  }
  img->current_mb_nr = -4712;
  img->current_slice_nr = 0;
}

// How far the reader of a partition got: past the end of its data (the stop bit included), or not.
static int partition_read_past_end(const DataPartition *dp, int cabac)
{
  const Bitstream *bs = dp->bitstream;
  if (bs->error_flag)
    return 0;
  if (cabac)
    return dp->decoding_engine.code_length != nullptr && *dp->decoding_engine.code_length >= dp->decoding_engine.data_length;
  if (bs->bitstream_length <= 0)
    return 0;
  int last = bs->streamBuffer[bs->bitstream_length - 1];
  int trailing = 0;
  while (trailing < 7 && ((last >> trailing) & 1) == 0)
    trailing++;
  int stop_bit = 8 * bs->bitstream_length - 1 - trailing;
  return bs->bit_offset >= stop_bit;
}

void finish_interrupted_picture(void)
{
  if (dec_picture == nullptr)
    return;
  if (slice_data_in_progress) {
    slice_data_in_progress = 0;
    Slice *slice = img->currentSlice;
    int cabac = active_pps != nullptr && active_pps->entropy_coding_mode_flag;
    int cut = 0;
    for (int k = 0; k < (slice->partition_mode ? 3 : 1); k++)
      cut |= partition_read_past_end(&slice->partArr[k], cabac);
    fprintf(stderr, "The error lies in the data of slice %d (first macroblock %d) of the picture with frame_num %d "
            "and POC %d, at macroblock %d: the slice is %s; the pictures decoded before it are written\n",
            img->current_slice_nr, slice->start_mb_nr, dec_picture->frame_num, dec_picture->poc, img->current_mb_nr,
            cut ? "cut short (its data end before the slice does)" : "damaged");
    // The most common cause with streams of other encoders: the one place where this
    // decoder's CABAC syntax is its own.
    if (cabac && active_pps->transform_8x8_mode_flag)
      fprintf(stderr, "In CABAC slices with the 8x8 transform this decoder reads a coded_block_flag for 8x8 luma "
              "blocks, which streams of other encoders do not carry: such a stream does not decode here\n");
    // The macroblock under way is lost, whatever of it was read. One that was decoded in full
    // still counts in the mean motion.
    if (img->current_mb_nr >= 0 && img->current_mb_nr < dec_picture->PicSizeInMbs) {
      if (!motion_recorded_per_mb && img->current_mb_nr == last_decoded_mb &&
          img->mb_data[img->current_mb_nr].error_flag == 0)
        record_mb_motion(img, img->current_mb_nr, img->type == B_SLICE);
      img->mb_data[img->current_mb_nr].error_flag = 1;
      note_mb_read_whole(img->current_mb_nr, 0);
    }
  }
  // Only a store that has been set up can take the picture.
  if (!dpb.init_done || img->mb_data == nullptr)
    return;
  int decoded = 0;
  for (int mb = 0; mb < dec_picture->PicSizeInMbs && !decoded; mb++)
    decoded = img->mb_data[mb].error_flag == 0;
  if (decoded)
    finish_picture();
}

void ercRecordMbMotion(ImageState *img, DecoderOptions *)
{
  record_mb_motion(img, img->current_mb_nr, img->type == B_SLICE);
}

static void record_picture_motion(ImageState *img)
{
  const int count = dec_picture->PicSizeInMbs;
  for (int n = 0; n < count; n++) {
    const Macroblock *mb = &img->mb_data[n];
    if (mb->error_flag != 0)
      continue;
    const size_t s = (size_t)mb->slice_nr;
    record_mb_motion(img, n, s < slice_is_b.size() && slice_is_b[s]);
  }
}

static void record_mb_motion(ImageState *img, int mb_nr, int b_slice)
{
  if (erc_object_list == nullptr)
    return;
  Macroblock *mb = &img->mb_data[mb_nr];
  int width_in_mbs = dec_picture->size_x / 16;
  int r = mb_nr / width_in_mbs;
  int c = mb_nr % width_in_mbs;
  for (int b = 0; b < 4; b++) {
    ErcObject *o = &erc_object_list[4 * mb_nr + b];
    int y = 4 * r + 2 * (b / 2);
    int x = 4 * c + 2 * (b % 2);
    int mode = mb->part8x8_mode[b];
    int intra = mb->mb_type == 10 || mode == 11 || mode == 13;
    int list = 0;
    int average = 1;
    if (b_slice) {
      o->region_mode = mb->mb_type == 10 ? 2 : (mode == 11 || mode == 13) ? 6 : 5;
      if (!intra)
        list = dec_picture->ref_idx[0][y][x] < 0 ? 1 : 0;
    } else {
      o->region_mode = mb->mb_type == 10 ? 2 : (mode == 11 || mode == 13) ? 6 : mode == 0 ? 0 : mode == 1 ? 1 : 5;
      intra = intra || mode == 0;
      average = mode >= 5 && mode <= 7;
    }
    if (intra || dec_picture->ref_idx[list][y][x] < 0) {
      o->mv[0] = o->mv[1] = o->mv[2] = 0;
      continue;
    }
    int mvx, mvy;
    if (average) {
      int sx = 0, sy = 0;
      for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) {
          sx += block_mv(dec_picture->mv, list, y + j, x + i)[0];
          sy += block_mv(dec_picture->mv, list, y + j, x + i)[1];
        }
      mvx = (sx + 2) / 4;
      mvy = (sy + 2) / 4;
    } else {
      mvx = block_mv(dec_picture->mv, list, y, x)[0];
      mvy = block_mv(dec_picture->mv, list, y, x)[1];
    }
    o->mv[0] = mvx;
    o->mv[1] = mvy;
    o->mv[2] = dec_picture->ref_idx[list][y][x];
    // Damaged streams may carry huge vectors over many macroblocks: the sum stops at INT_MAX.
    int add = abs(mvx) + abs(mvy);
    erc_mean_motion = erc_mean_motion > INT_MAX - add ? INT_MAX : erc_mean_motion + add;
  }
}
