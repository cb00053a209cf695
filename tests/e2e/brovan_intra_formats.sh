#!/bin/bash
# Intra-only sequences of brovan in further formats and settings decode to exactly brovan's
# reconstruction.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144 frames=2

# Further formats and settings the intra road serves: 4:2:2, 10 bits, monochrome and 4:4:4
# (the last two in trelis only: ffmpeg adds chroma to monochrome, and 4:4:4 of these profiles
# is our own round trip), the 8x8 transform flag, adaptive rounding, slices by macroblock rows,
# order counts of types 1 and 2, repeated PPS and the three PPS.
# name | clipgen format | bits | ffmpeg pixel format (- for trelis only) | settings
more=(
  "i422|422|8|yuv422p|ProfileIDC=122 LevelIDC=30 YUVFormat=2 QPISlice=26"
  "i420_10|420|10|yuv420p10le|ProfileIDC=110 LevelIDC=30 BitDepthLuma=10 BitDepthChroma=10 QPISlice=20"
  "i422_10_rd0|422|10|yuv422p10le|ProfileIDC=122 LevelIDC=30 YUVFormat=2 BitDepthLuma=10 BitDepthChroma=10 RDOptimization=0 QPISlice=-6"
  "mono|400|8|-|ProfileIDC=100 LevelIDC=30 YUVFormat=0 QPISlice=30"
  "i444|444|8|-|ProfileIDC=144 LevelIDC=30 YUVFormat=3 QPISlice=28"
  "lossless|420|8|yuv420p|ProfileIDC=144 LevelIDC=30 QPPrimeYZeroTransformBypassFlag=1 QPISlice=0"
  "t8x8_flag|420|8|yuv420p|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 QPISlice=28"
  "adaptive_rounding|420|8|yuv420p|AdaptiveRounding=1 AdaptRndPeriod=8 QPISlice=24"
  "mb_rows|420|8|yuv420p|SliceMode=3 SliceArgument=2 QPISlice=30"
  "poc1_resend|420|8|yuv420p|PicOrderCntType=1 ResendPPS=1 QPISlice=30"
  "poc2_pps3|420|8|yuv420p|PicOrderCntType=2 GenerateMultiplePPS=1 QPISlice=30"
)
for c in "${more[@]}"; do
  IFS='|' read -r name fmt bits pix settings <<<"$c"
  "$CLIPGEN" -o "$name.yuv" -w $w -h $h -n $frames -c "$fmt" -b "$bits" -s 9 >/dev/null || fail "$name: clipgen"
  args=(-d "$cfg" -p InputFile="$name.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$w -p SourceHeight=$h -p FramesToBeEncoded=$frames -p IntraPeriod=1)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$pix" = - ] || ffmpeg_decode_cmp "$name.264" "$pix" "$name.rec.yuv"
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i "$name.264" -o "$name.t.yuv" -r "$name.rec.yuv"
    cmp "$name.t.yuv" "$name.rec.yuv" || fail "$name: $t output differs from the reconstruction"
  done
  if [ "$name" = lossless ]; then
    cmp "$name.rec.yuv" "$name.yuv" || fail "lossless: the reconstruction is not the source"
  fi
  rm -f "$name".*
done
