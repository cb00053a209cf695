#!/bin/bash
# Weighted prediction and the RD picture decision in brovan, on fades, a flash, a brightness
# ramp and a scene cut made from the clip generator with ffmpeg's filters: explicit P weights,
# explicit and implicit B weights (stored B pictures, pyramids, reordering), the weighted motion
# search, CAVLC and CABAC, slices, partitions, 10 bits, monochrome and field pictures; the RD
# picture decision with one PPS and with three, also against the field pair of the adaptive
# frame/field choice, in MBAFF frames, under rate control, and SP pictures. Every stream
# decodes in ffmpeg (not the partitioned and SP ones) and in both trelis builds to exactly the
# reconstruction; the fade's slice headers carry non-default weights, bi-predicted weight pairs
# keep the standard's bound, and weights cost fewer bits on the fade. On a scene cut the P
# picture is written as an I picture (not an IDR picture); a run whose RD decision keeps every
# first coding equals the run without the decision.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
weights="$SOURCE_DIR/tests/e2e/fixtures/slice_weights.py"
w=96 h=80
raw() { ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt "$1" -s "$2" -i "$3" -vf "$4" -f rawvideo -pix_fmt "$1" "$5" ||
  fail "ffmpeg filter $4"; }
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 9 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
raw yuv420p ${w}x$h clip.yuv "fade=out:0:12" fade.yuv
raw yuv420p ${w}x$h clip.yuv "fade=in:0:12" fadein.yuv
raw yuv420p ${w}x$h clip.yuv "eq=brightness=0.3:enable='eq(n,3)'" flash.yuv
raw yuv420p ${w}x$h clip.yuv "eq=brightness=0.05*n:eval=frame" bright.yuv
# An interlaced fade: each frame woven from two instants of a clip at twice the rate.
"$CLIPGEN" -o prog.yuv -w $w -h $h -n 18 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
raw yuv420p ${w}x$h prog.yuv "fade=out:0:24,tinterlace=interleave_top" ilfade.yuv
"$CLIPGEN" -o clip10.yuv -w $w -h $h -n 5 -c 420 -b 10 -s 5 >/dev/null || fail "clipgen"
raw yuv420p10le ${w}x$h clip10.yuv "fade=out:0:12" fade10.yuv
"$CLIPGEN" -o mono.yuv -w $w -h $h -n 5 -c 400 -b 8 -s 5 >/dev/null || fail "clipgen"
raw gray ${w}x$h mono.yuv "fade=out:0:12" fademono.yuv
"$CLIPGEN" -o tiny.yuv -w 32 -h 32 -n 3 -c 420 -b 8 -s 6 >/dev/null || fail "clipgen"

# name | source | coded pictures | w: a P or B slice header must carry a weight other than the
# default, o: an offset | settings (each one -p)
cases=(
  "p_explicit|fade|5|w|WeightedPrediction=1 NumberReferenceFrames=3 FramesToBeEncoded=5"
  "p_explicit_cabac|fade|5|w|WeightedPrediction=1 NumberReferenceFrames=3 FramesToBeEncoded=5 SymbolMode=1"
  "b_explicit|fade|9|w|WeightedPrediction=1 WeightedBiprediction=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5 NumberReferenceFrames=3"
  "b_explicit_cabac_stored|fade|7|w|WeightedPrediction=1 WeightedBiprediction=1 SymbolMode=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=3"
  "b_implicit_cabac_temporal|fade|7|-|WeightedBiprediction=2 SymbolMode=1 DirectModeType=0 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1"
  "pyramid_implicit_cabac|fade|9|w|WeightedPrediction=1 WeightedBiprediction=2 SymbolMode=1 PyramidCoding=1 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3 NumberReferenceFrames=3"
  "pyramid_reorder|fade|9|w|WeightedPrediction=1 WeightedBiprediction=1 PyramidCoding=2 PyramidRefReorder=1 PocMemoryManagement=1 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3 NumberReferenceFrames=2"
  "weighted_me|fade|7|w|WeightedPrediction=1 WeightedBiprediction=1 UseWeightedReferenceME=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 NumberReferenceFrames=2"
  "weighted_me_implicit_cabac|fade|7|w|WeightedPrediction=1 WeightedBiprediction=2 UseWeightedReferenceME=1 SymbolMode=1 BiPredMotionEstimation=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3"
  # Brighter than its references: the weight pairs of bi-predicted blocks keep the bound.
  "fadein_b_explicit|fadein|9|w|WeightedPrediction=1 WeightedBiprediction=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=5 NumberReferenceFrames=2"
  "flash|flash|6|w|WeightedPrediction=1 NumberReferenceFrames=3 FramesToBeEncoded=6"
  "slices|fade|5|w|WeightedPrediction=1 WeightedBiprediction=1 SliceMode=1 SliceArgument=8 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "bits10_t8x8|fade10|5|w|ProfileIDC=110 LevelIDC=30 BitDepthLuma=10 BitDepthChroma=10 Transform8x8Mode=1 WeightedPrediction=1 WeightedBiprediction=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "mono|fademono|5|w|ProfileIDC=100 LevelIDC=30 YUVFormat=0 WeightedPrediction=1 FramesToBeEncoded=5"
  "partitions|fade|5|w|ProfileIDC=88 PartitionMode=1 WeightedPrediction=1 WeightedBiprediction=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  # Field pictures with weights (field references of both parities), and the adaptive
  # frame/field choice against the frame coding the RD picture decision kept.
  "fields_explicit|ilfade|7|w|PicInterlace=1 WeightedPrediction=1 WeightedBiprediction=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 NumberReferenceFrames=2"
  "fields_implicit_cabac|ilfade|7|w|PicInterlace=1 WeightedPrediction=1 WeightedBiprediction=2 SymbolMode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4"
  "aff_rd_pps|ilfade|5|w|PicInterlace=2 RDPictureDecision=1 GenerateMultiplePPS=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "aff_rd_weights_cabac|ilfade|5|w|PicInterlace=2 RDPictureDecision=1 RDPictureIntra=1 WeightedPrediction=1 WeightedBiprediction=1 SymbolMode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  # MBAFF frames: only the RD picture decision's PPS bring weights there (the weight keys
  # themselves are refused with MbInterlace); field macroblocks take the field pairs' implicit
  # weights.
  "mbaff_rd_pps|ilfade|7|w|MbInterlace=1 RDPictureDecision=1 GenerateMultiplePPS=1 RDPSliceWeightOnly=0 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4"
  "mbaff_adaptive_rd_pps_cabac|ilfade|7|w|MbInterlace=2 RDPictureDecision=1 GenerateMultiplePPS=1 SymbolMode=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1"
  # The RD picture decision: one PPS (QP one lower, one higher), three PPS (weights, offsets,
  # a P picture as an I picture).
  "rd_one_pps|fade|5|-|RDPictureDecision=1 FramesToBeEncoded=5"
  "rd_intra_b|fade|5|-|RDPictureDecision=1 RDPictureIntra=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "rd_pps|fade|7|w|RDPictureDecision=1 GenerateMultiplePPS=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4"
  "rd_pps_both_switches_cabac|fade|7|w|RDPictureDecision=1 GenerateMultiplePPS=1 RDPSliceWeightOnly=0 RDBSliceWeightOnly=1 RDPictureIntra=1 SymbolMode=1 NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1"
  "rd_offsets|bright|5|o|RDPictureDecision=1 GenerateMultiplePPS=1 RDPSliceWeightOnly=0 FramesToBeEncoded=5"
  "rd_pyramid_cabac|fade|9|w|RDPictureDecision=1 GenerateMultiplePPS=1 SymbolMode=1 PyramidCoding=2 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3"
  "rd_partitions_slices|fade|5|w|ProfileIDC=88 PartitionMode=1 SliceMode=1 SliceArgument=10 RDPictureDecision=1 GenerateMultiplePPS=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "rd_pps_ratectl_units|fade|7|w|RDPictureDecision=1 GenerateMultiplePPS=1 RateControlEnable=1 Bitrate=150000 BasicUnit=6 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4"
  # SP pictures take the P weights (PPS 2 in the second coding).
  "sp_rd_pps|fade|4|w|ProfileIDC=88 SPPicturePeriodicity=1 WeightedPrediction=1 RDPictureDecision=1 GenerateMultiplePPS=1 RDPSliceWeightOnly=0 FramesToBeEncoded=4"
  # The further codings' QPs stay within the slice QP range.
  "rd_qp0|tiny|3|-|RDPictureDecision=1 RDPictureIntra=1 QPISlice=0 QPPSlice=0 FramesToBeEncoded=3"
  "rd_qp51|tiny|3|-|RDPictureDecision=1 RDPictureIntra=1 QPISlice=51 QPPSlice=51 FramesToBeEncoded=3"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src pictures need settings <<<"$c"
  sw=$w sh=$h fmt=yuv420p bytes=$((w * h * 3 / 2))
  case "$src" in
    tiny) sw=32 sh=32 bytes=$((32 * 32 * 3 / 2)) ;;
    fade10) fmt=yuv420p10le bytes=$((w * h * 3)) ;;
    fademono) fmt=gray bytes=$((w * h)) ;;
  esac
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$sw -p SourceHeight=$sh -p IntraPeriod=0)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$(stat -c %s "$name.rec.yuv")" -eq $((pictures * bytes)) ] ||
    fail "$name: reconstruction size $(stat -c %s "$name.rec.yuv"), expected $pictures pictures"
  if [ $fmt = gray ]; then
    # ffmpeg gives monochrome streams grey chroma planes: its luma planes are compared.
    ffmpeg_decode "$name.264" yuv420p "$name.ff.yuv"
    python3 - "$name.ff.yuv" $((w * h)) >"$name.ffy.yuv" <<'EOF' || fail "$name: ffmpeg's planes"
import sys
d, n = open(sys.argv[1], 'rb').read(), int(sys.argv[2])
sys.stdout.buffer.write(b''.join(d[k:k + n] for k in range(0, len(d), n * 3 // 2)))
EOF
    cmp "$name.ffy.yuv" "$name.rec.yuv" || fail "$name: ffmpeg's luma differs from the reconstruction"
  elif [[ "$name" != *partitions* && "$name" != sp_* ]]; then  # ffmpeg reads neither
    ffmpeg_decode_cmp "$name.264" $fmt "$name.rec.yuv"
  fi
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.t1.yuv"
  cmp "$name.t1.yuv" "$name.rec.yuv" || fail "$name: trelis (s1) output differs from the reconstruction"
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.t2.yuv"
  cmp "$name.t2.yuv" "$name.rec.yuv" || fail "$name: trelis (s2_one_mode) output differs from the reconstruction"

  python3 "$weights" "$name.264" >"$name.weights" || fail "$name: slice headers"
  python3 - "$name.weights" "$need" <<'EOF' || { cat "$name.weights" >&2; fail "$name: weight tables"; }
import sys
lines = [l.split() for l in open(sys.argv[1])]
need = sys.argv[2]
weighted = offsets = False
for l in lines:
    tables = [f for f in l if f.startswith('l0=') or f.startswith('l1=')]
    if not tables:
        continue
    d = int(next(f for f in l if f.startswith('denom'))[5:])
    best = []
    for t in tables:
        entries = [e for e in t[3:].split(',') if e]
        pairs = [tuple(map(int, e.split('/'))) if e != '-' else (1 << d, 0) for e in entries]
        weighted |= any(e != '-' for e in entries)
        offsets |= any(o != 0 for _, o in pairs)
        best.append(max(wt for wt, _ in pairs))
    # The standard bounds the two weights of a bi-predicted block: w0 + w1 <= 128 below
    # denominator 7.
    if l[1] in ('B', 'FB') and len(best) == 2:
        assert best[0] + best[1] <= (127 if d == 7 else 128), l
if need == 'w':
    assert weighted, "no slice header carries a weight"
if need == 'o':
    assert offsets, "no slice header carries an offset"
EOF
  rm -f "$name".*.yuv "$name".264
done
echo "brovan_weighted: ${#cases[@]} configurations decode to the reconstruction"

# Weights cost fewer bits on the fade than no weights at the same QPs (QCIF, IPPP and IBBP).
"$CLIPGEN" -o qcif.yuv -w 176 -h 144 -n 5 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
raw yuv420p 176x144 qcif.yuv "fade=out:0:12" qfade.yuv
total_bits() { sed -n 's/^ Total bits *: *\([0-9]*\).*/\1/p' run.out; }
for gop in "IPPP|FramesToBeEncoded=5|WeightedPrediction" "IBBP|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3|WeightedPrediction WeightedBiprediction"; do
  IFS='|' read -r label settings keys <<<"$gop"
  figures=()
  for on in 0 1; do
    args=(-d "$cfg" -p InputFile=qfade.yuv -p OutputFile=q.264 -p ReconFile=q.rec.yuv -p IntraPeriod=0)
    for s in $settings; do args+=(-p "$s"); done
    for k in $keys; do args+=(-p "$k=$on"); done
    expect_status 0 "$BROVAN_S1" "${args[@]}"
    figures+=("$(total_bits)")
    expect_status 0 "$TRELIS_S1" -i q.264 -o q.t1.yuv
    cmp q.t1.yuv q.rec.yuv || fail "fade $label weights $on: trelis output differs"
  done
  echo "fade 176x144 $label at QP 28/30: ${figures[0]} bits without weights, ${figures[1]} bits with weights"
  [ "${figures[1]}" -lt "${figures[0]}" ] || fail "fade $label: weights do not save bits"
done

# A scene cut: the first P picture of the new scene is coded mostly intra, so the third coding
# is an I picture, which wins and is written as an I picture; it keeps its frame_num, so it is
# not an IDR picture (IDRIntraEnable notwithstanding).
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=${w}x$h:rate=25 -frames:v 4 -pix_fmt yuv420p \
  -f rawvideo other.yuv || fail "testsrc2"
head -c $((4 * w * h * 3 / 2)) clip.yuv >cut.yuv
cat other.yuv >>cut.yuv
for idr in 0 1; do
  expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=cut.yuv -p OutputFile=cut.264 -p ReconFile=cut.rec.yuv \
    -p SourceWidth=$w -p SourceHeight=$h -p IntraPeriod=0 -p FramesToBeEncoded=8 -p Verbose=2 \
    -p RDPictureDecision=1 -p GenerateMultiplePPS=1 -p IDRIntraEnable=$idr
  grep -qE '^0004\(I\) .* 2$' run.out || { grep '^000' run.out >&2; fail "scene cut: picture 4 is not an I picture of the third coding"; }
  [ "$(grep -cE '^000[1-7]\(P\)' run.out)" -eq 6 ] || { grep '^000' run.out >&2; fail "scene cut: the other pictures"; }
  python3 "$weights" cut.264 >cut.weights
  [ "$(sed -n 5p cut.weights | cut -d' ' -f1-2)" = "1 I" ] || { cat cut.weights >&2; fail "scene cut: picture 4 is not a non-IDR I slice"; }
  [ "$(grep -c '^5 ' cut.weights)" -eq 1 ] || fail "scene cut: IDR pictures"
  ffmpeg_decode_cmp cut.264 yuv420p cut.rec.yuv
  expect_status 0 "$TRELIS_S1" -i cut.264 -o cut.t1.yuv
  cmp cut.t1.yuv cut.rec.yuv || fail "scene cut: trelis output differs"
done

# With adaptive rounding and one PPS the further codings repeat the first one (same QP, same
# PPS), so the decision keeps every first coding: the stream, the reconstruction and the
# statistics equal those of the run without the decision. What a discarded coding changed (the
# rounding offsets, the counters) must not reach the later pictures.
# The same with the adaptive frame/field choice on the interlaced fade (the frame coding that
# competes with the field pair is the one the decision kept).
# And under rate control with basic units, whose state a discarded coding must not advance.
for kind in "clip|PicInterlace=0" "ilfade|PicInterlace=2" "clip|RateControlEnable=1 Bitrate=100000 BasicUnit=6"; do
  IFS='|' read -r src settings <<<"$kind"
  for rd in 0 1; do
    args=(-d "$cfg" -p InputFile=$src.yuv -p OutputFile=same$rd.264 -p ReconFile=same$rd.rec.yuv -p SourceWidth=$w
          -p SourceHeight=$h -p IntraPeriod=0 -p FramesToBeEncoded=4 -p NumberBFrames=1 -p FrameSkip=1
          -p AdaptiveRounding=1 -p RDPictureDecision=$rd -p RDPictureIntra=1)
    for s in $settings; do args+=(-p "$s"); done
    expect_status 0 "$BROVAN_S1" "${args[@]}"
    cp stats.dat same$rd.stats
  done
  cmp same0.264 same1.264 || fail "$settings: the RD decision that keeps the first codings changed the stream"
  cmp same0.rec.yuv same1.rec.yuv || fail "$settings: the RD decision that keeps the first codings changed the reconstruction"
  cmp same0.stats same1.stats || fail "$settings: the RD decision that keeps the first codings changed the statistics"
done

# Baseline allows no weighted prediction, so no decision that would code with the weighted PPS.
expect_status 244 "$BROVAN_S1" -d "$cfg" -p InputFile=clip.yuv -p OutputFile=refused.264 -p ReconFile=refused.rec.yuv \
  -p SourceWidth=$w -p SourceHeight=$h -p ProfileIDC=66 -p RDPictureDecision=1 -p GenerateMultiplePPS=1
grep -qxF "Weighted prediction is not allowed in baseline." run.err || { cat run.err >&2; fail "baseline: message"; }
