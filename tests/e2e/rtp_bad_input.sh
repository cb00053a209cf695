#!/bin/bash
# Damaged RTP packet files in trelis: records cut in each field, packet lengths of every bad
# kind, inconsistent headers (the header dump and status -700), payload types and SSRCs that
# are not ours, a broken SEI unit: each ends with its message and status, and the pictures
# before the damage are in the output file, exactly as brovan reconstructed them. A packet
# without a NAL unit is skipped. Then mutated RTP files all end cleanly.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=96 h=80
frame=$((w * h * 3 / 2))
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 4 -c 420 -b 8 -s 3 >/dev/null || fail "clipgen"
# Records: SPS, PPS, then one slice per picture (pictures 0 to 3 in records 2 to 5).
expect_status 0 "$BROVAN_S1" -d "$cfg" -p InputFile=clip.yuv -p SourceWidth=$w -p SourceHeight=$h \
  -p IntraPeriod=0 -p FramesToBeEncoded=4 -p OutFileMode=1 -p OutputFile=good.rtp -p ReconFile=good.rec.yuv

# damage.py FILE ACTION OUT: the damaged copy; the damage is at record 5 (picture 3) unless the
# action says otherwise.
cat >damage.py <<'EOF'
import struct, sys
sys.path.insert(0, sys.argv[4])
from nal_units import rtp_record as record, rtp_records
data, action, out = bytearray(open(sys.argv[1], 'rb').read()), sys.argv[2], sys.argv[3]
at = [r[0] for r in rtp_records(bytes(data))]
r = at[5]
length = struct.unpack_from('<I', data, r)[0]
if action == 'cut_length':    data = data[:r + 2]
elif action == 'cut_time':    data = data[:r + 6]
elif action == 'cut_packet':  data = data[:r + 8 + length - 1]
elif action.startswith('length='):
    value = int(action[7:], 0)
    struct.pack_into('<I', data, r, value + length if action[7] == '+' else value)
elif action == 'cc1':         data[r + 8] = 0x12
elif action == 'version1':    data[r + 8] = 0x01
elif action == 'pt96':        data[r + 9] = 96 << 1 | 1
elif action == 'ssrc':        struct.pack_into('<I', data, r + 16, 0xDEADBEEF)
elif action == 'empty':       data[at[3]:at[3]] = record([])
elif action == 'sei_beyond':  data[r:r] = record([0x06, 0x05, 0x30, 0x11, 0x22, 0x80])
elif action == 'sei_spare':   data[r:r] = record([0x06, 0x08, 0x02, 0xB2, 0x40, 0x80])   # ref_area_indicator 3
else: sys.exit('unknown action ' + action)
open(out, 'wb').write(data)
EOF

# action | shell status | message on standard output or error | pictures written
cases=(
  "cut_length|0||3"
  "cut_time|255|RTPReadPacket: File corruption, could not read Timestamp, exit|3"
  "cut_packet|255|RTPReadPacket: File corruption, could not read|3"
  "length=0|244|packet length 0 outside the range 12 to 65507|3"
  "length=11|244|packet length 11 outside the range 12 to 65507|3"
  "length=65508|244|packet length 65508 outside the range 12 to 65507|3"
  "length=0xFFFFFFFF|244|packet length 4294967295 outside the range 12 to 65507|3"
  "length=+1000|255|RTPReadPacket: File corruption, could not read|3"
  "cc1|68|Errors reported by DecomposePacket(), exit|3"
  "version1|68|Errors reported by DecomposePacket(), exit|3"
  "pt96|244|RTPReadPacket: payload type 96, expected 105|3"
  "ssrc|244|RTPReadPacket: SSRC 0xdeadbeef, expected 0x12345678|3"
  "empty|0|GetRTPNALU: RTP packet 0 carries no NAL unit, skipped|4"
  "sei_beyond|244|SEI message 0 of type 5: payloadSize 48 runs past the end of the unit (3 bytes left)|3"
  "sei_spare|244|Wrong ref_area_indicator 3!|3"
)
for c in "${cases[@]}"; do
  IFS='|' read -r action status message pictures <<<"$c"
  python3 damage.py good.rtp "$action" bad.rtp "$SOURCE_DIR/tests/e2e/fixtures" || fail "$action: damage.py"
  rtp_config bad.cfg bad.rtp bad.yuv
  rm -f bad.yuv
  expect_status "$status" "$TRELIS_S1" bad.cfg
  if [ -n "$message" ]; then
    grep -qF "$message" run.out run.err || { cat run.out run.err >&2; fail "$action: no '$message'"; }
  fi
  cmp bad.yuv <(head -c $((pictures * frame)) good.rec.yuv) ||
    fail "$action: the output does not hold exactly the $pictures pictures before the damage"
done

# The header dump names the fields of the damaged header.
python3 damage.py good.rtp cc1 bad.rtp "$SOURCE_DIR/tests/e2e/fixtures"
rtp_config bad.cfg bad.rtp bad.yuv
expect_status 68 "$TRELIS_S1" bad.cfg
grep -qF "DecomposeRTPpacket, RTP header consistency problem, header follows" run.out || fail "no header message"
grep -qE '^12 d3 [0-9a-f]{2} 00 ([0-9a-f]{2} ){26}Version \(V\): 2$' run.out || { cat run.out >&2; fail "no header dump"; }
grep -qx 'CSRC count (CC): 1' run.out || fail "the dump does not show CC 1"

RANDOM=22
FUZZ_NAL_MODE=1 fuzz_trelis RTP 40 good.rtp
