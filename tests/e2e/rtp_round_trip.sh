#!/bin/bash
# brovan's RTP packet files: the configurations of the Annex B road (IPPP, IBBP, CABAC, slices,
# data partitions, the 8x8 transform) written as RTP packet files carry exactly the NAL units
# of the Annex B stream of the same configuration, in records laid out byte for byte as the
# file format says (lengths, time fields, header bytes, sequence numbers, the SSRC, one
# timestamp per picture from its display number), and decode in both trelis builds to exactly
# brovan's reconstruction, which equals the pictures trelis decodes from the Annex B stream.
# The RTP-only options (enhancement-layer sub-sequences, spare pictures) now code, and brovan
# writes no SEI unit. A hand-checked first record closes the test.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=96 h=80
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 9 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"

# trelis reads RTP packet files when its configuration file says NAL mode 1.
decode_rtp() {   # decoder stream output
  rtp_config dec.cfg "$2" "$3"
  expect_status 0 "$1" dec.cfg
}

# name | settings (each one -p); an RTP-only configuration has no Annex B twin
cases=(
  "ippp|FramesToBeEncoded=4 NumberReferenceFrames=2"
  "ibbp|NumberBFrames=2 FrameSkip=2 FramesToBeEncoded=3"
  "ibp_stored_cabac|SymbolMode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 BReferencePictures=1 NumberReferenceFrames=2"
  "cabac_ippp|SymbolMode=1 FramesToBeEncoded=3"
  "slices|NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 SliceMode=1 SliceArgument=8"
  "cabac_slices_by_size|SymbolMode=1 SliceMode=2 SliceArgument=60 FramesToBeEncoded=3"
  "partitions|ProfileIDC=88 PartitionMode=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3"
  "t8x8_multiple_pps|ProfileIDC=100 Transform8x8Mode=1 GenerateMultiplePPS=1 FramesToBeEncoded=3"
  "rtp_only_enhancement_layer|NumberFramesInEnhancementLayerSubSequence=1 NumberReferenceFrames=2 FramesToBeEncoded=3"
  "rtp_only_spare_pictures|SparePictureOption=1 FramesToBeEncoded=3"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name settings <<<"$c"
  args=(-d "$cfg" -p InputFile=clip.yuv -p SourceWidth=$w -p SourceHeight=$h -p IntraPeriod=0)
  for s in $settings; do args+=(-p "$s"); done

  expect_status 0 "$BROVAN_S1" "${args[@]}" -p OutFileMode=1 -p OutputFile="$name.rtp" -p ReconFile="$name.rec.yuv"
  grep -q '^ Output File Format *: RTP Packet File Format $' run.out || fail "$name: the summary does not name the RTP format"
  cp run.out "$name.enc.out"
  if [[ "$name" == rtp_only_* ]]; then
    # The same settings in an Annex B stream are refused.
    run_status "$BROVAN_S1" "${args[@]}" -p OutputFile="$name.264" -p ReconFile="$name.rec0.yuv"
    [ "$STATUS" -eq 244 ] || fail "$name: Annex B output of an RTP-only option ended with status $STATUS"
    annexb=""
  else
    expect_status 0 "$BROVAN_S1" "${args[@]}" -p OutputFile="$name.264" -p ReconFile="$name.rec0.yuv"
    cmp "$name.rec0.yuv" "$name.rec.yuv" || fail "$name: the RTP and Annex B runs reconstruct differently"
    annexb="$name.264"
  fi

  PYTHONPATH="$SOURCE_DIR/tests/e2e/fixtures" python3 - "$name.rtp" "$name.enc.out" "$annexb" <<'EOF' ||
import re, struct, sys
from nal_units import annexb_units, rtp_records
rtp, lines, annexb = open(sys.argv[1], 'rb').read(), open(sys.argv[2], encoding='latin-1').read(), sys.argv[3]

records = []
for offset, length, time, p in rtp_records(rtp):
    assert time == 0xFFFFFFFF, 'time field %08x' % time
    assert 13 <= length < 65508, 'packet length %d' % length
    assert len(p) == length, 'a packet is cut'
    assert p[0] == 0x02, 'first header byte %02x' % p[0]
    seq, ts, ssrc = struct.unpack_from('<HII', p, 2)
    records.append((p[1], seq, ts, ssrc, p[12:]))

units = [r[4] for r in records]
types = [u[0] & 0x1F for u in units]
assert 6 not in types, 'brovan wrote an SEI unit'
for k, (b1, seq, ts, ssrc, unit) in enumerate(records):
    assert seq == k, 'sequence number %d of packet %d' % (seq, k)
    assert ssrc == 0x12345678, 'SSRC %08x' % ssrc
    assert b1 >> 1 == 105, 'payload type %d' % (b1 >> 1)
    assert b1 & 1 == 1, 'packet %d: every unit of brovan has a four-byte start code' % k

# Parameter sets carry timestamp 0; every picture's packets carry 1000 x its display number,
# the number of its statistics line, in coding order.
first_slice = next(k for k, t in enumerate(types) if t in (1, 2, 3, 4, 5))
assert all(t in (7, 8) for t in types[:first_slice]) and all(r[2] == 0 for r in records[:first_slice])
numbers = [int(m.group(1)) for m in re.finditer(r'^(\d{4})\((?:IDR|I|P|B|RB)\)', lines, re.M)]
stamps = []
for r, t in zip(records[first_slice:], types[first_slice:]):
    assert t in (1, 2, 3, 4, 5), 'unit type %d among the slices' % t
    if not stamps or stamps[-1] != r[2]:
        stamps.append(r[2])
assert stamps == [1000 * n for n in numbers], (stamps, numbers)

if annexb:
    s = open(annexb, 'rb').read()
    assert s.count(b'\x00\x00\x00\x01') == len(annexb_units(s)), 'a unit without the four-byte start code'
    assert annexb_units(s) == units, 'the RTP payloads differ from the Annex B units'
EOF
    fail "$name: RTP file layout"

  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    decode_rtp "$t" "$name.rtp" "$name.dec.yuv"
    cmp "$name.dec.yuv" "$name.rec.yuv" || fail "$name: $t decodes the RTP file differently from the reconstruction"
  done
  if [ -n "$annexb" ]; then
    expect_status 0 "$TRELIS_S1" -i "$annexb" -o "$name.annexb.yuv"
    cmp "$name.annexb.yuv" "$name.dec.yuv" || fail "$name: the Annex B and RTP streams decode to different pictures"
  fi
  rm -f "$name".*
done

# The enhancement layer doubles the coded frames: (3 - 1) x 2 + 1 pictures.
# (its size was compared with the decoded file above; here the count of picture lines)
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=clip.yuv -p SourceWidth=$w -p SourceHeight=$h \
  -p IntraPeriod=0 -p OutFileMode=1 -p OutputFile=layer.rtp -p ReconFile=layer.rec.yuv \
  -p NumberFramesInEnhancementLayerSubSequence=1 -p NumberReferenceFrames=2 -p FramesToBeEncoded=3
[ "$(stat -c %s layer.rec.yuv)" -eq $((5 * w * h * 3 / 2)) ] || fail "the enhancement layer did not code 5 pictures"

# A hand-checked first record: the SPS of the IPPP run, 7 bytes behind its 4-byte start code in
# the Annex B stream (header byte 0x67 first).
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=clip.yuv -p SourceWidth=$w -p SourceHeight=$h \
  -p IntraPeriod=0 -p FramesToBeEncoded=1 -p OutputFile=first.264 -p ReconFile=first.rec.yuv
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=clip.yuv -p SourceWidth=$w -p SourceHeight=$h \
  -p IntraPeriod=0 -p FramesToBeEncoded=1 -p OutputFile=first.rtp -p ReconFile=first.rec.yuv -p OutFileMode=1
sps=$(od -An -v -tx1 -j4 -N7 first.264 | tr -d ' \n')
[ "${sps:0:2}" = 67 ] || fail "the Annex B stream does not start with the SPS ($sps)"
# length 12 + 7 = 0x13, time field -1, V 2, M 1 and PT 105, sequence 0, timestamp 0, SSRC
want="13000000""ffffffff""02d3""0000""00000000""78563412$sps"
got=$(od -An -v -tx1 -N27 first.rtp | tr -d ' \n')
[ "$got" = "$want" ] || fail "first record $got, expected $want"
echo "RTP round trips passed"
