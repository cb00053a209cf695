#!/bin/bash
# Rate-controlled streams (frame level and basic units below the picture; IPPP and IBBP;
# CAVLC and CABAC; channel types 0 and 1) decode in ffmpeg and in both trelis builds to exactly
# brovan's reconstruction, with QPs that change from picture to picture as the per-picture lines
# show, and inside a picture (nonzero mb_qp_delta) where the basic unit is smaller than the
# picture. Field pairs, the adaptive frame/field choice and MBAFF frames too. Slices that start
# inside a basic unit, macroblocks moved into the next slice, I_PCM macroblocks between coded
# ones, and 10-bit 4:2:2 keep the QP a decoder predicts.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
"$CLIPGEN" -o qcif.yuv -w 176 -h 144 -n 13 -c 420 -b 8 -s 5 >/dev/null || fail "clipgen"
"$CLIPGEN" -o mid.yuv -w 96 -h 80 -n 16 -c 420 -b 8 -s 6 >/dev/null || fail "clipgen"
"$CLIPGEN" -o mid422.yuv -w 96 -h 80 -n 8 -c 422 -b 10 -s 4 >/dev/null || fail "clipgen"
"$CLIPGEN" -o tiny.yuv -w 64 -h 48 -n 72 -c 420 -b 8 -s 3 >/dev/null || fail "clipgen"
# The first macroblock column is noise: at a high rate the mode decision codes it as I_PCM
# between coded macroblocks whose QP follows the basic units.
python3 - <<'EOF' || fail "pcm clip"
import random
random.seed(19)
w, h, n = 96, 80, 5
src = open('mid.yuv', 'rb').read()
size = w * h * 3 // 2
out = bytearray()
for f in range(n):
    frame = bytearray(src[f * size:(f + 1) * size])
    for plane, pw, ph, cols, base in ((0, w, h, 16, 0), (1, w // 2, h // 2, 8, w * h),
                                      (2, w // 2, h // 2, 8, w * h + w * h // 4)):
        for y in range(ph):
            for x in range(cols):
                frame[base + y * pw + x] = random.randrange(256)
    out += frame
open('pcm.yuv', 'wb').write(out)
EOF

# name | source | ffmpeg pixel format | coded pictures | settings (each one -p)
cases=(
  "frame_ippp|mid|yuv420p|12|FramesToBeEncoded=12 BasicUnit=30 Bitrate=40000"
  "frame_ippp_cabac|mid|yuv420p|12|FramesToBeEncoded=12 BasicUnit=30 Bitrate=40000 SymbolMode=1"
  "unit_row_ippp|mid|yuv420p|12|FramesToBeEncoded=12 BasicUnit=6 Bitrate=40000"
  "unit_row_cabac|mid|yuv420p|12|FramesToBeEncoded=12 BasicUnit=6 Bitrate=40000 SymbolMode=1"
  "unit_mb_cabac|mid|yuv420p|8|FramesToBeEncoded=8 BasicUnit=1 Bitrate=40000 SymbolMode=1"
  "qcif_units|qcif|yuv420p|8|FramesToBeEncoded=8 BasicUnit=11 Bitrate=64000 SymbolMode=1"
  "frame_ibbp|mid|yuv420p|16|FramesToBeEncoded=6 NumberBFrames=2 FrameSkip=2 BasicUnit=30 Bitrate=40000"
  "unit_ibbp_cabac|mid|yuv420p|16|FramesToBeEncoded=6 NumberBFrames=2 FrameSkip=2 BasicUnit=10 Bitrate=40000 SymbolMode=1"
  "unit_ibp_stored|mid|yuv420p|13|FramesToBeEncoded=7 NumberBFrames=1 FrameSkip=1 BReferencePictures=1 BasicUnit=6 Bitrate=40000"
  # Several GOPs: each starts from the mean P QP of the one before.
  "unit_gops|mid|yuv420p|15|FramesToBeEncoded=15 IntraPeriod=5 BasicUnit=10 Bitrate=40000"
  "frame_gops_ibp|mid|yuv420p|15|FramesToBeEncoded=8 IntraPeriod=3 NumberBFrames=1 FrameSkip=1 BasicUnit=30 Bitrate=40000 SymbolMode=1"
  # Slices that start inside a basic unit (first macroblock predicted from the slice QP).
  "unit_slices|mid|yuv420p|8|FramesToBeEncoded=8 BasicUnit=6 Bitrate=40000 SliceMode=1 SliceArgument=7"
  "unit_slices_cabac|mid|yuv420p|8|FramesToBeEncoded=8 BasicUnit=1 Bitrate=40000 SliceMode=1 SliceArgument=7 SymbolMode=1"
  # Slices limited in bytes: macroblocks that do not fit start the next slice.
  "unit_slice_bytes|mid|yuv420p|8|FramesToBeEncoded=8 BasicUnit=6 Bitrate=60000 SliceMode=2 SliceArgument=60"
  "unit_slice_bytes_cabac|mid|yuv420p|8|FramesToBeEncoded=8 BasicUnit=1 Bitrate=60000 SliceMode=2 SliceArgument=60 SymbolMode=1"
  "unit_rd0|mid|yuv420p|8|FramesToBeEncoded=8 BasicUnit=1 Bitrate=40000 RDOptimization=0"
  "unit_rd2|mid|yuv420p|8|FramesToBeEncoded=8 BasicUnit=6 Bitrate=40000 RDOptimization=2"
  "unit_8x8|mid|yuv420p|8|FramesToBeEncoded=8 BasicUnit=6 Bitrate=40000 ProfileIDC=100 Transform8x8Mode=1"
  "unit_422_10bit|mid422|yuv422p10le|8|FramesToBeEncoded=8 BasicUnit=5 Bitrate=80000 ProfileIDC=122 YUVFormat=2 BitDepthLuma=10 BitDepthChroma=10"
  "unit_pcm|pcm|yuv420p|5|FramesToBeEncoded=5 BasicUnit=6 Bitrate=4000000 EnableIPCM=1"
  "unit_pcm_small|pcm|yuv420p|5|FramesToBeEncoded=5 BasicUnit=2 Bitrate=4000000 EnableIPCM=1"
  # Field pairs (the height becomes 96: 36 macroblocks, 18 a field) and the adaptive choice
  # between a frame and its field pair.
  "fields_frame_level|mid|yuv420p|8|FramesToBeEncoded=8 PicInterlace=1 BasicUnit=36 Bitrate=40000"
  "fields_units_cabac|mid|yuv420p|8|FramesToBeEncoded=8 PicInterlace=1 BasicUnit=6 Bitrate=40000 SymbolMode=1"
  "fields_ibbp_units|mid|yuv420p|13|FramesToBeEncoded=5 PicInterlace=1 NumberBFrames=2 FrameSkip=2 BasicUnit=6 Bitrate=40000"
  "adaptive_frame_level|mid|yuv420p|8|FramesToBeEncoded=8 PicInterlace=2 BasicUnit=36 Bitrate=40000 SymbolMode=1"
  "adaptive_units|mid|yuv420p|8|FramesToBeEncoded=8 PicInterlace=2 BasicUnit=6 Bitrate=40000"
  "adaptive_ibbp|mid|yuv420p|13|FramesToBeEncoded=5 PicInterlace=2 NumberBFrames=2 FrameSkip=2 BasicUnit=6 Bitrate=40000 SymbolMode=1"
  # MBAFF frames: pairs tried as frame and field macroblocks (MbInterlace 2) or always field
  # pairs (1); the basic units count pairs.
  "mbaff_frame_level|mid|yuv420p|8|FramesToBeEncoded=8 MbInterlace=2 BasicUnit=36 Bitrate=40000"
  "mbaff_units|mid|yuv420p|8|FramesToBeEncoded=8 MbInterlace=2 BasicUnit=6 Bitrate=40000"
  "mbaff_units_cabac|mid|yuv420p|8|FramesToBeEncoded=8 MbInterlace=2 BasicUnit=2 Bitrate=40000 SymbolMode=1"
  "mbaff_field_units|mid|yuv420p|8|FramesToBeEncoded=8 MbInterlace=1 BasicUnit=6 Bitrate=40000 SymbolMode=1"
  "mbaff_ibp_units|mid|yuv420p|9|FramesToBeEncoded=5 MbInterlace=2 NumberBFrames=1 FrameSkip=1 BasicUnit=6 Bitrate=40000"
  # The time-varying channel: the rate rises by half after the 58th P picture.
  "channel1|tiny|yuv420p|72|FramesToBeEncoded=72 BasicUnit=4 Bitrate=20000 ChannelType=1 RDOptimization=0"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src pix pictures settings <<<"$c"
  case "$src" in
    qcif) sw=176 sh=144 ;;
    tiny) sw=64 sh=48 ;;
    *) sw=96 sh=80 ;;
  esac
  args=(-d "$cfg" -p InputFile="$src.yuv" -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=$sw -p SourceHeight=$sh -p IntraPeriod=0 -p RateControlEnable=1)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  cp run.out "$name.log"

  ffmpeg_decode_cmp "$name.264" "$pix" "$name.rec.yuv"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.t1.yuv"
  cmp "$name.t1.yuv" "$name.rec.yuv" || fail "$name: trelis (s1) output differs from the reconstruction"
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.t2.yuv"
  cmp "$name.t2.yuv" "$name.rec.yuv" || fail "$name: trelis (s2_one_mode) output differs from the reconstruction"

  # The per-picture lines: every picture has one, and the QPs of the P (and B) pictures move.
  python3 - "$name.log" "$pictures" "$settings" <<'EOF' || fail "$name: per-picture QPs"
import re, sys
lines = [re.match(r'^(\d{4})\((IDR|I|P|B|RB)\) *(\d+) +(\d+)', l) for l in open(sys.argv[1], encoding='latin-1')]
lines = [m for m in lines if m]
assert len(lines) == int(sys.argv[2]), f"{len(lines)} picture lines"
p_qps = [int(m.group(4)) for m in lines if m.group(2) == 'P']
# The line of a field pair shows its first QP, that of the top field's first basic unit.
if not ('PicInterlace' in sys.argv[3] and 'BasicUnit=36' not in sys.argv[3]):
    assert len(set(p_qps)) >= 2, f"P QPs do not change: {p_qps}"
if 'NumberBFrames' in sys.argv[3]:
    b_qps = [int(m.group(4)) for m in lines if m.group(2) in ('B', 'RB')]
    assert b_qps and len(set(b_qps)) >= 2, f"B QPs do not change: {b_qps}"
EOF
  # mb_qp_delta moves the QP inside P pictures exactly where the basic unit is smaller than
  # the picture (the encoder reports every nonzero delta it writes).
  deltas=$(grep -c '^error_delta_qp$' "$name.log" || true)
  units=$(sed -n 's/.*BasicUnit=\([0-9]*\).*/\1/p' <<<"$settings")
  if [ "$units" -lt $((sw * sh / 256)) ]; then
    [ "$deltas" -gt 0 ] || fail "$name: the QP never changes inside a picture"
  else
    [ "$deltas" -eq 0 ] || fail "$name: $deltas QP changes inside pictures under frame-level control"
  fi
  rm -f "$name".*.yuv
done

# The noise column is really coded as I_PCM in P pictures between coded macroblocks.
pcm=$(ffmpeg -nostdin -debug mb_type -i unit_pcm.264 -f null - 2>&1 | grep -A5 'type: P' | grep -o ' P ' | wc -l)
[ "$pcm" -gt 0 ] || fail "unit_pcm: no I_PCM macroblock in the P pictures"

# The time-varying channel: P pictures after the 59th cost clearly more than those before.
python3 - channel1.log <<'EOF' || fail "channel1: the rate did not rise after the 58th P picture"
import re, sys
bits = [int(m.group(2)) for m in (re.match(r'^\d{4}\((P)\) *(\d+)', l) for l in open(sys.argv[1], encoding='latin-1')) if m]
assert len(bits) == 71, len(bits)
before, after = bits[30:58], bits[62:]
assert sum(after) / len(after) > 1.2 * sum(before) / len(before), (sum(before) / len(before), sum(after) / len(after))
EOF

echo "rate-controlled streams decode exactly"
