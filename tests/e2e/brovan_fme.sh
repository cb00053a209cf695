#!/bin/bash
# brovan's fast motion estimation (UseFME 1) across the inter configurations: every stream
# decodes in ffmpeg (where it reads the stream) and in both trelis builds to exactly the
# reconstruction; the fast search really replaces the full one (other vectors, another stream)
# and stays close to it in bits.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg

cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o clip.yuv -w 176 -h 144 -n 7 -c 420 -b 8 -s 11 >/dev/null || fail "clipgen"
"$CLIPGEN" -o mid.yuv -w 96 -h 80 -n 9 -c 420 -b 8 -s 12 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=96x80:rate=25 -frames:v 7 -pix_fmt yuv420p \
  -f rawvideo motion.yuv || fail "testsrc2"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=96x80:rate=25 -frames:v 7 \
  -vf fade=t=out:st=0:d=0.28 -pix_fmt yuv420p -f rawvideo fade.yuv || fail "fade"

# name | source | ffmpeg reads it (1) | settings (each one -p)
cases=(
  "ippp|clip|1|FramesToBeEncoded=4 NumberReferenceFrames=1"
  "ippp_refs3|mid|1|FramesToBeEncoded=5 NumberReferenceFrames=3"
  "ibbp_stored|clip|1|NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=3"
  "pyramid|mid|1|PyramidCoding=2 NumberBFrames=3 FrameSkip=3 FramesToBeEncoded=3 NumberReferenceFrames=2"
  "rd0|motion|1|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 RDOptimization=0"
  "rd2|motion|1|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 RDOptimization=2"
  "hadamard0|mid|1|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 UseHadamard=0"
  "no_subpel|mid|1|FramesToBeEncoded=4 DisableSubpelME=1"
  "range1|motion|1|FramesToBeEncoded=4 SearchRange=1 BiPredMESearchRange=1"
  "range32_restrict0|motion|1|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 SearchRange=32 RestrictSearchRange=0 NumberReferenceFrames=3"
  "bipred_me|mid|1|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BiPredMotionEstimation=1 NumberReferenceFrames=2"
  "t8x8|clip|1|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "cabac|motion|1|SymbolMode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 NumberReferenceFrames=2"
  # Weighted references and field references reach the fast search through other planes.
  "weights_p|fade|1|FramesToBeEncoded=5 WeightedPrediction=1 NumberReferenceFrames=2"
  "weights_b_explicit|fade|1|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 WeightedPrediction=1 WeightedBiprediction=1"
  "weights_b_implicit|fade|1|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=4 WeightedBiprediction=2 NumberReferenceFrames=2"
  "field_pairs|mid|1|FramesToBeEncoded=4 PicInterlace=1 NumberReferenceFrames=2"
  "field_adaptive|motion|1|FramesToBeEncoded=4 PicInterlace=2 NumberReferenceFrames=2"
  "mbaff|motion|1|FramesToBeEncoded=4 MbInterlace=1 NumberReferenceFrames=2"
  "mbaff_adaptive_cabac|mid|1|SymbolMode=1 FramesToBeEncoded=4 MbInterlace=2 NumberReferenceFrames=2"
  # CABAC with the 8x8 transform is read by trelis alone (its coded_block_flag of 8x8 blocks).
  "cabac_t8x8|mid|0|SymbolMode=1 ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
)

# encode NAME SOURCE SETTINGS: brovan s1 with the source's size and the settings.
encode() {
  local name=$1 src=$2 settings=$3 sw=96 sh=80 s
  [ "$src" = clip ] && sw=176 sh=144
  local args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth=$sw -p SourceHeight=$sh -p IntraPeriod=0)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
}

for c in "${cases[@]}"; do
  IFS='|' read -r name src ffmpeg_reads settings <<<"$c"
  encode "$name" "$src" "UseFME=1 $settings"
  [ "$ffmpeg_reads" = 1 ] && ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv"
  trelis_decode_cmp "$name.264" "$name.rec.yuv"
done

# The fast search is really the one that runs, and it costs about what the full search costs.
encode full clip "FramesToBeEncoded=4 NumberReferenceFrames=1 UseFME=0"
! cmp -s full.264 ippp.264 || fail "UseFME 1 wrote the stream of the full search"
full=$(stat -c %s full.264) fast=$(stat -c %s ippp.264)
[ "$fast" -lt $((full * 12 / 10)) ] || fail "the fast search costs $fast bytes against $full for the full search"
echo "IPPP on QCIF: full search $full bytes, fast motion estimation $fast bytes"
