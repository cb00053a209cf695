#!/usr/bin/env bash
# Encoding speed of brovan on a CIF clip, intra only and IBBP (search range 16, with the full
# search and with the fast motion estimation), at RDOptimization 0 and 1: frames per second over the whole run (wall clock) and as brovan counts
# its coding time, with the bit rate and the luma PSNR. Not a test; it builds in build/ (Release)
# when the encoder is not there and works in a scratch folder.
# Usage: tools/bench_encode.sh [frames]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=${1:-30}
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

# run LABEL SEARCH RD EXTRA...: one encode, one table row.
run() {
  local label=$1 search=$2 rd=$3
  shift 3
  local start end own rate psnr wall me
  start=$(date +%s.%N)
  "$bin/s1/brovan" -d "$root/cfg/encoder.cfg" -p InputFile=cif.yuv -p OutputFile=cif.264 \
    -p ReconFile=cif.rec.yuv -p SourceWidth=352 -p SourceHeight=288 -p LevelIDC=30 \
    -p QPISlice=28 -p QPPSlice=28 -p QPBSlice=30 -p RDOptimization="$rd" -p UseFME=$([ "$search" = fast ] && echo 1 || echo 0) "$@" >run.log 2>run.err ||
    { cat run.err >&2; exit 1; }
  end=$(date +%s.%N)
  own=$(sed -n 's/^ Total encoding time for the seq\. *: [0-9.]* sec (\([0-9.]*\) fps)$/\1/p' run.log)
  rate=$(sed -n 's/^ Bit rate (kbit\/s).*: *\([0-9.]*\)$/\1/p' run.log)
  psnr=$(sed -n 's/^ SNR Y(dB) *: *\([0-9.]*\)$/\1/p' run.log | head -1)
  me=$(sed -n 's/^ Total ME time for sequence *: *\([0-9.]*\) sec.*$/\1/p' run.log)
  wall=$(awk -v s="$start" -v e="$end" -v n="$frames" 'BEGIN { printf "%.2f", n / (e - s) }')
  printf '%-10s %-7s %-16s %12s %14s %12s %10s %10s\n' "$label" "$search" "$rd" "$wall" "$own" "$me" "$rate" "$psnr"
}

echo "brovan, CAVLC, QP 28 (B 30), CIF 352x288 4:2:0, $frames frames"
printf '%-10s %-7s %-16s %12s %14s %12s %10s %10s\n' "structure" "search" "RDOptimization" "wall fps" "brovan fps" "ME s" "kbit/s" "PSNR Y"
for rd in 0 1; do
  run intra - "$rd" -p FramesToBeEncoded="$frames" -p IntraPeriod=1
done
# IBBP: anchors every third source frame, two B pictures between them.
anchors=$(( (frames + 2) / 3 ))
frames=$(( (anchors - 1) * 3 + 1 ))
for rd in 0 1; do
  for search in full fast; do
    run IBBP "$search" "$rd" -p FramesToBeEncoded="$anchors" -p IntraPeriod=0 -p NumberBFrames=2 \
      -p FrameSkip=2 -p SearchRange=16 -p NumberReferenceFrames=2
  done
done
