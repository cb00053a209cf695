#!/bin/bash
# SP pictures: brovan's streams with SP anchors (every N anchors, several QP/QS pairs, QS/6 of
# 0 and 8, B pictures and several references, slices, partitions, constrained intra, chroma
# QP offsets, field pairs) decode in both trelis builds to exactly the reconstruction.
# ffmpeg reads SP slices as P slices without the QS requantisation, so it is no oracle: its
# output agrees up to the first SP picture and differs there. Configurations that SP slices
# cannot carry are refused at start-up.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg

cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o mid.yuv -w 96 -h 80 -n 10 -c 420 -b 8 -s 6 >/dev/null || fail "clipgen"
"$CLIPGEN" -o small.yuv -w 64 -h 48 -n 10 -c 420 -b 8 -s 3 >/dev/null || fail "clipgen"

# name | source | coded pictures | SP pictures | settings
cases=(
  "sp_every2|mid|5|2|FramesToBeEncoded=5 SPPicturePeriodicity=2 QPSPSlice=28 QPSP2Slice=24"
  "sp_all_qs3|mid|4|3|FramesToBeEncoded=4 SPPicturePeriodicity=1 QPSPSlice=30 QPSP2Slice=3"
  "sp_qs50|mid|7|2|FramesToBeEncoded=7 SPPicturePeriodicity=3 QPSPSlice=20 QPSP2Slice=50"
  "sp_qs_equal|small|6|2|FramesToBeEncoded=6 SPPicturePeriodicity=2 QPSPSlice=34 QPSP2Slice=34"
  "sp_ibp_refs3|mid|9|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5 NumberReferenceFrames=3 SPPicturePeriodicity=2 QPSP2Slice=33"
  "sp_stored_b|small|10|3|NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=4 BReferencePictures=1 NumberReferenceFrames=4 SPPicturePeriodicity=1 QPSPSlice=26 QPSP2Slice=20"
  "sp_slices|mid|4|3|FramesToBeEncoded=4 SPPicturePeriodicity=1 SliceMode=1 SliceArgument=7 QPSP2Slice=40 ChromaQPOffset=-4"
  "sp_slice_bytes|mid|4|3|FramesToBeEncoded=4 SPPicturePeriodicity=1 SliceMode=2 SliceArgument=300 QPSPSlice=24 QPSP2Slice=12"
  "sp_rd0|mid|5|2|FramesToBeEncoded=5 SPPicturePeriodicity=2 RDOptimization=0 QPSP2Slice=18 ChromaQPOffset=6"
  "sp_rd2|small|5|2|FramesToBeEncoded=5 SPPicturePeriodicity=2 RDOptimization=2 QPSPSlice=38 QPSP2Slice=45"
  "sp_constrained|mid|4|3|FramesToBeEncoded=4 SPPicturePeriodicity=1 UseConstrainedIntraPred=1 QPSP2Slice=30"
  "sp_partitions|mid|4|3|FramesToBeEncoded=4 SPPicturePeriodicity=1 PartitionMode=1 QPSP2Slice=22"
  "sp_partitions_constrained|mid|4|3|FramesToBeEncoded=4 SPPicturePeriodicity=1 PartitionMode=1 UseConstrainedIntraPred=1 QPSP2Slice=26"
  "sp_intra_period|small|7|2|FramesToBeEncoded=7 IntraPeriod=3 SPPicturePeriodicity=2"
  "sp_field_pairs|mid|5|2|FramesToBeEncoded=5 SPPicturePeriodicity=2 PicInterlace=1 QPSP2Slice=29"
  "sp_frame_or_field|mid|5|2|FramesToBeEncoded=5 SPPicturePeriodicity=2 PicInterlace=2 QPSPSlice=32 QPSP2Slice=20"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name src pictures sp settings <<<"$c"
  case "$src" in
    mid) sw=96 sh=80 ;;
    *) sw=64 sh=48 ;;
  esac
  frame_bytes=$((sw * sh * 3 / 2))
  args=(-d "$cfg" -p ProfileIDC=88 -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$sw -p SourceHeight=$sh -p IntraPeriod=0)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$(stat -c %s "$name.rec.yuv")" -eq $((pictures * frame_bytes)) ] || fail "$name: reconstruction size"
  n=$(grep -c '^[0-9]\{4\}(SP)' run.out || true)
  [ "$n" -eq "$sp" ] || { cat run.out >&2; fail "$name: $n SP pictures, expected $sp"; }

  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.t1.yuv" -r "$name.rec.yuv"
  n=$(grep -c '(SP)' run.out || true)
  [ "$n" -eq "$sp" ] || { cat run.out >&2; fail "$name: trelis read $n SP pictures, expected $sp"; }
  cmp "$name.t1.yuv" "$name.rec.yuv" || fail "$name: trelis (s1) output differs from the reconstruction"
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.t2.yuv"
  cmp "$name.t2.yuv" "$name.rec.yuv" || fail "$name: trelis (s2_one_mode) output differs from the reconstruction"
  rm -f "$name".*.yuv "$name".264
done

# ffmpeg: the same pictures up to the first SP picture (coded third: I, P, SP), then not.
expect_status 0 "$BROVAN_S1" -d "$cfg" -p ProfileIDC=88 -p InputFile=mid.yuv -p OutputFile=ff.264 \
  -p ReconFile=ff.rec.yuv -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0 -p FramesToBeEncoded=3 \
  -p SPPicturePeriodicity=2 -p QPSPSlice=28 -p QPSP2Slice=40
ffmpeg_decode ff.264 yuv420p ff.yuv
picture=$((96 * 80 * 3 / 2))
cmp -n $((2 * picture)) ff.yuv ff.rec.yuv || fail "ffmpeg: the I and P pictures differ"
cmp -s ff.yuv ff.rec.yuv && fail "ffmpeg reproduces the SP picture: the QS requantisation is not in use"

# The two brovan builds write the same SP stream.
k=0
for b in "$BROVAN_S1" "$BROVAN_S2"; do
  expect_status 0 "$b" -d "$cfg" -p ProfileIDC=88 -p InputFile=small.yuv -p OutputFile="b$((++k)).264" \
    -p ReconFile="b$k.rec.yuv" -p SourceWidth=64 -p SourceHeight=48 -p IntraPeriod=0 -p FramesToBeEncoded=4 \
    -p SPPicturePeriodicity=1
done
cmp b1.264 b2.264 || fail "the two brovan builds write different SP streams"

# What SP slices cannot carry is refused at start-up.
refused=(
  "ProfileIDC=122 YUVFormat=2|244|SP pictures can be coded only in 4:2:0 with 8-bit samples."
  "ProfileIDC=100 BitDepthLuma=10 BitDepthChroma=10|244|SP pictures can be coded only in 4:2:0 with 8-bit samples."
  "ProfileIDC=100 ScalingMatrixPresentFlag=1|244|SP pictures cannot be coded with scaling matrices."
  "ProfileIDC=100 Transform8x8Mode=1|244|The new 8x8 mode is not implemented for sp-frames."
  "ProfileIDC=77|244|SP pictures are not allowed in main."
  # SP pictures are an extended-profile tool; no high profile (and so no CABAC profile) has them.
  "ProfileIDC=100 SymbolMode=1|244|SP pictures are not allowed in high profiles."
  "QPSP2Slice=52|144|Error in input parameter QPSP2Slice. Check configuration file. Value should be in [0, 51] range."
)
for r in "${refused[@]}"; do
  IFS='|' read -r settings code message <<<"$r"
  args=(-d "$cfg" -p ProfileIDC=88 -p InputFile=small.yuv -p OutputFile=refused.264 -p ReconFile=refused.rec.yuv
        -p SourceWidth=64 -p SourceHeight=48 -p FramesToBeEncoded=3 -p SPPicturePeriodicity=1)
  for s in $settings; do args+=(-p "$s"); done
  expect_status "$code" "$BROVAN_S1" "${args[@]}"
  grep -qxF "$message" run.err || { cat run.err >&2; fail "$settings: message"; }
done
echo "brovan_sp: ${#cases[@]} SP configurations decode to the reconstruction"
