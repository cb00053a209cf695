#!/usr/bin/env bash
# Encoding speed of brovan on an intra-only CIF clip, at RDOptimization 0 and 1: frames per
# second over the whole run (wall clock) and as brovan counts its coding time. Not a test; it
# builds in build/ (Release) when the encoder is not there and works in a scratch folder.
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

echo "brovan, intra only, CAVLC, QP 28, CIF 352x288 4:2:0, $frames frames"
printf '%-16s %12s %14s %12s\n' "RDOptimization" "wall fps" "brovan fps" "kbit/s"
for rd in 0 1; do
  start=$(date +%s.%N)
  "$bin/s1/brovan" -d "$root/cfg/encoder.cfg" -p InputFile=cif.yuv -p OutputFile=cif.264 \
    -p ReconFile=cif.rec.yuv -p SourceWidth=352 -p SourceHeight=288 -p LevelIDC=30 \
    -p FramesToBeEncoded="$frames" -p IntraPeriod=1 -p QPISlice=28 -p RDOptimization=$rd >run.log 2>run.err ||
    { cat run.err >&2; exit 1; }
  end=$(date +%s.%N)
  own=$(sed -n 's/^ Total encoding time for the seq\. *: [0-9.]* sec (\([0-9.]*\) fps)$/\1/p' run.log)
  rate=$(sed -n 's/^ Bit rate (kbit\/s).*: *\([0-9.]*\)$/\1/p' run.log)
  wall=$(awk -v s="$start" -v e="$end" -v n="$frames" 'BEGIN { printf "%.2f", n / (e - s) }')
  printf '%-16s %12s %14s %12s\n' "$rd" "$wall" "$own" "$rate"
done
