#!/bin/bash
# Intra-only CAVLC sequences coded by brovan decode in ffmpeg and in both trelis builds to
# exactly brovan's reconstruction: the three mode decisions, QPs over the whole range, slices
# by count and by size, the deblocking filter off, across slices only and with offsets,
# constrained intra prediction, I_PCM, the intra mode disable keys, profiles 66, 77, 100, the
# 8x8 transform and scaling matrices in the SPS, the PPS and both,
# over our own clips, ffmpeg's testsrc2 and mandelbrot, and noise. Both brovan builds write the
# same stream.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144 frames=2
frame_bytes=$((w * h * 3 / 2))

"$CLIPGEN" -o clip.yuv -w $w -h $h -n $frames -c 420 -b 8 -s 7 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=${w}x$h:rate=25 -frames:v $frames \
  -pix_fmt yuv420p -f rawvideo testsrc2.yuv || fail "testsrc2"
ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=${w}x$h:rate=25 -frames:v $frames \
  -pix_fmt yuv420p -f rawvideo mandelbrot.yuv || fail "mandelbrot"
# Incompressible content, where I_PCM pays off at low QP.
python3 -c "
import random, sys
r = random.Random(5)
sys.stdout.buffer.write(bytes(r.randrange(256) for _ in range($frames * $frame_bytes)))" >noise.yuv

# A matrix file with every list (the 8x8 transform and scaling-matrix cases).
qm="$SOURCE_DIR/tests/unit/fixtures/qmatrix/all_lists.cfg"

# name | source | settings (each one -p)
cases=(
  "rd0_q28|clip|RDOptimization=0 QPISlice=28"
  "rd1_q28|clip|RDOptimization=1 QPISlice=28"
  "rd2_q28|clip|RDOptimization=2 QPISlice=28"
  "rd0_q0|testsrc2|RDOptimization=0 QPISlice=0"
  "rd1_q12|testsrc2|RDOptimization=1 QPISlice=12"
  "rd2_q40|mandelbrot|RDOptimization=2 QPISlice=40"
  "rd1_q51|mandelbrot|RDOptimization=1 QPISlice=51"
  "rd0_q51|clip|RDOptimization=0 QPISlice=51"
  "rd2_q0|clip|RDOptimization=2 QPISlice=0"
  "slices_by_count|testsrc2|SliceMode=1 SliceArgument=7 QPISlice=26"
  "slices_by_count_rd0|clip|SliceMode=1 SliceArgument=3 RDOptimization=0 QPISlice=30"
  "slices_by_size|mandelbrot|SliceMode=2 SliceArgument=300 QPISlice=24"
  "slices_by_size_rd2|clip|SliceMode=2 SliceArgument=150 RDOptimization=2 QPISlice=20"
  "deblock_off|clip|LoopFilterParametersFlag=1 LoopFilterDisable=1 QPISlice=36"
  "deblock_no_cross|testsrc2|LoopFilterParametersFlag=1 LoopFilterDisable=2 SliceMode=1 SliceArgument=11 QPISlice=38"
  "deblock_offsets|mandelbrot|LoopFilterParametersFlag=1 LoopFilterAlphaC0Offset=3 LoopFilterBetaOffset=-2 QPISlice=34"
  "deblock_offsets_max|clip|LoopFilterParametersFlag=1 LoopFilterAlphaC0Offset=6 LoopFilterBetaOffset=6 QPISlice=44"
  "constrained|testsrc2|UseConstrainedIntraPred=1 SliceMode=1 SliceArgument=20 QPISlice=28"
  "ipcm_rd1|noise|EnableIPCM=1 QPISlice=0"
  "ipcm_rd2|noise|EnableIPCM=1 RDOptimization=2 QPISlice=2"
  "ipcm_rd0|clip|EnableIPCM=1 RDOptimization=0 QPISlice=4"
  "no_4x4_par_diag|clip|Intra4x4ParDisable=1 Intra4x4DiagDisable=1 QPISlice=28"
  "no_4x4_dir_16_par|testsrc2|Intra4x4DirDisable=1 Intra16x16ParDisable=1 QPISlice=30"
  "no_16_plane_chroma|mandelbrot|Intra16x16PlaneDisable=1 ChromaIntraDisable=1 RDOptimization=0 QPISlice=26"
  "baseline|clip|ProfileIDC=66 QPISlice=30"
  "baseline_rd0|testsrc2|ProfileIDC=66 RDOptimization=0 QPISlice=22"
  "high|mandelbrot|ProfileIDC=100 LevelIDC=30 QPISlice=28"
  "high_rd0_offsets|clip|ProfileIDC=100 LevelIDC=30 RDOptimization=0 CbQPOffset=-4 CrQPOffset=3 QPISlice=32"
  "idr_every_frame|clip|IDRIntraEnable=1 QPISlice=28"
  "cabac|clip|SymbolMode=1 QPISlice=28"
  "cabac_rd0_slices|testsrc2|SymbolMode=1 RDOptimization=0 SliceMode=1 SliceArgument=20 QPISlice=24"
  "cabac_high_model2|mandelbrot|SymbolMode=1 ProfileIDC=100 LevelIDC=30 FixedModelNumber=2 QPISlice=12"
  "cabac_slices_by_size|clip|SymbolMode=1 SliceMode=2 SliceArgument=400 QPISlice=20"
  "cabac_adaptive_models|testsrc2|SymbolMode=1 ContextInitMethod=1 QPISlice=30"
  "t8x8_mode1|clip|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 QPISlice=28"
  "t8x8_mode2_rd0|testsrc2|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=2 RDOptimization=0 QPISlice=24"
  "matrix_defaults|mandelbrot|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 ScalingMatrixPresentFlag=1 QmatrixFile=none.cfg QPISlice=26"
  "matrix_sps|clip|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 ScalingMatrixPresentFlag=1 QmatrixFile=$qm ScalingListPresentFlag0=1 ScalingListPresentFlag3=1 ScalingListPresentFlag6=1 ScalingListPresentFlag7=1 QPISlice=20"
  "matrix_pps|testsrc2|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=2 ScalingMatrixPresentFlag=2 QmatrixFile=$qm ScalingListPresentFlag0=2 ScalingListPresentFlag1=2 ScalingListPresentFlag6=2 QPISlice=30"
  "matrix_both|clip|ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 ScalingMatrixPresentFlag=3 QmatrixFile=$qm ScalingListPresentFlag0=3 ScalingListPresentFlag2=1 ScalingListPresentFlag6=2 RDOptimization=0 QPISlice=16"
  "cropped|clip_crop|SourceWidth=168 SourceHeight=136 QPISlice=28"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src settings <<<"$c"
  sw=$w sh=$h
  if [ "$src" = clip_crop ]; then
    sw=168 sh=136
    [ -f clip_crop.yuv ] || "$CLIPGEN" -o clip_crop.yuv -w $sw -h $sh -n $frames -c 420 -b 8 -s 3 >/dev/null
  fi
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$sw -p SourceHeight=$sh -p FramesToBeEncoded=$frames -p IntraPeriod=1)
  for s in $settings; do args+=(-p "$s"); done

  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$(stat -c %s "$name.rec.yuv")" -eq $((frames * sw * sh * 3 / 2)) ] ||
    fail "$name: reconstruction size $(stat -c %s "$name.rec.yuv")"
  ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.t1.yuv" -r "$name.rec.yuv"
  cmp "$name.t1.yuv" "$name.rec.yuv" || fail "$name: trelis (s1) output differs from the reconstruction"
  # Measured against the reconstruction, every frame's line shows PSNR 0 (identical, not infinite).
  [ "$(grep -cE '^[0-9]{4}\([IP]\) +[0-9]+ +[0-9]+ +[0-9]+  0\.0000  0\.0000  0\.0000 ' run.out)" -eq $frames ] ||
    { cat run.out >&2; fail "$name: trelis lines do not show PSNR 0 for every frame"; }
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.t2.yuv" -r "$name.rec.yuv"
  cmp "$name.t2.yuv" "$name.rec.yuv" || fail "$name: trelis (s2_one_mode) output differs from the reconstruction"

  # The one-mode build writes the same stream outside the 4:4:4 mode (every third case keeps
  # the suite fast).
  n_case=$((${n_case:-0} + 1))
  if [ $((n_case % 3)) -eq 1 ]; then
    args2=("${args[@]}")
    for ((i = 0; i < ${#args2[@]}; i++)); do
      case "${args2[i]}" in
        OutputFile=*) args2[i]="OutputFile=$name.s2.264" ;;
        ReconFile=*) args2[i]="ReconFile=$name.s2.rec.yuv" ;;
      esac
    done
    expect_status 0 "$BROVAN_S2" "${args2[@]}"
    cmp "$name.264" "$name.s2.264" || fail "$name: the two brovan builds write different streams"
    cmp "$name.rec.yuv" "$name.s2.rec.yuv" || fail "$name: the two brovan builds reconstruct differently"
  fi

  case "$name" in
    ipcm_rd1 | ipcm_rd2)
      # I_PCM is really chosen (the macroblock count of the report's intra table).
      grep -q "^ Mode    intra IPCM   |  *[1-9][0-9]* " stats.dat || fail "$name: no I_PCM macroblock" ;;
    slices_by_size*)
      # Slices were cut by size: more slice NAL units than pictures.
      n=$(python3 -c "
import sys
d = open('$name.264', 'rb').read()
print(sum(1 for i in range(len(d) - 4) if d[i:i+4] == b'\0\0\0\1' and d[i+4] & 31 in (1, 5)))")
      [ "$n" -gt $frames ] || fail "$name: only $n slices" ;;
  esac
  rm -f "$name".*.yuv "$name".*264
done

