#!/bin/bash
# A seeded sample of the corners of x264's option space: bitstream cropping with left and top
# offsets, sizes that are no multiple of 16, custom quantisation matrices, fades with smart
# weighted prediction (duplicated references), per-frame deblocking and QP zones, slices by
# bytes with constrained intra and intra refresh, open GOPs long enough for frame_num and POC
# to wrap, deep B pyramids, monochrome 10 bits, parameter-set ids, HRD, filler and AUD units,
# pulldown, sliced threads, and MBAFF 4:2:2 at 10 bits. Each stream decodes in both trelis
# builds exactly as ffmpeg decodes it.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool x264

w=176 h=144
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 10 -c 420 -b 8 -s 13 >/dev/null || fail "clipgen"
"$CLIPGEN" -o odd.yuv -w 200 -h 136 -n 6 -c 420 -b 8 -s 4 >/dev/null || fail "clipgen"
"$CLIPGEN" -o small.yuv -w 64 -h 48 -n 40 -c 420 -b 8 -s 6 >/dev/null || fail "clipgen"
"$CLIPGEN" -o mono10.yuv -w $w -h $h -n 6 -c 400 -b 10 -s 8 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -s ${w}x$h -pix_fmt yuv420p -f rawvideo -i clip.yuv -vf fade=in:0:8 \
  -f rawvideo -y fade.yuv || fail "fade"
"$CLIPGEN" -o clip422.yuv -w $w -h $h -n 16 -c 422 -b 10 -s 2 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -s ${w}x$h -pix_fmt yuv422p10le -f rawvideo -i clip422.yuv \
  -vf "tinterlace=interleave_top,fade=out:2:6:color=0x3060c0" -f rawvideo -pix_fmt yuv422p10le \
  -y woven422.yuv || fail "woven 4:2:2 fade"

# Matrices unlike any default (the intra luma DC weight stays 16: ffmpeg scales the Intra_16x16
# DC inexactly for other weights, where x264's reconstruction and trelis follow the standard).
{
  for list in INTRA4X4_LUMA INTRA4X4_CHROMAU INTRA4X4_CHROMAV INTER4X4_LUMA INTER4X4_CHROMAU INTER4X4_CHROMAV; do
    echo "$list ="
    if [ $list = INTRA4X4_LUMA ]; then echo "16,33,48,54"; else echo "29,49,37,18"; fi
    printf '12,31,28,10\n35,16,40,33\n14,20,48,21\n'
  done
  for list in INTRA8X8_LUMA INTER8X8_LUMA; do
    echo "$list ="
    for r in 0 1 2 3 4 5 6 7; do
      printf '%d,%d,%d,%d,%d,%d,%d,%d\n' $((9 + r)) $((40 - r)) $((12 + 3 * r)) 25 $((60 - 5 * r)) 18 $((7 + r)) 33
    done
  done
} >matrices.txt

cabac="--no-8x8dct"
cavlc="--no-cabac --8x8dct"
# name | source | size | pixel format | x264 switches
cases=(
  "crop_offsets|clip|${w}x$h|yuv420p|$cavlc --bframes 2 --crop-rect 2,4,6,2"
  "odd_size|odd|200x136|yuv420p|$cabac --bframes 3 --b-pyramid normal --ref 3"
  "matrices_cavlc|clip|${w}x$h|yuv420p|$cavlc --cqmfile matrices.txt --bframes 2 --qp 30"
  "matrices_cabac|clip|${w}x$h|yuv420p|$cabac --cqmfile matrices.txt --bframes 2 --weightb --qp 22"
  "fade_weightp|fade|${w}x$h|yuv420p|$cabac --weightp 2 --ref 3 --bframes 0"
  "zones|clip|${w}x$h|yuv420p|$cavlc --bframes 2 --zones 0,2,q=26,deblock=-6:6/3,5,q=38,deblock=5:-4/6,9,q=12"
  "bytes_slices_refresh|clip|${w}x$h|yuv420p|$cavlc --slice-max-size 220 --constrained-intra --intra-refresh --keyint 4 --bframes 1"
  "open_gop_wrap|small|64x48|yuv420p|$cabac --keyint 3 --open-gop --bframes 2 --b-pyramid strict --ref 2"
  "deep_pyramid|clip|${w}x$h|yuv420p|$cavlc --bframes 8 --b-adapt 0 --b-pyramid normal --ref 4 --direct temporal"
  "mono10|mono10|${w}x$h|yuv420p10le|$cavlc --input-csp i400 --output-csp i400 --input-depth 10 --output-depth 10 --bframes 2 --weightp 1"
  "ids_hrd_filler|clip|${w}x$h|yuv420p|$cabac --sps-id 31 --aud --nal-hrd cbr --filler --bitrate 400 --vbv-maxrate 400 --vbv-bufsize 400 --bframes 2"
  "pulldown|clip|${w}x$h|yuv420p|$cabac --fake-interlaced --pulldown 32 --fps 24000/1001 --bframes 2"
  "sliced_threads|clip|${w}x$h|yuv420p|$cavlc --sliced-threads --threads 4 --bframes 2 --weightp 2"
  "mbaff_422_10|woven422|${w}x$h|yuv422p10le|$cavlc --interlaced --tff --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10 --bframes 2 --weightp 2 --ref 3 --slices 2"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name src size pix opts <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --threads 1 --input-res "$size" --fps 25 --qp 26 --frames 40 \
    $opts -o "$name.264" "$src.yuv" 2>/dev/null || fail "$name: x264"
  # Exact cropping: ffmpeg otherwise keeps the left and top offsets aligned.
  ffmpeg -nostdin -y -v error -xerror -err_detect explode -flags unaligned -i "$name.264" \
    -fps_mode passthrough -f rawvideo -pix_fmt "$pix" "$name.ffmpeg.yuv" || fail "ffmpeg could not decode $name"
  uv=()
  [ "$name" = mono10 ] && uv=(-uv)
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i "$name.264" -o "$name.trelis.yuv" "${uv[@]}"
    cmp "$name.trelis.yuv" "$name.ffmpeg.yuv" || fail "$name: $t differs from ffmpeg"
  done
done
echo "${#cases[@]} x264 streams from the corners of its options decode as ffmpeg decodes them"
