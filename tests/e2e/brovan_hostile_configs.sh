#!/bin/bash
# brovan with hostile configurations and sources: source samples above the configured bit depth
# are clipped (one warning) and the stream still decodes exactly; values that are not wholly
# numbers of their key's type, counts beyond the encoder's arithmetic, bit depths below 8 and
# CABAC with data partitions are refused by name; a write error on the reconstruction, a report
# or the leaky-bucket file ends the run with the file's name instead of success; outputs that are
# the source (or, in trelis, the bitstream or the reference) are refused before anything is
# written; a short source and a stream file that cannot be opened or written end the run on
# standard error with the file named, the pictures coded so far closed into the stream; values
# that the stream cannot carry and broken configuration texts are refused by name; a search
# window beyond the picture is cut to its reach and a frame rate near 0 fills the leaky buckets.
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
# Settings and files that must be refused, or must end the run, with a message on standard error
# that names what is wrong, leaving the source and the files read untouched. One row a case:
#   program | status | message on standard error | arguments (brovan: settings added to base)
# Rows name the files made here; $PWD stands for the scratch folder.
: >empty.yuv
"$CLIPGEN" -o clip3.yuv -w 48 -h 32 -n 3 -c 420 -b 8 -s 23 >/dev/null || fail "clipgen"
mkdir -p folder
ln -s clip.yuv clip_link.yuv
ln clip.yuv clip_hard.yuv
expect_status 0 "$BROVAN_S1" "${base[@]}" -p OutputFile=ref.264 -p ReconFile=ref_rec.yuv
printf 'ref.264\nref.264\nref_rec.yuv\n0\n0\n0\n1\n' >same_in_out.cfg
printf 'QPISlice = 30\n\0InputFile = "empty.yuv"\n' >nul.cfg
printf 'QPISlice = 30\nReconFile = "rec2.yuv\nQPPSlice = 30\n' >open_quote.cfg
printf 'ReconFile = "rec2.yuv' >open_quote_end.cfg
inputs_sum=$(cat clip.yuv ref.264 ref_rec.yuv | md5sum)
while IFS='|' read -r program status message args; do
  [ -z "$program" ] && continue
  eval "set -- $args"
  if [ "$program" = brovan ]; then
    settings=()
    for s in "$@"; do
      case $s in -f) settings+=(-f) ;; *=*) settings+=(-p "$s") ;; *) settings+=("$s") ;; esac
    done
    expect_status "$status" "$BROVAN_S1" "${base[@]}" "${settings[@]}"
  else
    expect_status "$status" "$TRELIS_S1" "$@"
  fi
  grep -q -F -- "$message" run.err || { cat run.err >&2; fail "$program $args: no message '$message'"; }
  grep -q -E "Sanitizer|runtime error" run.err && fail "sanitizer report for $program $args"
  [ "$(cat clip.yuv ref.264 ref_rec.yuv | md5sum)" = "$inputs_sum" ] || fail "$program $args: an input was changed"
done <<EOF
brovan|244|OutputFile clip.yuv is the same file as InputFile clip.yuv: writing it would destroy the source|OutputFile=clip.yuv
brovan|244|ReconFile ./clip.yuv is the same file as InputFile clip.yuv: writing it would destroy the source|ReconFile=./clip.yuv
brovan|244|OutputFile clip_link.yuv is the same file as InputFile clip.yuv|OutputFile=clip_link.yuv
brovan|244|ReconFile $PWD/clip.yuv is the same file as InputFile clip.yuv|ReconFile=$PWD/clip.yuv
brovan|244|ReconFile clip_hard.yuv is the same file as InputFile clip.yuv|ReconFile=clip_hard.yuv
brovan|244|LeakyBucketParamFile clip.yuv is the same file as InputFile clip.yuv|LeakyBucketParamFile=clip.yuv
brovan|244|OutputFile clip.yuv is the same file as InputFile clip.yuv|OutputFile=clip.yuv OutFileMode=1
brovan|244|ReconFile out.264 is the same file as OutputFile out.264: the two outputs would overwrite each other|OutputFile=out.264 ReconFile=out.264
brovan|255|ReadOneFrame: cannot read 1536 bytes from input file clip.yuv, unexpected EOF?, exiting|FramesToBeEncoded=3
brovan|255|ReadOneFrame: cannot read 1536 bytes from input file empty.yuv, unexpected EOF?, exiting|InputFile=empty.yuv
brovan|255|ReadOneFrame: cannot read 1536 bytes from input file /dev/null, unexpected EOF?, exiting|InputFile=/dev/null
brovan|255|ReadOneFrame: cannot read 1536 bytes from input file clip.yuv, unexpected EOF?, exiting|InputHeaderLength=100000
brovan|255|ReadOneFrame: cannot read 1536 bytes from input file clip.yuv, unexpected EOF?, exiting|StartFrame=2
brovan|255|Fatal: cannot open Annex B bytestream file 'missing/out.264', exit (-1)|OutputFile=missing/out.264
brovan|255|Fatal: cannot open Annex B bytestream file 'folder', exit (-1)|OutputFile=folder
brovan|255|Fatal: cannot write 7 bytes to bitstream file '/dev/full', exit (-1)|OutputFile=/dev/full
brovan|255|Fatal: cannot open bitstream file 'missing/out.rtp', exit (-1)|OutputFile=missing/out.rtp OutFileMode=1
brovan|255|Cannot write 19 bytes of RTP packet to outfile '/dev/full', exit|OutputFile=/dev/full OutFileMode=1
brovan|144|Error in input parameter CbQPOffset. Check configuration file. Value should be in [-12, 12] range.|ProfileIDC=100 CbQPOffset=13
brovan|144|Error in input parameter CrQPOffset. Check configuration file. Value should be in [-12, 12] range.|ProfileIDC=100 CrQPOffset=-13
brovan|144|Error in input parameter ChromaQPOffset. Check configuration file. Value should be in [-12, 12] range.|ChromaQPOffset=13
brovan|144|Error in input parameter BRefPicQPOffset. Check configuration file. Value should be in [-51, 51] range.|BRefPicQPOffset=1000
brovan|244|YUVFormat 0 is not allowed in baseline: it codes 4:2:0 only.|ProfileIDC=66 YUVFormat=0
brovan|244|YUVFormat 0 is not allowed in main: it codes 4:2:0 only.|ProfileIDC=77 YUVFormat=0
brovan|244|YUVFormat 0 is not allowed in extended: it codes 4:2:0 only.|ProfileIDC=88 YUVFormat=0
brovan|244|BitDepthLuma 10 is not allowed in baseline: it codes 8-bit samples only.|ProfileIDC=66 BitDepthLuma=10
brovan|244|BitDepthChroma 9 is not allowed in main: it codes 8-bit samples only.|ProfileIDC=77 BitDepthChroma=9
brovan|244|BitDepthLuma 12 is not allowed in extended: it codes 8-bit samples only.|ProfileIDC=88 BitDepthLuma=12 BitDepthChroma=12
brovan|255|POC type 2 (PicOrderCntType 2) cannot be applied for the coding pattern|InputFile=clip3.yuv ProfileIDC=77 PicOrderCntType=2 NumberBFrames=1 FrameSkip=1
brovan|44|Configuration file nul.cfg holds a NUL byte on line 2.|-f nul.cfg
brovan|44|Parsing error in config file open_quote.cfg, line 2: a quoted value is not closed on its line.|-f open_quote.cfg
brovan|44|Parsing error in config file open_quote_end.cfg, line 1: a quoted value is not closed on its line.|-f open_quote_end.cfg
brovan|44|Parsing error in the command line setting after -p: a quoted value is not closed.|'ReconFile="rec2.yuv'
brovan|0|Error: Cannot open configuration file missing_q.cfg.|ProfileIDC=100 ScalingMatrixPresentFlag=1 QmatrixFile=missing_q.cfg
brovan|0|Error: Cannot open configuration file missing_o.cfg.|OffsetMatrixPresentFlag=1 QOffsetMatrixFile=missing_o.cfg
trelis|244|Output file ref.264 is the same file as the bitstream file ref.264|-i ref.264 -o ref.264
trelis|244|Output file ./ref.264 is the same file as the bitstream file ref.264|-i ref.264 -o ./ref.264
trelis|244|Output file ref.264 is the same file as the bitstream file ref.264|same_in_out.cfg
trelis|244|Output file ref_rec.yuv is the same file as the reference file ref_rec.yuv|-i ref.264 -o ref_rec.yuv -r ref_rec.yuv
trelis|244|Output file fresh.yuv is the same file as the reference file fresh.yuv|-i ref.264 -o fresh.yuv -r fresh.yuv
trelis|244|write_out_picture: cannot write to the output file /dev/full: No space left on device|-i ref.264 -o /dev/full
trelis|244|Error open file missing/out.yuv|-i ref.264 -o missing/out.yuv
EOF
# Devices lose nothing by being written: they stay usable as outputs, also several at once.
expect_status 0 "$BROVAN_S1" "${base[@]}" -p OutputFile=/dev/null -p ReconFile=/dev/null
expect_status 0 "$TRELIS_S1" -i ref.264 -o /dev/null -r /dev/null
# No refused value reached a file name.
! compgen -G 'rec2.yuv*' >/dev/null || fail "an unclosed quote named a reconstruction file"

# A source that ends early closes the stream on the pictures coded: they decode to exactly the
# reconstruction.
head -c 2304 clip.yuv >one_frame.yuv
expect_status 255 "$BROVAN_S1" "${base[@]}" -p InputFile=one_frame.yuv
trelis_decode_cmp out.264 rec.yuv
ffmpeg_decode_cmp out.264 yuv420p rec.yuv
[ "$(stat -c %s rec.yuv)" -eq 2304 ] || fail "short source: not one picture reconstructed"

# A search window far beyond a 32x32 picture is cut to what the picture can reach, with a
# warning (it once took 2 GB and many seconds); the stream still decodes exactly.
"$CLIPGEN" -o small.yuv -w 32 -h 32 -n 5 -c 420 -b 8 -s 24 >/dev/null || fail "clipgen"
expect_status 0 timeout 10 "$BROVAN_S1" "${base[@]}" -p InputFile=small.yuv -p SourceWidth=32 -p SourceHeight=32 \
  -p FramesToBeEncoded=3 -p ProfileIDC=77 -p NumberBFrames=1 -p FrameSkip=1 -p BiPredMotionEstimation=1 \
  -p SearchRange=1024 -p BiPredMESearchRange=1024
grep -q -F "Warning: SearchRange 1024 reaches beyond the 32x32 picture; searching within 48 instead" run.out ||
  fail "SearchRange 1024: no warning"
grep -q -F "Warning: BiPredMESearchRange 1024 reaches beyond the 32x32 picture; searching within 48 instead" run.out ||
  fail "BiPredMESearchRange 1024: no warning"
trelis_decode_cmp out.264 rec.yuv
ffmpeg_decode_cmp out.264 yuv420p rec.yuv

# A frame rate that single precision holds as 0 fills the leaky buckets at once: each bucket
# needs room for the largest picture, which is the first (the intra picture), and starts full.
expect_status 0 "$BROVAN_S1" "${base[@]}" -p FrameRate=1e-300 -p NumberofLeakyBuckets=3 -p LeakyBucketParamFile=lb.dat
grep -q -E "Sanitizer|runtime error" run.err && fail "FrameRate 1e-300: sanitizer report"
read -r -a lb <<<"$(od -An -v -tu4 --endian=big -j 4 lb.dat | tr '\n' ' ')"
[ ${#lb[@]} -eq 9 ] || fail "FrameRate 1e-300: not three leaky buckets"
for j in 0 1 2; do
  [ "${lb[3 * j + 1]}" -eq "${lb[3 * j + 2]}" ] ||
    fail "FrameRate 1e-300: bucket $j holds ${lb[3 * j + 1]} bits, starting with ${lb[3 * j + 2]}"
done
echo "all hostile configurations ended as expected"
