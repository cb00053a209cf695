# The clip generator: deterministic, sized as asked for every chroma format and bit depth, and
# readable by the oracles (a lossless x264 stream of it decodes in ffmpeg back to the clip).
source "$(dirname "$0")/lib.sh"
make_workdir

size_of() { stat -c %s "$1"; }

# format bits width height frames -> expected bytes
check_size() {
  local fmt=$1 bits=$2 w=$3 h=$4 n=$5 extra=${6:-}
  "$CLIPGEN" -o clip.yuv -w "$w" -h "$h" -n "$n" -c "$fmt" -b "$bits" $extra
  local bps=1 cw=$w ch=$h chroma
  [ "$bits" -gt 8 ] && bps=2
  case $fmt in
    400) chroma=0 ;;
    420) chroma=$((2 * ((w + 1) / 2) * ((h + 1) / 2))) ;;
    422) chroma=$((2 * ((w + 1) / 2) * h)) ;;
    444) chroma=$((2 * w * h)) ;;
  esac
  local want=$(((w * h + chroma) * bps * n))
  [ "$(size_of clip.yuv)" -eq "$want" ] || fail "$fmt/$bits ${w}x$h: $(size_of clip.yuv) bytes, expected $want"
}
check_size 400 8 64 48 3
check_size 420 8 176 144 2
check_size 420 10 64 32 2
check_size 422 12 48 32 2
check_size 444 9 32 32 2
check_size 444 8 32 32 2 --rgb
check_size 420 8 33 17 2   # odd sizes round the chroma planes up

# Samples above 8 bits are two bytes, little-endian, and never exceed the bit depth.
"$CLIPGEN" -o deep.yuv -w 64 -h 64 -n 2 -c 420 -b 10
python3 - deep.yuv <<'PY'
import sys, array
a = array.array('H'); a.frombytes(open(sys.argv[1], 'rb').read())
assert sys.byteorder == 'little'
assert max(a) <= 1023 and max(a) > 255, (max(a), min(a))
PY

# Deterministic: the same arguments give the same bytes; another seed gives other content.
"$CLIPGEN" -o a.yuv -w 96 -h 64 -n 4 -s 7
"$CLIPGEN" -o b.yuv -w 96 -h 64 -n 4 -s 7
cmp a.yuv b.yuv || fail "two runs with the same arguments differ"
"$CLIPGEN" -o c.yuv -w 96 -h 64 -n 4 -s 8
if cmp -s a.yuv c.yuv; then fail "the seed changes nothing"; fi

# The content moves: consecutive frames differ.
frame=$((96 * 64 * 3 / 2))
cmp -s <(head -c $frame a.yuv) <(tail -c +$((frame + 1)) a.yuv | head -c $frame) && fail "frames 0 and 1 are equal"

# Bad arguments are refused.
expect_status 2 "$CLIPGEN" -o x.yuv -c 411
expect_status 2 "$CLIPGEN" -o x.yuv -b 13
expect_status 2 "$CLIPGEN" -o x.yuv -c 420 --rgb
expect_status 2 "$CLIPGEN" -w 16

# Oracles and the decode-and-compare helper: x264 codes the clip losslessly, so ffmpeg must give
# back exactly the clip.
need_tool x264
"$CLIPGEN" -o src.yuv -w 176 -h 144 -n 5
x264 --quiet --no-progress --input-res 176x144 --fps 25 --qp 0 -o lossless.264 src.yuv 2>x264.err ||
  fail "x264: $(cat x264.err)"
ffmpeg_decode_cmp lossless.264 yuv420p src.yuv
