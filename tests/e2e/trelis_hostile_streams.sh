#!/bin/bash
# Hostile and damaged streams end in pictures or in a message that names the problem, never in
# a crash, a sanitizer report, a hang or a silent success, and the pictures decoded before the
# problem are written (tests/e2e/fixtures/hostile_streams.py makes the streams from brovan's):
# slices before their parameter sets, parameter sets re-sent with other content inside a picture
# or a coded video sequence (they take effect where the standard lets them: the PPS with the next
# picture, the SPS with the next IDR picture), a profile 166 SPS read before a partition A, an SPS
# with an out-of-range bit depth, profiles trelis does not read, partitions B and C without A,
# CABAC partitions, cut slices, a directory as input, empty and random input (fast), and the
# fuzz target's findings (tests/fuzz/finds/trelis_stream_fuzz).
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool python3
HOSTILE="python3 $SOURCE_DIR/tests/e2e/fixtures/hostile_streams.py"
cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o clip.yuv -w 64 -h 48 -n 3 -c 420 -b 8 -s 11 >/dev/null || fail "clipgen"
"$CLIPGEN" -o small.yuv -w 48 -h 32 -n 2 -c 420 -b 8 -s 12 >/dev/null || fail "clipgen"

# encode NAME CLIP WIDTH HEIGHT SETTINGS...: IDR and P, two slices a picture.
encode() {
  local name=$1 clip=$2 w=$3 h=$4
  shift 4
  local args=(-d "$cfg" -p InputFile="$clip" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth="$w" -p SourceHeight="$h" -p FramesToBeEncoded=2 -p SliceMode=1
              -p SliceArgument=$(( w * h / 512 )))
  for s in "$@"; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
}
encode cavlc clip.yuv 64 48
encode cabac clip.yuv 64 48 SymbolMode=1
encode part clip.yuv 64 48 ProfileIDC=88 PartitionMode=1
encode small small.yuv 48 32
encode frame_num16 clip.yuv 64 48 Log2MaxFrameNum=16 SliceMode=0

# run_case NAME STATUS MESSAGE STREAM: trelis ends STREAM with STATUS and MESSAGE on standard error
# (standard output for status 0), without a sanitizer report; the output is left in NAME.yuv.
run_case() {
  local name=$1 status=$2 message=$3 stream=$4
  run_status timeout 60 "$TRELIS_S1" -i "$stream" -o "$name.yuv"
  [ "$STATUS" -eq "$status" ] || { cat run.err >&2; fail "$name: status $STATUS, expected $status"; }
  if grep -q -E "Sanitizer|runtime error" run.err; then cat run.err >&2; fail "$name: sanitizer report"; fi
  local where=run.err
  [ "$status" -eq 0 ] && where=run.out
  grep -q -F -- "$message" "$where" || { cat "$where" >&2; fail "$name: no message '$message'"; }
}
frame_bytes=$((64 * 48 * 3 / 2))
# expect_frames NAME N: NAME.yuv holds exactly N pictures, equal to the reconstruction's first N.
expect_frames() {
  [ "$(stat -c %s "$1.yuv")" -eq $(( $2 * frame_bytes )) ] || fail "$1: $(stat -c %s "$1.yuv") bytes, expected $2 pictures"
  cmp -n $(( $2 * frame_bytes )) "$1.yuv" "$3" || fail "$1: the pictures written differ from the reconstruction"
}

for s in cavlc cabac part; do trelis_decode_cmp $s.264 $s.rec.yuv; done

# A slice before its PPS, a PPS naming an SPS that never comes: the missing set by its id.
for s in cavlc cabac part; do
  $HOSTILE no_pps no_pps_$s.264 $s.264
  run_case no_pps_$s 244 "A slice refers to picture parameter set 0, which has not been received" no_pps_$s.264
  expect_frames no_pps_$s 0 $s.rec.yuv
done
$HOSTILE no_sps no_sps.264 cavlc.264
run_case no_sps 244 "Picture parameter set 0 refers to sequence parameter set 1, which has not been received" no_sps.264

# An SPS of the active id with another size inside the first picture, or before the P picture:
# the coded video sequence keeps its SPS, and the stream decodes as if it had not come.
for where in sps_mid_picture sps_before_p; do
  for s in cavlc cabac part; do
    $HOSTILE $where ${where}_$s.264 $s.264
    run_case ${where}_$s 0 "Sequence parameter set 0 was re-sent with other content inside a coded video sequence" \
      ${where}_$s.264
    expect_frames ${where}_$s 2 $s.rec.yuv
  done
done
# At an IDR picture the new SPS takes effect: two sequences of two sizes, one after the other.
cat cavlc.264 small.264 >two_sizes.264
run_case two_sizes 0 "" two_sizes.264
cat cavlc.rec.yuv small.rec.yuv >two_sizes.expected
cmp two_sizes.yuv two_sizes.expected || fail "two_sizes: the second sequence's SPS did not take effect at its IDR picture"

# The PPS re-sent with CABAC inside a picture: the picture keeps its PPS.
$HOSTILE pps_mid_picture pps_mid.264 cavlc.264
# The P picture after it, CAVLC-coded, is then read with the CABAC PPS and refused; the IDR
# picture is written whole.
run_case pps_mid 88 "Invalid cabac_init_idc" pps_mid.264
grep -q "Picture parameter set 0 was re-sent with other content inside a picture: it takes effect with the next picture" \
  run.out || fail "pps_mid: no warning"
expect_frames pps_mid 1 cavlc.rec.yuv

# A profile 166 SPS of another id, read but never activated, before a partition A (the deblocking
# of the 4:2:0 picture once took the profile of the last SPS read: heap overflow).
$HOSTILE high444_before_a high444_before_a.264 part.264
run_case high444_before_a 0 "" high444_before_a.264
expect_frames high444_before_a 2 part.rec.yuv

# An SPS re-sent with an out-of-range bit depth (once taken silently): refused as it is read.
$HOSTILE bit_depth bit_depth.264 cavlc.264
run_case bit_depth 88 "Sequence parameter set 0: bit_depth_luma_minus8 9 is outside the range 0 to 6" bit_depth.264
expect_frames bit_depth 1 cavlc.rec.yuv

# Profiles whose syntax trelis does not read are refused at the SPS, by name.
for profile in 244 44 83 118; do
  $HOSTILE profile profile_$profile.264 $profile cavlc.264
  run_case profile_$profile 244 "profile_idc $profile is not supported" profile_$profile.264
done
if command -v x264 >/dev/null 2>&1; then
  x264 --quiet --no-progress --input-res 64x48 --fps 25 --qp 0 --frames 1 -o x264_lossless.264 clip.yuv 2>/dev/null ||
    fail "x264"
  run_case x264_lossless 244 "profile_idc 244 is not supported" x264_lossless.264
fi

# Partitions B and C without their A: dropped with a warning, the slices lost and concealed.
$HOSTILE lone_b_c lone_b_c.264 part.264
run_case lone_b_c 0 "without its partition A: dropped (its slice is lost)" lone_b_c.264
[ "$(stat -c %s lone_b_c.yuv)" -eq $(( 2 * frame_bytes )) ] || fail "lone_b_c: the damaged picture is not written"
cmp -n $frame_bytes lone_b_c.yuv part.rec.yuv || fail "lone_b_c: the picture before the damage differs"
# Data partitions of a CABAC slice are refused with a message (no profile has both).
$HOSTILE cabac_partition cabac_partition.264 cabac.264
run_case cabac_partition 244 "Data partition A of a CABAC slice" cabac_partition.264
expect_frames cabac_partition 1 cabac.rec.yuv

# A stream cut inside its last slice: the damage is named (data that stop early leave the rest
# of the picture undecoded, data that run out inside a macroblock stop the run), the pictures
# before it are written, and the cut picture is written concealed.
for s in cavlc cabac; do
  $HOSTILE cut_in_slice cut_$s.264 $s.264
  run_status timeout 60 "$TRELIS_S1" -i cut_$s.264 -o cut_$s.yuv
  if [ "$STATUS" -eq 0 ]; then
    grep -q "macroblocks of the picture with frame_num 1 (POC 2) were not decoded: they are concealed" run.out ||
      { cat run.out >&2; fail "cut_$s: the undecoded macroblocks are not named"; }
  else
    grep -q "cut short\|damaged" run.err || { cat run.err >&2; fail "cut_$s: the cut slice is not named"; }
  fi
  grep -q -E "Sanitizer|runtime error" run.err && fail "cut_$s: sanitizer report"
  cmp -n $frame_bytes cut_$s.yuv $s.rec.yuv || fail "cut_$s: the picture before the cut is not written"
  [ "$(stat -c %s cut_$s.yuv)" -eq $(( 2 * frame_bytes )) ] || fail "cut_$s: the cut picture is not written concealed"
done

# A stream cut inside its first slice: the macroblock the data end in and the rest of the picture
# are concealed, the slice named on standard error; nothing invented from the bits after the cut
# stops the run.
$HOSTILE cut_first_slice cut_first.264 cavlc.264
run_case cut_first 0 "were not decoded: they are concealed" cut_first.264
grep -q "^Warning: slice 0 (first macroblock 0) of the picture with frame_num 0 (POC 0) is cut short" run.err ||
  { cat run.err >&2; fail "cut_first: the cut slice is not named"; }
[ "$(stat -c %s cut_first.yuv)" -eq $frame_bytes ] || fail "cut_first: the cut picture is not written concealed"

# A slice header cut short: named by the value it ends before; the pictures before it written,
# the picture whose second slice it is concealed.
$HOSTILE cut_header cut_header.264 cavlc.264
run_case cut_header 244 ": the NAL unit ends before this value (it is cut or damaged)" cut_header.264
grep -q "^SH: " run.err || fail "cut_header: the header value is not named"
[ "$(stat -c %s cut_header.yuv)" -eq $(( 2 * frame_bytes )) ] || fail "cut_header: the picture under way is not written"
cmp -n $frame_bytes cut_header.yuv cavlc.rec.yuv || fail "cut_header: the picture before differs"

# A gap of 39999 frames: only the frames the sliding window keeps are made, so it is fast.
$HOSTILE huge_gap huge_gap.264 frame_num16.264
start=$(date +%s%N)
run_case huge_gap 0 "0000(P)" huge_gap.264
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
limit=300
grep -q "SANITIZE:BOOL=ON" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null && limit=3000
[ "$elapsed_ms" -lt "$limit" ] || fail "huge_gap: a gap of 39999 frames took $elapsed_ms ms"
[ "$(stat -c %s huge_gap.yuv)" -eq $(( 2 * frame_bytes )) ] || fail "huge_gap: not two pictures"
cmp -n $frame_bytes huge_gap.yuv frame_num16.rec.yuv || fail "huge_gap: the IDR picture differs"

# A directory, an empty file, random bytes: a message each, fast.
run_case directory 244 "Error reading the bitstream file" .
run_status "$TRELIS_S1" .
[ "$STATUS" -eq 44 ] && grep -q "Error: Control file . cannot be read: Is a directory" run.err ||
  { cat run.err >&2; fail "a folder as the configuration file: status $STATUS"; }
# A folder as the reference file is no reference file: decoding goes on without PSNR.
run_status "$TRELIS_S1" -i cavlc.264 -o ref_folder.yuv -r .
[ "$STATUS" -eq 0 ] && grep -q "does not exist" run.out || fail "a folder as the reference file"
cmp ref_folder.yuv cavlc.rec.yuv || fail "a folder as the reference file: the output differs"
: >empty.264
run_case empty 244 "No picture decoded: the bitstream holds no coded slice" empty.264
head -c 100000 /dev/urandom >random.264
start=$(date +%s%N)
run_status timeout 60 "$TRELIS_S1" -i random.264 -o random.yuv
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$STATUS" -ne 0 ] && [ -s run.err ] || fail "random: status $STATUS without a message"
limit=1000
grep -q "SANITIZE:BOOL=ON" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null && limit=5000
[ "$elapsed_ms" -lt "$limit" ] || fail "random: 100 KB of random bytes took $elapsed_ms ms"
echo "100 KB of random bytes refused in $elapsed_ms ms"

# Values the long fuzz runs found out of their range (they once overflowed int): refused by name.
finds=$SOURCE_DIR/tests/fuzz/finds/trelis_stream_fuzz
run_case delta_scale 88 "Scaling list: delta_scale 2147483541 is outside the range -128 to 127" \
  "$finds/scaling_list_delta_overflow.264"
run_case p_mb_type 88 "invalid mb_type 2147483647 for this slice type" "$finds/p_mb_type_overflow.264"
run_case weight 88 "Invalid luma_weight_l0 -499634750 in slice header" "$finds/weight_out_of_range.264"
# An error met while the fatal exit finishes the damaged picture (here its memory management)
# is reported too, but the run ends with the status of the error that stopped it.
run_case error_while_finishing 88 "invalid memory_management_control_operation" \
  "$finds/error_while_finishing_picture.264"
grep -q -F "invalid mb_type 2147483647 for this slice type" run.err || fail "error_while_finishing: first error not named"

# What the fuzz target found: each ends cleanly.
for f in "$SOURCE_DIR"/tests/fuzz/finds/trelis_stream_fuzz/*; do
  [ -e "$f" ] || continue
  for bin in "$TRELIS_S1" "$TRELIS_S2"; do
    run_status timeout 60 "$bin" -i "$f" -o find.yuv
    fuzz_status_acceptable "$STATUS" || fail "$(basename "$f"): status $STATUS"
    [ "$STATUS" -eq 0 ] || [ -s run.err ] || fail "$(basename "$f"): status $STATUS without a message"
    if grep -q -E "Sanitizer|runtime error" run.err; then cat run.err >&2; fail "$(basename "$f"): sanitizer report"; fi
  done
done
echo "all hostile streams ended as expected"
