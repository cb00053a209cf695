#include "slice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "cabac.h"
#include "image.h"
#include "global.h"
#include "mbuffer.h"
#include "parset.h"
#include "vlc.h"
#include "wp_estimation.h"

static int slice_never_too_big(int /*bits_slice*/)
{
  return 0;
}

int slice_stream_buffer_size(void)
{
  return img->FrameSizeInMbs * (256 * img->bitdepth_luma + 512 * img->bitdepth_chroma + 128) + 500;
}

Slice *malloc_slice(void)
{
  Slice *slice = (Slice *)calloc(1, sizeof(Slice));
  if (slice == NULL)
    exit_out_of_memory("malloc_slice: slice structure");

  if (input->SymbolMode == 1) {
    slice->mot_ctx = create_contexts_MotionInfo();
    slice->tex_ctx = create_contexts_TextureInfo();
  }

  int idr = img->currentPicture != NULL && img->currentPicture->idr_flag;
  int partitioned = input->PartitionMode == 1 && !idr;
  slice->max_part_nr = partitioned ? 3 : 1;
  syntax_element_partition[0] = syntax_element_partition_plain;
  syntax_element_partition[1] = partitioned ? syntax_element_partition_split
                                            : syntax_element_partition_plain;

  slice->num_mb = 0;
  slice->partArr = (DataPartition *)calloc(slice->max_part_nr, sizeof(DataPartition));
  if (slice->partArr == NULL)
    exit_out_of_memory("malloc_slice: partArr");
  int buffer_size = slice_stream_buffer_size();
  for (int i = 0; i < slice->max_part_nr; i++) {
    DataPartition *dp = &slice->partArr[i];
    dp->bitstream = (Bitstream *)calloc(1, sizeof(Bitstream));
    if (dp->bitstream == NULL)
      exit_out_of_memory("malloc_slice: Bitstream");
    dp->bitstream->streamBuffer = (byte *)calloc(buffer_size, 1);
    if (dp->bitstream->streamBuffer == NULL)
      exit_out_of_memory("malloc_slice: StreamBuffer");
  }
  return slice;
}

void free_slice(Slice *slice)
{
  if (slice == NULL)
    return;
  if (slice->partArr != NULL) {
    for (int i = 0; i < slice->max_part_nr; i++) {
      Bitstream *bs = slice->partArr[i].bitstream;
      if (bs != NULL) {
        free(bs->streamBuffer);
        free(bs);
      }
    }
    free(slice->partArr);
  }
  release_contexts_MotionInfo(slice->mot_ctx);
  release_contexts_TextureInfo(slice->tex_ctx);
  // The reordering command arrays belong to the slice once made.
  free(slice->remapping_of_pic_nums_idc_l0);
  free(slice->abs_diff_pic_num_minus1_l0);
  free(slice->long_term_pic_idx_l0);
  free(slice->remapping_of_pic_nums_idc_l1);
  free(slice->abs_diff_pic_num_minus1_l1);
  free(slice->long_term_pic_idx_l1);
  free(slice);
}

void free_picture_slices(Picture *picture)
{
  if (picture == NULL)
    return;
  for (int i = 0; i < picture->slice_capacity; i++)
    free_slice(picture->slices[i]);
  free(picture->slices);
  picture->slices = NULL;
  picture->slice_capacity = 0;
}

Picture *malloc_picture(void)
{
  Picture *picture = (Picture *)calloc(1, sizeof(Picture));
  if (picture == nullptr)
    exit_out_of_memory("malloc_picture: Picture structure");
  return picture;
}

void free_picture(Picture *picture)
{
  if (picture == nullptr)
    return;
  free_picture_slices(picture);
  free(picture);
}

// A picture may be cut into as many slices as it has macroblocks; the room doubles as needed.
static void make_room_for_slice(Picture *picture, int slices)
{
  if (slices <= picture->slice_capacity)
    return;
  const int room = slices > 2 * picture->slice_capacity ? slices : 2 * picture->slice_capacity;
  Slice **grown = (Slice **)calloc((size_t)room, sizeof(Slice *));
  if (grown == NULL)
    exit_out_of_memory("prepare_slice: picture->slices");
  if (picture->slices != NULL)
    memcpy(grown, picture->slices, (size_t)picture->slice_capacity * sizeof(Slice *));
  free(picture->slices);
  picture->slices = grown;
  picture->slice_capacity = room;
}

void reset_reordering_flags(void)
{
  img->currentSlice->ref_pic_list_reordering_flag_l0 = 0;
  img->currentSlice->ref_pic_list_reordering_flag_l1 = 0;
}

void poc_based_ref_management(int current_pic_num)
{
  if (img->dec_ref_pic_marking_buffer != NULL)
    return;
  if (dpb.ref_frames_in_buffer + dpb.ltref_frames_in_buffer == 0)
    return;
  int min_poc = 0, frame_num = 0, found = 0;
  for (unsigned i = 0; i < dpb.used_size; i++) {
    FrameStore *fs = dpb.fs[i];
    if (fs->is_reference && !fs->is_long_term && (!found || fs->poc < min_poc)) {
      min_poc = fs->poc;
      frame_num = fs->frame_num;
      found = 1;
    }
  }
  // Only long-term frames: there is no short-term frame to unmark.
  if (!found)
    return;
  MmcoCommand *end = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
  if (end == NULL)
    exit_out_of_memory("poc_based_ref_management: tmp_drpm");
  end->memory_management_control_operation = 0;
  end->next = NULL;
  MmcoCommand *unmark = (MmcoCommand *)calloc(1, sizeof(MmcoCommand));
  if (unmark == NULL)
    exit_out_of_memory("poc_based_ref_management: tmp_drpm2");
  unmark->memory_management_control_operation = 1;
  // The distance in picture numbers counts across a frame_num wrap (the stored frame's picture
  // number is then negative), so it is never below 0.
  const int max_frame_num = 1 << (log2_max_frame_num_minus4 + 4);
  unmark->difference_of_pic_nums_minus1 =
      ((current_pic_num - frame_num) % max_frame_num + max_frame_num) % max_frame_num - 1;
  unmark->next = end;
  img->dec_ref_pic_marking_buffer = unmark;
}

void prepare_slice(int first_mb)
{
  Picture *picture = img->currentPicture;
  img->current_mb_nr = first_mb;

  picture->slice_count++;
  make_room_for_slice(picture, picture->slice_count);

  Slice *slice = malloc_slice();
  picture->slices[picture->slice_count - 1] = slice;
  img->currentSlice = slice;
  slice->picture_id = img->display_number % 256;
  slice->qp = img->qp;
  slice->start_mb_nr = first_mb;
  slice->slice_too_big = slice_never_too_big;

  for (int i = 0; i < slice->max_part_nr; i++) {
    DataPartition *dp = &slice->partArr[i];
    dp->write_element = input->SymbolMode == 0 ? uvlc_write_syntax_element : cabac_write_syntax_element;
    dp->bitstream->bits_to_go = 8;
    dp->bitstream->byte_count = 0;
    dp->bitstream->pending_byte = 0;
  }

  // The lists are built up to the sizes the picture parameter set announces; the active sizes
  // then follow the lists as built.
  img->num_ref_idx_active[0] = active_pps->num_ref_idx_l0_active_minus1 + 1;
  img->num_ref_idx_active[1] = active_pps->num_ref_idx_l1_active_minus1 + 1;
  init_lists(img->type, img->structure);
  img->num_ref_idx_active[0] = listXsize[0];
  img->num_ref_idx_active[1] = listXsize[1];

  // Configured list size limits; a field counts its references twice.
  int fields = img->structure == FRAME ? 1 : 2;
  if ((img->type == P_SLICE || img->type == SP_SLICE) && input->PList0References) {
    int m = input->PList0References * fields;
    if (img->num_ref_idx_active[0] > m)
      img->num_ref_idx_active[0] = m;
    if (listXsize[0] > m)
      listXsize[0] = m;
  }
  if (img->type == B_SLICE) {
    if (input->BList0References) {
      int m = input->BList0References * fields;
      if (img->num_ref_idx_active[0] > m)
        img->num_ref_idx_active[0] = m;
      if (listXsize[0] > m)
        listXsize[0] = m;
    }
    if (input->BList1References) {
      int m = input->BList1References * fields;
      if (img->num_ref_idx_active[1] > m)
        img->num_ref_idx_active[1] = m;
      if (listXsize[1] > m)
        listXsize[1] = m;
    }
  }

  // An IDR picture empties the store by itself and carries no marking commands.
  if (img->nal_reference_idc && !img->currentPicture->idr_flag && input->PyramidCoding &&
      input->PocMemoryManagement && dpb.ref_frames_in_buffer == (unsigned)active_sps->num_ref_frames)
    poc_based_ref_management(img->frame_num);

  reset_reordering_flags();

  // The open GOP below cuts the P list at the first picture before the I picture, so the list
  // is put in order count order there too: a stored B picture coded after the I picture must
  // not stand before it.
  if ((img->type == P_SLICE || img->type == SP_SLICE) && (input->PyramidCoding || input->EnableOpenGOP) &&
      input->PyramidRefReorder) {
    alloc_ref_pic_list_reordering_buffer(slice);
    for (int i = 0; i <= img->num_ref_idx_active[0]; i++) {
      slice->remapping_of_pic_nums_idc_l0[i] = 3;
      slice->abs_diff_pic_num_minus1_l0[i] = 0;
      slice->long_term_pic_idx_l0[i] = 0;
    }
    poc_ref_pic_reorder(listX[0], img->num_ref_idx_active[0], slice->remapping_of_pic_nums_idc_l0,
                        slice->abs_diff_pic_num_minus1_l0, slice->long_term_pic_idx_l0, 0);
    if (slice->ref_pic_list_reordering_flag_l0)
      reorder_ref_pic_list(listX[0], &listXsize[0], img->num_ref_idx_active[0] - 1,
                           slice->remapping_of_pic_nums_idc_l0, slice->abs_diff_pic_num_minus1_l0,
                           slice->long_term_pic_idx_l0);
  }

  // Pictures after an open-GOP I picture in output order do not refer to pictures before it.
  // A list keeps its first picture all the same: once the stored pictures of the last gap have
  // pushed the I picture out of the store, an empty list would leave nothing to predict from.
  if (input->EnableOpenGOP) {
    for (int list = 0; list < 2; list++) {
      if (listX[list] == NULL)
        continue;
      for (int i = 1; i < listXsize[list]; i++) {
        if (listX[list][i]->poc < img->open_gop_poc && img->ThisPOC > img->open_gop_poc) {
          img->num_ref_idx_active[list] = listXsize[list] = i;
          // The commands past the cut only moved pictures behind it; a decoder takes no more
          // commands than the list has places.
          if (list == 0 && slice->ref_pic_list_reordering_flag_l0 &&
              slice->remapping_of_pic_nums_idc_l0 != NULL) {
            int k = 0;
            while (k < i && slice->remapping_of_pic_nums_idc_l0[k] != 3)
              k++;
            slice->remapping_of_pic_nums_idc_l0[k] = 3;
          }
          break;
        }
      }
    }
  }

  if (img->structure == FRAME)
    init_mbaff_field_lists();
  // The field macroblocks of an MBAFF frame's previous slice left the planes of their field as
  // the source; what the slice measures before its first macroblock is the frame's.
  if (img->MbaffFrameFlag) {
    source_luma = source_frame_luma;
    source_chroma = source_frame_chroma;
  }

  if (img->type != I_SLICE &&
      (active_pps->weighted_pred_flag || (img->type == B_SLICE && active_pps->weighted_bipred_idc > 0))) {
    if (img->type == B_SLICE) {
      estimate_weighted_prediction_b();
    } else {
      // The second pass of the RD picture decision tries weights; the others try offsets.
      const int offset_only = input->GenerateMultiplePPS && input->RDPictureDecision &&
                              enc_picture != enc_frame_picture2;
      estimate_weighted_prediction_p(offset_only);
    }
  }

  if (enc_picture != NULL)
    set_ref_pic_num();

  if (img->type == B_SLICE && colocated != NULL)
    compute_colocated(colocated, listX);
}

void poc_ref_pic_reorder(StorablePicture **list, unsigned count, int *remapping_of_pic_nums_idc,
                         int *abs_diff_pic_num_minus1, int *long_term_pic_idx, int list_no)
{
  int max_frame_num = 1 << (log2_max_frame_num_minus4 + 4);
  int max_pic_num, curr_pic_num;
  if (img->structure != FRAME) {
    max_pic_num = 2 * max_frame_num;
    curr_pic_num = 2 * img->frame_num + 1;
  } else {
    max_pic_num = max_frame_num;
    curr_pic_num = img->frame_num;
  }
  int pic_num_pred = curr_pic_num;

  if (count > MAX_LIST_SIZE - 1)
    count = MAX_LIST_SIZE - 1;
  int current[MAX_LIST_SIZE];
  for (unsigned i = 0; i < count; i++)
    current[i] = list[i]->pic_num;

  // The short-term reference frames of the store with their POC distance and side.
  int sorted[MAX_LIST_SIZE], distance[MAX_LIST_SIZE], sign[MAX_LIST_SIZE];
  unsigned n = 0;
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer && n < MAX_LIST_SIZE; i++) {
    FrameStore *fs = dpb.fs_ref[i];
    if (fs->is_used != 3 || !fs->frame->used_for_reference || fs->frame->is_long_term)
      continue;
    sorted[n] = fs->frame->pic_num;
    distance[n] = abs(fs->frame->poc - enc_picture->poc);
    if (list_no == 0)
      sign[n] = fs->frame->poc > enc_picture->poc ? 1 : -1;
    else
      sign[n] = fs->frame->poc < enc_picture->poc ? 1 : -1;
    n++;
  }
  for (unsigned i = 0; i + 1 < n; i++)
    for (unsigned j = i + 1; j < n; j++)
      if (distance[j] < distance[i] || (distance[j] == distance[i] && sign[j] > sign[i])) {
        int t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t;
        t = distance[i]; distance[i] = distance[j]; distance[j] = t;
        t = sign[i]; sign[i] = sign[j]; sign[j] = t;
      }

  // Only as many commands as there are pictures to put in front.
  unsigned limit = count < n ? count : n;
  bool same = limit == count;
  for (unsigned i = 0; i < limit && same; i++)
    same = sorted[i] == current[i];
  if (same)
    return;

  unsigned i = 0;
  while (i < limit) {
    int d = sorted[i] - pic_num_pred;
    long_term_pic_idx[i] = 0;
    if (d > 0) {
      remapping_of_pic_nums_idc[i] = 1;
      abs_diff_pic_num_minus1[i] = abs(d) - 1;
    } else {
      remapping_of_pic_nums_idc[i] = 0;
      abs_diff_pic_num_minus1[i] = abs(d) - 1;
      if (abs_diff_pic_num_minus1[i] < 0)
        abs_diff_pic_num_minus1[i] = max_pic_num - 1;
    }
    pic_num_pred = sorted[i];

    // The list as it stands after this command.
    int next[MAX_LIST_SIZE];
    unsigned k = 0;
    for (; k < i; k++)
      next[k] = current[k];
    next[k++] = sorted[i];
    for (unsigned m = i; m < count && k < count; m++)
      if (current[m] != sorted[i])
        next[k++] = current[m];

    bool rest_in_order = true;
    for (unsigned m = i + 1; m < limit && rest_in_order; m++)
      rest_in_order = next[m] == sorted[m];
    i++;
    if (rest_in_order)
      break;
    for (unsigned m = 0; m < count; m++)
      current[m] = next[m];
  }
  remapping_of_pic_nums_idc[i] = 3;

  if (list_no == 0)
    img->currentSlice->ref_pic_list_reordering_flag_l0 = 1;
  else
    img->currentSlice->ref_pic_list_reordering_flag_l1 = 1;
}

void set_ref_pic_num(void)
{
  for (int list = 0; list < 2; list++) {
    for (int i = 0; i < listXsize[list]; i++) {
      StorablePicture *ref = listX[list][i];
      enc_picture->ref_pic_num[list][i] = 2 * (int64)ref->poc + (ref->structure == BOTTOM_FIELD ? 1 : 0);
      enc_picture->frame_ref_pic_num[list][i] = 2 * (int64)ref->frame_poc;
      enc_picture->top_ref_pic_num[list][i] = 2 * (int64)ref->top_poc;
      enc_picture->bottom_ref_pic_num[list][i] = 2 * (int64)ref->bottom_poc + 1;
    }
  }
  if (img->structure == FRAME && active_sps != NULL && !active_sps->frame_mbs_only_flag) {
    for (int list = 2; list < 6; list++) {
      for (int i = 0; i < listXsize[list]; i++) {
        StorablePicture *ref = listX[list][i];
        enc_picture->ref_pic_num[list][i] = 2 * (int64)ref->poc + (ref->structure == BOTTOM_FIELD ? 1 : 0);
        enc_picture->frame_ref_pic_num[list][i] = 2 * (int64)ref->frame_poc;
        enc_picture->top_ref_pic_num[list][i] = 2 * (int64)ref->top_poc;
        enc_picture->bottom_ref_pic_num[list][i] = 2 * (int64)ref->bottom_poc + 1;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Lambda tables

#include <cmath>

// Multiplier by max(0, QP - 12) when the decision is not rate-distortion optimised.
static const int qp_to_lambda[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                     5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23,
                                     25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

static double clip_double(double low, double high, double v)
{
  return v < low ? low : v > high ? high : v;
}

static void set_lambda(int row, int qp, double lambda_mode, double lambda_motion)
{
  img->lambda_mode[row][qp] = lambda_mode;
  img->lambda_motion[row][qp] = lambda_motion;
  img->lambda_motion_fp[row][qp] = (int)(65536 * lambda_motion + 0.5);
}

void compute_lambda_tables(void)
{
  const double skip = 0.05 * input->FrameSkip;
  const double f = skip >= 0 ? 1.0 - (skip < 0.5 ? skip : 0.5) : 1.0;
  const double hadamard = input->UseHadamard == 2 ? 0.95 : 1.0;

  for (int qp = 0; qp < 52; qp++) {
    if (input->RDOptimization == 0) {
      const double l = qp_to_lambda[qp > 12 ? qp - 12 : 0];
      for (int row = 0; row < 6; row++)
        set_lambda(row, qp, l, l);
      continue;
    }
    const double q = qp - 12.0;
    const double base = pow(2.0, q / 3.0 + img->bitdepth_lambda_scale);
    if (input->UseExplicitLambdaParams) {
      for (int row = 0; row < 5; row++) {
        const double l = base * input->LambdaWeight[row] * hadamard;
        set_lambda(row, qp, l, sqrt(l));
      }
      const double l5 = base * input->LambdaWeight[5] * hadamard;
      set_lambda(5, qp, l5, sqrt(l5));
      continue;
    }
    for (int row = 0; row < 5; row++) {
      double k = 1.0;
      if (row == B_SLICE)
        k = input->NumberBFrames < 1 ? 4.0 : clip_double(2.0, 4.0, q / 6.0);
      else if (row == SP_SLICE)
        k = clip_double(1.4, 3.0, q / 12.0);
      const double weight = (input->NumberBFrames < 1 ? 0.85 : 0.68) * k;
      double l = base * weight * hadamard;
      if (row == B_SLICE) {
        double r = 0.8;
        if (input->PyramidCoding == 2) {
          // Anchors have no GOP entry; they count as layer 0.
          int layer = 0;
          if (gop_structure != nullptr && img->b_frame_to_code >= 1)
            layer = gop_structure[img->b_frame_to_code - 1].hierarchy_layer;
          r = 1.0 - (0.2 * layer < 0.4 ? 0.2 * layer : 0.4);
        }
        const double l5 = l * r * f;
        set_lambda(5, qp, l5, sqrt(l5));
      } else {
        l *= f;
      }
      set_lambda(row, qp, l, sqrt(l));
    }
  }
}
