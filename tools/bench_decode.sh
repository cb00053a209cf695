#!/usr/bin/env bash
# Decoding speed of trelis against ffmpeg on one thread, on x264 CAVLC streams of the kinds
# trelis decodes. Not a test: it prints the times and their ratio and checks that both
# decoders produced the same frames.
#   tools/bench_decode.sh [BUILD_DIR]     (default build/; needs x264 and ffmpeg)
# BENCH_FRAMES (default 60) and BENCH_SIZE (default 352x288) set the clip; BENCH_REPEAT
# (default 3) the number of timed runs, of which the fastest counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
trelis=$build/s1/trelis
[ -x "$trelis" ] || { echo "no trelis in $build (build first)" >&2; exit 1; }
for t in x264 ffmpeg; do
  command -v $t >/dev/null 2>&1 || { echo "$t is not installed" >&2; exit 1; }
done
frames=${BENCH_FRAMES:-60}
size=${BENCH_SIZE:-352x288}
repeat=${BENCH_REPEAT:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" -pix_fmt yuv420p src.yuv
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" -pix_fmt yuv420p10le src10.yuv

# name | source | ffmpeg pixel format | x264 switches
cases=(
  "intra|src|yuv420p|--keyint 1 --qp 26"
  "p_3ref|src|yuv420p|--bframes 0 --ref 3 --qp 26 --partitions all"
  "b_pyramid|src|yuv420p|--bframes 3 --b-pyramid normal --ref 4 --qp 26 --weightp 2"
  "b_temporal_weightb|src|yuv420p|--bframes 3 --ref 3 --direct temporal --weightb --qp 26"
  "mbaff|src|yuv420p|--bframes 2 --ref 3 --interlaced --tff --qp 26"
  "p_b_10bit|src10|yuv420p10le|--bframes 2 --ref 3 --qp 26 --input-depth 10 --output-depth 10"
)

# fastest of $repeat runs of a command, in milliseconds
best_ms() {
  local best=
  for ((r = 0; r < repeat; r++)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

printf "%-22s %7s %10s %10s %7s  %s\n" stream frames "trelis ms" "ffmpeg ms" ratio match
total_t=0
total_f=0
for c in "${cases[@]}"; do
  IFS='|' read -r name src pix opts <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res "$size" --fps 25 --no-cabac --no-8x8dct $opts -o "$name.264" "$src.yuv" 2>/dev/null
  tms=$(best_ms "$trelis" -i "$name.264" -o "$name.t.yuv")
  fms=$(best_ms ffmpeg -nostdin -y -v error -threads 1 -i "$name.264" -fps_mode passthrough \
        -f rawvideo -pix_fmt "$pix" "$name.f.yuv")
  if cmp -s "$name.t.yuv" "$name.f.yuv"; then match=yes; else match=NO; fi
  ratio=$(awk -v a="$tms" -v b="$fms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf "%-22s %7d %10d %10d %7s  %s\n" "$name" "$frames" "$tms" "$fms" "$ratio" "$match"
  total_t=$((total_t + tms))
  total_f=$((total_f + fms))
done
ratio=$(awk -v a="$total_t" -v b="$total_f" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
printf "%-22s %7s %10d %10d %7s\n" total "" "$total_t" "$total_f" "$ratio"
echo "ratio = trelis time / ffmpeg -threads 1 time (fastest of $repeat runs; ffmpeg's time includes its start-up)"
