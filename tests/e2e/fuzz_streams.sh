#!/bin/bash
# Mutated x264 streams: bytes overwritten, bit runs cleared, the stream cut short. trelis must end
# every run with an exit status of its own (or success), never a signal, a hang or a sanitizer
# report. Each family is a set of small streams of one kind; the arguments name the families to
# run (all of them without any). The mutations are seeded (FUZZ_SEED, else the family's own seed),
# so a failure repeats; FUZZ_RUNS sets their number per stream, FUZZ_KEEP names a folder that
# keeps the failing streams.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264

# family | label | kind of streams | seed | runs per stream | entropy coding
families=(
  "intra|intra|intra|7|30|--no-cabac"
  "cabac_intra|intra CABAC|intra|7|30|"
  "inter|P/B|inter|11|25|--no-cabac"
  "cabac_inter|P/B CABAC|inter|11|25|"
)
# kind | stream | source | only in family | x264 switches of the stream
streams=(
  "intra|a|c420||--qp 20 --slices 2"
  "intra|b|c420||--qp 36 --constrained-intra --deblock 3:-2"
  "intra|c|c422||--qp 8 --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10"
  "intra|d|c420||--qp 30 --interlaced --tff --chroma-qp-offset 3"
  "intra|e|c420|cabac_intra|--qp 4 --slices 3"
  "inter|a|c420||--qp 26 --bframes 3 --b-pyramid normal --ref 4 --weightp 2 --partitions all"
  "inter|b|c420||--qp 30 --bframes 2 --ref 3 --direct temporal --weightb --slices 2"
  "inter|c|c422||--qp 20 --bframes 2 --ref 2 --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10"
  "inter|d|c420||--qp 28 --bframes 2 --ref 3 --interlaced --tff --direct temporal"
)
# Intra streams have every picture an IDR picture; the inter ones have six pictures.
kind_switches() { [ "$1" = intra ] && echo "--keyint 1" || echo ""; }
kind_frames() { [ "$1" = intra ] && echo 2 || echo 6; }

wanted=" $* "
ran=0
for f in "${families[@]}"; do
  IFS='|' read -r family label kind seed runs entropy <<<"$f"
  [ $# -eq 0 ] || [[ $wanted == *" $family "* ]] || continue
  frames=$(kind_frames "$kind")
  "$CLIPGEN" -o c420.yuv -w 64 -h 48 -n "$frames" -c 420 -b 8 -s 3 >/dev/null
  "$CLIPGEN" -o c422.yuv -w 64 -h 48 -n "$frames" -c 422 -b 10 -s 4 >/dev/null
  files=()
  for s in "${streams[@]}"; do
    IFS='|' read -r of name source only switches <<<"$s"
    [ "$of" = "$kind" ] && { [ -z "$only" ] || [ "$only" = "$family" ]; } || continue
    # shellcheck disable=SC2086 # the switches are words
    x264 --quiet --no-progress --input-res 64x48 --fps 25 $(kind_switches "$kind") $entropy --no-8x8dct \
      $switches -o "$family.$name.264" "$source.yuv" 2>/dev/null || fail "x264 $family.$name.264"
    files+=("$family.$name.264")
  done
  RANDOM=${FUZZ_SEED:-$seed}
  fuzz_trelis "$label" "${FUZZ_RUNS:-$runs}" "${files[@]}"
  ran=$((ran + 1))
done
[ $ran -gt 0 ] || fail "no family named in: $*"
