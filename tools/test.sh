#!/usr/bin/env bash
# Builds both builds of both programs and runs every test.
#   tools/test.sh              Release build in build/
#   tools/test.sh --sanitize   address and undefined-behaviour sanitizers, in build-asan/
#   tools/test.sh --clang      Release build with clang++ in build-clang/, unit tests only (the
#                              second compiler must build everything with warnings as errors)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
tests=()
case "${1:-}" in
  --sanitize)
    dir=build-asan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON)
    ;;
  --clang)
    dir=build-clang
    flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++)
    tests=(-L unit)
    ;;
esac
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc 2>/dev/null || echo 4)

cmake -S . -B "$dir" "${generator[@]}" "${flags[@]}"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${tests[@]}"
