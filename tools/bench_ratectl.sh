#!/usr/bin/env bash
# How closely rate control meets its target: a CIF clip (300 frames by default, 30 frames per
# second) coded IPPP at several target rates, at frame level and with basic units of one
# macroblock row, and IBBP at frame level; prints the target, the achieved rate (every byte of
# the stream over the clip's duration), their ratio, the range of P QPs and the luma PSNR.
# Not a test; it builds in build/ (Release) when the encoder is not there and works in a scratch
# folder. Runs up to JOBS encodes at a time.
# Usage: tools/bench_ratectl.sh [frames] [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=${1:-300}
jobs=${2:-1}
bin="$root/build"
if [ ! -x "$bin/s1/brovan" ] || [ ! -x "$bin/tools/clipgen" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S "$root" -B "$bin" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$bin" >/dev/null
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
cd "$out"
"$bin/tools/clipgen" -o cif.yuv -w 352 -h 288 -n "$frames" -c 420 -b 8 >/dev/null

# encode LABEL TARGET PICTURES EXTRA...: one encode into LABEL.*; the row is printed later.
encode() {
  local label=$1 target=$2 pictures=$3
  shift 3
  "$bin/s1/brovan" -d "$root/cfg/encoder.cfg" -p InputFile=cif.yuv -p OutputFile="$label.264" \
    -p 'ReconFile=""' -p SourceWidth=352 -p SourceHeight=288 -p LevelIDC=30 -p FrameRate=30 \
    -p IntraPeriod=0 -p RateControlEnable=1 -p Bitrate="$target" -p InitialQP=0 "$@" \
    >"$label.log" 2>"$label.err" || { cat "$label.err" >&2; exit 1; }
  echo "$target $pictures" >"$label.row"
}

row() {
  local label=$1 target pictures bytes qps psnr
  read -r target pictures <"$label.row"
  bytes=$(stat -c %s "$label.264")
  qps=$(sed -n 's/^[0-9]\{4\}(P) *[0-9]* *\([0-9]*\) .*/\1/p' "$label.log" | sort -n | sed -n '1p;$p' | paste -sd-)
  psnr=$(sed -n 's/^ SNR Y(dB) *: *\([0-9.]*\)$/\1/p' "$label.log" | head -1)
  awk -v l="$label" -v t="$target" -v b="$bytes" -v n="$pictures" -v q="$qps" -v p="$psnr" \
    'BEGIN { a = b * 8 * 30 / n; printf "%-22s %10d %12.0f %8.3f %9s %8s\n", l, t, a, a / t, q, p }'
}

labels=()
anchors=$(( (frames + 2) / 3 ))
ibbp_pictures=$(( (anchors - 1) * 3 + 1 ))
for rate in 256000 512000 1024000 2048000; do
  labels+=("frame_ippp_$rate" "row_units_ippp_$rate" "frame_ibbp_$rate")
done
run_one() {
  local label=$1 rate=${1##*_}
  case "$label" in
    frame_ippp_*) encode "$label" "$rate" "$frames" -p FramesToBeEncoded="$frames" -p BasicUnit=396 ;;
    row_units_ippp_*) encode "$label" "$rate" "$frames" -p FramesToBeEncoded="$frames" -p BasicUnit=22 ;;
    frame_ibbp_*) encode "$label" "$rate" "$ibbp_pictures" -p FramesToBeEncoded="$anchors" -p NumberBFrames=2 \
                    -p FrameSkip=2 -p BasicUnit=396 ;;
  esac
}
running=0
for l in "${labels[@]}"; do
  run_one "$l" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

echo "brovan rate control, CIF 352x288 4:2:0, $frames frames at 30 Hz, CAVLC, RDOptimization 1"
printf '%-22s %10s %12s %8s %9s %8s\n' "run" "target" "achieved" "ratio" "P QPs" "PSNR Y"
for l in "${labels[@]}"; do
  row "$l"
done
