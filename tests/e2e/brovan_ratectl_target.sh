#!/bin/bash
# A longer rate-controlled run lands near its target: 90 frames at two rates five times apart
# that both start from the same QP (the start QP only sees the bits per pixel), so only a model
# that moves the QP meets both; frame level and basic units, IPPP and IBBP, field pairs. The
# achieved rate counts every byte of the stream over the coded pictures at the source frame rate.
source "$(dirname "$0")/lib.sh"
make_workdir

cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o clip.yuv -w 96 -h 80 -n 90 -c 420 -b 8 -s 7 >/dev/null || fail "clipgen"

# name | target bit/s | coded pictures | settings
runs=(
  "frame_low|24000|90|FramesToBeEncoded=90 BasicUnit=30"
  "units_high|120000|90|FramesToBeEncoded=90 BasicUnit=6"
  "ibbp_cabac|60000|88|FramesToBeEncoded=30 NumberBFrames=2 FrameSkip=2 BasicUnit=10 SymbolMode=1"
  "field_pairs_units|120000|90|FramesToBeEncoded=90 PicInterlace=1 BasicUnit=6"
)
for r in "${runs[@]}"; do
  IFS='|' read -r name target pictures settings <<<"$r"
  args=(-d "$cfg" -p InputFile=clip.yuv -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0 -p FrameRate=30 -p RateControlEnable=1
        -p Bitrate="$target" -p InitialQP=0)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  bytes=$(stat -c %s "$name.264")
  ratio=$(awk -v b="$bytes" -v n="$pictures" -v t="$target" 'BEGIN { printf "%.3f", b * 8 * 30 / n / t }')
  echo "$name: target $target bit/s, achieved $(awk -v b="$bytes" -v n="$pictures" 'BEGIN { printf "%.0f", b * 8 * 30 / n }') bit/s, ratio $ratio"
  awk -v r="$ratio" 'BEGIN { exit !(r >= 0.9 && r <= 1.1) }' || fail "$name: achieved $ratio of the target"
done
