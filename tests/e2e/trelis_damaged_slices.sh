#!/bin/bash
# Slices and packets damaged on the way. A slice cut short (its last bytes lost) ends where its
# data end: the macroblock the data end in and the rest of the slice are concealed, a warning on
# standard error names the slice, the macroblocks before it and the next slice decode exactly
# (the streams are not filtered, so no received sample depends on a lost one), status 0; in CAVLC
# and CABAC, brovan's and x264's streams. Slices and RTP packets that come twice are dropped with
# a warning and the pictures stay those of the stream as sent. An RTP file cut inside a record's
# length field and a slice NAL unit of its header byte alone at the end are named, and the
# pictures before them written. (tests/e2e/damage_sweep.py makes the damaged streams.)
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool python3
need_tool x264
DAMAGE="python3 $SOURCE_DIR/tests/e2e/damage_sweep.py"
cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o clip.yuv -w 176 -h 144 -n 4 -c 420 -b 8 -s 9 >/dev/null || fail "clipgen"

# brovan NAME SETTINGS...: I P P, four slices a picture, no deblocking.
brovan() {
  local name=$1
  shift
  local args=(-d "$cfg" -p InputFile=clip.yuv -p OutputFile="$name" -p ReconFile=rec.yuv -p SourceWidth=176
              -p SourceHeight=144 -p IntraPeriod=0 -p FramesToBeEncoded=3 -p SliceMode=1 -p SliceArgument=25
              -p LoopFilterParametersFlag=1 -p LoopFilterDisable=1)
  for s in "$@"; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
}
brovan cavlc.264
brovan cabac.264 SymbolMode=1
brovan cavlc.rtp OutFileMode=1
brovan cabac.rtp SymbolMode=1 OutFileMode=1
x264 --quiet --no-progress --threads 1 --input-res 176x144 --fps 25 --qp 26 --frames 3 --slices 4 --bframes 0 \
  --no-deblock --no-cabac -o x264_cavlc.264 clip.yuv 2>/dev/null || fail "x264"
x264 --quiet --no-progress --threads 1 --input-res 176x144 --fps 25 --qp 26 --frames 3 --slices 4 --bframes 0 \
  --no-deblock --no-8x8dct -o x264_cabac.264 clip.yuv 2>/dev/null || fail "x264"
for s in cavlc cabac x264_cavlc x264_cabac; do
  expect_status 0 "$TRELIS_S1" -i $s.264 -o $s.yuv
  grep -q -i "warning" run.out run.err && fail "$s: warnings on the undamaged stream"
done
# decode_rtp STREAM OUT: trelis (s1) reads STREAM as an RTP packet file.
decode_rtp() {
  rtp_config "$1.cfg" "$1" "$2"
  run_status "$TRELIS_S1" "$1.cfg"
}
for s in cavlc cabac; do
  decode_rtp $s.rtp $s.rtp.yuv
  [ "$STATUS" -eq 0 ] && cmp $s.rtp.yuv $s.yuv || fail "$s.rtp does not decode to the Annex B stream's pictures"
done

# Cut slices: stream, coded slice (in stream order), per cent of its bytes kept, its picture.
cuts=(
  "cavlc|1|50|0"     # the second slice of the I picture
  "cavlc|6|70|1"     # the third slice of a P picture
  "cabac|1|50|0"
  "cabac|6|30|1"
  "x264_cavlc|5|60|1"
  "x264_cabac|2|50|0"
)
for c in "${cuts[@]}"; do
  IFS='|' read -r s unit percent picture <<<"$c"
  name=${s}_cut$unit
  $DAMAGE cut $s.264 $name.264 "$unit" "$percent"
  # first macroblock of the cut slice and of the slice after it
  read -r first next < <(python3 "$SOURCE_DIR/tests/e2e/drop_nal.py" list $s.264 |
    awk -v u="$unit" '$2 == 1 || $2 == 5 { if (k == u) f = $6; if (k == u + 1) n = $6; k++ } END { print f, n }')
  [ "$next" -gt 0 ] || next=99
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i $name.264 -o $name.yuv
    grep -q -E "Sanitizer|runtime error" run.err && fail "$name: sanitizer report"
    warning=$(grep "^Warning: slice .* is cut short" run.err) || { cat run.err >&2; fail "$name: the cut slice is not named"; }
    case $warning in
      *"(first macroblock $first) "*"its data end inside macroblock "*) ;;
      *) fail "$name: $warning" ;;
    esac
    end=$(sed -E 's/.*inside macroblock ([0-9]+).*/\1/' <<<"$warning")
    [ "$end" -ge "$first" ] && [ "$end" -lt "$next" ] || fail "$name: the data end outside the slice: $warning"
    grep -q "Warning: $((next - end)) of 99 macroblocks of the picture .* were not decoded: they are concealed" run.out ||
      fail "$name: the concealed macroblocks are not counted: $(grep Warning run.out)"
    [ "$(stat -c %s $name.yuv)" -eq "$(stat -c %s $s.yuv)" ] || fail "$name: pictures are missing"
    $DAMAGE same_mbs $s.yuv $name.yuv 176 144 "$picture" 0 "$end" || fail "$name: the macroblocks before the cut differ"
    $DAMAGE same_mbs $s.yuv $name.yuv 176 144 "$picture" "$next" 99 || fail "$name: the slice after the cut differs"
    $DAMAGE same_mbs $s.yuv $name.yuv 176 144 "$picture" "$end" "$next" 2>/dev/null && fail "$name: nothing was concealed"
  done
done

# Every NAL unit twice: one warning per repeated slice, the pictures unchanged.
for s in cavlc cabac x264_cavlc x264_cabac; do
  $DAMAGE twice $s.264 ${s}_twice.264
  expect_status 0 "$TRELIS_S1" -i ${s}_twice.264 -o ${s}_twice.yuv
  cmp ${s}_twice.yuv $s.yuv || fail "${s}_twice: the repeats changed the pictures"
  [ "$(grep -c "which is already decoded: the slice is a repeat, dropped" run.err)" -eq 12 ] ||
    fail "${s}_twice: not every repeated slice is named: $(head -3 run.err)"
done
# Every RTP packet twice, with its sequence number.
for s in cavlc cabac; do
  $DAMAGE twice --rtp $s.rtp ${s}_twice.rtp
  decode_rtp ${s}_twice.rtp ${s}_twice.rtp.yuv
  [ "$STATUS" -eq 0 ] || fail "${s}_twice.rtp: status $STATUS"
  cmp ${s}_twice.rtp.yuv $s.yuv || fail "${s}_twice.rtp: the repeats changed the pictures"
  packets=$(python3 -c "
import sys; sys.path.insert(0, '$SOURCE_DIR/tests/e2e'); import damage_sweep
print(len(damage_sweep.read_units('$s.rtp', True)))")
  [ "$(grep -c "repeats the sequence number of the packet before it: dropped" run.err)" -eq "$packets" ] ||
    fail "${s}_twice.rtp: not every repeated packet is named"
done

# The file ends inside a record's length field: named, the pictures before it written.
cp cavlc.rtp cut_length.rtp
printf '\x20\x00' >>cut_length.rtp
decode_rtp cut_length.rtp cut_length.yuv
[ "$STATUS" -eq 0 ] || fail "cut_length: status $STATUS"
grep -q "^Warning: RTPReadPacket: the file ends inside the length field of a packet record (2 of 4 bytes)" run.err ||
  fail "cut_length: the cut record is not named: $(cat run.err)"
cmp cut_length.yuv cavlc.yuv || fail "cut_length: the pictures before the cut differ"

# A coded slice NAL unit of its header byte alone at the end of the stream: named, not decoded.
for header in 01 41 65; do
  cp cavlc.264 header_only.264
  printf "\\x00\\x00\\x00\\x01\\x$header" >>header_only.264
  expect_status 0 "$TRELIS_S1" -i header_only.264 -o header_only.yuv
  grep -q "^Warning: a NAL unit of type $((0x$header & 31)) (coded slice) of 1 bytes holds no slice data" run.err ||
    fail "header_only $header: the empty slice is not named: $(cat run.err)"
  cmp header_only.yuv cavlc.yuv || fail "header_only $header: the pictures differ"
done
echo "damaged slices and packets are concealed or dropped, and named"
