#!/bin/bash
# x264's MBAFF streams (--interlaced) decode in both trelis builds exactly as ffmpeg decodes
# them: CABAC and CAVLC; P and B pictures, B pyramids, explicit and implicit weighted
# prediction, temporal and spatial direct, several references, slices, top and bottom field
# first; 4:2:2 and 10 bits. The interlaced clips are woven in the set-up from two time instants per frame; one
# keeps a progressive strip as well, so that frame and field macroblock pairs sit side by side
# (mixed neighbours for every context and neighbour rule of the pairs).
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool x264

w=176 h=144
"$CLIPGEN" -o prog.yuv -w $w -h $h -n 16 -c 420 -b 8 -s 9 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -s ${w}x$h -pix_fmt yuv420p -f rawvideo -i prog.yuv \
  -vf tinterlace=interleave_top -f rawvideo -y woven.yuv || fail "tinterlace"
ffmpeg -nostdin -v error -s ${w}x$h -pix_fmt yuv420p -f rawvideo -i woven.yuv \
  -s ${w}x$h -pix_fmt yuv420p -f rawvideo -i prog.yuv \
  -filter_complex "[0]crop=96:$h:0:0[a];[1]crop=80:$h:96:0[b];[a][b]hstack" -frames:v 8 \
  -f rawvideo -y mixed.yuv || fail "mixed clip"
"$CLIPGEN" -o prog422.yuv -w $w -h $h -n 12 -c 422 -b 8 -s 3 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -s ${w}x$h -pix_fmt yuv422p -f rawvideo -i prog422.yuv \
  -vf tinterlace=interleave_top -f rawvideo -pix_fmt yuv422p -y woven422.yuv || fail "tinterlace"
"$CLIPGEN" -o prog10.yuv -w $w -h $h -n 12 -c 420 -b 10 -s 3 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -s ${w}x$h -pix_fmt yuv420p10le -f rawvideo -i prog10.yuv \
  -vf tinterlace=interleave_top -f rawvideo -pix_fmt yuv420p10le -y woven10.yuv || fail "tinterlace"

# CABAC streams without the 8x8 transform: our CABAC reads a coded_block_flag for 8x8 blocks
# (a departure of this system: it reads x264's CABAC 8x8 streams wrong). CAVLC streams keep it.
cabac="--no-8x8dct"
cavlc="--no-cabac"
# name | source | x264 switches (the pixel format follows the source)
cases=(
  "p_bff|woven|$cabac --bff --bframes 0 --ref 1 --subme 0 --weightp 0"
  "p_refs|mixed|$cabac --tff --bframes 0 --ref 3 --qp 20"
  "p_weighted|woven|$cabac --tff --bframes 0 --ref 2 --weightp 2"
  "b_spatial|mixed|$cabac --tff --bframes 2 --direct spatial --ref 2"
  "b_temporal|woven|$cabac --bff --bframes 2 --direct temporal --ref 3"
  "b_temporal_mixed|mixed|$cabac --tff --bframes 2 --direct temporal --ref 2 --qp 22"
  "b_pyramid|mixed|$cabac --bff --bframes 3 --b-pyramid normal --ref 3"
  "b_pyramid_strict|woven|$cabac --tff --bframes 3 --b-pyramid strict --ref 2 --weightb"
  "b_weighted|mixed|$cabac --tff --bframes 2 --weightb --weightp 1 --ref 2 --direct auto"
  "slices|mixed|$cabac --tff --bframes 2 --slices 3 --ref 2"
  "slice_mbs|woven|$cabac --bff --bframes 1 --slice-max-mbs 13 --ref 2"
  "partitions_low_qp|mixed|$cabac --tff --bframes 2 --partitions all --ref 2 --qp 12"
  "high_qp|woven|$cabac --bff --bframes 2 --ref 2 --qp 40"
  "cavlc_p|mixed|$cavlc --tff --bframes 0 --ref 3 --weightp 2"
  "cavlc_b_temporal|woven|$cavlc --bff --bframes 2 --direct temporal --ref 2"
  "cavlc_pyramid|mixed|$cavlc --tff --bframes 3 --b-pyramid normal --weightb --ref 3"
  "cavlc_slices|woven|$cavlc --bff --bframes 2 --slices 3 --ref 2 --direct spatial"
  "cavlc_8x8|mixed|$cavlc --tff --bframes 2 --ref 2 --partitions all --qp 20"
  "hi422|woven422|$cabac --tff --bframes 2 --ref 2 --input-csp i422 --output-csp i422"
  "hi10|woven10|$cabac --bff --bframes 2 --b-pyramid normal --ref 2 --input-depth 10 --output-depth 10"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name src opts <<<"$c"
  case "$src" in
    woven422) pix=yuv422p ;;
    woven10) pix=yuv420p10le ;;
    *) pix=yuv420p ;;
  esac
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --threads 1 --input-res ${w}x$h --fps 25 --qp 26 --interlaced --frames 8 \
    $opts -o "$name.264" "$src.yuv" 2>/dev/null || fail "$name: x264"
  ffmpeg_decode "$name.264" $pix "$name.ffmpeg.yuv"
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i "$name.264" -o "$name.trelis.yuv"
    cmp "$name.trelis.yuv" "$name.ffmpeg.yuv" || fail "$name: $t differs from ffmpeg"
  done
done
echo "${#cases[@]} x264 MBAFF streams decode as ffmpeg decodes them"
