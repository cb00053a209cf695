// Level limits of H.264 (Table A-1) that both programs size their picture stores by.
#pragma once

// MaxDpbMbs, the picture-store capacity in macroblocks, of the level that level_idc names
// (10 for level 1 up to 62 for level 6.2); 0 for a level_idc that names no level. Level 1b has
// no level_idc of its own in every profile, so the caller decides when it is meant.
int level_max_dpb_mbs(int level_idc);

// MaxDpbMbs of level 1b.
enum { LEVEL_1B_MAX_DPB_MBS = 396 };
