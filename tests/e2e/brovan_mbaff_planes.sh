#!/bin/bash
# MBAFF frames with the extra colour planes (profile 166) on woven 4:4:4 sources, in both
# builds: each pair is decided as frame and as field macroblocks, and the coding kept must be
# written as it was decided, extra planes included (their coded block patterns, intra modes
# and samples). Each stream decodes in the trelis of its own build to exactly brovan's
# reconstruction; lossless runs reconstruct the source itself. The field-pair counts of every
# picture (as trelis decodes it) show MbInterlace 1 coding field pairs only, and MbInterlace 2
# mixing frame and field pairs in one picture. No other decoder reads these streams.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg

cfg="$SOURCE_DIR/cfg/encoder.cfg"
weave il 96 80 444 8 yuv444p 7
weave il10 96 80 444 10 yuv444p10le 5
weave il12 96 80 444 12 yuv444p12le 3

p166="ProfileIDC=166 LevelIDC=30 YUVFormat=3 IntraPeriod=0"
lossless="QPPrimeYZeroTransformBypassFlag=1 QPISlice=0 QPPSlice=0 QPBSlice=0"
ibp="NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
# name | source | pairs: field (field pairs only), mixed (some picture with both
# kinds), - (not checked) | checks (L lossless) | settings
cases=(
  "i_field_cavlc|il|field|-|MbInterlace=1 IntraPeriod=1 FramesToBeEncoded=2"
  "i_mixed_cabac_t8|il|mixed|-|MbInterlace=2 IntraPeriod=1 FramesToBeEncoded=2 SymbolMode=1 Transform8x8Mode=1"
  "i_mixed_t8_only|il|mixed|-|MbInterlace=2 IntraPeriod=1 FramesToBeEncoded=1 Transform8x8Mode=2"
  "p_field_cavlc_t8|il|field|-|MbInterlace=1 FramesToBeEncoded=3 Transform8x8Mode=1"
  "p_mixed_cavlc_refs|il|mixed|-|MbInterlace=2 FramesToBeEncoded=4 NumberReferenceFrames=3"
  "p_mixed_cabac_t8|il|mixed|-|MbInterlace=2 FramesToBeEncoded=3 SymbolMode=1 Transform8x8Mode=1"
  "b_field_cabac_t8|il|field|-|MbInterlace=1 $ibp SymbolMode=1 Transform8x8Mode=1"
  "b_mixed_cavlc_t8|il|mixed|-|MbInterlace=2 $ibp Transform8x8Mode=1 DirectModeType=1"
  "b_mixed_cabac_temporal|il|mixed|-|MbInterlace=2 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 SymbolMode=1 DirectModeType=0 BReferencePictures=1 NumberReferenceFrames=3"
  "aff_cavlc_t8|il|-|-|PicInterlace=2 MbInterlace=2 FramesToBeEncoded=4 Transform8x8Mode=1"
  "aff_cabac_b|il|-|-|PicInterlace=2 MbInterlace=2 $ibp SymbolMode=1 Transform8x8Mode=1 BReferencePictures=1"
  "slices_cavlc|il|mixed|-|MbInterlace=2 $ibp SliceMode=1 SliceArgument=7"
  "slices_cabac_constrained|il|mixed|-|MbInterlace=2 FramesToBeEncoded=3 SliceMode=1 SliceArgument=12 SymbolMode=1 UseConstrainedIntraPred=1 Transform8x8Mode=1"
  "lossless_cabac_b|il|-|L|MbInterlace=2 $ibp SymbolMode=1 $lossless"
  "lossless_cavlc_t8|il|-|L|MbInterlace=2 FramesToBeEncoded=2 Transform8x8Mode=1 $lossless"
  "ipcm_cabac|il|-|-|MbInterlace=2 FramesToBeEncoded=2 EnableIPCM=1 QPISlice=0 SymbolMode=1"
  "rounding_bipred|il|mixed|-|MbInterlace=2 $ibp AdaptiveRounding=1 BiPredMotionEstimation=1"
  "depth10_cabac_b|il10|mixed|-|MbInterlace=2 $ibp SymbolMode=1 Transform8x8Mode=1 BitDepthLuma=10 BitDepthChroma=10"
  "depth12_field|il12|field|-|MbInterlace=1 FramesToBeEncoded=3 BitDepthLuma=12 BitDepthChroma=12 QPISlice=10 QPPSlice=10 Transform8x8Mode=1"
  "depth12_lossless|il12|-|L|MbInterlace=2 FramesToBeEncoded=2 BitDepthLuma=12 BitDepthChroma=12 SymbolMode=1 QPPrimeYZeroTransformBypassFlag=1 QPISlice=-24 QPPSlice=-24"
)

for c in "${cases[@]}"; do
  IFS='|' read -r case_name src pairs checks settings <<<"$c"
  for build in s1 s2_one_mode; do
    name=$case_name.$build
    args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
          -p SourceWidth=96 -p SourceHeight=80)
    for s in $p166 $settings; do args+=(-p "$s"); done
    expect_status 0 "$BUILD_DIR/$build/brovan" "${args[@]}"
    expect_status 0 "$BUILD_DIR/$build/trelis" -i "$name.264" -o "$name.dec.yuv"
    cmp "$name.dec.yuv" "$name.rec.yuv" || fail "$name: trelis ($build) differs from the reconstruction"
    if [ "$checks" = L ]; then
      cmp -n "$(stat -c %s "$name.rec.yuv")" "$name.rec.yuv" "$src.yuv" ||
        fail "$name: the lossless reconstruction is not the source"
    fi
    [ "$pairs" = - ] && continue
    "$BUILD_DIR/test-tools/trelis_mb_fields_$build" "$name.264" | grep '^pairs ' >"$name.pairs" ||
      fail "$name: no pair counts"
    case $pairs in
      field) ! grep -qv '^pairs 0 [1-9]' "$name.pairs" ;;
      mixed) grep -q '^pairs [1-9][0-9]* [1-9]' "$name.pairs" ;;
    esac || { cat "$name.pairs" >&2; fail "$name: the pictures' frame and field pairs are not $pairs"; }
  done
done

echo "MBAFF frames with the extra colour planes decode exactly in both builds"
