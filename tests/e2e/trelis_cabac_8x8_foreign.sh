#!/bin/bash
# CABAC streams of other encoders with the 8x8 transform (x264's defaults, the most common High
# profile streams) lack the coded_block_flag of 8x8 luma blocks that this system codes: trelis
# stops in their first such slice, and says why, once, after the error. A damaged CABAC slice
# without the 8x8 transform, or a damaged CAVLC slice with it, gets no such note.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264

note="In CABAC slices with the 8x8 transform this decoder reads a coded_block_flag for 8x8 luma blocks, which streams of other encoders do not carry: such a stream does not decode here"
"$CLIPGEN" -o clip.yuv -w 176 -h 144 -n 3 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
encode() {   # name, x264 switches
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res 176x144 --fps 25 $2 -o "$1.264" clip.yuv 2>/dev/null || fail "$1: x264"
}
# Flips bytes in the middle of the first IDR slice.
damage() {
  python3 - "$1.264" "$1.bad.264" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
i = d.index(b'\x00\x00\x01\x65')
for k in range(i + 40, i + 60):
    d[k] ^= 0x5A
open(sys.argv[2], 'wb').write(d)
PY
}

# name | x264 switches
foreign=(
  "defaults|"
  "pb_refs|--bframes 2 --ref 3"
  "mbaff|--interlaced"
  "slices|--slices 3 --qp 20"
  "qp40|--qp 40"
)
for c in "${foreign[@]}"; do
  IFS='|' read -r name opts <<<"$c"
  encode "$name" "$opts"
  for trelis in "$TRELIS_S1" "$TRELIS_S2"; do
    run_status "$trelis" -i "$name.264" -o "$name.yuv"
    [ "$STATUS" -ne 0 ] || fail "$name: a CABAC stream of x264 with the 8x8 transform decoded"
    [ "$(grep -cxF "$note" run.err)" -eq 1 ] || { cat run.err >&2; fail "$name: the note is not there once"; }
    [ "$(tail -n 1 run.err)" = "$note" ] || fail "$name: the note is not the last message"
  done
done

# name | x264 switches
controls=(
  "cabac_4x4|--no-8x8dct --keyint 1"
  "cavlc_8x8|--no-cabac --keyint 1"
)
for c in "${controls[@]}"; do
  IFS='|' read -r name opts <<<"$c"
  encode "$name" "$opts"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.yuv"
  damage "$name"
  run_status "$TRELIS_S1" -i "$name.bad.264" -o "$name.bad.yuv"
  [ "$STATUS" -ne 0 ] || fail "$name: the damaged stream decoded without an error"
  grep -q "^The error lies in the data of slice 0" run.err || { cat run.err >&2; fail "$name: no slice error"; }
  ! grep -qF "coded_block_flag" run.err || fail "$name: the note appears for a stream it does not concern"
done
