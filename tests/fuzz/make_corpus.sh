#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets:
#   make_corpus.sh BROVAN CLIPGEN SOURCE_DIR CORPUS
# CORPUS/trelis_stream_fuzz: small streams of brovan (and x264 when installed) covering the
# coding tools: I, P and B pictures in CAVLC and CABAC, data partitions, the 8x8 transform with
# scaling matrices, 4:0:0, 4:2:2 at 10 bits, 4:4:4, field pairs, slice groups, SP pictures and
# several slices; x264 adds MBAFF and weighted prediction. CORPUS/brovan_config_fuzz: the
# shipped and test configuration files, and a few command lines (first byte 0x01, one argument
# a line). Both get the inputs of tests/fuzz/finds, which once found a fault.
set -euo pipefail
brovan=$1 clipgen=$2 src=$3 corpus=$4
streams=$corpus/trelis_stream_fuzz
configs=$corpus/brovan_config_fuzz
rm -rf "$corpus"
mkdir -p "$streams" "$configs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$clipgen" -o c420.yuv -w 32 -h 32 -n 6 -c 420 -b 8 -s 3 >/dev/null
"$clipgen" -o c422.yuv -w 32 -h 32 -n 3 -c 422 -b 10 -s 4 >/dev/null
"$clipgen" -o c444.yuv -w 32 -h 32 -n 3 -c 444 -b 8 -s 5 >/dev/null
"$clipgen" -o c400.yuv -w 32 -h 32 -n 3 -c 400 -b 8 -s 6 >/dev/null
"$clipgen" -o c420h.yuv -w 32 -h 64 -n 6 -c 420 -b 8 -s 7 >/dev/null

# seed NAME CLIP FRAMES SETTINGS...
seed() {
  local name=$1 clip=$2 frames=$3
  shift 3
  local args=(-d "$src/cfg/encoder.cfg" -p InputFile="$clip" -p OutputFile="$streams/$name.264"
              -p ReconFile="$name.rec.yuv" -p SourceWidth=32 -p SourceHeight=32 -p FramesToBeEncoded="$frames"
              -p QPISlice=30 -p QPPSlice=30 -p QPBSlice=32)
  for s in "$@"; do args+=(-p "$s"); done
  "$brovan" "${args[@]}" >"$name.log" 2>&1 || { cat "$name.log" >&2; echo "seed $name failed" >&2; exit 1; }
}
seed cavlc_ipbp c420.yuv 3 NumberBFrames=1 FrameSkip=1
seed cabac_ipbp c420.yuv 3 SymbolMode=1 NumberBFrames=1 FrameSkip=1 BReferencePictures=1
seed cavlc_slices c420.yuv 2 SliceMode=1 SliceArgument=2
seed partitions c420.yuv 3 ProfileIDC=88 PartitionMode=1 IntraPeriod=2
seed high_8x8 c420.yuv 2 ProfileIDC=100 SymbolMode=1 Transform8x8Mode=1 ScalingMatrixPresentFlag=1
seed high422_10 c422.yuv 2 ProfileIDC=122 YUVFormat=2 BitDepthLuma=10 BitDepthChroma=10
seed high444 c444.yuv 2 ProfileIDC=144 YUVFormat=3
seed mono c400.yuv 2 ProfileIDC=100 YUVFormat=0
seed fields c420h.yuv 2 SourceHeight=64 PicInterlace=1
seed slice_groups c420.yuv 2 ProfileIDC=66 num_slice_groups_minus1=1 slice_group_map_type=1
seed sp c420.yuv 3 ProfileIDC=88 SPPicturePeriodicity=1

if command -v x264 >/dev/null 2>&1; then
  x264q() { local name=$1; shift; x264 --quiet --no-progress --input-res 32x64 --fps 25 --qp 30 "$@" \
             -o "$streams/$name.264" c420h.yuv 2>/dev/null || rm -f "$streams/$name.264"; }
  x264q x264_cabac_8x8 --frames 3 --bframes 1 --no-8x8dct
  x264q x264_mbaff --frames 2 --interlaced --tff
  x264q x264_weightp --frames 3 --weightp 2 --ref 2 --no-cabac
fi

cp "$src"/cfg/*.cfg "$src"/tests/unit/fixtures/config/*.cfg "$configs"/
# Every input a long run found a fault with: a fault that returns is met at once.
cp "$src"/tests/fuzz/finds/trelis_stream_fuzz/* "$streams"/ 2>/dev/null || true
cp "$src"/tests/fuzz/finds/brovan_config_fuzz/* "$configs"/ 2>/dev/null || true
printf '\001-p\nQPISlice=28\n-p\nFramesToBeEncoded=2\n' >"$configs/command_line_p.txt"
printf '\001-f\ndefault.cfg\n-p\nProfileIDC=100\n-p\nTransform8x8Mode=1\n' >"$configs/command_line_f.txt"
printf 'SliceArgument = 1\nProfileIDC = 66\nNumberBFrames = 1\nFrameSkip = 1\n' >"$configs/baseline_b.cfg"
touch "$corpus/.made"
