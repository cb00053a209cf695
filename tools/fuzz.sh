#!/usr/bin/env bash
# The fuzz targets (tests/fuzz): libFuzzer with clang++, the address and undefined-behaviour
# sanitizers, built in build-fuzz/ (-DFUZZ=ON) with their seed corpora.
#   tools/fuzz.sh --ci
#       each target over its seed corpus (the inputs of tests/fuzz/finds among them) and a fixed
#       number of further inputs with a fixed seed; fails on any finding (CI)
#   tools/fuzz.sh TARGET [LIBFUZZER OPTIONS...]
#       a long run of trelis_stream_fuzz or brovan_config_fuzz on a working corpus that grows in
#       build-fuzz/fuzz/work/TARGET (seeded from the corpus); findings land in
#       build-fuzz/fuzz/findings/TARGET. Parallel jobs share the corpus every 30 s (-reload;
#       rereading a large corpus every second took a tenth of the run). On four cores, say:
#         nice -n 10 tools/fuzz.sh trelis_stream_fuzz -runs=2500000 -jobs=4 -workers=4
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir="$root/build-fuzz"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc 2>/dev/null || echo 4)

cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON \
  -DBUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target trelis_stream_fuzz brovan_config_fuzz fuzz_corpus
# Run state is freed by the targets themselves; the quarantine of freed memory is kept small so
# that several long-running workers fit beside each other (use after free is still caught
# within a run), and so are the allocation stacks kept for reports. Each input is written to a
# scratch file: memory-backed where there is one.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:quarantine_size_mb=64:malloc_context_size=5
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ "${1:-}" = "--ci" ]; then
  # Inputs after the corpus: a few seconds each under the sanitizers.
  for spec in trelis_stream_fuzz:4000 brovan_config_fuzz:15000; do
    target=${spec%%:*} runs=${spec##*:}
    findings=$(mktemp -d)
    echo "== $target: the corpus and $runs inputs"
    if ! "$dir/fuzz/$target" -seed=1 -runs="$runs" -timeout=20 -rss_limit_mb=4096 \
         -artifact_prefix="$findings/" "$dir/fuzz/corpus/$target" >"$findings/log" 2>&1; then
      tail -n 40 "$findings/log"
      echo "$target found a fault; the input is in $findings" >&2
      exit 1
    fi
    grep -E "^#[0-9]+[[:space:]]+DONE" "$findings/log" || true
    rm -rf "$findings"
  done
  exit 0
fi

target=${1:?usage: tools/fuzz.sh --ci | TARGET [LIBFUZZER OPTIONS...]}
shift
case $target in
  trelis_stream_fuzz | brovan_config_fuzz) ;;
  *) echo "unknown target $target" >&2; exit 1 ;;
esac
work="$dir/fuzz/work/$target"
findings="$dir/fuzz/findings/$target"
mkdir -p "$work" "$findings"
cp -n "$dir/fuzz/corpus/$target"/* "$work"/ 2>/dev/null || true
cd "$findings"
exec "$dir/fuzz/$target" -timeout=20 -rss_limit_mb=4096 -reload=30 -artifact_prefix="$findings/" "$@" "$work"
