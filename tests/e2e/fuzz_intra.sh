#!/bin/bash
# Mutated intra streams: bytes overwritten, bit runs cleared, the stream cut short. trelis must end
# every run with an exit status of its own (or success), never a signal, a hang or a sanitizer
# report. The mutations are seeded (FUZZ_SEED), so a failure repeats; FUZZ_RUNS sets their number
# per stream, FUZZ_KEEP names a folder that keeps the failing streams.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264

runs=${FUZZ_RUNS:-30}
RANDOM=${FUZZ_SEED:-7}

"$CLIPGEN" -o c420.yuv -w 64 -h 48 -n 2 -c 420 -b 8 -s 3 >/dev/null
"$CLIPGEN" -o c422.yuv -w 64 -h 48 -n 2 -c 422 -b 10 -s 4 >/dev/null
x264_intra() {
  local out=$1 in=$2
  shift 2
  x264 --quiet --no-progress --input-res 64x48 --fps 25 --keyint 1 --no-cabac --no-8x8dct "$@" \
    -o "$out" "$in" 2>/dev/null || fail "x264 $out"
}
x264_intra a.264 c420.yuv --qp 20 --slices 2
x264_intra b.264 c420.yuv --qp 36 --constrained-intra --deblock 3:-2
x264_intra c.264 c422.yuv --qp 8 --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10
x264_intra d.264 c420.yuv --qp 30 --interlaced --tff --chroma-qp-offset 3

fuzz_trelis "intra" "$runs" a.264 b.264 c.264 d.264
