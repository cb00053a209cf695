#!/bin/bash
# The 4:4:4 coding modes, in the own round trip (no other decoder reads them):
# - profile 166, the two colour planes coded as extra luma-like planes with intra modes of their
#   own: intra 4x4, 8x8, 16x16, I_PCM, P and B pictures with every partition, CAVLC and CABAC,
#   the 8x8 transform, scaling matrices, lossless coding, 9 to 12 bits, RGB input, field pairs
#   and adaptive frame/field pictures, slices, rate control, weighted prediction, the RD picture
#   decision;
# - profile 144 with the residue colour transform: intra and inter, CAVLC and CABAC, the 8x8
#   transform, lossless coding, field pairs.
# Every case runs in both builds. Each stream decodes in the trelis of its own build to exactly
# brovan's reconstruction, lossless reconstructions are the source itself, every picture's PSNR
# line is the PSNR of the reconstruction against the source, and the profile-166 runs really use
# the modes named (brovan's mode counts) and code both extra planes. In profile 166 the one-mode
# build (one intra mode per block for all three planes) writes other streams than build s1, and
# each build's trelis misreads the other build's streams: it stops with a syntax error or writes
# pictures that are not the reconstruction, never crashes. Outside profile 166 (the residue
# colour transform of profile 144) the two builds write the same streams.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
# QCIF where the mode counts are checked, 96x80 elsewhere.
"$CLIPGEN" -o q8.yuv -w 176 -h 144 -n 3 -c 444 -b 8 -s 3 >/dev/null || fail "clipgen"
"$CLIPGEN" -o s8.yuv -w 96 -h 80 -n 4 -c 444 -b 8 -s 3 >/dev/null || fail "clipgen"
"$CLIPGEN" -o s9.yuv -w 96 -h 80 -n 2 -c 444 -b 9 -s 7 >/dev/null || fail "clipgen"
"$CLIPGEN" -o s10.yuv -w 96 -h 80 -n 2 -c 444 -b 10 -s 3 >/dev/null || fail "clipgen"
"$CLIPGEN" -o s12.yuv -w 96 -h 80 -n 2 -c 444 -b 12 -s 5 >/dev/null || fail "clipgen"
"$CLIPGEN" -o srgb.yuv -w 96 -h 80 -n 3 -c 444 -b 8 --rgb -s 3 >/dev/null || fail "clipgen"
# A fade (for weighted prediction: the extra planes take the luma weights).
python3 -c "
d = open('s8.yuv', 'rb').read(); n = 96 * 80 * 3
open('fade.yuv', 'wb').write(b''.join(bytes(min(255, int(b * (1 - 0.15 * k)) + 10 * k) for b in d[k * n:(k + 1) * n]) for k in range(4)))
" || fail "fade"
qmatrix="QmatrixFile=$SOURCE_DIR/tests/unit/fixtures/qmatrix/all_lists.cfg"
for i in 0 1 2 3 4 5 6 7; do qmatrix+=" ScalingListPresentFlag$i=$((i % 3 + 1))"; done

p166="ProfileIDC=166 LevelIDC=30"
rct="ProfileIDC=144 LevelIDC=30 ResidueTransformFlag=1"
lossless="QPPrimeYZeroTransformBypassFlag=1 QPISlice=0 QPPSlice=0 QPBSlice=0"
intra="IntraPeriod=1 FramesToBeEncoded=2"
ipp="IntraPeriod=0 FramesToBeEncoded=2"
ibp="IntraPeriod=0 FramesToBeEncoded=2 NumberBFrames=1 FrameSkip=1"
# name | source | bit depth | checks (L lossless, I/P/B the mode counts) | settings
cases=(
  "i_cavlc|q8|8|I|$p166 IntraPeriod=1 FramesToBeEncoded=1 Transform8x8Mode=1"
  "i_cabac|s8|8|-|$p166 $intra Transform8x8Mode=1 SymbolMode=1"
  "i_rd0_8x8|s8|8|-|$p166 $intra Transform8x8Mode=2 RDOptimization=0 SymbolMode=1"
  "i_pcm|s8|8|-|$p166 $intra EnableIPCM=1 QPISlice=0"
  "p_cavlc|q8|8|P|$p166 $ipp Transform8x8Mode=1"
  "p_cabac|s8|8|-|$p166 $ipp Transform8x8Mode=1 SymbolMode=1"
  "p_rd0|s8|8|-|$p166 $ipp Transform8x8Mode=2 RDOptimization=0"
  "p_rd0_cabac|s8|8|-|$p166 $ipp Transform8x8Mode=1 RDOptimization=0 SymbolMode=1"
  "b_cabac|q8|8|B|$p166 $ibp Transform8x8Mode=1 SymbolMode=1"
  "b_cavlc|s8|8|-|$p166 $ibp Transform8x8Mode=1 DirectModeType=1"
  "b_rd0_cabac|s8|8|-|$p166 $ibp RDOptimization=0 SymbolMode=1 Transform8x8Mode=2"
  "weighted|fade|8|-|$p166 IntraPeriod=0 FramesToBeEncoded=3 WeightedPrediction=1 SymbolMode=1"
  "weighted_b|fade|8|-|$p166 $ibp WeightedPrediction=1 WeightedBiprediction=1"
  "rd_picture|s8|8|-|$p166 $ipp RDPictureDecision=1 RDPictureIntra=1"
  "matrices|s8|8|-|$p166 $ipp Transform8x8Mode=1 ScalingMatrixPresentFlag=3 $qmatrix"
  "slices_cabac|s8|8|-|$p166 $ipp SymbolMode=1 SliceMode=1 SliceArgument=7"
  "rate_control|s8|8|-|$p166 IntraPeriod=0 FramesToBeEncoded=4 RateControlEnable=1 Bitrate=150000 BasicUnit=1 SymbolMode=1 RDOptimization=0"
  "rate_control_cavlc|s8|8|-|$p166 $ipp RateControlEnable=1 Bitrate=150000 BasicUnit=1 Transform8x8Mode=1"
  "lossless_cavlc|s8|8|L|$p166 $ibp Transform8x8Mode=1 $lossless"
  "lossless_cabac|s8|8|L|$p166 $ipp Transform8x8Mode=1 SymbolMode=1 $lossless"
  "depth9|s9|9|-|$p166 $ipp BitDepthLuma=9 BitDepthChroma=9"
  "depth10|s10|10|-|$p166 $ipp Transform8x8Mode=1 BitDepthLuma=10 BitDepthChroma=10 SymbolMode=1"
  "depth12|s12|12|-|$p166 $ipp BitDepthLuma=12 BitDepthChroma=12 QPISlice=10 QPPSlice=10"
  "depth10_lossless|s10|10|L|$p166 $ipp BitDepthLuma=10 BitDepthChroma=10 QPPrimeYZeroTransformBypassFlag=1 QPISlice=-12 QPPSlice=-12"
  "rgb|srgb|8|-|$p166 $ipp RGBInput=1 SymbolMode=1"
  "fields|s8|8|-|$p166 $ibp PicInterlace=1 Transform8x8Mode=1"
  "constrained_intra|s8|8|-|$p166 $ipp UseConstrainedIntraPred=1 Transform8x8Mode=1 RDOptimization=0 SymbolMode=1"
  "skip_intra|s8|8|-|$p166 $ipp SkipIntraInInterSlices=1 Transform8x8Mode=1"
  "rounding_disabled|s8|8|-|$p166 $ibp AdaptiveRounding=1 RDOptimization=0 IntraDisableInterOnly=1 Intra4x4ParDisable=1 Intra16x16PlaneDisable=1"
  "fields_adaptive|s8|8|-|$p166 $ipp PicInterlace=2 SymbolMode=1"
  "rct_i_cavlc|s8|8|-|$rct $intra Transform8x8Mode=1"
  "rct_i_cabac|s8|8|-|$rct $intra Transform8x8Mode=1 SymbolMode=1"
  "rct_p_cavlc|s8|8|-|$rct $ibp Transform8x8Mode=1"
  "rct_p_cabac|s8|8|-|$rct $ipp Transform8x8Mode=2 SymbolMode=1"
  "rct_rd0|s8|8|-|$rct $ipp RDOptimization=0 SymbolMode=1 Transform8x8Mode=1"
  "rct_lossless|s8|8|L|$rct $ipp Transform8x8Mode=1 $lossless"
  "rct_rgb_fields|srgb|8|-|$rct $ipp RGBInput=1 PicInterlace=1"
  "rct_weighted|fade|8|-|$rct IntraPeriod=0 FramesToBeEncoded=3 WeightedPrediction=1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r case_name src depth checks settings <<<"$c"
  if [[ $src == q* ]]; then w=176 h=144; else w=96 h=80; fi
  for build in s1 s2_one_mode; do
  name=$case_name.$build
  rm -f stats.dat
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$w -p SourceHeight=$h -p YUVFormat=3)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BUILD_DIR/$build/brovan" "${args[@]}"
  cp run.out "$name.log"
  expect_status 0 "$BUILD_DIR/$build/trelis" -i "$name.264" -o "$name.dec.yuv"
  cmp "$name.dec.yuv" "$name.rec.yuv" || fail "$name: trelis ($build) differs from the reconstruction"
  if [[ $settings != *ResidueTransformFlag* ]]; then
    grep -q "Coeffs. ADDLUMA1" stats.dat || fail "$name: no extra-plane rows in stats.dat"
  fi
  python3 - "$name" "$src.yuv" "$depth" "$checks" $((w * h)) <<'EOF' || fail "$name: checks"
import math, re, sys
name, src_path, depth, checks, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
log = open(name + '.log', encoding='latin-1').read()
bps = 2 if depth > 8 else 1
frame = 3 * size * bps
src, rec = open(src_path, 'rb').read(), open(name + '.rec.yuv', 'rb').read()
def samples(b):
    return list(b) if bps == 1 else [b[i] | b[i + 1] << 8 for i in range(0, len(b), 2)]
def psnr(a, b):
    sse = sum((x - y) ** 2 for x, y in zip(a, b))
    m = (1 << depth) - 1
    return 10 * math.log10(m * m * len(a) / max(sse, 1))
lines = [l for l in log.split('\n') if re.match(r'^\d{4}\((IDR|I|P|B)\)', l)]
assert lines and len(rec) == len(lines) * frame, (len(lines), len(rec))
if 'L' in checks:
    assert rec == src[:len(rec)], 'the lossless reconstruction is not the source'
if 'rgb' not in name:   # planes of RGB input are read and written in their own order
    for l in lines:
        f = l.split()
        k = int(l[:4])       # every source frame is coded: display order is the frame number
        s, r = src[k * frame:(k + 1) * frame], rec[k * frame:(k + 1) * frame]
        for p in range(3):
            want = psnr(samples(s[p * size * bps:(p + 1) * size * bps]), samples(r[p * size * bps:(p + 1) * size * bps]))
            assert abs(want - float(f[3 + p])) < 0.0015, (l, p, want)
stats = open('stats.dat', encoding='latin-1').read()
def used(table, label):
    part = stats.split(table)[1]
    m = re.search(re.escape(label) + r'\s*\|\s*(\d+)', part)
    return int(m.group(1))
if 'I' in checks:
    for label in ('intra 4x4', 'intra 8x8', 'intra 16x16'):
        assert used('Intra              |', label) > 0, label
for kind, table in (('P', 'Inter              |'), ('B', 'B frame            |')):
    if kind in checks:
        for label in ('(16x16)', '(16x8)', '(8x16)', '(8x8)'):
            assert used(table, label) > 0, (kind, label)
if 'ResidueTransformFlag' not in log:
    for row in ('Coeffs. ADDLUMA1', 'Coeffs. ADDLUMA2'):
        assert float(re.search(re.escape(row) + r'\s*\|\s*([\d.]+)', stats).group(1)) > 0, row
EOF
  done
  one=$case_name.s1 two=$case_name.s2_one_mode
  if [[ $settings == *ResidueTransformFlag* ]]; then
    # Outside profile 166 the builds write and read the same streams.
    cmp "$one.264" "$two.264" || fail "$case_name: the two brovan builds write different streams"
    expect_status 0 "$TRELIS_S2" -i "$one.264" -o "$one.dec2.yuv"
    cmp "$one.dec2.yuv" "$one.rec.yuv" || fail "$case_name: trelis (s2_one_mode) differs on the s1 stream"
    continue
  fi
  # Every stream here has intra macroblocks, whose syntax differs between the builds.
  ! cmp -s "$one.264" "$two.264" || fail "$case_name: the one-mode build wrote the s1 stream"
  # Each build's trelis misreads the other's stream: a syntax error, or pictures that are not the
  # reconstruction; never a crash, a hang or a sanitizer report.
  for pair in "$TRELIS_S1 $two" "$TRELIS_S2 $one"; do
    read -r bin other <<<"$pair"
    set +e
    timeout 60 "$bin" -i "$other.264" -o "$other.cross.yuv" >run.out 2>run.err
    status=$?
    set -e
    if ! fuzz_status_acceptable $status || grep -q -E "Sanitizer|runtime error" run.err; then
      cat run.err >&2
      fail "$case_name: $bin on $other.264 ended with status $status"
    fi
    if [ $status -eq 0 ] && cmp -s "$other.cross.yuv" "$other.rec.yuv"; then
      fail "$case_name: $bin decoded the other build's stream $other.264 as if it were its own"
    fi
  done
done

# The builds differ only in intra 4x4, 8x8 and 16x16 macroblocks: a profile-166 stream of I_PCM
# and inter macroblocks alone (noise coded at QP 0, then repeated) is one stream for both, and
# both trelis builds decode it to the reconstruction.
python3 -c "
import random
random.seed(5)
frame = bytes(random.randrange(256) for _ in range(48 * 32 * 3))
open('noise.yuv', 'wb').write(frame * 3)
" || fail "noise"
for build in s1 s2_one_mode; do
  rm -f stats.dat
  expect_status 0 "$BUILD_DIR/$build/brovan" -d "$cfg" -p InputFile=noise.yuv -p OutputFile=pcm.$build.264 \
    -p ReconFile=pcm.$build.rec.yuv -p SourceWidth=48 -p SourceHeight=32 -p YUVFormat=3 $(printf -- '-p %s ' $p166) \
    -p FramesToBeEncoded=3 -p IntraPeriod=0 -p EnableIPCM=1 -p QPISlice=0 -p QPPSlice=40
  grep -q "^ Mode    intra IPCM   |  *6 " stats.dat || fail "pcm: the I picture is not all I_PCM"
done
cmp pcm.s1.264 pcm.s2_one_mode.264 || fail "pcm: the builds write different streams without intra modes"
trelis_decode_cmp pcm.s1.264 pcm.s1.rec.yuv

# Refused combinations: the residue colour transform and SP pictures with the extra planes,
# profile 166 outside 4:4:4.
while IFS='|' read -r settings status message; do
  args=(-d "$cfg" -p InputFile=s8.yuv -p OutputFile=refused.264 -p ReconFile=refused.rec.yuv
        -p SourceWidth=96 -p SourceHeight=80 -p FramesToBeEncoded=2 -p LevelIDC=30)
  for s in $settings; do args+=(-p "$s"); done
  for bin in "$BROVAN_S1" "$BROVAN_S2"; do
    expect_status "$status" "$bin" "${args[@]}"
    grep -qF "$message" run.out run.err || { cat run.out run.err >&2; fail "$settings: message"; }
  done
done <<'LIST'
ProfileIDC=166 YUVFormat=3 ResidueTransformFlag=1|244|The residue colour transform cannot be combined with ProfileIDC 166 (extra colour planes).
ProfileIDC=166 YUVFormat=1|244|ProfileIDC 166 (extra colour planes) needs YUVFormat 3 (4:4:4).
ProfileIDC=166 YUVFormat=3 SPPicturePeriodicity=1|244|SP pictures cannot be coded with ProfileIDC 166 (extra colour planes).
LIST

# A profile-166 stream whose sequence parameter set is made to claim the residue colour
# transform, and one claiming 4:2:0, are refused at activation, before any picture.
for patch in rct chroma420; do
  python3 - i_cavlc.s1.264 "$patch.264" "$patch" <<'EOF' || fail "SPS patch"
import os, sys
sys.path.insert(0, os.path.join(os.environ['SOURCE_DIR'], 'tests', 'e2e', 'fixtures'))
from nal_units import annexb_units, rbsp, nal_unit
units = annexb_units(open(sys.argv[1], 'rb').read())
out = bytearray()
for u in units:
    if u[0] & 31 == 7:
        bits = ''.join(format(b, '08b') for b in rbsp(u))
        # profile_idc 166, flags, level, seq_parameter_set_id ue(0), chroma_format_idc ue(3),
        # residue_transform_flag 0
        assert bits[:8] == format(166, '08b') and bits[24:31] == '1' + '00100' + '0', bits[:40]
        if sys.argv[3] == 'rct':
            bits = bits[:30] + '1' + bits[31:]
        else:   # chroma_format_idc ue(1) in place of ue(3) and its flag
            bits = bits[:25] + '010' + bits[31:]
        bits = bits.rstrip('0')[:-1]          # the RBSP trailing bits, made again
        bits += '1' + '0' * (-(len(bits) + 1) % 8)
        u = nal_unit(u[0], bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))
    out += b'\0\0\0\1' + u
open(sys.argv[2], 'wb').write(out)
EOF
  for bin in "$TRELIS_S2" "$TRELIS_S1"; do
    expect_status 244 "$bin" -i "$patch.264" -o "$patch.yuv"
    [ ! -s "$patch.yuv" ] || fail "$patch: pictures were decoded"
  done
  cp run.err "$patch.err"
done
grep -qF "Sequence parameter set 0: unsupported residue colour transform in profile 166" rct.err || fail "rct: message"
grep -qF "unsupported profile 166 with a chroma format other than 4:4:4" chroma420.err || fail "chroma420: message"

echo "4:4:4 extra planes and residue colour transform round trips are exact"
