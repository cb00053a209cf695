#!/bin/bash
# CABAC P and B pictures coded by brovan with real motion decode in ffmpeg and in both trelis
# builds to exactly brovan's reconstruction: the three fixed models (cabac_init_idc 0, 1, 2)
# and the adaptive model choice, several slices by count and by size, IPPP and IBBP with and
# without stored B pictures, the three mode decisions, several references. The slice headers
# carry the model that was asked for. With the 8x8 transform (our coded_block_flag for 8x8
# blocks) the streams decode exactly in both trelis builds.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
idc="$SOURCE_DIR/tests/e2e/fixtures/cabac_init_idc.py"
w=176 h=144

"$CLIPGEN" -o clip.yuv -w $w -h $h -n 13 -c 420 -b 8 -s 7 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=${w}x$h:rate=25 -frames:v 9 \
  -pix_fmt yuv420p -f rawvideo mandelbrot.yuv || fail "mandelbrot"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=${w}x$h:rate=25 -frames:v 9 \
  -pix_fmt yuv420p -f rawvideo testsrc2.yuv || fail "testsrc2"

ippp="SymbolMode=1 IntraPeriod=0 FramesToBeEncoded=4"
ibbp="SymbolMode=1 IntraPeriod=0 FramesToBeEncoded=3 FrameSkip=2 NumberBFrames=2"
# name | source | settings (each one -p) | models expected in the P and B slice headers
cases=(
  "ippp_model0|clip|$ippp FixedModelNumber=0|0"
  "ippp_model1|clip|$ippp FixedModelNumber=1|1"
  "ippp_model2|testsrc2|$ippp FixedModelNumber=2 QPPSlice=24|2"
  "ibbp_model0|clip|$ibbp FixedModelNumber=0|0"
  "ibbp_model1|mandelbrot|$ibbp FixedModelNumber=1 QPBSlice=34|1"
  "ibbp_model2|testsrc2|$ibbp FixedModelNumber=2|2"
  "ibbp_stored_b|clip|$ibbp BReferencePictures=1 FixedModelNumber=1|1"
  "ippp_slices|testsrc2|$ippp SliceMode=1 SliceArgument=20 FixedModelNumber=2|2"
  "ibbp_slices|clip|$ibbp SliceMode=1 SliceArgument=33 FixedModelNumber=1|1"
  "ippp_slices_by_size|clip|$ippp SliceMode=2 SliceArgument=300|0"
  "ibbp_rd0|mandelbrot|$ibbp RDOptimization=0 FixedModelNumber=2|2"
  "ibbp_rd2|clip|$ibbp RDOptimization=2|0"
  "ippp_refs|testsrc2|$ippp NumberReferenceFrames=3 FixedModelNumber=1|1"
  "ippp_adaptive|clip|$ippp ContextInitMethod=1 SliceMode=1 SliceArgument=33|adaptive"
  "ipbp_adaptive|mandelbrot|SymbolMode=1 IntraPeriod=0 FramesToBeEncoded=5 FrameSkip=1 NumberBFrames=1 ContextInitMethod=1 QPPSlice=28 QPBSlice=30|adaptive"
  "ibbp_8x8|clip|$ibbp ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 FixedModelNumber=1|1"
  # Stored B pictures over a wide gap in a short run: the order-count lsb spans two gaps.
  "pyramid_wide_gap|clip|SymbolMode=1 IntraPeriod=0 FramesToBeEncoded=3 FrameSkip=4 PyramidCoding=3 ExplicitPyramidFormat=b1r39b0r36b2e37 FixedModelNumber=1|1"
  # Open GOPs whose stored B pictures before the I picture are coded after it.
  "open_gop_stored_b|clip|SymbolMode=1 FramesToBeEncoded=5 FrameSkip=1 NumberBFrames=1 BReferencePictures=1 IntraPeriod=3 EnableOpenGOP=1|0"
  "open_gop_pyramid|clip|SymbolMode=1 FramesToBeEncoded=4 FrameSkip=2 NumberBFrames=2 PyramidCoding=1 IntraPeriod=2 EnableOpenGOP=1|0"
  "open_gop_explicit|clip|SymbolMode=1 FramesToBeEncoded=4 FrameSkip=3 NumberBFrames=3 PyramidCoding=3 ExplicitPyramidFormat=b2r40b0r33b1r21 NumberReferenceFrames=8 IntraPeriod=2 EnableOpenGOP=1 FixedModelNumber=2|2"
  "ippp_8x8_mode2|testsrc2|$ippp ProfileIDC=100 LevelIDC=30 Transform8x8Mode=2|0"
)

adaptive_other=0
for c in "${cases[@]}"; do
  IFS='|' read -r name src settings models <<<"$c"
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$w -p SourceHeight=$h)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ -s "$name.rec.yuv" ] || fail "$name: no reconstruction"

  headers=$(python3 "$idc" "$name.264") || fail "$name: slice headers"
  case "$settings" in
    *NumberBFrames*) echo " $headers" | grep -q " B" || fail "$name: no B slice ($headers)" ;;
    *) echo " $headers" | grep -q " P" || fail "$name: no P slice ($headers)" ;;
  esac
  if [ "$models" = adaptive ]; then
    # The first P and the first B slice of the sequence start from model 0.
    for t in P B; do
      first=$(echo " $headers" | grep -o " $t[0-9]" | head -1 || true)
      [ -z "$first" ] || [ "$first" = " ${t}0" ] || fail "$name: first $t slice uses model $first"
    done
    if echo " $headers" | grep -q " [PB][12]"; then adaptive_other=1; fi
  else
    others=$(echo " $headers" | grep -o " [PB][0-9]" | grep -v " [PB]$models" || true)
    [ -z "$others" ] || fail "$name: slices with other models than $models: $headers"
  fi

  case "$settings" in
    *Transform8x8Mode*) ;;
    *) ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv" ;;
  esac
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.t1.yuv"
  cmp "$name.t1.yuv" "$name.rec.yuv" || fail "$name: trelis (s1) output differs from the reconstruction"
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.t2.yuv"
  cmp "$name.t2.yuv" "$name.rec.yuv" || fail "$name: trelis (s2_one_mode) output differs from the reconstruction"
  rm -f "$name".*.yuv
done
# On this content the adaptive choice really moves away from model 0 somewhere.
[ $adaptive_other -eq 1 ] || fail "the adaptive model choice never chose model 1 or 2"
echo "brovan CABAC P/B: ${#cases[@]} cases decode exactly"
