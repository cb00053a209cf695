#!/bin/bash
# Whole pictures lost from streams that allow no gaps in frame_num: brovan and x264 streams (IPP,
# IBBP, B pyramids with and without marking operations, several references, temporal direct
# with weighted P, field pairs and single fields, order-count types 1 and 2, a lost IDR picture, the last P
# picture before an IDR picture, two P pictures of an MBAFF stream whose loss wraps the order count of the
# next one below the pictures already written) lose whole pictures chosen by tests/e2e/drop_nal.py. Both
# trelis builds decode on with status 0: a warning on standard error names what was lost,
# every picture that arrived is written, those before the loss exactly as in the undamaged
# decode, and where ffmpeg's decoding of the damaged stream is known to agree (lost P
# pictures that only P pictures depend on), equal to it. Stored damaged streams pin the
# concealed pictures by checksum.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264
need_tool python3
need_tool sha256sum
DROP="python3 $SOURCE_DIR/tests/e2e/drop_nal.py"
cfg="$SOURCE_DIR/cfg/encoder.cfg"
frame=$((176 * 144 * 3 / 2))
"$CLIPGEN" -o clip.yuv -w 176 -h 144 -n 12 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"

make_brovan() {   # NAME SETTINGS...
  local name=$1
  shift
  local args=(-d "$cfg" -p InputFile=clip.yuv -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth=176 -p SourceHeight=144 -p FramesToBeEncoded=12 -p QPISlice=32 -p QPPSlice=32
              -p QPBSlice=34 -p IntraPeriod=0)
  for s in "$@"; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
}
make_x264() {   # NAME SWITCHES...
  local name=$1
  shift
  x264 --quiet --no-progress --input-res 176x144 --fps 25 --qp 30 --no-8x8dct "$@" -o "$name.264" clip.yuv \
    2>/dev/null || fail "$name: x264"
}

# name | stream | pictures dropped (decoding order) | frames written | leading frames as undamaged |
# ffmpeg: all (every frame equal to ffmpeg's) or - | what the warning names
cases='
b_ippp        | brovan                                                   | 3    | 11 | 3 | all | frame_num 3 (before
b_ippp_two    | brovan                                                   | 3,4  | 10 | 3 | all | frame_num 3 to 4 (before
x_ibbp        | x264 --bframes 2 --b-pyramid none                        | 5    | 11 | 5 | -   | frame_num 3 (before
x_pyramid     | x264 --bframes 3 --b-pyramid normal --ref 3              | 3    | 11 | 2 | -   | frame_num 3 (before
x_strict      | x264 --bframes 3 --b-pyramid strict --ref 2 --no-cabac   | 6    | 11 | 6 | -   | no longer used for reference
x_refs        | x264 --bframes 0 --ref 5                                 | 4    | 11 | 4 | -   | frame_num 4 (before
x_temporal    | x264 --bframes 2 --ref 4 --weightp 2 --direct temporal   | 5    | 11 | 5 | -   | co-located block
x_lost_idr    | x264 --bframes 2 --keyint 6 --min-keyint 6 --no-scenecut | 6    | 11 | 6 | -   | an IDR picture was lost
x_mbaff_two   | x264 --interlaced --tff --bframes 1                      | 2,4  | 10 | 2 | -   | comes before pictures already written
b_fields      | brovan PicInterlace=1                                    | 4,5  | 11 | 2 | -   | frame_num 2 (before
b_first_field | brovan PicInterlace=1                                    | 2    | 12 | 1 | -   | 1 of the 3 entries of reference list 0 name no picture
b_second_field| brovan PicInterlace=1                                    | 5    | 12 | 2 | -   | entries of reference list 0 name no picture
b_poc1        | brovan PicOrderCntType=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=6 | 3 | 10 | 3 | - | frame_num 2 (before
b_poc2        | brovan PicOrderCntType=2                                 | 5    | 11 | 5 | -   | frame_num 5 (before
b_before_idr  | brovan IntraPeriod=2 IDRIntraEnable=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=6 | 5 | 10 | 5 | - | frame_num 1 (before
b_before_idr2 | brovan IntraPeriod=2 IDRIntraEnable=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=6 | 5,6 | 9 | 5 | all | -
'
n=0
while IFS='|' read -r name stream dropped frames prefix ff named; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  set -- $stream
  kind=$1
  shift
  if [ "$kind" = brovan ]; then
    make_brovan "$name" "$@"
  else
    make_x264 "$name" "$@"
  fi
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o full.yuv
  $DROP drop "$name.264" dmg.264 --pictures $(echo $dropped) --slices all >/dev/null || fail "$name: drop_nal"
  named=$(echo $named)
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i dmg.264 -o dmg.yuv
    grep -q -E "Sanitizer|runtime error" run.err && fail "$name: sanitizer report"
    if [ "$named" = - ]; then
      grep -q Warning run.err && fail "$name: a warning where nothing is missing"
    else
      grep -q -F -- "$named" run.err || { cat run.err >&2; fail "$name: the warning does not name '$named'"; }
    fi
    [ -z "$(sort run.err | uniq -d)" ] || fail "$name: a warning repeated: $(sort run.err | uniq -d | head -1)"
    [ "$(stat -c %s dmg.yuv)" -eq $((frames * frame)) ] ||
      fail "$name: $(($(stat -c %s dmg.yuv) / frame)) frames written, expected $frames"
    cmp -s -n $((prefix * frame)) dmg.yuv full.yuv || fail "$name: the frames before the loss differ"
    cmp -s -n $(((prefix + 1) * frame)) dmg.yuv full.yuv && fail "$name: frame $prefix should be concealed"
  done
  if [ "$(echo $ff)" = all ]; then
    ffmpeg_decode_cmp dmg.264 yuv420p dmg.yuv
  fi
  n=$((n + 1))
done <<<"$cases"
[ $n -gt 0 ] || fail "no cases read"

# Concealed pictures, sample for sample, in both builds.
k=$(expect_pinned_pictures "$SOURCE_DIR/tests/e2e/fixtures/lost_pictures")
echo "$n streams decode on through lost pictures; $k stored ones to their pinned pictures"
