#!/bin/bash
# P and B pictures decided by brovan's mode decision (all three decision styles and their
# options) decode in ffmpeg and in trelis to exactly brovan's reconstruction; and on synthetic
# content with known motion the decision takes the modes that motion calls for, as ffmpeg's
# macroblock-type map of the stream shows: static content is skipped, a translated picture
# is predicted by whole 16x16 macroblocks, and a picture half-way between two references is
# predicted from both (bi-prediction or direct).
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
w=176 h=144

"$CLIPGEN" -o clip.yuv -w $w -h $h -n 7 -c 420 -b 8 -s 7 >/dev/null || fail "clipgen"

# Synthetic sequences of 5 frames: a texture that stands still, that moves by whole samples,
# and that moves by quarter samples' worth of a smooth pattern.
python3 - <<'PY' || fail "synthetic clips"
import math, random
W, H = 176, 144
r = random.Random(3)
tex = [[r.randrange(30, 226) for _ in range(W + 64)] for _ in range(H + 64)]
# Smooth the noise a little so that sub-sample positions stay well predicted.
sm = [[(tex[y][x] * 2 + tex[y][x + 1] + tex[y + 1][x]) // 4 for x in range(W + 63)] for y in range(H + 63)]
def frame(dx, dy):
    y_plane = bytes(sm[y + 32 + dy][x + 32 + dx] for y in range(H) for x in range(W))
    c = bytes(128 + ((x // 4 + y // 4) % 3) * 8 for y in range(H // 2) for x in range(W // 2))
    return y_plane + c + c
with open("static.yuv", "wb") as f:
    for k in range(5):
        f.write(frame(0, 0))
with open("pan.yuv", "wb") as f:
    for k in range(5):
        f.write(frame(3 * k, -2 * k))
PY

# mb_types STREAM: the macroblock-type map of every picture ffmpeg decodes, one line per
# picture: its type, a colon, then one two-character code per macroblock.
mb_types() {
  ffmpeg -nostdin -v debug -threads 1 -debug mb_type -i "$1" -f null - 2>&1 | python3 -c "
import sys, re
# Stream probing decodes the first pictures in a context of its own: keep the context that
# decodes last.
pics = {}
last = None
for line in sys.stdin:
    m = re.match(r'\[h264 @ ([^]]*)\] New frame, type: (\w)', line)
    if m:
        last = m.group(1)
        pics.setdefault(last, []).append([m.group(2), ''])
        continue
    m = re.match(r'\[h264 @ ([^]]*)\] ((?:.{3})+)$', line.rstrip('\n'))
    if m and m.group(1) in pics and re.fullmatch(r'(?:[PAiIdDgGS><X ][ +\-|=][ =])+', m.group(2)):
        pics[m.group(1)][-1][1] += ''.join(m.group(2)[i:i + 2] for i in range(0, len(m.group(2)), 3))
for t, codes in pics.get(last, []):
    print(t + ':' + codes)
"
}

# code NAME SOURCE SETTINGS...: codes, checks the round trip through ffmpeg and trelis.
code() {
  local name=$1 src=$2
  shift 2
  local args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth=$w -p SourceHeight=$h)
  for s in "$@"; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.t1.yuv"
  cmp "$name.t1.yuv" "$name.rec.yuv" || fail "$name: trelis output differs from the reconstruction"
}

# name | source | settings
cases=(
  "p_rd0|clip|FramesToBeEncoded=4 RDOptimization=0"
  "p_rd1|clip|FramesToBeEncoded=4 RDOptimization=1"
  "p_rd2|clip|FramesToBeEncoded=4 RDOptimization=2"
  "p_rd2_fast|clip|FramesToBeEncoded=4 RDOptimization=2 EarlySkipEnable=1 SelectiveIntraEnable=1"
  # Without the 16x16 stage the skip candidate finds its own vector.
  "p_rd2_no_16x16|clip|FramesToBeEncoded=4 RDOptimization=2 InterSearch16x16=0 QPPSlice=47"
  "p_refs3_q20|clip|FramesToBeEncoded=5 NumberReferenceFrames=3 QPISlice=20 QPPSlice=20"
  "p_q44_intra_skip|clip|FramesToBeEncoded=3 QPISlice=44 QPPSlice=44 SkipIntraInInterSlices=1"
  "p_t8_mode1|clip|FramesToBeEncoded=3 ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1"
  "p_t8_mode2_rd0|clip|FramesToBeEncoded=3 ProfileIDC=100 LevelIDC=30 Transform8x8Mode=2 RDOptimization=0"
  "p_rounding|clip|FramesToBeEncoded=3 AdaptiveRounding=1 AdaptRndChroma=1"
  "p_slices|clip|FramesToBeEncoded=3 SliceMode=1 SliceArgument=20"
  "b_rd0|clip|FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 RDOptimization=0"
  "b_rd1|clip|FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 RDOptimization=1"
  "b_rd2_fast|clip|FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 RDOptimization=2 EarlySkipEnable=1 SelectiveIntraEnable=1"
  "b_bipred_me|clip|FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 BiPredMotionEstimation=1"
  "b_temporal_t8|clip|FramesToBeEncoded=3 NumberBFrames=2 FrameSkip=2 DirectModeType=0 ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1"
  "b_spatial_t8_rd0|clip|FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 DirectModeType=1 ProfileIDC=100 LevelIDC=30 Transform8x8Mode=1 RDOptimization=0"
  # The 16x16 bi-predictive pair kept by the fast RD stage survives the 16x8 and 8x16 searches.
  "b_rd2_bipred_me_refs2|clip|FramesToBeEncoded=3 NumberBFrames=2 FrameSkip=2 RDOptimization=2 BiPredMotionEstimation=1 NumberReferenceFrames=2"
  "b_no_bskip_rdo|clip|FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 DisableBSkipRDO=1"
  "cabac_p_rd0|clip|FramesToBeEncoded=3 SymbolMode=1 RDOptimization=0"
  "cabac_p_rd2_fast|clip|FramesToBeEncoded=3 SymbolMode=1 RDOptimization=2 EarlySkipEnable=1 SelectiveIntraEnable=1"
  "cabac_b_bipred_me|clip|FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 SymbolMode=1 BiPredMotionEstimation=1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name src settings <<<"$c"
  # shellcheck disable=SC2086
  code "$name" "$src" $settings
  rm -f "$name".*.yuv
done

# Static content: the P pictures are skipped, in each decision style. Only the first P picture
# may code some of the intra picture's quantisation error where that pays; the next one is
# skipped whole.
for rd in 0 1 2; do
  code "static_rd$rd" static FramesToBeEncoded=3 RDOptimization=$rd QPISlice=24 QPPSlice=24
  mb_types "static_rd$rd.264" >types.txt
  [ "$(grep -c '^P:' types.txt)" -eq 2 ] || { cat types.txt >&2; fail "static_rd$rd: not two P pictures"; }
  grep '^P:' types.txt | python3 -c "
import sys
for n, line in enumerate(sys.stdin):
    codes = line.rstrip('\n')[2:]
    cells = [codes[i:i + 2] for i in range(0, len(codes), 2)]
    assert len(cells) == 99, len(cells)
    skipped = [c for c in cells if c[0] == 'S']
    need = 99 if n == 1 else 80
    assert len(skipped) >= need, 'skipped: %d' % len(skipped)
" || { cat types.txt >&2; fail "static_rd$rd: P macroblocks that are not skipped"; }
done

# A pan by whole samples (3 right, 2 up per picture): inside the picture the P macroblocks are
# predicted as whole 16x16 blocks (or skipped, where the predicted vector is the motion), and
# the P pictures cost a small part of the intra picture (a wrong vector on this noisy texture
# would cost about as much as intra coding).
for rd in 0 1; do
  code "pan_rd$rd" pan FramesToBeEncoded=3 RDOptimization=$rd QPISlice=24 QPPSlice=24
  mb_types "pan_rd$rd.264" >types.txt
  grep '^P:' types.txt | python3 -c "
import sys
for line in sys.stdin:
    codes = line.rstrip('\n')[2:]
    cells = [codes[i:i + 2] for i in range(0, len(codes), 2)]
    # Inner macroblocks: away from the edges the reference does not cover.
    inner = [cells[r * 11 + c] for r in range(1, 8) for c in range(1, 10)]
    whole = [c for c in inner if c in ('> ', 'S ')]
    assert len(whole) >= 0.9 * len(inner), '%d of %d' % (len(whole), len(inner))
" || { cat types.txt >&2; fail "pan_rd$rd: the pan is not predicted by whole macroblocks"; }
  python3 - "pan_rd$rd.264" <<'PY' || fail "pan_rd$rd: P pictures are not cheap"
import sys
d = open(sys.argv[1], 'rb').read()
starts = [i for i in range(len(d) - 4) if d[i:i + 4] == b'\0\0\0\1']
sizes = {}
for k, s in enumerate(starts):
    end = starts[k + 1] if k + 1 < len(starts) else len(d)
    t = d[s + 4] & 31
    sizes.setdefault(t, []).append(end - s)
idr = sizes[5][0]
for p in sizes[1]:
    assert p * 4 < idr, (p, idr)
PY
done

# Linear motion with a B picture in the middle: most of the B picture is predicted from both
# references (bi-predicted or direct).
for rd in 0 1 2; do
  code "mid_rd$rd" pan FramesToBeEncoded=3 NumberBFrames=1 FrameSkip=1 RDOptimization=$rd QPISlice=24 QPPSlice=24 QPBSlice=26
  mb_types "mid_rd$rd.264" >types.txt
  [ "$(grep -c '^B:' types.txt)" -eq 2 ] || { cat types.txt >&2; fail "mid_rd$rd: not two B pictures"; }
  grep '^B:' types.txt | python3 -c "
import sys
for line in sys.stdin:
    codes = line.rstrip('\n')[2:]
    cells = [codes[i:i + 2] for i in range(0, len(codes), 2)]
    inner = [cells[r * 11 + c] for r in range(1, 8) for c in range(1, 10)]
    both = [c for c in inner if c[0] in 'XdD']
    assert len(both) >= 0.6 * len(inner), '%d of %d' % (len(both), len(inner))
" || { cat types.txt >&2; fail "mid_rd$rd: the B picture is not predicted from both references"; }
done
