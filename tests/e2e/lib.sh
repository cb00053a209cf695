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
