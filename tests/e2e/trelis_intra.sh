#!/bin/bash
# Intra-only CAVLC streams from x264 (no 8x8 transform) decode in trelis to exactly what ffmpeg
# decodes: several QPs, slices, constrained intra prediction, the deblocking filter off and with
# offsets, chroma QP offsets, scaling matrices, 4:2:0 and 4:2:2, 8 and 10 bits, monochrome.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264

frames=3
# name | clip format | bits | ffmpeg pixel format | x264 switches
cases=(
  "qp10|420|8|yuv420p|--qp 10"
  "qp26|420|8|yuv420p|--qp 26"
  "qp40|420|8|yuv420p|--qp 40"
  "qp51|420|8|yuv420p|--qp 51"
  "slices|420|8|yuv420p|--qp 28 --slices 4"
  "constrained|420|8|yuv420p|--qp 28 --constrained-intra --slices 3"
  "no_deblock|420|8|yuv420p|--qp 28 --no-deblock"
  "deblock_low|420|8|yuv420p|--qp 30 --deblock -3:2"
  "deblock_high|420|8|yuv420p|--qp 33 --deblock 6:6"
  "chroma_offset|420|8|yuv420p|--qp 24 --chroma-qp-offset -5"
  "cqm|420|8|yuv420p|--qp 24 --cqm jvt"
  "i422|422|8|yuv422p|--qp 28 --input-csp i422 --output-csp i422"
  "i422_cqm_slices|422|8|yuv422p|--qp 24 --cqm jvt --slices 2 --input-csp i422 --output-csp i422"
  "i422_cqm_low|422|8|yuv422p|--qp 8 --cqm jvt --input-csp i422 --output-csp i422"
  "i422_cqm_q16|422|8|yuv422p|--qp 16 --cqm jvt --input-csp i422 --output-csp i422"
  "i420_10|420|10|yuv420p10le|--qp 20 --input-depth 10 --output-depth 10"
  "i420_10_low|420|10|yuv420p10le|--qp 3 --input-depth 10 --output-depth 10 --chroma-qp-offset 4"
  "i422_10|422|10|yuv422p10le|--qp 30 --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10"
  "mono|400|8|yuv420p|--qp 26 --input-csp i400 --output-csp i400"
  "mbaff|420|8|yuv420p|--qp 28 --interlaced --tff"
  "fifty_slices|420|8|yuv420p|--qp 28 --slice-max-mbs 2"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name fmt bits pix opts <<<"$c"
  "$CLIPGEN" -o "$name.yuv" -w 176 -h 144 -n $frames -c "$fmt" -b "$bits" -s 11 >/dev/null ||
    fail "$name: clipgen"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res 176x144 --fps 25 --keyint 1 --no-cabac --no-8x8dct \
    $opts -o "$name.264" "$name.yuv" 2>/dev/null || fail "$name: x264"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.trelis.yuv"
  ffmpeg_decode "$name.264" "$pix" "$name.ffmpeg.yuv"
  if [ "$fmt" = 400 ]; then
    # trelis writes the luma plane of a monochrome stream; ffmpeg adds grey chroma planes
    y=$((176 * 144))
    for ((k = 0; k < frames; k++)); do
      cmp <(tail -c +$((k * y * 3 / 2 + 1)) "$name.ffmpeg.yuv" | head -c $y) \
        <(tail -c +$((k * y + 1)) "$name.trelis.yuv" | head -c $y) >/dev/null ||
        fail "$name: frame $k differs from ffmpeg"
    done
    [ "$(stat -c %s "$name.trelis.yuv")" -eq $((frames * y)) ] || fail "$name: output size"
  else
    cmp "$name.ffmpeg.yuv" "$name.trelis.yuv" || fail "$name: trelis output differs from ffmpeg"
  fi
  # the one-mode build decodes these streams alike
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.trelis2.yuv"
  cmp "$name.trelis.yuv" "$name.trelis2.yuv" || fail "$name: the two trelis builds differ"
done
# A picture of 99 slices, one per macroblock, decodes as ffmpeg decodes it.
"$CLIPGEN" -o many.yuv -w 176 -h 144 -n 1 -c 420 -b 8 -s 2 >/dev/null
x264 --quiet --no-progress --input-res 176x144 --fps 25 --keyint 1 --no-cabac --no-8x8dct --qp 30 \
  --slice-max-mbs 1 -o many.264 many.yuv 2>/dev/null || fail "many: x264"
expect_status 0 "$TRELIS_S1" -i many.264 -o many.yuv.out
ffmpeg_decode_cmp many.264 yuv420p many.yuv.out

echo "all intra streams decode as ffmpeg decodes them"
