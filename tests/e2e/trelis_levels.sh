#!/bin/bash
# Levels in trelis. x264 streams of every level it writes beyond 5.1 (level 1b in High as
# level_idc 9 and in Main as level_idc 11 with constraint_set3_flag, 5.2, 6, 6.1, 6.2) decode
# exactly as ffmpeg decodes them, with nothing on standard error. A stream that asks for more
# frame stores than its level holds (x264 at level 1 with CIF pictures) is decoded with its own
# count and a warning that names both numbers.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264

"$CLIPGEN" -o qcif.yuv -w 176 -h 144 -n 5 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
"$CLIPGEN" -o cif.yuv -w 352 -h 288 -n 3 -c 420 -b 8 -s 7 >/dev/null || fail "clipgen"
# name | clip | size | x264 switches | level_idc in the SPS | warning on standard error
cases=(
  "1b_high|qcif|176x144|--no-cabac --level 1b|9|"
  "1b_main|qcif|176x144|--no-cabac --profile main --level 1b|11|"
  "52_high|qcif|176x144|--no-cabac --level 5.2 --ref 4|52|"
  "60_baseline|qcif|176x144|--profile baseline --level 6|60|"
  "61_main|qcif|176x144|--profile main --level 6.1 --bframes 2|61|"
  "62_cabac|qcif|176x144|--no-8x8dct --level 6.2 --ref 12|62|"
  "dpb_above_level|cif|352x288|--no-cabac --level 1 --ref 2|10|Warning: max_dec_frame_buffering 4 larger than MaxDpbSize 1 of level_idc 10 for this picture size: the stream's 4 frames are used"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name clip size opts level warning <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res "$size" --fps 25 $opts -o "$name.264" "$clip.yuv" 2>/dev/null ||
    fail "$name: x264"
  got=$(ffprobe -v error -select_streams v:0 -show_entries stream=level -of csv=p=0 "$name.264")
  [ "$got" = "$level" ] || fail "$name: x264 wrote level_idc $got, expected $level"
  ffmpeg_decode "$name.264" yuv420p "$name.ff.yuv"
  for trelis in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$trelis" -i "$name.264" -o "$name.yuv"
    cmp "$name.yuv" "$name.ff.yuv" || fail "$name: $trelis and ffmpeg decode differently"
    if [ -n "$warning" ]; then
      [ "$(cat run.err)" = "$warning" ] || fail "$name: expected '$warning', got '$(cat run.err)'"
    else
      [ ! -s run.err ] || { cat run.err >&2; fail "$name: unexpected messages"; }
    fi
  done
done

# A level_idc that names no level is refused with its value, after nothing was decoded.
python3 - 1b_main.264 bad_level.264 <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
i = d.index(b'\x00\x00\x01\x67') + 4
d[i + 2] = 14
open(sys.argv[2], 'wb').write(d)
PY
expect_status 244 "$TRELIS_S1" -i bad_level.264 -o bad_level.yuv
grep -qxF "undefined level (level_idc 14)" run.err || fail "level_idc 14: $(cat run.err)"
[ ! -s bad_level.yuv ] || fail "level_idc 14: pictures written"
