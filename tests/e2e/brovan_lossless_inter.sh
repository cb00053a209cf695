#!/bin/bash
# Lossless P and B pictures (profile 144, QP'Y 0 with the transform bypass): the reconstruction
# is the source itself, and both trelis builds decode the stream to exactly that. CAVLC and
# CABAC, 4x4 and 8x8 transforms, 4:2:0 and 4:4:4. On mandelbrot, CABAC 8x8 blocks whose only
# coefficient is a lone 1 after a long run (no cost by the coefficient-cost table) occur: they
# must still be coded.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144
ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=${w}x$h:rate=25 -frames:v 4 \
  -pix_fmt yuv420p -f rawvideo mandelbrot.yuv || fail "mandelbrot"
ffmpeg -nostdin -v error -f rawvideo -s ${w}x$h -pix_fmt yuv420p -i mandelbrot.yuv \
  -pix_fmt yuv444p -f rawvideo mandelbrot444.yuv || fail "4:4:4 mandelbrot"
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 4 -c 420 -b 8 -s 3 >/dev/null || fail "clipgen"

lossless="ProfileIDC=144 LevelIDC=30 QPPrimeYZeroTransformBypassFlag=1 QPISlice=0 QPPSlice=0 QPBSlice=0 IntraPeriod=0"
ippp="FramesToBeEncoded=3"
ipbp="FramesToBeEncoded=2 FrameSkip=2 NumberBFrames=2"
# name | source | YUVFormat | settings
cases=(
  "cabac_8x8|mandelbrot|1|$ippp SymbolMode=1 Transform8x8Mode=1"
  "cabac_8x8_only|mandelbrot|1|$ippp SymbolMode=1 Transform8x8Mode=2"
  "cabac_8x8_b|mandelbrot|1|$ipbp SymbolMode=1 Transform8x8Mode=1"
  "cabac_8x8_444|mandelbrot444|3|$ippp SymbolMode=1 Transform8x8Mode=1"
  "cabac_8x8_rd0|mandelbrot|1|$ippp SymbolMode=1 Transform8x8Mode=1 RDOptimization=0"
  "cabac_4x4_b|clip|1|$ipbp SymbolMode=1 Transform8x8Mode=0"
  "cavlc_8x8|mandelbrot|1|$ippp Transform8x8Mode=1"
  "cavlc_4x4_b|clip|1|$ipbp Transform8x8Mode=0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name src fmt settings <<<"$c"
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$w -p SourceHeight=$h -p YUVFormat=$fmt)
  for s in $lossless $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  size=$(stat -c %s "$name.rec.yuv")
  [ "$size" -gt 0 ] || fail "$name: no reconstruction"
  head -c "$size" "$src.yuv" | cmp - "$name.rec.yuv" || fail "$name: the reconstruction is not the source"
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i "$name.264" -o "$name.dec.yuv"
    cmp "$name.dec.yuv" "$name.rec.yuv" || fail "$name: $t differs from the reconstruction"
  done
done
echo "lossless inter streams decode to the source"
