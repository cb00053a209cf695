#!/usr/bin/env bash
# Decoding speed of trelis against ffmpeg on one thread. Not a test: it prints times, frame rates,
# time ratios and peak memory, and checks that the decoders produced the same frames.
#   tools/bench_decode.sh [BUILD_DIR]     (default build/; needs x264 and ffmpeg)
#
# First table, 720p: a 1280x720 clip from build/tools/clipgen, coded by x264 (--preset medium --qp 27,
# one thread) once in CAVLC and once in CABAC without the 8x8 transform, decoded by trelis, by
# ffmpeg -threads 1 -cpuflags 0 (its C code) and by ffmpeg -threads 1 (with its SIMD code).
# Second table, CIF: x264 CAVLC streams of the other kinds trelis decodes (intra, references, pyramids,
# temporal direct, MBAFF, 10 bits), trelis against ffmpeg -threads 1.
#
# Every command runs BENCH_REPEAT times (default 5) in turn with the others, so a drift of the
# machine's speed hits all alike; the medians count. "cpu s" is user + system time, "wall s" the
# elapsed time, "peak MB" the largest resident set (all from /usr/bin/time). The ratios are
# trelis's median over the peer's, from CPU time (the steadier figure on a shared machine) and
# from wall time.
# BENCH_FRAMES (default 300) is the length of the 720p clip; BENCH_CIF=0 leaves out the second table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
build=$(cd "$build" && pwd)
trelis=$build/s1/trelis
clipgen=$build/tools/clipgen
[ -x "$trelis" ] && [ -x "$clipgen" ] || { echo "no trelis or clipgen in $build (build first)" >&2; exit 1; }
for t in x264 ffmpeg; do
  command -v $t >/dev/null 2>&1 || { echo "$t is not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
frames=${BENCH_FRAMES:-300}
repeat=${BENCH_REPEAT:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# measure NAME CMD...: one run; appends "cpu wall peak_kb" to NAME.times.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S %e %M' -o "$name.t" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1 + $2, $3, $4 }' "$name.t" >>"$name.times"
}

# median NAME COLUMN: the median of one column of NAME.times.
median() {
  sort -n -k"$2" "$1.times" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
fps() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.1f", (t > 0 ? n / t : 0) }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# ---------------------------------------------------------------------------------------------
"$clipgen" -o hd.yuv -w 1280 -h 720 -n "$frames" -c 420 -b 8 >/dev/null
for kind in cavlc cabac; do
  if [ $kind = cavlc ]; then opts=(--no-cabac); else opts=(--no-8x8dct); fi
  x264 --quiet --no-progress --input-res 1280x720 --fps 25 --preset medium --qp 27 --threads 1 \
    "${opts[@]}" -o hd_$kind.264 hd.yuv 2>/dev/null
done
rm -f hd.yuv

echo "720p (1280x720 4:2:0, $frames frames, x264 --preset medium --qp 27), median of $repeat runs"
printf "%-8s %-22s %7s %7s %7s %8s  %s\n" stream decoder "cpu s" "wall s" fps "peak MB" same
declare -A cpu wall peak
for kind in cavlc cabac; do
  for ((r = 0; r < repeat; r++)); do
    measure "$kind.trelis" "$trelis" -i hd_$kind.264 -o $kind.trelis.yuv
    measure "$kind.ffc" ffmpeg -nostdin -y -v error -threads 1 -cpuflags 0 -i hd_$kind.264 \
      -fps_mode passthrough -f rawvideo -pix_fmt yuv420p $kind.ffc.yuv
    measure "$kind.ffsimd" ffmpeg -nostdin -y -v error -threads 1 -i hd_$kind.264 \
      -fps_mode passthrough -f rawvideo -pix_fmt yuv420p $kind.ffsimd.yuv
  done
  for dec in trelis ffc ffsimd; do
    cpu[$kind.$dec]=$(median "$kind.$dec" 1)
    wall[$kind.$dec]=$(median "$kind.$dec" 2)
    peak[$kind.$dec]=$(median "$kind.$dec" 3)
    same=-
    if [ $dec != trelis ]; then
      if cmp -s $kind.trelis.yuv $kind.$dec.yuv; then same=yes; else same=NO; fi
    fi
    case $dec in trelis) label=trelis ;; ffc) label="ffmpeg -cpuflags 0" ;; *) label="ffmpeg (SIMD)" ;; esac
    printf "%-8s %-22s %7.2f %7.2f %7s %8s  %s\n" $kind "$label" "${cpu[$kind.$dec]}" "${wall[$kind.$dec]}" \
      "$(fps "$frames" "${wall[$kind.$dec]}")" "$(mb "${peak[$kind.$dec]}")" "$same"
  done
  rm -f $kind.*.yuv
done
echo
printf "%-8s %-26s %10s %10s %14s\n" stream "time ratio trelis / peer" "from cpu" "from wall" "peak memory"
for kind in cavlc cabac; do
  for dec in ffc ffsimd; do
    case $dec in ffc) label="ffmpeg -cpuflags 0" ;; *) label="ffmpeg (SIMD)" ;; esac
    printf "%-8s %-26s %10s %10s %14s\n" $kind "$label" "$(ratio "${cpu[$kind.trelis]}" "${cpu[$kind.$dec]}")" \
      "$(ratio "${wall[$kind.trelis]}" "${wall[$kind.$dec]}")" "$(ratio "${peak[$kind.trelis]}" "${peak[$kind.$dec]}")"
  done
done
[ "${BENCH_CIF:-1}" = 0 ] && exit 0

# ---------------------------------------------------------------------------------------------
echo
size=352x288
cif_frames=60
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v $cif_frames -pix_fmt yuv420p src.yuv
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v $cif_frames -pix_fmt yuv420p10le src10.yuv

# name | source | ffmpeg pixel format | x264 switches
cases=(
  "intra|src|yuv420p|--keyint 1 --qp 26"
  "p_3ref|src|yuv420p|--bframes 0 --ref 3 --qp 26 --partitions all"
  "b_pyramid|src|yuv420p|--bframes 3 --b-pyramid normal --ref 4 --qp 26 --weightp 2"
  "b_temporal_weightb|src|yuv420p|--bframes 3 --ref 3 --direct temporal --weightb --qp 26"
  "mbaff|src|yuv420p|--bframes 2 --ref 3 --interlaced --tff --qp 26"
  "p_b_10bit|src10|yuv420p10le|--bframes 2 --ref 3 --qp 26 --input-depth 10 --output-depth 10"
)

echo "CIF (testsrc2 $size, $cif_frames frames, x264 CAVLC), median of $repeat runs"
printf "%-20s %12s %12s %7s %12s  %s\n" stream "trelis cpu s" "ffmpeg cpu s" ratio "peak MB t/f" same
for c in "${cases[@]}"; do
  IFS='|' read -r name src pix opts <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res "$size" --fps 25 --no-cabac --no-8x8dct $opts -o "$name.264" "$src.yuv" 2>/dev/null
  for ((r = 0; r < repeat; r++)); do
    measure "$name.trelis" "$trelis" -i "$name.264" -o "$name.t.yuv"
    measure "$name.ff" ffmpeg -nostdin -y -v error -threads 1 -i "$name.264" -fps_mode passthrough \
      -f rawvideo -pix_fmt "$pix" "$name.f.yuv"
  done
  if cmp -s "$name.t.yuv" "$name.f.yuv"; then same=yes; else same=NO; fi
  t=$(median "$name.trelis" 1)
  f=$(median "$name.ff" 1)
  printf "%-20s %12.3f %12.3f %7s %5s/%-6s  %s\n" "$name" "$t" "$f" "$(ratio "$t" "$f")" \
    "$(mb "$(median "$name.trelis" 3)")" "$(mb "$(median "$name.ff" 3)")" "$same"
done
