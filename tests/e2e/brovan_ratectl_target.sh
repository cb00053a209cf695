#!/bin/bash
# A longer rate-controlled run lands near its target: 60 frames at two rates five times apart
# that both start from the same QP (the start QP only sees the bits per pixel), so only a model
# that moves the QP meets both; frame level and basic units, IPPP and IBBP, field pairs, MBAFF.
# The achieved rate counts every byte of the stream over the coded pictures at the source frame
# rate.
source "$(dirname "$0")/lib.sh"
make_workdir

cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o clip.yuv -w 96 -h 80 -n 60 -c 420 -b 8 -s 7 >/dev/null || fail "clipgen"
"$CLIPGEN" -o tiny.yuv -w 64 -h 48 -n 60 -c 420 -b 8 -s 7 >/dev/null || fail "clipgen"

# name | source | target bit/s | coded pictures | settings
runs=(
  "frame_low|clip|24000|60|FramesToBeEncoded=60 BasicUnit=30"
  "units_high|clip|120000|60|FramesToBeEncoded=60 BasicUnit=6"
  "ibbp_cabac|clip|60000|58|FramesToBeEncoded=20 NumberBFrames=2 FrameSkip=2 BasicUnit=10 SymbolMode=1"
  "field_pairs_units|clip|120000|60|FramesToBeEncoded=60 PicInterlace=1 BasicUnit=6"
  "mbaff_units|tiny|60000|60|FramesToBeEncoded=60 MbInterlace=2 BasicUnit=4"
)
for r in "${runs[@]}"; do
  IFS='|' read -r name src target pictures settings <<<"$r"
  case "$src" in
    tiny) sw=64 sh=48 ;;
    *) sw=96 sh=80 ;;
  esac
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$sw -p SourceHeight=$sh -p IntraPeriod=0 -p FrameRate=30 -p RateControlEnable=1
        -p Bitrate="$target" -p InitialQP=0)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  bytes=$(stat -c %s "$name.264")
  ratio=$(awk -v b="$bytes" -v n="$pictures" -v t="$target" 'BEGIN { printf "%.3f", b * 8 * 30 / n / t }')
  echo "$name: target $target bit/s, achieved $(awk -v b="$bytes" -v n="$pictures" 'BEGIN { printf "%.0f", b * 8 * 30 / n }') bit/s, ratio $ratio"
  awk -v r="$ratio" 'BEGIN { exit !(r >= 0.9 && r <= 1.1) }' || fail "$name: achieved $ratio of the target"
done
