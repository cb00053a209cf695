#!/bin/bash
# SEI in trelis. x264 streams with its SEI (user data, recovery points of open GOPs, buffering
# periods and picture timing of an HRD, picture structure) decode bit-exactly against ffmpeg.
# brovan streams with SEI units of every payload type put in (the kinds of brovan's own SEI
# records among them: sub-sequence information and characteristics, spare pictures, scene
# information, pan-scan, user data, recovery points), as Annex B and as RTP packet files,
# decode to exactly the reconstruction: a timing message before any slice warns, a buffering
# period naming a set never received is ignored with a warning, a marking repetition changes
# nothing. Broken SEI units stop with their message after writing the pictures before them.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264
need_tool python3

# sei_types.py STREAM: the NAL unit types and SEI payload types of an Annex B stream.
cat >sei_types.py <<'EOF'
import re, sys
s = open(sys.argv[1], 'rb').read()
starts = [m.end() for m in re.finditer(b'\x00\x00\x01', s)]
units, sei = 0, set()
for k, st in enumerate(starts):
    end = starts[k + 1] - 3 if k + 1 < len(starts) else len(s)
    u = bytearray(s[st:end]).rstrip(b'\x00')
    if u[0] & 31 != 6:
        continue
    units += 1
    r, zeros = bytearray(), 0
    for b in u[1:]:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        r.append(b)
        zeros = zeros + 1 if b == 0 else 0
    i = 0
    while not (r[i] == 0x80 and i == len(r) - 1):
        values = []
        for _ in range(2):
            v = 0
            while r[i] == 0xFF:
                v, i = v + 255, i + 1
            values.append(v + r[i])
            i += 1
        sei.add(values[0])
        i += values[1]
print(units, ' '.join(str(t) for t in sorted(sei)))
EOF

"$CLIPGEN" -o c420.yuv -w 176 -h 144 -n 10 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
hrd="--nal-hrd vbr --vbv-maxrate 600 --vbv-bufsize 600 --bitrate 500"
# name | x264 switches | SEI payload types in the stream | warning on standard error
cases=(
  "user_data|--no-cabac --bframes 2|5|"
  "open_gop|--no-cabac --bframes 2 --open-gop --keyint 4|5 6|"
  "hrd_vbr|--no-cabac --bframes 2 $hrd|0 1 5|"
  "hrd_cabac_pic_struct|--no-8x8dct --bframes 2 --pic-struct $hrd|0 1 5|"
  "hrd_mbaff|--no-cabac --interlaced --tff --keyint 5 --pic-struct $hrd|0 1 5|"
  # Picture timing with a picture structure but no buffering period before the first slice.
  "pic_struct|--no-cabac --bframes 1 --pic-struct|1 5|Warning: no active SPS, timing SEI cannot be parsed"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name opts types warning <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res 176x144 --fps 25 $opts -o "$name.264" c420.yuv 2>/dev/null ||
    fail "$name: x264"
  read -r units found <<<"$(python3 sei_types.py "$name.264")"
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

# put_sei.py IN OUT SCENARIO [rtp]: IN with SEI units put in before chosen pictures; with rtp
# the result is written as an RTP packet file.
cat >put_sei.py <<'EOF'
import re, struct, sys
src, out, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
as_rtp = len(sys.argv) > 4

class Bits:
    def __init__(self): self.bits = []
    def u(self, n, v):
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]; return self
    def ue(self, v):
        code = v + 1; n = code.bit_length()
        return self.u(n - 1, 0).u(n, code)
    def se(self, v): return self.ue(2 * v - 1 if v > 0 else -2 * v)
    def payload(self):
        b = self.bits[:]
        if len(b) % 8:   # bit_equal_to_one and alignment of a payload that ends inside a byte
            b += [1] + [0] * ((8 - (len(b) + 1) % 8) % 8)
        return bytes(int(''.join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))

def number(v):
    return b'\xff' * (v // 255) + bytes([v % 255])

def unit(messages, trailing=True):
    rbsp = b''.join(number(t) + number(len(p)) + p for t, p in messages) + (b'\x80' if trailing else b'')
    ebsp, zeros = bytearray([0x06]), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            ebsp.append(3); zeros = 0
        ebsp.append(b); zeros = zeros + 1 if b == 0 else 0
    return bytes(ebsp)

map_units = 6 * 5
every_type = [
    (0, Bits().ue(0).payload()),                                        # buffering period, SPS 0
    (2, Bits().ue(1).u(1, 0).ue(0).se(-8).se(8).se(4).se(-4).ue(1).payload()),
    (3, b'\xff' * 10),
    (4, bytes([0xFF, 0x01, 0x55, 0x66])),                               # country code extension
    (5, bytes(range(16)) + b'brovan'),
    (6, Bits().ue(2).u(1, 1).u(1, 0).u(2, 0).payload()),
    (8, Bits().ue(1).u(1, 0).ue(2).ue(0).ue(0).ue(1).ue(1).u(map_units, 0x2AAAAAAA)
         .ue(2).ue(2).ue(9).ue(19).payload()),                            # spare areas 0, 1 and 2
    (9, Bits().u(1, 1).ue(0).ue(4).ue(1).payload()),
    (10, Bits().ue(1).ue(1).u(1, 1).u(1, 0).u(1, 0).u(1, 1).ue(3).payload()),
    (11, Bits().ue(1).u(1, 0).u(16, 0).u(16, 0).u(1, 0).u(16, 0).u(16, 0).payload()),
    (12, Bits().ue(1).ue(1).u(1, 0).u(1, 1).u(1, 0).u(16, 300).u(16, 25).ue(1).ue(0).ue(0).u(1, 0).payload()),
    (13, Bits().ue(0).payload()),
    (14, b''),
    (15, Bits().ue(3).payload()),
    (16, Bits().ue(1).ue(2).payload()),
    (17, Bits().ue(1).payload()),
    (18, Bits().ue(0).u(1, 1).u(1, 0).payload()),
    (137, bytes(24)),                                                   # reserved here, 24 bytes
    (300, bytes(range(20))),
]
marking_repetition = (7, Bits().u(1, 0).ue(1).u(1, 1).ue(1).ue(0).ue(2).ue(1).ue(0).payload())

# unit lists put in before the k-th picture's first slice (k = 0 before the first picture)
if scenario.startswith('every_type'):
    # ffmpeg refuses a buffering period of a set it never received: only trelis gets one.
    unknown_set = [(0, Bits().ue(5).payload())] if scenario.endswith('unknown_set') else []
    put = {0: [unit([(1, b'\xab')]), unit(every_type)],
           1: [unit([marking_repetition] + unknown_set + [(0, Bits().ue(0).payload())])],
           2: [unit(every_type[:6])]}
elif scenario == 'beyond':       put = {3: [unit([(6, Bits().ue(0).u(4, 0).payload()), (5, bytes(16))])[:-3] + b'\x80']}
elif scenario == 'no_trailing':  put = {3: [unit([(6, Bits().ue(0).u(4, 0).payload())], trailing=False)]}
elif scenario == 'short_uuid':   put = {3: [unit([(5, bytes(15))])]}
else: sys.exit('unknown scenario')

s = open(src, 'rb').read()
starts = [m.start() - 1 for m in re.finditer(b'\x00\x00\x01', s)]
units = [s[st + 4:(starts[k + 1] if k + 1 < len(starts) else len(s))] for k, st in enumerate(starts)]
result, picture = [], -1
for u in units:
    if u[0] & 31 in (1, 5) and (u[1] & 0x80):    # first_mb_in_slice 0: a new picture
        picture += 1
        result += put.get(picture, [])
    result.append(u)
with open(out, 'wb') as f:
    for u in result:
        if as_rtp:
            f.write(struct.pack('<II', 12 + len(u), 0xFFFFFFFF) + b'\x02\xd3' +
                    struct.pack('<HII', 0, 0, 0x12345678) + u)
        else:
            f.write(b'\x00\x00\x00\x01' + u)
EOF

python3 put_sei.py ibp.264 every.264 every_type || fail "put_sei.py"
[ "$(python3 sei_types.py every.264)" = "4 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 137 300" ] ||
  fail "the crafted stream does not hold every SEI type"
# ffmpeg agrees that the crafted units are well formed and change no picture.
ffmpeg_decode_cmp every.264 yuv420p ibp.rec.yuv
python3 put_sei.py ibp.264 every.264 every_type_unknown_set || fail "put_sei.py"
python3 put_sei.py ibp.264 every.rtp every_type_unknown_set rtp || fail "put_sei.py"
for t in "$TRELIS_S1" "$TRELIS_S2"; do
  expect_status 0 "$t" -i every.264 -o every.yuv
  cmp every.yuv ibp.rec.yuv || fail "$t: the SEI units changed the decoded pictures"
  [ "$(grep -c '^read_new_slice: Found NALU_TYPE_SEI' run.out)" -eq 4 ] || fail "$t: SEI units not read"
  grep -qxF "Warning: no active SPS, timing SEI cannot be parsed" run.err || fail "$t: no timing warning"
  [ "$(wc -l <run.err)" -eq 1 ] || { cat run.err >&2; fail "$t: unexpected messages"; }
  grep -qxF "Warning: buffering period SEI names sequence parameter set 5, which was not received, message ignored" run.out ||
    fail "$t: no warning for the unknown set"
  printf 'every.rtp\nevery.rtp.yuv\nnone.yuv\n0\n1\n0\n1\n' >every.cfg
  expect_status 0 "$t" every.cfg
  cmp every.rtp.yuv ibp.rec.yuv || fail "$t: the RTP file with SEI decodes differently"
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
  python3 put_sei.py ippp.264 bad.264 "$scenario" || fail "put_sei.py $scenario"
  expect_status 244 "$TRELIS_S1" -i bad.264 -o bad.yuv
  grep -qxF "$message" run.err || { cat run.err >&2; fail "$scenario: no '$message'"; }
  cmp bad.yuv <(head -c $((3 * frame)) ippp.rec.yuv) || fail "$scenario: the pictures before the SEI unit are not all written"
done
echo "SEI tests passed"
