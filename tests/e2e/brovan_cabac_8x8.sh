#!/bin/bash
# CABAC intra sequences with the 8x8 transform coded by brovan decode in both trelis builds to
# exactly brovan's reconstruction: Transform8x8Mode 1 (4x4 and 8x8 tried) and 2 (8x8 forced),
# both mode decisions, slices by count and by size, scaling matrices, constrained intra,
# 4:2:2 and 10 bits. The streams carry our coded_block_flag for 8x8 luma blocks, so other
# decoders do not read them: one case shows that ffmpeg misreads such a stream, and the same
# sequence without the 8x8 transform still decodes in ffmpeg exactly.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144 frames=2
qm="$SOURCE_DIR/tests/unit/fixtures/qmatrix/all_lists.cfg"

"$CLIPGEN" -o clip.yuv -w $w -h $h -n $frames -c 420 -b 8 -s 7 >/dev/null || fail "clipgen"
"$CLIPGEN" -o clip422.yuv -w $w -h $h -n $frames -c 422 -b 8 -s 9 >/dev/null || fail "clipgen 4:2:2"
"$CLIPGEN" -o clip10.yuv -w $w -h $h -n $frames -c 420 -b 10 -s 2 >/dev/null || fail "clipgen 10 bits"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=${w}x$h:rate=25 -frames:v $frames \
  -pix_fmt yuv420p -f rawvideo testsrc2.yuv || fail "testsrc2"

high="SymbolMode=1 ProfileIDC=100 LevelIDC=30"
# name | source | settings (each one -p)
cases=(
  "mode1_rd1|clip|$high Transform8x8Mode=1 QPISlice=28"
  "mode1_rd0|testsrc2|$high Transform8x8Mode=1 RDOptimization=0 QPISlice=24"
  "mode1_q16|clip|$high Transform8x8Mode=1 QPISlice=16"
  "mode2_rd1|testsrc2|$high Transform8x8Mode=2 QPISlice=30"
  "mode2_rd0|clip|$high Transform8x8Mode=2 RDOptimization=0 QPISlice=36"
  "mode2_q0|clip|$high Transform8x8Mode=2 QPISlice=0"
  "mode1_q51|testsrc2|$high Transform8x8Mode=1 QPISlice=51"
  "mode1_slices|testsrc2|$high Transform8x8Mode=1 SliceMode=1 SliceArgument=13 QPISlice=26"
  "mode2_slices_by_size|clip|$high Transform8x8Mode=2 SliceMode=2 SliceArgument=300 QPISlice=22"
  "mode1_model2|clip|$high Transform8x8Mode=1 FixedModelNumber=2 QPISlice=32"
  "mode1_constrained|testsrc2|$high Transform8x8Mode=1 UseConstrainedIntraPred=1 SliceMode=1 SliceArgument=20 QPISlice=28"
  "mode1_matrices|clip|$high Transform8x8Mode=1 ScalingMatrixPresentFlag=3 QmatrixFile=$qm ScalingListPresentFlag0=3 ScalingListPresentFlag6=2 QPISlice=20"
  "mode1_422|clip422|SymbolMode=1 ProfileIDC=122 LevelIDC=30 YUVFormat=2 Transform8x8Mode=1 QPISlice=26"
  "mode2_10bit|clip10|SymbolMode=1 ProfileIDC=110 LevelIDC=30 BitDepthLuma=10 BitDepthChroma=10 Transform8x8Mode=2 QPISlice=30"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src settings <<<"$c"
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$w -p SourceHeight=$h -p FramesToBeEncoded=$frames -p IntraPeriod=1)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ -s "$name.rec.yuv" ] || fail "$name: no reconstruction"
  # The 8x8 transform is really used.
  grep -q "^ Mode 1  intra 8x8    |  *[1-9][0-9]* " stats.dat || fail "$name: no intra 8x8 macroblock"
  case "$settings" in
    *Transform8x8Mode=2*)
      grep -q "^ Mode 0  intra 4x4    |  *0 " stats.dat || fail "$name: intra 4x4 macroblocks under mode 2" ;;
  esac
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.t1.yuv"
  cmp "$name.t1.yuv" "$name.rec.yuv" || fail "$name: trelis (s1) output differs from the reconstruction"
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.t2.yuv"
  cmp "$name.t2.yuv" "$name.rec.yuv" || fail "$name: trelis (s2_one_mode) output differs from the reconstruction"
  rm -f "$name".*.yuv
done

# The departure: a conforming decoder infers the flag that our 8x8 blocks carry, so it either
# stops or decodes other pictures.
set +e
ffmpeg -nostdin -y -v quiet -xerror -err_detect explode -i mode1_rd1.264 -fps_mode passthrough \
  -f rawvideo -pix_fmt yuv420p ff.yuv
ff_status=$?
set -e
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=clip.yuv -p OutputFile=mode1_rd1.264 \
  -p ReconFile=mode1_rd1.rec.yuv -p SourceWidth=$w -p SourceHeight=$h -p FramesToBeEncoded=$frames \
  -p IntraPeriod=1 $(printf -- '-p %s ' $high) -p Transform8x8Mode=1 -p QPISlice=28
if [ $ff_status -eq 0 ] && cmp -s ff.yuv mode1_rd1.rec.yuv; then
  fail "ffmpeg decodes a CABAC stream with 8x8 blocks exactly: the coded_block_flag departure is gone"
fi

# Without the 8x8 transform the same CABAC coding is standard and ffmpeg agrees exactly.
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=clip.yuv -p OutputFile=no8x8.264 \
  -p ReconFile=no8x8.rec.yuv -p SourceWidth=$w -p SourceHeight=$h -p FramesToBeEncoded=$frames \
  -p IntraPeriod=1 $(printf -- '-p %s ' $high) -p Transform8x8Mode=0 -p QPISlice=28
ffmpeg_decode_cmp no8x8.264 yuv420p no8x8.rec.yuv
expect_status 0 "$TRELIS_S1" -i no8x8.264 -o no8x8.t1.yuv
cmp no8x8.t1.yuv no8x8.rec.yuv || fail "no8x8: trelis output differs from the reconstruction"
echo "brovan CABAC with the 8x8 transform: ${#cases[@]} cases decode exactly in both trelis builds"
