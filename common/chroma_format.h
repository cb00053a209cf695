// The chroma sample grid of each chroma_format_idc (0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4):
// how many luma samples one chroma sample spans across and down. The frame cropping offsets
// count in these units (monochrome and 4:4:4 in luma samples).
#pragma once

inline constexpr int SubWidthC[4] = {1, 2, 2, 1};
inline constexpr int SubHeightC[4] = {1, 2, 1, 1};
