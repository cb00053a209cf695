#!/bin/bash
# Hand-made inter streams (test-tools/trelis_craft) through the shipped trelis: a long-term
# reference with reordering, explicit weights and quarter-sample vectors, an explicitly weighted
# B picture (weighted_bipred_idc 1, which x264 does not write), P field pictures in 4:2:0 and
# 4:2:2 and temporal-direct B field pictures (x264 writes no field pictures), and a temporal-direct
# B picture, both decoding as ffmpeg decodes them; a B picture whose co-located reference is
# missing from list 0 stops with status -1111 (169), a P picture whose last active list entry is
# empty with 500 (244), each after writing the pictures decoded before it.
source "$(dirname "$0")/lib.sh"
make_workdir
CRAFT=$BUILD_DIR/test-tools/trelis_craft
frame=384   # one 16x16 4:2:0 frame

"$CRAFT" long_term_weighted_motion lt.264 || fail "craft long-term"
expect_status 0 "$TRELIS_S1" -i lt.264 -o lt.yuv
ffmpeg_decode lt.264 yuv420p lt.ffmpeg.yuv
cmp lt.yuv lt.ffmpeg.yuv || fail "long_term_weighted_motion: trelis output differs from ffmpeg"
[ "$(stat -c %s lt.yuv)" -eq $((3 * 3 * frame)) ] || fail "long_term_weighted_motion: three frames expected"
cmp -s <(head -c $((3 * frame)) lt.yuv) <(tail -c $((3 * frame)) lt.yuv) && fail "long_term_weighted_motion: no motion"

"$CRAFT" weighted_bipred_motion wb.264 || fail "craft weighted B"
expect_status 0 "$TRELIS_S1" -i wb.264 -o wb.yuv
ffmpeg_decode wb.264 yuv420p wb.ffmpeg.yuv
cmp wb.yuv wb.ffmpeg.yuv || fail "weighted_bipred_motion: trelis output differs from ffmpeg"

# A P bottom field copying the top field: in 4:2:0 the chroma rows shift by the offset between
# fields of opposite parity, in 4:2:2 they do not.
for f in 420 422; do
  "$CRAFT" field_copy_$f fc$f.264 || fail "craft field_copy_$f"
  expect_status 0 "$TRELIS_S1" -i fc$f.264 -o fc$f.yuv
  ffmpeg_decode fc$f.264 yuv${f}p fc$f.ffmpeg.yuv
  cmp fc$f.yuv fc$f.ffmpeg.yuv || fail "field_copy_$f: trelis output differs from ffmpeg"
done

# Temporal direct in field pictures: the lists, the co-located field and its scale factors.
"$CRAFT" field_b_temporal fb.264 || fail "craft field_b_temporal"
expect_status 0 "$TRELIS_S1" -i fb.264 -o fb.yuv
ffmpeg_decode fb.264 yuv420p fb.ffmpeg.yuv 2>/dev/null
cmp fb.yuv fb.ffmpeg.yuv || fail "field_b_temporal: trelis output differs from ffmpeg"
[ "$(stat -c %s fb.yuv)" -eq $((3 * 4 * frame)) ] || fail "field_b_temporal: three frames expected"

"$CRAFT" temporal_direct_ok ok.264 || fail "craft ok"
expect_status 0 "$TRELIS_S1" -i ok.264 -o ok.yuv
ffmpeg_decode ok.264 yuv420p ok.ffmpeg.yuv
cmp ok.yuv ok.ffmpeg.yuv || fail "temporal_direct_ok: trelis output differs from ffmpeg"
[ "$(stat -c %s ok.yuv)" -eq $((3 * frame)) ] || fail "temporal_direct_ok: three frames expected"

"$CRAFT" temporal_direct_missing missing.264 || fail "craft missing"
expect_status 169 "$TRELIS_S1" -i missing.264 -o missing.yuv
grep -q "temporal direct error" run.err || fail "temporal_direct_missing: message"
grep -q "colocated block has ref that is unavailable" run.err || fail "temporal_direct_missing: second line"
[ "$(stat -c %s missing.yuv)" -eq $((2 * frame)) ] || fail "temporal_direct_missing: the IDR and P frames first"
cmp missing.yuv <(head -c $((2 * frame)) ok.yuv) || fail "temporal_direct_missing: frames before the error"

"$CRAFT" inter_empty_last_entry empty.264 || fail "craft empty"
expect_status 244 "$TRELIS_S1" -i empty.264 -o empty.yuv
grep -q "RefPicList0\[ num_ref_idx_l0_active_minus1 \] is equal to 'no reference picture', invalid bitstream" run.err ||
  fail "inter_empty_last_entry: message"
[ "$(stat -c %s empty.yuv)" -eq $frame ] || fail "inter_empty_last_entry: the IDR frame first"

echo "the crafted inter streams decode or stop as they should"
