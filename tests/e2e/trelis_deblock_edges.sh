#!/bin/bash
# x264 streams that work the deblocking filter of frame macroblocks hard: the largest and the
# smallest filter offsets, high QPs where intra edges take the strong filter and most lines pass
# the sample tests, 10-bit samples (4:2:0, and 4:2:2 whose chroma keeps the edges that the luma
# 8x8 transform drops), slices with the 8x8 transform and QPs varying by macroblock. Each stream
# decodes in both trelis builds exactly as ffmpeg decodes it.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool x264

w=176 h=144
"$CLIPGEN" -o c420.yuv -w $w -h $h -n 8 -c 420 -b 8 -s 31 >/dev/null || fail "clipgen"
"$CLIPGEN" -o c420_10.yuv -w $w -h $h -n 8 -c 420 -b 10 -s 32 >/dev/null || fail "clipgen"
"$CLIPGEN" -o c422_10.yuv -w $w -h $h -n 8 -c 422 -b 10 -s 33 >/dev/null || fail "clipgen"

depth10="--input-depth 10 --output-depth 10"
# name | source | pixel format | x264 switches
cases=(
  "offsets_max|c420|yuv420p|--no-cabac --qp 40 --deblock 6:6 --bframes 2"
  "offsets_min|c420|yuv420p|--no-8x8dct --qp 44 --deblock -6:-6 --bframes 2 --weightp 2"
  "i420_10_strong|c420_10|yuv420p10le|--no-8x8dct $depth10 --qp 50 --deblock 6:6 --bframes 2"
  "i422_10_8x8|c422_10|yuv422p10le|--no-cabac --input-csp i422 --output-csp i422 $depth10 --qp 44 --deblock 3:3"
  "slices_8x8_aq|c420|yuv420p|--no-cabac --slices 4 --qp 36 --aq-mode 2 --aq-strength 2 --deblock 1:-1 --bframes 1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name src pix opts <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --threads 1 --input-res ${w}x$h --fps 25 $opts \
    -o "$name.264" "$src.yuv" 2>/dev/null || fail "$name: x264"
  ffmpeg_decode "$name.264" "$pix" "$name.ffmpeg.yuv"
  trelis_decode_cmp "$name.264" "$name.ffmpeg.yuv"
done
echo "${#cases[@]} x264 streams with hard-working deblocking decode as ffmpeg decodes them"
