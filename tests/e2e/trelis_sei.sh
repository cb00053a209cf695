#!/bin/bash
# SEI in trelis. x264 streams with its SEI (user data, recovery points of open GOPs, buffering
# periods and picture timing of an HRD, picture structure) decode bit-exactly against ffmpeg.
# brovan streams with SEI units of every payload type put in (the kinds of brovan's own SEI
# records among them: sub-sequence information and characteristics, spare pictures, scene
# information, pan-scan, user data, recovery points), as Annex B and as RTP packet files,
# decode to exactly the reconstruction: a timing message before the first slice is read with the
# set received, one before any set warns, a buffering
# period naming a set never received is ignored with a warning, a marking repetition changes
# nothing. Broken SEI units stop with their message after writing the pictures before them;
# mutated streams with SEI units end cleanly.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264
need_tool python3

fixtures="$SOURCE_DIR/tests/e2e/fixtures"
sei_types() { python3 "$fixtures/sei_types.py" "$1"; }

"$CLIPGEN" -o c420.yuv -w 176 -h 144 -n 10 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
hrd="--nal-hrd vbr --vbv-maxrate 600 --vbv-bufsize 600 --bitrate 500"
# name | x264 switches | SEI payload types in the stream | warning on standard error
cases=(
  "user_data|--no-cabac --bframes 2|5|"
  "open_gop|--no-cabac --bframes 2 --open-gop --keyint 4|5 6|"
  "hrd_vbr|--no-cabac --bframes 2 $hrd|0 1 5|"
  "hrd_cabac_pic_struct|--no-8x8dct --bframes 2 --pic-struct $hrd|0 1 5|"
  "hrd_mbaff|--no-cabac --interlaced --tff --keyint 5 --pic-struct $hrd|0 1 5|"
  # Picture timing with a picture structure but no buffering period before the first slice:
  # read with the one set received, as in every interlaced or pulldown stream.
  "pic_struct|--no-cabac --bframes 1 --pic-struct|1 5|"
  "interlaced|--no-cabac --interlaced --tff|1 5|"
  "interlaced_cabac|--no-8x8dct --interlaced --bff --bframes 2|1 5|"
  "pulldown|--no-cabac --pulldown 32|1 5|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name opts types warning <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res 176x144 --fps 25 $opts -o "$name.264" c420.yuv 2>/dev/null ||
    fail "$name: x264"
  read -r units found <<<"$(sei_types "$name.264")"
  [ "$found" = "$types" ] || fail "$name: x264 wrote SEI types '$found', expected '$types'"
  ffmpeg_decode "$name.264" yuv420p "$name.ff.yuv"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.yuv"
  cmp "$name.yuv" "$name.ff.yuv" || fail "$name: trelis and ffmpeg decode differently"
  [ "$(grep -c '^read_new_slice: Found NALU_TYPE_SEI, len' run.out)" -eq "$units" ] ||
    fail "$name: not every SEI unit was read"
  if [ -n "$warning" ]; then
    grep -qxF "$warning" run.err || fail "$name: no '$warning'"
  else
    [ ! -s run.err ] || { cat run.err >&2; fail "$name: unexpected messages"; }
  fi
done

# ---- brovan streams with SEI units put in ----
cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=96 h=80
frame=$((w * h * 3 / 2))
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 5 -c 420 -b 8 -s 3 >/dev/null || fail "clipgen"
enc=(-d "$cfg" -p InputFile=clip.yuv -p SourceWidth=$w -p SourceHeight=$h -p IntraPeriod=0)
expect_status 0 "$BROVAN_S1" "${enc[@]}" -p NumberBFrames=1 -p FrameSkip=1 -p FramesToBeEncoded=3 \
  -p OutputFile=ibp.264 -p ReconFile=ibp.rec.yuv
expect_status 0 "$BROVAN_S1" "${enc[@]}" -p FramesToBeEncoded=4 -p OutputFile=ippp.264 -p ReconFile=ippp.rec.yuv


python3 "$fixtures/put_sei.py" ibp.264 every.264 every_type || fail "put_sei.py"
[ "$(sei_types every.264)" = "4 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 137 300" ] ||
  fail "the crafted stream does not hold every SEI type"
# ffmpeg agrees that the crafted units are well formed and change no picture.
ffmpeg_decode_cmp every.264 yuv420p ibp.rec.yuv
python3 "$fixtures/put_sei.py" ibp.264 every.264 every_type_unknown_set || fail "put_sei.py"
python3 "$fixtures/put_sei.py" ibp.264 every.rtp every_type_unknown_set rtp || fail "put_sei.py"
for t in "$TRELIS_S1" "$TRELIS_S2"; do
  expect_status 0 "$t" -i every.264 -o every.yuv
  cmp every.yuv ibp.rec.yuv || fail "$t: the SEI units changed the decoded pictures"
  [ "$(grep -c '^read_new_slice: Found NALU_TYPE_SEI' run.out)" -eq 4 ] || fail "$t: SEI units not read"
  [ ! -s run.err ] || { cat run.err >&2; fail "$t: unexpected messages"; }
  grep -qxF "Warning: buffering period SEI names sequence parameter set 5, which was not received, message ignored" run.out ||
    fail "$t: no warning for the unknown set"
  rtp_config every.cfg every.rtp every.rtp.yuv
  expect_status 0 "$t" every.cfg
  cmp every.rtp.yuv ibp.rec.yuv || fail "$t: the RTP file with SEI decodes differently"
done

# A timing message before any parameter set has nothing to be read with: a warning, and the
# pictures decode as without it.
for t in "$TRELIS_S1" "$TRELIS_S2"; do
  { printf '\000\000\000\001\006\001\001\253\200'; cat ibp.264; } >early.264
  expect_status 0 "$t" -i early.264 -o early.yuv
  cmp early.yuv ibp.rec.yuv || fail "$t: the early timing message changed the decoded pictures"
  [ "$(cat run.err)" = "Warning: no active SPS, timing SEI cannot be parsed" ] ||
    fail "$t: early timing message: '$(cat run.err)'"
done

# Broken SEI units between pictures 2 and 3: the message, the stream-error status, and the
# three pictures before them in the output.
cases=(
  "beyond|SEI message 1 of type 5: payloadSize 16 runs past the end of the unit (15 bytes left)"
  "no_trailing|SEI unit ends after message 0 without its rbsp_trailing_bits"
  "short_uuid|SEI: user data unregistered of 15 bytes, shorter than its 16-byte uuid_iso_iec_11578"
)
for c in "${cases[@]}"; do
  IFS='|' read -r scenario message <<<"$c"
  python3 "$fixtures/put_sei.py" ippp.264 bad.264 "$scenario" || fail "put_sei.py $scenario"
  expect_status 244 "$TRELIS_S1" -i bad.264 -o bad.yuv
  grep -qxF "$message" run.err || { cat run.err >&2; fail "$scenario: no '$message'"; }
  cmp bad.yuv <(head -c $((3 * frame)) ippp.rec.yuv) || fail "$scenario: the pictures before the SEI unit are not all written"
done
# Mutations of the stream with SEI units of every type all end cleanly.
RANDOM=6
fuzz_trelis SEI 30 every.264
echo "SEI tests passed"
