#!/bin/bash
# x264 streams aimed at the decoder's fast roads and where they hand over to the general ones:
# whole-macroblock predictions put into the picture with only the blocks with coefficients
# transformed (4:2:0, and 4:2:2 at 10 bits with the 4:2:2 chroma DC codes), rows deblocked
# behind the decoding (many slices, QPs varying by macroblock, filter offsets; MBAFF keeps the
# whole-picture filter), motion far across the picture edges, co-located motion of temporal and
# spatial direct (frames and MBAFF field macroblocks), explicit and implicit weights. Each
# stream decodes in both trelis builds exactly as ffmpeg decodes it.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool x264

w=176 h=144
"$CLIPGEN" -o c420.yuv -w $w -h $h -n 10 -c 420 -b 8 -s 21 >/dev/null || fail "clipgen"
"$CLIPGEN" -o c422_10.yuv -w $w -h $h -n 10 -c 422 -b 10 -s 24 >/dev/null || fail "clipgen"
# a fast pan over a larger picture: content enters at the edges, vectors reach across them
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=480x360:rate=25" -frames:v 10 \
  -vf "crop=$w:$h:x='mod(n*29\,300)':y='mod(n*19\,210)'" -pix_fmt yuv420p -f rawvideo -y pan.yuv ||
  fail "pan clip"
ffmpeg -nostdin -v error -s ${w}x$h -pix_fmt yuv420p -f rawvideo -i c420.yuv \
  -vf "tinterlace=interleave_top" -f rawvideo -y woven.yuv || fail "woven clip"

cabac="--no-8x8dct"
cavlc="--no-cabac"
# name | source | pixel format | x264 switches
cases=(
  "i422_10_cabac|c422_10|yuv422p10le|$cabac --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10 --bframes 3 --b-pyramid normal --weightb"
  "i422_10_cavlc|c422_10|yuv422p10le|$cavlc --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10 --bframes 2 --direct temporal --weightp 2"
  "pan_far|pan|yuv420p|$cabac --merange 48 --me umh --subme 7 --bframes 2 --b-pyramid normal --ref 3 --weightp 2"
  "slices_aq|c420|yuv420p|$cavlc --slices 5 --aq-mode 2 --aq-strength 1.5 --deblock 2:-2 --bframes 2 --weightp 2"
  "mbaff_temporal|woven|yuv420p|$cabac --interlaced --tff --bframes 2 --direct temporal --ref 3"
  "mbaff_spatial|woven|yuv420p|$cavlc --interlaced --bff --bframes 2 --direct spatial --weightb"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name src pix opts <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --threads 1 --input-res ${w}x$h --fps 25 --qp 24 $opts \
    -o "$name.264" "$src.yuv" 2>/dev/null || fail "$name: x264"
  ffmpeg_decode "$name.264" "$pix" "$name.ffmpeg.yuv"
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i "$name.264" -o "$name.trelis.yuv"
    cmp "$name.trelis.yuv" "$name.ffmpeg.yuv" || fail "$name: $t differs from ffmpeg"
  done
done
echo "${#cases[@]} x264 streams through the fast roads decode as ffmpeg decodes them"
