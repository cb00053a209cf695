#!/bin/bash
# Mutated P and B CABAC streams (several references, reordering and weights, temporal and spatial
# direct, MBAFF): bytes overwritten, bit runs cleared, the stream cut short. trelis must end every
# run with an exit status of its own (or success), never a signal, a hang or a sanitizer report.
# Seeded (FUZZ_SEED); FUZZ_RUNS sets the runs per stream, FUZZ_KEEP keeps failing streams.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264

runs=${FUZZ_RUNS:-25}
RANDOM=${FUZZ_SEED:-11}

"$CLIPGEN" -o c420.yuv -w 64 -h 48 -n 6 -c 420 -b 8 -s 3 >/dev/null
"$CLIPGEN" -o c422.yuv -w 64 -h 48 -n 6 -c 422 -b 10 -s 4 >/dev/null
x264_inter() {
  local out=$1 in=$2
  shift 2
  x264 --quiet --no-progress --input-res 64x48 --fps 25 --no-8x8dct "$@" \
    -o "$out" "$in" 2>/dev/null || fail "x264 $out"
}
x264_inter a.264 c420.yuv --qp 26 --bframes 3 --b-pyramid normal --ref 4 --weightp 2 --partitions all
x264_inter b.264 c420.yuv --qp 30 --bframes 2 --ref 3 --direct temporal --weightb --slices 2
x264_inter c.264 c422.yuv --qp 20 --bframes 2 --ref 2 --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10
x264_inter d.264 c420.yuv --qp 28 --bframes 2 --ref 3 --interlaced --tff --direct temporal

# known ends: 0, the fatal codes (100, 200, 500 -> 244, 600 -> 88), -1 -> 255, -1111 -> 169, and
# the small codes of the picture store and parameter checks
acceptable() {
  case $1 in
    124) return 1 ;;   # timeout: a hang
    0 | 255 | 244 | 88 | 100 | 200 | 232 | 150 | 169) return 0 ;;
  esac
  [ "$1" -lt 128 ]
}

count=0
failures=0
for s in a.264 b.264 c.264 d.264; do
  size=$(stat -c %s "$s")
  for ((k = 0; k < runs; k++)); do
    cp "$s" m.264
    case $((RANDOM % 4)) in
      0 | 1)
        for ((n = 0; n <= RANDOM % 4; n++)); do
          off=$(((RANDOM * 32768 + RANDOM) % size))
          printf "\\x$(printf %02x $((RANDOM % 256)))" | dd of=m.264 bs=1 seek=$off conv=notrunc status=none
        done ;;
      2)
        off=$(((RANDOM * 32768 + RANDOM) % size))
        dd if=/dev/zero of=m.264 bs=1 seek=$off count=$((RANDOM % 6 + 1)) conv=notrunc status=none ;;
      3)
        head -c $(((RANDOM * 32768 + RANDOM) % size)) "$s" >m.264 ;;
    esac
    set +e
    timeout 20 "$TRELIS_S1" -i m.264 -o m.yuv >m.out 2>m.err
    status=$?
    set -e
    count=$((count + 1))
    if ! acceptable $status || grep -q -E "Sanitizer|runtime error" m.err; then
      [ -n "${FUZZ_KEEP:-}" ] && cp m.264 "$FUZZ_KEEP/failure_$count.264"
      failures=$((failures + 1))
      if [ $failures -le 3 ]; then
        head -c 2000 m.err >&2
        echo "mutation $count of $s ended with status $status" >&2
      fi
    fi
  done
done
[ $failures -eq 0 ] || fail "$failures of $count mutated streams did not end cleanly"
echo "$count mutated streams ended cleanly (CABAC)"
