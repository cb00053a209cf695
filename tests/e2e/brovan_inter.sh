#!/bin/bash
# P and B sequences coded by brovan (CAVLC, and CABAC for a few) decode in ffmpeg and in both
# trelis builds to exactly brovan's reconstruction, and the reconstruction holds the source
# frames in source order: IPPP with 1 to 5 reference frames, IBBP with stored and non-stored B
# pictures, the three pyramid structures (explicit GOP included) with reference reordering and
# order-count memory management, temporal and spatial direct prediction, the three mode
# decisions, search ranges 0, 8 and 32, order-count types 0, 1 and 2, a last anchor at
# LastFrameNumber, a second intra GOP, periodic IDR and I pictures between B pictures, open
# GOPs, data partitions, the 8x8 transform, slices, restricted references, list size limits
# and a frame_num wrap.
source "$(dirname "$0")/lib.sh"
make_workdir
n_build=0
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144
frame_bytes=$((w * h * 3 / 2))
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 10 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=${w}x$h:rate=25 -frames:v 10 \
  -pix_fmt yuv420p -f rawvideo testsrc2.yuv || fail "testsrc2"
# Smaller pictures keep the many cases fast (under the sanitizers too); the long sequences
# take the smallest.
"$CLIPGEN" -o mid.yuv -w 96 -h 80 -n 10 -c 420 -b 8 -s 6 >/dev/null || fail "clipgen"
"$CLIPGEN" -o small.yuv -w 64 -h 48 -n 40 -c 420 -b 8 -s 9 >/dev/null || fail "clipgen"

# Every scaling list present, from the matrix file, in the SPS (1), the PPS (2) or both (3).
qmatrix="QmatrixFile=$SOURCE_DIR/tests/unit/fixtures/qmatrix/all_lists.cfg"
lists() { local l="" i; for i in 0 1 2 3 4 5 6 7; do l+=" ScalingListPresentFlag$i=$1"; done; echo "$qmatrix$l"; }
all_lists_sps=$(lists 1) all_lists_pps=$(lists 2) all_lists_both=$(lists 3)

# name | source | coded pictures | B-picture lines | settings (each one -p)
cases=(
  "ippp_ref1|clip|4|0|FramesToBeEncoded=4 NumberReferenceFrames=1"
  "ippp_ref2|testsrc2|4|0|FramesToBeEncoded=4 NumberReferenceFrames=2"
  "ippp_ref3|mid|5|0|FramesToBeEncoded=5 NumberReferenceFrames=3"
  "ippp_ref5|mid|6|0|FramesToBeEncoded=6 NumberReferenceFrames=5"
  "ibbp|clip|7|4|NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3"
  "ibbp_stored|testsrc2|7|4|NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=3"
  "ibp_temporal|mid|7|3|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 DirectModeType=0"
  "ibp_spatial|mid|7|3|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 DirectModeType=1"
  "pyramid1|mid|9|6|PyramidCoding=1 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3"
  "pyramid2|testsrc2|9|6|PyramidCoding=2 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3 NumberReferenceFrames=3"
  "pyramid2_reorder|mid|9|6|PyramidCoding=2 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3 PyramidRefReorder=1 PocMemoryManagement=1 NumberReferenceFrames=2"
  "pyramid3|mid|9|6|PyramidCoding=3 FrameSkip=3 FramesToBeEncoded=3 ExplicitPyramidFormat=b1r28b0e30b2e30"
  "pyramid2_poc1|mid|9|6|PyramidCoding=2 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3 PicOrderCntType=1"
  "pyramid3_poc1|testsrc2|9|6|PyramidCoding=3 FrameSkip=3 FramesToBeEncoded=3 ExplicitPyramidFormat=b2r28b0e30b1r29 PicOrderCntType=1"
  "ibbp_poc1|mid|7|4|NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 PicOrderCntType=1"
  "ippp_poc2|mid|4|0|FramesToBeEncoded=4 PicOrderCntType=2"
  "rd0|mid|7|3|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 RDOptimization=0"
  "rd2|testsrc2|7|3|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 RDOptimization=2"
  "search0|mid|3|0|FramesToBeEncoded=3 SearchRange=0 BiPredMESearchRange=0"
  "search8|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 SearchRange=8 BiPredMESearchRange=8"
  "search32|testsrc2|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 SearchRange=32"
  "last_frame|mid|7|4|NumberBFrames=3 FrameSkip=3 LastFrameNumber=6"
  "last_frame_poc1|mid|7|4|NumberBFrames=3 FrameSkip=3 LastFrameNumber=6 PicOrderCntType=1"
  # The shorter last gap before LastFrameNumber gets a pyramid of its own size.
  "last_frame_pyramid1|mid|8|5|NumberBFrames=4 FrameSkip=4 PyramidCoding=1 LastFrameNumber=7"
  "last_frame_pyramid2|mid|7|4|NumberBFrames=3 FrameSkip=3 PyramidCoding=2 LastFrameNumber=6"
  "second_igop|mid|6|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=2 NumberOfFrameInSecondIGOP=2"
  # The IDR picture of the second intra GOP carries no order-count marking commands.
  "second_igop_poc_mm|small|10|6|NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=2 PyramidCoding=2 PocMemoryManagement=1 NumberReferenceFrames=1 NumberOfFrameInSecondIGOP=2"
  # The IDR picture of the second intra GOP after stored B pictures starts frame_num at 0.
  "second_igop_stored_b|mid|6|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BReferencePictures=1 NumberOfFrameInSecondIGOP=1"
  "idr_period|mid|9|4|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5 IntraPeriod=2 IDRIntraEnable=1"
  "t8x8|testsrc2|5|2|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "slices|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 SliceMode=1 SliceArgument=20"
  # The callback slice mode writes the skip run that ends a picture.
  "slice_mode3|mid|3|0|FramesToBeEncoded=3 SliceMode=3 SliceArgument=1 QPPSlice=40"
  "restricted_refs|mid|3|0|RestrictRefFrames=1 NumberReferenceFrames=2 FramesToBeEncoded=3"
  "list_limits|testsrc2|7|4|NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=3 BList0References=1 BList1References=1"
  "open_gop|mid|9|4|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5 IntraPeriod=2 EnableOpenGOP=1"
  "intra_period|mid|9|4|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5 IntraPeriod=2"
  "change_qp|mid|7|3|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 ChangeQPStart=3 ChangeQPB=20 ChangeQPP=22 BReferencePictures=1 ChangeQPBSRefOffset=2"
  "intra_update_rows|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 MbLineIntraUpdate=1"
  # ffmpeg does not read data partitions: trelis alone checks this one.
  "partitions|mid|5|2|ProfileIDC=88 PartitionMode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  # Only intra macroblocks lose their inter neighbours' coefficient counts.
  "partitions_constrained_intra|mid|5|2|ProfileIDC=88 PartitionMode=1 UseConstrainedIntraPred=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "cabac_ippp|mid|4|0|SymbolMode=1 FramesToBeEncoded=4 NumberReferenceFrames=2"
  "cabac_ibbp_stored|testsrc2|7|4|SymbolMode=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=3"
  "cabac_pyramid2_poc1|mid|9|6|SymbolMode=1 PyramidCoding=2 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3 PicOrderCntType=1 DirectModeType=1"
  # frame_num wraps (MaxFrameNum 16) in a pyramid whose reference pictures are reordered and
  # unmarked by order count: the commands count across the wrap.
  # Each partition shape of the motion search switched off in turn.
  "no_16x16|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 InterSearch16x16=0"
  "no_16x8|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 InterSearch16x8=0"
  "no_8x16|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 InterSearch8x16=0"
  "no_8x8|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 InterSearch8x8=0"
  "no_8x4|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 InterSearch8x4=0"
  "no_4x8|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 InterSearch4x8=0"
  "no_4x4|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 InterSearch4x4=0"
  # Search range restrictions, SATD kinds, integer-only search, the bi-predictive search.
  "restrict0|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 RestrictSearchRange=0 NumberReferenceFrames=3"
  "restrict1|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 RestrictSearchRange=1 NumberReferenceFrames=3"
  "restrict2|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 RestrictSearchRange=2 NumberReferenceFrames=3"
  "hadamard0|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 UseHadamard=0"
  "hadamard2|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 UseHadamard=2"
  "no_subpel|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 DisableSubpelME=1"
  "bipred_me_r0|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BiPredMotionEstimation=1 BiPredMERefinements=0 BiPredMESubPel=0"
  "bipred_me_r1|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BiPredMotionEstimation=1 BiPredMERefinements=1 BiPredMESubPel=1 BiPredMESearchRange=4"
  "bipred_me_r3|testsrc2|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BiPredMotionEstimation=1 BiPredMERefinements=3 BiPredMESubPel=2 NumberReferenceFrames=2"
  "bipred_me_rd0|mid|5|2|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BiPredMotionEstimation=1 RDOptimization=0"
  "bipred_me_rd2|mid|7|4|NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BiPredMotionEstimation=1 RDOptimization=2 NumberReferenceFrames=2"
  # The 8x8 transform of inter macroblocks with the default and the file's scaling matrices.
  "t8x8_mode2|mid|5|2|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "t8x8_default_lists|mid|5|2|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 ScalingMatrixPresentFlag=1 QmatrixFile=$SOURCE_DIR/tests/unit/fixtures/qmatrix/missing.cfg"
  "t8x8_matrix_sps|mid|5|2|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 ScalingMatrixPresentFlag=1 $all_lists_sps"
  "t8x8_matrix_pps|mid|5|2|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=2 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 ScalingMatrixPresentFlag=2 $all_lists_pps"
  "t8x8_matrix_both|testsrc2|5|2|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 ScalingMatrixPresentFlag=3 $all_lists_both"
  "frame_num_wrap|small|37|27|PyramidCoding=2 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=10 Log2MaxFrameNum=4 PocMemoryManagement=1 PyramidRefReorder=1 NumberReferenceFrames=2"
  "frame_num_wrap_poc1|small|37|27|PyramidCoding=2 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=10 Log2MaxFrameNum=4 PocMemoryManagement=1 PyramidRefReorder=1 NumberReferenceFrames=2 PicOrderCntType=1"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src pictures b_lines settings <<<"$c"
  case "$src" in
    mid) sw=96 sh=80 ;;
    small) sw=64 sh=48 ;;
    *) sw=$w sh=$h ;;
  esac
  frame_bytes=$((sw * sh * 3 / 2))
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$sw -p SourceHeight=$sh -p IntraPeriod=0)
  for s in $settings; do args+=(-p "$s"); done

  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$(stat -c %s "$name.rec.yuv")" -eq $((pictures * frame_bytes)) ] ||
    fail "$name: reconstruction size $(stat -c %s "$name.rec.yuv"), expected $pictures pictures"
  n=$(grep -cE '^[0-9]{4}\((B|RB)\)' run.out || true)
  [ "$n" -eq "$b_lines" ] || { cat run.out >&2; fail "$name: $n B-picture lines, expected $b_lines"; }

  # Display order is source order.
  in_source_order "$src.yuv" "$name.rec.yuv" "$frame_bytes" "$pictures" || fail "$name: pictures not in source order"

  [[ "$name" == partitions* ]] || ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.t1.yuv" -r "$name.rec.yuv"
  cmp "$name.t1.yuv" "$name.rec.yuv" || fail "$name: trelis (s1) output differs from the reconstruction"
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.t2.yuv"
  cmp "$name.t2.yuv" "$name.rec.yuv" || fail "$name: trelis (s2_one_mode) output differs from the reconstruction"
  rm -f "$name".*.yuv "$name".264
done

# The one-mode build writes the same P and B stream outside the 4:4:4 mode.
for b in "$BROVAN_S1" "$BROVAN_S2"; do
  expect_status 0 "$b" -d "$cfg" -p InputFile=mid.yuv -p OutputFile=build$((++n_build)).264 \
    -p ReconFile=build$n_build.rec.yuv -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0 \
    -p NumberBFrames=1 -p FrameSkip=1 -p FramesToBeEncoded=3 -p BReferencePictures=1
done
cmp build1.264 build2.264 || fail "the two brovan builds write different P and B streams"
cmp build1.rec.yuv build2.rec.yuv || fail "the two brovan builds reconstruct P and B pictures differently"

# Motion is really used: the P pictures of a moving clip cost far less than its I picture.
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=clip.yuv -p OutputFile=motion.264 \
  -p ReconFile=motion.rec.yuv -p SourceWidth=$w -p SourceHeight=$h -p IntraPeriod=0 -p FramesToBeEncoded=3
python3 - run.out <<'EOF' || fail "P pictures are not cheaper than the I picture"
import re, sys
i_bits, p_bits = [], []
for l in open(sys.argv[1], encoding='latin-1'):
    m = re.match(r'^\d{4}\((IDR|P)\) +(\d+)', l)
    if m:
        (i_bits if m.group(1) == 'IDR' else p_bits).append(int(m.group(2)))
assert len(i_bits) == 1 and len(p_bits) == 2, (i_bits, p_bits)
assert max(p_bits) * 2 < i_bits[0], (i_bits, p_bits)
EOF

# An explicit GOP does not fit a shorter last gap: refused at start-up.
expect_status 244 "$BROVAN_S1" -d "$cfg" -p InputFile=mid.yuv -p OutputFile=refused.264 \
  -p ReconFile=refused.rec.yuv -p SourceWidth=96 -p SourceHeight=80 -p IntraPeriod=0 -p FrameSkip=3 \
  -p PyramidCoding=3 -p ExplicitPyramidFormat=b1r28b0e30b2e30 -p LastFrameNumber=7
grep -qxF "LastFrameNumber must be a multiple of FrameSkip+1 with ExplicitPyramidFormat." run.err ||
  { cat run.err >&2; fail "explicit GOP with a short last gap: message"; }

echo "brovan_inter: ${#cases[@]} configurations decode to the reconstruction"
