#!/bin/bash
# CAVLC streams from x264 with the 8x8 transform and intra 8x8 prediction decode in trelis to
# exactly what ffmpeg decodes: intra-only and P/B streams (inter blocks with the 8x8 transform),
# several QPs, the JVT matrices and a matrix file of our own, constrained intra prediction with
# slices, 4:2:2, 10 bits, monochrome and MBAFF with frame and field macroblock pairs side by side.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool x264

# Matrices that differ per list and per position, with chroma lists equal to their
# predecessors (so the stream leaves them out and the fall-back rule fills them in).
cat >own.cqm <<'EOF'
INTRA4X4_LUMA =
6,13,20,28,
13,20,28,32,
20,28,32,37,
28,32,37,42
INTRA4X4_CHROMAU =
10,14,20,24,
14,20,24,27,
20,24,27,30,
24,27,30,34
INTRA4X4_CHROMAV =
10,14,20,24,
14,20,24,27,
20,24,27,30,
24,27,30,34
INTER4X4_LUMA =
16,16,16,16,
16,16,16,16,
16,16,16,16,
16,16,16,16
INTER4X4_CHROMAU =
12,18,22,30,
18,22,30,33,
22,30,33,40,
30,33,40,44
INTER4X4_CHROMAV =
14,18,22,30,
18,22,30,33,
22,30,33,40,
30,33,40,48
INTRA8X8_LUMA =
6,10,13,16,18,23,25,27,
10,11,16,18,23,25,27,29,
13,16,18,23,25,27,29,31,
16,18,23,25,27,29,31,33,
18,23,25,27,29,31,33,36,
23,25,27,29,31,33,36,38,
25,27,29,31,33,36,38,40,
27,29,31,33,36,38,40,42
INTER8X8_LUMA =
9,13,15,17,19,21,22,24,
13,13,17,19,21,22,24,25,
15,17,19,21,22,24,25,27,
17,19,21,22,24,25,27,28,
19,21,22,24,25,27,28,30,
21,22,24,25,27,28,30,32,
22,24,25,27,28,30,32,33,
24,25,27,28,30,32,33,35
EOF

# Interlaced content for MBAFF: the upper part combs two moments of the clip, the lower part
# does not, so x264 codes field and frame pairs side by side.
make_mixed_clip() {
  "$CLIPGEN" -o twice.yuv -w 176 -h 144 -n $((2 * frames)) -c 420 -b 8 -s 11 >/dev/null || fail "clipgen"
  ffmpeg -nostdin -y -v error -f rawvideo -s 176x144 -pix_fmt yuv420p -r 25 -i twice.yuv \
    -filter_complex "[0]split[a][b];[a]tinterlace=mode=interleave_top,crop=176:64:0:0,setpts=N/TB[t];[b]select=not(mod(n\,2)),crop=176:80:0:64,setpts=N/TB[u];[t][u]vstack" \
    -frames:v $frames -f rawvideo -pix_fmt yuv420p "$1" || fail "ffmpeg could not make the interlaced clip"
}

frames=6
# name | clip format (mixed: the interlaced clip) | bits | ffmpeg pixel format | x264 switches
cases=(
  "qp4|420|8|yuv420p|--keyint 1 --frames 3 --qp 4"
  "qp26|420|8|yuv420p|--keyint 1 --frames 3 --qp 26"
  "qp40|420|8|yuv420p|--keyint 1 --frames 3 --qp 40"
  "jvt|420|8|yuv420p|--keyint 1 --frames 3 --qp 24 --cqm jvt"
  "own_cqm|420|8|yuv420p|--keyint 1 --frames 3 --qp 20 --cqmfile own.cqm"
  "own_cqm_low|420|8|yuv420p|--keyint 1 --frames 3 --qp 4 --cqmfile own.cqm"
  "constrained|420|8|yuv420p|--keyint 1 --frames 3 --qp 28 --constrained-intra --slices 3"
  "i422_cqm|422|8|yuv422p|--keyint 1 --frames 3 --qp 22 --cqmfile own.cqm --input-csp i422 --output-csp i422"
  "i420_10_jvt|420|10|yuv420p10le|--keyint 1 --frames 3 --qp 12 --cqm jvt --input-depth 10 --output-depth 10"
  "i422_10|422|10|yuv422p10le|--keyint 1 --frames 3 --qp 30 --cqmfile own.cqm --input-csp i422 --output-csp i422 --input-depth 10 --output-depth 10"
  "mono|400|8|yuv420p|--keyint 1 --frames 3 --qp 26 --input-csp i400 --output-csp i400"
  "mbaff|mixed|8|yuv420p|--keyint 1 --frames 3 --qp 22 --interlaced --tff --cqmfile own.cqm"
  "mbaff_constrained|mixed|8|yuv420p|--keyint 1 --frames 3 --qp 34 --interlaced --tff --constrained-intra --slices 2"
  "p|420|8|yuv420p|--qp 26 --bframes 0 --ref 2"
  "pb_temporal|420|8|yuv420p|--qp 24 --ref 3 --bframes 3 --b-pyramid normal --weightp 2 --direct temporal"
  "pb_spatial_own_cqm|420|8|yuv420p|--qp 22 --bframes 2 --direct spatial --weightb --cqmfile own.cqm"
  "pb_jvt_partitions|420|8|yuv420p|--qp 20 --bframes 2 --cqm jvt --partitions all"
  "pb_constrained|420|8|yuv420p|--qp 28 --bframes 1 --constrained-intra --slices 2"
  "pb_i422_cqm|422|8|yuv422p|--qp 24 --bframes 2 --cqmfile own.cqm --input-csp i422 --output-csp i422"
  "pb_i420_10_jvt|420|10|yuv420p10le|--qp 24 --bframes 2 --cqm jvt --input-depth 10 --output-depth 10"
  "pb_interlaced|420|8|yuv420p|--qp 26 --bframes 2 --interlaced --tff"
  "pb_mbaff|mixed|8|yuv420p|--qp 22 --bframes 1 --interlaced --tff --cqmfile own.cqm --direct temporal"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name fmt bits pix opts <<<"$c"
  if [ "$fmt" = mixed ]; then
    [ -f mixed.yuv ] || make_mixed_clip mixed.yuv
    cp mixed.yuv "$name.yuv"
  else
    "$CLIPGEN" -o "$name.yuv" -w 176 -h 144 -n $frames -c "$fmt" -b "$bits" -s 11 >/dev/null ||
      fail "$name: clipgen"
  fi
  # shellcheck disable=SC2086
  x264 --quiet --no-progress --input-res 176x144 --fps 25 --no-cabac $opts -o "$name.264" "$name.yuv" \
    2>/dev/null || fail "$name: x264"
  expect_status 0 "$TRELIS_S1" -i "$name.264" -o "$name.trelis.yuv"
  ffmpeg_decode "$name.264" "$pix" "$name.ffmpeg.yuv"
  if [ "$fmt" = 400 ]; then
    # trelis writes the luma plane of a monochrome stream; ffmpeg adds grey chroma planes
    y=$((176 * 144))
    n=$(($(stat -c %s "$name.ffmpeg.yuv") / (y * 3 / 2)))
    [ "$(stat -c %s "$name.trelis.yuv")" -eq $((n * y)) ] || fail "$name: output size"
    for ((k = 0; k < n; k++)); do
      cmp <(tail -c +$((k * y * 3 / 2 + 1)) "$name.ffmpeg.yuv" | head -c $y) \
        <(tail -c +$((k * y + 1)) "$name.trelis.yuv" | head -c $y) >/dev/null ||
        fail "$name: frame $k differs from ffmpeg"
    done
  else
    cmp "$name.ffmpeg.yuv" "$name.trelis.yuv" || fail "$name: trelis output differs from ffmpeg"
  fi
  expect_status 0 "$TRELIS_S2" -i "$name.264" -o "$name.trelis2.yuv"
  cmp "$name.trelis.yuv" "$name.trelis2.yuv" || fail "$name: the two trelis builds differ"
done

echo "all 8x8-transform streams decode as ffmpeg decodes them"
