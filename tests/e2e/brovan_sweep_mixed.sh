#!/bin/bash
# The features that meet in brovan's mixed sweep (tools/sweep.py --family mixed): field
# pairs, adaptive frame/field and MBAFF on woven sources, weighted prediction on fades and
# flashes, the RD picture decision, rate control, the fast motion search, SP pictures, slice
# groups, random intra refresh, RTP output, CABAC and the 8x8 transform, 4:0:0/4:2:0/4:2:2 at 8
# and 10 bits, QP extremes and lossless coding. First the smallest configurations of the
# faults the sweep found, then a short seeded draw. Each stream decodes in both trelis builds
# (from its configuration file for RTP) and in ffmpeg where it reads the stream to exactly
# brovan's reconstruction; the reconstruction holds every picture in source order, and a
# lossless one is the source.
source "$(dirname "$0")/lib.sh"
need_tool python3
need_tool ffmpeg
make_workdir
export BUILD_DIR
sweep="$SOURCE_DIR/tools/sweep.py"

# name | settings (keys starting with "_" choose the source: il woven, prog, fade, fadein,
# flash, cut)
cases=(
  # Field macroblocks with CABAC and the 8x8 transform: the last significance context of
  # field 8x8 blocks (scan position 62).
  "field_cabac_8x8|ProfileIDC=100 _src=il PicInterlace=1 Transform8x8Mode=1 SymbolMode=1 IntraPeriod=1 FramesToBeEncoded=1"
  "mbaff_cabac_8x8_b|ProfileIDC=100 _src=il MbInterlace=1 NumberBFrames=1 FrameSkip=1 Transform8x8Mode=1 SymbolMode=1"
  # Stored B pictures take the QPs below 0 that 10 bits allow: lossless like the others.
  "stored_b_lossless_10|ProfileIDC=144 BitDepthLuma=10 BitDepthChroma=10 _src=prog NumberBFrames=1 FrameSkip=1 BReferencePictures=1 QPISlice=-12 QPPSlice=-12 QPBSlice=-12 QPPrimeYZeroTransformBypassFlag=1"
  # Weights estimated for a later slice of an MBAFF frame measure the frame's source, not the
  # field of the slice before's last macroblock (read beyond that field's plane).
  "mbaff_rd_pps_slices|ProfileIDC=88 _src=il MbInterlace=2 NumberBFrames=3 FrameSkip=3 RDPictureDecision=1 GenerateMultiplePPS=1 SliceMode=1 SliceArgument=4"
  "mbaff_rd_pps_groups|ProfileIDC=88 _src=il MbInterlace=2 NumberBFrames=3 FrameSkip=3 RDPictureDecision=1 GenerateMultiplePPS=1 num_slice_groups_minus1=1"
  # SP pictures with IDRIntraEnable stay non-IDR (an IDR picture holds I or SI slices only).
  "sp_idr_intra_enable|ProfileIDC=88 _src=fade IDRIntraEnable=1 SPPicturePeriodicity=1"
  # ... and the order counts of type 1 go on past them: after frame_num wraps, B pictures
  # with temporal direct and implicit weights see the same distances as a decoder.
  "sp_idr_intra_enable_poc1|ProfileIDC=88 _src=prog IDRIntraEnable=1 SPPicturePeriodicity=2 PicOrderCntType=1 Log2MaxFrameNum=4 FramesToBeEncoded=20 SourceWidth=32 SourceHeight=32 NumberBFrames=1 FrameSkip=1 DirectModeType=0 NumberReferenceFrames=2 WeightedBiprediction=2"
  # MBAFF SP pictures with constrained intra prediction: the bottom macroblock does not
  # predict from an inter top macroblock.
  "mbaff_sp_constrained|ProfileIDC=88 _src=il MbInterlace=2 UseConstrainedIntraPred=1 SPPicturePeriodicity=1"
  # B pictures coded after an inner IDR picture but shown before it take order counts below 0;
  # the bottom field of order count -1 is a reference all the same, and a block that refers to
  # it is not a block without a list-0 reference when the filter compares two blocks.
  # Adaptive MBAFF, constrained intra prediction and the 8x8 transform: ffmpeg predicts the
  # lower-left 8x8 block of a field macroblock beside a frame pair (inter top, intra bottom)
  # from the inter macroblock's corner sample; in the cropped rows, and the filter carries it
  # into one visible sample. The trelis builds match brovan; the sweep names ffmpeg's limit.
  "mbaff_constrained_8x8_frame_pair|ProfileIDC=110 SourceWidth=48 _src=flash MbInterlace=2 FramesToBeEncoded=12 Transform8x8Mode=1 UseConstrainedIntraPred=1 RandomIntraMBRefresh=7 RateControlEnable=1 Bitrate=7912 BasicUnit=3 InitialQP=13"
  "mbaff_bottom_field_poc_minus_1|ProfileIDC=122 SourceWidth=176 SourceHeight=144 _src=prog MbInterlace=2 FramesToBeEncoded=4 NumberBFrames=2 FrameSkip=2 PyramidCoding=1 BList0References=1 BList1References=2 IntraPeriod=2 IDRIntraEnable=1 CbQPOffset=-5 SearchRange=2 BiPredMESearchRange=2 DirectModeType=0 SymbolMode=1 RateControlEnable=1"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name settings <<<"$c"
  TMPDIR="$WORKDIR" python3 "$sweep" --cfg "$settings" >"$name.out" 2>&1 ||
    { cat "$name.out" >&2; fail "$name: $settings"; }
done
grep -q "ffmpeg: constrained intra 8x8 beside a frame pair" mbaff_constrained_8x8_frame_pair.out ||
  { cat mbaff_constrained_8x8_frame_pair.out >&2; fail "the sweep does not name ffmpeg's constrained intra 8x8 limit"; }
echo "${#cases[@]} configurations of mended faults decode exactly"

TMPDIR="$WORKDIR" python3 "$sweep" --family mixed -n 16 -s 11 -j 3 >sweep.out 2>&1 ||
  { cat sweep.out >&2; fail "a drawn configuration failed (replay it with tools/sweep.py --cfg)"; }
tail -1 sweep.out
grep -q "'ok, " sweep.out || fail "no drawn configuration was coded"
echo "brovan_sweep_mixed: the drawn configurations decode to the reconstruction"
