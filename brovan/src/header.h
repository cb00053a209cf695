// The slice header and the headers of data partitions B and C.
#pragma once

// Each writer returns the bits it wrote.
int write_slice_header(void);
int write_partition_header(int part);
int write_ref_pic_list_reordering(void);
int write_pred_weight_table(void);
int write_dec_ref_pic_marking(void);
int get_coded_slice_type(void);
