#!/usr/bin/env bash
# Encoding speed of brovan on a CIF clip. Not a test; it builds in build/ (Release) when the
# encoder is not there and works in a scratch folder.
# Usage: tools/bench_encode.sh [frames]        (default 30 source frames; needs x264 and ffmpeg)
#
# First table, brovan beside x264: CABAC, the 8x8 transform, IBBP (two B pictures between anchors),
# spatial direct, RDOptimization 1, with one and with four references, against
# x264 --preset placebo --tune psnr --threads 1 on the same frames at the same QPs (I 28, P 28,
# B 30), once with placebo's own sixteen references and once with four references and two B
# pictures (--ref 4 --bframes 2), the structure brovan codes with four references. Each encoder runs BENCH_REPEAT times (default 3), in turn; the medians count. Frame
# rates are from the wall time, "cpu s" is user + system time, "peak MB" the largest resident
# set (all from /usr/bin/time); the bits are the stream's size, the luma PSNR is the mean of
# the per-frame PSNRs that ffmpeg's psnr filter measures on each encoder's decoded pictures.
# Second table, brovan alone (CAVLC), intra only and IBBP (search range 16, two references, with the
# full search and with the fast motion estimation) at RDOptimization 0 and 1: frames per second
# over the whole run (wall clock) and as brovan counts its coding time, its motion search time,
# the bit rate and the luma PSNR that brovan reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=${1:-30}
repeat=${BENCH_REPEAT:-3}
bin="$root/build"
if [ ! -x "$bin/s1/brovan" ] || [ ! -x "$bin/tools/clipgen" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S "$root" -B "$bin" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$bin" >/dev/null
fi
for t in x264 ffmpeg; do
  command -v $t >/dev/null 2>&1 || { echo "$t is not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
cd "$out"
"$bin/tools/clipgen" -o cif.yuv -w 352 -h 288 -n "$frames" -c 420 -b 8 >/dev/null
frame_bytes=$((352 * 288 * 3 / 2))

# IBBP: anchors every third source frame, two B pictures between them.
anchors=$(( (frames + 2) / 3 ))
ibbp_frames=$(( (anchors - 1) * 3 + 1 ))

brovan_common=(-d "$root/cfg/encoder.cfg" -p InputFile=cif.yuv -p SourceWidth=352 -p SourceHeight=288
  -p LevelIDC=30 -p QPISlice=28 -p QPPSlice=28 -p QPBSlice=30)

# measure NAME CMD...: one run; appends "cpu wall peak_kb" to NAME.times.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S %e %M' -o "$name.t" "$@" >"$name.log" 2>&1 || { cat "$name.log" >&2; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1 + $2, $3, $4 }' "$name.t" >>"$name.times"
}
median() {
  sort -n -k"$2" "$1.times" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
# psnr_y DECODED: mean of the per-frame luma PSNRs of DECODED against the coded source frames.
psnr_y() {
  ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 352x288 -i "$1" \
    -f rawvideo -pix_fmt yuv420p -s 352x288 -i src_ibbp.yuv -lavfi "[0:v][1:v]psnr=stats_file=psnr.log" -f null -
  sed -n 's/.* psnr_y:\([0-9.inf]*\) .*/\1/p' psnr.log | awk '{ s += $1; n++ } END { printf "%.2f", s / n }'
}

# ---------------------------------------------------------------------------------------------
head -c $((ibbp_frames * frame_bytes)) cif.yuv >src_ibbp.yuv
brovan_ibbp=("${brovan_common[@]}" -p ProfileIDC=100 -p SymbolMode=1 -p Transform8x8Mode=1
  -p FramesToBeEncoded="$anchors" -p IntraPeriod=0 -p NumberBFrames=2 -p FrameSkip=2
  -p SearchRange=16 -p DirectModeType=1 -p RDOptimization=1)
x264_args=(--preset placebo --tune psnr --threads 1 --qp 28 --ipratio 1 --pbratio 1.26
  --input-res 352x288 --fps 30 --frames "$ibbp_frames" --quiet --no-progress)
for ((r = 0; r < repeat; r++)); do
  for refs in 1 4; do
    measure "brovan$refs" "$bin/s1/brovan" "${brovan_ibbp[@]}" -p NumberReferenceFrames=$refs \
      -p OutputFile=b$refs.264 -p ReconFile=b$refs.rec.yuv
  done
  measure x264 x264 "${x264_args[@]}" -o x.264 src_ibbp.yuv
  measure x264r4 x264 "${x264_args[@]}" --ref 4 --bframes 2 -o x4.264 src_ibbp.yuv
done
ffmpeg -nostdin -v error -i x.264 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p x.dec.yuv
ffmpeg -nostdin -v error -i x4.264 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p x4.dec.yuv

echo "CIF 352x288 4:2:0, $ibbp_frames frames, QP I 28 / P 28 / B 30, median of $repeat runs"
echo "brovan: CABAC, 8x8 transform, IBBP, spatial direct, RDOptimization 1; x264: --preset placebo --tune psnr --threads 1"
printf '%-22s %8s %8s %8s %8s %9s %8s\n' encoder "cpu s" "wall s" "fps" "peak MB" "kbit/s" "PSNR Y"
row() {   # row LABEL NAME STREAM DECODED
  local cpu wall peak kbps
  cpu=$(median "$2" 1)
  wall=$(median "$2" 2)
  peak=$(median "$2" 3)
  kbps=$(awk -v b="$(stat -c %s "$3")" -v n="$ibbp_frames" 'BEGIN { printf "%.2f", b * 8 / n * 30 / 1000 }')
  printf '%-22s %8.2f %8.2f %8.2f %8.1f %9s %8s\n' "$1" "$cpu" "$wall" \
    "$(awk -v n="$ibbp_frames" -v t="$wall" 'BEGIN { printf "%.2f", n / t }')" \
    "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" "$kbps" "$(psnr_y "$4")"
}
row "brovan, 1 reference" brovan1 b1.264 b1.rec.yuv
row "brovan, 4 references" brovan4 b4.264 b4.rec.yuv
row "x264 placebo" x264 x.264 x.dec.yuv
row "x264 placebo, 4 refs" x264r4 x4.264 x4.dec.yuv
# ratio BROVAN X264 LABEL: brovan's times and peak memory over x264's
ratio() {
  awk -v a="$(median "$1" 1)" -v b="$(median "$2" 1)" -v c="$(median "$1" 2)" -v d="$(median "$2" 2)" \
    -v p="$(median "$1" 3)" -v q="$(median "$2" 3)" -v l="$3" \
    'BEGIN { printf "%s: time %.1fx (cpu), %.1fx (wall); peak memory %.2fx\n", l, a / b, c / d, p / q }'
}
ratio brovan1 x264 "brovan (1 ref) / x264"
ratio brovan4 x264 "brovan (4 ref) / x264"
ratio brovan4 x264r4 "brovan (4 ref) / x264 (4 ref), equal references"
echo

# ---------------------------------------------------------------------------------------------
# run LABEL SEARCH RD EXTRA...: one encode, one table row.
run() {
  local label=$1 search=$2 rd=$3
  shift 3
  local start end own rate psnr wall me
  start=$(date +%s.%N)
  "$bin/s1/brovan" "${brovan_common[@]}" -p OutputFile=cif.264 -p ReconFile=cif.rec.yuv \
    -p RDOptimization="$rd" -p UseFME=$([ "$search" = fast ] && echo 1 || echo 0) "$@" >run.log 2>run.err ||
    { cat run.err >&2; exit 1; }
  end=$(date +%s.%N)
  own=$(sed -n 's/^ Total encoding time for the seq\. *: [0-9.]* sec (\([0-9.]*\) fps)$/\1/p' run.log)
  rate=$(sed -n 's/^ Bit rate (kbit\/s).*: *\([0-9.]*\)$/\1/p' run.log)
  psnr=$(sed -n 's/^ SNR Y(dB) *: *\([0-9.]*\)$/\1/p' run.log | head -1)
  me=$(sed -n 's/^ Total ME time for sequence *: *\([0-9.]*\) sec.*$/\1/p' run.log)
  wall=$(awk -v s="$start" -v e="$end" -v n="$run_frames" 'BEGIN { printf "%.2f", n / (e - s) }')
  printf '%-10s %-7s %-16s %12s %14s %12s %10s %10s\n' "$label" "$search" "$rd" "$wall" "$own" "$me" "$rate" "$psnr"
}

echo "brovan, CAVLC, QP 28 (B 30), CIF 352x288 4:2:0, one run each"
printf '%-10s %-7s %-16s %12s %14s %12s %10s %10s\n' "structure" "search" "RDOptimization" "wall fps" "brovan fps" "ME s" "kbit/s" "PSNR Y"
run_frames=$frames
for rd in 0 1; do
  run intra - "$rd" -p FramesToBeEncoded="$frames" -p IntraPeriod=1
done
run_frames=$ibbp_frames
for rd in 0 1; do
  for search in full fast; do
    run IBBP "$search" "$rd" -p FramesToBeEncoded="$anchors" -p IntraPeriod=0 -p NumberBFrames=2 \
      -p FrameSkip=2 -p SearchRange=16 -p NumberReferenceFrames=2
  done
done
