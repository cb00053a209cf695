#!/bin/bash
# Field pairs (PicInterlace 1) and the adaptive frame/field choice per picture (PicInterlace 2)
# on interlaced sources woven from two time instants per frame: each stream decodes in ffmpeg
# and in both trelis builds to exactly brovan's reconstruction, in display order, with the
# right picture count and the "FLD"/"FRM" column of the decisions taken (field slices in the
# headers). Also: the adaptive choice takes the field pair on interlaced and the frame on
# progressive content and then codes exactly as PicInterlace 1 and 0 do; the bits column adds
# up to the stream; QP changes count frames; CABAC with the 8x8 transform is our own round trip.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
headers="$SOURCE_DIR/tests/e2e/fixtures/cabac_init_idc.py"

weave il 96 80 420 8 yuv420p 10
weave ilq 176 144 420 8 yuv420p 6
weave il422 96 80 422 8 yuv422p 5
weave il10 96 80 420 10 yuv420p10le 4
weave il422_10 96 80 422 10 yuv422p10le 5
"$CLIPGEN" -o prog.yuv -w 96 -h 64 -n 10 -c 420 -b 8 -s 6 >/dev/null || fail "clipgen"
# Four progressive frames, then six interlaced ones: the adaptive choice takes both codings.
fb=$((96 * 80 * 3 / 2))
{ head -c $((4 * fb)) il.prog.yuv; tail -c +$((4 * fb + 1)) il.yuv | head -c $((6 * fb)); } >mixed.yuv

# name | source | pixel format | coded pictures | FLD lines: all, none or some | settings
cases=(
  "fld_ippp|il|yuv420p|4|all|PicInterlace=1 FramesToBeEncoded=4"
  "fld_ippp_ref3|il|yuv420p|5|all|PicInterlace=1 FramesToBeEncoded=5 NumberReferenceFrames=3"
  "fld_ibbp_temporal|il|yuv420p|7|all|PicInterlace=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 DirectModeType=0"
  "fld_ibbp_stored|il|yuv420p|7|all|PicInterlace=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=3 DirectModeType=1"
  # One reference frame: the top field of a stored B frame lets the anchor go, and the bottom
  # field's co-located field is that top field. ffmpeg takes the co-located macroblock's kind
  # from the field being decoded there (its lower 8x8 blocks come out still); trelis alone.
  "fld_colocated_first_field|il|-|5|all|PicInterlace=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=1"
  "fld_intra_bottom|il|yuv420p|5|all|PicInterlace=1 FramesToBeEncoded=5 IntraPeriod=2 IntraBottom=1"
  "fld_intra_period|il|yuv420p|3|all|PicInterlace=1 FramesToBeEncoded=3 IntraPeriod=2 IntraBottom=0 Verbose=2"
  "fld_poc1|il|yuv420p|5|all|PicInterlace=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 PicOrderCntType=1"
  "fld_poc2|il|yuv420p|3|all|PicInterlace=1 FramesToBeEncoded=3 PicOrderCntType=2"
  # cabac_init_idc 0 reaches the field significance pair of ctxIdx 328.
  "fld_cabac_m0|ilq|yuv420p|3|all|PicInterlace=1 SymbolMode=1 FixedModelNumber=0 FramesToBeEncoded=3 NumberReferenceFrames=2"
  "fld_cabac_ibbp_stored|il|yuv420p|7|all|PicInterlace=1 SymbolMode=1 FixedModelNumber=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 DirectModeType=0"
  "fld_cabac_ibp|il|yuv420p|5|all|PicInterlace=1 SymbolMode=1 FixedModelNumber=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 DirectModeType=1 IntraBottom=1"
  "fld_slices_constrained|il|yuv420p|5|all|PicInterlace=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 SliceMode=1 SliceArgument=7 UseConstrainedIntraPred=1"
  "fld_no_deblocking|il|yuv420p|3|all|PicInterlace=1 FramesToBeEncoded=3 LoopFilterParametersFlag=1 LoopFilterDisable=1"
  "fld_t8x8|il|yuv420p|5|all|PicInterlace=1 ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "fld_422|il422|yuv422p|5|all|PicInterlace=1 ProfileIDC=122 YUVFormat=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 SymbolMode=1"
  "fld_420_10|il10|yuv420p10le|4|all|PicInterlace=1 ProfileIDC=110 BitDepthLuma=10 BitDepthChroma=10 FramesToBeEncoded=4 NumberReferenceFrames=2"
  # 4:2:2 chroma has no vertical field offset (fields of the other parity in P and B).
  "fld_422_10|il422_10|yuv422p10le|5|all|PicInterlace=1 ProfileIDC=122 YUVFormat=2 BitDepthLuma=10 BitDepthChroma=10 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 Transform8x8Mode=1"
  # Our own departure: ffmpeg does not read CABAC with the 8x8 transform.
  "fld_cabac_t8x8|il|-|5|all|PicInterlace=1 ProfileIDC=100 LevelIDC=30 SymbolMode=1 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  # ffmpeg reads neither slice groups nor SP pictures: trelis alone.
  "fld_sp|il|-|4|all|PicInterlace=1 ProfileIDC=88 SPPicturePeriodicity=2 FramesToBeEncoded=4"
  "aff_slice_groups|mixed|-|9|some|PicInterlace=2 ProfileIDC=88 num_slice_groups_minus1=2 slice_group_map_type=4 slice_group_change_rate_minus1=4 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5"
  "aff_mixed|mixed|yuv420p|10|some|PicInterlace=2 FramesToBeEncoded=10"
  "aff_mixed_cabac_stored|mixed|yuv420p|9|some|PicInterlace=2 SymbolMode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5 BReferencePictures=1 NumberReferenceFrames=2"
  # The adaptive CABAC models learnt by frames and by fields follow the choice of each picture.
  "aff_mixed_adaptive_models|mixed|yuv420p|9|some|PicInterlace=2 SymbolMode=1 ContextInitMethod=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5"
  "aff_mixed_intra|mixed|yuv420p|10|some|PicInterlace=2 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=4 IntraPeriod=2 DirectModeType=0"
  "aff_progressive|prog|yuv420p|5|none|PicInterlace=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src pix pictures fld settings <<<"$c"
  case "$src" in
    ilq) sw=176 sh=144 ;;
    prog) sw=96 sh=64 ;;
    *) sw=96 sh=80 ;;
  esac
  bps=1
  [[ "$pix" == *10le ]] && bps=2
  chroma=$((sw * sh / 2))
  [[ "$pix" == yuv422* ]] && chroma=$((sw * sh))
  frame_bytes=$(((sw * sh + chroma) * bps))
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$sw -p SourceHeight=$sh -p IntraPeriod=0)
  for s in $settings; do args+=(-p "$s"); done

  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$(stat -c %s "$name.rec.yuv")" -eq $((pictures * frame_bytes)) ] ||
    fail "$name: reconstruction size $(stat -c %s "$name.rec.yuv"), expected $pictures pictures"
  lines=$(grep -cE '^[0-9]{4}\((IDR|I|P|B|RB|SP) *\)' run.out || true)
  n_fld=$(grep -cE '^[0-9]{4}\(.* FLD( |$)' run.out || true)
  [ "$lines" -eq "$pictures" ] || { cat run.out >&2; fail "$name: $lines picture lines"; }
  case $fld in
    all) [ "$n_fld" -eq "$pictures" ] ;;
    none) [ "$n_fld" -eq 0 ] ;;
    some) [ "$n_fld" -gt 0 ] && [ "$n_fld" -lt "$pictures" ] ;;
  esac || { cat run.out >&2; fail "$name: $n_fld of $pictures pictures coded as field pairs, expected $fld"; }
  # The slice headers say the same: a top then a bottom field (each of one or more slices) for
  # each FLD line.
  structure=$(python3 "$headers" "$name.264" --structure) || fail "$name: slice headers"
  runs=$(tr ' ' '\n' <<<"$structure" | sed 's/^.//' | uniq | tr -d '\n')
  n_top=$(tr -cd T <<<"$runs" | wc -c)
  n_bottom=$(tr -cd B <<<"$runs" | wc -c)
  [ "$n_top" -eq "$n_fld" ] && [ "$n_bottom" -eq "$n_fld" ] ||
    fail "$name: slice structures $structure for $n_fld field pairs"
  # The bits column adds up to the stream.
  bits=$(grep -E '^[0-9]{4}\(' run.out | awk '{s += $2} END {print s}')
  [ "$bits" -eq $((8 * $(stat -c %s "$name.264"))) ] || fail "$name: the lines count $bits bits"

  in_source_order "$src.yuv" "$name.rec.yuv" "$frame_bytes" "$pictures" || fail "$name: pictures not in source order"

  if [ "$name" = fld_intra_period ]; then
    # An I frame whose bottom field is a P field is still an I picture on its line, and its
    # intra column counts both fields (the 18 macroblocks of its I field at least).
    grep -qE '^0002\(I\) ' run.out || { cat run.out >&2; fail "$name: the line of the I field pair"; }
    [ "$(grep -E '^0002\(I\) ' run.out | awk '{print $11}')" -ge 18 ] || fail "$name: intra count of the pair"
    [ "$(python3 "$headers" "$name.264" --structure | cut -d' ' -f5-6)" = "IT PB" ] || fail "$name: slices of frame 2"
  fi
  [ "$pix" = "-" ] || ffmpeg_decode_cmp "$name.264" "$pix" "$name.rec.yuv"
  trelis_builds_cmp "$name"
  rm -f "$name".*.yuv
done

# The field pair of the first I frame: a P bottom field, or an I one with IntraBottom.
[ "$(python3 "$headers" fld_ippp.264 --structure | cut -d' ' -f1-2)" = "IT PB" ] || fail "bottom field of an I frame"
[ "$(python3 "$headers" fld_intra_bottom.264 --structure | cut -d' ' -f1-2)" = "IT IB" ] || fail "IntraBottom"

# A tried and lost coding leaves nothing behind: on interlaced content where every picture
# takes the field pair, PicInterlace 2 writes the stream of PicInterlace 1; on progressive
# content where every picture takes the frame, the reconstruction of frame coding.
adaptive() {
  local name=$1 src=$2 w=$3 h=$4
  shift 4
  local args=(-d "$cfg" -p InputFile="$src" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth=$w -p SourceHeight=$h -p IntraPeriod=0 -p NumberBFrames=1 -p FrameSkip=1
              -p FramesToBeEncoded=2 -p AdaptiveRounding=1 -p NumberReferenceFrames=2)
  for s in "$@"; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  mv run.out "$name.out"
}
for mode in "SymbolMode=0" "SymbolMode=1 BReferencePictures=1"; do
  # shellcheck disable=SC2086
  adaptive il_pair ilq.yuv 176 144 PicInterlace=1 $mode
  # shellcheck disable=SC2086
  adaptive il_adaptive ilq.yuv 176 144 PicInterlace=2 $mode
  [ "$(grep -cE '^[0-9]{4}\(.*FLD$' il_adaptive.out)" -eq 3 ] || fail "$mode: interlaced content took frames"
  cmp il_pair.264 il_adaptive.264 || fail "$mode: PicInterlace 2 after its frame trials differs from PicInterlace 1"
  # shellcheck disable=SC2086
  adaptive prog_frame prog.yuv 96 64 PicInterlace=0 DirectInferenceFlag=1 $mode
  # shellcheck disable=SC2086
  adaptive prog_adaptive prog.yuv 96 64 PicInterlace=2 $mode
  [ "$(grep -cE '^[0-9]{4}\(.*FRM$' prog_adaptive.out)" -eq 3 ] || fail "$mode: progressive content took field pairs"
  cmp prog_frame.rec.yuv prog_adaptive.rec.yuv || fail "$mode: PicInterlace 2 after its field trials differs from frame coding"
  diff <(grep -E '^[0-9]{4}\(' prog_frame.out | awk '{print $1, $3, $4, $5, $6}') \
       <(grep -E '^[0-9]{4}\(' prog_adaptive.out | awk '{print $1, $3, $4, $5, $6}') ||
    fail "$mode: the lines of the adaptive frames differ from frame coding"
done

# QP changes count frames, for field pairs too: frames 0 and 1 at QPPSlice, 2 and 3 at
# ChangeQPP.
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=il.yuv -p OutputFile=qp.264 -p ReconFile=qp.rec.yuv \
  -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0 -p PicInterlace=1 -p FramesToBeEncoded=4 \
  -p QPISlice=28 -p QPPSlice=28 -p ChangeQPStart=2 -p ChangeQPP=22 -p ChangeQPI=22
[ "$(grep -E '^[0-9]{4}\((IDR|P)' run.out | awk '{print $3}' | tr '\n' ' ')" = "28 28 22 22 " ] ||
  { cat run.out >&2; fail "QP changes of field pairs"; }
ffmpeg_decode_cmp qp.264 yuv420p qp.rec.yuv

echo "brovan_fields: ${#cases[@]} configurations decode to the reconstruction"
