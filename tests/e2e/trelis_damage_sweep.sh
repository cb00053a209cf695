#!/bin/bash
# A seeded damage sweep: brovan and x264 streams (IPPP, IBBP, pyramids, MBAFF, several slices a
# picture; Annex B and RTP) lose, repeat and cut slices, whole pictures and packets, also in the
# middle of slice data (tests/e2e/damage_sweep.py draws the damage from the seed). Every damaged
# stream decodes with status 0 and a warning, no fewer pictures than arrived, no sanitizer
# report; repeats alone change no picture. SWEEP_SEED and SWEEP_COUNT run it longer by hand;
# SWEEP_KEEP names a folder for the failing streams.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool python3
need_tool x264
cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o clip.yuv -w 176 -h 144 -n 9 -c 420 -b 8 -s 21 >/dev/null || fail "clipgen"

# brovan NAME SETTINGS...: QCIF, slices of 25 macroblocks.
brovan() {
  local name=$1
  shift
  local args=(-d "$cfg" -p InputFile=clip.yuv -p OutputFile="$name" -p ReconFile=rec.yuv -p SourceWidth=176
              -p SourceHeight=144 -p SliceMode=1 -p SliceArgument=25)
  for s in "$@"; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
}
brovan ippp_cavlc.264 IntraPeriod=0 FramesToBeEncoded=5
brovan ibbp_cabac.264 SymbolMode=1 IntraPeriod=0 FramesToBeEncoded=3 NumberBFrames=2 FrameSkip=2
brovan pyramid.264 IntraPeriod=0 FramesToBeEncoded=3 NumberBFrames=3 FrameSkip=3 PyramidCoding=2 NumberReferenceFrames=2
brovan mbaff.264 SymbolMode=1 IntraPeriod=0 FramesToBeEncoded=3 MbInterlace=2
brovan ippp_cavlc.rtp IntraPeriod=0 FramesToBeEncoded=5 OutFileMode=1
brovan ibbp_cabac.rtp SymbolMode=1 IntraPeriod=0 FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 OutFileMode=1
x264_stream() {
  local name=$1
  shift
  # shellcheck disable=SC2068
  x264 --quiet --no-progress --threads 1 --input-res 176x144 --fps 25 --qp 28 --frames 8 $@ -o "$name" clip.yuv \
    2>/dev/null || fail "$name: x264"
}
x264_stream x264_ippp.264 --no-cabac --slices 4 --bframes 0 --ref 2
x264_stream x264_pyramid.264 --no-8x8dct --slices 3 --bframes 3 --b-pyramid normal --ref 3
x264_stream x264_mbaff.264 --no-8x8dct --interlaced --tff --slices 2 --bframes 1
for s in ippp_cavlc.264 ibbp_cabac.264 pyramid.264 mbaff.264 x264_ippp.264 x264_pyramid.264 x264_mbaff.264; do
  echo "$WORKDIR/$s 176 144 annexb"
done >streams.txt
for s in ippp_cavlc.rtp ibbp_cabac.rtp; do echo "$WORKDIR/$s 176 144 rtp"; done >>streams.txt

keep=()
[ -n "${SWEEP_KEEP:-}" ] && keep=(--keep "$SWEEP_KEEP")
python3 "$SOURCE_DIR/tests/e2e/damage_sweep.py" sweep --streams streams.txt --seed "${SWEEP_SEED:-1}" \
  --count "${SWEEP_COUNT:-100}" --trelis "$TRELIS_S1" "${keep[@]}" || fail "damaged streams did not decode soundly"
