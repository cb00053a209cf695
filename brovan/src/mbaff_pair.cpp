/*
 * Codes an MBAFF picture pair by pair. code_mbaff_pair has decide_pair store trial decisions in
 * mb_results, as frame macroblocks when MbInterlace is 2 and as field macroblocks in any case, and
 * picks the cheaper pair. The writing pass then begins the macroblocks again, puts the stored
 * results back through restore_mb_decision and writes them. mb_result_copy selects the buffer in
 * use and must be set before a decision or a restore. Field coding runs with doubled reference
 * counts, which are undone before the function returns. interleave_field_mb_pairs reorders the
 * sample rows of the field pairs.
 */
#include "mbaff_pair.h"

#include <cstring>

#include "block.h"
#include "global.h"
#include "global_buffers.h"
#include "macroblock.h"
#include "mb_access.h"
#include "mbuffer.h"
#include "qoffsets.h"
#include "rdopt.h"
#include "rdopt_inter.h"
#include "rdopt_setup.h"

int pair_field_chosen;

// Indices into mb_results. The bottom entry follows its top entry directly, because decide_pair is
// given the first index and uses first + 1 for the bottom macroblock.
enum { FRAME_TOP, FRAME_BOTTOM, FIELD_TOP, FIELD_BOTTOM };

void alloc_mb_decision_buffers(void)
{
  if (!input->MbInterlace)
    return;
  for (MbResult &r : mb_results)
    alloc_mb_result(&r);
}

void free_mb_decision_buffers(void)
{
  for (MbResult &r : mb_results)
    free_mb_result(&r);
  // The pointer may still select one of the entries whose memory was just released.
  mb_result_copy = nullptr;
}

void restore_mb_motion_vectors(void)
{
  const MbResult *r = mb_result_copy;
  copy_mem_mv(img->motion_vectors, r->motion_vectors);
  copy_mem_mv(img->mv_predictors, r->mv_predictors);
  // The bi-predictive search vectors are copied only if the stored decision used that search and
  // its buffer has them.
  if (r->bi_pred_me != 0 && r->bipred_mv_l0 != nullptr) {
    copy_mem_mv(img->bipred_mv_l0, r->bipred_mv_l0);
    copy_mem_mv(img->bipred_mv_l1, r->bipred_mv_l1);
  }
}

// begin_macroblock must have run for this macroblock, since the target positions in the picture
// come from img. mb_result_copy must already select the matching buffer.
void restore_mb_decision(int bottom)
{
  (void)bottom;  // the selected buffer already is the top or the bottom one
  const MbResult *r = mb_result_copy;
  Macroblock *mb = &img->mb_data[img->current_mb_nr];
  const int bslice = img->type == B_SLICE;

  mb->mb_type = r->mb_type;
  best_mode = (short)r->mode;
  img->i16_type_offset = r->i16_type_offset;
  mb->cbp = r->cbp;
  mb->coded_block_bits = r->coded_block_bits;
  mb->qp = r->qp;
  mb->delta_qp = r->delta_qp;
  mb->prev_qp = r->prev_qp;
  mb->prev_delta_qp = r->prev_delta_qp;
  mb->qp_delta_sent = r->qp_delta_sent;
  mb->chroma_intra_mode = r->chroma_intra_mode;
  memcpy(mb->part8x8_mode, r->part8x8_mode, sizeof mb->part8x8_mode);
  memcpy(mb->part8x8_pred_dir, r->part8x8_pred_dir, sizeof mb->part8x8_pred_dir);
  mb->luma_transform_size_8x8_flag = r->luma_transform_size_8x8_flag;
  mb->bipred_me = r->bi_pred_me;

  for (int b8 = 0; b8 < 4 + img->num_blk8x8_uv; b8++)
    for (int b4 = 0; b4 < 4; b4++)
      for (int k = 0; k < 2; k++)
        memcpy(img->cofAC[b8][b4][k], r->cofAC[b8][b4][k], 65 * sizeof(int));
  for (int c = 0; c < 3; c++)
    for (int k = 0; k < 2; k++)
      memcpy(img->cofDC[c][k], r->cofDC[c][k], 18 * sizeof(int));

  // List 1 is left alone outside B slices.
  for (int list = 0; list < (bslice ? 2 : 1); list++)
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        const int ref = r->ref_idx[list][j][i];
        const int y = img->block_y + j, x = img->block_x + i;
        enc_picture->ref_idx[list][y][x] = (signed char)ref;
        // The picture id is looked up through list_offset, so that a field macroblock finds its
        // fields instead of whole frames. A negative ref means the list is unused; it gets -1 and
        // must not index the table.
        enc_picture->ref_pic_id[list][y][x] =
            ref < 0 ? -1 : enc_picture->ref_pic_num[mb->list_offset + list][ref];
      }

  for (int j = 0; j < 16; j++)
    memcpy(&enc_picture->imgY[img->pix_y + j][img->pix_x], r->rec_y[j], 16 * sizeof(imgpel));
  // Without chroma (yuv_format 0) the picture has no imgUV planes to write to.
  if (img->yuv_format != 0)
    for (int j = 0; j < img->mb_cr_size_y; j++) {
      memcpy(&enc_picture->imgUV[0][img->pix_c_y + j][img->pix_c_x], r->rec_u[j],
             img->mb_cr_size_x * sizeof(imgpel));
      memcpy(&enc_picture->imgUV[1][img->pix_c_y + j][img->pix_c_x], r->rec_v[j],
             img->mb_cr_size_x * sizeof(imgpel));
    }

  if (mb->mb_type == I4MB || mb->mb_type == I8MB) {
    memcpy(mb->intra_mode_codes, r->intra_mode_codes, sizeof mb->intra_mode_codes);
    // The buffer's mode array is indexed by picture position, like the one in img, and not from 0
    // to 3.
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] =
            r->intra_pred_modes[img->block_y + j][img->block_x + i];
  } else {
    // Any other macroblock type leaves DC_PRED behind, so that no mode of an earlier trial stays
    // at this position.
    memset(mb->intra_mode_codes, 2, sizeof mb->intra_mode_codes);
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++)
        img->intra_pred_modes[img->block_y + j][img->block_x + i] = DC_PRED;
  }
  // begin_macroblock cleared the extra planes' patterns and mode codes.
  memcpy(luma_add_cbp, r->luma_add_cbp, sizeof luma_add_cbp);
  put_back_luma_add_modes(&r->luma_add_modes);

  if (img->MbaffFrameFlag) {
    restore_mb_motion_vectors();
    // Intra macroblocks get zero vectors, unused lists too.
    set_candidate_mvs(mb, bslice);
  }
}

// Decides the pair with every macroblock field mode given, into the two buffers first, first + 1;
// returns the sum of their costs.
static double decide_pair(int addr, int field, int first)
{
  img->mb_field_mode = field;
  // mb_top_field is 1 only while the top macroblock of a field pair is handled; for a frame pair
  // it stays 0 throughout.
  img->mb_top_field = field;
  begin_macroblock(addr, field);
  mb_result_copy = &mb_results[first];
  decide_macroblock_mode();
  // The bottom macroblock is decided before the top one is written; with constrained intra
  // prediction it must see the top one as the writer will leave it.
  // (Inter macroblocks of SP slices are inter too.)
  if (input->UseConstrainedIntraPred &&
      (img->type == P_SLICE || img->type == SP_SLICE || img->type == B_SLICE) &&
      !mb_is_intra_mode(img->mb_data[addr].mb_type))
    img->intra_block[addr] = 0;
  img->mb_top_field = 0;
  begin_macroblock(addr + 1, field);
  mb_result_copy = &mb_results[first + 1];
  decide_macroblock_mode();
  return mb_results[first].rd_cost + mb_results[first + 1].rd_cost;
}

// A field macroblock sees each reference frame as two fields.
static void enter_field_references(void)
{
  img->num_reference_frames *= 2;
  input->NumberReferenceFrames *= 2;
  // With 1 on entry this gives 3, and leave_field_references turns it back: (3 - 1) / 2 = 1. The
  // two functions must be called in turn, or the counts drift from pair to pair.
  img->num_ref_idx_active[0] = 2 * img->num_ref_idx_active[0] + 1;
}

static void leave_field_references(void)
{
  img->num_reference_frames /= 2;
  input->NumberReferenceFrames /= 2;
  img->num_ref_idx_active[0] = (img->num_ref_idx_active[0] - 1) / 2;
}

// Adaptive rounding learns from each decision; each trial of a pair starts from what the pairs
// before it left, and only the chosen trial's lessons are kept.
struct RoundingOffsets {
  short q4x4[QOFFSET_LISTS_4x4][16];
  short q8x8[QOFFSET_LISTS_8x8][64];
};

static void save_offsets(RoundingOffsets *o)
{
  memcpy(o->q4x4, qoffset_4x4, sizeof o->q4x4);
  memcpy(o->q8x8, qoffset_8x8, sizeof o->q8x8);
}

static void restore_offsets(const RoundingOffsets *o)
{
  memcpy(qoffset_4x4, o->q4x4, sizeof o->q4x4);
  memcpy(qoffset_8x8, o->q8x8, sizeof o->q8x8);
}

int code_mbaff_pair(int addr, int *end_of_slice, int *recode)
{
  // Offsets need saving only when both trials run. With MbInterlace 1 the field trial is the only
  // one, and what it learned simply stays.
  const int rounding = img->adaptive_rounding && input->MbInterlace == 2;
  static RoundingOffsets before_pair, after_frame;
  double frame_cost = 1e30;
  if (input->MbInterlace == 2) {
    if (rounding)
      save_offsets(&before_pair);
    frame_cost = decide_pair(addr, 0, FRAME_TOP);
    if (rounding) {
      // The frame trial's offsets must be saved before the old ones are put back. After the field
      // trial the live offsets are that trial's own, so only a win of the frame pair needs a
      // restore.
      save_offsets(&after_frame);
      restore_offsets(&before_pair);
    }
  }
  enter_field_references();
  const double field_cost = decide_pair(addr, 1, FIELD_TOP);

  // Equal costs take the field pair; MbInterlace 1 always does.
  pair_field_chosen = !(input->MbInterlace == 2 && frame_cost < field_cost);
  // The field trial left the field mode set, so it is set again to match the winner before
  // anything is written.
  img->mb_field_mode = pair_field_chosen;
  // A winning field pair keeps the doubled reference counts until both of its macroblocks are
  // written.
  if (!pair_field_chosen) {
    leave_field_references();
    if (rounding)
      restore_offsets(&after_frame);
  }

  // A slice of a fixed size that the pair overflows gives the whole pair back; nothing its
  // first coding counted may stay.
  const int size_limited = input->SliceMode == 2;
  static PairStart start;
  static Statistics stats_before;
  int intra_before = 0;
  if (size_limited) {
    save_pair_start(&start);
    stats_before = *stats;
    intra_before = intra_mb_count;
  }

  *recode = 0;
  img->mb_top_field = pair_field_chosen;
  begin_macroblock(addr, img->mb_field_mode);
  mb_result_copy = &mb_results[pair_field_chosen ? FIELD_TOP : FRAME_TOP];
  restore_mb_decision(0);
  write_macroblock(1);
  end_macroblock(end_of_slice, recode);
  // If the top macroblock already overflows the slice, the bottom one is not started and the pair
  // is taken back at once.
  if (!*recode) {
    accumulate_mb_statistics();
    img->mb_top_field = 0;
    begin_macroblock(addr + 1, img->mb_field_mode);
    mb_result_copy = &mb_results[pair_field_chosen ? FIELD_BOTTOM : FRAME_BOTTOM];
    restore_mb_decision(1);
    write_macroblock(0);
    end_macroblock(end_of_slice, recode);
    if (*recode)
      take_back_rc_bits(addr);
    else
      accumulate_mb_statistics();
  }
  // The saved state is filled in for SliceMode 2 only, so recode must not come back set in another
  // mode.
  if (*recode) {
    take_back_pair(&start);
    *stats = stats_before;
    intra_mb_count = intra_before;
  }

  // This also runs when the pair was taken back, as its next attempt doubles the counts again.
  if (pair_field_chosen)
    leave_field_references();
  img->mb_top_field = img->mb_field_mode = 0;
  return *recode ? 0 : 2;
}

void interleave_field_mb_pairs(void)
{
  // The buffer holds both macroblocks of a pair, 16 rows each, and is used again for the chroma
  // planes.
  imgpel rows[32][16];
  for (int addr = 0; addr + 1 < img->PicSizeInMbs; addr += 2) {
    if (!enc_picture->mb_field[addr])
      continue;
    int x, y;
    mb_address_to_pixel_position(addr, &x, &y);
    for (int i = 0; i < 32; i++)
      memcpy(rows[i], &enc_picture->imgY[y + i][x], 16 * sizeof(imgpel));
    // Rows 0 to 15 are the top field and go to the even rows, rows 16 to 31 the bottom field and
    // go to the odd ones. Row 17, for example, lands on y + 3.
    for (int i = 0; i < 16; i++) {
      memcpy(&enc_picture->imgY[y + 2 * i][x], rows[i], 16 * sizeof(imgpel));
      memcpy(&enc_picture->imgY[y + 2 * i + 1][x], rows[16 + i], 16 * sizeof(imgpel));
    }
    if (img->yuv_format == 0)
      continue;
    // The luma position is scaled by the chroma macroblock size: with 8 chroma columns per
    // macroblock, x = 32 gives cx = 16.
    const int cx = (img->mb_cr_size_x * x) >> 4, cy = (img->mb_cr_size_y * y) >> 4;
    const int h = img->mb_cr_size_y, w = img->mb_cr_size_x;
    for (int uv = 0; uv < 2; uv++) {
      imgpel **plane = enc_picture->imgUV[uv];
      for (int i = 0; i < 2 * h; i++)
        memcpy(rows[i], &plane[cy + i][cx], w * sizeof(imgpel));
      for (int i = 0; i < h; i++) {
        memcpy(&plane[cy + 2 * i][cx], rows[i], w * sizeof(imgpel));
        memcpy(&plane[cy + 2 * i + 1][cx], rows[h + i], w * sizeof(imgpel));
      }
    }
  }
}
