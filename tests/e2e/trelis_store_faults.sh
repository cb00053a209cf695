#!/bin/bash
# Picture-store behaviour seen through whole streams (the test-only POC-marking decoder stands in for
# macroblock decoding): frames waiting at a change of sequence parameter set and at the end
# of the stream are all written, a stream with num_ref_frames 0 decodes, re-sent identical
# parameter sets change nothing, and a failed write to the output file fails the run.
set -u
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd) || exit 1
MARKS=$BUILD_DIR/test-tools/trelis_poc_marks
CLIPGEN=$BUILD_DIR/tools/clipgen
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
frame_lines() { grep -cE '^[0-9]{4}\(' "$1"; }
# First luma byte of each output frame of the given size: the marking decoder's POC / 2 marks.
marks() {
  local file=$1 bytes=$2 n k
  n=$(( $(stat -c %s "$file") / bytes ))
  for ((k = 0; k < n; k++)); do od -An -tu1 -j $((k * bytes)) -N1 "$file" | tr -d ' \n'; printf ' '; done
}
encode() {   # name width height frames x264-switches...
  local name=$1 w=$2 h=$3 n=$4
  shift 4
  "$CLIPGEN" -o "$name.yuv" -w "$w" -h "$h" -n "$n" -c 420 -b 8 -s 3 >/dev/null &&
    x264 --quiet --no-progress --input-res "${w}x$h" --fps 25 --qp 30 "$@" -o "$name.264" "$name.yuv" 2>/dev/null
}

# A change of picture size under the same SPS id, with B frames still waiting for output.
encode small 176 144 7 --bframes 2 --b-pyramid normal || fail "x264 small"
encode large 352 288 5 --bframes 2 || fail "x264 large"
cat small.264 large.264 >change.264
"$MARKS" -i change.264 -o change.yuv >change.out 2>change.err
rc=$?
[ $rc -eq 0 ] || fail "SPS change: status $rc $(cat change.err)"
[ "$(frame_lines change.out)" -eq 12 ] || fail "SPS change: $(frame_lines change.out) per-frame lines for 12 frames"
small_bytes=$((176 * 144 * 3 / 2))
large_bytes=$((352 * 288 * 3 / 2))
size=$(stat -c %s change.yuv)
[ "$size" -eq $((7 * small_bytes + 5 * large_bytes)) ] || fail "SPS change: output of $size bytes"
head -c $((7 * small_bytes)) change.yuv >first.yuv
tail -c $((5 * large_bytes)) change.yuv >second.yuv
[ "$(marks first.yuv $small_bytes)" = "0 1 2 3 4 5 6 " ] || fail "SPS change: first sequence order [$(marks first.yuv $small_bytes)]"
[ "$(marks second.yuv $large_bytes)" = "0 1 2 3 4 " ] || fail "SPS change: second sequence order [$(marks second.yuv $large_bytes)]"

# Re-sent identical parameter sets at every IDR picture change nothing.
encode resent 176 144 9 --keyint 3 --bframes 1 || fail "x264 resent"
"$MARKS" -i resent.264 -o resent.yuv >resent.out 2>&1 || fail "re-sent sets: status $?"
[ "$(frame_lines resent.out)" -eq 9 ] || fail "re-sent sets: $(frame_lines resent.out) per-frame lines"
[ "$(stat -c %s resent.yuv)" -eq $((9 * small_bytes)) ] || fail "re-sent sets: output size"
[ "$(marks resent.yuv $small_bytes)" = "0 1 2 0 1 2 0 1 2 " ] || fail "re-sent sets: order [$(marks resent.yuv $small_bytes)]"

# num_ref_frames 0: an intra-only stream.
encode intra 176 144 4 --keyint 1 || fail "x264 intra"
"$MARKS" -i intra.264 -o intra.yuv >intra.out 2>intra.err || fail "num_ref_frames 0: status $? $(cat intra.err)"
[ "$(stat -c %s intra.yuv)" -eq $((4 * small_bytes)) ] || fail "num_ref_frames 0: output size"

# A failed write to the output file is reported and the run fails.
if [ -w /dev/full ]; then
  "$MARKS" -i small.264 -o /dev/full >full.out 2>full.err
  rc=$?
  [ $rc -ne 0 ] && [ -s full.err ] || fail "write to /dev/full: status $rc, message '$(cat full.err)'"
fi

[ $failures -eq 0 ] && echo "all picture-store stream checks passed"
exit $((failures > 0))
