#!/bin/bash
# P and B CAVLC streams from x264 (no 8x8 transform) decode in trelis to exactly what ffmpeg
# decodes: 1 to 16 references, B pyramids, explicit (weightp 1 and 2) and implicit (weightb)
# weighted prediction, spatial and temporal direct, several slices, all partitions, 4:2:0 and
# 4:2:2, 8 and 10 bits, MBAFF.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264

frames=8
"$CLIPGEN" -o c420_8.yuv -w 176 -h 144 -n $frames -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
"$CLIPGEN" -o c422_8.yuv -w 176 -h 144 -n $frames -c 422 -b 8 -s 6 >/dev/null || fail "clipgen"
"$CLIPGEN" -o c420_10.yuv -w 176 -h 144 -n $frames -c 420 -b 10 -s 7 >/dev/null || fail "clipgen"
"$CLIPGEN" -o c422_10.yuv -w 176 -h 144 -n $frames -c 422 -b 10 -s 8 >/dev/null || fail "clipgen"
# a fade, so that x264 chooses weighted P pictures
need_tool ffmpeg
fade() {
  ffmpeg -nostdin -y -v error -f lavfi -i "testsrc2=size=176x144:rate=25,fade=in:0:$frames" \
    -frames:v $frames -pix_fmt "$1" "$2" || fail "ffmpeg fade clip"
}
fade yuv420p fade420_8.yuv
fade yuv420p10le fade420_10.yuv
fade yuv422p fade422_8.yuv

c422="--input-csp i422 --output-csp i422"
d10="--input-depth 10 --output-depth 10"
# name | clip | ffmpeg pixel format | x264 switches
cases=(
  "p_ref1|c420_8|yuv420p|--qp 26 --bframes 0 --ref 1 --partitions none"
  "p_ref5_all|c420_8|yuv420p|--qp 24 --bframes 0 --ref 5 --partitions all"
  "p_weightp1|fade420_8|yuv420p|--qp 28 --bframes 0 --ref 3 --weightp 1"
  "p_weightp2|fade420_8|yuv420p|--qp 28 --bframes 0 --ref 3 --weightp 2"
  "b_one|c420_8|yuv420p|--qp 26 --bframes 1 --ref 2 --b-pyramid none"
  "b_pyramid|c420_8|yuv420p|--qp 26 --bframes 3 --b-pyramid normal --ref 3"
  "b_strict_spatial|c420_8|yuv420p|--qp 30 --bframes 3 --b-pyramid strict --ref 4 --direct spatial --partitions all"
  "b_temporal|c420_8|yuv420p|--qp 30 --bframes 3 --b-pyramid normal --ref 3 --direct temporal --partitions all"
  "b_weightb|fade420_8|yuv420p|--qp 26 --bframes 3 --ref 3 --weightb --weightp 2"
  "ref16|c420_8|yuv420p|--qp 26 --bframes 2 --ref 16 --partitions all"
  "slices|c420_8|yuv420p|--qp 26 --bframes 2 --ref 3 --slices 4 --partitions all --weightp 2"
  "i422|c422_8|yuv422p|--qp 26 --bframes 3 --ref 3 --partitions all $c422"
  "i422_fade|fade422_8|yuv422p|--qp 26 --bframes 3 --ref 3 --weightp 2 --weightb --direct temporal $c422"
  "i420_10|fade420_10|yuv420p10le|--qp 26 --bframes 3 --ref 3 --weightp 2 --weightb --partitions all $d10"
  "i422_10|c422_10|yuv422p10le|--qp 22 --bframes 2 --ref 3 --direct temporal $c422 $d10"
  "mbaff_spatial|c420_8|yuv420p|--qp 26 --bframes 3 --ref 3 --interlaced --tff --partitions all"
  "mbaff_temporal|c420_8|yuv420p|--qp 26 --bframes 3 --ref 3 --interlaced --tff --direct temporal --weightb"
  "mbaff_422|c422_8|yuv422p|--qp 26 --bframes 2 --ref 3 --interlaced --tff --direct temporal $c422"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name clip pix opts <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res 176x144 --fps 25 --no-cabac --no-8x8dct --keyint 30 \
    $opts -o "$name.264" "$clip.yuv" 2>/dev/null || fail "$name: x264"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.trelis.yuv"
  ffmpeg_decode "$name.264" "$pix" "$name.ffmpeg.yuv"
  cmp "$name.ffmpeg.yuv" "$name.trelis.yuv" || fail "$name: trelis output differs from ffmpeg"
done
# the one-mode build decodes inter streams alike
expect_status 0 "$TRELIS_S2" -i b_pyramid.264 -o b_pyramid.trelis2.yuv
cmp b_pyramid.trelis.yuv b_pyramid.trelis2.yuv || fail "the two trelis builds differ"

echo "all P and B streams decode as ffmpeg decodes them"
