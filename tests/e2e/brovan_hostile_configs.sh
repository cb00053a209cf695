#!/bin/bash
# brovan with hostile configurations and sources: source samples above the configured bit depth
# are clipped (one warning) and the stream still decodes exactly; values that are not wholly
# numbers of their key's type, counts beyond the encoder's arithmetic, bit depths below 8 and
# CABAC with data partitions are refused by name; a write error on the reconstruction, a report
# or the leaky-bucket file ends the run with the file's name instead of success.
source "$(dirname "$0")/lib.sh"
make_workdir
cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o clip.yuv -w 48 -h 32 -n 2 -c 420 -b 8 -s 21 >/dev/null || fail "clipgen"
"$CLIPGEN" -o deep.yuv -w 48 -h 32 -n 2 -c 420 -b 12 -s 22 >/dev/null || fail "clipgen"
base=(-d "$cfg" -p InputFile=clip.yuv -p OutputFile=out.264 -p ReconFile=rec.yuv -p SourceWidth=48
      -p SourceHeight=32 -p FramesToBeEncoded=2)

# expect_refusal STATUS MESSAGE SETTINGS...: brovan ends with STATUS and MESSAGE on standard error.
expect_refusal() {
  local status=$1 message=$2
  shift 2
  local args=("${base[@]}")
  for s in "$@"; do args+=(-p "$s"); done
  expect_status "$status" "$BROVAN_S1" "${args[@]}"
  grep -q -F -- "$message" run.err || { cat run.err >&2; fail "no message '$message'"; }
  grep -q -E "Sanitizer|runtime error" run.err && fail "sanitizer report for $*"
  true
}

# 12-bit samples in a source configured as 10 bits: clipped to 1023 once per run with a warning
# (they once indexed the mode decision's tables past their end), and the stream decodes to exactly
# the reconstruction in both trelis builds and in ffmpeg.
expect_status 0 "$BROVAN_S1" "${base[@]}" -p InputFile=deep.yuv -p ProfileIDC=110 -p BitDepthLuma=10 \
  -p BitDepthChroma=10
[ "$(grep -c "^Warning: source samples above 1023, the largest value of BitDepthLuma 10, are clipped to it" run.out)" -eq 1 ] ||
  fail "12-bit source at 10 bits: not one clipping warning"
trelis_decode_cmp out.264 rec.yuv
ffmpeg_decode_cmp out.264 yuv420p10le rec.yuv

# Values not wholly numbers of their key's type, in a file (with its line) and after -p.
printf 'QPISlice = 28\n\nFramesToBeEncoded = 1e9\n' >exponent.cfg
expect_status 44 "$BROVAN_S1" "${base[@]}" -f exponent.cfg
grep -q -F "config file exponent.cfg, line 3: the value '1e9' of Parameter FramesToBeEncoded is not an integer" run.err ||
  { cat run.err >&2; fail "1e9: no message"; }
expect_refusal 44 "the value '28abc' of Parameter QPISlice is not an integer of 32 bits" QPISlice=28abc
expect_refusal 44 "the value '3.5' of Parameter QPPSlice is not an integer of 32 bits" QPPSlice=3.5
# Counts beyond the arithmetic, a bit depth below 8 named as itself.
expect_refusal 144 "Error in input parameter FrameSkip. Check configuration file. Value should be in [0, 255] range." \
  FrameSkip=2147483647
expect_refusal 144 "Error in input parameter BitDepthLuma. Check configuration file. Value should be in [8, 12] range." \
  BitDepthLuma=6
# CABAC with data partitions: no profile has both, and trelis reads partitions of CAVLC slices only.
expect_refusal 244 "Data partitioning (PartitionMode 1) cannot be combined with CABAC (SymbolMode 1)" \
  ProfileIDC=100 SymbolMode=1 PartitionMode=1

# Write errors: the reconstruction, the report files and the leaky-bucket file.
expect_refusal 244 "Error writing the reconstruction file /dev/full: No space left on device" ReconFile=/dev/full
for report in stats.dat log.dat data.txt; do
  rm -f stats.dat log.dat data.txt
  ln -s /dev/full $report
  expect_status 244 "$BROVAN_S1" "${base[@]}"
  grep -q -F "Error writing file $report" run.err || { cat run.err >&2; fail "$report on a full disk: no message"; }
  rm -f $report
done
expect_refusal 244 "Error writing file /dev/full" LeakyBucketParamFile=/dev/full
# A source that cannot be read (a folder) ends the run with the reason, not as a short source.
expect_refusal 244 "ReadOneFrame: cannot read the input file $PWD: Is a directory" InputFile="$PWD"
# The stream file's own check stays.
expect_status 255 "$BROVAN_S1" "${base[@]}" -p OutputFile=/dev/full
grep -q "Fatal: cannot write" run.out || fail "stream on a full disk: no message"
echo "all hostile configurations ended as expected"
