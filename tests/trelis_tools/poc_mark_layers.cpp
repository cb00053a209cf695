// The layers of the test-only decoder trelis_poc_marks: decoder control and the picture store
// are trelis's own, while the reference lists, the macroblock layer and the concealment are
// replaced by the few lines below. It reads streams that carry no macroblock data (the crafted
// ones) and shows where each picture went: the output order, the cropping, the lone fields,
// the frame_num gaps. Never part of a shipped program.
//
// "Decoding" a slice fills every macroblock from the slice's first one to the end of the
// picture: luma with (frame POC / 2) & 0xff and chroma with 128, so the output file shows
// which picture was written where. Later slices of the picture overwrite the rest.
#include "colocated.h"
#include "lists.h"
#include "erc_api.h"

#include <cstdlib>

#include "mbuffer.h"

ColocatedParams *Co_located = nullptr;
ErcState *errorVar = nullptr;
ErcObject *erc_object_list = nullptr;

[[noreturn]] static void not_built(void)
{
  report_error_and_exit("trelis_poc_marks: CABAC elements are not read", 500);
}

// Every list entry the slice may use is one and the same empty reference picture.
static StorablePicture any_reference;

void init_lists(int currSliceType, int)
{
  for (int list = 0; list < 2; list++) {
    int used = (list == 0 && currSliceType != I_SLICE && currSliceType != SI_SLICE) ||
               (list == 1 && currSliceType == B_SLICE);
    listXsize[list] = used ? img->num_ref_idx_active[list] : 0;
    for (int i = 0; i < MAX_LIST_SIZE; i++)
      listX[list][i] = i < listXsize[list] ? &any_reference : nullptr;
  }
}
void init_mbaff_field_lists(void) {}
void reorder_ref_pic_list(StorablePicture **, int *, int, int *, int *, int *) {}

void alloc_ref_pic_list_reordering_buffer(Slice *currSlice)
{
  free_ref_pic_list_reordering_buffer(currSlice);
  int size0 = img->num_ref_idx_active[0] + 1;
  int size1 = img->num_ref_idx_active[1] + 1;
  int **arrays[6] = {&currSlice->remapping_of_pic_nums_idc_l0, &currSlice->abs_diff_pic_num_minus1_l0,
                     &currSlice->long_term_pic_idx_l0,         &currSlice->remapping_of_pic_nums_idc_l1,
                     &currSlice->abs_diff_pic_num_minus1_l1, &currSlice->long_term_pic_idx_l1};
  for (int i = 0; i < 6; i++) {
    *arrays[i] = (int *)calloc(i < 3 ? size0 : size1, sizeof(int));
    if (*arrays[i] == nullptr)
      exit_out_of_memory("alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc");
  }
}

void free_ref_pic_list_reordering_buffer(Slice *currSlice)
{
  int **arrays[6] = {&currSlice->remapping_of_pic_nums_idc_l0, &currSlice->abs_diff_pic_num_minus1_l0,
                     &currSlice->long_term_pic_idx_l0,         &currSlice->remapping_of_pic_nums_idc_l1,
                     &currSlice->abs_diff_pic_num_minus1_l1, &currSlice->long_term_pic_idx_l1};
  for (int i = 0; i < 6; i++) {
    free(*arrays[i]);
    *arrays[i] = nullptr;
  }
}

ColocatedParams *alloc_colocated(int, int, int) { return nullptr; }
void free_colocated(ColocatedParams *) {}
void compute_colocated(ColocatedParams *, StorablePicture **[6]) {}

void deblock_picture(ImageState *, StorablePicture *) {}
void begin_deblocking(StorablePicture *) {}
void deblock_behind_macroblock(ImageState *, StorablePicture *, int) {}

int alloc_luma_add_mode_maps(void) { return 0; }
void free_luma_add_mode_maps(void) {}
void begin_macroblock(ImageState *, DecoderOptions *, int) {}
int read_macroblock(ImageState *, DecoderOptions *) { return 1; }

int decode_macroblock(ImageState *img, DecoderOptions *)
{
  StorablePicture *p = dec_picture;
  int width_mbs = img->PicWidthInMbs;
  int first = img->current_mb_nr;
  imgpel luma = (imgpel)((p->frame_poc / 2) & 0xff);
  imgpel chroma = (imgpel)(1 << (img->bitdepth_chroma > 0 ? img->bitdepth_chroma - 1 : 7));
  for (int mb = first; mb < img->PicSizeInMbs; mb++) {
    img->mb_data[mb].error_flag = 0;
    img->mb_data[mb].slice_nr = img->current_slice_nr;
    int x, y, rows;
    if (img->MbaffFrameFlag) {
      x = 16 * ((mb / 2) % width_mbs);
      y = 32 * ((mb / 2) / width_mbs) + 16 * (mb % 2);
    } else {
      x = 16 * (mb % width_mbs);
      y = 16 * (mb / width_mbs);
    }
    rows = 16;
    for (int j = 0; j < rows; j++)
      for (int i = 0; i < 16; i++)
        p->imgY[y + j][x + i] = luma;
    if (p->chroma_format_idc != YUV400) {
      int cw = img->mb_cr_size_x, ch = img->mb_cr_size_y;
      int cx = x / (16 / cw), cy = y / (16 / ch);
      for (int uv = 0; uv < 2; uv++)
        for (int j = 0; j < ch; j++)
          for (int i = 0; i < cw; i++)
            p->imgUV[uv][cy + j][cx + i] = chroma;
    }
  }
  return 0;
}

int end_macroblock(ImageState *, DecoderOptions *, int) { return 1; }
void select_scaling_lists(PictureParameterSet *, SequenceParameterSet *) {}
static unsigned lost_kinds = 0;
void lost_elements_clear(void) { lost_kinds = 0; }
void lost_element_mark(int kind) { lost_kinds |= 1u << kind; }
int lost_element_is_lost(int kind) { return (lost_kinds >> kind) & 1; }

void ercInit(int, int, int) {}
void ercRelease(ErcState *) {}
ErcState *ercReset(ErcState *errorVar, int, int) { return errorVar; }
void ercBeginSegment(int, int, ErcState *) {}
void ercEndSegment(int, int, ErcState *) {}
void ercFlagSegmentLost(int, ErcState *) {}
void ercFlagSegmentReceived(int, ErcState *) {}
int ercConcealIntraFrame(ErcPlanes *, int, int, ErcState *) { return 1; }
int ercConcealInterFrame(ErcPlanes *, ErcObject *, int, int, ErcState *, int) { return 1; }

MotionInfoContextSet *create_contexts_MotionInfo(void)
{
  MotionInfoContextSet *set = (MotionInfoContextSet *)calloc(1, sizeof(MotionInfoContextSet));
  if (set == nullptr)
    exit_out_of_memory("create_contexts_MotionInfo: deco_ctx");
  return set;
}

TextureInfoContextSet *create_contexts_TextureInfo(void)
{
  TextureInfoContextSet *set = (TextureInfoContextSet *)calloc(1, sizeof(TextureInfoContextSet));
  if (set == nullptr)
    exit_out_of_memory("create_contexts_TextureInfo: deco_ctx");
  return set;
}

void release_contexts_MotionInfo(MotionInfoContextSet *set) { free(set); }
void release_contexts_TextureInfo(TextureInfoContextSet *set) { free(set); }
void init_slice_contexts(ImageState *) {}
void cabac_reset_last_dquant(void) {}
void arideco_begin_decoding(DecodingEnvironment *, byte *, int, int *, int) {}
int cabac_startcode_follows(ImageState *, DecoderOptions *, int) { return 1; }
void cabac_read_syntax_element(SyntaxElement *, ImageState *, DecoderOptions *, DataPartition *) { not_built(); }
