#!/bin/bash
# P and B CABAC streams (no 8x8 transform) decode in trelis to exactly what ffmpeg decodes: B
# pyramids, explicit and implicit weighted prediction, spatial and temporal direct, slices,
# all partitions, 4:2:2, 10 bits, MBAFF, and the three cabac_init_idc models (x264 run through
# ffmpeg's encoder interface, which can choose the model).
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264
need_tool ffmpeg

frames=8
"$CLIPGEN" -o c420_8.yuv -w 176 -h 144 -n $frames -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
"$CLIPGEN" -o c422_8.yuv -w 176 -h 144 -n $frames -c 422 -b 8 -s 6 >/dev/null || fail "clipgen"
"$CLIPGEN" -o c420_10.yuv -w 176 -h 144 -n $frames -c 420 -b 10 -s 7 >/dev/null || fail "clipgen"
ffmpeg -nostdin -y -v error -f lavfi -i "testsrc2=size=176x144:rate=25,fade=in:0:$frames" \
  -frames:v $frames -pix_fmt yuv420p fade420_8.yuv || fail "ffmpeg fade clip"

c422="--input-csp i422 --output-csp i422"
d10="--input-depth 10 --output-depth 10"
# name | clip | ffmpeg pixel format | x264 switches
cases=(
  "p_ref3_all|c420_8|yuv420p|--qp 24 --bframes 0 --ref 3 --partitions all"
  "p_weightp2|fade420_8|yuv420p|--qp 28 --bframes 0 --ref 3 --weightp 2"
  "b_pyramid|c420_8|yuv420p|--qp 26 --bframes 3 --b-pyramid normal --ref 3 --partitions all"
  "b_temporal|c420_8|yuv420p|--qp 32 --bframes 3 --b-pyramid strict --ref 3 --direct temporal"
  "b_weightb|fade420_8|yuv420p|--qp 26 --bframes 3 --ref 3 --weightb --weightp 1"
  "slices|c420_8|yuv420p|--qp 20 --bframes 2 --ref 2 --slices 3 --partitions all"
  "i422_10|c422_8|yuv422p10le|--qp 22 --bframes 2 --ref 2 $c422 $d10"
  "i420_10|c420_10|yuv420p10le|--qp 14 --bframes 2 --ref 2 --partitions all $d10"
  "mbaff|c420_8|yuv420p|--qp 26 --bframes 2 --ref 3 --interlaced --tff --partitions all"
)

check() {
  local name=$1 pix=$2
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.trelis.yuv"
  ffmpeg_decode "$name.264" "$pix" "$name.ffmpeg.yuv"
  cmp "$name.ffmpeg.yuv" "$name.trelis.yuv" || fail "$name: trelis output differs from ffmpeg"
}

for c in "${cases[@]}"; do
  IFS='|' read -r name clip pix opts <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res 176x144 --fps 25 --no-8x8dct $opts -o "$name.264" "$clip.yuv" \
    2>/dev/null || fail "$name: x264"
  check "$name" "$pix"
done

# cabac_init_idc 1 and 2 (the x264 program itself always writes 0)
for idc in 1 2; do
  k=0
  for opts in "bframes=3:b-pyramid=normal:weightp=2:ref=3" "bframes=2:interlaced=1:tff=1:slices=2"; do
    k=$((k + 1))
    name="idc${idc}_$k"
    ffmpeg -nostdin -y -v error -f rawvideo -s 176x144 -pix_fmt yuv420p -r 25 -i c420_8.yuv -c:v libx264 \
      -x264-params "cabac-idc=$idc:qp=27:8x8dct=0:$opts" "$name.264" || fail "$name: ffmpeg libx264"
    check "$name" yuv420p
  done
done

echo "all P and B CABAC streams decode as ffmpeg decodes them"
