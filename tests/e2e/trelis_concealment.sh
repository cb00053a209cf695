#!/bin/bash
# Concealment of lost slices. Streams of brovan and x264 with four slices a picture (CAVLC and
# CABAC, I, P and B pictures; 4:2:0, 4:2:2, 4:4:4, 4:0:0; data partitions) lose slices chosen
# by tests/e2e/drop_nal.py: the first, the middle ones, every other one, all but one. trelis
# writes every picture, the pictures before the damage and the received macroblocks of the
# damaged picture exactly as in the undamaged decode (the streams do not filter across slice
# edges, so no received sample depends on a lost one), and the PSNR of each concealed picture
# is printed beside ffmpeg's on the same damaged stream (never far below it). Losing partition
# A or C loses the slice; losing B keeps the slice without its intra residual. A whole lost
# reference picture is a frame_num gap: trelis names it and decodes on.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264
need_tool ffmpeg
need_tool python3
CHECK="python3 $SOURCE_DIR/tests/e2e/conceal_check.py"
DROP="python3 $SOURCE_DIR/tests/e2e/drop_nal.py"
export TRELIS="$TRELIS_S1"
cfg="$SOURCE_DIR/cfg/encoder.cfg"

"$CLIPGEN" -o clip.yuv -w 176 -h 144 -n 7 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
"$CLIPGEN" -o clip422.yuv -w 176 -h 144 -n 5 -c 422 -b 8 -s 6 >/dev/null || fail "clipgen"
"$CLIPGEN" -o clip444.yuv -w 176 -h 144 -n 5 -c 444 -b 8 -s 7 >/dev/null || fail "clipgen"
"$CLIPGEN" -o clip400.yuv -w 176 -h 144 -n 5 -c 400 -b 8 -s 8 >/dev/null || fail "clipgen"
# slower motion, for which the copy from the reference is chosen
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 7 -pix_fmt yuv420p \
  -f rawvideo ts.yuv || fail "testsrc2"

# brovan NAME CLIP SETTINGS...: I B P B P B P, four slices a picture, no filtering across them.
brovan() {
  local name=$1 clip=$2
  shift 2
  local args=(-d "$cfg" -p InputFile="$clip.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth=176 -p SourceHeight=144 -p IntraPeriod=0 -p NumberBFrames=1 -p FrameSkip=1
              -p FramesToBeEncoded=4 -p SliceMode=1 -p SliceArgument=25
              -p LoopFilterParametersFlag=1 -p LoopFilterDisable=2)
  for s in "$@"; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
}
x264_stream() {
  local name=$1 clip=$2
  shift 2
  # shellcheck disable=SC2068
  x264 --quiet --no-progress --input-res 176x144 --fps 25 --qp 26 --keyint 50 --slices 4 $@ \
    -o "$name.264" "$clip.yuv" 2>/dev/null || fail "$name: x264"
}

worst=0
# check NAME FORMAT PIXFMT CASES...: conceal_check.py on NAME.264; keeps the worst distance
# below ffmpeg.
check() {
  local name=$1 fmt=$2 pix=$3
  shift 3
  $CHECK "$name" "$name.264" 176 144 "$fmt" 8 "$pix" "$@" >"$name.check" 2>&1 || { cat "$name.check" >&2; fail "$name"; }
  cat "$name.check"
  local w
  w=$(awk '/^worst:/ {print $2}' "$name.check")
  worst=$(python3 -c "print(max($worst, $w))")
}
all_rules="I:first I:middle I:odd I:allbutone P:first P:middle P:odd P:allbutone B:first B:middle B:odd B:allbutone"

brovan b_cavlc clip
check b_cavlc 420 yuv420p $all_rules
brovan b_cabac clip SymbolMode=1
check b_cabac 420 yuv420p $all_rules
# slices by size move from picture to picture: a lost macroblock's records are another
# picture's, and must not filter its received neighbours
brovan b_bytes clip SliceMode=2 SliceArgument=60 QPISlice=40 QPPSlice=40 QPBSlice=40
check b_bytes 420 yuv420p I:odd P:odd P:first P1:odd P2:middle
x264_stream x_cavlc clip --no-cabac --no-deblock --bframes 2 --b-pyramid none
check x_cavlc 420 yuv420p $all_rules
x264_stream x_cabac ts --no-8x8dct --no-deblock --bframes 2 --b-pyramid normal --ref 3
check x_cabac 420 yuv420p $all_rules

# Formats: chroma blocks of their real size, luma only in 4:0:0.
brovan b_422 clip422 ProfileIDC=122 YUVFormat=2 FramesToBeEncoded=3
check b_422 422 yuv422p I:odd P:middle B:allbutone
brovan b_444 clip444 ProfileIDC=144 YUVFormat=3 FramesToBeEncoded=3
check b_444 444 - I:odd P:middle B:allbutone
brovan b_400 clip400 ProfileIDC=100 YUVFormat=0 FramesToBeEncoded=3
check b_400 400 gray I:odd P:middle B:allbutone

# Data partitions (ffmpeg reads none): a lost A or C loses the slice, exactly as if all of it
# were gone, also when C and the next slice's A are lost together (the next B and C belong
# to no slice here); a lost B takes the intra residual of its slice. Constrained intra
# prediction keeps partition C readable without B, as the standard has it.
brovan b_part clip ProfileIDC=88 PartitionMode=1 UseConstrainedIntraPred=1 IntraPeriod=2
check b_part 420 - "P:odd/A=odd" "I1:first/C=first" "B:allbutone/C=allbutone" "P:1/C+2/A=1,2" \
  I1:odd/B P:all/B I1:all/B
# Without constrained intra prediction partition C may depend on the lost B: a clean end, the
# earlier pictures in the output.
brovan b_part_open clip ProfileIDC=88 PartitionMode=1 IntraPeriod=2
$DROP drop b_part_open.264 dmg.264 --pictures all --slices odd --part B >/dev/null
run_status "$TRELIS_S1" -i dmg.264 -o dmg.yuv
case $STATUS in 0 | 88 | 244) ;; *) cat run.err >&2; fail "b_part_open without B: status $STATUS" ;; esac
grep -q -E "Sanitizer|runtime error" run.err && fail "b_part_open without B: sanitizer report"
expect_status 0 "$TRELIS_S1" -i b_part_open.264 -o full.yuv
[ -s dmg.yuv ] && { cmp -s -n 38016 dmg.yuv full.yuv || fail "b_part_open without B: first picture differs"; }

# Many pictures damaged at once, in both trelis builds (the one-mode build once a stream) and
# with the filter on across slice edges: a clean end and every picture, whatever the earlier concealment left.
x264_stream x_deblock clip --no-cabac --bframes 2
x264_stream x_mbaff clip --no-cabac --bframes 2 --interlaced --tff
for s in b_cavlc b_cabac x_deblock x_mbaff b_422 b_444 b_400; do
  expect_status 0 "$TRELIS_S1" -i $s.264 -o $s.full.yuv
  for rule in "every:2 odd" "all allbutone" "all first"; do
    set -- $rule
    $DROP drop $s.264 dmg.264 --pictures "$1" --slices "$2" >/dev/null
    builds=("$TRELIS_S1")
    [ "$2" = odd ] && builds+=("$TRELIS_S2")
    for t in "${builds[@]}"; do
      expect_status 0 "$t" -i dmg.264 -o dmg.yuv
      grep -q -E "Sanitizer|runtime error" run.err && fail "$s ($rule): sanitizer report"
      [ "$(stat -c %s dmg.yuv)" -eq "$(stat -c %s $s.full.yuv)" ] || fail "$s ($rule): pictures missing"
    done
  done
done

# A whole reference picture lost: a frame_num gap in a stream that allows none. trelis names
# the lost frame_num, decodes on and writes the six pictures that arrived, the I picture
# before the gap as it was.
$DROP drop b_cavlc.264 dmg.264 --pictures 1 --slices all >/dev/null
expect_status 0 "$TRELIS_S1" -i dmg.264 -o dmg.yuv
grep -q "no picture came with frame_num 1 " run.err || fail "lost picture not named"
cmp -s -n 38016 dmg.yuv b_cavlc.rec.yuv && [ "$(stat -c %s dmg.yuv)" -eq $((6 * 38016)) ] || fail "the pictures around the gap"
# A whole non-reference B picture lost leaves no gap: one picture fewer.
$DROP drop b_cavlc.264 dmg.264 --pictures 2 --slices all >/dev/null
expect_status 0 "$TRELIS_S1" -i dmg.264 -o dmg.yuv
[ "$(stat -c %s dmg.yuv)" -eq $((6 * 38016)) ] || fail "the lost B picture"

echo "concealed pictures are at most $worst dB below ffmpeg's"
python3 -c "import sys; sys.exit(0 if $worst <= 8 else 1)" || fail "concealment far below ffmpeg's ($worst dB)"
echo "lost slices are concealed"
