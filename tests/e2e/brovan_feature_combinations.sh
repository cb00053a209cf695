#!/bin/bash
# Combinations of brovan's features that meet seldom: each stream decodes in both trelis builds
# (and in ffmpeg, where it reads the stream) to exactly brovan's reconstruction, and where a
# case names a bound, no reconstructed chroma sample lies further than that from the source (a
# bound of = asks for a lossless reconstruction: every sample equals the source's).
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144

# clipgen's clip of FORMAT at BITS; BITS/CBITS keeps the chroma samples at CBITS bits (the
# shallower planes made from the deeper clip), and a
# trailing ~ adds a small fixed noise to every sample (residuals of mostly small nonzero values).
make_clip() {
  local out=$1 fmt=$2 bits=$3 frames=$4 cbits= noise=0
  case $bits in *\~) noise=1 bits=${bits%\~} ;; esac
  case $bits in */*) cbits=${bits#*/} bits=${bits%/*} ;; esac
  local deepest=$bits
  [ -z "$cbits" ] || [ "$cbits" -le "$bits" ] || deepest=$cbits
  "$CLIPGEN" -o "$out" -w $w -h $h -n "$frames" -c "$fmt" -b "$deepest" -s 9 >/dev/null || fail "$out: clipgen"
  [ -z "$cbits" ] && [ $noise = 0 ] || python3 - "$out" "$fmt" "$bits" "${cbits:-$bits}" $noise <<'PYEOF'
import array, random, sys
path, fmt = sys.argv[1], sys.argv[2]
bits, cbits, noise = (int(v) for v in sys.argv[3:6])
luma = 176 * 144
frame = luma * {'420': 3, '422': 4, '444': 6}[fmt] // 2
a = array.array('H', open(path, 'rb').read())
deepest = max(bits, cbits)
for f in range(len(a) // frame):
    for i in range(f * frame, (f + 1) * frame):
        a[i] >>= deepest - (bits if i < f * frame + luma else cbits)
if noise:
    random.seed(2)
    for i in range(len(a)):
        top = (1 << (bits if i % frame < luma else cbits)) - 1
        a[i] = max(0, min(top, a[i] + random.choice((-3, -1, 0, 0, 0, 1, 2))))
open(path, 'wb').write(a.tobytes())
PYEOF
}

# chroma_within SRC REC FMT BOUND: every chroma sample of REC (16-bit samples) lies within BOUND
# of the source's.
chroma_within() {
  python3 - "$@" <<'PYEOF'
import array, sys
src, rec = (array.array('H', open(p, 'rb').read()) for p in sys.argv[1:3])
fmt, bound = sys.argv[3], int(sys.argv[4])
luma = 176 * 144
frame = luma * {'420': 3, '422': 4, '444': 6}[fmt] // 2
worst = max(abs(src[i] - rec[i]) for f in range(len(rec) // frame)
            for i in range(f * frame + luma, (f + 1) * frame))
if worst > bound:
    sys.exit(f"a chroma sample lies {worst} from the source (at most {bound} expected)")
PYEOF
}

# name | brovan build | clip format | bits | ffmpeg pixel format (- none; gray* takes the luma
# plane alone) | frames | chroma bound (- none, = lossless) | settings
ipb="NumberBFrames=1 FrameSkip=1 ProfileIDC=100 LevelIDC=30"
# (levels from 3.0 on require direct_8x8_inference_flag)
b_direct="NumberBFrames=1 FrameSkip=1 LevelIDC=21 DirectInferenceFlag=0 Transform8x8Mode=2"
lossless_9="LevelIDC=51 YUVFormat=3 BitDepthLuma=9 BitDepthChroma=9 QPISlice=-6 QPPSlice=-6 QPBSlice=-6 QPPrimeYZeroTransformBypassFlag=1"
lossless_10_12="ProfileIDC=144 LevelIDC=51 YUVFormat=3 BitDepthLuma=10 BitDepthChroma=12 QPISlice=-12 QPPSlice=-12 QPBSlice=-12 QPPrimeYZeroTransformBypassFlag=1 ResidueTransformFlag=1"
cases=(
  # Monochrome in the one-mode build: its intra decisions reach for chroma planes only in
  # profile 166.
  "mono_one_mode|s2|400|8|gray|2|-|ProfileIDC=100 LevelIDC=30 YUVFormat=0"
  "mono_one_mode_8x8_cabac|s2|400|8|-|3|-|ProfileIDC=100 LevelIDC=30 YUVFormat=0 Transform8x8Mode=1 SymbolMode=1 $ipb"
  "mono_one_mode_rd0|s2|400|8|gray|3|-|ProfileIDC=100 LevelIDC=30 YUVFormat=0 RDOptimization=0 Transform8x8Mode=2 $ipb"
  "mono_one_mode_10|s2|400|10|gray10le|2|-|ProfileIDC=110 LevelIDC=30 YUVFormat=0 BitDepthLuma=10 BitDepthChroma=10 Transform8x8Mode=1"
  # An I picture between two anchors stays a non-IDR picture with IDRIntraEnable: the pictures
  # after it refer across it.
  "gop_inner_i_ref|s1|420|8|yuv420p|3|-|PyramidCoding=3 FrameSkip=2 NumberBFrames=1 IntraPeriod=1 IDRIntraEnable=1 ExplicitPyramidFormat=B0R24I1R26"
  "gop_inner_i_first|s1|420|8|yuv420p|3|-|PyramidCoding=3 FrameSkip=2 NumberBFrames=1 IntraPeriod=2 IDRIntraEnable=1 ExplicitPyramidFormat=I0E24B1E26"
  "gop_inner_i_poc1|s1|420|8|yuv420p|4|-|PyramidCoding=3 FrameSkip=3 NumberBFrames=1 IntraPeriod=3 IDRIntraEnable=1 ExplicitPyramidFormat=I1R24B0E26B2R30 PicOrderCntType=1"
  "gop_inner_i_cabac_mbaff|s1|420|8|yuv420p|4|-|PyramidCoding=3 FrameSkip=3 NumberBFrames=1 IntraPeriod=2 IDRIntraEnable=1 ExplicitPyramidFormat=P1R24B0E26I2R30 SymbolMode=1 MbInterlace=2"
  # A luma deeper than chroma puts the chroma DC substitute of a macroblock without neighbours
  # far above the chroma range; at the lowest QPs its whole level is needed.
  "mixed_10_8_qp0|s1|420|10/8|-|2|6|ProfileIDC=110 LevelIDC=30 BitDepthLuma=10 BitDepthChroma=8 IntraPeriod=1 QPISlice=0"
  "mixed_10_8_qp2_rd0|s1|420|10/8|-|2|6|ProfileIDC=110 LevelIDC=30 BitDepthLuma=10 BitDepthChroma=8 IntraPeriod=1 QPISlice=2 RDOptimization=0"
  "mixed_12_8_slices|s2|420|12/8|-|2|6|ProfileIDC=110 LevelIDC=30 BitDepthLuma=12 BitDepthChroma=8 IntraPeriod=1 QPISlice=0 SliceMode=1 SliceArgument=1"
  # Without direct_8x8_inference_flag direct macroblocks and direct 8x8 blocks are coded with the
  # 4x4 transform, whichever candidate the decision tried last.
  "direct_temporal_t8x8_only|s1|420|8|yuv420p|3|-|ProfileIDC=100 $b_direct DirectModeType=0 RDOptimization=0"
  "direct_spatial_t8x8_only_9|s2|420|9|yuv420p9le|3|-|ProfileIDC=110 BitDepthLuma=9 BitDepthChroma=9 $b_direct DirectModeType=1 RDOptimization=0"
  "direct_spatial_t8x8_only_cabac|s1|420|8|-|3|-|ProfileIDC=100 $b_direct DirectModeType=1 RDOptimization=0 SymbolMode=1"
  "direct_temporal_t8x8_rd1|s1|420|8|yuv420p|3|-|ProfileIDC=100 $b_direct DirectModeType=0 RDOptimization=1"
  "direct_spatial_t8x8_mode1|s1|420|8|yuv420p|3|-|ProfileIDC=100 $b_direct DirectModeType=1 RDOptimization=0 Transform8x8Mode=1"
  "mixed_10_8_qp3_p|s1|420|10/8|-|3|8|ProfileIDC=110 LevelIDC=30 BitDepthLuma=10 BitDepthChroma=8 QPISlice=3 QPPSlice=3"
  # Lossless 4:4:4 in CAVLC: nearly every coefficient of the three planes is a level, each with
  # its run, and a macroblock's syntax elements run into the thousands.
  "lossless_444_planes_8x8_b|s2|444|9|-|2|=|$lossless_9 ProfileIDC=166 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1"
  "lossless_444_planes_8x8_b_s1|s1|444|9|-|2|=|$lossless_9 ProfileIDC=166 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1"
  "lossless_444_rct_pyramid|s1|444|10/12~|-|3|=|$lossless_10_12 NumberBFrames=1 FrameSkip=1 PyramidCoding=2 NumberReferenceFrames=16 RDPictureDecision=1"
  "lossless_444_rct_pyramid_one_mode|s2|444|10/12~|-|3|=|$lossless_10_12 NumberBFrames=1 FrameSkip=1 PyramidCoding=2 NumberReferenceFrames=16 RDPictureDecision=1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name build fmt bits pix frames bound settings <<<"$c"
  # Enough source frames for the anchors FrameSkip apart.
  make_clip "$name.yuv" "$fmt" "$bits" $((4 * frames))
  args=(-d "$cfg" -p InputFile="$name.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$w -p SourceHeight=$h -p FramesToBeEncoded="$frames")
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BUILD_DIR/${build/s2/s2_one_mode}/brovan" "${args[@]}"
  case " $settings " in
    # The builds code profile 166 differently: only the trelis of the same build reads it.
    *" ProfileIDC=166 "*)
      decoder=$TRELIS_S1
      [ "$build" = s1 ] || decoder=$TRELIS_S2
      expect_status 0 "$decoder" -i "$name.264" -o "$name.t.yuv"
      cmp "$name.t.yuv" "$name.rec.yuv" || fail "$name: trelis output differs from the reconstruction" ;;
    *) trelis_builds_cmp "$name" ;;
  esac
  case $pix in
    -) ;;
    gray*)
      ffmpeg -nostdin -v error -xerror -err_detect explode -i "$name.264" -fps_mode passthrough \
        -vf extractplanes=y -f rawvideo -pix_fmt "$pix" -y "$name.ff.yuv" || fail "$name: ffmpeg"
      cmp "$name.ff.yuv" "$name.rec.yuv" || fail "$name: ffmpeg's luma differs from the reconstruction" ;;
    *) ffmpeg_decode_cmp "$name.264" "$pix" "$name.rec.yuv" ;;
  esac
  case $bound in
    -) ;;
    =) cmp -n "$(stat -c %s "$name.rec.yuv")" "$name.yuv" "$name.rec.yuv" ||
         fail "$name: the lossless reconstruction differs from the source" ;;
    *) chroma_within "$name.yuv" "$name.rec.yuv" "$fmt" "$bound" || fail "$name: chroma" ;;
  esac
  rm -f "$name".*
done
