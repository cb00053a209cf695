#!/bin/bash
# Mutated P and B streams (several references, reordering and weights, temporal and spatial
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
  x264 --quiet --no-progress --input-res 64x48 --fps 25 --no-cabac --no-8x8dct "$@" \
    -o "$out" "$in" 2>/dev/null || fail "x264 $out"
}
x264_inter a.264 c420.yuv --qp 26 --bframes 3 --b-pyramid normal --ref 4 --weightp 2 --partitions all
x264_inter b.264 c420.yuv --qp 30 --bframes 2 --ref 3 --direct temporal --weightb --slices 2
x264_inter c.264 c422.yuv --qp 20 --bframes 2 --ref 2 --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10
x264_inter d.264 c420.yuv --qp 28 --bframes 2 --ref 3 --interlaced --tff --direct temporal

fuzz_trelis "P/B" "$runs" a.264 b.264 c.264 d.264
