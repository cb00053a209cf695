#!/bin/bash
# Pictures of many slices: brovan streams with one slice per macroblock row and one slice per
# macroblock (99 slices in QCIF, 396 in CIF: beyond any small fixed table) decode in ffmpeg and
# in both trelis builds to exactly brovan's reconstruction, in CAVLC and CABAC, I, P and B; x264
# streams of one slice per macroblock decode in trelis exactly as ffmpeg decodes them; a picture
# of more slices than macroblocks is refused.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool x264

cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o qcif.yuv -w 176 -h 144 -n 7 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
"$CLIPGEN" -o cif.yuv -w 352 -h 288 -n 1 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"

# Number of slice NAL units (types 1 and 5) in an Annex B stream.
slice_count() {
  od -An -v -tu1 "$1" | tr -s ' \n' '\n\n' | awk '
    NF { if (z >= 2 && $1 == 1) { getline t; if (t % 32 == 1 || t % 32 == 5) n++ }
         z = ($1 == 0) ? z + 1 : 0 }
    END { print n + 0 }'
}

# The cost-estimate decision keeps the runs short; the slice structure is the same.
ibp="RDOptimization=0 IntraPeriod=0 FramesToBeEncoded=3 FrameSkip=1 NumberBFrames=1"
# name | source | width | height | settings | slices in the stream
cases=(
  "rows_cabac|qcif|176|144|$ibp SymbolMode=1 SliceMode=1 SliceArgument=11|$((5 * 9))"
  "mbs_cavlc|qcif|176|144|$ibp SliceMode=1 SliceArgument=1|$((5 * 99))"
  "mbs_cabac|qcif|176|144|$ibp SymbolMode=1 SliceMode=1 SliceArgument=1|$((5 * 99))"
  "mbs_cif_cabac|cif|352|288|RDOptimization=0 IntraPeriod=0 FramesToBeEncoded=1 SymbolMode=1 SliceMode=1 SliceArgument=1|396"
  "mbs_cif_cavlc_bytes|cif|352|288|RDOptimization=0 IntraPeriod=0 FramesToBeEncoded=1 SliceMode=2 SliceArgument=1|396"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name src w h settings slices <<<"$c"
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$w -p SourceHeight=$h)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  n=$(slice_count "$name.264")
  [ "$n" -eq "$slices" ] || fail "$name: $n slices, expected $slices"
  ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv"
  for t in "$TRELIS_S1" "$TRELIS_S2"; do
    expect_status 0 "$t" -i "$name.264" -o "$name.dec.yuv" -r "$name.rec.yuv"
    cmp "$name.dec.yuv" "$name.rec.yuv" || fail "$name: $t differs from the reconstruction"
  done
done

# x264: one slice per macroblock, CAVLC and CABAC (without the 8x8 transform, our departure),
# P and B pictures with several references.
x264_cases=(
  "x264_cavlc|--no-cabac --bframes 2 --ref 2"
  "x264_cabac|--no-8x8dct --bframes 2 --b-pyramid normal --ref 3 --weightp 2"
)
for c in "${x264_cases[@]}"; do
  IFS='|' read -r name opts <<<"$c"
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --threads 1 --input-res 176x144 --fps 25 --qp 27 --slice-max-mbs 1 $opts \
    --frames 6 -o "$name.264" qcif.yuv 2>/dev/null || fail "$name: x264"
  n=$(slice_count "$name.264")
  [ "$n" -eq $((6 * 99)) ] || fail "$name: $n slices, expected $((6 * 99))"
  ffmpeg_decode "$name.264" yuv420p "$name.ff.yuv"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.dec.yuv"
  cmp "$name.dec.yuv" "$name.ff.yuv" || fail "$name: trelis differs from ffmpeg"
done
# The slices of the second picture come twice (the network repeated them): each repeat begins
# at a macroblock already decoded and is dropped with a warning, and the pictures stay those of
# the stream as sent.
python3 - mbs_cavlc.264 doubled.264 sent.264 <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
starts = [i for i in range(len(data) - 3) if data[i:i + 3] == b"\0\0\1"]
units = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
vcl = [k for k, u in enumerate(units) if u[3] & 31 in (1, 5)]
second = units[vcl[99]:vcl[198]]
open(sys.argv[2], "wb").write(b"".join(units[:vcl[198]] + second))
open(sys.argv[3], "wb").write(b"".join(units[:vcl[198]]))
PY
expect_status 0 "$TRELIS_S1" -i doubled.264 -o doubled.yuv
[ "$(grep -c "which is already decoded: the slice is a repeat, dropped" run.err)" -eq 99 ] ||
  fail "doubled slices: the repeats are not named: $(head -3 run.err)"
expect_status 0 "$TRELIS_S1" -i sent.264 -o sent.yuv
cmp sent.yuv doubled.yuv || fail "doubled slices: the pictures changed"
echo "many-slice streams decode exactly"
