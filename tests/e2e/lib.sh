# Shared helpers of the end-to-end tests. Source it; BUILD_DIR and SOURCE_DIR come from CTest
# (or default to the usual places when a script is run by hand).
set -euo pipefail

: "${SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${BUILD_DIR:=$SOURCE_DIR/build}"
BROVAN_S1="$BUILD_DIR/s1/brovan"
TRELIS_S1="$BUILD_DIR/s1/trelis"
BROVAN_S2="$BUILD_DIR/s2_one_mode/brovan"
TRELIS_S2="$BUILD_DIR/s2_one_mode/trelis"
CLIPGEN="$BUILD_DIR/tools/clipgen"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A fresh scratch folder, removed when the script ends.
make_workdir() {
  WORKDIR=$(mktemp -d "${TMPDIR:-/tmp}/e2e.XXXXXX")
  trap 'rm -rf "$WORKDIR"' EXIT
  cd "$WORKDIR"
}

need_tool() {
  command -v "$1" >/dev/null 2>&1 || fail "$1 is not installed (.ci/run installs it)"
}

# run_status CMD...: runs CMD with its output in run.out/run.err and sets STATUS.
run_status() {
  set +e
  "$@" >run.out 2>run.err
  STATUS=$?
  set -e
}

# expect_status N CMD...: CMD must end with shell status N.
expect_status() {
  local want=$1
  shift
  run_status "$@"
  [ "$STATUS" -eq "$want" ] || {
    cat run.err >&2
    fail "'$*' ended with status $STATUS, expected $want"
  }
}

# rtp_config CFG STREAM OUTPUT: a trelis configuration file that reads STREAM as an RTP packet
# file (NAL mode 1) and writes OUTPUT; trelis reads RTP input only through such a file.
rtp_config() {
  printf '%s\n%s\nnone.yuv\n0\n1\n0\n1\n' "$2" "$3" >"$1"
}

# ffmpeg_decode STREAM PIX_FMT OUT: decodes with ffmpeg, every frame kept, failing on any error.
ffmpeg_decode() {
  need_tool ffmpeg
  ffmpeg -nostdin -y -v error -xerror -err_detect explode -i "$1" -fps_mode passthrough \
    -f rawvideo -pix_fmt "$2" "$3" || fail "ffmpeg could not decode $1"
}

# ffmpeg_decode_cmp STREAM PIX_FMT EXPECTED: ffmpeg's decoding of STREAM must equal EXPECTED
# byte for byte.
ffmpeg_decode_cmp() {
  local out
  out="$(mktemp "${WORKDIR:-/tmp}/ffdec.XXXXXX.yuv")"
  ffmpeg_decode "$1" "$2" "$out"
  cmp "$out" "$3" || fail "ffmpeg's decoding of $1 ($2) differs from $3"
  rm -f "$out"
}

# trelis_decode_cmp STREAM EXPECTED: both trelis builds decode STREAM to EXPECTED byte for
# byte.
trelis_decode_cmp() {
  local build bin out
  for build in s1 s2_one_mode; do
    bin="$BUILD_DIR/$build/trelis"
    out="$(mktemp "${WORKDIR:-/tmp}/trdec.XXXXXX.yuv")"
    expect_status 0 "$bin" -i "$1" -o "$out"
    cmp "$out" "$2" || fail "trelis ($build) decodes $1 differently from $2"
    rm -f "$out"
  done
}

# A status that trelis may end a damaged stream with: success, the fatal codes (100, 200,
# 500 -> 244, 600 -> 88, 1000 -> 232, 150, -1 -> 255, -1111 -> 169) and the small codes of the
# picture store and parameter checks; never a signal (>= 128) or a timeout (124).
fuzz_status_acceptable() {
  case $1 in
    124) return 1 ;;
    0 | 255 | 244 | 88 | 100 | 200 | 232 | 150 | 169) return 0 ;;
  esac
  [ "$1" -lt 128 ]
}

# fuzz_trelis LABEL RUNS STREAM...: decodes RUNS mutations of each stream (bytes overwritten, a
# run of bytes cleared, the stream cut short) and fails unless every run ends cleanly: an
# acceptable status and no sanitizer report. Seed RANDOM first so that a failure repeats;
# FUZZ_KEEP names a folder that keeps the failing streams; FUZZ_NAL_MODE=1 reads the streams
# as RTP packet files.
fuzz_trelis() {
  local label=$1 runs=$2
  shift 2
  local count=0 failures=0 s size k n off status
  for s in "$@"; do
    size=$(stat -c %s "$s")
    for ((k = 0; k < runs; k++)); do
      cp "$s" m.264
      case $((RANDOM % 4)) in
        0 | 1)   # overwrite a few bytes
          for ((n = 0; n <= RANDOM % 4; n++)); do
            off=$(((RANDOM * 32768 + RANDOM) % size))
            printf "\\x$(printf %02x $((RANDOM % 256)))" | dd of=m.264 bs=1 seek=$off conv=notrunc status=none
          done ;;
        2)   # clear a run of bytes
          off=$(((RANDOM * 32768 + RANDOM) % size))
          dd if=/dev/zero of=m.264 bs=1 seek=$off count=$((RANDOM % 6 + 1)) conv=notrunc status=none ;;
        3)   # cut the stream short
          head -c $(((RANDOM * 32768 + RANDOM) % size)) "$s" >m.264 ;;
      esac
      set +e
      if [ "${FUZZ_NAL_MODE:-0}" = 1 ]; then
        rtp_config m.cfg m.264 m.yuv
        timeout 20 "$TRELIS_S1" m.cfg >m.out 2>m.err
      else
        timeout 20 "$TRELIS_S1" -i m.264 -o m.yuv >m.out 2>m.err
      fi
      status=$?
      set -e
      count=$((count + 1))
      if ! fuzz_status_acceptable $status || grep -q -E "Sanitizer|runtime error" m.err; then
        [ -n "${FUZZ_KEEP:-}" ] && cp m.264 "$FUZZ_KEEP/failure_$count.264"
        failures=$((failures + 1))
        if [ $failures -le 3 ]; then
          head -c 2000 m.err >&2
          echo "mutation $count of $s ended with status $status" >&2
        fi
      fi
    done
  done
  [ $failures -eq 0 ] || fail "$failures of $count mutated $label streams did not end cleanly"
  echo "$count mutated $label streams ended cleanly"
}

# weave NAME W H FORMAT BITS PIX_FMT FRAMES: NAME.yuv, an interlaced clip of FRAMES frames
# whose two fields come from two time instants (a progressive clip, NAME.prog.yuv, of twice
# the frames, woven by ffmpeg's tinterlace).
weave() {
  "$CLIPGEN" -o "$1.prog.yuv" -w "$2" -h "$3" -n $((2 * $7)) -c "$4" -b "$5" -s 5 >/dev/null || fail "clipgen"
  ffmpeg -nostdin -v error -s "$2x$3" -pix_fmt "$6" -f rawvideo -i "$1.prog.yuv" \
    -vf tinterlace=interleave_top -f rawvideo -pix_fmt "$6" -y "$1.yuv" || fail "tinterlace"
}

# in_source_order SRC REC FRAME_BYTES PICTURES: each of the first PICTURES reconstructed frames
# is nearest to the source frame of the same index (a moving clip: neighbouring frames differ
# clearly), so display order is source order.
in_source_order() {
  python3 - "$@" <<'PYEOF'
import sys
src, rec, size, n = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), int(sys.argv[3]), int(sys.argv[4])
frames = [src[i * size:(i + 1) * size] for i in range(len(src) // size)]
for i in range(n):
    r = rec[i * size:(i + 1) * size:7]
    sse = [sum((a - b) ** 2 for a, b in zip(r, f[::7])) for f in frames[:n]]
    best = sse.index(min(sse))
    if best != i:
        sys.exit(f"reconstructed picture {i} is nearest to source frame {best}")
PYEOF
}

# trelis_builds_cmp NAME: NAME.264 decodes in both trelis builds to exactly NAME.rec.yuv.
trelis_builds_cmp() {
  expect_status 0 "$TRELIS_S1" -i "$1.264" -o "$1.t1.yuv"
  cmp "$1.t1.yuv" "$1.rec.yuv" || fail "$1: trelis (s1) output differs from the reconstruction"
  expect_status 0 "$TRELIS_S2" -i "$1.264" -o "$1.t2.yuv"
  cmp "$1.t2.yuv" "$1.rec.yuv" || fail "$1: trelis (s2_one_mode) output differs from the reconstruction"
}

# expect_pinned_pictures DIR: each NAME.yuv listed in DIR/SHA256SUMS is what NAME.264 of DIR
# decodes to, in both trelis builds, with status 0 and no sanitizer report; prints how many.
expect_pinned_pictures() {
  local sum name got t count=0
  while read -r sum name; do
    for t in "$TRELIS_S1" "$TRELIS_S2"; do
      expect_status 0 "$t" -i "$1/${name%.yuv}.264" -o out.yuv
      grep -q -E "Sanitizer|runtime error" run.err && fail "$name: sanitizer report"
      got=$(sha256sum <out.yuv | cut -d' ' -f1)
      [ "$got" = "$sum" ] || fail "$name ($(basename "$(dirname "$t")")): pinned pictures changed"
    done
    count=$((count + 1))
  done <"$1/SHA256SUMS"
  [ $count -gt 0 ] || fail "no checksums read in $1"
  echo $count
}
