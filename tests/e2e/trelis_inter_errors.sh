#!/bin/bash
# Hand-made one-macroblock inter streams (test-tools/trelis_craft) through the shipped trelis:
# a valid temporal-direct B picture decodes as ffmpeg decodes it; a B picture whose co-located
# reference is missing from list 0 stops with status -1111 (169), a P picture whose last active
# list entry is empty with 500 (244), each after writing the pictures decoded before it.
source "$(dirname "$0")/lib.sh"
make_workdir
CRAFT=$BUILD_DIR/test-tools/trelis_craft
frame=384   # one 16x16 4:2:0 frame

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

echo "the inter error paths end as they should"
