// Stand-ins for the services of other subsystems. Pictures stop with a plain message as soon
// as their macroblocks would have to be decoded; everything before that (parameter sets,
// slice headers, picture order, the picture store) runs for real.
#include "pending.h"

#include <cstdlib>

ColocatedParams *Co_located = nullptr;
ErcState *errorVar = nullptr;
ErcObject *erc_object_list = nullptr;

void init_lists(int, int) {}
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

void lost_element_mark(int) {}

void ercInit(int, int, int) {}
void ercRelease(ErcState *) {}
ErcState *ercReset(ErcState *errorVar, int, int) { return errorVar; }
void ercBeginSegment(int, int, ErcState *) {}
void ercEndSegment(int, int, ErcState *) {}
void ercFlagSegmentLost(int, ErcState *) {}
void ercFlagSegmentReceived(int, ErcState *) {}
int ercConcealIntraFrame(ErcPlanes *, int, int, ErcState *) { return 1; }
int ercConcealInterFrame(ErcPlanes *, ErcObject *, int, int, ErcState *, int) { return 1; }
