#!/bin/bash
# Hand-made SP and SI streams whose expected pictures the test computes itself from the
# standard's equations (fixtures/craft_sp_si.py): non-switching and switching SP macroblocks, SI
# macroblocks with QP and QS apart, QS/6 of 0 and 8, a chroma QP offset, a skipped SP macroblock,
# the other macroblock types of SI slices. Both trelis builds decode them to exactly those
# pictures. SP slices on formats they cannot carry (also the extra planes of profile 166, whose
# SP reconstruction is not defined) and a QS outside 0..51 are refused; pictures
# decoded before a refused SP slice still reach the output. Mutated SP/SI streams end cleanly.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool python3
craft="$SOURCE_DIR/tests/e2e/fixtures/craft_sp_si.py"

python3 "$craft" good sp_si.264 expected.yuv || fail "craft_sp_si.py"
expect_status 0 "$TRELIS_S1" -i sp_si.264 -o t1.yuv -r expected.yuv
[ "$(grep -c '(SP)' run.out)" -eq 5 ] && [ "$(grep -c '(SI)' run.out)" -eq 4 ] || {
  cat run.out >&2
  fail "picture lines: expected 5 SP and 4 SI pictures"
}
cmp t1.yuv expected.yuv || fail "trelis (s1) differs from the pictures of the standard's equations"
expect_status 0 "$TRELIS_S2" -i sp_si.264 -o t2.yuv
cmp t2.yuv expected.yuv || fail "trelis (s2_one_mode) differs from the pictures of the standard's equations"

# kind | message | bytes of the intra picture before the SP slice
bad=(
  "qs_high|Invalid slice QS 52 in slice header|"
  "qs_low|Invalid slice QS -1 in slice header|"
  "yuv422|SP slices cannot be decoded with chroma formats other than 4:2:0|512"
  "depth10|SP slices cannot be decoded with bit depths other than 8|768"
  "profile166|SP slices cannot be decoded with the extra colour planes of profile 166|768"
)
for b in "${bad[@]}"; do
  IFS='|' read -r kind message bytes <<<"$b"
  python3 "$craft" "$kind" "$kind.264" || fail "craft_sp_si.py $kind"
  expect_status 88 "$TRELIS_S1" -i "$kind.264" -o "$kind.yuv"
  grep -qxF "$message" run.err || { cat run.err >&2; fail "$kind: message"; }
  if [ -n "$bytes" ]; then
    [ "$(stat -c %s "$kind.yuv")" -eq "$bytes" ] || fail "$kind: the picture before the SP slice is not in the output"
  fi
done

# An SP stream of brovan with B pictures and the crafted one, damaged.
"$CLIPGEN" -o clip.yuv -w 64 -h 48 -n 6 -c 420 -b 8 -s 4 >/dev/null || fail "clipgen"
expect_status 0 "$BROVAN_S1" -d "$SOURCE_DIR/cfg/encoder.cfg" -p ProfileIDC=88 -p InputFile=clip.yuv \
  -p OutputFile=brovan_sp.264 -p ReconFile=brovan_sp.rec.yuv -p SourceWidth=64 -p SourceHeight=48 \
  -p IntraPeriod=0 -p FramesToBeEncoded=3 -p NumberBFrames=1 -p FrameSkip=1 -p SPPicturePeriodicity=1
RANDOM=21
fuzz_trelis "SP/SI" 60 sp_si.264 brovan_sp.264
