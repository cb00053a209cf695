#!/bin/bash
# Bad Annex B input never crashes or hangs trelis: truncated, bit-flipped and random data,
# out-of-range parameter-set ids and oversized NAL units end with a message and a status of
# the fatal exit (or decode), never with a signal, a sanitizer report or a timeout. Both the
# shipped trelis and the test-only POC-marking decoder (which runs through to the picture store) are
# tried. Run it on the sanitizer build as well.
set -u
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd) || exit 1
MARKS=$BUILD_DIR/test-tools/trelis_poc_marks
TRELIS=$BUILD_DIR/s1/trelis
CLIPGEN=$BUILD_DIR/tools/clipgen
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
failures=0
runs=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs one decoder on one stream and judges how it ended.
try() {   # decoder stream label
  local dec=$1 stream=$2 label=$3 rc
  runs=$((runs + 1))
  timeout 60 "$dec" -i "$stream" -o out.yuv >run.out 2>run.err
  rc=$?
  case $rc in
    124) fail "$label: hang (timeout)" ;;
    132|134|135|136|139) fail "$label: crashed with status $rc: $(tail -c 300 run.err)" ;;
    0) ;;
    # the CAVLC code-table failures print on standard output and end with status -1
    *) [ -s run.err ] || { [ $rc -eq 255 ] && grep -q "^ERROR: failed to find" run.out; } ||
         fail "$label: status $rc without a message" ;;
  esac
  if grep -qE "AddressSanitizer|LeakSanitizer|runtime error:" run.err; then
    fail "$label: sanitizer report: $(grep -m1 -E "AddressSanitizer|LeakSanitizer|runtime error:" run.err)"
  fi
  last_rc=$rc
}

# Writes byte value $2 (0..255) at offset $3 of file $1.
poke() { printf "$(printf '\\%03o' "$2")" | dd of="$1" bs=1 seek="$3" conv=notrunc status=none; }
peek() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }

"$CLIPGEN" -o clip.yuv -w 176 -h 144 -n 6 -c 420 -b 8 -s 5 >/dev/null
x264 --quiet --no-progress --input-res 176x144 --fps 25 --qp 30 --bframes 2 --no-cabac -o cavlc.264 clip.yuv 2>/dev/null
x264 --quiet --no-progress --input-res 176x144 --fps 25 --qp 30 --bframes 2 --weightp 2 --slices 2 -o cabac.264 clip.yuv 2>/dev/null
[ -s cavlc.264 ] && [ -s cabac.264 ] || { echo "x264 failed"; exit 1; }

RANDOM=4711
for src in cavlc.264 cabac.264; do
  size=$(stat -c %s "$src")
  # Truncated streams: cut in the parameter sets, in slice headers and in slice data.
  for cut in 1 3 5 9 17 30 45 60 200 700 $((size / 2)) $((size - 3)); do
    head -c "$cut" "$src" >cut.264
    for dec in "$MARKS" "$TRELIS"; do try "$dec" cut.264 "$src cut at $cut ($(basename "$dec"))"; done
  done
  # Bit flips, most of them in the first kilobyte where the parameter sets and headers are.
  for round in $(seq 1 30); do
    cp "$src" flip.264
    for k in 1 2 3; do
      if [ $((RANDOM % 4)) -eq 0 ]; then off=$((RANDOM % size)); else off=$((RANDOM % (size < 1024 ? size : 1024))); fi
      b=$(peek flip.264 "$off")
      poke flip.264 $((b ^ (1 << (RANDOM % 8)))) "$off"
    done
    try "$MARKS" flip.264 "$src flip round $round"
    try "$TRELIS" flip.264 "$src flip round $round (shipped)"
  done
done

# Random data, with and without start codes in it.
for round in $(seq 1 12); do
  : >random.264
  for k in $(seq 1 40); do
    if [ $((round % 2)) -eq 0 ] && [ $((k % 8)) -eq 0 ]; then printf '\000\000\001' >>random.264; fi
    printf "$(printf '\\%03o' $((RANDOM % 256)))" >>random.264
    printf "$(printf '\\%03o' $((RANDOM % 256)))" >>random.264
  done
  try "$MARKS" random.264 "random round $round"
done

# Parameter sets with out-of-range ids: SPS id 32 (ue 000100001) and PPS id 256.
printf '\000\000\000\001\147\102\000\036\004\054\000' >spsid.264   # 0x67, profile 66, level 30, ue(32) ...
try "$MARKS" spsid.264 "SPS id 32"
[ "$last_rc" -eq 88 ] && grep -q "Invalid seq_parameter_set_id 32" run.err || fail "SPS id 32: status $last_rc $(cat run.err)"
printf '\000\000\000\001\150\000\200\316\070\200' >ppsid.264   # 0x68, ue(256), then a complete PPS
try "$MARKS" ppsid.264 "PPS id 256"
[ "$last_rc" -eq 88 ] && grep -q "Invalid pic_parameter_set_id 256" run.err || fail "PPS id 256: status $last_rc $(cat run.err)"

# An oversized NAL unit: more than the 8,000,000-byte unit buffer.
{ printf '\000\000\000\001\145'; head -c 8100000 /dev/zero | tr '\000' '\125'; } >big.264
try "$TRELIS" big.264 "oversized unit"
[ "$last_rc" -eq 244 ] && grep -q "NAL unit longer than the buffer" run.err || fail "oversized unit: status $last_rc $(cat run.err)"

# And a sound one-frame stream still decodes.
x264 --quiet --no-progress --input-res 176x144 --fps 25 --qp 30 --frames 1 -o one.264 clip.yuv 2>/dev/null
try "$MARKS" one.264 "one frame"
[ "$last_rc" -eq 0 ] || fail "one frame should decode"

[ $failures -eq 0 ] && echo "all $runs bad-input runs ended cleanly"
exit $((failures > 0))
