// Explicit and pyramid GOP structures: the table of inner pictures between two anchors, the
// state of each inner picture, and the order-count based reference management.
#pragma once

void init_gop_structure(void);
void create_pyramid(void);
void parse_explicit_pyramid_format(void);
// The GOP structure of PyramidCoding 1 to 3: the explicit one parsed, or a pyramid made.
void make_gop_structure(void);
void free_gop_structure(void);
// Before the inner pictures of an anchor: type, layer and (for non-reference B pictures
// without a pyramid) the one frame_num step of the group.
void begin_gop_inner_pictures(void);
// Type, reference flag, frame_num and order counts of inner picture k (1-based).
void set_gop_inner_picture(int k);
// Codes the pictures between the previous anchor and the one just coded (nothing when there
// are none).
void encode_gop_inner_pictures(void);
// After the inner pictures of an anchor: back to anchor coding, with frame_num at the last
// reference picture of the gap.
void end_gop_inner_pictures(void);
