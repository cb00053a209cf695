#!/bin/bash
# A whole intra run of brovan: the per-picture lines in their three forms (with bit counts
# that add up to the stream and PSNR values that match an independent measurement of source
# against reconstruction), identical output from two runs, the run over a source that ends
# early, a one-picture run, and a small picture store that writes pictures while coding.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 7 -c 420 -b 8 -s 21 >/dev/null || fail "clipgen"

# encode NAME SETTINGS...: an intra-only run of brovan (s1) with output NAME.264/NAME.rec.yuv.
encode() {
  local name=$1
  shift
  local args=(-d "$cfg" -p InputFile=clip.yuv -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth=$w -p SourceHeight=$h -p IntraPeriod=1)
  for s in "$@"; do args+=(-p "$s"); done
  run_status "$BROVAN_S1" "${args[@]}"
}

# check_lines LOG STREAM RECON VERBOSE FRAMESKIP: every picture line has its exact format (the
# time columns are re-printed from their own values), the frame numbers follow the source
# frames coded, the bits add up to the stream, and the PSNR columns are those of the source
# against the reconstruction.
check_lines() {
  python3 - "$@" <<'EOF' || fail "picture lines of $1"
import math, os, re, sys
log, stream, recon, verbose, skip = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
w, h = 176, 144
fsize = w * h * 3 // 2
text = open(log, 'rb').read().decode('latin-1')
short = {'(IDR)': '%04d(IDR)%8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s',
         '(I)': '%04d(I)  %8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s'}
long_ = {'(IDR)': '%04d(IDR)%8d %1d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d   %2d %2d  %d',
         '(I)': '%04d(I)  %8d %1d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d   %2d %2d  %d'}
lines = [l for l in text.split('\n') if re.match(r'^\d{4}\(', l)]
nvb = [l for l in lines if '(NVB)' in l]
pics = [l for l in lines if '(NVB)' not in l]
if verbose == 0:
    assert not lines, lines
    done = re.findall(r'Completed Encoding Frame (\d{5})\.\r', text)
    assert len(done) == 3 and [int(d) for d in done] == [0, skip + 1, 2 * skip + 2], done
    sys.exit(0)
assert len(nvb) == 1 and nvb[0] == '%04d(NVB)%8d ' % (0, int(nvb[0].split()[1])), nvb
total = int(nvb[0].split()[1])
src = open('clip.yuv', 'rb').read()
rec = open(recon, 'rb').read()
assert len(pics) == 3, pics
def psnr(a, b):
    sse = sum((x - y) ** 2 for x, y in zip(a, b))
    return 10 * math.log10(255 * 255 * len(a) / max(sse, 1))
for k, line in enumerate(pics):
    f = line.split()
    kind = re.match(r'^\d{4}(\([A-Z]+\))', line).group(1)
    assert kind == ('(IDR)' if k == 0 else '(I)'), line
    frame = int(line[:4])
    assert frame == k * (skip + 1), line
    if verbose == 1:
        vals = (frame, int(f[1]), int(f[2]), float(f[3]), float(f[4]), float(f[5]), int(f[6]), int(f[7]), f[8])
        assert line == short[kind] % vals, (line, short[kind] % vals)
        qp, ys = vals[2], vals[3:6]
    else:
        vals = (frame, int(f[1]), int(f[2]), int(f[3]), float(f[4]), float(f[5]), float(f[6]), int(f[7]),
                int(f[8]), f[9], int(f[10]), int(f[11]), int(f[12]), int(f[13]))
        assert line == long_[kind] % vals, (line, long_[kind] % vals)
        assert vals[2] == 0 and vals[10] == 99 and vals[13] == 0, line  # WP 0, all intra, RD pass 0
        qp, ys = vals[3], vals[4:7]
    assert qp == 28 and vals[-1 if verbose == 1 else 9] == 'FRM', line
    total += vals[1]
    s = src[frame * fsize:(frame + 1) * fsize]
    r = rec[k * fsize:(k + 1) * fsize]
    planes = [(0, w * h), (w * h, w * h * 5 // 4), (w * h * 5 // 4, fsize)]
    for (a, b), shown in zip(planes, ys):
        want = psnr(s[a:b], r[a:b])
        assert abs(want - shown) < 0.0015, (line, want, shown)
assert total == 8 * os.path.getsize(stream), (total, os.path.getsize(stream))
EOF
}

# Lines, short and long form and the progress message alone; FrameSkip 1 codes source frames
# 0, 2 and 4.
for v in 1 2 0; do
  encode "v$v" Verbose=$v FramesToBeEncoded=3 FrameSkip=1 QPISlice=28
  [ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "Verbose $v: status $STATUS"; }
  check_lines run.out "v$v.264" "v$v.rec.yuv" $v 1
  grep -q "^Exit Orvel 9 (FRExt) encoder ver 9.5 $" run.out || fail "Verbose $v: no closing line"
  ffmpeg_decode_cmp "v$v.264" yuv420p "v$v.rec.yuv"
done
cmp v1.264 v2.264 && cmp v1.264 v0.264 || fail "the Verbose setting changed the stream"

# Two runs write identical output, and identical lines once the time columns are masked.
mask() { sed -E 's/^([0-9]{4}\([A-Z]+\) *[0-9]+ +[0-9]+ +[0-9.]+ +[0-9.]+ +[0-9.]+) +[0-9]+ +[0-9]+ /\1 T T /' "$1" |
         grep -v "encoding time\|Total ME time"; }
mkdir one two
for d in one two; do
  (cd $d && cp ../clip.yuv . && encode run QPISlice=30 FramesToBeEncoded=4 RDOptimization=1 &&
   [ "$STATUS" -eq 0 ] && mask run.out >lines.txt) || fail "run in $d"
done
cmp one/run.264 two/run.264 || fail "two runs wrote different streams"
cmp one/run.rec.yuv two/run.rec.yuv || fail "two runs wrote different reconstructions"
cmp one/lines.txt two/lines.txt || fail "two runs printed different lines"
cmp one/leakybucketparam.cfg two/leakybucketparam.cfg || fail "two runs wrote different leaky-bucket parameters"

# A source of 7 frames for a run of 9: the run ends with status 255 after closing the sequence,
# with a complete stream of the 7 pictures, the reconstruction, the final report and its files.
mkdir short
(
  cd short
  cp ../clip.yuv .
  encode short FramesToBeEncoded=9 QPISlice=32
  [ "$STATUS" -eq 255 ] || { cat run.err >&2; fail "short source: status $STATUS"; }
  grep -q "ReadOneFrame: cannot read 25344 bytes from input file clip.yuv, unexpected EOF?, exiting" run.err ||
    fail "short source: no end-of-input message"
  grep -q "^Exit Orvel 9 (FRExt) encoder ver 9.5 $" run.out || fail "short source: no final report"
  [ "$(grep -c '^000[0-9](I' run.out)" -eq 7 ] || fail "short source: not 7 picture lines"
  for f in stats.dat log.dat data.txt leakybucketparam.cfg; do [ -s $f ] || fail "short source: no $f"; done
  [ "$(stat -c %s short.rec.yuv)" -eq $((7 * w * h * 3 / 2)) ] || fail "short source: reconstruction size"
  ffmpeg_decode_cmp short.264 yuv420p short.rec.yuv
  expect_status 0 "$TRELIS_S1" -i short.264 -o short.t.yuv
  cmp short.t.yuv short.rec.yuv || fail "short source: trelis output differs"
) || exit 1

# One picture: the parameter sets and one IDR picture.
encode one FramesToBeEncoded=1
[ "$STATUS" -eq 0 ] || fail "one picture: status $STATUS"
python3 - one.264 <<'EOF' || fail "one picture: NAL units"
import sys
d = open(sys.argv[1], 'rb').read()
types = [d[i + 4] & 31 for i in range(len(d) - 4) if d[i:i + 4] == b'\0\0\0\1']
assert types == [7, 8, 5], types
EOF
ffmpeg_decode_cmp one.264 yuv420p one.rec.yuv

# Level 1 holds 4 QCIF frames: with 7 pictures and one reference frame, pictures leave the
# store while later ones are coded, still in output order; with IDR pictures every picture
# empties the store.
for extra in "IDRIntraEnable=0" "IDRIntraEnable=1"; do
  encode level1 LevelIDC=10 NumberReferenceFrames=1 FramesToBeEncoded=7 QPISlice=34 "$extra"
  [ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "level 1 ($extra): status $STATUS"; }
  ffmpeg_decode_cmp level1.264 yuv420p level1.rec.yuv
  [ "$(stat -c %s level1.rec.yuv)" -eq $((7 * w * h * 3 / 2)) ] || fail "level 1 ($extra): reconstruction size"
done

# SP anchors follow the I picture (brovan_sp.sh shows their decoding).
encode ipsp IntraPeriod=0 FramesToBeEncoded=3 ProfileIDC=88 SPPicturePeriodicity=1
[ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "ISP: status $STATUS"; }
[ "$(grep -c '^000[12](SP)' run.out)" -eq 2 ] || fail "ISP: picture lines $(grep '^000' run.out)"

# A second intra GOP of 2 anchors after 3: source frames 3 and 4 follow, the first of them an
# IDR picture that starts the order counts again.
encode igop FramesToBeEncoded=3 NumberOfFrameInSecondIGOP=2 QPISlice=30
[ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "second intra GOP: status $STATUS"; }
[ "$(grep -v NVB run.out | grep -o '^000[0-9]([A-Z]*)' | tr '\n' ' ')" = "0000(IDR) 0001(I) 0002(I) 0003(IDR) 0004(I) " ] ||
  fail "second intra GOP: picture lines $(grep '^000' run.out)"
[ "$(stat -c %s igop.rec.yuv)" -eq $((5 * w * h * 3 / 2)) ] || fail "second intra GOP: reconstruction size"
ffmpeg_decode_cmp igop.264 yuv420p igop.rec.yuv

# frame_num wraps (MaxFrameNum 16) under 18 reference pictures: the window of 16 reference
# frames has let the oldest go before its frame_num comes round again.
"$CLIPGEN" -o clip18.yuv -w $w -h $h -n 18 -c 420 -b 8 -s 4 >/dev/null || fail "clipgen"
run_status "$BROVAN_S1" -d "$cfg" -p InputFile=clip18.yuv -p OutputFile=wrap.264 -p ReconFile=wrap.rec.yuv \
  -p SourceWidth=$w -p SourceHeight=$h -p IntraPeriod=1 -p FramesToBeEncoded=18 -p Log2MaxFrameNum=4 \
  -p NumberReferenceFrames=16 -p LevelIDC=30 -p RDOptimization=0 -p QPISlice=36
[ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "frame_num wrap: status $STATUS"; }
ffmpeg_decode_cmp wrap.264 yuv420p wrap.rec.yuv
