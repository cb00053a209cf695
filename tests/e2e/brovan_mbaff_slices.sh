#!/bin/bash
# MBAFF frames in slices of a fixed byte size (SliceMode 2), also under the picture-level
# frame/field choice (PicInterlace 2, whose field pairs are sliced by size too): a pair that
# overflows its slice leaves it whole and starts the next one. Each stream decodes in ffmpeg and
# in both trelis builds to exactly brovan's reconstruction, with every picture; many slices end
# by size (some pairs taken back, skip runs among them), and every slice of more than one pair
# stays within SliceArgument bytes (CABAC: plus the two bytes that terminating the arithmetic
# code may add after the last size check).
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
units="$SOURCE_DIR/tests/e2e/fixtures/slice_units.py"
fb=$((96 * 80 * 3 / 2))

weave il 96 80 420 8 yuv420p 7
# Three progressive frames, then four interlaced ones: the picture-level choice takes both.
{ head -c $((3 * fb)) il.prog.yuv; tail -c +$((3 * fb + 1)) il.yuv | head -c $((4 * fb)); } >mixed.yuv

b="NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
# name | source | coded pictures | settings
cases=(
  "cavlc_mbaff2|il|3|MbInterlace=2 FramesToBeEncoded=3 SliceArgument=60"
  "cabac_mbaff2|il|3|MbInterlace=2 SymbolMode=1 FramesToBeEncoded=3 SliceArgument=60"
  "cavlc_mbaff1_ibp|il|5|MbInterlace=1 $b SliceArgument=40"
  # Coarse P and B pictures: skip runs are pending when pairs leave their slice.
  "cavlc_mbaff2_skip_runs|il|5|MbInterlace=2 $b QPPSlice=38 QPBSlice=40 SliceArgument=25"
  "cabac_mbaff2_stored_b|il|7|MbInterlace=2 SymbolMode=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 SliceArgument=50"
  "cabac_mbaff1_ibp|il|5|MbInterlace=1 SymbolMode=1 $b DirectModeType=1 SliceArgument=45"
  "cavlc_mbaff2_constrained|il|5|MbInterlace=2 $b UseConstrainedIntraPred=1 SliceArgument=45"
  "cabac_mbaff2_constrained|il|3|MbInterlace=2 SymbolMode=1 UseConstrainedIntraPred=1 FramesToBeEncoded=3 SliceArgument=45"
  "cavlc_aff_mbaff|mixed|7|PicInterlace=2 MbInterlace=2 FramesToBeEncoded=7 SliceArgument=50"
  "cabac_aff_mbaff_stored_b|mixed|7|PicInterlace=2 MbInterlace=2 SymbolMode=1 $b FramesToBeEncoded=4 BReferencePictures=1 SliceArgument=50"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src pictures settings <<<"$c"
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0 -p SliceMode=2)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$(stat -c %s "$name.rec.yuv")" -eq $((pictures * fb)) ] ||
    fail "$name: reconstruction size $(stat -c %s "$name.rec.yuv"), expected $pictures pictures"
  bits=$(grep -E '^[0-9]{4}\(' run.out | awk '{s += $2} END {print s}')
  [ "$bits" -eq $((8 * $(stat -c %s "$name.264"))) ] || fail "$name: the lines count $bits bits"

  limit=${settings##*SliceArgument=}
  slack=0
  [[ "$settings" == *SymbolMode=1* ]] && slack=2
  # A slice of several units followed by another of its picture ended because the next unit
  # did not fit.
  read -r slices ended oversize <<<"$(python3 "$units" "$name.264" | tr ' ' '\n' |
    awk -F: -v max=$((limit + slack)) '
      { n++; if ($1 > 1 && $2 > max) over++; if ($1 > 1 && $3 == "more") ended++ }
      END { print n, ended + 0, over + 0 }')"
  [ "$oversize" -eq 0 ] || fail "$name: $oversize slices of several units exceed $limit bytes"
  [ "$ended" -ge 3 ] || fail "$name: only $ended of $slices slices ended by size after several units"

  ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv"
  trelis_builds_cmp "$name"
  rm -f "$name".*.yuv
done

# A macroblock that leaves its slice is no longer counted among the picture's intra
# macroblocks (Verbose 2 lines): a progressive intra frame of 30 macroblocks counts 30.
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=il.prog.yuv -p OutputFile=prog.264 -p ReconFile=prog.rec.yuv \
  -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0 -p FramesToBeEncoded=1 -p SliceMode=2 -p SliceArgument=60 -p Verbose=2
[ "$(grep -E '^0000\(IDR\)' run.out | awk '{print $11}')" = 30 ] || { cat run.out >&2; fail "intra count of the sliced frame"; }
[ "$(python3 "$units" prog.264 | wc -w)" -gt 5 ] || fail "the intra frame is not sliced"

echo "brovan_mbaff_slices: ${#cases[@]} configurations decode to the reconstruction"
