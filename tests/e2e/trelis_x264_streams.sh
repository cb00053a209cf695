#!/bin/bash
# x264 streams through trelis's decoder control and picture store (the test-only POC-marking decoder
# stands in for macroblock decoding): one per-frame line per frame with x264's slice type, POC
# and QP, output frames in display order with the cropped size, parameter sets as ffprobe
# reads them, and the shipped trelis stopping plainly at the first slice data.
set -u
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd) || exit 1
MARKS=$BUILD_DIR/test-tools/trelis_poc_marks
PARSETS=$BUILD_DIR/test-tools/trelis_parsets
TRELIS=$BUILD_DIR/s1/trelis
CLIPGEN=$BUILD_DIR/tools/clipgen
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

command -v x264 >/dev/null && command -v ffprobe >/dev/null || { echo "x264/ffprobe missing"; exit 1; }

# name | width | height | clip format | bits | x264 switches
cases=(
  "ip|176|144|420|8|--bframes 0 --no-cabac --profile baseline"
  "pyramid|176|144|420|8|--bframes 3 --b-pyramid normal --ref 3"
  "slices|176|144|420|8|--bframes 2 --no-cabac --slices 4 --weightp 2"
  "cropped|168|136|420|8|--bframes 1 --no-cabac"
  "mbaff|176|144|420|8|--interlaced --tff --bframes 2"
  "hi422|176|144|422|10|--input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10 --bframes 2 --weightb"
  "mono_weighted|176|144|400|8|--input-csp i400 --output-csp i400 --weightp 2 --bframes 2 --no-cabac"
)
frames=9

for c in "${cases[@]}"; do
  IFS='|' read -r name w h fmt bits opts <<<"$c"
  "$CLIPGEN" -o "$name.yuv" -w "$w" -h "$h" -n $frames -c "$fmt" -b "$bits" -s 7 >/dev/null || { fail "$name: clipgen"; continue; }
  # shellcheck disable=SC2086
  x264 --verbose --no-progress --input-res "${w}x$h" --fps 25 --qp 26 $opts -o "$name.264" "$name.yuv" \
    2>"$name.x264log" || { fail "$name: x264"; continue; }

  # Expected per-frame lines in decoding order: type, POC, QP. x264 reports QP'Y, which exceeds
  # the slice QP by 6 per bit above 8.
  awk -v bd_offset=$((6 * (bits - 8))) '/frame=.*Slice:/ {
         for (i = 1; i <= NF; i++) {
           if ($i ~ /^QP=/) { qp = substr($i, 4); sub(/\..*/, "", qp) }
           if ($i ~ /^NAL=/) nal = substr($i, 5)
           if ($i ~ /^Slice:/) t = substr($i, 7)
           if ($i ~ /^Poc:/) poc = substr($i, 5)
         }
         if (t == "B" && nal > 0) t = "RB"
         print t, poc, qp - bd_offset
       }' "$name.x264log" >"$name.expected"

  rm -f log.dec dataDec.txt
  "$MARKS" -i "$name.264" -o "$name.out.yuv" -r none.yuv >"$name.stdout" 2>"$name.stderr"
  rc=$?
  [ $rc -eq 0 ] || { fail "$name: marking decoder status $rc: $(head -c 300 "$name.stderr")"; continue; }
  awk '/^[0-9][0-9][0-9][0-9]\(/ {
         t = $1; sub(/^[0-9]+\(/, "", t); sub(/\)$/, "", t)
         print t, $2, $4
       }' "$name.stdout" >"$name.actual"
  cmp -s "$name.expected" "$name.actual" || { fail "$name: per-frame lines differ"; diff "$name.expected" "$name.actual" | head -5; }
  [ "$(wc -l <"$name.actual")" -eq $frames ] || fail "$name: $(wc -l <"$name.actual") per-frame lines for $frames frames"

  # Output: every frame once, in display order, cropped; the marking decoder marks each with POC / 2.
  bps=1; [ "$bits" -gt 8 ] && bps=2
  case $fmt in
    420) chroma=$(( (w / 2) * (h / 2) * 2 )) ;;
    422) chroma=$(( (w / 2) * h * 2 )) ;;
    400) chroma=0 ;;
  esac
  frame_bytes=$(( (w * h + chroma) * bps ))
  size=$(stat -c %s "$name.out.yuv")
  [ "$size" -eq $((frame_bytes * frames)) ] || fail "$name: output has $size bytes, expected $((frame_bytes * frames))"
  expected_marks=$(awk '{print $2 / 2}' "$name.expected" | sort -n | tr '\n' ' ')
  actual_marks=$(for ((k = 0; k < frames; k++)); do
      od -An -tu1 -j $((k * frame_bytes)) -N1 "$name.out.yuv" | tr -d ' \n'; printf ' '
    done)
  [ "$expected_marks" = "$actual_marks" ] || fail "$name: output order [$actual_marks], expected [$expected_marks]"

  # Reports of the run.
  [ "$(wc -l <log.dec)" -eq 6 ] || fail "$name: log.dec should have the header and one row"
  grep -q "|  $frames |" log.dec 2>/dev/null || grep -q "| *[0-9]* |" log.dec || fail "$name: log.dec row"
  [ "$(wc -l <dataDec.txt)" -eq 1 ] || fail "$name: dataDec.txt should have one line"

  # Parameter sets against ffprobe.
  "$PARSETS" "$name.264" >"$name.parsets" || { fail "$name: parameter-set dump"; continue; }
  ffprobe -v error -select_streams v -show_streams "$name.264" >"$name.ffprobe"
  get() { grep -m1 "^$1=" "$2" | cut -d= -f2; }
  # (ffprobe's coded sizes are the cropped ones, so only the cropped sizes are compared.)
  for key in width height level bits_per_raw_sample; do
    [ "$(get $key "$name.parsets")" = "$(get $key "$name.ffprobe")" ] ||
      fail "$name: $key $(get $key "$name.parsets"), ffprobe $(get $key "$name.ffprobe")"
  done
  case "$(get profile "$name.ffprobe")" in
    "Constrained Baseline"|Baseline) want=66 ;;
    Main) want=77 ;;
    High) want=100 ;;
    "High 10") want=110 ;;
    "High 4:2:2") want=122 ;;
    *) want=unknown ;;
  esac
  [ "$(get profile_idc "$name.parsets")" = "$want" ] || fail "$name: profile_idc $(get profile_idc "$name.parsets"), ffprobe $(get profile "$name.ffprobe")"
  case "$(get pix_fmt "$name.ffprobe")" in
    gray*) want=0 ;;
    # libavcodec presents monochrome pictures as 4:2:0 with grey chroma.
    yuv420p*) want=1; [ "$fmt" = 400 ] && want=0 ;; yuv422p*) want=2 ;; yuv444p*) want=3 ;; *) want=unknown ;;
  esac
  [ "$(get chroma_format_idc "$name.parsets")" = "$want" ] || fail "$name: chroma_format_idc vs pix_fmt $(get pix_fmt "$name.ffprobe")"
  [ "$(get num_reorder_frames "$name.parsets")" = "$(get has_b_frames "$name.ffprobe")" ] ||
    fail "$name: num_reorder_frames vs has_b_frames"
  rate=$(awk -F= '/^time_scale=/ {t = $2} /^num_units_in_tick=/ {n = $2} END {print t / (2 * n) "/1"}' "$name.parsets")
  [ "$rate" = "$(get r_frame_rate "$name.ffprobe")" ] || fail "$name: frame rate $rate, ffprobe $(get r_frame_rate "$name.ffprobe")"
  if [ "$(get field_order "$name.ffprobe")" = progressive ]; then want=1; else want=0; fi
  [ "$(get frame_mbs_only_flag "$name.parsets")" = "$want" ] || fail "$name: frame_mbs_only_flag vs field_order"

  # The shipped trelis decodes what its macroblock layer covers so far and stops plainly (an
  # exit status with a message, never a signal) where it reaches a part not built yet.
  "$TRELIS" -i "$name.264" -o "$name.shipped.yuv" >/dev/null 2>"$name.shipped.err"
  rc=$?
  { [ $rc -eq 0 ] || { { [ $rc -lt 128 ] || [ $rc -eq 244 ] || [ $rc -eq 255 ]; } && [ -s "$name.shipped.err" ]; }; } ||
    fail "$name: shipped trelis status $rc: $(cat "$name.shipped.err")"
done

# A second run appends one row to log.dec and one line to dataDec.txt (the shipped trelis of
# the last case may have appended its own already).
log_rows=$(wc -l <log.dec)
data_lines=$(wc -l <dataDec.txt)
"$MARKS" -i ip.264 -o again.yuv >/dev/null 2>&1
[ "$(wc -l <log.dec)" -eq $((log_rows + 1)) ] || fail "second run: log.dec should gain one row"
[ "$(wc -l <dataDec.txt)" -eq $((data_lines + 1)) ] || fail "second run: dataDec.txt should gain one line"

# PSNR against a reference file: the marking decoder's own output with one luma sample of frame 0 off by
# one gives 10 log10(255^2 176 144) = 92.17 dB for that frame and 0 (identical) for the rest.
cp ip.out.yuv ref.yuv
printf '\001' | dd of=ref.yuv bs=1 seek=0 conv=notrunc status=none
"$MARKS" -i ip.264 -o psnr.yuv -r ref.yuv >psnr.out 2>&1
snrs=$(awk '/^[0-9][0-9][0-9][0-9]\(/ {print $5}' psnr.out | tr '\n' ' ')
[ "$snrs" = "92.1696 0.0000 0.0000 0.0000 0.0000 0.0000 0.0000 0.0000 0.0000 " ] || fail "PSNR per frame: $snrs"
grep -q "^ SNR Y(dB)           : 10.24$" psnr.out || fail "average PSNR: $(grep 'SNR Y' psnr.out)"
# A reference file of the first four frames only: the five pictures beyond its end are not
# compared (their values read 0, no longer a comparison with missing samples), the average is
# that of the four compared, and one warning says so.
head -c $((4 * 176 * 144 * 3 / 2)) ref.yuv >short_ref.yuv
"$MARKS" -i ip.264 -o short.yuv -r short_ref.yuv >short.out 2>short.err || fail "short reference: status $?"
snrs=$(awk '/^[0-9][0-9][0-9][0-9]\(/ {print $5 $6 $7}' short.out | tr '\n' ' ')
[ "$snrs" = "92.16960.00000.0000 $(printf '0.00000.00000.0000 %.0s' 1 2 3 4 5 6 7 8)" ] ||
  fail "short reference, PSNR per frame: $snrs"
grep -q "^ SNR Y(dB)           : 23.04$" short.out || fail "short reference, average PSNR: $(grep 'SNR Y' short.out)"
[ "$(cat short.err)" = "Warning: the reference file short_ref.yuv ends after 4 frames: from frame 4 on, pictures beyond its end are not compared" ] ||
  fail "short reference: '$(cat short.err)'"

# A picture of one slice per macroblock (99 slices) goes through like any other.
x264 --quiet --no-progress --input-res 176x144 --fps 25 --qp 26 --slice-max-mbs 1 --frames 1 \
  -o many.264 ip.yuv 2>/dev/null
"$MARKS" -i many.264 -o many.yuv >/dev/null 2>many.err
rc=$?
[ $rc -eq 0 ] && [ "$(stat -c %s many.yuv)" -eq $((176 * 144 * 3 / 2)) ] || fail "99 slices: status $rc"

[ $failures -eq 0 ] && echo "all x264 stream checks passed"
exit $((failures > 0))
