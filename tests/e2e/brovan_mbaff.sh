#!/bin/bash
# Macroblock-adaptive frame/field frames (MbInterlace 1 and 2), also under the adaptive
# frame/field choice per picture (PicInterlace 2) and with field pairs (PicInterlace 1), on
# interlaced sources woven from two time instants per frame: each stream decodes in ffmpeg and
# in both trelis builds to exactly brovan's reconstruction, in display order. ffmpeg's
# macroblock map shows the pair decisions: all field pairs with MbInterlace 1, both kinds with
# 2 on interlaced content, mostly frame pairs on progressive content; equal costs take the
# field pair. CABAC with the 8x8 transform is our own round trip.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
headers="$SOURCE_DIR/tests/e2e/fixtures/cabac_init_idc.py"

weave il 96 80 420 8 yuv420p 7
weave il422 96 80 422 8 yuv422p 5
weave il10 96 80 420 10 yuv420p10le 3
weave il422_10 96 80 422 10 yuv422p10le 5
"$CLIPGEN" -o prog.yuv -w 96 -h 80 -n 5 -c 420 -b 8 -s 6 >/dev/null || fail "clipgen"
# Three progressive frames, then four interlaced ones: the picture-level choice takes both.
fb=$((96 * 80 * 3 / 2))
{ head -c $((3 * fb)) il.prog.yuv; tail -c +$((3 * fb + 1)) il.yuv | head -c $((4 * fb)); } >mixed.yuv

# field_mbs STREAM: "macroblocks field-macroblocks" of the MBAFF frames in ffmpeg's map (the
# decoder that printed the last picture; the stream probe may print them too).
field_mbs() {
  ffmpeg -nostdin -v debug -debug mb_type -threads 1 -i "$1" -f null - 2>&1 | python3 -c '
import re, sys
pat = re.compile(r"^\[h264 @ ([0-9a-fx]+)\] (.*)$")
rows, last = {}, None
for line in sys.stdin:
    m = pat.match(line.rstrip("\n"))
    if not m:
        continue
    ctx, text = m.groups()
    if text.startswith("New frame"):
        last = ctx
    elif len(text) == 18 and all(text[3 * k + 2] in " =" for k in range(6)):
        rows.setdefault(ctx, []).append(text)
maps = rows.get(last, [])
print(6 * len(maps), sum(r[3 * k + 2] == "=" for r in maps for k in range(6)))'
}

# name | source | pixel format | coded pictures | field macroblocks: all, some, few (under a
# quarter) or - (not read) | settings
cases=(
  "mbaff1_ippp|il|yuv420p|4|all|MbInterlace=1 FramesToBeEncoded=4"
  "mbaff2_ippp_ref3|il|yuv420p|5|some|MbInterlace=2 FramesToBeEncoded=5 NumberReferenceFrames=3 Verbose=2"
  "mbaff2_ibbp_temporal|il|yuv420p|7|some|MbInterlace=2 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 DirectModeType=0 BReferencePictures=1 NumberReferenceFrames=3"
  "mbaff2_ibp_spatial|il|yuv420p|7|some|MbInterlace=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 DirectModeType=1"
  "mbaff2_poc1|il|yuv420p|5|some|MbInterlace=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 PicOrderCntType=1"
  "mbaff2_cabac_m0|il|yuv420p|4|some|MbInterlace=2 SymbolMode=1 FixedModelNumber=0 FramesToBeEncoded=4 NumberReferenceFrames=2"
  "mbaff2_cabac_ibbp_stored|il|yuv420p|7|some|MbInterlace=2 SymbolMode=1 FixedModelNumber=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=3 DirectModeType=0"
  "mbaff1_cabac_ibp|il|yuv420p|5|all|MbInterlace=1 SymbolMode=1 FixedModelNumber=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 DirectModeType=1"
  # The bottom macroblock of a pair is decided before the top one is written: under
  # constrained intra prediction it must not see an inter top macroblock as intra. Slices of
  # an odd count still end after whole pairs.
  "mbaff2_slices_constrained|il|yuv420p|5|some|MbInterlace=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 SliceMode=1 SliceArgument=7 UseConstrainedIntraPred=1"
  "mbaff2_cabac_constrained|il|yuv420p|3|some|MbInterlace=2 SymbolMode=1 FramesToBeEncoded=3 UseConstrainedIntraPred=1 SliceMode=1 SliceArgument=12"
  "mbaff2_no_deblocking|il|yuv420p|3|some|MbInterlace=2 FramesToBeEncoded=3 LoopFilterParametersFlag=1 LoopFilterDisable=1"
  "mbaff2_t8x8|il|yuv420p|5|some|MbInterlace=2 ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "mbaff2_422|il422|yuv422p|5|some|MbInterlace=2 ProfileIDC=122 YUVFormat=2 SymbolMode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BReferencePictures=1"
  "mbaff2_420_10|il10|yuv420p10le|3|some|MbInterlace=2 ProfileIDC=110 BitDepthLuma=10 BitDepthChroma=10 SymbolMode=1 FramesToBeEncoded=3 NumberReferenceFrames=2"
  "mbaff2_422_10|il422_10|yuv422p10le|5|some|MbInterlace=2 ProfileIDC=122 YUVFormat=2 BitDepthLuma=10 BitDepthChroma=10 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 Transform8x8Mode=1"
  "mbaff2_bipred_search|il|yuv420p|5|some|MbInterlace=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BiPredMotionEstimation=1 NumberReferenceFrames=2"
  "mbaff2_fast_rd|il|yuv420p|5|some|MbInterlace=2 RDOptimization=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "mbaff2_adaptive_rounding|il|yuv420p|5|some|MbInterlace=2 AdaptiveRounding=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  # Our own departure: ffmpeg does not read CABAC with the 8x8 transform.
  "mbaff2_cabac_t8x8|il|-|5|-|MbInterlace=2 ProfileIDC=100 LevelIDC=30 SymbolMode=1 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  # ffmpeg reads neither slice groups nor SP pictures: trelis alone.
  "mbaff2_slice_groups|il|-|5|-|MbInterlace=2 ProfileIDC=88 num_slice_groups_minus1=1 slice_group_map_type=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "mbaff2_sp|il|-|4|-|MbInterlace=2 ProfileIDC=88 SPPicturePeriodicity=2 FramesToBeEncoded=4"
  "mbaff2_progressive|prog|yuv420p|5|few|MbInterlace=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "aff_mbaff|mixed|yuv420p|7|-|PicInterlace=2 MbInterlace=2 FramesToBeEncoded=7"
  "aff_mbaff_cabac_stored|mixed|yuv420p|7|-|PicInterlace=2 MbInterlace=2 SymbolMode=1 ContextInitMethod=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 BReferencePictures=1"
  "fields_mbaff|il|yuv420p|3|-|PicInterlace=1 MbInterlace=2 FramesToBeEncoded=3"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src pix pictures fields settings <<<"$c"
  bps=1
  [[ "$pix" == *10le ]] && bps=2
  chroma=$((96 * 80 / 2))
  [[ "$pix" == yuv422* ]] && chroma=$((96 * 80))
  frame_bytes=$(((96 * 80 + chroma) * bps))
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0)
  for s in $settings; do args+=(-p "$s"); done

  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$(stat -c %s "$name.rec.yuv")" -eq $((pictures * frame_bytes)) ] ||
    fail "$name: reconstruction size $(stat -c %s "$name.rec.yuv"), expected $pictures pictures"
  bits=$(grep -E '^[0-9]{4}\(' run.out | awk '{s += $2} END {print s}')
  [ "$bits" -eq $((8 * $(stat -c %s "$name.264"))) ] || fail "$name: the lines count $bits bits"
  cp run.out "$name.out"
  if [ "$name" = mbaff2_ippp_ref3 ]; then
    # The references doubled for the field macroblocks come back: the lines' list sizes and
    # the report count frames.
    [ "$(grep -E '^[0-9]{4}\(' run.out | awk '$12 != "" {print $12}' | tr '\n' ' ')" = "0 1 2 3 3 " ] ||
      { cat run.out >&2; fail "$name: list sizes of the lines"; }
    grep -q "Total number of references   : 3$" stats.dat || fail "$name: references in the report"
  fi

  in_source_order "$src.yuv" "$name.rec.yuv" "$frame_bytes" "$pictures" || fail "$name: pictures not in source order"

  if [ "$fields" != "-" ]; then
    read -r total fld <<<"$(field_mbs "$name.264")"
    [ "$total" -eq $((pictures * 36)) ] || fail "$name: ffmpeg's map shows $total macroblocks"
    case $fields in
      all) [ "$fld" -eq "$total" ] ;;
      some) [ "$fld" -gt 0 ] && [ "$fld" -lt "$total" ] ;;
      few) [ "$fld" -lt $((total / 4)) ] ;;
    esac || fail "$name: $fld of $total macroblocks are field macroblocks, expected $fields"
  fi
  [ "$pix" = "-" ] || ffmpeg_decode_cmp "$name.264" "$pix" "$name.rec.yuv"
  trelis_builds_cmp "$name"
  rm -f "$name".*.yuv
done

# The picture-level choice over MBAFF frames takes both codings on the mixed clip; with field
# pairs only field slices are written.
n_fld=$(grep -cE '^[0-9]{4}\(.*FLD$' aff_mbaff.out || true)
[ "$n_fld" -gt 0 ] && [ "$n_fld" -lt 7 ] || { cat aff_mbaff.out >&2; fail "aff_mbaff: $n_fld field pairs"; }
python3 "$headers" fields_mbaff.264 --structure | grep -q F && fail "fields_mbaff: a frame slice"

# Equal costs take the field pair: on a flat intra frame every pair but the first (whose
# frame coding predicts its bottom macroblock from its top one) codes alike as frame or field.
python3 -c "import sys; sys.stdout.buffer.write(bytes([100]) * (96 * 80) + bytes([128]) * (96 * 40))" >flat.yuv
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=flat.yuv -p OutputFile=flat.264 -p ReconFile=flat.rec.yuv \
  -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0 -p MbInterlace=2 -p FramesToBeEncoded=1
[ "$(field_mbs flat.264)" = "36 34" ] || fail "flat frame: field macroblocks $(field_mbs flat.264), expected 34 of 36"
ffmpeg_decode_cmp flat.264 yuv420p flat.rec.yuv

echo "brovan_mbaff: ${#cases[@]} configurations decode to the reconstruction"
