#!/bin/bash
# P and B pictures whose inter macroblocks are all 8x8 partitions (every sub-partition shape,
# direct 8x8 blocks in B pictures), with the SATD and the RD decision and each transform-size
# setting, two references: the streams decode in ffmpeg and in trelis to brovan's
# reconstruction. Also the 8x8-transform trial that has no sub-mode to try (no 8x8
# sub-partition allowed), and CABAC.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 7 -c 420 -b 8 -s 29 >/dev/null || fail "clipgen"

# code NAME SETTINGS...: one run of brovan (s1), then both decoders against its reconstruction.
code() {
  local name=$1
  shift
  local args=(-d "$cfg" -p InputFile=clip.yuv -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth=$w -p SourceHeight=$h -p FramesToBeEncoded=4 -p IntraPeriod=0
              -p FrameSkip=1 -p NumberBFrames=1 -p NumberReferenceFrames=2)
  for s in "$@"; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  grep -q '(B)' run.out || fail "$name: no B picture coded"
  ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.trelis.yuv" -r "$name.rec.yuv"
  cmp "$name.trelis.yuv" "$name.rec.yuv" || fail "$name: trelis differs from the reconstruction"
}

only8x8=(SymbolMode=0 InterSearch16x16=0 InterSearch16x8=0 InterSearch8x16=0)
for rdo in 0 1; do
  code "base_rdo$rdo" RDOptimization=$rdo ProfileIDC=77 Transform8x8Mode=0 "${only8x8[@]}"
  for t8 in 1 2; do
    code "t8_${t8}_rdo$rdo" RDOptimization=$rdo ProfileIDC=100 Transform8x8Mode=$t8 "${only8x8[@]}"
  done
done
# Temporal direct, and bi-predictive search beside 8x8 partitions.
code temporal RDOptimization=1 ProfileIDC=100 Transform8x8Mode=1 DirectModeType=0 "${only8x8[@]}"
# CABAC: the sub-mode rates measured on the arithmetic coder.
code cabac RDOptimization=1 ProfileIDC=77 Transform8x8Mode=0 "${only8x8[@]}" SymbolMode=1
# No 8x8 sub-partition: the 8x8-transform trial of a B picture can only try direct.
code no8x8 RDOptimization=1 ProfileIDC=100 Transform8x8Mode=1 SymbolMode=0 InterSearch8x8=0
echo "sub-partition roads OK"
