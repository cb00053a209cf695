// Stand-ins for the decision building blocks built beside the mode decision (see
// rdopt_pending.h). They are weak so that the real definitions take their place; each stops
// the program when it is reached before the real one exists.
#include "rdopt_pending.h"

#include <cstdio>

#include "../../common/fatal.h"
#include "global.h"
#include "macroblock.h"

#define PENDING __attribute__((weak))

PENDING P8x8Result p8x8_result_4x4;
PENDING P8x8Result p8x8_result_8x8;
PENDING int p8x8_coeff_cost;
PENDING int p8x8_cbp;
PENDING int p8x8_cbp_blk;
PENDING int p8x8_coeff_cost_8x8;
PENDING int p8x8_cbp_8x8;
PENDING int64 p8x8_cbp_blk_8x8;

static void pending(const char *name)
{
  snprintf(error_text, ERROR_TEXT_SIZE, "%s: not built yet", name);
  report_error_and_exit(error_text, 600);
}

PENDING void decide_8x8_partition(const ModeDecisionParams *, P8x8Result *, Macroblock *, int ***,
                                  short, int, int *, int *, int *, int)
{
  pending("decide_8x8_partition");
}

PENDING void store_8x8_partition_motion(int, int, int, int, int)
{
  pending("store_8x8_partition_motion");
}

PENDING void set_p8x8_result(Macroblock *)
{
  pending("set_p8x8_result");
}

PENDING void set_candidate_mvs(Macroblock *mb, int)
{
  // Intra macroblocks have no vectors to install; the restore has cleared them.
  if (mb_is_intra_mode(mb->mb_type))
    return;
  pending("set_candidate_mvs");
}

PENDING void restore_all_8x8_mvs(int)
{
  pending("restore_all_8x8_mvs");
}

PENDING void set_block_motion(int, int, int, int, int, int, int)
{
  pending("set_block_motion");
}

PENDING int choose_p8x8_transform_size(void)
{
  pending("choose_p8x8_transform_size");
  return 0;
}

PENDING void store_mb_for_pair_decision(void)
{
  pending("store_mb_for_pair_decision");
}

PENDING void update_refresh_map(int, int, Macroblock *)
{
  // Only inter pictures read the map.
  if (img->type == I_SLICE)
    return;
  pending("update_refresh_map");
}

PENDING void code_luma_residual(void)
{
  pending("code_luma_residual");
}
