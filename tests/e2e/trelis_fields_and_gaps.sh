#!/bin/bash
# Hand-made streams (test-tools/trelis_craft) through the POC-marking decoder: field pictures, a lone
# last field, frame_num gaps with and without gaps_in_frame_num_value_allowed_flag (a lost picture), data
# partitions, and the no_output_of_prior_pics_flag of an IDR picture that changes the SPS.
set -u
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd) || exit 1
MARKS=$BUILD_DIR/test-tools/trelis_poc_marks
CRAFT=$BUILD_DIR/test-tools/trelis_craft
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
frame_lines() { grep -cE '^[0-9]{4}\(' "$1"; }
# Luma rows 0 and 1 of output frame k (16x32 4:2:0 frames of 768 bytes), first sample each.
rows() { printf '%s/%s' "$(od -An -tu1 -j $(($2 * 768)) -N1 "$1" | tr -d ' ')" \
                        "$(od -An -tu1 -j $(($2 * 768 + 16)) -N1 "$1" | tr -d ' ')"; }
run() {   # scenario -> status in rc, files $1.yuv $1.out $1.err
  "$CRAFT" "$1" "$1.264" || fail "$1: cannot write the stream"
  "$MARKS" -i "$1.264" -o "$1.yuv" >"$1.out" 2>"$1.err"
  rc=$?
}

# A lone top field at the end of the stream is written, completed with a mid-grey field.
run lone_top_field
[ $rc -eq 0 ] || fail "lone field: status $rc $(cat lone_top_field.err)"
[ "$(stat -c %s lone_top_field.yuv)" -eq 768 ] || fail "lone field: not written as one frame"
[ "$(rows lone_top_field.yuv 0)" = "0/128" ] || fail "lone field: rows $(rows lone_top_field.yuv 0)"

# IDR frame (POC 0), reference field pair (POC 4, 5), lone non-reference top field (POC 2)
# at the end: three frames in POC order, one per-frame line for the frame and for the pair.
run field_pair_then_lone_field
[ $rc -eq 0 ] || fail "field pair: status $rc $(cat field_pair_then_lone_field.err)"
[ "$(stat -c %s field_pair_then_lone_field.yuv)" -eq $((3 * 768)) ] || fail "field pair: output size"
[ "$(rows field_pair_then_lone_field.yuv 0)" = "0/0" ] || fail "field pair: frame 0 rows"
[ "$(rows field_pair_then_lone_field.yuv 1)" = "1/128" ] || fail "field pair: lone field should come second"
[ "$(rows field_pair_then_lone_field.yuv 2)" = "2/2" ] || fail "field pair: the pair should come last as one frame"
[ "$(frame_lines field_pair_then_lone_field.out)" -eq 2 ] || fail "field pair: per-frame lines"

# A gap in frame_num without gaps_in_frame_num_value_allowed_flag is a lost picture: named on
# standard error, stood in for, and both frames that arrived are written (POC 0 and 4).
run frame_num_gap
[ $rc -eq 0 ] && grep -q "no picture came with frame_num 1 " frame_num_gap.err ||
  fail "gap: status $rc $(cat frame_num_gap.err)"
[ "$(stat -c %s frame_num_gap.yuv)" -eq 768 ] || fail "gap: both frames should have been written"
[ "$(od -An -tu1 -j 384 -N1 frame_num_gap.yuv | tr -d ' ')" = 2 ] || fail "gap: the second frame is not the P frame"

# With the flag the gap is filled with non-existing frames, which are not written.
run frame_num_gap_allowed
[ $rc -eq 0 ] || fail "allowed gap: status $rc $(cat frame_num_gap_allowed.err)"
[ "$(stat -c %s frame_num_gap_allowed.yuv)" -eq $((3 * 384)) ] || fail "allowed gap: output size"
[ "$(frame_lines frame_num_gap_allowed.out)" -eq 3 ] || fail "allowed gap: per-frame lines"

# A P frame in partitions A, B and C is decoded once, after C; a partition A alone at the end
# of the stream begins its picture but is not decoded (the marking decoder marks decoded frames with
# POC / 2, so the three frames read 0, 1 and 0).
run partitions
[ $rc -eq 0 ] || fail "partitions: status $rc $(cat partitions.err)"
[ "$(frame_lines partitions.out)" -eq 3 ] || fail "partitions: per-frame lines"
marks=$(for k in 0 1 2; do od -An -tu1 -j $((k * 384)) -N1 partitions.yuv | tr -d ' \n'; printf ' '; done)
[ "$marks" = "0 1 0 " ] || fail "partitions: frames [$marks]"

# Two 16x16 frames wait in the store when an IDR picture brings a 32x16 SPS: written when its
# no_output_of_prior_pics_flag is 0 (the first IDR picture's flag, 1, must not count), dropped
# when it is 1.
run sps_change_keep
[ $rc -eq 0 ] && [ "$(stat -c %s sps_change_keep.yuv)" -eq $((2 * 384 + 768)) ] ||
  fail "SPS change, prior pictures kept: status $rc, $(stat -c %s sps_change_keep.yuv) bytes"
run sps_change_drop
[ $rc -eq 0 ] && [ "$(stat -c %s sps_change_drop.yuv)" -eq 768 ] ||
  fail "SPS change, prior pictures dropped: status $rc, $(stat -c %s sps_change_drop.yuv) bytes"

# Slices of one picture with different non-zero nal_ref_idc values stay one picture.
run mixed_ref_idc
[ $rc -eq 0 ] && [ "$(frame_lines mixed_ref_idc.out)" -eq 1 ] && [ "$(stat -c %s mixed_ref_idc.yuv)" -eq 768 ] ||
  fail "slices with nal_ref_idc 3 and 2: status $rc, $(frame_lines mixed_ref_idc.out) pictures"

# Slices of redundant coded pictures are skipped: 60 of them after the primary picture neither
# count against the 50 slices of a picture nor make pictures of their own.
run redundant_slices
[ $rc -eq 0 ] && [ "$(frame_lines redundant_slices.out)" -eq 1 ] && [ "$(stat -c %s redundant_slices.yuv)" -eq 384 ] ||
  fail "redundant slices: status $rc $(cat redundant_slices.err), $(frame_lines redundant_slices.out) pictures"

# Units without slices: access unit delimiter, end of sequence and end of stream say nothing,
# filler data and undefined types are reported, a forbidden bit is reported and the slice used.
run other_units
[ $rc -eq 0 ] && [ "$(frame_lines other_units.out)" -eq 2 ] || fail "other units: status $rc, $(frame_lines other_units.out) pictures"
expected='read_new_slice: Found NALU_TYPE_FILL, len 3
Skipping these filling bits, proceeding w/ next NALU
Found NALU type 13, len 3 undefined, ignore NALU, moving on
Found NALU w/ forbidden_bit set, bit error?  Let'"'"'s try...'
[ "$(grep -E "NALU|filling" other_units.out)" = "$expected" ] || fail "other units: messages $(grep -E "NALU|filling" other_units.out)"

[ $failures -eq 0 ] && echo "all field and gap checks passed"
exit $((failures > 0))
