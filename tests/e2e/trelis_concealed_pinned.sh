#!/bin/bash
# Concealed pictures, sample for sample. The other concealment tests compare the PSNR of a concealed
# picture with ffmpeg's, which no decoder can match exactly; so a change that alters concealment
# (a faster picture store, a record of motion made elsewhere) would pass them unnoticed. These
# damaged streams (QCIF, slices removed from P and B pictures: brovan CAVLC and CABAC, x264 CABAC
# with three references, x264 weighted P, x264 MBAFF, whose frames stay unconcealed; brovan CAVLC P
# and CABAC B slices cut short, concealed from the macroblock their data end in) decode, in
# both trelis builds, to the pictures whose checksums are stored beside them.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool sha256sum
fixtures="$SOURCE_DIR/tests/e2e/fixtures/concealed"
n=0
while read -r sum name; do
  stream="$fixtures/${name%.yuv}.264"
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i "$stream" -o out.yuv
    grep -q -E "Sanitizer|runtime error" run.err && fail "$name: sanitizer report"
    got=$(sha256sum <out.yuv | cut -d' ' -f1)
    [ "$got" = "$sum" ] || fail "$name ($(basename "$(dirname "$t")")): concealed pictures changed"
  done
  n=$((n + 1))
done <"$fixtures/SHA256SUMS"
[ $n -gt 0 ] || fail "no checksums read"
echo "$n damaged streams decode to their stored pictures"
