/*
 * Derives the picture order counts of the picture about to be decoded from its slice header values
 * in img and the active SPS, by one of three schemes. The results go to toppoc, bottompoc,
 * framepoc and ThisPOC; a field updates its own count and leaves that of the opposite field alone,
 * except in an IDR picture of type 2. The Prev and Previous fields of img carry state from one
 * call to the next, so pictures must come in decoding order, with the SPS active and the header
 * values already in img.
 */
#include "poc.h"

#include "parset.h"

#include <cstdint>

// Sums of stream values wrap like the counters of a hardware decoder instead of overflowing.
static int add(int a, int b) { return (int)((uint32_t)a + (uint32_t)b); }
// Unsigned arithmetic wraps modulo 2^32, where a signed overflow would be undefined behaviour.
static int mul(int a, int b) { return (int)((uint32_t)a * (uint32_t)b); }

void compute_picture_order_count(ImageState *img)
{
  const SequenceParameterSet *sps = active_sps;
  unsigned max_lsb = 1u << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
  unsigned frame_num = (unsigned)img->frame_num;

  switch (sps->pic_order_cnt_type) {
  // Type 0 sends just the low bits of the count; the high part is inferred from the previous
  // reference picture.
  case 0: {
    if (img->idr_flag) {
      img->PrevPicOrderCntMsb = 0;
      img->PrevPicOrderCntLsb = 0;
    } else if (img->previous_pic_had_mmco5) {
      // After a memory reset the previous picture counts as the new origin. toppoc still belongs
      // to that picture here, so this must run before the assignments below.
      img->PrevPicOrderCntMsb = 0;
      img->PrevPicOrderCntLsb = img->last_stored_bottom_field ? 0 : (unsigned)img->toppoc;
    }
    unsigned lsb = (unsigned)img->pic_order_cnt_lsb;
    unsigned prev_lsb = img->PrevPicOrderCntLsb;
    int prev_msb = (int)img->PrevPicOrderCntMsb;
    // A jump of half the range or more is taken as a wrap. With max_lsb 16, going from 14 to 2 is
    // a drop of 12, so the high part grows by 16 and the count becomes 18 instead of 2. Going from
    // 1 to 15 is a rise of 14 and steps back by 16.
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
      img->PicOrderCntMsb = prev_msb + (int)max_lsb;
    else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
      img->PicOrderCntMsb = prev_msb - (int)max_lsb;
    else
      img->PicOrderCntMsb = prev_msb;

    if (!img->field_pic_flag) {
      img->toppoc = img->PicOrderCntMsb + img->pic_order_cnt_lsb;
      img->bottompoc = add(img->toppoc, img->delta_pic_order_cnt_bottom);
      img->ThisPOC = img->framepoc = img->toppoc < img->bottompoc ? img->toppoc : img->bottompoc;
    } else if (!img->bottom_field_flag) {
      img->ThisPOC = img->toppoc = img->PicOrderCntMsb + img->pic_order_cnt_lsb;
    } else {
      img->ThisPOC = img->bottompoc = img->PicOrderCntMsb + img->pic_order_cnt_lsb;
    }
    img->framepoc = img->ThisPOC;
    img->PreviousFrameNum = frame_num;
    // Non-reference pictures must not move the base, because later pictures are coded relative to
    // the last reference picture.
    if (!img->non_reference) {
      img->PrevPicOrderCntLsb = lsb;
      img->PrevPicOrderCntMsb = (unsigned)img->PicOrderCntMsb;
    }
    break;
  }
  case 1: {
    unsigned cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
    if (img->idr_flag) {
      img->FrameNumOffset = 0;
      img->delta_pic_order_cnt[0] = 0;
      if (img->frame_num)
        report_error_and_exit("frame_num != 0 in idr pix", -1020);
    } else {
      if (img->previous_pic_had_mmco5) {
        img->PreviousFrameNumOffset = 0;
        img->PreviousFrameNum = 0;
      }
      // A smaller frame_num means the counter has wrapped: with MaxFrameNum 16, going from 15 to 0
      // adds 16 to the offset.
      if (frame_num < img->PreviousFrameNum)
        img->FrameNumOffset = img->PreviousFrameNumOffset + (unsigned)img->MaxFrameNum;
      else
        img->FrameNumOffset = img->PreviousFrameNumOffset;
    }
    // An empty cycle gives 0, which also keeps the divisions by cycle below from running.
    img->AbsFrameNum = cycle ? img->FrameNumOffset + frame_num : 0;
    // A non-reference picture is placed from the reference position before it, then shifted by
    // offset_for_non_ref_pic.
    if (img->non_reference && img->AbsFrameNum > 0)
      img->AbsFrameNum--;

    img->ExpectedDeltaPerPicOrderCntCycle = 0;
    for (unsigned i = 0; i < cycle; i++)
      img->ExpectedDeltaPerPicOrderCntCycle = add(img->ExpectedDeltaPerPicOrderCntCycle, sps->offset_for_ref_frame[i]);

    if (img->AbsFrameNum) {
      // With offsets 2 and 4 and AbsFrameNum 5, two full cycles of 6 have passed and the remainder
      // is 0, so the expected count is 12 + 2 = 14.
      img->PicOrderCntCycleCnt = (int)((img->AbsFrameNum - 1) / cycle);
      img->FrameNumInPicOrderCntCycle = (int)((img->AbsFrameNum - 1) % cycle);
      img->ExpectedPicOrderCnt = mul(img->PicOrderCntCycleCnt, img->ExpectedDeltaPerPicOrderCntCycle);
      for (int i = 0; i <= img->FrameNumInPicOrderCntCycle; i++)
        img->ExpectedPicOrderCnt = add(img->ExpectedPicOrderCnt, sps->offset_for_ref_frame[i]);
    } else {
      img->ExpectedPicOrderCnt = 0;
    }
    if (img->non_reference)
      img->ExpectedPicOrderCnt = add(img->ExpectedPicOrderCnt, sps->offset_for_non_ref_pic);

    if (!img->field_pic_flag) {
      img->toppoc = add(img->ExpectedPicOrderCnt, img->delta_pic_order_cnt[0]);
      img->bottompoc = add(add(img->toppoc, sps->offset_for_top_to_bottom_field), img->delta_pic_order_cnt[1]);
      img->ThisPOC = img->framepoc = img->toppoc < img->bottompoc ? img->toppoc : img->bottompoc;
    } else if (!img->bottom_field_flag) {
      img->ThisPOC = img->toppoc = add(img->ExpectedPicOrderCnt, img->delta_pic_order_cnt[0]);
    } else {
      // A bottom field uses delta 0, since a field has one delta of its own; delta 1 applies to
      // the bottom field of a frame.
      img->ThisPOC = img->bottompoc =
          add(add(img->ExpectedPicOrderCnt, sps->offset_for_top_to_bottom_field), img->delta_pic_order_cnt[0]);
    }
    img->framepoc = img->ThisPOC;
    img->PreviousFrameNum = frame_num;
    img->PreviousFrameNumOffset = img->FrameNumOffset;
    break;
  }
  case 2: {
    if (img->idr_flag) {
      img->FrameNumOffset = 0;
      img->ThisPOC = img->framepoc = img->toppoc = img->bottompoc = 0;
      if (img->frame_num)
        report_error_and_exit("frame_num != 0 in idr pix", -1020);
    } else {
      if (img->previous_pic_had_mmco5) {
        img->PreviousFrameNum = 0;
        img->PreviousFrameNumOffset = 0;
      }
      if (frame_num < img->PreviousFrameNum)
        img->FrameNumOffset = img->PreviousFrameNumOffset + (unsigned)img->MaxFrameNum;
      else
        img->FrameNumOffset = img->PreviousFrameNumOffset;
      img->AbsFrameNum = img->FrameNumOffset + frame_num;
      // Type 2 makes output order equal decoding order: with AbsFrameNum 3 a reference picture
      // gets 6 and a non-reference picture 5, just ahead of the reference picture that shares its
      // number.
      img->ThisPOC = img->non_reference ? (int)(2 * img->AbsFrameNum) - 1 : (int)(2 * img->AbsFrameNum);
      if (!img->field_pic_flag)
        img->toppoc = img->bottompoc = img->framepoc = img->ThisPOC;
      else if (!img->bottom_field_flag)
        img->toppoc = img->framepoc = img->ThisPOC;
      else
        img->bottompoc = img->framepoc = img->ThisPOC;
    }
    if (!img->non_reference)
      img->PreviousFrameNum = frame_num;
    img->PreviousFrameNumOffset = img->FrameNumOffset;
    break;
  }
  default:
    break;
  }
}
